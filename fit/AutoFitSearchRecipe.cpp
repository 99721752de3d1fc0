// The part-recipe search of AutoFitSearch: donor kits for the attack, body and sub parts with their mix,
// gain, polarity, pitch and stretch, and the parts contour and balance. The sketch phase judges recipes by
// superposing the parts cache's recordings on the best render and keeps its outcome only when one real
// render holds it up; the confirm phase then renders every candidate at the reference's length, and its
// outcome too must pass a closing render.
#include "core/Rudo.h"
#include "engine/EngineMath.h"
#include "engine/LayerAmp.h"
#include "fit/AutoFitSearch.h"
#include "fit/LayerFit.h"

#include <algorithm>
#include <cmath>

namespace
{
// At or below this distance the fit counts as close enough: the recipe search is skipped, or stops
// after the sketch phase.
constexpr double tiny = 0.0005;
// Indexed by part number: 0 attack, 1 body, 2 sub. The same number picks the channel pair 2 * part
// and 2 * part + 1 in a parts buffer.
constexpr int partGroups[KitParts::partCount] { AutoFit::attackGroup, AutoFit::bodyGroup, AutoFit::subGroup };
constexpr int donorGroups = AutoFit::attackGroup | AutoFit::bodyGroup | AutoFit::subGroup;
// The contour stages ask for every one of these groups at once, whereas a donor stage needs just
// the group of its own part.
constexpr int contourGroups = AutoFit::nodesGroup | donorGroups;
constexpr int shrinkGroups = AutoFit::levelGroup | contourGroups;

using Recipe = KitParts::Recipe;
using Donor = KitParts::Recipe::Donor;

// x to 0.001 with halves away from zero.
float thousandth(double x) { return (float) (std::round(x * 1000.0) / 1000.0); }

float limit(double x, double lo, double hi) { return (float) std::min(std::max(x, lo), hi); }

// Energy of part of a parts buffer (both channels) over its first n samples.
double partEnergy(const juce::AudioBuffer<float>& parts, int part, int n)
{
    double e = 0.0;
    for (int c = 0; c < 2; ++c)
    {
        const float* x = parts.getReadPointer(2 * part + c);
        for (int i = 0; i < n; ++i)
            e += (double) x[i] * x[i];
    }
    return e;
}

// The shape of one stereo pair over 32 bins of w samples: per bin its energy and the energy of its sample
// differences (each channel from a previous value of 0), every value over the pair's whole energy, square
// rooted. total receives that energy.
void shapeOf(const float* left, const float* right, int w, double (&shape)[64], double& total)
{
    // The previous samples carry over from bin to bin, so just the very first difference is taken
    // against 0 and bin borders add no false change.
    float previousLeft = 0.0f, previousRight = 0.0f;
    total = 0.0;
    for (int b = 0; b < 32; ++b)
    {
        double e = 0.0, de = 0.0;
        for (int i = b * w; i < (b + 1) * w; ++i)
        {
            e += (double) left[i] * left[i] + (double) right[i] * right[i];
            const double dl = (double) left[i] - previousLeft, dr = (double) right[i] - previousRight;
            de += dl * dl + dr * dr;
            previousLeft = left[i];
            previousRight = right[i];
        }
        shape[b] = e;
        shape[32 + b] = de;
        total += e;
    }
    // Dividing by the whole energy removes the level, so a quiet kit and a loud one with the same
    // course get the same shape. The small constant turns a silent pair into zeros instead of NaN.
    for (double& v : shape)
        v = std::sqrt(v / (1e-16 + total));
}

// Takes the number as stored in a recipe, which is the cache index plus 1; 0 stands for a part
// without a donor.
bool usesKit(const Recipe& recipe, int kitNumber)
{
    for (const Donor& d : recipe.donors)
        if (d.kit == kitNumber)
            return true;
    return false;
}
}

