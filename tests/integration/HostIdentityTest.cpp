// What a host application reads from the built bundle before it creates anything: the factory's identity
// and class IDs, then the buses, MIDI, tail and programs of an instance.
#include "HostRun.h"

#include <gtest/gtest.h>
#include <pluginterfaces/vst/vsttypes.h>

namespace
{
const HostRun& info()
{
    static const HostRun run = HostRun::run({ "info", builtBundle().getFullPathName() });
    return run;
}
}

TEST(HostIdentity, NameVendorCategoriesAndVersion)
{
    const HostRun& r = info();
    ASSERT_EQ(r.exitCode, 0) << r.output;
    EXPECT_EQ(r.value("name"), "Zozo Devorarod");
    EXPECT_EQ(r.value("vendor"), "Zozo");
    EXPECT_EQ(r.value("category"), "Instrument|Synth");
    EXPECT_EQ(r.value("version"), "2.12.1");
    EXPECT_EQ(r.value("instrument"), "1");
    EXPECT_EQ(r.value("factory-vendor"), "Zozo");
    EXPECT_TRUE(r.has("factory-url") && r.value("factory-url").isEmpty());
    EXPECT_TRUE(r.has("factory-email") && r.value("factory-email").isEmpty());
    EXPECT_EQ(r.value("sub-categories"), "Instrument|Synth");
    // The SDK the framework's wrapper was built with.
    EXPECT_EQ(r.value("sdk-version"), kVstVersionString);
}

TEST(HostIdentity, TwoClassesWithTheirClassIds)
{
    const HostRun& r = info();
    ASSERT_EQ(r.exitCode, 0) << r.output;
    EXPECT_EQ(r.value("processor-cid"), "{0xABCDEF01, 0x9182FAEB, 0x566D7074, 0x566D6B6C}"); // 'Vmpt', 'Vmkl'
    EXPECT_EQ(r.value("controller-cid"), "{0xABCDEF01, 0x1234ABCD, 0x566D7074, 0x566D6B6C}");
    // The instance names the same controller class the factory lists.
    EXPECT_EQ(r.value("component-controller-cid"), r.value("controller-cid"));

    ASSERT_EQ(r.value("classes"), "2");
    const auto classes = r.all("class");
    ASSERT_EQ(classes.size(), 2u);
    // class  index  category  name  cid  sub-categories  vendor  version  sdk
    EXPECT_EQ(classes[0][2], "Audio Module Class");
    EXPECT_EQ(classes[1][2], "Component Controller Class");
    for (const auto& c : classes)
    {
        EXPECT_EQ(c[3], "Zozo Devorarod");
        EXPECT_EQ(c[5], "Instrument|Synth");
        EXPECT_EQ(c[6], "Zozo");
        EXPECT_EQ(c[7], "2.12.1");
        EXPECT_EQ(c[8], kVstVersionString);
    }
}

TEST(HostIdentity, BusesMidiTailAndPrograms)
{
    const HostRun& r = info();
    ASSERT_EQ(r.exitCode, 0) << r.output;

    // As the framework's host sees them.
    EXPECT_EQ(r.value("input-buses"), "0");
    EXPECT_EQ(r.value("output-buses"), "1");
    EXPECT_EQ(r.record("output-bus"), juce::StringArray({ "output-bus", "0", "Out", "2" }));
    EXPECT_EQ(r.value("midi-in"), "1");
    EXPECT_EQ(r.value("midi-out"), "0");
    EXPECT_EQ(r.value("tail-seconds"), "16");

    // As the VST3 component declares them.
    EXPECT_EQ(r.value("audio-inputs"), "0");
    EXPECT_EQ(r.value("audio-outputs"), "1");
    EXPECT_EQ(r.record("audio-output"), juce::StringArray({ "audio-output", "0", "Out", "2", "main" }));
    EXPECT_EQ(r.value("event-inputs"), "1");
    EXPECT_EQ(r.record("event-input"), juce::StringArray({ "event-input", "0", "MIDI Input", "16", "main" }));
    EXPECT_EQ(r.value("event-outputs"), "0");
    EXPECT_EQ(r.value("program-lists"), "1");
    EXPECT_EQ(r.value("programs"), "1");
    // The one program has a name, so hosts (and the SDK's validator) list a named preset.
    const auto programs = r.all("program");
    ASSERT_EQ(programs.size(), 1u);
    EXPECT_EQ(programs[0], juce::StringArray({ "program", "0", "Default" }));
}
