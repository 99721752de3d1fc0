#pragma once
#include "core/Rudo.h"
#include "tests/support/Identical.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <vector>

// Drives a processor the way a host does: blocks of a fixed size, MIDI events placed into the block they
// fall in, an optional posted trigger before the first block.
struct RenderRun
{
    struct Event
    {
        int position; // sample position over the whole render
        juce::MidiMessage message;
    };

    // Renders total samples in blocks of block samples and returns the concatenated stereo output.
    static juce::AudioBuffer<float> run(Rudo& r, int total, int block, const std::vector<Event>& events = {},
                                        int trigger = -1);

    // A note-on on channel 1 (velocity 1..127) at a position.
    static Event noteOn(int position, int note, int velocity, int channel = 1);
    static Event controller(int position, int number, int channel = 1);

    // Sets a parameter to a plain value through the plain setter (as the workers do).
    static void set(Param* p, float plainValue);

    // True when every sample is finite and none is a denormal.
    static bool clean(const juce::AudioBuffer<float>& b);
    static float peak(const juce::AudioBuffer<float>& b);

    // The factory bank the build wrote into the bundle, or an empty File when this build has none.
    static juce::File factoryBank();
};
