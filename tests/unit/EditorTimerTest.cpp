// The editor's timer: preview requests and adoption, pad-set sync in both directions, and the collection
// of the reference-match, fit and archive-check results.
#include "support/PoolFixtures.h"
#include "support/ScreenFixture.h"

using zazodur::Screen;

namespace
{
const ParamValues marker { 0.25f };

// Leaves a marker in the preview worker's pending request: a request from the screen replaces it (and
// the worker may then take it), while the worker, idle with nothing asked, leaves it where it is.
void markPending(Screen& s)
{
    const juce::ScopedLock hold(s.previewWorker.lock);
    s.previewWorker.params = marker;
}

bool requestSent(Screen& s)
{
    const juce::ScopedLock hold(s.previewWorker.lock);
    return s.previewWorker.params != marker;
}

std::shared_ptr<Preview> previewFor(const Screen& s)
{
    auto p = std::make_shared<Preview>();
    p->params = s.requested;
    p->note = s.requestedNote;
    p->tempo = s.requestedTempo;
    p->bounce.rate = s.requestedRate;
    return p;
}

void publish(Screen& s, std::shared_ptr<Preview> p)
{
    const juce::ScopedLock hold(s.previewWorker.lock);
    s.previewWorker.done = std::move(p);
}

// A reference result over the fixture bank's kits, ranked in kit order, without buffers.
std::shared_ptr<ReferenceMatch::Result> rankedResult(int kits, int note)
{
    auto r = std::make_shared<ReferenceMatch::Result>();
    r->file = juce::File("/nonexistent/reference.wav");
    r->note = note;
    for (int k = 0; k < kits; ++k)
    {
        const ReferenceMatch::Candidate c { k, 0.1 * (k + 1), 0.2 * (k + 1), 0.3 * (k + 1) };
        r->bySound.push_back(c);
        r->byAttack.push_back(c);
        r->byBody.push_back(c);
    }
    return r;
}

void publishFit(Screen& s, std::shared_ptr<const AutoFit::Result> r)
{
    const juce::ScopedLock hold(s.autoFit.lock);
    s.autoFit.done = std::move(r);
}
}

TEST_F(ScreenFixture, APreviewIsRequestedExactlyWhenTheSoundNoteTempoOrRateChanged)
{
    Screen s(processor);
    ASSERT_TRUE(waitForCurrentPreview(s));
    struct Case
    {
        const char* what;
        std::function<void()> change;
        bool request;
    };
    const Case cases[] {
        { "nothing", [] {}, false },
        { "a parameter", [&] { zazodur::put(processor.output, -8.0f); }, true },
        { "the note", [&] { s.note = 40; }, true },
        { "the tempo", [&] { processor.motion.hostTempo.store(120.0004); }, true },
        { "the tempo below a thousandth", [&] { processor.motion.hostTempo.store(120.0003); }, false },
        { "the tempo by a thousandth", [&] { processor.motion.hostTempo.store(120.0006); }, true },
        { "the rate", [&] { processor.publishedRate.store(44100.0); }, true },
        { "nothing again", [] {}, false },
    };
    for (const auto& c : cases)
    {
        markPending(s);
        c.change();
        s.timerCallback();
        EXPECT_EQ(requestSent(s), c.request) << c.what;
        ASSERT_TRUE(waitForCurrentPreview(s)) << c.what;
    }
    EXPECT_EQ(s.requestedNote, 40);
    EXPECT_DOUBLE_EQ(s.requestedTempo, 120.001);
    EXPECT_EQ(s.requestedRate, 44100.0);
    EXPECT_EQ(s.preview->note, 40);
    EXPECT_DOUBLE_EQ(s.preview->tempo, 120.001);
    EXPECT_EQ(s.preview->bounce.rate, 44100.0);
}

