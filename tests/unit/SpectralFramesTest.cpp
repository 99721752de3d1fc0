// The spectral fit's building blocks: the MDCT kernel against its formula and as the analysis side of the
// phase voice's spectral synthesis, the frames and tone counts of SpectralFit::build, and the bass
// description with its phase error, directly and through the resampling of 44.1 and 96 kHz renders.
#include "core/PhaseModelRecord.h"
#include "engine/SpectralPhaseSynth.h"
#include "fit/SpectralFit.h"
#include "tests/support/ResynthFixtures.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

namespace
{
juce::AudioBuffer<float> buffer(int n, const std::function<float(int, int)>& f)
{
    juce::AudioBuffer<float> b(2, n);
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < n; ++i)
            b.setSample(c, i, f(i, c));
    return b;
}

juce::AudioBuffer<float> silence(int n)
{
    juce::AudioBuffer<float> b(2, n);
    b.clear();
    return b;
}

PhaseModel modelOf(int length, float kitGain = 0.0f)
{
    PhaseModel m;
    m.modelEnd = length;
    m.inputGain = kitGain;
    return m;
}

TEST(SpectralFrames, KernelFollowsItsFormula)
{
    const SpectralFit::Table& t = SpectralFit::kernel();
    for (const auto& [k, n] : { std::pair { 0, 0 }, { 0, 191 }, { 17, 95 }, { 95, 100 }, { 40, 7 } })
    {
        const double expected =
            std::sin(M_PI * (n + 0.5) / 192.0) / 48.0 * std::cos(M_PI / 96.0 * (n + 0.5 + 48.0) * (k + 0.5));
        EXPECT_EQ(t.row[k][n], (float) expected) << k << " " << n;
    }
    EXPECT_EQ(&SpectralFit::kernel(), &t);
}

// With every bin of weight kept, the tones of a residual played by the phase voice's synthesis give it back
// (away from the first and last frames, where the residual's cut-off edges spread over every bin).
TEST(SpectralFrames, SynthesisOfBuiltFramesGivesTheResidualBack)
{
    const int length = 24000;
    // Low tones only, so that the 92 strongest bins of every frame hold all of its energy.
    const auto target = buffer(length,
                               [](int i, int c)
                               {
                                   const double t = i / 48000.0;
                                   return (float) (0.4 * std::sin(2 * M_PI * 55.0 * t + c)
                                                   + 0.2 * std::sin(2 * M_PI * 730.0 * t) * std::exp(-t / 0.1));
                               });
    const auto render = buffer(length, [](int i, int) { return (float) (0.3 * std::sin(i * 0.01)); });
    PhaseModel m = modelOf(length, 0.5f);
    SpectralFit::build(m, target, render, true);
    ASSERT_EQ(m.spectrum.size(), 251u);

    SpectralPhase::Synth synth;
    synth.reset();
    double worst = 0.0;
    for (int i = 0; i < length; ++i)
    {
        float out[2];
        synth.render(m, i, 1.0, out);
        for (int c = 0; c < 2; ++c)
            if (i >= 192 && i < length - 192)
                worst = std::max(worst,
                                 (double) std::abs(out[c] - (target.getSample(c, i) - 0.5f * render.getSample(c, i))));
    }
    EXPECT_LT(worst, 2e-4);
}

TEST(SpectralFrames, FrameCountsAndTheSamplesEachFrameSees)
{
    for (const auto& [length, frames] : { std::pair { 24000, 251 }, { 24001, 252 }, { 240000, 2501 } })
    {
        PhaseModel m = modelOf(length);
        SpectralFit::build(m, silence(length), silence(length), false);
        EXPECT_EQ((int) m.spectrum.size(), frames) << length;
        EXPECT_EQ((int64_t) m.spectrum.size(), PhaseModelRecord::hopsFor(length));
        for (const auto& f : m.spectrum)
            EXPECT_TRUE(f.empty()); // nothing exceeds the 1e-16 floor
    }

    // A click at sample s lands in the frames whose 192 samples from 96(b − 1) hold it.
    for (const auto& [click, first, second] : { std::tuple { 50, 0, 1 }, { 96, 1, 2 }, { 23950, 249, 250 } })
    {
        PhaseModel m = modelOf(24000);
        SpectralFit::build(m, buffer(24000, [click = click](int i, int) { return i == click ? 0.5f : 0.0f; }),
                           silence(24000), false);
        for (int b = 0; b < 251; ++b)
            EXPECT_EQ(!m.spectrum[(size_t) b].empty(), b == first || b == second) << click << " frame " << b;
    }
}

