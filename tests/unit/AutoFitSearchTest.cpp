// The fit search: the candidate lists of the global and layer stages with their exact values, mask 0
// running the baseline only, references made from the fixture kit with one known change (Tone, a layer's
// gain, a layer's offset, a detail curve) that the concerned stage finds in the right direction while the
// distance falls, and the same fit twice giving the same bits.
#include "fit/AutoFitSearch.h"
#include "tests/support/FitFixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

namespace
{
struct AutoFitSearchTest : FitSearchTest
{
    std::vector<AutoFit::Settings> log;

    std::shared_ptr<AutoFit::Result> fit(
        std::shared_ptr<const ReferenceMatch::Result> reference, int candidate, int mask,
        std::function<bool()> current = [] { return true; })
    {
        AutoFit::Job job;
        job.reference = std::move(reference);
        job.candidate = candidate;
        job.mask = mask;
        log.clear();
        AutoFitSearch search(*worker, analyser, balance, job, std::move(current), trials);
        search.trialLog = &log;
        return search.run();
    }
};
}

TEST(AutoFitSearchRules, RoundingToATenthAndTheOnset)
{
    const std::pair<double, float> cases[] { { 1.25, 1.3f }, { -1.25, -1.3f }, { 6.0, 6.0f },
                                             { 0.04, 0.0f }, { -0.05, -0.1f }, { 2.349, 2.3f } };
    for (const auto& [x, want] : cases)
        EXPECT_EQ(AutoFitSearch::q(x), want) << x;

    juce::AudioBuffer<float> b(2, 24000);
    b.clear();
    EXPECT_EQ(AutoFitSearch::onsetOf(b), 0); // flagged clear: a threshold of 0, reached at once
    b.setSample(1, 500, 0.019f);
    b.setSample(0, 700, -1.0f);
    b.setSample(1, 600, 0.02f);
    EXPECT_EQ(AutoFitSearch::onsetOf(b), 600); // 0.02 of the peak, either channel, either sign
}

TEST(AutoFitSearchRules, GainCandidatesNodeStepsAndReleaseSpans)
{
    // The first gain candidate: the suggestion to 0.1 dB (halves away from zero), at most +6 dB.
    const std::pair<float, float> gains[] { { 9.0f, 6.0f },    { 6.04f, 6.0f },    { 1.25f, 1.3f },
                                            { -1.25f, -1.3f }, { -20.0f, -20.0f }, { 0.04f, 0.0f } };
    for (const auto& [s, want] : gains)
        EXPECT_EQ(AutoFitSearch::gainCandidate(s), want) << s;

    // A node step: the suggestion's magnitude within 1.5 ... 8 dB, its sign kept, 0 stepping up.
    const std::pair<float, float> steps[] { { 0.2f, 1.5f },   { -20.0f, -8.0f }, { 0.0f, 1.5f },
                                            { -0.5f, -1.5f }, { 5.0f, 5.0f },    { 9.0f, 8.0f } };
    for (const auto& [s, want] : steps)
        EXPECT_EQ(AutoFitSearch::nodeStep(s), want) << s;

    // Which sustains can give a release: none for a 500 ms reference; a sustain of 24004 + 2 min(tail,
    // 12000) floats at least, read from 250 ms at the rate that spans the tail with what is left (at most 1).
    struct Span
    {
        size_t values;
        int tail, lengthMs;
        bool want;
        double span, rate;
    };
    const Span spans[] {
        { 1000000, 0, 500, false, 0.0, 0.0 },        { 48004, 14400, 800, true, 14400.0, 12000.0 / 14400.0 },
        { 48002, 14400, 800, false, 14400.0, 0.0 },  { 48004, 216000, 5000, true, 216000.0, 12000.0 / 216000.0 },
        { 1000000, 14400, 800, true, 14400.0, 1.0 }, { 33604, 4800, 600, true, 4800.0, 1.0 },
        { 33602, 4800, 600, false, 4800.0, 0.0 },
    };
    for (const Span& s : spans)
    {
        double span = -1.0, rate = -1.0;
        EXPECT_EQ(AutoFitSearch::releaseSpan(s.values, s.tail, s.lengthMs, span, rate), s.want) << s.values;
        EXPECT_EQ(span, s.span) << s.values;
        if (s.want)
            EXPECT_DOUBLE_EQ(rate, s.rate) << s.values;
    }
}

