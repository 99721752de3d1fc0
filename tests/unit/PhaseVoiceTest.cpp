// The phase voice: the spectral synthesiser against a plain inverse MDCT, the partial player against
// direct cosine synthesis, the blend's crossfades and release cap, the knee and the clip.
#include "engine/PhaseVoice.h"
#include "support/PoolFixtures.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

using pools::wobble;

namespace
{
// A spectral model of random frames: in every hop a random set of bins (rising) with values in -1 .. 1.
PhaseModel randomSpectral(int end, uint32_t seed, int maxTones = 92)
{
    std::mt19937 rng(seed);
    PhaseModel m;
    m.modelEnd = end;
    m.spectrum.resize((size_t) ((end + 95) / 96 + 1));
    for (auto& hop : m.spectrum)
    {
        const int want = (int) (rng() % (unsigned) (maxTones + 1));
        for (int bin = 0; bin < 96 && (int) hop.size() < want; ++bin)
            if (rng() % 96 < (unsigned) want)
                hop.push_back(
                    { bin, (float) ((rng() % 20001) / 10000.0 - 1.0), (float) ((rng() % 20001) / 10000.0 - 1.0) });
    }
    return m;
}

// The plain inverse MDCT at time t: every frame b whose 192 samples (from 96 (b - 1)) cover t adds its
// sine window times the sum of its coefficients' kernel cosines; bins whose step per sample reaches pi
// are left out.
void inverseMdct(const SpectralPhase& m, double t, double step, double* out)
{
    out[0] = out[1] = 0.0;
    for (int b = 0; b < (int) m.spectrum.size(); ++b)
    {
        const double n = t - 96.0 * (b - 1);
        if (n < 0.0 || n >= 192.0)
            continue;
        const double w = std::sin(M_PI * (n + 0.5) / 192.0);
        for (const auto& tone : m.spectrum[(size_t) b])
        {
            if (step * (tone.bin + 0.5) * M_PI / 96.0 >= M_PI)
                continue;
            const double c = std::cos(M_PI / 96.0 * (n + 0.5 + 48.0) * (tone.bin + 0.5));
            out[0] += w * tone.left * c;
            out[1] += w * tone.right * c;
        }
    }
}

// Direct synthesis of a partial model at model time t: the two frames around t, each partial a cosine and
// sine with phase zero at its own frame, the smoothstep crossfade and the end fade.
void directPartials(const PhaseModel& m, double t, double step, double* out, double& level)
{
    const auto& f = m.partialFrames;
    size_t i = 0;
    while (i + 2 < f.size() && t >= f[i + 1].position)
        ++i;
    double sums[2][2] {};
    for (int j = 0; j < 2; ++j)
    {
        const PhaseModel::Frame& frame = f[i + (size_t) j];
        for (const auto& p : frame.partials)
        {
            if (p.frequency == 0.0f)
                break;
            const double w = 2.0 * M_PI * p.frequency / 48000.0;
            if (step * w >= M_PI)
                continue;
            const double ph = w * (t - frame.position);
            sums[j][0] += p.cosLeft * std::cos(ph) + p.sinLeft * std::sin(ph);
            sums[j][1] += p.cosRight * std::cos(ph) + p.sinRight * std::sin(ph);
        }
    }
    const double p0 = f[i].position, p1 = f[i + 1].position;
    double s = std::min(std::max((t - p0) / (p1 - p0), 0.0), 1.0);
    s = s * s * (3.0 - 2.0 * s);
    const double e = std::min(std::max((m.modelEnd - t - 1.0) / 96.0, 0.0), 1.0);
    for (int c = 0; c < 2; ++c)
        out[c] = e * (sums[0][c] + (sums[1][c] - sums[0][c]) * s);
    level = f[i].frameGain + (f[i + 1].frameGain - f[i].frameGain) * s;
}

// A partial model with twelve partials a frame spread up to 21 kHz, frames at uneven positions.
PhaseModel widePartials(int end, uint32_t seed)
{
    PhaseModel m;
    m.modelEnd = end;
    const int positions[] { 0, 96, 1000, 1500, 4000, 9000, 17000, end };
    for (int pos : positions)
    {
        PhaseModel::Frame frame;
        frame.position = pos;
        frame.frameGain = 1.0f + 0.5f * wobble(seed, (uint32_t) pos);
        for (int k = 0; k < 12; ++k)
        {
            auto& p = frame.partials[k];
            const uint32_t key = (uint32_t) pos * 64 + (uint32_t) k * 5;
            p.frequency = 45.0f * std::pow(1.7f, (float) k) * (1.0f + 0.05f * wobble(seed, key)); // up to ~15 kHz
            if (k == 11)
                p.frequency = 21000.0f;
            p.cosLeft = wobble(seed, key + 1);
            p.cosRight = wobble(seed, key + 2);
            p.sinLeft = wobble(seed, key + 3);
            p.sinRight = wobble(seed, key + 4);
        }
        m.partialFrames.push_back(frame);
    }
    return m;
}
}