// Ranks the kits by how well one of their parts resembles the reference's part. The result is the
// eight best scores, then up to three with the strongest correlation and, for attack and body, up
// to four from the match rows, without duplicates: at most 15 picks.
std::vector<AutoFitSearch::Pick> AutoFitSearch::pickDonors(const std::vector<KitParts::Sample>& parts,
                                                           const KitParts::Sample& ref, int part, int candidate,
                                                           const std::vector<ReferenceMatch::Candidate>& rows)
{
    // At 48 kHz the attack is compared over 40 ms in bins of 1.25 ms, body and sub over 500 ms in
    // bins of about 15.6 ms.
    const int w = part == 0 ? 60 : 750;
    const int L = 32 * w; // 1920 samples for the attack, 24000 for the body and the sub
    std::vector<Pick> scored;
    if (ref.parts.getNumChannels() < 6 || ref.parts.getNumSamples() < L)
        return scored;
    const float* refLeft = ref.parts.getReadPointer(2 * part);
    const float* refRight = ref.parts.getReadPointer(2 * part + 1);
    double refShape[64];
    double refEnergy = 0.0;
    shapeOf(refLeft, refRight, w, refShape, refEnergy);

    for (int k = 0; k < (int) parts.size(); ++k)
    {
        const juce::AudioBuffer<float>& kit = parts[(size_t) k].parts;
        // The kit being fitted is not offered as its own donor, and a kit with too few channels or
        // samples is passed over before its pointers are read.
        if (k == candidate || kit.getNumChannels() < 6 || kit.getNumSamples() < L)
            continue;
        const float* left = kit.getReadPointer(2 * part);
        const float* right = kit.getReadPointer(2 * part + 1);
        double shape[64];
        double energy = 0.0;
        shapeOf(left, right, w, shape, energy);
        if (energy < 1e-6)
            continue;
        double levels = 0.0, changes = 0.0;
        for (int b = 0; b < 32; ++b)
        {
            levels += (shape[b] - refShape[b]) * (shape[b] - refShape[b]);
            changes += (shape[32 + b] - refShape[32 + b]) * (shape[32 + b] - refShape[32 + b]);
        }
        double dot = 0.0;
        for (int i = 0; i < L; ++i)
            dot += (double) left[i] * refLeft[i] + (double) right[i] * refRight[i];
        // Normalised to -1 to 1, with its sign kept in the pick. The constant covers a silent
        // reference part.
        const double correlation = dot / std::sqrt(energy * refEnergy + 1e-24);
        // Lower is better. The correlation counts by its size because a donor can be inverted:
        // levels 0.3, changes 0.2 and correlation -0.5 give 0.3 + 0.12 - 0.08 = 0.34.
        scored.push_back({ k, levels + 0.6 * changes - 0.16 * std::abs(correlation), correlation });
    }

    // A stable sort keeps kits with equal scores in cache order, so the same input gives the same
    // picks.
    std::stable_sort(scored.begin(), scored.end(), [](const Pick& a, const Pick& b) { return a.score < b.score; });
    std::vector<Pick> picks(scored.begin(),
                            scored.begin() + std::min<std::ptrdiff_t>(8, (std::ptrdiff_t) scored.size()));
    // Holds picks by reference, so it also sees the entries appended below and keeps each kit to
    // one pick.
    const auto has = [&picks](int kit)
    { return std::any_of(picks.begin(), picks.end(), [kit](const Pick& p) { return p.kitIndex == kit; }); };

    std::vector<Pick> correlated = scored;
    std::stable_sort(correlated.begin(), correlated.end(),
                     [](const Pick& a, const Pick& b) { return std::abs(a.correlation) > std::abs(b.correlation); });
    for (size_t i = 0; i < std::min<size_t>(3, correlated.size()); ++i)
        if (!has(correlated[i].kitIndex))
            picks.push_back(correlated[i]);

    // The rows are looked up among the scored kits, so a kit that was skipped above cannot come
    // back through them.
    if (part < 2)
        for (size_t i = 0; i < std::min<size_t>(4, rows.size()); ++i)
        {
            const auto row =
                std::find_if(scored.begin(), scored.end(), [&](const Pick& p) { return p.kitIndex == rows[i].kit; });
            if (row != scored.end() && !has(row->kitIndex))
                picks.push_back(*row);
        }
    return picks;
}

// Estimates a recipe without running the engine: each donor replaces a share of the best render's
// own part by simple addition, then the end is faded and the contour applied. Donor pitch and
// stretch are not read, so a sketch stands for a donor at its recorded pitch and length.
void AutoFitSearch::sketch(juce::AudioBuffer<float>& trial, const juce::AudioBuffer<float>& best,
                           const KitParts::Sample& bestParts, const std::vector<KitParts::Sample>& parts,
                           const KitParts::Recipe& recipe, float outputFactor)
{
    trial.setSize(2, length, false, false, true);
    for (int c = 0; c < 2; ++c)
        trial.copyFrom(c, 0, best, c, 0, std::min(length, best.getNumSamples()));
    // A shorter best render is filled up with silence, since the buffer was resized without being
    // cleared.
    if (best.getNumSamples() < length)
        trial.clear(best.getNumSamples(), length - best.getNumSamples());

    for (int d = 0; d < KitParts::partCount; ++d)
    {
        const Donor& donor = recipe.donors[d];
        // Leaves out parts without a donor and kit numbers beyond the cache.
        if (donor.kit <= 0 || donor.kit > (int) parts.size())
            continue;
        const float m = donor.mix / 100.0f;
        // The output factor brings the cached recording to the level of the render. Inverting is a
        // change of sign, so it costs no extra pass.
        float t = EngineMath::dbGain(donor.gainDb) * outputFactor;
        if (donor.invert != 0)
            t = -t;
        const juce::AudioBuffer<float>& D = parts[(size_t) donor.kit - 1].parts;
        for (int c = 0; c < 2; ++c)
        {
            // Adding the difference times the mix is a crossfade: own sample 0.4, scaled donor
            // sample 0.8 and mix 25 percent add 0.1. The remaining parts of the render stay
            // untouched.
            const float* from = D.getReadPointer(2 * d + c);
            const float* own = bestParts.parts.getReadPointer(2 * d + c);
            float* y = trial.getWritePointer(c);
            for (int i = 0; i < length; ++i)
                y[i] += (t * from[i] - own[i]) * m;
        }
    }

    // Back to the best render over the last 2 ms.
    for (int c = 0; c < 2; ++c)
    {
        // The weight of the change falls from 95/96 to 0 at the last sample, so a donor that is
        // still sounding does not end in a step. If the best render is too short, the fade goes to
        // silence.
        const float* b = best.getNumSamples() >= length ? best.getReadPointer(c) : nullptr;
        float* y = trial.getWritePointer(c);
        for (int i = length - 96; i < length; ++i)
        {
            const float x = b != nullptr && !best.hasBeenCleared() ? b[i] : 0.0f;
            y[i] = x + (y[i] - x) * (float) (length - 1 - i) / 96.0f;
        }
    }

    // A flat contour would multiply by 1, so the pass over the samples is saved.
    if (std::all_of(std::begin(recipe.contour), std::end(recipe.contour), [](float v) { return v == 0.0f; }))
        return;
    LayerAmp::Curve contour;
    for (int k = 0; k < LayerAmp::nodes; ++k)
        contour.gain[k] = EngineMath::dbGain(recipe.contour[k]);
    for (int i = 0; i < length; ++i)
    {
        // The curve is read in milliseconds, hence the 48 samples per millisecond.
        const float g = contour.at(i / 48.0);
        for (int c = 0; c < 2; ++c)
            trial.getWritePointer(c)[i] *= g;
    }
}

