// Stage entries of "rack.json": kinds, settings with their defaults and conversions, bands and points,
// the "dist" level compensation, and the impulse responses of "reverb" stages read from WAV files.
#include "core/Stage.h"

#include "tests/support/FixtureBank.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace
{
using juce::var;
using FB = FixtureBank;

// Stands in for the bands argument of FB::stage where a test has to give the response path, the
// argument after it.
var noBands() { return FB::list({}); }

// A mono or stereo test response: a decaying ramp, so channel contents can be told apart.
juce::AudioBuffer<float> response(int channels, int frames, float scale = 0.5f)
{
    // Channel 1 is channel 0 times -0.5, and each seventh sample is four times the level of the
    // six after it, before the decay. At the default scale the first frame is 0.5 and -0.25, so
    // swapped channels, a duplicated channel or a shift of one frame all change the values that
    // the file tests compare.
    juce::AudioBuffer<float> b(channels, frames);
    for (int c = 0; c < channels; ++c)
        for (int i = 0; i < frames; ++i)
            b.setSample(c, i, scale * (c == 0 ? 1.0f : -0.5f) * std::exp(-i / 2000.0f) * (i % 7 == 0 ? 1.0f : 0.25f));
    return b;
}
}

TEST(StageRecord, KindsAreMatchedExactly)
{
    // The position in this table is the expected kind number, from 0 for "eq" to 8 for "shaper",
    // so the order matters. The loop bound below is written by hand and has to follow the length
    // of the table.
    const char* names[] { "eq", "mseq", "dist", "filters", "final", "trans", "ott", "reverb", "shaper" };
    for (int k = 0; k < 9; ++k)
        EXPECT_EQ(Stage(FB::stage(names[k], FB::settings({}))).kind, k) << names[k];
    // Case, a shortened name and a trailing space each break the match, and the result is then -1
    // instead of the nearest kind.
    for (const char* other : { "EQ", "Reverb", "", "comp", "eq " })
        EXPECT_EQ(Stage(FB::stage(other, FB::settings({}))).kind, -1) << other;
    // The number 3 would be the kind of "filters" if it were taken as an index. This entry also
    // ends after its settings, so a stage must be constructible from two elements.
    EXPECT_EQ(Stage(FB::list({ 3, FB::settings({}) })).kind, -1); // a number taken as text
}

TEST(StageRecord, DefaultsOfAnEmptySettingsObject)
{
    const Stage s(FB::stage("dist", FB::settings({})));
    EXPECT_EQ(s.mix, 1.0f);
    EXPECT_EQ(s.outGain, 1.0f);
    EXPECT_EQ(s.drive, 0.0f);
    EXPECT_EQ(s.mode, 0.0f);
    EXPECT_EQ(s.amount, 0.0f);
    // Width defaults to 1 in engine units, which is 100 percent in the file, whereas "time" below
    // keeps its percent value and so defaults to 100.
    EXPECT_EQ(s.width, 1.0f);
    EXPECT_EQ(s.x1, 200.0f);
    EXPECT_EQ(s.x2, 2500.0f);
    EXPECT_EQ(s.time, 100.0f);
    for (float v : { s.dl, s.dm, s.dh, s.ul, s.um, s.uh })
        EXPECT_EQ(v, 1.0f);
    for (float v : { s.gl, s.gm, s.gh, s.clip, s.monoF, s.depth, s.comb, s.attack, s.duck, s.speed, s.upward })
        EXPECT_EQ(v, 0.0f);
    EXPECT_FALSE(s.linear);
    EXPECT_EQ(s.stereo, 1.0f);
    EXPECT_EQ(s.wet, 0.0f);
    EXPECT_EQ(s.ir, nullptr);
    EXPECT_EQ(s.rackIr, nullptr);
    EXPECT_TRUE(s.bands.empty());
    EXPECT_TRUE(s.points.empty());
    // "agc" defaults on, but with no drive the compensation is that of a gain of 1 (mode 0: unity).
    EXPECT_FLOAT_EQ(s.makeupGain, makeup(Stage::DriveMode::clip, 1.0f, true));
}

