// The end of a fit: the parameter values of the fitted sound, which a fresh host-like instance renders at
// the distance the fit measured, and the audition side of the result (playback gain, the clip from the
// onset at peak 1 with its fade, the display envelope and the body pitch).
#include "fit/AutoFitSearch.h"
#include "tests/support/FitFixtures.h"

#include <gtest/gtest.h>

#include <cmath>

namespace
{
struct AutoFitFinalTest : FitSearchTest
{

    std::shared_ptr<AutoFit::Result> fit(std::shared_ptr<const ReferenceMatch::Result> reference, int candidate,
                                         int mask)
    {
        AutoFit::Job job;
        job.reference = std::move(reference);
        job.candidate = candidate;
        job.mask = mask;
        job.level = -6.0f;
        AutoFitSearch search(
            *worker, analyser, balance, job, [] { return true; }, trials);
        return search.run();
    }
};

// The values applied to a processor the way a host instance gets them, one hit rendered in 480-sample
// blocks and its first 500 ms from the onset measured against the reference.
// A model, when the fit made one, is added to the phase bank and named by "Fit phase model", as the editor
// does when the fit is applied.
double distanceOfValues(const std::vector<float>& values, const ReferenceMatch::Result& reference,
                        const PhaseModel* model = nullptr)
{
    Rudo host(nullptr, false, false);
    host.prepareToPlay(48000.0, 480);
    auto& parameters = host.getParameters();
    EXPECT_EQ(values.size(), (size_t) parameters.size());
    for (int i = 0; i < parameters.size() && i < (int) values.size(); ++i)
        parameters[i]->setValue(values[(size_t) i]);
    if (model != nullptr)
    {
        const int slot = host.attackPool->phasePool.add(*model, 0);
        EXPECT_GT(slot, 0);
        setPlain(host.phaseVoice.model, (float) slot);
    }
    const int n = std::max(24000, 48 * reference.lengthMs);
    juce::AudioBuffer<float> render(2, n);
    juce::AudioBuffer<float> block(2, 480);
    juce::MidiBuffer midi;
    host.pendingTrigger.store(reference.note);
    for (int at = 0; at < n; at += 480)
    {
        block.clear();
        host.processBlock(block, midi);
        for (int c = 0; c < 2; ++c)
            render.copyFrom(c, at, block, c, 0, std::min(480, n - at));
    }
    MatchDistance::Analyser analyser;
    MatchDistance print;
    if (!analyser.measure(render, print))
        return -1.0;
    return reference.distance.distance(print);
}

juce::AudioBuffer<float> sine(double hz, float peak, int onset, int length)
{
    juce::AudioBuffer<float> b(2, length);
    b.clear();
    for (int i = onset; i < length; ++i)
    {
        const float x = peak * (float) std::sin(2.0 * M_PI * hz * (i - onset) / 48000.0);
        b.setSample(0, i, x);
        b.setSample(1, i, x);
    }
    return b;
}
}

TEST_F(AutoFitFinalTest, AHostInstanceWithTheValuesRendersWhatTheFitMeasured)
{
    AutoFit::Settings curve;
    curve.detail.on = true;
    for (int k = 0; k < 24; ++k)
        curve.detail.nodes[2][k] = FitDetail::ms[k] <= 100 ? -6.0f : 0.0f;
    // Every search stage without the resynthesis, which runs only with every group and whose model would
    // need the phase pool the editor adds it to (the resynthesis tests play fits with their model).
    const int everyStage = AutoFit::allGroups & ~AutoFit::pitchGroup;
    const struct
    {
        const char* name;
        std::shared_ptr<ReferenceMatch::Result> reference;
        int mask;
    } cases[] { { "baseline only", makeFitReference(), 0 },
                { "global and layer stages", makeFitReference(), 0x1f },
                { "every stage", makeFitReference(2, curve), everyStage },
                { "every stage, 700 ms", makeFitReference(2, curve, 700), everyStage } };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const auto r = fit(c.reference, 1, c.mask);
        ASSERT_NE(r, nullptr);
        ASSERT_EQ(r->values.size(), (size_t) worker->getParameters().size());
        for (float v : r->values)
            EXPECT_TRUE(v >= 0.0f && v <= 1.0f);
        EXPECT_NEAR(distanceOfValues(r->values, *c.reference, r->model.get()), r->bestDistance, 2e-6);
        EXPECT_NEAR(r->values[(size_t) worker->output->getParameterIndex()], worker->output->convertTo0to1(-6.0f),
                    1e-6);
        EXPECT_EQ(r->render.rate, 48000.0);
        EXPECT_GE(r->render.frames, 24000);
        EXPECT_GT(r->renderGain, 0.0f);
        if (c.mask != AutoFit::allGroups)
            EXPECT_EQ(r->model, nullptr);
    }
}

