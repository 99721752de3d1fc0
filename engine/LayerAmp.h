#pragma once
#include "core/Param.h"

// The eight-node gain curves of the twelve layers ("L<n> Amp <t> ms") and "Match trim dB".
struct LayerAmp
{
    static constexpr int nodes = 8;
    static constexpr float ms[nodes] { 0, 8, 24, 55, 110, 200, 320, 480 };

    // One layer's gain curve for a hit: eight linear node gains at the times of ms, and whether any node
    // differs from 0 dB (only active curves are applied).
    struct Curve
    {
        float gain[nodes] {};
        bool active = false;

        // Fills the curve from a layer's eight "L<n> Amp <t> ms" parameters.
        void read(const ParamRef* nodeParams);

        // The gain t ms after the hit began: node 7 from 480 ms on, else a smoothstep between the two nodes
        // around t.
        float at(double t) const;
    };

    ParamRef amp[12][nodes];
    ParamRef matchTrim;

    template <typename Make>
    void add(Make& make)
    {
        for (int n = 1; n <= 12; ++n)
            for (int i = 0; i < nodes; ++i)
                amp[n - 1][i] =
                    make("L" + juce::String(n) + " Amp " + juce::String((int) ms[i]) + " ms", -24, 12, 0, 0.1f);
        matchTrim = make("Match trim dB", -18, 9, 0, 0.001f);
    }
};
