// The phase fit and the spectral fit on the fixture kit: a reference with a tone the kit lacks gets models
// that measure closer, every model reads back through its record and the engine playing it from the phase
// bank renders what the fitters measured; the cases that leave an outcome alone; and a job that stops being
// current (at any of its checks, or during a rate check) comes back empty without a further render.
#include "core/PhaseModelRecord.h"
#include "fit/SpectralFit.h"
#include "tests/support/Identical.h"
#include "tests/support/ResynthFixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

namespace
{

bool isEmpty(const PhaseFit::Outcome& o)
{
    return o.model == nullptr && o.trials == 0 && o.render.getNumSamples() == 0 && o.base.distance == 0.0
           && o.best.distance == 0.0 && o.base.correlation == 0.0;
}

struct ResynthFitTest : ::testing::Test
{
    FitBank bank;
    std::unique_ptr<Rudo> worker = resynth::makeWorker();
    MatchDistance::Analyser analyser;
    BandBalance balance;
    PhaseFit fitter;
    std::function<bool()> always = [] { return true; };

    std::shared_ptr<ReferenceMatch::Result> withTone(int lengthMs = 500)
    {
        return resynth::makeReference(*worker, resynth::tone(140.0, 0.25, 0.12), lengthMs);
    }

    PhaseFit::Outcome refine(const ReferenceMatch::Result& reference, std::function<bool()> current)
    {
        return fitter.refine(*worker, reference, analyser, balance, std::move(current));
    }
    PhaseFit::Outcome improve(const ReferenceMatch::Result& reference, std::function<bool()> current,
                              PhaseFit::Outcome in, bool final)
    {
        return SpectralFit::improve(*worker, reference, analyser, balance, std::move(current), std::move(in), final);
    }

