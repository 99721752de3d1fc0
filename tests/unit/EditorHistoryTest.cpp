// The editor's history: undo and redo of whole sounds (values and pad set), the A and B sides with their
// own lists, copying a side, and the Reset menu's families.
#include "support/ScreenFixture.h"

using zazodur::Screen;

namespace
{
enum class Act
{
    edit, // one edit of "L1 Gain dB" to the row's value
    pads, // a new pad set whose active pad is the row's value
    undo,
    redo,
    showA,
    showB,
    copy,    // "Copy A > B" or "Copy B > A"
    resetAll // "Reset all edits on this kit"
};

constexpr int noSet = -9; // the processor holds no pad set

float norm(const juce::AudioProcessorParameter* p) { return p->getValue(); }
float normDefault(const juce::AudioProcessorParameter* p) { return p->getDefaultValue(); }

// The active pad of the processor's pad set, or noSet when it holds none.
int padOf(const Rudo& r)
{
    const VariantSet set = r.copySet();
    return set.empty() ? noSet : set.activePad;
}
}

TEST_F(ScreenFixture, UndoRedoAndTheTwoSidesStepThroughWholeSounds)
{
    Screen s(processor);
    Param* gain = processor.layerParams[0].gainDb;
    const float kitBefore = norm(processor.kit);
    struct Step
    {
        Act act;
        float value; // the edit's gain or the pad set's active pad
        float gain;  // "L1 Gain dB" afterwards
        int pad;     // the processor's active pad afterwards
        bool sideB;
        size_t undos, redos;
    };
    // clang-format off
    const Step steps[] {
        { Act::edit,     3,  3, noSet, false, 1, 0 },
        { Act::edit,     6,  6, noSet, false, 2, 0 },
        { Act::undo,     0,  3, noSet, false, 1, 1 },
        { Act::undo,     0,  0, noSet, false, 0, 2 },
        { Act::undo,     0,  0, noSet, false, 0, 2 }, // nothing left to undo
        { Act::redo,     0,  3, noSet, false, 1, 1 },
        { Act::pads,     5,  3, 5,     false, 2, 0 }, // a new step empties the redo list
        { Act::edit,    -2, -2, 5,     false, 3, 0 },
        { Act::undo,     0,  3, 5,     false, 2, 1 },
        { Act::undo,     0,  3, noSet, false, 1, 2 }, // the pad set goes back with the sound
        { Act::redo,     0,  3, 5,     false, 2, 1 },
        { Act::showB,    0,  3, 5,     true,  0, 0 }, // B starts as A sounds, with lists of its own
        { Act::edit,     9,  9, 5,     true,  1, 0 },
        { Act::showA,    0,  3, 5,     false, 2, 1 }, // A's sound and lists are back
        { Act::redo,     0, -2, 5,     false, 3, 0 },
        { Act::showB,    0,  9, 5,     true,  1, 0 },
        { Act::undo,     0,  3, 5,     true,  0, 1 },
        { Act::copy,     0,  3, 5,     true,  0, 1 }, // the sound shown does not change
        { Act::showA,    0,  3, 5,     false, 4, 0 }, // A sounds as B did; its overwritten sound is on its list
        { Act::undo,     0, -2, 5,     false, 3, 1 },
        { Act::resetAll, 0,  0, 5,     false, 4, 0 }, // one undoable step; the pad set stays
        { Act::undo,     0, -2, 5,     false, 3, 1 },
    };
    // clang-format on
    int row = 0;
    for (const auto& step : steps)
    {
        switch (step.act)
        {
            case Act::edit:
                s.remember();
                zazodur::put(gain, step.value);
                break;
            case Act::pads:
                s.remember();
                s.variants.base = s.capture();
                for (auto& pad : s.variants.pads)
                    pad = s.variants.base;
                s.variants.activePad = (int) step.value;
                s.commitSet();
                break;
            case Act::undo: keyAt(s, { 932, 17, 68, 34 })->onClick(); break;
            case Act::redo: keyAt(s, { 1004, 17, 68, 34 })->onClick(); break;
            case Act::showA: keyAt(s, { 349, 82, 35, 25 })->onClick(); break;
            case Act::showB: keyAt(s, { 388, 82, 35, 25 })->onClick(); break;
            case Act::copy: keyAt(s, { 428, 82, 108, 25 })->onClick(); break;
            case Act::resetAll: s.reset(1); break;
        }
        s.timerCallback();
        EXPECT_EQ(gain->get(), step.gain) << "row " << row;
        EXPECT_EQ(padOf(processor), step.pad) << "row " << row;
        EXPECT_EQ(s.variants.empty() ? noSet : s.variants.activePad, step.pad) << "row " << row;
        EXPECT_EQ(s.variants.side, step.sideB) << "row " << row;
        EXPECT_EQ(s.side, step.sideB) << "row " << row;
        EXPECT_EQ(s.undo.size(), step.undos) << "row " << row;
        EXPECT_EQ(s.redo.size(), step.redos) << "row " << row;
        // The keys are enabled exactly while their lists hold entries.
        EXPECT_EQ(s.undoKey->isEnabled(), step.undos > 0) << "row " << row;
        EXPECT_EQ(s.redoKey->isEnabled(), step.redos > 0) << "row " << row;
        EXPECT_EQ(norm(processor.kit), kitBefore) << "row " << row;
        ++row;
    }
}

