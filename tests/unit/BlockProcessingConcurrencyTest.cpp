// The audio thread and the editor meet only through atomics: posted triggers, the three audition records
// handed over by index, the published tempo and rate. Run under ThreadSanitizer too.
#include "core/Rudo.h"
#include "tests/support/FixtureBank.h"
#include "tests/support/RenderRun.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>

namespace
{
// A processor on a bank of one kit with one kick layer, prepared at 48 kHz for the given block size.
struct OneKickProcessor
{
    explicit OneKickProcessor(int blockSize) { r.prepareToPlay(48000.0, blockSize); }

    static FixtureBank& withOneKick(FixtureBank& bank)
    {
        FixtureBank::LayerSpec layer;
        layer.frames = FixtureBank::kick(48000.0, 0.3);
        bank.addKit({ "Test / Kit", { layer } });
        return bank;
    }

    FixtureBank bank;
    FixtureBank::Use use { withOneKick(bank).write() };
    Rudo r { nullptr, false, false };
};
}

TEST(BlockProcessingConcurrency, EditorPostsWhileTheAudioThreadPlays)
{
    OneKickProcessor processor(256);
    Rudo& r = processor.r;

    std::atomic<bool> done { false };
    std::atomic<int> torn { 0 }, auditioned { 0 };

    std::thread audio(
        [&]
        {
            juce::AudioBuffer<float> buffer(2, 256);
            juce::MidiBuffer midi;
            while (!done.load())
            {
                r.processBlock(buffer, midi);
                // The record the audio thread holds is whole: each post fills one with a single value.
                if (const ReferencePlayback* p = r.playing)
                {
                    auditioned.fetch_add(1);
                    for (float v : p->samples)
                        if (v != p->samples.front())
                        {
                            torn.fetch_add(1);
                            break;
                        }
                }
                for (int i = 0; i < 256; ++i)
                    if (!std::isfinite(buffer.getSample(0, i)))
                        torn.fetch_add(1);
            }
        });

    // The editor's side, on this thread.
    for (int post = 0; post < 300; ++post)
    {
        ReferencePlayback& record = r.referencePlayback[r.playbackSlot];
        record.frames = 2000 + post;
        record.rate = post % 2 == 0 ? 48000.0 : 44100.0;
        record.samples.assign((size_t) record.frames * 2, 0.001f * (float) (post % 500));
        r.playbackRequest.post(r.playbackSlot);
        if (post % 7 == 0)
            r.pendingTrigger.store(36);
        (void) r.motion.hostTempo.load();
        (void) r.publishedRate.load();
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    done.store(true);
    audio.join();
    EXPECT_EQ(torn.load(), 0);
    EXPECT_GT(auditioned.load(), 0);
    const int held[3] { r.playbackSlot, r.playbackRequest.slot(), r.playingSlot };
    EXPECT_EQ((1 << held[0]) | (1 << held[1]) | (1 << held[2]), 7);
}

// The host's automation and the editor set the same parameters at once while the audio thread plays and
// reads them from the value table: once both stop, every table slot holds its parameter's last value.
TEST(BlockProcessingConcurrency, TheValueTableEndsAsTheLastValueSet)
{
    OneKickProcessor processor(64);
    Rudo& r = processor.r;
    Param* const shared[] { r.output, r.layerParams[0].gainDb, r.layerParams[0].tuneSt, r.driveLab.slots[0].drive };

    std::atomic<bool> done { false };
    std::thread audio(
        [&]
        {
            juce::AudioBuffer<float> buffer(2, 64);
            juce::MidiBuffer midi;
            for (int b = 0; !done.load(); ++b)
            {
                if (b % 50 == 0)
                    r.pendingTrigger.store(36);
                r.processBlock(buffer, midi);
            }
        });
    auto setter = [&](float from)
    {
        for (int round = 0; round < 20000; ++round)
            for (Param* p : shared)
                static_cast<juce::AudioProcessorParameter*>(p)->setValue(
                    std::fmod(from + 0.0137f * (float) round, 1.0f));
    };
    std::thread host(setter, 0.1f);
    setter(0.6f);
    host.join();
    done.store(true);
    audio.join();
    for (Param* p : shared)
        EXPECT_EQ(r.plainValues[p->getParameterIndex()].load(), p->get()) << p->getParameterID();
}
