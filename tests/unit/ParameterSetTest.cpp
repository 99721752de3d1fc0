// The 585 parameters: names, order, ranges, steps and defaults, the bank-dependent ranges, the pointer
// holders, and the identifiers the VST3 wrapper derives from the names.
#include "core/Rudo.h"
#include "editor/Palette.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <set>

namespace
{
// One expected parameter. The name serves as both display name and identifier, and a step of 0
// stands for a continuous range without snapping.
struct Row
{
    int index;
    const char* name;
    float min, max, step, def;
};

// First and last members of every family, with the ranges that depend on K kits and L bank layers.
std::vector<Row> expectedRows(int K, int L)
{
    // With a single kit the top is still 2, because a range from 1 to 1 would be empty. The sample
    // and donor ranges start at 0 and can use the plain counts.
    const float kitTop = (float) std::max(K, 2);
    // The rows at both ends of a family fix its length and order: an added, missing or moved
    // parameter shifts the indices after it. For example, eleven parameters per layer put "L12
    // Sample" at 9 + 11 * 11 = 130, and eight amp points per layer put "L12 Amp 480 ms" at 344 + 8
    // * 11 + 7 = 439.
    return {
        { 0, "Kit", 1, kitTop, 1, 1 },
        { 1, "Output", -48, 12, 0.1f, -9 },
        { 2, "Heat", 0, 30, 0.1f, 0 },
        { 3, "Tone", -12, 12, 0.1f, 0 },
        { 4, "Root", -1, 127, 1, -1 },
        { 5, "Snap", 0, 36, 0.1f, 0 },
        { 6, "Fall", 1, 150, 0.1f, 20 },
        { 7, "Kit FX", 0, 1, 0.01f, 1 },
        { 8, "Width", 0, 2, 0.01f, 1 },
        { 9, "L1 Sample", 0, (float) L, 1, 0 },
        { 10, "L1 Gain dB", -60, 24, 0.1f, 0 },
        { 13, "L1 In ms", -1500, 1500, 0.1f, 0 },
        { 19, "L1 Drive", 0, 30, 0.1f, 0 },
        { 130, "L12 Sample", 0, (float) L, 1, 0 },
        { 140, "L12 Drive", 0, 30, 0.1f, 0 },
        { 141, "L1 Stretch", 0.25f, 8, 0.001f, 1 },
        { 152, "L12 Stretch", 0.25f, 8, 0.001f, 1 },
        { 153, "Full tail", 0, 1, 1, 0 },
        { 154, "L1 Fine us", -100, 100, 1, 0 },
        { 165, "L12 Fine us", -100, 100, 1, 0 },
        { 166, "Lab bypass", 0, 1, 1, 0 },
        { 167, "Lab OS", 0, 3, 1, 1 },
        { 171, "Lab high Hz", 500, 14000, 1, 2600 },
        { 172, "Lab mix", 0, 100, 0.1f, 100 },
        { 173, "D1 On", 0, 1, 1, 0 },
        { 177, "D1 Drive", 0, 42, 0.1f, 9 },
        { 183, "D1 Level", -36, 12, 0.1f, -3 },
        { 184, "D1 Point 1", -1, 1, 0.001f, -1 },
        { 188, "D1 Point 5", -1, 1, 0.001f, 0 },
        { 192, "D1 Point 9", -1, 1, 0.001f, 1 },
        { 193, "D2 On", 0, 1, 1, 0 },
        { 233, "D4 On", 0, 1, 1, 0 },
        { 252, "D4 Point 9", -1, 1, 0.001f, 1 },
        { 253, "Env on", 0, 1, 1, 0 },
        { 256, "Env smooth", 0, 1, 1, 1 },
        { 257, "Env pitch 1", -24, 36, 0.1f, 12 },
        { 258, "Env pitch 2", -24, 36, 0.1f, 7 },
        { 259, "Env time 2", 0, 100, 0.1f, 8 },
        { 267, "Env time 6", 0, 100, 0.1f, 76 },
        { 268, "Env pitch 7", -24, 36, 0.1f, 0 },
        { 269, "Beat sync", 0, 1, 1, 0 },
        { 272, "Beat BPM", 30, 400, 0.1f, 185 },
        { 276, "Beat fade ms", 1, 80, 0.1f, 8 },
        { 277, "Synth mode", 0, 3, 1, 0 },
        { 283, "Synth root", 0, 127, 1, 36 },
        { 284, "Body on", 0, 1, 1, 1 },
        { 288, "Body shape", 0, 3, 1, 1 },
        { 293, "Body attack ms", 0, 150, 0.1f, 0.5f },
        { 300, "Body colour", 0, 100, 0.1f, 70 },
        { 301, "Sub on", 0, 1, 1, 1 },
        { 306, "Sub note", 12, 72, 1, 29 },
        { 316, "Sub ratio", 0.25f, 12, 0.01f, 2 },
        { 317, "Sub colour", 0, 100, 0.1f, 28 },
        { 318, "Synth WAV slot", 0, 256, 1, 0 },
        { 319, "Morph on", 0, 1, 1, 0 },
        { 320, "Morph kit", 1, kitTop, 1, (float) std::min(K, 2) },
        { 328, "Morph trim dB", -12, 6, 0.1f, 0 },
        { 329, "Variation depth", 1, 100, 1, 42 },
        { 330, "Lock L1", 0, 1, 1, 0 },
        { 341, "Lock L12", 0, 1, 1, 0 },
        { 342, "Lock Body", 0, 1, 1, 0 },
        { 343, "Lock Sub", 0, 1, 1, 0 },
        { 344, "L1 Amp 0 ms", -24, 12, 0.1f, 0 },
        { 351, "L1 Amp 480 ms", -24, 12, 0.1f, 0 },
        { 352, "L2 Amp 0 ms", -24, 12, 0.1f, 0 },
        { 439, "L12 Amp 480 ms", -24, 12, 0.1f, 0 },
        { 440, "Match trim dB", -18, 9, 0.001f, 0 },
        { 441, "Parts contour 0 ms", -18, 9, 0.1f, 0 },
        { 448, "Parts contour 480 ms", -18, 9, 0.1f, 0 },
        { 449, "Parts on", 0, 1, 1, 0 },
        { 451, "Parts balance dB", -18, 12, 0, 0 },
        { 452, "Attack donor kit", 0, (float) K, 1, 0 },
        { 455, "Attack donor invert", 0, 1, 1, 0 },
        { 456, "Body donor kit", 0, (float) K, 1, 0 },
        { 460, "Sub donor kit", 0, (float) K, 1, 0 },
        { 463, "Sub donor invert", 0, 1, 1, 0 },
        { 464, "Donor end ms", 0, 16000, 1, 0 },
        { 465, "Attack donor pitch st", -24, 24, 0.1f, 0 },
        { 466, "Attack donor stretch", 0.25f, 4, 0.001f, 1 },
        { 473, "Sub donor key track", 0, 1, 1, 0 },
        { 474, "Fit detail %", 0, 100, 0.1f, 0 },
        { 475, "Fit detail trim dB", -18, 12, 0, 0 },
        { 476, "Fit soft knee", 0, 1, 1, 0 },
        { 477, "Fit Low 0 ms", -12, 12, 0.1f, 0 },
        { 500, "Fit Low 500 ms", -12, 12, 0.1f, 0 },
        { 501, "Fit Mid 0 ms", -12, 12, 0.1f, 0 },
        { 548, "Fit High 500 ms", -12, 12, 0.1f, 0 },
        { 549, "Fit release kit", 0, (float) K, 1, 0 },
        { 550, "Fit release end ms", 500, 5000, 1, 500 },
        { 551, "Fit release %", 0, 150, 0.1f, 100 },
        { 552, "Fit release gain 1", -90, 24, 0.1f, 0 },
        { 575, "Fit release gain 24", -90, 24, 0.1f, 0 },
        { 576, "Legacy room rounding", 0, 1, 1, 0 },
        { 577, "Fit phase model", 0, 2048, 1, 0 },
        { 580, "Fit phase Tail %", 0, 100, 0.1f, 100 },
        { 581, "Kit FX model", 0, 2, 1, 0 },
        { 584, "Legacy dynamics", 0, 1, 1, 0 },
    };
}

// Gives null when the entry is not a Param. The table check asserts on that, while most other
// callers use the result directly and rely on all entries being of this type.
Param* paramAt(Rudo& r, int index) { return dynamic_cast<Param*>(r.getParameters()[index]); }
}

