// The detail envelope: the three-band split, the 24-node curves, the soft knee and the release from another
// kit's sustain.
#include "engine/FitDetail.h"
#include "engine/EngineMath.h"
#include "support/UnitParams.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

namespace
{
// What the detail envelope reads of a parts-cache entry.
struct Tail
{
    std::vector<float> bodySustain, subSustain;
};

// A tail of n frames: the body a ramp (frame j: left j x 1e-5, right -j x 1e-5), the sub a constant 0.1.
Tail rampTail(int n)
{
    Tail t;
    t.bodySustain.resize(2 * (size_t) n);
    t.subSustain.assign(2 * (size_t) n, 0.1f);
    for (int j = 0; j < n; ++j)
    {
        t.bodySustain[2 * (size_t) j] = (float) j * 1e-5f;
        t.bodySustain[2 * (size_t) j + 1] = -(float) j * 1e-5f;
    }
    return t;
}

struct Detail
{
    UnitParams params;
    FitDetail d;
    std::vector<Tail> cache;
    int end = 0;

    Detail()
    {
        params.add(d, 4);
        cache.push_back(rampTail(80000));
        cache.push_back(rampTail(30002));
        cache.push_back(rampTail(12002));
    }
    void set(const juce::String& name, float v) { ASSERT_TRUE(params.set(name, v)) << name; }
    void start(double fs = 48000.0, float velocity = 1.0f, float trimDb = 0.0f)
    {
        end = 0;
        d.start(fs, cache, end, velocity, trimDb);
    }
};

std::vector<float> noise(int n, unsigned seed)
{
    std::mt19937 rng(seed);
    std::vector<float> x((size_t) n);
    for (auto& v : x)
        v = (float) ((rng() % 20001) / 10000.0 - 1.0) * 0.7f;
    return x;
}

// The band each one-pole split gives in double precision: low-pass at 135 Hz, mid between the two
// low-passes, high above 2.2 kHz.
struct ReferenceSplit
{
    double low = 0.0, high = 0.0, lc, hc;
    explicit ReferenceSplit(double fs)
        : lc(1.0 - std::exp(-2.0 * M_PI * 135.0 / fs)), hc(1.0 - std::exp(-2.0 * M_PI * 2200.0 / fs))
    {
    }
    void next(double x, double* bands)
    {
        low += (x - low) * lc;
        high += (x - high) * hc;
        bands[0] = low;
        bands[1] = high - low;
        bands[2] = x - high;
    }
};
}

TEST(FitDetailSplit, ThreeBandsSumToTheInput)
{
    // Each band alone at +6.02 dB (deviation exactly 1) adds that band to the sample; the three added
    // bands sum to the input, and each is the band of the two one-pole low-passes.
    const std::vector<float> x = noise(6000, 4);
    std::vector<double> sum(x.size());
    for (int band = 0; band < 3; ++band)
    {
        Detail t;
        t.set("Fit detail %", 100);
        t.start();
        for (auto& node : t.d.curve.gains)
            for (float& g : node)
                g = 0.0f;
        for (float& g : t.d.curve.gains[band])
            g = 1.0f;
        ReferenceSplit ref(48000.0);
        for (size_t i = 0; i < x.size(); ++i)
        {
            const float y = t.d.tick(x[i], 0, (double) i, 0, 1.0f);
            const double added = (double) y - x[i];
            double bands[3];
            ref.next(x[i], bands);
            ASSERT_NEAR(added, bands[band], 1e-5) << "band " << band << " at " << i;
            sum[i] += added;
        }
    }
    for (size_t i = 0; i < x.size(); ++i)
        ASSERT_NEAR(sum[i], x[i], 2e-6) << i;
}

TEST(FitDetailSplit, FlatCurvesAreIdentityOrAPlainGain)
{
    const std::vector<float> x = noise(30000, 5);
    // All nodes 0 dB, trim 0 dB and the knee off leave every sample unchanged whatever the amount.
    for (const float percent : { 0.1f, 37.5f, 100.0f })
    {
        Detail t;
        t.set("Fit detail %", percent);
        t.start(44100.0);
        for (size_t i = 0; i < x.size(); ++i)
            for (int c = 0; c < 2; ++c)
                ASSERT_EQ(t.d.tick(x[i], c, i * 48000.0 / 44100.0, 0, 1.0f), x[i]);
    }
    // Every node of every band at +6 dB is a gain of 10^(6/20).
    Detail t;
    t.set("Fit detail %", 100);
    for (auto& band : t.d.bands)
        for (Param* p : band)
            static_cast<juce::AudioProcessorParameter*>(p)->setValue(p->convertTo0to1(6.0f));
    t.start();
    const float g = std::pow(10.0f, 0.3f);
    for (size_t i = 0; i < x.size(); ++i)
        ASSERT_NEAR(t.d.tick(x[i], 0, (double) i, 0, 1.0f), g * x[i], 3e-6) << i;
}