TEST(StageRecord, SettingsInEngineUnits)
{
    // Percent keys are divided by 100: amount 50 becomes 0.5, width 150 becomes 1.5 and dm 10
    // becomes 0.1. The keys mix, outGain, attack, speed, upward, x1, x2 and the three gains gl, gm
    // and gh arrive unchanged. Mixing up the two groups would put a value wrong by a factor of
    // 100.
    const Stage s(FB::stage(
        "ott", FB::settings({ { "mix", 0.4 },  { "outGain", 2 }, { "amount", 50 }, { "duck", 25 },   { "width", 150 },
                              { "depth", 60 }, { "attack", 7 },  { "speed", 3 },   { "upward", 12 }, { "linear", 0.6 },
                              { "x1", 90 },    { "x2", 4000 },   { "time", 250 },  { "ul", 50 },     { "um", 150 },
                              { "uh", 0 },     { "dl", 200 },    { "dm", 10 },     { "dh", 100 },    { "gl", -3 },
                              { "gm", 1.5 },   { "gh", 6 } })));
    EXPECT_FLOAT_EQ(s.mix, 0.4f);
    EXPECT_FLOAT_EQ(s.outGain, 2.0f);
    EXPECT_FLOAT_EQ(s.amount, 0.5f);
    EXPECT_FLOAT_EQ(s.duck, 0.25f);
    EXPECT_FLOAT_EQ(s.width, 1.5f);
    EXPECT_FLOAT_EQ(s.depth, 0.6f);
    EXPECT_FLOAT_EQ(s.attack, 7.0f);
    EXPECT_FLOAT_EQ(s.speed, 3.0f);
    EXPECT_FLOAT_EQ(s.upward, 12.0f);
    // This number works as a switch with its threshold at a half or just above: 0.6 turns it on,
    // while exactly 0.5 leaves it off in the check after this block.
    EXPECT_TRUE(s.linear);
    EXPECT_FLOAT_EQ(s.x1, 90.0f);
    EXPECT_FLOAT_EQ(s.x2, 4000.0f);
    EXPECT_FLOAT_EQ(s.time, 250.0f); // still in percent
    EXPECT_FLOAT_EQ(s.ul, 0.5f);
    EXPECT_FLOAT_EQ(s.um, 1.5f);
    EXPECT_FLOAT_EQ(s.uh, 0.0f);
    EXPECT_FLOAT_EQ(s.dl, 2.0f);
    EXPECT_FLOAT_EQ(s.dm, 0.1f);
    EXPECT_FLOAT_EQ(s.dh, 1.0f);
    EXPECT_FLOAT_EQ(s.gl, -3.0f);
    EXPECT_FLOAT_EQ(s.gm, 1.5f);
    EXPECT_FLOAT_EQ(s.gh, 6.0f);
    EXPECT_FALSE(Stage(FB::stage("ott", FB::settings({ { "linear", 0.5 } }))).linear);
    // Numbers written as text are read as numbers; unknown keys are ignored.
    const Stage t(FB::stage("eq", FB::settings({ { "mix", "0.25" }, { "colour", 9 } })));
    EXPECT_FLOAT_EQ(t.mix, 0.25f);
}

TEST(StageRecord, ClipAndMonoAreGatedByTheirSwitches)
{
    struct Case
    {
        const char* what;
        var gate; // void: the switch key is absent
        float expected;
    };
    // A switch closes on a numeric zero or false, and the other cases leave the value of 3 in
    // place. Truncating the switch to an integer would fail on 0.5, and reading "on" as a number
    // would give 0, so neither can replace the present rule.
    const Case cases[] { { "switch 0", 0, 0.0f },          { "switch 1", 1, 3.0f },
                         { "switch 0.5", 0.5, 3.0f },      { "switch absent", var(), 3.0f },
                         { "switch as text", "on", 3.0f }, { "switch false", false, 0.0f } };
    for (const Case& c : cases)
    {
        // The object is reference counted and the var made from it below becomes its owner, so it
        // needs no delete here.
        auto* o = new juce::DynamicObject();
        o->setProperty("clip", 3);
        o->setProperty("monoF", 3);
        if (!c.gate.isVoid())
        {
            // One gate value goes under both keys, so each case checks the two switches together
            // and shows that they follow the same rule.
            o->setProperty("clipOn", c.gate);
            o->setProperty("monoOn", c.gate);
        }
        const Stage s(FB::stage("final", var(o)));
        EXPECT_EQ(s.clip, c.expected) << c.what;
        EXPECT_EQ(s.monoF, c.expected) << c.what;
    }
}

