#pragma once
#include "core/Param.h"

// The detail envelope written by Auto Fit: three bands of 24 gain nodes, the detail trim and the release.
struct FitDetail
{
    static constexpr int nodes = 24;
    static constexpr float ms[nodes] { 0,   4,   9,   15,  25,  37,  50,  65,  80,  100, 125, 150,
                                       175, 200, 225, 250, 280, 310, 340, 370, 400, 430, 465, 500 };

    static const char* const* bandNames()
    {
        static const char* const names[] { "Low", "Mid", "High" };
        return names;
    }

    Param* percent = nullptr;
    Param* trimDb = nullptr;
    Param* softKnee = nullptr;
    Param* bands[3][nodes] {};
    Param* releaseKit = nullptr;
    Param* releaseEnd = nullptr;
    Param* releasePercent = nullptr;
    Param* releaseGain[nodes] {};

    float releaseAmount = 0.0f; // "Fit release %" / 100 as prepared for the current hit

    template <typename Make>
    void add(Make& make, int kitCount)
    {
        percent = make("Fit detail %", 0, 100, 0, 0.1f);
        trimDb = make("Fit detail trim dB", -18, 12, 0, 0.0f);
        softKnee = make("Fit soft knee", 0, 1, 0, 1);
        for (int b = 0; b < 3; ++b)
            for (int i = 0; i < nodes; ++i)
                bands[b][i] = make("Fit " + juce::String(bandNames()[b]) + " " + juce::String((int) ms[i]) + " ms",
                                   -12, 12, 0, 0.1f);
        releaseKit = make("Fit release kit", 0, (float) kitCount, 0, 1);
        releaseEnd = make("Fit release end ms", 500, 5000, 500, 1);
        releasePercent = make("Fit release %", 0, 150, 100, 0.1f);
        for (int k = 1; k <= nodes; ++k)
            releaseGain[k - 1] = make("Fit release gain " + juce::String(k), -90, 24, 0, 0.1f);
    }
};
