// The reference worker: the WAV rules (a table of files the tests write), the result's buffers for 48 kHz,
// 44.1 kHz, short and long references, the kit cache across requests and notes, cancelling and destroying
// a running job, ties and repeatability on a fixture bank, and ranks over the factory bank: a render of
// kit k ranks kit k first, and in the top three in the forms users drop.
#include "analysis/ReferenceMatch.h"
#include "analysis/ReferenceGuard.h"
#include "analysis/ReferenceMatchCommand.h"
#include "core/Rudo.h"
#include "support/AnalysisSignals.h"
#include "support/FixtureBank.h"
#include "support/ReferenceWait.h"
#include "support/RenderRun.h"
#include "support/TestWav.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <thread>

namespace
{
constexpr double twoPi = 6.283185307179586476925286766559;

// A kick rendered as the worker renders kits: a worker processor with the top "Kit FX model", prepared
// at `rate` for one block of `seconds`, kit `kit` forced, the note posted.
juce::AudioBuffer<float> renderKit(int kit, int note, double rate = 48000.0, double seconds = 0.5)
{
    Rudo r(nullptr, true, false);
    // setValue() takes a normalised value, so 1.0 selects the top entry however many there are.
    static_cast<juce::AudioProcessorParameter*>(r.kitFxModel)->setValue(1.0f);
    // The block length given to prepareToPlay() is the whole render, so one processBlock() call
    // yields it all. The note has to be stored in `pendingTrigger` before that call, as no later
    // block would pick it up.
    const int n = (int) std::lround(rate * seconds);
    r.prepareToPlay(rate, n);
    r.forcedKit = kit;
    r.pendingTrigger.store(note);
    juce::AudioBuffer<float> out(2, n);
    juce::MidiBuffer midi;
    r.processBlock(out, midi);
    return out;
}

// The request is answered on another thread, so it is paired with a wait here. Tests that need to
// act while a job is still running call request() themselves instead.
std::shared_ptr<const ReferenceMatch::Result> matchOnce(ReferenceMatch& match, const juce::File& file, int note = 36)
{
    match.request(file, note);
    return waitForReference(match);
}

// A bank of `kits` decaying tones: kit k at 40 + 4k Hz with a decay of 60 + 7k ms; the first two kits
// identical when twins is set.
void addKits(FixtureBank& bank, int kits, bool twins = false)
{
    for (int k = 0; k < kits; ++k)
    {
        // With twins, kit 1 borrows shape 0 and the 44 Hz tone drops out, while kits from 2 on
        // keep their own. Kit 20, for example, is 120 Hz with a decay of 200 ms.
        const int shape = twins && k == 1 ? 0 : k;
        FixtureBank::LayerSpec layer;
        layer.frames = FixtureBank::kick(48000.0, 0.6, 40.0 + 4.0 * shape, 0.8f, 0.06 + 0.007 * shape);
        // Names count from 1 while kit indices count from 0. expectRanked() relies on this when it
        // expects clip i to be called "Kit i+1".
        bank.addKit({ "Test / Kit / " + juce::String(k + 1), { layer } });
    }
}

// Checks what an accepted reference must deliver: three lists, each covering the bank and sorted
// by its own score, with profiles and clips kept in bank order. A failed ASSERT here leaves only
// this helper, and the calling test carries on.
void expectRanked(const ReferenceMatch::Result& r, int kits)
{
    ASSERT_TRUE(r.message.isEmpty()) << r.message;
    ASSERT_EQ((int) r.bySound.size(), kits);
    ASSERT_EQ((int) r.byAttack.size(), kits);
    ASSERT_EQ((int) r.byBody.size(), kits);
    ASSERT_EQ((int) r.kitProfiles.size(), kits);
    ASSERT_EQ((int) r.kitClips.size(), kits);
    ASSERT_NE(r.referenceClip, nullptr);
    // Counts how often a kit turns up in `bySound`. With the size already equal to `kits`, a count
    // of one for each means none is missing or doubled.
    std::vector<int> seen((size_t) kits, 0);
    for (int i = 0; i < kits; ++i)
    {
        ++seen[(size_t) r.bySound[(size_t) i].kit];
        if (i > 0)
        {
            // Lower scores are better, and equal neighbours are allowed because twin kits tie.
            EXPECT_LE(r.bySound[(size_t) i - 1].sound, r.bySound[(size_t) i].sound);
            EXPECT_LE(r.byAttack[(size_t) i - 1].attack, r.byAttack[(size_t) i].attack);
            EXPECT_LE(r.byBody[(size_t) i - 1].body, r.byBody[(size_t) i].body);
        }
        ASSERT_NE(r.kitClips[(size_t) i], nullptr);
        // A clip holds 500 ms at 48 kHz. Its samples are interleaved stereo, so 24000 frames make
        // 48000 values.
        EXPECT_EQ(r.kitClips[(size_t) i]->frames, 24000);
        EXPECT_EQ(r.kitClips[(size_t) i]->name, "Kit " + juce::String(i + 1));
        EXPECT_EQ(r.kitClips[(size_t) i]->samples.size(), 48000u);
    }
    for (int count : seen)
        EXPECT_EQ(count, 1);
}

// The position counts from 0, so "in the top three" is a rank below 3. A kit that is not in the
// list gives -1.
int rankOf(const std::vector<ReferenceMatch::Candidate>& list, int kit)
{
    for (size_t i = 0; i < list.size(); ++i)
        if (list[i].kit == kit)
            return (int) i;
    return -1;
}

// GoogleTest builds a new fixture for each test, so tests do not share files. `folder` is
// initialised from `folderName` and has to be declared after it. The recursive delete runs in the
// destructor body, before the TemporaryFile member removes its own path, which by then is no
// longer a folder with files in it.
struct ReferenceWorker : ::testing::Test
{
    juce::TemporaryFile folderName;
    juce::File folder = folderName.getFile();
    ReferenceWorker() { folder.createDirectory(); }
    ~ReferenceWorker() override { folder.deleteRecursively(); }
    juce::File file(const juce::String& name) const { return folder.getChildFile(name); }
};
}

