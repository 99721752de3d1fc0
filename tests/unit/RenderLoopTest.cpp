// The per-sample render loop and the note-on set-up: levels through the output stage, the soft clip, the
// end of a hit and the beat cut, the input-conditioning decisions, layer shaping and frame identity.
#include "core/Rudo.h"
#include "engine/EngineMath.h"
#include "tests/support/FixtureBank.h"
#include "tests/support/Identical.h"
#include "tests/support/RenderRun.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <memory>

namespace
{
constexpr int flatHalf = 1, flatLoud = 2, twoLayers = 3, distTwelve = 4, manyStages = 5, fineTuned = 6, ringing = 7,
              longDry = 8, distModes = 9, distFractions = 10, steadySine = 11, ringingComb = 12;

std::vector<float> noise(int frames, int seed)
{
    juce::Random random(seed);
    std::vector<float> s((size_t) frames * 2);
    for (auto& v : s)
        v = random.nextFloat() * 0.6f - 0.3f;
    return s;
}

struct Bank
{
    FixtureBank bank;
    std::unique_ptr<FixtureBank::Use> use;
    std::vector<float> noiseFrames = noise(30000, 3);

    Bank()
    {
        FixtureBank::LayerSpec half, loud, a, b, d, tuned;
        half.frames = FixtureBank::constant(48000, 0.5f);
        bank.addKit({ "Flat / Half", { half } });
        loud.frames = FixtureBank::constant(48000, 0.9f);
        bank.addKit({ "Flat / Loud", { loud } });
        a.frames = noiseFrames;
        b.frames = FixtureBank::kick(44100.0, 0.4, 70.0, 0.5f, 0.1);
        b.rate = 44100.0;
        bank.addKit({ "Two / Layers", { a, b } });
        d.frames = FixtureBank::kick(48000.0, 0.3);
        FixtureBank::KitSpec dist { "Dist / Twelve", { d } };
        dist.stages =
            FixtureBank::list({ FixtureBank::stage("dist", FixtureBank::settings({ { "mix", 1 }, { "mode", 12 } })) });
        bank.addKit(dist);
        FixtureBank::KitSpec many { "Many / Stages", { d } };
        juce::Array<juce::var> stages;
        for (int i = 0; i < 14; ++i)
            stages.add(FixtureBank::stage("eq", FixtureBank::settings({ { "mix", 1 } }), FixtureBank::list({})));
        many.stages = juce::var(stages);
        bank.addKit(many);
        tuned.frames = FixtureBank::kick(48000.0, 0.3);
        tuned.tune = 0.005f;
        bank.addKit({ "Fine / Tuned", { tuned } });

        // A 0.6 s layer through linear look-ahead dynamics and a room whose response does not decay, and
        // the same layer alone.
        FixtureBank::LayerSpec longLayer;
        longLayer.frames = FixtureBank::kick(48000.0, 0.6, 80.0, 0.6f, 0.4);
        juce::AudioBuffer<float> response(2, 12000);
        juce::Random random(9);
        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < 12000; ++i)
                response.setSample(c, i, random.nextFloat() * 2.0f - 1.0f);
        bank.writeWav("Rooms/Flat.wav", response, 48000.0);
        FixtureBank::KitSpec ring { "Ring / Room", { longLayer } };
        ring.stages =
            FixtureBank::list({ FixtureBank::stage("ott", FixtureBank::settings({ { "depth", 30 }, { "linear", 1 } })),
                                FixtureBank::stage("reverb", FixtureBank::settings({ { "mix", 0.5 } }),
                                                   FixtureBank::list({}), "Rooms/Flat.wav") });
        bank.addKit(ring);
        bank.addKit({ "Ring / Dry", { longLayer } });

        // "dist" modes 9, 12 and 1, and the same with fractions that truncate to them.
        auto dists = [&](const juce::String& name, double nine, double twelve, double one)
        {
            FixtureBank::KitSpec k { name, { d } };
            k.stages = FixtureBank::list(
                { FixtureBank::stage("dist",
                                     FixtureBank::settings({ { "mix", 0.5 }, { "mode", nine }, { "drive", 6 } })),
                  FixtureBank::stage("dist",
                                     FixtureBank::settings({ { "mix", 0.5 }, { "mode", twelve }, { "drive", 6 } })),
                  FixtureBank::stage("dist",
                                     FixtureBank::settings({ { "mix", 0.5 }, { "mode", one }, { "drive", 6 } })),
                  FixtureBank::stage("reverb", FixtureBank::settings({ { "mix", 0.2 } }), FixtureBank::list({}),
                                     "Rooms/Flat.wav") });
            bank.addKit(k);
        };
        dists("Dist / Whole", 9, 12, 1);
        dists("Dist / Fractions", 9.5, 12.75, 1.25);

