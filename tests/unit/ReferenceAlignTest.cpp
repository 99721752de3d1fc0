// Onset alignment (pre-roll, level, the reported length and the output length, refusals) and the guard
// resampler (output lengths, the 5 s cap, mono, 48 kHz untouched, the response to tones).
#include "analysis/ReferenceGuard.h"
#include "analysis/ReferenceMatch.h"
#include "support/AnalysisSignals.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace
{
constexpr double twoPi = 6.283185307179586476925286766559;

// Silence with loud samples (0.5 left, -0.25 right) from `from` to `to` exclusive.
juce::AudioBuffer<float> burst(int length, int from, int to)
{
    // A new JUCE buffer has unspecified contents, so it is cleared before the loud stretch is
    // written. The zeros outside that stretch are what the length checks rely on.
    juce::AudioBuffer<float> b(2, length);
    b.clear();
    for (int i = from; i < to; ++i)
    {
        b.setSample(0, i, 0.5f);
        b.setSample(1, i, -0.25f);
    }
    return b;
}

// Channel `ch` starts `ch` radians into the sine, so left and right differ and a mix-up of the two
// would show. ConvertsTonesAndRemovesWhatCannotBeKept adds the same offset to its expected values.
juce::AudioBuffer<float> tone(int length, double hz, double rate, int channels = 2)
{
    juce::AudioBuffer<float> b(channels, length);
    for (int ch = 0; ch < channels; ++ch)
        for (int i = 0; i < length; ++i)
            b.setSample(ch, i, (float) (0.5 * std::sin(twoPi * hz * i / rate + ch)));
    return b;
}
}

TEST(ReferenceAlign, PreRollAndLevel)
{
    // `start` is max(onset, 12) - 12, the source sample that becomes output sample 0, and
    // `onsetAfter` is onset - start. An onset at 5 has too little before it and stays at 5, while
    // one at 1000 gives start 988 and lands at 12.
    struct Case
    {
        int onset, start, onsetAfter;
    } cases[] = { { 0, 0, 0 }, { 5, 0, 5 }, { 12, 0, 12 }, { 13, 1, 12 }, { 1000, 988, 12 } };
    for (const Case& c : cases)
    {
        juce::AudioBuffer<float> b = AnalysisSignals::kick(30000, c.onset, 55.0, 0.4f);
        b.setSample(0, c.onset, 0.3f); // the onset, whatever the click's first sample
        // Copied after the onset sample is overwritten, since align() replaces `b` in place and
        // the comparison needs the input it was really given.
        const juce::AudioBuffer<float> original(b);
        ASSERT_TRUE(ReferenceMatch::align(b, nullptr, 24000)) << c.onset;
        ASSERT_EQ(b.getNumChannels(), 2);
        ASSERT_EQ(b.getNumSamples(), 24000);
        const float peak = original.getMagnitude(0, 30000);
        int onset = 0;
        // The peak is 1 after scaling, so 0.018 here is a fraction of the peak. Either channel may
        // reach it first.
        while (std::max(std::abs(b.getSample(0, onset)), std::abs(b.getSample(1, onset))) < 0.018f)
            ++onset;
        EXPECT_EQ(onset, c.onsetAfter) << c.onset;
        // The comparison is exact, so it multiplies by the reciprocal as written: dividing by
        // `peak` can round differently in the last bit.
        for (int i = 0; i < 24000; i += 997)
            EXPECT_EQ(b.getSample(1, i), original.getSample(1, c.start + i) * (1.0f / peak)) << c.onset;
        EXPECT_FLOAT_EQ(b.getMagnitude(0, 24000), 1.0f);
    }

    // Only channels 0 and 1 are kept; a louder third channel does not set the level.
    juce::AudioBuffer<float> three(3, 100);
    // The level comes from the 0.5 in channel 0, which becomes 1.0; had the 1.0 in channel 2
    // counted, it would have stayed 0.5. The onset also ignores channel 2: 50 - 12 = 38 is the
    // start, so sample 50 lands at 12.
    three.clear();
    three.setSample(0, 50, 0.5f);
    three.setSample(2, 10, 1.0f);
    ASSERT_TRUE(ReferenceMatch::align(three, nullptr, 200));
    EXPECT_EQ(three.getNumChannels(), 2);
    EXPECT_EQ(three.getNumSamples(), 200);
    EXPECT_EQ(three.getSample(0, 12), 1.0f);
}

