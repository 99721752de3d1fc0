#pragma once
#include "core/Kit.h"

// The rack-input path of the engine: the layers of a kit read at their stored speed and brought to a
// common level before the effect chain.
struct RackInput
{
    static constexpr int mixdownSamples = 8000; // half a second at 16 kHz

    // The gain the rack-input path applies to a kit: its layers (solo, mute, gain and polarity applied;
    // stretch, tuning, fades and low-pass not) mixed down for half a second at 16 kHz, and the 98th
    // percentile v of the frame peaks brought to 127/115 of a unit, 127/115 / max(1/12, v). A kit that
    // stays silent keeps its level trim.
    static float headroom(const Kit& kit);
};
