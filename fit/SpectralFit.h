#pragma once
#include "fit/PhaseFit.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <array>
#include <complex>
#include <functional>

class Rudo;

// The second resynthesis stage at the end of a full fit and its numerical parts: spectral models (MDCT tones
// per 96-sample hop) cut from what the kit render still misses, refined against the reference and tried
// through the worker processor's phase voice; and the bass description (92 Goertzel values from 30 to
// 120 Hz) whose phase the accept rules compare. Fit thread only; the kernel and windows are process-wide
// tables built once.
struct SpectralFit
{
    static constexpr int hop = 96;          // samples per spectral frame step
    static constexpr int frameLength = 192; // samples a frame covers
    static constexpr int bins = 96;
    static constexpr int maxTones = 92;

    // The analysis side of a sine-windowed MDCT with hop 96 and 192-sample frames:
    // row[k][n] = sin(π(n + 0.5)/192) / 48 · cos(π/96 · (n + 0.5 + 48)(k + 0.5)); bin k is centred on
    // (k + 0.5) · 250 Hz at 48 kHz. The phase voice's spectral synthesis is its inverse.
    struct Table
    {
        float row[bins][frameLength];
    };
    // The process-wide kernel, built on first use.
    static const Table& kernel();

    // Appends to the spectral frames of model (ceil(modelEnd / 96) + 1 of them; frame b covers the 192
    // samples from 96(b − 1)) the strongest tones of target − inputGain × render, both stereo and at least
    // modelEnd samples. Only ever called on a model with no spectral frames yet.
    static void build(PhaseModel& model, const juce::AudioBuffer<float>& target, const juce::AudioBuffer<float>& render,
                      bool final);

    // The bass of the first 24000 samples of a stereo buffer: for 30, 32, ... 120 Hz (bins 15 ... 60 of a
    // 24000-point transform) the Goertzel value of the Hann-windowed left channel, then the right.
    struct Bass
    {
        static constexpr int count = 92;
        std::array<std::complex<double>, count> values {};

        static Bass bands(const juce::AudioBuffer<float>& buffer);
        static Bass bands(const juce::AudioBuffer<double>& buffer);

        // The bass phase error of render against this description: Σ |arg(R·conj(X))|·|R|² / (1e-20 + Σ |R|²).
        double error(const Bass& render) const;
        // The bass phase error of a render made at rate (44100, or 96000 for any other) against this
        // description: resampled to 48 kHz, moved to its onset, then compared.
        double precise(const juce::AudioBuffer<float>& render, int rate) const;
    };

    // Nineteen measures of one render: the thirteen of the phase fit, then the spectral fit's own.
    struct Check : PhaseFit::Measure
    {
        double preciseBassPhase = 0.0;  // set only by the final call's rate checks
        double bassPhase = 0.0;         // of the render's trimmed 500 ms against the reference stretch
        double monoCorrelation = 0.0;   // of left + right over the 500 ms
        double wholeCorrelation = 0.0;  // pooled over the 500 ms
        double tailError = 0.0;         // squared difference from sample 24000 on
        double referenceDistance = 0.0; // from the reference's own fingerprint

        // Better than other by every measure (level, tail error and tail envelope within small margins;
        // the precise bass phase is not compared).
        bool better(const Check& other) const;
    };

    static constexpr std::array<float, 9> firstGains {
        0.14f, 0.31f, 0.6f, 0.86f, 0.075f, 0.035f, -0.16f, -0.4f, -0.075f
    };
    static constexpr std::array<float, 9> finalGains {
        0.14f, 0.075f, 0.035f, 0.31f, 0.02f, 0.06f, 0.1f, -0.16f, -0.075f
    };

    // The kit gains tried by a call, in order (a negative entry asks for limiter mode at its magnitude): the
    // final call moves the incoming model's kit gain to the front when the model has a kit gain and knee
    // above 0.
    static std::vector<float> gainList(bool final, const PhaseModel* incoming);

    // Tries to replace the incoming outcome's model by a spectral model that brings the render closer to the
    // reference, or in the final call to add tones to the spectral model that came in. Returns the outcome,
    // changed or not; a job that stopped being current gets an empty outcome (no model, no render, no
    // trials). isCurrent is asked before every render and every analysis.
    template <class IsCurrent>
    static PhaseFit::Outcome improve(Rudo& kick, const ReferenceMatch::Result& reference,
                                     MatchDistance::Analyser& analyser, BandBalance& bands, IsCurrent isCurrent,
                                     PhaseFit::Outcome incoming, bool final)
    {
        return improveWith(kick, reference, analyser, bands, std::function<bool()>(std::move(isCurrent)),
                           std::move(incoming), final);
    }

private:
    static PhaseFit::Outcome improveWith(Rudo& kick, const ReferenceMatch::Result& reference,
                                         MatchDistance::Analyser& analyser, BandBalance& bands,
                                         const std::function<bool()>& isCurrent, PhaseFit::Outcome incoming,
                                         bool final);
};
