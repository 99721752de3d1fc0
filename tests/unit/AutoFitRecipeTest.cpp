// The part-recipe search: the donor picks (never the candidate or a silent part, at most 15, the candidate
// rows for the attack and the body only), the sketch by superposition with its blend-back and contour, the
// confirm phase's level rule with the tolerance it fixes as it begins, the tail rule, and a fit of a
// fixture reference that another kit's body was mixed into.
#include "core/KitPartsSample.h"
#include "fit/AutoFitSearch.h"
#include "fit/WriteSettings.h"
#include "tests/support/FitFixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace
{
// A decaying sine in both channels, the same in all three parts (energy 0 for frequency 0).
KitParts::Sample partsOf(double hz, double decay, float gain)
{
    KitParts::Sample s;
    s.parts.setSize(6, KitParts::Sample::frames);
    for (int i = 0; i < KitParts::Sample::frames; ++i)
    {
        const float x =
            hz > 0.0 ? gain * (float) (std::sin(2.0 * M_PI * hz * i / 48000.0) * std::exp(-i / decay)) : 0.0f;
        for (int c = 0; c < 6; ++c)
            s.parts.setSample(c, i, x);
    }
    return s;
}

std::vector<KitParts::Sample> syntheticCache(int kits, int silent)
{
    std::vector<KitParts::Sample> cache;
    for (int k = 0; k < kits; ++k)
        cache.push_back(k == silent ? partsOf(0.0, 1.0, 0.0f) : partsOf(50.0 + 37.0 * k, 2000.0 + 500.0 * k, 0.5f));
    return cache;
}

bool holds(const std::vector<AutoFitSearch::Pick>& picks, int kit)
{
    return std::any_of(picks.begin(), picks.end(), [kit](const AutoFitSearch::Pick& p) { return p.kitIndex == kit; });
}
}

TEST(AutoFitRecipe, DonorPicks)
{
    constexpr int kits = 24, candidate = 0, silent = 5, own = 7;
    const auto cache = syntheticCache(kits, silent);
    // The reference's parts: kit 7's at another level, so its shape matches exactly.
    KitParts::Sample reference = partsOf(50.0 + 37.0 * own, 2000.0 + 500.0 * own, 0.2f);
    // Rows name the candidate, the silent kit and two others.
    std::vector<ReferenceMatch::Candidate> rows(6);
    const int rowKits[] { candidate, silent, 21, 22, 23, 20 };
    for (size_t i = 0; i < rows.size(); ++i)
        rows[i].kit = rowKits[i];

    for (int part = 0; part < 3; ++part)
    {
        SCOPED_TRACE(part);
        const auto picks = AutoFitSearch::pickDonors(cache, reference, part, candidate, rows);
        const auto plain = AutoFitSearch::pickDonors(cache, reference, part, candidate, {});
        ASSERT_FALSE(picks.empty());
        EXPECT_EQ(picks[0].kitIndex, own); // shape distance 0 and correlation 1
        EXPECT_NEAR(picks[0].correlation, 1.0, 1e-9);
        EXPECT_NEAR(picks[0].score, -0.16, 1e-9);
        EXPECT_LE(picks.size(), 15u);
        EXPECT_GE(plain.size(), 8u); // the eight closest, then of the three best correlated those not yet in
        EXPECT_LE(plain.size(), 11u);
        EXPECT_FALSE(holds(picks, candidate));
        EXPECT_FALSE(holds(picks, silent));
        // The rows only ever add, after the scored picks; the sub takes none; only the first four count.
        ASSERT_GE(picks.size(), plain.size());
        for (size_t i = 0; i < plain.size(); ++i)
            EXPECT_EQ(picks[i].kitIndex, plain[i].kitIndex);
        if (part == 2)
            EXPECT_EQ(picks.size(), plain.size());
        else
        {
            EXPECT_TRUE(holds(picks, 21) && holds(picks, 22));
            EXPECT_EQ(holds(picks, 23), holds(plain, 23));
        }
    }
}

