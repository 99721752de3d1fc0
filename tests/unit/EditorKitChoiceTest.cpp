// Kit choice from the header (arrows, menu), the synth-mode names, and the files the screen takes.
#include "support/ScreenFixture.h"
#include "support/TestWav.h"

using zazodur::Screen;

namespace
{
// Every parameter's normalised value but the one at index skip.
ParamValues without(ParamValues values, int skip)
{
    // The list arrives by value, so the caller's snapshot keeps its full length. The index skip
    // must lie inside it, and each entry after it moves down by one, so compare only lists that
    // had the same index removed.
    values.erase(values.begin() + skip);
    return values;
}

// Makes a stereo test file with the same decaying sine on both channels. The envelope falls
// slowly: after 1440 frames it is exp(-0.72), about 0.49 of its start, so even a short file is far
// from silent throughout.
juce::File writeWav(const juce::File& file, int frames, double rate)
{
    juce::AudioBuffer<float> audio(2, frames);
    for (int i = 0; i < frames; ++i)
        for (int c = 0; c < 2; ++c)
            audio.setSample(c, i, 0.5f * std::sin(0.05f * (float) i) * std::exp(-0.0005f * (float) i));
    // The leading :: is needed: inside this namespace the three-argument function hides the shared
    // one, and an unqualified call would not find the version that takes a buffer.
    return ::writeWav(file, audio, rate, 24);
}

// Owns a scratch directory for one test and deletes it with its contents, also when an ASSERT
// leaves the test early. The tests declare it before the Screen, so it is destroyed after the
// Screen.
struct Temp
{
    juce::File dir = juce::File::getSpecialLocation(juce::File::tempDirectory).getNonexistentChildFile("drop", "");
    Temp() { dir.createDirectory(); }
    ~Temp() { dir.deleteRecursively(); }
    juce::File file(const juce::String& name) const { return dir.getChildFile(name); }
};
}

TEST_F(ScreenFixture, TheArrowsWrapAndFollowTheForcedKit)
{
    Screen s(processor);
    // Keys are looked up by their rectangle, so these numbers have to follow the header's layout.
    auto* previous = keyAt(s, { 258, 17, 34, 34 });
    auto* next = keyAt(s, { 636, 17, 34, 34 });
    struct Case
    {
        float kit;   // "Kit" before
        bool ahead;  // ">" or "<"
        float after; // "Kit" after
    };
    // "Kit" runs from 1 to 6 here, and stepping past either end wraps. The last row covers the
    // value 0, which steps back to 6 just as 1 does.
    const Case cases[] { { 1, false, 6 }, { 6, true, 1 }, { 3, true, 4 }, { 3, false, 2 }, { 0, false, 6 } };
    for (const auto& c : cases)
    {
        zazodur::put(processor.kit, c.kit);
        (c.ahead ? next : previous)->onClick();
        EXPECT_EQ(processor.kit->get(), c.after) << c.kit << (c.ahead ? " >" : " <");
    }
    // While a kit is forced the arrows, the caption and the menu tick follow it.
    processor.forcedKit = 1;
    EXPECT_EQ(s.kitKey->shownCaption(), "Acoustic / Tight / Punch     v");
    next->onClick();
    // The loop left "Kit" at 6, from which a step ahead would give 1. The result 3 shows that the
    // step counts from the forced kit: index 1 is kit 2, and the next is 3.
    EXPECT_EQ(processor.kit->get(), 3.0f);
    processor.forcedKit = -1;
}

