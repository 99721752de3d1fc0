// Whole kits with their effect stages through the processor: a fixture bank with every stage kind and
// variant, and the factory bank the build wrote into the bundle. Every kit renders clean (finite, no
// denormals), not silent and shaped by its stages at 44.1, 48 and 96 kHz under the Kit FX versions, the
// same for every block size, and processBlock allocates nothing while it plays them.
#include "core/Rudo.h"
#include "tests/support/AllocationCounter.h"
#include "tests/support/FixtureBank.h"
#include "tests/support/RenderRun.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

namespace
{
using FB = FixtureBank;
using juce::var;

// 48000.0 doubles as the reference rate: the tests compare against it with ==, and the wet against
// dry comparisons run only there. Changing or dropping that entry would skip them without a
// failure.
const double rates[] { 44100.0, 48000.0, 96000.0 };

// White noise under an exponential decay. seconds is the time constant, not the length: with 9000
// frames, 0.04 s and 48 kHz the level falls to 1/e every 1920 frames and ends near 0.009.
juce::AudioBuffer<float> room(int frames, double seconds, double rate, int seed)
{
    // A fixed seed gives the same response on every run. Both channels draw from the one generator
    // in turn, so left and right get different noise.
    juce::Random random(seed);
    juce::AudioBuffer<float> b(2, frames);
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < frames; ++i)
            b.setSample(c, i, (random.nextFloat() * 2.0f - 1.0f) * std::exp(-(float) i / (float) (seconds * rate)));
    return b;
}

// One kit per stage kind and its variants, and kits that combine them.
struct EffectBank
{
    FixtureBank bank;
    // Declared after bank so that it is destroyed first. The tests build an EffectBank before any
    // processor, so it also outlives the processors that play from it.
    std::unique_ptr<FixtureBank::Use> use;
    // Upper bound of the tests' loops. The kit parameter runs from 1 to this number, so each kit
    // has to come in through add().
    int kits = 0;

    // All fixture kits share the same two layers, so they differ only in name and stages. One
    // layer is at 44.1 kHz and the other is generated at 48 kHz, so at each tested rate at least
    // one of them differs from the processor's rate.
    void add(const juce::String& name, std::initializer_list<var> stages)
    {
        FB::LayerSpec body, click;
        body.frames = FB::kick(48000.0, 0.45, 55.0, 0.8f, 0.12);
        click.frames = FB::kick(44100.0, 0.05, 1800.0, 0.3f, 0.006);
        click.rate = 44100.0;
        FB::KitSpec kit { name, { body, click } };
        kit.stages = FB::list(stages);
        bank.addKit(kit);
        ++kits;
    }

