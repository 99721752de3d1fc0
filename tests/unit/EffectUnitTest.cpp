// Effect units: the biquad design against the analog prototypes it maps, the zero-phase split against a
// plain two-sided convolution, the comb, the drive modes, the linear "ott" delays, the reverb mix and
// the set-up rules of the unit record.
#include "core/Stage.h"
#include "engine/LinearSplit.h"
#include "engine/Room.h"
#include "engine/Unit.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <vector>

namespace
{
constexpr double pi = 3.14159265358979323846;
using cd = std::complex<double>;

// The frequency response of a designed band at f Hz.
cd response(const Band& b, double f, double fs)
{
    const cd z1 = std::exp(cd(0.0, -2.0 * pi * f / fs)); // z^-1
    return (b.c[0] + b.c[1] * z1 + b.c[2] * z1 * z1) / (1.0 + b.c[3] * z1 + b.c[4] * z1 * z1);
}

// The analog prototype of a band type at s = jΩ, Ω the frequency relative to the corner after the
// bilinear map's prewarping (Q and A as the design uses them).
cd prototype(int type, double omega, double Q, double A)
{
    const cd s(0.0, omega);
    const double rA = std::sqrt(A);
    switch (type)
    {
        case 0: return (s * s + s * (A / Q) + 1.0) / (s * s + s / (A * Q) + 1.0);
        case 1: return A * (s * s + (rA / Q) * s + A) / (A * s * s + (rA / Q) * s + 1.0);
        case 2: return A * (A * s * s + (rA / Q) * s + 1.0) / (s * s + (rA / Q) * s + A);
        case 3: return s * s / (s * s + s / Q + 1.0);
        default: return 1.0 / (s * s + s / Q + 1.0);
    }
}

// Whether two bands have the same settings, coefficients and registers.
bool sameBand(const Band& a, const Band& b)
{
    if (a.type != b.type || a.channel != b.channel || a.freq != b.freq || a.q != b.q || a.gain != b.gain)
        return false;
    for (int i = 0; i < 9; ++i)
        if (a.c[i] != b.c[i])
            return false;
    return true;
}

// A unit's work area, zeroed.
struct Work
{
    Unit::Scratch s {};
};

Stage stageOf(int kind)
{
    Stage s;
    s.kind = (Stage::Kind) kind;
    return s;
}

struct Flags
{
    bool curves = false, rms = false, refine = false, measured = false;
};

// A stage with the switches a unit is set up with for it.
struct StageSetUp
{
    Stage stage;
    Flags flags;
};

// Runs a mono-or-stereo input (interleaved stereo) through a freshly initialised unit of the stage.
std::vector<float> run(const Stage& stage, const std::vector<float>& in, double fs, Flags f = {}, Room* room = nullptr,
                       bool fadeToShape = false)
{
    Unit u;
    u.init(stage, fs, f.curves, f.rms, f.refine, f.measured);
    u.fadeToShape = fadeToShape;
    std::unique_ptr<Room> own;
    if (room == nullptr)
    {
        own = std::make_unique<Room>();
        room = own.get();
    }
    auto work = std::make_unique<Work>();
    std::vector<float> out(in);
    for (size_t n = 0; n < in.size() / 2; ++n)
        u.process(&out[2 * n], (int) n, fs, *room, work->s);
    return out;
}

std::vector<float> impulse(int frames, float left = 1.0f, float right = 1.0f)
{
    std::vector<float> v((size_t) frames * 2, 0.0f);
    v[0] = left;
    v[1] = right;
    return v;
}

std::vector<float> noise(int frames, unsigned seed)
{
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> value(-0.5f, 0.5f);
    std::vector<float> v((size_t) frames * 2);
    for (float& x : v)
        x = value(random);
    return v;
}
}

TEST(BandDesign, ResponsesMatchTheAnalogPrototypes)
{
    struct Case
    {
        int type;
        float freq, q, gain;
        double fs;
    };
    const Case cases[] {
        { 0, 1000.0f, 0.707f, 6.0f, 48000.0 },  { 0, 120.0f, 2.5f, -9.0f, 44100.0 },
        { 1, 200.0f, 0.707f, 4.5f, 48000.0 },   { 1, 80.0f, 0.5f, -6.0f, 96000.0 },
        { 2, 5000.0f, 0.707f, -3.0f, 48000.0 }, { 2, 9000.0f, 1.2f, 8.0f, 44100.0 },
        { 3, 40.0f, 0.707f, 0.0f, 48000.0 },    { 3, 2000.0f, 3.0f, 0.0f, 96000.0 },
        { 4, 300.0f, 0.707f, 0.0f, 48000.0 },   { 4, 12000.0f, 0.9f, 0.0f, 44100.0 },
        { 7, 500.0f, 0.707f, 0.0f, 48000.0 }, // any other type: low-pass
    };
    for (const Case& c : cases)
    {
        Band b((Band::Type) c.type, 0, c.freq, c.q, c.gain);
        b.init(c.fs);
        const double Q = (double) (2.0f * c.q) / 2.0;
        const double A = std::pow(10.0, c.gain / 40.0);
        const double prewarp = std::tan(pi * c.freq / c.fs);
        for (double f : { 20.0, 0.5 * c.freq, (double) c.freq, 1.7 * c.freq, 0.4 * c.fs })
        {
            const cd got = response(b, f, c.fs);
            const cd want = prototype(c.type, std::tan(pi * f / c.fs) / prewarp, Q, A);
            EXPECT_NEAR(std::abs(got - want), 0.0, 1e-9 * std::max(1.0, std::abs(want)))
                << "type " << c.type << " at " << f << " Hz of a " << c.freq << " Hz band";
        }
    }

    // Spot values: a peak reaches its gain at the corner, a shelf its full gain at DC and half of it (in
    // dB) at the corner, a low-pass of Q 0.707 is 3 dB down at the corner.
    Band peak(Band::peaking, 0, 1000.0f, 0.707f, 6.0f);
    peak.init(48000.0);
    EXPECT_NEAR(20.0 * std::log10(std::abs(response(peak, 1000.0, 48000.0))), 6.0, 1e-9);
    Band shelf(Band::lowShelf, 0, 200.0f, 0.707f, 4.5f);
    shelf.init(48000.0);
    EXPECT_NEAR(20.0 * std::log10(std::abs(response(shelf, 0.0, 48000.0))), 4.5, 1e-9);
    EXPECT_NEAR(20.0 * std::log10(std::abs(response(shelf, 200.0, 48000.0))), 2.25, 1e-9);
    Band low(Band::lowPass, 0, 300.0f, 0.70710678f, 0.0f);
    low.init(48000.0);
    EXPECT_NEAR(20.0 * std::log10(std::abs(response(low, 300.0, 48000.0))), -3.0103, 1e-3);
    EXPECT_NEAR(std::abs(response(low, 0.0, 48000.0)), 1.0, 1e-12);
}