TEST_F(ReferenceWorker, ReadsTheWavFilesUsersDropAndRefusesTheRest)
{
    FixtureBank bank;
    addKits(bank, 3);
    // The bank is filled, written and put in use before a ReferenceMatch exists, as its worker
    // renders the kits of that bank. Locals are destroyed in reverse order, so the matcher
    // declared later is gone before `use` and `bank`.
    FixtureBank::Use use(bank.write());

    const float nan = std::numeric_limits<float>::quiet_NaN();
    const auto kick48 = AnalysisSignals::kick(24000, 100);
    // The buffer is taken by value, so the altered copy goes into the case and `kick48` stays
    // intact for the others.
    auto withSample = [](juce::AudioBuffer<float> b, int ch, int i, float v)
    {
        b.setSample(ch, i, v);
        return b;
    };
    juce::AudioBuffer<float> mono8k = AnalysisSignals::kick(8000, 0, 55.0);
    // The `true` keeps the existing samples while the second channel is dropped; without it the
    // contents would be unspecified.
    mono8k.setSize(1, 8000, true);
    juce::AudioBuffer<float> silence(2, 48000);
    silence.clear();
    // The frame is loud, so silence is not the reason for refusing it. ReferenceMatch::align()
    // itself accepts a single loud sample, which means this rule is applied elsewhere.
    juce::AudioBuffer<float> oneFrame(2, 1);
    oneFrame.setSample(0, 0, 0.5f);
    oneFrame.setSample(1, 0, 0.5f);
    // The kick begins at 240500, just past the 240000 samples that 5 s hold, so the part that
    // counts is silent.
    juce::AudioBuffer<float> late(2, 6 * 48000); // the kick starts after 5 s
    late.clear();
    for (int i = 0; i < 24000; ++i)
        late.setSample(0, 5 * 48000 + 500 + i, kick48.getSample(0, i));
    const auto six = AnalysisSignals::kick(6 * 48000, 48000);

    struct Case
    {
        const char* what;
        juce::AudioBuffer<float> audio;
        double rate;
        int bits;
        bool accepted;
    };
    // Limits are tested from both sides: 8000 Hz passes and 7999 does not, 384000 passes and
    // 384001 does not, a magnitude of 1024 passes and 1024.5 does not. NaN, infinity and values
    // beyond full scale need the 32-bit float files, since integer samples cannot hold them.
    std::vector<Case> cases;
    cases.push_back({ "8 kHz mono", mono8k, 8000.0, 16, true });
    cases.push_back({ "384 kHz", AnalysisSignals::kick(38400 * 2), 384000.0, 24, true });
    cases.push_back({ "7999 Hz", AnalysisSignals::kick(8000), 7999.0, 16, false });
    cases.push_back({ "384001 Hz", AnalysisSignals::kick(40000), 384001.0, 32, false });
    cases.push_back({ "a NaN", withSample(kick48, 1, 3000, nan), 48000.0, 32, false });
    cases.push_back(
        { "an infinity", withSample(kick48, 0, 3000, std::numeric_limits<float>::infinity()), 48000.0, 32, false });
    cases.push_back({ "a sample above 1024", withSample(kick48, 0, 20000, 1024.5f), 48000.0, 32, false });
    cases.push_back({ "a sample of 1024", withSample(kick48, 0, 20000, -1024.0f), 48000.0, 32, true });
    cases.push_back({ "silence", silence, 48000.0, 24, false });
    cases.push_back({ "one frame", oneFrame, 48000.0, 32, false });
    cases.push_back({ "a kick only after 5 s", late, 48000.0, 24, false });
    cases.push_back({ "6 s", six, 48000.0, 24, true });
    cases.push_back({ "24-bit 44.1 kHz", AnalysisSignals::kick(44100), 44100.0, 24, true });
    cases.push_back({ "16-bit 96 kHz", AnalysisSignals::kick(96000), 96000.0, 16, true });
    cases.push_back({ "float 48 kHz", kick48, 48000.0, 32, true });

    // One matcher serves all the cases, so the table also shows that a refused file does not
    // disturb the request after it.
    ReferenceMatch match;
    int n = 0;
    for (const Case& c : cases)
    {
        // A new file name per case lets the check on `result->file` tell this answer from an
        // earlier one.
        const juce::File wav = writeWav(file("case" + juce::String(n++) + ".wav"), c.audio, c.rate, c.bits);
        const auto result = matchOnce(match, wav);
        ASSERT_NE(result, nullptr) << c.what;
        EXPECT_EQ(result->file, wav) << c.what;
        EXPECT_EQ(result->note, 36) << c.what;
        if (c.accepted)
            expectRanked(*result, 3);
        else
        {
            // The text is spelled out here, so a change of wording has to be made in this test
            // too. The checks on unreadable files below compare with the constant instead.
            EXPECT_EQ(result->message, "Choose a non-silent WAV with a kick in the first 5 seconds.") << c.what;
            EXPECT_TRUE(result->bySound.empty() && result->byAttack.empty() && result->byBody.empty()) << c.what;
            EXPECT_TRUE(result->kitClips.empty()) << c.what;
            EXPECT_EQ(result->referenceClip, nullptr) << c.what;
        }
    }

    // Not a WAV, and no file at all.
    file("text.wav").replaceWithText("RIFF but not really a wave file");
    for (const juce::File& wav : { file("text.wav"), file("missing.wav") })
        EXPECT_EQ(matchOnce(match, wav)->message, ReferenceMatch::failureText);
}

