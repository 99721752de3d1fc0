// The synthesiser: oscillator pitch and harmonic content below the band limit, the click's chirp and
// noise, lengths under beat fit and solo, each mode's share against the kit, and the one-sample voice.
#include "engine/Generator.h"
#include "tests/support/UnitParams.h"

#include <gtest/gtest.h>

#include <cfenv>
#include <cmath>
#include <complex>
#include <vector>

namespace
{
constexpr double rate = 48000.0;
constexpr double twoPi = 6.283185307179586476925286766559;

struct SynthFixture
{
    UnitParams params;
    Motion motion;
    Generator generator;
    SynthFixture()
    {
        params.add(motion);
        params.add(generator);
    }

    // One plain oscillator for measuring: "Body " at 440 Hz with no sweep, FM, decay or rise, 2 s long;
    // "Sub " and the click off.
    void plainBody(int shape, float colour)
    {
        params.set("Synth mode", 1);
        params.set("Synth click", 0);
        params.set("Sub on", 0);
        params.set("Body shape", (float) shape);
        params.set("Body colour", colour);
        params.set("Body note", 69);
        params.set("Body track", 0);
        params.set("Body level", 0);
        params.set("Body attack ms", 0);
        params.set("Body length ms", 2000);
        params.set("Body decay dB", 0);
        params.set("Body sweep st", 0);
        params.set("Body FM", 0);
    }
};

// Amplitude of the component at hz in x (an exact number of its cycles long).
double amplitudeAt(const std::vector<float>& x, double hz)
{
    std::complex<double> sum;
    for (size_t n = 0; n < x.size(); ++n)
        sum += (double) x[n] * std::polar(1.0, -twoPi * hz * (double) n / rate);
    return 2.0 * std::abs(sum) / (double) x.size();
}

double meanSquare(const std::vector<float>& x)
{
    double e = 0.0;
    for (float v : x)
        e += (double) v * v;
    return e / (double) x.size();
}

double smooth(double x)
{
    x = std::min(1.0, std::max(0.0, x));
    return (3.0 - 2.0 * x) * x * x;
}
}

TEST(Generator, OscillatorPitch)
{
    SynthFixture f;
    f.params.set("Synth mode", 1);
    f.params.set("Synth root", 36);
    f.params.set("Body note", 36);
    f.params.set("Body track", 1);
    f.params.set("Body cents", 0);
    f.params.set("Sub note", 36);
    f.params.set("Sub track", 0);
    f.params.set("Sub cents", 50);
    f.generator.start(rate, 48, 1.0f, f.motion);
    // Body follows the played note (an octave above the root); Sub stays at its own note, a quarter tone up.
    EXPECT_NEAR(f.generator.bodyVoice.increment * rate, 2.0 * 65.406391825, 1e-6);
    EXPECT_NEAR(f.generator.subVoice.increment * rate, 65.406391825 * std::pow(2.0, 0.5 / 12.0), 1e-6);

    f.generator.start(rate, 36, 1.0f, f.motion);
    EXPECT_NEAR(f.generator.bodyVoice.increment * rate, 65.406391825, 1e-6) << "note 36, relative note 0";
}