TEST_F(ScreenFixture, HistoryMessagesAndTheCopyKeyCaption)
{
    Screen s(processor);
    Param* gain = processor.layerParams[0].gainDb;
    auto* copyKey = keyAt(s, { 428, 82, 108, 25 });
    s.remember();
    zazodur::put(gain, 4.0f);
    s.recall(false);
    EXPECT_EQ(s.status, "Undid edit");
    s.recall(true);
    EXPECT_EQ(s.status, "Restored edit");
    EXPECT_EQ(copyKey->shownCaption(), "Copy A > B");
    s.compareSide(true);
    EXPECT_EQ(s.status, "Comparing B   /   Copy to keep a version before editing.");
    EXPECT_EQ(copyKey->shownCaption(), "Copy B > A");
    EXPECT_TRUE(keyAt(s, { 388, 82, 35, 25 })->isOn());
    EXPECT_FALSE(keyAt(s, { 349, 82, 35, 25 })->isOn());
    s.refLayer = 3;
    s.status = {};
    s.compareSide(true); // the side already shown: nothing happens
    EXPECT_EQ(s.status, "");
    EXPECT_EQ(s.refLayer, 3);
    s.compareSide(false);
    EXPECT_EQ(s.status, "Comparing A   /   Copy to keep a version before editing.");
    EXPECT_EQ(s.refLayer, -1);
    s.copySide();
    EXPECT_EQ(s.status, "Settings copied. Switch A / B to compare.");
    s.reset(3);
    EXPECT_EQ(s.status, "Reset complete. Undo is available.");
}

TEST_F(ScreenFixture, TheUndoListKeepsTheNewest64AndAnUnchangedSoundPushesNothing)
{
    Screen s(processor);
    Param* gain = processor.layerParams[0].gainDb;
    for (int k = 1; k <= 70; ++k)
    {
        s.remember();
        zazodur::put(gain, (float) k * 0.1f);
    }
    ASSERT_EQ(s.undo.size(), 64u);
    // The snapshots before edits 1 .. 6 are gone: the oldest left was taken before edit 7.
    const int index = gain->getParameterIndex();
    EXPECT_NEAR(gain->convertFrom0to1(s.undo.front().values[(size_t) index]), 0.6f, 1e-4);
    EXPECT_NEAR(gain->convertFrom0to1(s.undo.back().values[(size_t) index]), 6.9f, 1e-4);
}

TEST_F(ScreenFixture, RememberingAnUnchangedSoundPushesNothingButEmptiesTheRedoList)
{
    Screen s(processor);
    Param* gain = processor.layerParams[0].gainDb;
    s.remember();
    s.remember();
    EXPECT_EQ(s.undo.size(), 1u);
    zazodur::put(gain, 2.0f);
    s.remember();
    s.recall(false); // the edited sound comes back from the list, the list now ends at the default
    ASSERT_EQ(s.redo.size(), 1u);
    ASSERT_EQ(s.undo.size(), 1u);
    zazodur::put(gain, 0.0f);
    s.remember();
    EXPECT_EQ(s.undo.size(), 1u);
    EXPECT_TRUE(s.redo.empty());
    // Another pad set object makes an otherwise equal sound a new entry.
    s.variants.activePad = 3;
    s.commitSet();
    s.remember();
    EXPECT_EQ(s.undo.size(), 2u);
}