TEST(BandDesign, FrequencyAndQAreLimitedAndTheStateIsKept)
{
    auto same = [](const Band& a, const Band& b)
    {
        for (int i = 0; i < 5; ++i)
            if (a.c[i] != b.c[i])
                return false;
        return true;
    };
    Band a(Band::lowPass, 0, 3.0f, 0.707f, 0.0f), b(Band::lowPass, 0, 10.0f, 0.707f, 0.0f);
    a.init(48000.0);
    b.init(48000.0);
    EXPECT_TRUE(same(a, b)); // below 10 Hz: 10 Hz
    Band c(Band::highShelf, 0, 30000.0f, 0.707f, 3.0f), d(Band::highShelf, 0, 22800.0f, 0.707f, 3.0f);
    c.init(48000.0);
    d.init(48000.0);
    EXPECT_TRUE(same(c, d)); // at most 0.475 x the rate
    Band e(Band::peaking, 0, 500.0f, 0.0f, 3.0f), f(Band::peaking, 0, 500.0f, 0.1f, 3.0f);
    e.init(48000.0);
    f.init(48000.0);
    EXPECT_TRUE(same(e, f)); // Q at least 0.1

    Band g(Band::lowShelf, 0, 100.0f, 0.7f, 3.0f);
    g.c[5] = 0.25;
    g.c[8] = -0.5;
    g.init(44100.0);
    EXPECT_EQ(g.c[5], 0.25);
    EXPECT_EQ(g.c[8], -0.5);
}

TEST(LinearSplit, TickIsTheTwoSidedConvolutionWithItsKernel)
{
    for (double f : { 200.0, 1000.0, 2500.0 })
    {
        constexpr double fs = 48000.0;
        constexpr int lookahead = 1792;
        LinearSplit::Low split;
        split.design(f, fs, lookahead - 256);
        ASSERT_GT(split.taps, 0);
        ASSERT_LE(split.taps, lookahead - 256);

        // The kernel, and its sum (the design makes it 1).
        const double omega = pi * std::sqrt(2.0) * f / fs;
        const double r = std::exp(-omega);
        const int reach = (int) std::ceil(25.0 / omega); // r^reach < 1.4e-11
        std::vector<double> kernel(2 * reach + 1);
        double total = 0.0;
        for (int k = -reach; k <= reach; ++k)
        {
            const int m = std::abs(k);
            kernel[(size_t) (k + reach)] = split.norm * std::pow(r, m) * (std::cos(omega * m) + std::sin(omega * m));
            total += kernel[(size_t) (k + reach)];
        }
        EXPECT_NEAR(total, 1.0, 1e-9) << f;

        // A signal written into the ring as the linear dynamics do, read lookahead samples behind, over
        // more than two turns of the ring.
        const int frames = 17000;
        std::vector<float> x(frames);
        std::mt19937 random(7);
        std::uniform_real_distribution<float> value(-1.0f, 1.0f);
        for (float& v : x)
            v = value(random);
        std::vector<float> ring(8192, 0.0f);
        double worst = 0.0;
        for (int n = 0; n < frames + lookahead; ++n)
        {
            ring[(size_t) (n & 8191)] = n < frames ? x[(size_t) n] : 0.0f;
            const int a = n - lookahead;
            if (a < -256 * (lookahead / 256))
                continue;
            const float got = split.tick(ring.data(), 0, a);
            double want = 0.0;
            for (int k = -reach; k <= reach; ++k)
            {
                const int j = a - k;
                if (j >= 0 && j < frames)
                    want += kernel[(size_t) (k + reach)] * x[(size_t) j];
            }
            worst = std::max(worst, std::abs(got - want));
        }
        EXPECT_LT(worst, 2e-5) << f;
    }
}

TEST(LinearSplit, ChannelsKeepTheirOwnStates)
{
    LinearSplit::Low split;
    split.design(300.0, 48000.0, 1536);
    std::vector<float> left(8192, 0.0f), right(8192, 0.0f);
    std::vector<float> l, r;
    for (int n = 0; n < 4000; ++n)
    {
        left[(size_t) n] = n == 10 ? 1.0f : 0.0f;
        right[(size_t) n] = 0.0f;
        const int a = n - 1792;
        if (a < -1792)
            continue;
        l.push_back(split.tick(left.data(), 0, a));
        r.push_back(split.tick(right.data(), 1, a));
    }
    for (float v : r)
        EXPECT_EQ(v, 0.0f);
    EXPECT_GT(*std::max_element(l.begin(), l.end()), 0.0f);
}

TEST(EffectUnit, CombDelays)
{
    struct Case
    {
        float comb;
        double fs;
        int delay;
    };
    const Case cases[] {
        { 100.0f, 48000.0, 480 }, { 10.0f, 48000.0, 4095 }, // limited to 4095, not 4800
        { 64.0f, 44100.0, 689 },  { 19200.0f, 48000.0, 3 }, // 2.5 rounds away from zero
        { 32000.0f, 48000.0, 2 }, { 96000.0f, 48000.0, 1 }, // above the rate: 1
        { 1.0f, 96000.0, 4095 },
    };
    for (const Case& c : cases)
    {
        Stage s = stageOf(Stage::filters);
        s.comb = c.comb;
        Unit u;
        u.init(s, c.fs, false, false, false, false);
        EXPECT_EQ(u.combDelay, c.delay) << c.comb << " Hz at " << c.fs;
    }

    // An impulse: 0.7 x the input for the first d samples, then the feedback every d samples.
    Stage s = stageOf(Stage::filters);
    s.comb = 100.0f;
    const std::vector<float> out = run(s, impulse(2000), 48000.0);
    EXPECT_FLOAT_EQ(out[0], 0.7f);
    for (int n = 1; n < 480; ++n)
        EXPECT_EQ(out[2 * (size_t) n], 0.0f) << n;
    EXPECT_FLOAT_EQ(out[2 * 480], -0.55f * 0.7f);
    EXPECT_FLOAT_EQ(out[2 * 960], 0.55f * 0.55f * 0.7f);
    EXPECT_EQ(out[2 * 960 + 1], out[2 * 960]);

    Stage plain = stageOf(Stage::filters); // no comb and no band: the signal passes
    const std::vector<float> in = noise(300, 3);
    EXPECT_EQ(run(plain, in, 48000.0), in);
}

