/*
 * Resamples a reference to 48 kHz with a tabulated windowed sinc and scores how well a render
 * follows a reference. The conversion builds its table for each call, since the cutoff depends on
 * the source rate, then sums weighted source frames around each output position. The Bessel series
 * supplies the window both here and to callers that work out the filter's level. The functions
 * share no state and can be called in any order.
 */
#include "analysis/ReferenceGuard.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace
{
constexpr double pi = 3.14159265358979323846;
constexpr int entriesPerCrossing = 2048;
// The extra entry lets interpolation read m + 1 at the last usable index: 20481 entries, m at most
// 20479.
constexpr int tableSize = 10 * entriesPerCrossing + 1; // 0 ... 10 zero crossings
}

double ReferenceGuard::phase(const juce::AudioBuffer<float>& a, const juce::AudioBuffer<float>& b)
{
    const float* al = a.getReadPointer(0);
    const float* ar = a.getReadPointer(1);
    const float* bl = b.getReadPointer(0);
    const float* br = b.getReadPointer(1);
    double A = 1e-24, B = 1e-24, C = 0.0, early = 0.0;
    for (int i = 0; i < 24000; ++i)
    {
        const double x = al[i], y = ar[i], u = bl[i], v = br[i];
        A += x * x + y * y;
        B += u * u + v * v;
        C += x * u + y * v;
        // Index 2879 closes the first 2880 samples, so the early score is taken from the running
        // sums without a second pass. Identical audible signals score 0.35 + 0.65 = 1, inverted
        // ones -1.
        if (i == 2879)
            early = 0.35 * C / std::sqrt(A * B);
    }
    return early + 0.65 * C / std::sqrt(A * B);
}

double ReferenceGuard::besselI0(double z)
{
    const double quarter = z * z / 4.0;
    double term = 1.0;
    double sum = 1.0;
    for (int m = 1; m <= 16; ++m)
    {
        // Each term comes from the one before, which avoids factorials: for z = 5, quarter is 6.25
        // and the terms run 1, 6.25, 9.765625.
        term *= quarter / ((double) m * (double) m);
        sum += term;
    }
    return sum;
}

void ReferenceGuard::convert(const juce::AudioBuffer<float>& source, int channels, double sourceRate,
                             juce::AudioBuffer<float>& destination)
{
    const double ratio = sourceRate / 48000.0;
    if (ratio == 1.0)
        return;

    const int sourceLength = source.getNumSamples();
    int n = 0;
    // The limit is applied before the cast, so a huge quotient cannot overflow int. At 96000 Hz,
    // 100 frames give 50.
    if (ratio > 0.0 && std::isfinite(ratio) && source.getNumChannels() > 0)
        n = (int) std::min(std::ceil((double) sourceLength / ratio), (double) maxFrames);
    if (destination.getNumChannels() != 2 || destination.getNumSamples() != n)
        destination.setSize(2, n);
    if (n <= 0)
        return;

    const double cutoff = std::min(1.0, 1.0 / ratio);
    std::vector<double> table((size_t) tableSize);
    // The limit at distance 0, set by hand because the formula below would divide zero by zero.
    table[0] = cutoff;
    for (int k = 1; k < tableSize; ++k)
    {
        const double t = (double) k / entriesPerCrossing;
        const double sinc = std::sin(pi * t) / (pi * t);
        table[(size_t) k] = cutoff * sinc * besselI0(5.0 * std::sqrt(std::max(0.0, 1.0 - t * t / 100.0))) / i0OfBeta;
    }

    // A lower cutoff stretches the filter over more source frames: 10 each side up to 48 kHz, 20
    // at 96 kHz.
    const int halfWidth = (int) std::ceil(10.0 / cutoff);
    const float* left = source.getReadPointer(0);
    const float* right = source.getReadPointer(channels == 1 || source.getNumChannels() < 2 ? 0 : 1);
    float* outLeft = destination.getWritePointer(0);
    float* outRight = destination.getWritePointer(1);
    // Turns a distance in source frames into a table index. At 96 kHz, 2 frames × 0.5 × 2048 =
    // 2048, the first zero crossing.
    const double scale = cutoff * entriesPerCrossing;

    for (int j = 0; j < n; ++j)
    {
        const double x = j * ratio;
        const long centre = (long) x;
        const long first = std::max(0L, centre - halfWidth);
        const long last = std::min(centre + halfWidth, (long) sourceLength - 1);
        double sumLeft = 0.0, sumRight = 0.0;
        for (long k = first; k <= last; ++k)
        {
            const double u = std::abs(x - (double) k) * scale;
            const long m = (long) u;
            // Rounding the width up can include taps past the tenth crossing; they have no table
            // entry and count as zero.
            if (m > tableSize - 2)
                continue;
            const double weight = table[(size_t) m] + (u - (double) m) * (table[(size_t) m + 1] - table[(size_t) m]);
            sumLeft += weight * left[k];
            sumRight += weight * right[k];
        }
        outLeft[j] = (float) sumLeft;
        outRight[j] = (float) sumRight;
    }
}
