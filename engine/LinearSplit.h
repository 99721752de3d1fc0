#pragma once
#include <cstdint>

// The zero-phase band split of the linear "ott" dynamics.
struct LinearSplit
{
    // A zero-phase low-pass read from a channel's ring of 8192 input samples: the two-sided response
    // norm·r^|k|·(cos ωk + sin ω|k|) around the read position. Its causal half runs sample by sample; its
    // anti-causal half is computed backwards once per 256-sample block, warmed up over `taps` samples
    // beyond the block. The reader must lag the ring's writer by at least 256 + `taps` samples.
    struct Low
    {
        double c = 0.0;    // real part of the pole r·e^(iω)
        double s = 0.0;    // imaginary part of the pole
        double norm = 0.0; // makes the response sum to 1
        std::int32_t taps = 0;
        double forward[2][2] {}; // per channel the causal state (real, imaginary)
        float block[2][256] {};  // per channel the anti-causal part of the current block

        // Places the pole for a corner at frequency Hz (10 Hz below 10 Hz, at most 0.45·sampleRate) and sets
        // the warm-up length, at most maxTaps. The states are left as they are.
        void design(double frequency, double sampleRate, int maxTaps);

        // One output sample at ring position a (negative positions read as silence); ring holds 8192 floats.
        float tick(const float* ring, int channel, int a);
    };
};