TEST_F(ReferenceWorker, ReadConvertsToAnalysisRate)
{
    // The same buffers are passed to several reads, so what an earlier call left in them matters
    // to the later checks. The last three arguments of read() are optional, and later calls pass
    // null for outputs they do not want.
    juce::AudioBuffer<float> main, guard, raw;
    double gain = 0.0;

    // 8 kHz mono, 1 s: 48000 samples, both channels equal; a guard copy and its gain, no raw copy.
    juce::AudioBuffer<float> mono = AnalysisSignals::sine(8000, 200.0, 0.5f, 1.0f, 8000.0);
    mono.setSize(1, 8000, true);
    ASSERT_TRUE(ReferenceMatch::read(writeWav(file("mono.wav"), mono, 8000.0, 16), main, &guard, &gain, &raw));
    EXPECT_EQ(main.getNumChannels(), 2);
    EXPECT_EQ(main.getNumSamples(), 48000);
    for (int i = 0; i < 48000; i += 7)
        ASSERT_EQ(main.getSample(0, i), main.getSample(1, i));
    EXPECT_EQ(guard.getNumSamples(), 48000);
    EXPECT_EQ(raw.getNumSamples(), 0);
    EXPECT_NEAR(gain, 1.0, 0.01);
    EXPECT_NE(gain, 1.0);
    // The 32-tap conversion keeps a 200 Hz tone.
    double worst = 0.0;
    // The first and last 100 samples are skipped, as the conversion has no source on one side
    // there. The limit of 2e-3 leaves ample room for the 16-bit file, whose step is about 3e-5.
    for (int i = 100; i < 47900; ++i)
        worst = std::max(worst, std::abs(main.getSample(0, i) - 0.5 * std::sin(twoPi * 200.0 * i / 48000.0)));
    EXPECT_LT(worst, 2e-3);

    // 48 kHz, 6 s: only 5 s read; raw is an exact copy, no guard, the gain untouched.
    const auto six = AnalysisSignals::kick(6 * 48000, 1000);
    // The guard is emptied and the gain set to 7, a value no conversion here would give, so that a
    // 48 kHz read which touched either one would be noticed.
    guard.setSize(0, 0);
    gain = 7.0;
    ASSERT_TRUE(ReferenceMatch::read(writeWav(file("six.wav"), six, 48000.0), main, &guard, &gain, &raw));
    EXPECT_EQ(main.getNumSamples(), 240000);
    EXPECT_EQ(raw.getNumSamples(), 240000);
    EXPECT_EQ(guard.getNumSamples(), 0);
    EXPECT_EQ(gain, 7.0);
    for (int i = 0; i < 240000; i += 101)
    {
        ASSERT_EQ(main.getSample(1, i), six.getSample(1, i));
        ASSERT_EQ(raw.getSample(0, i), six.getSample(0, i));
    }

    // 384 kHz: an eighth of the frames; 44.1 kHz for 5 s or more: 5 s read, the guard capped at 240000.
    ASSERT_TRUE(ReferenceMatch::read(writeWav(file("384.wav"), AnalysisSignals::kick(38400), 384000.0, 24), main,
                                     nullptr, nullptr, nullptr));
    EXPECT_EQ(main.getNumSamples(), 4800);
    ASSERT_TRUE(ReferenceMatch::read(writeWav(file("441.wav"), AnalysisSignals::kick(6 * 44100), 44100.0, 24), main,
                                     &guard, &gain, nullptr));
    EXPECT_EQ(guard.getNumSamples(), 240000);
    // The guard length is exact, while the main conversion may differ by one sample: 5 s at 44.1
    // kHz is 220500 frames, which is 240000 at 48 kHz.
    EXPECT_NEAR(main.getNumSamples(), 240000, 1);
}