TEST(AutoFitRecipe, SketchSuperposesTheDonorsParts)
{
    auto cache = syntheticCache(3, -1);
    juce::AudioBuffer<float> best(2, 24000);
    for (int i = 0; i < 24000; ++i)
        for (int c = 0; c < 2; ++c)
            best.setSample(c, i, 0.4f * (float) (std::sin(2.0 * M_PI * 70.0 * i / 48000.0) * std::exp(-i / 6000.0)));
    KitParts::Sample own;
    own.analyse(best);
    juce::AudioBuffer<float> trial;

    // No donor and no contour: the best render itself, to the bit.
    AutoFitSearch::sketch(trial, best, own, cache, {}, 0.5f);
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < 24000; ++i)
            ASSERT_EQ(trial.getSample(c, i), best.getSample(c, i));

    // Kit 2 (number 3) as the donor of every part at mix 100: its parts add up to its part signal times 3
    // (the three parts of the synthetic kit are equal), at gain times the output factor, inverted as set;
    // the last 96 samples return to the best render.
    struct Case
    {
        float gainDb;
        bool invert;
        float outputFactor;
        float want; // times the kit's part signal
    };
    const Case cases[] { { 0.0f, false, 1.0f, 3.0f },
                         { -6.0f, false, 2.0f, 3.0f * 0.5011872f * 2.0f },
                         { 0.0f, true, 1.0f, -3.0f } };
    for (const Case& k : cases)
    {
        KitParts::Recipe recipe;
        for (auto& d : recipe.donors)
            d = { 3, 100.0f, k.gainDb, (std::int8_t)(k.invert ? 1 : 0), 0.0f, 1.0f };
        AutoFitSearch::sketch(trial, best, own, cache, recipe, k.outputFactor);
        for (int i : { 0, 100, 5000, 23000, 23903 })
            EXPECT_NEAR(trial.getSample(0, i), k.want * cache[2].parts.getSample(0, i), 2e-6) << i;
        EXPECT_EQ(trial.getSample(1, 23999), best.getSample(1, 23999));
        const float mid = best.getSample(0, 23951)
                          + (k.want * cache[2].parts.getSample(0, 23951) - best.getSample(0, 23951)) * 48.0f / 96.0f;
        EXPECT_NEAR(trial.getSample(0, 23951), mid, 2e-6);
    }

    // The contour: a node at -100 dB silences its moment, +6 dB everywhere doubles (10^(6/20)) the render.
    KitParts::Recipe shaped;
    shaped.contour[0] = -100.0f;
    AutoFitSearch::sketch(trial, best, own, cache, shaped, 1.0f);
    EXPECT_EQ(trial.getSample(0, 0), 0.0f);
    EXPECT_EQ(trial.getSample(0, 24000 - 200), best.getSample(0, 24000 - 200)); // past 480 ms: the last node
    std::fill(std::begin(shaped.contour), std::end(shaped.contour), 6.0f);
    AutoFitSearch::sketch(trial, best, own, cache, shaped, 1.0f);
    for (int i : { 1, 400, 12000, 23990 })
        EXPECT_FLOAT_EQ(trial.getSample(1, i), best.getSample(1, i) * std::pow(10.0f, 0.3f)) << i;
}

TEST(AutoFitRecipe, LevelAndTailRules)
{
    struct Level
    {
        double level, tolerance, current, target;
        bool group, want;
    };
    const Level levels[] {
        { 5.0, 0.0, -20.0, -20.0, false, true },          // any level without the level group
        { -20.00002, 0.005, -20.0, -19.995, true, true }, // on target: stays within 3e-5 dB
        { -20.00004, 0.005, -20.0, -19.995, true, false },
        { -19.6, 0.5, -20.0, -19.5, true, true }, // off target: nearer than the tolerance less 2e-4
        { -19.0002, 0.5, -20.0, -19.5, true, false },
        { -19.9, 0.5, -19.9, -19.5, true, true }, // the current level does not move the tolerance
    };
    for (const Level& l : levels)
        EXPECT_EQ(AutoFitSearch::levelAllows(l.level, l.tolerance, l.current, l.target, l.group), l.want) << l.level;

    // The tail rule over 800 ms: a 500 ms reference always passes, silence passes, the reference's own tail
    // passes at 0 dB and fails 12 dB up.
    ReferenceMatch::Result reference;
    reference.gain = 0.5;
    reference.referenceClip = std::make_unique<AttackPool::Clip>();
    const int n = 38400;
    reference.referenceClip->frames = n;
    juce::AudioBuffer<float> render(2, n);
    for (int i = 0; i < n; ++i)
    {
        const float x = (float) (0.3 * std::sin(i * 0.01) * std::exp(-i / 20000.0));
        for (int c = 0; c < 2; ++c)
        {
            reference.referenceClip->samples.push_back(x);
            render.setSample(c, i, x * 0.5f);
        }
    }
    EXPECT_TRUE(AutoFitSearch::tailAllows(render, 24000, reference, 40.0));
    EXPECT_TRUE(AutoFitSearch::tailAllows(render, n, reference, 0.0));
    EXPECT_TRUE(AutoFitSearch::tailAllows(render, n, reference, 6.0)); // twice the tail: as far as silence
    EXPECT_FALSE(AutoFitSearch::tailAllows(render, n, reference, 12.0));
    juce::AudioBuffer<float> silent(2, n);
    silent.clear();
    EXPECT_TRUE(AutoFitSearch::tailAllows(silent, n, reference, 0.0));
}

