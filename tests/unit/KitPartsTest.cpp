// Donor parts: the native path and straight reads, the hand-back before "Donor end ms" and at the beat fade,
// solo, key tracking, pitch and stretch grids, the contour and balance, the end of the hit.
#include "engine/KitParts.h"
#include "core/KitPartsSample.h"
#include "engine/EngineMath.h"
#include "support/UnitParams.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

namespace
{
std::vector<float> noise(size_t n, unsigned seed, float level = 0.3f)
{
    std::mt19937 rng(seed);
    std::vector<float> v(n);
    for (auto& x : v)
        x = (float) (rng() / 2147483648.0 - 1.0) * level;
    return v;
}

// Registers the timing parameters through UnitParams.
struct Timing
{
    KitParts& parts;
    template <typename Make>
    void add(Make& make)
    {
        parts.addTiming(make);
    }
};

// KitParts on its own parameters and a hand-made cache of three kits: noise in every cached part and
// in the sustain parts (attack 1824 frames, body and sub 40000).
struct Parts
{
    UnitParams params;
    KitParts k;
    std::vector<KitParts::Sample> cache;

    explicit Parts(int sustainFrames = 40000)
    {
        params.add(k, 3);
        Timing timing { k };
        params.add(timing);
        params.add(k.detail, 3);
        cache.resize(3);
        for (size_t i = 0; i < cache.size(); ++i)
        {
            KitParts::Sample& s = cache[i];
            s.parts.setSize(6, 24000);
            for (int c = 0; c < 6; ++c)
            {
                const auto v = noise(24000, (unsigned) (10 * i + (size_t) c + 1), 0.1f);
                std::copy(v.begin(), v.end(), s.parts.getWritePointer(c));
            }
            s.attackSustain = noise(2 * 1824, (unsigned) (100 + i), 0.1f);
            s.bodySustain = noise(2 * (size_t) sustainFrames, (unsigned) (200 + i), 0.1f);
            s.subSustain = noise(2 * (size_t) sustainFrames, (unsigned) (300 + i), 0.1f);
        }
        k.cache = &cache;
        set("Parts on", 1);
    }
    void set(const juce::String& name, float v) { ASSERT_TRUE(params.set(name, v)) << name; }
    void donors(int kit, float mix = 100.0f)
    {
        for (const char* p : { "Attack", "Body", "Sub" })
        {
            set(juce::String(p) + " donor kit", (float) kit);
            set(juce::String(p) + " donor mix", mix);
        }
    }
    void start(double fs = 48000.0, int note = 36, int root = 36, float velocity = 1.0f)
    {
        k.start(fs, velocity, note, root, 0.0f);
    }
    // One stereo sample through the donors.
    void tick(const float* in, int n, double fs, float* out, float gain9 = 1.0f, float fade = 1.0f)
    {
        for (int c = 0; c < 2; ++c)
            out[c] = k.tick(in[c], c, n, fs, gain9, fade);
    }
};

// The kit's own sample split the way the donors split it.
struct ReferenceSplit
{
    float lp[2] {};
    float coef;
    explicit ReferenceSplit(double fs) : coef((float) (1.0 - std::exp(-2.0 * M_PI * 110.0 / fs))) {}
    void next(float y, int c, double L, float* parts)
    {
        lp[c] += (y - lp[c]) * coef;
        const double u = std::min(std::max((L / 48.0 - 14.0) / 24.0, 0.0), 1.0);
        const float w = (float) (u * u * (3.0 - 2.0 * u));
        parts[0] = (1.0f - w) * y;
        parts[1] = (y - lp[c]) * w;
        parts[2] = lp[c] * w;
    }
};
}

