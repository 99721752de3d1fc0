/*
 * Compares stereo buffers sample by sample and turns the differences into numbers a fit can act
 * on. The sums run through Vector as floats per channel and are joined in double, and nothing is
 * kept between calls, so no order of calls is needed. The level suggestion splits each 10 ms
 * block's difference between two neighbouring gain nodes, while the trim works only from levels
 * and a peak that were measured beforehand.
 */
#include "fit/LayerFit.h"
#include "platform/Vector.h"

#include <algorithm>
#include <cmath>

namespace
{
// Sum of a[i]·b[i] of channels 0 and 1: float sums per channel, added in double.
double stereoDot(const juce::AudioBuffer<float>& a, int aStart, const juce::AudioBuffer<float>& b, int bStart, int n)
{
    double sum = 0.0;
    for (int c = 0; c < 2; ++c)
        sum += Vector::dot(a.getReadPointer(c) + aStart, b.getReadPointer(c) + bStart, n);
    return sum;
}

double stereoEnergy(const juce::AudioBuffer<float>& a, int start, int n)
{
    double sum = 0.0;
    for (int c = 0; c < 2; ++c)
        sum += Vector::sumOfSquares(a.getReadPointer(c) + start, n);
    return sum;
}

// The stem's block i (10 ms from onset + 480·i) goes to nodes k - 1 and k with these k.
int upperNode(int block)
{
    // Block i has its middle at 10·i + 5 ms, and k is picked so that this middle lies between
    // nodeMs[k - 1] and nodeMs[k]: block 12 gives 125 ms, between 110 and 200, hence 5. These
    // bounds must change together with nodeMs.
    if (block < 2)
        return block + 1;
    if (block <= 5)
        return 3;
    if (block <= 10)
        return 4;
    if (block <= 19)
        return 5;
    if (block <= 31)
        return 6;
    return 7;
}

constexpr float nodeMs[8] { 0, 8, 24, 55, 110, 200, 320, 480 };
}

