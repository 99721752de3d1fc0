// zozo-host match on the built bundle: the bundle's reference worker ranks every factory kit against a
// render of one of them, answers in JSON, and refuses a file that holds no kick.
#include "HostRun.h"

#include <gtest/gtest.h>

TEST(HostMatch, RanksEveryFactoryKitAgainstARender)
{
    TestFolder temp;
    const juce::File wav = temp.file("kit.wav");
    const HostRun render = HostRun::run({ "render", builtBundle().getFullPathName(), "--out", wav.getFullPathName(),
                                          "--note", "40", "--seconds", "1" });
    ASSERT_EQ(render.exitCode, 0) << render.output;

    const HostRun r =
        HostRun::run({ "match", builtBundle().getFullPathName(), "--ref", wav.getFullPathName(), "--note", "40" });
    ASSERT_EQ(r.exitCode, 0) << r.output;
    const juce::var json = juce::JSON::parse(r.output);
    ASSERT_TRUE(json.isObject()) << r.output;
    EXPECT_EQ(json["message"].toString(), "");
    EXPECT_GT((int) json["ms"], 0);

    juce::var rack;
    ASSERT_TRUE(juce::JSON::parse(
                    builtBundle().getChildFile("Contents/Resources/Zozo Factory/rack.json").loadFileAsString(), rack)
                    .wasOk());
    for (const char* list : { "sound", "attack", "body" })
    {
        const juce::var& ranking = json[list];
        ASSERT_EQ(ranking.size(), rack.size()) << list;
        double previous = -1.0;
        for (int i = 0; i < ranking.size(); ++i)
        {
            const int kit = ranking[i]["kit"];
            ASSERT_GE(kit, 1);
            ASSERT_LE(kit, rack.size());
            EXPECT_EQ(ranking[i]["name"].toString(), rack[kit - 1][0].toString()) << list;
            const double score = ranking[i]["score"];
            EXPECT_GE(score, previous) << list;
            previous = score;
        }
    }
    // The host renders the first kit by default; the render differs from the worker's (Kit FX model,
    // block size), so it needs only be among the closest.
    int rank = -1;
    for (int i = 0; i < json["sound"].size(); ++i)
        if ((int) json["sound"][i]["kit"] == 1)
            rank = i;
    EXPECT_GE(rank, 0);
    EXPECT_LT(rank, 3);
}

TEST(HostMatch, RefusesAFileWithoutAKick)
{
    TestFolder temp;
    const juce::File text = temp.file("not.wav");
    ASSERT_TRUE(text.replaceWithText("not audio"));
    const HostRun r = HostRun::run({ "match", builtBundle().getFullPathName(), "--ref", text.getFullPathName() });
    EXPECT_EQ(r.exitCode, 1);
    const juce::var json = juce::JSON::parse(r.output);
    EXPECT_EQ(json["message"].toString(), "Choose a non-silent WAV with a kick in the first 5 seconds.");
    EXPECT_EQ(json["sound"].size(), 0);

    EXPECT_EQ(HostRun::run({ "match", builtBundle().getFullPathName() }).exitCode, 2);
}
