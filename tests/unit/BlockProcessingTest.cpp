// Block processing: posted triggers, sample-accurate MIDI, tempo publication, the output trim and tap,
// the morph companion, audition playback, and the processor's behaviour under bad input.
#include "core/Rudo.h"
#include "tests/support/FixtureBank.h"
#include "tests/support/RenderRun.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>

namespace
{
// Two kits: a decaying 60 Hz kick and a brighter, shorter 110 Hz one with a second layer at 44.1 kHz.
struct Bank
{
    FixtureBank bank;
    std::unique_ptr<FixtureBank::Use> use;

    Bank()
    {
        FixtureBank::LayerSpec a;
        a.frames = FixtureBank::kick(48000.0, 0.6, 60.0, 0.8f, 0.12);
        bank.addKit({ "Test / Low", { a } });
        FixtureBank::LayerSpec b, c;
        b.frames = FixtureBank::kick(48000.0, 0.3, 110.0, 0.7f, 0.05);
        c.frames = FixtureBank::kick(44100.0, 0.2, 900.0, 0.3f, 0.01);
        c.rate = 44100.0;
        bank.addKit({ "Test / High", { b, c } });
        use = std::make_unique<FixtureBank::Use>(bank.write());
    }
};

// A host-like instance (it builds a companion) prepared at 48 kHz.
std::unique_ptr<Rudo> hostInstance(double rate = 48000.0)
{
    auto r = std::make_unique<Rudo>(nullptr, false, false);
    r->prepareToPlay(rate, 512);
    return r;
}

using Events = std::vector<RenderRun::Event>;

struct FixedHead : juce::AudioPlayHead
{
    juce::Optional<double> bpm;
    juce::Optional<PositionInfo> getPosition() const override
    {
        PositionInfo info;
        if (bpm)
            info.setBpm(*bpm);
        return info;
    }
};

// Posts a clip into the audition record the editor holds, as the editor does.
void postAudition(Rudo& r, int frames, double rate, float value)
{
    ReferencePlayback& record = r.referencePlayback[r.playbackSlot];
    record.name = "clip";
    record.frames = frames;
    record.rate = rate;
    record.samples.assign((size_t) frames * 2, value);
    for (int i = 0; i < frames; ++i)
        record.samples[(size_t) i * 2] = value * (float) (i + 1) / (float) frames; // left: a ramp
    r.playbackRequest.post(r.playbackSlot);
}
}

TEST(BlockProcessing, TriggerStartsAtSampleZeroWithTheTriggerVelocity)
{
    Bank bank;
    auto a = hostInstance(), b = hostInstance(), c = hostInstance();
    const auto triggered = RenderRun::run(*a, 4800, 256, {}, 36);
    EXPECT_EQ(a->pendingTrigger.load(), -1);
    // The same note-on at velocity 115 through MIDI, and the trigger word without the phase voice.
    const auto played = RenderRun::run(*b, 4800, 256, { RenderRun::noteOn(0, 36, 115) });
    const auto withoutPhase = RenderRun::run(*c, 4800, 256, {}, 0x80 | 36);
    EXPECT_GT(std::fabs(triggered.getSample(0, 0)), 0.0f);
    EXPECT_TRUE(identical(triggered, played));
    EXPECT_TRUE(identical(triggered, withoutPhase));
}