TEST_F(ReferenceWorker, ResultBuffersForShortAndLongReferences)
{
    FixtureBank bank;
    addKits(bank, 2);
    FixtureBank::Use use(bank.write());
    ReferenceMatch match;

    // 300 ms at 48 kHz after 0.1 s of silence: no guard, gain 1, nothing beyond 500 ms.
    juce::AudioBuffer<float> shortKick = AnalysisSignals::kick(4800 + 14400, 4800, 60.0, 0.5f);
    // The last 10 ms fade to zero, so the file does not end in a step. The fade also pulls the
    // measured end a little earlier, which the tolerance of 10 ms on the length allows for.
    shortKick.applyGainRamp(4800 + 14400 - 480, 480, 1.0f, 0.0f);
    auto r = matchOnce(match, writeWav(file("short.wav"), shortKick, 48000.0));
    expectRanked(*r, 2);
    EXPECT_NEAR(r->lengthMs, 300, 10);
    EXPECT_EQ(r->gain, 1.0);
    EXPECT_EQ(r->trimGuard.getNumSamples(), 0);
    EXPECT_EQ(r->aligned.getNumSamples(), 0);
    EXPECT_EQ(r->full.getNumSamples(), 0);
    EXPECT_EQ(r->referenceClip->frames, 24000);
    EXPECT_EQ(r->referenceClip->rate, 48000.0);
    EXPECT_EQ(r->referenceClip->name, "short.wav");
    // The 300 ms reference is padded to the 500 ms that kits are compared over, and its peak is
    // read from that same buffer, so the two values match exactly.
    ASSERT_EQ(r->trim.getNumSamples(), 24000);
    EXPECT_EQ(r->profile.peak, r->trim.getMagnitude(0, 24000));
    EXPECT_EQ(r->distance.envelope.size(), 50u);
    // The clip fades out over its last 96 frames.
    EXPECT_EQ(r->referenceClip->samples[2 * 23999], 0.0f);

    // A long kick at 44.1 kHz (decay 0.2 s, silent after 2.5 s of a 3 s file): guard copy, gain, the
    // aligned reference at its own level and the full copy to 96 samples after its -90 dB end.
    juce::AudioBuffer<float> longKick(2, 3 * 44100);
    longKick.clear();
    // 5 * 44100 / 2 is 110250 frames, or 2.5 s. The tone has passed -90 dB by then, so the end of
    // the full copy is set by the decay and not by this cut.
    for (int i = 0; i < 5 * 44100 / 2; ++i)
    {
        const double t = i / 44100.0;
        const float v = (float) (0.6 * std::exp(-t / 0.2) * std::sin(twoPi * 50.0 * t));
        longKick.setSample(0, i, v);
        longKick.setSample(1, i, 0.9f * v);
    }
    r = matchOnce(match, writeWav(file("long.wav"), longKick, 44100.0));
    expectRanked(*r, 2);
    // The envelope falls to 0.018 of its start, the fraction used for the onset below, after 0.2 *
    // ln(1 / 0.018), or about 0.80 s. The range is centred on that.
    EXPECT_GT(r->lengthMs, 700);
    EXPECT_LT(r->lengthMs, 900);
    EXPECT_NE(r->gain, 1.0);
    EXPECT_NEAR(r->gain, 1.0, 0.01);
    // The trimmed guard stays at 500 ms, while the aligned reference and its clip run for the
    // whole reported length, 48 samples to the millisecond.
    EXPECT_EQ(r->trimGuard.getNumSamples(), 24000);
    EXPECT_EQ(r->aligned.getNumSamples(), r->lengthMs * 48);
    EXPECT_EQ(r->referenceClip->frames, r->lengthMs * 48);

    juce::AudioBuffer<float> guard;
    // The guard conversion is repeated here from the source samples, which gives the expected
    // values for the result without reading them back from it.
    ReferenceGuard::convert(longKick, 2, 44100.0, guard);
    const float peak = guard.getMagnitude(0, guard.getNumSamples());
    EXPECT_FLOAT_EQ(r->aligned.getMagnitude(0, r->aligned.getNumSamples()), peak); // its own level
    int onset = 0;
    // This copy is not normalised, so the 0.018 threshold is multiplied by the peak. The start
    // then keeps up to 12 samples before the onset, as align() does.
    while (std::max(std::abs(guard.getSample(0, onset)), std::abs(guard.getSample(1, onset))) < 0.018f * peak)
        ++onset;
    const int from = std::max(onset, 12) - 12;

    // -90 dB of a 0.2 s decay: about 2.07 s after the onset; the last 96 samples lie below it.
    const int full = r->full.getNumSamples();
    // -90 dB is a factor of 3.1623e-5, and 0.2 * ln(1 / 3.1623e-5) is about 2.07 s.
    EXPECT_NEAR(full / 48000.0, 2.07, 0.05);
    const float floor = 3.1623e-5f * peak * (float) r->gain;
    EXPECT_LT(r->full.getMagnitude(full - 96, 96), floor);
    // Frame `full - 97` is the last one at or above the floor, in whichever channel is louder, and
    // exactly 96 frames follow it. The factor 0.999 absorbs rounding in the floor.
    EXPECT_GE(std::max(std::abs(r->full.getSample(0, full - 97)), std::abs(r->full.getSample(1, full - 97))),
              floor * 0.999f);
    // Exact equality shows that the full copy is the guard from the pre-roll on, multiplied by the
    // gain and not otherwise processed.
    for (int i = 0; i < 2000; i += 37)
        ASSERT_EQ(r->full.getSample(1, i), guard.getSample(1, from + i) * (float) r->gain) << i;
}