namespace LayerFit
{
double correlationOver(const juce::AudioBuffer<float>& a, const juce::AudioBuffer<float>& b, int n)
{
    const double d = stereoDot(a, 0, b, 0, n);
    return d / std::sqrt(stereoEnergy(b, 0, n) * stereoEnergy(a, 0, n) + 1e-22);
}

double correlation(const juce::AudioBuffer<float>& a, const juce::AudioBuffer<float>& b)
{
    const double early = correlationOver(a, b, attack);
    return 0.65 * correlationOver(a, b, length) + 0.35 * early;
}

double rmsDB(const juce::AudioBuffer<float>& buffer)
{
    const int n = buffer.getNumSamples();
    if (n <= 0 || buffer.getNumChannels() < 2)
        return -200.0;
    return 10.0 * std::log10(stereoEnergy(buffer, 0, n) / (2.0 * n) + 1e-20);
}

std::pair<std::int32_t, bool> lag(const juce::AudioBuffer<float>& stems, int channel,
                                  const juce::AudioBuffer<float>& target, int offset)
{
    // Target sample t meets stem sample t + offset - L; both must lie in 0 ... 23999 (and in the buffers).
    const int targetLength = std::min(length, target.getNumSamples());
    const int stemLength = std::min(length, stems.getNumSamples());
    double best = -1.0, bestC = 0.0;
    int bestLag = -maxLag;
    for (int L = -maxLag; L <= maxLag; ++L)
    {
        const int shift = offset - L; // stem index minus target index
        // With offset 0 and L = 96 the shift is -96, so target samples 0 to 95 have no stem
        // partner and the sum starts at 96.
        const int from = std::max(0, -shift);
        const int to = std::min(targetLength, stemLength - shift);
        double c = 0.0;
        if (to > from)
        {
            for (int ch = 0; ch < 2; ++ch)
                c += Vector::dot(target.getReadPointer(ch) + from, stems.getReadPointer(channel + ch) + from + shift,
                                 to - from);
        }
        // best starts below zero, so the first lag is taken even with a sum of 0: silence yields
        // -2000 µs and false. The strict comparison keeps the smallest L on a tie.
        if (std::abs(c) > best)
        {
            best = std::abs(c);
            bestC = c;
            bestLag = L;
        }
    }
    return { (std::int32_t) std::nearbyint(bestLag * 1000.0 / 48.0), bestC < 0.0 };
}

Suggestion suggest(const juce::AudioBuffer<float>& stems, int channel, int onset,
                   const std::vector<float>& targetEnvelope, const std::vector<float>& currentEnvelope)
{
    Suggestion s;
    const int stemLength = std::min(length, stems.getNumSamples());
    if (onset < 0 || onset > length - 1 || (int) targetEnvelope.size() < envelopeBins
        || (int) currentEnvelope.size() < envelopeBins)
        return s;

    double G = 0.0, W = 0.0, S[8] {}, V[8] {};
    for (int i = 0; i < envelopeBins; ++i)
    {
        const int start = onset + 480 * i;
        if (start > length - 1)
            break;
        const int n = std::max(0, std::min({ 480, length - start, stemLength - start }));
        float wSingle = 0.0f;
        if (n > 0)
        {
            double e = 0.0;
            for (int ch = 0; ch < 2; ++ch)
                e += Vector::sumOfSquares(stems.getReadPointer(channel + ch) + start, n);
            wSingle = (float) e;
        }
        const double w = wSingle;
        // The 0.002 added on both sides keeps the logarithm finite and makes two silent envelopes
        // differ by 0 dB.
        float g = 20.0f * std::log10((targetEnvelope[(size_t) i] + 0.002f) / (currentEnvelope[(size_t) i] + 0.002f));
        g = std::min(std::max(g, -20.0f), 12.0f);
        G += g * w;
        W += w;

        const int k = upperNode(i);
        double upper;
        if (i == 0)
            upper = 0.625;
        else if (i == 1)
            upper = 0.4375;
        else
        {
            // Block 12 gives (125 - 110) / 90 = 0.167 for node 5 and leaves 0.833 to node 4. The
            // fixed shares of blocks 0 and 1 equal the same formula, 5 / 8 and 7 / 16. Blocks 48
            // and 49 lie past 480 ms, so the clamp gives them wholly to node 7.
            const double T = 10.0 * i + 5.0;
            upper = std::min(std::max((T - nodeMs[k - 1]) / (nodeMs[k] - nodeMs[k - 1]), 0.0), 1.0);
        }
        const double shares[2] { 1.0 - upper, upper };
        for (int j = 0; j < 2; ++j)
        {
            S[k - 1 + j] += shares[j] * w * g;
            V[k - 1 + j] += shares[j] * w;
        }
    }

    s.gainDb = (float) (G / (W + 1e-15));
    for (int j = 0; j < 8; ++j)
    {
        // The 0.0003 · W term pulls nodes with hardly any stem energy toward 0 dB; a node whose V
        // equals that term gets half its average.
        s.nodes[j] = (float) (S[j] / (V[j] + 0.0003 * W + 1e-15));
        s.weights[j] = (float) (V[j] / (W + 1e-15));
    }
    return s;
}

float matchTrim(double target, double current, float peak)
{
    const double headroom = -20.0 * (double) std::log10(std::max(peak, 1e-9f)) - 0.25;
    const double wanted = target - current;
    const double e = std::min(headroom, wanted);
    // Works in thousandths of a dB. With peak 0.5 the headroom is 5.7706 dB, so a wanted 8 dB
    // rounds to 5771, and the floor below takes it back to 5770 so that rounding can't eat into
    // the headroom.
    double t = e < -18.0 ? -18000.0 : std::round(std::min(9.0, e) * 1000.0);
    t = std::min(t, std::floor(headroom * 1000.0)) * 0.001;
    if (std::abs(t) < 0.0009 || std::abs(wanted - t) >= std::abs(wanted))
        return 0.0f;
    return (float) t;
}
}
