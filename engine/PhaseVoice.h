#pragma once
#include "core/Param.h"
#include "core/PhaseModel.h"
#include "engine/PhaseModelPlayer.h"
#include "engine/SpectralPhaseSynth.h"

// The resynthesis voice that plays a phase model chosen by "Fit phase model" against the hit: per sample it
// resynthesises the model (partial or spectral frames, at 48 kHz model time), mixes in the kit's sample
// brought to the model's level, passes the sum through the model's soft knee or clip and crossfades the
// kit's sample towards it with the attack, body and tail shares.
struct PhaseVoice
{
    ParamRef model;
    ParamRef attack;
    ParamRef body;
    ParamRef tail;

    const PhaseModel* hitModel = nullptr;      // the model of the current hit; null = the voice is off
    const PhaseModel* overrideModel = nullptr; // replaces the bank slot when set (Auto Fit's trials)
    PhaseModel::Player player;                 // partial-frame resynthesis
    float out[2] {};                           // the last resynthesised sample
    float level = 1.0f;                        // its frame level (1 for spectral models)
    SpectralPhase::Synth synth;                // spectral resynthesis
    float attackShare = 0.0f, bodyShare = 0.0f, tailShare = 0.0f;
    float blend = 0.0f;     // computed on channel 0, reused on channel 1
    float gain = 1.0f;      // velocity scale x gain of "Output" + 9 dB / the model's fit level
    float trim = 1.0f;      // gain of "Match trim dB" when it is set
    double rateRatio = 1.0; // model samples per output sample

    // Rewinds the resynthesis for a new hit: no frame played yet, no hop rendered, level 1.
    void rewind();
    // One output sample of one channel at position (samples since the hit); fade is the hit's beat fade
    // (1 without beat sync) and fitReleaseShare "Fit release %" / 100, which caps the blend from 500 ms of
    // model time on. Channel 0 comes first in every sample.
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