// With the level group off any level passes. A start within 0.01 dB of the target must be held to
// 3e-5 dB; otherwise the new level must be nearer the target than the tolerance by 2e-4 dB. A
// start 0.5 dB off therefore needs less than 0.4998 dB.
bool AutoFitSearch::levelAllows(double level, double tolerance, double current, double target, bool levelGroup)
{
    if (!levelGroup)
        return true;
    if (tolerance < 0.01)
        return std::abs(level - current) < 3e-5;
    return std::abs(level - target) < tolerance - 2e-4;
}

// Judges the part of a render beyond the analysis length, which the distance does not see. With
// nothing beyond it, or without a reference clip, there is nothing to compare and the render
// passes.
bool AutoFitSearch::tailAllows(const juce::AudioBuffer<float>& render, int n, const ReferenceMatch::Result& ref,
                               double gainDb)
{
    if (n <= length || ref.referenceClip == nullptr)
        return true;
    const double g = EngineMath::dbGain((float) gainDb);
    double sum = 0.0;
    compareTail(render, n, ref,
                [&](double R, double S, double m)
                {
                    // With r for the reference value, o * (o - 2r) equals (o - r)² - r², the error
                    // of the tail minus the error silence would give. For r = 0.1 a tail of 0.15
                    // yields -0.0075 and passes, one of 0.25 yields +0.0125 and counts against it.
                    const double o = g * std::sqrt(S / m);
                    sum += m * o * (o - 2.0 * std::sqrt(R / m));
                });
    return sum <= 1e-9;
}

void AutoFitSearch::countTrial()
{
    r->trials += 1;
    published.exchange(r->trials);
}

// Renders one note from its start in a single block, whose size is the buffer's. The settings are
// written before the trigger so the note starts with them, and the count of trials is left to the
// caller.
void AutoFitSearch::renderSettings(const AutoFit::Settings& settings, int samples)
{
    partsRender.setSize(2, samples, false, false, true);
    (*writeSettings)(settings);
    worker.pendingTrigger.exchange(reference.note);
    midi.clear();
    worker.processBlock(partsRender, midi);
}

// Runs the sketch phase and then the confirm phase. Without a donor group, a parts cache or a
// distance worth improving, it just records the distance for this stage.
void AutoFitSearch::recipeStages()
{
    cache = worker.kitParts.cache;
    if ((job.mask & donorGroups) == 0 || cache == nullptr || !(r->bestDistance > tiny))
    {
        r->partsDistance = r->bestDistance;
        return;
    }
    recipeSetUp();
    sketchPhase();
    // Taken after the sketch phase because the confirm phase measures its gains against this value
    // and falls back to it.
    r->partsDistance = r->bestDistance;
    stage("parts sketch");
    if (r->bestDistance > tiny)
    {
        confirmPhase();
        stage("parts confirm");
    }
}

// Fixes what the sketch phase compares with and returns to. It must run before quickRecipe, which
// reads these limits, the gain factors and the separated parts.
void AutoFitSearch::recipeSetUp()
{
    TryTrial& t = *tryTrial;
    partsStart = r->best;
    corrStart = r->bestCorrelation;
    levelStart = r->finalRmsDb;
    analyser.measure(t.bestRender, t.trialPrint, &t.trialTrim);
    bandStart = bandSketchBest = balance.distance(bandTarget, t.trialTrim);
    outputFactor = EngineMath::dbGain(job.level + 9.0f);
    // The best render is stored without its match trim, so this factor turns its peaks into those
    // of the real output.
    trimFactor = EngineMath::dbGain(r->best.matchTrimDb);
    // A start that already peaks above 0.9715 may keep its own peak; a quieter one may rise to
    // 0.9715.
    peakLimit = std::max(peakOf(t.bestRender, length) * trimFactor, 0.9715f);
    renderParts.analyse(t.bestRender);
    referenceParts.analyse(reference.trim);
}

