#pragma once
#include <cmath>

// The 8-tap windowed-sinc kernel that reads a layer between its frames: 2049 phases for the fractions
// 0, 1/2048 ... 1, each of eight taps weighing the frames E - 3 ... E + 4 around the read position's
// integer part E. Filled once by the static initialisation of the program's module and then only read.
extern float rackSinc[2049][8];

struct RackSinc
{
    static constexpr int phases = 2048;
    static constexpr int taps = 8;

    // Fills rackSinc; one instance is built by the static initialisation.
    RackSinc();

    // Reads a stereo frame of interleaved frames (count >= 1) at the fractional position p >= 0; frames
    // outside the layer repeat its first or last frame. A fraction that rounds up to 1 reads phase 2048
    // around the same integer part.
    static void read(const float* frames, int count, double p, float& left, float& right)
    {
        const double e = std::floor(p);
        const int phase = (int) std::nearbyint((p - e) * phases);
        const float* w = rackSinc[phase];
        const long base = (long) e - 3;
        float l = 0.0f, r = 0.0f;
        for (int k = 0; k < taps; ++k)
        {
            long i = base + k;
            i = i < 0 ? 0 : (i >= count ? count - 1 : i);
            l += w[k] * frames[2 * i];
            r += w[k] * frames[2 * i + 1];
        }
        left = l;
        right = r;
    }
};
