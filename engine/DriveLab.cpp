#include "engine/DriveLab.h"

#include "engine/CurveMath.h"
#include "engine/EngineMath.h"
#include "platform/Processor.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace
{
using EngineMath::pi;

// The Tube curve's output at 0 before its offset is taken off.
const float tubeOffset = CurveMath::tanh(0.38f);

// One-pole coefficient of a cut-off at the rate.
float onePole(double hz, double rate) { return (float) (1.0 - std::exp(-2.0 * pi * hz / rate)); }

// Every lane runs the same chain code at every factor.
inline float chain(DriveLab& lab, float in, int channel)
{
    float lanes[2] { in, in };
    for (int s = 0; s < lab.count; ++s)
    {
        DriveLab::Stage& stage = lab.stages[s];
        float& lane = lanes[lab.parallelLanes && stage.lane == 1 ? 1 : 0];
        lane = stage.run(lane, channel, lab);
    }
    const float c = lab.parallelLanes ? lanes[0] + (lanes[1] - lanes[0]) * lab.balanceAmount : lanes[0];
    return in + lab.wetMix * (c - in);
}

// The chain's result from its input v and its lanes' outputs a and b (b heard only in parallel).
inline __attribute__((always_inline)) __m128 mixLanes(const DriveLab& lab, __m128 v, __m128 a, __m128 b)
{
    __m128 c = a;
    if (lab.parallelLanes)
        c = _mm_add_ps(a, _mm_mul_ps(_mm_sub_ps(b, a), lab.wide.balance));
    return _mm_add_ps(v, _mm_mul_ps(lab.wide.wetMix, _mm_sub_ps(c, v)));
}

// Two floats side by side in the low lanes. The pair need only be float-aligned, so it moves through memcpy
// (one 8-byte move) rather than through a double pointer.
inline __attribute__((always_inline)) __m128 loadPair(const float* p)
{
    double d;
    std::memcpy(&d, p, sizeof d);
    return _mm_castpd_ps(_mm_set_sd(d));
}
inline __attribute__((always_inline)) void storePair(float* p, __m128 v)
{
    const double d = _mm_cvtsd_f64(_mm_castps_pd(v));
    std::memcpy(p, &d, sizeof d);
}

// x limited to [-1, 1] on every lane, as EngineMath::hardClip: a value that is not a number passes.
inline __attribute__((always_inline)) __m128 hardClipPair(__m128 x)
{
    return _mm_max_ps(_mm_set1_ps(-1.0f), _mm_min_ps(_mm_set1_ps(1.0f), x));
}

// The curve of one lane at a time, for the shapes without a form of their own for two lanes.
inline __m128 curveByLane(int shape, __m128 x, const float* points)
{
    alignas(16) float v[4];
    _mm_store_ps(v, x);
    return _mm_setr_ps(DriveLab::curve(shape, v[0], points), DriveLab::curve(shape, v[1], points), 0.0f, 0.0f);
}

// DriveLab::curvePair, inlined where the chain runs.
inline __attribute__((always_inline)) __m128 curveOfPair(int shape, __m128 x, const float* points)
{
    using CurveMath::tanhPair;
    switch (shape)
    {
        case 0: return tanhPair(x);
        case 1: return hardClipPair(x);
        case 2: return _mm_sub_ps(tanhPair(_mm_add_ps(x, _mm_set1_ps(0.38f))), _mm_set1_ps(tubeOffset));
        case 4:
        {
            const __m128 positive = _mm_cmpge_ps(x, _mm_setzero_ps());
            const __m128 t =
                tanhPair(_mm_or_ps(_mm_and_ps(positive, x), _mm_andnot_ps(positive, _mm_mul_ps(_mm_set1_ps(2.0f), x))));
            return _mm_or_ps(_mm_and_ps(positive, t), _mm_andnot_ps(positive, _mm_mul_ps(_mm_set1_ps(0.5f), t)));
        }
        case 3:
        {
            // 1 - |r|, r the remainder of x - 1 by 4 with the quotient rounded to even: exact while the
            // quotient fits (the difference is then a float, so no rounding enters); else lane by lane.
            const __m128 a = _mm_sub_ps(x, _mm_set1_ps(1.0f));
            const __m128 magnitude = _mm_andnot_ps(_mm_set1_ps(-0.0f), a);
            if ((_mm_movemask_ps(_mm_cmplt_ps(magnitude, _mm_set1_ps(4194304.0f))) & 3) != 3)
                return curveByLane(3, x, points);
            const __m128 n = _mm_cvtepi32_ps(_mm_cvtps_epi32(_mm_mul_ps(a, _mm_set1_ps(0.25f))));
            const __m128 r = _mm_sub_ps(a, _mm_mul_ps(n, _mm_set1_ps(4.0f)));
            return _mm_sub_ps(_mm_set1_ps(1.0f), _mm_andnot_ps(_mm_set1_ps(-0.0f), r));
        }
        case 5:
        {
            // 0.18 tanh(x) below 0, 1 - e^-x from 0 on (lane by lane).
            const int positive = _mm_movemask_ps(_mm_cmpge_ps(x, _mm_setzero_ps())) & 3;
            if (positive == 3)
            {
                alignas(16) float v[4];
                _mm_store_ps(v, x);
                return _mm_setr_ps(1.0f - std::exp(-v[0]), 1.0f - std::exp(-v[1]), 0.0f, 0.0f);
            }
            const __m128 below = _mm_mul_ps(_mm_set1_ps(0.18f), tanhPair(x));
            if (positive == 0)
                return below;
            alignas(16) float v[4], y[4];
            _mm_store_ps(v, x);
            _mm_store_ps(y, below);
            for (int lane = 0; lane < 2; ++lane)
                if ((positive >> lane) & 1)
                    y[lane] = 1.0f - std::exp(-v[lane]);
            return _mm_load_ps(y);
        }
        default: return curveByLane(shape, x, points);
    }
}

using History = float[DriveLab::historyLength][2];

// The F polyphase branches of both channels at once, four branches to a vector: branch p's sum runs over
// k in the same order as one branch alone (k = 0 .. 15 on every branch, then the 17th tap, which only
// branch 0 has), so each sub-sample keeps its bits.
template <int F>
inline __attribute__((always_inline)) void interpolateBranches(const float* table, const History& history, int w,
                                                               float (*sub)[2])
{
    constexpr int groups = F / 4;
    __m128 left[groups], right[groups];
    for (int g = 0; g < groups; ++g)
        left[g] = right[g] = _mm_setzero_ps();
    for (int k = 0; k < 16; ++k)
    {
        const float* h = history[(w - k) & (DriveLab::historyLength - 1)];
        const __m128 l = _mm_set1_ps(h[0]), r = _mm_set1_ps(h[1]);
        for (int g = 0; g < groups; ++g)
        {
            const __m128 t = _mm_loadu_ps(table + k * F + 4 * g);
            left[g] = _mm_add_ps(left[g], _mm_mul_ps(t, l));
            right[g] = _mm_add_ps(right[g], _mm_mul_ps(t, r));
        }
    }
    for (int g = 0; g < groups; ++g)
    {
        _mm_store_ps(sub[4 * g], _mm_unpacklo_ps(left[g], right[g]));
        _mm_store_ps(sub[4 * g + 2], _mm_unpackhi_ps(left[g], right[g]));
    }
    const float* last = history[(w - 16) & (DriveLab::historyLength - 1)];
    sub[0][0] += table[16 * F] * last[0];
    sub[0][1] += table[16 * F] * last[1];
}

// The eight branches in one eight-float vector per channel where the processor has them: the same products
// and sums in the same order (no fused multiply-add).
__attribute__((target("avx"))) void interpolateEightWide(const float* table, const History& history, int w,
                                                         float (*sub)[2])
{
    __m256 left = _mm256_setzero_ps(), right = _mm256_setzero_ps();
    for (int k = 0; k < 16; ++k)
    {
        const float* h = history[(w - k) & (DriveLab::historyLength - 1)];
        const __m256 t = _mm256_loadu_ps(table + k * 8);
        left = _mm256_add_ps(left, _mm256_mul_ps(t, _mm256_set1_ps(h[0])));
        right = _mm256_add_ps(right, _mm256_mul_ps(t, _mm256_set1_ps(h[1])));
    }
    // Pairs 0, 1, 4, 5 and 2, 3, 6, 7.
    const __m256 low = _mm256_unpacklo_ps(left, right), high = _mm256_unpackhi_ps(left, right);
    _mm_store_ps(sub[0], _mm256_castps256_ps128(low));
    _mm_store_ps(sub[2], _mm256_castps256_ps128(high));
    _mm_store_ps(sub[4], _mm256_extractf128_ps(low, 1));
    _mm_store_ps(sub[6], _mm256_extractf128_ps(high, 1));
    const float* last = history[(w - 16) & (DriveLab::historyLength - 1)];
    sub[0][0] += table[128] * last[0];
    sub[0][1] += table[128] * last[1];
}

// DriveLab::Stage::runPair, inlined where the chain runs.
inline __attribute__((always_inline)) __m128 runStage(DriveLab::Stage& stage, __m128 x, const DriveLab& lab)
{
    auto add = [](__m128 a, __m128 b) { return _mm_add_ps(a, b); };
    auto sub = [](__m128 a, __m128 b) { return _mm_sub_ps(a, b); };
    auto mul = [](__m128 a, __m128 b) { return _mm_mul_ps(a, b); };
    const DriveLab::Stage::Wide& c = stage.wide;
    const DriveLab::Wide& k = lab.wide;

    __m128 e = x;
    if (stage.band != 0)
    {
        const __m128 lo = add(loadPair(stage.state[0]), mul(sub(x, loadPair(stage.state[0])), k.lowCoef));
        const __m128 hi = add(loadPair(stage.state[1]), mul(sub(x, loadPair(stage.state[1])), k.highCoef));
        storePair(stage.state[0], lo);
        storePair(stage.state[1], hi);
        e = stage.band == 1 ? lo : (stage.band == 2 ? sub(hi, lo) : sub(x, hi));
    }

    __m128 pe = loadPair(stage.state[2]);
    pe = add(pe, mul(sub(e, pe), k.emphasisCoef));
    storePair(stage.state[2], pe);
    const __m128 v =
        add(mul(c.feedback, loadPair(stage.state[4])), add(mul(add(mul(sub(e, pe), c.pre), pe), c.drive), c.bias));

    __m128 y = sub(curveOfPair(stage.shape, v, stage.points), c.biasOffset);
    __m128 dc = loadPair(stage.state[5]);
    dc = add(dc, mul(sub(y, dc), k.dcCoef));
    storePair(stage.state[5], dc);
    y = sub(y, dc);
    storePair(stage.state[4], hardClipPair(y));

    __m128 de = loadPair(stage.state[3]);
    de = add(de, mul(sub(y, de), k.emphasisCoef));
    storePair(stage.state[3], de);
    const __m128 z = mul(add(mul(sub(y, de), c.post), de), c.level);
    return add(x, mul(c.mix, sub(z, e)));
}

// The chain on both channels at once, the left and the right sample in the two low lanes of v: each
// lane's arithmetic is that of chain on its channel, in the same order.
inline __attribute__((always_inline)) __m128 chainPair(DriveLab& lab, __m128 v)
{
    __m128 lanes[2] { v, v };
    for (int s = 0; s < lab.count; ++s)
    {
        DriveLab::Stage& stage = lab.stages[s];
        __m128& lane = lanes[lab.parallelLanes && stage.lane == 1 ? 1 : 0];
        lane = runStage(stage, lane, lab);
    }
    return mixLanes(lab, v, lanes[0], lanes[1]);
}

// The chain on both channels at F = 1, the left and the right sample in v.
inline __attribute__((always_inline)) void pairTickOnce(DriveLab& lab, float* v)
{
    alignas(16) float out[4];
    _mm_store_ps(out, chainPair(lab, _mm_setr_ps(v[0], v[1], 0.0f, 0.0f)));
    v[0] = out[0];
    v[1] = out[1];
}

// Writes the input pair v into the history and the interpolated sub-samples of both channels, side by side,
// into sub (eightWide: the 8x branches in eight-float vectors); returns the history position written.
template <bool eightWide>
inline __attribute__((always_inline)) int interpolate(DriveLab& lab, const float* v, float (*sub)[2])
{
    const int f = lab.factor;
    const int w = lab.writeIndex[0];
    storePair(lab.history[w], _mm_setr_ps(v[0], v[1], 0.0f, 0.0f));
    const float* table = lab.table;
    if (f == 8)
    {
        if constexpr (eightWide)
            interpolateEightWide(table, lab.history, w, sub);
        else
            interpolateBranches<8>(table, lab.history, w, sub);
    }
    else if (f == 4)
        interpolateBranches<4>(table, lab.history, w, sub);
    else
        for (int p = 0; p < f; ++p)
        {
            __m128 u = _mm_setzero_ps();
            for (int k = 0; p + k * f <= 16 * f; ++k)
                u = _mm_add_ps(u, _mm_mul_ps(_mm_set1_ps(table[p + k * f]),
                                             loadPair(lab.history[(w - k) & (DriveLab::historyLength - 1)])));
            storePair(sub[p], u);
        }
    return w;
}

// The output sum of both channels over the processed sub-samples of the ring. Its first tap is the newest
// sub-sample, written by the wavefront's step `last`; the other taps read sub-samples of earlier inputs, so
// their sum (in tap order) runs a share at a time between the later steps, which do not depend on it.
struct Decimation
{
    DriveLab* rack;
    int f, taps, ringMask, newest;
    __m128 sum = _mm_setzero_ps();
    int j = 1;

    Decimation(DriveLab& lab, int w)
        : rack(&lab), f(lab.factor), taps(16 * f), ringMask(DriveLab::historyLength * f - 1), newest(f * w)
    {
    }
    // The sub-sample p of this input, mixed from its chain's lanes a and b, into the ring.
    inline __attribute__((always_inline)) void put(int p, __m128 in, __m128 a, __m128 b)
    {
        storePair(rack->upsampled[(newest + p) & ringMask], mixLanes(*rack, in, a, b));
    }
    inline __attribute__((always_inline)) void first()
    {
        sum = _mm_add_ps(sum, _mm_mul_ps(_mm_set1_ps(rack->table[0]), loadPair(rack->upsampled[newest & ringMask])));
    }
    inline __attribute__((always_inline)) void tap(int k)
    {
        sum = _mm_add_ps(sum,
                         _mm_mul_ps(_mm_set1_ps(rack->table[k]), loadPair(rack->upsampled[(newest - k) & ringMask])));
    }
    // The share of the taps that runs after step last + p (p = 1 .. F - 1).
    inline __attribute__((always_inline)) void share(int p) { share(p, f - 1); }
    // The taps up to share i of parts (i = 1 .. parts; at i = parts every tap is in). Two taps at a time where
    // their sub-samples lie side by side in the ring: one vector holds the products of taps k + 1 (low half)
    // and k (high half), which join the sum in tap order.
    inline __attribute__((always_inline)) void share(int i, int parts)
    {
        const float(*ring)[2] = rack->upsampled;
        const float(*reversed)[2] = rack->reversed;
        const int end = 1 + taps * i / parts;
        while (j < end)
        {
            // Taps j .. j + n - 1 read the ring downwards from entry at, without wrapping.
            const int at = (newest - j) & ringMask;
            const int n = std::min(end - j, at + 1);
            int k = 0;
            for (; k + 1 < n; k += 2)
            {
                const __m128 two = _mm_mul_ps(_mm_loadu_ps(reversed[taps - j - k - 1]), _mm_loadu_ps(ring[at - k - 1]));
                sum = _mm_add_ps(_mm_add_ps(sum, _mm_movehl_ps(two, two)), two);
            }
            if (k < n)
                tap(j + k);
            j += n;
        }
    }
    inline __attribute__((always_inline)) void finish(float* v)
    {
        rack->writeIndex[0] = rack->writeIndex[1] = (newest / f + 1) & (DriveLab::historyLength - 1);
        result(v);
    }
    // The output of the whole sum (every share taken).
    inline __attribute__((always_inline)) void result(float* v) const
    {
        alignas(16) float out[4];
        _mm_store_ps(out, _mm_mul_ps(sum, _mm_set1_ps(1.0f / (float) f)));
        v[0] = out[0];
        v[1] = out[1];
    }
};

// DriveLab::tickPair in the plain form. The chains of the sub-samples run as a wavefront: step t runs stage s
// on sub-sample t - s, so a step's runs never wait on one another. Each stage still takes its sub-samples in
// order, and each sub-sample its stages in order, so every run sees the inputs and states the plain order
// gives it.
void pairTickPlain(DriveLab& lab, float* v)
{
    if (lab.factor == 1)
        return pairTickOnce(lab, v);
    alignas(16) float sub[DriveLab::maxFactor][2];
    const int w = interpolate<false>(lab, v, sub);
    const int f = lab.factor, last = lab.count - 1;
    __m128 lanes[DriveLab::maxFactor][2];
    for (int p = 0; p < f; ++p)
        lanes[p][0] = lanes[p][1] = loadPair(sub[p]);
    Decimation out(lab, w);
    auto runStep = [&](int t) __attribute__((always_inline))
    {
        for (int s = std::max(0, t - f + 1); s <= std::min(t, last); ++s)
        {
            DriveLab::Stage& stage = lab.stages[s];
            __m128& lane = lanes[t - s][lab.parallelLanes && stage.lane == 1 ? 1 : 0];
            lane = runStage(stage, lane, lab);
        }
        if (t >= last)
            out.put(t - last, loadPair(sub[t - last]), lanes[t - last][0], lanes[t - last][1]);
    };
    for (int t = 0; t <= last; ++t)
        runStep(t);
    out.first();
    for (int p = 1; p < f; ++p)
    {
        runStep(p + last);
        out.share(p);
    }
    out.finish(v);
}

#pragma GCC push_options
#pragma GCC target("avx2")
// Stage lanes: four float pairs (each 8-byte aligned) in one eight-float vector and back.
inline __attribute__((always_inline)) __m256 gatherPairs(const float* a, const float* b, const float* c, const float* d)
{
    return _mm256_set_m128(_mm_movelh_ps(loadPair(c), loadPair(d)), _mm_movelh_ps(loadPair(a), loadPair(b)));
}
inline __attribute__((always_inline)) void scatterPairs(__m256 v, float* a, float* b, float* c, float* d)
{
    const __m128 low = _mm256_castps256_ps128(v), high = _mm256_extractf128_ps(v, 1);
    storePair(a, low);
    storePair(b, _mm_movehl_ps(low, low));
    storePair(c, high);
    storePair(d, _mm_movehl_ps(high, high));
}

// The curves of the lanes that take theirs one at a time (Draw, Fold far out): lane l is stage l / 2 on
// channel l % 2.
__attribute__((noinline)) void curvesByLane(const DriveLab& lab, int lanes, const float* v, float* y)
{
    for (int l = 0; l < DriveLab::laneCount; ++l)
        if ((lanes >> l) & 1)
            y[l] = DriveLab::curve(lab.stages[l >> 1].shape, v[l], lab.stages[l >> 1].points);
}

// Eight-float helpers of the wide form.
namespace eight
{
inline __attribute__((always_inline)) __m256 add(__m256 a, __m256 b) { return _mm256_add_ps(a, b); }
inline __attribute__((always_inline)) __m256 sub(__m256 a, __m256 b) { return _mm256_sub_ps(a, b); }
inline __attribute__((always_inline)) __m256 mul(__m256 a, __m256 b) { return _mm256_mul_ps(a, b); }
// b in the lanes where mask is set, else a.
inline __attribute__((always_inline)) __m256 pick(__m256 a, __m256 b, __m256 mask)
{
    return _mm256_blendv_ps(a, b, mask);
}
inline __attribute__((always_inline)) __m256 vec(const float* p) { return _mm256_load_ps(p); }
inline __attribute__((always_inline)) __m256 mask(const std::uint32_t* p)
{
    return _mm256_castsi256_ps(_mm256_load_si256((const __m256i*) p));
}
// As hardClipPair.
inline __attribute__((always_inline)) __m256 clip(__m256 x)
{
    return _mm256_max_ps(_mm256_set1_ps(-1.0f), _mm256_min_ps(_mm256_set1_ps(1.0f), x));
}
}

// The stages of one wavefront step in one vector, on their inputs x: each lane runs runStage's operations on its
// stage and channel in the same order; returns each lane's result. With `masked`, the stages outside active keep
// their states; without, every stage takes its step (the lanes of stages past count run on what they are given
// and nothing reads them). tanhLow and tanhHigh: whether a running stage of that half takes a tanh.
template <bool masked>
inline __attribute__((always_inline)) __m256 stageRun(const DriveLab& lab, __m256 (&state)[6], __m256 x, __m256 active,
                                                      bool tanhLow, bool tanhHigh)
{
    using namespace eight;
    const DriveLab::StageLanes& c = lab.stageLanes;
    const __m256 emphasisCoef = _mm256_set1_ps(lab.emphasisCoef);
    auto keep = [&](__m256 old, __m256 now) __attribute__((always_inline))
    {
        if constexpr (masked)
            return pick(old, now, active);
        else
            return now;
    };
    auto running = [&](__m256 lanes) __attribute__((always_inline))
    {
        if constexpr (masked)
            return _mm256_and_ps(active, lanes);
        else
            return lanes;
    };

    __m256 e = x;
    if (c.anySplit)
    {
        const __m256 lo = add(state[0], mul(sub(x, state[0]), _mm256_set1_ps(lab.lowCoef)));
        const __m256 hi = add(state[1], mul(sub(x, state[1]), _mm256_set1_ps(lab.highCoef)));
        const __m256 advance = running(mask(c.split));
        state[0] = pick(state[0], lo, advance);
        state[1] = pick(state[1], hi, advance);
        e = pick(e, sub(x, hi), mask(c.high));
        e = pick(e, sub(hi, lo), mask(c.mid));
        e = pick(e, lo, mask(c.low));
    }

    const __m256 pe = add(state[2], mul(sub(e, state[2]), emphasisCoef));
    state[2] = keep(state[2], pe);
    const __m256 v =
        add(mul(vec(c.feedback), state[4]), add(mul(add(mul(sub(e, pe), vec(c.pre)), pe), vec(c.drive)), vec(c.bias)));

    const __m256 above = _mm256_cmp_ps(v, _mm256_setzero_ps(), _CMP_GE_OQ);
    // The tanh on each half of the vector whose running stages take one (the other lanes' values are replaced
    // below or not used).
    const __m256 u = add(mul(v, pick(vec(c.inScaleBelow), vec(c.inScaleAbove), above)), vec(c.inShift));
    __m128 low = _mm256_castps256_ps128(u), high = _mm256_extractf128_ps(u, 1);
    if (tanhLow)
        low = CurveMath::tanhQuad(low);
    if (tanhHigh)
        high = CurveMath::tanhQuad(high);
    __m256 y = _mm256_set_m128(high, low);
    y = add(mul(y, pick(vec(c.outScaleBelow), vec(c.outScaleAbove), above)), vec(c.outShift));
    if (c.anyHard)
        y = pick(y, clip(v), mask(c.hard));
    int byLane = 0;
    if (c.anyFold)
    {
        // As curveOfPair: exact while the quotient fits, else the lane takes the curve alone.
        const __m256 a = sub(v, _mm256_set1_ps(1.0f));
        const __m256 magnitude = _mm256_andnot_ps(_mm256_set1_ps(-0.0f), a);
        const __m256 n = _mm256_cvtepi32_ps(_mm256_cvtps_epi32(mul(a, _mm256_set1_ps(0.25f))));
        const __m256 r = sub(a, mul(n, _mm256_set1_ps(4.0f)));
        const __m256 folded = sub(_mm256_set1_ps(1.0f), _mm256_andnot_ps(_mm256_set1_ps(-0.0f), r));
        y = pick(y, folded, mask(c.fold));
        const __m256 far = _mm256_cmp_ps(magnitude, _mm256_set1_ps(4194304.0f), _CMP_NLT_UQ);
        byLane = _mm256_movemask_ps(_mm256_and_ps(running(mask(c.fold)), far));
    }
    if (c.anyDraw)
        byLane |= _mm256_movemask_ps(running(mask(c.draw)));
    // Diode from 0 on, a lane at a time in registers (a store of single lanes into the vector's memory would
    // keep the vector's reload waiting).
    const int exponential = c.anyDiode ? _mm256_movemask_ps(_mm256_and_ps(running(mask(c.diode)), above)) : 0;
    for (int m = exponential; m != 0; m &= m - 1)
    {
        const int l = __builtin_ctz((unsigned) m);
        const float x = _mm256_cvtss_f32(_mm256_permutevar8x32_ps(v, _mm256_set1_epi32(l)));
        const __m256 lane =
            _mm256_castsi256_ps(_mm256_cmpeq_epi32(_mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7), _mm256_set1_epi32(l)));
        y = pick(y, _mm256_set1_ps(1.0f - std::exp(-x)), lane);
    }
    if (byLane != 0)
    {
        alignas(32) float vs[DriveLab::laneCount], ys[DriveLab::laneCount];
        _mm256_store_ps(vs, v);
        _mm256_store_ps(ys, y);
        curvesByLane(lab, byLane, vs, ys);
        y = _mm256_load_ps(ys);
    }

    y = sub(y, vec(c.biasOffset));
    const __m256 dc = add(state[5], mul(sub(y, state[5]), _mm256_set1_ps(lab.dcCoef)));
    state[5] = keep(state[5], dc);
    y = sub(y, dc);
    state[4] = keep(state[4], clip(y));
    const __m256 de = add(state[3], mul(sub(y, state[3]), emphasisCoef));
    state[3] = keep(state[3], de);
    const __m256 z = mul(add(mul(sub(y, de), vec(c.post)), de), vec(c.level));
    return add(x, mul(vec(c.mix), sub(z, e)));
}

