// The late stages of the fit search: moves and their limits, the move list, the proposal rankings with
// ties in move order, the rounds of the coordinate search (singles in move order, pairs of the selected
// moves, at most six proposals re-levelled with at most six renders each, at most five rounds) and the
// gradient stage (its budget, step sizes, weights and step count), and giving up at any stage.
#include "fit/AutoFitSearch.h"
#include "fit/Move.h"
#include "fit/Proposal.h"
#include "tests/support/FitFixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <set>

TEST(Move, ApplyClampsEachCoordinate)
{
    using A = Move::Axis;
    struct Case
    {
        A axis;
        float start;
        float delta;
        float want;
    };
    const Case cases[] {
        { A::offset, 499999, 4, 500000 }, { A::offset, -499999, -4, -500000 }, { A::offset, 10, 4.9f, 14 },
        { A::offset, 10, -1.9f, 9 },      { A::gain, -59.8f, -0.3f, -60 },     { A::gain, 23.9f, 0.3f, 24 },
        { A::node0, -23.8f, -0.5f, -24 }, { A::node5, 11.8f, 0.5f, 12 },       { A::node7, 0, 1, 1 },
        { A::tone, 11.95f, 0.1f, 12 },    { A::kitFx, 0.005f, -0.01f, 0 },     { A::kitFx, 0.995f, 0.01f, 1 },
    };
    for (const Case& c : cases)
    {
        AutoFit::Settings s;
        auto& l = s.layers[3];
        float* field[] { nullptr, &l.gainDb, &l.nodes[0], &l.nodes[5], &l.nodes[7], &s.tone, &s.kitFx };
        if (c.axis == A::offset)
            l.offsetUs = (std::int32_t) c.start;
        else
            *field[c.axis] = c.start;
        const AutoFit::Settings before = s;
        Move { c.axis, c.axis >= A::tone ? 0 : 3, c.delta }.apply(s);
        const float got = c.axis == A::offset ? (float) l.offsetUs : *field[c.axis];
        EXPECT_FLOAT_EQ(got, c.want) << c.axis << " " << c.start << " " << c.delta;
        // Nothing else changes.
        AutoFit::Settings other = s;
        if (c.axis == A::offset)
            other.layers[3].offsetUs = before.layers[3].offsetUs;
        else
        {
            float* back[] { nullptr,
                            &other.layers[3].gainDb,
                            &other.layers[3].nodes[0],
                            &other.layers[3].nodes[5],
                            &other.layers[3].nodes[7],
                            &other.tone,
                            &other.kitFx };
            *back[c.axis] = c.start;
        }
        EXPECT_EQ(std::memcmp(&other, &before, sizeof other), 0);
    }
}

TEST(Move, ListOfMovesForTheLayerWeightsAndMask)
{
    using A = Move::Axis;
    std::array<double, 12> weights {};
    weights[0] = 0.05; // gain and node 0
    weights[2] = 0.2;  // and node 5
    weights[5] = 0.5;  // and node 7
    const auto axes = [](const std::vector<Move>& moves, int layer)
    {
        std::vector<std::pair<int, float>> out;
        for (const Move& m : moves)
            if (m.layer == layer && m.axis < A::tone)
                out.emplace_back(m.axis, m.delta);
        return out;
    };
    const std::vector<std::pair<int, float>> light {
        { A::gain, -0.3f }, { A::gain, 0.3f }, { A::node0, -0.5f }, { A::node0, 0.5f }
    };
    std::vector<std::pair<int, float>> medium = light;
    medium.insert(medium.end(), { { A::node5, -0.5f }, { A::node5, 0.5f } });
    std::vector<std::pair<int, float>> heavy = medium;
    heavy.insert(heavy.end(), { { A::node7, -1.0f }, { A::node7, 1.0f } });

    const auto withoutTiming = AutoFitSearch::moveList(weights, AutoFit::allGroups & ~AutoFit::phaseGroup);
    EXPECT_EQ(axes(withoutTiming, 0), light);
    EXPECT_EQ(axes(withoutTiming, 2), medium);
    EXPECT_EQ(axes(withoutTiming, 5), heavy);
    EXPECT_TRUE(axes(withoutTiming, 1).empty());
    ASSERT_EQ(withoutTiming.size(), light.size() + medium.size() + heavy.size() + 4);
    const Move* last = &withoutTiming[withoutTiming.size() - 4];
    EXPECT_TRUE(last[0].axis == A::tone && last[0].delta == -0.1f && last[1].delta == 0.1f);
    EXPECT_TRUE(last[2].axis == A::kitFx && last[2].delta == -0.01f && last[3].delta == 0.01f);

    // With the timing group each sounding layer starts with offsets of -+1 and -+4 µs.
    const auto timed = AutoFitSearch::moveList(weights, AutoFit::allGroups);
    std::vector<std::pair<int, float>> timedLight {
        { A::offset, -1 }, { A::offset, 1 }, { A::offset, -4 }, { A::offset, 4 }
    };
    timedLight.insert(timedLight.end(), light.begin(), light.end());
    EXPECT_EQ(axes(timed, 0), timedLight);
    EXPECT_EQ(timed.size(), withoutTiming.size() + 12);
}

