/*
 * Computes windows, sums and elementwise products in plain loops. The three sums hand a
 * per-element term to one shared accumulator, so they add in the same order, and both window fills
 * take their values from one double formula. No function keeps state between calls, so they may be
 * called in any order.
 */
#include "platform/Vector.h"

#include <cmath>

namespace
{
constexpr double twoPi = 6.283185307179586476925286766559;
constexpr int lanes = 8;

// Accumulates term(i) for i in [0, n) into eight partial sums (element i into partial i mod 8) and adds
// them pairwise. Each partial is its own chain of float additions, which the compiler may keep in vector
// registers without changing a single rounding.
template <typename Term>
float laneSum(int n, Term term)
{
    float partial[lanes] = {};
    int i = 0;
    for (; i + lanes <= n; i += lanes)
        for (int lane = 0; lane < lanes; ++lane)
            partial[lane] += term(i + lane);
    // Here i is a multiple of 8, so the remainder starts again at lane 0: with n = 11, elements 8,
    // 9 and 10 join partials 0, 1 and 2.
    for (int lane = 0; i < n; ++i, ++lane)
        partial[lane] += term(i);
    return ((partial[0] + partial[4]) + (partial[2] + partial[6]))
           + ((partial[1] + partial[5]) + (partial[3] + partial[7]));
}

double hannValue(int i, int n, Vector::Hann shape)
{
    // Without this, a symmetric window of one point would compute 0 / 0 and hold NaN.
    if (n == 1)
        return 1.0;
    // For n = 4, symmetric gives 0, 0.75, 0.75, 0 and periodic gives 0, 0.5, 1, 0.5.
    const int period = shape == Vector::Hann::symmetric ? n - 1 : n;
    return 0.5 - 0.5 * std::cos(twoPi * i / period);
}
}

namespace Vector
{
void hann(float* window, int n, Hann shape)
{
    for (int i = 0; i < n; ++i)
        window[i] = (float) hannValue(i, n, shape);
}

void hann(double* window, int n, Hann shape)
{
    for (int i = 0; i < n; ++i)
        window[i] = hannValue(i, n, shape);
}

float dot(const float* a, const float* b, int n)
{
    return laneSum(n, [a, b](int i) { return a[i] * b[i]; });
}

float sumOfSquares(const float* a, int n)
{
    return laneSum(n, [a](int i) { return a[i] * a[i]; });
}

float distanceSquared(const float* a, const float* b, int n)
{
    return laneSum(n,
                   [a, b](int i)
                   {
                       const float d = a[i] - b[i];
                       return d * d;
                   });
}

void multiply(const float* a, const float* b, float* out, int n)
{
    for (int i = 0; i < n; ++i)
        out[i] = a[i] * b[i];
}

void multiply(const float* a, float factor, float* out, int n)
{
    for (int i = 0; i < n; ++i)
        out[i] = a[i] * factor;
}

void multiplyAdd(const float* a, const float* b, const float* c, float* out, int n)
{
    for (int i = 0; i < n; ++i)
    {
        const float product = a[i] * b[i];
        out[i] = product + c[i];
    }
}

void squaredMagnitudes(const float* real, const float* imag, float* out, int n)
{
    // Both parts of element i are read before out[i] is stored, which is what lets out be real or
    // imag.
    for (int i = 0; i < n; ++i)
        out[i] = real[i] * real[i] + imag[i] * imag[i];
}

void complexMultiplyAdd(const float* aReal, const float* aImag, const float* bReal, const float* bImag, float* accReal,
                        float* accImag, int n)
{
    for (int i = 0; i < n; ++i)
    {
        // For example, (1 + 2i)(3 + 4i) adds 3 - 8 = -5 to accReal and 4 + 6 = 10 to accImag.
        const float re = aReal[i] * bReal[i] - aImag[i] * bImag[i];
        const float im = aReal[i] * bImag[i] + aImag[i] * bReal[i];
        accReal[i] += re;
        accImag[i] += im;
    }
}
}
