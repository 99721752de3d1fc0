// Previews and bounces: the bounce-length table, the preview worker (coalesced requests, the bounce that is
// the 500 ms mix, another host rate, a muted layer, archive checks with and without a preview, values that
// do not fit), the archive check against WAVs these tests write, the layer alignment search, and WAV export.
#include "analysis/Preview.h"
#include "analysis/Bounce.h"
#include "analysis/ExportCommand.h"
#include "analysis/PreviewWorker.h"
#include "analysis/RoomMatch.h"
#include "core/Rudo.h"
#include "support/FixtureBank.h"
#include "support/RenderRun.h"
#include "support/TestWav.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <thread>

namespace
{
constexpr double twoPi = 6.283185307179586476925286766559;

Param* named(Rudo& r, const juce::String& id)
{
    for (auto* p : r.getParameters())
        if (auto* f = dynamic_cast<Param*>(p); f != nullptr && f->getParameterID() == id)
            return f;
    ADD_FAILURE() << "no parameter " << id;
    return nullptr;
}

ParamValues valuesOf(Rudo& r)
{
    ParamValues v;
    for (auto* p : r.getParameters())
        v.push_back(p->getValue());
    return v;
}

// A fixture bank: kit 1 a 300 ms kick; kit 2 a kick of two layers; kit 3 a 17 s tone.
struct Bank
{
    FixtureBank bank;
    std::unique_ptr<FixtureBank::Use> use;

    Bank()
    {
        FixtureBank::LayerSpec shortKick;
        shortKick.frames = FixtureBank::kick(48000.0, 0.3, 60.0, 0.8f, 0.05);
        bank.addKit({ "Test / Short / One", { shortKick } });
        FixtureBank::LayerSpec body, click;
        body.frames = FixtureBank::kick(48000.0, 0.45, 55.0, 0.8f, 0.1);
        click.frames = FixtureBank::kick(48000.0, 0.05, 2000.0, 0.5f, 0.01);
        bank.addKit({ "Test / Two / Layers", { body, click } });
        FixtureBank::LayerSpec tone;
        tone.frames = FixtureBank::kick(48000.0, 17.0, 50.0, 0.5f, 1000.0);
        bank.addKit({ "Test / Long / Tone", { tone } });
        use = std::make_unique<FixtureBank::Use>(bank.write());
    }
};

std::shared_ptr<Preview> waitFor(PreviewWorker& worker)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < until)
    {
        {
            const juce::ScopedLock hold(worker.lock);
            if (worker.done != nullptr)
                return std::move(worker.done);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ADD_FAILURE() << "no preview";
    return nullptr;
}

struct Folder
{
    juce::TemporaryFile name;
    juce::File dir = name.getFile();
    Folder() { dir.createDirectory(); }
    ~Folder() { dir.deleteRecursively(); }
};
}