// One step of the drained wavefront: the stages read their sub-samples from lab.wavefront and write them back
// there, and the stages that do not run at step t keep their states.
inline __attribute__((always_inline)) void stageStep(DriveLab& lab, __m256 (&state)[6], int t)
{
    const DriveLab::StageLanes& c = lab.stageLanes;
    float(*wf)[2] = lab.wavefront;
    const int* in = c.readAt[t];
    const int* out = c.writeAt[t];
    const __m256 x = gatherPairs(wf[in[0]], wf[in[1]], wf[in[2]], wf[in[3]]);
    const __m256 y = stageRun<true>(lab, state, x, eight::mask(c.active[t]), c.tanhHalf[t][0], c.tanhHalf[t][1]);
    scatterPairs(y, wf[out[0]], wf[out[1]], wf[out[2]], wf[out[3]]);
}

// DriveLab::tickPair in the form for eight-float vectors (AVX2): the same wavefront with all the stages of a
// step in one vector, on sub-samples held in lab.wavefront, and the stages' states in vectors for the whole
// tick. The same operations on every lane as the plain form (no fused multiply-add), so the same bits.
void pairTickWide(DriveLab& lab, float* v)
{
    if (lab.factor == 1)
        return pairTickOnce(lab, v);
    alignas(16) float sub[DriveLab::maxFactor][2];
    const int w = interpolate<true>(lab, v, sub);
    const int f = lab.factor, last = lab.count - 1;
    float(*wf)[2] = lab.wavefront;
    for (int p = 0; p < f; ++p)
    {
        std::memcpy(wf[2 * p], sub[p], sizeof sub[p]);
        std::memcpy(wf[2 * p + 1], sub[p], sizeof sub[p]);
    }
    DriveLab::Stage* st = lab.stages;
    __m256 state[6];
    for (int i = 0; i < 6; ++i)
        state[i] = gatherPairs(st[0].state[i], st[1].state[i], st[2].state[i], st[3].state[i]);
    Decimation out(lab, w);
    auto runStep = [&](int t) __attribute__((always_inline))
    {
        stageStep(lab, state, t);
        if (t >= last)
            out.put(t - last, loadPair(sub[t - last]), loadPair(wf[2 * (t - last)]), loadPair(wf[2 * (t - last) + 1]));
    };
    for (int t = 0; t <= last; ++t)
        runStep(t);
    out.first();
    for (int p = 1; p < f; ++p)
    {
        runStep(p + last);
        out.share(p);
    }
    for (int i = 0; i < 6; ++i)
        scatterPairs(state[i], st[0].state[i], st[1].state[i], st[2].state[i], st[3].state[i]);
    out.finish(v);
}