TEST_F(AutoFitSearchTest, MaskZeroRunsTheBaselineOnly)
{
    const auto r = fit(makeFitReference(), 1, 0);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->trials, 1);
    ASSERT_EQ(log.size(), 1u);
    const AutoFit::Settings defaults;
    EXPECT_EQ(std::memcmp(&r->best, &defaults, sizeof defaults), 0); // no match trim without the level group
    EXPECT_EQ(r->bestDistance, r->startDistance);
    EXPECT_EQ(r->layerDistance, r->startDistance);
    EXPECT_EQ(r->polishDistance, r->startDistance);
    EXPECT_EQ(r->values.size(), (size_t) worker->getParameters().size());
}

TEST_F(AutoFitSearchTest, GivingUpPublishesNothing)
{
    EXPECT_EQ(fit(makeFitReference(), 1, AutoFit::allGroups, [] { return false; }), nullptr);
    int calls = 0;
    // Current for the baseline and a few trials, then superseded mid-stage.
    EXPECT_EQ(fit(makeFitReference(), 1, AutoFit::allGroups, [&calls] { return ++calls < 6; }), nullptr);
}

TEST_F(AutoFitSearchTest, RetuneAndStretchCandidates)
{
    // Retune: the measured offset (0 here: the profiles have no pitch, so it is skipped), the fixed list,
    // then the refinement around the best.
    auto r = fit(makeFitReference(), 1, AutoFit::pitchGroup);
    ASSERT_NE(r, nullptr);
    const float retune[] { -7, -4, -2, -1, 1, 2, 4, 7 };
    ASSERT_GE(log.size(), 9u);
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(log[(size_t) i + 1].semitones, retune[i]);
    // The refinement around the best s after the list: 0 (only when s is not 0), then s -+ 1, 0.4, 0.1.
    std::vector<float> refine;
    for (size_t i = 9; i < log.size(); ++i)
        refine.push_back(log[i].semitones);
    ASSERT_TRUE(refine.size() == 6 || refine.size() == 7);
    if (refine.size() == 7)
        EXPECT_EQ(refine[0], 0.0f);
    const float s = refine[refine.size() - 6] + 1;
    const float want[] { s - 1, s + 1, s - 0.4f, s + 0.4f, s - 0.1f, s + 0.1f };
    for (int i = 0; i < 6; ++i)
        EXPECT_FLOAT_EQ(refine[refine.size() - 6 + (size_t) i], want[i]);

    r = fit(makeFitReference(), 1, AutoFit::stretchGroup);
    ASSERT_NE(r, nullptr);
    ASSERT_GE(log.size(), 8u);
    const float stretch[] { 0.65f, 0.82f, 0.93f, 1.08f, 1.25f, 1.55f };
    size_t at = std::abs(log[1].stretch - 1.0f) > 1e-4f ? 2 : 1; // the estimate, unless it is 1
    for (float v : stretch)
        if (std::abs(v - 1.0f) > 1e-4f)
            EXPECT_EQ(log[at++].stretch, v);
}

TEST_F(AutoFitSearchTest, KitEffectsFindTheToneOfTheReference)
{
    // The reference is kit 2 with Tone +4; the fixture kits have no effect stages, so no Kit FX candidate
    // is tried, but Tone, Heat and the eight Drive Lab candidates are.
    AutoFit::Settings brighter;
    brighter.tone = 4.0f;
    const auto r = fit(makeFitReference(2, brighter), 1, AutoFit::effectsGroup);
    ASSERT_NE(r, nullptr);
    for (const auto& s : log)
        EXPECT_EQ(s.kitFx, 1.0f);
    ASSERT_GE(log.size(), 1u + 4 + 3 + 8 + 2);
    const float tone[] { -9, -4, 4, 9 };
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(log[(size_t) i + 1].tone, tone[i]);
    const float heat[] { 1.5f, 4, 8 };
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(log[(size_t) i + 5].heat, heat[i]);
    const int drive[8][2] { { 0, 0 }, { 2, 0 }, { 0, 1 }, { 2, 1 }, { 0, 2 }, { 2, 2 }, { 0, 3 }, { 2, 3 } };
    for (int i = 0; i < 8; ++i)
    {
        const auto& s = log[(size_t) i + 8];
        EXPECT_EQ(s.driveShape, drive[i][0]);
        EXPECT_EQ(s.driveBand, drive[i][1]);
        EXPECT_EQ(s.drive, drive[i][0] == 0 ? 12.0f : 7.0f);
        EXPECT_EQ(s.driveMix, 35.0f);
    }
    // The last two are Tone -2 and +2 around the best Tone.
    const auto& last = log[log.size() - 1];
    const auto& before = log[log.size() - 2];
    EXPECT_EQ(last.tone - before.tone, 4.0f);
    EXPECT_GT(r->best.tone, 0.0f);
    EXPECT_LT(r->bestDistance, 0.5 * r->startDistance);
}

