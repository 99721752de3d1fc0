#pragma once
#include <juce_core/juce_core.h>

#include <vector>

// The parameter list the processor itself reports, in registration order, as a host should see it
// through the VST3 wrapper.
struct ProcessorParam
{
    juce::String name;
    juce::String id;
    float defaultValue = 0.0f;
    juce::String textAt0;
    juce::String textAt1;
    int steps = 0;
};

// Builds a processor whose factory bank is read from bankFolder (a missing folder gives the placeholder
// kit) and lists its parameters.
std::vector<ProcessorParam> processorParams(const juce::File& bankFolder);

// The parameter ID JUCE's VST3 wrapper derives from a parameter's string ID.
juce::uint32 wrapperParamId(const juce::String& id);
