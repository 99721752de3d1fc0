// zozo-host time on the built bundle: driving the plug-in's processor directly, as a host application's
// audio engine does, plays every kit bit for bit as the framework's VST3 hosting does, at any block size,
// note and velocity.
#include "HostRun.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

namespace
{
// Per kit (from 1) the hash of its hit; fails the test on a malformed record.
std::map<int, juce::String> hitHashes(const HostRun& r)
{
    std::map<int, juce::String> hashes;
    for (const auto& f : r.all("kit"))
    {
        EXPECT_EQ(f.size(), 6) << f.joinIntoString(" ");
        if (f.size() != 6)
            continue;
        EXPECT_EQ(f[2], "0");
        const double seconds = f[3].getDoubleValue(), slowest = f[4].getDoubleValue();
        EXPECT_GT(slowest, 0.0);
        EXPECT_LE(slowest, seconds);
        EXPECT_EQ(f[5].length(), 16);
        hashes[f[1].getIntValue()] = f[5];
    }
    return hashes;
}
}

TEST(HostTime, DirectPathPlaysTheFrameworkHostsBits)
{
    struct Case
    {
        const char* block;
        const char* seconds;
        juce::StringArray extra;
    };
    const Case cases[] = {
        { "64", "0.1", {} },
        { "17", "0.05", { "--note", "40", "--velocity", "90" } },
    };
    for (const Case& c : cases)
    {
        juce::StringArray args { "time",      builtBundle().getFullPathName(),
                                 "--rate",    "48000",
                                 "--block",   c.block,
                                 "--seconds", c.seconds,
                                 "--count",   "1" };
        args.addArray(c.extra);
        const HostRun direct = HostRun::run(args);
        args.add("--framework");
        const HostRun framework = HostRun::run(args);
        ASSERT_EQ(direct.exitCode, 0) << direct.output;
        ASSERT_EQ(framework.exitCode, 0) << framework.output;

        const auto directHashes = hitHashes(direct), frameworkHashes = hitHashes(framework);
        ASSERT_GT(directHashes.size(), 1u);
        EXPECT_EQ(directHashes, frameworkHashes) << "block " << c.block;
        // The kits sound apart, so the hashes are of real hits.
        std::set<juce::String> distinct;
        for (const auto& [kit, hash] : directHashes)
            distinct.insert(hash);
        EXPECT_GT(distinct.size(), directHashes.size() / 2) << "block " << c.block;
    }
}

TEST(HostTime, RefusesOptionsOfTheOtherPath)
{
    const juce::String bundle = builtBundle().getFullPathName();
    const juce::StringArray bad[] = {
        { "render", bundle, "--out", "x.wav", "--framework" },
        { "time", bundle, "--set", "0=0.5" },
        { "time", bundle, "--state", "state.bin" },
    };
    for (const auto& args : bad)
        EXPECT_EQ(HostRun::run(args).exitCode, 2) << args.joinIntoString(" ");
}