TEST(DonorParts, NativePartsPlayTheCacheDirectly)
{
    // "Donor end ms" 500 with no pitch or stretch: the cached parts of kit 2, summed as they are stored,
    // in place of a silent hit, up to the hand-back.
    Parts p;
    p.donors(2);
    p.set("Donor end ms", 500);
    p.start();
    ASSERT_TRUE(p.k.active);
    ASSERT_TRUE(p.k.native);
    const juce::AudioBuffer<float>& parts = p.cache[1].parts;
    const float zero[2] {};
    for (int n = 0; n < 23904; ++n)
    {
        float out[2];
        p.tick(zero, n, 48000.0, out);
        for (int c = 0; c < 2; ++c)
        {
            const float want = ((0.0f + parts.getSample(c, n)) + parts.getSample(2 + c, n)) + parts.getSample(4 + c, n);
            ASSERT_EQ(out[c], want) << n;
        }
    }

    // With the kit sounding, each part of it is exchanged for the donor's.
    Parts q;
    q.donors(3);
    q.set("Donor end ms", 500);
    q.start(44100.0);
    ASSERT_TRUE(q.k.native);
    const std::vector<float> y = noise(2 * 20000, 9);
    ReferenceSplit split(44100.0);
    const juce::AudioBuffer<float>& d = q.cache[2].parts;
    for (int n = 0; n < 20000; ++n)
    {
        float out[2];
        q.tick(&y[2 * (size_t) n], n, 44100.0, out);
        const double L = n * 48000.0 / 44100.0;
        const int j = (int) L;
        for (int c = 0; c < 2; ++c)
        {
            float kit[3];
            split.next(y[2 * (size_t) n + (size_t) c], c, L, kit);
            double want = y[2 * (size_t) n + (size_t) c];
            for (int i = 0; i < 3; ++i)
            {
                const float* s = d.getReadPointer(2 * i + c);
                want += s[j] + (L - j) * (s[j + 1] - s[j]) - kit[i];
            }
            ASSERT_NEAR(out[c], want, 2e-6) << n;
        }
    }
}

TEST(DonorParts, ReadersAtUnitSpeedAreExact)
{
    // Without "Donor end ms" the readers play the donor's full-length sustain parts: at ratio x stretch
    // = 1 straight through, sample for sample (+12 st with stretch 0.5 reads every second frame).
    struct Case
    {
        float pitch, stretch;
        int step;
    };
    for (const Case c : { Case { 0.0f, 1.0f, 1 }, Case { 12.0f, 0.5f, 2 } })
    {
        SCOPED_TRACE(c.pitch);
        Parts p;
        p.donors(1);
        for (const char* part : { "Attack", "Body", "Sub" })
        {
            p.set(juce::String(part) + " donor pitch st", c.pitch);
            p.set(juce::String(part) + " donor stretch", c.stretch);
        }
        p.start();
        ASSERT_FALSE(p.k.native);
        for (const PartReader& r : p.k.readers)
            ASSERT_TRUE(r.plain);
        EXPECT_EQ(p.k.end, (int) std::ceil(40000 * c.stretch));
        const KitParts::Sample& s = p.cache[0];
        const float zero[2] {};
        const int body = (int) (40000 * c.stretch) - 96; // before the body and sub end fades
        for (int n = 0; n < body; ++n)
        {
            float out[2];
            p.tick(zero, n, 48000.0, out);
            const size_t j = (size_t) n * (size_t) c.step;
            for (int ch = 0; ch < 2; ++ch)
            {
                const float a = j < 1824 ? s.attackSustain[2 * j + (size_t) ch] : 0.0f;
                const float want =
                    ((0.0f + a) + s.bodySustain[2 * j + (size_t) ch]) + s.subSustain[2 * j + (size_t) ch];
                ASSERT_EQ(out[ch], want) << n;
            }
        }
    }
}

TEST(DonorParts, HandBackOver96SamplesBeforeTheDonorEnd)
{
    // Native (500 ms) and a reader ending at 300 ms: over the last 96 samples at 48 kHz before the end the
    // donors cross back to the kit, which alone is heard from then on.
    for (const float endMs : { 500.0f, 300.0f })
        for (const double fs : { 48000.0, 96000.0 })
        {
            SCOPED_TRACE(testing::Message() << endMs << " ms at " << fs);
            Parts p;
            p.donors(2);
            p.set("Donor end ms", endMs);
            p.start(fs);
            EXPECT_EQ(p.k.native, endMs == 500.0f);
            const double e = endMs * 48.0;
            EXPECT_EQ(p.k.end, (int) std::ceil(e * fs / 48000.0));
            const int samples = (int) (e * fs / 48000.0) + 200;
            const std::vector<float> y = noise(2 * (size_t) samples, 4);
            Parts plain; // the same kit with every donor mix at 0: the donors' output before any hand-back
            plain.donors(2);
            plain.set("Donor end ms", endMs);
            plain.start(fs);
            for (int n = 0; n < samples; ++n)
            {
                float out[2], donorsOnly[2];
                p.tick(&y[2 * (size_t) n], n, fs, out);
                const double L = n * 48000.0 / fs;
                for (int c = 0; c < 2; ++c)
                {
                    const float yc = y[2 * (size_t) n + (size_t) c];
                    if (L >= e - 1.0)
                        ASSERT_EQ(out[c], yc) << n; // the kit alone
                    else if (L <= e - 97.0)
                        ASSERT_NE(out[c], yc) << n;
                }
                // Inside the ramp: y + g (donors - y) with g = (end - 1 - L) / 96.
                Parts& q = plain;
                q.k.endSamples = 0.0; // no hand-back: the full donor sound
                q.tick(&y[2 * (size_t) n], n, fs, donorsOnly);
                if (L > e - 97.0 && L < e - 1.0)
                {
                    const double g = (e - 1.0 - L) / 96.0;
                    for (int c = 0; c < 2; ++c)
                    {
                        const float yc = y[2 * (size_t) n + (size_t) c];
                        ASSERT_NEAR(out[c], yc + g * (donorsOnly[c] - yc), 2e-6) << n;
                    }
                }
            }
        }
}