// Judges one recipe by a sketch and makes it the best when it passes. The sketch is built on the
// unchanged best render each time, so a recipe describes the whole change from the start and is
// not added to the one before.
void AutoFitSearch::quickRecipe(KitParts::Recipe recipe)
{
    check();
    TryTrial& t = *tryTrial;
    sketch(sketchTrial, t.bestRender, renderParts, *cache, recipe, outputFactor);
    countTrial();
    if (!analyser.measure(sketchTrial, t.trialPrint, &t.trialTrim))
        return;
    const double d = reference.distance.distance(t.trialPrint);
    // Asks for a real gain over the latest best. The negated comparison also turns away a NaN.
    if (!(d < r->bestDistance - 8e-5))
        return;
    const double c = LayerFit::correlation(reference.trim, t.trialTrim);
    if (corrStart + 2e-6 > c)
        return;

    const bool level = (job.mask & AutoFit::levelGroup) != 0;
    // The trim is added because the sketch was built from a render without it.
    const double x = LayerFit::rmsDB(t.trialTrim) + partsStart.matchTrimDb;
    const double goal = std::abs(levelStart - r->targetDb) < 0.01 ? levelStart : r->targetDb;
    const float peak = peakOf(sketchTrial, length);
    float balanceDb = 0.0f;
    if (level)
    {
        // The balance aims at the goal but stops at the headroom: a trimmed peak of 1.2 against a
        // limit of 0.9715 leaves about -1.84 dB, even if the level asks for +1 dB.
        const double g = std::min(20.0 * std::log10(peakLimit / (trimFactor * peak)), goal - x);
        balanceDb = g < -18.0 ? -18.0f : (float) std::min(g, 12.0);
    }
    // Still needed after the balance: with the level group off there is none, and at the floor of
    // -18 dB it may not reach far enough.
    if (EngineMath::dbGain(balanceDb) * trimFactor * peak > 1.000001f)
        return;
    if (level && std::abs(x + balanceDb - r->targetDb) > std::abs(levelStart - r->targetDb) + 5e-6)
        return;
    const double b = balance.distance(bandTarget, t.trialTrim);
    // The bands must beat the start, but may be up to 0.001 worse than the best sketch so far, so
    // a better distance is not lost to a slight band change.
    if (b > bandStart - 1e-4 || b > bandSketchBest + 0.001)
        return;

    recipe.balanceDb = balanceDb;
    // Recipe, band value and distance move together, since the next sketch is compared with all of
    // them.
    r->best.recipe = recipe;
    bandSketchBest = b;
    r->bestDistance = d;
}

void AutoFitSearch::quickDonor(int part, const KitParts::Recipe::Donor& donor)
{
    Recipe c = r->best.recipe;
    // One kit may serve one part at a time. The part being changed is left out of the test, so its
    // own donor can be tried again with other values.
    for (int p = 0; p < KitParts::partCount; ++p)
        if (p != part && c.donors[p].kit == donor.kit)
            return;
    c.donors[part] = donor;
    quickRecipe(c);
}

