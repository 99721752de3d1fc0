#pragma once
#include "core/Rudo.h"
#include "editor/Screen.h"
#include "support/FixtureBank.h"

#include <gtest/gtest.h>

// A host processor over a small fixture bank of six kits, for tests that drive the editor's main screen
// headless:
//   0 "Acoustic / Deep / Round"   1 "Acoustic / Tight / Punch"   2 "Electronic / Hard / Round"
//   3 "Plain" (no group)          4 "Lo-fi / Dusty / Thump" (its only layer in slot 4)
//   5 "A / B / C"
struct ScreenFixture : ::testing::Test
{
    static void SetUpTestSuite();
    static void TearDownTestSuite();

    ScreenFixture();

    // The processor's parameter of that name (fails the test when there is none).
    Param* find(const juce::String& name);
    // The screen's key with exactly these bounds, or null.
    static zazodur::Key* keyAt(zazodur::Screen& s, juce::Rectangle<int> r);
    // The state of a sound on kit (counted from 1) at an "Output" of outputDb with a pad set whose active
    // pad is activePad (its one variable: layer 1's gain); the pad set's base in `base` when asked.
    static juce::MemoryBlock stateWithPads(float kit, float outputDb, int activePad, ParamValues* base = nullptr);
    // Runs the screen's timer until it adopts a preview made for its current request (at most 10 s).
    static bool waitForCurrentPreview(zazodur::Screen& s);

    static FixtureBank* bank;
    static juce::File* folder;
    FixtureBank::Use use;
    Rudo processor { nullptr, false, false };
};

// Records the host notifications of one processor.
struct HostSpy : juce::AudioProcessorListener
{
    void audioProcessorParameterChanged(juce::AudioProcessor*, int index, float) override { changed.add(index); }
    void audioProcessorChanged(juce::AudioProcessor*, const ChangeDetails& details) override
    {
        if (details.nonParameterStateChanged)
            ++stateChanges;
    }
    void audioProcessorParameterChangeGestureBegin(juce::AudioProcessor*, int) override { ++begun; }
    void audioProcessorParameterChangeGestureEnd(juce::AudioProcessor*, int) override { ++ended; }
    juce::Array<int> changed;
    int begun = 0, ended = 0, stateChanges = 0;
};
