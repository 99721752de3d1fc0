// Every factory kit of the built bundle, played through zozo-host with its effect stages: finite and not
// silent at 44.1, 48 and 96 kHz, and at 48 kHz different from the same hit with "Kit FX" at 0 wherever
// the kit has a stage that shapes the sound.
#include "HostRun.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace
{
// A stage entry that changes the sound: an active stage of a known kind, except a reverb without an
// impulse response.
bool shapes(const juce::var& stage)
{
    const juce::String kind = stage[0].toString();
    const juce::StringArray kinds { "eq", "mseq", "dist", "filters", "final", "trans", "ott", "reverb", "shaper" };
    if (!kinds.contains(kind) || (kind == "reverb" && stage.size() < 4))
        return false;
    const juce::var settings = stage[1];
    const juce::var mix = settings.getProperty("mix", 1.0);
    return (double) mix > 0.0;
}

struct Job
{
    int kit;
    double rate;
    bool effects;
    juce::File out;
    HostRun result;
};
}

TEST(HostKitEffects, EveryFactoryKitRendersWithItsStages)
{
    const juce::File bank = builtBundle().getChildFile("Contents/Resources/Zozo Factory");
    juce::var rack;
    ASSERT_TRUE(juce::JSON::parse(bank.getChildFile("rack.json").loadFileAsString(), rack).wasOk());
    const int kits = rack.size();
    ASSERT_GE(kits, 2);

    // "Kit" is parameter 0 (1 to the kit count), "Kit FX" parameter 7.
    const juce::StringArray params = HostRun::run({ "params", builtBundle().getFullPathName() }).all("param")[7];
    ASSERT_EQ(params[3], "Kit FX");

    TestFolder temp;
    std::vector<Job> jobs;
    for (int k = 0; k < kits; ++k)
        for (double rate : { 44100.0, 48000.0, 96000.0 })
            for (bool effects : { true, false })
                if (effects || rate == 48000.0)
                    jobs.push_back({ k,
                                     rate,
                                     effects,
                                     temp.file(juce::String(k) + "-" + juce::String((int) rate)
                                               + (effects ? "-fx" : "-dry") + ".wav"),
                                     {} });

    std::atomic<size_t> next { 0 };
    std::vector<std::thread> workers;
    for (int w = 0; w < 4; ++w)
        workers.emplace_back(
            [&]
            {
                for (size_t i = next++; i < jobs.size(); i = next++)
                {
                    Job& j = jobs[i];
                    juce::StringArray args {
                        "render",    builtBundle().getFullPathName(),
                        "--out",     j.out.getFullPathName(),
                        "--rate",    juce::String(j.rate),
                        "--block",   "256",
                        "--seconds", "0.6",
                        "--note",    "36",
                        "--set",     "0=" + juce::String((double) j.kit / (double) (kits - 1), 12)
                    };
                    if (!j.effects)
                        args.addArray({ "--set", "7=0" });
                    j.result = HostRun::run(args);
                }
            });
    for (auto& w : workers)
        w.join();

    int compared = 0;
    for (const Job& j : jobs)
    {
        const juce::String what = rack[j.kit][0].toString() + " at " + juce::String(j.rate) + (j.effects ? "" : " dry");
        ASSERT_EQ(j.result.exitCode, 0) << what << "\n" << j.result.output;
        EXPECT_EQ(j.result.value("nonfinite"), "0") << what;
        EXPECT_GT(j.result.value("rms").getDoubleValue(), 0.01) << what;
        EXPECT_LE(j.result.value("peak").getDoubleValue(), 1.0) << what;
        if (!j.effects)
        {
            bool shaped = false;
            const juce::var stages = rack[j.kit][4];
            for (int s = 0; s < stages.size() && s < 12; ++s)
                shaped = shaped || shapes(stages[s]);
            if (!shaped)
                continue;
            ++compared;
            const juce::File wet = temp.file(juce::String(j.kit) + "-48000-fx.wav");
            EXPECT_FALSE(wet.hasIdenticalContentTo(j.out)) << what << ": the stages change nothing";
        }
    }
    EXPECT_GT(compared, kits / 2);
}