// Searches greedily: donors part by part, then the contour, then the donors once more against that
// contour. quickRecipe updates the best as it goes, so the order decides what later tries build
// on.
void AutoFitSearch::sketchPhase()
{
    const int mask = job.mask;
    const bool level = (mask & AutoFit::levelGroup) != 0;
    const bool invert = (mask & AutoFit::phaseGroup) != 0;
    const auto rowsOf = [this](int part) -> const std::vector<ReferenceMatch::Candidate>&
    { return part == 0 ? reference.byAttack : reference.byBody; };

    for (int d = 0; d < KitParts::partCount; ++d)
    {
        if (!(mask & partGroups[d]))
            continue;
        const std::vector<Pick> picks = pickDonors(*cache, referenceParts, d, job.candidate, rowsOf(d));
        const double own = partEnergy(renderParts.parts, d, length) + 1e-4;
        for (const Pick& pick : picks)
        {
            check();
            float g = 0.0f;
            if (level)
            {
                // Energies are compared, hence 10 and not 20 times the logarithm: own energy 4
                // against a scaled donor energy of 1 asks for about +6 dB. The small constants
                // keep silent parts finite, and the gain stays within -24 and 12 dB.
                const double e = partEnergy((*cache)[(size_t) pick.kitIndex].parts, d, length);
                g = q(std::min(10.0 * std::log10(own / (e * outputFactor * outputFactor + 1e-4)), 12.0));
                if (g < -24.0f)
                    g = -24.0f;
            }
            for (int inverted = 0; inverted <= (invert ? 1 : 0); ++inverted)
                for (float mix : { 12.0f, 38.0f, 75.0f })
                    quickDonor(d, { pick.kitIndex + 1, mix, g, (std::int8_t) inverted, 0.0f, 1.0f });
        }
        // When no donor was kept at the larger mixes, the same picks get a second chance as a
        // faint 5 percent layer at 0 dB.
        if (r->best.recipe.donors[d].kit == 0)
            for (const Pick& pick : picks)
            {
                check();
                for (int inverted = 0; inverted <= (invert ? 1 : 0); ++inverted)
                    quickDonor(d, { pick.kitIndex + 1, 5.0f, 0.0f, (std::int8_t) inverted, 0.0f, 1.0f });
            }
        if (r->best.recipe.donors[d].kit != 0)
        {
            // The donor is copied before the loop, so each mix is tried with the same gain and
            // polarity even after one of them is accepted.
            const Donor at = r->best.recipe.donors[d];
            for (float mix : { 5.0f, 22.0f, 55.0f, 90.0f, 100.0f })
            {
                Donor c = at;
                c.mix = mix;
                quickDonor(d, c);
            }
            if (level)
            {
                // Read again because the mix may just have changed. The gain steps count from this
                // copy and do not add up.
                const Donor now = r->best.recipe.donors[d];
                for (float step : { -6.0f, -2.0f, 2.0f, 5.0f })
                {
                    Donor c = now;
                    c.gainDb = now.gainDb + step;
                    quickDonor(d, c);
                }
            }
        }
    }
    check();
    stage("parts donors");

    if ((mask & contourGroups) == contourGroups)
    {
        TryTrial& t = *tryTrial;
        // The suggestion needs the envelope of a real render of the recipe found so far, not that
        // of a sketch.
        renderSettings(r->best, length);
        if (analyser.measure(partsRender, t.trialPrint, &t.trialTrim))
        {
            const LayerFit::Suggestion S =
                LayerFit::suggest(t.trialTrim, 0, 0, reference.distance.envelope, t.trialPrint.envelope);
            const Recipe base = r->best.recipe;
            for (double f : { 0.35, 0.75, 1.0, 1.5 })
            {
                Recipe c = base;
                // The suggested nodes replace the contour in four strengths; at 0.35 a suggested 6
                // dB becomes about 2.1 dB.
                for (int k = 0; k < 8; ++k)
                    c.contour[k] = q(limit(f * S.nodes[k], -18.0, 9.0));
                quickRecipe(c);
            }
        }
        for (int k = 0; k < 8; ++k)
        {
            check();
            // Read anew for each node, so a change kept for one node is part of the tries for the
            // next.
            const Recipe at = r->best.recipe;
            for (float delta : { -4.0f, -1.0f, 1.0f, 3.0f })
            {
                Recipe c = at;
                c.contour[k] = q(limit(at.contour[k] + delta, -18.0, 9.0));
                quickRecipe(c);
            }
        }
        stage("parts contour");

        if (r->best.recipe.active())
        {
            // The contour has shifted the balance of the parts, so mixes are tried again around
            // their kept values, and empty parts get another chance at two mixes.
            for (int d : { 2, 1, 0 })
            {
                check();
                if (r->best.recipe.donors[d].kit != 0)
                {
                    const Donor at = r->best.recipe.donors[d];
                    for (float delta : { -18.0f, -5.0f, 5.0f, 18.0f })
                    {
                        Donor c = at;
                        c.mix = limit(at.mix + delta, 3.0, 100.0);
                        quickDonor(d, c);
                    }
                }
                else
                    for (const Pick& pick : pickDonors(*cache, referenceParts, d, job.candidate, rowsOf(d)))
                    {
                        check();
                        for (float mix : { 9.0f, 32.0f })
                            for (int inverted = 0; inverted <= (invert ? 1 : 0); ++inverted)
                                quickDonor(d, { pick.kitIndex + 1, mix, 0.0f, (std::int8_t) inverted, 0.0f, 1.0f });
                    }
            }
            stage("parts donors again");
        }
    }

    if (r->best.recipe.active())
        sketchCheck();
}

// Decides whether the sketched recipe survives a real render, because adding recordings is just an
// estimate of what the engine does. It runs at most twice; the second render cannot start another
// round of scaling.
void AutoFitSearch::sketchCheck()
{
    TryTrial& t = *tryTrial;
    const bool level = (job.mask & AutoFit::levelGroup) != 0;
    const bool onTarget = level && std::abs(levelStart - r->targetDb) < 0.01;
    for (bool first = true;; first = false)
    {
        renderSettings(r->best, length);
        const bool ok = analyser.measure(partsRender, t.trialPrint, &t.trialTrim);
        const double d = ok ? reference.distance.distance(t.trialPrint) : 1.0;
        const double c = ok ? LayerFit::correlation(reference.trim, t.trialTrim) : 0.0;
        const double rms = ok ? LayerFit::rmsDB(t.trialTrim) : 0.0;

        if (ok && onTarget && first && std::abs(rms - levelStart) > 3e-5)
        {
            // The real render moved a level that was on target: the mixes come down until a sketch holds
            // the level again, and that sketch is checked once more.
            const Recipe K = r->best.recipe;
            // The start must be back in place before the scaled recipes are sketched. Otherwise
            // they would have to beat the distance of the very recipe they replace.
            r->best = partsStart;
            r->bestDistance = r->layerDistance;
            bandSketchBest = bandStart;
            for (double f : { 0.995, 0.98, 0.95, 0.9, 0.75 })
            {
                Recipe scaled = K;
                // The factors go from mild to strong, so the first accepted sketch keeps the most
                // of the donors: a mix of 40 is tried at 39.8 first.
                for (Donor& donor : scaled.donors)
                    if (donor.kit != 0)
                        donor.mix = q(f * donor.mix);
                quickRecipe(scaled);
                if (r->best.recipe.active())
                    break;
            }
            // If no scaled sketch holds, the start restored above stays as the result.
            if (!r->best.recipe.active())
                break;
            continue;
        }

        // The limits are those of the start, not of the sketches, since what counts is whether the
        // real sound has improved on the sound before the recipe.
        const bool accept = ok && (!onTarget || std::abs(rms - levelStart) <= 3e-5) && d < r->layerDistance - 7e-5
                            && balance.distance(bandTarget, t.trialTrim) < bandStart - 9e-5 && c >= corrStart
                            && (!level || std::abs(rms - r->targetDb) <= std::abs(levelStart - r->targetDb) + 3e-5)
                            && peakOf(partsRender, length) < 0.999999f;
        if (accept)
        {
            r->bestDistance = d;
            r->finalRmsDb = rms;
            r->bestCorrelation = c;
            t.bestRender.makeCopyOf(partsRender, true);
            // Dividing by the trim factor keeps the stored render free of the match trim, as the
            // peak calculations expect.
            t.bestRender.applyGain(1.0f / trimFactor);
        }
        else
        {
            // The stored best render was not replaced, so restoring settings and distance is
            // enough to go back.
            r->best = partsStart;
            r->bestDistance = r->layerDistance;
        }
        break;
    }
    stage("parts check");
}

