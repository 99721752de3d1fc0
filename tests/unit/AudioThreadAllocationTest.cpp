// The audio thread never allocates: every heap allocation made inside processBlock is counted (the
// counter hooks the C allocator for the whole test program) over hits of every kit, at two rates, with
// the morph companion and an audition running.
#include "core/KitPartsSample.h"
#include "core/Rudo.h"
#include "tests/support/AllocationCounter.h"
#include "tests/support/FixtureBank.h"
#include "tests/support/PoolFixtures.h"
#include "tests/support/RenderRun.h"

#include <gtest/gtest.h>

#include <functional>

namespace
{
// Allocations inside processBlock while each kit plays a hit (a posted trigger, then a note-on a little
// later, a note-off and an all-notes-off), 0.7 s per kit; configure, when given, sets the processor up
// further before the first block.
long allocationsPlayingEveryKit(const juce::File& bank, double rate, const std::function<void(Rudo&)>& configure = {})
{
    FixtureBank::Use use(bank);
    Rudo r(nullptr, false, false);
    r.prepareToPlay(rate, 512);
    if (configure)
        configure(r);
    RenderRun::set(r.kickMorph.on, 1.0f);
    RenderRun::set(r.kickMorph.attack, 60.0f);
    RenderRun::set(r.layerParams[0].tuneSt, 5.0f);
    RenderRun::set(r.layerParams[1].stretch, 2.0f);
    RenderRun::set(r.layerParams[2].stretch, 1.1f);
    RenderRun::set(r.layerAmp.amp[0][3], 4.0f);
    RenderRun::set(r.layerAmp.matchTrim, -1.0f);

    juce::AudioBuffer<float> buffer(2, 512), tap(2, 512);
    juce::MidiBuffer midi;
    midi.ensureSize(4096);
    r.outputTap = &tap; // already as large as a block: copying into it must not allocate
    long total = 0;
    const int blocks = (int) (0.7 * rate / 512);
    for (int k = 1; k <= (int) r.kits.size(); ++k)
    {
        RenderRun::set(r.kit, (float) k);
        RenderRun::set(r.kickMorph.kit, (float) (k % (int) r.kits.size() + 1));
        // An audition posted by the editor, taken over by the first block and ended by the note-on.
        ReferencePlayback& record = r.referencePlayback[r.playbackSlot];
        record.frames = 4096;
        record.rate = 44100.0;
        record.samples.assign(2 * 4096, 0.25f);
        r.playbackRequest.post(r.playbackSlot);
        for (int b = 0; b < blocks; ++b)
        {
            midi.clear();
            if (b == 0)
                r.pendingTrigger.store(36);
            if (b == 2)
                midi.addEvent(juce::MidiMessage::noteOn(1, 40, (juce::uint8) 100), 77);
            if (b == 5)
                midi.addEvent(juce::MidiMessage::noteOff(1, 40), 3);
            if (b == blocks - 2)
                midi.addEvent(juce::MidiMessage::allNotesOff(1), 500);
            AllocationCounter counter;
            r.processBlock(buffer, midi);
            total += counter.count();
        }
    }
    r.outputTap = nullptr;
    return total;
}

juce::File fixtureBank(FixtureBank& bank)
{
    FixtureBank::LayerSpec a, b, c;
    a.frames = FixtureBank::kick(48000.0, 0.5);
    b.frames = FixtureBank::kick(44100.0, 0.3, 120.0, 0.5f, 0.03);
    b.rate = 44100.0;
    c.frames = FixtureBank::kick(96000.0, 0.2, 2000.0, 0.2f, 0.005);
    c.rate = 96000.0;
    bank.addKit({ "Plain / Kit", { a, b, c } });

    juce::AudioBuffer<float> room(2, 9000);
    for (int i = 0; i < room.getNumSamples(); ++i)
        for (int ch = 0; ch < 2; ++ch)
            room.setSample(ch, i, (float) std::exp(-i / 1500.0) * (i % 7 == 0 ? 0.5f : -0.2f));
    bank.writeWav("Rooms/Test.wav", room, 48000.0);
    FixtureBank::KitSpec effects { "Effect / Kit", { a, c } };
    effects.stages = FixtureBank::list(
        { FixtureBank::stage("eq", FixtureBank::settings({ { "mix", 1 } }),
                             FixtureBank::list({ FixtureBank::list({ 0, 80, 1, 3, 0 }) })),
          FixtureBank::stage("dist", FixtureBank::settings({ { "mix", 1 }, { "mode", 9 }, { "drive", 12 } })),
          FixtureBank::stage("ott", FixtureBank::settings({ { "mix", 1 }, { "depth", 60 }, { "linear", 1 } })),
          FixtureBank::stage("reverb", FixtureBank::settings({ { "mix", 0.3 } }), FixtureBank::list({}),
                             "Rooms/Test.wav"),
          FixtureBank::stage(
              "final", FixtureBank::settings({ { "mix", 1 }, { "shelfOn", 1 }, { "freq", 90 }, { "boost", 2 } })) });
    effects.referenceLevel = 0.4;
    bank.addKit(effects);
    return bank.write();
}
}

