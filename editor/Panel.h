#pragma once
#include "editor/Screen.h"

#include <juce_audio_processors/juce_audio_processors.h>

// The editor window of a processor: resizable at a fixed aspect ratio, holding the main screen and
// scaling it as a whole.
class Panel : public juce::AudioProcessorEditor
{
public:
    static constexpr int minWidth = 900, minHeight = 570, maxWidth = 1800, maxHeight = 1140;
    static constexpr double aspect = 1200.0 / 760.0;

    explicit Panel(Rudo& processor);
    ~Panel() override;

    void resized() override;

    zazodur::Screen screen;
};