        // A steady 220 Hz sine of 0.3 s that ends at full level.
        FixtureBank::LayerSpec sine;
        for (int i = 0; i < 14400; ++i)
        {
            const float v = 0.5f * (float) std::sin(2.0 * juce::MathConstants<double>::pi * 220.0 * i / 48000.0);
            sine.frames.push_back(v);
            sine.frames.push_back(v);
        }
        bank.addKit({ "Steady / Sine", { sine } });

        // The 0.6 s layer through a 20 Hz comb, whose feedback rings on long after its input stops.
        FixtureBank::KitSpec comb { "Ring / Comb", { longLayer } };
        comb.stages = FixtureBank::list({ FixtureBank::stage(
            "filters", FixtureBank::settings({ { "mix", 1 }, { "ftype", 1 }, { "fvar", 4 }, { "cutoff", 20 } })) });
        bank.addKit(comb);
        use = std::make_unique<FixtureBank::Use>(bank.write());
    }
};

std::unique_ptr<Rudo> worker(int kit, double rate = 48000.0)
{
    auto r = std::make_unique<Rudo>(nullptr, true, false);
    r->prepareToPlay(rate, 512);
    RenderRun::set(r->kit, (float) kit);
    return r;
}

juce::AudioBuffer<float> play(Rudo& r, int samples, int velocity = 127)
{
    return RenderRun::run(r, samples, 512, { RenderRun::noteOn(0, 36, velocity) });
}
}

TEST(RenderLoop, OutputMinus9IsUnityThroughTheOutputStage)
{
    Bank bank;
    auto r = worker(flatHalf);
    const auto out = play(*r, 2000);
    EXPECT_NEAR(out.getSample(0, 1000), 0.5f, 1e-6f);
    EXPECT_NEAR(out.getSample(1, 1999), 0.5f, 1e-6f);
    // The 1 ms fade-in of the dry signal.
    EXPECT_NEAR(out.getSample(0, 23), 0.5f * 24.0f / 48.0f, 1e-6f);
    // A posted trigger plays at velocity 115/127.
    auto t = worker(flatHalf);
    const auto triggered = RenderRun::run(*t, 2000, 512, {}, 36);
    EXPECT_NEAR(triggered.getSample(0, 1000), 0.5f * 115.0f / 127.0f, 1e-6f);
}

TEST(RenderLoop, SoftClipValues)
{
    using EngineMath::softClip08;
    using EngineMath::softClip085;
    EXPECT_EQ(softClip085(0.85f), 0.85f);
    EXPECT_EQ(softClip085(-0.5f), -0.5f);
    EXPECT_FLOAT_EQ(softClip085(0.9f), 0.85f + 0.135f * std::tanh(0.05f / 0.135f));
    EXPECT_FLOAT_EQ(softClip085(-0.9f), -(0.85f + 0.135f * std::tanh(0.05f / 0.135f)));
    EXPECT_FLOAT_EQ(softClip08(1.0f), 0.8f + 0.185f * std::tanh(0.2f / 0.185f));
    EXPECT_LE(softClip085(1000.0f), 0.985f);
    EXPECT_LE(softClip08(1000.0f), 0.985f);

    // A layer at 0.9 leaves the output stage at the soft-clipped value.
    Bank bank;
    auto r = worker(flatLoud);
    EXPECT_NEAR(play(*r, 2000).getSample(0, 1500), softClip085(0.9f), 2e-6f);
}

TEST(RenderLoop, HitEndsAtHalfASecondWithAOneMillisecondFade)
{
    Bank bank;
    for (double rate : { 44100.0, 48000.0, 96000.0 })
    {
        SCOPED_TRACE(rate);
        auto r = worker(flatHalf, rate);
        const int half = (int) (0.5 * rate);
        const auto out = play(*r, half + 100);
        const double ms = 0.001 * rate;
        const int fullUntil = (int) std::floor(half - ms);
        EXPECT_NEAR(out.getSample(0, fullUntil), 0.5f, 1e-6f);
        EXPECT_NEAR(out.getSample(0, half - 1), 0.5f / (float) ms, 1e-6f);
        EXPECT_EQ(out.getMagnitude(0, half, 100), 0.0f);
        EXPECT_EQ(r->voicePosition, -1);
    }
}

