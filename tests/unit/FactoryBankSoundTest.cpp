// The factory bank the build wrote into the bundle, played through the engine as a host plays it (note 36,
// 48 kHz): every layer fades out before its last frame, every hit is finite, has faded below -50 dB of its
// peak by 480 ms (except the few kits made for "Full tail", which say so in their name), has no DC and a
// mono low end, and the kits' loudness stays within 3 dB of the bank's median. The bank's kit and layer
// counts are pinned.
#include "core/Rudo.h"
#include "tests/support/FixtureBank.h"
#include "tests/support/RenderRun.h"
#include "tools/bankgen/KickMeasures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace
{
// The bank's kit count and its layer count (the size of the bank-wide layer list, entry 0 being the empty
// layer). Saved sounds store "Kit", "Morph kit", the donor kits and every "L<n> Sample" as values
// normalised against these ranges, so a bank with another count would make every saved sound pick other
// kits and samples: these two numbers must never change. A new bank keeps them (kits replaced in place,
// layers traded between kits).
constexpr int factoryKits = 54;
constexpr int factoryLayers = 166;

bool madeForFullTail(const juce::String& name) { return name.contains(" / Full Tail / "); }

KickMeasures::Stereo stereo(const juce::AudioBuffer<float>& b)
{
    KickMeasures::Stereo s;
    s.left.assign(b.getReadPointer(0), b.getReadPointer(0) + b.getNumSamples());
    s.right.assign(b.getReadPointer(1), b.getReadPointer(1) + b.getNumSamples());
    return s;
}

struct Rendered
{
    std::vector<juce::String> names;
    std::vector<KickMeasures::Figures> figures;
    std::vector<float> fullTailEndDb; // the last 10 ms of each full-length render, dB of its peak
};

const Rendered& rendered(const juce::File& folder)
{
    static Rendered all;
    if (!all.names.empty())
        return all;
    FixtureBank::Use use(folder);
    Rudo r(nullptr, true, false);
    r.prepareToPlay(48000.0, 512);
    for (int k = 1; k <= (int) r.kits.size(); ++k)
    {
        RenderRun::set(r.kit, (float) k);
        RenderRun::set(r.fullTail, 0.0f);
        const auto hit = RenderRun::run(r, 48000, 512, {}, 36);
        RenderRun::set(r.fullTail, 1.0f);
        const auto full = RenderRun::run(r, 6 * 48000, 512, {}, 36);
        RenderRun::set(r.fullTail, 0.0f);
        all.names.push_back(r.kitNames[k - 1]);
        all.figures.push_back(KickMeasures::measure(stereo(hit), KickMeasures::trimmed(stereo(full))));
        all.fullTailEndDb.push_back((float) all.figures.back().tailDb);
    }
    return all;
}
}

TEST(FactoryBankSound, KitAndLayerCountsAreFixed)
{
    const juce::File folder = RenderRun::factoryBank();
    if (folder == juce::File())
        GTEST_SKIP() << "this build has no factory bank";
    FixtureBank::Use use(folder);
    Rudo r(nullptr, true, true);
    EXPECT_EQ((int) r.kits.size(), factoryKits);
    EXPECT_EQ((int) r.bankLayers.size(), factoryLayers);
}

TEST(FactoryBankSound, EveryLayerFadesOutBeforeItsLastFrame)
{
    const juce::File folder = RenderRun::factoryBank();
    if (folder == juce::File())
        GTEST_SKIP() << "this build has no factory bank";
    FixtureBank::Use use(folder);
    Rudo r(nullptr, true, true);
    for (const Kit& kit : r.kits)
        for (const Layer& l : kit.layers)
        {
            if (l.data == nullptr)
                continue;
            float peak = 0.0f, end = 0.0f;
            const int tail = std::max(1, (int) (l.rate * 0.01));
            for (int i = 0; i < l.frames; ++i)
            {
                const float v = std::max(std::abs(l.data[2 * i]), std::abs(l.data[2 * i + 1]));
                peak = std::max(peak, v);
                if (i >= l.frames - tail)
                    end = std::max(end, v);
            }
            EXPECT_LT(end, peak * 1e-4f) << l.name << ": still above -80 dB of its peak in its last 10 ms";
        }
}

TEST(FactoryBankSound, EveryKitThroughTheEngine)
{
    const juce::File folder = RenderRun::factoryBank();
    if (folder == juce::File())
        GTEST_SKIP() << "this build has no factory bank";
    const Rendered& all = rendered(folder);
    ASSERT_EQ((int) all.names.size(), factoryKits);

    int fullTailKits = 0;
    std::vector<double> loudness;
    for (size_t k = 0; k < all.names.size(); ++k)
    {
        const KickMeasures::Figures& f = all.figures[k];
        SCOPED_TRACE(all.names[k].toStdString());
        ASSERT_TRUE(f.finite);
        EXPECT_GT(f.peak, 0.1);
        if (madeForFullTail(all.names[k]))
            ++fullTailKits;
        else
            EXPECT_LT(f.at480Db, -50.0) << "heard cut at the end of the 500 ms hit";
        EXPECT_LT(f.dcDb, -40.0) << "DC";
        EXPECT_LT(f.lowSideDb, -15.0) << "wide low end";
        // With "Full tail" on, the hit plays to its end and is not heard cut there either.
        EXPECT_LT(all.fullTailEndDb[k], -60.0f) << "cut at the end of its full length";
        loudness.push_back(f.loudnessDb);
    }
    EXPECT_GE(fullTailKits, 1);
    EXPECT_LE(fullTailKits, 5) << "the kits made for \"Full tail\" are few";

    std::vector<double> sorted = loudness;
    std::sort(sorted.begin(), sorted.end());
    const double median = 0.5 * (sorted[(sorted.size() - 1) / 2] + sorted[sorted.size() / 2]);
    for (size_t k = 0; k < loudness.size(); ++k)
        EXPECT_NEAR(loudness[k], median, 3.0) << all.names[k] << ": loudness away from the bank's median";
}

// The bank spans what real kicks do: short and long decays, pure and busy bodies, flat and deep pitch
// drops, dry kits and roomy ones.
TEST(FactoryBankSound, Variety)
{
    const juce::File folder = RenderRun::factoryBank();
    if (folder == juce::File())
        GTEST_SKIP() << "this build has no factory bank";
    const Rendered& all = rendered(folder);
    ASSERT_FALSE(all.figures.empty());
    auto range = [&](double (*get)(const KickMeasures::Figures&))
    {
        double lo = 1e9, hi = -1e9;
        for (const KickMeasures::Figures& f : all.figures)
        {
            lo = std::min(lo, get(f));
            hi = std::max(hi, get(f));
        }
        return std::make_pair(lo, hi);
    };
    const auto decay = range([](const KickMeasures::Figures& f) { return f.decay20Ms; });
    EXPECT_LT(decay.first, 60.0);
    EXPECT_GT(decay.second, 400.0);
    const auto drop = range([](const KickMeasures::Figures& f) { return f.dropSt; });
    EXPECT_LT(drop.first, 1.0);
    EXPECT_GT(drop.second, 20.0);
    const auto room = range([](const KickMeasures::Figures& f) { return f.roomDb; });
    EXPECT_LT(room.first, -60.0);
    EXPECT_GT(room.second, -25.0);
    const auto purity = range([](const KickMeasures::Figures& f) { return f.purity; });
    EXPECT_LT(purity.first, 0.4);
    EXPECT_GT(purity.second, 0.95);
}
