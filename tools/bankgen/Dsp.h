#pragma once
#include <complex>
#include <vector>

// Small double-precision signal tools shared by the generator and the measures: biquad sections from the
// usual cookbook formulas, a radix-2 FFT and a fast convolution. Plain loops in a fixed order, so every
// run gives the same bits.
namespace Dsp
{
constexpr double pi = 3.141592653589793;
constexpr double twoPi = 6.283185307179586;

struct Biquad
{
    enum Type
    {
        lowPass,
        highPass,
        bandPass, // 0 dB at the centre
        peak,     // gain in dB at the centre
        lowShelf,
        highShelf
    };

    double b0 = 1, b1 = 0, b2 = 0, a1 = 0, a2 = 0;
    double x1 = 0, x2 = 0, y1 = 0, y2 = 0;

    static Biquad make(Type type, double f, double q, double rate, double gainDb = 0.0);
    double process(double x)
    {
        const double y = b0 * x + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
        x2 = x1;
        x1 = x;
        y2 = y1;
        y1 = y;
        return y;
    }
    void reset() { x1 = x2 = y1 = y2 = 0.0; }
};

// A fourth-order Butterworth low- or high-pass: two sections.
struct Butterworth4
{
    Biquad a, b;
    Butterworth4(bool high, double f, double rate);
    double process(double x) { return b.process(a.process(x)); }
};

// Filters a whole signal in place.
void filter(std::vector<double>& x, Biquad b);
void filter(std::vector<double>& x, Butterworth4 b);

// In-place radix-2 FFT of a power-of-two length; inverse = true gives the unscaled inverse.
void fft(std::vector<std::complex<double>>& x, bool inverse);

// Linear convolution of a with b (length a + b - 1) through the FFT.
std::vector<double> convolve(const std::vector<double>& a, const std::vector<double>& b);

int nextPowerOfTwo(int n);
}
