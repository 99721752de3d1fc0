// Donor parts, the detail envelope and the phase voice inside the render loop: a kit as its own donor,
// donors that outlast the kit, the phase model from the pool and when it plays.
#include "core/KitPartsSample.h"
#include "core/Rudo.h"
#include "engine/EngineMath.h"
#include "tests/support/FixtureBank.h"
#include "tests/support/PoolFixtures.h"
#include "tests/support/RenderRun.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

namespace
{
// Builds the sound bank and processors with which the tests compare a hit rendered through the
// donor path against a plain render. The constructor writes two synthetic kits, then renders each
// one short and at full length to fill the parts cache, so the bank must be in use before any
// worker renders. Tests take a processor on that cache, set its parameters, run one hit and
// measure the difference sample by sample. The phase voice tests add a model to the processor's
// pool, or override it, and rebuild the expected output with a separate voice.
struct Bank
{
    FixtureBank bank;
    std::unique_ptr<FixtureBank::Use> use;
    std::vector<KitParts::Sample> cache;

    Bank()
    {
        FixtureBank::LayerSpec click, body, other;
        click.frames = FixtureBank::kick(48000.0, 0.05, 3000.0, 0.3f, 0.004);
        body.frames = FixtureBank::kick(48000.0, 0.9, 55.0, 0.6f, 0.25);
        bank.addKit({ "Self / Donor", { click, body } });
        other.frames = FixtureBank::kick(44100.0, 0.7, 80.0, 0.5f, 0.15);
        other.rate = 44100.0;
        bank.addKit({ "Other / Kit", { other } });
        use = std::make_unique<FixtureBank::Use>(bank.write());
        cache.resize(2);
        // Kit numbers start at 1 and cache indices at 0, so kit 2 lands in cache[1]. The short
        // render is 24000 samples, 500 ms at 48 kHz; sustain then gets the same kit with its tail.
        for (int k = 0; k < 2; ++k)
        {
            cache[(size_t) k].analyse(render(k + 1, 24000));
            cache[(size_t) k].sustain(fullLength(k + 1));
        }
    }

    static std::unique_ptr<Rudo> worker(int kit, double rate = 48000.0)
    {
        auto r = std::make_unique<Rudo>(nullptr, true, false);
        r->prepareToPlay(rate, 512);
        RenderRun::set(r->kit, (float) kit);
        return r;
    }
    static juce::AudioBuffer<float> render(int kit, int samples)
    {
        auto r = worker(kit);
        return RenderRun::run(*r, samples, 512, {}, 36);
    }
    // The kit with "Full tail" until its voice ends.
    static juce::AudioBuffer<float> fullLength(int kit)
    {
        auto r = worker(kit);
        RenderRun::set(r->fullTail, 1.0f);
        juce::AudioBuffer<float> all(2, 0), block(2, 4096);
        juce::MidiBuffer midi;
        r->pendingTrigger.store(36);
        // The block runs before the test because the trigger is only pending until then. The loop
        // ends when voicePosition turns negative, or at the first multiple of 4096 that reaches
        // 200000, which is 200704 samples. The result is therefore a whole number of blocks and
        // can end in silence.
        do
        {
            r->processBlock(block, midi);
            const int at = all.getNumSamples();
            // The last argument keeps the samples gathered so far while the buffer grows by one
            // block.
            all.setSize(2, at + 4096, true);
            for (int c = 0; c < 2; ++c)
                all.copyFrom(c, at, block, c, 0, 4096);
        } while (r->voicePosition >= 0 && all.getNumSamples() < 200000);
        return all;
    }
    // A processor of kit 1 on this bank's cache with the donor parts on.
    std::unique_ptr<Rudo> donorWorker(double rate = 48000.0)
    {
        auto r = worker(1, rate);
        // The processor gets a pointer to this bank's vector, so the Bank must outlive it. The
        // tests declare the bank first for that reason.
        r->kitParts.cache = &cache;
        RenderRun::set(r->kitParts.on, 1.0f);
        return r;
    }
};

void allDonors(Rudo& r, int kit)
{
    for (int i = 0; i < 3; ++i)
        RenderRun::set(r.kitParts.donorKit[i], (float) kit);
}

// Largest absolute difference over both channels in the half-open range from..to. Both buffers
// must have at least "to" samples.
float worstDifference(const juce::AudioBuffer<float>& a, const juce::AudioBuffer<float>& b, int from, int to)
{
    float worst = 0.0f;
    for (int c = 0; c < 2; ++c)
        for (int i = from; i < to; ++i)
            worst = std::max(worst, std::fabs(a.getSample(c, i) - b.getSample(c, i)));
    return worst;
}
}

