/*
 * Runs a ring of samples through one complex pole forwards and backwards and adds the two halves.
 * design must come before tick. Each channel's positions must advance by one from a multiple of
 * 256, where the backward block is refilled.
 */
#include "engine/LinearSplit.h"

#include "engine/EngineMath.h"

#include <algorithm>
#include <cmath>

namespace
{
constexpr int ringSize = 8192;

inline double ringAt(const float* ring, int j) { return j < 0 ? 0.0 : (double) ring[j & (ringSize - 1)]; }
}

void LinearSplit::Low::design(double frequency, double sampleRate, int maxTaps)
{
    const double f = frequency < 10.0 ? 10.0 : std::min(frequency, 0.45 * sampleRate);
    const double omega = EngineMath::pi * std::sqrt(2.0) * f / sampleRate;
    const double r = std::exp(-omega);
    c = r * std::cos(omega);
    s = r * std::sin(omega);
    const double u = 1.0 - c;
    // Each half sums to (s + u) / (u² + s²); the 1 is subtracted because both contain the centre
    // sample.
    norm = 1.0 / (2.0 * (s + u) / (u * u + s * s) - 1.0);
    // After 17 / omega samples the pole has decayed to e^-17, about 4e-8. At 1000 Hz and 48 kHz
    // that takes 184 samples.
    taps = (std::int32_t) std::min(std::ceil(17.0 / omega), (double) maxTaps);
}

float LinearSplit::Low::tick(const float* ring, int channel, int a)
{
    if (a % 256 == 0)
    {
        double zr = 0.0, zi = 0.0;
        for (int j = a + 255 + taps; j >= a + 256; --j)
        {
            const double nr = ringAt(ring, j) + c * zr - s * zi;
            zi = c * zi + s * zr;
            zr = nr;
        }
        float* out = block[channel];
        for (int j = a + 255; j >= a; --j)
        {
            const double nr = ringAt(ring, j) + c * zr - s * zi;
            zi = c * zi + s * zr;
            zr = nr;
            out[j - a] = (float) ((zr + zi) * norm);
        }
    }

    const double x = ringAt(ring, a);
    double* w = forward[channel];
    const double nr = x + c * w[0] - s * w[1];
    w[1] = c * w[1] + s * w[0];
    w[0] = nr;

    // Both halves include x, so it is taken off once.
    return (float) ((w[0] + w[1] - x) * norm + (double) block[channel][a & 255]);
}
