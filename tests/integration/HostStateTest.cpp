// A state saved from one instance, loaded into a fresh one: what a host does when it reopens a project.
#include "HostRun.h"

#include "core/Rudo.h"

#include <gtest/gtest.h>

namespace
{
// Zero-based: the ninth field of a "param" record, where field 0 is the record's name.
constexpr int valueColumn = 8;
// The wrapper's bypass comes right after the plug-in's own parameters, so its index equals their
// count.
const juce::String bypassIndex = juce::String(Rudo::parameterCount);

// Takes the position among the "param" records as the parameter index. The vector does not check
// its bounds, so call this only after a successful "params" run and with an index that run lists.
juce::String hostValue(const HostRun& params, int index) { return params.all("param")[(size_t) index][valueColumn]; }
}

TEST(HostState, MovesToAFreshInstanceAndSavesAgainUnchanged)
{
    // A failed ASSERT leaves the test by returning, so the folder is still deleted then.
    TestFolder temp;
    const juce::String bundle = builtBundle().getFullPathName();
    const juce::File first = temp.file("first.state"), second = temp.file("second.state");

    const HostRun saved =
        HostRun::run({ "state", bundle, "--out", first.getFullPathName(), "--set", bypassIndex + "=1" });
    // ASSERT, because the rest of the test needs this file.
    ASSERT_EQ(saved.exitCode, 0) << saved.output;
    ASSERT_GT(first.getSize(), 0);

    // The fresh instance takes the state: the wrapper's bypass travels inside it.
    const HostRun loaded = HostRun::run({ "params", bundle, "--state", first.getFullPathName() });
    ASSERT_EQ(loaded.exitCode, 0) << loaded.output;
    EXPECT_EQ(hostValue(loaded, Rudo::parameterCount), "1");
    // The control: a new instance without the state reports 0, so the 1 above can only have come
    // from the file.
    const HostRun fresh = HostRun::run({ "params", bundle });
    ASSERT_EQ(fresh.exitCode, 0) << fresh.output;
    EXPECT_EQ(hostValue(fresh, Rudo::parameterCount), "0");

    // Saved again, the state is the same bytes.
    const HostRun again =
        HostRun::run({ "state", bundle, "--state", first.getFullPathName(), "--out", second.getFullPathName() });
    ASSERT_EQ(again.exitCode, 0) << again.output;
    juce::MemoryBlock a, b;
    // Both files must load before they are compared, since two blocks left empty by failed reads
    // would be equal.
    ASSERT_TRUE(first.loadFileAsData(a) && second.loadFileAsData(b));
    EXPECT_TRUE(a == b);

    // A render can start from it.
    const HostRun render =
        HostRun::run({ "render", bundle, "--state", first.getFullPathName(), "--out",
                       temp.file("kick.wav").getFullPathName(), "--seconds", "0.1", "--note", "36" });
    ASSERT_EQ(render.exitCode, 0) << render.output;
    EXPECT_EQ(render.value("nonfinite"), "0");
}

TEST(HostState, MovesTheProcessorParameters)
{
    TestFolder temp;
    const juce::String bundle = builtBundle().getFullPathName();
    const juce::File state = temp.file("moved.state");
    // Values on each parameter's step grid: "Output" -33 dB, "Heat" 15, "Width" 1.5.
    const HostRun saved = HostRun::run(
        { "state", bundle, "--out", state.getFullPathName(), "--set", "1=0.25", "--set", "2=0.5", "--set", "8=0.75" });
    ASSERT_EQ(saved.exitCode, 0) << saved.output;
    // A state could still carry the wrapper's bypass with nothing from the plug-in in it, so the
    // plug-in's part is measured by itself.
    ASSERT_GT(pluginChunkBytes(state), 0) << "the bundle saved no state of the plug-in's own: the sound is lost";

    const HostRun loaded = HostRun::run({ "params", bundle, "--state", state.getFullPathName() });
    ASSERT_EQ(loaded.exitCode, 0) << loaded.output;
    const auto params = loaded.all("param");
    // Stops before the bypass, which is the record at index parameterCount.
    for (int i = 0; i < Rudo::parameterCount; ++i)
    {
        // Parameters 1, 2 and 8 must show the values set above. The others are compared with field
        // 4 of their own record, so a load that also moved a neighbour would fail.
        const float expected = i == 1 ? 0.25f : i == 2 ? 0.5f : i == 8 ? 0.75f : params[(size_t) i][4].getFloatValue();
        // The values come back as text, hence the small tolerance; field 3 labels the parameter in
        // the failure message.
        EXPECT_NEAR(params[(size_t) i][valueColumn].getFloatValue(), expected, 1e-6f) << params[(size_t) i][3];
    }
}