TEST(BlockProcessing, MidiIsSampleAccurate)
{
    Bank bank;
    auto ref = hostInstance();
    const auto atZero = RenderRun::run(*ref, 6000, 6000, { RenderRun::noteOn(0, 36, 127) });

    struct Case
    {
        const char* name;
        Events events;
        int start; // where the reference hit should begin; -1 = silence throughout
    };
    const std::vector<Case> cases {
        { "note-on at 100", { RenderRun::noteOn(100, 36, 127) }, 100 },
        { "velocity 0 is no note-on", { RenderRun::noteOn(100, 36, 0) }, -1 },
        { "note-off changes nothing",
          { RenderRun::noteOn(100, 36, 127), { 900, juce::MidiMessage::noteOff(1, 36) } },
          100 },
        { "other channels play too", { RenderRun::noteOn(100, 36, 127, 16) }, 100 },
        { "the second of two note-ons wins",
          { RenderRun::noteOn(100, 48, 20), RenderRun::noteOn(100, 36, 127, 5) },
          100 },
        { "a later note-on restarts the voice",
          { RenderRun::noteOn(10, 40, 90), RenderRun::noteOn(700, 36, 127) },
          700 },
        { "a note-on one sample after another restarts the voice",
          { RenderRun::noteOn(10, 40, 90), RenderRun::noteOn(11, 36, 127) },
          11 },
        { "other controllers change nothing", { RenderRun::noteOn(100, 36, 127), RenderRun::controller(300, 7) }, 100 },
        { "events before the block start are taken at sample 0", {}, 0 },
    };
    for (const auto& c : cases)
    {
        auto r = hostInstance();
        Events events = c.events;
        juce::AudioBuffer<float> out;
        if (c.events.empty())
        {
            // A negative position is taken at the first sample.
            juce::AudioBuffer<float> buffer(2, 6000);
            juce::MidiBuffer midi;
            midi.addEvent(juce::MidiMessage::noteOn(1, 36, (juce::uint8) 127), -5);
            r->processBlock(buffer, midi);
            out.makeCopyOf(buffer);
        }
        else
            out = RenderRun::run(*r, 6000, 256, events);
        SCOPED_TRACE(c.name);
        if (c.start < 0)
        {
            EXPECT_EQ(RenderRun::peak(out), 0.0f);
            continue;
        }
        // Silence before the hit when nothing sounded earlier.
        if (!c.events.empty() && c.events.front().position == c.start)
            EXPECT_EQ(out.getMagnitude(0, 0, c.start), 0.0f);
        bool same = true;
        for (int i = c.start; i < 6000 && same; ++i)
            same = out.getSample(0, i) == atZero.getSample(0, i - c.start)
                   && out.getSample(1, i) == atZero.getSample(1, i - c.start);
        EXPECT_TRUE(same);
    }
}

TEST(BlockProcessing, AllNotesOffAndAllSoundOffSilenceTheVoice)
{
    Bank bank;
    for (int number : { 120, 123 })
    {
        auto r = hostInstance();
        const auto out =
            RenderRun::run(*r, 4000, 512, { RenderRun::noteOn(0, 36, 127), RenderRun::controller(1000, number, 9) });
        EXPECT_GT(std::fabs(out.getSample(0, 999)), 0.0f);
        EXPECT_EQ(out.getMagnitude(0, 1000, 3000), 0.0f) << number;
        EXPECT_EQ(r->voicePosition, -1);
    }
}

TEST(BlockProcessing, PublishesTheHostTempoOnlyInRange)
{
    Bank bank;
    auto r = hostInstance();
    FixedHead head;
    juce::AudioBuffer<float> buffer(2, 16);
    juce::MidiBuffer midi;
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case
    {
        bool withHead;
        juce::Optional<double> bpm;
        double fallback;
        double published;
    };
    const Case cases[] { { true, 120.0, 0.0, 120.0 }, { true, 1.0, 0.0, 1.0 },     { true, 1000.0, 0.0, 1000.0 },
                         { true, 0.5, 90.0, 0.0 },    { true, 1200.0, 90.0, 0.0 }, { true, inf, 90.0, 0.0 },
                         { true, nan, 90.0, 0.0 },    { true, {}, 90.0, 90.0 },    { false, {}, 140.0, 140.0 },
                         { false, {}, 0.0, 0.0 },     { false, {}, 1001.0, 0.0 } };
    for (const auto& c : cases)
    {
        head.bpm = c.bpm;
        r->setPlayHead(c.withHead ? &head : nullptr);
        r->motion.fallbackTempo = c.fallback;
        r->processBlock(buffer, midi);
        EXPECT_EQ(r->motion.hostTempo.load(), c.published);
    }
    r->setPlayHead(nullptr);
}

TEST(BlockProcessing, MatchTrimScalesAndClampsOnlyTheProcessorsOwnOutput)
{
    Bank bank;
    auto plain = hostInstance(), trimmed = hostInstance(), loud = hostInstance();
    RenderRun::set(trimmed->layerAmp.matchTrim, -6.0f);
    RenderRun::set(loud->layerAmp.matchTrim, 9.0f);
    RenderRun::set(loud->output, 12.0f);
    const Events note { RenderRun::noteOn(0, 36, 127) };
    const auto a = RenderRun::run(*plain, 4000, 512, note);
    const auto b = RenderRun::run(*trimmed, 4000, 512, note);
    const auto c = RenderRun::run(*loud, 4000, 512, note);
    const float g = std::pow(10.0f, trimmed->layerAmp.matchTrim->get() / 20.0f);
    for (int i = 0; i < 4000; i += 37)
        EXPECT_EQ(b.getSample(0, i), a.getSample(0, i) * g);
    EXPECT_LE(RenderRun::peak(c), 1.0f);
    EXPECT_EQ(RenderRun::peak(c), 1.0f);
}