TEST(AutoFitRecipe, AFixtureBodyDonorIsFound)
{
    FitBank bank;
    auto worker = makeFitWorker();
    // The fixture bank's own parts, whatever bank the process's shared cache was built from.
    const juce::File folder = juce::File::getSpecialLocation(juce::File::tempDirectory).getChildFile("recipe-parts");
    const std::vector<KitParts::Sample> cache = Rudo::buildParts(bank.bank.folder(), FitBank::kitCount, folder, 1);
    worker->kitParts.cache = &cache;

    // Kit 2 with kit 1's body mixed in at 60 %.
    AutoFit::Settings change;
    change.recipe.donors[1] = { 1, 60.0f, 0.0f, 0, 0.0f, 1.0f };
    const auto reference = [&]
    {
        auto r = std::make_shared<ReferenceMatch::Result>();
        for (auto* p : worker->getParameters())
            p->setValue(p->getDefaultValue());
        setPlain(worker->kitFxModel, 2.0f);
        setPlain(worker->kit, 2.0f);
        std::array<double, 12> energy {};
        energy.fill(1.0);
        WriteSettings(*worker, energy, 1.0)(change);
        juce::AudioBuffer<float> render(2, 24000);
        juce::MidiBuffer midi;
        worker->pendingTrigger.store(FitBank::note);
        worker->processBlock(render, midi);
        r->note = FitBank::note;
        MatchDistance::Analyser analyser;
        EXPECT_TRUE(analyser.measure(render, r->distance, &r->trim));
        r->kitProfiles.resize(FitBank::kitCount);
        return r;
    }();

    MatchDistance::Analyser analyser;
    BandBalance balance;
    std::atomic<int> trials { 0 };
    for (int mask : { AutoFit::bodyGroup | AutoFit::levelGroup, (int) AutoFit::levelGroup })
    {
        SCOPED_TRACE(mask);
        AutoFit::Job job;
        job.reference = reference;
        job.candidate = 1;
        job.mask = mask;
        AutoFitSearch search(
            *worker, analyser, balance, job, [] { return true; }, trials);
        std::vector<std::string> stages;
        double tolerance = -1.0, before = -1.0;
        search.afterStage = [&](const char* name, const AutoFit::Result& at)
        {
            stages.push_back(name);
            if (std::string(name) == "layers")
                before = std::abs(at.finalRmsDb - at.targetDb);
            if (std::string(name) == "parts sketch")
                tolerance = std::abs(at.finalRmsDb - at.targetDb);
        };
        const auto r = search.run();
        ASSERT_NE(r, nullptr);
        const bool ran = std::find(stages.begin(), stages.end(), "parts sketch") != stages.end();
        if (!(mask & AutoFit::bodyGroup))
        {
            EXPECT_FALSE(ran);
            EXPECT_EQ(r->partsDistance, r->layerDistance);
            EXPECT_FALSE(r->best.recipe.active());
            continue;
        }
        ASSERT_TRUE(ran);
        EXPECT_LT(r->partsDistance, r->layerDistance);
        EXPECT_LE(r->bestDistance, r->partsDistance);
        EXPECT_EQ(r->best.recipe.donors[1].kit, 1); // the one kit with a body to give
        EXPECT_GT(r->best.recipe.donors[1].mix, 0.0f);
        EXPECT_EQ(r->best.recipe.donors[0].kit, 0); // no attack or sub group in the mask
        EXPECT_EQ(r->best.recipe.donors[2].kit, 0);
        // The confirm phase fixed its level tolerance from the level the sketch check left, which is not
        // where the stage began.
        EXPECT_EQ(search.confirmTolerance(), tolerance);
        EXPECT_NE(tolerance, before);
    }
}
