#pragma once
#include "core/Layer.h"
#include "core/Stage.h"

#include <array>
#include <vector>

// One factory kit: the effect chain, up to twelve layers by slot, and the values and flags the engine
// reads at each hit. Copying works member by member; copied stages share their impulse responses.
struct Kit
{
    static constexpr int slots = 12;

    struct Flags
    {
        bool distMode9 = false;
        bool distMode12 = false;
        bool ottPlain = false;
        bool ottLinear = false;
        bool hasFinal = false;
        bool reverbStretch = false;
        bool finalDistTuned = false;
    };

    std::vector<Stage> stages;
    int layerCount = 0;
    juce::String name;
    std::array<Layer, slots> layers {};
    int rootNote = 34;
    float driveOffset = 0.0f;
    float levelTrim = 1.0f;
    float headroom = 1.0f;
    Flags flags;
};