TEST(BlockProcessing, OutputTapHoldsTheBlockBeforeTheCompanion)
{
    Bank bank;
    auto r = hostInstance();
    RenderRun::set(r->kickMorph.on, 1.0f);
    RenderRun::set(r->kickMorph.kit, 2.0f);
    RenderRun::set(r->kickMorph.attack, 50.0f);
    juce::AudioBuffer<float> tap(2, 1); // grows to the block
    r->outputTap = &tap;
    juce::AudioBuffer<float> buffer(2, 2000);
    juce::MidiBuffer midi;
    midi.addEvent(juce::MidiMessage::noteOn(1, 36, (juce::uint8) 127), 0);
    r->processBlock(buffer, midi);
    ASSERT_EQ(tap.getNumSamples(), 2000);

    auto alone = hostInstance(); // the same hit without the companion
    const auto own = RenderRun::run(*alone, 2000, 2000, { RenderRun::noteOn(0, 36, 127) });
    EXPECT_TRUE(identical(tap, own));
    EXPECT_FALSE(identical(buffer, own));
    r->outputTap = nullptr;
}

TEST(BlockProcessing, CompanionExistsOnlyOnInstancesThatBuildOne)
{
    Bank bank;
    auto host = hostInstance();
    ASSERT_NE(host->companion, nullptr);
    EXPECT_EQ(host->companion->source, host.get());
    EXPECT_EQ(host->companion->companion, nullptr);
    Rudo worker(nullptr, true, false);
    worker.prepareToPlay(48000.0, 512);
    EXPECT_EQ(worker.companion, nullptr);
    // Preparing again keeps the same companion and prepares it at the new rate.
    Rudo* first = host->companion.get();
    host->prepareToPlay(96000.0, 64);
    EXPECT_EQ(host->companion.get(), first);
    EXPECT_EQ(first->sampleRate, 96000.0);
}

TEST(BlockProcessing, CompanionWithFullWeightsReplacesTheOwnerFromTheFirstSample)
{
    Bank bank;
    auto owner = hostInstance();
    RenderRun::set(owner->kickMorph.on, 1.0f);
    RenderRun::set(owner->kickMorph.kit, 2.0f);
    for (Param* w : { owner->kickMorph.attack, owner->kickMorph.punch, owner->kickMorph.body, owner->kickMorph.tail })
        RenderRun::set(w, 100.0f);
    const auto morphed = RenderRun::run(*owner, 20000, 512, { RenderRun::noteOn(0, 36, 127) });

    // The second kit alone, on an instance whose parameters are all at their defaults.
    Rudo second(nullptr, true, false);
    second.prepareToPlay(48000.0, 512);
    RenderRun::set(second.kit, 2.0f);
    const auto alone = RenderRun::run(second, 20000, 512, { RenderRun::noteOn(0, 36, 127) });
    EXPECT_GT(RenderRun::peak(alone), 0.1f);
    EXPECT_TRUE(identical(morphed, alone));
}

TEST(BlockProcessing, MorphOffStopsTheDuckUntilTheNextHit)
{
    Bank bank;
    auto r = hostInstance();
    RenderRun::set(r->kickMorph.on, 1.0f);
    RenderRun::run(*r, 1024, 512, { RenderRun::noteOn(0, 36, 127) });
    EXPECT_GE(r->morphDuck.counter, 0);
    RenderRun::set(r->kickMorph.on, 0.0f);
    RenderRun::run(*r, 512, 512);
    EXPECT_EQ(r->morphDuck.counter, -1);
    // Switched on again mid-hit: the companion neither ducks nor adds before the next hit.
    auto plain = hostInstance();
    const auto reference = RenderRun::run(*plain, 2048, 512, { RenderRun::noteOn(0, 36, 127) });
    RenderRun::set(r->kickMorph.on, 0.0f);
    RenderRun::run(*r, 512, 512, { RenderRun::noteOn(0, 36, 127) });
    RenderRun::set(r->kickMorph.on, 1.0f);
    const auto later = RenderRun::run(*r, 1536, 512);
    for (int i = 0; i < 1536; ++i)
        ASSERT_EQ(later.getSample(0, i), reference.getSample(0, 512 + i)) << i;
}

