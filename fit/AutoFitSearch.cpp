/*
 * Searches the settings of one kit by trial and error, from coarse choices to fine ones. Stages
 * change copies of r->best and hand them to tryTrial, so a later stage starts from what the
 * earlier ones reached. Whole-kit and layer stages come first; the detail and release stages then
 * work on full, a render that can run past the compared part, and test cheap estimates with a real
 * render before keeping them. The stages share one worker processor, the result r and the render
 * buffers, so they run one after another in the order run gives. Giving up is an exception that
 * run turns into an empty result.
 */
#include "fit/AutoFitSearch.h"
#include "core/Rudo.h"
#include "fit/FitChecks.h"
#include "fit/LayerFit.h"

#include <algorithm>
#include <cmath>

namespace
{
constexpr double tiny = 0.0005; // a distance at which the search has nothing left to do

// Compares exactly, so that layerTrial can drop a proposal equal to the present best without
// spending a trial on it.
bool sameBlock(const AutoFit::Settings::LayerEdit& a, const AutoFit::Settings::LayerEdit& b)
{
    if (a.gainDb != b.gainDb || a.offsetUs != b.offsetUs || a.invert != b.invert)
        return false;
    for (int k = 0; k < 8; ++k)
        if (a.nodes[k] != b.nodes[k])
            return false;
    return true;
}
}

AutoFitSearch::AutoFitSearch(Rudo& processor, MatchDistance::Analyser& measuring, BandBalance& bands,
                             const AutoFit::Job& fitJob, std::function<bool()> current, std::atomic<int>& trialCount)
    : worker(processor), analyser(measuring), balance(bands), job(fitJob), reference(*fitJob.reference),
      isCurrent(std::move(current)), published(trialCount)
{
}

// Rounds to steps of 0.1, halves away from zero: 0.25 gives 0.3 and -0.25 gives -0.3.
float AutoFitSearch::q(double x) { return (float) (std::round(x * 10.0) / 10.0); }

float AutoFitSearch::gainCandidate(float suggestion) { return q(std::min(suggestion, 6.0f)); }

// Keeps the sign of the suggestion and holds its size between 1.5 and 8: -0.4 becomes -1.5 and 11
// becomes 8. Zero counts as positive and gives 1.5, so a node is moved even without a clear
// suggestion.
float AutoFitSearch::nodeStep(float suggestion)
{
    const float m = std::min(std::max(std::abs(suggestion), 1.5f), 8.0f);
    return suggestion < 0.0f ? -m : m;
}

float AutoFitSearch::peakOf(const juce::AudioBuffer<float>& b, int samples)
{
    if (b.hasBeenCleared())
        return 0.0f;
    float peak = 0.0f;
    for (int c = 0; c < b.getNumChannels(); ++c)
        peak = std::max(peak, b.getMagnitude(c, 0, std::min(samples, b.getNumSamples())));
    return peak;
}

int AutoFitSearch::onsetOf(const juce::AudioBuffer<float>& b)
{
    const int n = std::min(length, b.getNumSamples());
    if (b.getNumChannels() < 2 || n <= 0)
        return length - 1;
    // The onset is the first sample at which either channel reaches 2 % of the peak: a peak of 0.5
    // gives 0.01. In a silent buffer the threshold is 0 and the first sample already meets it.
    const float threshold = 0.02f * peakOf(b, length);
    const float* left = b.getReadPointer(0);
    const float* right = b.getReadPointer(1);
    for (int i = 0; i < std::min(n, length - 1); ++i)
        if (std::max(std::abs(left[i]), std::abs(right[i])) >= threshold)
            return i;
    return length - 1;
}

void AutoFitSearch::check() const
{
    // Called between groups of trials, so a superseded job or a closing thread ends the search
    // soon; the exception unwinds through the stages up to run.
    if (!isCurrent())
        throw GiveUp {};
}

void AutoFitSearch::trial(const AutoFit::Settings& candidate)
{
    // Logged before it is judged, so the log holds rejected proposals too.
    if (trialLog != nullptr)
        trialLog->push_back(candidate);
    (*tryTrial)(candidate);
}

void AutoFitSearch::stage(const char* name)
{
    if (afterStage)
        afterStage(name, *r);
}

std::shared_ptr<AutoFit::Result> AutoFitSearch::run()
{
    try
    {
        setUp();
        stage("baseline");
        globalStages();
        layerStages();
        recipeStages();
        // These figures start at the distance reached so far, so a job that skips the detail
        // stages reports no change there instead of a distance of 0.
        r->detailStartDistance = r->releaseDistance = r->polishStartDistance = r->polishDistance = r->movesDistance =
            r->bestDistance;
        detailStages();
        if (detailRan())
        {
            coordinateSearch();
            gradientStage();
        }
        check();
        finalStage();
        // A job that stopped being current during the final stage has its result dropped here too.
        check();
    }
    catch (const GiveUp&)
    {
        return {};
    }
    return result;
}