TEST(StageRecord, BandsOfEqualisersAndPointsOfEveryOtherKind)
{
    // An equaliser entry is type, frequency, q, gain and channel, in that order. It needs all
    // five, and a sixth element such as the 99 here is ignored. Skipped entries leave no gap: the
    // fifth entry of this list becomes bands[2].
    const var entries = FB::list({ FB::list({ 2, 8000, 0.7, -3, 1 }), FB::list({ 0, 100, 2, 4, 0, 99 }),
                                   FB::list({ 1, 50, 1, 2 }), "not a band", FB::list({ 3.9, 30, 0.5, 0, 2.7 }) });
    const Stage eq(FB::stage("mseq", FB::settings({}), entries));
    ASSERT_EQ(eq.bands.size(), 3u); // the four-element entry and the text are skipped
    EXPECT_EQ(eq.bands[0].type, 2);
    EXPECT_EQ(eq.bands[0].channel, 1);
    EXPECT_FLOAT_EQ(eq.bands[0].freq, 8000.0f);
    EXPECT_FLOAT_EQ(eq.bands[0].q, 0.7f);
    EXPECT_FLOAT_EQ(eq.bands[0].gain, -3.0f);
    EXPECT_EQ(eq.bands[2].type, 3);    // truncated
    EXPECT_EQ(eq.bands[2].channel, 2); // truncated
    EXPECT_EQ(eq.bands[1].c[0], 1.0);  // a new band passes its input
    for (int i = 1; i < 9; ++i)
        EXPECT_EQ(eq.bands[1].c[i], 0.0);
    // The four-element entry would be long enough for a point, which needs three elements, yet an
    // equaliser does not fall back to points for it.
    EXPECT_TRUE(eq.points.empty());

    // Twenty bands are all kept; the effect unit plays the first sixteen.
    juce::Array<var> many;
    for (int i = 0; i < 20; ++i)
        many.add(FB::list({ 0, 100 + i, 1, 1, 0 }));
    EXPECT_EQ(Stage(FB::stage("eq", FB::settings({}), var(many))).bands.size(), 20u);

    const Stage curve(
        FB::stage("shaper", FB::settings({}),
                  FB::list({ FB::list({ 0, 1, 0.5 }), FB::list({ 0.5, 0.2, -0.3, 7 }), FB::list({ 1, 2 }) })));
    ASSERT_EQ(curve.points.size(), 2u); // the two-element entry is skipped
    // The fourth number of a point is optional and reads as 0 when the entry ends after three.
    EXPECT_EQ(curve.points[0], (Stage::Point { 0.0f, 1.0f, 0.5f, 0.0f }));
    EXPECT_EQ(curve.points[1], (Stage::Point { 0.5f, 0.2f, -0.3f, 7.0f }));
    EXPECT_TRUE(curve.bands.empty());

    // An unrecognised kind keeps its entries as points; element 2 that is not an array gives nothing.
    EXPECT_EQ(Stage(FB::stage("other", FB::settings({}), FB::list({ FB::list({ 1, 2, 3, 4, 5 }) }))).points.size(), 1u);
    const Stage none(FB::stage("eq", FB::settings({}), "bands"));
    EXPECT_TRUE(none.bands.empty());
    EXPECT_TRUE(none.points.empty());
}

