#pragma once
#include <juce_core/juce_core.h>

#include <vector>

// One audition record: a clip the editor posts for the audio thread to play in place of the hit. Three of
// them circulate between the editor, the request word and the audio thread, so that neither side ever
// touches the record the other holds.
struct ReferencePlayback
{
    juce::String name;
    int frames = 0;
    double rate = 0.0;          // Hz
    std::vector<float> samples; // interleaved stereo, frames x 2
};