void AutoFitSearch::setUp()
{
    result = std::make_shared<AutoFit::Result>();
    // The result must exist before the rest of the setup, because tryTrial is built on it and the
    // stages read and write it through r.
    r = result.get();
    r->candidate = job.candidate;
    r->mask = job.mask;

    // Every parameter at its default, then the fit's own model of the kit effects, the requested output
    // level and the candidate kit.
    auto setPlain = [](Param* p, float plain)
    { static_cast<juce::AudioProcessorParameter*>(p)->setValue(p->convertTo0to1(plain)); };
    // The worker serves one job after another, so the values the last search left must go before
    // this kit is measured.
    for (juce::AudioProcessorParameter* p : worker.getParameters())
        p->setValue(p->getDefaultValue());
    setPlain(worker.kitFxModel, 2.0f);
    setPlain(worker.output, job.level);
    // The kit parameter counts from 1, the candidate from 0.
    setPlain(worker.kit, (float) (job.candidate + 1));

    // Layer weights: the playable length in seconds of every slot that sounds.
    bool anySolo = false;
    for (int n = 0; n < Rudo::layerSlots; ++n)
        anySolo = anySolo || worker.layer(n).solo > 0.5f;
    for (int n = 0; n < Rudo::layerSlots; ++n)
    {
        const Layer l = worker.layer(n);
        // A muted slot, or one silenced by another slot's solo, gets no weight here; renderStems
        // then leaves it out of the ranking, and no layer trials are spent on it.
        if (l.data == nullptr || l.frames <= 0 || l.mute > 0.5f || (anySolo && !(l.solo > 0.5f)))
            continue;
        const double end = std::min((double) ((float) l.frames * l.endFraction), l.soundEnd);
        const double start = (float) l.frames * l.startFraction;
        // The part between start and the earlier of the two ends, lengthened by the stretch: 24000
        // frames at stretch 2 and rate 48000 give 1.0. An end before the start counts as 0.
        layerEnergy[(size_t) n] = std::max(0.0, (end - start) * l.stretch / l.rate);
        maxEnergy = std::max(maxEnergy, layerEnergy[(size_t) n]);
    }

    // The band target and the layer weights have to be complete before the two objects below,
    // which take them.
    bandTarget = balance.extract(reference.trim);
    writeSettings = std::make_unique<WriteSettings>(worker, layerEnergy, maxEnergy);
    tryTrial = std::make_unique<TryTrial>(isCurrent, published, *writeSettings, worker,
                                          TryTrial::Reference { reference.note, reference.distance, reference.trim },
                                          analyser, balance, bandTarget, *r);

    // The baseline: the unchanged kit.
    trial(AutoFit::Settings {});
    // A baseline that was not counted leaves no distance to improve on, so the job ends here.
    if (r->trials == 0)
        throw GiveUp {};
    check();
}

// Tries several values of one setting, each on the same starting copy, so the values compete and
// do not add up even when one is accepted midway. The field function returns a reference and so
// serves for reading the start and for writing the value. Values within 0.0001 of the start are
// skipped.
template <class Field>
void AutoFitSearch::group(Field field, std::initializer_list<float> values)
{
    AutoFit::Settings start = r->best;
    const float from = field(start);
    for (float v : values)
    {
        if (std::abs(v - from) <= 1e-4f)
            continue;
        AutoFit::Settings c = start;
        field(c) = v;
        trial(c);
    }
}

void AutoFitSearch::globalStages()
{
    if (r->startDistance <= tiny)
        return;
    using S = AutoFit::Settings;
    const int mask = job.mask;

    if (mask & AutoFit::pitchGroup)
    {
        const double refPitch = reference.profile.pitch;
        const double kitPitch = reference.kitProfiles[(size_t) job.candidate].pitch;
        // The distance between the two pitches in semitones: 110 Hz against 55 Hz gives 12. When
        // either pitch is missing this is 0, which group skips if the kit is still untuned.
        const float measured =
            refPitch > 0.0 && kitPitch > 0.0 ? (float) (12.0 * std::log2(refPitch / kitPitch)) : 0.0f;
        group([](S& s) -> float& { return s.semitones; }, { measured, -7, -4, -2, -1, 1, 2, 4, 7 });
    }
    if (mask & AutoFit::stretchGroup)
        group([](S& s) -> float& { return s.stretch; },
              { tryTrial->stretchEstimate, 0.65f, 0.82f, 0.93f, 1.08f, 1.25f, 1.55f });
    refineTuning();
    stage("tuning");

    if (mask & AutoFit::effectsGroup)
    {
        // The amount of the kit's own effects is varied only for a kit that has stages; the first
        // test keeps the index off an empty list.
        if (!worker.kits.empty() && !worker.kits[(size_t) worker.currentKit()].stages.empty())
            group([](S& s) -> float& { return s.kitFx; }, { 0.0f, 0.25f, 0.55f, 0.8f });
        group([](S& s) -> float& { return s.tone; }, { -9, -4, 4, 9 });
        group([](S& s) -> float& { return s.heat; }, { 1.5f, 4, 8 });

        // Drive Lab: "Soft" and "Tube" over the full band and each of the three bands, always tried.
        const S start = r->best;
        // All eight combinations change the same starting copy, so at most one setting of the slot
        // survives. Its mix and drive are refined below only if the slot is left switched on.
        for (int band = 0; band < 4; ++band)
            for (int shape : { 0, 2 })
            {
                S c = start;
                c.driveShape = shape;
                c.driveBand = band;
                c.drive = shape == 0 ? 12.0f : 7.0f;
                c.driveMix = 35.0f;
                trial(c);
            }
        if (r->best.driveMix > 0.0f)
        {
            group([](S& s) -> float& { return s.driveMix; }, { 15, 55, 80 });
            group([](S& s) -> float& { return s.drive; }, { 3, 9, 18 });
        }
        const S toneStart = r->best;
        // Two finer steps around the tone chosen from the coarse list: 4 leads to 2 and 6. Both
        // are measured from toneStart, so the second does not build on the first.
        for (float d : { -2.0f, 2.0f })
        {
            S c = toneStart;
            c.tone = toneStart.tone + d;
            trial(c);
        }
        const S& b = r->best;
        // The tuning was chosen against the sound before these effects; once one of them is in
        // use, the best pitch and stretch may lie elsewhere, so the fine steps are repeated.
        if ((b.kitFx != 1.0f || b.tone != 0.0f || b.heat != 0.0f || b.driveMix != 0.0f)
            && (mask & (AutoFit::pitchGroup | AutoFit::stretchGroup)))
            refineTuning();
        stage("effects");
    }
    check();
}

