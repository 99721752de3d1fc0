/*
 * Runs one reference match synchronously and hands the answer to a callback as JSON. It starts a
 * worker, polls until a result is published, lets the worker's destructor end the thread, and only
 * then builds a processor for the kit names and writes the three rankings. The shared pointer
 * keeps the result alive after the worker is gone.
 */
#include "analysis/ReferenceMatchCommand.h"

#include "analysis/ReferenceMatch.h"
#include "core/Rudo.h"

#include <juce_gui_basics/juce_gui_basics.h>

namespace
{
// The member pointer picks which score is written, so one function serves all three lists; the
// order of list is kept.
juce::var ranking(const std::vector<ReferenceMatch::Candidate>& list, const juce::StringArray& names,
                  double ReferenceMatch::Candidate::*score)
{
    juce::Array<juce::var> out;
    for (const ReferenceMatch::Candidate& c : list)
    {
        auto entry = std::make_unique<juce::DynamicObject>();
        // Kit indices count from 0 but are reported from 1, so kit 0 appears as 1, while the name
        // lookup keeps the raw index.
        entry->setProperty("kit", c.kit + 1);
        entry->setProperty("name", names[c.kit]);
        entry->setProperty("score", c.*score);
        out.add(juce::var(entry.release()));
    }
    return out;
}
}

int zozoReferenceMatch(const char* wavPath, int note, void (*report)(const char* json, void* context), void* context)
{
    const juce::ScopedJuceInitialiser_GUI framework;
    const juce::File wav(juce::String::fromUTF8(wavPath != nullptr ? wavPath : ""));

    std::shared_ptr<const ReferenceMatch::Result> result;
    const double started = juce::Time::getMillisecondCounterHiRes();
    {
        ReferenceMatch worker;
        worker.request(wav, note);
        while (result == nullptr)
        {
            // The sleep comes before the lock is taken, so the worker is free to publish while
            // this thread waits.
            juce::Thread::sleep(2);
            const juce::ScopedLock hold(worker.lock);
            result = std::move(worker.done);
            worker.done.reset();
        }
    }
    const double ms = juce::Time::getMillisecondCounterHiRes() - started;

    // The kit names, from a processor of the same bank.
    const Rudo names(nullptr, true, false);
    auto answer = std::make_unique<juce::DynamicObject>();
    answer->setProperty("sound", ranking(result->bySound, names.kitNames, &ReferenceMatch::Candidate::sound));
    answer->setProperty("attack", ranking(result->byAttack, names.kitNames, &ReferenceMatch::Candidate::attack));
    answer->setProperty("body", ranking(result->byBody, names.kitNames, &ReferenceMatch::Candidate::body));
    answer->setProperty("message", result->message);
    answer->setProperty("ms", juce::roundToInt(ms));
    const juce::String json = juce::JSON::toString(juce::var(answer.release()), true);
    if (report != nullptr)
        report(json.toRawUTF8(), context);
    return result->message.isEmpty() ? 0 : 1;
}