    // What the fitters measured is what the engine plays: the outcome's render equals a hit with the model
    // in the phase bank, and the model survives its record.
    void expectPlayable(const PhaseFit::Outcome& o)
    {
        ASSERT_NE(o.model, nullptr);
        EXPECT_TRUE(resynth::roundTrips(*o.model));
        EXPECT_TRUE(identical(resynth::playFromPool(*worker, *o.model, o.render.getNumSamples()), o.render));
    }
};

TEST_F(ResynthFitTest, PhaseFitModelsWhatTheKitMisses)
{
    for (const int lengthMs : { 500, 700 })
    {
        SCOPED_TRACE(lengthMs);
        auto reference = withTone(lengthMs);
        const PhaseFit::Outcome o = refine(*reference, always);
        ASSERT_NE(o.model, nullptr);
        const PhaseModel& m = *o.model;
        const int length = std::max(24000, 48 * lengthMs);
        EXPECT_FALSE(m.isSpectral());
        EXPECT_EQ(m.modelEnd, length);
        EXPECT_EQ(o.render.getNumSamples(), length);
        EXPECT_GE(m.modelStart, 0);
        EXPECT_LT(m.modelStart, 24000);
        EXPECT_EQ(m.fitLevel, 1.0f); // "Output" at -9 dB
        EXPECT_TRUE(m.inputGain == 0.24f || m.inputGain == 0.43f || m.inputGain == 0.65f || m.inputGain == 0.84f
                    || m.inputGain == 1.0f);
        EXPECT_TRUE(m.clipKnee == 0.94f || m.clipKnee == 0.76f || m.clipKnee == 0.985f);
        EXPECT_GT(m.outputGain, 0.0f);
        EXPECT_LT(m.outputGain, 12.0f);
        std::vector<int> positions;
        for (const auto& f : m.partialFrames)
        {
            positions.push_back(f.position);
            EXPECT_GE(f.frameGain, 0.0f);
            EXPECT_LE(f.frameGain, 3.0f);
            for (const auto& p : f.partials)
                if (p.frequency != 0.0f)
                {
                    EXPECT_GE(p.frequency, 22.0f);
                    for (float v : { p.cosLeft, p.cosRight, p.sinLeft, p.sinRight })
                        EXPECT_LE(std::abs(v), 4.0f);
                }
        }
        EXPECT_TRUE(positions == PhaseFit::grid(false, length) || positions == PhaseFit::grid(true, length));
        EXPECT_GT(o.trials, 0);
        EXPECT_LE(o.trials, 30);
        EXPECT_LT(o.best.distance, o.base.distance - 4e-5);
        EXPECT_LT(o.best.score(), o.base.score());
        expectPlayable(o);
    }
}

TEST_F(ResynthFitTest, SpectralPassesImproveAndKeepTheOutcome)
{
    auto reference = withTone();
    PhaseFit::Outcome o = refine(*reference, always);
    const auto partial = o.model;
    const int phaseTrials = o.trials;
    ASSERT_NE(partial, nullptr);

    o = improve(*reference, always, std::move(o), false);
    EXPECT_GE(o.trials, phaseTrials);
    if (o.model != partial)
        expectPlayable(o);
    const double afterFirst = o.best.distance;
    const auto first = o.model;

    o = improve(*reference, always, std::move(o), true);
    ASSERT_NE(o.model, nullptr);
    EXPECT_LE(o.best.distance, afterFirst);
    if (o.model != first)
    {
        EXPECT_TRUE(o.model->isSpectral());
        EXPECT_EQ(o.model->modelStart, 0);
        EXPECT_EQ((int64_t) o.model->spectrum.size(), PhaseModelRecord::hopsFor(o.model->modelEnd));
        EXPECT_TRUE(o.model->partialFrames.empty());
        EXPECT_LT(o.best.distance, o.base.distance);
    }
    expectPlayable(o);
}

// A disabled parts stage or fit detail, and references the fitters cannot use, leave everything alone and
// render nothing; a base already at the reference gets no model.
TEST_F(ResynthFitTest, OutcomesLeftAlone)
{
    auto reference = withTone();
    const struct
    {
        float partsOn, detailPercent;
    } disabled[] { { 0.4f, 100.0f }, { 1.0f, 0.0f } };
    for (const auto& c : disabled)
    {
        setPlain(worker->kitParts.on, c.partsOn);
        setPlain(worker->kitParts.detail.percent, c.detailPercent);
        const int renders = PhaseFit::renderCount();
        EXPECT_TRUE(isEmpty(refine(*reference, always)));
        PhaseFit::Outcome in;
        in.trials = 7;
        in.model = std::make_shared<PhaseModel>();
        const auto model = in.model;
        for (const bool final : { false, true })
        {
            PhaseFit::Outcome out = improve(*reference, always, std::move(in), final);
            EXPECT_EQ(out.model, model);
            EXPECT_EQ(out.trials, 7);
            in = std::move(out);
        }
        EXPECT_EQ(PhaseFit::renderCount(), renders);
    }
    setPlain(worker->kitParts.on, 1.0f);
    setPlain(worker->kitParts.detail.percent, 100.0f);

    // The reference stretch silent, or peaking at 2 or more: the spectral fit leaves the outcome alone.
    for (const double gain : { 0.0, 12.0 })
    {
        auto bad = withTone();
        bad->gain = gain;
        PhaseFit::Outcome in;
        in.trials = 3;
        const PhaseFit::Outcome out = improve(*bad, always, std::move(in), true);
        EXPECT_EQ(out.trials, 3) << gain;
        EXPECT_EQ(out.model, nullptr);
    }

    // The kit itself as the reference.
    auto same = resynth::makeReference(*worker, [](int, int) { return 0.0f; });
    const PhaseFit::Outcome o = refine(*same, always);
    EXPECT_EQ(o.model, nullptr);
    EXPECT_EQ(o.trials, 0);
    EXPECT_LT(o.base.distance, 2e-4);
    EXPECT_EQ(o.best.distance, 0.0);
    EXPECT_EQ(o.render.getNumSamples(), 0);
    PhaseFit::Outcome in;
    in.trials = 5;
    EXPECT_EQ(improve(*same, always, std::move(in), false).trials, 5);
}

// The check that turns false at its n-th call, noting the renders made until then.
struct TurnsFalse
{
    int at;
    int calls = 0;
    int rendersAtTurn = -1;
    bool operator()()
    {
        if (++calls < at)
            return true;
        if (rendersAtTurn < 0)
            rendersAtTurn = PhaseFit::renderCount();
        return false;
    }
};

TEST_F(ResynthFitTest, ACancelledJobStopsAtOnce)
{
    auto reference = withTone();
    // How many checks each stage asks for when it runs to its end.
    auto counting = std::make_shared<int>(0);
    auto count = [counting] { return ++*counting, true; };
    PhaseFit::Outcome whole = refine(*reference, count);
    const int phaseChecks = *counting;
    *counting = 0;
    whole = improve(*reference, count, std::move(whole), false);
    const int spectralChecks = *counting;
    ASSERT_GT(phaseChecks, 20);
    ASSERT_GT(spectralChecks, 20);

    for (const int at : { 1, 2, phaseChecks / 3, phaseChecks - 1, phaseChecks })
    {
        auto turns = std::make_shared<TurnsFalse>(TurnsFalse { at });
        const PhaseFit::Outcome o = refine(*reference, [turns] { return (*turns)(); });
        EXPECT_TRUE(isEmpty(o)) << at;
        EXPECT_EQ(PhaseFit::renderCount(), turns->rendersAtTurn) << at;
    }
    for (const int at : { 2, 3, spectralChecks / 4, spectralChecks / 2, spectralChecks - 1 })
    {
        PhaseFit::Outcome in = refine(*reference, always);
        ASSERT_NE(in.model, nullptr);
        auto turns = std::make_shared<TurnsFalse>(TurnsFalse { at });
        const PhaseFit::Outcome o = improve(
            *reference, [turns] { return (*turns)(); }, std::move(in), false);
        EXPECT_TRUE(isEmpty(o)) << at;
        EXPECT_EQ(PhaseFit::renderCount(), turns->rendersAtTurn) << at;
        EXPECT_EQ(worker->sampleRate, 48000.0);
    }
}

// A job that stops being current while a model is checked at 44.1 or 96 kHz never hands on that model.
TEST_F(ResynthFitTest, ACancelDuringTheRateCheckLeavesNoModel)
{
    auto reference = withTone();
    Rudo& kick = *worker;
    auto atOtherRates = std::make_shared<int>(0);
    auto whileAt48 = [&kick, atOtherRates]
    {
        if (kick.sampleRate == 48000.0)
            return true;
        ++*atOtherRates;
        return false;
    };
    EXPECT_TRUE(isEmpty(refine(*reference, whileAt48)));
    EXPECT_GT(*atOtherRates, 0);
    EXPECT_EQ(kick.sampleRate, 48000.0);

    // The spectral passes reach their rate checks only once a candidate beats the base; the final pass on
    // this reference does.
    PhaseFit::Outcome o = refine(*reference, always);
    o = improve(*reference, always, std::move(o), false);
    *atOtherRates = 0;
    o = improve(*reference, whileAt48, std::move(o), true);
    ASSERT_GT(*atOtherRates, 0);
    EXPECT_TRUE(isEmpty(o));
    EXPECT_EQ(kick.sampleRate, 48000.0);
}

TEST(SpectralFitRules, KitGainLists)
{
    using V = std::vector<float>;
    EXPECT_EQ(SpectralFit::gainList(false, nullptr),
              V({ 0.14f, 0.31f, 0.6f, 0.86f, 0.075f, 0.035f, -0.16f, -0.4f, -0.075f }));
    EXPECT_EQ(SpectralFit::gainList(true, nullptr),
              V({ 0.14f, 0.075f, 0.035f, 0.31f, 0.02f, 0.06f, 0.1f, -0.16f, -0.075f }));
    PhaseModel m;
    m.inputGain = 0.43f;
    EXPECT_EQ(SpectralFit::gainList(true, &m),
              V({ 0.43f, 0.14f, 0.075f, 0.035f, 0.31f, 0.02f, 0.06f, 0.1f, -0.16f, -0.075f }));
    m.inputGain = 0.14f;
    EXPECT_EQ(SpectralFit::gainList(true, &m),
              V({ 0.14f, 0.075f, 0.035f, 0.31f, 0.02f, 0.06f, 0.1f, -0.16f, -0.075f }));
    EXPECT_EQ(SpectralFit::gainList(false, &m), SpectralFit::gainList(false, nullptr));
    m.inputGain = 0.43f;
    m.clipKnee = -0.5f; // a limiter model keeps the list as it is
    EXPECT_EQ(SpectralFit::gainList(true, &m), SpectralFit::gainList(true, nullptr));
}

// Check::better: every field must not move the wrong way; distance, reference distance and correlation
// must strictly improve; level, tail error and tail envelope have small allowances.
TEST(SpectralFitRules, BetterCheck)
{
    SpectralFit::Check base;
    base.distance = base.band = base.referenceDistance = 0.1;
    base.correlation = base.monoCorrelation = base.wholeCorrelation = base.clickCorrelation = 0.5;
    base.attackCorrelation = base.bodyCorrelation = base.tailCorrelation = 0.5;
    base.levelError = base.attackError = base.bodyError = base.attackEnvelope = base.bodyEnvelope = 0.2;
    base.tailError = base.tailEnvelope = base.bassPhase = 0.2;

    SpectralFit::Check good = base;
    good.distance = good.referenceDistance = 0.09;
    good.correlation = 0.6;
    EXPECT_TRUE(good.better(base));
    EXPECT_FALSE(base.better(base));

    using C = SpectralFit::Check;
    const struct
    {
        const char* name;
        double C::*field;
        double allowed, refused;
    } rows[] {
        { "distance", &C::distance, 0.0899, 0.1 },
        { "band", &C::band, 0.1, 0.1000001 },
        { "referenceDistance", &C::referenceDistance, 0.0899, 0.1 },
        { "correlation", &C::correlation, 0.61, 0.5 },
        { "monoCorrelation", &C::monoCorrelation, 0.5, 0.4999999 },
        { "wholeCorrelation", &C::wholeCorrelation, 0.5, 0.4999999 },
        { "clickCorrelation", &C::clickCorrelation, 0.5, 0.4999999 },
        { "attackCorrelation", &C::attackCorrelation, 0.5, 0.4999999 },
        { "bodyCorrelation", &C::bodyCorrelation, 0.5, 0.4999999 },
        { "tailCorrelation", &C::tailCorrelation, 0.5, 0.4999999 },
        { "levelError", &C::levelError, 0.2 + 2.4e-5, 0.2 + 2.6e-5 },
        { "attackError", &C::attackError, 0.2, 0.2000001 },
        { "bodyError", &C::bodyError, 0.2, 0.2000001 },
        { "attackEnvelope", &C::attackEnvelope, 0.2, 0.2000001 },
        { "bodyEnvelope", &C::bodyEnvelope, 0.2, 0.2000001 },
        { "tailError", &C::tailError, 0.2, 0.2 + 1e-9 },
        { "tailEnvelope", &C::tailEnvelope, 0.2, 0.2 + 1e-9 },
        { "bassPhase", &C::bassPhase, 0.2, 0.2000001 },
        { "preciseBassPhase (not compared)", &C::preciseBassPhase, 5.0, -1.0 },
    };
    for (const auto& row : rows)
    {
        SpectralFit::Check c = good;
        c.*row.field = row.allowed;
        EXPECT_TRUE(c.better(base)) << row.name;
        c.*row.field = row.refused;
        EXPECT_EQ(c.better(base), row.field == &C::preciseBassPhase) << row.name;
    }
}
}