TEST(EffectUnit, DistortionModes)
{
    const float g = std::pow(10.0f, 6.0f / 20.0f); // drive 20: 6 dB
    auto clamp1 = [](float v) { return std::max(-1.0f, std::min(1.0f, v)); };
    auto soft = [](float v)
    {
        const float a = std::abs(v);
        if (a <= 0.8f)
            return v;
        const float y = 0.8f + 0.2f * std::tanh(5.0f * (a - 0.8f));
        return v < 0.0f ? -y : y;
    };

    struct Case
    {
        int mode;
        float drive;
        float x;
        float plain; // Unit::distortion, make-up 0.8
        float curve; // Unit::shape, normaliser 0.9, drive mix 1
    };
    const float h3 = 0.3f * g, h7 = 0.7f * g;
    const Case cases[] {
        { 0, 20.0f, 0.3f, clamp1(h3) * 0.8f, clamp1(clamp1(h3) * 0.9f) },
        { 0, 20.0f, 0.7f, 0.8f, 0.9f },
        { 1, 20.0f, 0.3f, std::tanh(h3) * 0.8f, soft(std::tanh(h3) * 0.9f) },
        { 1, 20.0f, -0.7f, std::tanh(-h7) * 0.8f, soft(std::tanh(-h7) * 0.9f) },
        { 2, 20.0f, 0.3f, (h3 - 4.0f * h3 * h3 * h3 / 27.0f) * 0.8f, soft((h3 - 4.0f * h3 * h3 * h3 / 27.0f) * 0.9f) },
        { 2, 20.0f, 0.9f, (1.5f - 4.0f * 3.375f / 27.0f) * 0.8f, soft((1.5f - 4.0f * 3.375f / 27.0f) * 0.9f) },
        { 3, 20.0f, 0.7f, 0.8f, soft(0.9f) },
        { 5, 20.0f, 0.3f, std::tanh(5.0f * h3) * 0.8f,
          soft(std::tanh(6.5f * h3) * std::min(7.15f * h3 + 0.35f, 1.0f) * 0.9f) },
        { 5, 20.0f, 0.01f, std::tanh(5.0f * 0.01f * g) * 0.8f,
          soft(std::tanh(6.5f * 0.01f * g) * std::min(7.15f * 0.01f * g + 0.35f, 1.0f) * 0.9f) },
        { 9, 20.0f, -0.3f, 0.12f * -h3 * 0.8f, soft(0.12f * -h3 * 0.9f) },
        { 9, 20.0f, 0.3f, std::min(h3, 1.0f) * 0.8f, soft(std::min(h3, 1.0f) * 0.9f) },
        { 10, 20.0f, 0.3f, 0.3125f, 0.3125f }, // bits 5: steps of 1/32, no make-up
        { 10, 150.0f, 0.3f, 0.5f, 0.5f },      // bits 0: steps of 0.5
        { 10, 150.0f, -0.25f, -0.5f, -0.5f },  // halves away from zero
        { 10, 150.0f, 0.2f, 0.0f, 0.0f },
        { 12, 20.0f, 0.5f, 0.55f, 0.55f }, // the point curve at 0.5 is 0.75
        { 12, 20.0f, 1.5f, 1.4f, 1.45f },  // limited to 1 / extended with the end slope 0.5
        { 0, 0.0f, 0.7f, 0.7f, 0.7f },     // no drive: the plain path passes
    };
    for (const Case& c : cases)
    {
        Stage s = stageOf(Stage::dist);
        s.mode = (float) c.mode;
        s.drive = c.drive;
        s.makeupGain = 0.8f;
        s.shapeNormaliser = 0.9f;
        if (c.mode == 12)
            s.points = { { -1.0f, -1.0f, 0.0f, 0.0f }, { 0.0f, 0.5f, 0.0f, 0.0f }, { 1.0f, 1.0f, 0.0f, 0.0f } };
        Unit plain, curve;
        plain.init(s, 48000.0, false, false, false, false);
        curve.init(s, 48000.0, true, false, false, false);
        EXPECT_NEAR(plain.distortion(c.x), c.plain, 1e-6f) << "mode " << c.mode << " x " << c.x;
        if (c.drive > 0.0f)
            EXPECT_NEAR(curve.shape(c.x), c.curve, 1e-6f) << "mode " << c.mode << " x " << c.x;
    }

    // With the curve shaper and no drive the drive mix is 0: v = x, still softly limited above 0.8.
    Stage s = stageOf(Stage::dist);
    s.mode = 1.0f;
    Unit u;
    u.init(s, 48000.0, true, false, false, false);
    EXPECT_EQ(u.shape(0.5f), 0.5f);
    EXPECT_FLOAT_EQ(u.shape(0.95f), 0.8f + 0.2f * std::tanh(5.0f * 0.15f));

    // Every output of bit reduction at drive 150 is a whole multiple of 0.5.
    s.mode = 10.0f;
    s.drive = 150.0f;
    u.init(s, 48000.0, false, false, false, false);
    for (float x = -1.2f; x <= 1.2f; x += 0.013f)
        EXPECT_EQ(std::fmod(u.distortion(x) * 2.0f, 1.0f), 0.0f) << x;

    // A huge mode value is an ordinary "every other mode" (a hard limit), not an overflow.
    s.mode = 1e30f;
    s.drive = 20.0f;
    s.makeupGain = 1.0f;
    u.init(s, 48000.0, false, false, false, false);
    EXPECT_EQ(u.distortion(0.9f), 1.0f);
}