TEST(Bounce, LengthTable)
{
    Bank bank;
    struct Case
    {
        const char* what;
        int kit;
        double rate;
        int synthMode;
        bool beat, fullTail;
        int length; // -1: ends at its last non-zero sample
    } cases[] = {
        { "300 ms kick, synth off", 1, 48000.0, 0, false, false, 24000 },
        { "300 ms kick at 44.1 kHz", 1, 44100.0, 0, false, false, 22050 },
        { "300 ms kick in Layer mode", 1, 48000.0, 3, false, false, 24000 },
        { "300 ms kick, Synth mode", 1, 48000.0, 1, false, false, -1 },
        { "beat sync of 60000 samples", 1, 48000.0, 0, true, false, 60000 },
        { "sounding after 16 s at 44.1 kHz", 3, 44100.0, 0, false, true, 705600 },
    };
    for (const Case& c : cases)
    {
        Rudo r(nullptr, false, false);
        r.prepareToPlay(c.rate, Bounce::blockSize);
        RenderRun::set(r.kit, (float) c.kit);
        RenderRun::set(r.generator.synthMode, (float) c.synthMode);
        RenderRun::set(r.fullTail, c.fullTail ? 1.0f : 0.0f);
        if (c.beat)
        {
            RenderRun::set(named(r, "Beat sync"), 1.0f);
            RenderRun::set(named(r, "Beat manual"), 1.0f);
            RenderRun::set(named(r, "Beat BPM"), 48.0f); // a half note of 1250 ms
        }
        Bounce b;
        b.rate = c.rate;
        ASSERT_TRUE(b.render(r, valuesOf(r), 36, 0.0)) << c.what;
        ASSERT_EQ(b.audio.getNumChannels(), 2) << c.what;
        const int n = b.audio.getNumSamples();
        if (c.length >= 0)
            EXPECT_EQ(n, c.length) << c.what;
        else
        {
            ASSERT_GT(n, 0) << c.what;
            EXPECT_TRUE(b.audio.getSample(0, n - 1) != 0.0f || b.audio.getSample(1, n - 1) != 0.0f) << c.what;
            EXPECT_LE(n, (int) (c.rate * 16));
        }
        EXPECT_GT(b.audio.getMagnitude(0, std::min(n, 4800)), 0.01f) << c.what;
        if (c.kit == 1 && c.synthMode == 0)
            EXPECT_EQ(b.audio.getMagnitude((int) (0.32 * c.rate), n - (int) (0.32 * c.rate)), 0.0f) << c.what;
    }

    // Values that do not fit this processor: no render, the bounce untouched.
    Rudo r(nullptr, false, false);
    r.prepareToPlay(48000.0, Bounce::blockSize);
    Bounce b;
    b.audio.setSize(2, 7);
    EXPECT_FALSE(b.render(r, ParamValues(584, 0.0f), 36, 0.0));
    EXPECT_FALSE(b.render(r, ParamValues(586, 0.0f), 36, 0.0));
    EXPECT_EQ(b.audio.getNumSamples(), 7);
}

TEST(PreviewWorker, CoalescesRequestsAndBouncesWhereNeeded)
{
    Bank bank;
    Rudo sound(nullptr, false, false);
    RenderRun::set(sound.kit, 2.0f);
    const ParamValues first = valuesOf(sound);
    RenderRun::set(named(sound, "L2 Mute"), 1.0f);
    const ParamValues second = valuesOf(sound);

    PreviewWorker worker;
    {
        // The worker cannot take a request while the lock is held: the second overwrites the first.
        const juce::ScopedLock hold(worker.lock);
        worker.request(first, 36, 0.0, sound.attackPool, 48000.0);
        worker.request(second, 40, 120.0, sound.attackPool, 48000.0);
    }
    auto p = waitFor(worker);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->params, second);
    EXPECT_EQ(p->note, 40);
    EXPECT_EQ(p->tempo, 120.0);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    {
        const juce::ScopedLock hold(worker.lock);
        EXPECT_EQ(worker.done, nullptr); // only one preview
    }

    // The 500 ms render stands for the bounce at 48 kHz.
    EXPECT_EQ(p->bounce.rate, 48000.0);
    ASSERT_EQ(p->bounce.audio.getNumSamples(), 24000);
    EXPECT_TRUE(identical(p->bounce.audio, p->mix));
    EXPECT_GT(p->mix.getMagnitude(0, 24000), 0.1f);

    // The muted second layer: a silent stem, no pitch, never playing; the first layer plays.
    EXPECT_EQ(p->layerStems.getMagnitude(2, 0, 24000) + p->layerStems.getMagnitude(3, 0, 24000), 0.0f);
    EXPECT_EQ(p->layerPitch[1].pitch, 0.0);
    EXPECT_EQ(p->layerPitch[1].confidence, 0.0);
    EXPECT_EQ(p->layerPositions.getMagnitude(1, 0, 24000), 1.0f);
    EXPECT_EQ(p->layerPositions.findMinMax(1, 0, 24000).getEnd(), -1.0f);
    EXPECT_GT(p->layerStems.getMagnitude(0, 0, 24000), 0.1f);
    EXPECT_GE(p->layerPositions.getSample(0, 100), 0.0f);
    EXPECT_GT(p->layerPositions.getSample(0, 200), p->layerPositions.getSample(0, 100));
    EXPECT_EQ(p->layerPositions.getSample(5, 100), -1.0f);
    // The output tap equals the mix without a morph companion, whose tap stays silent.
    EXPECT_TRUE(identical(p->ownOutput, p->mix));
    EXPECT_EQ(p->companionOutput.getMagnitude(0, 24000), 0.0f);

    // Another host rate: the preview at 48 kHz, the bounce at the host rate.
    worker.request(first, 36, 0.0, sound.attackPool, 44100.0);
    p = waitFor(worker);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->mix.getNumSamples(), 24000);
    EXPECT_EQ(p->bounce.rate, 44100.0);
    EXPECT_EQ(p->bounce.audio.getNumSamples(), 22050);

    // Values that do not fit: no preview.
    worker.request(ParamValues(100, 0.5f), 36, 0.0, sound.attackPool, 48000.0);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const juce::ScopedLock hold(worker.lock);
    EXPECT_EQ(worker.done, nullptr);
    EXPECT_TRUE(worker.params.empty());
}