// Each shape's partials at a few fundamentals: harmonic k sounds only while k x the fundamental is below
// 0.46 of the rate, faded in over the 0.1 below, so nothing reaches Nyquist and nothing folds back. The
// measured components must account for all of the signal's energy.
TEST(Generator, HarmonicContentBelowTheBandLimit)
{
    // Partial amplitudes 2..9 of "Round", "Triangle" and "Buzz".
    const double shapes[4][10] {
        {},
        { 0, 0, 0, 20.0 / 81, 0, 20.0 / 225, 0, 20.0 / 441, 0, 20.0 / 729 },
        { 0, 0, 0, -1.0 / 9, 0, 1.0 / 25, 0, -1.0 / 49, 0, 1.0 / 81 },
        { 0, 0, 1.0 / 2, 1.0 / 3, 1.0 / 4, 1.0 / 5, 1.0 / 6, 1.0 / 7, 1.0 / 8, 1.0 / 9 },
    };
    struct Case
    {
        double hz;     // asked for
        double played; // after the 0.42 cycles-per-sample cap
        int highest;   // the highest partial that may sound
    };
    const Case cases[] {
        { 1000, 1000, 9 },   // all nine, at full weight
        { 3000, 3000, 7 },   // 7 x 0.0625 = 0.4375: faded; 8 x 0.0625 = 0.5: gone
        { 6000, 6000, 3 },   // 3 x 0.125 = 0.375: faded; 4 reaches Nyquist: gone
        { 10000, 10000, 2 }, // 2 x 0.2083 = 0.4167, weighted smoothstep(0.433)
        { 15000, 15000, 1 }, // 2 x 0.3125 is above the limit: a plain sine
        { 22000, 20160, 1 }, // capped at 0.42 cycles per sample
    };
    const int samples = 4800; // a whole number of cycles of every component below
    for (int shape = 0; shape < 4; ++shape)
        for (const Case& c : cases)
        {
            SynthFixture f;
            f.plainBody(shape, 100);
            f.generator.start(rate, 69, 1.0f, f.motion);
            std::vector<float> x((size_t) samples);
            for (int n = 0; n < samples; ++n)
                x[(size_t) n] = f.generator.get(n, 1.0, c.hz / 440.0).sample;

            const double inc = c.played / rate;
            double expectedEnergy = 0.0;
            for (int k = 1; k <= 9; ++k)
            {
                double expected = k == 1 ? 1.0 : 0.0;
                if (k > 1 && k <= c.highest)
                    expected = std::fabs(shapes[shape][k]) * smooth((0.46 - k * inc) / 0.1);
                if (k <= c.highest || k * inc < 0.5)
                    EXPECT_NEAR(amplitudeAt(x, k * c.played), expected, 2e-4)
                        << "shape " << shape << " at " << c.hz << " Hz, partial " << k;
                expectedEnergy += expected * expected / 2.0;
            }
            EXPECT_NEAR(meanSquare(x), expectedEnergy, 2e-5) << "shape " << shape << " at " << c.hz << " Hz";
        }

    // The weights named for "Buzz" at 10 kHz: only the second partial, at smoothstep((0.46 - 0.4167) / 0.1).
    SynthFixture f;
    f.plainBody(3, 100);
    f.generator.start(rate, 69, 1.0f, f.motion);
    std::vector<float> x(4800);
    for (int n = 0; n < 4800; ++n)
        x[(size_t) n] = f.generator.get(n, 1.0, 10000.0 / 440.0).sample;
    EXPECT_NEAR(amplitudeAt(x, 20000.0), 0.5 * 0.40059, 2e-4);
}

// The click's tone falls from 6500 Hz towards 1200 Hz over "Synth click ms"; afterwards it is silent.
TEST(Generator, ClickChirp)
{
    SynthFixture f;
    f.params.set("Synth mode", 1);
    f.params.set("Body on", 0);
    f.params.set("Sub on", 0);
    f.params.set("Synth noise", 0);
    f.params.set("Synth click", 100);
    f.params.set("Synth click ms", 10);
    f.generator.start(rate, 36, 1.0f, f.motion);
    ASSERT_EQ(f.generator.clickLength, 480);

    std::vector<double> hz;
    double before = f.generator.clickPhase;
    bool silentAfter = true;
    for (int n = 0; n < 1000; ++n)
    {
        const float s = f.generator.get(n, 1.0, 1.0).sample;
        if (n < 480)
            hz.push_back((f.generator.clickPhase - before) * rate);
        else if (s != 0.0f)
            silentAfter = false;
        before = f.generator.clickPhase;
    }
    EXPECT_NEAR(hz.front(), 6500.0, 1e-6);
    EXPECT_NEAR(hz.back(), 5300.0 * std::exp(-5.0 * 479.0 / 480.0) + 1200.0, 1e-6);
    EXPECT_NEAR(hz.back(), 1235.7, 0.5);
    for (size_t i = 1; i < hz.size(); ++i)
        ASSERT_LT(hz[i], hz[i - 1]) << "the chirp only falls; sample " << i;
    EXPECT_TRUE(silentAfter);
    EXPECT_EQ(f.generator.length, 960) << "the blend time (20 ms) outlasts the click";
}

