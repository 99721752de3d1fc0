#include "analysis/MatchDistance.h"

#include "platform/Vector.h"

#include <algorithm>
#include <cmath>

#include <emmintrin.h>

namespace
{
// Scales v to unit Euclidean length (sum of squares in double); an all-zero vector stays zero.
void normalise(std::vector<float>& v)
{
    double sum = 0.0;
    for (float x : v)
        sum += (double) x * (double) x;
    if (sum > 0.0)
        Vector::multiply(v.data(), (float) (1.0 / std::sqrt(sum)), v.data(), (int) v.size());
}

double halfDistance(const std::vector<float>& a, const std::vector<float>& b)
{
    const double squared = Vector::distanceSquared(a.data(), b.data(), (int) a.size());
    return std::sqrt(0.5 * squared);
}

// v[i] = √√v[i] for non-negative v, four at a time (square roots are correctly rounded, so the result is
// that of std::sqrt twice).
void fourthRoots(float* v, int n)
{
    int i = 0;
    for (; i + 4 <= n; i += 4)
        _mm_storeu_ps(v + i, _mm_sqrt_ps(_mm_sqrt_ps(_mm_loadu_ps(v + i))));
    for (; i < n; ++i)
        v[i] = std::sqrt(std::sqrt(v[i]));
}

bool measuredShape(const MatchDistance& d)
{
    if (d.envelope.size() != (size_t) MatchDistance::envelopeSize)
        return false;
    for (int s = 0; s < MatchDistance::spectrumCount; ++s)
        if (d.spectra[(size_t) s].size() != (size_t) MatchDistance::spectrumSize(s))
            return false;
    return true;
}
}

double MatchDistance::distance(const MatchDistance& other) const
{
    if (envelope.empty() || other.envelope.empty())
        return 1.0;
    // Hand-made fingerprints of other sizes cannot be compared value by value.
    if (!measuredShape(*this) || !measuredShape(other))
        return 1.0;

    const double envelopeTerm = halfDistance(envelope, other.envelope);
    double spectraTerm = 0.0;
    for (size_t s = 0; s < (size_t) spectrumCount; ++s)
        spectraTerm += halfDistance(spectra[s], other.spectra[s]);
    return 0.3 * envelopeTerm + 0.2333333333333333 * spectraTerm;
}

MatchDistance::Analyser::Analyser()
    : setup(Fft::create(largestLog2)), work((size_t) 2 << largestLog2, 0.0f),
      scratch((size_t) bins(spectrumCount - 1), 0.0f), twiddles((size_t) 2 << (largestLog2 - 1))
{
    const int half = 1 << (largestLog2 - 1);
    for (int k = 0; k < half; ++k)
    {
        const double angle = -6.283185307179586476925286766559 * k / (2.0 * half);
        twiddles[(size_t) 2 * k] = (float) std::cos(angle);
        twiddles[(size_t) 2 * k + 1] = (float) std::sin(angle);
    }
    for (int s = 0; s < spectrumCount; ++s)
    {
        windows[(size_t) s].resize((size_t) windowLength(s));
        Vector::hann(windows[(size_t) s].data(), windowLength(s), Vector::Hann::symmetric);
    }
}

MatchDistance::Analyser::~Analyser() = default;

bool MatchDistance::Analyser::measure(const juce::AudioBuffer<float>& input, MatchDistance& out,
                                      juce::AudioBuffer<float>* trimmed)
{
    if (setup == nullptr || input.getNumChannels() < 2 || input.hasBeenCleared())
        return false;

    const int total = input.getNumSamples();
    float peak = 0.0f;
    for (int ch = 0; ch < input.getNumChannels(); ++ch)
    {
        const float* x = input.getReadPointer(ch);
        for (int i = 0; i < total; ++i)
        {
            if (!std::isfinite(x[i]))
                return false;
            peak = std::max(peak, std::abs(x[i]));
        }
    }
    if (peak < 1e-6f)
        return false;

    const float* left = input.getReadPointer(0);
    const float* right = input.getReadPointer(1);
    const float threshold = 0.02f * peak;
    int onset = 0;
    while (onset < total && std::max(std::abs(left[onset]), std::abs(right[onset])) < threshold)
        ++onset;
    const int n = std::min(total - onset, length);
    if (n <= 0)
        return false;

    if (trimmed != nullptr)
    {
        if (trimmed->getNumChannels() != 2 || trimmed->getNumSamples() != length)
            trimmed->setSize(2, length, false, false, true);
        trimmed->clear();
        trimmed->copyFrom(0, 0, input, 0, onset, n);
        trimmed->copyFrom(1, 0, input, 1, onset, n);
    }

    const float* const channels[2] = { left + onset, right + onset };

    out.envelope.assign((size_t) envelopeSize, 0.0f);
    for (int j = 0; blockLength * j < n && j < envelopeSize; ++j)
    {
        const int start = blockLength * j;
        const int count = std::min(blockLength, n - start);
        const float energy =
            Vector::sumOfSquares(channels[0] + start, count) + Vector::sumOfSquares(channels[1] + start, count);
        out.envelope[(size_t) j] = std::sqrt(energy);
    }

    for (int s = 0; s < spectrumCount; ++s)
        spectrogram(s, channels, n, out.spectra[(size_t) s]);

    normalise(out.envelope);
    for (auto& spectrum : out.spectra)
        normalise(spectrum);
    return true;
}