void AutoFitSearch::refineTuning()
{
    using S = AutoFit::Settings;
    if (job.mask & AutoFit::pitchGroup)
    {
        const float s = r->best.semitones;
        // Offers the untuned pitch again, since later choices may have made the retune needless.
        // The steps below are still taken around the old s, even if 0 has just won: s = 2 gives 1,
        // 3, 1.6, 2.4, 1.9 and 2.1.
        if (std::abs(s) > 1e-4f)
            group([](S& x) -> float& { return x.semitones; }, { 0.0f });
        group([](S& x) -> float& { return x.semitones; }, { s - 1, s + 1, s - 0.4f, s + 0.4f, s - 0.1f, s + 0.1f });
    }
    if (job.mask & AutoFit::stretchGroup)
    {
        const float t = r->best.stretch;
        if (std::abs(1.0f - t) > 1e-4f)
            group([](S& x) -> float& { return x.stretch; }, { 1.0f });
        // Stretch moves by ratio, not by a fixed amount: 1.25 leads to 1.175, 1.325, 1.225 and
        // 1.275.
        group([](S& x) -> float& { return x.stretch; }, { 0.94f * t, 1.06f * t, 0.98f * t, 1.02f * t });
    }
}

// Puts one layer's edits on top of the present best, leaving the other layers as they are.
void AutoFitSearch::layerTrial(int n, const AutoFit::Settings::LayerEdit& block)
{
    if (sameBlock(r->best.layers[n], block))
        return;
    AutoFit::Settings c = r->best;
    c.layers[n] = block;
    trial(c);
}

// Renders the best settings once with every layer slot also written to its own channel pair, slot
// n to channels 2n and 2n + 1. From this come the onset of the mix and the order in which the
// layers are worked on.
void AutoFitSearch::renderStems()
{
    stems.setSize(2 * Rudo::layerSlots, length, false, false, true);
    stems.clear();
    scratch.setSize(2, length, false, false, true);
    (*writeSettings)(r->best);
    // The note has to be pending before the block is processed, because the MIDI buffer is empty
    // and the hit comes from this trigger alone.
    worker.pendingTrigger.exchange(reference.note);
    midi.clear();
    worker.layerTap = &stems;
    worker.processBlock(scratch, midi);
    // Taken off straight after the block, so later renders do not write into the stems.
    worker.layerTap = nullptr;
    onset = onsetOf(scratch);

    ranked.clear();
    for (int n = 0; n < Rudo::layerSlots; ++n)
    {
        if (!(layerEnergy[(size_t) n] > 0.0))
            continue;
        double e = 0.0;
        for (int c = 0; c < 2; ++c)
        {
            const float* x = stems.getReadPointer(2 * n + c);
            for (int i = 0; i < length; ++i)
                e += (double) x[i] * x[i];
        }
        // The energy is stored negated, so an ascending sort puts the loudest layer first and
        // settles ties by the lower slot. Layers that are as good as silent are left out.
        if (e > 1e-10)
            ranked.emplace_back(-e, n);
    }
    std::sort(ranked.begin(), ranked.end());
}

void AutoFitSearch::layerStages()
{
    r->globalDistance = r->bestDistance;
    // Settings and render of the global stages are kept as a pair, because falling back to one
    // without the other would make later measurements describe a different sound.
    globalBest = r->best;
    globalRender.makeCopyOf(tryTrial->bestRender, true);

    for (;;)
    {
        layerPass();
        measureBest();
        // Compares the level error before the layer work with the one after it, trim included:
        // with a target of -12 dB, a start of -13 and a finish of -15, the error grew from 1 to 3
        // and the layer work is undone.
        if ((job.mask & AutoFit::levelGroup)
            && std::abs(r->targetDb - r->startRmsDb) < std::abs(r->targetDb - r->finalRmsDb))
        {
            // The layer stages moved the level away from the target: back to where they began, once more
            // with the level guard, then with the trim alone.
            r->best = globalBest;
            r->bestDistance = r->globalDistance;
            tryTrial->bestRender.makeCopyOf(globalRender, true);
            if (!tryTrial->levelGuard)
            {
                // Setting the guard allows one more pass; if that pass fails the same test, the
                // branch is not entered again and the loop ends.
                tryTrial->levelGuard = true;
                continue;
            }
            measureBest();
        }
        break;
    }
    r->layerDistance = r->bestDistance;
    stage("layers");
}