TEST(RenderLoop, BeatCutEndsTheHitExactlyAfterItsSmoothFade)
{
    Bank bank;
    auto r = worker(flatHalf);
    // A sixteenth at 150 BPM: 100 ms, 4800 samples, with the default 8 ms fade (384 samples).
    RenderRun::set(r->motion.beat[0], 1.0f);
    RenderRun::set(r->motion.beat[2], 1.0f);
    RenderRun::set(r->motion.beat[3], 150.0f);
    RenderRun::set(r->motion.beat[4], 0.0f);
    const auto rest = RenderRun::run(*r, 6000, 64, { RenderRun::noteOn(0, 36, 127) });
    ASSERT_EQ(r->motion.beatLength, 4800);
    ASSERT_EQ(r->motion.beatFade, 384);
    auto at = [&rest](int p) { return rest.getSample(0, p); };
    EXPECT_NEAR(at(4799 - 384), 0.5f, 1e-6f);
    EXPECT_NEAR(at(4799 - 192), 0.5f * EngineMath::smoothstep(0.5f), 1e-6f);
    EXPECT_EQ(at(4799), 0.0f);
    EXPECT_EQ(rest.getMagnitude(0, 4799, 6000 - 4799), 0.0f);
    EXPECT_EQ(r->voicePosition, -1);
}

TEST(RenderLoop, BeatFitStretchesTheLayersOntoTheBeat)
{
    Bank bank;
    auto r = worker(flatHalf);
    // A one-second layer on a 500 ms beat (a sixteenth at 30 BPM) is stretched by 0.5.
    RenderRun::set(r->motion.beat[0], 1.0f);
    RenderRun::set(r->motion.beat[1], 1.0f);
    RenderRun::set(r->motion.beat[2], 1.0f);
    RenderRun::set(r->motion.beat[3], 30.0f);
    RenderRun::set(r->motion.beat[4], 0.0f);
    r->hit(36, 1.0f, false);
    ASSERT_EQ(r->motion.beatLength, 24000);
    EXPECT_DOUBLE_EQ(r->voices[0].players[0].stretch, 0.5);
    // Without beat fit the layer keeps its own stretch.
    RenderRun::set(r->motion.beat[1], 0.0f);
    r->hit(36, 1.0f, false);
    EXPECT_DOUBLE_EQ(r->voices[0].players[0].stretch, 1.0);
}

TEST(RenderLoop, SynthAndAttackClipReplaceTheKitLayers)
{
    Bank bank;
    auto r = worker(distTwelve);
    RenderRun::set(r->generator.synthMode, 1.0f);
    r->hit(36, 1.0f, false);
    EXPECT_EQ(r->unitCount, 0);
    for (const auto& v : r->voices)
        EXPECT_EQ(v.gain, 0.0f);

    // Keep Attack: an empty clip slot plays the kit, an occupied one replaces its layers by the clip.
    RenderRun::set(r->generator.synthMode, 2.0f);
    RenderRun::set(r->synthWavSlot, 1.0f);
    r->hit(36, 1.0f, false);
    EXPECT_EQ(r->attackClip, nullptr);
    EXPECT_NE(r->voices[0].gain, 0.0f);
    auto clip = std::make_unique<AttackPool::Clip>();
    clip->name = "clip";
    clip->frames = 4800;
    clip->rate = 48000.0;
    clip->samples.assign(2 * 4800, 0.25f);
    const int slot = r->attackPool->insert(std::move(clip));
    ASSERT_GE(slot, 1);
    RenderRun::set(r->synthWavSlot, (float) slot);
    const auto out = RenderRun::run(*r, 2000, 500, { RenderRun::noteOn(0, 36, 127) });
    EXPECT_NE(r->attackClip, nullptr);
    EXPECT_EQ(r->voices[0].gain, 0.0f);
    // Before the synthesiser takes over, the output is the clip at the hit's velocity scale (127 / 115).
    EXPECT_NEAR(out.getSample(0, 100), 0.25f * 127.0f / 115.0f, 1e-6f);
}

