// The synthesiser and Drive Lab inside the render loop: each synth mode's mix with a kit's hit, the
// synthesiser's render tap, and the rack on the hit's output with its oversampling lag.
#include "core/Rudo.h"
#include "tests/support/FixtureBank.h"
#include "tests/support/RenderRun.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

namespace
{
constexpr double rate = 48000.0;
constexpr int samples = 14400; // 0.3 s: inside every hit below

// One quiet kit, so that kit plus synthesiser stays below the output stage's soft clip and the mix can
// be read off the rendered hit.
struct Bank
{
    FixtureBank bank;
    std::unique_ptr<FixtureBank::Use> use;
    Bank()
    {
        FixtureBank::LayerSpec body;
        body.frames = FixtureBank::kick(48000.0, 0.6, 60.0, 0.25f, 0.1);
        bank.addKit({ "Quiet / Kick", { body } });
        use = std::make_unique<FixtureBank::Use>(bank.write());
    }
};

// A worker instance with a quiet synthesiser in the given mode.
std::unique_ptr<Rudo> instance(int mode, float click = 20.0f)
{
    auto r = std::make_unique<Rudo>(nullptr, true, false);
    r->prepareToPlay(rate, 512);
    RenderRun::set(r->generator.synthMode, (float) mode);
    RenderRun::set(r->generator.body.level, -18.0f);
    RenderRun::set(r->generator.sub.level, -20.0f);
    RenderRun::set(r->generator.click, click);
    return r;
}

juce::AudioBuffer<float> play(Rudo& r) { return RenderRun::run(r, samples, 256, { RenderRun::noteOn(0, 36, 127) }); }

double smooth(double x) { return (3.0 - 2.0 * x) * x * x; }
}

TEST(SynthRender, EachModeAgainstTheKit)
{
    Bank bank;
    const auto kit = play(*instance(0));
    const auto synth = play(*instance(1));
    const auto layer = play(*instance(3));
    const auto keep = play(*instance(2));
    const auto synthNoClick = play(*instance(1, 0.0f));
    ASSERT_GT(RenderRun::peak(kit), 0.1f);
    ASSERT_GT(RenderRun::peak(synth), 0.1f);
    ASSERT_LT(RenderRun::peak(layer), 0.8f) << "the mix must stay below the soft clip to be read off";

    const int start = 1920, blend = 960; // 40 ms and 20 ms
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < samples; ++i)
        {
            const float k = kit.getSample(c, i);
            ASSERT_NEAR(layer.getSample(c, i), k + synth.getSample(c, i), 2e-6f) << "Layer adds, sample " << i;
            const float a = keep.getSample(c, i);
            if (i < start)
                ASSERT_EQ(a, k) << "Keep Attack: the kit alone before 40 ms, sample " << i;
            else
            {
                const double share = smooth(std::min(1.0, (double) (i - start) / blend));
                const double expected = k * (1.0 - share) + synthNoClick.getSample(c, i - start) * share;
                ASSERT_NEAR(a, expected, 2e-6) << "Keep Attack: the synthesiser takes over, sample " << i;
            }
        }

    // The click is in the first 7 ms only.
    double clickEnergy = 0.0, laterDifference = 0.0;
    for (int i = 0; i < samples; ++i)
    {
        const double d = synth.getSample(0, i) - synthNoClick.getSample(0, i);
        if (i < 336)
            clickEnergy += d * d;
        else
            laterDifference = std::max(laterDifference, std::fabs(d));
    }
    EXPECT_GT(clickEnergy, 1e-3);
    EXPECT_LT(laterDifference, 1e-6);
}

// The render tap holds the two oscillators; the hit's output is their sum through the output stage.
TEST(SynthRender, RenderTap)
{
    Bank bank;
    for (int mode : { 1, 2 })
    {
        auto r = instance(mode, 0.0f);
        juce::AudioBuffer<float> tap(2, samples);
        tap.clear();
        r->generator.synthTap = &tap;
        const auto out = play(*r);
        r->generator.synthTap = nullptr;
        ASSERT_FALSE(tap.hasBeenCleared());
        const int from = mode == 2 ? 1920 + 960 : 0; // Keep Attack: once the kit has faded out
        const float gain = 2.818383f * std::pow(10.0f, -9.0f / 20.0f);
        double body = 0.0, sub = 0.0;
        for (int i = 0; i < samples; ++i)
        {
            if (mode == 2 && i < 1920)
            {
                ASSERT_EQ(tap.getSample(0, i), 0.0f) << "nothing before the synthesiser starts";
                continue;
            }
            body += std::fabs(tap.getSample(0, i));
            sub += std::fabs(tap.getSample(1, i));
            if (i >= from)
                ASSERT_NEAR(out.getSample(0, i), (tap.getSample(0, i) + tap.getSample(1, i)) * gain, 2e-6f)
                    << "mode " << mode << ", sample " << i;
        }
        EXPECT_GT(body, 1.0) << "mode " << mode;
        EXPECT_GT(sub, 1.0) << "mode " << mode;
    }
}

// The rack works on the hit's output after the synthesiser: at 1x on the spot, oversampled 16 samples
// late, and not at all when bypassed.
TEST(DriveLabRender, OnTheHitAfterTheSynthesiser)
{
    Bank bank;
    const auto plain = play(*instance(3));

    auto withLab = [](int os, float labMix, bool bypass)
    {
        auto r = instance(3);
        RenderRun::set(r->driveLab.slots[0].on, 1.0f);
        RenderRun::set(r->driveLab.slots[0].drive, 12.0f);
        RenderRun::set(r->driveLab.os, (float) os);
        RenderRun::set(r->driveLab.mix, labMix);
        RenderRun::set(r->driveLab.bypass, bypass ? 1.0f : 0.0f);
        return play(*r);
    };

    EXPECT_TRUE(identical(withLab(1, 100, true), plain)) << "bypassed";
    EXPECT_TRUE(identical(withLab(1, 0, false), plain)) << "\"Lab mix\" 0";

    // Barely wet, the rack is close to its input: at 1x in place, oversampled 16 samples later.
    for (int os = 0; os <= 3; ++os)
    {
        const auto dry = withLab(os, 0.1f, false);
        const int lag = os == 0 ? 0 : 16;
        double worst = 0.0;
        for (int i = 200; i < samples; ++i)
            worst = std::max(worst, (double) std::fabs(dry.getSample(0, i) - plain.getSample(0, i - lag)));
        EXPECT_LT(worst, 2e-3) << "factor " << (1 << os);
    }

    // Fully wet it reshapes the hit.
    const auto wet = withLab(1, 100, false);
    EXPECT_TRUE(RenderRun::clean(wet));
    double difference = 0.0, energy = 0.0;
    for (int i = 16; i < samples; ++i)
    {
        const double d = wet.getSample(0, i) - plain.getSample(0, i - 16);
        difference += d * d;
        energy += (double) plain.getSample(0, i) * plain.getSample(0, i);
    }
    EXPECT_GT(difference, 0.05 * energy);
}