TEST_F(ReferenceWorker, KitCacheCancellingAndTies)
{
    constexpr int kits = 30;
    FixtureBank bank;
    addKits(bank, kits, true);
    FixtureBank::Use use(bank.write());

    // The references are rendered after the bank is put in use, because renderKit() picks its kit
    // by index from that bank.
    const juce::File twin = writeWav(file("twin.wav"), renderKit(0, 36), 48000.0);
    const juce::File other = writeWav(file("other.wav"), renderKit(20, 36), 48000.0);

    ReferenceMatch match;
    match.request(twin, 36);
    {
        // `done` is shared with the worker, so it is read under the lock. The braces end the hold
        // before the wait below, which needs the worker to be able to publish.
        const juce::ScopedLock hold(match.lock);
        EXPECT_EQ(match.done, nullptr); // the request returns before the job is done
    }
    auto first = waitForReference(match);
    expectRanked(*first, kits);
    // `progress` counts the kits rendered for the current request, so a first run over an empty
    // cache ends at the full 30.
    EXPECT_EQ(match.progress.load(), kits);

    // Kits 0 and 1 are twins: equal scores, kit order kept in every list.
    EXPECT_EQ(first->bySound[0].kit, 0);
    EXPECT_EQ(first->bySound[1].kit, 1);
    EXPECT_EQ(first->bySound[0].sound, first->bySound[1].sound);
    // The reference is a render of this very kit, made the way the worker makes its own, so the
    // distance is close to zero. A small limit is used because the file has also been aligned and
    // scaled.
    EXPECT_LT(first->bySound[0].sound, 1e-6);
    EXPECT_LT(rankOf(first->byAttack, 0), rankOf(first->byAttack, 1));
    EXPECT_LT(rankOf(first->byBody, 0), rankOf(first->byBody, 1));
    EXPECT_EQ(first->byBody[0].kit, 0);

    // The same note again: no kit is rendered (progress stays 0), the same kit data is shared.
    auto second = matchOnce(match, other);
    expectRanked(*second, kits);
    EXPECT_EQ(match.progress.load(), 0);
    // These are pointers, so equality means the very same clip object and not merely equal
    // samples.
    EXPECT_EQ(second->kitClips[5], first->kitClips[5]);
    EXPECT_EQ(second->bySound[0].kit, 20);

    // Another note starts over.
    auto third = matchOnce(match, other, 40);
    expectRanked(*third, kits);
    EXPECT_EQ(match.progress.load(), kits);
    // The cached kits belong to one note. Moving from 36 to 40 renders all 30 again, and `first`
    // still holds the clips of the old note for comparison.
    EXPECT_NE(third->kitClips[5], first->kitClips[5]);
    EXPECT_EQ(third->note, 40);

    // A new request cancels a running one: only the second is published, and it reuses the kits the
    // first finished.
    match.request(twin, 45);
    // Waiting for three kits makes sure the first job is running and has finished kits to pass on,
    // with most of the 30 still to go when the second request arrives.
    while (match.progress.load() < 3)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    match.request(other, 45);
    auto last = waitForReference(match);
    // Both requests ask for note 45, so only the file tells which of them was answered.
    EXPECT_EQ(last->file, other);
    EXPECT_EQ(last->note, 45);
    expectRanked(*last, kits);
    // A late result from the cancelled job would need a moment to appear, so the test pauses
    // before it looks. `hold` is declared after `match` and is therefore released before the
    // matcher is destroyed.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const juce::ScopedLock hold(match.lock);
    EXPECT_EQ(match.done, nullptr); // nothing else arrives
}

