#include "engine/DriveLab.h"

#include "engine/EngineMath.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace
{
using EngineMath::pi;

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

// The chain on both channels at once: each channel's arithmetic is that of chain, in the same order; the
// two run side by side so that neither waits for the other's curve.
inline void chainPair(DriveLab& lab, float* v)
{
    float lanes[2][2] { { v[0], v[0] }, { v[1], v[1] } };
    for (int s = 0; s < lab.count; ++s)
    {
        DriveLab::Stage& stage = lab.stages[s];
        const int l = lab.parallelLanes && stage.lane == 1 ? 1 : 0;
        const float a = stage.run(lanes[0][l], 0, lab);
        const float b = stage.run(lanes[1][l], 1, lab);
        lanes[0][l] = a;
        lanes[1][l] = b;
    }
    for (int ch = 0; ch < 2; ++ch)
    {
        const float* ln = lanes[ch];
        const float c = lab.parallelLanes ? ln[0] + (ln[1] - ln[0]) * lab.balanceAmount : ln[0];
        v[ch] = v[ch] + lab.wetMix * (c - v[ch]);
    }
}
}

DriveLab::DriveLab()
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
    switch (shape)
    {
        case 0: return std::tanh(x);
        case 1: return EngineMath::hardClip(x);
        case 2: return std::tanh(x + 0.38f) - std::tanh(0.38f);
        case 3: return 1.0f - std::fabs(std::remainder(x - 1.0f, 4.0f));
        case 4: return x >= 0.0f ? std::tanh(x) : 0.5f * std::tanh(2.0f * x);
        case 5: return x >= 0.0f ? 1.0f - std::exp(-x) : 0.18f * std::tanh(x);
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
}

float DriveLab::Stage::run(float x, int channel, const DriveLab& lab)
{
    float* s = channelState[channel];
    float& lo = s[0];
    float& hi = s[1];
    float& pe = s[2];
    float& de = s[3];
    float& fb = s[4];
    float& dc = s[5];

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
    float* in = history[channel];
    float* up = upsampled[channel];
    const int w = writeIndex[channel];
    in[w] = x;

    for (int p = 0; p < f; ++p)
    {
        float u = 0.0f;
        for (int k = 0; p + k * f <= taps; ++k)
            u += table[p + k * f] * in[(w - k) & (historyLength - 1)];
        up[(f * w + p) & ringMask] = chain(*this, u, channel);
    }

    float sum = 0.0f;
    for (int j = 0; j <= taps; ++j)
        sum += table[j] * up[(f * w - j) & ringMask];
    writeIndex[channel] = (w + 1) & (historyLength - 1);
    return sum * (1.0f / (float) f);
}

void DriveLab::tickPair(float* v)
{
    if (factor == 1)
    {
        chainPair(*this, v);
        return;
    }

    const int f = factor;
    const int taps = 16 * f;
    const int ringMask = historyLength * f - 1;
    const int w = writeIndex[0];
    history[0][w] = v[0];
    history[1][w] = v[1];

    for (int p = 0; p < f; ++p)
    {
        float u[2] { 0.0f, 0.0f };
        for (int k = 0; p + k * f <= taps; ++k)
        {
            const float t = table[p + k * f];
            const int at = (w - k) & (historyLength - 1);
            u[0] += t * history[0][at];
            u[1] += t * history[1][at];
        }
        chainPair(*this, u);
        upsampled[0][(f * w + p) & ringMask] = u[0];
        upsampled[1][(f * w + p) & ringMask] = u[1];
    }

    float sum[2] { 0.0f, 0.0f };
    for (int j = 0; j <= taps; ++j)
    {
        const int at = (f * w - j) & ringMask;
        sum[0] += table[j] * upsampled[0][at];
        sum[1] += table[j] * upsampled[1][at];
    }
    writeIndex[0] = writeIndex[1] = (w + 1) & (historyLength - 1);
    v[0] = sum[0] * (1.0f / (float) f);
    v[1] = sum[1] * (1.0f / (float) f);
}
