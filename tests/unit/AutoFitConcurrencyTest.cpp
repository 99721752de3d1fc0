// The editor's side of the fit worker (request, cancel, collecting done and reading trials) from a thread
// of its own while the worker searches. Run under ThreadSanitizer too.
#include "fit/AutoFit.h"
#include "tests/support/FitFixtures.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

TEST(AutoFitConcurrency, RequestCancelAndCollectFromAnotherThread)
{
    FitBank bank;
    const std::shared_ptr<const ReferenceMatch::Result> reference = makeFitReference();
    auto fit = std::make_unique<AutoFit>();
    std::atomic<bool> finished { false };
    std::atomic<int> collected { 0 }, wrong { 0 };

    std::thread editor(
        [&]
        {
            for (int i = 0; i < 120; ++i)
            {
                const int candidate = i % 2;
                fit->request(reference, candidate, i % 3 == 0 ? 0x1ff : 0x03f, -9.0f);
                if (i % 5 == 4)
                    fit->cancel();
                std::this_thread::sleep_for(std::chrono::milliseconds(i % 4));
                std::shared_ptr<const AutoFit::Result> r;
                {
                    const juce::ScopedLock held(fit->lock);
                    r = std::move(fit->done);
                }
                if (r != nullptr)
                {
                    collected.fetch_add(1);
                    // Only the latest request's job can be published, and a cancelled one never is.
                    if (r->trials == 1 && (r->candidate != candidate || i % 5 == 4))
                        wrong.fetch_add(1);
                }
            }
            // Let a last job finish and be collected: mask 0 runs the baseline trial only, so it ends within
            // one render even under the sanitizers. The lock is held only to look, never while waiting.
            fit->request(reference, 1, 0, -9.0f);
            const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(120);
            while (collected.load() == 0 && std::chrono::steady_clock::now() < giveUp)
            {
                {
                    const juce::ScopedLock held(fit->lock);
                    if (fit->done != nullptr)
                        collected.fetch_add(1);
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            finished.store(true);
        });

    int progress = 0;
    while (!finished.load())
    {
        progress = std::max(progress, fit->trials.load());
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    editor.join();
    fit.reset();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_GT(collected.load(), 0);
    EXPECT_GE(progress, 1);
}
