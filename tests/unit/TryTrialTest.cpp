// One trial of the fit search: quantisation, the baseline, staleness, unmeasurable and clipping renders,
// and the plain and guarded accept rules at their thresholds.
#include "fit/TryTrial.h"
#include "fit/LayerFit.h"
#include "fit/WriteSettings.h"
#include "tests/support/FitFixtures.h"

#include <gtest/gtest.h>

namespace
{
// One job's trial evaluator over a worker rendering kit 2 against the fixture reference.
struct Trials
{
    // The caller keeps ref alive for as long as this object, since only a reference to it is
    // stored. Kit 2 is the audible kit; kit 3 serves the silent case.
    explicit Trials(const ReferenceMatch::Result& ref, int kit = 2)
        : reference(ref), worker(makeFitWorker()), bandTarget(balance.extract(ref.trim)),
          write(*worker, { 1, 1 }, 0.45),
          trial([this] { return current; }, published, write, *worker, { ref.note, ref.distance, ref.trim }, analyser,
                balance, bandTarget, result)
    {
        setPlain(worker->kit, (float) kit);
    }

    // Tries s (whose tone is not 0) and answers whether it became the best record.
    bool accepts(const AutoFit::Settings& s)
    {
        // A cleared record has tone 0, so finding the candidate's tone there afterwards proves
        // that this very trial wrote it. Only best is cleared: the distances and correlations a
        // test has planted as thresholds stay in force.
        result.best = AutoFit::Settings {};
        const int before = result.trials;
        trial(s);
        // A rejected trial counts too. A stale or unmeasurable one does not, so it fails here
        // instead of passing for a rejection.
        EXPECT_EQ(result.trials, before + 1);
        return result.best.tone == s.tone;
    }

    // Members are initialised in this order, whatever the constructor's list says: balance before
    // bandTarget, which is extracted with it, worker before write, and trial last because it is
    // built over nearly all the others.
    const ReferenceMatch::Result& reference;
    std::unique_ptr<Rudo> worker;
    MatchDistance::Analyser analyser;
    BandBalance balance;
    BandBalance::Map bandTarget;
    AutoFit::Result result;
    std::atomic<int> published { 0 };
    // The lambda given to trial reads this at call time, so a test makes the job stale by clearing
    // it between trials.
    bool current = true;
    WriteSettings write;
    TryTrial trial;
};

// What the trial evaluator measures for one candidate: its distance, band distance, correlation and level.
struct Measured
{
    double d, band, correlation, rms;
    float peak;
};

// Uses a fresh evaluator, whose first trial is the baseline and is accepted without comparison, so
// startDistance and bandBase are the candidate's own figures. The threshold tests place their
// records around these and compare for exact equality, which relies on a repeated render giving
// the same bits.
Measured measure(const ReferenceMatch::Result& ref, const AutoFit::Settings& s)
{
    Trials t(ref);
    t.trial(s);
    EXPECT_EQ(t.result.trials, 1);
    return { t.result.startDistance, t.trial.bandBase, LayerFit::correlation(ref.trim, t.trial.trialTrim),
             LayerFit::rmsDB(t.trial.trialTrim), t.trial.trialRender.getMagnitude(0, 24000) };
}

// One decibel away from the reference's own settings, which have the same tone and -3 dB on the
// second layer. The tone must not be 0, or accepts() could not tell this record from a cleared
// one.
AutoFit::Settings closer()
{
    AutoFit::Settings s;
    s.tone = 4.0f;
    s.layers[1].gainDb = -2.0f;
    return s;
}

struct TryTrialTest : ::testing::Test
{
    FitBank bank;
    std::shared_ptr<ReferenceMatch::Result> reference = makeFitReference();
};
}

TEST(TryTrialQuantise, SemitonesAndStretch)
{
    // Semitones go to steps of 0.1 within -12 to 12, stretch to steps of 0.001 within 0.55 to
    // 1.85. Halves round away from zero on both sides: 3.25 gives 3.3 and -3.25 gives -3.3.
    const struct
    {
        float semitones, stretch, toSemitones, toStretch;
    } cases[] {
        { 3.25f, 1.2345f, 3.3f, 1.235f },    { -0.05f, 0.5f, -0.1f, 0.55f }, { 14.0f, 2.0f, 12.0f, 1.85f },
        { -12.04f, 0.5504f, -12.0f, 0.55f }, { 0.04f, 1.0004f, 0.0f, 1.0f }, { -3.25f, 0.8125f, -3.3f, 0.813f }
    };
    for (const auto& c : cases)
    {
        AutoFit::Settings s;
        s.semitones = c.semitones;
        s.stretch = c.stretch;
        TryTrial::quantise(s);
        EXPECT_FLOAT_EQ(s.semitones, c.toSemitones) << c.semitones;
        EXPECT_FLOAT_EQ(s.stretch, c.toStretch) << c.stretch;
    }
}