// The lanes of a stage's sub-sample moved up to the next stage, with the chain input `entering` (the pair in its
// two low lanes) on stage 0.
inline __attribute__((always_inline)) __m256 shiftIn(__m256 lanes, __m256i shift, __m128 entering)
{
    return _mm256_blend_ps(_mm256_permutevar8x32_ps(lanes, shift), _mm256_castps128_ps256(entering), 0x03);
}

// The pair of the last stage.
inline __attribute__((always_inline)) __m128 lastStage(__m256 lanes, __m256i exit)
{
    return _mm256_castps256_ps128(_mm256_permutevar8x32_ps(lanes, exit));
}

// The wavefront of the flowing form between its steps: each stage's lane A and lane B values (b is used only in
// parallel) after the last step and, with a skew of 2, after the step before.
struct Flight
{
    __m256 a1, b1, a2, b2;

    explicit Flight(const DriveLab& lab)
        : a1(_mm256_load_ps(lab.flight[0])), b1(_mm256_load_ps(lab.flight[1])), a2(_mm256_load_ps(lab.flight[2])),
          b2(_mm256_load_ps(lab.flight[3]))
    {
    }
    void store(DriveLab& lab) const
    {
        _mm256_store_ps(lab.flight[0], a1);
        _mm256_store_ps(lab.flight[1], b1);
        _mm256_store_ps(lab.flight[2], a2);
        _mm256_store_ps(lab.flight[3], b2);
    }
};