TEST_F(ScreenFixture, AFinishedPreviewIsAdoptedOnlyWhenItMatchesTheCurrentInputs)
{
    Screen s(processor);
    ASSERT_TRUE(waitForCurrentPreview(s));
    const auto shown = s.preview;
    struct Case
    {
        const char* what;
        std::function<void(Preview&)> spoil;
    };
    const Case mismatches[] {
        { "values", [](Preview& p) { p.params[5] = p.params[5] > 0.5f ? 0.0f : 1.0f; } },
        { "a NaN value", [](Preview& p) { p.params[5] = std::numeric_limits<float>::quiet_NaN(); } },
        { "fewer values", [](Preview& p) { p.params.pop_back(); } },
        { "note", [](Preview& p) { p.note += 1; } },
        { "tempo", [](Preview& p) { p.tempo += 0.001; } },
        { "rate", [](Preview& p) { p.bounce.rate = 96000.0; } },
    };
    for (const auto& m : mismatches)
    {
        auto p = previewFor(s);
        m.spoil(*p);
        publish(s, p);
        s.timerCallback();
        EXPECT_EQ(s.preview, shown) << m.what;
        const juce::ScopedLock hold(s.previewWorker.lock);
        EXPECT_EQ(s.previewWorker.done, nullptr) << m.what; // taken and dropped
    }
    auto match = previewFor(s);
    publish(s, match);
    s.timerCallback();
    EXPECT_EQ(s.preview, match);
}

TEST_F(ScreenFixture, APadSetEditReachesTheProcessorAndAStateSavedRightAfterHoldsIt)
{
    Screen s(processor);
    HostSpy spy;
    processor.addListener(&spy);
    s.variants.base = s.capture();
    for (auto& pad : s.variants.pads)
        pad = s.variants.base;
    // A pad set is saved with its variable parameters: here layer 1's gain, varied on pad 7.
    Param* gain = processor.layerParams[0].gainDb;
    s.variants.variables.push_back({ gain, 0 });
    s.variants.pads[6][(size_t) gain->getParameterIndex()] = gain->convertTo0to1(-6.0f);
    s.variants.activePad = 6;
    s.variants.pinMask = 0x5;
    const int versionBefore = processor.setVersion.load();
    s.commitSet();
    processor.removeListener(&spy);
    EXPECT_EQ(processor.setVersion.load(), versionBefore + 1);
    EXPECT_EQ(s.variantsVersion, processor.setVersion.load());
    EXPECT_EQ(spy.stateChanges, 1); // the host is told the project changed
    EXPECT_EQ(processor.copySet().activePad, 6);

    // The editor does not pull its own push back.
    const auto shared = s.snapshot().set;
    s.timerCallback();
    EXPECT_EQ(s.sharedSet, shared);

    juce::MemoryBlock state;
    processor.getStateInformation(state);
    Rudo other(nullptr, false, false);
    other.setStateInformation(state.getData(), (int) state.getSize());
    const VariantSet restored = other.copySet();
    EXPECT_EQ(restored.activePad, 6);
    EXPECT_EQ(restored.pinMask, 0x5);
    EXPECT_EQ(restored.base, s.variants.base);
    EXPECT_EQ(restored.pads[6], s.variants.pads[6]);
}

TEST_F(ScreenFixture, AStateRestoredByTheHostWhileTheEditorIsOpenAppearsInTheEditor)
{
    ParamValues base;
    const juce::MemoryBlock state = stateWithPads(3.0f, -20.0f, 11, &base);

    Screen s(processor);
    ASSERT_TRUE(waitForCurrentPreview(s));
    s.layerView = true;
    const auto sharedBefore = s.snapshot().set;
    processor.setStateInformation(state.getData(), (int) state.getSize());
    markPending(s);
    s.timerCallback();
    EXPECT_EQ(s.variants.activePad, 11);
    EXPECT_EQ(s.variants.base, base);
    EXPECT_EQ(s.variantsVersion, processor.setVersion.load());
    EXPECT_NE(s.snapshot().set, sharedBefore); // a new shared copy for the snapshots that follow
    EXPECT_EQ(s.kitKey->shownCaption(), "Electronic / Hard / Round     v");
    EXPECT_TRUE(requestSent(s)); // a preview of the restored sound
    EXPECT_FALSE(s.layerView);   // the kit changed
    EXPECT_EQ(s.requested, s.capture());
    EXPECT_EQ(s.requested[(size_t) processor.output->getParameterIndex()], processor.output->convertTo0to1(-20.0f));
}

