// The sinc table the rack-input path reads layers with, the kit headroom derived from it, and the
// editor's palette constants set up with it.
#include "core/RackSinc.h"
#include "core/RackInput.h"
#include "editor/Palette.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

TEST(RackSinc, EveryPhaseSumsToOne)
{
    for (int i = 0; i <= 2048; ++i)
    {
        double sum = 0.0;
        for (int k = 0; k < 8; ++k)
            sum += rackSinc[i][k];
        ASSERT_NEAR(sum, 1.0, 1e-6) << "phase " << i;
    }
}

TEST(RackSinc, EndAndMiddlePhases)
{
    for (int k = 0; k < 8; ++k)
    {
        EXPECT_NEAR(rackSinc[0][k], k == 3 ? 1.0f : 0.0f, 1e-6f) << k;
        EXPECT_NEAR(rackSinc[2048][k], k == 4 ? 1.0f : 0.0f, 1e-6f) << k;
        EXPECT_EQ(rackSinc[1024][k], rackSinc[1024][7 - k]) << k;
    }
    const float expected[4] { -0.0013296f, 0.0218968f, -0.1176495f, 0.5970823f };
    for (int k = 0; k < 4; ++k)
        EXPECT_NEAR(rackSinc[1024][k], expected[k], 5e-7f) << k;
    // Phases mirror each other around the middle: phase i read backwards is phase 2048 - i.
    for (int i : { 1, 100, 777, 2000 })
        for (int k = 0; k < 8; ++k)
            EXPECT_NEAR(rackSinc[i][k], rackSinc[2048 - i][7 - k], 1e-7f);
}

TEST(RackSinc, ReadsBetweenFrames)
{
    // A ramp: left = frame index, right = minus twice it.
    std::vector<float> frames;
    for (int i = 0; i < 32; ++i)
    {
        frames.push_back((float) i);
        frames.push_back(-2.0f * i);
    }
    auto expected = [&](double p, int channel)
    {
        const double e = std::floor(p);
        const int phase = (int) std::nearbyint((p - e) * 2048);
        float sum = 0.0f;
        for (int k = 0; k < 8; ++k)
        {
            const int i = juce::jlimit(0, 31, (int) e - 3 + k);
            sum += rackSinc[phase][k] * frames[(size_t) (2 * i + channel)];
        }
        return sum;
    };
    for (double p : { 0.0, 0.25, 1.5, 10.0, 10.3, 15.999, 29.5, 31.0, 31.7, 40.0 })
    {
        float l, r;
        RackSinc::read(frames.data(), 32, p, l, r);
        EXPECT_EQ(l, expected(p, 0)) << p;
        EXPECT_EQ(r, expected(p, 1)) << p;
    }
    // Away from the ends the kernel follows a ramp closely; at an integer position it returns the frame.
    float l, r;
    RackSinc::read(frames.data(), 32, 12.5, l, r);
    EXPECT_NEAR(l, 12.5f, 0.02f);
    EXPECT_NEAR(r, -25.0f, 0.04f);
    RackSinc::read(frames.data(), 32, 20.0, l, r);
    EXPECT_NEAR(l, 20.0f, 1e-4f);
    // At 0 the four taps before the frame all read frame 0; past the end the last frame repeats.
    RackSinc::read(frames.data(), 32, 0.0, l, r);
    EXPECT_NEAR(l, 0.0f, 1e-4f);
    RackSinc::read(frames.data(), 32, 35.0, l, r);
    EXPECT_NEAR(l, 31.0f, 1e-4f);
    // A fraction that rounds up to a whole frame reads phase 2048 of the same frame: frame E + 1.
    RackSinc::read(frames.data(), 32, 7.99999, l, r);
    EXPECT_NEAR(l, 8.0f, 1e-4f);
}

namespace
{
// A kit whose layers point into buffers the test keeps.
struct TestKit
{
    Kit kit;
    std::vector<std::vector<float>> data;

    // Adds a layer of constant level at 16 kHz, so that the mixdown reads whole frames.
    Layer& add(int slot, float level, int frames = 16000, double rate = 16000.0)
    {
        data.emplace_back((size_t) frames * 2, level);
        Layer& l = kit.layers[(size_t) slot];
        l.name = "L";
        l.data = data.back().data();
        l.frames = frames;
        l.rate = rate;
        l.tailEnd = frames;
        l.soundEnd = frames;
        return l;
    }
};
}