    EffectBank()
    {
        // Three responses at three rates, so at any processor rate at least two of them are at
        // another one. They last about 0.19 s, 3.4 s and 0.21 s; the long one outlasts the 0.7 s
        // hit.
        bank.writeWav("Rooms/Short.wav", room(9000, 0.04, 48000.0, 1), 48000.0);
        bank.writeWav("Rooms/Long.wav", room(150000, 0.8, 44100.0, 2), 44100.0, 32);
        bank.writeWav("Rooms/Mono.wav", room(20000, 0.1, 96000.0, 3), 96000.0, 16);

        // Stands in for the node list where a reverb stage needs only the argument after it, the
        // response's path.
        const var none = FB::list({});
        add("Fx / Eq", { FB::stage("eq", FB::settings({}),
                                   FB::list({ FB::list({ 0, 100, 1.0, 6, 0 }), FB::list({ 2, 5000, 0.7, -4, 0 }),
                                              FB::list({ 3, 30, 0.7, 0, 0 }) })) });
        add("Fx / Mseq",
            { FB::stage("mseq", FB::settings({ { "width", 70 } }),
                        FB::list({ FB::list({ 1, 200, 0.7, 3, 0 }), FB::list({ 2, 3000, 0.7, 6, 1 }) })) });
        add("Fx / Dist Curves",
            { FB::stage("dist", FB::settings({ { "mode", 1 }, { "drive", 25 }, { "mix", 0.8 } })),
              FB::stage("dist", FB::settings({ { "mode", 5 }, { "drive", 12 } })),
              FB::stage("dist", FB::settings({ { "mode", 10 }, { "drive", 60 }, { "mix", 0.3 } })) });
        add("Fx / Dist Nine",
            { FB::stage("dist", FB::settings({ { "mode", 9 }, { "drive", 15 }, { "mix", 0.5 } })),
              FB::stage("reverb", FB::settings({ { "mix", 0.3 }, { "tone", 35 } }), none, "Rooms/Short.wav") });
        add("Fx / Dist Twelve", { FB::stage("dist", FB::settings({ { "mode", 12 }, { "drive", 70 } }),
                                            FB::list({ FB::list({ -1, -0.8, 0.3 }), FB::list({ 0, 0.1, -0.4 }),
                                                       FB::list({ 1, 0.9, 0 }) })) });
        add("Fx / Filters",
            { FB::stage("filters", FB::settings({ { "ftype", 0 }, { "cutoff", 900 }, { "reso", 6 } })),
              FB::stage("filters", FB::settings({ { "ftype", 1 }, { "fvar", 4 }, { "cutoff", 110 }, { "mix", 0.4 } })),
              FB::stage("filters", FB::settings({ { "ftype", 1 }, { "cutoff", 25 } })) });
        add("Fx / Final", { FB::stage("final", FB::settings({ { "shelfOn", 1 },
                                                              { "freq", 80 },
                                                              { "boost", 3 },
                                                              { "clipOn", 1 },
                                                              { "clip", 4 },
                                                              { "monoOn", 1 },
                                                              { "monoF", 150 },
                                                              { "upward", 60 } })) });
        add("Fx / Trans",
            { FB::stage("trans",
                        FB::settings({ { "attack", 40 }, { "duck", 30 }, { "speed", 8 }, { "amount", 80 } })) });
        add("Fx / Ott Plain", { FB::stage("ott", FB::settings({ { "depth", 60 }, { "gl", 2 }, { "gh", -1 } })) });
        add("Fx / Ott Linear",
            { FB::stage(
                "ott",
                FB::settings({ { "depth", 50 }, { "linear", 1 }, { "x1", 150 }, { "x2", 3000 }, { "time", 40 } })) });
        // Corner frequencies of 0, with linear on and off: a logarithm or division that cannot
        // take 0 would show up as a non-finite sample in the clean check.
        add("Fx / Ott Zero Corners",
            { FB::stage("ott", FB::settings({ { "depth", 50 }, { "linear", 1 }, { "x1", 0 }, { "x2", 0 } })),
              FB::stage("ott", FB::settings({ { "depth", 40 }, { "x1", 0 }, { "x2", 0 } })) });
        add("Fx / Two Rooms",
            { FB::stage("reverb", FB::settings({ { "mix", 0.3 }, { "speed", 20 }, { "stereo", 80 } }), none,
                        "Rooms/Long.wav"),
              FB::stage("eq", FB::settings({}), FB::list({ FB::list({ 4, 6000, 0.7, 0, 0 }) })),
              FB::stage("reverb", FB::settings({ { "mix", 0.25 }, { "tone", 10 }, { "wet", 80 } }),
                        FB::list({ FB::list({ 0, 1, 0 }), FB::list({ 0.5, 0.3, 0.5 }), FB::list({ 1, 0, 0 }) }),
                        "Rooms/Mono.wav") });
        add("Fx / Shaper",
            { FB::stage("shaper", FB::settings({ { "amount", 60 } }),
                        FB::list({ FB::list({ 0, 1, 0 }), FB::list({ 0.2, 0.4, 0 }), FB::list({ 1, 0.1, 0 }) })) });
        // Fourteen stages, two more than the twelve that run. The first twelve include two reverbs
        // with different responses, and dist and ott twice each with different settings.
        add("Fx / Everything",
            { FB::stage("eq", FB::settings({}), FB::list({ FB::list({ 0, 60, 1.2, 3, 0 }) })),
              FB::stage("dist", FB::settings({ { "mode", 2 }, { "drive", 10 } })),
              FB::stage("filters", FB::settings({ { "ftype", 3 }, { "cutoff", 7000 } })),
              FB::stage("trans", FB::settings({ { "attack", 20 }, { "amount", 50 } })),
              FB::stage("ott", FB::settings({ { "depth", 30 }, { "linear", 1 } })),
              FB::stage("mseq", FB::settings({ { "width", 120 } }), FB::list({ FB::list({ 3, 150, 0.7, 0, 1 }) })),
              FB::stage("reverb", FB::settings({ { "mix", 0.2 } }), none, "Rooms/Short.wav"),
              FB::stage("shaper", FB::settings({ { "amount", 20 } })),
              FB::stage("final", FB::settings({ { "shelfOn", 1 }, { "freq", 70 }, { "boost", 2 } })),
              FB::stage("reverb", FB::settings({ { "mix", 0.15 } }), none, "Rooms/Mono.wav"),
              FB::stage("dist", FB::settings({ { "mode", 0 }, { "drive", 6 } })),
              FB::stage("ott", FB::settings({ { "depth", 20 } })),
              FB::stage("reverb", FB::settings({ { "mix", 0.5 } }), none, "Rooms/Long.wav"), // the 13th: never runs
              FB::stage("reverb", FB::settings({ { "mix", 0.4 } })) });
        // Has to stay last: a kit added after write() would be counted in kits but not be part of
        // what was written.
        use = std::make_unique<FixtureBank::Use>(bank.write());
    }
};