// One step of the flowing form: every stage takes the sub-sample its stage before finished `skew` steps ago
// (stage 0 the entering one), runs with stageRun (masked by active where masked) and replaces its lane's value;
// the lanes of the step are returned in a and b.
template <bool parallel, int skew, bool masked>
inline __attribute__((always_inline)) void flowStep(const DriveLab& lab, __m256 (&state)[6], Flight& fl,
                                                    __m128 entering, __m256 active, __m256& a, __m256& b)
{
    using namespace eight;
    const DriveLab::StageLanes& c = lab.stageLanes;
    const __m256i shift = _mm256_load_si256((const __m256i*) c.shift);
    a = shiftIn(skew == 2 ? fl.a2 : fl.a1, shift, entering);
    __m256 x = a;
    if constexpr (parallel)
    {
        b = shiftIn(skew == 2 ? fl.b2 : fl.b1, shift, entering);
        x = pick(a, b, mask(c.onB));
    }
    const __m256 y = stageRun<masked>(lab, state, x, active, c.tanhRunning[0], c.tanhRunning[1]);
    if constexpr (parallel)
    {
        a = pick(y, a, mask(c.onB));
        b = pick(b, y, mask(c.onB));
    }
    else
        a = b = y;
    fl.a2 = fl.a1;
    fl.b2 = fl.b1;
    fl.a1 = a;
    fl.b1 = b;
}