// Files that are not a saved state, and commands that point at nothing, end with a clear error and a
// failure status; a refused state leaves nothing half-loaded behind.
TEST(HostBadInput, RefusesWhatIsNotABundleOrAState)
{
    TestFolder temp;
    const juce::String bundle = builtBundle().getFullPathName();

    // A valid state has to be made first, because the truncated case is cut from its bytes.
    const juce::File good = temp.file("good.state");
    ASSERT_EQ(HostRun::run({ "state", bundle, "--out", good.getFullPathName() }).exitCode, 0);
    juce::MemoryBlock goodBytes;
    ASSERT_TRUE(good.loadFileAsData(goodBytes));

    const juce::File garbage = temp.file("garbage.state"), empty = temp.file("empty.state"),
                     cut = temp.file("cut.state");
    ASSERT_TRUE(garbage.replaceWithText("not a state"));
    ASSERT_TRUE(empty.create());
    // Keeps the first half, so the file begins like a real state and breaks off in the middle.
    ASSERT_TRUE(cut.replaceWithData(goodBytes.getData(), goodBytes.getSize() / 2));
    const juce::File noModule = temp.file("Empty.vst3");
    // Looks like a bundle from outside, a .vst3 folder with Contents in it, but holds nothing to
    // load.
    ASSERT_TRUE(noModule.getChildFile("Contents").createDirectory());

    struct Case
    {
        const char* what;
        juce::StringArray args;
        int exitCode;
    };
    // Two failure codes are told apart. Those expecting 2 are wrong as command lines: a value out
    // of range, a missing --out, an unknown command. Those expecting 1 are well formed but name a
    // bundle, a state or a parameter index that turns out to be unusable.
    const Case cases[] = {
        { "missing bundle", { "info", temp.file("missing.vst3").getFullPathName() }, 1 },
        { "a file, not a bundle", { "info", garbage.getFullPathName() }, 1 },
        { "a bundle without a module", { "params", noModule.getFullPathName() }, 1 },
        { "garbage state", { "params", bundle, "--state", garbage.getFullPathName() }, 1 },
        { "empty state", { "params", bundle, "--state", empty.getFullPathName() }, 1 },
        { "truncated state", { "params", bundle, "--state", cut.getFullPathName() }, 1 },
        { "missing state",
          { "render", bundle, "--out", temp.file("x.wav").getFullPathName(), "--state",
            temp.file("missing.state").getFullPathName() },
          1 },
        { "parameter index past the end",
          { "state", bundle, "--out", temp.file("x.state").getFullPathName(), "--set", "99999=0.5" },
          1 },
        { "value outside 0..1", { "params", bundle, "--set", "1=2" }, 2 },
        { "render without --out", { "render", bundle }, 2 },
        { "unknown command", { "play", bundle }, 2 },
    };
    // EXPECT lets the loop go on after a failure, so one run shows every case that misbehaves,
    // each labelled by its description.
    for (const auto& c : cases)
    {
        const HostRun r = HostRun::run(c.args);
        EXPECT_EQ(r.exitCode, c.exitCode) << c.what << "\n" << r.output;
        EXPECT_TRUE(r.has("error")) << c.what << "\n" << r.output;
        // A refused "params" run must not list parameters, or a caller could take them for the
        // state's values.
        EXPECT_FALSE(r.has("param")) << c.what;
    }
    // The two cases that name these files as output must fail without writing them.
    EXPECT_FALSE(temp.file("x.wav").exists());
    EXPECT_FALSE(temp.file("x.state").exists());
}

// The instance that saved a state and the instance that restored it play the same hit, bit for bit.
TEST(HostState, RestoredInstanceRendersTheSameHit)
{
    TestFolder temp;
    const juce::String bundle = builtBundle().getFullPathName();
    const juce::File state = temp.file("sound.state");
    // One list serves both the save and the direct render, so the two cannot drift apart.
    const juce::StringArray sound { "--set", "1=0.7", "--set", "2=0.2", "--set", "3=0.6", "--set", "8=0.4" };

    juce::StringArray save { "state", bundle, "--out", state.getFullPathName() };
    save.addArray(sound);
    ASSERT_EQ(HostRun::run(save).exitCode, 0);
    ASSERT_GT(pluginChunkBytes(state), 0) << "the bundle saved no state of the plug-in's own: the sound is lost";

    const juce::File original = temp.file("original.wav"), restored = temp.file("restored.wav");
    // Sets the values directly on its instance, while the second render gets them only from the
    // state file. Length and note are the same in both, so a difference in the output points to
    // the restore.
    juce::StringArray first {
        "render", bundle, "--out", original.getFullPathName(), "--seconds", "0.6", "--note", "36"
    };
    first.addArray(sound);
    const HostRun a = HostRun::run(first);
    ASSERT_EQ(a.exitCode, 0) << a.output;
    const HostRun b = HostRun::run({ "render", bundle, "--state", state.getFullPathName(), "--out",
                                     restored.getFullPathName(), "--seconds", "0.6", "--note", "36" });
    ASSERT_EQ(b.exitCode, 0) << b.output;

    juce::MemoryBlock x, y;
    ASSERT_TRUE(original.loadFileAsData(x) && restored.loadFileAsData(y));
    // Two empty files would also compare equal, so the size is checked before the bytes.
    EXPECT_GT(x.getSize(), 44u);
    // Compares the whole files, headers included, with no tolerance.
    EXPECT_TRUE(x == y);
}