// The Kit FX versions a hit can be set up with: the current model, the two later models and the legacy
// switches.
struct Version
{
    const char* name;
    // worker() writes each of these to one parameter. The table below fills them by position, so
    // reordering them changes the meaning of its rows without a compile error.
    float model, autoFx, rackInput, dynamics, rounding;
};
// The tests pick rows by index: 0 for plain legacy, 3 for the rack input and 5 for model 2. Add
// new versions at the end, or those picks move to other rows.
const Version versions[] {
    { "legacy", 0, 0, 0, 0, 0 },          { "legacy rounding", 0, 0, 0, 0, 1 },
    { "legacy dynamics", 0, 0, 0, 1, 0 }, { "legacy rack input", 0, 0, 1, 0, 0 },
    { "model 1", 1, 0, 0, 0, 0 },         { "model 2", 2, 0, 0, 0, 0 },
    { "auto FX", 0, 1, 0, 0, 0 },
};

// Sets all five switches, zeros included, so that no version depends on a parameter's default. 512
// is only the announced block size; hit() is also called with 37, 256 and 4096.
std::unique_ptr<Rudo> worker(double rate, const Version& v)
{
    auto r = std::make_unique<Rudo>(nullptr, true, false);
    r->prepareToPlay(rate, 512);
    RenderRun::set(r->kitFxModel, v.model);
    RenderRun::set(r->legacyAutoFx, v.autoFx);
    RenderRun::set(r->legacyRackInput, v.rackInput);
    RenderRun::set(r->legacyDynamics, v.dynamics);
    RenderRun::set(r->legacyRoomRounding, v.rounding);
    return r;
}

// One hit of a kit, 0.7 s, played in blocks; with allocations set, the allocations made inside
// processBlock are added to it.
juce::AudioBuffer<float> hit(Rudo& r, int kit, double rate, float kitFx = 1.0f, int block = 512,
                             long* allocations = nullptr)
{
    // The parameter counts kits from 1, while currentKit(), kits and kitNames count from 0.
    RenderRun::set(r.kit, (float) kit);
    RenderRun::set(r.kitFx, kitFx);
    const int total = (int) (0.7 * rate);
    juce::AudioBuffer<float> out(2, total), buffer(2, block);
    juce::MidiBuffer midi;
    midi.ensureSize(1024);
    for (int at = 0; at < total; at += block)
    {
        // The last block is whatever remains: at 48 kHz the hit is 33600 samples, 65 blocks of 512
        // and one of 320.
        const int n = std::min(block, total - at);
        // The last flag keeps the existing storage when the block shrinks. Nothing clears the
        // buffer between blocks, so a sample that processBlock failed to write would carry old
        // sound into the result.
        buffer.setSize(2, n, false, false, true);
        midi.clear();
        // The note starts at sample 3, so the first block must be longer than that. No note-off
        // follows; the hit plays on to the end of the render.
        if (at == 0)
            midi.addEvent(juce::MidiMessage::noteOn(1, 36, (juce::uint8) 120), 3);
        if (allocations != nullptr)
        {
            // The counter lives only around processBlock, which keeps the copying and the test's
            // own buffers out of the count.
            AllocationCounter counter;
            r.processBlock(buffer, midi);
            *allocations += counter.count();
        }
        else
        {
            r.processBlock(buffer, midi);
        }
        for (int c = 0; c < 2; ++c)
            out.copyFrom(c, at, buffer, c, 0, n);
    }
    return out;
}

// A kit whose stages change the sound: some active stage that is not a reverb without a response.
bool shapes(const Kit& kit)
{
    // The limit of 12 matches the number of stages that run. A kit whose only effective stage came
    // later would sound the same with and without Kit FX.
    for (size_t i = 0; i < kit.stages.size() && i < 12; ++i)
    {
        const Stage& s = kit.stages[i];
        if (s.mix > 0.0f && s.kind >= 0 && !(s.kind == Stage::reverb && s.ir == nullptr))
            return true;
    }
    return false;
}
}

