// MIDI controller assignments, asked of the built bundle the way hosts and the SDK's validator ask: every
// controller of every channel of the one event bus has a parameter of its own, and a bus, channel or
// controller number outside that table has none. scripts/test.sh asks the same of a bundle built with
// AddressSanitizer, where a read outside the table fails the run.
#include "HostRun.h"

#include <gtest/gtest.h>
#include <pluginterfaces/vst/ivstmidicontrollers.h>

#include <map>
#include <set>

TEST(HostMidiMapping, EveryControllerOfTheTableAndNothingOutsideIt)
{
    const juce::String bundle = builtBundle().getFullPathName();
    const HostRun r = HostRun::run({ "midimap", bundle });
    ASSERT_EQ(r.exitCode, 0) << r.output;
    const auto answers = r.all("assignment");
    ASSERT_EQ((int) answers.size(), r.value("queries").getIntValue());

    const int controllers = Steinberg::Vst::kCountCtrlNumber;
    std::map<juce::String, juce::String> inTable; // "bus,channel,controller" -> parameter ID
    int outside = 0;
    for (const auto& a : answers)
    {
        ASSERT_EQ(a.size(), 6) << a.joinIntoString(" ");
        const int bus = a[1].getIntValue(), channel = a[2].getIntValue(), controller = a[3].getIntValue();
        const bool inside = bus == 0 && channel >= 0 && channel < 16 && controller >= 0 && controller < controllers;
        EXPECT_EQ(a[4], inside ? "1" : "0") << a.joinIntoString(" ");
        if (inside)
            inTable[a[1] + "," + a[2] + "," + a[3]] = a[5];
        else
            ++outside;
    }
    EXPECT_EQ((int) inTable.size(), 16 * controllers);
    EXPECT_GE(outside, 15) << "the sweep asks numbers outside the table";
    std::set<juce::String> parameters;
    for (const auto& [query, parameter] : inTable)
        parameters.insert(parameter);
    EXPECT_EQ(parameters.size(), inTable.size()) << "each controller has a parameter of its own";
    EXPECT_EQ(r.value("assigned"), juce::String(16 * controllers));

    // Queries of the caller's own: the validator's controller 130, a negative channel, one in the table.
    const HostRun some = HostRun::run(
        { "midimap", bundle, "--query", "0,15,130", "--query", "0,-1,0", "--query", "0,3,7", "--query", "1,3,7" });
    ASSERT_EQ(some.exitCode, 0) << some.output;
    const auto asked = some.all("assignment");
    ASSERT_EQ(asked.size(), 4u);
    EXPECT_EQ(asked[0][4], "0");
    EXPECT_EQ(asked[1][4], "0");
    EXPECT_EQ(asked[2][4], "1");
    EXPECT_EQ(asked[2][5], inTable["0,3,7"]);
    EXPECT_EQ(asked[3][4], "0") << "there is one event bus";

    for (const char* bad : { "0,1", "0,1,2,3", "0,1,40000", "0,x,1", "" })
        EXPECT_EQ(HostRun::run({ "midimap", bundle, "--query", bad }).exitCode, 2) << bad;
    EXPECT_EQ(HostRun::run({ "midimap", builtBundle().getChildFile("Contents").getFullPathName() }).exitCode, 1);
}