TEST(PreviewWorker, AnswersArchiveChecks)
{
    Bank bank;
    Folder folder;
    Rudo sound(nullptr, false, false);
    RenderRun::set(sound.kit, 2.0f);
    const ParamValues values = valuesOf(sound);

    // The archived render: the sound at note 36 as a worker renders it, 500 ms at 48 kHz in float.
    juce::AudioBuffer<float> archived(2, 24000);
    {
        Rudo r(nullptr, false, false);
        r.prepareToPlay(48000.0, 24000);
        Bounce::apply(r, values);
        r.pendingTrigger.store(36);
        juce::MidiBuffer midi;
        r.processBlock(archived, midi);
    }
    juce::AudioBuffer<float> altered(archived);
    altered.setSample(1, 12345, altered.getSample(1, 12345) + 1e-6f);
    juce::AudioBuffer<float> mono(1, 24000);
    mono.copyFrom(0, 0, archived, 0, 0, 24000);
    juce::AudioBuffer<float> cut(archived);
    cut.setSize(2, 23999, true);

    struct Case
    {
        const char* what;
        juce::File file;
        ParamValues params;
        const char* message; // null: outcome 0 or 1
    };
    const Case cases[] = {
        // Both roundings place the room's inverse transform where it gives the same bits on this platform,
        // so a render of this build matches both.
        { "this build's render", writeWav(folder.dir.getChildFile("a.wav"), archived, 48000.0, 32), values,
          RoomMatch::bothText },
        { "one sample off", writeWav(folder.dir.getChildFile("b.wav"), altered, 48000.0, 32), values,
          RoomMatch::neitherText },
        { "24-bit", writeWav(folder.dir.getChildFile("c.wav"), archived, 48000.0, 24), values, RoomMatch::formatText },
        { "44.1 kHz", writeWav(folder.dir.getChildFile("d.wav"), archived, 44100.0, 32), values,
          RoomMatch::formatText },
        { "short", writeWav(folder.dir.getChildFile("e.wav"), cut, 48000.0, 32), values, RoomMatch::formatText },
        { "mono", writeWav(folder.dir.getChildFile("f.wav"), mono, 48000.0, 32), values, RoomMatch::formatText },
        { "missing", folder.dir.getChildFile("none.wav"), values, RoomMatch::formatText },
        { "wrong parameter count", folder.dir.getChildFile("a.wav"), ParamValues(values.begin(), values.end() - 1),
          RoomMatch::countText },
    };

    PreviewWorker worker;
    for (const Case& c : cases)
    {
        auto job = std::make_shared<RoomMatch>();
        job->file = c.file;
        job->params = c.params;
        worker.checkRoom(job, sound.attackPool);
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        std::shared_ptr<RoomMatch> answered;
        while (answered == nullptr && std::chrono::steady_clock::now() < until)
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            const juce::ScopedLock hold(worker.lock);
            answered = std::move(worker.roomDone);
        }
        ASSERT_EQ(answered, job) << c.what;
        EXPECT_EQ(job->message, c.message) << c.what;
        EXPECT_EQ(job->outcome.load(), -1) << c.what;
        const juce::ScopedLock hold(worker.lock);
        EXPECT_EQ(worker.done, nullptr) << c.what; // a check alone publishes no preview
    }

    // A single match sets the outcome and no message.
    struct Answer
    {
        bool factory, legacy;
        int outcome;
        const char* message;
    } answers[] = { { true, false, 0, "" },
                    { false, true, 1, "" },
                    { true, true, -1, RoomMatch::bothText },
                    { false, false, -1, RoomMatch::neitherText } };
    for (const Answer& a : answers)
    {
        RoomMatch job;
        job.answer(a.factory, a.legacy);
        EXPECT_EQ(job.outcome.load(), a.outcome);
        EXPECT_EQ(job.message, a.message);
    }
}

