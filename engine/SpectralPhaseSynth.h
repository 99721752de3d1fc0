#pragma once
#include "core/SpectralPhase.h"

// Resynthesis of a spectral model: the inverse MDCT of 96 bins per 96-sample hop under a 192-sample sine
// window, evaluated sample by sample. Two banks, one per parity of the hop index, each play one frame's
// tones and window as cosine recursions (y0' = k y0 - y1); a bank set up for the next frame during one hop
// keeps running through the hop after it. Cosines are evaluated only when a bank is set up.
struct SpectralPhase::Synth
{
    static constexpr int maxTones = 92;

    // One cosine recursion: the current value, the previous one and 2 cos(step).
    struct Oscillator
    {
        double y0 = 0.0, y1 = 0.0, k = 0.0;
    };

    struct Bank
    {
        const std::vector<Tone>* tones = nullptr;
        int count = 0;
        Oscillator window;
        Oscillator osc[maxTones];
    };

    Bank banks[2];
    int hop = -2; // the hop of the last sample; -2 = nothing rendered yet

    // Starts afresh at the next call.
    void reset() { hop = -2; }

    // Writes the stereo sample at model time t (model samples at 48 kHz), advancing step model samples per
    // call, into out[0] and out[1]. Tones at or above the output's Nyquist frequency are silent.
    void render(const SpectralPhase& model, double t, double step, float* out);

private:
    static void setUp(Bank& bank, const SpectralPhase& model, int frame, double x, double step);
};
