// Every parameter a host application sees through the VST3 wrapper: the processor's 585 in their order,
// then the wrapper's "Bypass" and its hidden MIDI-controller parameters.
#include "HostRun.h"
#include "ProcessorParams.h"

#include "core/Rudo.h"

#include <gtest/gtest.h>

#include <set>

namespace
{
constexpr int midiChannels = 16;
constexpr int controllersPerChannel = 130; // 128 controllers, aftertouch and pitch bend
constexpr int hostParameterCount = Rudo::parameterCount + 1 + midiChannels * controllersPerChannel;

// param  index  id  name  default  text-at-0  text-at-1  steps  value  automatable
enum Column
{
    index = 1,
    id,
    name,
    defaultValue,
    textAt0,
    textAt1,
    steps,
    value,
    automatable
};

// Checks the host's list against the processor's own, then the wrapper's parameters after it.
void expectHostParameters(const HostRun& r, const std::vector<ProcessorParam>& expected)
{
    ASSERT_EQ(r.exitCode, 0) << r.output;
    ASSERT_EQ((int) expected.size(), Rudo::parameterCount);
    const auto params = r.all("param");
    ASSERT_EQ(r.value("parameters"), juce::String(hostParameterCount));
    ASSERT_EQ((int) params.size(), hostParameterCount);

    for (int i = 0; i < Rudo::parameterCount; ++i)
    {
        const auto& p = params[(size_t) i];
        const auto& e = expected[(size_t) i];
        SCOPED_TRACE("parameter " + std::to_string(i) + " " + e.name.toStdString());
        EXPECT_EQ(p[index], juce::String(i));
        EXPECT_EQ(p[name], e.name);
        EXPECT_EQ(p[id].getLargeIntValue(), (juce::int64) wrapperParamId(e.id));
        EXPECT_EQ(p[defaultValue].getFloatValue(), e.defaultValue);
        EXPECT_EQ(p[textAt0], e.textAt0);
        EXPECT_EQ(p[textAt1], e.textAt1);
        EXPECT_EQ(p[steps], juce::String(e.steps));
        EXPECT_EQ(p[value].getFloatValue(), e.defaultValue);
        EXPECT_EQ(p[automatable], "1");
    }

    const auto& bypass = params[(size_t) Rudo::parameterCount];
    EXPECT_EQ(r.value("bypass"), juce::String(Rudo::parameterCount));
    EXPECT_EQ(bypass[name], "Bypass");
    EXPECT_EQ(bypass[id].getLargeIntValue(), 0x62797073); // 'byps'
    EXPECT_EQ(bypass[textAt0], "Off");
    EXPECT_EQ(bypass[textAt1], "On");
    EXPECT_EQ(bypass[steps], "2");
    EXPECT_EQ(bypass[value], "0");

    // The hidden MIDI-controller block: channel by channel, controller by controller, never automatable,
    // with IDs counting up from the wrapper's 'mdm' offset.
    for (int c = 0; c < midiChannels; ++c)
        for (int k = 0; k < controllersPerChannel; ++k)
        {
            const int i = Rudo::parameterCount + 1 + c * controllersPerChannel + k;
            const auto& p = params[(size_t) i];
            SCOPED_TRACE("parameter " + std::to_string(i));
            EXPECT_EQ(p[name], "MIDI CC " + juce::String(c) + "|" + juce::String(k));
            EXPECT_EQ(p[id].getLargeIntValue(), 0x6d636d00 + c * controllersPerChannel + k);
            EXPECT_EQ(p[automatable], "0");
        }

    // A host keys automation by ID: every ID is distinct, and no processor parameter takes the ID of
    // the wrapper's program parameter.
    std::set<juce::int64> ids;
    for (const auto& p : params)
        ids.insert(p[id].getLargeIntValue());
    EXPECT_EQ((int) ids.size(), hostParameterCount);
    EXPECT_EQ(ids.count(0x70727374), 0u); // 'prst'
}
}

TEST(HostParameters, ProcessorParametersInOrderThenBypassAndMidiControllers)
{
    const juce::File bank = builtBundle().getChildFile("Contents/Resources/Zozo Factory");
    const auto expected = processorParams(bank);
    ASSERT_EQ(expected.size(), (size_t) Rudo::parameterCount);
    EXPECT_EQ(expected.front().name, "Kit");
    EXPECT_EQ(expected[1].name, "Output");
    EXPECT_EQ(expected.back().name, "Legacy dynamics");

    expectHostParameters(HostRun::run({ "params", builtBundle().getFullPathName() }), expected);
}

// A bundle copied without its Resources folder has no factory bank: it still loads, with the
// placeholder kit alone ("Kit" then spans 1 to 2) and every parameter.
TEST(HostBadInput, BundleWithoutResourcesLoadsWithEveryParameter)
{
    TestFolder temp;
    const juce::File copy = temp.file("Zozo Devorarod.vst3");
    for (const auto& item :
         builtBundle().getChildFile("Contents").findChildFiles(juce::File::findFilesAndDirectories, false))
    {
        if (item.getFileName() == "Resources")
            continue;
        const juce::File target = copy.getChildFile("Contents").getChildFile(item.getFileName());
        ASSERT_TRUE(target.getParentDirectory().createDirectory());
        ASSERT_TRUE(item.isDirectory() ? item.copyDirectoryTo(target) : item.copyFileTo(target));
    }
    ASSERT_FALSE(copy.getChildFile("Contents/Resources").exists());

    const auto expected = processorParams(temp.file("no bank"));
    const HostRun params = HostRun::run({ "params", copy.getFullPathName() });
    expectHostParameters(params, expected);
    const auto kit = params.all("param").front();
    EXPECT_EQ(kit[name], "Kit");
    EXPECT_EQ(kit[textAt0], "1");
    EXPECT_EQ(kit[textAt1], "2");

    const HostRun render =
        HostRun::run({ "render", copy.getFullPathName(), "--out", temp.file("kick.wav").getFullPathName(), "--seconds",
                       "0.1", "--note", "36" });
    ASSERT_EQ(render.exitCode, 0) << render.output;
    EXPECT_EQ(render.value("nonfinite"), "0");
}