TEST(EffectUnit, DistortionMixAndGain)
{
    const std::vector<float> in = noise(64, 11);

    // No drive and no curves: only mix and outGain act, out = in + mix (x outGain - in).
    Stage s = stageOf(Stage::dist);
    s.mix = 0.5f;
    s.outGain = 2.0f;
    std::vector<float> out = run(s, in, 48000.0);
    for (size_t i = 0; i < in.size(); ++i)
        EXPECT_FLOAT_EQ(out[i], in[i] + 0.5f * (in[i] * 2.0f - in[i]));

    // With the curve shaper outGain scales the whole mix; mode 0 keeps the drive mix within +-1.
    s.mode = 0.0f;
    s.drive = 40.0f;
    out = run(s, in, 48000.0, { true });
    Unit u;
    u.init(s, 48000.0, true, false, false, false);
    for (size_t i = 0; i < in.size(); ++i)
    {
        EXPECT_FLOAT_EQ(out[i], (in[i] + 0.5f * (u.shape(in[i]) - in[i])) * 2.0f);
        EXPECT_LE(std::abs(u.shape(in[i] * 4.0f)), 1.0f);
    }

    // The blended path starts as the plain clipper and moves 12 % toward the shaper after 64 ms.
    s = stageOf(Stage::dist);
    s.mode = 1.0f;
    s.drive = 20.0f;
    s.makeupGain = 0.7f;
    const std::vector<float> steady(2 * 9600, 0.4f);
    out = run(s, steady, 48000.0, { true }, nullptr, true);
    u.init(s, 48000.0, true, false, false, false);
    const float h = std::tanh(0.4f * u.driveGain) * 0.7f;
    EXPECT_FLOAT_EQ(out[0], h);
    EXPECT_FLOAT_EQ(out[2 * 3000], h);
    EXPECT_NEAR(out[2 * 9599], h + 0.12f * (u.shape(0.4f) - h), 1e-6f);
}

TEST(EffectUnit, LinearDynamicsDelays)
{
    // Moving averages: silent for the first 1792 samples at every rate; the delayed sound arrives at 1792.
    // Measured zero-phase split: silent for `lookahead` samples. Then only the dry share of mix remains.
    for (double fs : { 44100.0, 48000.0, 96000.0 })
    {
        Stage s = stageOf(Stage::ott);
        s.linear = true;
        s.depth = 0.6f;
        Unit average;
        average.init(s, fs, false, false, false, false);
        EXPECT_FALSE(average.dynamicsOn);

        const std::vector<float> in = impulse(4000, 0.5f, -0.25f);
        std::vector<float> out = run(s, in, fs);
        for (int n = 0; n < 1792; ++n)
            ASSERT_EQ(out[2 * (size_t) n], 0.0f) << n << " at " << fs;
        EXPECT_NE(out[2 * 1792], 0.0f) << fs;

        Unit measured;
        measured.init(s, fs, false, false, false, true);
        ASSERT_TRUE(measured.dynamicsOn);
        const int lookahead = measured.lookahead;
        EXPECT_EQ(lookahead, 256 + (int) std::lround(0.032 * fs));
        out = run(s, in, fs, { false, false, false, true });
        for (int n = 0; n < lookahead; ++n)
            ASSERT_EQ(out[2 * (size_t) n], 0.0f) << n << " at " << fs;
        EXPECT_NE(out[2 * (size_t) lookahead], 0.0f) << fs;
        for (const float v : out)
            ASSERT_TRUE(std::isfinite(v));

        s.mix = 0.25f;
        out = run(s, in, fs, { false, false, false, true });
        EXPECT_FLOAT_EQ(out[0], 0.5f * 0.75f);
        EXPECT_FLOAT_EQ(out[1], -0.25f * 0.75f);
    }

    Stage s = stageOf(Stage::ott);
    s.linear = true;
    Unit u;
    u.init(s, 48000.0, false, false, false, true);
    EXPECT_EQ(u.lookahead, 1792);
    u.init(s, 44100.0, false, false, false, true);
    EXPECT_EQ(u.lookahead, 1667);
    s.mix = 0.0f; // a silent stage never prepares the measured dynamics
    u.init(s, 48000.0, false, false, false, true);
    EXPECT_FALSE(u.dynamicsOn);
    EXPECT_EQ(u.lookahead, 0);
}

TEST(EffectUnit, OttCrossoverWithoutDepthPasses)
{
    Stage s = stageOf(Stage::ott);
    s.depth = 0.0f;
    s.gl = 6.0f;
    const std::vector<float> in = noise(500, 5);
    EXPECT_EQ(run(s, in, 48000.0, { true }), in);
    s.depth = 0.5f;
    const std::vector<float> out = run(s, in, 48000.0, { true });
    EXPECT_NE(out, in);
    for (const float v : out)
        ASSERT_TRUE(std::isfinite(v));
}

TEST(EffectUnit, AverageWidthsOfZeroOrNegativeCornersAreLimited)
{
    Stage s = stageOf(Stage::ott);
    s.linear = true;
    s.depth = 0.5f;
    for (float corner : { 0.0f, -0.0f, -300.0f, 1e-30f, 1e30f, std::numeric_limits<float>::infinity() })
    {
        s.x1 = corner;
        s.x2 = corner;
        Unit u;
        u.init(s, 48000.0, false, false, false, false);
        EXPECT_GE(u.averageWidth[0], 1) << corner;
        EXPECT_LE(u.averageWidth[0], 1024) << corner;
        EXPECT_EQ(u.averageWidth[0], u.averageWidth[1]);
        for (const float v : run(s, noise(3000, 9), 48000.0))
            ASSERT_TRUE(std::isfinite(v)) << corner;
    }
    s.x1 = 0.0f;
    s.x2 = -5.0f;
    Unit u;
    u.init(s, 48000.0, false, false, false, false);
    EXPECT_EQ(u.averageWidth[0], 1024); // an infinite width
    EXPECT_EQ(u.averageWidth[1], 1);    // a negative one
    s.x1 = 200.0f;
    s.x2 = 2500.0f;
    u.init(s, 48000.0, false, false, false, false);
    EXPECT_EQ(u.averageWidth[0], 53); // trunc(0.2215 x 48000 / 200)
    EXPECT_EQ(u.averageWidth[1], 4);
}