TEST(RenderLoop, ShiftedLayerKeepsTheVoiceAliveSilentlyUntilItStarts)
{
    Bank bank;
    auto r = worker(flatHalf);
    RenderRun::set(r->layerParams[0].shiftMs, 100.0f);
    const auto before = RenderRun::run(*r, 4800, 480, { RenderRun::noteOn(0, 36, 127) });
    EXPECT_EQ(RenderRun::peak(before), 0.0f);
    EXPECT_EQ(r->voicePosition, 4800);
    const auto after = RenderRun::run(*r, 100, 100);
    EXPECT_NEAR(after.getSample(0, 0), 0.5f, 1e-6f);
}

TEST(RenderLoop, LayerReadsFrameForFrameAtRatioOneAndStretchOne)
{
    Bank bank;
    auto r = worker(twoLayers);
    juce::AudioBuffer<float> positions(12, 20000), stems(24, 20000);
    positions.clear();
    stems.clear();
    r->layerPositionTap = &positions;
    r->layerTap = &stems;
    play(*r, 20000);
    r->layerPositionTap = r->layerTap = nullptr;
    for (int p = 0; p < 20000; ++p)
    {
        ASSERT_EQ(positions.getSample(0, p), (float) p) << p;
        for (int c = 0; c < 2; ++c)
            ASSERT_NEAR(stems.getSample(c, p), bank.noiseFrames[(size_t) (2 * p + c)], 1e-7f) << p;
    }
    // The 44.1 kHz layer advances 0.91875 frames per output sample.
    EXPECT_NEAR(positions.getSample(1, 10000), 9187.5f, 1e-3f);
}

TEST(RenderLoop, LayerSwitchesToggleTheKitsOwnFlags)
{
    Bank bank;
    auto plain = worker(twoLayers), inverted = worker(twoLayers), solo = worker(twoLayers), muted = worker(twoLayers);
    RenderRun::set(inverted->layerParams[0].phase, 1.0f);
    RenderRun::set(inverted->layerParams[1].phase, 1.0f);
    RenderRun::set(solo->layerParams[1].solo, 1.0f);
    RenderRun::set(muted->layerParams[0].mute, 1.0f);
    const auto a = play(*plain, 8000), b = play(*inverted, 8000), c = play(*solo, 8000), d = play(*muted, 8000);
    for (int i = 0; i < 8000; ++i)
        ASSERT_EQ(b.getSample(0, i), -a.getSample(0, i)) << i;
    EXPECT_TRUE(identical(c, d));
    EXPECT_FALSE(identical(a, d));
    EXPECT_TRUE(solo->anySolo);
}