// Checks every row of the table against a processor whose bank has K kits and L bank-layer entries.
void expectParameterTable(Rudo& r, int K, int L)
{
    // The size is checked first so that the indices of the rows mean something. A failed ASSERT
    // leaves only this function; the calling test would carry on.
    ASSERT_EQ(r.getParameters().size(), Rudo::parameterCount);
    for (const Row& row : expectedRows(K, L))
    {
        // Adds the parameter's name to any failure in this pass, as the checks below would
        // otherwise show only values.
        SCOPED_TRACE(row.name);
        Param* p = paramAt(r, row.index);
        ASSERT_NE(p, nullptr);
        // The argument is the longest name wanted; 100 characters is enough that no name in the
        // table is cut.
        EXPECT_EQ(p->getName(100), juce::String(row.name));
        EXPECT_EQ(p->getParameterID(), juce::String(row.name));
        EXPECT_EQ(p->getVersionHint(), 1);
        EXPECT_FLOAT_EQ(p->range.start, row.min);
        EXPECT_FLOAT_EQ(p->range.end, row.max);
        EXPECT_FLOAT_EQ(p->range.interval, row.step);
        // A skew of 1 means the normalised value maps linearly onto the range.
        EXPECT_FLOAT_EQ(p->range.skew, 1.0f);
        // The default is stored normalised and has to be converted back before it is compared. The
        // call goes through the base class, where getDefaultValue is public whatever access a
        // derived class gives it.
        EXPECT_NEAR(p->convertFrom0to1(static_cast<juce::AudioProcessorParameter*>(p)->getDefaultValue()), row.def,
                    1e-4f);
        // Checked apart from the default, since this is the value the new processor actually
        // holds.
        EXPECT_NEAR(p->get(), row.def, 1e-4f);
    }
}