// DriveLab::tickPair in the flowing form for eight-float vectors (DriveLab::flows), on the n inputs of v in turn
// (DriveLab::tickRun), each replaced by its output. Step q of an input's tick runs stage s on sub-sample
// q - skew s - lag of that input (a negative one is of the input before), so each stage still takes its
// sub-samples in order and each sub-sample its stages in order, with the operations of stageRun: the bits of the
// drained form. The sub-samples move from stage to stage in registers: a step's input is the result of the step
// `skew` steps before moved up by one stage; with a skew of 2 a step does not wait on the one before but through
// the stages' states, so two steps overlap. In parallel, a and b hold each sub-sample's lane A and lane B values;
// a stage takes its lane's and replaces it, the other passes. Tap 0 of an input's output sum is the last stage's
// result at step skew (count - 1) + lag; the other taps read sub-samples written before it and run between the
// later steps, and those left then between the steps of the next input of the run (which write no sub-sample the
// sum reads), so that only the last input's sum waits at the end.
template <bool parallel, int skew>
void pairTickFlow(DriveLab& lab, float (*v)[2], int n)
{
    using namespace eight;
    const int f = lab.factor, last = lab.count - 1, lag = lab.lag;
    const int inputMask = DriveLab::inputRing - 1;
    float(*inputs)[2] = lab.inputs;
    const DriveLab::StageLanes& c = lab.stageLanes;
    const __m256i exit = _mm256_load_si256((const __m256i*) c.exit);
    __m256 state[6];
    for (int i = 0; i < 6; ++i)
        state[i] = _mm256_load_ps(lab.laneState[i]);
    Flight fl(lab);
    const int ready = skew * last + lag; // the step whose last stage finishes an input's sub-sample 0

    Decimation before(lab, 0); // the sum of the input before in the run, while its later taps run
    for (int i = 0; i < n; ++i)
    {
        alignas(16) float sub[DriveLab::maxFactor][2];
        const int w = interpolate<true>(lab, v[i], sub);
        lab.writeIndex[0] = lab.writeIndex[1] = (w + 1) & (DriveLab::historyLength - 1);
        const int newest = f * w;
        for (int p = 0; p < f; ++p)
            std::memcpy(inputs[(newest + p) & inputMask], sub[p], sizeof sub[p]);

        Decimation out(lab, w);
        const bool first = !lab.flowing;
        for (int q = 0; q < f; ++q)
        {
            const __m128 entering = loadPair(inputs[(newest + q - lag) & inputMask]);
            __m256 a, b;
            // In the first tick a stage waits for its first sub-sample.
            if (first)
                flowStep<parallel, skew, true>(lab, state, fl, entering, mask(c.firstActive[q]), a, b);
            else
                flowStep<parallel, skew, false>(lab, state, fl, entering, a, a, b);
            const int done = q - ready; // the sub-sample the last stage finished
            if (!first || done >= 0)
                out.put(done, loadPair(inputs[(newest + done) & inputMask]), lastStage(a, exit), lastStage(b, exit));
            if (q == ready)
                out.first();
            else if (q > ready)
                out.share(q - ready, f - 1 - ready);
            if (i > 0)
                before.share(q + 1, f);
        }
        lab.flowing = true;
        if (i > 0)
            before.result(v[i - 1]);
        before = out;
    }
    before.share(1, 1);
    before.result(v[n - 1]);

    for (int i = 0; i < 6; ++i)
        _mm256_store_ps(lab.laneState[i], state[i]);
    fl.store(lab);
}

