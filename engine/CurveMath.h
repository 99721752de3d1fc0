#pragma once
#include <immintrin.h>

// The hyperbolic tangent of the saturation curves, for one sample or for two at once (the left and the
// right channel in the two low lanes). It is worked out in double precision and rounded once to single
// precision, so each value is the float nearest to tanh(x); the one-sample form is the two-sample one on
// one lane, so both give the same bits. Pure arithmetic: no table, no allocation, no state.
namespace CurveMath
{
// The constants of tanhPair, each twice (one for each lane), in one aligned block.
struct alignas(16) TanhConstants
{
    double signBit[2], cap[2], log2e[2], ln2High[2], ln2Low[2], one[2], two[2], series[12][2];
    long long bias[2];
};
inline constexpr TanhConstants tanhConstants {
    { -0.0, -0.0 },
    { 20.0, 20.0 },
    { 1.4426950408889634, 1.4426950408889634 },
    { 6.93147180369123816490e-01, 6.93147180369123816490e-01 },
    { 1.90821492927058770002e-10, 1.90821492927058770002e-10 },
    { 1.0, 1.0 },
    { 2.0, 2.0 },
    { { 1.0, 1.0 },
      { 1.0 / 2.0, 1.0 / 2.0 },
      { 1.0 / 6.0, 1.0 / 6.0 },
      { 1.0 / 24.0, 1.0 / 24.0 },
      { 1.0 / 120.0, 1.0 / 120.0 },
      { 1.0 / 720.0, 1.0 / 720.0 },
      { 1.0 / 5040.0, 1.0 / 5040.0 },
      { 1.0 / 40320.0, 1.0 / 40320.0 },
      { 1.0 / 362880.0, 1.0 / 362880.0 },
      { 1.0 / 3628800.0, 1.0 / 3628800.0 },
      { 1.0 / 39916800.0, 1.0 / 39916800.0 },
      { 1.0 / 479001600.0, 1.0 / 479001600.0 } },
    { 1023, 1023 },
};

// tanh of the two low lanes of x; the two upper lanes of the result are 0.
inline __attribute__((always_inline)) __m128 tanhPair(__m128 x)
{
    // The constants are read as operands from memory: the address is hidden from the optimiser, which would
    // otherwise build each pair from one double in two steps.
    const TanhConstants* c = &tanhConstants;
    asm("" : "+r"(c));
    auto both = [](const double* pair) { return _mm_load_pd(pair); };

    const __m128d v = _mm_cvtps_pd(x);
    const __m128d sign = both(c->signBit);
    const __m128d magnitude = _mm_andnot_pd(sign, v);
    // From |x| = 20 on tanh is 1 in double precision; the cap keeps e^(2|x|) finite.
    const __m128d t = _mm_add_pd(_mm_min_pd(magnitude, both(c->cap)), _mm_min_pd(magnitude, both(c->cap)));

    // e^t - 1 = 2^k (1 + p) - 1 with t = k ln 2 + r, |r| <= ln 2 / 2, and p = e^r - 1 from its series to r^12.
    const __m128i k = _mm_cvtpd_epi32(_mm_mul_pd(t, both(c->log2e)));
    const __m128d kd = _mm_cvtepi32_pd(k);
    const __m128d r = _mm_sub_pd(_mm_sub_pd(t, _mm_mul_pd(kd, both(c->ln2High))), _mm_mul_pd(kd, both(c->ln2Low)));
    // The series in Estrin's order: pairs of terms, then pairs of pairs, so that few steps wait on one another.
    auto term = [&](int i) { return _mm_add_pd(both(c->series[i]), _mm_mul_pd(both(c->series[i + 1]), r)); };
    const __m128d r2 = _mm_mul_pd(r, r);
    const __m128d r4 = _mm_mul_pd(r2, r2);
    const __m128d r8 = _mm_mul_pd(r4, r4);
    const __m128d a0 = term(0), a1 = term(2), a2 = term(4), a3 = term(6), a4 = term(8), a5 = term(10);
    const __m128d b0 = _mm_add_pd(a0, _mm_mul_pd(a1, r2)), b1 = _mm_add_pd(a2, _mm_mul_pd(a3, r2));
    const __m128d b2 = _mm_add_pd(a4, _mm_mul_pd(a5, r2));
    __m128d p = _mm_add_pd(_mm_add_pd(b0, _mm_mul_pd(b1, r4)), _mm_mul_pd(b2, r8));
    p = _mm_mul_pd(p, r);

    const __m128i exponent = _mm_slli_epi64(
        _mm_add_epi64(_mm_unpacklo_epi32(k, _mm_setzero_si128()), _mm_load_si128((const __m128i*) c->bias)), 52);
    const __m128d scale = _mm_castsi128_pd(exponent); // 2^k
    const __m128d em1 = _mm_add_pd(_mm_mul_pd(scale, p), _mm_sub_pd(scale, both(c->one)));
    __m128d y = _mm_div_pd(em1, _mm_add_pd(em1, both(c->two)));

    y = _mm_or_pd(y, _mm_and_pd(v, sign));     // the sign of x, so tanh(-0) = -0
    const __m128d nan = _mm_cmpunord_pd(v, v); // not a number passes as it is
    y = _mm_or_pd(_mm_and_pd(nan, v), _mm_andnot_pd(nan, y));
    return _mm_cvtpd_ps(y);
}

inline float tanh(float x) { return _mm_cvtss_f32(tanhPair(_mm_set_ss(x))); }

#pragma GCC push_options
#pragma GCC target("avx2")
// A constant of TanhConstants in every lane.
inline __attribute__((always_inline)) __m256d allLanes(const double* pair) { return _mm256_broadcast_sd(pair); }

// tanhPair on four values at once, for processors with four-double vectors (AVX2): every lane runs
// tanhPair's operations in its order (no fused multiply-add), so each gives tanhPair's bits.
inline __attribute__((always_inline)) __m128 tanhQuad(__m128 x)
{
    const TanhConstants* c = &tanhConstants;
    asm("" : "+r"(c));

    const __m256d v = _mm256_cvtps_pd(x);
    const __m256d sign = allLanes(c->signBit);
    const __m256d magnitude = _mm256_andnot_pd(sign, v);
    const __m256d t =
        _mm256_add_pd(_mm256_min_pd(magnitude, allLanes(c->cap)), _mm256_min_pd(magnitude, allLanes(c->cap)));

    const __m128i k = _mm256_cvtpd_epi32(_mm256_mul_pd(t, allLanes(c->log2e)));
    const __m256d kd = _mm256_cvtepi32_pd(k);
    const __m256d r = _mm256_sub_pd(_mm256_sub_pd(t, _mm256_mul_pd(kd, allLanes(c->ln2High))),
                                    _mm256_mul_pd(kd, allLanes(c->ln2Low)));
    const auto term = [&](int i) __attribute__((always_inline))
    {
        return _mm256_add_pd(allLanes(c->series[i]), _mm256_mul_pd(allLanes(c->series[i + 1]), r));
    };
    const __m256d r2 = _mm256_mul_pd(r, r);
    const __m256d r4 = _mm256_mul_pd(r2, r2);
    const __m256d r8 = _mm256_mul_pd(r4, r4);
    const __m256d a0 = term(0), a1 = term(2), a2 = term(4), a3 = term(6), a4 = term(8), a5 = term(10);
    const __m256d b0 = _mm256_add_pd(a0, _mm256_mul_pd(a1, r2)), b1 = _mm256_add_pd(a2, _mm256_mul_pd(a3, r2));
    const __m256d b2 = _mm256_add_pd(a4, _mm256_mul_pd(a5, r2));
    __m256d p = _mm256_add_pd(_mm256_add_pd(b0, _mm256_mul_pd(b1, r4)), _mm256_mul_pd(b2, r8));
    p = _mm256_mul_pd(p, r);

    const __m256i exponent =
        _mm256_slli_epi64(_mm256_add_epi64(_mm256_cvtepu32_epi64(k), _mm256_set1_epi64x(c->bias[0])), 52);
    const __m256d scale = _mm256_castsi256_pd(exponent);
    const __m256d em1 = _mm256_add_pd(_mm256_mul_pd(scale, p), _mm256_sub_pd(scale, allLanes(c->one)));
    __m256d y = _mm256_div_pd(em1, _mm256_add_pd(em1, allLanes(c->two)));

    y = _mm256_or_pd(y, _mm256_and_pd(v, sign));
    const __m256d nan = _mm256_cmp_pd(v, v, _CMP_UNORD_Q);
    y = _mm256_or_pd(_mm256_and_pd(nan, v), _mm256_andnot_pd(nan, y));
    return _mm256_cvtpd_ps(y);
}

#pragma GCC pop_options
}