// One spectrogram: frame centres every hop from the onset to 24000 inclusive, the window spanning
// centre - N/2 ... centre + N/2 - 1, positions outside [0, n) left out. Each value is the square root of the
// stereo magnitude, the fourth root of |X_left|² + |X_right|².
//
// Both channels go through one transform, the left as the real part and the right as the imaginary part:
// with Z the transform of left + i·right, |X_left[k]|² + |X_right[k]|² = (|Z[k]|² + |Z[N-k]|²) / 2, so one
// complex transform gives the stereo magnitude of a frame.
void MatchDistance::Analyser::spectrogram(int s, const float* const* channels, int n, std::vector<float>& out)
{
    const int size = windowLength(s);
    const int half = size / 2;
    const int log2 = 9 + 2 * s;
    const int step = hop(s);
    const int rowLength = bins(s);
    const float* window = windows[(size_t) s].data();
    float* real = work.data();
    float* imag = work.data() + size;

    out.resize((size_t) spectrumSize(s));
    for (int centre = 0, f = 0; centre <= length; centre += step, ++f)
    {
        float* row = out.data() + (size_t) f * (size_t) rowLength;
        // Window indices k whose signal position centre - half + k lies inside [0, n).
        const int first = std::max(0, half - centre);
        const int last = std::min(size, n - centre + half);
        if (first >= last)
        {
            std::fill(row, row + rowLength, 0.0f);
            continue;
        }
        const int offset = centre - half;
        if (log2 == largestLog2)
        {
            largestFrame(channels, offset, first, last, row);
            continue;
        }
        std::fill(real, real + 2 * size, 0.0f);
        for (int k = first; k < last; ++k)
        {
            real[k] = window[k] * channels[0][offset + k];
            imag[k] = window[k] * channels[1][offset + k];
        }
        setup->forward(real, log2);
        for (int k = 0; k < rowLength; ++k)
        {
            const int mirror = (size - k) & (size - 1);
            row[k] = 0.5f
                     * ((real[k] * real[k] + imag[k] * imag[k])
                        + (real[mirror] * real[mirror] + imag[mirror] * imag[mirror]));
        }
        fourthRoots(row, rowLength);
    }
}

// One frame of the 8192-point spectrogram: its even and its odd samples through two 4096-point transforms,
// then the last radix-2 stage, Z[j] = E[j] + W^j·O[j] and Z[j + 4096] = E[j] - W^j·O[j].
void MatchDistance::Analyser::largestFrame(const float* const* channels, int offset, int first, int last, float* row)
{
    constexpr int size = 1 << largestLog2;
    constexpr int half = size / 2;
    const float* window = windows[(size_t) spectrumCount - 1].data();
    float* even = work.data();       // real parts [0, half), imaginary parts [half, size)
    float* odd = work.data() + size; // the same layout
    std::fill(work.begin(), work.end(), 0.0f);
    for (int k = first; k < last; ++k)
    {
        float* block = (k & 1) != 0 ? odd : even;
        block[k >> 1] = window[k] * channels[0][offset + k];
        block[half + (k >> 1)] = window[k] * channels[1][offset + k];
    }
    setup->forward(even, largestLog2 - 1);
    setup->forward(odd, largestLog2 - 1);

    auto power = [&](int j)
    {
        const int m = j & (half - 1);
        const float wr = twiddles[(size_t) 2 * m], wi = twiddles[(size_t) 2 * m + 1];
        const float tr = wr * odd[m] - wi * odd[half + m];
        const float ti = wr * odd[half + m] + wi * odd[m];
        const float re = j < half ? even[m] + tr : even[m] - tr;
        const float im = j < half ? even[half + m] + ti : even[half + m] - ti;
        return re * re + im * im;
    };
    for (int k = 0; k <= half; ++k)
        row[k] = 0.5f * (power(k) + power((size - k) & (size - 1)));
    fourthRoots(row, half + 1);
}