TEST(Proposal, RankingsKeepTiesInMoveOrder)
{
    // Made in move order (singles, then pairs); the list is shuffled before each ranking.
    const std::vector<Proposal> made { { 0, -1, 0.2, 0.5, 0.1, 0 }, { 1, -1, 0.1, 0.9, 0.3, 0 },
                                       { 2, -1, 0.1, 0.9, 0.1, 0 }, { 3, -1, 0.3, 0.7, 0.1, 0 },
                                       { 2, 1, 0.1, 0.9, 0.2, 0 },  { 3, 1, 0.1, 0.8, 0.1, 0 } };
    std::vector<Proposal> list(made.rbegin(), made.rend());
    const auto order = [&list]
    {
        std::vector<std::pair<int, int>> out;
        for (const Proposal& p : list)
            out.emplace_back(p.first, p.second);
        return out;
    };
    Proposal::byDistance(list);
    EXPECT_EQ(order(),
              (std::vector<std::pair<int, int>> { { 1, -1 }, { 2, -1 }, { 2, 1 }, { 3, 1 }, { 0, -1 }, { 3, -1 } }));
    std::vector<int> selected;
    Proposal::selectTop(list, selected);
    EXPECT_EQ(selected, (std::vector<int> { 1, 2 }));

    std::reverse(list.begin(), list.end());
    Proposal::byCorrelation(list);
    EXPECT_EQ(order(),
              (std::vector<std::pair<int, int>> { { 1, -1 }, { 2, -1 }, { 2, 1 }, { 3, 1 }, { 3, -1 }, { 0, -1 } }));
    Proposal::selectTop(list, selected);
    EXPECT_EQ(selected, (std::vector<int> { 1, 2 }));

    std::reverse(list.begin(), list.end());
    Proposal::byBand(list);
    EXPECT_EQ(order(),
              (std::vector<std::pair<int, int>> { { 0, -1 }, { 2, -1 }, { 3, -1 }, { 3, 1 }, { 2, 1 }, { 1, -1 } }));
    Proposal::selectTop(list, selected);
    EXPECT_EQ(selected, (std::vector<int> { 1, 2, 0, 3 }));
}

namespace
{
struct LateStagesTest : FitSearchTest
{
    std::vector<AutoFitSearch::SearchRender> renders;
    std::vector<std::pair<std::string, int>> stages;

    // Kit 2 with its high band 6 dB down over the first 100 ms, its click layer 0.6 dB up and Tone +0.3:
    // every late stage has something to find.
    static std::shared_ptr<ReferenceMatch::Result> reference(int lengthMs = 500)
    {
        AutoFit::Settings change;
        change.detail.on = true;
        for (int k = 0; k < 24; ++k)
            change.detail.nodes[2][k] = FitDetail::ms[k] <= 100 ? -6.0f : 0.0f;
        change.layers[1].gainDb = 0.6f;
        change.tone = 0.3f;
        return makeFitReference(2, change, lengthMs);
    }

    std::shared_ptr<AutoFit::Result> fit(
        std::shared_ptr<const ReferenceMatch::Result> ref, std::function<bool()> current = [] { return true; })
    {
        AutoFit::Job job;
        job.reference = std::move(ref);
        job.candidate = 1;
        // Every group but Pitch: every search stage runs, the resynthesis (whose tests cover its own renders
        // and cancels) does not.
        job.mask = AutoFit::allGroups & ~AutoFit::pitchGroup;
        renders.clear();
        stages.clear();
        AutoFitSearch search(*worker, analyser, balance, job, std::move(current), trials);
        search.renderLog = &renders;
        search.afterStage = [this](const char* name, const AutoFit::Result& r) { stages.emplace_back(name, r.trials); };
        return search.run();
    }
};
}

