#include "engine/DriveLab.h"

#include "engine/CurveMath.h"
#include "engine/EngineMath.h"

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

// DriveLab::tickPair, in the form for the processor's vectors (wide: AVX2); both give the same bits.
template <bool wide>
inline __attribute__((always_inline)) void pairTick(DriveLab& lab, float* v)
{
    const __m128 in = _mm_setr_ps(v[0], v[1], 0.0f, 0.0f);
    if (lab.factor == 1)
    {
        alignas(16) float out[4];
        _mm_store_ps(out, chainPair(lab, in));
        v[0] = out[0];
        v[1] = out[1];
        return;
    }

    const int f = lab.factor;
    const int taps = 16 * f;
    const int ringMask = DriveLab::historyLength * f - 1;
    const int w = lab.writeIndex[0];
    storePair(lab.history[w], in);

    // The interpolated sub-samples of both channels, side by side.
    alignas(16) float sub[DriveLab::maxFactor][2];
    const float* table = lab.table;
    if (f == 8)
    {
        if constexpr (wide)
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
            for (int k = 0; p + k * f <= taps; ++k)
                u = _mm_add_ps(u, _mm_mul_ps(_mm_set1_ps(table[p + k * f]),
                                             loadPair(lab.history[(w - k) & (DriveLab::historyLength - 1)])));
            storePair(sub[p], u);
        }

    // The chains of the sub-samples run as a wavefront: step t runs stage s on sub-sample t - s, so a step's
    // runs never wait on one another. Each stage still takes its sub-samples in order, and each sub-sample
    // its stages in order, so every run sees the inputs and states the plain order gives it.
    __m128 lanes[DriveLab::maxFactor][2];
    for (int p = 0; p < f; ++p)
        lanes[p][0] = lanes[p][1] = loadPair(sub[p]);
    const int last = lab.count - 1;
    auto runStep = [&](int t) __attribute__((always_inline))
    {
        for (int s = std::max(0, t - f + 1); s <= std::min(t, last); ++s)
        {
            DriveLab::Stage& stage = lab.stages[s];
            __m128& lane = lanes[t - s][lab.parallelLanes && stage.lane == 1 ? 1 : 0];
            lane = runStage(stage, lane, lab);
        }
        if (t >= last)
        {
            const int p = t - last;
            storePair(lab.upsampled[(f * w + p) & ringMask], mixLanes(lab, loadPair(sub[p]), lanes[p][0], lanes[p][1]));
        }
    };

    // The output's first tap is the newest sub-sample; the other taps read sub-samples of earlier inputs, so
    // their sum (in tap order) runs a share at a time between the later steps, which do not depend on it.
    const int newest = f * w;
    for (int t = 0; t <= last; ++t)
        runStep(t);
    __m128 sum =
        _mm_add_ps(_mm_setzero_ps(), _mm_mul_ps(_mm_set1_ps(table[0]), loadPair(lab.upsampled[newest & ringMask])));
    int j = 1;
    for (int p = 1; p < f; ++p)
    {
        runStep(p + last);
        for (const int end = 1 + taps * p / (f - 1); j < end; ++j)
            sum = _mm_add_ps(sum, _mm_mul_ps(_mm_set1_ps(table[j]), loadPair(lab.upsampled[(newest - j) & ringMask])));
    }
    lab.writeIndex[0] = lab.writeIndex[1] = (w + 1) & (DriveLab::historyLength - 1);
    alignas(16) float out[4];
    _mm_store_ps(out, _mm_mul_ps(sum, _mm_set1_ps(1.0f / (float) f)));
    v[0] = out[0];
    v[1] = out[1];
}

void pairTickPlain(DriveLab& lab, float* v) { pairTick<false>(lab, v); }

// The same code in the wider instruction set: the same operations on every lane, so the same bits (no
// fused multiply-add).
__attribute__((target("avx2"))) void pairTickWide(DriveLab& lab, float* v) { pairTick<true>(lab, v); }

bool processorHasAvx2()
{
    static const bool has = []
    {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0;
    }();
    return has;
}
}

DriveLab::DriveLab() : wideVectors(processorHasAvx2())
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
    *this = Stage {};
    lane = (int) valueOf(slot.lane);
    band = (int) valueOf(slot.band);
    shape = (int) valueOf(slot.shape);
    drive = EngineMath::dbGain(valueOf(slot.drive));
    bias = valueOf(slot.bias);
    feedback = valueOf(slot.feedback) / 100.0f;
    mix = valueOf(slot.mix) / 100.0f;
    level = EngineMath::dbGain(valueOf(slot.level));
    pre = EngineMath::dbGain(valueOf(slot.pre));
    post = EngineMath::dbGain(valueOf(slot.post));
    for (int k = 0; k < pointCount; ++k)
        points[k] = valueOf(slot.point[k]);
    biasOffset = curve(shape, bias, points);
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

void DriveLab::start(double sampleRate)
{
    count = 0;
    if (valueOf(bypass) > 0.5f || valueOf(mix) == 0.0f)
        return;
    for (const Slot& slot : slots)
        if (valueOf(slot.on) > 0.5f && valueOf(slot.mix) > 0.0f)
            stages[count++].load(slot);
    if (count == 0)
        return;

    parallelLanes = valueOf(parallel) > 0.5f;
    balanceAmount = valueOf(balance) / 100.0f;
    wetMix = valueOf(mix) / 100.0f;

    const int a = EngineMath::clamp((int) valueOf(os), 0, 3);
    factor = 1 << a;
    table = a > 0 ? tables[a - 1] : nullptr;

    const double rate = factor * sampleRate;
    lowCoef = onePole(valueOf(lowHz), rate);
    highCoef = onePole(valueOf(highHz), rate);
    emphasisCoef = onePole(900.0, rate);
    dcCoef = onePole(12.0, rate);
    wide = { _mm_set1_ps(lowCoef), _mm_set1_ps(highCoef),      _mm_set1_ps(emphasisCoef),
             _mm_set1_ps(dcCoef),  _mm_set1_ps(balanceAmount), _mm_set1_ps(wetMix) };

    std::memset(history, 0, sizeof history);
    std::memset(upsampled, 0, sizeof upsampled);
    writeIndex[0] = writeIndex[1] = 0;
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
    if (wideVectors)
        pairTickWide(*this, v);
    else
        pairTickPlain(*this, v);
}