TEST(StageRecord, FinalShelfAndFilterVariants)
{
    // A "final" stage can hold both lists at once. Its points come from the entry's list, while
    // its single band is made from "freq" and "boost" with a fixed q of 0.707 on channel 0.
    const Stage shelf(FB::stage("final", FB::settings({ { "shelfOn", 1 }, { "freq", 90 }, { "boost", 2.5 } }),
                                FB::list({ FB::list({ 0, 1, 0 }), FB::list({ 1, 0.5, 0 }) })));
    ASSERT_EQ(shelf.bands.size(), 1u);
    EXPECT_EQ(shelf.bands[0].type, 1);
    EXPECT_EQ(shelf.bands[0].channel, 0);
    EXPECT_FLOAT_EQ(shelf.bands[0].freq, 90.0f);
    EXPECT_FLOAT_EQ(shelf.bands[0].q, 0.707f);
    EXPECT_FLOAT_EQ(shelf.bands[0].gain, 2.5f);
    EXPECT_EQ(shelf.points.size(), 2u);
    EXPECT_TRUE(Stage(FB::stage("final", FB::settings({ { "shelfOn", 0 }, { "freq", 90 } }))).bands.empty());
    // An absent "shelfOn" means off. This is the opposite of "clipOn" and "monoOn", where an
    // absent switch lets the value through.
    EXPECT_TRUE(Stage(FB::stage("final", FB::settings({ { "freq", 90 } }))).bands.empty());

    struct Case
    {
        double ftype, fvar;
        int bandType; // -1: no band
        float comb;
    };
    // In these cases filter types 0 and 3 give band type 4 whatever the variant. Type 1 gives band
    // type 3 for variants 0 and 2, but variant 4 turns it into a comb at the cutoff with no band.
    // Fractions are dropped first, so 1.9 with 4.5 is read as 1 with 4 and gives the comb of 150.
    // Types 2 and -1 give neither a band nor a comb.
    const Case cases[] { { 0, 0, 4, 0 },        { 3, 4, 4, 0 },    { 1, 0, 3, 0 },  { 1, 2, 3, 0 },
                         { 1.9, 4.5, -1, 150 }, { 1, 4, -1, 150 }, { 2, 0, -1, 0 }, { -1, 0, -1, 0 } };
    for (const Case& c : cases)
    {
        const Stage f(FB::stage(
            "filters", FB::settings({ { "ftype", c.ftype }, { "fvar", c.fvar }, { "cutoff", 150 }, { "reso", 10 } })));
        // The trace adds the type and variant to any failure in this pass, since the checks below
        // don't print them.
        SCOPED_TRACE(juce::String(c.ftype) + " / " + juce::String(c.fvar));
        EXPECT_FLOAT_EQ(f.comb, c.comb);
        if (c.bandType < 0)
            EXPECT_TRUE(f.bands.empty());
        else
        {
            // The size has to be asserted, not just expected, because the lines after it index the
            // first band.
            ASSERT_EQ(f.bands.size(), 1u);
            EXPECT_EQ(f.bands[0].type, c.bandType);
            EXPECT_FLOAT_EQ(f.bands[0].freq, 150.0f);
            // The resonance of 10 gives a q of 10 x 0.03 + 0.707 = 1.007, so a resonance of 0
            // would leave 0.707.
            EXPECT_FLOAT_EQ(f.bands[0].q, 10 * 0.03f + 0.707f);
            EXPECT_EQ(f.bands[0].gain, 0.0f);
        }
    }
    // A comb below 1 Hz is held at 1 Hz.
    EXPECT_EQ(Stage(FB::stage("filters", FB::settings({ { "ftype", 1 }, { "fvar", 4 }, { "cutoff", 0.2 } }))).comb,
              1.0f);
}

TEST(StageRecord, DistCompensation)
{
    // The drive is turned into decibels at 0.3 per unit: 20 gives 6 dB, and 10 to the power 0.3 is
    // a gain of about 1.995. The fractional mode of 1.7 in the stage below lands on tanh.
    const float g = std::pow(10.0f, 0.05f * 0.3f * 20.0f);
    const Stage on(FB::stage("dist", FB::settings({ { "drive", 20 }, { "mode", 1.7 } })));
    EXPECT_FLOAT_EQ(on.makeupGain, makeup(Stage::DriveMode::tanh, g, true));
    // The two fields come from the same mode and gain and differ in the last argument of makeup:
    // true for the make-up gain, false for the normaliser.
    EXPECT_FLOAT_EQ(on.shapeNormaliser, makeup(Stage::DriveMode::tanh, g, false));
    EXPECT_NE(on.makeupGain, 1.0f);
    // A drive of 40 is a gain of about 3.98, which would call for compensation, so the exact 1 in
    // both fields comes from "agc" being off.
    const Stage off(FB::stage("dist", FB::settings({ { "drive", 40 }, { "mode", 1 }, { "agc", 0 } })));
    EXPECT_EQ(off.makeupGain, 1.0f);
    EXPECT_EQ(off.shapeNormaliser, 1.0f);
    // Only "dist" stages are compensated.
    EXPECT_EQ(Stage(FB::stage("final", FB::settings({ { "drive", 20 }, { "mode", 1 } }))).makeupGain, 1.0f);
    // A huge mode still names a mode (the int range's top), never an undefined conversion.
    EXPECT_TRUE(
        std::isfinite(Stage(FB::stage("dist", FB::settings({ { "drive", 10 }, { "mode", 1e30 } }))).makeupGain));
}

