#pragma once

// Vector helpers of the engine and the analyses, in single precision unless a function says otherwise.
// None allocates or locks; all may run on the audio thread. n <= 0 does nothing (sums give 0).
//
// Sums are accumulated in float over eight interleaved partial sums (element i goes to partial i mod 8),
// which are then added pairwise. The order depends only on n, never on the arrays' alignment, so equal
// inputs give equal bits everywhere; the error is that of a float sum of about n/8 terms.
namespace Vector
{
enum class Hann
{
    symmetric, // w[i] = 0.5 - 0.5·cos(2π·i/(n-1)): zero at both ends
    periodic   // w[i] = 0.5 - 0.5·cos(2π·i/n): zero at the start, 1 at i = n/2, the period of an n-point FFT
};

// Fills window[0 ... n-1] with a Hann window of the given shape, computed in double (and rounded once to
// float for the float form). A window of one point is 1.
void hann(float* window, int n, Hann shape);
void hann(double* window, int n, Hann shape);

// Sum of a[i]·b[i].
float dot(const float* a, const float* b, int n);

// Sum of a[i]².
float sumOfSquares(const float* a, int n);

// Sum of (a[i] - b[i])².
float distanceSquared(const float* a, const float* b, int n);

// out[i] = a[i]·b[i]. out may be a or b.
void multiply(const float* a, const float* b, float* out, int n);

// out[i] = a[i]·factor. out may be a.
void multiply(const float* a, float factor, float* out, int n);

// out[i] = a[i]·b[i] + c[i] (the product rounded, then the sum). out may be any of the inputs; with out = c
// it accumulates products.
void multiplyAdd(const float* a, const float* b, const float* c, float* out, int n);

// out[i] = real[i]² + imag[i]² of split complex values. out may be real or imag.
void squaredMagnitudes(const float* real, const float* imag, float* out, int n);

// Complex multiply-accumulate of split complex values: acc[i] += a[i]·b[i], that is
// accReal[i] += aReal[i]·bReal[i] - aImag[i]·bImag[i] and accImag[i] += aReal[i]·bImag[i] + aImag[i]·bReal[i].
// The accumulator must not overlap the inputs.
void complexMultiplyAdd(const float* aReal, const float* aImag, const float* bReal, const float* bImag, float* accReal,
                        float* accImag, int n);
}
