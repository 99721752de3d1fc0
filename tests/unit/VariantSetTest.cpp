// The pad set record and its exchange on the processor's side.
#include "core/Rudo.h"

#include <gtest/gtest.h>

TEST(VariantSet, GroupsOfTheVaryingFamilies)
{
    Rudo r(nullptr, false, false);
    const auto& ps = r.getParameters();
    // Returns the first parameter with exactly this name, or null, which the caller asserts
    // against so that a renamed parameter fails under its own name.
    auto byName = [&](const juce::String& name) -> juce::AudioProcessorParameter*
    {
        for (auto* p : ps)
            if (p->getName(100) == name)
                return p;
        return nullptr;
    };
    struct Case
    {
        const char* name;
        int group;
    };
    // Layer n belongs to group n - 1, so L12 is 11; Body is 12 and Sub is 13. A parameter that
    // does not vary gives -1, even when others of the same layer or oscillator do.
    const Case cases[] = {
        { "L1 Gain dB", 0 },   { "L1 Tune st", 0 },  { "L1 Shift ms", 0 }, { "L1 Drive", 0 },  { "L1 Stretch", 0 },
        { "L12 Stretch", 11 }, { "L7 Shift ms", 6 }, { "Body cents", 12 }, { "Body FM", 12 },  { "Body fall ms", 12 },
        { "Sub level", 13 },   { "Sub FM", 13 },     { "L1 Sample", -1 },  { "L3 Phase", -1 }, { "L1 In ms", -1 },
        { "Body note", -1 },   { "Sub ratio", -1 },  { "Output", -1 },     { "Kit", -1 },      { "L1 Fine us", -1 },
    };
    for (const Case& c : cases)
    {
        auto* p = byName(c.name);
        ASSERT_NE(p, nullptr) << c.name;
        EXPECT_EQ(r.variantGroup(p), c.group) << c.name;
    }
    // Each comparison adds 0 or 1. The total must equal the set's capacity exactly, so a parameter
    // joining or leaving the varying families has to change maxVariables as well.
    int varying = 0;
    for (auto* p : ps)
        varying += r.variantGroup(p) >= 0;
    EXPECT_EQ(varying, VariantSet::maxVariables);

    EXPECT_EQ(r.variantGroup(nullptr), -1);
    // Same class and same parameter, but another instance: the lookup goes by the object's
    // identity, not by its name or position.
    Rudo other(nullptr, false, false);
    EXPECT_EQ(r.variantGroup(other.layerParams[0].gainDb), -1); // another processor's parameter
}

TEST(VariantSet, StoreIncrementsTheVersionAndCopiesDeeply)
{
    Rudo r(nullptr, false, false);
    VariantSet set;
    set.base.assign(Rudo::parameterCount, 0.25f);
    for (auto& pad : set.pads)
        pad = set.base;
    set.variables.push_back({ r.layerParams[0].gainDb, 0 });
    set.activePad = 3;
    // Bits 0 and 15 are set; a signed 16-bit copy would come back negative and fail the comparison
    // below.
    set.pinMask = 0x8001;

    // Versions are compared relative to this reading, so the test does not depend on where the
    // count starts.
    const int before = r.setVersion.load();
    EXPECT_EQ(r.storeSet(set), before + 1);
    // The processor keeps its own copy: changing the stored-from set, or a copy taken out, changes nothing.
    set.base[0] = 0.75f;
    set.pads[15][3] = 0.5f;
    set.activePad = 9;
    {
        VariantSet taken = r.copySet();
        EXPECT_EQ(taken.base[0], 0.25f);
        EXPECT_EQ(taken.pads[15][3], 0.25f);
        EXPECT_EQ(taken.activePad, 3);
        taken.base[1] = 0.9f;
        taken.pads[0][0] = 0.9f;
    }
    const VariantSet again = r.copySet();
    EXPECT_EQ(again.base[1], 0.25f);
    EXPECT_EQ(again.pads[0][0], 0.25f);
    set.activePad = 3;
    // Storing an empty set replaces the old one and raises the version like any other store.
    EXPECT_EQ(r.storeSet(VariantSet {}), before + 2);
    EXPECT_EQ(r.setVersion.load(), before + 2);
    EXPECT_TRUE(r.copySet().empty());

    // This set still carries the edits made after the first store, so base[0] must now read 0.75
    // where the earlier copies gave 0.25.
    r.storeSet(set);
    VariantSet copy = r.copySet();
    EXPECT_EQ(copy.base[0], 0.75f);
    EXPECT_EQ(copy.activePad, 3);
    EXPECT_EQ(copy.pinMask, 0x8001);
    ASSERT_EQ(copy.variables.size(), 1u);
    copy = copy; // self-assignment leaves it unchanged
    EXPECT_EQ(copy.pads[15].size(), (size_t) Rudo::parameterCount);
    EXPECT_EQ(copy.variables[0].second, 0);
}