TEST_F(ReferenceWorker, RepeatableAndStopsPromptlyWhenDestroyed)
{
    constexpr int kits = 30;
    FixtureBank bank;
    addKits(bank, kits);
    FixtureBank::Use use(bank.write());
    const juce::File wav = writeWav(file("kick.wav"), AnalysisSignals::kick(30000, 300, 52.0), 48000.0, 24);

    using clock = std::chrono::steady_clock;
    std::shared_ptr<const ReferenceMatch::Result> runs[2];
    // Taking the faster run gives the tighter limit for the destruction check at the end, and one
    // slow run cannot loosen it.
    double wholeRun = 1e30; // seconds for the whole bank, the faster of the two runs
    for (auto& run : runs)
    {
        // A new matcher for each run starts without cached kits, so the second run computes
        // everything again instead of returning the first run's data. The results are held by
        // shared pointers and outlive it.
        ReferenceMatch match;
        const auto started = clock::now();
        run = matchOnce(match, wav);
        wholeRun = std::min(wholeRun, std::chrono::duration<double>(clock::now() - started).count());
        expectRanked(*run, kits);
    }
    for (int i = 0; i < kits; ++i)
    {
        // Scores are compared for exact equality: the same file and bank must give the same bits,
        // however the threads happen to be scheduled.
        const auto &a = runs[0]->bySound[(size_t) i], &b = runs[1]->bySound[(size_t) i];
        EXPECT_EQ(a.kit, b.kit);
        EXPECT_EQ(a.sound, b.sound);
        EXPECT_EQ(runs[0]->byAttack[(size_t) i].kit, runs[1]->byAttack[(size_t) i].kit);
        EXPECT_EQ(runs[0]->byAttack[(size_t) i].attack, runs[1]->byAttack[(size_t) i].attack);
        EXPECT_EQ(runs[0]->byBody[(size_t) i].body, runs[1]->byBody[(size_t) i].body);
        // The two matchers do not share clips, so the sample contents are compared here and not
        // the pointers.
        EXPECT_EQ(runs[0]->kitClips[(size_t) i]->samples, runs[1]->kitClips[(size_t) i]->samples);
    }

    // Destroyed mid-run: the job stops before its next kit, so destroying takes a small part of a whole
    // run (about one kit of thirty).
    auto match = std::make_unique<ReferenceMatch>();
    match->request(wav, 50);
    // Two finished kits show that the job is under way, so the destruction that follows is timed
    // in the middle of a run and not before its start.
    while (match->progress.load() < 2)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const auto started = clock::now();
    match.reset();
    // One kit is about 1/30 of a run and the limit is 1/4, roughly seven kits, which leaves slack
    // for a busy machine yet still fails if the job runs to its end.
    EXPECT_LT(std::chrono::duration<double>(clock::now() - started).count(), wholeRun / 4);
}

TEST_F(ReferenceWorker, RendersOfFactoryKitsRankThemselvesFirst)
{
    const juce::File factory = RenderRun::factoryBank();
    if (factory == juce::File())
        GTEST_SKIP() << "no factory bank in this build";
    FixtureBank::Use use(factory);
    // A temporary processor is built only to count the kits. It has to come after `use`, so that
    // it loads the factory bank.
    const int kits = (int) Rudo(nullptr, true, false).kits.size();
    ASSERT_GT(kits, 2);

    ReferenceMatch match;
    // With more than two kits, the first, middle and last are three different ones. The 44.1 kHz
    // renders also take the path through the rate conversion, which the 48 kHz ones do not.
    for (int kit : { 0, kits / 2, kits - 1 })
        for (double rate : { 48000.0, 44100.0 })
        {
            // The same file name is overwritten on each pass. That works because matchOnce() waits
            // for the answer before the next file is written.
            const juce::File wav = writeWav(file("kit.wav"), renderKit(kit, 36, rate), rate);
            const auto r = matchOnce(match, wav);
            expectRanked(*r, kits);
            EXPECT_EQ(r->bySound[0].kit, kit) << "kit " << kit << " at " << rate << " Hz";
        }
}