TEST(AutoFitFinish, ClipGainEnvelopeAndPitch)
{
    const struct
    {
        const char* name;
        juce::AudioBuffer<float> render;
        float trimDb;
        float gain;
        double pitch;
        bool soundsToTheEnd; // no onset shift: the clip's last frames hold the sine
    } cases[] {
        { "peak 0.5 at -6 dB", sine(55.0, 0.5f, 0, 24000), -6.0f, 0.5f * std::pow(10.0f, -6.0f / 20.0f), 55.0, true },
        { "late onset, 700 ms", sine(110.0, 0.25f, 3000, 33600), 0.0f, 0.25f, 110.0, false },
        { "silent", juce::AudioBuffer<float>(2, 24000), 0.0f, 0.0f, 0.0, false },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        AutoFit::Result r;
        r.best.matchTrimDb = c.trimDb;
        juce::AudioBuffer<float> render;
        render.makeCopyOf(c.render);
        if (c.gain == 0.0f)
            render.clear();
        AutoFitSearch::finish(r, render);
        EXPECT_NEAR(r.renderGain, c.gain, 1e-6f);
        const int frames = render.getNumSamples();
        ASSERT_EQ(r.render.frames, frames);
        ASSERT_EQ(r.render.samples.size(), (size_t) (2 * frames));
        EXPECT_EQ(r.render.rate, 48000.0);
        EXPECT_NEAR(r.pitchHz, c.pitch, c.pitch * 0.01);
        float peak = 0.0f;
        for (float x : r.render.samples)
            peak = std::max(peak, std::abs(x));
        float envelopePeak = 0.0f;
        for (float e : r.displayEnvelope)
            envelopePeak = std::max(envelopePeak, e);
        if (c.gain == 0.0f)
        {
            EXPECT_EQ(peak, 0.0f);
            EXPECT_EQ(envelopePeak, 0.0f);
            continue;
        }
        EXPECT_NEAR(peak, 1.0f, 1e-6f);
        EXPECT_NEAR(envelopePeak, 1.0f, 1e-6f);
        // Shifted to start at most 12 samples before the onset, the end filled with silence.
        EXPECT_EQ(r.render.samples[0], 0.0f);
        EXPECT_LT(std::abs(r.render.samples[2 * 13]), 0.1f);
        // The fade ends at silence on the last frame.
        EXPECT_EQ(r.render.samples[(size_t) (2 * frames - 2)], 0.0f);
        if (!c.soundsToTheEnd)
        {
            EXPECT_EQ(r.displayEnvelope[255], 0.0f); // the shift filled the end with silence
            continue;
        }
        // The envelope is taken before the fade: its last bin holds more than the faded clip.
        const int from = (255 * frames + 255) / 256;
        float last = 0.0f;
        for (int i = from; i < frames; ++i)
            last = std::max(last, std::abs(r.render.samples[(size_t) (2 * i)]));
        EXPECT_GT(r.displayEnvelope[255], last);
    }
}
