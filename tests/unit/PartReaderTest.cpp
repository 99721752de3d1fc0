// Donor part readers: straight reads at ratio x stretch = 1, the end of a part, splice timing and the
// waveform-similarity search.
#include "engine/PartReader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

namespace
{
std::vector<float> noiseFrames(int frames, unsigned seed)
{
    std::mt19937 rng(seed);
    std::vector<float> d(2 * (size_t) frames);
    for (auto& v : d)
        v = (float) ((rng() % 20001) / 10000.0 - 1.0);
    return d;
}

// A stereo sine of a whole number of frames per period.
std::vector<float> sineFrames(int frames, int period)
{
    std::vector<float> d(2 * (size_t) frames);
    for (int i = 0; i < frames; ++i)
    {
        d[2 * (size_t) i] = (float) std::sin(2.0 * M_PI * i / period);
        d[2 * (size_t) i + 1] = 0.5f * d[2 * (size_t) i];
    }
    return d;
}
}

TEST(PartReader, RatioTimesStretchOneReadsStraightThrough)
{
    const int frames = 3000;
    const std::vector<float> d = noiseFrames(frames, 1);
    struct Case
    {
        int part;
        double ratio, stretch;
    };
    // Unit speed, and +12 st with stretch 0.5 (ratio x stretch = 1: every second frame).
    for (const Case c : { Case { 0, 1.0, 1.0 }, Case { 1, 1.0, 1.0 }, Case { 2, 1.0, 1.0 }, Case { 1, 2.0, 0.5 } })
    {
        SCOPED_TRACE(testing::Message() << "part " << c.part << " ratio " << c.ratio);
        PartReader r;
        r.setUp(d.data(), frames, c.part, 48000.0, c.ratio, c.stretch);
        EXPECT_TRUE(r.plain);
        const int length = (int) (frames * c.stretch);
        for (int i = 0; i < length; ++i)
        {
            r.read();
            const int j = (int) (i * c.ratio);
            // The Attack reader plays to its last frame; the others fade over their last 96 samples.
            const float e = c.part == 0 ? 1.0f : (float) std::min(std::max((length - i - 1) / 96.0, 0.0), 1.0);
            ASSERT_EQ(r.out[0], e * d[2 * (size_t) j]) << i;
            ASSERT_EQ(r.out[1], e * d[2 * (size_t) j + 1]) << i;
        }
        EXPECT_EQ(r.nextSplice, r.period); // never spliced
        r.read();
        EXPECT_EQ(r.out[0], 0.0f);
        EXPECT_EQ(r.out[1], 0.0f);
    }
}

TEST(PartReader, EndsAfterFramesTimesStretchOfOutputTime)
{
    const int frames = 4000;
    const std::vector<float> d = sineFrames(frames, 97);
    for (const double fs : { 48000.0, 96000.0, 44100.0 })
        for (const double stretch : { 1.0, 1.5, 0.5 })
        {
            SCOPED_TRACE(testing::Message() << fs << " Hz, stretch " << stretch);
            PartReader r;
            r.setUp(d.data(), frames, 2, fs, 1.0, stretch);
            // Output time runs at 48000 / fs per sample: the part ends once frames x stretch have passed.
            const int samples = (int) std::ceil(frames * stretch * fs / 48000.0);
            int lastSound = -1;
            for (int i = 0; i < samples + 500; ++i)
            {
                r.read();
                if (r.out[0] != 0.0f)
                    lastSound = i;
                if (i >= samples)
                    ASSERT_EQ(r.out[0], 0.0f) << i;
            }
            EXPECT_GT(lastSound, samples - 120);
            const double ended = r.elapsed; // nothing advances after the end
            r.read();
            EXPECT_EQ(r.elapsed, ended);
            EXPECT_GE(ended, frames * stretch);
            EXPECT_LT(ended - r.step, frames * stretch);
        }
}

TEST(PartReader, SpliceTimingFollowsThePitch)
{
    const std::vector<float> d = noiseFrames(1000, 2);
    struct Case
    {
        int part;
        double ratio, period, fade, radius;
    };
    const Case cases[] { { 0, 1.0, 225, 104, 76 },
                         { 1, 1.0, 850, 360, 450 },
                         { 2, 1.0, 1440, 680, 720 },
                         { 1, 0.5, 850, 360, 450 },
                         { 2, 2.0, 1440 / 1.4, 680 / 1.4, 720 },
                         { 0, 4.0, 225 / 2.8, 104 / 2.8, 76 } };
    for (const Case& c : cases)
    {
        PartReader r;
        r.setUp(d.data(), 1000, c.part, 96000.0, c.ratio, 1.0);
        EXPECT_DOUBLE_EQ(r.period, c.period);
        EXPECT_DOUBLE_EQ(r.fade, c.fade);
        EXPECT_DOUBLE_EQ(r.nextSplice, c.period);
        EXPECT_EQ(r.radius, c.radius);
        EXPECT_DOUBLE_EQ(r.step, 0.5);
        EXPECT_DOUBLE_EQ(r.increment, 0.5 * c.ratio);
        EXPECT_EQ(r.plain, c.ratio == 1.0);
    }
}

TEST(PartReader, SplicesLandInPhaseWithTheOutgoingSegment)
{
    // A sine of 100 frames a period stretched by 1.7: every splice jumps back by whole periods, close to
    // the nominal position, and the crossfade keeps the sine (until the outgoing position comes closer to
    // the part's end than the splice window, where the nominal position is taken unsearched).
    const int period = 100, frames = 20000;
    const std::vector<float> d = sineFrames(frames, period);
    PartReader r;
    r.setUp(d.data(), frames, 1, 48000.0, 1.0, 1.7);
    ASSERT_FALSE(r.plain);
    int splices = 0;
    double worst = 0.0;
    const int searched = 33000; // the splice at 33150 reads from 19750, past 20000 - 360 - 2
    for (int i = 0; i < searched; ++i)
    {
        const double before = r.nextSplice;
        const double outgoing = r.position; // where the outgoing segment is read at this sample
        r.read();
        if (r.nextSplice != before)
        {
            ++splices;
            const double jump = (r.position - r.increment) - outgoing;
            const double cycles = jump / period;
            EXPECT_NEAR(cycles, std::round(cycles), 0.02) << "splice at " << i;
            const double nominal = r.elapsed / r.stretch; // after the read
            EXPECT_LT(std::fabs(r.position - nominal), r.radius + 1.0);
        }
        // The output follows one sine of the part's period (its phase set by the read position).
        const double want = std::sin(2.0 * M_PI * (r.position - r.increment) / period);
        if (i > 10)
            worst = std::max(worst, std::fabs(r.out[0] - want));
    }
    EXPECT_EQ(splices, (searched - 1) / 850);
    EXPECT_LT(worst, 0.01);
}

TEST(PartReader, ShortPartsSpliceToTheNominalPosition)
{
    // A part no longer than the splice window plus two frames takes the nominal position, unsearched.
    const std::vector<float> d = noiseFrames(50, 3);
    PartReader r;
    r.setUp(d.data(), 50, 0, 48000.0, 1.0, 8.0);
    r.elapsed = 300.0;
    r.position = 7.25;
    r.splice();
    EXPECT_EQ(r.previous, 7.25);
    EXPECT_DOUBLE_EQ(r.position, 300.0 / 8.0);
}