TEST(ParameterSet, PlaceholderBankTable)
{
    Rudo r(nullptr, false, false);
    // The table below is built for one kit, so another count would make its ranges wrong. With K =
    // 1, "Kit" runs from 1 to 2, "Morph kit" defaults to 1 and the donor kits run from 0 to 1.
    ASSERT_EQ(r.kitNames.size(), 1);
    expectParameterTable(r, 1, 1);
}

TEST(ParameterSet, NamesAreUniqueAndFollowTheFamilyRules)
{
    Rudo r(nullptr, false, false);
    std::set<juce::String> names;
    // insert reports false in second when the identifier is already present, so the failure names
    // the duplicate itself. The size check afterwards ties the number of distinct names to the
    // full count.
    for (auto* p : r.getParameters())
        EXPECT_TRUE(names.insert(dynamic_cast<Param*>(p)->getParameterID()).second) << p->getName(100);
    EXPECT_EQ(names.size(), 585u);

    // Layer-major order of the eleven layer parameters, then the twelve stretches.
    for (int n = 1; n <= 12; ++n)
        for (int s = 0; s < 11; ++s)
            EXPECT_EQ(paramAt(r, 9 + 11 * (n - 1) + s)->getParameterID(),
                      "L" + juce::String(n) + " " + r.layerSuffixes[s]);
    for (int d = 1; d <= 4; ++d)
        for (int k = 1; k <= 9; ++k)
        {
            // Each drive slot takes 20 parameters and its points begin 11 after "On". For d = 4
            // and k = 9 this is 173 + 60 + 10 + 9 = 252, the row of "D4 Point 9" in the table.
            Param* p = paramAt(r, 173 + 20 * (d - 1) + 10 + k);
            EXPECT_EQ(p->getParameterID(), "D" + juce::String(d) + " Point " + juce::String(k));
            // The nine defaults rise evenly from -1 to 1 in steps of 0.25, with point 5 at 0.
            EXPECT_NEAR(p->get(), (k - 5) * 0.25f, 1e-6f);
        }
}