TEST(SpectralSynth, MatchesPlainInverseMdctOnRandomFrames)
{
    // step 1: 48 kHz; 0.5: 96 kHz (nothing dropped); 2: 24 kHz (bins whose centre is 12 kHz or more drop);
    // 0.91875: 44.1 kHz.
    for (const double step : { 1.0, 0.5, 2.0, 48000.0 / 44100.0 })
        for (const uint32_t seed : { 1u, 2u, 3u })
        {
            SCOPED_TRACE(testing::Message() << "step " << step << " seed " << seed);
            const PhaseModel m = randomSpectral(24000, seed);
            SpectralPhase::Synth synth;
            double worst = 0.0, peak = 0.0;
            for (int i = 0; i * step < 24000.0; ++i)
            {
                const double t = i * step;
                float got[2];
                synth.render(m, t, step, got);
                double want[2];
                inverseMdct(m, t, step, want);
                for (int c = 0; c < 2; ++c)
                {
                    worst = std::max(worst, std::fabs(got[c] - want[c]));
                    peak = std::max(peak, std::fabs(want[c]));
                }
            }
            EXPECT_GT(peak, 1.0);
            EXPECT_LT(worst, 2e-5) << "peak " << peak;
        }
}

TEST(SpectralSynth, ReconstructsWhatTheKernelAnalysed)
{
    // The analysis side: table[k][n] = sin(pi (n + 0.5) / 192) / 48 cos(pi / 96 (n + 0.5 + 48)(k + 0.5)).
    // The analysis of a signal below 3 kHz, played back, gives the signal back within the rounding of the
    // float coefficients (a frame holds 92 of the 96 bins; away from the signal's abrupt ends nothing
    // reaches the four left out).
    const int length = 4800;
    std::vector<double> x((size_t) length);
    const double freqs[] { 52.0, 190.0, 733.0, 1400.0, 2900.0 };
    for (int t = 0; t < length; ++t)
        for (int k = 0; k < 5; ++k)
            x[(size_t) t] += 0.3 * std::cos(2.0 * M_PI * freqs[k] * t / 48000.0 + k);
    PhaseModel m;
    m.modelEnd = length;
    m.spectrum.resize((size_t) (length / 96 + 1));
    for (int b = 0; b < (int) m.spectrum.size(); ++b)
        for (int k = 0; k < 92; ++k)
        {
            double sum = 0.0;
            for (int n = 0; n < 192; ++n)
            {
                const int t = 96 * (b - 1) + n;
                if (t < 0 || t >= length)
                    continue;
                sum += std::sin(M_PI * (n + 0.5) / 192.0) / 48.0 * std::cos(M_PI / 96.0 * (n + 0.5 + 48.0) * (k + 0.5))
                       * x[(size_t) t];
            }
            m.spectrum[(size_t) b].push_back({ k, (float) sum, (float) (-0.5 * sum) });
        }
    SpectralPhase::Synth synth;
    double worst = 0.0;
    for (int t = 0; t < length; ++t)
    {
        float y[2];
        synth.render(m, t, 1.0, y);
        if (t >= 192 && t < length - 192) // away from the signal's abrupt start and end
            worst = std::max({ worst, std::fabs(y[0] - x[(size_t) t]), std::fabs(y[1] + 0.5 * x[(size_t) t]) });
    }
    EXPECT_LT(worst, 2e-4) << worst;
}

TEST(SpectralSynth, StartsAfreshAfterReset)
{
    const PhaseModel m = randomSpectral(24000, 9);
    SpectralPhase::Synth a, b;
    float ya[2], yb[2];
    for (int t = 0; t < 500; ++t)
        a.render(m, t, 1.0, ya);
    a.reset();
    for (int t = 300; t < 800; ++t)
    {
        a.render(m, t, 1.0, ya);
        if (t == 300)
            b.reset();
        b.render(m, t, 1.0, yb);
        ASSERT_EQ(ya[0], yb[0]);
        ASSERT_EQ(ya[1], yb[1]);
    }
}