TEST(KitEffects, EveryFixtureKitRendersWithItsStages)
{
    EffectBank bank;
    // The version loop must bind by reference, because the filter below compares addresses. With a
    // copy no address would match, and 44.1 and 96 kHz would be skipped entirely.
    for (double rate : rates)
        for (const Version& v : versions)
        {
            // Every version at 48 kHz, the current legacy one and the newest model at the other rates.
            if (rate != 48000.0 && &v != &versions[0] && &v != &versions[5])
                continue;
            auto r = worker(rate, v);
            for (int k = 1; k <= bank.kits; ++k)
            {
                const auto wet = hit(*r, k, rate);
                // Without this, a kit change that did not take effect would let the checks below
                // pass on the wrong kit.
                ASSERT_EQ(r->currentKit(), k - 1);
                const juce::String what = r->kitNames[k - 1] + ", " + v.name + ", " + juce::String(rate);
                EXPECT_TRUE(RenderRun::clean(wet)) << what;
                EXPECT_GT(RenderRun::peak(wet), 0.01f) << what;
                EXPECT_LE(RenderRun::peak(wet), 1.0f) << what;
                // The dry hit comes from the same processor as the wet one. A difference therefore
                // points to the stages only as long as repeated hits are identical, which the
                // block size test checks for the first version.
                if (rate == 48000.0)
                    EXPECT_FALSE(identical(wet, hit(*r, k, rate, 0.0f))) << what << ": the stages change nothing";
            }
        }
}

TEST(KitEffects, FixtureKitsAreTheSameForEveryBlockSizeAndInstance)
{
    EffectBank bank;
    auto a = worker(48000.0, versions[0]);
    auto b = worker(48000.0, versions[0]);
    for (int k = 1; k <= bank.kits; ++k)
    {
        const auto reference = hit(*a, k, 48000.0, 1.0f, 512);
        // 37 does not divide 512, so block edges fall at different places in the hit. The other
        // instance also rules out a result that depends on one processor's history.
        EXPECT_TRUE(identical(reference, hit(*b, k, 48000.0, 1.0f, 37))) << k;
        // Back on the first instance, with blocks eight times the prepared size: anything left
        // over from the reference hit would show here.
        EXPECT_TRUE(identical(reference, hit(*a, k, 48000.0, 1.0f, 4096))) << k << ", a second hit";
    }
}

TEST(KitEffects, ProcessBlockAllocatesNothingWhilePlayingEffectKits)
{
    // Skipped rather than run, since a count that stays at 0 for lack of counting would look like
    // a pass.
    if (!AllocationCounter::available())
        GTEST_SKIP() << "allocation counting is not available in this build";
    EffectBank bank;
    // The versions are copied into the list here, which is fine because only their values are used
    // and no address is compared.
    for (double rate : rates)
        for (const Version& v : { versions[0], versions[3], versions[5] })
        {
            auto r = worker(rate, v);
            for (int k = 1; k <= bank.kits; ++k)
            {
                long allocations = 0;
                hit(*r, k, rate, 1.0f, 256, &allocations);
                EXPECT_EQ(allocations, 0) << k << ", " << v.name << ", " << rate;
            }
        }
}

TEST(KitEffects, EveryFactoryKitRendersWithItsStages)
{
    const juce::File folder = RenderRun::factoryBank();
    if (folder == juce::File())
        GTEST_SKIP() << "this build has no factory bank";
    // Must come before worker(): the kits are read from the processor as soon as it is built.
    FixtureBank::Use use(folder);
    // Where counting is unavailable the sound checks still run, and allocations simply stays 0.
    const bool counting = AllocationCounter::available();
    int shaped = 0;
    for (double rate : rates)
    {
        auto r = worker(rate, versions[0]);
        const int count = (int) r->kits.size();
        ASSERT_GE(count, 2);
        for (int k = 1; k <= count; ++k)
        {
            long allocations = 0;
            const auto wet = hit(*r, k, rate, 1.0f, 256, counting ? &allocations : nullptr);
            const juce::String what = r->kitNames[k - 1] + ", " + juce::String(rate);
            EXPECT_TRUE(RenderRun::clean(wet)) << what;
            EXPECT_GT(RenderRun::peak(wet), 0.01f) << what;
            EXPECT_EQ(allocations, 0) << what;
            // Kits whose stages cannot change the sound are left out, because their wet and dry
            // hits may rightly be identical.
            if (rate == 48000.0 && shapes(r->kits[(size_t) (k - 1)]))
            {
                ++shaped;
                EXPECT_FALSE(identical(wet, hit(*r, k, rate, 0.0f))) << what << ": the stages change nothing";
            }
        }
        // Guards against stages getting lost on loading, which would make the comparison above
        // skip kits quietly. With 7 kits, 7 / 2 is 3, so at least 4 must have been compared. Only
        // the 48 kHz pass adds to shaped.
        if (rate == 48000.0)
            EXPECT_GT(shaped, count / 2);
    }
}
