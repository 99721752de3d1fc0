// The fit gradient: each slope is the gradient of its measure toward improvement (a small step of the
// render along it lowers the distance, raises the correlation, lowers the band distance, at the rate its
// squared length predicts), a silent render gives finite slopes, and the projection onto the
// detail nodes leaves out nodes before the onset and nodes at -100 dB, with each projection of unit length.
#include "fit/FitGradient.h"
#include "fit/FastDetailTrial.h"
#include "fit/FitChecks.h"
#include "tests/support/FitFixtures.h"

#include <gtest/gtest.h>

#include <cmath>

namespace
{
struct FitGradientTest : ::testing::Test
{
    FitBank bank;
    std::shared_ptr<ReferenceMatch::Result> reference = makeFitReference();
    MatchDistance::Analyser analyser;
    BandBalance balance;
    BandBalance::Map target = balance.extract(reference->trim);
    juce::AudioBuffer<float> base { 2, 24000 };
    juce::AudioBuffer<float> aligned { 2, 24000 };
    MatchDistance print;

    // Fixture kit 2 unchanged into base, measured from its onset.
    void renderKit()
    {
        auto worker = makeFitWorker();
        setPlain(worker->kit, 2.0f);
        juce::MidiBuffer midi;
        worker->pendingTrigger.store(FitBank::note);
        worker->processBlock(base, midi);
        ASSERT_TRUE(analyser.measure(base, print, &aligned));
    }

    double squaredLength(const juce::AudioBuffer<float>& b)
    {
        double s = 0.0;
        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < 24000; ++i)
                s += (double) b.getSample(c, i) * b.getSample(c, i);
        return s;
    }

    // x + step × slope.
    juce::AudioBuffer<float> moved(const juce::AudioBuffer<float>& slope, double step)
    {
        juce::AudioBuffer<float> y;
        y.makeCopyOf(aligned);
        for (int c = 0; c < 2; ++c)
            y.addFrom(c, 0, slope, c, 0, 24000, (float) step);
        return y;
    }
};
}

TEST_F(FitGradientTest, EachSlopeImprovesItsMeasureAsItPredicts)
{
    renderKit();
    FitGradient g;
    g.measure(aligned, reference->trim, analyser, print, reference->distance, balance, target);

    // The measure of a buffer as the search reads it (the distance of its fingerprint from the same
    // sample 0, the correlation, the band distance), and its sign: +1 where a larger value is better.
    const struct
    {
        const char* name;
        const juce::AudioBuffer<float>& slope;
        std::function<double(const juce::AudioBuffer<float>&)> measure;
        double better;
        bool exact; // the slope is the gradient itself, not a positive multiple
    } cases[] {
        { "distance", g.distanceSlope,
          [&](const juce::AudioBuffer<float>& x)
          {
              MatchDistance p;
              juce::AudioBuffer<float> padded(2, 24000 + 1);
              padded.clear();
              for (int c = 0; c < 2; ++c)
                  padded.copyFrom(c, 0, x, c, 0, 24000);
              // The onset stays at sample 0 of the aligned render, as in the search.
              return analyser.measure(padded, p) ? reference->distance.distance(p) : 1.0;
          },
          -1.0, true },
        { "correlation", g.correlationSlope,
          [&](const juce::AudioBuffer<float>& x) { return FitChecks::referenceCorrelation(x, reference->trim); }, 1.0,
          true },
        { "band distance", g.bandSlope, [&](const juce::AudioBuffer<float>& x) { return balance.distance(target, x); },
          -1.0, false },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // The rate of improvement along the slope and along its first half (h, zero from sample 12000),
        // each over the squared length it should equal: the same factor along both shows a gradient and not
        // just a direction that improves.
        juce::AudioBuffer<float> half;
        half.makeCopyOf(c.slope);
        for (int ch = 0; ch < 2; ++ch)
            half.clear(ch, 12000, 12000);
        double factor[2] {};
        for (int k = 0; k < 2; ++k)
        {
            const juce::AudioBuffer<float>& direction = k == 0 ? c.slope : half;
            const double length2 = squaredLength(direction);
            ASSERT_GT(length2, 0.0);
            const double step = 1e-4 / length2;
            const double at = c.measure(aligned);
            const double up = c.measure(moved(direction, step));
            const double down = c.measure(moved(direction, -step));
            EXPECT_GT(c.better * (up - at), 0.0);
            EXPECT_LT(c.better * (down - at), 0.0);
            factor[k] = c.better * (up - down) / (2.0 * step) / length2;
        }
        EXPECT_NEAR(factor[1], factor[0], 0.2 * factor[0]);
        // The distance and correlation slopes are the gradients themselves; the band slope leaves out the
        // positive factor 1 / (2 × distance × energy), which the projection's normalisation removes.
        if (c.exact)
            EXPECT_NEAR(factor[0], 1.0, 0.2);
    }
}