TEST_F(ScreenFixture, ChoosingChangesOnlyTheKitAndSelectsItsFirstSoundingLayer)
{
    Screen s(processor);
    zazodur::put(processor.layerParams[0].gainDb, 4.5f); // a layer edit, which carries over
    zazodur::put(processor.output, -12.0f);
    s.selected = 7;
    s.refLayer = 2;
    const int kitIndex = processor.kit->getParameterIndex();
    const ParamValues before = s.capture();
    // choose and currentKit count from 0 while the "Kit" parameter counts from 1, so this is kit 5
    // in the parameter's terms. The selected layer counts from 0 too, hence 3 for slot 4.
    s.choose(4); // its only layer is in slot 4
    EXPECT_EQ(processor.currentKit(), 4);
    // Comparing the whole sound minus the kit catches a change to any other parameter, not just to
    // the two edited above.
    EXPECT_EQ(without(s.capture(), kitIndex), without(before, kitIndex));
    EXPECT_EQ(processor.layerParams[0].gainDb->get(), 4.5f);
    EXPECT_EQ(s.selected, 3);
    EXPECT_EQ(s.refLayer, -1);
    EXPECT_EQ(s.status, "Layer edits carry across kits. Reset clears edits.");
    ASSERT_EQ(s.undo.size(), 1u);
    EXPECT_EQ(s.undo.back().values, before); // one undo step
    EXPECT_EQ(s.requested, s.capture());     // a preview of the new kit is asked for at once
    s.choose(0);
    EXPECT_EQ(s.selected, 0);
    // The second choice was a step of its own, so one undo returns to index 4 and not to the kit
    // the test began with.
    s.recall(false);
    EXPECT_EQ(processor.currentKit(), 4);
}

TEST_F(ScreenFixture, TheKitMenuListsEveryKitUnderItsGroup)
{
    Screen s(processor);
    zazodur::put(processor.kit, 3.0f);
    struct Item
    {
        juce::String group, text;
        int id;
        bool ticked;
    };
    std::vector<Item> items;
    juce::StringArray groups;
    // Kept in a named variable because the iterators and the submenu pointers refer into it during
    // both loops.
    const juce::PopupMenu menu = s.kitMenu();
    for (juce::PopupMenu::MenuItemIterator top(menu); top.next();)
    {
        const auto& g = top.getItem();
        // Has to be an ASSERT, since the inner loop dereferences the submenu.
        ASSERT_NE(g.subMenu, nullptr) << g.text;
        groups.add(g.text);
        for (juce::PopupMenu::MenuItemIterator sub(*g.subMenu); sub.next();)
        {
            const auto& i = sub.getItem();
            EXPECT_TRUE(i.isEnabled);
            items.push_back({ g.text, i.text, i.itemID, i.isTicked });
        }
    }
    // Groups in ascending order of their text; a name without " / " is a group of its own.
    EXPECT_EQ(groups, juce::StringArray({ "A", "Acoustic", "Electronic", "Lo-fi", "Plain" }));
    // Ids are the kits' numbers as "Kit" counts them, so sorting the groups puts id 6 first while
    // kits inside a group keep their order. "Acoustic / Tight / Punch" is listed as Punch under
    // Acoustic, without its middle part.
    const std::vector<std::tuple<juce::String, juce::String, int, bool>> expected {
        { "A", "C", 6, false },
        { "Acoustic", "Round", 1, false },
        { "Acoustic", "Punch", 2, false },
        { "Electronic", "Round", 3, true },
        { "Lo-fi", "Thump", 5, false },
        { "Plain", "Plain", 4, false },
    };
    ASSERT_EQ(items.size(), expected.size());
    for (size_t i = 0; i < items.size(); ++i)
    {
        EXPECT_EQ(items[i].group, std::get<0>(expected[i])) << i;
        EXPECT_EQ(items[i].text, std::get<1>(expected[i])) << i;
        EXPECT_EQ(items[i].id, std::get<2>(expected[i])) << i;
        EXPECT_EQ(items[i].ticked, std::get<3>(expected[i])) << i;
    }
}

TEST_F(ScreenFixture, SynthModeNames)
{
    Screen s(processor);
    const char* names[] { "Off", "Synth", "Keep Attack", "Layer" };
    for (int m = 0; m < 4; ++m)
    {
        zazodur::put(find("Synth mode"), (float) m);
        EXPECT_EQ(s.modeName(), names[m]);
    }
}