TEST(FitDetailCurve, NodesInterpolateBySmoothstepAndHoldAfter500Ms)
{
    FitDetail::Values v;
    for (int b = 0; b < 3; ++b)
        for (int k = 0; k < FitDetail::nodeCount; ++k)
            v.nodes[b][k] = (float) ((k % 5) * 2 - 4 + b);
    v.nodes[0][9] = -100.0f; // Low at 100 ms: silence
    FitDetail::Curve curve;
    curve.segment = 7;
    curve.load(v);
    EXPECT_EQ(curve.segment, 1);
    EXPECT_EQ(curve.gains[0][9], -1.0f);
    EXPECT_FLOAT_EQ(curve.gains[1][3], std::pow(10.0f, 3.0f / 20.0f) - 1.0f);

    Detail t;
    t.set("Fit detail %", 100);
    t.start();
    t.d.curve = curve;
    const auto gain = [&](int b, int k) { return curve.gains[b][k]; };
    const auto s = [](double u) { return (float) (u * u * (3.0 - 2.0 * u)); };
    struct Case
    {
        double ms;
        int k;    // the node interval's upper node
        double u; // position in it
    };
    const Case cases[] { { 0, 1, 0 },
                         { 2, 1, 0.5 },
                         { 4, 1, 1 },
                         { 4.1, 2, 0.02 },
                         { 100, 9, 1 },
                         { 112.5, 10, 0.5 },
                         { 480, 23, 15.0 / 35.0 },
                         { 500, 23, 1 },
                         { 900, 23, 1 } };
    for (const Case& c : cases)
    {
        t.d.tick(0.0f, 0, c.ms * 48.0, 0, 1.0f);
        for (int b = 0; b < 3; ++b)
            EXPECT_NEAR(t.d.curve.current[b], gain(b, c.k - 1) + s(c.u) * (gain(b, c.k) - gain(b, c.k - 1)), 1e-6)
                << c.ms << " ms, band " << b;
    }
    EXPECT_EQ(t.d.curve.segment, 23);
}

TEST(FitDetailCurve, ASilentNodeRemovesItsBand)
{
    // The Low band at -100 dB around 100 ms: a 60 Hz sine there keeps only what the mid and high bands
    // hold of it.
    Detail t;
    t.set("Fit detail %", 100);
    t.start();
    FitDetail::Values v;
    for (int k = 0; k < FitDetail::nodeCount; ++k)
        v.nodes[0][k] = -100.0f;
    t.d.curve.load(v);
    ReferenceSplit ref(48000.0);
    double in = 0.0, out = 0.0;
    for (int i = 0; i < 9600; ++i)
    {
        const float x = 0.5f * (float) std::sin(2.0 * M_PI * 60.0 * i / 48000.0);
        const float y = t.d.tick(x, 0, i, 0, 1.0f);
        double bands[3];
        ref.next(x, bands);
        ASSERT_NEAR(y, bands[1] + bands[2], 1e-5);
        if (i >= 4800)
        {
            in += (double) x * x;
            out += (double) y * y;
        }
    }
    EXPECT_LT(out, 0.25 * in);
}

TEST(FitDetailKnee, BendsTowards0988AtTheTrimmedLevel)
{
    // "Match trim dB" +6: a sample whose trimmed magnitude exceeds 0.94 is bent towards 0.988 before the
    // trim is applied.
    Detail t;
    t.set("Fit detail %", 100);
    t.set("Fit soft knee", 1);
    t.start(48000.0, 1.0f, 6.0f);
    const float m = EngineMath::dbGain(6.0f);
    for (const float x : { 0.1f, 0.4f, 0.47f, 0.48f, 0.6f, -0.6f, 1.0f, 4.0f, 50.0f })
    {
        SCOPED_TRACE(x);
        const float y = t.d.tick(x, 0, 10.0, 0, 1.0f);
        const float a = std::fabs(x * m);
        if (a <= 0.94f)
            EXPECT_FLOAT_EQ(y, x);
        else
        {
            const float d = a - 0.94f;
            // x + (r - x) x amount rounds at the input's magnitude
            EXPECT_NEAR(y * m, std::copysign(0.94f + d * 0.048f / (d + 0.048f), x), 1e-6 + 1.2e-7 * a);
            EXPECT_LT(std::fabs(y * m), 0.988f);
        }
    }
    // Off, or with the detail amount at 0, nothing bends.
    Detail off;
    off.set("Fit detail %", 100);
    off.start(48000.0, 1.0f, 6.0f);
    EXPECT_EQ(off.d.tick(0.9f, 0, 10.0, 0, 1.0f), 0.9f);
}