TEST(RenderLoop, InputConditioningFollowsTheKitFxVersion)
{
    Bank bank;
    struct Flags
    {
        bool d9 = false, d12 = false, ottPlain = false, ottLinear = false, final = false, reverbStretch = false,
             finalDistTuned = false;
    };
    struct Case
    {
        const char* name;
        Flags f;
        int model;
        bool autoFx, rackInput, dynamics;
        // expected
        bool rackSoft, rackMix, rackCrossfade, useRackInput, dryClip;
    };
    // One case a row, 1 for true: the kit's flags (9 distMode9, 12 distMode12, oP ottPlain, oL ottLinear,
    // fi final, rS reverbStretch, fT finalDistTuned), m "Kit FX model", the legacy switches (Fx Auto FX, rI
    // rack input, dy dynamics), and what the hit sets (so rackSoft, mi rackMix, xf rackCrossfade, in
    // useRackInput, dc dryClip).
    // clang-format off
    const Case cases[] {
        //                                             9  12 oP oL fi rS fT    m   Fx rI dy  so mi xf in dc
        { "current model",                           { 1, 1, 1, 1, 1, 1, 1 },  1,  0, 0, 0,  0, 0, 0, 0, 1 },
        { "model 2 never clips the dry signal",      { 1, 0, 0, 0, 0, 0, 0 },  2,  0, 0, 0,  0, 0, 0, 0, 0 },
        { "auto FX is not legacy",                   { 0, 1, 0, 0, 0, 0, 0 },  0,  1, 0, 0,  0, 0, 0, 0, 0 },
        { "legacy plain kit",                        { 0, 0, 0, 0, 0, 0, 0 },  0,  0, 0, 0,  0, 0, 0, 0, 0 },
        { "legacy tuned final dist",                 { 0, 0, 0, 0, 1, 0, 1 },  0,  0, 0, 0,  1, 1, 0, 1, 1 },
        { "legacy reverb stretch",                   { 0, 0, 0, 0, 0, 1, 0 },  0,  0, 0, 0,  0, 1, 0, 1, 1 },
        { "legacy mode 9",                           { 1, 0, 0, 0, 0, 0, 0 },  0,  0, 0, 0,  0, 0, 1, 1, 1 },
        { "legacy mode 9 with plain ott",            { 1, 0, 1, 0, 0, 0, 0 },  0,  0, 0, 0,  0, 0, 0, 1, 1 },
        { "legacy linear ott",                       { 0, 0, 0, 1, 0, 0, 0 },  0,  0, 0, 0,  0, 0, 0, 1, 1 },
        { "legacy plain ott without final",          { 0, 0, 1, 0, 0, 0, 0 },  0,  0, 0, 0,  0, 0, 0, 1, 1 },
        { "legacy plain ott with final",             { 0, 0, 1, 0, 1, 0, 0 },  0,  0, 0, 0,  0, 0, 0, 0, 0 },
        { "legacy dynamics, mode 9",                 { 1, 0, 0, 0, 0, 0, 0 },  0,  0, 0, 1,  0, 0, 1, 1, 1 },
        { "legacy dynamics, mode 12",                { 0, 1, 0, 0, 0, 0, 0 },  0,  0, 0, 1,  0, 0, 0, 1, 1 },
        { "legacy dynamics, tuned final dist",       { 0, 0, 0, 0, 1, 0, 1 },  0,  0, 0, 1,  0, 0, 0, 0, 0 },
        { "legacy rack input, mode 9 and plain ott", { 1, 0, 1, 0, 0, 0, 0 },  0,  0, 1, 0,  0, 0, 0, 1, 1 },
        { "legacy rack input, mode 9 only",          { 1, 0, 0, 0, 0, 0, 0 },  0,  0, 1, 1,  0, 0, 0, 0, 1 },
        { "legacy rack input, mode 12",              { 0, 1, 0, 0, 0, 0, 0 },  0,  0, 1, 0,  0, 0, 0, 1, 1 },
    };
    // clang-format on
    auto r = worker(flatHalf);
    Kit& kit = r->kits[flatHalf - 1];
    kit.headroom = 2.0f;
    kit.levelTrim = 0.8f;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        kit.flags = { c.f.d9, c.f.d12, c.f.ottPlain, c.f.ottLinear, c.f.final, c.f.reverbStretch, c.f.finalDistTuned };
        RenderRun::set(r->kitFxModel, (float) c.model);
        RenderRun::set(r->legacyAutoFx, c.autoFx ? 1.0f : 0.0f);
        RenderRun::set(r->legacyRackInput, c.rackInput ? 1.0f : 0.0f);
        RenderRun::set(r->legacyDynamics, c.dynamics ? 1.0f : 0.0f);
        r->hit(36, 1.0f, false);
        EXPECT_EQ(r->rackSoft, c.rackSoft);
        EXPECT_EQ(r->rackMix, c.rackMix);
        EXPECT_EQ(r->rackCrossfade, c.rackCrossfade);
        EXPECT_EQ(r->useRackInput, c.useRackInput);
        EXPECT_EQ(r->dryClip, c.dryClip);
        EXPECT_EQ(r->rackHeadroom, c.useRackInput ? 2.5f : 1.0f);
        if (c.rackSoft)
            EXPECT_FLOAT_EQ(r->presenceCoef, (float) (1.0 - std::exp(-3141.5926535897929 / 48000.0)));
        // The rack path renders cleanly.
        EXPECT_TRUE(RenderRun::clean(RenderRun::run(*r, 2048, 512)));
    }
    // A layer chosen from the bank list plays at the bank's level: no rack headroom.
    RenderRun::set(r->layerParams[3].sample, 1.0f);
    r->hit(36, 1.0f, false);
    EXPECT_TRUE(r->useRackInput);
    EXPECT_EQ(r->rackHeadroom, 1.0f);
}

TEST(RenderLoop, EffectHighpassOnlyWithoutTheDryClip)
{
    Bank bank;
    auto r = worker(distTwelve);
    ASSERT_TRUE(r->kits[distTwelve - 1].flags.distMode12);
    RenderRun::set(r->legacyAutoFx, 1.0f);
    r->hit(36, 1.0f, false);
    EXPECT_FALSE(r->dryClip);
    EXPECT_FLOAT_EQ(r->fxHighpassCoef, (float) (1.0 - std::exp(-12.5663706 / 48000.0)));
    RenderRun::set(r->kitFxModel, 1.0f);
    r->hit(36, 1.0f, false);
    EXPECT_TRUE(r->dryClip);
    EXPECT_EQ(r->fxHighpassCoef, 0.0f);
}