TEST(SpectralFrames, ToneCountsPerFrame)
{
    std::mt19937 random(3);
    std::normal_distribution<float> noise(0.0f, 0.1f);
    const auto white = buffer(24000, [&](int, int) { return noise(random); });
    for (const bool final : { false, true })
    {
        PhaseModel m = modelOf(24000);
        SpectralFit::build(m, white, silence(24000), final);
        for (int b = 1; b < 250; ++b)
        {
            const auto& tones = m.spectrum[(size_t) b];
            if (final)
                EXPECT_EQ((int) tones.size(), 92) << b; // a flat spectrum keeps every bin it may
            else
                EXPECT_EQ((int) tones.size(), b <= 30 ? 88 : 72) << b;
            for (size_t k = 1; k < tones.size(); ++k)
                EXPECT_LT(tones[k - 1].bin, tones[k].bin);
        }
        EXPECT_TRUE(resynth::roundTrips(m));
    }
}

TEST(SpectralFrames, BassPhaseError)
{
    const auto sine =
        buffer(24000, [](int i, int c) { return (float) (0.5 * std::sin(2 * M_PI * 50.0 * i / 48000.0 + c)); });
    const auto inverted = buffer(24000, [&](int i, int c) { return -sine.getSample(c, i); });
    const SpectralFit::Bass r = SpectralFit::Bass::bands(sine);
    EXPECT_EQ(r.error(r), 0.0);
    EXPECT_NEAR(r.error(SpectralFit::Bass::bands(inverted)), M_PI, 1e-9);

    // 50 Hz is bin 25: its values are the largest.
    double largest = 0.0;
    int at = -1;
    for (int i = 0; i < SpectralFit::Bass::count; ++i)
        if (std::abs(r.values[(size_t) i]) > largest)
        {
            largest = std::abs(r.values[(size_t) i]);
            at = i;
        }
    EXPECT_EQ(at / 2 + 15, 25);

    // The float and double forms agree.
    juce::AudioBuffer<double> wide(2, 24000);
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < 24000; ++i)
            wide.setSample(c, i, sine.getSample(c, i));
    const SpectralFit::Bass d = SpectralFit::Bass::bands(wide);
    for (int i = 0; i < SpectralFit::Bass::count; ++i)
        EXPECT_NEAR(std::abs(d.values[(size_t) i] - r.values[(size_t) i]), 0.0, 1e-9 * largest);
}

// A render made at 44.1 or 96 kHz compares with the 48 kHz reference after resampling and alignment.
TEST(SpectralFrames, PreciseBassPhaseAtOtherRates)
{
    auto kick = [](double rate, int lead, double sign)
    {
        const int n = (int) (rate / 2);
        juce::AudioBuffer<float> b(2, n);
        b.clear();
        for (int c = 0; c < 2; ++c)
            for (int i = lead; i < n; ++i)
            {
                const double t = (i - lead) / rate;
                b.setSample(c, i, (float) (sign * 0.6 * std::exp(-t / 0.15) * std::sin(2 * M_PI * 60.0 * t + 0.5)));
            }
        return b;
    };
    const SpectralFit::Bass r = SpectralFit::Bass::bands(kick(48000.0, 0, 1.0));
    // Any rate but 44100 is read as 96 kHz; leading silence is cut by the alignment.
    for (const auto& [made, read, lead] :
         { std::tuple { 44100, 44100, 0 }, { 44100, 44100, 300 }, { 96000, 96000, 0 }, { 96000, 88200, 0 } })
    {
        EXPECT_LT(r.precise(kick(made, lead, 1.0), read), 0.02) << made << " lead " << lead;
        EXPECT_GT(r.precise(kick(made, lead, -1.0), read), 3.0) << made << " lead " << lead;
    }
}
}