TEST(ReferenceAlign, ReportedLengthAndOutputLength)
{
    // The rows agree with this sum: from the start of the pre-roll to `to`, in 48-sample
    // milliseconds rounded up, plus 4, held between 20 and 5000. For `to` = 769 that is 17 + 4 =
    // 21 ms, or 1008 samples. `minimum` raises only the sample count: the 300 ms row still reports
    // 300 but yields 24000 samples.
    struct Case
    {
        const char* what;
        int length, from, to, minimum;
        int lengthMs, samples;
    } cases[] = {
        { "10 ms click", 30000, 100, 580, 0, 20, 960 },
        { "span of 720 samples", 30000, 12, 720, 0, 20, 960 },
        { "span of 721 samples", 30000, 12, 721, 0, 16 + 4, 960 },
        { "span of 722 samples", 30000, 12, 722, 0, 16 + 4, 960 },
        { "span of 769 samples", 30000, 12, 769, 0, 17 + 4, 1008 },
        { "span of 48000 samples", 60000, 12, 48000, 0, 1004, 48192 },
        { "300 ms, minimum 24000", 30000, 12, 300 * 48 - 4 * 48, 24000, 300, 24000 },
        { "800 ms, minimum 24000", 50000, 12, 796 * 48, 24000, 800, 38400 },
        { "longer than 5 s", 300000, 12, 290000, 24000, 5000, 240000 },
        { "one loud sample", 1000, 500, 501, 0, 20, 960 },
        { "one sample in all", 1, 0, 1, 0, 20, 960 },
    };
    for (const Case& c : cases)
    {
        juce::AudioBuffer<float> b = burst(c.length, c.from, c.to);
        int lengthMs = -1;
        ASSERT_TRUE(ReferenceMatch::align(b, &lengthMs, c.minimum)) << c.what;
        EXPECT_EQ(lengthMs, c.lengthMs) << c.what;
        EXPECT_EQ(b.getNumSamples(), c.samples) << c.what;
        // JUCE buffer calls may skip work on a buffer flagged as cleared, so a flag left set would
        // make real audio count as silence later on.
        EXPECT_FALSE(b.hasBeenCleared()) << c.what;
        // The copied stretch and zeros after it.
        const int start = std::max(c.from, 12) - 12;
        const int copied = std::min(c.length - start, c.samples);
        // One gain serves both channels and keeps their balance and sign: the peak of 0.5 becomes
        // 1, and -0.25 becomes -0.5.
        EXPECT_EQ(b.getSample(0, std::min(c.from, 12)), 1.0f) << c.what;
        EXPECT_EQ(b.getSample(1, std::min(c.from, 12)), -0.5f) << c.what;
        // Reached only where the source ends before the output does: "one loud sample" copies 1000
        // - 488 = 512 of 960 samples, and "one sample in all" copies 1 of 960.
        if (copied < c.samples)
            EXPECT_EQ(b.getSample(0, c.samples - 1), 0.0f) << c.what;
    }

    // Nothing copied: an empty result flagged as cleared.
    juce::AudioBuffer<float> b = burst(100, 50, 60);
    // Without a length pointer the output size follows the minimum alone. A minimum of 0 gave 960
    // samples in the rows above, where a pointer was passed, and gives none here.
    ASSERT_TRUE(ReferenceMatch::align(b, nullptr, 0));
    EXPECT_EQ(b.getNumSamples(), 0);
    EXPECT_TRUE(b.hasBeenCleared());
}

TEST(ReferenceAlign, RefusesUnusableBuffers)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // Each row starts from a sine of amplitude 0.5 * gain and then overwrites one sample, unless
    // `channel` is -1. A gain of 1.9e-6 keeps the peak at or below 0.95e-6, just under the limit
    // the row names.
    struct Case
    {
        const char* what;
        int channel, index;
        float value;
        float gain;
        int channels, length;
    } cases[] = {
        { "NaN in channel 1 only", 1, 40, nan, 1.0f, 2, 100 },
        { "NaN in channel 0", 0, 99, nan, 1.0f, 2, 100 },
        { "infinity in channel 1", 1, 0, inf, 1.0f, 2, 100 },
        { "minus infinity in channel 0", 0, 3, -inf, 1.0f, 2, 100 },
        { "silent", 0, 0, 0.0f, 0.0f, 2, 100 },
        { "peak below 1e-6", 0, 0, 0.0f, 1.9e-6f, 2, 100 },
        { "no samples", -1, 0, 0.0f, 1.0f, 2, 0 },
        { "one channel", -1, 0, 0.0f, 1.0f, 1, 100 },
    };
    for (const Case& c : cases)
    {
        juce::AudioBuffer<float> b(c.channels, c.length);
        b.clear();
        for (int ch = 0; ch < c.channels; ++ch)
            for (int i = 0; i < c.length; ++i)
                b.setSample(ch, i, 0.5f * c.gain * std::sin(0.1f * i));
        if (c.channel >= 0)
            b.setSample(c.channel, c.index, c.value);
        const juce::AudioBuffer<float> before(b);
        // 77 is an arbitrary mark: a refusal has to leave the caller's length alone as well as the
        // buffer's size and samples.
        int lengthMs = 77;
        EXPECT_FALSE(ReferenceMatch::align(b, &lengthMs, 24000)) << c.what;
        EXPECT_EQ(lengthMs, 77) << c.what;
        ASSERT_EQ(b.getNumSamples(), c.length) << c.what;
        ASSERT_EQ(b.getNumChannels(), c.channels) << c.what;
        for (int ch = 0; ch < c.channels; ++ch)
            for (int i = 0; i < c.length; ++i)
            {
                const float x = b.getSample(ch, i), y = before.getSample(ch, i);
                // NaN does not equal itself, so an untouched NaN sample passes only through the
                // second test.
                EXPECT_TRUE(x == y || (std::isnan(x) && std::isnan(y))) << c.what;
            }
    }
}

