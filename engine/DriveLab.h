#pragma once
#include "core/Param.h"

// The four-slot saturation rack "Drive Lab": seven rack settings and four slots of twenty parameters.
struct DriveLab
{
    static constexpr int slotCount = 4;
    static constexpr int pointCount = 9;

    struct Slot
    {
        Param* on = nullptr;
        Param* shape = nullptr;
        Param* lane = nullptr;
        Param* band = nullptr;
        Param* drive = nullptr;
        Param* pre = nullptr;
        Param* post = nullptr;
        Param* bias = nullptr;
        Param* feedback = nullptr;
        Param* mix = nullptr;
        Param* level = nullptr;
        Param* point[pointCount] {};
    };

    Slot slots[slotCount];
    Param* os = nullptr;
    Param* parallel = nullptr;
    Param* balance = nullptr;
    Param* lowHz = nullptr;
    Param* highHz = nullptr;
    Param* mix = nullptr;
    Param* bypass = nullptr; // registered first, kept last

    int count = 0; // active slots of the current hit; the render loop calls tick only when above 0

    // Snapshots the active slots for a hit at the rate.
    void start(double sampleRate);
    // One output sample of one channel.
    float tick(float x, int channel);

    static const char* const* shapeNames()
    {
        static const char* const names[] { "Soft", "Hard", "Tube", "Fold", "Asym", "Diode", "Draw" };
        return names;
    }
    static const char* const* bandNames()
    {
        static const char* const names[] { "Full", "Low", "Mid", "High" };
        return names;
    }

    template <typename Make>
    void add(Make& make)
    {
        bypass = make("Lab bypass", 0, 1, 0, 1);
        os = make("Lab OS", 0, 3, 1, 1);
        parallel = make("Lab parallel", 0, 1, 0, 1);
        balance = make("Lab balance", 0, 100, 50, 0.1f);
        lowHz = make("Lab low Hz", 40, 450, 140, 1);
        highHz = make("Lab high Hz", 500, 14000, 2600, 1);
        mix = make("Lab mix", 0, 100, 100, 0.1f);
        for (int d = 1; d <= slotCount; ++d)
        {
            Slot& s = slots[d - 1];
            const juce::String p = "D" + juce::String(d) + " ";
            s.on = make(p + "On", 0, 1, 0, 1);
            s.shape = make(p + "Shape", 0, 6, 0, 1);
            s.lane = make(p + "Lane", 0, 1, 0, 1);
            s.band = make(p + "Band", 0, 3, 0, 1);
            s.drive = make(p + "Drive", 0, 42, 9, 0.1f);
            s.pre = make(p + "Pre", -18, 18, 0, 0.1f);
            s.post = make(p + "Post", -18, 18, 0, 0.1f);
            s.bias = make(p + "Bias", -1, 1, 0, 0.001f);
            s.feedback = make(p + "Feedback", 0, 90, 0, 0.1f);
            s.mix = make(p + "Mix", 0, 100, 100, 0.1f);
            s.level = make(p + "Level", -36, 12, -3, 0.1f);
            for (int k = 1; k <= pointCount; ++k)
                s.point[k - 1] = make(p + "Point " + juce::String(k), -1, 1, (float) (k - 5) * 0.25f, 0.001f);
        }
    }
};