TEST(PartialPlayer, MatchesDirectCosineSynthesis)
{
    // At 24 kHz (step 2) the partials from 12 kHz up are silent; at 96 kHz none is dropped.
    for (const double step : { 1.0, 0.5, 2.0, 48000.0 / 44100.0 })
    {
        SCOPED_TRACE(step);
        const PhaseModel m = widePartials(24000, 5);
        PhaseModel::Player player;
        double worst = 0.0, worstLevel = 0.0, peak = 0.0;
        for (int i = 0; i * step < 24000.0; ++i)
        {
            const double t = i * step;
            player.next(m, t, step);
            double want[2], level;
            directPartials(m, t, step, want, level);
            worst = std::max({ worst, std::fabs(player.left - want[0]), std::fabs(player.right - want[1]) });
            peak = std::max(peak, std::fabs(want[0]));
            worstLevel = std::max(worstLevel, std::fabs(player.level - level));
        }
        EXPECT_GT(peak, 1.0);
        EXPECT_LT(worst, 2e-5);
        EXPECT_LT(worstLevel, 1e-6);
    }
}

TEST(PartialPlayer, FadesOutOverTheLast96SamplesAndHandlesShortModels)
{
    PhaseModel m = widePartials(24000, 3);
    PhaseModel::Player player;
    for (int t = 0; t < 24000; ++t)
        player.next(m, t, 1.0);
    EXPECT_EQ(player.left, 0.0f); // t = 23999: (24000 - t - 1) / 96 = 0
    EXPECT_EQ(player.right, 0.0f);

    m.partialFrames.resize(1);
    player.reset();
    player.next(m, 10.0, 1.0);
    EXPECT_EQ(player.left, 0.0f);
    EXPECT_EQ(player.level, 1.0f);
}

namespace
{
// A voice holding a model whose resynthesis is silent and that mixes none of the kit in: its output is
// x (1 - blend), so the blend can be read off.
struct SilentVoice
{
    PhaseModel model;
    PhaseVoice voice;

    SilentVoice(double rate, int start = 0, int end = 48000)
    {
        model.modelStart = start;
        model.modelEnd = end;
        model.inputGain = 0.0f;
        model.partialFrames.resize(2);
        model.partialFrames[1].position = end;
        model.partialFrames[0].frameGain = model.partialFrames[1].frameGain = 1.0f;
        voice.hitModel = &model;
        voice.attackShare = 0.2f;
        voice.bodyShare = 0.6f;
        voice.tailShare = 0.9f;
        voice.rateRatio = 48000.0 / rate;
        voice.rewind();
    }

    float blendAt(int position, float release = 1.0f)
    {
        const float y = voice.tick(1.0f, 0, position, 1.0f, release);
        EXPECT_EQ(voice.tick(1.0f, 1, position, 1.0f, release), y); // channel 1 reuses the blend
        return 1.0f - y;
    }
};
}

TEST(PhaseVoiceBlend, CrossfadesAttackBodyTailAndCapsTheRelease)
{
    const auto s = [](double u) { return u * u * (3.0 - 2.0 * u); };
    struct Case
    {
        double modelTime;
        double blend;
    };
    const Case cases[] {
        { 0, 0.2 },     { 1440, 0.2 },  { 2160, 0.2 + 0.4 * s(0.5) },
        { 2880, 0.6 },  { 6720, 0.6 },  { 7560, 0.6 + 0.3 * s(0.25) },
        { 10080, 0.9 }, { 23999, 0.9 },
    };
    for (const double rate : { 48000.0, 96000.0 })
    {
        SilentVoice v(rate);
        const int per = (int) (rate / 48000.0);
        for (const Case& c : cases)
        {
            SCOPED_TRACE(testing::Message() << rate << " Hz, model time " << c.modelTime);
            EXPECT_NEAR(v.blendAt((int) c.modelTime * per), c.blend, 1e-6);
        }
        // From 500 ms of model time the blend is capped by the release share (never raised above 1).
        EXPECT_NEAR(v.blendAt(24000 * per, 0.5f), 0.45, 1e-6);
        EXPECT_NEAR(v.blendAt(30000 * per, 1.5f), 0.9, 1e-6);
        EXPECT_EQ(v.blendAt(31000 * per, 0.0f), 0.0f);
        // From the model's length on the kit passes unchanged.
        EXPECT_EQ(v.voice.tick(0.3f, 0, 48000 * per, 1.0f, 1.0f), 0.3f);
    }
}