TEST(EffectUnit, MeasuredDynamicsTables)
{
    Stage s = stageOf(Stage::ott);
    s.gl = 1.5f;
    s.gm = -2.0f;
    s.gh = 0.5f;
    Unit u;
    // Depth 0: no trim term, the make-up is the band's own gain.
    s.depth = 0.0f;
    u.init(s, 48000.0, false, false, false, true);
    EXPECT_DOUBLE_EQ(u.dynamics[0].makeupDb, 1.5);
    EXPECT_DOUBLE_EQ(u.dynamics[1].makeupDb, -2.0);
    EXPECT_DOUBLE_EQ(u.dynamics[2].makeupDb, 0.5);
    EXPECT_EQ(u.dynamics[0].upAmount, 0.0);

    // Depth 0.05 reads row 0 (weight 0 on row 1); u = d = 1 limits (u + d/2) to 1.
    s.depth = 0.05f;
    u.init(s, 48000.0, false, false, false, true);
    EXPECT_NEAR(u.dynamics[0].makeupDb, 2.79 + 1.5, 1e-9);
    EXPECT_NEAR(u.dynamics[1].makeupDb, -1.378 - 2.0, 1e-9);
    EXPECT_NEAR(u.dynamics[2].makeupDb, 4.459 + 0.5, 1e-9);

    // Depth 0.55 lies halfway between rows 3 and 4.
    s.depth = 0.55f;
    u.init(s, 48000.0, false, false, false, true);
    EXPECT_NEAR(u.dynamics[0].makeupDb, (9.41 + 10.534) / 2.0 + 1.5, 1e-6);
    EXPECT_NEAR(u.dynamics[0].upAmount, 0.75 * 0.55, 1e-7);
    EXPECT_NEAR(u.dynamics[0].downAmount, 0.55, 1e-7);

    // Time 25 or less is the quick profile, 100 or more the slow one (release times scale with time).
    const double fs = 48000.0;
    auto coef = [fs](double ms) { return 1.0 - std::exp(-1.0 / (ms * 0.001 * fs)); };
    s.time = 20.0f;
    u.init(s, fs, false, false, false, true);
    EXPECT_NEAR(u.dynamics[0].attack1, coef(3.225181), 1e-12);
    EXPECT_NEAR(u.dynamics[0].release1, coef(54.185 * 0.2), 1e-12);
    EXPECT_NEAR(u.dynamics[2].attack2, coef(0.05092076), 1e-12);
    EXPECT_NEAR(u.dynamics[1].upThresholdDb, -46.98728, 1e-9);
    s.time = 100.0f;
    u.init(s, fs, false, false, false, true);
    EXPECT_NEAR(u.dynamics[0].attack2, coef(100.001), 1e-12);
    EXPECT_NEAR(u.dynamics[0].release2, coef(1.716465), 1e-12);
    EXPECT_NEAR(u.dynamics[2].downThresholdDb, -38.76347, 1e-9);
    EXPECT_NEAR(u.dynamics[1].blend, 0.4849337, 1e-12);
    s.time = 400.0f;
    s.ul = 1.5f;
    u.init(s, fs, false, false, false, true);
    EXPECT_NEAR(u.dynamics[0].release1, coef(52.59063 * 4.0), 1e-12);
    EXPECT_NEAR(u.dynamics[0].upThresholdDb, -48.96395 + 9.0, 1e-9);
}

TEST(EffectUnit, SetUpRules)
{
    // More than sixteen bands keep the first sixteen; unused slots pass.
    Stage eq = stageOf(Stage::eq);
    for (int i = 0; i < 20; ++i)
        eq.bands.emplace_back(Band::peaking, 0, 100.0f + 100.0f * i, 1.0f, 3.0f);
    Unit u;
    u.init(eq, 48000.0, false, false, false, false);
    EXPECT_EQ(u.bandCount, 16);
    EXPECT_EQ(u.bands[15].freq, 1600.0f);
    Stage few = stageOf(Stage::eq);
    few.bands.emplace_back(Band::peaking, 0, 100.0f, 1.0f, 3.0f);
    u.init(few, 48000.0, false, false, false, false);
    EXPECT_EQ(u.bands[1].c[0], 1.0);
    EXPECT_EQ(u.bands[1].q, 0.7f);
    EXPECT_EQ(u.driveGain, 1.0f);

    // A "final" stage whose only band is a low shelf gets the body shelf only with refine.
    Stage fin = stageOf(Stage::final);
    fin.bands.emplace_back(Band::lowShelf, 0, 90.0f, 0.707f, 4.0f);
    u.init(fin, 48000.0, false, false, false, false);
    EXPECT_FALSE(u.bodyShelfOn);
    u.init(fin, 48000.0, false, false, true, false);
    EXPECT_TRUE(u.bodyShelfOn);
    EXPECT_EQ(u.bodyShelf.type, 0);
    EXPECT_EQ(u.bodyShelf.q, 0.7f);
    fin.bands.emplace_back(Band::lowShelf, 0, 90.0f, 0.707f, 4.0f);
    u.init(fin, 48000.0, false, false, true, false);
    EXPECT_FALSE(u.bodyShelfOn);

    // The body shelf: unit gain at the top, the band's gain at DC; an unstable redesign keeps the band.
    Band shelf(Band::lowShelf, 0, 90.0f, 0.707f, 4.0f);
    shelf.init(48000.0);
    const Band body = Unit::bodyLowShelf(shelf, 48000.0);
    EXPECT_NEAR(20.0 * std::log10(std::abs(response(body, 0.0, 48000.0))), 4.0, 0.05); // single precision
    EXPECT_NEAR(std::abs(response(body, 20000.0, 48000.0)), 1.0, 1e-3);
    Band wild(Band::lowShelf, 0, 20000.0f, 0.707f, 300.0f);
    wild.init(48000.0);
    const Band kept = Unit::bodyLowShelf(wild, 48000.0);
    EXPECT_EQ(kept.type, 1);
    EXPECT_EQ(kept.gain, 300.0f);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(kept.c[i], wild.c[i]);

    // The "final" clip and the reverb's equal-power gains.
    fin = stageOf(Stage::final);
    fin.clip = 3.0f;
    u.init(fin, 48000.0, false, false, false, false);
    EXPECT_FLOAT_EQ(u.knee, 0.295f);
    EXPECT_FLOAT_EQ(u.slope, (1.0f + 0.00073f * 9.0f) / 0.295f);
    fin.clip = 10.0f;
    u.init(fin, 48000.0, false, false, false, false);
    EXPECT_FLOAT_EQ(u.knee, 0.89f);
    Stage rev = stageOf(Stage::reverb);
    rev.mix = 0.5f;
    u.init(rev, 48000.0, false, false, false, false);
    EXPECT_FLOAT_EQ(u.dryGain, std::cos((float) pi / 4.0f));
    EXPECT_FLOAT_EQ(u.wetGain, std::sin((float) pi / 4.0f));

    // RMS detection only for a non-linear "ott" stage; the crossover splits then sit at 90 Hz.
    Stage ott = stageOf(Stage::ott);
    u.init(ott, 48000.0, true, true, false, false);
    EXPECT_TRUE(u.rms);
    EXPECT_EQ(u.crossover[2].freq, 90.0f);
    EXPECT_EQ(u.crossover[4].freq, ott.x2);
    ott.linear = true;
    u.init(ott, 48000.0, true, true, false, false);
    EXPECT_FALSE(u.rms);
    Stage dist = stageOf(Stage::dist);
    u.init(dist, 48000.0, true, true, false, false);
    EXPECT_FALSE(u.rms);

    // A new init leaves nothing of the previous hit.
    Stage comb = stageOf(Stage::filters);
    comb.comb = 200.0f;
    u.init(comb, 48000.0, false, false, false, false);
    EXPECT_EQ(u.combDelay, 240);
    u.init(dist, 48000.0, false, false, false, false);
    EXPECT_EQ(u.combDelay, 0);
    EXPECT_EQ(u.stage, &dist);
}