TEST_F(ScreenFixture, OnlyOneWavOrFavouriteFileIsTaken)
{
    Screen s(processor);
    struct Case
    {
        juce::StringArray files;
        bool taken;
    };
    // The test creates none of these paths, so the answer rests on the number of files and their
    // endings. Case is ignored, the ending must be the last one in the name, and "wav" without a
    // dot does not count.
    const Case cases[] {
        { { "/x/kick.wav" }, true },
        { { "/x/Rudo.WAV" }, true },
        { { "/x/Test.ZIZERIRA" }, true },
        { { "/x/sound.zizerira" }, true },
        { { "/x/a.wav", "/x/b.wav" }, false },
        { { "/x/a.aiff" }, false },
        { { "/x/rack.darudazir" }, false },
        { { "/x/kick.wav.txt" }, false },
        { { "/x/wav" }, false },
        { {}, false },
    };
    for (const auto& c : cases)
        EXPECT_EQ(s.isInterestedInFileDrag(c.files), c.taken) << c.files.joinIntoString(", ");
    // A refused drop changes nothing, even when it reaches the screen.
    const ParamValues before = s.capture();
    s.status = "unchanged";
    s.filesDropped({ "/x/a.wav", "/x/b.wav" }, 0, 0);
    s.filesDropped({ "/x/a.aiff" }, 0, 0);
    EXPECT_EQ(s.status, "unchanged");
    EXPECT_EQ(s.capture(), before);
    EXPECT_FALSE(s.matchPending);
}

TEST_F(ScreenFixture, AWavDroppedOutsideTheMatchPageBecomesTheAttackClip)
{
    Temp temp;
    Screen s(processor);
    // Keep and Blend (40 + 20 ms by default) are fitted into a 30 ms clip.
    const juce::File wav = writeWav(temp.file("Short Click.WAV"), 1440, 48000.0);
    // 1440 frames at 48000 Hz last 30 ms, shorter than the default 60 ms of Keep plus Blend, so
    // both have to shrink.
    s.filesDropped({ wav.getFullPathName() }, 0, 0);
    EXPECT_EQ(s.status,
              "WAV transient loaded. The project stores the opening fragment. Use kit restores the sample bank.");
    EXPECT_EQ(find("Synth WAV slot")->get(), 1.0f);
    EXPECT_EQ(find("Synth mode")->get(), 2.0f);
    EXPECT_TRUE(s.synthShown);
    EXPECT_EQ(s.undo.size(), 1u);
    const float blend = find("Synth blend ms")->get();
    const float keep = find("Synth keep ms")->get();
    // Blend gets about a third of the clip, 9.9 ms, and Keep the remaining 20.1 ms. Keep is
    // checked against the blend actually read, so that the two together fill the clip.
    EXPECT_NEAR(blend, 0.33f * 30.0f, 0.051f);
    EXPECT_NEAR(keep, 30.0f - blend, 0.051f);

    // Unreadable and damaged WAVs give the message and change nothing.
    const juce::File damaged = temp.file("damaged.wav");
    juce::MemoryBlock header;
    // Writes a complete WAV first and reads it back, so that the 30 bytes kept below are a genuine
    // beginning with no samples after it.
    writeWav(damaged, 4800, 48000.0).loadFileAsData(header);
    damaged.replaceWithData(header.getData(), 30); // the header cut short
    const juce::File text = temp.file("text.wav");
    text.replaceWithText("RIFF but not really");
    const juce::File folder = temp.file("folder.wav");
    folder.createDirectory();
    for (const auto& bad : { damaged, text, temp.file("missing.wav"), folder })
    {
        const ParamValues before = s.capture();
        const size_t undos = s.undo.size();
        // The good drop above left synthShown set. Changing page before each bad file gives every
        // pass the same start, so a refused drop that opened the synth view would be noticed.
        s.page(0);
        s.filesDropped({ bad.getFullPathName() }, 0, 0);
        EXPECT_EQ(s.status, "Cannot load the WAV. Check format and length, or reopen the editor instance after 256 "
                            "imports.")
            << bad.getFileName();
        EXPECT_EQ(s.capture(), before) << bad.getFileName();
        EXPECT_EQ(s.undo.size(), undos) << bad.getFileName();
        EXPECT_FALSE(s.synthShown) << bad.getFileName();
    }
}

