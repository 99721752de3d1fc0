#pragma once
#include <juce_core/juce_core.h>

#include <cstdint>
#include <vector>

// The MIDI controller assignments a VST3 module's edit controller answers, asked the way a host and the
// SDK's validator ask them: the module's component and edit controller created from its factory,
// initialised with a host context, connected, and then IMidiMapping::getMidiControllerAssignment for each
// bus, channel and controller number, including numbers no table holds.
struct MidiMapping
{
    struct Query
    {
        int32_t bus = 0;
        int16_t channel = 0;
        int16_t controller = 0;
    };

    struct Answer
    {
        Query query;
        bool assigned = false;  // kResultTrue
        uint32_t parameter = 0; // the parameter ID, where assigned
    };

    // Every channel 0..15 and controller 0..kCountCtrlNumber - 1 of bus 0, then, for each of the bus,
    // channel and controller in turn, the numbers just outside that range and the extremes of its type.
    static std::vector<Query> sweep();

    // Asks the module (the shared object inside a bundle) every query; on failure returns false and says
    // why in error.
    static bool ask(const juce::File& module, const std::vector<Query>& queries, std::vector<Answer>& answers,
                    juce::String& error);
};
