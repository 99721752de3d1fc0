// The fit search over factory kits: a kit rendered with one known change (a layer 3 dB up, a layer 200 µs
// late, another kit's body as its body donor, a detail curve), written as a WAV and read back by the
// reference worker, then fitted with the kit it was made from: the stage the change concerns lowers the
// distance and the fit moves the changed value the way the change went. The same fit twice gives the same
// bits in every result value.
#include "analysis/ReferenceMatch.h"
#include "fit/AutoFitSearch.h"
#include "fit/WriteSettings.h"
#include "tests/support/FitFixtures.h"
#include "tests/support/ReferenceWait.h"
#include "tests/support/RenderRun.h"
#include "tools/common/WavFile.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>

namespace
{
// Kit (from 0) with change written as fit settings, 500 ms at 48 kHz.
juce::AudioBuffer<float> renderChanged(Rudo& worker, int kit, const AutoFit::Settings& change)
{
    // The same worker renders each case and then runs its fits, so every parameter goes back to
    // its default first. Without this, settings left by the case before would end up in the next
    // reference.
    for (auto* p : worker.getParameters())
        p->setValue(p->getDefaultValue());
    setPlain(worker.kitFxModel, 2.0f);
    // The kit parameter counts from 1 while the argument counts from 0, so kit 0 is written as 1.
    setPlain(worker.kit, (float) kit + 1);
    std::array<double, 12> energy {};
    energy.fill(1.0);
    // The change has to be written after the reset above, which would otherwise wipe it out.
    WriteSettings(worker, energy, 1.0)(change);
    juce::AudioBuffer<float> render(2, 24000);
    juce::MidiBuffer midi;
    // The MIDI buffer stays empty, so this trigger is what starts the hit. It must be stored
    // before the one processBlock call that renders all 24000 frames.
    worker.pendingTrigger.store(FitBank::note);
    worker.processBlock(render, midi);
    return render;
}

// Reads a render back through a 32-bit float WAV and the reference worker.
std::shared_ptr<const ReferenceMatch::Result> referenceOf(ReferenceMatch& match, const juce::AudioBuffer<float>& b,
                                                          const juce::String& name)
{
    // The case name becomes the file name, so it must not hold a path separator.
    const juce::File file = juce::File::getSpecialLocation(juce::File::tempDirectory).getChildFile(name + ".wav");
    const juce::String failure = WavFile::write(file, b, 48000.0, 32);
    // ASSERT macros need a function returning void, so a failed write is recorded here and null is
    // returned. The caller's own ASSERT then ends the test.
    EXPECT_EQ(failure, "");
    if (failure.isNotEmpty())
        return nullptr;
    match.request(file, FitBank::note);
    return waitForReference(match, std::chrono::minutes(5));
}

// Compares bytes rather than using ==, so 0.0 and -0.0 count as different while two NaNs with the
// same bits count as equal.
bool sameBits(const AutoFit::Result& a, const AutoFit::Result& b)
{
    // A double added to Result is compared only once it is listed here.
    const double AutoFit::Result::*values[] { &AutoFit::Result::startDistance,
                                              &AutoFit::Result::bestDistance,
                                              &AutoFit::Result::layerDistance,
                                              &AutoFit::Result::partsDistance,
                                              &AutoFit::Result::detailStartDistance,
                                              &AutoFit::Result::releaseDistance,
                                              &AutoFit::Result::polishStartDistance,
                                              &AutoFit::Result::polishDistance,
                                              &AutoFit::Result::movesDistance,
                                              &AutoFit::Result::globalDistance,
                                              &AutoFit::Result::baseCorrelation,
                                              &AutoFit::Result::bestCorrelation,
                                              &AutoFit::Result::targetDb,
                                              &AutoFit::Result::startRmsDb,
                                              &AutoFit::Result::finalRmsDb };
    for (auto v : values)
        if (std::memcmp(&(a.*v), &(b.*v), sizeof(double)) != 0)
            return false;
    // Comparing best as raw memory works only while Settings holds its values inline. A string or
    // container member would compare addresses instead of contents.
    return a.trials == b.trials && std::memcmp(&a.best, &b.best, sizeof a.best) == 0;
}
}