TEST_F(ScreenFixture, TheTimerCollectsAMatchKeepsItWhileCurrentAndRestartsItForANewNote)
{
    Screen s(processor);
    s.page(6);
    s.matchPending = true;
    {
        const juce::ScopedLock hold(s.referenceMatch.lock);
        auto refused = rankedResult(0, 36);
        refused->message = "Choose a non-silent WAV with a kick in the first 5 seconds.";
        s.referenceMatch.done = refused;
    }
    s.timerCallback();
    EXPECT_FALSE(s.matchPending);
    EXPECT_EQ(s.match, nullptr);
    EXPECT_EQ(s.status, "Choose a non-silent WAV with a kick in the first 5 seconds.");

    s.matchPending = true;
    auto ranked = rankedResult(6, 36);
    {
        const juce::ScopedLock hold(s.referenceMatch.lock);
        s.referenceMatch.done = ranked;
    }
    s.fitMask = 0; // no fit for this test
    s.timerCallback();
    EXPECT_EQ(s.match, ranked);
    EXPECT_EQ(s.status,
              "Ranked by sound. Rows audition at matched peak. Load replaces edits on this side. Undo restores them.");

    // Another note while the page shows the result sends the same WAV again.
    s.note = 38;
    s.timerCallback();
    EXPECT_TRUE(s.matchPending);
    EXPECT_EQ(s.match, nullptr);
    EXPECT_EQ(s.status, "Analysing the WAV and rendering the library in the background.");
    {
        const juce::ScopedLock hold(s.referenceMatch.lock);
        EXPECT_EQ(s.referenceMatch.file, ranked->file);
        EXPECT_EQ(s.referenceMatch.note, 38);
    }
}

TEST_F(ScreenFixture, TheFitOfTheSelectedRowIsRequestedCollectedAndKeptWhileCurrent)
{
    Screen s(processor);
    s.page(6);
    s.match = rankedResult(6, 36); // no kit profiles: the worker takes each job and publishes nothing
    s.matchRow = 2;
    s.timerCallback();
    EXPECT_TRUE(s.fitRunning);
    EXPECT_EQ(s.fitKit, 2);
    EXPECT_EQ(s.fitRequestMask, AutoFit::allGroups);
    EXPECT_EQ(s.fitLevel, -9.0f);
    const int serial = s.autoFit.serial.load();
    s.timerCallback(); // nothing changed: no new request
    EXPECT_EQ(s.autoFit.serial.load(), serial);

    const int parameters = processor.getParameters().size();
    auto result = std::make_shared<AutoFit::Result>();
    result->candidate = 2;
    result->mask = AutoFit::allGroups;
    result->values.assign((size_t) parameters, 0.0f);
    result->model = std::make_shared<PhaseModel>(pools::partialModel());
    publishFit(s, result);
    s.timerCallback();
    EXPECT_FALSE(s.fitRunning);
    ASSERT_NE(s.fitResult, nullptr);
    EXPECT_TRUE(s.fitCurrent());
    // The model went into the phase bank and the kept values name its slot.
    const int slot = processor.attackPool->phasePool.add(*result->model, 0);
    EXPECT_GT(slot, 0);
    Param* model = processor.phaseVoice.model;
    EXPECT_EQ(s.fitResult->values[(size_t) model->getParameterIndex()], model->convertTo0to1((float) slot));

    // "Output" moved: the result is no longer current, and the next tick asks again at the new level.
    zazodur::put(processor.output, -6.0f);
    EXPECT_FALSE(s.fitCurrent());
    s.timerCallback();
    EXPECT_TRUE(s.fitRunning);
    EXPECT_EQ(s.fitResult, nullptr);
    EXPECT_EQ(s.fitLevel, -6.0f);

    // A result without a value for every parameter is not kept.
    auto empty = std::make_shared<AutoFit::Result>();
    empty->candidate = 2;
    publishFit(s, empty);
    s.timerCallback();
    EXPECT_FALSE(s.fitRunning);
    EXPECT_TRUE(s.fitUnusable);
    EXPECT_EQ(s.fitResult, nullptr);

    // Leaving the page cancels a running fit.
    s.matchRow = 3;
    s.timerCallback();
    EXPECT_TRUE(s.fitRunning);
    s.page(0);
    s.timerCallback();
    EXPECT_FALSE(s.fitRunning);
    EXPECT_EQ(s.fitKit, -1);
}