// The click's noise is a 32-bit linear congruential sequence seeded 0x345ab129 at every hit and
// differentiated: with noise at 100 % the click is 0.6 x (noise - previous noise) under its envelope.
TEST(Generator, NoiseSequenceFromItsSeed)
{
    const juce::uint32 states[5] { 0x54a14874u, 0xded1d943u, 0x6132adc6u, 0x5594aa6du, 0x758808e8u };
    const double noise[5] { -0.33882808685302734, 0.7407790422439575, -0.24064099788665771, -0.33140063285827637,
                            -0.0817861557006836 };
    SynthFixture f;
    f.params.set("Synth mode", 1);
    f.params.set("Body on", 0);
    f.params.set("Sub on", 0);
    f.params.set("Synth noise", 100);
    f.params.set("Synth click", 100);
    f.params.set("Synth click ms", 10);
    for (int hit = 0; hit < 2; ++hit)
    {
        f.generator.start(rate, 36, 1.0f, f.motion);
        double previous = 0.0;
        for (int n = 0; n < 5; ++n)
        {
            const float s = f.generator.get(n, 1.0, 1.0).sample;
            EXPECT_EQ(f.generator.noiseState, states[n]) << "hit " << hit << ", sample " << n;
            const double o = n / 480.0;
            const double envelope = std::exp(-3.0 * o) * smooth(1.0 - o);
            EXPECT_NEAR(s, envelope * 0.6 * (noise[n] - previous), 1e-6) << "hit " << hit << ", sample " << n;
            previous = noise[n];
        }
        // Play on into the next hit: the sequence starts again from the seed.
        for (int n = 5; n < 300; ++n)
            f.generator.get(n, 1.0, 1.0);
    }
}

TEST(Generator, ModesAgainstTheKit)
{
    struct Probe
    {
        int position;
        float kitFactor;
        float share; // of the synthesiser: sample / (body + sub + click) at full share
    };
    struct Case
    {
        const char* what;
        int mode;
        std::vector<Probe> probes;
    };
    const Case cases[] {
        { "Synth", 1, { { 0, 0, 1 }, { 500, 0, 1 } } },
        // Starts after 40 ms (1920 samples) and takes over by 1 - smoothstep over 20 ms (960 samples).
        { "Keep Attack",
          2,
          { { 0, 1, 0 }, { 1919, 1, 0 }, { 1920, 1, 0 }, { 2400, 0.5f, 0.5f }, { 2880, 0, 1 }, { 4000, 0, 1 } } },
        { "Layer", 3, { { 0, 1, 1 }, { 500, 1, 1 } } },
    };
    for (const Case& c : cases)
    {
        SynthFixture f;
        f.params.set("Synth mode", (float) c.mode);
        f.params.set("Synth click", 0);
        f.params.set("Body attack ms", 0);
        f.params.set("Body sweep st", 0);
        f.params.set("Body decay dB", 0);
        f.params.set("Sub on", 0);
        f.generator.start(rate, 36, 1.0f, f.motion);
        EXPECT_EQ(f.generator.mode, c.mode) << c.what;
        // The same oscillator alone, for the full-share reference.
        SynthFixture g;
        g.params.set("Synth mode", 1);
        g.params.set("Synth click", 0);
        g.params.set("Body attack ms", 0);
        g.params.set("Body sweep st", 0);
        g.params.set("Body decay dB", 0);
        g.params.set("Sub on", 0);
        g.generator.start(rate, 36, 1.0f, g.motion);
        const int offset = c.mode == 2 ? 1920 : 0;
        size_t next = 0;
        for (int p = 0; p < 5000 && next < c.probes.size(); ++p)
        {
            const Generator::Output o = f.generator.get(p, 1.0, 1.0);
            const float full = p >= offset ? g.generator.get(p - offset, 1.0, 1.0).sample : 0.0f;
            if (p != c.probes[next].position)
                continue;
            const Probe& probe = c.probes[next++];
            EXPECT_FLOAT_EQ(o.kitFactor, probe.kitFactor) << c.what << " at " << p;
            EXPECT_NEAR(o.sample, probe.share * full, 1e-6) << c.what << " at " << p;
        }
        EXPECT_EQ(next, c.probes.size()) << c.what;
    }

    SynthFixture keep;
    keep.params.set("Synth mode", 2);
    keep.generator.start(rate, 36, 1.0f, keep.motion);
    EXPECT_EQ(keep.generator.startAt, 1920);
    EXPECT_EQ(keep.generator.blendLength, 960);
    EXPECT_EQ(keep.generator.clickLevel, 0.0f) << "no click over the kit's own attack";

    SynthFixture off;
    off.generator.start(rate, 36, 1.0f, off.motion);
    EXPECT_EQ(off.generator.mode, 0);
}

