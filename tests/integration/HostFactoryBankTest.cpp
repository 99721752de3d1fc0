// The factory bank inside the built bundle, as a host application sees it: "Kit" spans every kit the
// generator wrote, and a factory kit renders.
#include "HostRun.h"

#include <gtest/gtest.h>

#include <algorithm>

TEST(HostFactoryBank, KitSpansEveryFactoryKit)
{
    const juce::File bank = builtBundle().getChildFile("Contents/Resources/Zozo Factory");
    juce::var rack;
    ASSERT_TRUE(juce::JSON::parse(bank.getChildFile("rack.json").loadFileAsString(), rack).wasOk())
        << bank.getFullPathName();
    ASSERT_GE(rack.size(), 48);

    const HostRun r = HostRun::run({ "params", builtBundle().getFullPathName() });
    ASSERT_EQ(r.exitCode, 0) << r.output;
    const auto params = r.all("param");
    ASSERT_FALSE(params.empty());
    const juce::StringArray& kit = params.front(); // param index id name default text-at-0 text-at-1 ...
    EXPECT_EQ(kit[3], "Kit");
    EXPECT_EQ(kit[5], "1");
    EXPECT_EQ(kit[6], juce::String(rack.size()));
    // "L1 Sample" spans every layer of the bank, and one more for the empty layer.
    const auto sample =
        std::find_if(params.begin(), params.end(), [](const juce::StringArray& p) { return p[3] == "L1 Sample"; });
    ASSERT_NE(sample, params.end()) << "no \"L1 Sample\" parameter";
    int layers = 0;
    for (int k = 0; k < rack.size(); ++k)
        layers += rack[k][1].size();
    EXPECT_GT(layers, 0);
    EXPECT_EQ((*sample)[6], juce::String(layers + 1));
}