TEST(KitHeadroom, ValuesOnFixtures)
{
    {
        TestKit t;
        t.add(0, 0.5f);
        EXPECT_NEAR(RackInput::headroom(t.kit), 2.2086957f, 1e-5f); // v = 0.5
    }
    {
        TestKit t;
        t.add(0, 0.25f);
        t.add(5, 0.25f);
        EXPECT_NEAR(RackInput::headroom(t.kit), 2.2086957f, 1e-5f); // two layers add up
    }
    {
        TestKit t;
        t.add(0, 0.05f); // v below 1/12: the largest result
        EXPECT_NEAR(RackInput::headroom(t.kit), 13.252173f, 1e-4f);
    }
    {
        TestKit t;
        t.add(0, 0.5f).gainDb = -6.0206f; // half the level
        EXPECT_NEAR(RackInput::headroom(t.kit), 4.4173913f, 1e-4f);
    }
    {
        TestKit t;
        t.add(0, 0.5f);
        t.add(1, 0.5f).phase = 1.0f; // the inverted copy cancels the first
        t.kit.levelTrim = 0.8f;
        EXPECT_EQ(RackInput::headroom(t.kit), 0.8f);
    }
    {
        TestKit t;
        t.add(0, 0.5f).gainDb = -100.0f; // -100 dB is silence
        t.kit.levelTrim = 1.2f;
        EXPECT_EQ(RackInput::headroom(t.kit), 1.2f);
    }
}

TEST(KitHeadroom, SilentKitsKeepTheirLevelTrim)
{
    struct Case
    {
        const char* what;
        std::function<void(TestKit&)> build;
    };
    const std::vector<Case> cases {
        { "no layers", [](TestKit&) {} },
        { "all muted",
          [](TestKit& t)
          {
              t.add(0, 0.5f).mute = 1.0f;
              t.add(1, 0.5f).mute = 0.5f;
          } },
        { "silent frames", [](TestKit& t) { t.add(0, 0.0f); } },
        { "soloed but muted slot: no slot takes part",
          [](TestKit& t)
          {
              Layer& s = t.add(0, 0.5f);
              s.solo = 1.0f;
              s.mute = 1.0f;
              t.add(1, 0.5f);
          } },
        { "shifted past the half second", [](TestKit& t) { t.add(0, 0.5f).shiftMs = 600.0f; } },
        { "ends before its tail end fade", [](TestKit& t) { t.add(0, 0.5f).tailEnd = 0.0; } },
    };
    for (const Case& c : cases)
    {
        TestKit t;
        c.build(t);
        t.kit.levelTrim = 0.77f;
        EXPECT_EQ(RackInput::headroom(t.kit), 0.77f) << c.what;
    }
}

TEST(KitHeadroom, SoloPositionsAndFades)
{
    {
        TestKit t; // only the soloed slot counts
        t.add(0, 0.5f).solo = 1.0f;
        t.add(1, 0.5f);
        EXPECT_NEAR(RackInput::headroom(t.kit), 2.2086957f, 1e-5f);
    }
    {
        TestKit t; // a later start fraction, 48 kHz frames read every third frame: still level 0.5
        Layer& l = t.add(0, 0.5f, 48000, 48000.0);
        l.startFraction = 0.25f;
        EXPECT_NEAR(RackInput::headroom(t.kit), 2.2086957f, 1e-5f);
    }
    {
        // A layer that stops after 100 frames: the loud part is less than the top 2 percent of the values,
        // so the percentile falls into the silence that follows and the trim stays.
        TestKit t;
        t.add(0, 0.5f, 100);
        t.kit.levelTrim = 0.9f;
        EXPECT_EQ(RackInput::headroom(t.kit), 0.9f);
    }
    {
        // The end fraction stops the layer short as well.
        TestKit t;
        t.add(0, 0.5f).endFraction = 0.005f;
        t.kit.levelTrim = 0.9f;
        EXPECT_EQ(RackInput::headroom(t.kit), 0.9f);
    }
    {
        // Stopping after a fifth of the half second still leaves the percentile inside the loud part.
        TestKit t;
        t.add(0, 0.5f).endFraction = 0.1f;
        EXPECT_NEAR(RackInput::headroom(t.kit), 2.2086957f, 1e-5f);
    }
    {
        // A shift delays the layer: 0.3 s of level 0.5 remain, enough for the percentile.
        TestKit t;
        t.add(0, 0.5f).shiftMs = 200.0f;
        EXPECT_NEAR(RackInput::headroom(t.kit), 2.2086957f, 1e-5f);
    }
}

TEST(Palette, Colours)
{
    EXPECT_EQ(zazodur::bg.getARGB(), 0xff101218u);
    EXPECT_EQ(zazodur::card.getARGB(), 0xff191c24u);
    EXPECT_EQ(zazodur::cell.getARGB(), 0xff222630u);
    EXPECT_EQ(zazodur::edge.getARGB(), 0xff323743u);
    EXPECT_EQ(zazodur::ink.getARGB(), 0xfff1f4f9u);
    EXPECT_EQ(zazodur::dim.getARGB(), 0xffa5aec0u);
    EXPECT_EQ(zazodur::mint.getARGB(), 0xff61e7c0u);
    EXPECT_EQ(zazodur::gold.getARGB(), 0xffffb674u);
    EXPECT_EQ(zazodur::purple.getARGB(), 0xffb39bffu);
}