TEST(AudioThreadAllocation, ProcessBlockAllocatesNothing)
{
    if (!AllocationCounter::available())
        GTEST_SKIP() << "the allocator belongs to the sanitizer in this build";
    {
        // The counter sees an allocation made while it counts.
        AllocationCounter counter;
        std::vector<float> block(4096);
        volatile float* keep = block.data();
        keep[0] = 1.0f;
        ASSERT_GE(counter.count(), 1);
    }
    FixtureBank bank;
    const juce::File folder = fixtureBank(bank);
    for (double rate : { 44100.0, 96000.0 })
        EXPECT_EQ(allocationsPlayingEveryKit(folder, rate), 0) << rate;
}

TEST(AudioThreadAllocation, FactoryKitsAllocateNothing)
{
    if (!AllocationCounter::available())
        GTEST_SKIP() << "the allocator belongs to the sanitizer in this build";
    const juce::File factory = RenderRun::factoryBank();
    if (factory == juce::File())
        GTEST_SKIP() << "no factory bank in this build";
    for (double rate : { 48000.0, 96000.0 })
        EXPECT_EQ(allocationsPlayingEveryKit(factory, rate), 0) << rate;
}

// The synthesiser in each of its modes (with its render tap attached) and Drive Lab with four slots on
// at each oversampling factor, serial and parallel.
TEST(AudioThreadAllocation, SynthModesAndDriveLabAllocateNothing)
{
    if (!AllocationCounter::available())
        GTEST_SKIP() << "the allocator belongs to the sanitizer in this build";
    FixtureBank bank;
    const juce::File folder = fixtureBank(bank);
    juce::AudioBuffer<float> synthTap(2, 48000);
    for (int setting = 0; setting < 8; ++setting)
    {
        auto configure = [&](Rudo& r)
        {
            RenderRun::set(r.generator.synthMode, (float) (setting % 4));
            RenderRun::set(r.generator.body.fm, 40.0f);
            RenderRun::set(r.generator.sub.shape, 3.0f);
            r.generator.synthTap = &synthTap;
            RenderRun::set(r.motion.envOnParam, 1.0f);
            RenderRun::set(r.motion.beat[0], setting >= 4 ? 1.0f : 0.0f);
            RenderRun::set(r.motion.beat[1], 1.0f);
            RenderRun::set(r.driveLab.os, (float) (setting % 4));
            RenderRun::set(r.driveLab.parallel, setting >= 4 ? 1.0f : 0.0f);
            for (int d = 0; d < DriveLab::slotCount; ++d)
            {
                const DriveLab::Slot& slot = r.driveLab.slots[d];
                RenderRun::set(slot.on, 1.0f);
                RenderRun::set(slot.shape, (float) ((d + setting) % 7));
                RenderRun::set(slot.band, (float) d);
                RenderRun::set(slot.lane, (float) (d % 2));
                RenderRun::set(slot.feedback, 20.0f);
            }
        };
        EXPECT_EQ(allocationsPlayingEveryKit(folder, 48000.0, configure), 0) << "setting " << setting;
    }
}

// Donor parts on all three parts (cached parts and splicing readers), the detail envelope with its knee
// and a release, and the phase voice with a model of each form.
TEST(AudioThreadAllocation, DonorsAndPhaseVoiceAllocateNothing)
{
    if (!AllocationCounter::available())
        GTEST_SKIP() << "the allocator belongs to the sanitizer in this build";
    FixtureBank bank;
    const juce::File folder = fixtureBank(bank);
    std::vector<KitParts::Sample> cache(2);
    for (size_t k = 0; k < cache.size(); ++k)
    {
        juce::AudioBuffer<float> render(2, 60000);
        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < render.getNumSamples(); ++i)
                render.setSample(
                    c, i, 0.5f * (float) std::exp(-i / 9000.0) * (float) std::sin(0.01 * (double) (k + 1) * i + c));
        cache[k].analyse(render);
        cache[k].sustain(render);
    }
    const PhaseModel models[] { pools::partialModel(8, 30000, 2), pools::spectralModel(30000, 60, 3) };
    for (int setting = 0; setting < 4; ++setting)
    {
        auto configure = [&](Rudo& r)
        {
            r.kitParts.cache = &cache;
            RenderRun::set(r.kitParts.on, 1.0f);
            for (int i = 0; i < 3; ++i)
            {
                RenderRun::set(r.kitParts.donorKit[i], (float) (1 + (i + setting) % 2));
                RenderRun::set(r.kitParts.donorPitch[i], setting < 2 ? 0.0f : 2.5f * (float) (i + 1));
                RenderRun::set(r.kitParts.donorStretch[i], setting < 2 ? 1.0f : 0.8f + 0.3f * (float) i);
                RenderRun::set(r.kitParts.donorKeyTrack[i], (float) (setting % 2));
            }
            RenderRun::set(r.kitParts.donorEndMs, setting == 0 ? 500.0f : 0.0f);
            RenderRun::set(r.kitParts.contourNodes[2], 3.0f);
            RenderRun::set(r.kitParts.detail.percent, 80.0f);
            RenderRun::set(r.kitParts.detail.softKnee, 1.0f);
            RenderRun::set(r.kitParts.detail.bands[1][5], -6.0f);
            RenderRun::set(r.kitParts.detail.releaseKit, 2.0f);
            RenderRun::set(r.kitParts.detail.releaseEnd, 650.0f);
            const int slot = r.attackPool->phasePool.add(models[setting % 2], 0);
            RenderRun::set(r.phaseVoice.model, (float) slot);
        };
        EXPECT_EQ(allocationsPlayingEveryKit(folder, setting == 3 ? 96000.0 : 44100.0, configure), 0)
            << "setting " << setting;
    }
}