void AutoFitSearch::layerPass()
{
    TryTrial& t = *tryTrial;
    const int mask = job.mask;

    // Measured from the best render, so that the figures below describe the settings the pass
    // starts from. They are needed even when no layer group is allowed, since measureBest and the
    // detail stages read the target level.
    analyser.measure(t.bestRender, t.trialPrint, &t.trialTrim);
    t.bandBest = balance.distance(bandTarget, t.trialTrim);
    r->baseCorrelation = r->bestCorrelation = LayerFit::correlation(reference.trim, t.trialTrim);
    r->targetDb = LayerFit::rmsDB(reference.trim);
    r->startRmsDb = LayerFit::rmsDB(t.trialTrim);

    if ((mask & (AutoFit::phaseGroup | AutoFit::levelGroup | AutoFit::nodesGroup)) == 0)
        return;

    t.guarded = true;
    // The stems are rendered once a pass, from the settings at its start. The suggestions further
    // down use these same stems throughout, while the envelope they are compared with is measured
    // afresh.
    renderStems();

    if (mask & AutoFit::phaseGroup)
    {
        for (const auto& [e, n] : ranked)
        {
            check();
            // Estimates from the layer's stem how far, and with which polarity, it should move to
            // line up with the reference. The estimate is one proposal among fixed ones, tried
            // both with the polarity found and uninverted.
            const auto [lagUs, lagInvert] = LayerFit::lag(stems, 2 * n, reference.trim, onset);
            t.polarityTrials = true;
            const std::pair<std::int32_t, bool> timing[] { { 0, true },      { lagUs, lagInvert }, { lagUs, false },
                                                           { -1200, false }, { -250, false },      { 250, false },
                                                           { 1200, false } };
            for (const auto& [offset, invert] : timing)
            {
                AutoFit::Settings::LayerEdit b = r->best.layers[n];
                b.offsetUs = offset;
                b.invert = invert ? 1 : 0;
                layerTrial(n, b);
            }
            const AutoFit::Settings::LayerEdit now = r->best.layers[n];
            // Fine steps around the offset reached, kept within 2000 microseconds either way: 250
            // leads to 185 and 315. Both start from the saved value, so an accepted first step
            // does not shift the second.
            for (int d : { -65, 65 })
            {
                AutoFit::Settings::LayerEdit b = r->best.layers[n];
                b.offsetUs = std::min(std::max(now.offsetUs + d, -2000), 2000);
                b.invert = now.invert;
                layerTrial(n, b);
            }
            t.polarityTrials = false;
        }
        stage("timing");
    }

    const auto suggestion = [&](int n)
    {
        // The best render changes whenever a trial wins, so it is measured again for every
        // suggestion.
        analyser.measure(t.bestRender, current);
        return LayerFit::suggest(stems, 2 * n, onset, reference.distance.envelope, current.envelope);
    };

    if (mask & AutoFit::levelGroup)
    {
        for (const auto& [e, n] : ranked)
        {
            check();
            const float s = suggestion(n).gainDb;
            for (float g : { gainCandidate(s), -6.0f, -2.0f, 2.0f, 5.0f })
            {
                AutoFit::Settings::LayerEdit b = r->best.layers[n];
                b.gainDb = g;
                layerTrial(n, b);
            }
            const float c = r->best.layers[n].gainDb;
            // A finer pair around the gain just chosen, capped at 6 dB: 5.8 leads to 5.1 and 6.0.
            for (float g : { q(std::min(c - 0.7, 6.0)), q(std::min(c + 0.7, 6.0)) })
            {
                AutoFit::Settings::LayerEdit b = r->best.layers[n];
                b.gainDb = g;
                layerTrial(n, b);
            }
        }
        stage("gains");
    }

    if (mask & AutoFit::nodesGroup)
    {
        for (const auto& [e, n] : ranked)
        {
            check();
            const LayerFit::Suggestion S = suggestion(n);
            const AutoFit::Settings::LayerEdit L = r->best.layers[n];
            // The suggested curve is tried weaker, as it stands and stronger, with nodes capped at
            // 12 dB: a suggestion of 10 gives 5.5, 10 and 12. All three replace the old nodes
            // instead of adding to them.
            for (double f : { 0.55, 1.0, 1.6 })
            {
                AutoFit::Settings::LayerEdit b = L;
                for (int k = 0; k < 8; ++k)
                    b.nodes[k] = q(std::min(f * S.nodes[k], 12.0));
                // Rounding and the cap can reproduce the nodes already in place, which would waste
                // a trial.
                if (std::equal(std::begin(b.nodes), std::end(b.nodes), std::begin(r->best.layers[n].nodes)))
                    continue;
                AutoFit::Settings c = r->best;
                std::copy(std::begin(b.nodes), std::end(b.nodes), std::begin(c.layers[n].nodes));
                trial(c);
            }
            const LayerFit::Suggestion S2 = suggestion(n);
            for (int k = 0; k < 8; ++k)
            {
                // Nodes at which the layer carries too little weight are not worth a trial;
                // written this way round, the test skips a NaN weight as well.
                if (!(S2.weights[k] >= 0.0004f))
                    continue;
                const AutoFit::Settings::LayerEdit block = r->best.layers[n];
                const float c = block.nodes[k];
                const float step = nodeStep(S2.nodes[k]);
                AutoFit::Settings::LayerEdit b = block;
                b.nodes[k] = q(std::min((double) c + step, 12.0));
                layerTrial(n, b);
                // An unchanged node means the step was not accepted, so a shorter step the other
                // way is tried: from 2 dB with a step of 4, first 6 and then -0.8.
                if (r->best.layers[n].nodes[k] == c)
                {
                    b = block;
                    b.nodes[k] = q(std::min((double) c - 0.7 * step, 12.0));
                    layerTrial(n, b);
                }
            }
        }
        stage("nodes");

        // Moving neighbouring nodes together is a fallback for when the distance is still large
        // and all layer work has gained less than 0.01.
        if (r->bestDistance > 0.05 && r->globalDistance - r->bestDistance < 0.01)
        {
            static constexpr int groups[3][2] { { 0, 2 }, { 2, 5 }, { 5, 8 } }; // node ranges [from, to)
            for (const auto& [e, n] : ranked)
                for (const auto& g : groups)
                {
                    const AutoFit::Settings::LayerEdit L = r->best.layers[n];
                    for (float d : { -4.0f, 3.0f })
                    {
                        AutoFit::Settings c = r->best;
                        for (int k = g[0]; k < g[1]; ++k)
                            c.layers[n].nodes[k] = std::min(std::max(L.nodes[k] + d, -24.0f), 12.0f);
                        trial(c);
                    }
                }
            stage("node groups");
        }
    }

    if (mask & AutoFit::phaseGroup)
    {
        // Nothing has been accepted since the global stages and the render runs against the
        // reference. All ranked layers are therefore turned over together, and single changes of
        // offset, gain or node are tried on that turned copy. F stays fixed, so these changes are
        // alternatives and are not stacked.
        if (r->bestDistance == r->globalDistance && r->bestCorrelation < 0.0)
        {
            AutoFit::Settings F = r->best;
            for (const auto& [e, n] : ranked)
                F.layers[n].invert = F.layers[n].invert ? 0 : 1;
            t.polarityTrials = true;
            for (const auto& [e, n] : ranked)
            {
                check();
                for (int o : { -800, -250, -65, 65, 250, 800 })
                {
                    AutoFit::Settings c = F;
                    c.layers[n].offsetUs = o;
                    trial(c);
                }
                if (mask & AutoFit::levelGroup)
                    for (float g : { -6.0f, -2.0f, 2.0f })
                    {
                        AutoFit::Settings c = F;
                        c.layers[n].gainDb = g;
                        trial(c);
                    }
                if (mask & AutoFit::nodesGroup)
                    for (int k = 0; k < 8; ++k)
                        for (float v : { -4.0f, 3.0f })
                        {
                            AutoFit::Settings c = F;
                            c.layers[n].nodes[k] = v;
                            trial(c);
                        }
            }
            t.polarityTrials = false;
            stage("polarity rescue");
        }
        // Last, the present best with every ranked layer turned over and nothing else changed.
        if (r->bestCorrelation < -0.015)
        {
            AutoFit::Settings c = r->best;
            for (const auto& [e, n] : ranked)
                c.layers[n].invert = c.layers[n].invert ? 0 : 1;
            t.polarityTrials = true;
            trial(c);
            t.polarityTrials = false;
            stage("flip");
        }
    }
    stems.setSize(0, 0);
    ranked.clear();
}