TEST(Generator, SoloAndLengths)
{
    {
        SynthFixture f;
        f.params.set("Synth mode", 3);
        f.params.set("Body solo", 1);
        f.generator.start(rate, 36, 1.0f, f.motion);
        EXPECT_TRUE(f.generator.bodyVoice.on);
        EXPECT_FALSE(f.generator.subVoice.on) << "soloing Body silences Sub";
        EXPECT_EQ(f.generator.clickLevel, 0.0f) << "and the click";
        EXPECT_EQ(f.generator.length, 15360) << "Body's 320 ms";
        for (int n = 0; n < 2000; ++n)
            ASSERT_EQ(f.generator.subVoice.tick(n, 1.0, 1.0).sample, 0.0f);
    }
    {
        // A solo on an oscillator that is off solos nothing.
        SynthFixture f;
        f.params.set("Synth mode", 1);
        f.params.set("Body solo", 1);
        f.params.set("Body on", 0);
        f.generator.start(rate, 36, 1.0f, f.motion);
        EXPECT_FALSE(f.generator.bodyVoice.on);
        EXPECT_TRUE(f.generator.subVoice.on);
        EXPECT_GT(f.generator.clickLevel, 0.0f);
        EXPECT_EQ(f.generator.length, 19200) << "Sub's 400 ms";
    }
    {
        // Beat fit: both oscillators last the beat after the synthesiser's start, whatever "length ms".
        SynthFixture f;
        f.params.set("Synth mode", 2);
        f.params.set("Beat sync", 1);
        f.params.set("Beat fit", 1);
        f.motion.start(rate);
        ASSERT_EQ(f.motion.beatLength, 15568);
        f.generator.start(rate, 36, 1.0f, f.motion);
        EXPECT_EQ(f.generator.bodyVoice.voiceLength, 15568 - 1920);
        EXPECT_EQ(f.generator.subVoice.voiceLength, 15568 - 1920);
        EXPECT_EQ(f.generator.length, 15568);
        EXPECT_EQ(f.generator.subVoice.tick(15568 - 1920, 1.0, 1.0).sample, 0.0f);

        f.params.set("Beat fit", 0);
        f.generator.start(rate, 36, 1.0f, f.motion);
        EXPECT_EQ(f.generator.bodyVoice.voiceLength, 15360);
        EXPECT_EQ(f.generator.subVoice.voiceLength, 19200);
    }
}

