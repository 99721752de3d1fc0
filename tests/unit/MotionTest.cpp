// Beat sync and the drawn pitch envelope: beat lengths from tempo, division, rhythm and gap with their
// limits and rounding, the fade before the beat cut, the envelope's point times, and reading the envelope
// while another thread moves its parameters.
#include "engine/Motion.h"
#include "engine/PitchAhead.h"
#include "tests/support/UnitParams.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace
{
struct MotionFixture
{
    UnitParams params;
    Motion motion;
    MotionFixture() { params.add(motion); }
};
}

TEST(Motion, BeatLengthTable)
{
    struct Case
    {
        const char* what;
        float bpm;
        int division;
        int rhythm;
        float gap;
        double hostTempo;
        bool manual;
        double rate;
        int samples;
    };
    const Case cases[] {
        // 4 x 0.25 x 60000 / 185 = 324.3243 ms
        { "defaults", 185, 2, 0, 0, 0, false, 48000, 15568 },
        { "triplet at 120", 120, 2, 1, 0, 0, false, 48000, 16000 },    // 333.333 ms
        { "dotted at 120", 120, 2, 2, 0, 0, false, 48000, 36000 },     // 750 ms
        { "whole note at 30", 30, 3, 0, 0, 0, false, 48000, 192000 },  // 4000 ms
        { "sixteenth at 400", 400, 0, 0, 0, 0, false, 44100, 1654 },   // 37.5 ms = 1653.75
        { "gap", 400, 0, 0, 12.5f, 0, false, 48000, 1200 },            // 37.5 - 12.5 ms
        { "gap above the beat", 400, 0, 0, 80, 0, false, 48000, 240 }, // 5 ms minimum
        { "host tempo", 185, 2, 0, 0, 100, false, 48000, 28800 },      // 600 ms
        { "manual over the host", 185, 2, 0, 0, 100, true, 48000, 15568 },
        { "host at 1000", 185, 0, 0, 20, 1000, false, 48000, 240 }, // 15 - 20 ms: the minimum
        { "host at 1 BPM", 185, 3, 2, 0, 1, false, 48000, 768000 }, // 180 s: the 16000 ms maximum
        // Halves go to the even neighbour: 62.5 ms is 62.5, 187.5 and 312.5 samples at these rates.
        { "half down", 240, 0, 0, 0, 0, false, 1000, 62 },
        { "half up", 240, 0, 0, 0, 0, false, 3000, 188 },
        { "half down again", 240, 0, 0, 0, 0, false, 5000, 312 },
    };
    for (const Case& c : cases)
    {
        MotionFixture f;
        f.params.set("Beat sync", 1);
        f.params.set("Beat BPM", c.bpm);
        f.params.set("Beat division", (float) c.division);
        f.params.set("Beat rhythm", (float) c.rhythm);
        f.params.set("Beat gap ms", c.gap);
        f.params.set("Beat manual", c.manual ? 1.0f : 0.0f);
        f.motion.hostTempo.store(c.hostTempo);
        f.motion.start(c.rate);
        EXPECT_EQ(f.motion.beatLength, c.samples) << c.what;
    }

    MotionFixture off;
    off.params.set("Beat BPM", 120);
    off.motion.start(48000);
    EXPECT_EQ(off.motion.beatLength, 0) << "beat sync off";
}

TEST(Motion, FadeBeforeTheBeatCut)
{
    struct Case
    {
        const char* what;
        bool sync;
        bool shortest; // the 5 ms beat: 400 BPM, sixteenths, an 80 ms gap
        float fadeMs;
        double rate;
        int beatLength;
        int beatFade;
    };
    const Case cases[] {
        { "default 8 ms", true, false, 8, 48000, 15568, 384 },
        { "capped by a beat of 100 samples", true, true, 80, 20000, 100, 100 },
        { "a beat of one sample", true, true, 80, 200, 1, 1 },
        { "no beat sync", false, false, 8, 48000, 0, 1 },
        { "2.5 samples round to even", true, false, 2.5f, 1000, 324, 2 },
        { "7.5 samples round to even", true, false, 2.5f, 3000, 973, 8 },
    };
    for (const Case& c : cases)
    {
        MotionFixture f;
        f.params.set("Beat sync", c.sync ? 1.0f : 0.0f);
        f.params.set("Beat fade ms", c.fadeMs);
        if (c.shortest)
        {
            f.params.set("Beat BPM", 400);
            f.params.set("Beat division", 0);
            f.params.set("Beat gap ms", 80);
        }
        f.motion.start(c.rate);
        EXPECT_EQ(f.motion.beatLength, c.beatLength) << c.what;
        EXPECT_EQ(f.motion.beatFade, c.beatFade) << c.what;
    }
}