TEST(TryTrialT80, EightyPercentTimes)
{
    MatchDistance print;
    // With no envelope there is nothing to add up, and the answer is the full 50.
    EXPECT_EQ(TryTrial::t80(print), 50.0);
    // The bins are squared before they are summed, so the square root of 0.5 contributes exactly
    // 0.5.
    print.envelope.assign(50, 0.0f);
    print.envelope[0] = std::sqrt(0.5f);
    print.envelope[3] = std::sqrt(0.5f);
    // 0.5 after bin 0, 1.0 after bin 3: 0.8 falls 0.6 of the way into bin 3.
    EXPECT_NEAR(TryTrial::t80(print), 3.6, 1e-6);
    // The sum is held against a fixed 0.8, not against 80 percent of its own total: fifty squares
    // of 0.1 make 0.5, and the answer falls back to 50.
    print.envelope.assign(50, 0.1f); // 0.5 in all: never reaches 0.8
    EXPECT_EQ(TryTrial::t80(print), 50.0);
}

TEST_F(TryTrialTest, BaselineIsMeasuredCountedAndAccepted)
{
    Trials t(*reference);
    AutoFit::Settings s;
    s.semitones = 0.04f; // quantised to 0 before the render and in the stored record
    t.trial(s);
    EXPECT_EQ(t.result.trials, 1);
    EXPECT_EQ(t.published.load(), 1);
    EXPECT_GT(t.result.startDistance, 0.0);
    EXPECT_EQ(t.result.bestDistance, t.result.startDistance);
    EXPECT_EQ(t.result.best.semitones, 0.0f);
    EXPECT_GT(t.trial.bandBase, 0.0);
    // Exact equality shows that the band baseline comes from the trimmed render which the trial
    // leaves in trialTrim.
    EXPECT_EQ(t.trial.bandBase, t.balance.distance(t.bandTarget, t.trial.trialTrim));
    EXPECT_GT(t.trial.stretchEstimate, 0.0f);
    EXPECT_EQ(t.result.bestCorrelation, 0.0);
    ASSERT_EQ(t.trial.bestRender.getNumSamples(), 24000);
    for (int i = 0; i < 24000; ++i)
        ASSERT_EQ(t.trial.bestRender.getSample(0, i), t.trial.trialRender.getSample(0, i));

    // The reference's own settings give distance 0.
    Trials same(*reference);
    AutoFit::Settings own;
    own.tone = 4.0f;
    own.layers[1].gainDb = -3.0f;
    same.trial(own);
    EXPECT_LT(same.result.startDistance, 1e-9);
}

TEST_F(TryTrialTest, StaleAndUnmeasurableTrialsAreNotCounted)
{
    Trials t(*reference);
    t.trial(AutoFit::Settings {});
    ASSERT_EQ(t.result.trials, 1);

    // A job made stale: nothing is written, rendered or counted.
    t.current = false;
    // A single marked sample in a cleared buffer: a render would overwrite it, so finding 0.25
    // there afterwards shows that none took place.
    t.trial.trialRender.clear();
    t.trial.trialRender.setSample(0, 5, 0.25f);
    AutoFit::Settings loud;
    loud.tone = 9.0f;
    t.trial(loud);
    EXPECT_EQ(t.result.trials, 1);
    EXPECT_EQ(t.published.load(), 1);
    EXPECT_EQ(t.trial.trialRender.getSample(0, 5), 0.25f);
    EXPECT_EQ(t.worker->tone->get(), 0.0f);

    // The silent kit cannot be measured: no baseline.
    Trials silent(*reference, 3);
    // This is the first trial of a new evaluator, which would otherwise be accepted as the
    // baseline, so a count of 0 means that it was dropped before being recorded.
    silent.trial(AutoFit::Settings {});
    EXPECT_EQ(silent.result.trials, 0);
    EXPECT_EQ(silent.published.load(), 0);
}

TEST_F(TryTrialTest, ClippingBaselineIsKeptALaterClipIsRejected)
{
    Trials t(*reference);
    setPlain(t.worker->output, 12.0f);
    t.trial(AutoFit::Settings {});
    ASSERT_EQ(t.result.trials, 1);
    EXPECT_GE(t.trial.trialRender.getMagnitude(0, 24000), 0.99999f);
    // Both records are raised far above their measured values so that the margins do not decide
    // the outcome; what remains to reject the candidate is its clipping.
    t.result.bestDistance = 1.0;
    t.trial.bandBase = 1.0;
    EXPECT_FALSE(t.accepts(closer()));
    EXPECT_EQ(t.result.trials, 2);
}

