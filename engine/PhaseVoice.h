#pragma once
#include "core/Param.h"
#include "core/PhaseModel.h"

// The resynthesis voice that plays a phase model chosen by "Fit phase model".
struct PhaseVoice
{
    Param* model = nullptr;
    Param* attack = nullptr;
    Param* body = nullptr;
    Param* tail = nullptr;

    const PhaseModel* hitModel = nullptr;      // the model of the current hit; null = the voice is off
    const PhaseModel* overrideModel = nullptr; // replaces the bank slot when set (Auto Fit's trials)
    float out[2] {};                           // the last resynthesised sample
    float level = 1.0f;
    float attackShare = 0.0f, bodyShare = 0.0f, tailShare = 0.0f;
    float blend = 0.0f;
    float gain = 1.0f;
    float trim = 1.0f;
    double rateRatio = 1.0; // model samples per output sample

    // Rewinds the resynthesis for a new hit: no frame played yet, no hop rendered, level 1.
    void rewind();
    // One output sample of one channel at position (samples since the hit).
    float tick(float x, int channel, int position, float fade, float fitReleaseShare);

    template <typename Make>
    void add(Make& make)
    {
        model = make("Fit phase model", 0, 2048, 0, 1);
        attack = make("Fit phase Attack %", 0, 100, 100, 0.1f);
        body = make("Fit phase Body %", 0, 100, 100, 0.1f);
        tail = make("Fit phase Tail %", 0, 100, 100, 0.1f);
    }
};