TEST_F(AutoFitSearchTest, LayerStagesFindAKnownGainAndOffset)
{
    struct Case
    {
        const char* name;
        int mask;
        AutoFit::Settings change;
    };
    AutoFit::Settings louder, later;
    louder.layers[0].gainDb = 3.0f;
    later.layers[1].offsetUs = 200;
    const Case cases[] { { "body +3 dB", AutoFit::levelGroup, louder },
                         { "click +200 us", AutoFit::phaseGroup, later } };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const auto r = fit(makeFitReference(2, c.change), 1, c.mask);
        ASSERT_NE(r, nullptr);
        EXPECT_LT(r->layerDistance, r->globalDistance);
        EXPECT_EQ(r->globalDistance, r->startDistance); // no global group in the mask
        if (c.mask == AutoFit::levelGroup)
        {
            EXPECT_GT(r->best.layers[0].gainDb, 0.0f);
            // The timing and node groups are not in the mask: no offset, flip or node is tried.
            for (const auto& s : log)
                for (const auto& l : s.layers)
                    EXPECT_TRUE(l.offsetUs == 0 && l.invert == 0 && l.nodes[0] == 0.0f);
        }
        else
        {
            EXPECT_GT(r->best.layers[1].offsetUs, 0);
            EXPECT_EQ(r->best.layers[1].invert, 0);
            EXPECT_EQ(r->best.matchTrimDb, 0.0f); // the trim needs the level group
        }
    }
}

TEST_F(AutoFitSearchTest, TimingCandidatesOfALayer)
{
    AutoFit::Settings later;
    later.layers[1].offsetUs = 200;
    const auto r = fit(makeFitReference(2, later), 1, AutoFit::phaseGroup);
    ASSERT_NE(r, nullptr);
    // Every timing trial changes one layer's offset and polarity only; the fixed offsets appear in order
    // for each ranked layer, and the ±65 µs pair stays within ±2000 µs.
    std::vector<int> fixed;
    for (size_t i = 1; i < log.size(); ++i)
        for (int n = 0; n < 12; ++n)
        {
            const auto& l = log[i].layers[n];
            EXPECT_EQ(l.gainDb, 0.0f);
            EXPECT_LE(std::abs(l.offsetUs), 2000);
            if (n == 1 && (l.offsetUs == -1200 || l.offsetUs == 1200 || std::abs(l.offsetUs) == 250) && l.invert == 0)
                fixed.push_back(l.offsetUs);
        }
    const std::vector<int> order { -1200, -250, 250, 1200 };
    ASSERT_GE(fixed.size(), 4u);
    EXPECT_TRUE(std::search(fixed.begin(), fixed.end(), order.begin(), order.end()) != fixed.end());
}

TEST_F(AutoFitSearchTest, TheSameFitTwiceGivesTheSameBits)
{
    const auto reference = makeFitReference();
    const auto a = fit(reference, 1, 0x3f);
    const auto b = fit(reference, 1, 0x3f);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(std::memcmp(&a->best, &b->best, sizeof a->best), 0);
    EXPECT_EQ(a->trials, b->trials);
    const double AutoFit::Result::*values[] { &AutoFit::Result::startDistance,   &AutoFit::Result::bestDistance,
                                              &AutoFit::Result::globalDistance,  &AutoFit::Result::layerDistance,
                                              &AutoFit::Result::bestCorrelation, &AutoFit::Result::targetDb,
                                              &AutoFit::Result::finalRmsDb };
    for (auto v : values)
        EXPECT_EQ(std::memcmp(&(*a.*v), &(*b.*v), sizeof(double)), 0);
    EXPECT_LT(a->bestDistance, a->startDistance);
}