TEST(EffectUnit, ASetUpUnitPlaysAsANewOne)
{
    // Stages that leave different parts of the record in use: sixteen bands, one band, the crossover of
    // the RMS dynamics, the zero-phase splits of the measured linear dynamics, the body shelf of "final".
    std::vector<StageSetUp> cases(5);
    cases[0].stage = stageOf(Stage::eq);
    for (int i = 0; i < 16; ++i)
        cases[0].stage.bands.emplace_back(Band::peaking, 0, 100.0f + 300.0f * i, 1.0f, i % 2 ? 6.0f : -6.0f);
    cases[1].stage = stageOf(Stage::mseq);
    cases[1].stage.bands.emplace_back(Band::highShelf, 1, 3000.0f, 0.7f, 4.0f);
    cases[2].stage = stageOf(Stage::ott);
    cases[2].stage.depth = 0.5f;
    cases[2].flags = { true, true, false, false };
    cases[3].stage = stageOf(Stage::ott);
    cases[3].stage.linear = true;
    cases[3].stage.depth = 0.6f;
    cases[3].flags = { false, false, false, true };
    cases[4].stage = stageOf(Stage::final);
    cases[4].stage.bands.emplace_back(Band::lowShelf, 0, 90.0f, 0.707f, 4.0f);
    cases[4].flags = { false, false, true, false };

    const double fs = 48000.0;
    const std::vector<float> in = noise(4000, 31);
    Room room;
    for (size_t a = 0; a < cases.size(); ++a)
        for (size_t b = 0; b < cases.size(); ++b)
        {
            // A unit that played case a, set up for case b, against a new unit set up for case b.
            Unit used;
            used.init(cases[a].stage, fs, cases[a].flags.curves, cases[a].flags.rms, cases[a].flags.refine,
                      cases[a].flags.measured);
            auto first = std::make_unique<Work>();
            std::vector<float> out(in);
            for (size_t n = 0; n < in.size() / 2; ++n)
                used.process(&out[2 * n], (int) n, fs, room, first->s);
            const Flags& f = cases[b].flags;
            used.init(cases[b].stage, fs, f.curves, f.rms, f.refine, f.measured);
            Unit unused;
            unused.init(cases[b].stage, fs, f.curves, f.rms, f.refine, f.measured);
            for (int i = 0; i < Unit::maxBands; ++i)
                EXPECT_TRUE(sameBand(used.bands[i], unused.bands[i])) << a << " then " << b << ", band " << i;
            for (int i = 0; i < 7; ++i)
                EXPECT_TRUE(sameBand(used.crossover[i], unused.crossover[i])) << a << " then " << b << ", " << i;
            auto second = std::make_unique<Work>();
            out = in;
            for (size_t n = 0; n < in.size() / 2; ++n)
                used.process(&out[2 * n], (int) n, fs, room, second->s);
            const std::vector<float> fresh = run(cases[b].stage, in, fs, f);
            EXPECT_EQ(out, fresh) << a << " then " << b;
            EXPECT_NE(fresh, in) << b;
        }
}

TEST(EffectUnit, ShaperAndEqualisers)
{
    // No points: x *= 1 + amount (t - 1) with t = n / (0.5 fs).
    Stage shaper = stageOf(Stage::shaper);
    shaper.amount = 0.5f;
    const std::vector<float> ones(2 * 48000, 1.0f);
    std::vector<float> out = run(shaper, ones, 48000.0);
    EXPECT_FLOAT_EQ(out[0], 0.5f);
    EXPECT_FLOAT_EQ(out[2 * 24000], 1.0f);
    EXPECT_FLOAT_EQ(out[2 * 12000], 0.75f);

    // Points as (time, gain) by straight lines, without bends.
    shaper.points = { { 0.0f, 0.0f, 0.9f, 0.0f }, { 1.0f, 2.0f, 0.0f, 0.0f } };
    shaper.amount = 1.0f;
    out = run(shaper, ones, 48000.0);
    EXPECT_FLOAT_EQ(out[2 * 12000], 1.0f);
    EXPECT_FLOAT_EQ(out[2 * 47999 + 1], 2.0f);

    // "mseq": a band on the side only; a band of channel 2 is inactive; the side is scaled by width.
    Stage ms = stageOf(Stage::mseq);
    ms.width = 0.5f;
    ms.bands.emplace_back(Band::peaking, 2, 1000.0f, 1.0f, 12.0f);
    const std::vector<float> in = noise(256, 21);
    out = run(ms, in, 48000.0);
    for (size_t n = 0; n < 256; ++n)
    {
        const float m = (in[2 * n] + in[2 * n + 1]) * 0.5f, side = (in[2 * n] - in[2 * n + 1]) * 0.5f;
        EXPECT_FLOAT_EQ(out[2 * n], m + side * 0.5f);
        EXPECT_FLOAT_EQ(out[2 * n + 1], m - side * 0.5f);
    }
    ms.bands = { Band(Band::highPass, 1, 20000.0f, 0.7f, 0.0f) }; // high-pass the side: mono input passes untouched
    std::vector<float> mono(512);
    for (size_t n = 0; n < 256; ++n)
        mono[2 * n] = mono[2 * n + 1] = in[2 * n];
    out = run(ms, mono, 48000.0);
    for (size_t i = 0; i < mono.size(); ++i)
        EXPECT_FLOAT_EQ(out[i], mono[i]);

    // "eq": every band filters both channels, each with its own registers, whatever its channel says.
    Stage eq = stageOf(Stage::eq);
    eq.bands = { Band(Band::lowPass, 1, 500.0f, 0.7f, 0.0f) };
    std::vector<float> swapped(in.size());
    for (size_t n = 0; n < 256; ++n)
    {
        swapped[2 * n] = in[2 * n + 1];
        swapped[2 * n + 1] = in[2 * n];
    }
    const std::vector<float> a = run(eq, in, 48000.0), b = run(eq, swapped, 48000.0);
    for (size_t n = 0; n < 256; ++n)
    {
        EXPECT_EQ(a[2 * n], b[2 * n + 1]);
        EXPECT_EQ(a[2 * n + 1], b[2 * n]);
    }
}