TEST_F(FitGradientTest, ASilentRenderGivesFiniteSlopes)
{
    juce::AudioBuffer<float> silent(2, 24000);
    silent.clear();
    MatchDistance none;
    none.envelope.assign(50, 0.0f);
    for (int s = 0; s < 3; ++s)
        none.spectra[(size_t) s].assign((size_t) MatchDistance::spectrumSize(s), 0.0f);
    FitGradient g;
    g.measure(silent, reference->trim, analyser, none, reference->distance, balance, target);
    for (const juce::AudioBuffer<float>* b : { &g.distanceSlope, &g.correlationSlope, &g.bandSlope })
        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < 24000; ++i)
                ASSERT_TRUE(std::isfinite(b->getSample(c, i))) << c << " " << i;
}

TEST_F(FitGradientTest, ProjectionOntoTheNodes)
{
    renderKit();
    FitGradient g;
    g.measure(aligned, reference->trim, analyser, print, reference->distance, balance, target);
    // Band stems: the render itself in every band (the projection only weighs them).
    juce::AudioBuffer<float> bands(6, 24000);
    for (int b = 0; b < 3; ++b)
        for (int c = 0; c < 2; ++c)
            bands.copyFrom(2 * b + c, 0, aligned, c, 0, 24000);

    FitDetail::Values values;
    values.nodes[1][20] = -100.0f; // mid band at 400 ms: gain 0
    const int start = 12000;       // nodes up to 225 ms lie wholly before the onset
    g.project(bands, start, values);
    for (int b = 0; b < 3; ++b)
    {
        for (int k = 0; k <= 14; ++k)
        {
            const size_t i = (size_t) (24 * b + k);
            EXPECT_EQ(g.distanceNodes[i], 0.0) << b << " " << k;
            EXPECT_EQ(g.nodeEnergy[i], 0.0) << b << " " << k;
        }
        EXPECT_GT(g.nodeEnergy[(size_t) (24 * b + 16)], 0.0);
    }
    EXPECT_EQ(g.nodeEnergy[24 + 20], 0.0);
    EXPECT_EQ(g.correlationNodes[24 + 20], 0.0);
    EXPECT_GT(g.nodeEnergy[20], 0.0);
    for (const auto* p : { &g.distanceNodes, &g.correlationNodes, &g.bandNodes })
    {
        double s = 0.0;
        for (double v : *p)
            s += v * v;
        EXPECT_NEAR(s, 1.0, 1e-9);
    }
}

TEST_F(FitGradientTest, NodeProjectionsPointWhereTheDetailCurveImproves)
{
    renderKit();
    std::atomic<int> published { 0 };
    int trials = 0;
    FastDetailTrial fast([] { return true; }, published, trials, { reference->distance, reference->trim }, analyser,
                         balance, target);
    fast.split(base);
    FitDetail::Values values;
    values.on = true;
    FitGradient g;
    g.measure(aligned, reference->trim, analyser, print, reference->distance, balance, target);
    g.project(fast.bands, FastDetailTrial::onsetOf(base), values);

    // The three measures of the base with one node moved by ±0.05 dB, rendered as the engine's detail stage.
    const auto measures = [&](int node, float db)
    {
        FitDetail::Values v = values;
        v.nodes[node / 24][node % 24] += db;
        juce::AudioBuffer<float> shaped(2, 24000), out(2, 24000), trimmed(2, 24000);
        fast.shape(v, shaped);
        fast.finish(shaped, 0.0f, false, 100.0f, out);
        MatchDistance p;
        EXPECT_TRUE(analyser.measure(out, p, &trimmed));
        return std::array<double, 3> { -reference->distance.distance(p),
                                       FitChecks::referenceCorrelation(trimmed, reference->trim),
                                       -balance.distance(target, trimmed) };
    };
    const std::array<double, FitGradient::nodes>* projections[] { &g.distanceNodes, &g.correlationNodes, &g.bandNodes };
    for (int m = 0; m < 3; ++m)
    {
        SCOPED_TRACE(m);
        // The eight nodes of the largest projected slope: each moves its measure the way it says.
        std::vector<int> order(FitGradient::nodes);
        for (int k = 0; k < FitGradient::nodes; ++k)
            order[(size_t) k] = k;
        std::sort(order.begin(), order.end(),
                  [&](int a, int b)
                  { return std::abs((*projections[m])[(size_t) a]) > std::abs((*projections[m])[(size_t) b]); });
        for (int i = 0; i < 8; ++i)
        {
            const int k = order[(size_t) i];
            const double change = measures(k, 0.05f)[(size_t) m] - measures(k, -0.05f)[(size_t) m];
            EXPECT_GT(change * (*projections[m])[(size_t) k], 0.0) << k;
        }
    }
}
