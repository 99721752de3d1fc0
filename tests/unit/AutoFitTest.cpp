// The fit worker's hand-off: the thread starts with the first request, publishes one result per current
// job, drops superseded and cancelled ones, publishes nothing for a job it cannot search, an empty result
// for a failed baseline, stops promptly, and never touches the host's processor.
#include "fit/AutoFit.h"
#include "tests/support/FitFixtures.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace
{
using namespace std::chrono_literals;

std::shared_ptr<const AutoFit::Result> collect(AutoFit& fit)
{
    const juce::ScopedLock held(fit.lock);
    return std::move(fit.done);
}

// Collects until a result arrives (up to five minutes: a whole fit under the sanitizers takes minutes).
constexpr auto patience = 300s;
std::shared_ptr<const AutoFit::Result> await(AutoFit& fit)
{
    for (auto until = std::chrono::steady_clock::now() + patience; std::chrono::steady_clock::now() < until;)
    {
        if (auto r = collect(fit))
            return r;
        std::this_thread::sleep_for(2ms);
    }
    return {};
}

bool published(AutoFit& fit)
{
    const juce::ScopedLock held(fit.lock);
    return fit.done != nullptr;
}

struct AutoFitTest : ::testing::Test
{
    FitBank bank;
    std::shared_ptr<ReferenceMatch::Result> reference = makeFitReference();

    // Nothing is published within the pause; then the thread takes the next job, whose result (null after
    // the whole patience) is the one returned.
    std::shared_ptr<const AutoFit::Result> quietThenNext(AutoFit& fit, std::chrono::milliseconds pause, int candidate,
                                                         int mask)
    {
        std::this_thread::sleep_for(pause);
        EXPECT_FALSE(published(fit));
        fit.request(reference, candidate, mask, -9.0f);
        return await(fit);
    }
};
}

TEST_F(AutoFitTest, FirstRequestStartsTheThreadAndPublishesTheSearch)
{
    AutoFit fit;
    EXPECT_EQ(fit.getThreadName(), "Zozo Auto Fit");
    fit.cancel(); // does not start it
    EXPECT_FALSE(fit.isThreadRunning());
    EXPECT_EQ(fit.job.mask, 0x1ff);
    EXPECT_EQ(fit.job.level, -9.0f);

    fit.request(reference, 1, 0x1ff, -9.0f);
    EXPECT_TRUE(fit.isThreadRunning());
    const auto r = await(fit);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->candidate, 1);
    EXPECT_EQ(r->mask, 0x1ff);
    EXPECT_GT(r->trials, 1); // the baseline and the stages after it
    EXPECT_EQ(fit.trials.load(), r->trials);
    EXPECT_GT(r->startDistance, 0.0);
    EXPECT_LT(r->bestDistance, r->startDistance);
    EXPECT_EQ(r->values.size(), (size_t) Rudo::parameterCount);
    EXPECT_GT(r->render.frames, 0);
    // The job was taken: its reference slot is empty again.
    const juce::ScopedLock held(fit.lock);
    EXPECT_EQ(fit.job.reference, nullptr);
}

TEST_F(AutoFitTest, NothingIsPublishedWithoutAReferenceOrForAKitOutOfRange)
{
    AutoFit fit;
    fit.request(nullptr, 0, 0x1ff, -9.0f);
    fit.request(reference, FitBank::kitCount, 0x1ff, -9.0f);
    fit.request(reference, -1, 0x1ff, -9.0f);
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(published(fit));
    EXPECT_EQ(fit.trials.load(), 0);
    // A spurious wake finds no job.
    fit.notify();
    // The thread is still there for the next job.
    const auto r = quietThenNext(fit, 100ms, 0, 0x1ff);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->candidate, 0);
}

TEST_F(AutoFitTest, AFailedBaselinePublishesAnEmptyResult)
{
    AutoFit fit;
    fit.request(reference, 2, 0x1ff, -9.0f); // the silent kit cannot be measured
    const auto r = await(fit);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->trials, 0);
    EXPECT_EQ(r->candidate, 0);
    EXPECT_EQ(r->startDistance, 0.0);
    EXPECT_TRUE(r->values.empty());
    EXPECT_EQ(r->renderGain, 1.0f);
    EXPECT_EQ(r->model, nullptr);
}

TEST_F(AutoFitTest, TwoQuickRequestsPublishOnlyTheSecond)
{
    AutoFit fit;
    for (int round = 0; round < 5; ++round)
    {
        fit.request(reference, 0, 0x1ff, -9.0f);
        fit.request(reference, 1, 0x0ff, -6.0f);
        const auto r = await(fit);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->candidate, 1);
        EXPECT_EQ(r->mask, 0x0ff);
        std::this_thread::sleep_for(50ms);
        EXPECT_FALSE(published(fit)) << "round " << round;
    }
}

