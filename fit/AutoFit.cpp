/*
 * Hands fit jobs to a background thread and publishes what comes back. A request leaves one job
 * under the lock and wakes run, which takes the job out, has solve search it on the thread's own
 * processor and stores the outcome in done. The serial number ties the steps together: a changed
 * number makes isCurrent false, which stops a running search and keeps its outcome from being
 * stored.
 */
#include "fit/AutoFit.h"
#include "core/Rudo.h"
#include "fit/AutoFitSearch.h"
#include "fit/TryTrial.h"
#include "fit/WriteSettings.h"

#include <algorithm>
#include <cmath>

int AutoFit::Settings::count(int key) const
{
    int n = 0;
    for (const LayerEdit& l : layers)
    {
        if (key == phaseGroup)
            n += l.offsetUs != 0 || l.invert != 0;
        else if (key == levelGroup)
            n += !(l.gainDb == 0.0f);
        else
            n += std::any_of(std::begin(l.nodes), std::end(l.nodes), [](float v) { return std::abs(v) > 0.01f; });
    }
    return n;
}

AutoFit::AutoFit() : juce::Thread("Zozo Auto Fit") {}

AutoFit::~AutoFit()
{
    signalThreadShouldExit();
    // The new serial makes isCurrent false for a search under way, and the notify below ends the
    // wait of an idle thread. The stop then waits without a time limit, so the members outlive the
    // search.
    serial.fetch_add(1);
    notify();
    stopThread(-1);
    done.reset();
    job.reference.reset();
}

void AutoFit::request(std::shared_ptr<const ReferenceMatch::Result> reference, int candidate, int mask, float level)
{
    {
        const juce::ScopedLock held(lock);
        serial.fetch_add(1);
        job.reference = std::move(reference);
        job.candidate = candidate;
        job.mask = mask;
        job.level = level;
        done.reset();
        trials.exchange(0);
    }
    if (!isThreadRunning())
        startThread(Priority::low);
    notify();
}

void AutoFit::cancel()
{
    const juce::ScopedLock held(lock);
    serial.fetch_add(1);
    job = Job {};
    done.reset();
    trials.exchange(0);
}

bool AutoFit::isCurrent(int jobSerial) const { return serial.load() == jobSerial && !threadShouldExit(); }

void AutoFit::run()
{
    Rudo worker(nullptr, true, false);
    worker.prepareToPlay(48000.0, TryTrial::length);
    MatchDistance::Analyser analyser;
    BandBalance balance;

    while (!threadShouldExit())
    {
        wait(-1);
        if (threadShouldExit())
            break;

        Job local;
        int jobSerial;
        {
            const juce::ScopedLock held(lock);
            jobSerial = serial.load();
            // Moving the reference out empties the job, so a wake-up without a new request ends at
            // the null test below.
            local.reference = std::move(job.reference);
            job.reference.reset();
            local.candidate = job.candidate;
            local.mask = job.mask;
            local.level = job.level;
        }
        // No reference, or a kit it has no profile of: nothing is searched and nothing is published.
        if (local.reference == nullptr || (size_t) (unsigned) local.candidate >= local.reference->kitProfiles.size())
            continue;

        std::shared_ptr<Result> found = solve(worker, analyser, balance, local, jobSerial);
        if (serial.load() == jobSerial)
        {
            const juce::ScopedLock held(lock);
            // Tested again because request and cancel step serial under this lock. A search that
            // gave up while still current publishes a default Result, whose values are empty.
            if (serial.load() == jobSerial)
                done = found != nullptr ? std::move(found) : std::make_shared<Result>();
        }
    }
}

std::shared_ptr<AutoFit::Result> AutoFit::solve(Rudo& worker, MatchDistance::Analyser& analyser, BandBalance& balance,
                                                const Job& job, int jobSerial)
{
    AutoFitSearch search(
        worker, analyser, balance, job, [this, jobSerial] { return isCurrent(jobSerial); }, trials);
    return search.run();
}
