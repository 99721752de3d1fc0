// The checks of the fit search: the reference correlation, the level test and the clip check at other
// host rates.
#include "fit/FitChecks.h"
#include "analysis/ReferenceGuard.h"
#include "core/Rudo.h"
#include "fit/LayerFit.h"
#include "tests/support/AnalysisSignals.h"
#include "tests/support/FixtureBank.h"
#include "tests/support/RenderRun.h"

#include <gtest/gtest.h>

TEST(FitChecks, ReferenceCorrelation)
{
    const auto a = AnalysisSignals::noise(2, 24000, 2), b = AnalysisSignals::noise(2, 24000, 3);
    juce::AudioBuffer<float> silent(2, 24000);
    silent.clear();
    EXPECT_NEAR(FitChecks::referenceCorrelation(a, a), 1.0, 1e-12);
    EXPECT_EQ(FitChecks::referenceCorrelation(silent, a), 0.0);
    EXPECT_EQ(FitChecks::referenceCorrelation(silent, silent), 0.0);
    // The same measure as the shape correlation, in double precision.
    juce::AudioBuffer<float> mix(a);
    mix.addFrom(0, 0, b, 0, 0, 24000, 0.5f);
    mix.addFrom(1, 0, b, 1, 0, 24000, 0.5f);
    EXPECT_NEAR(FitChecks::referenceCorrelation(mix, a), LayerFit::correlation(mix, a), 1e-5);

    // The check of finished renders is the same measure.
    EXPECT_EQ(ReferenceGuard::phase(mix, a), FitChecks::referenceCorrelation(mix, a));
    EXPECT_EQ(ReferenceGuard::phase(silent, a), 0.0);
    juce::AudioBuffer<float> negated(a);
    negated.applyGain(-1.0f);
    EXPECT_NEAR(ReferenceGuard::phase(negated, a), -1.0, 1e-12);
}

TEST(FitChecks, LevelTest)
{
    const struct
    {
        double level, current, target;
        bool refinement, allows;
    } cases[] {
        { -12.0, -12.0, -12.005, true, true },      // at the target: the level stays put
        { -12.00003, -12.0, -12.005, true, false }, // 3e-5 away
        { -12.00002, -12.0, -12.005, true, false }, // 2e-5: beyond the refinement pass's 1.2e-5
        { -12.00002, -12.0, -12.005, false, true }, // within 2.8e-5 otherwise
        { -11.5, -12.0, -11.0, false, true },       // closer by 0.5 dB
        { -11.9998, -12.0, -11.0, false, false },   // closer by only 0.0002 dB
        { -12.5, -12.0, -11.0, false, false },      // farther
        { -10.5, -12.0, -11.0, false, true },       // beyond the target but closer to it
    };
    for (const auto& c : cases)
        EXPECT_EQ(FitChecks::levelAllows(c.level, c.current, c.target, c.refinement), c.allows)
            << c.level << " " << c.current << " " << c.target << " " << c.refinement;
}

TEST(FitChecks, RateCheckLeavesTheWorkerAt48kHz)
{
    FixtureBank bank;
    FixtureBank::LayerSpec body;
    body.frames = FixtureBank::kick(48000.0, 0.4, 60.0, 0.8f);
    bank.addKit({ "Test / Kit / One", { body } });
    FixtureBank::Use use(bank.write());
    Rudo worker(nullptr, true, false);
    worker.prepareToPlay(48000.0, 24000);
    juce::MidiBuffer midi;
    int checks = 0;
    auto current = [&checks]
    {
        ++checks;
        return true;
    };

    EXPECT_TRUE(FitChecks::rateCheck(worker, 36, 24000, midi, current));
    EXPECT_EQ(checks, 2);
    EXPECT_EQ(worker.sampleRate, 48000.0);

    // A job that is no longer current fails after the first render.
    checks = 0;
    EXPECT_FALSE(FitChecks::rateCheck(worker, 36, 24000, midi,
                                      [&checks]
                                      {
                                          ++checks;
                                          return false;
                                      }));
    EXPECT_EQ(checks, 1);
    EXPECT_EQ(worker.sampleRate, 48000.0);

    // At +12 dB the hit reaches full scale at 44.1 kHz already.
    RenderRun::set(worker.output, 12.0f);
    checks = 0;
    EXPECT_FALSE(FitChecks::rateCheck(worker, 36, 24000, midi, current));
    EXPECT_EQ(checks, 0);
    EXPECT_EQ(worker.sampleRate, 48000.0);
    // The worker still renders its 500 ms at 48 kHz afterwards.
    RenderRun::set(worker.output, -9.0f);
    juce::AudioBuffer<float> render(2, 24000);
    worker.pendingTrigger.store(36);
    worker.processBlock(render, midi);
    EXPECT_GT(render.getMagnitude(0, 24000), 0.01f);
}