TEST(FitDetailRelease, SpanEndAndSilence)
{
    Detail t;
    t.set("Fit release kit", 1);
    t.set("Fit release end ms", 1500);
    t.set("Fit release %", 50);
    t.start(96000.0, 0.8f, 0.0f);
    ASSERT_NE(t.d.release.body, nullptr);
    EXPECT_TRUE(t.d.inUse());
    EXPECT_EQ(t.d.release.span, 48000.0);
    EXPECT_EQ(t.d.release.readRate, 1.0);
    EXPECT_EQ(t.end, 144000); // 1.5 s at 96 kHz

    // Before 500 ms the release does nothing; from 1.5 s on the output is 0.
    EXPECT_EQ(t.d.tick(0.25f, 0, 23999.5, 0, 1.0f), 0.25f);
    EXPECT_EQ(t.d.tick(0.25f, 0, 24000.0 + 48000.0, 0, 1.0f), 0.0f);
    EXPECT_EQ(t.d.tick(0.25f, 1, 24000.0 + 90000.0, 0, 1.0f), 0.0f);

    // At t after 500 ms: the source read at 12000 + t, gained by the curve, the hit's gain, the velocity
    // and the release share, crossfaded in over 144 samples and out over the last 192.
    const float gain = 0.7f;
    const auto expected = [&](double t, int c, int solo, float x)
    {
        const double p = t + 12000.0;
        const double body = (c == 0 ? 1.0 : -1.0) * p * 1e-5, sub = 0.1;
        double u = solo == 1 ? 0.0 : (solo == 2 ? body : solo == 3 ? sub : body + sub);
        const double a = std::min(t / 144.0, 1.0), z = std::max(std::min((48000.0 - t - 1.0) / 192.0, 1.0), 0.0);
        return z * (x + a * (u * gain * 0.8 * 0.5 - x));
    };
    for (const double ts : { 0.0, 72.5, 144.0, 20000.0, 47900.0, 47999.0 })
        for (int solo = 0; solo < 4; ++solo)
            for (int c = 0; c < 2; ++c)
            {
                SCOPED_TRACE(testing::Message() << "t " << ts << " solo " << solo << " ch " << c);
                EXPECT_NEAR(t.d.tick(0.3f, c, 24000.0 + ts, solo, gain), expected(ts, c, solo, 0.3f), 1e-6);
            }
    // With "Parts solo" 1 (Attack) and a release the output fades to silence after 500 ms.
    EXPECT_EQ(t.d.tick(0.3f, 0, 24000.0 + 200.0, 1, gain), 0.0f);
}

TEST(FitDetailRelease, GainCurveAndSlowReads)
{
    Detail t;
    t.set("Fit release kit", 2); // 30002 frames: 18000 after 250 ms for a span of 48000
    t.set("Fit release end ms", 1500);
    for (int k = 1; k <= 24; ++k)
        t.set("Fit release gain " + juce::String(k), k == 12 ? -90.0f : (float) (k - 12));
    t.start();
    ASSERT_NE(t.d.release.body, nullptr);
    EXPECT_DOUBLE_EQ(t.d.release.readRate, 18000.0 / 48000.0);
    EXPECT_EQ(t.d.release.gains[11], 0.0f);
    EXPECT_FLOAT_EQ(t.d.release.gains[12], std::pow(10.0f, 1.0f / 20.0f));
    // Gains spread over the span: f = 23 t / span between gains[i] and gains[i + 1].
    const FitDetail::Release& r = t.d.release;
    for (const double ts : { 1000.0, 25000.0, 47000.0 })
    {
        const double f = 23.0 * ts / 48000.0;
        const int i = std::min((int) f, 22);
        const double g = r.gains[i] + (f - i) * (r.gains[i + 1] - r.gains[i]);
        const double p = ts * r.readRate + 12000.0;
        const double u = p * 1e-5 + 0.1;
        EXPECT_NEAR(r.value(ts, 0, 0, 0.0f, 1.0f), g * u, 1e-6) << ts;
    }
}

TEST(FitDetailRelease, StaysOffUnlessEverythingFits)
{
    struct Case
    {
        const char* what;
        float kit, endMs, percent;
    };
    const Case cases[] {
        { "no kit", 0, 1500, 100 },         { "release share 0", 1, 1500, 0 },        { "end at 500 ms", 1, 500, 100 },
        { "tail too short", 3, 1500, 100 }, { "kit beyond the cache", 4, 1500, 100 },
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        Detail t;
        t.cache.resize(3); // kit 4 is a parameter value with no entry
        t.set("Fit release kit", c.kit);
        t.set("Fit release end ms", c.endMs);
        t.set("Fit release %", c.percent);
        t.start();
        EXPECT_EQ(t.d.release.body, nullptr);
        EXPECT_FALSE(t.d.inUse());
        EXPECT_EQ(t.end, 0);
        EXPECT_EQ(t.d.tick(0.4f, 0, 30000.0, 0, 1.0f), 0.4f);
    }
}
