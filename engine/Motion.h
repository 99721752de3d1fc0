#pragma once
#include "core/Param.h"

#include <atomic>

// Beat sync and the drawn pitch envelope: the parameters of the family "Env ..." and "Beat ...".
struct Motion
{
    ParamRef envOnParam;    // "Env on"
    ParamRef envLayerParam; // "Env layer"
    ParamRef envLength;
    ParamRef envSmooth;
    // "Beat sync", "Beat fit", "Beat manual", "Beat BPM", "Beat division", "Beat rhythm", "Beat gap ms",
    // "Beat fade ms", in registration order.
    ParamRef beat[8];
    ParamRef envPitch[7];
    ParamRef envTime[7]; // entries 1 to 5 hold "Env time 2" to "Env time 6"; the first and last stay empty

    // The drawn envelope of one hit: seven points in ms and semitones, its length in ms and whether the
    // segments are smoothed.
    struct Envelope
    {
        double times[7] {};
        double pitches[7] {};
        double length = 0.0;
        bool smooth = false;
    };

    std::atomic<double> hostTempo { 0.0 }; // published by every block: BPM, 0 = none
    double fallbackTempo = 0.0;            // used when the host reports no tempo
    int beatLength = 0;                    // samples of the hit before the beat cut; 0 = no beat sync
    int beatFade = 1;                      // samples of the fade before the beat cut, at least 1
    int envLayer = -1;                     // layer the drawn envelope applies to; -1 = every layer
    bool envOn = false;                    // the drawn envelope is on for this hit
    Envelope envelope;

    // Prepares the beat length, its fade and the drawn envelope for a hit at the rate. Audio thread.
    void start(double sampleRate);

    // The drawn envelope of the current parameter values: point times clamped into order at least 0.5 %
    // apart, in ms of "Env length ms". Reads parameters only, so any thread may call it.
    Envelope read() const;

    static constexpr float pointSemitones[7] { 12, 7, 3, 1, 0, 0, 0 };
    static constexpr float pointTimes[7] { 0, 8, 20, 36, 55, 76, 100 };

    template <typename Make>
    void add(Make& make)
    {
        envOnParam = make("Env on", 0, 1, 0, 1);
        envLayerParam = make("Env layer", 0, 12, 0, 1);
        envLength = make("Env length ms", 5, 500, 100, 0.1f);
        envSmooth = make("Env smooth", 0, 1, 1, 1);
        for (int k = 1; k <= 7; ++k)
        {
            envPitch[k - 1] = make("Env pitch " + juce::String(k), -24, 36, pointSemitones[k - 1], 0.1f);
            if (k >= 2 && k <= 6)
                envTime[k - 1] = make("Env time " + juce::String(k), 0, 100, pointTimes[k - 1], 0.1f);
        }
        beat[0] = make("Beat sync", 0, 1, 0, 1);
        beat[1] = make("Beat fit", 0, 1, 0, 1);
        beat[2] = make("Beat manual", 0, 1, 0, 1);
        beat[3] = make("Beat BPM", 30, 400, 185, 0.1f);
        beat[4] = make("Beat division", 0, 3, 2, 1);
        beat[5] = make("Beat rhythm", 0, 2, 0, 1);
        beat[6] = make("Beat gap ms", 0, 80, 0, 0.1f);
        beat[7] = make("Beat fade ms", 1, 80, 8, 0.1f);
    }
};