TEST(PhaseVoiceBlend, BeforeTheModelStartsTheKitIsDuckedByTheAttackShare)
{
    SilentVoice v(48000.0, 600);
    EXPECT_FLOAT_EQ(v.voice.tick(0.5f, 0, 599, 1.0f, 1.0f), 0.5f * 0.8f);
    EXPECT_FLOAT_EQ(v.voice.tick(0.5f, 1, 599, 1.0f, 1.0f), 0.5f * 0.8f);
    EXPECT_NEAR(v.blendAt(600), 0.2, 1e-6);
    SilentVoice fast(96000.0, 600); // model time is half the output position at 96 kHz
    EXPECT_FLOAT_EQ(fast.voice.tick(0.5f, 0, 1199, 1.0f, 1.0f), 0.4f);
    EXPECT_NEAR(fast.blendAt(1200), 0.2, 1e-6);
}

TEST(PhaseVoiceShape, KneeClipGainAndTrim)
{
    PhaseModel m;
    m.modelEnd = 24000;
    m.spectrum.resize(251); // spectral and silent
    m.inputGain = 1.0f;
    PhaseVoice v;
    v.hitModel = &m;
    v.attackShare = v.bodyShare = v.tailShare = 1.0f;
    v.rateRatio = 1.0;
    v.rewind();

    // A hard clip: knee -0.5 with drive 1.9 clips at 0.95.
    m.clipKnee = -0.5f;
    m.outputGain = 1.9f;
    EXPECT_FLOAT_EQ(v.tick(2.0f, 0, 10, 1.0f, 1.0f), 0.95f);
    EXPECT_FLOAT_EQ(v.tick(-2.0f, 1, 10, 1.0f, 1.0f), -0.95f);
    EXPECT_FLOAT_EQ(v.tick(0.1f, 0, 11, 1.0f, 1.0f), 0.19f);

    // The soft knee: unchanged up to the knee, then bent towards 0.997.
    m.clipKnee = 0.8f;
    m.outputGain = 1.0f;
    EXPECT_FLOAT_EQ(v.tick(0.8f, 0, 12, 1.0f, 1.0f), 0.8f);
    const float e = 0.2f, room = 0.197f;
    EXPECT_FLOAT_EQ(v.tick(1.0f, 0, 13, 1.0f, 1.0f), 0.8f + room * e / (room + e));
    EXPECT_FLOAT_EQ(v.tick(-1.0f, 1, 13, 1.0f, 1.0f), -(0.8f + room * e / (room + e)));
    float last = 0.0f;
    for (float x = 0.81f; x < 100.0f; x *= 1.5f)
    {
        const float y = v.tick(x, 0, 14, 1.0f, 1.0f);
        EXPECT_GT(y, last);
        EXPECT_LT(y, 0.997f);
        last = y;
    }
    EXPECT_GT(last, 0.99f);

    // The knee works at the model's level: the kit sample is divided by gain (and multiplied by the trim)
    // before it, and the result brought back after.
    m.clipKnee = -0.5f;
    m.outputGain = 1.0f;
    v.gain = 2.0f;
    v.trim = 0.5f;
    EXPECT_FLOAT_EQ(v.tick(1.0f, 0, 15, 1.0f, 1.0f), 0.25f * 2.0f / 0.5f); // 1 x 0.5 / 2 = 0.25 < 0.5
    EXPECT_FLOAT_EQ(v.tick(8.0f, 0, 16, 1.0f, 1.0f), 0.5f * 2.0f / 0.5f);
}

TEST(PhaseVoiceShape, ResynthesisIsAddedAtTheFrameLevelAndFollowsTheFade)
{
    // A partial model with one steady 1 kHz partial: the voice output with mix 0 and blend 1 is the
    // player's output times the frame level, times the fade.
    PhaseModel m;
    m.modelEnd = 24000;
    m.inputGain = 0.0f;
    m.clipKnee = 0.99f;
    m.outputGain = 1.0f;
    m.partialFrames.resize(2);
    m.partialFrames[1].position = 24000;
    for (auto& f : m.partialFrames)
    {
        f.frameGain = 0.5f;
        f.partials[0] = { 1000.0f, 0.8f, 0.4f, 0.0f, 0.0f };
    }
    PhaseVoice v;
    v.hitModel = &m;
    v.attackShare = v.bodyShare = v.tailShare = 1.0f;
    v.rateRatio = 1.0;
    v.rewind();
    for (int t = 0; t < 200; ++t)
    {
        const float fade = t < 100 ? 1.0f : 0.25f;
        const float l = v.tick(0.3f, 0, t, fade, 1.0f);
        const float r = v.tick(0.3f, 1, t, fade, 1.0f);
        const double c = std::cos(2.0 * M_PI * 1000.0 * t / 48000.0);
        EXPECT_NEAR(l, fade * 0.8 * c * 0.5, 1e-5);
        EXPECT_NEAR(r, fade * 0.4 * c * 0.5, 1e-5);
    }
}
