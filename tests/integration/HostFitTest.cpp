// zozo-host fit on the built bundle: the bundle's Auto Fit of a factory kit against a render of the same
// kit with its Tone changed answers in JSON with every parameter's value, and the fitted sound it writes as
// a state and as a WAV is the one the fit measured; bad arguments are refused.
#include "HostRun.h"
#include "ProcessorParams.h"
#include "analysis/MatchDistance.h"

#include <gtest/gtest.h>

namespace
{
// Measures both buffers with one analyser and takes the distance from the reference to the render.
// The result is -1.0 when either buffer cannot be measured, so a caller must not read a negative
// result as a close match.
double distanceBetween(const juce::AudioBuffer<float>& reference, const juce::AudioBuffer<float>& render)
{
    MatchDistance::Analyser analyser;
    MatchDistance a, b;
    if (!analyser.measure(reference, a) || !analyser.measure(render, b))
        return -1.0;
    return a.distance(b);
}
}

TEST(HostFit, FitsAKitAndWritesTheFittedSound)
{
    TestFolder temp;
    const auto params = processorParams(builtBundle().getChildFile("Contents/Resources/Zozo Factory"));
    // The --set option addresses a parameter by its index, so Tone is looked up by name; -1 stays
    // when there is none and the assertion ends the test.
    int tone = -1;
    for (size_t i = 0; i < params.size(); ++i)
        if (params[i].name == "Tone")
            tone = (int) i;
    ASSERT_GE(tone, 0);
    const juce::File ref = temp.file("ref.wav");
    // The note and velocity here are used again for the replay further down, which has to play the
    // same hit.
    const HostRun render =
        HostRun::run({ "render", builtBundle().getFullPathName(), "--out", ref.getFullPathName(), "--note", "36",
                       "--velocity", "115", "--seconds", "0.7", "--set", juce::String(tone) + "=0.6" });
    ASSERT_EQ(render.exitCode, 0) << render.output;

    const juce::File state = temp.file("fit.state"), wav = temp.file("fit.wav");
    const HostRun r =
        HostRun::run({ "fit", builtBundle().getFullPathName(), "--ref", ref.getFullPathName(), "--kit", "1", "--mask",
                       "0x3f", "--level", "-9", "--state", state.getFullPathName(), "--wav", wav.getFullPathName() });
    ASSERT_EQ(r.exitCode, 0) << r.output;
    const juce::var json = juce::JSON::parse(r.output);
    ASSERT_TRUE(json.isObject()) << r.output;
    EXPECT_EQ(json["message"].toString(), "");
    EXPECT_EQ((int) json["kit"], 1);
    EXPECT_EQ((int) json["values"].size(), (int) params.size());
    for (int i = 0; i < json["values"].size(); ++i)
    {
        // Values are normalised, so each must lie in 0 to 1 whatever range the parameter shows to
        // the user.
        const double v = json["values"][i];
        EXPECT_TRUE(v >= 0.0 && v <= 1.0) << i;
    }
    const double start = json["startDistance"], best = json["bestDistance"];
    EXPECT_GT(start, 0.0);
    // Strictly less: a fit that merely hands back its starting point fails here.
    EXPECT_LT(best, start);
    EXPECT_EQ(json["stages"].size(), 7);
    EXPECT_GT((int) json["trials"], 1);
    EXPECT_GT((int) json["ms"], 0);
    EXPECT_EQ(json["state"].toString(), state.getFullPathName());

    // The WAV holds the fitted hit at the reference's length: what the fit measured, as the user hears it.
    const juce::AudioBuffer<float> reference = readWav(ref);
    const juce::AudioBuffer<float> fitted = readWav(wav);
    // At 48 samples per millisecond (48 kHz) with a floor of half a second: a lengthMs of 700
    // gives 33600 samples, while 400 would give 19200 and is raised to 24000.
    ASSERT_EQ(fitted.getNumSamples(), std::max(24000, 48 * (int) json["lengthMs"]));
    // Measuring the written WAV again must give the reported distance, which ties the file to the
    // fit's own result; the small tolerance leaves room for rounding.
    EXPECT_NEAR(distanceBetween(reference, fitted), best, 1e-5);

    // The state plays the same hit in a fresh instance.
    const juce::File again = temp.file("again.wav");
    // The length is passed in seconds with six decimals, for example 33600 / 48000 = 0.700000. The
    // state file alone carries the fitted sound, since no --set is given.
    const HostRun replay = HostRun::run(
        { "render", builtBundle().getFullPathName(), "--out", again.getFullPathName(), "--note", "36", "--velocity",
          "115", "--seconds", juce::String(fitted.getNumSamples() / 48000.0, 6), "--state", state.getFullPathName() });
    ASSERT_EQ(replay.exitCode, 0) << replay.output;
    const juce::AudioBuffer<float> replayed = readWav(again);
    // The copies below read 24000 samples from each buffer; fitted is already known to hold that
    // many from the length check above.
    ASSERT_GE(replayed.getNumSamples(), 24000);
    // Only the first half second is compared, so the two renders need not have exactly the same
    // length.
    juce::AudioBuffer<float> head(2, 24000), replayedHead(2, 24000);
    for (int c = 0; c < 2; ++c)
    {
        head.copyFrom(c, 0, fitted, c, 0, 24000);
        replayedHead.copyFrom(c, 0, replayed, c, 0, 24000);
    }
    EXPECT_TRUE(identical(head, replayedHead));
}

TEST(HostFit, RefusesBadArgumentsAndFiles)
{
    TestFolder temp;
    const juce::String bundle = builtBundle().getFullPathName();
    const juce::File text = temp.file("not.wav");
    ASSERT_TRUE(text.replaceWithText("not audio"));
    const juce::String ref = text.getFullPathName();
    // Every row must end with exit code 2. Kits count from 1, so 0 is refused; --kit and --best
    // exclude each other in either order; and --best is no option of render. The reference in
    // these rows is not audio, yet the code is 2 and not 1, so a bad argument takes precedence
    // over a bad file.
    const juce::StringArray usage[] {
        { "fit", bundle },
        { "fit", bundle, "--ref", ref, "--kit", "0" },
        { "fit", bundle, "--ref", ref, "--kit", "x" },
        { "fit", bundle, "--ref", ref, "--kit", "2", "--best" },
        { "fit", bundle, "--ref", ref, "--best", "--kit", "2" },
        { "fit", bundle, "--ref", ref, "--mask", "0x200" },
        { "fit", bundle, "--ref", ref, "--mask", "-1" },
        { "fit", bundle, "--ref", ref, "--mask", "0xz" },
        { "fit", bundle, "--ref", ref, "--level", "13" },
        { "fit", bundle, "--ref", ref, "--level", "nan" },
        { "render", bundle, "--out", temp.file("x.wav").getFullPathName(), "--best" },
    };
    for (const auto& args : usage)
        EXPECT_EQ(HostRun::run(args).exitCode, 2) << args.joinIntoString(" ");

    // The same file with valid arguments gets past the usage check and fails as a reference
    // instead: exit code 1, with the reason in the JSON.
    const HostRun refused = HostRun::run({ "fit", bundle, "--ref", ref, "--best" });
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_EQ(juce::JSON::parse(refused.output)["message"].toString(),
              "Choose a non-silent WAV with a kick in the first 5 seconds.");
}
