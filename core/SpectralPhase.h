#pragma once
#include <juce_core/juce_core.h>

#include <cstdint>
#include <vector>

// The spectral form of a resynthesis model and the settings both model forms share. A spectral model holds
// one tone list per hop of 96 samples; a partial-frame model (PhaseModel) leaves the list empty.
struct SpectralPhase
{
    // One MDCT coefficient pair of a hop: bin 0 .. 95, left and right of magnitude at most 8.
    struct Tone
    {
        int32_t bin = 0;
        float left = 0.0f;
        float right = 0.0f;
    };

    std::vector<std::vector<Tone>> spectrum; // one tone list per 96-sample hop
    int32_t modelStart = 0;                  // first sample (from the hit) at which the model is heard
    int32_t modelEnd = 24000;                // sample at which the model ends; its frames cover 0 .. modelEnd

    // The four shaping values, in record order. The phase voice mixes the kit signal in at inputGain (the
    // fit's kit gain), drives the mix by outputGain into the clip or soft knee clipKnee (a negative knee is
    // a hard clip at -clipKnee, spectral models only), and fitLevel is the linear output level the model
    // was fitted at ("Output" + 9 dB).
    float inputGain = 1.0f;
    float outputGain = 1.0f;
    float clipKnee = 0.94f;
    float fitLevel = 1.0f;

    // Plays the tone lists sample by sample (engine/SpectralPhaseSynth.h).
    struct Synth;

    // Reads the spectral body of a record whose header gave count (negative) and end: exactly
    // hopsFor(end) hops, each a tone count of at most 92 and its tones with strictly rising bins. False on
    // any refusal or when the stream runs short; the stream may go on after the body.
    bool loadSpectrum(juce::MemoryInputStream& stream, int count, int end);
};
