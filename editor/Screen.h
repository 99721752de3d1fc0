#pragma once
#include <juce_gui_basics/juce_gui_basics.h>

class Rudo;

namespace zazodur
{
// The main screen, laid out on a fixed logical surface of 1200 x 760 pixels and scaled as a whole by the
// editor window. Its pages, keys and workers arrive with the editor; for now it is an empty surface.
class Screen : public juce::Component
{
public:
    static constexpr int logicalWidth = 1200;
    static constexpr int logicalHeight = 760;

    explicit Screen(Rudo& processor);

    Rudo& processor;
};
}