TEST_F(ReferenceWorker, ReferencesAsUsersDropThemRankTheirKitHigh)
{
    const juce::File factory = RenderRun::factoryBank();
    if (factory == juce::File())
        GTEST_SKIP() << "no factory bank in this build";
    FixtureBank::Use use(factory);
    const int kits = (int) Rudo(nullptr, true, false).kits.size();
    const int kit = kits / 3;

    const auto plain = renderKit(kit, 36, 48000.0, 1.0);
    // Four times the level, then limited to full scale, flattens the loud peaks as an overdriven
    // recording would.
    auto clipped = AnalysisSignals::scaled(plain, 4.0f);
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < clipped.getNumSamples(); ++i)
            clipped.setSample(ch, i, juce::jlimit(-1.0f, 1.0f, clipped.getSample(ch, i)));
    // 12000 samples are 250 ms of silence, which alignment has to remove before the kick can be
    // compared.
    juce::AudioBuffer<float> lead(2, 12000 + plain.getNumSamples());
    lead.clear();
    lead.copyFrom(0, 12000, plain, 0, 0, plain.getNumSamples());
    lead.copyFrom(1, 12000, plain, 1, 0, plain.getNumSamples());
    juce::AudioBuffer<float> followed(plain);
    // The second sound enters at sample 26000, later than the 24000 that are compared, so it
    // should not affect the ranking. It is added, not copied, so the tail of the kick stays
    // beneath it.
    const auto hat = AnalysisSignals::kick(48000 - 26000, 0, 3000.0, 0.3f, 9);
    followed.addFrom(0, 26000, hat, 0, 0, hat.getNumSamples());
    followed.addFrom(1, 26000, hat, 1, 0, hat.getNumSamples());
    juce::AudioBuffer<float> shortened(plain);
    // Cut to 300 ms, with the last 20 ms faded so that the cut does not add a click of its own.
    shortened.setSize(2, 14400, true);
    shortened.applyGainRamp(14400 - 960, 960, 1.0f, 0.0f);
    juce::AudioBuffer<float> mono(1, plain.getNumSamples());
    mono.clear();
    // Each channel goes in at half level, so the mono file is their average and cannot exceed the
    // louder of the two.
    mono.addFrom(0, 0, plain, 0, 0, plain.getNumSamples(), 0.5f);
    mono.addFrom(0, 0, plain, 1, 0, plain.getNumSamples(), 0.5f);

    struct Case
    {
        const char* what;
        juce::AudioBuffer<float> audio;
        double rate;
        int bits, note;
    };
    std::vector<Case> cases;
    cases.push_back({ "16-bit", plain, 48000.0, 16, 36 });
    cases.push_back({ "24-bit at -12 dB", AnalysisSignals::scaled(plain, 0.25f), 48000.0, 24, 36 });
    cases.push_back({ "clipped", clipped, 48000.0, 16, 36 });
    cases.push_back({ "silence before the kick", lead, 48000.0, 24, 36 });
    cases.push_back({ "followed by other sounds", followed, 48000.0, 24, 36 });
    cases.push_back({ "shorter than 500 ms", shortened, 48000.0, 24, 36 });
    cases.push_back({ "mono", mono, 48000.0, 16, 36 });
    cases.push_back({ "96 kHz", renderKit(kit, 36, 96000.0), 96000.0, 24, 36 });
    // The render and the request both use note 43, since a kit is compared as it sounds at the
    // requested note. The rows before it share note 36 and so can reuse the cached kits.
    cases.push_back({ "44.1 kHz at another note", renderKit(kit, 43, 44100.0), 44100.0, 16, 43 });

    ReferenceMatch match;
    int n = 0;
    for (const Case& c : cases)
    {
        const auto r =
            matchOnce(match, writeWav(file("ref" + juce::String(n++) + ".wav"), c.audio, c.rate, c.bits), c.note);
        expectRanked(*r, kits);
        // The top three are enough here, because clipping, mixing to mono or shortening really
        // changes the sound and a near neighbour may score better.
        EXPECT_LT(rankOf(r->bySound, kit), 3) << c.what;
    }

    // A synthesised kick in several forms finds the same closest kits.
    const auto synth = AnalysisSignals::kick(36000, 0, 48.0, 0.7f, 4);
    // No kit is the right answer for a synthesised kick, so the matcher's own first choice for the
    // plain form serves as the yardstick for the others.
    const int best = matchOnce(match, writeWav(file("synth.wav"), synth, 48000.0))->bySound[0].kit;
    // 36000 samples at 48 kHz last as long as 33075 at 44.1 kHz. Each output sample takes the
    // nearest source sample, with the index held at 35999 at most.
    juce::AudioBuffer<float> synth441(2, 33075);
    for (int i = 0; i < 33075; ++i)
        for (int ch = 0; ch < 2; ++ch)
            synth441.setSample(ch, i, synth.getSample(ch, std::min(35999, (int) std::lround(i * 48000.0 / 44100.0))));
    const auto forms = { writeWav(file("s1.wav"), AnalysisSignals::scaled(synth, 0.1f), 48000.0, 16),
                         writeWav(file("s2.wav"), synth441, 44100.0, 24) };
    for (const juce::File& wav : forms)
        EXPECT_LT(rankOf(matchOnce(match, wav)->bySound, best), 3) << wav.getFileName();
}