TEST(DonorRender, AKitAsItsOwnDonorReproducesItsParts)
{
    Bank bank;
    const auto plain = Bank::render(1, 24000);
    // A silent plain render would make the comparisons below pass without proving anything.
    ASSERT_GT(RenderRun::peak(plain), 0.3f);

    // The cached 500 ms parts: the kit's own sound up to the hand-back.
    auto r = bank.donorWorker();
    allDonors(*r, 1);
    // 500 ms is 24000 samples at 48 kHz, the length of the cached analysis, and the hit then takes
    // the native path. The comparison stops at 23903, 97 samples before that end, to stay clear of
    // the hand-back.
    RenderRun::set(r->kitParts.donorEndMs, 500.0f);
    const auto native = RenderRun::run(*r, 24000, 512, {}, 36);
    ASSERT_TRUE(r->kitParts.native);
    EXPECT_LT(worstDifference(native, plain, 0, 23903), 2e-6f);

    // Each part soloed with its donor is the cached part.
    for (int part = 1; part <= 3; ++part)
    {
        SCOPED_TRACE(part);
        auto s = bank.donorWorker();
        allDonors(*s, 1);
        RenderRun::set(s->kitParts.donorEndMs, 500.0f);
        RenderRun::set(s->kitParts.solo, (float) part);
        const auto solo = RenderRun::run(*s, 24000, 512, {}, 36);
        float worst = 0.0f, peak = 0.0f;
        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < 23903; ++i)
            {
                // The cache holds a stereo pair per part: part 1 is in channels 0 and 1, part 3 in
                // channels 4 and 5.
                const float want = bank.cache[0].parts.getSample(2 * (part - 1) + c, i);
                worst = std::max(worst, std::fabs(solo.getSample(c, i) - want));
                peak = std::max(peak, std::fabs(want));
            }
        EXPECT_GT(peak, 0.01f);
        EXPECT_LT(worst, 2e-6f);
    }

    // The readers over the full-length parts: the kit's full-length sound, beyond 500 ms too, and the
    // hit lasts as long as they do.
    const auto full = Bank::fullLength(1);
    auto t = bank.donorWorker();
    allDonors(*t, 1);
    const int length = full.getNumSamples();
    // donorEndMs keeps its default here, which selects the readers instead of the native parts.
    // The 1000 extra samples show what follows the end of the hit.
    const auto readers = RenderRun::run(*t, length + 1000, 512, {}, 36);
    EXPECT_FALSE(t->kitParts.native);
    EXPECT_EQ(t->kitParts.end, length);
    EXPECT_LT(worstDifference(readers, plain, 0, 23900), 2e-6f);
    EXPECT_LT(worstDifference(readers, full, 24000, length - 96), 2e-6f);
    // Sound must remain after 500 ms, or the comparison from sample 24000 on would only match
    // silence with silence.
    EXPECT_GT(readers.getMagnitude(24000, 4800), 0.01f);
    EXPECT_EQ(readers.getMagnitude(length, 1000), 0.0f);
}