TEST(EffectUnit, ReverbMixesByEqualPowerAndScalesOnlyTheWetPart)
{
    // A response of one impulse: the wet signal is the input times the normalised level 0.375.
    auto ir = std::make_shared<Room::IR>();
    ir->samples.setSize(2, 600);
    ir->samples.clear();
    ir->samples.setSample(0, 0, 1.0f);
    ir->samples.setSample(1, 0, 1.0f);
    ir->fileRate = ir->rate = 48000.0;
    Room room;
    ir->prepare(room.fftSetup.get(), 48000.0);
    room.grow(0, ir->partitions[0].size());

    Stage rev = stageOf(Stage::reverb);
    rev.ir = ir;
    rev.mix = 0.5f;
    rev.wet = 1.0f;
    rev.width = 1.0f;
    rev.outGain = 2.0f;
    const std::vector<float> in = noise(1000, 2);
    const std::vector<float> out = run(rev, in, 48000.0, {}, &room);
    const float dry = std::cos((float) pi / 4.0f), wet = std::sin((float) pi / 4.0f);
    const float scale = 0.375f / std::sqrt(1.0f + 1e-10f);
    for (size_t i = 0; i < in.size(); ++i)
        ASSERT_NEAR(out[i], dry * in[i] + in[i] * scale * wet * 2.0f, 1e-5f) << i;

    // Width 0 makes the wet part mono; a stage without response runs like an "eq" without bands.
    rev.width = 0.0f;
    const std::vector<float> mono = run(rev, in, 48000.0, {}, &room);
    for (size_t n = 0; n < 1000; ++n)
        ASSERT_NEAR(mono[2 * n] - dry * in[2 * n], mono[2 * n + 1] - dry * in[2 * n + 1], 1e-5f);
    Stage empty = stageOf(Stage::reverb);
    empty.mix = 0.5f;
    empty.outGain = 2.0f;
    const std::vector<float> plain = run(empty, in, 48000.0);
    for (size_t i = 0; i < in.size(); ++i)
        ASSERT_FLOAT_EQ(plain[i], in[i] + 0.5f * (in[i] * 2.0f - in[i]));
}

TEST(EffectUnit, ReverbRestsOnceItsEnvelopeHasEnded)
{
    // Past the last point of an envelope that ends at 0 the wet gain is 0 for the rest of the hit, and the
    // unit stops playing the room. Its frames are those of a unit that plays the room to the end, bit for
    // bit, through the rest and through the next hit on the same room (which starts the room again);
    // at 96 kHz the response has late partitions too. An envelope that ends above 0 never rests.
    struct Case
    {
        double fs;
        std::vector<Stage::Point> points;
        int restsFrom; // -1: never
    };
    const std::vector<Stage::Point> fading {
        { 0.0f, 1.0f, 0.0f, 0.0f }, { 0.55f, 0.9f, 0.0f, 0.0f }, { 0.8f, 0.2f, 0.3f, 0.0f }, { 0.95f, 0.0f, 0.0f, 0.0f }
    };
    // The fading envelope rests from the first sample past 0.95 x 0.45 s (0.95 as a float is just below).
    const Case cases[] { { 48000.0, fading, 20521 },
                         { 96000.0, fading, 41041 },
                         { 48000.0, { { 0.0f, 1.0f, 0.0f, 0.0f }, { 0.1f, 0.05f, 0.0f, 0.0f } }, -1 },
                         { 48000.0, { { 0.3f, 0.0f, 0.0f, 0.0f } }, 0 } };
    for (const Case& t : cases)
    {
        SCOPED_TRACE(t.fs);
        auto ir = std::make_shared<Room::IR>();
        ir->samples.setSize(2, 6000);
        std::mt19937 random(5);
        std::uniform_real_distribution<float> value(-1.0f, 1.0f);
        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < 6000; ++i)
                ir->samples.setSample(c, i, value(random) * std::exp(-(float) i / 1500.0f));
        ir->fileRate = ir->rate = t.fs;
        Room resting, playing;
        ir->prepare(resting.fftSetup.get(), t.fs);
        for (Room* r : { &resting, &playing })
            r->grow(0, ir->partitions[0].size(), ir->late[0].size());
        ASSERT_EQ(ir->late[0].empty(), t.fs == 48000.0);

        Stage rev = stageOf(Stage::reverb);
        rev.ir = ir;
        rev.mix = 0.3f;
        rev.wet = 1.0f;
        rev.width = 0.8f;
        rev.outGain = 1.5f;
        rev.points = t.points;
        Unit unit, reference;
        auto work = std::make_unique<Work>();
        const int stop = t.restsFrom >= 0 ? t.restsFrom : 20520;
        for (int length : { stop + 1500, 5000 })
        {
            unit.init(rev, t.fs, false, false, false, false);
            reference.init(rev, t.fs, false, false, false, false);
            EXPECT_EQ(unit.wetEnd, t.restsFrom >= 0 ? t.restsFrom : 0x7fffffff);
            reference.wetEnd = 0x7fffffff; // plays the room to the end
            const std::vector<float> in = noise(length, (unsigned) length);
            for (int n = 0; n < length; ++n)
            {
                if (n == stop)
                    resting.lastInverse = nullptr;
                float got[2] { in[2 * (size_t) n], in[2 * (size_t) n + 1] };
                float want[2] { got[0], got[1] };
                unit.process(got, n, t.fs, resting, work->s);
                reference.process(want, n, t.fs, playing, work->s);
                ASSERT_EQ(std::memcmp(got, want, sizeof got), 0) << "hit of " << length << ", sample " << n;
            }
            if (length > stop)
                EXPECT_EQ(resting.lastInverse == nullptr, t.restsFrom >= 0) << "the room rests past the envelope";
        }
    }
}

