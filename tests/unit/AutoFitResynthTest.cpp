// A full fit ends with the resynthesis models: on a reference with a tone the kit lacks it keeps a model
// that lowers the distance below what the search reached without it; a host instance given the fitted
// values with the model in its phase bank renders the distance the result gives; and the project saved
// with that model reopens to the same state bytes and the same render.
#include "fit/AutoFitSearch.h"
#include "tests/support/Identical.h"
#include "tests/support/ResynthFixtures.h"

#include <gtest/gtest.h>

#include <cstring>

namespace
{
// One hit of n samples in 480-sample blocks, as a host plays it.
juce::AudioBuffer<float> playHost(Rudo& host, int note, int n)
{
    juce::AudioBuffer<float> render(2, n), block(2, 480);
    juce::MidiBuffer midi;
    host.pendingTrigger.store(note);
    for (int at = 0; at < n; at += 480)
    {
        block.clear();
        host.processBlock(block, midi);
        for (int c = 0; c < 2; ++c)
            render.copyFrom(c, at, block, c, 0, std::min(480, n - at));
    }
    return render;
}

TEST(AutoFitResynth, AFullFitKeepsAModelThatThePluginPlaysAndSaves)
{
    FitBank bank;
    auto maker = resynth::makeWorker();
    auto worker = makeFitWorker();
    MatchDistance::Analyser analyser;
    BandBalance balance;

    for (const int lengthMs : { 500, 700 })
    {
        SCOPED_TRACE(lengthMs);
        auto reference = resynth::makeReference(*maker, resynth::tone(140.0, 0.25, 0.12), lengthMs);
        std::atomic<int> trials { 0 };
        AutoFit::Job job;
        job.reference = reference;
        job.candidate = 1;
        job.mask = AutoFit::allGroups;
        AutoFitSearch search(
            *worker, analyser, balance, job, [] { return true; }, trials);
        // The best distance of the search stages: the resynthesis keeps its model only at its end.
        double searched = 0.0;
        search.afterStage = [&](const char* stage, const AutoFit::Result& r)
        {
            if (juce::String(stage) == "phase fit")
                searched = r.bestDistance;
        };
        const auto r = search.run();
        ASSERT_NE(r, nullptr);
        ASSERT_NE(r->model, nullptr);
        ASSERT_GT(searched, 0.0);
        EXPECT_LT(r->bestDistance, searched);
        EXPECT_EQ(trials.load(), r->trials);
        EXPECT_TRUE(resynth::roundTrips(*r->model));

        // The editor applies the fit: the values, the model into the bank, "Fit phase model" naming it.
        Rudo host(nullptr, false, false);
        host.prepareToPlay(48000.0, 480);
        auto& parameters = host.getParameters();
        ASSERT_EQ(r->values.size(), (size_t) parameters.size());
        for (int i = 0; i < parameters.size(); ++i)
            parameters[i]->setValue(r->values[(size_t) i]);
        const int slot = host.attackPool->phasePool.add(*r->model, 0);
        ASSERT_GT(slot, 0);
        setPlain(host.phaseVoice.model, (float) slot);

        const int n = std::max(24000, 48 * lengthMs);
        const juce::AudioBuffer<float> played = playHost(host, reference->note, n);
        MatchDistance print;
        ASSERT_TRUE(analyser.measure(played, print));
        EXPECT_NEAR(reference->distance.distance(print), r->bestDistance, 2e-6);

        // Saved with the project and reopened: the same bytes and the same sound.
        juce::MemoryBlock saved;
        host.getStateInformation(saved);
        Rudo reopened(nullptr, false, false);
        reopened.prepareToPlay(48000.0, 480);
        reopened.setStateInformation(saved.getData(), (int) saved.getSize());
        const PhaseModel* stored = reopened.attackPool->phasePool.model((int) valueOf(reopened.phaseVoice.model));
        ASSERT_NE(stored, nullptr);
        EXPECT_TRUE(stored->identical(*r->model));
        juce::MemoryBlock again;
        reopened.getStateInformation(again);
        EXPECT_TRUE(again == saved);
        EXPECT_TRUE(identical(playHost(reopened, reference->note, n), played));
    }
}
}