TEST(RenderLoop, AKitRunsAtMostTwelveStages)
{
    Bank bank;
    auto r = worker(manyStages);
    ASSERT_EQ(r->kits[manyStages - 1].stages.size(), 14u);
    r->hit(36, 1.0f, false);
    EXPECT_EQ(r->unitCount, 12);
    EXPECT_EQ(r->units[11].stage, &r->kits[manyStages - 1].stages[11]);
}

TEST(RenderLoop, PitchedLayersGetPhaseShiftedPlayers)
{
    Bank bank;
    // A hundredth of a semitone or less: no grain players, but the ratio still applies.
    auto fine = worker(fineTuned);
    fine->hit(36, 1.0f, false);
    EXPECT_EQ(fine->voices[0].grainMix, 0.0f);
    EXPECT_FALSE(fine->grainMatch.on);
    EXPECT_EQ(fine->voices[0].players[0].ratio, std::pow(2.0, (double) 0.005f / 12.0));

    // One semitone: players 1 and 2 only.
    auto one = worker(flatHalf);
    RenderRun::set(one->layerParams[0].tuneSt, 1.0f);
    one->hit(36, 1.0f, false);
    const Voice& v = one->voices[0];
    EXPECT_FLOAT_EQ(v.grainMix, 0.4f);
    EXPECT_EQ(v.grainSpread, 0.0f);
    EXPECT_TRUE(one->grainMatch.on);
    EXPECT_DOUBLE_EQ(v.players[1].nextSwitch, v.players[0].nextSwitch - 0.25 * v.players[0].hop);
    EXPECT_DOUBLE_EQ(v.players[2].nextSwitch, v.players[0].nextSwitch - 0.5 * v.players[0].hop);
    EXPECT_EQ(v.players[3].hop, 0.0);

    // Seven semitones: all sixteen players, and the level match follows the largest spread.
    auto seven = worker(twoLayers);
    RenderRun::set(seven->layerParams[0].tuneSt, 7.0f);
    seven->hit(36, 1.0f, false);
    EXPECT_FLOAT_EQ(seven->voices[0].grainSpread, 1.0f / 3.0f);
    EXPECT_DOUBLE_EQ(seven->voices[0].players[15].nextSwitch,
                     seven->voices[0].players[0].nextSwitch - 0.9375 * seven->voices[0].players[0].hop);
    EXPECT_FLOAT_EQ(seven->grainMatch.amount, 1.0f);
    const auto out = RenderRun::run(*seven, 12000, 512);
    EXPECT_TRUE(RenderRun::clean(out));
    EXPECT_GT(RenderRun::peak(out), 0.05f);
}

TEST(RenderLoop, AHitAfterAnyOtherPlaysAsOnANewInstance)
{
    // One instance plays these in turn (kit, "L1 Tune st"): sixteen grain players, three, one; twelve
    // units of eq, the linear dynamics and a room, dist modes. Each hit must give the bits of the same hit
    // on a new instance, whatever the hit before it left in the voices and units.
    Bank bank;
    const struct
    {
        int kit;
        float tune;
    } hits[] { { twoLayers, 7.0f }, { manyStages, 0.0f }, { twoLayers, 1.0f }, { ringing, 5.0f },
               { distModes, 0.0f }, { twoLayers, 0.0f },  { ringing, 0.0f } };
    auto reused = worker(twoLayers);
    for (const auto& h : hits)
    {
        RenderRun::set(reused->kit, (float) h.kit);
        RenderRun::set(reused->layerParams[0].tuneSt, h.tune);
        const auto out = play(*reused, 6000);
        auto fresh = worker(h.kit);
        RenderRun::set(fresh->layerParams[0].tuneSt, h.tune);
        const auto expected = play(*fresh, 6000);
        EXPECT_TRUE(identical(out, expected)) << "kit " << h.kit << " at " << h.tune << " st";
        EXPECT_GT(RenderRun::peak(expected), 0.01f) << "kit " << h.kit;
    }
}