// Judges one recipe by a real render over the full length and makes it the best when it passes.
// Everything apart from the recipe comes from confirmStart, so trials differ in their recipe
// alone.
void AutoFitSearch::renderRecipe(KitParts::Recipe recipe)
{
    check();
    if (!recipe.active())
        return;
    TryTrial& t = *tryTrial;
    AutoFit::Settings s = confirmStart;
    s.recipe = recipe;
    s.recipe.endMs = reference.lengthMs;
    s.recipe.balanceDb = 0.0f;
    // A fixed trim of -12 dB and no balance leave headroom, so level and peak can be measured
    // first and the real gain worked out from them.
    s.matchTrimDb = -12.0f;
    renderSettings(s, renderLength);
    countTrial();

    const float peak = peakOf(partsRender, renderLength);
    if (!(peak < 0.999999f))
        return;
    // Distance, correlation and bands are measured over the analysis length; the samples after it
    // matter for the peak and for tailAllows.
    const juce::AudioBuffer<float> view(partsRender.getArrayOfWritePointers(), 2, length);
    if (!analyser.measure(view, t.trialPrint, &t.trialTrim))
        return;
    const double d = reference.distance.distance(t.trialPrint);
    if (!(d < r->bestDistance - 7.5e-5))
        return;
    // The correlation to beat stays the one from before the confirm phase, because accepted trials
    // change the recipe and the distance but not this value.
    if (!(LayerFit::correlation(reference.trim, t.trialTrim) > r->bestCorrelation + 1e-4))
        return;
    if (!(balance.distance(bandTarget, t.trialTrim) < bandConfirm - 1.2e-4))
        return;

    // The render ran 12 dB down with no balance: its level and peak with the real trim, and the balance
    // that brings it to the goal within the peak limit.
    const float trim = confirmStart.matchTrimDb;
    const bool level = (job.mask & AutoFit::levelGroup) != 0;
    // A render measured at -26 dB with a real trim of -3 dB plays at -26 + 12 - 3 = -17 dB.
    const double M = LayerFit::rmsDB(t.trialTrim) + 12.0 + trim;
    const double P = peak * EngineMath::dbGain(trim + 12.0f);
    float balanceDb = 0.0f;
    if (level)
    {
        const double goal = levelOnTarget ? r->finalRmsDb : r->targetDb;
        const double g = std::min(20.0 * std::log10(peakLimit / P), goal - M);
        balanceDb = g < -18.0 ? -18.0f : (float) std::min(g, 12.0);
    }
    if (!levelAllows(M + balanceDb, levelTolerance, r->finalRmsDb, r->targetDb, level))
        return;
    if (!(P * EngineMath::dbGain(balanceDb) <= 0.99999))
        return;
    // The tail is judged at its final loudness, so the test trim is undone and the real trim and
    // balance are added.
    if (!tailAllows(partsRender, renderLength, reference, trim + 12.0 + balanceDb))
        return;

    // Level and correlation are left for the closing render, since here they are worked out and
    // not measured at the real gain.
    r->best.recipe = recipe;
    r->best.recipe.endMs = reference.lengthMs;
    r->best.recipe.balanceDb = balanceDb;
    r->bestDistance = d;
}

// Changes the donor of workingPart in the latest best recipe, so the caller sets workingPart first
// and makes sure that the part has a donor.
void AutoFitSearch::tryPitchStretch(float pitch, float stretch)
{
    Recipe c = r->best.recipe;
    Donor& donor = c.donors[workingPart];
    donor.pitch = q(limit(pitch, -24.0, 24.0));
    donor.stretch = thousandth(limit(stretch, 0.25, 4.0));
    renderRecipe(c);
}