TEST(StageMakeup, Values)
{
    // A half-scale sine through mode 0 at gain 1.3 stays unclipped: r = sqrt(8 / (32 x 0.65^2)).
    const double r13 = std::sqrt(8.0 / (32.0 * 0.65 * 0.65));
    // The 8 is 32 x 0.5^2, the undriven sine's sum of squares, and the driven one has 32 x 0.65^2
    // = 13.52. The root of their ratio is 0.769, or 1 / 1.3, so without clipping the make-up just
    // undoes the gain.
    EXPECT_NEAR(makeup(Stage::DriveMode::clip, 1.3f, false), r13, 1e-5);
    // The last argument adds a lift of up to 18 percent to mode 0. Here it is 1 + 0.18 x 0.63 =
    // 1.1134, which raises 0.769 to about 0.857. The factor b is a product of two ramps, each held
    // to at most 1, so the lift is 0 at gain 1, grows to 0.68 by gain 1.4 and is gone again at
    // gain 2.
    EXPECT_NEAR(makeup(Stage::DriveMode::clip, 1.3f, true), (1.0 + 0.18 * 0.63) * r13,
                1e-5);                                                  // b = c(0.63) x c(1.08) = 0.63
    EXPECT_NEAR(makeup(Stage::DriveMode::clip, 1.0f, true), 1.0, 1e-6); // b = 0, r = 1
    EXPECT_NEAR(makeup(Stage::DriveMode::clip, 1.0f, false), 1.0, 1e-6);
    EXPECT_NEAR(makeup(Stage::DriveMode::clip, 1.4f, true), (1.0 + 0.18 * 0.68) * std::sqrt(8.0 / (32.0 * 0.7 * 0.7)),
                1e-5);                                                  // b = 1 x 0.68
    EXPECT_NEAR(makeup(Stage::DriveMode::clip, 2.0f, true), 0.5, 1e-6); // a full-scale sine, unclipped, past the lift
    // Undoing this gain would take a factor of 20000. Below a smallest gain the function returns
    // exactly 1 instead, and that limit lies under 0.0002, where the tanh check further down still
    // gets 5000.
    EXPECT_EQ(makeup(Stage::DriveMode::cubic, 0.00005f, true), 1.0f);
    EXPECT_EQ(makeup(Stage::DriveMode::cubic, 0.00005f, false), 1.0f);
    // The drawn curve and the bit crusher get a plain 1 at a gain that would alter the result of
    // the computed modes.
    EXPECT_EQ(makeup(Stage::DriveMode::drawn, 3.0f, true), 1.0f);
    EXPECT_EQ(makeup(Stage::DriveMode::bitCrush, 3.0f, false), 1.0f);
    // Mode 9 keeps the positive half and 0.12 of the negative one: sum = 16 + 0.0144 x 16 at gain 2.
    const double r9 = std::sqrt(8.0 / (16.0 + 0.0144 * 16.0));
    // At gain 2 the half-scale sine peaks at 1, so one half of the wave sums to 16 and the other
    // to 0.12^2 = 0.0144 of that. The result is about 0.702 with either last argument, because
    // this mode has no lift.
    EXPECT_NEAR(makeup(Stage::DriveMode::halfWave, 2.0f, true), r9, 1e-5);
    EXPECT_NEAR(makeup(Stage::DriveMode::halfWave, 2.0f, false), r9, 1e-5);
    // A tiny gain needs a large make-up: full is not limited, the normaliser is.
    EXPECT_NEAR(makeup(Stage::DriveMode::tanh, 0.0002f, true), 5000.0, 1.0);
    EXPECT_EQ(makeup(Stage::DriveMode::tanh, 0.0002f, false), 1.0f);
    // Mode 5's two forms differ; a strong drive clips and needs less make-up than a clean one.
    EXPECT_NE(makeup(Stage::DriveMode::steepTanh, 2.0f, true), makeup(Stage::DriveMode::steepTanh, 2.0f, false));
    EXPECT_LT(makeup(Stage::DriveMode::tanh, 8.0f, false), makeup(Stage::DriveMode::tanh, 1.0f, false));
    // Modes outside the named ones clip hard like mode 0 (without its lift).
    EXPECT_EQ(makeup((Stage::DriveMode) 3, 4.0f, true), makeup((Stage::DriveMode) -2, 4.0f, true));
    EXPECT_EQ(makeup((Stage::DriveMode) 3, 1.3f, false), makeup(Stage::DriveMode::clip, 1.3f, false));
    // At gain 1.3 the lift of 1.1134 is at work for mode 0 and missing for the unnamed mode, so
    // the equality of the line above must turn into an inequality here.
    EXPECT_LT(makeup((Stage::DriveMode) 3, 1.3f, true), makeup(Stage::DriveMode::clip, 1.3f, true));
}

TEST(ReverbStage, WithoutAResponse)
{
    const Stage s(FB::stage("reverb", FB::settings({ { "width", 40 }, { "stereo", 80 }, { "wet", 50 } })));
    // With no path in the entry the pointer stays null, and "wet" and "stereo" keep their defaults
    // although the settings give both. Width is still read as an ordinary percentage.
    EXPECT_EQ(s.ir, nullptr);
    EXPECT_EQ(s.wet, 0.0f);
    EXPECT_EQ(s.stereo, 1.0f);
    EXPECT_FLOAT_EQ(s.width, 0.4f);
}