// The rest of the wavefront after the last flowing tick: the steps that finish the sub-samples still in flight,
// no stage taking a sub-sample past that input's last; then the states go back to the stages.
template <bool parallel, int skew>
void settleFlow(DriveLab& lab)
{
    using namespace eight;
    const DriveLab::StageLanes& c = lab.stageLanes;
    const int f = lab.factor, last = lab.count - 1, lag = lab.lag, ready = skew * last + lag;
    const int newest = f * ((lab.writeIndex[0] - 1) & (DriveLab::historyLength - 1));
    const int ringMask = DriveLab::historyLength * f - 1, inputMask = DriveLab::inputRing - 1;
    const __m256i exit = _mm256_load_si256((const __m256i*) c.exit);
    __m256 state[6];
    for (int i = 0; i < 6; ++i)
        state[i] = _mm256_load_ps(lab.laneState[i]);
    Flight fl(lab);
    for (int q = f; q < f + ready; ++q)
    {
        alignas(32) std::uint32_t active[DriveLab::laneCount] {};
        for (int s = 0; s < lab.count; ++s)
            if (q - skew * s - lag < f)
                active[2 * s] = active[2 * s + 1] = ~0u;
        // Stage 0 takes the input's last sub-samples while the lag holds it back.
        const __m128 entering = q - lag < f ? loadPair(lab.inputs[(newest + q - lag) & inputMask]) : _mm_setzero_ps();
        __m256 a, b;
        flowStep<parallel, skew, true>(lab, state, fl, entering, mask(active), a, b);
        const int done = q - ready;
        storePair(
            lab.upsampled[(newest + done) & ringMask],
            mixLanes(lab, loadPair(lab.inputs[(newest + done) & inputMask]), lastStage(a, exit), lastStage(b, exit)));
    }
    DriveLab::Stage* st = lab.stages;
    alignas(32) float lanes[DriveLab::laneCount];
    for (int i = 0; i < 6; ++i)
    {
        _mm256_store_ps(lanes, state[i]);
        _mm256_store_ps(lab.laneState[i], state[i]);
        for (int s = 0; s < lab.count; ++s)
            std::memcpy(st[s].state[i], lanes + 2 * s, sizeof st[s].state[i]);
    }
    lab.flowing = false;
}

// The flowing forms by routing and skew, over n inputs.
void tickFlow(DriveLab& lab, float (*v)[2], int n)
{
    if (lab.skew == 2)
        lab.parallelLanes ? pairTickFlow<true, 2>(lab, v, n) : pairTickFlow<false, 2>(lab, v, n);
    else
        lab.parallelLanes ? pairTickFlow<true, 1>(lab, v, n) : pairTickFlow<false, 1>(lab, v, n);
}
void settleFlowing(DriveLab& lab)
{
    if (lab.skew == 2)
        lab.parallelLanes ? settleFlow<true, 2>(lab) : settleFlow<false, 2>(lab);
    else
        lab.parallelLanes ? settleFlow<true, 1>(lab) : settleFlow<false, 1>(lab);
}
#pragma GCC pop_options

// How a shape runs in the form for eight-float vectors: the tanh's scales and shifts below 0 (a scale of 1 and a
// shift of -0 change no value), which lanes take another curve, and whether it takes the tanh. The last entry
// is a lane without a stage.
struct ShapeLanes
{
    float inBelow, inShift, outBelow, outShift;
    bool hard, fold, diode, draw, tanh;
};
const ShapeLanes shapeLanes[8] {
    { 1.0f, -0.0f, 1.0f, -0.0f, false, false, false, false, true },       // Soft
    { 1.0f, -0.0f, 1.0f, -0.0f, true, false, false, false, false },       // Hard
    { 1.0f, 0.38f, 1.0f, -tubeOffset, false, false, false, false, true }, // Tube
    { 1.0f, -0.0f, 1.0f, -0.0f, false, true, false, false, false },       // Fold
    { 2.0f, -0.0f, 0.5f, -0.0f, false, false, false, false, true },       // Asym
    { 1.0f, -0.0f, 0.18f, -0.0f, false, false, true, false, true },       // Diode
    { 1.0f, -0.0f, 1.0f, -0.0f, false, false, false, true, false },       // Draw, and any other shape
    { 1.0f, -0.0f, 1.0f, -0.0f, false, false, false, false, false },      // no stage
};