TEST_F(TryTrialTest, PlainRuleThresholds)
{
    const Measured m = measure(*reference, closer());
    Trials t(*reference);
    // The baseline has to be spent first, because a first trial is accepted whatever its distance.
    t.trial(AutoFit::Settings {});

    // Each margin is how far the candidate beats the record. The cases bracket two limits, between
    // 0.00014 and 0.00016 for distance and between 0.00029 and 0.00031 for bands. Both must be
    // met: in the last row a distance gain of 0.1 does not make up for a band gain of 0.00029.
    const struct
    {
        double distanceMargin, bandMargin;
        bool accepts;
    } cases[] { { 0.0002, 0.0002, false },
                { 0.0002, 0.00031, true },
                { 0.00014, 0.5, false },
                { 0.00016, 0.5, true },
                { 0.1, 0.00029, false } };
    for (const auto& c : cases)
    {
        // Set again for each case, since an accepted candidate overwrites the record and would
        // leave the next case no margin.
        t.result.bestDistance = m.d + c.distanceMargin;
        t.trial.bandBase = m.band + c.bandMargin;
        EXPECT_EQ(t.accepts(closer()), c.accepts) << c.distanceMargin << " " << c.bandMargin;
        if (c.accepts)
        {
            EXPECT_EQ(t.result.bestDistance, m.d);
            EXPECT_EQ(t.result.best.tone, 4.0f);
            EXPECT_EQ(t.result.bestCorrelation, 0.0); // the plain rule leaves it alone
        }
    }
}

TEST_F(TryTrialTest, GuardedRuleThresholds)
{
    const Measured m = measure(*reference, closer());
    Trials t(*reference);
    t.trial(AutoFit::Settings {});
    t.trial.guarded = true;

    struct Case
    {
        const char* what;
        bool polarity;
        double best, bandBest, baseCorrelation, bestCorrelation;
        bool accepts;
    };
    // Without polarity, distance must improve by about 0.00012, bands by about 0.0002, and
    // correlation must exceed the base, equality not being enough. With polarity, a strict gain
    // also needs correlation about 0.0005 above the best so far. A tie in distance with bands no
    // worse can then pass too, if correlation is about 0.08 up: 0.081 is accepted, 0.079 is not.
    const Case cases[] {
        { "strict", false, m.d + 0.00013, m.band + 0.00021, m.correlation - 1e-5, 0.0, true },
        { "distance margin", false, m.d + 0.00011, m.band + 0.1, m.correlation - 0.1, 0.0, false },
        { "band margin", false, m.d + 0.1, m.band + 0.00019, m.correlation - 0.1, 0.0, false },
        { "correlation", false, m.d + 0.1, m.band + 0.1, m.correlation, 0.0, false },
        { "tie without polarity", false, m.d, m.band, m.correlation - 0.5, m.correlation - 0.5, false },
        { "strict, correlation not 0.0005 up", true, m.d + 0.1, m.band + 0.1, m.correlation - 0.1,
          m.correlation - 0.0004, false },
        { "strict, correlation 0.0005 up", true, m.d + 0.1, m.band + 0.1, m.correlation - 0.1, m.correlation - 0.0006,
          true },
        { "tie, correlation 0.08 up", true, m.d, m.band, m.correlation - 0.5, m.correlation - 0.081, true },
        { "tie, correlation under 0.08 up", true, m.d, m.band, m.correlation - 0.5, m.correlation - 0.079, false },
        { "tie, band worse", true, m.d, m.band - 2e-9, m.correlation - 0.5, m.correlation - 0.5, false },
    };
    for (const Case& c : cases)
    {
        t.trial.polarityTrials = c.polarity;
        t.result.bestDistance = c.best;
        // The guarded rule compares bands with bandBest, where the plain rule's test sets
        // bandBase.
        t.trial.bandBest = c.bandBest;
        t.result.baseCorrelation = c.baseCorrelation;
        t.result.bestCorrelation = c.bestCorrelation;
        EXPECT_EQ(t.accepts(closer()), c.accepts) << c.what;
        if (c.accepts)
        {
            EXPECT_EQ(t.result.bestDistance, m.d) << c.what;
            EXPECT_EQ(t.result.bestCorrelation, m.correlation) << c.what;
        }
        else if (c.best == m.d)
            EXPECT_EQ(t.result.bestCorrelation, c.bestCorrelation) << c.what;
    }
}

TEST_F(TryTrialTest, LevelGuard)
{
    const Measured m = measure(*reference, closer());
    Trials t(*reference);
    t.trial(AutoFit::Settings {});
    t.trial.guarded = true;
    t.trial.levelGuard = true;

    // 30 dB below the target: the match trim can close at most 9 dB of it (less under the headroom).
    const double target = m.rms + 30.0;
    // The level error that remains after the match trim. With the full 9 dB of trim it is 30 - 9 =
    // 21; a smaller trim leaves more.
    const double left = std::abs(30.0 - LayerFit::matchTrim(target, m.rms, m.peak));
    ASSERT_GE(left, 21.0);
    // The two starting levels lie 0.01 dB either side of that error. With 21 dB left, a start
    // 20.99 dB below the target is nearer than the candidate, which is refused; from 21.01 dB
    // below, the candidate is an improvement and passes.
    for (const double start : { target - (left - 0.01), target - (left + 0.01) })
    {
        // Distance, bands and correlation are all given ample room, so the level guard alone
        // decides.
        t.result.bestDistance = m.d + 0.1;
        t.trial.bandBest = m.band + 0.1;
        t.result.baseCorrelation = m.correlation - 0.1;
        t.result.targetDb = target;
        t.result.startRmsDb = start;
        EXPECT_EQ(t.accepts(closer()), std::abs(target - start) >= left) << start;
    }
}
