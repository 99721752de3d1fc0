// Writing fit settings into a worker processor: the default record changes nothing, offsets split into
// "Shift ms" and "Fine us", the detail, recipe and Drive Lab rules, the layers that are edited and tuned,
// and the per-group layer counts.
#include "fit/AutoFit.h"
#include "fit/WriteSettings.h"
#include "tests/support/FitFixtures.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace
{
struct FitSettings : ::testing::Test
{
    FitBank bank;
    std::unique_ptr<Rudo> worker = makeFitWorker();
    std::array<double, 12> everyLayer { 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1 };

    float value(const juce::String& name) { return findParam(*worker, name)->get(); }
    std::vector<float> normalised()
    {
        std::vector<float> v;
        for (auto* p : worker->getParameters())
            v.push_back(p->getValue());
        return v;
    }
};
}

TEST_F(FitSettings, DefaultRecordLeavesEveryParameterAtItsDefault)
{
    const WriteSettings write(*worker, everyLayer, 1.0);
    for (int n = 0; n < 12; ++n)
        EXPECT_TRUE(write.tuned(n));
    write(AutoFit::Settings {});
    int index = 0;
    for (auto* p : worker->getParameters())
    {
        EXPECT_EQ(p->getValue(), p->getDefaultValue()) << p->getName(64) << " (" << index << ")";
        ++index;
    }
    EXPECT_EQ(index, Rudo::parameterCount);
    EXPECT_EQ(value("Parts on"), 0.0f);
    EXPECT_EQ(value("Donor end ms"), 0.0f);
    EXPECT_EQ(value("D1 On"), 0.0f);
    EXPECT_EQ(value("D1 Mix"), 100.0f);
}

TEST_F(FitSettings, OffsetSplit)
{
    const struct
    {
        std::int32_t us;
        float shiftMs, fineUs;
    } cases[] { { 150, 0.2f, -50 },   { 250, 0.2f, 50 }, { -1234, -1.2f, -34 }, { 500000, 500, 0 },
                { 50, 0, 50 },        { -50, 0, -50 },   { 149, 0.1f, 49 },     { -150, -0.2f, 50 },
                { -500000, -500, 0 }, { 0, 0, 0 },       { 1951, 2.0f, -49 } };
    for (const auto& c : cases)
    {
        const auto [shift, fine] = WriteSettings::splitOffset(c.us);
        EXPECT_FLOAT_EQ(shift, c.shiftMs) << c.us;
        EXPECT_EQ(fine, c.fineUs) << c.us;
    }

    const WriteSettings write(*worker, everyLayer, 1.0);
    AutoFit::Settings s;
    s.layers[4].offsetUs = -1234;
    write(s);
    EXPECT_NEAR(value("L5 Shift ms"), -1.2f, 5e-5); // the float step of a 1000 ms range
    EXPECT_EQ(value("L5 Fine us"), -34.0f);
}

TEST_F(FitSettings, DetailReleaseRecipeAndDriveLab)
{
    const WriteSettings write(*worker, everyLayer, 1.0);
    setPlain(findParam(*worker, "Fit release %"), 60.0f);

    // The release alone turns the parts on and writes the detail block with the curve at 0 %.
    AutoFit::Settings s;
    s.detail.releaseKit = 3;
    s.detail.releaseEndMs = 1200;
    s.detail.releaseGain[23] = -12.0f;
    s.detail.nodes[2][5] = 3.0f;
    s.detail.percent = 80.0f;
    write(s);
    EXPECT_EQ(value("Parts on"), 1.0f);
    EXPECT_EQ(value("Fit detail %"), 0.0f);
    EXPECT_EQ(value("Fit release kit"), 3.0f);
    EXPECT_EQ(value("Fit release end ms"), 1200.0f);
    EXPECT_EQ(value("Fit release gain 24"), -12.0f);
    EXPECT_EQ(value("Fit High 37 ms"), 3.0f);
    EXPECT_EQ(value("Fit release %"), 60.0f);
    EXPECT_EQ(value("Donor end ms"), 0.0f);

    // With the curve on, its percent goes through.
    s.detail.on = true;
    write(s);
    EXPECT_EQ(value("Fit detail %"), 80.0f);

    // Neither on nor a release: the "Fit ..." parameters keep their values and the recipe alone decides
    // "Parts on". A contour of 0.0005 does not make the recipe active, and is still written (to its 0.1 step).
    setPlain(findParam(*worker, "Parts contour 55 ms"), 2.0f);
    AutoFit::Settings quiet;
    quiet.recipe.contour[3] = 0.0005f;
    write(quiet);
    EXPECT_EQ(value("Parts on"), 0.0f);
    EXPECT_EQ(value("Donor end ms"), 0.0f);
    EXPECT_EQ(value("Parts contour 55 ms"), 0.0f);
    EXPECT_EQ(value("Fit detail %"), 80.0f);
    EXPECT_EQ(value("Fit release kit"), 3.0f);

    // A donor makes it active: its end goes through with the donor's values.
    AutoFit::Settings donor;
    donor.recipe.donors[1].kit = 2;
    donor.recipe.donors[1].mix = 12.0f;
    donor.recipe.donors[1].invert = 1;
    donor.recipe.donors[1].pitch = -1.5f;
    donor.recipe.donors[1].stretch = 0.85f;
    donor.recipe.endMs = 640;
    donor.recipe.balanceDb = -2.5f;
    write(donor);
    EXPECT_EQ(value("Parts on"), 1.0f);
    EXPECT_EQ(value("Donor end ms"), 640.0f);
    EXPECT_EQ(value("Body donor kit"), 2.0f);
    EXPECT_EQ(value("Body donor mix"), 12.0f);
    EXPECT_EQ(value("Body donor invert"), 1.0f);
    EXPECT_EQ(value("Body donor pitch st"), -1.5f);
    EXPECT_NEAR(value("Body donor stretch"), 0.85f, 1e-6);
    EXPECT_NEAR(value("Parts balance dB"), -2.5f, 1e-6);
    EXPECT_EQ(value("Attack donor kit"), 0.0f);

    // Drive Lab slot 1: a mix of 0 leaves the slot off at mix 100; the other three are still written.
    AutoFit::Settings drive;
    drive.driveShape = 2;
    drive.driveBand = 3;
    drive.drive = 7.0f;
    write(drive);
    EXPECT_EQ(value("D1 On"), 0.0f);
    EXPECT_EQ(value("D1 Mix"), 100.0f);
    EXPECT_EQ(value("D1 Shape"), 2.0f);
    EXPECT_EQ(value("D1 Band"), 3.0f);
    EXPECT_EQ(value("D1 Drive"), 7.0f);
    drive.driveMix = 35.0f;
    write(drive);
    EXPECT_EQ(value("D1 On"), 1.0f);
    EXPECT_EQ(value("D1 Mix"), 35.0f);

    // Values are limited to the parameter's range and snapped to its step.
    AutoFit::Settings far;
    far.matchTrimDb = 30.0f;
    far.tone = 3.14159f;
    far.layers[0].gainDb = -70.0f;
    write(far);
    EXPECT_EQ(value("Match trim dB"), 9.0f);
    EXPECT_NEAR(value("Tone"), 3.1f, 1e-6);
    EXPECT_EQ(value("L1 Gain dB"), -60.0f);
}

