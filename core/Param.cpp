#include "core/Param.h"

#include <cstring>

namespace
{
bool sameBits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }
}

Param::Param(const juce::ParameterID& id, const juce::String& name, juce::NormalisableRange<float> range,
             float defaultValue, std::atomic<float>* copySlot)
    : juce::AudioParameterFloat(id, name, range, defaultValue), copy(copySlot != nullptr ? copySlot : &own)
{
    copy->store(get());
}

void Param::valueChanged(float)
{
    // Two threads may set the value at once and write their copies in the other order; whoever writes
    // the copy last checks the value again afterwards, so the copy always ends as the last value set.
    float v = get();
    for (;;)
    {
        copy->store(v);
        const float now = get();
        if (sameBits(now, v))
            return;
        v = now;
    }
}
