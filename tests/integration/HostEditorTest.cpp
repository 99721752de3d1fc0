// The editor of the built bundle in a real window under a virtual X server: zozo-host opens it, waits for
// its first preview, sends real pointer and key input and writes a picture of the window.
#include "HostRun.h"

#include <gtest/gtest.h>
#include <juce_graphics/juce_graphics.h>

namespace
{
struct EditorRun
{
    int exitCode = -1;
    juce::var json;
    juce::Image picture;

    juce::var parameter(const juce::String& name) const
    {
        if (auto* list = json["parameters"].getArray())
            for (const auto& p : *list)
                if (p["name"].toString() == name)
                    return p;
        return {};
    }
};

EditorRun openEditor(const TestFolder& temp, const juce::StringArray& extra)
{
    const juce::File png = temp.file("editor.png");
    juce::StringArray args { "xvfb-run",
                             "-a",
                             hostExecutable().getFullPathName(),
                             "editor",
                             builtBundle().getFullPathName(),
                             "--png",
                             png.getFullPathName() };
    args.addArray(extra);
    EditorRun run;
    juce::ChildProcess child;
    if (!child.start(args, juce::ChildProcess::wantStdOut))
    {
        ADD_FAILURE() << "cannot start xvfb-run";
        return run;
    }
    const juce::String out = child.readAllProcessOutput();
    child.waitForProcessToFinish(120000);
    run.exitCode = (int) child.getExitCode();
    run.json = juce::JSON::parse(out);
    run.picture = juce::ImageFileFormat::loadFrom(png);
    return run;
}
}

TEST(HostEditor, OpensScaledShowsThePreviewAndTakesDragsClicksAndTyping)
{
    TestFolder temp;
    // At 900 x 570 the surface is drawn at 0.75: drag the Output box 60 surface pixels right, light the 2x
    // zoom key, open the kit search and type a style word into it.
    const EditorRun run = openEditor(temp, { "--size", "900", "570", "--drag", "1100", "690", "1160", "690", "--click",
                                             "1064", "95", "--click", "604", "34", "--type", "studio" });
    ASSERT_EQ(run.exitCode, 0);
    EXPECT_EQ((int) run.json["width"], 900);
    EXPECT_EQ((int) run.json["height"], 570);
    EXPECT_TRUE((bool) run.json["preview"]);
    EXPECT_EQ(run.json["status"].toString(), "Drag a waveform to move a layer. Click a name to swap it.");
    const juce::var output = run.parameter("Output");
    ASSERT_TRUE(output.isObject());
    // "Output" spans -48 .. 12 dB from -9 dB: 60 surface pixels move it by 60 x 60 / 290 dB (to its 0.1 dB
    // step), whatever the window's scale.
    EXPECT_NEAR(output["text"].toString().getDoubleValue(), -9.0 + 60.0 * 60.0 / 290.0, 0.11);
    EXPECT_EQ((int) run.parameter("Kit")["index"], 0);
    ASSERT_NE(run.json["parameters"].getArray(), nullptr);
    EXPECT_EQ(run.json["parameters"].getArray()->size(), 585);

    ASSERT_TRUE(run.picture.isValid());
    EXPECT_EQ(run.picture.getWidth(), 900);
    EXPECT_EQ(run.picture.getHeight(), 570);
    // The search overlay dims the screen and shows its card with the highlighted first result in mint.
    const juce::Colour row = run.picture.getPixelAt(450, 139);
    EXPECT_GT(row.getGreen(), 200) << row.toDisplayString(true);
}

TEST(HostEditor, PageTabsAndKitSearchPicks)
{
    TestFolder temp;
    // The "Drive Lab" tab writes its page hint; a search for "#2" lists the second kit and a click on its
    // row loads it.
    const EditorRun lab = openEditor(temp, { "--click", "133", "247" });
    ASSERT_EQ(lab.exitCode, 0);
    EXPECT_EQ(lab.json["status"].toString(), "Select a stage and enable it to hear its effect.");

    const EditorRun pick = openEditor(temp, { "--click", "604", "34", "--type", "#2", "--click", "600", "185" });
    ASSERT_EQ(pick.exitCode, 0);
    EXPECT_EQ(pick.parameter("Kit")["text"].toString(), "2");
    EXPECT_EQ(pick.json["status"].toString(), "Layer edits carry across kits. Reset clears edits.");
    ASSERT_TRUE(pick.picture.isValid());
    // The badge in mint at its place on the unscaled surface.
    EXPECT_EQ(pick.picture.getPixelAt(22, 34), juce::Colour(0xff61e7c0u));
}

TEST(HostEditor, TheNextKitKeyShowsTheNextKitAndUndoTakesItBack)
{
    TestFolder temp;
    // ">" loads the second factory kit, whose name the kit key then shows; Undo is enabled by that step.
    const EditorRun next = openEditor(temp, { "--click", "653", "34" });
    ASSERT_EQ(next.exitCode, 0);
    EXPECT_EQ(next.parameter("Kit")["text"].toString(), "2");
    EXPECT_EQ(next.json["status"].toString(), "Layer edits carry across kits. Reset clears edits.");
    const juce::var rack =
        juce::JSON::parse(builtBundle().getChildFile("Contents/Resources/Zozo Factory/rack.json").loadFileAsString());
    const juce::String second = rack[1][0].toString();
    ASSERT_TRUE(second.isNotEmpty());
    EXPECT_EQ(next.json["kit"].toString(), second + "     v");
    ASSERT_TRUE(next.picture.isValid());
    // The Undo key is drawn enabled (its caption in ink), Redo disabled (its caption dimmed).
    auto brightest = [&](int x0, int x1)
    {
        float best = 0.0f;
        for (int x = x0; x < x1; ++x)
            for (int y = 25; y < 43; ++y)
                best = juce::jmax(best, next.picture.getPixelAt(x, y).getBrightness());
        return best;
    };
    EXPECT_GT(brightest(945, 990), brightest(1015, 1060) + 0.1f);

    const EditorRun back = openEditor(temp, { "--click", "653", "34", "--click", "966", "34" });
    ASSERT_EQ(back.exitCode, 0);
    EXPECT_EQ(back.parameter("Kit")["text"].toString(), "1");
    EXPECT_EQ(back.json["status"].toString(), "Undid edit");
    EXPECT_NE(back.json["kit"].toString(), next.json["kit"].toString());
}