TEST(DonorParts, FollowTheBeatFadeBackToTheKit)
{
    // Without "Donor end ms" a beat fade f < 1 hands back by f itself: out = y + f (donors - y), the
    // donors being themselves scaled by f.
    Parts p, ref;
    p.donors(1);
    ref.donors(1);
    p.start();
    ref.start();
    const std::vector<float> y = noise(2 * 2000, 6);
    for (int n = 0; n < 2000; ++n)
    {
        const float fade = n < 1000 ? 1.0f : 0.5f;
        float out[2], full[2];
        p.tick(&y[2 * (size_t) n], n, 48000.0, out, 1.0f, fade);
        // The reference hears the donors at the same level (the fade moved into gain9) but without the
        // hand-back.
        ref.tick(&y[2 * (size_t) n], n, 48000.0, full, fade, 1.0f);
        for (int c = 0; c < 2; ++c)
        {
            const float yc = y[2 * (size_t) n + (size_t) c];
            if (fade == 1.0f)
                ASSERT_EQ(out[c], full[c]);
            else
                ASSERT_NEAR(out[c], yc + fade * (full[c] - yc), 2e-6);
        }
    }
}

TEST(DonorParts, NoDonorWithoutAKitWhateverTheMix)
{
    Parts p;
    p.set("Body donor mix", 80);
    p.start();
    EXPECT_FALSE(p.k.active);
    for (float m : p.k.mixes)
        EXPECT_EQ(m, 0.0f);
    // A kit beyond the cache counts as none too.
    p.cache.resize(1);
    p.set("Body donor kit", 3);
    p.start();
    EXPECT_FALSE(p.k.active);
    // Off, or without a cache, nothing is prepared.
    Parts q;
    q.donors(1);
    q.set("Parts on", 0);
    q.start();
    EXPECT_FALSE(q.k.active);
    q.set("Parts on", 1);
    q.k.cache = nullptr;
    q.start();
    EXPECT_FALSE(q.k.active);
    EXPECT_EQ(q.k.end, 0);
}

TEST(DonorParts, PitchStretchAndKeyTracking)
{
    struct Case
    {
        const char* what;
        float pitch, stretch;
        bool keyTrack;
        int note;
        double ratio, readerStretch;
        bool native;
    };
    const Case cases[] {
        { "neutral", 0.0f, 1.0f, false, 36, 1.0, 1.0, true },
        { "key track 48 over 36", 0.0f, 1.0f, true, 48, 2.0, 1.0, false },
        { "key track at the root", 0.0f, 1.0f, true, 36, 1.0, 1.0, true },
        { "pitch to 0.1", 0.15f, 1.0f, false, 36, std::pow(2.0, 0.2 / 12.0), 1.0, false },
        { "stretch to 0.001", 0.0f, 1.2346f, false, 36, 1.0, 1.235, false },
        { "below -48 st", -24.0f, 1.0f, true, 0, 0.0625, 1.0, false },
        { "above 48 st", 24.0f, 1.0f, true, 127, 16.0, 1.0, false },
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        Parts p;
        p.set("Body donor kit", 1);
        p.set("Body donor pitch st", c.pitch);
        p.set("Body donor stretch", c.stretch);
        p.set("Body donor key track", c.keyTrack ? 1.0f : 0.0f);
        p.set("Donor end ms", 500);
        p.start(48000.0, c.note, 36);
        const PartReader& r = p.k.readers[1];
        EXPECT_NEAR(r.ratio, c.ratio, 1e-12);
        EXPECT_NEAR(r.stretch, c.readerStretch, 1e-12);
        EXPECT_EQ(p.k.native, c.native);
        EXPECT_EQ(r.plain, std::fabs(c.ratio * c.readerStretch - 1.0) < 1e-6);
        EXPECT_EQ(p.k.readers[0].data, nullptr); // the other parts have no donor
        EXPECT_EQ(p.k.readers[2].data, nullptr);
    }
}