// The settings of the form that runs a step's stages in one vector (DriveLab::StageLanes): every lane of the
// stages' settings, and the tables of the drained or of the flowing form, whichever the hit runs (the other's
// are left as they are: nothing reads them).
void fillStageLanes(DriveLab& lab)
{
    DriveLab::StageLanes& c = lab.stageLanes;
    auto both = [](auto* lanes, int s, auto v) { lanes[2 * s] = lanes[2 * s + 1] = v; };
    auto mask = [](bool on) { return on ? ~0u : 0u; };
    const int count = lab.count, last = count - 1;
    bool onB[DriveLab::slotCount], tanh[DriveLab::slotCount];
    c.anySplit = c.anyHard = c.anyFold = c.anyDraw = c.anyDiode = false;
    for (int s = 0; s < DriveLab::slotCount; ++s)
    {
        // A lane without a stage takes the settings of a stage at 0 that runs Soft's tanh without its shifts.
        const bool on = s < count;
        const DriveLab::Stage& st = lab.stages[on ? s : 0];
        const unsigned shape = (unsigned) st.shape;
        const ShapeLanes& k = shapeLanes[on ? (shape < 7u ? shape : 6u) : 7u];
        const int band = on ? st.band : 0;
        both(c.feedback, s, on ? st.feedback : 0.0f);
        both(c.pre, s, on ? st.pre : 0.0f);
        both(c.drive, s, on ? st.drive : 0.0f);
        both(c.bias, s, on ? st.bias : 0.0f);
        both(c.biasOffset, s, on ? st.biasOffset : 0.0f);
        both(c.mix, s, on ? st.mix : 0.0f);
        both(c.level, s, on ? st.level : 0.0f);
        both(c.post, s, on ? st.post : 0.0f);
        both(c.split, s, mask(band != 0));
        both(c.low, s, mask(band == 1));
        both(c.mid, s, mask(band == 2));
        both(c.high, s, mask(band != 0 && band != 1 && band != 2));
        both(c.inScaleAbove, s, 1.0f);
        both(c.inScaleBelow, s, k.inBelow);
        both(c.inShift, s, k.inShift);
        both(c.outScaleAbove, s, 1.0f);
        both(c.outScaleBelow, s, k.outBelow);
        both(c.outShift, s, k.outShift);
        both(c.hard, s, mask(k.hard));
        both(c.fold, s, mask(k.fold));
        both(c.diode, s, mask(k.diode));
        both(c.draw, s, mask(k.draw));
        c.anySplit |= band != 0;
        c.anyHard |= k.hard;
        c.anyFold |= k.fold;
        c.anyDiode |= k.diode;
        c.anyDraw |= k.draw;
        onB[s] = on && lab.parallelLanes && st.lane == 1;
        tanh[s] = k.tanh;
    }

    // The flowing form: stage 0 takes this input's first sub-sample one step after the last input's last one
    // when the output's first tap still falls within the tick, so that the interpolation is not waited for.
    lab.flows = lab.factor > last;
    lab.skew = lab.factor > 2 * last ? 2 : 1;
    lab.lag = lab.factor - 1 > lab.skew * last ? 1 : 0;
    if (!lab.flows)
    {
        // The drained form: step t runs stage s on sub-sample t - s, on the stage's lane.
        c.steps = lab.factor + last;
        for (int t = 0; t < c.steps; ++t)
        {
            bool runs[DriveLab::slotCount];
            for (int s = 0; s < DriveLab::slotCount; ++s)
            {
                const int p = t - s;
                runs[s] = s < count && p >= 0 && p < lab.factor;
                const int at = 2 * p + (onB[s] ? 1 : 0);
                c.readAt[t][s] = runs[s] ? at : DriveLab::zeroPair;
                c.writeAt[t][s] = runs[s] ? at : DriveLab::sparePair;
                both(c.active[t], s, mask(runs[s]));
            }
            for (int h = 0; h < 2; ++h)
                c.tanhHalf[t][h] = (runs[2 * h] && tanh[2 * h]) || (runs[2 * h + 1] && tanh[2 * h + 1]);
        }
        return;
    }
    for (int s = 0; s < DriveLab::slotCount; ++s)
    {
        both(c.onB, s, mask(onB[s]));
        // Stage s reads stage s - 1's lanes; stage 0's are replaced by the entering sub-sample.
        c.shift[2 * s] = std::max(0, 2 * s - 2);
        c.shift[2 * s + 1] = std::max(1, 2 * s - 1);
        c.exit[2 * s] = 2 * last;
        c.exit[2 * s + 1] = 2 * last + 1;
        for (int q = 0; q < DriveLab::maxFactor; ++q)
            both(c.firstActive[q], s, mask(s < count && q >= lab.skew * s + lab.lag));
    }
    for (int h = 0; h < 2; ++h)
        c.tanhRunning[h] = (2 * h < count && tanh[2 * h]) || (2 * h + 1 < count && tanh[2 * h + 1]);
}

// Everything a hit changes as it runs, as the first tick of a hit wants it: the stages' states, the rings and
// the sub-samples in flight.
void clearRunning(DriveLab& lab)
{
    for (DriveLab::Stage& stage : lab.stages)
        std::memset(stage.state, 0, sizeof stage.state);
    std::memset(lab.history, 0, sizeof lab.history);
    std::memset(lab.upsampled, 0, sizeof lab.upsampled);
    lab.writeIndex[0] = lab.writeIndex[1] = 0;
    std::memset(lab.wavefront, 0, sizeof lab.wavefront);
    std::memset(lab.laneState, 0, sizeof lab.laneState);
    std::memset(lab.flight, 0, sizeof lab.flight);
    std::memset(lab.inputs, 0, sizeof lab.inputs);
}

// The positions of the values in DriveLab::Inputs: the rack's, then each slot's in the order of Slot.
enum RackValue
{
    bypassValue,
    osValue,
    parallelValue,
    balanceValue,
    lowHzValue,
    highHzValue,
    mixValue
};
static_assert(mixValue + 1 == DriveLab::rackValueCount);
enum SlotValue
{
    onValue,
    shapeValue,
    laneValue,
    bandValue,
    driveValue,
    preValue,
    postValue,
    biasValue,
    feedbackValue,
    slotMixValue,
    levelValue,
    pointValue // the nine points from here
};
static_assert(pointValue + DriveLab::pointCount == DriveLab::Slot::valueCount);
}

DriveLab::DriveLab() : wideVectors(Processor::hasAvx2())
{
    for (int a = 1; a <= 3; ++a)
    {
        const int f = 1 << a;
        const int half = 8 * f;
        float* taps = tables[a - 1];
        for (int n = -half; n <= half; ++n)
        {
            const double x = pi * n / f;
            const double sinc = n == 0 ? 1.0 : std::sin(x) / x;
            const double w =
                0.42 + 0.5 * std::cos(2.0 * pi * n / (16.0 * f)) + 0.08 * std::cos(4.0 * pi * n / (16.0 * f));
            taps[n + half] = (float) (sinc * w);
        }
        // Each polyphase branch sums to 1, so a constant passes every sub-sample phase unchanged.
        for (int p = 0; p < f; ++p)
        {
            double sum = 0.0;
            for (int j = p; j <= 2 * half; j += f)
                sum += taps[j];
            for (int j = p; j <= 2 * half; j += f)
                taps[j] = (float) (taps[j] / sum);
        }
        for (int m = 0; m <= 2 * half; ++m)
            reversedTaps[a - 1][m][0] = reversedTaps[a - 1][m][1] = taps[2 * half - m];
    }
}

float DriveLab::curve(int shape, float x, const float* points)
{
    using CurveMath::tanh;
    switch (shape)
    {
        case 0: return tanh(x);
        case 1: return EngineMath::hardClip(x);
        case 2: return tanh(x + 0.38f) - tubeOffset;
        case 3: return 1.0f - std::fabs(std::remainder(x - 1.0f, 4.0f));
        case 4: return x >= 0.0f ? tanh(x) : 0.5f * tanh(2.0f * x);
        case 5: return x >= 0.0f ? 1.0f - std::exp(-x) : 0.18f * tanh(x);
        default:
        {
            // Written so that a value that is not a number reads the first point; from x = 1 on the
            // last point is returned as it stands.
            float u = (x + 1.0f) * 4.0f;
            u = u > 0.0f ? u : 0.0f;
            if (u >= 8.0f)
                return points[8];
            const int i = (int) u;
            return points[i] + (points[i + 1] - points[i]) * (u - (float) i);
        }
    }
}

__m128 DriveLab::curvePair(int shape, __m128 x, const float* points) { return curveOfPair(shape, x, points); }

void DriveLab::Stage::load(const Slot& slot)
{
    float values[Slot::valueCount];
    float* v = values;
    slot.each([&v](ParamRef p) { *v++ = valueOf(p); });
    load(values);
}