TEST(RenderLoop, RendersCleanlyAtEveryRate)
{
    Bank bank;
    for (double rate : { 44100.0, 48000.0, 96000.0 })
        for (int k = 1; k <= fineTuned; ++k)
        {
            auto r = worker(k, rate);
            RenderRun::set(r->layerParams[0].tuneSt, -5.0f);
            RenderRun::set(r->layerParams[0].stretch, 2.5f);
            RenderRun::set(r->heat, 12.0f);
            RenderRun::set(r->fullTail, 1.0f);
            const auto out = RenderRun::run(*r, (int) rate, 1024, { RenderRun::noteOn(0, 36, 127) });
            EXPECT_TRUE(RenderRun::clean(out)) << rate << " kit " << k;
        }

    const juce::File factory = RenderRun::factoryBank();
    if (factory == juce::File())
        GTEST_SKIP() << "no factory bank in this build";
    FixtureBank::Use use(factory);
    Rudo probe(nullptr, true, false);
    const int kits = (int) probe.kits.size();
    ASSERT_GT(kits, 1);
    for (double rate : { 44100.0, 48000.0, 96000.0 })
    {
        Rudo r(nullptr, true, false);
        r.prepareToPlay(rate, 512);
        for (int k = 1; k <= kits; ++k)
        {
            RenderRun::set(r.kit, (float) k);
            const auto out = RenderRun::run(r, (int) (0.6 * rate), 512, {}, 36);
            EXPECT_TRUE(RenderRun::clean(out)) << rate << " " << r.kitNames[k - 1];
            EXPECT_GT(RenderRun::peak(out), 0.01f) << rate << " " << r.kitNames[k - 1];
        }
    }
}

TEST(RenderLoop, FullTailLetsTheUnitsRingOutAfterTheLastLayerAndFades)
{
    Bank bank;
    constexpr int layerEnd = 28799; // the 0.6 s layer's last sample: its source position reaches end - 1
    constexpr int fade = 288;       // 6 ms

    // Through look-ahead dynamics and a room: the units ring on for the look-ahead and the response, and
    // a 6 ms raised cosine closes the hit.
    auto r = worker(ringing);
    RenderRun::set(r->fullTail, 1.0f);
    const auto out = play(*r, 60000);
    const int ring = r->ringTail;
    EXPECT_EQ(ring, r->extraTail + 12032); // 1792 of look-ahead and the response's 47 blocks of 256
    EXPECT_EQ(r->extraTail, 1792);
    const int end = layerEnd + ring + fade;
    EXPECT_EQ(r->voicePosition, -1);
    EXPECT_EQ(out.getMagnitude(0, end, 60000 - end), 0.0f);
    EXPECT_GT(out.getMagnitude(0, end - fade - 2000, 1000), 0.01f); // the room still rings loud
    EXPECT_LT(out.getMagnitude(0, end - 3, 3), 0.01f * out.getMagnitude(0, end - fade - 2000, 1000));
    EXPECT_GT(out.getRMSLevel(0, layerEnd + 100, 1000), 0.01f); // ringing past the last layer
    for (int c = 0; c < 2; ++c)
        for (int i = end - fade; i < end; ++i)
        {
            // Inside the fade, never louder than the ring before it.
            ASSERT_LE(std::abs(out.getSample(c, i)), out.getMagnitude(c, end - fade - 600, 600) * 1.5f) << i;
        }

    // The same bits whatever the block size.
    auto small = worker(ringing);
    RenderRun::set(small->fullTail, 1.0f);
    EXPECT_TRUE(identical(out, RenderRun::run(*small, 60000, 61, { RenderRun::noteOn(0, 36, 127) })));

    // With "Full tail" off the same kit ends at 0.5 s plus the look-ahead.
    auto off = worker(ringing);
    const auto cut = play(*off, 60000);
    EXPECT_EQ(cut.getMagnitude(0, 24000 + 1792, 60000 - 24000 - 1792), 0.0f);
    EXPECT_GT(cut.getMagnitude(0, 24000, 1000), 0.0f);

    // A comb still rings when the hit ends: the 6 ms raised cosine takes it down to silence.
    auto comb = worker(ringingComb);
    RenderRun::set(comb->fullTail, 1.0f);
    const auto combed = play(*comb, 40000);
    EXPECT_EQ(comb->ringTail, 0);
    const int combEnd = layerEnd + fade;
    EXPECT_EQ(combed.getMagnitude(0, combEnd, 40000 - combEnd), 0.0f);
    const float before = combed.getMagnitude(0, combEnd - fade - 200, 200);
    EXPECT_GT(before, 0.01f);
    EXPECT_LT(combed.getMagnitude(0, combEnd - 3, 3), 0.01f * before);

    // Without units the hit outlasts its last layer by the 6 ms fade only.
    auto dry = worker(longDry);
    RenderRun::set(dry->fullTail, 1.0f);
    play(*dry, layerEnd + fade);
    EXPECT_EQ(dry->voicePosition, layerEnd + fade); // samples 0 .. layerEnd + fade - 1 were played
    RenderRun::run(*dry, 1, 1);
    EXPECT_EQ(dry->voicePosition, -1);
}