TEST(PreviewFind, AlignsALayerWithTheOthers)
{
    auto make = [](int delay, float sign)
    {
        auto p = std::make_unique<Preview>();
        p->layerStems.clear();
        for (int i = 0; i < Preview::length; ++i)
        {
            auto s = [](int t)
            {
                return t < 0 ? 0.0f
                             : (float) (std::exp(-t / 3000.0)
                                        * std::sin(twoPi * (60.0 + 2000.0 * std::exp(-t / 300.0)) * t / 48000.0));
            };
            for (int c = 0; c < 2; ++c)
            {
                p->layerStems.setSample(0 + c, i, 0.6f * s(i));         // layer 0
                p->layerStems.setSample(2 + c, i, 0.4f * s(i));         // layer 1: the same shape
                p->layerStems.setSample(6 + c, i, sign * s(i - delay)); // layer 3: delayed, maybe inverted
            }
        }
        return p;
    };

    auto delayed = make(20, 1.0f);
    Preview::Alignment a = delayed->find(3, 0, 0.0f, -1);
    EXPECT_TRUE(a.found);
    EXPECT_EQ(a.lag, -20);
    EXPECT_FALSE(a.invert);
    EXPECT_GT(a.after, 0.95);
    EXPECT_GT(a.after, a.before + 0.01);

    auto inverted = make(20, -1.0f);
    a = inverted->find(3, 0, 0.0f, -1);
    EXPECT_EQ(a.lag, -20);
    EXPECT_TRUE(a.invert);
    EXPECT_LT(a.before, 0.0);

    // Against one chosen layer, in the body and in-between modes.
    for (int mode : { 1, 2 })
    {
        a = delayed->find(3, mode, 0.0f, 1);
        EXPECT_EQ(a.lag, -20) << mode;
    }

    // The layer 60 samples early needs a lag of +60: not allowed at an offset of 499 ms.
    auto early = make(-60, 1.0f);
    EXPECT_EQ(early->find(3, 0, 0.0f, -1).lag, 60);
    a = early->find(3, 0, 499.0f, -1);
    EXPECT_LE(a.lag, 48);

    // Already in line: no improvement, the answer keeps everything.
    auto aligned = make(0, 1.0f);
    a = aligned->find(3, 0, 0.0f, -1);
    EXPECT_EQ(a.lag, 0);
    EXPECT_FALSE(a.invert);
    EXPECT_EQ(a.after, a.before);

    // Nothing to compare: the layer itself as the reference, a silent layer, a silent reference.
    EXPECT_FALSE(delayed->find(3, 0, 0.0f, 3).found);
    EXPECT_FALSE(delayed->find(5, 0, 0.0f, -1).found);
    EXPECT_FALSE(delayed->find(3, 0, 0.0f, 7).found);
}

