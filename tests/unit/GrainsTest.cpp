// Layer playback: the sample players' set-up outcomes, frame-exact reading at ratio 1 and stretch 1,
// reads of short and odd-length layers (heap copies of exactly their frames, so AddressSanitizer sees any
// read outside), the similarity sums of a grain search, and the layer gain curves.
#include "engine/Grains.h"
#include "engine/GrainSimilarity.h"
#include "engine/LayerAmp.h"
#include "platform/Processor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace
{
struct TestLayer
{
    std::vector<float> frames;
    Layer layer;

    TestLayer(int count, double rate = 48000.0, double onset = 0.0, double period = 0.0, int seed = 1)
    {
        frames.resize((size_t) count * 2);
        juce::Random random(seed);
        for (auto& v : frames)
            v = random.nextFloat() * 2.0f - 1.0f;
        layer.data = frames.data();
        layer.frames = count;
        layer.rate = rate;
        layer.onset = onset;
        layer.period = period;
        layer.soundEnd = layer.tailEnd = count;
    }
};
}

TEST(Grains, SetupOutcomes)
{
    const double rate = 48000.0;
    struct Case
    {
        const char* name;
        double ratio, stretch, onset, period, offset;
        bool dense;
        double grainStart, hop, crossfade, searchRadius, driftPenalty, clock;
    };
    const double up1 = std::pow(2.0, 1.0 / 12.0), up7 = std::pow(2.0, 7.0 / 12.0), down1 = std::pow(2.0, -1.0 / 12.0);
    const Case cases[] {
        { "neither: plain", 1.0, 1.0, 0, 0, 0, false, 0, 1104, 672, 768, 0.15, 0 },
        { "pitch only, one semitone", up1, 1.0, 0, 0, 0, false, 216, 720, 336, 768, 0.05, 0 },
        { "pitch only, a fifth up", up7, 1.0, 0, 0, 0, false, 240, 1200, 600, 1152, 0.1, 0 },
        { "pitch only, down", down1, 1.0, 0, 0, 0, false, 180, 720, 336, 768, 0.05, 0 },
        { "pitch with a late onset is neither", up1, 1.0, 960, 0, 0, false, 960, 1104, 672, 768, 0.15, 0 },
        { "stretch only, dense", 1.0, 2.0, 100, 0, 0.01, true, 0, 1584, 624, 576, 0.2, -240 },
        { "stretch only, late onset", 1.0, 2.0, 960, 0, 0, false, 960, 1584, 624, 576, 0.2, 0 },
        { "stretch only, period-adapted", 1.0, 1.1, 0, 480, 0, false, 0, 1344, 240, 672, 0.2, 0 },
        { "neither: down and stretched", 0.5, 2.0, 0, 0, 0, false, 0, 1536, 1344, 768, 0.1, 0 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        TestLayer t(48000, rate, c.onset, c.period);
        Grains g;
        g.setup(t.layer, c.ratio, c.stretch, c.offset);
        EXPECT_EQ(g.useDense, c.dense);
        EXPECT_NEAR(g.grainStart, c.grainStart, 1e-9);
        EXPECT_NEAR(g.hop, c.hop, 1e-9);
        EXPECT_NEAR(g.crossfade, c.crossfade, 1e-9);
        EXPECT_NEAR(g.searchRadius, c.searchRadius, 1e-9);
        EXPECT_NEAR(g.driftPenalty, c.driftPenalty, 1e-12);
        EXPECT_NEAR(g.clock, c.clock, 1e-9);
        EXPECT_EQ(g.dense.stretch, c.stretch);
    }

    // A stretched layer with a long period gets a read lag and a partial lead.
    TestLayer t(48000, rate, 0.0, 864.0);
    Grains g;
    g.setup(t.layer, 1.0, 1.1, 0.0);
    const double f = (0.045 - 0.028) / 0.018;
    EXPECT_NEAR(g.hop, 0.045 * rate, 1e-9);
    EXPECT_NEAR(g.lagDepth, f * std::min(0.5 * (1.0 - 1.0 / 1.1) * 0.045 * rate, 0.0025 * rate), 1e-9);
    EXPECT_NEAR(g.driftPenalty, 0.2 - 0.175 * f, 1e-12);

    // Shrinking in time starts the first grain a quarter cross-fade early.
    Grains s;
    s.setup(t.layer, 1.0, 0.5, 0.0);
    EXPECT_NEAR(s.nextSwitch, 0.023 * 0 + 0.032 * rate - 0.25 * 0.02 * rate, 1e-9);
}

// The first step into the grains places the read where the clock lies among them. A pitched-down,
// stretched layer whose grains begin after its start reads its first grain later: by max(1/stretch - ratio,
// 0) half cross-fades (here 1344 frames: 0.02 s over a ratio of 0.5, held to 0.875 of the 1536-frame hop).
TEST(Grains, TheFirstGrainReadsFromWhereTheClockLiesAmongTheGrains)
{
    struct Case
    {
        const char* name;
        double ratio, stretch, onset;
        double firstRead;
    };
    const Case cases[] {
        { "down and stretched, grains after the start", 0.5, 1.5, 960, 960 + (1.0 / 1.5 - 0.5) * 0.5 * 1344 },
        { "stretched past the ratio's inverse: no shift", 0.5, 3.0, 960, 960 },
        { "grains from the start: no shift", 0.5, 1.5, 0, 0 },
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        TestLayer t(48000, 48000.0, c.onset);
        Grains g;
        g.setup(t.layer, c.ratio, c.stretch, 0.0);
        ASSERT_EQ(g.grainStart, c.onset);
        ASSERT_EQ(g.clock, 0.0);
        for (int k = 0; k < (int) c.onset; ++k)
            g.advance(t.layer, 1.0);
        ASSERT_FALSE(g.started);
        g.advance(t.layer, 1.0); // the clock's first step at or past the grains' start
        EXPECT_TRUE(g.started);
        EXPECT_NEAR(g.position, c.firstRead, 1e-9);
    }
}

TEST(Grains, RatioOneStretchOneReadsFrameForFrame)
{
    TestLayer t(5000);
    Grains g;
    g.setup(t.layer, 1.0, 1.0, 0.0);
    for (int p = 0; p < 4998; ++p)
    {
        ASSERT_EQ(g.sourcePosition(), (double) p);
        g.advance(t.layer, 1.0);
        ASSERT_EQ(g.read(t.layer, 0), t.frames[(size_t) (2 * p)]) << p;
        ASSERT_EQ(g.read(t.layer, 1), t.frames[(size_t) (2 * p + 1)]) << p;
    }
    // Frame 4998 is the last one read; nothing is read at or beyond end - 1.
    g.advance(t.layer, 1.0);
    EXPECT_EQ(g.read(t.layer, 0), t.frames[2 * 4998]);
    g.advance(t.layer, 1.0);
    EXPECT_EQ(g.read(t.layer, 0), 0.0f);
}

// A search done ahead of its switch never changes where the player reads: with the coming speeds foreseen
// right the switch takes the choice made ahead, with them foreseen wrong (a different reference frame and
// window) it searches again, and in both cases every step matches a player that never looked ahead. So
// too when the search runs a share at a time over the steps after it, whether it ends before its switch
// (the switch takes its choice) or not (the switch searches and the scan is dropped).
TEST(Grains, SearchesAheadLeaveThePathAsItWouldBe)
{
    struct Case
    {
        const char* name;
        double ratio, stretch, onset, period;
    };
    const Case cases[] {
        { "pitch down", std::pow(2.0, -2.0 / 12.0), 1.0, 0, 0 },
        { "pitch up, held back near the end", 1.5, 1.0, 0, 0 },
        { "down and stretched", std::pow(2.0, -2.0 / 12.0), 1.25, 0, 0 },
        { "stretch only, period-adapted", 1.0, 1.1, 0, 480 },
        { "late onset", std::pow(2.0, 3.0 / 12.0), 1.0, 1200, 0 },
        { "shortened, rising", 1.0, 0.8, 0, 0 },
    };
    // A falling pitch envelope over a speed of 0.9 frames a sample.
    auto speed = [](int step) { return 0.9 * std::pow(2.0, 2.0 * std::exp(-step / 3000.0)); };
    // Steps a search runs over: 0 at once, else a share at every step (1 ends within the step); -40 gives
    // it a share only every 200th step, so that it ends long after its switch.
    for (const auto& c : cases)
        for (const double foresight : { 1.0, 1.01 })
            for (const int spread : { 0, 1, 40, -40 })
            {
                SCOPED_TRACE(juce::String(c.name) + (foresight == 1.0 ? ", foreseen right" : ", foreseen wrong")
                             + ", over " + juce::String(spread) + " steps");
                TestLayer t(24000, 48000.0, c.onset, c.period, 7);
                Grains plain, ahead;
                plain.setup(t.layer, c.ratio, c.stretch, 0.0);
                ahead.setup(t.layer, c.ratio, c.stretch, 0.0);
                ASSERT_TRUE(ahead.switches());
                Grains::AheadScan pending;
                int searched = 0, ended = 0;
                for (int step = 0; step < 20000; ++step)
                {
                    if (pending.player != nullptr && (spread > 0 || step % 200 == 0))
                    {
                        pending.run(1);
                        if (pending.player == nullptr && ahead.ahead.ready)
                            ++ended;
                    }
                    if (step % 97 == 0 && pending.player == nullptr
                        && ahead.searchAhead(
                            t.layer, 1500, [&](int j) { return speed(step + j) * foresight; },
                            spread != 0 ? &pending : nullptr, std::abs(spread)))
                        ++searched;
                    plain.advance(t.layer, speed(step));
                    ahead.advance(t.layer, speed(step));
                    ASSERT_EQ(ahead.position, plain.position) << step;
                    ASSERT_EQ(ahead.previous, plain.previous) << step;
                    ASSERT_EQ(ahead.nextSwitch, plain.nextSwitch) << step;
                    ASSERT_EQ(ahead.fade, plain.fade) << step;
                    ASSERT_EQ(ahead.lag, plain.lag) << step;
                    ASSERT_EQ(ahead.clock, plain.clock) << step;
                }
                EXPECT_GT(searched, 5);
                if (spread == 1 || spread == 40)
                    EXPECT_GT(ended, 5);
                if (spread < 0)
                    EXPECT_EQ(ended, 0);
            }
}

// A search run a share at a time, in shares of any size, chooses the start of the search run at once:
// it scores the same candidates in the same order. Windows of many sizes, at the edges of the layer, and
// one too short to reach the fine pass's full width.
TEST(Grains, ASearchInSharesChoosesAsAWholeOne)
{
    TestLayer t(24000, 48000.0, 0, 0, 11);
    Grains g;
    g.setup(t.layer, std::pow(2.0, -2.0 / 12.0), 1.25, 0.0);
    struct Case
    {
        int lo, hi, reference;
    };
    const Case cases[] {
        { 3000, 4536, 6000 }, { 0, 700, 900 }, { 20000, 20005, 12000 }, { 100, 100, 5000 }, { 8000, 9999, 2000 }
    };
    for (const auto& c : cases)
    {
        Grains::Window w;
        w.target = 0.5 * (c.lo + c.hi) + 0.25;
        w.span = 600;
        w.lo = c.lo;
        w.hi = c.hi;
        w.fallback = c.lo;
        w.searches = true;
        Grains::Scan whole;
        g.beginScan(t.layer, w, c.reference, whole);
        ASSERT_TRUE(g.scanOn(whole, whole.total));
        for (const int share : { 1, 3, 4, 5, 17, 64 })
        {
            SCOPED_TRACE(juce::String(c.lo) + ".." + juce::String(c.hi) + " in shares of " + juce::String(share));
            Grains::Scan parts;
            g.beginScan(t.layer, w, c.reference, parts);
            int calls = 1;
            while (!g.scanOn(parts, share))
                ASSERT_LT(++calls, 10000);
            EXPECT_EQ(parts.best, whole.best);
            EXPECT_EQ(parts.bestScore, whole.bestScore);
            EXPECT_LE(calls, (whole.total + share - 1) / share + 1);
        }
    }
}

TEST(Grains, DenseReaderAdvancesItsClockAtTheStretchedRate)
{
    TestLayer t(48000);
    Grains g;
    g.setup(t.layer, 1.0, 2.0, 0.0);
    ASSERT_TRUE(g.useDense);
    for (int i = 0; i < 10000; ++i)
        g.advance(t.layer, 1.0);
    EXPECT_NEAR(g.sourcePosition(), 5000.0, 1e-9);
    // Grains of 24 ms restart every 12 ms of output, each faded in over 8 ms.
    EXPECT_GE(g.dense.weight, 0.0f);
    EXPECT_LE(g.dense.weight, 1.0f);
}

TEST(Grains, ShortAndOddLayersAreNeverReadOutside)
{
    const double ratios[] { 1.0, std::pow(2.0, 1.0 / 12.0), std::pow(2.0, -7.0 / 12.0), 2.0, 0.25, 4.0 };
    const double stretches[] { 1.0, 0.25, 0.8, 1.1, 1.5, 2.0, 8.0 };
    const double offsets[] { 0.0, -0.004, 0.002 };
    const int counts[] { 2, 3, 5, 7, 33, 101, 1001 };
    const float ends[] { 1.0f, 0.5f, 0.999f };
    const float starts[] { 0.0f, 0.3f };
    const double rates[] { 8000.0, 48000.0, 192000.0 };
    for (int count : counts)
        for (double rate : rates)
        {
            // An exact-size heap copy: AddressSanitizer reports any read past its frames.
            for (double onset : { 0.0, (double) count - 1 })
                for (double period : { 0.0, 3.0 })
                {
                    TestLayer t(count, rate, onset, period, count);
                    for (float start : starts)
                        for (float end : ends)
                        {
                            if (end <= start)
                                continue;
                            t.layer.startFraction = start;
                            t.layer.endFraction = end;
                            for (double ratio : ratios)
                                for (double stretch : stretches)
                                    for (double offset : offsets)
                                    {
                                        Grains g;
                                        g.setup(t.layer, ratio, stretch, offset);
                                        Grains shifted = g;
                                        shifted.nextSwitch -= 0.5 * g.hop;
                                        for (int i = 0; i < 300; ++i)
                                        {
                                            g.advance(t.layer, 1.3);
                                            shifted.advance(t.layer, 0.7);
                                            for (int c = 0; c < 2; ++c)
                                            {
                                                const float a = g.read(t.layer, c), b = shifted.read(t.layer, c);
                                                ASSERT_TRUE(std::isfinite(a) && std::fabs(a) <= 1.0f);
                                                ASSERT_TRUE(std::isfinite(b) && std::fabs(b) <= 1.0f);
                                            }
                                        }
                                    }
                        }
                }
        }
}

TEST(Grains, LayerGainCurve)
{
    juce::NormalisableRange<float> range(-24.0f, 12.0f, 0.0f);
    std::vector<std::unique_ptr<Param>> params;
    ParamRef nodes[LayerAmp::nodes];
    for (int i = 0; i < LayerAmp::nodes; ++i)
    {
        params.push_back(std::make_unique<Param>(juce::ParameterID { "n" + juce::String(i), 1 }, "n", range, 0.0f));
        nodes[i] = params.back().get();
    }
    auto set = [&](int i, float db)
    { static_cast<juce::AudioProcessorParameter*>(nodes[i])->setValue(range.convertTo0to1(db)); };

    LayerAmp::Curve curve;
    set(2, 0.0009f);
    curve.read(nodes);
    EXPECT_FALSE(curve.active);
    EXPECT_EQ(curve.gain[2], 1.0f);

    set(3, 6.0f);
    set(7, -12.0f);
    curve.read(nodes);
    EXPECT_TRUE(curve.active);
    EXPECT_FLOAT_EQ(curve.at(55.0), std::pow(10.0f, nodes[3]->get() / 20.0f));
    EXPECT_FLOAT_EQ(curve.at(480.0), curve.gain[7]);
    EXPECT_FLOAT_EQ(curve.at(3000.0), curve.gain[7]);
    // Halfway between two nodes the smoothstep gives the mean.
    EXPECT_FLOAT_EQ(curve.at(39.5), 1.0f + (curve.gain[3] - 1.0f) * 0.5f);
    EXPECT_EQ(curve.at(0.0), 1.0f);
}

TEST(Grains, SimilaritySumsKeepEachCandidatesOrder)
{
    // Every vector path gives, lane by lane, the bits of one candidate's sums taken in order: spans
    // shorter and longer than the 64 compared frames, a full batch and short ones, candidates on odd
    // frames (a frame off a double's alignment) and repeated. The samples span a wide range of
    // magnitudes, so that sums taken in another order round apart.
    TestLayer t(4000, 48000.0, 0.0, 0.0, 7);
    juce::Random random(11);
    for (auto& v : t.frames)
        v = std::ldexp(v, random.nextInt(40) - 20);
    const bool avx = Processor::hasAvx();
    struct Case
    {
        int reference, span;
        std::vector<int> k;
    };
    const Case cases[] { { 100, 64, { 900, 908, 916, 924 } },
                         { 37, 301, { 1001, 1002, 1003, 1004 } },
                         { 2500, 17, { 3, 11 } },
                         { 1, 1000, { 2001 } },
                         { 640, 128, { 641, 641, 2999 } } };
    for (const Case& c : cases)
    {
        const GrainSimilarity s(t.layer, c.reference, c.span);
        const int count = (int) c.k.size();
        double cross[4], energy[4];
        for (int i = 0; i < count; ++i)
        {
            double sum = 0.0, q = 1e-12;
            for (int n = 0; n < GrainSimilarity::points; ++n)
            {
                const int o = 2 * (c.k[(size_t) i] + n * c.span / GrainSimilarity::points);
                const double kl = t.frames[(size_t) o], kr = t.frames[(size_t) o + 1];
                sum += s.left[n] * kl + s.right[n] * kr;
                q += kl * kl + kr * kr;
            }
            cross[i] = sum;
            energy[i] = q;
        }
        double c2[4], q2[4];
        s.sums(c.k.data(), count, c2, q2);
        for (int i = 0; i < count; ++i)
        {
            EXPECT_EQ(c2[i], cross[i]) << c.reference << " " << i;
            EXPECT_EQ(q2[i], energy[i]) << c.reference << " " << i;
        }
        if (avx)
        {
            double c4[4], q4[4];
            s.sumsWide(c.k.data(), count, c4, q4);
            for (int i = 0; i < count; ++i)
            {
                EXPECT_EQ(c4[i], cross[i]) << c.reference << " " << i;
                EXPECT_EQ(q4[i], energy[i]) << c.reference << " " << i;
            }
        }
    }
}