TEST_F(AutoFitSearchTest, DetailStageFindsAKnownCurve)
{
    // The reference is kit 2 with its high band 6 dB down over the first 100 ms and its low band 3 dB up
    // from 150 ms. The detail stage needs the effects, level and node groups; the layer stages run first.
    AutoFit::Settings curve;
    curve.detail.on = true;
    for (int k = 0; k < 24; ++k)
    {
        curve.detail.nodes[2][k] = FitDetail::ms[k] <= 100 ? -6.0f : 0.0f;
        curve.detail.nodes[0][k] = FitDetail::ms[k] >= 150 ? 3.0f : 0.0f;
    }
    const int mask = AutoFit::effectsGroup | AutoFit::levelGroup | AutoFit::nodesGroup;
    std::vector<std::string> stages;
    AutoFit::Job job;
    job.reference = makeFitReference(2, curve);
    job.candidate = 1;
    job.mask = mask;
    AutoFitSearch search(
        *worker, analyser, balance, job, [] { return true; }, trials);
    search.afterStage = [&stages](const char* name, const AutoFit::Result&) { stages.push_back(name); };
    const auto r = search.run();
    ASSERT_NE(r, nullptr);
    for (const char* s : { "detail curves", "detail nodes", "detail check", "polish", "moves", "gradient" })
        EXPECT_NE(std::find(stages.begin(), stages.end(), s), stages.end()) << s;
    EXPECT_LT(r->polishDistance, r->detailStartDistance);
    EXPECT_LE(r->movesDistance, r->polishDistance); // the coordinate search and gradient steps lose nothing
    EXPECT_LE(r->bestDistance, r->movesDistance);
    EXPECT_TRUE(r->best.detail.on);
    double high = 0.0;
    for (int k = 0; k < 24; ++k)
        if (FitDetail::ms[k] <= 100)
            high += r->best.detail.nodes[2][k];
    EXPECT_LT(high, 0.0); // the high band comes down where the reference's does
    EXPECT_EQ(trials.load(), r->trials);

    // The processor holds the kept values: rendering best again measures the kept distance.
    const auto twice = fit(job.reference, 1, mask);
    ASSERT_NE(twice, nullptr);
    EXPECT_EQ(std::memcmp(&twice->best, &r->best, sizeof r->best), 0);
    EXPECT_EQ(twice->bestDistance, r->bestDistance);
}

TEST_F(AutoFitSearchTest, ReleaseSearchRunsForALongReferenceWithTheBodyAndSubGroups)
{
    // An 800 ms reference: kit 2 with its high band 6 dB down over the first 100 ms (so that the detail
    // stage has something to do) and a release from kit 1 after 500 ms. The release search runs only with
    // the body and sub groups; it tries each cache kit whose sustain is long enough at most once (the
    // fixture kits' sustains, 0.4 s, are all too short for a 300 ms tail read from 250 ms on).
    AutoFit::Settings release;
    release.detail.on = true;
    for (int k = 0; k < 24; ++k)
        release.detail.nodes[2][k] = FitDetail::ms[k] <= 100 ? -6.0f : 0.0f;
    release.detail.releaseKit = 1;
    release.detail.releaseEndMs = 800;
    const int mask =
        AutoFit::effectsGroup | AutoFit::levelGroup | AutoFit::nodesGroup | AutoFit::bodyGroup | AutoFit::subGroup;
    AutoFit::Job job;
    job.reference = makeFitReference(2, release, 800);
    job.candidate = 1;
    for (int m : { mask, mask & ~AutoFit::subGroup })
    {
        job.mask = m;
        std::vector<std::pair<std::string, int>> stages;
        AutoFitSearch search(
            *worker, analyser, balance, job, [] { return true; }, trials);
        search.afterStage = [&stages](const char* name, const AutoFit::Result& at)
        { stages.emplace_back(name, at.trials); };
        const auto r = search.run();
        ASSERT_NE(r, nullptr);
        const auto at = [&stages](const std::string& name)
        {
            for (const auto& [s, n] : stages)
                if (s == name)
                    return n;
            return -1;
        };
        ASSERT_GE(at("detail check"), 0);
        if (m == mask)
        {
            ASSERT_GE(at("release"), at("detail check"));
            EXPECT_LE(at("release") - at("detail check"), (int) worker->kitParts.cache->size());
        }
        else
            EXPECT_EQ(at("release"), -1);
        EXPECT_TRUE(r->best.detail.releaseKit == 0 || r->best.detail.releaseEndMs == 800);
        EXPECT_LT(r->bestDistance, r->startDistance);
    }
}
