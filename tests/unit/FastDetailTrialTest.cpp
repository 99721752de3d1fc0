// The fast detail trial against the engine: the base render plus the weighted bands, trimmed with or
// without the soft knee and blended by the percent, equals what the engine's detail stage renders for the
// same values, over a table of knee and percent values (the knee acts before the blend, and the blend
// happens once); the split adds up to the render; the knee and the level measure at their edges.
#include "fit/FastDetailTrial.h"
#include "fit/AutoFit.h"
#include "fit/WriteSettings.h"
#include "tests/support/FitFixtures.h"

#include <gtest/gtest.h>

namespace
{
struct FastDetailTrialTest : ::testing::Test
{
    FitBank bank;
    std::unique_ptr<Rudo> worker = makeFitWorker();
    std::array<double, 12> energy {};
    MatchDistance::Analyser analyser;
    BandBalance balance;
    std::atomic<int> published { 0 };
    int trials = 0;
    std::shared_ptr<ReferenceMatch::Result> reference = makeFitReference();
    BandBalance::Map target = balance.extract(reference->trim);

    juce::AudioBuffer<float> render(const AutoFit::Settings& s)
    {
        for (auto* p : worker->getParameters())
            p->setValue(p->getDefaultValue());
        setPlain(worker->kitFxModel, 2.0f);
        setPlain(worker->kit, 2.0f);
        energy.fill(1.0);
        const WriteSettings write(*worker, energy, 1.0);
        write(s);
        juce::AudioBuffer<float> out(2, 24000);
        juce::MidiBuffer midi;
        worker->pendingTrigger.store(FitBank::note);
        worker->processBlock(out, midi);
        return out;
    }
};
}

TEST(FastDetailTrialRules, KneeAndLevel)
{
    EXPECT_EQ(FastDetailTrial::knee(0.94f), 0.94f);
    EXPECT_EQ(FastDetailTrial::knee(-0.5f), -0.5f);
    EXPECT_NEAR(FastDetailTrial::knee(0.988f), 0.94f + 0.048f * 0.048f / 0.096f, 1e-7);
    EXPECT_LT(FastDetailTrial::knee(100.0f), 0.988f);
    EXPECT_EQ(FastDetailTrial::knee(-3.0f), -FastDetailTrial::knee(3.0f));

    juce::AudioBuffer<float> b(2, 24000);
    b.clear();
    for (int i = 1000; i < 24000; ++i)
        b.setSample(0, i, 0.5f);
    EXPECT_EQ(FastDetailTrial::onsetOf(b), 1000);
    EXPECT_NEAR(FastDetailTrial::levelOf(b), 10.0 * std::log10(23000 * 0.25 / 48000.0), 1e-9);
}

TEST(FastDetailTrialRules, SplitConstantsAndNodeBoundaries)
{
    // A unit impulse shows the two low-pass coefficients in its first sample; an impulse's high band puts
    // (1 - a2)^2 of energy into the node of its sample and its short ring into the next, and every sample
    // belongs to its nearest node: 96 (2 ms, halfway to 4 ms) to node 0, 97 to node 1, 23160 (482.5 ms) to
    // node 22, 23161 and the last sample to node 23.
    MatchDistance print;
    juce::AudioBuffer<float> silence(2, 24000);
    silence.clear();
    MatchDistance::Analyser analyser;
    BandBalance balance;
    const BandBalance::Map target {};
    std::atomic<int> published { 0 };
    int trials = 0;
    FastDetailTrial f([] { return true; }, published, trials, { print, silence }, analyser, balance, target);

    juce::AudioBuffer<float> base(2, 24000);
    base.clear();
    base.setSample(0, 0, 1.0f);
    f.split(base);
    const float a1 = 0.017516235f, a2 = 0.25022292f;
    EXPECT_FLOAT_EQ(f.bands.getSample(0, 0), a1);
    EXPECT_FLOAT_EQ(f.bands.getSample(2, 0), a2 - a1);
    EXPECT_FLOAT_EQ(f.bands.getSample(4, 0), 1.0f - a2);

    const std::pair<int, int> cases[] { { 96, 0 }, { 97, 1 }, { 23160, 22 }, { 23161, 23 }, { 23999, 23 } };
    const double own = (1.0 - a2) * (1.0 - a2);
    for (const auto& [at, node] : cases)
    {
        base.clear();
        base.setSample(1, at, 1.0f);
        f.split(base);
        EXPECT_NEAR(f.renderEnergy[2][node], own, at == 23999 ? 1e-6 : 0.2) << at;
        EXPECT_GE(f.renderEnergy[2][node], own * 0.999) << at;
        for (int k = 0; k < FitDetail::nodeCount; ++k)
            if (k < node)
                EXPECT_EQ(f.renderEnergy[2][k], 0.0) << at << " node " << k;
            else if (k > node)
                EXPECT_LT(f.renderEnergy[2][k], own) << at << " node " << k;
    }
}