void AutoFitSearch::measureBest()
{
    TryTrial& t = *tryTrial;
    analyser.measure(t.bestRender, t.trialPrint, &t.trialTrim);
    r->bestCorrelation = LayerFit::correlation(reference.trim, t.trialTrim);
    r->finalRmsDb = LayerFit::rmsDB(t.trialTrim);
    if (!(job.mask & AutoFit::levelGroup))
        return;
    // The trim is worked out after the trials and not rendered here, so bestRender stays without
    // it. As a plain gain it moves the level by its own number of dB: -15 with a trim of 3 gives
    // -12.
    const float trim = LayerFit::matchTrim(r->targetDb, r->finalRmsDb, peakOf(t.bestRender, length));
    r->best.matchTrimDb = trim;
    r->finalRmsDb += trim;
}

float AutoFitSearch::peakOfFull(int samples) const { return peakOf(full, samples); }

// Stores the curve in the best settings and renders them into full. After this call the settings,
// the processor and full agree, so dropping a curve also has to go through here; putting back the
// values alone would leave the old sound in the buffer.
void AutoFitSearch::applyDetail(const FitDetail::Values& values)
{
    r->best.detail = values;
    (*writeSettings)(r->best);
    worker.pendingTrigger.exchange(reference.note);
    midi.clear();
    worker.processBlock(full, midi);
}

bool AutoFitSearch::measureFull(double& distance)
{
    // A view of the first part of full, without copying, so the distance ignores the tail. On
    // success print and aligned hold this render, and callers read aligned for level, correlation
    // and bands.
    const juce::AudioBuffer<float> view(full.getArrayOfWritePointers(), 2, length);
    if (!analyser.measure(view, print, &aligned))
        return false;
    distance = reference.distance.distance(print);
    return std::isfinite(distance);
}

double AutoFitSearch::tailError(const juce::AudioBuffer<float>& render) const
{
    // Without a tail or a reference clip the error is 0 for every render, so the tail tests
    // elsewhere let the candidate through.
    if (n <= length || reference.referenceClip == nullptr)
        return 0.0;
    double error = 0.0;
    compareTail(render, n, reference,
                [&](double R, double S, double)
                {
                    // Compares levels and not energies: 240 against 60 gives 0.5 - 0.25, which
                    // adds 0.0625. Squaring makes one large gap weigh more than several small
                    // ones.
                    const double e = std::sqrt(R / 960.0) - std::sqrt(S / 960.0);
                    error += e * e;
                });
    return error;
}

void AutoFitSearch::detailStages()
{
    const int bits = AutoFit::effectsGroup | AutoFit::levelGroup | AutoFit::nodesGroup;
    // The detail curve needs all three groups allowed and the cached kit parts. The negated
    // comparison also stops on a NaN distance.
    if ((job.mask & bits) != bits || worker.kitParts.cache == nullptr || !(r->bestDistance > tiny))
        return;
    detailStartDistance = r->bestDistance;

    // 48 samples to the millisecond: a reference of 800 ms needs 38400. A shorter one still gets
    // the full compared length and then has no tail.
    n = std::max(length, 48 * reference.lengthMs);
    full.setSize(2, n, false, false, true);
    aligned.setSize(2, length, false, false, true);

    // The base: the fitted sound without a detail curve, measured and split into its bands.
    const FitDetail::Values defaults;
    applyDetail(defaults);
    if (!measureFull(d0))
        return;
    c0 = LayerFit::correlation(reference.trim, aligned);
    r0 = LayerFit::rmsDB(aligned);
    const double b0 = balance.distance(bandTarget, aligned);
    tailBase = tailError(full);

    // Scores detail curves from the split bands of one render, which spares a processor render for
    // every curve. Its base figures must come from the same render that was split.
    fast = std::make_unique<FastDetailTrial>(isCurrent, published, r->trials,
                                             FastDetailTrial::Reference { reference.distance, reference.trim },
                                             analyser, balance, bandTarget);
    FastDetailTrial& f = *fast;
    f.split(full);
    f.r0 = r0;
    f.c0 = c0;
    f.b0 = b0;
    f.targetDb = r->targetDb;
    f.levelTolerance = std::abs(r0 - r->targetDb);
    // Aims at most 1 dB towards the target at a time: from -14 with a target of -11 it aims at
    // -13. A level already within 0.01 dB is left where it is.
    f.targetLevel = f.levelTolerance < 0.01 ? r0 : r0 + std::min(std::max(r->targetDb - r0, -1.0), 1.0);
    f.best = defaults;
    f.bestDistance = d0;

    // Whole curves from the band energies of reference and render, then node by node.
    for (int bandMask : { 7, 1, 6, 4, 2 })
        for (double scale : { 0.25, 0.55, 0.85 })
        {
            FitDetail::Values c = defaults;
            for (int b = 0; b < 3; ++b)
                if (bandMask & (1 << b))
                    for (int k = 0; k < FitDetail::nodeCount; ++k)
                    {
                        // The energy gap in dB with the overall level difference taken out, so the
                        // curve corrects the balance over time and not the loudness. Energies of
                        // 0.04 and 0.01 give about 6 dB; a render 2 dB under the target leaves 4,
                        // and at scale 0.55 the node becomes 2.2. The small constant keeps the
                        // logarithm finite.
                        const double y =
                            10.0 * std::log10((f.referenceEnergy[b][k] + 1e-4) / (f.renderEnergy[b][k] + 1e-4)) + r0
                            - r->targetDb;
                        c.nodes[b][k] = q(std::min(std::max(scale * std::min(std::max(y, -12.0), 12.0), -12.0), 12.0));
                    }
            f.tryDetail(c);
        }
    stage("detail curves");
    for (float step : { 2.4f, 0.7f })
        for (int k = 0; k < FitDetail::nodeCount; ++k)
        {
            check();
            for (int b = 0; b < 3; ++b)
            {
                // A band with next to no energy at this node would not audibly answer to a gain.
                if (f.renderEnergy[b][k] < 1e-8)
                    continue;
                const FitDetail::Values saved = f.best;
                for (float sign : { -1.0f, 1.0f })
                {
                    FitDetail::Values c = saved;
                    c.nodes[b][k] = q(std::min(std::max(saved.nodes[b][k] + sign * step, -12.0f), 12.0f));
                    f.tryDetail(c);
                }
            }
        }
    stage("detail nodes");

    // The curve is kept only when the real render holds up.
    bool kept = false;
    if (f.best.on)
    {
        applyDetail(f.best);
        double d1 = 0.0;
        if (measureFull(d1))
        {
            const double c1 = LayerFit::correlation(reference.trim, aligned);
            const double r1 = LayerFit::rmsDB(aligned);
            // A base that was already on target must stay there almost exactly; any other must
            // come closer. With an error of 0.8 dB before, the new error has to be below 0.7997.
            const bool level = f.levelTolerance < 0.01 ? std::abs(r0 - r1) < 3.5e-5
                                                       : std::abs(r1 - r->targetDb) < f.levelTolerance - 3e-4;
            // The fast scores are estimates, so the real render has to improve distance,
            // correlation and band balance together, besides the level rule and a peak below full
            // scale. One failure drops the curve.
            if (d1 < d0 - 1e-5 && c1 > c0 + 1e-5 && level && balance.distance(bandTarget, aligned) < b0 - 2e-5
                && peakOfFull(length) < 0.999999f)
            {
                kept = true;
                r->bestDistance = d1;
                r->bestCorrelation = c1;
                r->finalRmsDb = r1;
            }
        }
        if (!kept)
            applyDetail(defaults);
    }

    if (n > length && (job.mask & (AutoFit::bodyGroup | AutoFit::subGroup)) == (AutoFit::bodyGroup | AutoFit::subGroup))
        releaseSearch();

    // A curve or release whose tail strays further from the reference's than the base's drops the whole stage.
    if (n > length && tailError(full) > tailBase + 1e-10)
    {
        applyDetail(defaults);
        r->bestDistance = detailStartDistance;
        r->bestCorrelation = c0;
        r->finalRmsDb = r0;
    }
    r->releaseDistance = r->bestDistance;
    stage("detail check");

    polishPass(false);
    polishPass(true);
    r->polishDistance = r->bestDistance;
    stage("polish");
}

