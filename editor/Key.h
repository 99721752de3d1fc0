#pragma once
#include "editor/Palette.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>

namespace zazodur
{
// The editor's one push key: a flat rounded cell with its caption, lit in its accent colour while its
// owner says it is on, with a chevron on menu keys ("...  v") and a play triangle on "Play". It holds no
// state: caption and on state are asked of the owner at every paint.
class Key : public juce::Button
{
public:
    explicit Key(const juce::String& text);
    ~Key() override;

    // The caption drawn at this paint: caption's result when set, else the button text.
    juce::String shownCaption() const;

    std::function<juce::String()> caption;
    std::function<bool()> isOn;
    juce::Colour colour = mint;
    bool clear = false;     // the off state has no fill
    float textSize = 14.0f; // caption height

protected:
    void paintButton(juce::Graphics& g, bool over, bool down) override;
};
}