TEST(Motion, EnvelopePointTimes)
{
    struct Case
    {
        const char* what;
        float times[5]; // "Env time 2" .. "Env time 6"
        double percent[5];
    };
    const Case cases[] {
        { "defaults", { 8, 20, 36, 55, 76 }, { 8, 20, 36, 55, 76 } },
        { "first two at 0", { 0, 0, 36, 55, 76 }, { 0.5, 1, 36, 55, 76 } },
        { "last at 100", { 8, 20, 36, 55, 100 }, { 8, 20, 36, 55, 99.5 } },
        { "all at 100", { 100, 100, 100, 100, 100 }, { 97.5, 98, 98.5, 99, 99.5 } },
        { "out of order", { 50, 10, 60, 60, 20 }, { 50, 50.5, 60, 60.5, 61 } },
    };
    for (const Case& c : cases)
    {
        MotionFixture f;
        f.params.set("Env length ms", 200);
        for (int k = 0; k < 5; ++k)
            f.params.set("Env time " + juce::String(k + 2), c.times[k]);
        const Motion::Envelope e = f.motion.read();
        EXPECT_EQ(e.times[0], 0.0) << c.what;
        for (int k = 0; k < 5; ++k)
            EXPECT_NEAR(e.times[k + 1], 2.0 * c.percent[k], 1e-4) << c.what << ", point " << k + 2;
        EXPECT_EQ(e.times[6], 200.0) << c.what;
        EXPECT_EQ(e.length, 200.0) << c.what;
    }
}

TEST(Motion, EnvelopeOfAHit)
{
    MotionFixture f;
    f.params.set("Env length ms", 5);
    f.params.set("Env smooth", 0);
    const float pitches[7] { -24, 36, 3.5f, 0, -7, 12, 1 };
    for (int k = 0; k < 7; ++k)
        f.params.set("Env pitch " + juce::String(k + 1), pitches[k]);

    // Off: no envelope for the hit, whatever the parameters say.
    f.motion.start(48000);
    EXPECT_FALSE(f.motion.envOn);
    EXPECT_EQ(f.motion.envLayer, -1) << "\"Env layer\" 0 is every layer and the synthesiser";
    EXPECT_EQ(f.motion.envelope.length, 0.0);

    f.params.set("Env on", 1);
    f.params.set("Env layer", 3);
    f.motion.start(48000);
    EXPECT_TRUE(f.motion.envOn);
    EXPECT_EQ(f.motion.envLayer, 2) << "\"Env layer\" 3 is layer index 2";
    const Motion::Envelope& e = f.motion.envelope;
    EXPECT_EQ(e.length, 5.0);
    EXPECT_FALSE(e.smooth);
    for (int k = 0; k < 7; ++k)
        EXPECT_EQ(e.pitches[k], (double) pitches[k]) << k;
    EXPECT_NEAR(e.times[1], 0.4, 1e-6);

    // The hit keeps its envelope until the next note-on.
    f.params.set("Env pitch 1", 0);
    f.params.set("Env smooth", 1);
    EXPECT_EQ(f.motion.envelope.pitches[0], -24.0);
    f.motion.start(48000);
    EXPECT_EQ(f.motion.envelope.pitches[0], 0.0);
    EXPECT_TRUE(f.motion.envelope.smooth);
}

// The pitch ratios worked out ahead are the ones worked out at the sample: as the entries run ahead, when
// "Snap" or "Fall" move during the hit, and when the hit position jumps past them.
TEST(Motion, PitchRatiosAheadAreThoseOfTheSample)
{
    MotionFixture f;
    f.params.set("Env on", 1);
    f.params.set("Env length ms", 40);
    f.params.set("Env smooth", 1);
    f.motion.start(48000);
    PitchAhead ahead;
    float snap = 12.0f, fall = 20.0f;
    int restart = 0; // the entries start over from here and grow by one a sample up to their length
    for (int p = 0; p < 9000; ++p)
    {
        if (p == 1500)
            snap = -5.0f, restart = p;
        if (p == 3000)
            fall = 3.0f, restart = p;
        if (p == 4000)
            p = 5200, restart = p;
        const PitchAhead::Ratios taken = ahead.take(p, snap, fall, f.motion, 48000.0);
        const PitchAhead::Ratios now = PitchAhead::at(p, snap, fall, f.motion, 48000.0);
        ASSERT_EQ(taken.snap, now.snap) << p;
        ASSERT_EQ(taken.envelope, now.envelope) << p;
        ASSERT_EQ(ahead.reach(p), std::min(p - restart + 2, PitchAhead::length - 1)) << p;
        for (int j = 1; j <= ahead.reach(p); j += 97)
            ASSERT_EQ(ahead[p + j].envelope, PitchAhead::at(p + j, snap, fall, f.motion, 48000.0).envelope);
    }
}

// The editor reads the envelope on its own thread while the audio thread (or the host) moves the
// parameters: every read is a complete envelope with its times in order.
TEST(MotionConcurrency, ReadWhileParametersMove)
{
    MotionFixture f;
    std::atomic<bool> stop { false };
    std::thread writer(
        [&]
        {
            for (int i = 0; !stop.load(); ++i)
            {
                f.params.set("Env time " + juce::String(2 + i % 5), (float) ((i * 37) % 101));
                f.params.set("Env length ms", (float) (5 + (i * 13) % 496));
                f.motion.hostTempo.store(60.0 + i % 100);
                f.motion.start(48000);
            }
        });
    int bad = 0;
    for (int i = 0; i < 20000; ++i)
    {
        const Motion::Envelope e = f.motion.read();
        for (int k = 1; k < 7; ++k)
            if (!(e.times[k] > e.times[k - 1]) || e.times[k] > e.length)
                ++bad;
        (void) f.motion.hostTempo.load();
    }
    stop.store(true);
    writer.join();
    EXPECT_EQ(bad, 0);
}