TEST_F(LateStagesTest, CoordinateRoundsAndGradientSteps)
{
    const auto r = fit(reference());
    ASSERT_NE(r, nullptr);
    using K = AutoFitSearch::SearchRender;

    std::map<int, std::vector<const K*>> rounds;
    for (const auto& s : renders)
        if (s.kind == K::proposal || s.kind == K::relevel)
            rounds[s.round].push_back(&s);
    ASSERT_FALSE(rounds.empty());
    EXPECT_LE(rounds.size(), 5u);
    EXPECT_LE(r->moves, (int) rounds.size());
    for (const auto& [round, list] : rounds)
    {
        SCOPED_TRACE(round);
        // Singles first, every move once in list order; then the pairs.
        int singles = 0;
        while (singles < (int) list.size() && list[(size_t) singles]->kind == K::proposal
               && list[(size_t) singles]->second < 0)
        {
            EXPECT_EQ(list[(size_t) singles]->first, singles);
            ++singles;
        }
        EXPECT_GT(singles, 0);
        std::set<std::pair<int, int>> pairs;
        std::set<int> inPairs;
        size_t i = (size_t) singles;
        for (; i < list.size() && list[i]->kind == K::proposal; ++i)
        {
            EXPECT_GT(list[i]->first, list[i]->second); // the second has the smaller move index
            EXPECT_TRUE(pairs.insert({ list[i]->first, list[i]->second }).second);
            inPairs.insert(list[i]->first);
            inPairs.insert(list[i]->second);
        }
        EXPECT_LE(pairs.size(), 36u);
        EXPECT_LE(inPairs.size(), 9u);
        // The re-levelled proposals: at most six, at most six renders each, one after another.
        std::vector<std::pair<int, int>> tried;
        std::map<std::pair<int, int>, int> count;
        for (; i < list.size(); ++i)
        {
            ASSERT_EQ(list[i]->kind, K::relevel);
            const std::pair<int, int> p { list[i]->first, list[i]->second };
            if (tried.empty() || tried.back() != p)
                tried.push_back(p);
            ++count[p];
        }
        EXPECT_LE(tried.size(), 6u);
        EXPECT_EQ(tried.size(), count.size());
        for (const auto& [p, n] : count)
            EXPECT_LE(n, 6);
    }
    EXPECT_LE(r->movesDistance, r->polishDistance);

    // The gradient: at most 144 renders, a step size of scale x 0.52^floor(try / 3) with the scale 1.8 at
    // first and within 0.12 ... 2.4 later, weights 0.22 and 0.32 at each outer step's first try and 0.18
    // and 0.25 after tries 2, 5 and 8, at most ten tries an outer step, at most 16 steps.
    std::vector<const K*> steps;
    for (const auto& s : renders)
        if (s.kind == K::gradient)
            steps.push_back(&s);
    ASSERT_FALSE(steps.empty());
    EXPECT_LE(steps.size(), 144u);
    EXPECT_NEAR(steps[0]->stepSize, 1.8, 1e-12);
    std::map<int, double> scaleOf;
    for (const K* s : steps)
    {
        SCOPED_TRACE(std::to_string(s->round) + " " + std::to_string(s->first));
        EXPECT_LE(s->first, 9);
        if (s->first == 0)
        {
            scaleOf[s->round] = s->stepSize;
            EXPECT_GE(s->stepSize, 0.12 - 1e-12);
            EXPECT_LE(s->stepSize, 2.4 + 1e-12);
            EXPECT_EQ(s->wC, 0.22);
            EXPECT_EQ(s->wB, 0.32);
        }
        else
            EXPECT_NEAR(s->stepSize, scaleOf[s->round] * std::pow(0.52, s->first / 3), 1e-12);
        if (s->first == 3 || s->first == 6 || s->first == 9)
        {
            EXPECT_EQ(s->wC, 0.18);
            EXPECT_EQ(s->wB, 0.25);
        }
        EXPECT_TRUE(s->wC > 0.0 && s->wC <= 4.0 && s->wB > 0.0 && s->wB <= 4.0);
    }
    EXPECT_LE(r->steps, 16);
    EXPECT_LE((int) scaleOf.size(), 17);
    EXPECT_LE(r->bestDistance, r->movesDistance);
}

TEST_F(LateStagesTest, GivingUpAtAnyStageRendersNothingMore)
{
    // A first fit counts its checks; fits that stop being current at a tenth, two tenths ... of them and at
    // the last one count at most the trial already under way and return nothing.
    int calls = 0;
    ASSERT_NE(fit(reference(), [&calls] { return ++calls, true; }), nullptr);
    const int total = calls;
    std::vector<int> stops;
    for (int part = 1; part <= 9; ++part)
        stops.push_back(total * part / 10);
    stops.push_back(total - 1);
    for (int stop : stops)
    {
        SCOPED_TRACE(stop);
        int seen = 0;
        int trialsAtStop = -1;
        const auto r = fit(reference(),
                           [&]
                           {
                               if (++seen == stop)
                                   trialsAtStop = trials.load();
                               return seen < stop;
                           });
        EXPECT_EQ(r, nullptr);
        ASSERT_GE(trialsAtStop, 0);
        EXPECT_LE(trials.load(), trialsAtStop + 1);
    }
}