TEST(ParameterSet, PointerHoldersReachTheRightParameters)
{
    Rudo r(nullptr, false, false);
    // An unset holder becomes the text "<null>", so a missing connection shows as a readable
    // mismatch and the remaining checks still run.
    auto id = [](const Param* p) { return p == nullptr ? juce::String("<null>") : p->getParameterID(); };
    EXPECT_EQ(id(r.width), "Width");
    EXPECT_EQ(id(r.kitFx), "Kit FX");
    // The holders count from 0 and the names from 1, so index 11 is layer 12. Checking last
    // elements reveals a loop that stops early or is shifted by one.
    EXPECT_EQ(id(r.layerParams[11].stretch), "L12 Stretch");
    EXPECT_EQ(id(r.layerParams[4].drive), "L5 Drive");
    EXPECT_EQ(id(r.fullTail), "Full tail");
    EXPECT_EQ(id(r.fineUs[11]), "L12 Fine us");
    EXPECT_EQ(id(r.synthWavSlot), "Synth WAV slot");
    EXPECT_EQ(id(r.motion.beat[0]), "Beat sync");
    EXPECT_EQ(id(r.motion.beat[7]), "Beat fade ms");
    EXPECT_EQ(id(r.motion.envPitch[6]), "Env pitch 7");
    // The first and last envelope points have no time parameter, so these two holders stay null.
    // Code that walks the array has to allow for that.
    EXPECT_EQ(r.motion.envTime[0], nullptr);
    EXPECT_EQ(id(r.motion.envTime[1]), "Env time 2");
    EXPECT_EQ(id(r.motion.envTime[5]), "Env time 6");
    EXPECT_EQ(r.motion.envTime[6], nullptr);
    EXPECT_EQ(id(r.generator.body.on), "Body on");
    EXPECT_EQ(id(r.generator.sub.colour), "Sub colour");
    EXPECT_EQ(id(r.generator.root), "Synth root");
    EXPECT_EQ(id(r.driveLab.slots[3].point[8]), "D4 Point 9");
    EXPECT_EQ(id(r.driveLab.bypass), "Lab bypass");
    EXPECT_EQ(id(r.driveLab.mix), "Lab mix");
    EXPECT_EQ(id(r.kickMorph.lockSub), "Lock Sub");
    EXPECT_EQ(id(r.layerAmp.amp[11][7]), "L12 Amp 480 ms");
    EXPECT_EQ(id(r.layerAmp.matchTrim), "Match trim dB");
    // The donor arrays are ordered attack, body, sub: index 2 is the sub here and index 1 the body
    // in the next check.
    EXPECT_EQ(id(r.kitParts.donorKeyTrack[2]), "Sub donor key track");
    EXPECT_EQ(id(r.kitParts.donorInvert[1]), "Body donor invert");
    EXPECT_EQ(id(r.kitParts.donorEndMs), "Donor end ms");
    // The first index is the band in the order low, mid, high, the second one of its 24 points in
    // time. This is the last of them, parameter 548.
    EXPECT_EQ(id(r.kitParts.detail.bands[2][23]), "Fit High 500 ms");
    EXPECT_EQ(id(r.kitParts.detail.releaseGain[23]), "Fit release gain 24");
    EXPECT_EQ(id(r.phaseVoice.tail), "Fit phase Tail %");
    EXPECT_EQ(id(r.legacyRoomRounding), "Legacy room rounding");
    EXPECT_EQ(id(r.legacyDynamics), "Legacy dynamics");
}

