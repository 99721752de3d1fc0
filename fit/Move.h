#pragma once
#include "fit/AutoFit.h"

#include <vector>

// One signed step of one coordinate of a fit's settings, as the coordinate search nudges them: a layer's
// time offset, gain or one of three of its gain nodes, or the global "Tone" or "Kit FX" mix.
struct Move
{
    enum Axis
    {
        offset = 0, // the layer's offsetUs, in µs (the step truncated toward zero first)
        gain = 1,   // the layer's gainDb
        node0 = 2,  // the layer's 0 ms gain node
        node5 = 3,  // its 200 ms node
        node7 = 4,  // its 480 ms node
        tone = 5,   // "Tone" in dB
        kitFx = 6   // the "Kit FX" mix, 0 ... 1
    };

    Axis axis = gain;
    int layer = 0; // 0 ... 11; 0 for the global axes
    float delta = 0.0f;

    // Adds delta to the coordinate and clamps it: offsets to ±500000 µs, gains to -60 ... 24 dB, nodes to
    // -24 ... 12 dB, Tone to ±12 dB, Kit FX to 0 ... 1.
    void apply(AutoFit::Settings& settings) const;

    // Whether two moves change the same coordinate (so they are never paired).
    bool sameCoordinate(const Move& other) const { return axis == other.axis && layer == other.layer; }

    // Appends {axis, layer, -step} and then {axis, layer, +step}.
    static void queue(std::vector<Move>& moves, Axis axis, int layer, float step);
};
