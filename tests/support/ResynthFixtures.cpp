/*
 * Prepares a fit worker, turns its own rendered hit plus an added signal into a reference, and
 * plays or serialises phase models. Because reference and worker share the same render, the added
 * signal is what separates them.
 */
#include "tests/support/ResynthFixtures.h"
#include "core/AttackPool.h"

#include <cmath>

namespace resynth
{
std::unique_ptr<Rudo> makeWorker()
{
    auto worker = makeFitWorker();
    setPlain(worker->kit, 2.0f);
    setPlain(worker->kitParts.on, 1.0f);
    setPlain(worker->kitParts.detail.percent, 100.0f);
    return worker;
}

std::shared_ptr<ReferenceMatch::Result> makeReference(Rudo& worker, const std::function<float(int, int)>& extra,
                                                      int lengthMs)
{
    // At 48 samples a millisecond, 500 ms gives 24000 samples and leaves the buffers below unset,
    // while 800 ms gives 38400 and fills them. Shorter lengths are raised to 24000.
    const int length = std::max(24000, 48 * lengthMs);
    juce::AudioBuffer<float> render(2, length);
    PhaseFit::renderHit(worker, FitBank::note, nullptr, render);
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < length; ++i)
            render.setSample(c, i, render.getSample(c, i) + extra(i, c));

    auto reference = std::make_shared<ReferenceMatch::Result>();
    reference->note = FitBank::note;
    reference->lengthMs = lengthMs;
    MatchDistance::Analyser analyser;
    const bool measured = analyser.measure(render, reference->distance, &reference->trim);
    jassert(measured);
    juce::ignoreUnused(measured);
    if (length > 24000)
    {
        // The kit starts at its first sample, so the sound from its onset is the render itself.
        reference->aligned.makeCopyOf(render);
        reference->full.makeCopyOf(render);
    }
    reference->kitProfiles.resize((size_t) FitBank::kitCount);
    return reference;
}

std::function<float(int, int)> tone(double hz, double a, double tau)
{
    return [=](int i, int c)
    {
        const double t = i / 48000.0;
        // The 0.3 radian offset on the second channel keeps the two sides from being identical.
        return (float) (a * std::exp(-t / tau) * std::sin(2.0 * M_PI * hz * t + 0.3 * c));
    };
}

juce::AudioBuffer<float> playFromPool(Rudo& worker, const PhaseModel& model, int length)
{
    const int slot = worker.attackPool->phasePool.add(model, 0);
    juce::AudioBuffer<float> out(2, length);
    // Slot 0 means the pool did not take the model; the caller then gets silence.
    if (slot == 0)
    {
        out.clear();
        return out;
    }
    Param* fitModel = worker.phaseVoice.model;
    const float before = valueOf(fitModel);
    setPlain(fitModel, (float) slot);
    PhaseFit::renderHit(worker, FitBank::note, nullptr, out);
    // Restoring the parameter lets the worker render again with its earlier model.
    setPlain(fitModel, before);
    return out;
}

bool roundTrips(const PhaseModel& model)
{
    juce::MemoryOutputStream out;
    model.write(out);
    juce::MemoryInputStream in(out.getData(), out.getDataSize(), false);
    PhaseModel back;
    // A reader that succeeds but leaves bytes unread fails here too.
    return back.read(in) && in.isExhausted() && back.identical(model);
}
}