TEST(BlockProcessing, AuditionPlaysTheRecordAndHandsItBack)
{
    Bank bank;
    auto r = hostInstance();
    postAudition(*r, 1000, 48000.0, 0.5f);
    const auto out = RenderRun::run(*r, 2048, 512);
    const float gain = std::pow(10.0f, -9.0f / 20.0f);
    EXPECT_FLOAT_EQ(out.getSample(1, 10), 0.5f * gain);
    EXPECT_FLOAT_EQ(out.getSample(0, 499), 0.5f * 500.0f / 1000.0f * gain);
    EXPECT_FLOAT_EQ(out.getSample(1, 999), 0.5f * gain);
    EXPECT_EQ(out.getMagnitude(0, 1000, 1048), 0.0f);
    EXPECT_EQ(r->playing, nullptr);
    // The editor, the request word and the audio thread hold a permutation of the three records.
    const int held[3] { r->playbackSlot, r->playbackRequest.slot(), r->playingSlot };
    EXPECT_EQ((1 << held[0]) | (1 << held[1]) | (1 << held[2]), 7);
    EXPECT_FALSE(r->playbackRequest.posted());
}

TEST(BlockProcessing, AuditionAtAnotherRateResamplesAndStopsOnTime)
{
    Bank bank;
    auto r = hostInstance();
    RenderRun::set(r->output, 0.0f);
    postAudition(*r, 4410, 44100.0, 0.5f);
    const auto out = RenderRun::run(*r, 6000, 256);
    // 0.91875 record frames per output sample; 4410 frames last 4800 output samples.
    const double t = 1000 * 0.91875;
    const int k = (int) t;
    const float expect = 0.5f * (float) (k + 1) / 4410.0f
                         + (0.5f * (float) (k + 2) / 4410.0f - 0.5f * (float) (k + 1) / 4410.0f) * (float) (t - k);
    EXPECT_FLOAT_EQ(out.getSample(0, 1000), expect);
    EXPECT_GT(out.getSample(1, 4799), 0.0f);
    EXPECT_EQ(out.getMagnitude(1, 4800, 1200), 0.0f);
}

TEST(BlockProcessing, NoteEventsEndTheAudition)
{
    Bank bank;
    auto hitOnly = hostInstance();
    const auto hit = RenderRun::run(*hitOnly, 1024, 1024, { RenderRun::noteOn(0, 36, 127) });

    // A note-on at sample 100 of the block: the audition before it, the new hit from it on.
    auto r = hostInstance();
    postAudition(*r, 48000, 48000.0, 0.25f);
    const auto out = RenderRun::run(*r, 1124, 1124, { RenderRun::noteOn(100, 36, 127) });
    EXPECT_GT(out.getSample(1, 99), 0.0f);
    for (int i = 100; i < 1124; ++i)
        ASSERT_EQ(out.getSample(0, i), hit.getSample(0, i - 100)) << i;
    EXPECT_EQ(r->playing, nullptr);

    // A posted trigger in the block that takes the audition over: the hit only.
    auto t = hostInstance(), u = hostInstance();
    postAudition(*t, 48000, 48000.0, 0.25f);
    const auto triggered = RenderRun::run(*t, 1024, 512, {}, 36);
    EXPECT_TRUE(identical(triggered, RenderRun::run(*u, 1024, 512, {}, 36)));
    EXPECT_EQ(t->playing, nullptr);
}

TEST(BlockProcessing, ANewAuditionSilencesTheSoundingHit)
{
    Bank bank;
    auto r = hostInstance();
    RenderRun::run(*r, 512, 512, { RenderRun::noteOn(0, 36, 127) });
    ASSERT_GE(r->voicePosition, 0);
    postAudition(*r, 256, 48000.0, 0.0f); // a silent clip
    const auto out = RenderRun::run(*r, 1024, 512);
    EXPECT_EQ(RenderRun::peak(out), 0.0f);
    EXPECT_EQ(r->voicePosition, -1);
    EXPECT_EQ(r->companion->voicePosition, -1);
}

TEST(BlockProcessing, EmptyAuditionRecordsStopAtTheEndOfTheBlock)
{
    Bank bank;
    auto r = hostInstance();
    postAudition(*r, 0, 48000.0, 0.0f);
    RenderRun::run(*r, 64, 64);
    EXPECT_EQ(r->playing, nullptr);
    // A record without a usable rate stops at the end of its first block too.
    postAudition(*r, 100, 0.0, 0.5f);
    RenderRun::run(*r, 64, 64);
    EXPECT_EQ(r->playing, nullptr);
    EXPECT_EQ(RenderRun::peak(RenderRun::run(*r, 64, 64)), 0.0f);
}

