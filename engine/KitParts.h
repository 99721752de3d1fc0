#pragma once
#include "core/Param.h"
#include "engine/FitDetail.h"
#include "engine/LayerAmp.h"
#include "engine/PartReader.h"

#include <cmath>
#include <cstdint>
#include <vector>

// Donor parts: the hit's attack, body and sub replaced by other kits' parts from the parts cache, pitched,
// stretched, gained, inverted and mixed per part, shaped by an eight-node contour and the balance gain and
// handed to the detail envelope. Each output sample of the hit is split like the cache's parts (a smoothstep
// from attack to body and sub between 14 and 38 ms, a 110 Hz low-pass between body and sub) and every chosen
// part is crossfaded to its donor by the part's mix. With "Donor end ms" at 500 and no pitch or stretch the
// cached 500 ms parts are played directly; otherwise each donor part is read from the donor kit's
// full-length sustain by a PartReader.
struct KitParts
{
    static constexpr int partCount = 3;
    static const char* const* partNames()
    {
        static const char* const names[] { "Attack", "Body", "Sub" };
        return names;
    }

    // The donor settings as one plain record, built and scored by Auto Fit: per part (Attack, Body, Sub)
    // the donor kit and its settings, then "Donor end ms" while the recipe is active, "Parts balance dB"
    // and the eight "Parts contour <t> ms" values. The default changes nothing.
    struct Recipe
    {
        struct Donor
        {
            std::int32_t kit = 0; // "<P> donor kit": a factory kit counted from 1, 0 keeps the kit's own part
            float mix = 100.0f;   // percent
            float gainDb = 0.0f;
            std::int8_t invert = 0;
            float pitch = 0.0f;   // semitones
            float stretch = 1.0f; // ratio
        };

        Donor donors[partCount];
        std::int32_t endMs = 500;
        float balanceDb = 0.0f;
        float contour[8] {}; // dB at 0, 8, 24, 55, 110, 200, 320 and 480 ms

        // Any contour value beyond ±0.001 dB, or any donor kit set.
        bool active() const
        {
            for (float c : contour)
                if (std::abs(c) > 0.001f)
                    return true;
            for (const Donor& d : donors)
                if (d.kit != 0)
                    return true;
            return false;
        }
    };

    // One factory kit split into attack, body and sub (core/KitPartsSample.h).
    struct Sample;

    float splitCoef = 0.0f; // 1 - exp(-2 pi 110 / fs)
    float splitState[2] {};
    FitDetail detail;
    LayerAmp::Curve contour;
    ParamRef contourNodes[8];
    const std::vector<Sample>* cache = nullptr; // the process-wide parts cache, one entry per kit; null
                                                // when the instance did not join it
    ParamRef on;
    ParamRef solo;
    ParamRef balanceDb;
    ParamRef donorKit[partCount];
    ParamRef donorMix[partCount];
    ParamRef donorGainDb[partCount];
    ParamRef donorInvert[partCount];
    ParamRef donorPitch[partCount];
    ParamRef donorStretch[partCount];
    ParamRef donorKeyTrack[partCount];
    ParamRef donorEndMs;

    PartReader readers[partCount];
    int end = 0;             // samples the donors (or the release) keep the hit alive
    bool native = false;     // the cached 500 ms parts are played directly
    double endSamples = 0.0; // "Donor end ms" in 48 kHz samples; 0 = none
    const Sample* donors[partCount] {};
    int soloPart = 0;          // "Parts solo" of the hit: 0 none, 1 Attack, 2 Body, 3 Sub
    float gains[partCount] {}; // donor gains with the velocity scale, negative when inverted
    float mixes[partCount] {}; // donor mixes, 0 .. 1; 0 without a donor
    float balanceGain = 1.0f;
    bool active = false; // the donor parts rework the output of the current hit

    // Prepares the donors for a hit: rate, velocity scale, note, the root the parts were rendered at and
    // the current "Match trim dB".
    void start(double sampleRate, float velocityScale, int note, int root, float matchTrimDb);
    // One output sample of one channel at position (samples since the hit); channel 0 comes first in
    // every sample. gain9 is the gain of "Output" + 9 dB and fade the hit's beat fade (1 without).
    float tick(float y, int channel, int position, double sampleRate, float gain9, float fade);

    template <typename Make>
    void add(Make& make, int kitCount)
    {
        static constexpr int contourMs[8] { 0, 8, 24, 55, 110, 200, 320, 480 };
        for (int i = 0; i < 8; ++i)
            contourNodes[i] = make("Parts contour " + juce::String(contourMs[i]) + " ms", -18, 9, 0, 0.1f);
        on = make("Parts on", 0, 1, 0, 1);
        solo = make("Parts solo", 0, 3, 0, 1);
        balanceDb = make("Parts balance dB", -18, 12, 0, 0.0f);
        for (int p = 0; p < partCount; ++p)
        {
            const juce::String part = juce::String(partNames()[p]) + " donor ";
            donorKit[p] = make(part + "kit", 0, (float) kitCount, 0, 1);
            donorMix[p] = make(part + "mix", 0, 100, 100, 0.1f);
            donorGainDb[p] = make(part + "gain dB", -30, 18, 0, 0.1f);
            donorInvert[p] = make(part + "invert", 0, 1, 0, 1);
        }
    }

    template <typename Make>
    void addTiming(Make& make)
    {
        donorEndMs = make("Donor end ms", 0, 16000, 0, 1);
        for (int p = 0; p < partCount; ++p)
        {
            const juce::String part = juce::String(partNames()[p]) + " donor ";
            donorPitch[p] = make(part + "pitch st", -24, 24, 0, 0.1f);
            donorStretch[p] = make(part + "stretch", 0.25f, 4, 1, 0.001f);
            donorKeyTrack[p] = make(part + "key track", 0, 1, 0, 1);
        }
    }
};