TEST(ReverbStage, StereoWidthAndWetFromTheSettings)
{
    FixtureBank bank;
    bank.writeWav("r.wav", response(2, 100), 48000.0);
    struct Case
    {
        var stereo;
        float expectedStereo, expectedWidth;
    };
    // One setting feeds two fields. The stereo field is 1 + value / 100 held within 0 and 2, so 50
    // gives 1.5 and 150 stops at 2. The width is value / 50 with no such limit, so 150 gives 3 and
    // -150 gives -3. An absent key acts as 0 for the first and as 50 for the second, which gives 1
    // and 1.
    const Case cases[] {
        { var(), 1.0f, 1.0f }, { 0, 1.0f, 0.0f }, { 50, 1.5f, 1.0f }, { 150, 2.0f, 3.0f }, { -150, 0.0f, -3.0f }
    };
    for (const Case& c : cases)
    {
        auto* o = new juce::DynamicObject();
        if (!c.stereo.isVoid())
            o->setProperty("stereo", c.stereo);
        o->setProperty("width", 20); // replaced by the second reading of "stereo"
        const Stage s(FB::stage("reverb", var(o), noBands(), "r.wav"), bank.folder());
        ASSERT_NE(s.ir, nullptr);
        EXPECT_FLOAT_EQ(s.stereo, c.expectedStereo) << c.stereo.toString();
        EXPECT_FLOAT_EQ(s.width, c.expectedWidth) << c.stereo.toString();
        // Once a response is named, "wet" defaults to 1, where a stage without one has 0.
        EXPECT_EQ(s.wet, 1.0f);
        EXPECT_EQ(s.ir->tone, 50.0f);
    }
    const Stage toned(FB::stage("reverb", FB::settings({ { "tone", 20 }, { "wet", 35 } }), noBands(), "r.wav"),
                      bank.folder());
    // The tone is kept in the response and not in the stage, still in the units of the file, while
    // "wet" is divided by 100.
    EXPECT_EQ(toned.ir->tone, 20.0f);
    EXPECT_FLOAT_EQ(toned.wet, 0.35f);
}

TEST(ReverbStage, CopiesShareTheirResponses)
{
    FixtureBank bank;
    bank.writeWav("r.wav", response(2, 100), 48000.0);
    const Stage a(FB::stage("reverb", FB::settings({}), noBands(), "r.wav"), bank.folder());
    Stage b = a;
    // Declared empty first, so that the next line runs the assignment operator and not the copy
    // constructor already used for b.
    Stage c;
    c = a;
    EXPECT_EQ(b.ir.get(), a.ir.get());
    EXPECT_EQ(c.ir.get(), a.ir.get());
    // The count of exactly 3 stands for a, b and c. It also shows that nothing else, such as a
    // cache, holds on to the response.
    EXPECT_EQ(a.ir.use_count(), 3);
}

// The stored path is resolved against the bank folder when it is relative, so the response never depends
// on the host's working directory; an absolute path is used as it stands.
TEST(ReverbStage, ResponsePathsAreTakenInsideTheBankFolder)
{
    FixtureBank bank;
    const juce::File wav = bank.writeWav("Rooms/Hall A.wav", response(2, 300), 44100.0);
    // A non-null pointer proves nothing, since a failed read leaves a response object too. The
    // file's own rate of 44100 shows that this very file was read.
    auto loaded = [](const Stage& s) { return s.ir != nullptr && s.ir->fileRate == 44100.0; };

    EXPECT_TRUE(loaded(Stage(FB::stage("reverb", FB::settings({}), noBands(), "Rooms/Hall A.wav"), bank.folder())));
    EXPECT_TRUE(
        loaded(Stage(FB::stage("reverb", FB::settings({}), noBands(), "./Rooms/../Rooms/Hall A.wav"), bank.folder())));
    EXPECT_TRUE(loaded(Stage(FB::stage("reverb", FB::settings({}), noBands(), wav.getFullPathName()), juce::File())));
    EXPECT_TRUE(loaded(
        Stage(FB::stage("reverb", FB::settings({}), noBands(), wav.getFullPathName()), juce::File("/elsewhere"))));

    // The working directory plays no part: with the file right there, a relative path without a bank
    // folder still names nothing.
    const juce::File before = juce::File::getCurrentWorkingDirectory();
    // The working directory belongs to the whole process, so it is changed just for the two
    // constructions below.
    bank.folder().setAsCurrentWorkingDirectory();
    const Stage unresolved(FB::stage("reverb", FB::settings({}), noBands(), "Rooms/Hall A.wav"));
    const Stage elsewhere(FB::stage("reverb", FB::settings({}), noBands(), "Rooms/Hall A.wav"),
                          juce::File("/nonexistent/bank"));
    // Restored before the first assertion: a failing ASSERT returns from the test and would
    // otherwise leave the tests after it running in the bank folder.
    before.setAsCurrentWorkingDirectory();
    ASSERT_NE(unresolved.ir, nullptr);
    EXPECT_EQ(unresolved.ir->fileRate, 0.0);
    EXPECT_EQ(elsewhere.ir->fileRate, 0.0);

    // A missing file or an empty path keeps the stage with an unloaded response.
    const Stage missing(FB::stage("reverb", FB::settings({}), noBands(), "Rooms/None.wav"), bank.folder());
    // Code that wants to know whether a response is usable has to test its rates, which are both 0
    // here, and not the pointer.
    ASSERT_NE(missing.ir, nullptr);
    EXPECT_EQ(missing.ir->fileRate, 0.0);
    EXPECT_EQ(missing.ir->rate, 0.0);
    const Stage empty(FB::stage("reverb", FB::settings({}), noBands(), ""), bank.folder());
    ASSERT_NE(empty.ir, nullptr);
    EXPECT_EQ(empty.ir->fileRate, 0.0);
}