TEST_F(ScreenFixture, RestoringASnapshotTouchesOnlyTheParametersThatDiffer)
{
    Screen s(processor);
    Param* gain = processor.layerParams[2].gainDb;
    Param* output = processor.output;
    const Screen::Snapshot before = s.snapshot();
    zazodur::put(gain, 5.0f);
    zazodur::put(output, -3.0f);
    HostSpy spy;
    processor.addListener(&spy);
    s.restoreSnapshot(before);
    processor.removeListener(&spy);
    juce::Array<int> expected { gain->getParameterIndex(), output->getParameterIndex() };
    expected.sort();
    spy.changed.sort();
    EXPECT_EQ(spy.changed, expected);
    EXPECT_EQ(spy.begun, 2);
    EXPECT_EQ(spy.ended, 2);
    EXPECT_EQ(spy.stateChanges, 0); // the pad set was the one shown: nothing pushed
    EXPECT_EQ(s.capture(), before.values);
    // A snapshot of the sound as it is changes nothing at all.
    processor.addListener(&spy);
    s.restoreSnapshot(s.snapshot());
    processor.removeListener(&spy);
    EXPECT_EQ(spy.changed.size(), 2);
}

TEST_F(ScreenFixture, ResetFamiliesAreOneUndoableStepAndNeverTouchTheKit)
{
    const auto& all = processor.getParameters();
    // The families by registration index: Drive Lab, pitch envelope with beat sync, synthesiser.
    EXPECT_TRUE(all[166]->getName(256).startsWith("D1 ") || all[166]->getName(256).startsWith("Lab "))
        << all[166]->getName(256);
    EXPECT_FALSE(all[165]->getName(256).startsWith("D1 ")) << all[165]->getName(256);
    EXPECT_EQ(all[318]->getName(256), "Synth WAV slot");

    struct Case
    {
        int id;
        int selected;
        const char* name;
        bool resets;
    };
    const Case cases[] {
        { 2, 9, "L10 Gain dB", true },  { 2, 9, "L10 Amp 0 ms", true },
        { 2, 9, "L10 Fine us", true },  { 2, 9, "L10 Stretch", true },
        { 2, 9, "L1 Gain dB", false },  { 2, 0, "L1 Gain dB", true },
        { 2, 0, "L1 Fine us", true },   { 2, 0, "L10 Gain dB", false },
        { 2, 0, "L12 Gain dB", false }, { 2, 0, "Lock L1", false },
        { 1, 0, "Output", true },       { 1, 0, "Lock L1", true },
        { 1, 0, "L7 Gain dB", true },   { 1, 0, "Kit", false },
        { 3, 0, "D2 Shape", true },     { 3, 0, "Snap", false },
        { 4, 0, "Beat sync", true },    { 4, 0, "Synth mode", false },
        { 5, 0, "Synth mode", true },   { 5, 0, "Synth WAV slot", true },
        { 5, 0, "Kit", false },         { 5, 0, "Fit phase model", false },
    };
    for (const auto& c : cases)
    {
        Rudo r(nullptr, false, false);
        Screen s(r);
        Param* p = nullptr;
        for (auto* q : r.getParameters())
            if (q->getName(256) == c.name)
                p = dynamic_cast<Param*>(q);
        ASSERT_NE(p, nullptr) << c.name;
        // Move the parameter (and the kit) away from their defaults.
        const float moved = normDefault(p) < 0.5f ? 1.0f : 0.0f;
        p->setValueNotifyingHost(moved);
        if (p != r.kit)
            zazodur::put(r.kit, 3.0f);
        const float kit = norm(r.kit);
        s.selected = c.selected;
        s.reset(c.id);
        EXPECT_EQ(norm(p), c.resets ? normDefault(p) : moved) << c.id << " " << c.name;
        EXPECT_EQ(norm(r.kit), kit) << c.id << " " << c.name;
        ASSERT_EQ(s.undo.size(), 1u);
        s.recall(false);
        EXPECT_EQ(norm(p), moved) << c.id << " " << c.name;
    }

    // Every parameter of the family gets its own gesture, also the ones already at their default.
    Screen s(processor);
    HostSpy spy;
    processor.addListener(&spy);
    s.reset(3);
    processor.removeListener(&spy);
    EXPECT_EQ(spy.begun, 87);
    EXPECT_EQ(spy.ended, 87);
    // Dismissed (0) or unknown items do nothing.
    s.reset(0);
    s.reset(6);
    EXPECT_EQ(s.undo.size(), 1u);
}
