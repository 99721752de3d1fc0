// The synthesiser's modes and a Drive Lab rack through the built bundle: each changes the rendered hit
// the way a producer expects, and the result is the same whatever the host's block size.
#include "HostRun.h"
#include "ProcessorParams.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>

namespace
{
// Host index of each processor parameter by name.
struct Indices
{
    std::vector<ProcessorParam> list = processorParams(builtBundle().getChildFile("Contents/Resources/Zozo Factory"));

    // "--set" "INDEX=VALUE" for a plain value of a parameter with the given range.
    juce::StringArray set(const juce::String& name, float plain, float minimum, float maximum) const
    {
        for (size_t i = 0; i < list.size(); ++i)
            if (list[i].name == name)
                return { "--set",
                         juce::String((int) i) + "=" + juce::String((plain - minimum) / (maximum - minimum), 9) };
        ADD_FAILURE() << "no parameter named " << name;
        return {};
    }
};

// The first sample at which two renders differ, or -1 when they are the same.
int firstDifference(const juce::AudioBuffer<float>& a, const juce::AudioBuffer<float>& b)
{
    if (a.getNumChannels() != b.getNumChannels() || a.getNumSamples() != b.getNumSamples())
        return 0;
    int first = -1;
    for (int c = 0; c < a.getNumChannels(); ++c)
        for (int i = 0; i < a.getNumSamples(); ++i)
            if (a.getSample(c, i) != b.getSample(c, i))
            {
                if (first < 0 || i < first)
                    first = i;
                break;
            }
    return first;
}

double rms(const juce::AudioBuffer<float>& a, int from, int to)
{
    double e = 0.0;
    for (int i = from; i < to; ++i)
        e += (double) a.getSample(0, i) * a.getSample(0, i);
    return std::sqrt(e / (to - from));
}
}

TEST(HostSynth, ModesChangeTheHit)
{
    TestFolder temp;
    const Indices p;
    const auto kit = renderHit(temp, "kit", {});
    ASSERT_GT(rms(kit, 0, 4800), 0.01);

    auto mode = [&](int m) { return renderHit(temp, "mode" + juce::String(m), p.set("Synth mode", (float) m, 0, 3)); };
    const auto synth = mode(1), keep = mode(2), layer = mode(3);

    EXPECT_EQ(firstDifference(layer, kit), 0) << "Layer plays with the kit from the first sample";
    EXPECT_EQ(firstDifference(synth, kit), 0) << "Synth replaces the kit";
    EXPECT_GT(rms(synth, 0, 4800), 0.01);
    // Keep Attack leaves the kit's first 40 ms alone and then takes over (its share is 0 at sample 1920).
    EXPECT_EQ(firstDifference(keep, kit), 1921);
    EXPECT_GT(rms(keep, 3000, 9600), 0.01);
    // Once the kit has faded out, Keep Attack is the synthesiser without its click, 40 ms late.
    const auto synthNoClick = renderHit(temp, "synth-no-click",
                                        [&]
                                        {
                                            auto a = p.set("Synth mode", 1, 0, 3);
                                            a.addArray(p.set("Synth click", 0, 0, 100));
                                            return a;
                                        }());
    double worst = 0.0;
    for (int i = 1920 + 960; i < 14400; ++i)
        worst = std::max(worst, (double) std::fabs(keep.getSample(0, i) - synthNoClick.getSample(0, i - 1920)));
    EXPECT_LT(worst, 1e-5);
}

TEST(HostSynth, DriveLabRackChangesTheHit)
{
    TestFolder temp;
    const Indices p;
    const auto kit = renderHit(temp, "kit", {});

    juce::StringArray rack;
    for (int d = 1; d <= 4; ++d)
    {
        const juce::String slot = "D" + juce::String(d) + " ";
        rack.addArray(p.set(slot + "On", 1, 0, 1));
        rack.addArray(p.set(slot + "Shape", (float) (d + 1), 0, 6)); // Tube, Fold, Asym, Diode
        rack.addArray(p.set(slot + "Band", (float) (d - 1), 0, 3));
        rack.addArray(p.set(slot + "Lane", (float) (d % 2), 0, 1));
        rack.addArray(p.set(slot + "Drive", 6, 0, 42));
    }
    rack.addArray(p.set("Lab parallel", 1, 0, 1));

    for (int os = 0; os <= 3; ++os)
    {
        juce::StringArray args = rack;
        args.addArray(p.set("Lab OS", (float) os, 0, 3));
        const auto driven = renderHit(temp, "lab" + juce::String(os), args);
        EXPECT_EQ(firstDifference(driven, kit), 0) << "factor " << (1 << os);
        EXPECT_GT(rms(driven, 0, 9600), 0.01) << "factor " << (1 << os);
        if (os == 2)
        {
            EXPECT_EQ(firstDifference(driven, renderHit(temp, "lab-64", args, 64)), -1)
                << "the same at every block size";
            EXPECT_EQ(firstDifference(driven, renderHit(temp, "lab-1", args, 1)), -1) << "the same at every block size";
        }
    }

    juce::StringArray bypassed = rack;
    bypassed.addArray(p.set("Lab bypass", 1, 0, 1));
    EXPECT_EQ(firstDifference(renderHit(temp, "bypassed", bypassed), kit), -1) << "a bypassed rack is not heard";
}