TEST_F(FastDetailTrialTest, TheTrialIsWhatTheEngineRenders)
{
    const juce::AudioBuffer<float> base = render({});
    FastDetailTrial trial([] { return true; }, published, trials, { reference->distance, reference->trim }, analyser,
                          balance, target);
    trial.split(base);

    // The bands add up to the render.
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < 24000; i += 7)
            ASSERT_NEAR(trial.bands.getSample(c, i) + trial.bands.getSample(2 + c, i) + trial.bands.getSample(4 + c, i),
                        base.getSample(c, i), 1e-6f);

    FitDetail::Values v;
    v.on = true;
    for (int k = 0; k < 24; ++k)
    {
        v.nodes[0][k] = (float) (k % 5) - 2.0f;
        v.nodes[1][k] = k < 6 ? 3.5f : -1.5f;
        v.nodes[2][k] = k == 3 ? -12.0f : 0.7f; // the parameter's floor
    }
    const float peak = std::max(base.getMagnitude(0, 0, 24000), base.getMagnitude(1, 0, 24000));
    const float loud = (float) (20.0 * std::log10(1.3 / peak)); // drives the peak well into the knee
    struct Case
    {
        int knee;
        float percent;
        float trim;
    };
    const Case cases[] { { 0, 100, -4 },  { 0, 60, -2.5f }, { 0, 8, -6 },   { 1, 100, loud },
                         { 1, 60, loud }, { 1, 25, loud },  { 1, 8, loud }, { 1, 100, -4 } };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << "knee " << c.knee << " percent " << c.percent << " trim " << c.trim);
        AutoFit::Settings s;
        s.detail = v;
        s.detail.softKnee = (std::int8_t) c.knee;
        s.detail.percent = c.percent;
        s.detail.trimDb = c.trim;
        const juce::AudioBuffer<float> engine = render(s);
        trial.shape(s.detail, trial.shaped);
        trial.finish(trial.shaped, c.trim, c.knee != 0, c.percent, trial.out);
        float worst = 0.0f, top = 0.0f;
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < 24000; ++i)
            {
                worst = std::max(worst, std::abs(engine.getSample(ch, i) - trial.out.getSample(ch, i)));
                top = std::max(top, std::abs(engine.getSample(ch, i)));
            }
        ASSERT_LT(top, 1.0f); // below the output clip
        EXPECT_LT(worst, 2e-6f);
        if (c.knee != 0 && c.trim == loud)
            EXPECT_GT(top, 0.94f * c.percent / 100.0f); // the knee was reached
    }
}

TEST_F(FastDetailTrialTest, AnAcceptedPolishTrialIsWhatTheEngineRendersForItsValues)
{
    // A loud base (match trim +3 dB) so that the trimmed curve reaches the knee; thresholds that let any
    // trial through that brings the level 0.3 dB up.
    AutoFit::Settings loud;
    loud.matchTrimDb = 3.0f;
    const juce::AudioBuffer<float> base = render(loud);
    FastDetailTrial trial([] { return true; }, published, trials, { reference->distance, reference->trim }, analyser,
                          balance, target);
    trial.split(base);

    FitDetail::Values v;
    for (int k = 0; k < 24; ++k)
    {
        v.nodes[0][k] = k < 8 ? 1.5f : -0.5f;
        v.nodes[1][k] = k < 6 ? 2.0f : 0.0f;
    }
    int accepted = 0, kneed = 0;
    for (int knee : { 0, 1 })
        for (float percent : { 100.0f, 60.0f, 25.0f, 8.0f })
        {
            SCOPED_TRACE(testing::Message() << "knee " << knee << " percent " << percent);
            trial.currentLevel = FastDetailTrial::levelOf(trial.dry);
            trial.targetDb = trial.currentLevel + 5.0;
            trial.refinement = false;
            trial.bestCorrelation = -10.0;
            trial.bestBand = 10.0;
            trial.bestDistance = 10.0;
            trial.best = {};
            FitDetail::Values c = v;
            c.softKnee = (std::int8_t) knee;
            c.percent = percent;
            const int before = trials;
            trial.polishDetail(c);
            EXPECT_EQ(trials, before + 1);
            if (!trial.best.on)
                continue; // without the knee a loud curve can need more than the headroom
            accepted += knee;
            // Up toward the 0.3 dB step (the knee's passes reach it; without the knee the headroom or the
            // three blends can stop short of it or past it).
            const double level = FastDetailTrial::levelOf(trial.out);
            EXPECT_GT(level, trial.currentLevel + 0.00025);
            if (knee != 0)
                EXPECT_NEAR(level, trial.currentLevel + 0.3, 1e-4);
            AutoFit::Settings s = loud;
            s.detail = trial.best;
            const juce::AudioBuffer<float> engine = render(s);
            float worst = 0.0f, top = 0.0f;
            for (int ch = 0; ch < 2; ++ch)
                for (int i = 0; i < 24000; ++i)
                {
                    worst = std::max(worst, std::abs(engine.getSample(ch, i) - trial.out.getSample(ch, i)));
                    top = std::max(top,
                                   std::abs(trial.shaped.getSample(ch, i)) * std::pow(10.0f, trial.best.trimDb / 20));
                }
            EXPECT_LT(worst, 2e-6f);
            kneed += knee != 0 && top > 0.94f;
        }
    EXPECT_EQ(accepted, 4); // every knee trial
    EXPECT_GT(kneed, 0);
}