TEST_F(ReferenceWorker, CommandAnswersInJson)
{
    FixtureBank bank;
    addKits(bank, 4);
    FixtureBank::Use use(bank.write());
    const juce::File wav = writeWav(file("kit3.wav"), renderKit(2, 36), 48000.0);

    juce::String answer;
    // The lambda captures nothing, so it can be passed as a plain function pointer, and the string
    // to fill travels through `context`. It copies the text, so the answer does not depend on the
    // buffer it was called with.
    auto keep = [](const char* json, void* context)
    { *static_cast<juce::String*>(context) = juce::String::fromUTF8(json); };
    EXPECT_EQ(zozoReferenceMatch(wav.getFullPathName().toRawUTF8(), 36, keep, &answer), 0);
    const juce::var json = juce::JSON::parse(answer);
    ASSERT_TRUE(json.isObject()) << answer;
    EXPECT_EQ(json["message"].toString(), "");
    EXPECT_GE((int) json["ms"], 0);
    for (const char* list : { "sound", "attack", "body" })
    {
        ASSERT_EQ(json[list].size(), 4) << list;
        EXPECT_TRUE(json[list][0].hasProperty("score"));
    }
    // The command numbers kits from 1, so the kit at index 2 is reported as 3, in line with its
    // name in the bank.
    EXPECT_EQ((int) json["sound"][0]["kit"], 3);
    EXPECT_EQ(json["sound"][0]["name"].toString(), "Test / Kit / 3");

    // A refusal returns 1 but still delivers JSON, with the message set and empty lists, so a
    // caller can parse the answer in both cases.
    EXPECT_EQ(zozoReferenceMatch(file("missing.wav").getFullPathName().toRawUTF8(), 36, keep, &answer), 1);
    EXPECT_EQ(juce::JSON::parse(answer)["message"].toString(), ReferenceMatch::failureText);
    EXPECT_EQ(juce::JSON::parse(answer)["sound"].size(), 0);
}

// Requests from one thread while the worker runs, a result taken as the editor takes it, and the worker
// destroyed in the middle of a job (run again under ThreadSanitizer).
TEST(ReferenceMatchConcurrency, RequestsWhileTheWorkerRuns)
{
    FixtureBank bank;
    addKits(bank, 8);
    FixtureBank::Use use(bank.write());
    // This test does not use the fixture, so each temporary file removes itself when the test
    // ends. Being declared before the matchers, they are destroyed after them.
    juce::TemporaryFile a(".wav"), b(".wav");
    writeWav(a.getFile(), AnalysisSignals::kick(24000, 0, 50.0), 48000.0);
    writeWav(b.getFile(), AnalysisSignals::kick(24000, 0, 70.0), 44100.0, 16);

    ReferenceMatch match;
    for (int i = 0; i < 6; ++i)
    {
        // The six passes alternate two files and cycle through three notes, giving six different
        // pairs, so each request changes both file and note. The pauses grow from 0 to 15 ms and
        // let the next request arrive at different points of a running job.
        match.request(i % 2 == 0 ? a.getFile() : b.getFile(), 36 + i % 3);
        std::this_thread::sleep_for(std::chrono::milliseconds(3 * i));
        (void) match.progress.load();
    }
    match.request(b.getFile(), 38);
    const auto result = waitForReference(match);
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(result->file, b.getFile());
    EXPECT_EQ(result->note, 38);
    EXPECT_EQ(result->bySound.size(), 8u);

    auto other = std::make_unique<ReferenceMatch>();
    other->request(a.getFile(), 60);
    // One finished kit shows that the worker is busy, so reset() destroys it during a job and not
    // while it is idle. The first matcher is still alive at that point.
    while (other->progress.load() < 1)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    other.reset();
}
