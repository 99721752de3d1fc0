// The body pitch detector: steady sines across its range, a glide, silence, a single loud window, and the
// choice of the louder channel of a pair.
#include "analysis/BodyPitch.h"
#include "support/AnalysisSignals.h"

#include <gtest/gtest.h>

#include <cmath>

namespace
{
constexpr double twoPi = 6.283185307179586476925286766559;

BodyPitch analysed(const juce::AudioBuffer<float>& b, int channel = 0)
{
    BodyPitch p {};
    p.analyse(b, channel);
    return p;
}
}

TEST(BodyPitch, SteadySinesReadTheirPitch)
{
    for (double hz : { 40.0, 55.0, 110.0, 30.0, 180.0 })
    {
        const BodyPitch p = analysed(AnalysisSignals::sine(24000, hz, 0.5f));
        EXPECT_NEAR(p.pitch, hz, 0.01 * hz) << hz;
        EXPECT_GT(p.confidence, 0.97) << hz;
        EXPECT_LE(p.confidence, 1.0) << hz;
        for (const BodyPitch::Window& w : p.windows)
        {
            EXPECT_NEAR(w.frequency, hz, 0.02 * hz) << hz;
            EXPECT_GT(w.clarity, 0.9) << hz;
            EXPECT_GT(w.energy, 0.0) << hz;
        }
    }
}

TEST(BodyPitch, NoPitchWithoutAClearSteadyPeriod)
{
    juce::AudioBuffer<float> silence(2, 24000);
    silence.clear();
    BodyPitch p = analysed(silence);
    EXPECT_EQ(p.pitch, 0.0);
    EXPECT_EQ(p.confidence, 0.0);
    for (const BodyPitch::Window& w : p.windows)
    {
        EXPECT_EQ(w.frequency, 0.0);
        EXPECT_EQ(w.clarity, 0.0);
        EXPECT_EQ(w.energy, 0.0);
    }

    // Sound only in the last 30 ms, which only the last window reaches: one window takes part.
    juce::AudioBuffer<float> single(2, 24000);
    single.clear();
    for (int i = 22560; i < 24000; ++i)
    {
        const float v = (float) (0.5 * std::sin(twoPi * 110.0 * i / 48000.0));
        single.setSample(0, i, v);
        single.setSample(1, i, v);
    }
    p = analysed(single);
    for (int w = 0; w < 15; ++w)
        EXPECT_EQ(p.windows[w].energy, 0.0) << w;
    EXPECT_EQ(p.pitch, 0.0);
    EXPECT_EQ(p.confidence, 0.0);

    // A glide from 120 Hz down to 50 Hz: spread over many clusters, the confidence falls.
    juce::AudioBuffer<float> glide(2, 24000);
    double phase = 0.0;
    for (int i = 0; i < 24000; ++i)
    {
        phase += twoPi * (120.0 - 70.0 * i / 24000.0) / 48000.0;
        glide.setSample(0, i, (float) (0.5 * std::sin(phase)));
        glide.setSample(1, i, (float) (0.5 * std::sin(phase)));
    }
    p = analysed(glide);
    EXPECT_LT(p.confidence, 0.8);
    if (p.pitch > 0.0)
    {
        EXPECT_GT(p.pitch, 50.0);
        EXPECT_LT(p.pitch, 120.0);
    }
}

TEST(BodyPitch, ReadsTheLouderChannelOfThePair)
{
    // Left: a quiet 110 Hz tone; right: a louder 55 Hz tone.
    juce::AudioBuffer<float> b(4, 24000);
    b.clear();
    for (int i = 0; i < 24000; ++i)
    {
        b.setSample(2, i, (float) (0.1 * std::sin(twoPi * 110.0 * i / 48000.0)));
        b.setSample(3, i, (float) (0.5 * std::sin(twoPi * 55.0 * i / 48000.0)));
    }
    const BodyPitch right = analysed(b, 2);
    EXPECT_NEAR(right.pitch, 55.0, 0.55);

    juce::AudioBuffer<float> swapped(4, 24000);
    swapped.clear();
    swapped.copyFrom(0, 0, b, 3, 0, 24000);
    swapped.copyFrom(1, 0, b, 2, 0, 24000);
    const BodyPitch left = analysed(swapped, 0);
    EXPECT_EQ(left.pitch, right.pitch);
    EXPECT_EQ(left.confidence, right.confidence);
}