// Makes small moves on the detail nodes by fast trials, then lets one real render decide. The
// first pass moves all bands together or one alone; the second adds pairs of bands and refines a
// release if there is one. When the real render fails, curve, release and figures return to the
// state saved at the start.
void AutoFitSearch::polishPass(bool second)
{
    FastDetailTrial& f = *fast;
    const double dStart = r->bestDistance;
    if (second)
        r->polishStartDistance = dStart;
    const FitDetail::Values stash = r->best.detail;
    const double corrStash = r->bestCorrelation, levelStash = r->finalRmsDb;
    const bool onStart = stash.on;
    const float percentStart = stash.percent;
    const double tailStart = tailError(full);

    double d = 0.0;
    // Measured anew, because the comparison at the end must set one real render against another.
    if (!measureFull(d))
        return;
    const double level = LayerFit::rmsDB(aligned);
    const double bandStart = balance.distance(bandTarget, aligned);
    const double corrStart = FitChecks::referenceCorrelation(aligned, reference.trim);
    f.currentLevel = level;
    f.targetDb = r->targetDb;
    f.refinement = second;
    f.bestCorrelation = corrStart;
    f.bestBand = bandStart;
    f.best = stash;
    f.bestDistance = d;

    bool won = false;
    bool done = false;
    for (float p : { 100.0f, 25.0f, 8.0f })
    {
        // The weaker strengths are for the first pass alone, and then only if no curve was on at
        // the start and full strength has won nothing.
        if (done || (p < 100.0f && (second || onStart || won)))
            break;
        for (float step : { 0.3f, 0.1f })
        {
            for (int k = 0; k < FitDetail::nodeCount; ++k)
            {
                check();
                const FitDetail::Values saved = f.best;
                // A set is a bit mask of bands: 7 is all three, 1, 2 and 4 are single bands, and
                // 3, 5 and 6 are pairs.
                for (int set : { 7, 1, 2, 4, 3, 5, 6 })
                {
                    const bool pair = set == 3 || set == 5 || set == 6;
                    if (pair && !second)
                        continue;
                    // The second pass takes the single bands and the full set with the small step
                    // only, as the first pass has already been over the large one.
                    if (!pair && second && step == 0.3f)
                        continue;
                    if ((set == 1 || set == 2 || set == 4) && f.renderEnergy[set == 1 ? 0 : set == 2 ? 1 : 2][k] < 1e-8)
                        continue;
                    for (float sign : { -1.0f, 1.0f })
                    {
                        FitDetail::Values c = saved;
                        c.percent = !pair && !second ? p : percentStart;
                        for (int b = 0; b < 3; ++b)
                            if (set & (1 << b))
                                c.nodes[b][k] = q(std::min(std::max(saved.nodes[b][k] + sign * step, -12.0f), 12.0f));
                        const double before = f.bestDistance;
                        f.polishDetail(c);
                        won = won || f.bestDistance != before;
                    }
                }
            }
            // With a curve already on, a win at the large step ends the trials, so the result goes
            // to the real render before any finer moves.
            if (onStart && won)
            {
                done = true;
                break;
            }
        }
    }

    const bool release = second && f.best.releaseKit != 0;
    if (!won && !release)
        return; // nothing to render again: the stash is what the processor holds
    applyDetail(f.best);
    // Must follow applyDetail, since it reads the release out of the processor and works on the
    // tail in full. It writes the refined gains back into f.best.
    if (release)
        refineRelease(f.best);
    // Only the release may have changed here. refineRelease has already tested it with a render of
    // its own, and the figures for the compared part stay as they were.
    if (second && !won)
        return;
    double d2 = 0.0;
    const bool ok = measureFull(d2);
    const double r2 = ok ? LayerFit::rmsDB(aligned) : 0.0;
    const double c2 = ok ? FitChecks::referenceCorrelation(aligned, reference.trim) : 0.0;
    // All measures have to improve at once and the tail must not get worse. A failure here also
    // drops a release that was refined just above.
    if (ok && d2 < d - 1e-6 && balance.distance(bandTarget, aligned) < bandStart - 1e-6 && c2 > corrStart + 2e-8
        && FitChecks::levelAllows(r2, level, r->targetDb, second) && peakOfFull(length) < 0.999999f
        && tailError(full) <= tailStart + 1e-10)
    {
        r->bestDistance = d2;
        r->bestCorrelation = c2;
        r->finalRmsDb = r2;
        return;
    }
    applyDetail(stash);
    r->bestDistance = dStart;
    r->bestCorrelation = corrStash;
    r->finalRmsDb = levelStash;
}