TEST(EffectUnit, AReverbRestsFromTheFirstSamplePastEveryPoint)
{
    // The set-up finds the sample from which a reverb rests without reading the points at each step: it
    // is the first sample n (up to 2^30) whose envelope place n / (0.45 fs) lies past every point, a point
    // whose place is not a number being passed by every place, as the envelope reader passes it.
    auto firstPast = [](const std::vector<Stage::Point>& points, double fs)
    {
        auto past = [&](std::int64_t n)
        {
            const float v = (float) ((double) n / (0.45 * fs));
            for (const Stage::Point& p : points)
                if (v <= p[0])
                    return false;
            return true;
        };
        std::int64_t lo = 0, hi = std::int64_t { 1 } << 30;
        if (!past(hi))
            return std::int64_t { 0x7fffffff };
        while (lo < hi)
        {
            const std::int64_t mid = (lo + hi) / 2;
            if (past(mid))
                hi = mid;
            else
                lo = mid + 1;
        }
        return lo;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    auto envelope = [](std::vector<float> places)
    {
        std::vector<Stage::Point> points;
        for (float x : places)
            points.push_back({ x, 0.5f, 0.0f, 0.0f });
        points.back()[1] = 0.0f;
        return points;
    };
    struct Case
    {
        const char* what;
        std::vector<Stage::Point> points;
    };
    const Case cases[] {
        { "in order", envelope({ 0.0f, 0.3f, 0.95f }) },
        { "largest place in the middle", envelope({ 0.1f, 2.5f, 0.4f }) },
        { "a place that is not a number", envelope({ 0.1f, nan, 0.7f }) },
        { "the last place not a number", envelope({ 0.2f, 0.6f, nan }) },
        { "no place a number", envelope({ nan, nan }) },
        { "every place below 0", envelope({ -2.0f, -0.5f }) },
        { "a place on a sample", envelope({ 0.0f, 1.0f }) },
        { "past the longest hit", envelope({ 0.0f, 60000.0f }) },
        { "an infinite place", envelope({ 0.0f, inf }) },
        { "far but within reach", envelope({ 0.0f, 9000.0f }) },
    };
    for (const Case& c : cases)
        for (double fs : { 44100.0, 48000.0, 96000.0, 192000.0 })
        {
            Stage rev = stageOf(Stage::reverb);
            rev.mix = 0.5f;
            rev.wet = 1.0f;
            rev.points = c.points;
            Unit unit;
            unit.init(rev, fs, false, false, false, false);
            EXPECT_EQ(unit.wetEnd, firstPast(c.points, fs)) << c.what << " at " << fs;
        }
}

TEST(EffectUnit, AStageChangedBetweenTwoSetUpsIsDesignedAnew)
{
    // A unit set up again for the stage it last played takes its design back; a change of any value, band
    // or point of the stage in place, of the rate or of a switch between the two set-ups makes the unit
    // play exactly as a new one set up for the changed stage.
    std::vector<StageSetUp> bases(5);
    bases[0].stage = stageOf(Stage::eq);
    bases[0].stage.bands = { Band(Band::peaking, 0, 400.0f, 1.0f, 6.0f),
                             Band(Band::highShelf, 0, 5000.0f, 0.7f, -3.0f) };
    bases[1].stage = stageOf(Stage::ott);
    bases[1].stage.depth = 0.5f;
    bases[1].flags = { true, true, false, false };
    bases[2].stage = stageOf(Stage::ott);
    bases[2].stage.linear = true;
    bases[2].stage.depth = 0.6f;
    bases[2].flags = { false, false, false, true };
    bases[3].stage = stageOf(Stage::final);
    bases[3].stage.bands = { Band(Band::lowShelf, 0, 90.0f, 0.707f, 4.0f) };
    bases[3].flags = { false, false, true, false };
    bases[4].stage = stageOf(Stage::dist);
    bases[4].stage.drive = 40.0f;
    bases[4].stage.mode = 12.0f;
    bases[4].stage.clip = 3.0f;
    bases[4].stage.points = { { -1.0f, -0.8f, 0.0f, 0.0f }, { 0.0f, 0.1f, 0.4f, 0.0f }, { 1.0f, 0.7f, 0.0f, 0.0f } };
    bases[4].flags = { true, false, false, false };

    float Stage::*const values[] { &Stage::mix,
                                   &Stage::drive,
                                   &Stage::mode,
                                   &Stage::clip,
                                   &Stage::speed,
                                   &Stage::monoF,
                                   &Stage::depth,
                                   &Stage::x1,
                                   &Stage::x2,
                                   &Stage::comb,
                                   &Stage::time,
                                   &Stage::dl,
                                   &Stage::dm,
                                   &Stage::dh,
                                   &Stage::ul,
                                   &Stage::um,
                                   &Stage::uh,
                                   &Stage::gl,
                                   &Stage::gm,
                                   &Stage::gh,
                                   &Stage::wet,
                                   &Stage::makeupGain,
                                   &Stage::shapeNormaliser };
    struct Change
    {
        const char* what;
        std::function<void(Stage&, Flags&, double&)> apply;
    };
    std::vector<Change> changes { { "nothing", [](Stage&, Flags&, double&) {} } };
    for (float Stage::*v : values)
        changes.push_back({ "a value", [v](Stage& s, Flags&, double&) { s.*v = s.*v * 1.5f + 0.25f; } });
    changes.push_back({ "linear", [](Stage& s, Flags&, double&) { s.linear = !s.linear; } });
    changes.push_back(
        { "kind", [](Stage& s, Flags&, double&) { s.kind = s.kind == Stage::ott ? Stage::dist : Stage::ott; } });
    changes.push_back({ "a band added", [](Stage& s, Flags&, double&)
                        { s.bands.emplace_back(Band::lowPass, 0, 3000.0f, 0.7f, 0.0f); } });
    changes.push_back({ "a band moved", [](Stage& s, Flags&, double&)
                        {
                            if (!s.bands.empty())
                                s.bands[0].freq *= 1.25f;
                        } });
    changes.push_back({ "a point moved", [](Stage& s, Flags&, double&)
                        {
                            if (!s.points.empty())
                                s.points[1][1] += 0.2f;
                        } });
    changes.push_back({ "the rate", [](Stage&, Flags&, double& fs) { fs = 96000.0; } });
    changes.push_back({ "a switch", [](Stage&, Flags& f, double&) { f.curves = !f.curves; } });

    const std::vector<float> in = noise(1500, 77);
    Room room;
    for (size_t b = 0; b < bases.size(); ++b)
        for (size_t c = 0; c < changes.size(); ++c)
        {
            Stage stage = bases[b].stage;
            Flags f = bases[b].flags;
            double fs = 48000.0;
            Unit kept;
            kept.init(stage, fs, f.curves, f.rms, f.refine, f.measured);
            auto work = std::make_unique<Work>();
            std::vector<float> out(in);
            for (size_t n = 0; n < in.size() / 2; ++n)
                kept.process(&out[2 * n], (int) n, fs, room, work->s);

            changes[c].apply(stage, f, fs);
            kept.init(stage, fs, f.curves, f.rms, f.refine, f.measured);
            work = std::make_unique<Work>();
            out = in;
            for (size_t n = 0; n < in.size() / 2; ++n)
                kept.process(&out[2 * n], (int) n, fs, room, work->s);
            EXPECT_EQ(out, run(stage, in, fs, f))
                << "stage " << b << ", change " << c << " (" << changes[c].what << ")";
        }
}
