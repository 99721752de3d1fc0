// The layer measures of the fit search: correlation, RMS level, lag and polarity, the level suggestion and
// the match trim, with the values their definitions give.
#include "fit/LayerFit.h"
#include "tests/support/AnalysisSignals.h"

#include <gtest/gtest.h>

#include <cmath>

namespace
{
constexpr double pi = 3.141592653589793238462643383279502884;

juce::AudioBuffer<float> silence(int channels, int samples)
{
    juce::AudioBuffer<float> b(channels, samples);
    b.clear();
    return b;
}

std::vector<float> flatEnvelope(float v) { return std::vector<float>(50, v); }
}

TEST(LayerFit, CorrelationOfItselfNegationAndSilence)
{
    const auto a = AnalysisSignals::noise(2, 24000, 1);
    juce::AudioBuffer<float> negated(a);
    negated.applyGain(-1.0f);
    EXPECT_NEAR(LayerFit::correlation(a, a), 1.0, 1e-6);
    EXPECT_NEAR(LayerFit::correlation(a, negated), -1.0, 1e-6);
    EXPECT_EQ(LayerFit::correlation(a, silence(2, 24000)), 0.0);
    EXPECT_EQ(LayerFit::correlation(silence(2, 24000), silence(2, 24000)), 0.0);

    // The weights of the two windows: b equal to a over the first 60 ms and silent after it.
    juce::AudioBuffer<float> early = silence(2, 24000);
    for (int c = 0; c < 2; ++c)
        early.copyFrom(c, 0, a, c, 0, 2880);
    const double whole = LayerFit::correlationOver(a, early, 24000);
    EXPECT_NEAR(whole, std::sqrt(2880.0 / 24000.0), 0.02);
    EXPECT_NEAR(LayerFit::correlation(a, early), 0.65 * whole + 0.35, 1e-6);
}

TEST(LayerFit, RmsOfSquareSineAndSilence)
{
    juce::AudioBuffer<float> square(2, 24000), sine(2, 24000);
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < 24000; ++i)
        {
            square.setSample(c, i, (i / 100) % 2 == 0 ? 1.0f : -1.0f);
            sine.setSample(c, i, (float) std::sin(2.0 * pi * 100.0 * i / 48000.0));
        }
    EXPECT_NEAR(LayerFit::rmsDB(square), 0.0, 1e-6);
    EXPECT_NEAR(LayerFit::rmsDB(sine), -3.0103, 1e-3);
    EXPECT_EQ(LayerFit::rmsDB(silence(2, 24000)), -200.0);
}

TEST(LayerFit, LagTable)
{
    const auto target = AnalysisSignals::noise(2, 24000, 3);
    const int offset = 500;
    // Stems in channels 2 and 3: the target placed at stem sample offset + late, optionally negated.
    auto stemOf = [&](int late, float sign)
    {
        juce::AudioBuffer<float> stems = silence(4, 24000);
        for (int c = 0; c < 2; ++c)
            for (int t = 0; t + offset + late < 24000; ++t)
                stems.setSample(2 + c, t + offset + late, sign * target.getSample(c, t));
        return stems;
    };
    const struct
    {
        int late;
        float sign;
        int us;
        bool invert;
    } cases[] { { 0, 1, 0, false },      { 0, -1, 0, true },    { 3, 1, -62, false },
                { 9, 1, -188, false },   { -9, 1, 188, false }, { 96, 1, -2000, false },
                { -96, -1, 2000, true }, { 1, 1, -21, false },  { 5, 1, -104, false } };
    for (const auto& c : cases)
    {
        const auto [us, invert] = LayerFit::lag(stemOf(c.late, c.sign), 2, target, offset);
        EXPECT_EQ(us, c.us) << "late " << c.late;
        EXPECT_EQ(invert, c.invert) << "late " << c.late;
    }
    // A stem 150 samples late is out of reach: whatever wins lies within 96 samples.
    const auto [far, farInvert] = LayerFit::lag(stemOf(150, 1), 2, target, offset);
    EXPECT_LE(std::abs(far), 2000);
    // A silent stem: every |C| is 0 and the first lag wins, without the polarity flag.
    EXPECT_EQ(LayerFit::lag(silence(2, 24000), 0, target, offset), std::make_pair(-2000, false));
}

TEST(LayerFit, LagWithALateOnsetScoresEmptyOverlapsAsZero)
{
    // Onset 23999: every lag below 0 has no overlap at all. The only product is the target's sample 0
    // against the stem's last sample, at lag 0, negative.
    juce::AudioBuffer<float> target = silence(2, 24000), stem = silence(2, 24000);
    target.setSample(0, 0, 1.0f);
    target.setSample(1, 0, 1.0f);
    stem.setSample(0, 23999, -0.5f);
    stem.setSample(1, 23999, -0.5f);
    EXPECT_EQ(LayerFit::lag(stem, 0, target, 23999), std::make_pair(0, true));

    // Onsets beyond the buffer either way leave every overlap empty.
    const auto noise = AnalysisSignals::noise(2, 24000, 5);
    for (int offset : { 24097, 30000, -24097, -30000 })
        EXPECT_EQ(LayerFit::lag(noise, 0, noise, offset), std::make_pair(-2000, false)) << offset;
}