bool AutoFitSearch::releaseSpan(size_t bodyValues, int tail, int lengthMs, double& span, double& rate)
{
    span = (lengthMs - 500) * 48.0;
    // The values are stereo pairs, so 24004 of them are the 12002 frames ahead of the usable part;
    // up to 12000 more frames must follow, fewer for a shorter tail.
    if (bodyValues < (size_t) (24004 + 2 * std::min(tail, 12000)) || !(span > 0.0))
        return false;
    const double frames = (double) (bodyValues / 2);
    // Slows the reading when the source is shorter than the span, and never speeds it up: 24002
    // frames leave 12000 for a span of 14400, a rate of about 0.83.
    rate = std::min(1.0, (frames - 12002.0) / std::max(1.0, span));
    return rate > 0.0;
}

// Looks for the kit whose body and sub sustain best continue the hit into the reference's tail.
// Gains per node are worked out from energy ratios, the tail is put together without the
// processor, and the winner alone is rendered for real.
void AutoFitSearch::releaseSearch()
{
    const std::vector<KitParts::Sample>& cache = *worker.kitParts.cache;
    const int tail = n - length;
    // A release has to beat both the present tail and that of the base without a curve.
    double eBest = std::min(tailError(full), tailBase);
    const FitDetail::Values previous = r->best.detail;
    FitDetail::Values keep = previous;
    bool kept = false;
    // The level relative to -9 dB as a factor: -9 gives 1 and -15 about 0.5. From 100 dB below
    // that it counts as silence.
    const double g = job.level + 9.0 <= -100.0 ? 0.0 : std::pow(10.0, (job.level + 9.0) / 20.0);

    // The reference's tail energy per release node.
    double refE[FitDetail::nodeCount] {};
    if (reference.referenceClip != nullptr)
    {
        const AttackPool::Clip& clip = *reference.referenceClip;
        for (int s = 0; s < tail; ++s)
        {
            const int i = length + s;
            if (i >= clip.frames)
                break;
            // The nearest of the nodes 0 to 23 spread over the tail: in a tail of 14400, sample
            // 3000 gives 4.79 and so node 5. The kit's energy below is sorted the same way, which
            // makes the two sums comparable.
            const int k = (int) std::nearbyint(23.0 * s / tail);
            const double L = clip.samples[(size_t) (2 * i)] * reference.gain;
            const double R = clip.samples[(size_t) (2 * i + 1)] * reference.gain;
            refE[k] += L * L + R * R;
        }
    }

    tailTrial.setSize(2, n, false, false, true);
    for (size_t kit = 0; kit < cache.size(); ++kit)
    {
        check();
        const std::vector<float>& body = cache[kit].bodySustain;
        const std::vector<float>& sub = cache[kit].subSustain;
        double E = 0.0, rate = 0.0;
        if (!releaseSpan(body.size(), tail, reference.lengthMs, E, rate))
            continue;

        double relE[FitDetail::nodeCount] {};
        for (int s = 0; s < tail && s < E; ++s)
        {
            // Reads the sustain from frame 12000 on, between two frames at rates below 1. The
            // index 2j + 3 is the right value of the second frame, so testing it covers all four
            // values read.
            const double p = 12000.0 + s * rate;
            const size_t j = (size_t) p;
            const float f = (float) (p - (double) j);
            double L = 0.0, R = 0.0;
            if (2 * j + 3 < body.size())
                for (const std::vector<float>* src : { &body, &sub })
                {
                    const std::vector<float>& x = *src;
                    if (2 * j + 3 >= x.size())
                        continue;
                    L += x[2 * j] + f * (x[2 * j + 2] - x[2 * j]);
                    R += x[2 * j + 1] + f * (x[2 * j + 3] - x[2 * j + 1]);
                }
            const int k = (int) std::nearbyint(23.0 * s / tail);
            relE[k] += (L * g) * (L * g) + (R * g) * (R * g);
        }

        FitDetail::Values candidate = previous;
        // Kits count from 1 here, because 0 stands for no release, as polishPass tests it.
        candidate.releaseKit = (std::int32_t) kit + 1;
        candidate.releaseEndMs = reference.lengthMs;
        FitDetail::Release release;
        release.body = &body;
        release.sub = &sub;
        release.span = E;
        release.readRate = rate;
        for (int k = 0; k < FitDetail::nodeCount; ++k)
        {
            // The gain that brings the kit's energy to the reference's: 0.04 against 0.01 gives 6
            // dB. If either side is as good as silent the node gets -90, which the next lines turn
            // into a factor of exactly 0.
            const float db =
                refE[k] < 1e-10 || relE[k] < 1e-9
                    ? -90.0f
                    : q(std::min(std::max(10.0 * std::log10((refE[k] + 1e-12) / (relE[k] + 1e-12)), -90.0), 18.0));
            candidate.releaseGain[k] = db;
            release.gains[k] = db <= -89.99f ? 0.0f : std::pow(10.0f, db / 20.0f);
        }

        float peak = 0.0f;
        for (int c = 0; c < 2; ++c)
        {
            const float* x = full.getReadPointer(c);
            float* y = tailTrial.getWritePointer(c);
            for (int i = length; i < n; ++i)
            {
                y[i] = release.value(i - length, c, 0, x[i], (float) g);
                peak = std::max(peak, std::abs(y[i]));
            }
        }
        // Counted by hand, because these candidates do not pass through tryTrial and the progress
        // text would otherwise stand still.
        r->trials += 1;
        published.exchange(r->trials);
        // Leaves headroom under full scale, since the real render may come out slightly different.
        if (peak > 0.97f)
            continue;
        const double e = tailError(tailTrial);
        if (e < eBest - 1e-12)
        {
            keep = candidate;
            eBest = e;
            kept = true;
        }
    }
    stage("release");

    if (!kept)
        return;
    applyDetail(keep);
    float tailPeak = 0.0f;
    for (int c = 0; c < 2; ++c)
        tailPeak = std::max(tailPeak, full.getMagnitude(c, length, n - length));
    // The real render must still beat the base and stay below full scale; otherwise the earlier
    // values are rendered again.
    if (tailError(full) < tailBase && tailPeak < 0.999999f)
        return;
    applyDetail(previous);
}