TEST_F(AutoFitTest, CancelEmptiesAnUncollectedResult)
{
    AutoFit fit;
    fit.request(reference, 1, 0x1ff, -9.0f);
    for (auto until = std::chrono::steady_clock::now() + patience;
         !published(fit) && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(2ms);
    ASSERT_TRUE(published(fit));
    fit.cancel();
    EXPECT_FALSE(published(fit));
    EXPECT_EQ(fit.trials.load(), 0);
    {
        const juce::ScopedLock held(fit.lock);
        EXPECT_EQ(fit.job.reference, nullptr);
        EXPECT_EQ(fit.job.candidate, 0);
        EXPECT_EQ(fit.job.mask, 0x1ff);
        EXPECT_EQ(fit.job.level, -9.0f);
    }
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(published(fit));
    EXPECT_TRUE(fit.isThreadRunning());

    // A new request drops an uncollected result the same way.
    fit.request(reference, 0, 0x1ff, -9.0f);
    for (auto until = std::chrono::steady_clock::now() + patience;
         !published(fit) && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(2ms);
    fit.request(reference, 1, 0x1ff, -9.0f);
    const auto r = await(fit);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->candidate, 1);
}

TEST_F(AutoFitTest, DestroyingTheWorkerMidJobReturnsPromptly)
{
    // One trial's render, for scale.
    auto probe = makeFitWorker();
    setPlain(probe->kit, 2.0f);
    juce::AudioBuffer<float> render(2, 24000);
    juce::MidiBuffer midi;
    const auto t0 = std::chrono::steady_clock::now();
    probe->pendingTrigger.store(36);
    probe->processBlock(render, midi);
    const double renderSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

    for (int round = 0; round < 4; ++round)
    {
        auto fit = std::make_unique<AutoFit>();
        fit->request(reference, 1, 0x1ff, -9.0f);
        // Let the thread build its processor and get into the job.
        std::this_thread::sleep_for(std::chrono::milliseconds(5 * round));
        const auto start = std::chrono::steady_clock::now();
        fit.reset();
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // The destructor waits for the trial in progress and the thread's own teardown, not for a job.
        EXPECT_LT(seconds, 2.0 + 20.0 * renderSeconds) << "round " << round;
    }
}

TEST_F(AutoFitTest, AFitNeverWritesToTheHostInstance)
{
    Rudo host(nullptr, false, false);
    host.prepareToPlay(48000.0, 512);
    setPlain(host.kit, 3.0f);
    setPlain(host.output, -4.0f);
    std::vector<float> before;
    for (auto* p : host.getParameters())
        before.push_back(p->getValue());

    AutoFit fit;
    fit.request(reference, 1, 0x1ff, -6.0f);
    ASSERT_NE(await(fit), nullptr);

    int index = 0;
    for (auto* p : host.getParameters())
        EXPECT_EQ(p->getValue(), before[(size_t) index++]) << p->getName(64);
    EXPECT_EQ(host.pendingTrigger.load(), -1);
}

TEST_F(AutoFitTest, AFitCancelledAtAnyPointPublishesNothingAndAddsNothingToAPool)
{
    Rudo host(nullptr, false, false);
    host.prepareToPlay(48000.0, 512);
    AutoFit fit;
    fit.request(reference, 1, 0x1ff, -9.0f);
    const auto whole = await(fit);
    ASSERT_NE(whole, nullptr);
    const int total = whole->trials;

    for (int quarter : { 1, 2, 3 })
    {
        SCOPED_TRACE(quarter);
        fit.request(reference, 1, 0x1ff, -9.0f);
        for (auto until = std::chrono::steady_clock::now() + patience;
             fit.trials.load() < total * quarter / 4 && std::chrono::steady_clock::now() < until;)
            std::this_thread::sleep_for(1ms);
        fit.cancel();
        // The next job's result is the first published: the cancelled one gave up without publishing.
        const auto next = quietThenNext(fit, 200ms, 1, 0);
        ASSERT_NE(next, nullptr);
        EXPECT_EQ(next->mask, 0);
    }
    for (int slot = 1; slot <= 256; ++slot)
        EXPECT_FALSE(host.attackPool->filled(slot)) << slot;
    for (int slot = 1; slot <= 2048; ++slot)
        EXPECT_FALSE(host.attackPool->phasePool.filled(slot)) << slot;
}