TEST(BounceSave, WritesA24BitWavUnderATimedName)
{
    Folder folder;
    Bounce b;
    b.rate = 44100.0;
    b.audio.setSize(2, 22050);
    for (int i = 0; i < 22050; ++i)
    {
        b.audio.setSample(0, i, 0.5f * std::sin(0.01f * i));
        b.audio.setSample(1, i, -0.25f);
    }
    const juce::File exports = folder.dir.getChildFile("Exports/Deep");
    const juce::File first = b.save(exports, "Zozo - Kick: One/Two? - E1");
    ASSERT_TRUE(first.existsAsFile());
    EXPECT_EQ(first.getParentDirectory(), exports);
    const juce::String name = first.getFileNameWithoutExtension();
    EXPECT_TRUE(name.startsWith(juce::File::createLegalFileName("Zozo - Kick: One/Two? - E1") + " - ")) << name;
    const juce::String stamp = name.fromLastOccurrenceOf(" - ", false, false);
    EXPECT_EQ(stamp.length(), 15) << name;
    EXPECT_TRUE(stamp.substring(0, 8).containsOnly("0123456789") && stamp[8] == '-') << name;
    EXPECT_EQ(first.getFileExtension(), ".wav");

    std::unique_ptr<juce::AudioFormatReader> reader(
        juce::WavAudioFormat().createReaderFor(first.createInputStream().release(), true));
    ASSERT_NE(reader, nullptr);
    EXPECT_EQ(reader->sampleRate, 44100.0);
    EXPECT_EQ(reader->numChannels, 2u);
    EXPECT_EQ(reader->bitsPerSample, 24u);
    EXPECT_FALSE(reader->usesFloatingPointData);
    EXPECT_EQ(reader->lengthInSamples, 22050);
    juce::AudioBuffer<float> back(2, 22050);
    reader->read(&back, 0, 22050, 0, true, true);
    EXPECT_NEAR(back.getSample(0, 500), b.audio.getSample(0, 500), 1e-6);
    EXPECT_NEAR(back.getSample(1, 500), -0.25f, 1e-6);

    // Again within the same second: a numbered name, the first file kept.
    const juce::File second = b.save(exports, "Zozo - Kick: One/Two? - E1");
    ASSERT_TRUE(second.existsAsFile());
    if (second.getFileNameWithoutExtension().contains(stamp))
        EXPECT_TRUE(second.getFileName().contains("(2)")) << second.getFileName();
    EXPECT_NE(second, first);
    EXPECT_TRUE(first.existsAsFile());

    // A long title is cut to 100 characters before the time stamp.
    const juce::String longTitle = juce::String::repeatedString("x", 150);
    const juce::File cutName = b.save(exports, longTitle);
    EXPECT_TRUE(cutName.getFileName().startsWith(juce::String::repeatedString("x", 100) + " - "))
        << cutName.getFileName();
}