TEST(DonorParts, GainInvertAndVelocity)
{
    Parts p;
    p.set("Sub donor kit", 2);
    p.set("Sub donor gain dB", -6);
    p.set("Sub donor invert", 1);
    p.set("Sub donor mix", 50);
    p.set("Donor end ms", 500);
    p.start(48000.0, 36, 36, 0.5f);
    EXPECT_FLOAT_EQ(p.k.gains[2], -0.5f * EngineMath::dbGain(-6.0f));
    EXPECT_FLOAT_EQ(p.k.mixes[2], 0.5f);
    const float zero[2] {};
    float out[2];
    for (int n = 0; n < 3000; ++n)
    {
        p.tick(zero, n, 48000.0, out, 2.0f);
        for (int c = 0; c < 2; ++c)
            ASSERT_FLOAT_EQ(out[c], 0.5f * p.cache[1].parts.getSample(4 + c, n) * p.k.gains[2] * 2.0f);
    }
}

TEST(DonorParts, SoloLeavesOnePartAndHandsBackToIt)
{
    // "Parts solo" 2: only the kit's body, replaced by the Body donor; the hand-back goes to y - A.
    const std::vector<float> y = noise(2 * 24100, 8);
    Parts p;
    p.donors(2);
    p.set("Parts solo", 2);
    p.set("Donor end ms", 500);
    p.start();
    EXPECT_EQ(p.k.soloPart, 2);
    EXPECT_EQ(p.k.readers[0].data, nullptr); // only the soloed part is prepared
    EXPECT_NE(p.k.readers[1].data, nullptr);
    ReferenceSplit split(48000.0);
    const juce::AudioBuffer<float>& d = p.cache[1].parts;
    for (int n = 0; n < 24100; ++n)
    {
        float out[2];
        p.tick(&y[2 * (size_t) n], n, 48000.0, out);
        for (int c = 0; c < 2; ++c)
        {
            float kit[3];
            const float yc = y[2 * (size_t) n + (size_t) c];
            split.next(yc, c, n, kit);
            if (n < 23903)
                ASSERT_NEAR(out[c], d.getSample(2 + c, n), 1e-6) << n;
            else if (n >= 23999)
                ASSERT_NEAR(out[c], yc - kit[0], 1e-6) << n;
        }
    }
    // Solo without any donor still makes the parts active: the soloed kit part alone.
    Parts q;
    q.set("Parts solo", 3);
    q.start();
    EXPECT_TRUE(q.k.active);
    ReferenceSplit s2(48000.0);
    for (int n = 0; n < 5000; ++n)
    {
        float out[2], kit[3];
        q.tick(&y[2 * (size_t) n], n, 48000.0, out);
        s2.next(y[2 * (size_t) n], 0, n, kit);
        ASSERT_NEAR(out[0], kit[2], 1e-7);
    }
}

TEST(DonorParts, ContourAndBalanceShapeTheResult)
{
    Parts p;
    p.set("Parts contour 0 ms", -6);
    p.set("Parts contour 110 ms", 6);
    p.set("Parts balance dB", -3);
    p.start();
    ASSERT_TRUE(p.k.active); // the contour alone makes the parts active
    const std::vector<float> y = noise(2 * 24000, 3);
    LayerAmp::Curve curve = p.k.contour;
    const float balance = EngineMath::dbGain(-3.0f);
    for (int n = 0; n < 24000; n += 7)
    {
        float out[2];
        p.tick(&y[2 * (size_t) n], n, 48000.0, out);
        ASSERT_FLOAT_EQ(out[0], y[2 * (size_t) n] * curve.at(n / 48.0) * balance) << n;
    }
    // Only the balance, by more than 1e-5 dB.
    Parts q;
    q.set("Parts balance dB", 0.5f);
    q.start();
    EXPECT_TRUE(q.k.active);
    EXPECT_FALSE(q.k.contour.active);
}

TEST(DonorParts, EndOfHitCoversTheLongestDonorAndRelease)
{
    Parts p(100000);
    p.set("Body donor kit", 1);
    p.set("Sub donor kit", 2);
    p.set("Sub donor stretch", 1.5f);
    p.start(96000.0);
    EXPECT_EQ(p.k.end, (int) std::ceil(1.5 * 100000 * 2.0));
    p.set("Donor end ms", 1000);
    p.start(96000.0);
    EXPECT_EQ(p.k.end, 96000);
    // A release to 4 s is longer still.
    p.set("Fit release kit", 3);
    p.set("Fit release end ms", 4000);
    p.start(96000.0);
    EXPECT_EQ(p.k.end, 384000);
    EXPECT_TRUE(p.k.detail.inUse());
}