TEST(BlockProcessing, OutputIsTheSameForEveryBlockSizeInstanceAndRun)
{
    // Without Drive Lab, and with it at 8x (four slots in parallel) and at 4x (three in series), where the
    // samples pass through it in runs that blocks and MIDI events cut: one-sample blocks render sample by
    // sample.
    struct Lab
    {
        const char* name;
        int slots;
        int os;
        bool parallel;
    };
    static constexpr Lab labs[] { { "no Drive Lab", 0, 0, false },
                                  { "Drive Lab 8x, four slots in parallel", 4, 3, true },
                                  { "Drive Lab 4x, three slots in series", 3, 2, false } };
    Bank bank;
    for (const Lab& lab : labs)
    {
        SCOPED_TRACE(lab.name);
        auto make = [&]
        {
            auto r = hostInstance();
            RenderRun::set(r->kickMorph.on, 1.0f);
            RenderRun::set(r->kickMorph.kit, 2.0f);
            RenderRun::set(r->kickMorph.attack, 30.0f);
            RenderRun::set(r->layerParams[0].tuneSt, 3.0f); // grain reading
            RenderRun::set(r->layerParams[0].stretch, 1.3f);
            RenderRun::set(r->snap, 12.0f);
            for (int d = 0; d < lab.slots; ++d)
            {
                const DriveLab::Slot& slot = r->driveLab.slots[d];
                RenderRun::set(slot.on, 1.0f);
                RenderRun::set(slot.shape, (float) (d + 2));
                RenderRun::set(slot.band, (float) d);
                RenderRun::set(slot.lane, (float) (d % 2));
                RenderRun::set(slot.feedback, 30.0f);
            }
            RenderRun::set(r->driveLab.parallel, lab.parallel ? 1.0f : 0.0f);
            RenderRun::set(r->driveLab.os, (float) lab.os);
            return r;
        };
        const Events events { RenderRun::noteOn(3, 36, 127), RenderRun::noteOn(9000, 41, 64),
                              RenderRun::controller(20000, 123), RenderRun::noteOn(20001, 30, 100) };
        auto first = make();
        const auto reference = RenderRun::run(*first, 40000, 512, events);
        EXPECT_GT(RenderRun::peak(reference), 0.1f);
        for (int block : { 1, 7, 64, 4096 })
        {
            auto r = make();
            EXPECT_TRUE(identical(RenderRun::run(*r, 40000, block, events), reference)) << block;
        }
        // A second run on the first instance, after a reset.
        first->reset();
        EXPECT_TRUE(identical(RenderRun::run(*first, 40000, 512, events), reference));
    }
}

TEST(BlockProcessing, BadInputNeverCrashesOrMisbehaves)
{
    {
        // No bank at all: the placeholder kit plays silence.
        FixtureBank empty;
        FixtureBank::Use use(empty.folder());
        auto r = hostInstance();
        ASSERT_EQ(r->kits.size(), 1u);
        const auto out = RenderRun::run(*r, 4800, 480, { RenderRun::noteOn(10, 36, 127) }, 36);
        EXPECT_EQ(RenderRun::peak(out), 0.0f);
    }

    Bank bank;
    auto r = hostInstance();
    // A block of no samples still takes the trigger; the hit then starts with the next block.
    juce::AudioBuffer<float> none(2, 0);
    juce::MidiBuffer midi;
    r->pendingTrigger.store(36);
    r->processBlock(none, midi);
    EXPECT_EQ(r->pendingTrigger.load(), -1);
    EXPECT_EQ(r->voicePosition, 0);
    auto fresh = hostInstance();
    EXPECT_TRUE(identical(RenderRun::run(*r, 2000, 500), RenderRun::run(*fresh, 2000, 500, {}, 36)));

    // A rate change between blocks resets the voice and renders at the new rate.
    RenderRun::run(*r, 1000, 500, { RenderRun::noteOn(0, 36, 127) });
    r->prepareToPlay(96000.0, 128);
    EXPECT_EQ(r->voicePosition, -1);
    EXPECT_EQ(r->publishedRate.load(), 96000.0);
    const auto after = RenderRun::run(*r, 9600, 128, { RenderRun::noteOn(0, 36, 127) });
    EXPECT_TRUE(RenderRun::clean(after));
    EXPECT_GT(RenderRun::peak(after), 0.1f);

    // Note-ons and controllers on every channel, and a flood of note-ons in one block.
    Events flood;
    juce::Random random(7);
    for (int i = 0; i < 2000; ++i)
        flood.push_back(RenderRun::noteOn(random.nextInt(4096), random.nextInt(128), 1 + random.nextInt(127),
                                          1 + random.nextInt(16)));
    for (int ch = 1; ch <= 16; ++ch)
        flood.push_back(RenderRun::controller(ch * 200, ch % 2 == 0 ? 120 : 123, ch));
    RenderRun::set(r->kickMorph.on, 1.0f);
    const auto flooded = RenderRun::run(*r, 8192, 4096, flood);
    EXPECT_TRUE(RenderRun::clean(flooded));
    EXPECT_LE(RenderRun::peak(flooded), 1.0f);
}