TEST(ImpulseResponse, ReadsStereoAndMonoFiles)
{
    FixtureBank bank;
    const juce::AudioBuffer<float> stereo = response(2, 1000), mono = response(1, 800);
    // The 32-bit file stores the floats exactly, which permits the exact comparison of the stereo
    // samples. The 24-bit file rounds to steps of about 1.2e-7, so the mono samples are compared
    // within 1e-6.
    const juce::File s = bank.writeWav("s.wav", stereo, 48000.0, 32), m = bank.writeWav("m.wav", mono, 96000.0, 24);

    Room::IR a;
    EXPECT_TRUE(a.read(s.getFullPathName(), 0.0f));
    EXPECT_EQ(a.fileRate, 48000.0);
    EXPECT_EQ(a.rate, 48000.0);
    ASSERT_EQ(a.samples.getNumChannels(), 2);
    ASSERT_EQ(a.samples.getNumSamples(), 1000);
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < 1000; i += 37)
            EXPECT_EQ(a.samples.getSample(c, i), stereo.getSample(c, i));

    Room::IR b;
    EXPECT_TRUE(b.read(m.getFullPathName(), 0.0f));
    EXPECT_EQ(b.fileRate, 96000.0);
    ASSERT_EQ(b.samples.getNumChannels(), 2);
    ASSERT_EQ(b.samples.getNumSamples(), 800);
    for (int i = 0; i < 800; ++i)
    {
        ASSERT_EQ(b.samples.getSample(0, i), b.samples.getSample(1, i)); // a mono file fills both channels
        ASSERT_NEAR(b.samples.getSample(0, i), mono.getSample(0, i), 1e-6);
    }
    // JUCE skips work on a buffer flagged as cleared, so a flag left set after filling it would
    // make later copies and gain changes treat the response as silence.
    EXPECT_FALSE(b.samples.hasBeenCleared());
}

TEST(ImpulseResponse, SpeedScalesThePlaybackRate)
{
    FixtureBank bank;
    const juce::File f = bank.writeWav("s.wav", response(2, 100), 48000.0);
    struct Case
    {
        float speed;
        double rate;
    };
    // The rate is the file's rate times 2 to the power of -speed / 150. A speed of 150 halves it,
    // -150 doubles it, and 75 divides it by the square root of 2 to about 33941. The file's rate
    // stays as it was read.
    for (const Case& c : { Case { 150.0f, 24000.0 }, Case { -150.0f, 96000.0 }, Case { 0.0f, 48000.0 },
                           Case { 75.0f, 48000.0 / std::sqrt(2.0) } })
    {
        Room::IR ir;
        ASSERT_TRUE(ir.read(f.getFullPathName(), c.speed));
        EXPECT_NEAR(ir.rate, c.rate, 1e-6) << c.speed;
        EXPECT_EQ(ir.fileRate, 48000.0);
    }
    // Through a stage entry: "speed" 150 halves the rate.
    const Stage s(FB::stage("reverb", FB::settings({ { "speed", 150 } }), noBands(), "s.wav"), bank.folder());
    EXPECT_NEAR(s.ir->rate, 24000.0, 1e-6);
}