TEST_F(ScreenFixture, TheArchiveCheckIsCollectedOnlyForTheSoundItWasMadeFor)
{
    Screen s(processor);
    auto collect = [&]
    {
        for (int i = 0; i < 2000 && s.roomCheck != nullptr; ++i)
        {
            juce::Thread::sleep(5);
            s.timerCallback();
        }
    };
    const juce::File notAWav = juce::File::createTempFile(".wav");
    ASSERT_TRUE(notAWav.replaceWithText("not audio"));
    s.checkRoom(notAWav);
    EXPECT_EQ(s.status, "Comparing both Zozo 2.0 renders...");
    collect();
    EXPECT_EQ(s.status, RoomMatch::formatText);

    s.checkRoom(notAWav);
    zazodur::put(processor.output, -7.0f); // the sound changes while the worker runs
    collect();
    EXPECT_EQ(s.status, "Sound changed. Run the archive check again.");
    notAWav.deleteFile();

    // An exact match for the sound as it stands selects that version as one undo step; the answer to a
    // forgotten check is dropped and the check in flight stays pending.
    auto answer = [&](int outcome)
    {
        auto check = std::make_shared<RoomMatch>();
        check->params = s.capture();
        check->note = s.note;
        check->tempo = processor.motion.hostTempo.load();
        check->outcome.store(outcome);
        return check;
    };
    s.roomCheck = answer(1);
    {
        const juce::ScopedLock hold(s.previewWorker.lock);
        s.previewWorker.roomDone = answer(1);
    }
    s.status = "pending";
    s.timerCallback();
    EXPECT_NE(s.roomCheck, nullptr);
    EXPECT_EQ(s.status, "pending");
    {
        const juce::ScopedLock hold(s.previewWorker.lock);
        s.previewWorker.roomDone = s.roomCheck;
    }
    const size_t undos = s.undo.size();
    s.timerCallback();
    EXPECT_EQ(s.roomCheck, nullptr);
    EXPECT_EQ(processor.legacyRoomRounding->get(), 1.0f);
    EXPECT_EQ(s.undo.size(), undos + 1);
    EXPECT_EQ(s.status, "Exact match   /   Zozo 2.0 Auto Fit   /   Save to keep it.");

    // The missing-render-tag notice shows once per raise.
    processor.missingRenderTag.store(true);
    s.timerCallback();
    EXPECT_EQ(s.status, "Zozo 2.0 has no render tag. Favorites > Zozo 2.0 can check an archived WAV.");
    s.status = {};
    s.timerCallback();
    EXPECT_EQ(s.status, "");
}

TEST_F(ScreenFixture, ChoosingTheRenderVersionWritesOnlyAChange)
{
    Screen s(processor);
    Param* rounding = processor.legacyRoomRounding;
    struct Case
    {
        bool autoFit;
        float value;
        size_t undos;
        const char* status;
    };
    const Case cases[] {
        { false, 0.0f, 0, "Factory version selected. Save to keep this version." },
        { true, 1.0f, 1, "Zozo 2.0 Auto Fit selected. Save to keep this version." },
        { true, 1.0f, 1, "Zozo 2.0 Auto Fit selected. Save to keep this version." },
        { false, 0.0f, 2, "Factory version selected. Save to keep this version." },
    };
    for (const auto& c : cases)
    {
        processor.missingRenderTag.store(true);
        s.setRoomMode(c.autoFit);
        EXPECT_EQ(rounding->get(), c.value);
        EXPECT_EQ(s.undo.size(), c.undos);
        EXPECT_EQ(s.status, c.status);
        EXPECT_FALSE(processor.missingRenderTag.load());
    }
}
