#pragma once
#include "core/Layer.h"

#include <immintrin.h>

#include <cstring>

// The similarity search of one grain switch: the 64 compared frames of the reference (the outgoing
// grain's read position) with their energy, taken once, and the sums of candidate starts, four at a
// time. Each candidate's sums run over the 64 frames in order, so a score does not depend on which
// candidates share its batch; the four run side by side in two-double vectors (sums) or one four-double
// vector where the processor has one (sumsWide), each lane with the arithmetic of one candidate's sums.
struct GrainSimilarity
{
    static constexpr int points = 64;
    static constexpr int batch = 4;

    const float* frames;
    int offset[points];
    double left[points], right[points];
    double energy = 1e-12;

    GrainSimilarity() : frames(nullptr), offset {}, left {}, right {} {}

    GrainSimilarity(const Layer& layer, int reference, int span) : frames(layer.data)
    {
        for (int n = 0; n < points; ++n)
        {
            offset[n] = n * span / points;
            left[n] = frames[2 * (reference + offset[n])];
            right[n] = frames[2 * (reference + offset[n]) + 1];
            energy += left[n] * left[n] + right[n] * right[n];
        }
    }

    // The cross sums c (sum of left x candidate left + right x candidate right) and the candidate
    // energies q (1e-12 + sum of squares) of count (1 to 4) candidate starts k.
    void sums(const int* k, int count, double* c, double* q) const
    {
        const float* at[batch];
        for (int t = 0; t < batch; ++t)
            at[t] = frames + 2 * k[t < count ? t : 0];
        __m128d c01 = _mm_setzero_pd(), c23 = _mm_setzero_pd();
        __m128d q01 = _mm_set1_pd(1e-12), q23 = _mm_set1_pd(1e-12);
        for (int n = 0; n < points; ++n)
        {
            const int o = 2 * offset[n];
            // The four candidates' frames as [l0 r0 l1 r1] and [l2 r2 l3 r3], then by channel.
            const __m128 f01 = framePair(at[0] + o, at[1] + o), f23 = framePair(at[2] + o, at[3] + o);
            const __m128 l = _mm_shuffle_ps(f01, f23, _MM_SHUFFLE(2, 0, 2, 0));
            const __m128 r = _mm_shuffle_ps(f01, f23, _MM_SHUFFLE(3, 1, 3, 1));
            const __m128d l01 = _mm_cvtps_pd(l), l23 = _mm_cvtps_pd(_mm_movehl_ps(l, l));
            const __m128d r01 = _mm_cvtps_pd(r), r23 = _mm_cvtps_pd(_mm_movehl_ps(r, r));
            const __m128d a = _mm_set1_pd(left[n]), b = _mm_set1_pd(right[n]);
            c01 = _mm_add_pd(c01, _mm_add_pd(_mm_mul_pd(a, l01), _mm_mul_pd(b, r01)));
            c23 = _mm_add_pd(c23, _mm_add_pd(_mm_mul_pd(a, l23), _mm_mul_pd(b, r23)));
            q01 = _mm_add_pd(q01, _mm_add_pd(_mm_mul_pd(l01, l01), _mm_mul_pd(r01, r01)));
            q23 = _mm_add_pd(q23, _mm_add_pd(_mm_mul_pd(l23, l23), _mm_mul_pd(r23, r23)));
        }
        double cs[batch], qs[batch];
        _mm_storeu_pd(cs, c01);
        _mm_storeu_pd(cs + 2, c23);
        _mm_storeu_pd(qs, q01);
        _mm_storeu_pd(qs + 2, q23);
        for (int t = 0; t < count; ++t)
        {
            c[t] = cs[t];
            q[t] = qs[t];
        }
    }

    // sums in four-double vectors: the same products and sums in the same order (no fused multiply-add),
    // so the same bits. Only for processors with AVX.
    __attribute__((target("avx"))) void sumsWide(const int* k, int count, double* c, double* q) const
    {
        const float* at[batch];
        for (int t = 0; t < batch; ++t)
            at[t] = frames + 2 * k[t < count ? t : 0];
        __m256d cs = _mm256_setzero_pd(), qs = _mm256_set1_pd(1e-12);
        for (int n = 0; n < points; ++n)
        {
            const int o = 2 * offset[n];
            const __m128 f01 = framePair(at[0] + o, at[1] + o), f23 = framePair(at[2] + o, at[3] + o);
            const __m256d l = _mm256_cvtps_pd(_mm_shuffle_ps(f01, f23, _MM_SHUFFLE(2, 0, 2, 0)));
            const __m256d r = _mm256_cvtps_pd(_mm_shuffle_ps(f01, f23, _MM_SHUFFLE(3, 1, 3, 1)));
            const __m256d a = _mm256_set1_pd(left[n]), b = _mm256_set1_pd(right[n]);
            cs = _mm256_add_pd(cs, _mm256_add_pd(_mm256_mul_pd(a, l), _mm256_mul_pd(b, r)));
            qs = _mm256_add_pd(qs, _mm256_add_pd(_mm256_mul_pd(l, l), _mm256_mul_pd(r, r)));
        }
        double sc[batch], sq[batch];
        _mm256_storeu_pd(sc, cs);
        _mm256_storeu_pd(sq, qs);
        for (int t = 0; t < count; ++t)
        {
            c[t] = sc[t];
            q[t] = sq[t];
        }
    }

private:
    // The stereo frames at a and b as [a0 a1 b0 b1] (a frame need not lie on a double's alignment).
    static __m128 framePair(const float* a, const float* b)
    {
        double x, y;
        std::memcpy(&x, a, sizeof x);
        std::memcpy(&y, b, sizeof y);
        return _mm_castpd_ps(_mm_set_pd(y, x));
    }
};