TEST_F(ScreenFixture, AWavDroppedOnTheMatchPageIsMatchedAndARefusedOneGivesItsMessage)
{
    Temp temp;
    Screen s(processor);
    const juce::File text = temp.file("Rudo.WAV");
    text.replaceWithText("not audio");
    // The page decides what a dropped WAV is used for, so it must be chosen before the drop.
    s.page(6);
    const ParamValues before = s.capture();
    s.filesDropped({ text.getFullPathName() }, 0, 0);
    EXPECT_TRUE(s.matchPending);
    EXPECT_EQ(s.status, "Analysing the WAV and rendering the library in the background.");
    // The work runs in the background and its result is picked up by timerCallback, called here by
    // hand. The wait is bounded at 2000 sleeps of 5 ms, about 10 seconds, so a job that never ends
    // fails the check below instead of hanging the run.
    for (int i = 0; i < 2000 && s.matchPending; ++i)
    {
        juce::Thread::sleep(5);
        s.timerCallback();
    }
    EXPECT_FALSE(s.matchPending);
    EXPECT_EQ(s.match, nullptr);
    EXPECT_EQ(s.status, "Choose a non-silent WAV with a kick in the first 5 seconds.");
    EXPECT_EQ(s.capture(), before);
    // The slot still at 0 shows that the WAV was not loaded as an attack clip as well.
    EXPECT_EQ(find("Synth WAV slot")->get(), 0.0f);
}

TEST_F(ScreenFixture, ADroppedFavouriteReplacesSoundAndPadsAsOneUndoStep)
{
    Temp temp;
    // A favourite holds exactly the state bytes: here a sound on kit 3 with a pad set.
    const juce::MemoryBlock state = stateWithPads(3.0f, -15.0f, 2);
    const juce::File favourite = temp.file("Test.ZIZERIRA");
    ASSERT_TRUE(favourite.replaceWithData(state.getData(), state.getSize()));

    Screen s(processor);
    const ParamValues before = s.capture();
    // Refused favourites: damaged, too large, missing; nothing changes.
    const juce::File damaged = temp.file("damaged.zizerira");
    // Only the first 9 bytes of a valid state are kept.
    damaged.replaceWithData(state.getData(), 9);
    const juce::File large = temp.file("large.zizerira");
    {
        // One byte over the limit and filled with zeros, with the valid state copied to the front,
        // so the file does not look damaged at its start.
        juce::MemoryBlock big(Screen::favoriteLimit + 1, true);
        big.copyFrom(state.getData(), 0, state.getSize());
        large.replaceWithData(big.getData(), big.getSize());
    }
    for (const auto& bad : { damaged, large, temp.file("missing.zizerira") })
    {
        s.filesDropped({ bad.getFullPathName() }, 0, 0);
        EXPECT_EQ(s.status, "Could not open this favorite.") << bad.getFileName();
        EXPECT_EQ(s.capture(), before) << bad.getFileName();
        EXPECT_TRUE(s.undo.empty()) << bad.getFileName();
        EXPECT_TRUE(processor.copySet().empty()) << bad.getFileName();
    }

    HostSpy spy;
    processor.addListener(&spy);
    // Cleared first, so that the value checked after the drop can only have been set by it.
    processor.pendingTrigger.store(-1);
    s.filesDropped({ favourite.getFullPathName() }, 0, 0);
    // The processor holds a plain pointer to the spy, so it is removed before the spy goes out of
    // scope. This also keeps the undo below out of its counts.
    processor.removeListener(&spy);
    EXPECT_EQ(processor.output->get(), -15.0f);
    EXPECT_EQ(processor.currentKit(), 2);
    EXPECT_EQ(s.variants.activePad, 2);
    EXPECT_EQ(s.pageIndex, 5); // a favourite with a pad set opens the Variations page
    EXPECT_GE(spy.stateChanges, 1);
    EXPECT_EQ(processor.pendingTrigger.load(), 36);
    ASSERT_EQ(s.undo.size(), 1u);
    // A single step has to take back both halves of the favourite: the parameter values and the
    // pad set, which did not exist before the drop.
    s.recall(false);
    EXPECT_EQ(s.capture(), before);
    EXPECT_TRUE(processor.copySet().empty());
}