TEST(LayerFit, SuggestWeightsPerBlock)
{
    // All of the stem's energy in one 10 ms block i: the node shares of that block.
    const struct
    {
        int block;
        float weights[8];
    } cases[] {
        { 0, { 0.375f, 0.625f } },
        { 1, { 0, 0.5625f, 0.4375f } },
        { 2, { 0, 0, 30.0f / 31.0f, 1.0f / 31.0f } },
        { 5, { 0, 0, 0, 1 } },
        { 8, { 0, 0, 0, 25.0f / 55.0f, 30.0f / 55.0f } },
        { 11, { 0, 0, 0, 0, 85.0f / 90.0f, 5.0f / 90.0f } },
        { 25, { 0, 0, 0, 0, 0, 65.0f / 120.0f, 55.0f / 120.0f } },
        { 40, { 0, 0, 0, 0, 0, 0, 0.46875f, 0.53125f } },
        { 49, { 0, 0, 0, 0, 0, 0, 0, 1 } },
    };
    const auto target = flatEnvelope(0.2f), current = flatEnvelope(0.1f);
    const float g = 20.0f * std::log10(0.202f / 0.102f);
    for (const auto& c : cases)
    {
        juce::AudioBuffer<float> stems = silence(2, 24000);
        for (int i = 0; i < 480; ++i)
            stems.setSample(1, 480 * c.block + i, 0.3f);
        const LayerFit::Suggestion s = LayerFit::suggest(stems, 0, 0, target, current);
        EXPECT_NEAR(s.gainDb, g, 1e-4) << "block " << c.block;
        float sum = 0.0f;
        for (int j = 0; j < 8; ++j)
        {
            EXPECT_NEAR(s.weights[j], c.weights[j], 1e-6) << "block " << c.block << " node " << j;
            // A node's value is pulled toward 0 dB by 0.0003 of the layer's energy.
            EXPECT_NEAR(s.nodes[j], g * c.weights[j] / (c.weights[j] + 0.0003f), 1e-4);
            sum += s.weights[j];
        }
        EXPECT_NEAR(sum, 1.0f, 1e-6);
    }
}

TEST(LayerFit, SuggestLimitsAndEdges)
{
    const auto stems = AnalysisSignals::noise(4, 24000, 9);
    // Envelopes that agree give nothing to change, whatever the stem.
    const LayerFit::Suggestion same = LayerFit::suggest(stems, 2, 100, flatEnvelope(0.3f), flatEnvelope(0.3f));
    EXPECT_EQ(same.gainDb, 0.0f);
    for (float n : same.nodes)
        EXPECT_EQ(n, 0.0f);

    // The difference is limited to -20 ... 12 dB.
    EXPECT_NEAR(LayerFit::suggest(stems, 2, 0, flatEnvelope(1.0f), flatEnvelope(0.0f)).gainDb, 12.0f, 1e-5);
    EXPECT_NEAR(LayerFit::suggest(stems, 2, 0, flatEnvelope(0.0f), flatEnvelope(1.0f)).gainDb, -20.0f, 1e-5);

    // Onset 23600: block 0 only, 400 samples long; the louder target of block 1 is never read.
    std::vector<float> target = flatEnvelope(0.1f), current = flatEnvelope(0.1f);
    target[0] = 0.2f;
    target[1] = 0.9f;
    const LayerFit::Suggestion late = LayerFit::suggest(stems, 0, 23600, target, current);
    EXPECT_NEAR(late.gainDb, 20.0f * std::log10(0.202f / 0.102f), 1e-4);
    EXPECT_NEAR(late.weights[0], 0.375f, 1e-6);
    EXPECT_NEAR(late.weights[1], 0.625f, 1e-6);

    // Past the buffer, a silent stem or a fingerprint without its fifty values: all zero.
    for (const LayerFit::Suggestion& s :
         { LayerFit::suggest(stems, 0, 24000, target, current),
           LayerFit::suggest(silence(2, 24000), 0, 0, target, current), LayerFit::suggest(stems, 0, 0, {}, current) })
    {
        EXPECT_EQ(s.gainDb, 0.0f);
        for (int j = 0; j < 8; ++j)
        {
            EXPECT_EQ(s.nodes[j], 0.0f);
            EXPECT_EQ(s.weights[j], 0.0f);
        }
    }
}

TEST(LayerFit, MatchTrim)
{
    const struct
    {
        double target, current;
        float peak, trim;
    } cases[] {
        { -10, -12, 0.9f, 0.665f },        // limited by the headroom below -0.25 dBFS
        { -10, -12, 0.1f, 2.0f },          // the whole way
        { 20, 0, 0.0f, 9.0f },             // no peak: about 180 dB of headroom, at most 9 dB
        { -12.0004, -12, 0.5f, 0.0f },     // less than 0.0009 dB
        { -40, 0, 0.5f, -18.0f },          // at most 18 dB down
        { -12.0, -12.3456, 0.5f, 0.346f }, // 345.6 rounds to 346
        { 0.0125, 0, 0.5f, 0.013f },       // 12.5 rounds away from zero to 13
        { 0, -10, 1.0f, 0.0f },            // no headroom: the trim would move the level away
    };
    for (const auto& c : cases)
        EXPECT_NEAR(LayerFit::matchTrim(c.target, c.current, c.peak), c.trim, 1e-6)
            << c.target << " " << c.current << " " << c.peak;
}
