/*
 * Sets up what a fit needs: a three-kit bank on disk, an offline worker processor, and references
 * measured from that worker's own renders. A reference is made by setting the worker's parameters,
 * triggering one hit, and passing the audio through the distance analyser. Workers read the bank
 * chosen by FitBank, so one must be alive first.
 */
#include "tests/support/FitFixtures.h"
#include "fit/WriteSettings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>

FitBank::FitBank()
{
    FixtureBank::LayerSpec one;
    one.frames = FixtureBank::kick(48000.0, 0.4, 60.0, 0.7f);
    bank.addKit({ "Test / Kick / One", { one } });

    FixtureBank::LayerSpec body, click;
    body.frames = FixtureBank::kick(48000.0, 0.45, 80.0, 0.6f, 0.1);
    click.frames = FixtureBank::kick(48000.0, 0.03, 1800.0, 0.3f, 0.004);
    bank.addKit({ "Test / Kick / Two", { body, click } });

    FixtureBank::LayerSpec silent;
    silent.frames = FixtureBank::constant(12000, 0.0f);
    bank.addKit({ "Test / Silent / Three", { silent } });

    // The bank is written only after its last kit is added. Since use is declared after bank, it
    // is destroyed first, and the folder is released before it is deleted.
    use = std::make_unique<FixtureBank::Use>(bank.write());
}

void setPlain(Param* p, float plainValue)
{
    // convertTo0to1 applies the parameter's own range, and setValue, unlike setValueNotifyingHost,
    // tells no listeners.
    static_cast<juce::AudioProcessorParameter*>(p)->setValue(p->convertTo0to1(plainValue));
}

Param* findParam(Rudo& r, const juce::String& name)
{
    // The first parameter with a matching name decides; if it is not a Param, the cast gives null
    // as well.
    for (auto* p : r.getParameters())
        if (p->getName(1024) == name)
            return dynamic_cast<Param*>(p);
    return nullptr;
}

std::unique_ptr<Rudo> makeFitWorker()
{
    auto r = std::make_unique<Rudo>(nullptr, true, false);
    r->prepareToPlay(48000.0, 24000);
    return r;
}

namespace
{
// One hit of the worker's kit from its first sample, frames long.
juce::AudioBuffer<float> renderHit(Rudo& worker, int frames)
{
    juce::AudioBuffer<float> render(2, frames);
    juce::MidiBuffer midi;
    // The hit comes from the pending trigger, not from MIDI, so it must be stored before the block
    // is processed; the MIDI buffer stays empty.
    worker.pendingTrigger.store(FitBank::note);
    worker.processBlock(render, midi);
    return render;
}

// The reference worker's result for a render: its distance features and trim, one profile per fixture kit.
std::shared_ptr<ReferenceMatch::Result> measuredReference(const juce::AudioBuffer<float>& render)
{
    auto reference = std::make_shared<ReferenceMatch::Result>();
    reference->note = FitBank::note;
    MatchDistance::Analyser analyser;
    EXPECT_TRUE(analyser.measure(render, reference->distance, &reference->trim));
    reference->kitProfiles.resize((size_t) FitBank::kitCount);
    return reference;
}
}

std::shared_ptr<ReferenceMatch::Result> makeFitReference()
{
    auto worker = makeFitWorker();
    setPlain(worker->kit, 2.0f);
    setPlain(worker->tone, 4.0f);
    setPlain(worker->layerParams[1].gainDb, -3.0f);
    return measuredReference(renderHit(*worker, 24000));
}

std::shared_ptr<ReferenceMatch::Result> makeFitReference(int kit, const AutoFit::Settings& change, int lengthMs)
{
    auto worker = makeFitWorker();
    setPlain(worker->kitFxModel, 2.0f);
    setPlain(worker->kit, (float) kit);
    std::array<double, 12> energy {};
    energy.fill(1.0);
    const WriteSettings write(*worker, energy, 1.0);
    write(change);

    // 48 samples make a millisecond, with a floor of 24000: 250 ms would need 12000 and still
    // renders 24000, while 600 ms renders 28800.
    const auto render = renderHit(*worker, std::max(24000, 48 * lengthMs));
    auto reference = measuredReference(render);
    reference->lengthMs = lengthMs;
    reference->referenceClip = std::make_unique<AttackPool::Clip>();
    reference->referenceClip->frames = render.getNumSamples();
    reference->referenceClip->rate = 48000.0;
    // Frames run in the outer loop and channels in the inner one, so the clip's samples are
    // interleaved left, right.
    for (int i = 0; i < render.getNumSamples(); ++i)
        for (int c = 0; c < 2; ++c)
            reference->referenceClip->samples.push_back(render.getSample(c, i));
    return reference;
}