TEST(ImpulseResponse, LongFilesAreCut)
{
    FixtureBank bank;
    juce::AudioBuffer<float> longOne(1, 500000);
    for (int i = 0; i < longOne.getNumSamples(); ++i)
        longOne.setSample(0, i, (i % 1000) / 2000.0f);
    const juce::File f = bank.writeWav("long.wav", longOne, 48000.0, 16);
    Room::IR ir;
    ASSERT_TRUE(ir.read(f.getFullPathName(), 0.0f));
    // The cut leaves the first 384000 of 500000 frames, which is 8 seconds at this rate.
    EXPECT_EQ(ir.samples.getNumSamples(), 384000);
    // The last frame kept is 999 / 2000 = 0.4995. Neighbours on the ramp differ by 0.0005, so the
    // tolerance of 1e-4 would reveal a shift of one frame, yet it covers the 16-bit step of about
    // 3e-5. Reading channel 1 also checks that the mono file fills both.
    EXPECT_NEAR(ir.samples.getSample(1, 383999), longOne.getSample(0, 383999), 1e-4);
}

TEST(ImpulseResponse, DamagedFilesLeaveItUnloaded)
{
    FixtureBank bank;
    juce::AudioBuffer<float> withNaN = response(2, 500);
    // One bad sample in the middle of the second channel must be enough to refuse the file. These
    // two files are written with 32 bits because integer samples can't hold NaN or infinity.
    withNaN.setSample(1, 321, std::numeric_limits<float>::quiet_NaN());
    juce::AudioBuffer<float> withInf = response(1, 500);
    withInf.setSample(0, 7, std::numeric_limits<float>::infinity());
    const juce::File nanFile = bank.writeWav("nan.wav", withNaN, 48000.0, 32);
    const juce::File infFile = bank.writeWav("inf.wav", withInf, 48000.0, 32);
    // One frame is refused and two are accepted, which fixes the shortest response that loads.
    const juce::File one = bank.writeWav("one.wav", response(2, 1), 48000.0);
    const juce::File two = bank.writeWav("two.wav", response(2, 2), 48000.0);
    const juce::File text = bank.folder().getChildFile("text.wav");
    text.replaceWithText("RIFF? no, just text");
    const juce::File good = bank.writeWav("good.wav", response(2, 4000), 48000.0);
    juce::MemoryBlock bytes;
    good.loadFileAsData(bytes);
    const juce::File cutHeader = bank.folder().getChildFile("cut-header.wav");
    // Thirty bytes are fewer than the 44 of the smallest usual WAV header, so the file ends before
    // any sample.
    cutHeader.replaceWithData(bytes.getData(), 30);
    const juce::File cutData = bank.folder().getChildFile("cut-data.wav");
    // Half the bytes keep the whole header, which goes on declaring 4000 frames, but lose about
    // half of the samples.
    cutData.replaceWithData(bytes.getData(), bytes.getSize() / 2);

    struct Case
    {
        juce::String path;
        bool loads;
    };
    const Case cases[] { { nanFile.getFullPathName(), false },
                         { infFile.getFullPathName(), false },
                         { one.getFullPathName(), false },
                         { two.getFullPathName(), true },
                         { text.getFullPathName(), false },
                         { cutHeader.getFullPathName(), false },
                         { bank.folder().getChildFile("none.wav").getFullPathName(), false },
                         { bank.folder().getFullPathName(), false },
                         { "", false },
                         { "good.wav", false } }; // relative paths are resolved by the stage, never here
    for (const Case& c : cases)
    {
        // A new response for each case, so that the rates checked below can't be left over from a
        // file that loaded earlier.
        Room::IR ir;
        EXPECT_EQ(ir.read(c.path, 0.0f), c.loads) << c.path;
        EXPECT_EQ(ir.fileRate > 0.0, c.loads) << c.path;
        if (!c.loads)
            EXPECT_EQ(ir.rate, 0.0) << c.path;
    }

    // A file whose data stops early reads what is there, finite and within the frames it declares.
    Room::IR partial;
    // The return value is left unchecked, because the test accepts either outcome for a shortened
    // file. If nothing was read, the loops below have nothing to visit and the frame limit still
    // holds.
    partial.read(cutData.getFullPathName(), 0.0f);
    for (int ch = 0; ch < partial.samples.getNumChannels(); ++ch)
        for (int i = 0; i < partial.samples.getNumSamples(); ++i)
            ASSERT_TRUE(std::isfinite(partial.samples.getSample(ch, i)));
    EXPECT_LE(partial.samples.getNumSamples(), 4000);
}