TEST(DonorRender, AnotherKitsPartsChangeTheHitTheSameAtEveryBlockSize)
{
    Bank bank;
    const auto plain = Bank::render(1, 30000);
    juce::AudioBuffer<float> first;
    // Block size 1 has to come first: its output is the reference that the larger blocks must
    // match bit for bit.
    for (const int block : { 1, 64, 512, 4096 })
    {
        SCOPED_TRACE(block);
        auto r = bank.donorWorker();
        allDonors(*r, 2);
        RenderRun::set(r->kitParts.donorPitch[1], 3.0f); // splicing readers
        RenderRun::set(r->kitParts.donorStretch[2], 1.3f);
        RenderRun::set(r->kitParts.donorGainDb[0], -4.0f);
        RenderRun::set(r->kitParts.detail.percent, 60.0f); // and the detail envelope with a release
        RenderRun::set(r->kitParts.detail.bands[2][3], 6.0f);
        RenderRun::set(r->kitParts.detail.releaseKit, 2.0f);
        RenderRun::set(r->kitParts.detail.releaseEnd, 700.0f);
        RenderRun::set(r->kitParts.donorEndMs, 600.0f);
        const auto out = RenderRun::run(*r, 40000, block, {}, 36);
        EXPECT_TRUE(RenderRun::clean(out));
        EXPECT_GT(worstDifference(out, plain, 0, 24000), 0.05f);
        // The later of the two ends decides: 600 ms is sample 28800, 700 ms is sample 33600 at 48
        // kHz. From there the remaining 6400 of the 40000 samples must be exactly zero.
        EXPECT_EQ(r->kitParts.end, 33600); // the donors end at 600 ms, the release at 700 ms
        EXPECT_EQ(out.getMagnitude(33600, 6400), 0.0f);
        if (block == 1)
            first = out;
        else
            EXPECT_TRUE(identical(out, first));
    }
}

namespace
{
// The render of kit 1 with the detail envelope on and flat: the donor path runs but leaves the sound.
std::unique_ptr<Rudo> flatDetail(Bank& bank, double rate = 48000.0)
{
    auto r = bank.donorWorker(rate);
    RenderRun::set(r->kitParts.detail.percent, 100.0f);
    return r;
}

PhaseModel steadyPartials()
{
    PhaseModel m = pools::partialModel(6, 36000, 3);
    m.modelStart = 200;
    return m;
}
}