TEST(ParameterSet, SnappingFollowsTheStep)
{
    Rudo r(nullptr, false, false);
    struct Case
    {
        int index;
        float plain, expected;
    };
    const Case cases[] = {
        { 1, -9.04f, -9.0f },                              // 0.1 steps
        { 1, -8.96f, -9.0f },        { 7, 0.555f, 0.56f }, // 0.01 steps, halves up
        { 440, 0.0004f, 0.0f },                            // 0.001 steps
        { 4, 3.6f, 4.0f },                                 // whole numbers
        { 451, 1.2345f, 1.2345f },                         // continuous
        { 475, -3.3333f, -3.3333f }, { 1, 40.0f, 12.0f },  // limited to the range
    };
    // One processor serves all cases in turn, which works because each case sets its own value
    // before reading it.
    for (const Case& c : cases)
    {
        Param* p = paramAt(r, c.index);
        // The value passes through the normalised form and back, so limiting, snapping and both
        // conversions are tested together. The tolerance of 2e-4 is well below the finest step:
        // 0.0004 left unsnapped would fail against the expected 0.
        p->setValueNotifyingHost(p->convertTo0to1(c.plain));
        EXPECT_NEAR(p->get(), c.expected, 2e-4f) << p->getParameterID() << " " << c.plain;
    }
}

// The engine reads each parameter's plain value from its processor's value table; every way a value is
// set (the host's automation and edits, a state restore, the editor's value boxes and switches, a plain
// assignment) must leave the table slot of that parameter holding the very float the parameter holds.
TEST(ParameterSet, TheValueTableFollowsEveryWayAValueIsSet)
{
    // Comparing bit patterns is stricter than comparing floats, which would accept -0.0 for 0.0.
    // memcpy reads the pattern without breaking the aliasing rules.
    auto bits = [](float v)
    {
        juce::uint32 b;
        std::memcpy(&b, &v, sizeof b);
        return b;
    };
    // A normalised value apart from the default for every index.
    auto target = [](Rudo& r, int i)
    {
        // The offset runs from 0.37 to 0.678, so after wrapping at 1 the target is at least 0.322
        // away from the default. A coarse parameter may still snap back: a switch with default 0
        // and target 0.37 stays at 0.
        const float d = static_cast<juce::AudioProcessorParameter*>(paramAt(r, i))->getDefaultValue();
        return std::fmod(d + 0.37f + 0.011f * (float) (i % 29), 1.0f);
    };
    struct Case
    {
        const char* how;
        std::function<void(Rudo&)> set;
    };
    const Case cases[] = {
        { "host automation",
          [&](Rudo& r)
          {
              // setValue is the call a host makes itself, so unlike the next case it does not
              // notify the host in return.
              for (int i = 0; i < Rudo::parameterCount; ++i)
                  static_cast<juce::AudioProcessorParameter*>(paramAt(r, i))->setValue(target(r, i));
          } },
        { "host edit",
          [&](Rudo& r)
          {
              for (int i = 0; i < Rudo::parameterCount; ++i)
                  paramAt(r, i)->setValueNotifyingHost(target(r, i));
          } },
        { "state restore",
          [&](Rudo& r)
          {
              // The values come from a second processor, so r still holds its defaults when the
              // state arrives and any change must come from the restore.
              Rudo other(nullptr, false, false);
              for (int i = 0; i < Rudo::parameterCount; ++i)
                  paramAt(other, i)->setValueNotifyingHost(target(other, i));
              juce::MemoryBlock state;
              other.getStateInformation(state);
              r.setStateInformation(state.getData(), (int) state.getSize());
          } },
        { "editor value box",
          [&](Rudo& r)
          {
              // put takes a value in the parameter's own units, so the normalised target is
              // converted first.
              for (int i = 0; i < Rudo::parameterCount; ++i)
                  zazodur::put(paramAt(r, i), paramAt(r, i)->convertFrom0to1(target(r, i)));
          } },
        { "editor switch",
          [&](Rudo& r)
          {
              // The condition looks only at the upper end of the range. Besides the on/off
              // switches it therefore admits "Kit FX", with its 0.01 steps, and the drive points
              // from -1 to 1.
              for (int i = 0; i < Rudo::parameterCount; ++i)
                  if (paramAt(r, i)->getNormalisableRange().end == 1.0f)
                      zazodur::toggle(paramAt(r, i));
          } },
        { "plain assignment",
          [&](Rudo& r)
          {
              for (int i = 0; i < Rudo::parameterCount; ++i)
                  *paramAt(r, i) = paramAt(r, i)->convertFrom0to1(target(r, i));
          } },
    };
    for (const Case& c : cases)
    {
        // A new processor for each case: values left by one way of setting could otherwise hide
        // that the next one does nothing.
        Rudo r(nullptr, false, false);
        std::vector<float> before;
        for (int i = 0; i < Rudo::parameterCount; ++i)
        {
            // Compares addresses, not values: the copy that parameter i writes must be slot i of
            // the table itself. An equal value in another place would pass at first and then go
            // stale.
            ASSERT_EQ(&paramAt(r, i)->plainCopy(), &r.plainValues[i]) << i;
            before.push_back(paramAt(r, i)->get());
        }
        c.set(r);
        int changed = 0;
        for (int i = 0; i < Rudo::parameterCount; ++i)
        {
            const Param* p = paramAt(r, i);
            EXPECT_EQ(bits(r.plainValues[i].load()), bits(p->get())) << c.how << " " << p->getParameterID();
            // Counts the parameters that really moved. A setter without effect would leave table
            // and parameters in agreement, so the bit comparison alone would pass; the limit of 20
            // leaves room for values that snap back to their defaults.
            changed += p->get() != before[(size_t) i] ? 1 : 0;
        }
        EXPECT_GT(changed, 20) << c.how;
        // The holders the engine reads through reach the same slots.
        for (const ParamRef& ref : { r.output, r.layerParams[11].stretch, r.driveLab.slots[3].point[8],
                                     r.layerAmp.amp[5][7], r.kitParts.detail.releaseGain[23], r.legacyDynamics })
            EXPECT_EQ(bits(valueOf(ref)), bits(ref->get())) << c.how << " " << ref->getParameterID();
    }

    // A parameter built on its own keeps its copy inside itself.
    Param alone(juce::ParameterID { "alone", 1 }, "alone", juce::NormalisableRange<float>(-10.0f, 10.0f, 0.1f), 2.0f);
    // Made before the edit below, so the second reading also shows that the holder follows later
    // changes and did not just keep the initial 2.0.
    const ParamRef ref(&alone);
    EXPECT_EQ(valueOf(ref), 2.0f);
    alone.setValueNotifyingHost(alone.convertTo0to1(-3.3f));
    EXPECT_EQ(bits(valueOf(ref)), bits(alone.get()));
}