// The decay, sweep and envelopes of one oscillator: it falls by "decay dB" over its length, rises over
// "attack ms", closes over 12 ms, and its pitch falls from "sweep st" above the note.
TEST(Generator, OscillatorEnvelopes)
{
    SynthFixture f;
    f.params.set("Synth mode", 1);
    f.params.set("Synth click", 0);
    f.params.set("Sub on", 0);
    f.params.set("Body shape", 0);
    f.params.set("Body decay dB", 20);
    f.params.set("Body attack ms", 10);
    f.params.set("Body sweep st", 24);
    f.params.set("Body fall ms", 10);
    f.params.set("Body level", 0);
    f.generator.start(rate, 36, 1.0f, f.motion);
    Generator::Voice& v = f.generator.bodyVoice;
    EXPECT_EQ(v.voiceLength, 15360);
    EXPECT_EQ(v.attackLength, 480);
    EXPECT_EQ(v.releaseLength, 576);

    const double start = v.amplitude;
    std::vector<float> x;
    std::vector<double> inc;
    double phase = v.phase;
    for (int n = 0; n < v.voiceLength + 10; ++n)
    {
        x.push_back(v.tick(n, 1.0, 1.0).sample);
        double step = v.phase - phase;
        inc.push_back(step < 0 ? step + 1.0 : step);
        phase = v.phase;
    }
    EXPECT_NEAR(20.0 * std::log10(v.amplitude / start), -20.0, 1e-9) << "20 dB over the voice";
    EXPECT_NEAR(inc[0] * rate, 4.0 * f.generator.bodyVoice.increment * rate, 1e-6) << "two octaves up at first";
    EXPECT_NEAR(inc[479] * rate / (v.increment * rate), std::pow(2.0, 2.0 * std::exp(-479.0 / 480.0)), 1e-9)
        << "falls over 10 ms";
    EXPECT_NEAR(inc[10000] / v.increment, 1.0, 1e-6);

    float early = 0.0f, steady = 0.0f;
    for (int n = 0; n < 48; ++n)
        early = std::max(early, std::fabs(x[(size_t) n]));
    for (int n = 480; n < 1500; ++n)
        steady = std::max(steady, std::fabs(x[(size_t) n]));
    EXPECT_LT(early, 0.05f * steady) << "still rising in the first millisecond";
    EXPECT_EQ(x[(size_t) v.voiceLength - 1], 0.0f) << "closed at the last sample";
    for (int n = v.voiceLength; n < v.voiceLength + 10; ++n)
        EXPECT_EQ(x[(size_t) n], 0.0f);
}

// A beat shorter than the synthesiser's start leaves each oscillator one sample: no room for a rise.
// The voice must still come out finite (silent) without dividing by zero.
TEST(Generator, OneSampleVoiceStaysFinite)
{
    SynthFixture f;
    f.params.set("Synth mode", 2);
    f.params.set("Synth keep ms", 250);
    f.params.set("Beat sync", 1);
    f.params.set("Beat fit", 1);
    f.params.set("Beat BPM", 400);
    f.params.set("Beat division", 0);
    f.params.set("Beat gap ms", 80);
    f.motion.start(rate);
    ASSERT_EQ(f.motion.beatLength, 240);
    f.generator.start(rate, 36, 1.0f, f.motion);
    ASSERT_EQ(f.generator.bodyVoice.voiceLength, 1);
    ASSERT_EQ(f.generator.subVoice.voiceLength, 1);

    std::feclearexcept(FE_ALL_EXCEPT);
    const Generator::Voice::Tick body = f.generator.bodyVoice.tick(0, 1.0, 1.0);
    const Generator::Voice::Tick sub = f.generator.subVoice.tick(0, 1.0, 1.0);
    const bool faulted = std::fetestexcept(FE_DIVBYZERO | FE_INVALID) != 0;
    EXPECT_FALSE(faulted) << "a division by zero or an invalid operation in the rise";
    EXPECT_EQ(body.sample, 0.0f);
    EXPECT_EQ(sub.sample, 0.0f);
    EXPECT_EQ(f.generator.subVoice.tick(1, 1.0, 1.0).sample, 0.0f);
}
