// A note in a host plays a kick: through the built bundle, every factory kit sounds; the hit starts at
// the note's sample whatever the block size; note-offs change nothing; all-notes-off and all-sound-off
// silence it.
#include "HostRun.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>

namespace
{
// True when b from sample `from` on equals a from sample 0 on, for every sample b holds.
bool shiftedEqual(const juce::AudioBuffer<float>& a, const juce::AudioBuffer<float>& b, int from)
{
    if (a.getNumChannels() != 2 || b.getNumChannels() != 2)
        return false;
    const int n = b.getNumSamples() - from;
    for (int c = 0; c < 2; ++c)
        if (std::memcmp(a.getReadPointer(c), b.getReadPointer(c) + from, sizeof(float) * (size_t) n) != 0)
            return false;
    return true;
}

int factoryKitCount()
{
    const juce::File rack = builtBundle().getChildFile("Contents/Resources/Zozo Factory/rack.json");
    const juce::var bank = juce::JSON::parse(rack.loadFileAsString());
    return bank.isArray() ? bank.size() : 0;
}
}

TEST(HostHit, EveryFactoryKitSounds)
{
    const int kits = factoryKitCount();
    ASSERT_GT(kits, 1);
    TestFolder temp;
    for (int k = 1; k <= kits; ++k)
    {
        // "Kit" is the first parameter; its normalised value picks kit k of 1 .. kits.
        const juce::String value = juce::String((double) (k - 1) / (double) (kits - 1), 9);
        const HostRun r =
            HostRun::run({ "render", builtBundle().getFullPathName(), "--out", temp.file("kit.wav").getFullPathName(),
                           "--rate", "48000", "--block", "512", "--seconds", "0.5", "--note", "36", "--velocity", "115",
                           "--set", "0=" + value });
        ASSERT_EQ(r.exitCode, 0) << r.output;
        EXPECT_EQ(r.value("nonfinite"), "0") << "kit " << k;
        EXPECT_GT(r.value("peak").getDoubleValue(), 0.05) << "kit " << k;
        EXPECT_LE(r.value("peak").getDoubleValue(), 1.0) << "kit " << k;
        // Sound within 50 ms (a linear "ott" stage delays its kit by its look-ahead).
        EXPECT_LT(r.value("first-sound").getIntValue(), 2400) << "kit " << k;
    }
}

TEST(HostHit, HitStartsAtTheNotesSampleForEveryBlockSize)
{
    TestFolder temp;
    const auto reference = renderHit(temp, "reference", { "--at", "0" });
    ASSERT_EQ(reference.getNumSamples(), 19200);
    EXPECT_GT(reference.getMagnitude(0, 0, 19200), 0.05f);
    for (int block : { 1, 7, 64, 512, 4096 })
    {
        SCOPED_TRACE(block);
        const auto late = renderHit(temp, "late" + juce::String(block), { "--at", "1000" }, block);
        ASSERT_EQ(late.getNumSamples(), 19200);
        EXPECT_EQ(late.getMagnitude(0, 0, 1000), 0.0f);
        EXPECT_EQ(late.getMagnitude(1, 0, 1000), 0.0f);
        EXPECT_TRUE(shiftedEqual(reference, late, 1000));
    }
}

TEST(HostHit, NoteOffChangesNothingAndNotesOffSilence)
{
    TestFolder temp;
    const auto plain = renderHit(temp, "plain", {});
    const auto withOff = renderHit(temp, "off", { "--noteoff", "2000" });
    EXPECT_TRUE(shiftedEqual(plain, withOff, 0));
    for (const juce::String option : { "--cc123", "--cc120" })
    {
        SCOPED_TRACE(option);
        const auto cut = renderHit(temp, option.substring(2), { option, "3001" });
        EXPECT_TRUE(shiftedEqual(cut, plain, 0) == false);
        for (int c = 0; c < 2; ++c)
        {
            EXPECT_EQ(std::memcmp(cut.getReadPointer(c), plain.getReadPointer(c), sizeof(float) * 3001), 0);
            EXPECT_EQ(cut.getMagnitude(c, 3001, cut.getNumSamples() - 3001), 0.0f);
        }
    }
}

// A second note-on restarts the single voice: from its sample on, the output is the hit from its start
// again (the first kit holds no room tail to carry over), and nothing before it changes.
TEST(HostHit, SecondNoteOnRestartsTheHit)
{
    TestFolder temp;
    const auto once = renderHit(temp, "once", { "--at", "0" });
    const auto twice = renderHit(temp, "twice", { "--at", "0", "--at", "9000" }, 64);
    ASSERT_EQ(once.getNumSamples(), twice.getNumSamples());
    for (int c = 0; c < 2; ++c)
    {
        EXPECT_EQ(std::memcmp(once.getReadPointer(c), twice.getReadPointer(c), sizeof(float) * 9000), 0);
        EXPECT_NE(once.getSample(c, 9000), twice.getSample(c, 9000));
    }
    EXPECT_TRUE(shiftedEqual(once, twice, 9000));
}