TEST(BounceSave, FailedWritesLeaveNothingBehind)
{
    Folder folder;
    Bounce b;
    b.audio.setSize(2, 4800);
    b.audio.clear();
    b.audio.setSample(0, 10, 0.5f);
    const juce::File earlier = folder.dir.getChildFile("earlier.wav");
    ASSERT_TRUE(earlier.replaceWithText("keep me"));

    // A stream that accepts the header and then fails, like a full disk.
    struct Failing : juce::OutputStream
    {
        juce::int64 written = 0;
        void flush() override {}
        bool setPosition(juce::int64) override { return true; }
        juce::int64 getPosition() override { return written; }
        bool write(const void*, size_t bytes) override
        {
            if (written + (juce::int64) bytes > 1000)
                return false;
            written += (juce::int64) bytes;
            return true;
        }
    };
    auto failing = [](const juce::File& file) -> std::unique_ptr<juce::OutputStream>
    {
        file.create(); // as a file stream would have
        return std::make_unique<Failing>();
    };
    EXPECT_EQ(b.save(folder.dir, "Zozo - Full", failing), juce::File());
    auto noStream = [](const juce::File&) -> std::unique_ptr<juce::OutputStream> { return nullptr; };
    EXPECT_EQ(b.save(folder.dir, "Zozo - No stream", noStream), juce::File());

    // A folder that cannot be made (its parent is a file) and an empty bounce.
    EXPECT_EQ(b.save(earlier.getChildFile("sub"), "Zozo - Nowhere"), juce::File());
    EXPECT_EQ(Bounce().save(folder.dir, "Zozo - Empty"), juce::File());

    juce::Array<juce::File> left = folder.dir.findChildFiles(juce::File::findFilesAndDirectories, true, "*");
    ASSERT_EQ(left.size(), 1) << left[left.size() - 1].getFullPathName();
    EXPECT_EQ(earlier.loadFileAsString(), "keep me");
}

// Requests and archive checks from one thread while the worker renders, previews taken as the editor's
// timer takes them, and the worker destroyed with work pending (run again under ThreadSanitizer).
TEST(PreviewWorkerConcurrency, RequestsWhileTheWorkerRenders)
{
    Bank bank;
    Rudo sound(nullptr, false, false);
    RenderRun::set(sound.kit, 2.0f);
    const ParamValues values = valuesOf(sound);
    {
        PreviewWorker worker;
        for (int i = 0; i < 20; ++i)
        {
            worker.request(values, 36 + i % 4, 0.0, sound.attackPool, i % 5 == 0 ? 44100.0 : 48000.0);
            if (i % 7 == 0)
            {
                auto job = std::make_shared<RoomMatch>();
                job->file = juce::File("/nonexistent/archive.wav");
                worker.checkRoom(job, sound.attackPool);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            const juce::ScopedLock hold(worker.lock);
            if (worker.done != nullptr)
            {
                EXPECT_EQ(worker.done->params, values);
                worker.done.reset();
            }
            worker.roomDone.reset();
        }
        worker.request(values, 50, 0.0, sound.attackPool, 48000.0);
    }
}

// The export entry a command-line program calls refuses values and rates it cannot render, says so, and
// writes nothing.
TEST(ExportCommand, RefusesValuesAndRatesOutOfRange)
{
    Rudo sound(nullptr, true, false);
    const ParamValues good = valuesOf(sound);
    const Folder folder;
    ASSERT_TRUE(folder.dir.isDirectory());

    struct Case
    {
        const char* name;
        int index;
        float value;
        double rate;
    };
    const Case cases[] { { "NaN value", 3, std::nanf(""), 48000.0 },
                         { "value above 1", 0, 1.5f, 48000.0 },
                         { "negative value", (int) good.size() - 1, -0.25f, 48000.0 },
                         { "rate 0", 0, good[0], 0.0 },
                         { "NaN rate", 0, good[0], std::nan("") },
                         { "rate above 384 kHz", 0, good[0], 1.0e12 } };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        ParamValues values = good;
        values[(size_t) c.index] = c.value;
        juce::String json;
        const int answer = zozoExportSound(
            values.data(), (int) values.size(), 36, c.rate, folder.dir.getFullPathName().toRawUTF8(),
            [](const char* text, void* context)
            { *static_cast<juce::String*>(context) = juce::String::fromUTF8(text); },
            &json);
        EXPECT_EQ(answer, 1);
        EXPECT_EQ(juce::JSON::parse(json)["message"].toString(), "The sound's values, note or rate are out of range.");
        EXPECT_EQ(folder.dir.getNumberOfChildFiles(juce::File::findFiles), 0);
    }
}