TEST(RenderLoop, DriveModesAreTruncatedEverywhere)
{
    // A "dist" mode of 9.5 plays as mode 9 in its unit; the kit flags and the note-on set-up read it the
    // same way, so the kit sounds as one with whole modes under every Kit FX version.
    Bank bank;
    for (float model : { 0.0f, 1.0f, 2.0f })
    {
        SCOPED_TRACE(model);
        auto whole = worker(distModes), fractions = worker(distFractions);
        EXPECT_EQ(fractions->kits[distFractions - 1].flags.distMode9, true);
        EXPECT_EQ(fractions->kits[distFractions - 1].flags.distMode12, true);
        RenderRun::set(whole->kitFxModel, model);
        RenderRun::set(fractions->kitFxModel, model);
        const auto a = play(*whole, 20000), b = play(*fractions, 20000);
        EXPECT_GT(RenderRun::peak(a), 0.05f);
        EXPECT_TRUE(identical(a, b));
        EXPECT_EQ(whole->fxHighpassCoef, fractions->fxHighpassCoef);
        EXPECT_EQ(whole->useRackInput, fractions->useRackInput);
    }
}

TEST(RenderLoop, LegacyRoomRoundingReachesTheRoomsPlacement)
{
    // The switch is read at every hit and decides where the room's inverse transform runs.
    Bank bank;
    for (float rounding : { 1.0f, 0.0f, 1.0f })
    {
        auto r = worker(ringing);
        RenderRun::set(r->legacyRoomRounding, rounding);
        play(*r, 1024);
        EXPECT_EQ(r->room.rounding, rounding > 0.5f);
        ASSERT_NE(r->room.lastInverse, nullptr);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(r->room.lastInverse) % 64, rounding > 0.5f ? 0u : 16u);
    }
}

TEST(RenderLoop, PitchedUpLayerSoundsUntilItsEnd)
{
    // A steady sine that ends at full level, pitched up: the grains read it until the layer's source
    // position reaches its end, with no silent stretch before it.
    Bank bank;
    for (float semitones : { 0.5f, 3.0f, 7.0f, 12.0f })
    {
        SCOPED_TRACE(semitones);
        auto r = worker(steadySine);
        RenderRun::set(r->layerParams[0].tuneSt, semitones);
        const auto out = play(*r, 16000);
        const float middle = out.getRMSLevel(0, 6000, 2400);
        EXPECT_GT(middle, 0.2f);
        // Every 1 ms window up to the last before the end holds sound.
        for (int at = 2400; at + 48 <= 14399 - 48; at += 48)
            ASSERT_GT(out.getRMSLevel(0, at, 48), 0.5f * middle) << at;
        EXPECT_EQ(out.getMagnitude(0, 14400, 1600), 0.0f);
    }
}

TEST(RenderLoop, ALayerThatEndedPlaysAgainAtTheNextHit)
{
    // The sine ends at 0.3 s while its hit goes on to 0.5 s; a note-on in between starts it afresh, plain
    // and pitched, at the first note-on's level and 64-sample blocks or one block.
    Bank bank;
    for (const float tune : { 0.0f, -2.0f })
        for (const int block : { 64, 34000 })
        {
            auto r = worker(steadySine);
            RenderRun::set(r->layerParams[0].tuneSt, tune);
            const auto out =
                RenderRun::run(*r, 34000, block, { RenderRun::noteOn(0, 36, 127), RenderRun::noteOn(20000, 36, 127) });
            ASSERT_GT(RenderRun::peak(out), 0.1f);
            for (int i = 0; i < 14000; ++i)
                for (int c = 0; c < 2; ++c)
                    ASSERT_EQ(out.getSample(c, 20000 + i), out.getSample(c, i)) << tune << " " << block << " " << i;
        }
}