TEST_F(FitSettings, OnlySoundingLayersAreEditedAndTunedLayersRetuned)
{
    // Slot 0 is long, slot 1 short (below 0.55 of the longest and below 0.095 s), slot 2 silent.
    std::array<double, 12> energy {};
    energy[0] = 0.4;
    energy[1] = 0.05;
    const WriteSettings write(*worker, energy, 0.4);
    EXPECT_TRUE(write.tuned(0));
    EXPECT_FALSE(write.tuned(1));
    EXPECT_FALSE(write.tuned(2));

    AutoFit::Settings s;
    for (auto& l : s.layers)
    {
        l.gainDb = -3.0f;
        l.invert = 1;
        l.offsetUs = 250;
        l.nodes[7] = -6.0f;
    }
    s.semitones = 2.0f;
    s.stretch = 1.25f;
    write(s);
    for (int n : { 1, 2 })
    {
        const juce::String l = "L" + juce::String(n) + " ";
        EXPECT_EQ(value(l + "Gain dB"), -3.0f);
        EXPECT_EQ(value(l + "Phase"), 1.0f);
        EXPECT_NEAR(value(l + "Shift ms"), 0.2f, 5e-5);
        EXPECT_EQ(value(l + "Fine us"), 50.0f);
        EXPECT_EQ(value(l + "Amp 480 ms"), -6.0f);
    }
    EXPECT_EQ(value("L1 Tune st"), 2.0f);
    EXPECT_EQ(value("L1 Stretch"), 1.25f);
    EXPECT_EQ(value("L2 Tune st"), 0.0f);
    EXPECT_EQ(value("L2 Stretch"), 1.0f);
    for (int n = 3; n <= 12; ++n)
    {
        const juce::String l = "L" + juce::String(n) + " ";
        EXPECT_EQ(value(l + "Gain dB"), 0.0f);
        EXPECT_EQ(value(l + "Phase"), 0.0f);
        EXPECT_EQ(value(l + "Tune st"), 0.0f);
    }

    // Without any audible layer no layer parameter is written at all.
    auto fresh = makeFitWorker();
    const WriteSettings none(*fresh, {}, 0.0);
    none(s);
    for (int i = 0; i < Rudo::parameterCount; ++i)
    {
        auto* p = fresh->getParameters()[i];
        if (p->getName(64).startsWith("L") && p->getName(64).containsChar(' ') && p->getName(64)[1] >= '1'
            && p->getName(64)[1] <= '9')
            EXPECT_EQ(p->getValue(), p->getDefaultValue()) << p->getName(64);
    }
}

TEST(FitSettingsCount, LayersChangedPerGroup)
{
    AutoFit::Settings s;
    EXPECT_EQ(s.count(8), 0);
    EXPECT_EQ(s.count(16), 0);
    EXPECT_EQ(s.count(32), 0);

    s.layers[0].offsetUs = 65;
    s.layers[0].invert = 1; // one layer, counted once
    s.layers[3].invert = 1;
    s.layers[5].gainDb = -0.0f; // unchanged
    s.layers[6].gainDb = 0.1f;
    s.layers[7].gainDb = std::numeric_limits<float>::quiet_NaN();
    s.layers[8].nodes[2] = 0.01f; // not beyond 0.01 dB
    s.layers[9].nodes[7] = -0.011f;
    s.layers[10].nodes[0] = 4.0f;
    EXPECT_EQ(s.count(8), 2);
    EXPECT_EQ(s.count(16), 2);
    EXPECT_EQ(s.count(32), 2);
    EXPECT_EQ(s.count(1), 2);
}

TEST(FitSettingsRecipe, ActiveWithAContourBeyondAThousandthOrADonor)
{
    KitParts::Recipe r;
    EXPECT_FALSE(r.active());
    r.contour[7] = -0.0005f;
    EXPECT_FALSE(r.active());
    r.contour[7] = -0.0011f;
    EXPECT_TRUE(r.active());
    r.contour[7] = 0.0f;
    r.donors[2].mix = 10.0f; // settings without a kit do not count
    EXPECT_FALSE(r.active());
    r.donors[2].kit = 4;
    EXPECT_TRUE(r.active());
}
