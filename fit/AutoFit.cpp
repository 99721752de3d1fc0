#include "fit/AutoFit.h"
#include "core/Rudo.h"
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

bool AutoFit::isCurrent(int jobSerial) const
{
    return serial.load() == jobSerial && !threadShouldExit();
}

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
            if (serial.load() == jobSerial)
                done = found != nullptr ? std::move(found) : std::make_shared<Result>();
        }
    }
}

std::shared_ptr<AutoFit::Result> AutoFit::solve(Rudo& worker, MatchDistance::Analyser& analyser,
                                                BandBalance& balance, const Job& job, int jobSerial)
{
    const ReferenceMatch::Result& reference = *job.reference;
    auto result = std::make_shared<Result>();
    result->candidate = job.candidate;
    result->mask = job.mask;

    // Every parameter at its default, then the fit's own model of the kit effects, the requested output
    // level and the candidate kit.
    auto setPlain = [](Param* p, float plain)
    { static_cast<juce::AudioProcessorParameter*>(p)->setValue(p->convertTo0to1(plain)); };
    for (juce::AudioProcessorParameter* p : worker.getParameters())
        p->setValue(p->getDefaultValue());
    setPlain(worker.kitFxModel, 2.0f);
    setPlain(worker.output, job.level);
    setPlain(worker.kit, (float) (job.candidate + 1));

    // Layer weights: the playable length in seconds of every slot that sounds.
    std::array<double, Rudo::layerSlots> layerEnergy {};
    bool anySolo = false;
    for (int n = 0; n < Rudo::layerSlots; ++n)
        anySolo = anySolo || worker.layer(n).solo > 0.5f;
    double maxEnergy = 0.0;
    for (int n = 0; n < Rudo::layerSlots; ++n)
    {
        const Layer l = worker.layer(n);
        if (l.data == nullptr || l.frames <= 0 || l.mute > 0.5f || (anySolo && !(l.solo > 0.5f)))
            continue;
        const double end = std::min((double) ((float) l.frames * l.endFraction), l.soundEnd);
        const double start = (float) l.frames * l.startFraction;
        layerEnergy[(size_t) n] = std::max(0.0, (end - start) * l.stretch / l.rate);
        maxEnergy = std::max(maxEnergy, layerEnergy[(size_t) n]);
    }

    const BandBalance::Map bandTarget = balance.extract(reference.trim);
    const WriteSettings writeSettings(worker, layerEnergy, maxEnergy);
    TryTrial tryTrial([this, jobSerial] { return isCurrent(jobSerial); }, trials, writeSettings, worker,
                      { reference.note, reference.distance, reference.trim }, analyser, balance, bandTarget, *result);

    // The baseline: the unchanged kit.
    tryTrial(Settings {});
    if (result->trials == 0 || !isCurrent(jobSerial))
        return {};

    // The search stages that start from the baseline come with their own changes; until then the result
    // is the measured baseline, without parameter values (the editor shows no fit).
    return result;
}