void DriveLab::Stage::load(const float* values)
{
    *this = Stage {};
    lane = (int) values[laneValue];
    band = (int) values[bandValue];
    shape = (int) values[shapeValue];
    drive = EngineMath::dbGain(values[driveValue]);
    bias = values[biasValue];
    feedback = values[feedbackValue] / 100.0f;
    mix = values[slotMixValue] / 100.0f;
    level = EngineMath::dbGain(values[levelValue]);
    pre = EngineMath::dbGain(values[preValue]);
    post = EngineMath::dbGain(values[postValue]);
    std::memcpy(points, values + pointValue, sizeof points);
    // Every curve but Draw gives +0 at +0, so an unbiased stage of one of them has no offset to work out.
    std::uint32_t biasBits;
    std::memcpy(&biasBits, &bias, sizeof biasBits);
    biasOffset = biasBits == 0 && (unsigned) shape < 6u ? 0.0f : curve(shape, bias, points);
    wide = { _mm_set1_ps(feedback),   _mm_set1_ps(pre), _mm_set1_ps(drive), _mm_set1_ps(bias),
             _mm_set1_ps(biasOffset), _mm_set1_ps(mix), _mm_set1_ps(level), _mm_set1_ps(post) };
}

float DriveLab::Stage::run(float x, int channel, const DriveLab& lab)
{
    float& lo = state[0][channel];
    float& hi = state[1][channel];
    float& pe = state[2][channel];
    float& de = state[3][channel];
    float& fb = state[4][channel];
    float& dc = state[5][channel];

    float e = x;
    if (band != 0)
    {
        lo += (x - lo) * lab.lowCoef;
        hi += (x - hi) * lab.highCoef;
        e = band == 1 ? lo : (band == 2 ? hi - lo : x - hi);
    }

    pe += (e - pe) * lab.emphasisCoef;
    const float v = feedback * fb + (((e - pe) * pre + pe) * drive + bias);

    float y = curve(shape, v, points) - biasOffset;
    dc += (y - dc) * lab.dcCoef;
    y -= dc;
    fb = EngineMath::hardClip(y);

    de += (y - de) * lab.emphasisCoef;
    const float z = ((y - de) * post + de) * level;
    return x + mix * (z - e);
}

__m128 DriveLab::Stage::runPair(__m128 x, const DriveLab& lab) { return runStage(*this, x, lab); }

bool DriveLab::Inputs::same(const Inputs& other) const
{
    // Both comparisons run whole (no short cut between them), each without a branch a value.
    return EngineMath::sameBits(values, other.values, sizeof values)
           & EngineMath::sameBits(&rate, &other.rate, sizeof rate);
}

void DriveLab::findValueRun()
{
    const std::atomic<float>* first = &bypass->plainCopy();
    bool sideBySide = true;
    int i = 0;
    eachParam([&](ParamRef p) { sideBySide = sideBySide && &p->plainCopy() == first + i++; });
    valueRun = sideBySide ? first : nullptr;
}

void DriveLab::read(Inputs& inputs, double sampleRate) const
{
    float* v = inputs.values;
    if (valueRun != nullptr)
        for (int i = 0; i < valueCount; ++i)
            v[i] = valueRun[i].load(std::memory_order_relaxed);
    else
        eachParam([&v](ParamRef p) { *v++ = valueOf(p); });
    inputs.rate = sampleRate;
}

void DriveLab::design(const Inputs& inputs)
{
    designed = inputs;
    hasDesign = true;
    count = 0;
    flows = false;
    const float* v = inputs.values;
    if (v[bypassValue] > 0.5f || v[mixValue] == 0.0f)
        return;
    for (int s = 0; s < slotCount; ++s)
    {
        const float* slot = v + rackValueCount + s * Slot::valueCount;
        if (slot[onValue] > 0.5f && slot[slotMixValue] > 0.0f)
            stages[count++].load(slot);
    }
    if (count == 0)
        return;

    parallelLanes = v[parallelValue] > 0.5f;
    balanceAmount = v[balanceValue] / 100.0f;
    wetMix = v[mixValue] / 100.0f;

    const int a = EngineMath::clamp((int) v[osValue], 0, 3);
    factor = 1 << a;
    table = a > 0 ? tables[a - 1] : nullptr;
    reversed = a > 0 ? reversedTaps[a - 1] : nullptr;

    const double rate = factor * inputs.rate;
    lowCoef = onePole(v[lowHzValue], rate);
    highCoef = onePole(v[highHzValue], rate);
    emphasisCoef = onePole(900.0, rate);
    dcCoef = onePole(12.0, rate);
    wide = { _mm_set1_ps(lowCoef), _mm_set1_ps(highCoef),      _mm_set1_ps(emphasisCoef),
             _mm_set1_ps(dcCoef),  _mm_set1_ps(balanceAmount), _mm_set1_ps(wetMix) };
    if (factor > 1)
        fillStageLanes(*this);
}

void DriveLab::start(double sampleRate)
{
    flowing = false;
    // Whether the rack is on and a slot takes part: else nothing more is read, and the next hit that finds
    // them so designs anew.
    auto value = [this](int i, ParamRef p)
    { return valueRun != nullptr ? valueRun[i].load(std::memory_order_relaxed) : valueOf(p); };
    bool active = false;
    for (int s = 0; s < slotCount; ++s)
    {
        const int at = rackValueCount + s * Slot::valueCount;
        active |= (value(at + onValue, slots[s].on) > 0.5f) & (value(at + slotMixValue, slots[s].mix) > 0.0f);
    }
    if (!active || value(bypassValue, bypass) > 0.5f || value(mixValue, mix) == 0.0f)
    {
        count = 0;
        flows = false;
        hasDesign = false;
        return;
    }
    Inputs now;
    read(now, sampleRate);
    if (!hasDesign || !now.same(designed))
        design(now);
    if (count > 0)
        clearRunning(*this);
}

float DriveLab::tick(float x, int channel)
{
    if (factor == 1)
        return chain(*this, x, channel);

    const int f = factor;
    const int taps = 16 * f;
    // The processed sub-samples live in a ring of 32 x the factor, so that the decimator's 16 x factor + 1
    // taps always read sub-samples of the last 32 inputs.
    const int ringMask = historyLength * f - 1;
    const int w = writeIndex[channel];
    history[w][channel] = x;

    for (int p = 0; p < f; ++p)
    {
        float u = 0.0f;
        for (int k = 0; p + k * f <= taps; ++k)
            u += table[p + k * f] * history[(w - k) & (historyLength - 1)][channel];
        upsampled[(f * w + p) & ringMask][channel] = chain(*this, u, channel);
    }

    float sum = 0.0f;
    for (int j = 0; j <= taps; ++j)
        sum += table[j] * upsampled[(f * w - j) & ringMask][channel];
    writeIndex[channel] = (w + 1) & (historyLength - 1);
    return sum * (1.0f / (float) f);
}

void DriveLab::tickPair(float* v)
{
    if (!wideVectors)
        pairTickPlain(*this, v);
    else if (factor > 1 && flows)
        tickFlow(*this, reinterpret_cast<float(*)[2]>(v), 1);
    else
        pairTickWide(*this, v);
}

void DriveLab::tickRun(float (*v)[2], int n)
{
    if (n <= 0)
        return;
    if (wideVectors && factor > 1 && flows)
        return tickFlow(*this, v, n);
    for (int i = 0; i < n; ++i)
        tickPair(v[i]);
}

void DriveLab::settle()
{
    if (wideVectors && factor > 1 && flows && flowing)
        settleFlowing(*this);
}