// Adjusts the gains of the chosen release node by node. The tail in full already contains the
// release at the processor's gains, so a candidate is made by adding the gain difference times the
// source, without a new render. Writes to values only when the final render confirms the gain.
void AutoFitSearch::refineRelease(FitDetail::Values& values)
{
    const FitDetail::Release engine = worker.kitParts.detail.release;
    if (n <= length || engine.body == nullptr || engine.sub == nullptr || !(engine.span > 0.0))
        return;
    const double before = tailError(full);
    double eBest = before;
    const float g = job.level + 9.0 <= -100.0 ? 0.0f : (float) std::pow(10.0, (job.level + 9.0) / 20.0);
    const double E = engine.span;
    const int span = (int) std::min<double>(n - length, std::ceil(E));

    // The release's source (body and sub) and its fades at every tail sample, once.
    std::vector<float> source((size_t) (2 * std::max(span, 0)));
    std::vector<float> fades((size_t) std::max(span, 0));
    const double q4 = E / 4.0;
    for (int i = 0; i < span; ++i)
    {
        const double p = i * engine.readRate + 12000.0;
        const size_t j = (size_t) p;
        const float w = (float) (p - (double) j);
        for (int c = 0; c < 2; ++c)
        {
            const size_t at = 2 * j + (size_t) c;
            float u = 0.0f;
            if (at + 2 < engine.body->size() && at + 2 < engine.sub->size())
            {
                const std::vector<float>& b = *engine.body;
                const std::vector<float>& s = *engine.sub;
                u = b[at] + w * (b[at + 2] - b[at]) + s[at] + w * (s[at + 2] - s[at]);
            }
            source[(size_t) (2 * i + c)] = u;
        }
        // The fade in takes 144 samples and the fade out 192, or a quarter of the span where that
        // is shorter: 100 samples for a span of 400. The last sample of the span gets 0.
        const float in = (float) std::min(i / std::min(q4, 144.0), 1.0);
        const float out = (float) std::max(std::min((E - i - 1.0) / std::min(q4, 192.0), 1.0), 0.0);
        fades[(size_t) i] = in * out;
    }

    tailTrial.setSize(2, n, false, false, true);
    FitDetail::Values kept = values;
    bool found = false;
    for (float step : { 1.5f, 0.5f, 0.1f })
        for (int k = 0; k < FitDetail::nodeCount; ++k)
        {
            check();
            // A muted node stays muted; raising it would start a sound the reference does not have
            // at that point.
            if (kept.releaseGain[k] <= -89.99f)
                continue;
            const FitDetail::Values start = kept;
            for (float sign : { -1.0f, 1.0f })
            {
                FitDetail::Values c = start;
                c.releaseGain[k] = q(std::min(std::max(start.releaseGain[k] + sign * step, -90.0f), 18.0f));
                float diff[FitDetail::nodeCount];
                for (int m = 0; m < FitDetail::nodeCount; ++m)
                {
                    const float linear = c.releaseGain[m] <= -89.99f ? 0.0f : std::pow(10.0f, c.releaseGain[m] / 20.0f);
                    // The difference is taken against the processor's gains and not the last
                    // accepted ones, because full is not rendered again while this loop runs.
                    diff[m] = linear - engine.gains[m];
                }
                float peak = 0.0f;
                for (int ch = 0; ch < 2; ++ch)
                {
                    const float* x = full.getReadPointer(ch);
                    float* y = tailTrial.getWritePointer(ch);
                    for (int i = 0; i < n - length; ++i)
                    {
                        float v = x[length + i];
                        if (i < span)
                        {
                            const double f = 23.0 * i / E;
                            // Holding the lower node at 22 keeps the upper one inside the 24
                            // nodes. With a span of 14400, sample 7200 gives 11.5, halfway between
                            // nodes 11 and 12.
                            const int a = std::min((int) f, 22);
                            const float d = diff[a] + (float) (f - a) * (diff[a + 1] - diff[a]);
                            v += fades[(size_t) i] * d * source[(size_t) (2 * i + ch)] * g;
                        }
                        y[length + i] = v;
                        peak = std::max(peak, std::abs(v));
                    }
                }
                r->trials += 1;
                published.exchange(r->trials);
                if (peak > 0.985f)
                    continue;
                const double e = tailError(tailTrial);
                if (e < eBest - 1e-12)
                {
                    eBest = e;
                    kept = c;
                    found = true;
                }
            }
        }
    stage("release gains");

    if (!found || !(eBest < before))
        return;
    const FitDetail::Values previous = values;
    applyDetail(kept);
    float tailPeak = 0.0f;
    for (int c = 0; c < 2; ++c)
        tailPeak = std::max(tailPeak, full.getMagnitude(c, length, n - length));
    // Same test as in the release search, but against the tail this refinement started from. On
    // failure the old values are rendered again, so that full and the processor match what the
    // caller still holds.
    if (tailError(full) < before && tailPeak < 0.999999f)
    {
        values = kept;
        return;
    }
    applyDetail(previous);
}
