/*
 * Implements the biquad designs, the fourth-order Butterworth, the FFT and the convolution built
 * on it. Biquad::make() only computes coefficients; the filter() functions then run a section, or
 * a pair in series, over a signal. convolve() pads its inputs to a power of two, multiplies their
 * spectra and undoes the FFT's missing scale itself.
 */
#include "Dsp.h"

#include <algorithm>
#include <cmath>

namespace Dsp
{
// The frequency is capped at 0.49 of the rate, just below Nyquist, and q must not be zero. A is
// the square root of the linear gain: 6 dB gives A = 1.41, and A * A = 2.0. It matters to the peak
// and shelf types only, and at 0 dB those pass the signal unchanged.
Biquad Biquad::make(Type type, double f, double q, double rate, double gainDb)
{
    Biquad s;
    const double w = twoPi * std::min(f, 0.49 * rate) / rate;
    const double c = std::cos(w), sn = std::sin(w);
    const double alpha = sn / (2.0 * q);
    const double A = std::pow(10.0, gainDb / 40.0);
    double b0 = 1, b1 = 0, b2 = 0, a0 = 1, a1 = 0, a2 = 0;
    switch (type)
    {
        case lowPass:
            b0 = (1.0 - c) / 2.0;
            b1 = 1.0 - c;
            b2 = b0;
            a0 = 1.0 + alpha;
            a1 = -2.0 * c;
            a2 = 1.0 - alpha;
            break;
        case highPass:
            b0 = (1.0 + c) / 2.0;
            b1 = -(1.0 + c);
            b2 = b0;
            a0 = 1.0 + alpha;
            a1 = -2.0 * c;
            a2 = 1.0 - alpha;
            break;
        case bandPass:
            b0 = alpha;
            b1 = 0.0;
            b2 = -alpha;
            a0 = 1.0 + alpha;
            a1 = -2.0 * c;
            a2 = 1.0 - alpha;
            break;
        case peak:
            b0 = 1.0 + alpha * A;
            b1 = -2.0 * c;
            b2 = 1.0 - alpha * A;
            a0 = 1.0 + alpha / A;
            a1 = -2.0 * c;
            a2 = 1.0 - alpha / A;
            break;
        case lowShelf:
        {
            const double r = 2.0 * std::sqrt(A) * alpha;
            b0 = A * ((A + 1) - (A - 1) * c + r);
            b1 = 2 * A * ((A - 1) - (A + 1) * c);
            b2 = A * ((A + 1) - (A - 1) * c - r);
            a0 = (A + 1) + (A - 1) * c + r;
            a1 = -2 * ((A - 1) + (A + 1) * c);
            a2 = (A + 1) + (A - 1) * c - r;
            break;
        }
        case highShelf:
        {
            const double r = 2.0 * std::sqrt(A) * alpha;
            b0 = A * ((A + 1) + (A - 1) * c + r);
            b1 = -2 * A * ((A - 1) + (A + 1) * c);
            b2 = A * ((A + 1) + (A - 1) * c - r);
            a0 = (A + 1) - (A - 1) * c + r;
            a1 = 2 * ((A - 1) - (A + 1) * c);
            a2 = (A + 1) - (A - 1) * c - r;
            break;
        }
    }
    // Dividing by a0 makes the leading feedback coefficient 1, which process() takes for granted.
    s.b0 = b0 / a0;
    s.b1 = b1 / a0;
    s.b2 = b2 / a0;
    s.a1 = a1 / a0;
    s.a2 = a2 / a0;
    return s;
}

// The two Q values are 1 / (2 cos 22.5°) and 1 / (2 cos 67.5°). Their product is 0.707, which puts
// the corner at -3 dB.
Butterworth4::Butterworth4(bool high, double f, double rate)
    : a(Biquad::make(high ? Biquad::highPass : Biquad::lowPass, f, 0.5411961, rate)),
      b(Biquad::make(high ? Biquad::highPass : Biquad::lowPass, f, 1.3065630, rate))
{
}

// The filter is taken by value, so the caller's copy keeps its state and can be used again for
// another signal.
void filter(std::vector<double>& x, Biquad b)
{
    for (double& s : x)
        s = b.process(s);
}

void filter(std::vector<double>& x, Butterworth4 b)
{
    for (double& s : x)
        s = b.process(s);
}

// Gives 8 for 5, 8 for 8 and 1 for anything up to 1. n must not exceed 2^30, the largest power of
// two an int holds.
int nextPowerOfTwo(int n)
{
    int p = 1;
    while (p < n)
        p <<= 1;
    return p;
}

void fft(std::vector<std::complex<double>>& x, bool inverse)
{
    const size_t n = x.size();
    // Puts the input in bit-reversed order, with j counting in reversed bits: for n = 8, index 1
    // swaps with 4 and 3 with 6. The test i < j keeps a pair from being swapped back.
    for (size_t i = 1, j = 0; i < n; ++i)
    {
        size_t bit = n >> 1;
        for (; j & bit; bit >>= 1)
            j ^= bit;
        j ^= bit;
        if (i < j)
            std::swap(x[i], x[j]);
    }
    for (size_t len = 2; len <= n; len <<= 1)
    {
        const double angle = (inverse ? twoPi : -twoPi) / (double) len;
        const size_t half = len / 2;
        std::vector<std::complex<double>> w(half);
        // Each factor comes straight from cos and sin instead of repeated multiplication, so
        // rounding errors don't build up along the table.
        for (size_t k = 0; k < half; ++k)
            w[k] = std::complex<double>(std::cos(angle * (double) k), std::sin(angle * (double) k));
        for (size_t i = 0; i < n; i += len)
            for (size_t k = 0; k < half; ++k)
            {
                const std::complex<double> u = x[i + k], v = x[i + k + half] * w[k];
                x[i + k] = u + v;
                x[i + k + half] = u - v;
            }
    }
}

std::vector<double> convolve(const std::vector<double>& a, const std::vector<double>& b)
{
    if (a.empty() || b.empty())
        return {};
    // Room for the full result keeps its end from wrapping onto its start: lengths 3 and 3 give 5
    // samples, computed in an FFT of 8.
    const size_t length = a.size() + b.size() - 1;
    const size_t n = (size_t) nextPowerOfTwo((int) length);
    std::vector<std::complex<double>> fa(n), fb(n);
    for (size_t i = 0; i < a.size(); ++i)
        fa[i] = a[i];
    for (size_t i = 0; i < b.size(); ++i)
        fb[i] = b[i];
    fft(fa, false);
    fft(fb, false);
    for (size_t i = 0; i < n; ++i)
        fa[i] *= fb[i];
    fft(fa, true);
    std::vector<double> out(length);
    for (size_t i = 0; i < length; ++i)
        out[i] = fa[i].real() / (double) n;
    return out;
}
}