TEST(AutoFitFactory, PerturbedKitsAreFoundAgain)
{
    const juce::File factory = RenderRun::factoryBank();
    if (factory == juce::File())
        GTEST_SKIP() << "no factory bank in this build";
    FixtureBank::Use use(factory);
    auto worker = makeFitWorker();
    // The factory bank's parts, whatever bank the process's shared cache was built from.
    std::vector<KitParts::Sample> own;
    // The parts cache needs one entry per kit of this bank, so a missing one or one of another
    // size is replaced. The worker keeps only a pointer, so own has to live as long as the fits
    // use it.
    if (worker->kitParts.cache == nullptr || worker->kitParts.cache->size() != worker->kits.size())
    {
        own = Rudo::buildParts(factory, (int) worker->kits.size(),
                               juce::File::getSpecialLocation(juce::File::tempDirectory).getChildFile("factory-parts"));
        worker->kitParts.cache = &own;
    }
    ReferenceMatch match;
    MatchDistance::Analyser analyser;
    BandBalance balance;
    std::atomic<int> trials { 0 };

    // These indices count from 0. The donor recipe counts from 1, so donor 40 is written, and
    // later looked for, as kit 41.
    constexpr int kit = 0, layer = 1, late = 0, donor = 40;
    struct Case
    {
        const char* name;
        int mask;
        AutoFit::Settings change;
        // The distances on either side of the stage under test, held as member pointers so that
        // one loop can check a different pair for each case.
        double AutoFit::Result::*before;
        double AutoFit::Result::*after;
        std::function<bool(const AutoFit::Settings&)> direction;
    };
    AutoFit::Settings louder, later, body, curve;
    louder.layers[layer].gainDb = 3.0f;
    later.layers[late].offsetUs = 200;
    body.recipe.donors[1] = { donor + 1, 100.0f, 0.0f, 0, 0.0f, 1.0f };
    curve.detail.on = true;
    for (int k = 0; k < 24; ++k)
    {
        // Row 2 is cut by 6 up to 100 ms and row 0 raised by 3 from 150 ms. A node between those
        // times, say at 120 ms, stays at 0 in both.
        curve.detail.nodes[2][k] = FitDetail::ms[k] <= 100 ? -6.0f : 0.0f;
        curve.detail.nodes[0][k] = FitDetail::ms[k] >= 150 ? 3.0f : 0.0f;
    }
    const Case cases[] {
        { "layer +3 dB", AutoFit::levelGroup, louder, &AutoFit::Result::globalDistance, &AutoFit::Result::layerDistance,
          [](const AutoFit::Settings& s)
          {
              // Only the order of the gains counts, not the 3 dB itself: layer 1 at +1 with the
              // others at 0 passes, while a tie with another layer fails.
              for (int n = 0; n < 12; ++n)
                  if (n != layer && s.layers[n].gainDb >= s.layers[layer].gainDb)
                      return false;
              return true;
          } },
        { "layer +200 us", AutoFit::phaseGroup, later, &AutoFit::Result::globalDistance,
          &AutoFit::Result::layerDistance,
          [](const AutoFit::Settings& s)
          {
              // Offsets are also judged against each other, so layer 0 at 0 µs with the rest at
              // -200 µs passes as well.
              for (int n = 0; n < 12; ++n)
                  if (n != late && s.layers[n].offsetUs >= s.layers[late].offsetUs)
                      return false;
              return true;
          } },
        { "another kit's body", AutoFit::bodyGroup, body, &AutoFit::Result::layerDistance,
          &AutoFit::Result::partsDistance,
          [](const AutoFit::Settings& s) { return s.recipe.donors[1].kit == donor + 1; } },
        { "detail curve", AutoFit::effectsGroup | AutoFit::levelGroup | AutoFit::nodesGroup, curve,
          &AutoFit::Result::detailStartDistance, &AutoFit::Result::polishDistance,
          [](const AutoFit::Settings& s)
          {
              // Sums row 2 over the nodes the change had cut, so single nodes may rise as long as
              // the total is below zero.
              double high = 0.0;
              for (int k = 0; k < 24; ++k)
                  if (FitDetail::ms[k] <= 100)
                      high += s.detail.nodes[2][k];
              // A negative tone is accepted in place of a curve. Otherwise the curve must be
              // switched on, since its nodes alone prove nothing while it is off.
              return s.tone < 0.0f || (s.detail.on && high < 0.0);
          } },
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const auto rendered = renderChanged(*worker, kit, c.change);
        const auto reference = referenceOf(match, rendered, c.name);
        ASSERT_NE(reference, nullptr);
        // A result can be non-null and still carry a message, and the fit is run only when there
        // is none.
        ASSERT_TRUE(reference->message.isEmpty());
        AutoFit::Job job;
        job.reference = reference;
        job.candidate = kit;
        job.mask = c.mask;
        // Each call builds a new search from the same job, which lets the fit be repeated below
        // with equal input.
        const auto fit = [&]
        {
            return AutoFitSearch(
                       *worker, analyser, balance, job, [] { return true; }, trials)
                .run();
        };
        const auto r = fit();
        ASSERT_NE(r, nullptr);
        EXPECT_LT((*r).*c.after, (*r).*c.before);
        // The stage's own gain is not enough: the whole fit must also end strictly closer than it
        // started.
        EXPECT_LT(r->bestDistance, r->startDistance);
        EXPECT_TRUE(c.direction(r->best));
        if (c.mask & AutoFit::bodyGroup)
        {
            // The second run shares the worker, analyser and balance with the first, so anything
            // left in them that sways the search shows up as differing bits.
            const auto again = fit();
            ASSERT_NE(again, nullptr);
            EXPECT_TRUE(sameBits(*r, *again));
        }
    }
}
