/*
 * Polls the matcher's result slot until a result appears or patience runs out, taking the result
 * out so that a later wait cannot return the same one.
 */
#include "tests/support/ReferenceWait.h"

#include <gtest/gtest.h>

#include <thread>

std::shared_ptr<const ReferenceMatch::Result> waitForReference(ReferenceMatch& match, std::chrono::minutes patience)
{
    const auto until = std::chrono::steady_clock::now() + patience;
    while (std::chrono::steady_clock::now() < until)
    {
        {
            // The lock ends with this inner scope, before the sleep, so the publishing side can
            // take it between polls.
            const juce::ScopedLock hold(match.lock);
            if (match.done != nullptr)
            {
                auto result = std::move(match.done);
                match.done.reset();
                return result;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ADD_FAILURE() << "no reference result";
    return nullptr;
}