// Refines the recipe with real renders: donors with pitch, stretch and mix, then the contour, then
// fine nudges, and weaker versions if nothing helped. The kept recipe stands only if the closing
// render passes.
void AutoFitSearch::confirmPhase()
{
    TryTrial& t = *tryTrial;
    const int mask = job.mask;
    const bool pitchOn = (mask & AutoFit::pitchGroup) != 0;
    const bool stretchOn = (mask & AutoFit::stretchGroup) != 0;

    confirmStart = r->best;
    // Taken again because the sketch check may have replaced the stored best render, on which the
    // band and peak limits rest.
    trimFactor = EngineMath::dbGain(r->best.matchTrimDb);
    analyser.measure(t.bestRender, t.trialPrint, &t.trialTrim);
    bandConfirm = balance.distance(bandTarget, t.trialTrim);
    peakLimit = std::max(peakOf(t.bestRender, length) * trimFactor, 0.9715f);
    // The level rule of every confirm trial and of the closing check holds this tolerance, taken now and
    // not when the sketch began: the sketch check may have moved the level since.
    levelTolerance = std::abs(r->finalRmsDb - r->targetDb);
    levelOnTarget = levelTolerance < 0.01;
    // At 48 samples per millisecond this covers the whole reference, and at least the analysis
    // length that the measurements need.
    renderLength = std::max(length, 48 * reference.lengthMs);

    // The sustain span a donor's part needs at the reference's length, as a stretch.
    const auto spanStretch = [this](int kitIndex, int part)
    {
        // A reference of 1000 ms with 192000 stored values gives 96000 / 192000 = 0.5. An empty
        // sustain counts as one value to avoid dividing by zero, and the callers limit the large
        // result.
        const KitParts::Sample& s = (*cache)[(size_t) kitIndex];
        const size_t values = (part == 1 ? s.bodySustain : s.subSustain).size();
        return 96.0 * reference.lengthMs / (double) std::max<size_t>(values, 1);
    };

    // The recipe from the sketch phase goes first, so that it gets its end and balance at full
    // length before variations are tried.
    renderRecipe(r->best.recipe);
    for (int d : { 2, 1, 0 })
    {
        if (!(mask & partGroups[d]))
            continue;
        check();
        workingPart = d;
        const Recipe begin = r->best.recipe;
        if (begin.donors[d].kit == 0)
        {
            const std::vector<ReferenceMatch::Candidate>& rows = d == 0 ? reference.byAttack : reference.byBody;
            for (size_t i = 0; i < std::min<size_t>(4, rows.size()); ++i)
            {
                const int kit = rows[i].kit;
                // Leaves out the fitted kit, indices outside the cache and kits that already serve
                // another part.
                if (kit == job.candidate || kit < 0 || kit >= (int) cache->size() || usesKit(begin, kit + 1))
                    continue;
                Recipe c = begin;
                Donor& donor = c.donors[d];
                donor = Donor {};
                donor.kit = kit + 1;
                donor.mix = d == 0 ? 18.0f : 12.0f;
                if (stretchOn)
                    donor.stretch = d == 0 ? 0.85f : limit(spanStretch(kit, d), 0.45, 2.0);
                renderRecipe(c);
                if (mask & AutoFit::phaseGroup)
                {
                    // The donor is a reference into the same recipe, so the second trial differs
                    // from the first in polarity alone.
                    donor.invert = 1;
                    renderRecipe(c);
                }
            }
        }
        if (r->best.recipe.donors[d].kit == 0)
            continue;

        const int K = r->best.recipe.donors[d].kit;
        if (pitchOn)
        {
            const float s0 = r->best.recipe.donors[d].stretch;
            const double refPitch = reference.profile.pitch;
            const double kitPitch =
                (size_t) (K - 1) < reference.kitProfiles.size() ? reference.kitProfiles[(size_t) K - 1].pitch : 0.0;
            // The pitch ratio in semitones: a reference at 60 Hz and a kit at 50 Hz give about
            // +3.16. It is tried just when both pitches are known.
            if (refPitch > 0.0 && kitPitch > 0.0)
                tryPitchStretch((float) (12.0 * std::log2(refPitch / kitPitch)), s0);
            // These are absolute pitches, not offsets from the kept one, and the stretch stays as
            // it was before the pitch tries.
            for (float p : { -7.0f, -4.0f, -2.0f, -1.0f, -0.4f, 0.4f, 1.0f, 2.0f, 4.0f, 7.0f })
                tryPitchStretch(p, s0);
        }
        if (stretchOn)
        {
            // Read after the pitch tries, so the stretch is searched at the pitch that won. The
            // sustain span is tried for body and sub, not for the attack.
            const float p0 = r->best.recipe.donors[d].pitch;
            if (d > 0)
                tryPitchStretch(p0, (float) spanStretch(K - 1, d));
            for (float s : { 0.55f, 0.75f, 0.88f, 0.96f, 1.04f, 1.13f, 1.30f, 1.65f })
                tryPitchStretch(p0, s);
        }
        const Donor at = r->best.recipe.donors[d];
        if (pitchOn)
        {
            tryPitchStretch(at.pitch - 0.2f, at.stretch);
            tryPitchStretch(at.pitch + 0.2f, at.stretch);
        }
        if (stretchOn)
        {
            // The pitch is read again since the two tries above may have moved it, while the
            // stretch steps are centred on the value before them.
            tryPitchStretch(r->best.recipe.donors[d].pitch, at.stretch - 0.02f);
            tryPitchStretch(r->best.recipe.donors[d].pitch, at.stretch + 0.02f);
        }
        for (float delta : { -12.0f, -3.0f, 3.0f, 12.0f })
        {
            Recipe c = r->best.recipe;
            c.donors[d].mix = limit(at.mix + delta, 1.0, 100.0);
            renderRecipe(c);
        }
    }
    stage("parts confirm donors");

    if ((mask & contourGroups) == contourGroups)
    {
        // Each node starts from the best contour so far; its four offsets start from one copy, so
        // they do not add up.
        for (int k : { 2, 0, 1, 4, 3, 5, 6, 7 })
        {
            const Recipe at = r->best.recipe;
            for (float delta : { -2.0f, -0.5f, 0.5f, 2.0f })
            {
                Recipe c = at;
                c.contour[k] = limit(at.contour[k] + delta, -18.0, 9.0);
                renderRecipe(c);
            }
        }
        stage("parts confirm contour");
    }

    if (pitchOn || stretchOn)
        for (int d = 0; d < KitParts::partCount; ++d)
        {
            if (!(mask & partGroups[d]) || r->best.recipe.donors[d].kit == 0)
                continue;
            const Recipe at = r->best.recipe;
            const Donor& from = at.donors[d];
            // The four nudges start from the same donor. A later one that is accepted replaces an
            // earlier one and does not combine with it.
            const std::pair<bool, Donor> steps[] { { pitchOn,
                                                     { from.kit, from.mix, from.gainDb, from.invert,
                                                       limit(from.pitch - 0.1, -24.0, 24.0), from.stretch } },
                                                   { stretchOn,
                                                     { from.kit, from.mix, from.gainDb, from.invert, from.pitch,
                                                       limit(from.stretch - 0.008, 0.25, 4.0) } },
                                                   { pitchOn,
                                                     { from.kit, from.mix, from.gainDb, from.invert,
                                                       limit(from.pitch + 0.1, -24.0, 24.0), from.stretch } },
                                                   { stretchOn,
                                                     { from.kit, from.mix, from.gainDb, from.invert, from.pitch,
                                                       limit(from.stretch + 0.008, 0.25, 4.0) } } };
            for (const auto& [on, donor] : steps)
                if (on)
                {
                    Recipe c = at;
                    c.donors[d] = donor;
                    renderRecipe(c);
                }
        }

    // The distance changes only when a trial is accepted, so exact equality means that nothing
    // was. The starting recipe is then tried weaker, at 95 and 80 percent of its mixes, with small
    // contour changes around each.
    if (r->bestDistance == r->partsDistance && (mask & shrinkGroups) == shrinkGroups)
        for (double f : { 0.95, 0.8 })
        {
            Recipe R0 = confirmStart.recipe;
            for (Donor& donor : R0.donors)
                if (donor.kit != 0)
                    donor.mix = q(f * donor.mix);
            renderRecipe(R0);
            for (int k = 0; k < 8; ++k)
                for (float delta : { -0.75f, 0.75f })
                {
                    Recipe c = R0;
                    c.contour[k] = q(limit(R0.contour[k] + delta, -18.0, 9.0));
                    renderRecipe(c);
                }
            if (r->bestDistance < r->partsDistance)
                break;
        }
    check();

    // Without an accepted trial the best settings are still those of confirmStart, so there is
    // nothing to undo.
    if (!(r->bestDistance < r->partsDistance))
        return;
    // The trials worked out the final gain by calculation; this render has the real trim and
    // balance in place.
    renderSettings(r->best, renderLength);
    const juce::AudioBuffer<float> view(partsRender.getArrayOfWritePointers(), 2, length);
    const bool ok = analyser.measure(view, t.trialPrint, &t.trialTrim);
    const double d = ok ? reference.distance.distance(t.trialPrint) : 1.0;
    const double c = ok ? LayerFit::correlation(reference.trim, t.trialTrim) : 0.0;
    const double rms = ok ? LayerFit::rmsDB(t.trialTrim) : 0.0;
    const bool level = (mask & AutoFit::levelGroup) != 0;
    // The margins are slightly smaller than in the trials, for instance 7e-5 against 7.5e-5, which
    // leaves room for small differences between the two renders. The tail gain is 0 dB because
    // this render is already at its real level.
    if (ok && tailAllows(partsRender, renderLength, reference, 0.0) && d < r->partsDistance - 7e-5
        && c > r->bestCorrelation + 9e-5 && balance.distance(bandTarget, t.trialTrim) < bandConfirm - 1e-4
        && levelAllows(rms, levelTolerance, r->finalRmsDb, r->targetDb, level)
        && peakOf(partsRender, renderLength) < 0.999999f)
    {
        r->bestDistance = d;
        r->finalRmsDb = rms;
        r->bestCorrelation = c;
        t.bestRender.makeCopyOf(partsRender, true);
        t.bestRender.applyGain(1.0f / trimFactor);
        return;
    }
    // Back to the outcome of the sketch phase. The stored render, level and correlation were not
    // touched by the trials and still belong to it.
    r->best = confirmStart;
    r->bestDistance = r->partsDistance;
}