// JUCE's VST3 wrapper turns each parameter identifier into a 31-bit hash; the hashes must be distinct and
// clear of the identifiers the wrapper keeps for itself.
TEST(ParameterSet, VstParameterIdsAreDistinctAndUnreserved)
{
    Rudo r(nullptr, false, false);
    constexpr juce::uint32 bypassId = 0x62797073;           // 'byps'
    constexpr juce::uint32 programId = 0x70727374;          // 'prst'
    constexpr juce::uint32 midiControllerBase = 0x6d636d00; // 'mcm\0', 16 channels x 130 controllers
    std::set<juce::uint32> ids;
    for (auto* p : r.getParameters())
    {
        const juce::String pid = dynamic_cast<Param*>(p)->getParameterID();
        // hashCode returns a signed int, so it is made unsigned before the top bit is masked off.
        // Names whose hashes differ only in that bit become equal here, which is why the
        // uniqueness check uses the masked value.
        const auto id = (juce::uint32) pid.hashCode() & 0x7fffffffu;
        EXPECT_TRUE(ids.insert(id).second) << pid;
        EXPECT_NE(id, bypassId) << pid;
        EXPECT_NE(id, programId) << pid;
        // The reserved block holds 16 * 130 = 2080 identifiers. The upper bound is exclusive, so
        // the first identifier after the block is allowed.
        EXPECT_FALSE(id >= midiControllerBase && id < midiControllerBase + 16 * 130) << pid;
    }
}