TEST(DonorRender, ThePhaseModelInThePoolPlaysAgainstTheHit)
{
    Bank bank;
    const auto plain = Bank::render(1, 40000);
    {
        auto r = flatDetail(bank);
        // Bit equality here lets the plain render stand in below for the signal that enters the
        // phase voice.
        EXPECT_TRUE(identical(RenderRun::run(*r, 40000, 512, {}, 36), plain));
    }
    for (const bool spectral : { false, true })
    {
        SCOPED_TRACE(spectral ? "spectral" : "partials");
        const PhaseModel model = spectral ? pools::spectralModel(36000, 40, 5) : steadyPartials();
        auto r = flatDetail(bank);
        const int slot = r->attackPool->phasePool.add(model, 7);
        ASSERT_EQ(slot, 7);
        RenderRun::set(r->phaseVoice.model, 7.0f);
        RenderRun::set(r->phaseVoice.attack, 30.0f);
        RenderRun::set(r->phaseVoice.body, 70.0f);
        RenderRun::set(r->phaseVoice.tail, 50.0f);
        RenderRun::set(r->kitParts.detail.releasePercent, 40.0f);
        const auto out = RenderRun::run(*r, 40000, 512, {}, 36);
        EXPECT_TRUE(RenderRun::clean(out));

        // The render is the plain hit through the phase voice, sample for sample.
        PhaseVoice v;
        // The reference voice reads the model in the pool, as the processor does, and its shares
        // are the percentages set above: 30 becomes 0.3. The 0.4 passed to tick is the release
        // percentage of 40.
        v.hitModel = r->attackPool->phasePool.model(7);
        v.attackShare = 0.3f;
        v.bodyShare = 0.7f;
        v.tailShare = 0.5f;
        v.rateRatio = 1.0;
        v.gain = EngineMath::dbGain(0.0f) / model.fitLevel; // "Output" -9 + 9 dB, velocity 115/127
        v.trim = 1.0f;
        // Rewound once its fields are set and before the first tick; the loop then feeds both
        // channels of a sample before moving to the next.
        v.rewind();
        float worst = 0.0f, changed = 0.0f;
        const int heard = spectral ? 36000 : 24000; // a spectral model with a tail keeps the hit alive
        for (int i = 0; i < heard; ++i)
            for (int c = 0; c < 2; ++c)
            {
                const float want = EngineMath::hardClip(v.tick(plain.getSample(c, i), c, i, 1.0f, 0.4f));
                worst = std::max(worst, std::fabs(out.getSample(c, i) - want));
                changed = std::max(changed, std::fabs(out.getSample(c, i) - plain.getSample(c, i)));
            }
        EXPECT_EQ(worst, 0.0f);
        EXPECT_GT(changed, 0.05f);
        // The spectral model moves the end of the hit to its own 36000 samples; the partials leave
        // the end at 0.
        EXPECT_EQ(r->kitParts.end, spectral ? 36000 : 0);

        // Left out: a trigger with bit 7, all shares 0, a soloed part.
        auto leave = [&](const std::function<void(Rudo&)>& change, int trigger)
        {
            auto q = flatDetail(bank);
            q->attackPool = r->attackPool;
            RenderRun::set(q->phaseVoice.model, 7.0f);
            change(*q);
            const auto o = RenderRun::run(*q, 24000, 512, {}, trigger);
            EXPECT_EQ(q->phaseVoice.hitModel, nullptr);
            return o;
        };
        const auto withoutVoice = leave([](Rudo&) {}, 0x80 | 36);
        EXPECT_LT(worstDifference(withoutVoice, plain, 0, 24000), 1e-7f);
        const auto noShares = leave(
            [](Rudo& q)
            {
                RenderRun::set(q.phaseVoice.attack, 0.0f);
                RenderRun::set(q.phaseVoice.body, 0.0f);
                RenderRun::set(q.phaseVoice.tail, 0.0f);
            },
            36);
        EXPECT_LT(worstDifference(noShares, plain, 0, 24000), 1e-7f);
        // Only the missing model is checked, since a soloed part does not sound like the plain
        // hit.
        leave([](Rudo& q) { RenderRun::set(q.kitParts.solo, 2.0f); }, 36);
    }
}

TEST(DonorRender, TheOverrideModelReplacesTheSlotAndNeedsTheDonorPath)
{
    Bank bank;
    const PhaseModel model = steadyPartials();
    auto a = flatDetail(bank);
    a->attackPool->phasePool.add(model, 1);
    RenderRun::set(a->phaseVoice.model, 1.0f);
    const auto fromSlot = RenderRun::run(*a, 24000, 512, {}, 36);

    auto b = flatDetail(bank);
    // The voice keeps a pointer, so the model must outlive the run. No slot is chosen on this
    // processor, yet its output must equal the slot's bit for bit.
    b->phaseVoice.overrideModel = &model;
    const auto fromOverride = RenderRun::run(*b, 24000, 512, {}, 36);
    EXPECT_TRUE(identical(fromSlot, fromOverride));

    // Without the donor path (no cache, or "Parts on" off) there is no phase voice.
    auto c = flatDetail(bank);
    c->phaseVoice.overrideModel = &model;
    RenderRun::set(c->kitParts.on, 0.0f);
    // One block is enough, because the trigger is handled in it and the choice of model can be
    // read afterwards.
    RenderRun::run(*c, 512, 512, {}, 36);
    EXPECT_EQ(c->phaseVoice.hitModel, nullptr);
}