TEST(ReferenceGuard, OutputLengths)
{
    // The expected counts are length * 48000 / rate rounded up, at most 240000. One sample at
    // 22.05 kHz gives 2.18, hence 3, and 6 s at 44.1 kHz would give 288000 but stops at the cap.
    struct Case
    {
        const char* what;
        double rate;
        int length, channels, expected;
    } cases[] = {
        { "96 kHz, 1 s", 96000.0, 96000, 2, 48000 },
        { "44.1 kHz, 5 s", 44100.0, 220500, 2, 240000 },
        { "44.1 kHz, 6 s (capped)", 44100.0, 264600, 2, 240000 },
        { "96 kHz mono, 0.5 s", 96000.0, 48000, 1, 24000 },
        { "384 kHz, 0.1 s", 384000.0, 38400, 2, 4800 },
        { "22.05 kHz, one sample", 22050.0, 1, 2, 3 },
        { "44.1 kHz, no samples", 44100.0, 0, 2, 0 },
    };
    for (const Case& c : cases)
    {
        const juce::AudioBuffer<float> source = tone(c.length, 100.0, c.rate, c.channels);
        juce::AudioBuffer<float> out;
        ReferenceGuard::convert(source, c.channels, c.rate, out);
        EXPECT_EQ(out.getNumChannels(), 2) << c.what;
        EXPECT_EQ(out.getNumSamples(), c.expected) << c.what;
        if (c.expected > 0)
            EXPECT_FALSE(out.hasBeenCleared()) << c.what;
        // A mono source still gives two output channels, and they must be identical to the bit.
        if (c.channels == 1)
            for (int i = 0; i < out.getNumSamples(); ++i)
                ASSERT_EQ(out.getSample(0, i), out.getSample(1, i)) << c.what;
    }

    // A source at 48 kHz leaves the destination as it was.
    juce::AudioBuffer<float> out(3, 17);
    out.clear();
    out.setSample(2, 16, 0.25f);
    ReferenceGuard::convert(tone(4800, 100.0, 48000.0), 2, 48000.0, out);
    EXPECT_EQ(out.getNumChannels(), 3);
    EXPECT_EQ(out.getNumSamples(), 17);
    EXPECT_EQ(out.getSample(2, 16), 0.25f);
}

TEST(ReferenceGuard, ConvertsTonesAndRemovesWhatCannotBeKept)
{
    // `i0OfBeta` is a stored value of this Bessel function at 5.0, so the constant and the
    // function have to change together. At zero the function is exactly 1.
    EXPECT_NEAR(ReferenceGuard::besselI0(5.0), ReferenceGuard::i0OfBeta, 1e-9);
    EXPECT_EQ(ReferenceGuard::besselI0(0.0), 1.0);

    // The rows with level 0 hold tones above 24 kHz, the highest a 48 kHz signal can carry.
    // Unfiltered, 30 kHz would fold down to 18 kHz and 40 kHz to 8 kHz, at full strength.
    struct Case
    {
        double rate, hz;
        double level; // expected amplitude relative to the source's
        double tolerance;
    } cases[] = {
        { 44100.0, 1000.0, 1.0, 0.01 },  { 96000.0, 1000.0, 1.0, 0.01 },  { 22050.0, 5000.0, 1.0, 0.01 },
        { 96000.0, 30000.0, 0.0, 0.01 }, { 88200.0, 40000.0, 0.0, 0.01 },
    };
    for (const Case& c : cases)
    {
        const int length = (int) c.rate / 5;
        const juce::AudioBuffer<float> source = tone(length, c.hz, c.rate);
        juce::AudioBuffer<float> out;
        ReferenceGuard::convert(source, 2, c.rate, out);
        double worst = 0.0, largest = 0.0;
        // The first and last 200 output samples are left out, because near the ends the filter has
        // source samples on one side only.
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 200; i < out.getNumSamples() - 200; ++i)
            {
                // The sine is evaluated at the output's own time, so this checks delay as well as
                // level. One sample of lag at 1 kHz shifts the phase by 0.13 rad, an error of up
                // to about 0.065 against a limit of 0.005.
                const double expected = 0.5 * c.level * std::sin(twoPi * c.hz * i / 48000.0 + ch);
                worst = std::max(worst, std::abs(out.getSample(ch, i) - expected));
                largest = std::max(largest, (double) std::abs(out.getSample(ch, i)));
            }
        EXPECT_LT(worst, 0.5 * c.tolerance) << c.rate << " Hz source, " << c.hz << " Hz tone";
        if (c.level == 0.0)
            EXPECT_LT(largest, 0.5 * c.tolerance);
    }
}
