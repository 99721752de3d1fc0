// The gradient steps of the detail curve: all 72 nodes moved at once along a direction made from the
// measured sensitivities of the best render (FitGradient), re-weighted after every rejected try, each
// candidate brought back to the level target through the detail trim, within a budget of renders; then
// the closing check that the fitted sound does not clip at 44.1 or 96 kHz, with the soft knee tried before
// accepted steps are undone.
#include "analysis/ReferenceGuard.h"
#include "core/Rudo.h"
#include "fit/AutoFitSearch.h"
#include "fit/FitChecks.h"
#include "fit/FitGradient.h"
#include "fit/LayerFit.h"

#include <algorithm>
#include <cmath>

// Each round measures the render in full, turns the sensitivities into one direction and tries up
// to ten candidates along it. A candidate is rendered until its level matches, then measured and
// judged; an accepted one becomes the base of the next round. The lambdas and the loop share full,
// aligned and print: applyDetail renders into full, and measureFull must run before aligned is
// read. The distance has to beat the latest best, while correlation, band, guard and tail limits
// stay tied to the start. The closing part walks back through the accepted steps, to the starting
// settings if need be.
void AutoFitSearch::gradientStage()
{
    constexpr int maxSteps = 16;
    const AutoFit::Settings startSettings = r->best;
    const FitDetail::Values startValues = r->best.detail;
    const double startDistance = r->bestDistance, startCorrelation = r->bestCorrelation, startRms = r->finalRmsDb;
    const double tailStart = tailError(full) + 1e-12;
    std::vector<FitDetail::Values> history;
    FitDetail::Values current = startValues; // the best values; full holds their render when rendered is set
    bool rendered = true;

    // The detail bands of the sound without the curve, then the best values again.
    FitDetail::Values flat = startValues;
    // The bands have to come from the sound with the curve off, because project() works from them
    // together with the current curve. The second applyDetail puts the starting sound back into
    // full, which the first measurement of the loop relies on.
    flat.on = false;
    applyDetail(flat);
    fast->split(full);
    applyDetail(startValues);

    // Without a stereo guard signal of exactly the analysis length the guard tests are switched
    // off, and guardHolds then passes everything.
    const bool guard = reference.trimGuard.getNumChannels() >= 2 && reference.trimGuard.getNumSamples() == length;
    int budget = 144;
    double scale = 1.8;
    int outer = 0;
    double phaseMin = 0.0, guardRms = 0.0, target = 0.0, corrMin = 0.0, bandMax = 0.0, firstRms = 0.0;
    FitGradient gradient;
    // This is a view onto the memory of full, not a copy, so each levelOf(first500) reads whatever
    // was rendered last.
    const juce::AudioBuffer<float> first500(full.getArrayOfWritePointers(), 2, length);

    const auto count = [this]
    {
        r->trials += 1;
        published.exchange(r->trials);
    };
    const auto guardHolds = [&](double tolerance)
    {
        // Reads aligned, so it has to follow a measureFull of the render being judged. The phase
        // must beat the starting value by the margin put into phaseMin, and the level may stray
        // from the guard's by at most the tolerance.
        if (!guard)
            return true;
        const double level = LayerFit::rmsDB(aligned);
        return ReferenceGuard::phase(reference.trimGuard, aligned) > phaseMin
               && std::abs(level - guardRms) <= tolerance;
    };

    for (bool searching = true; searching;)
    {
        check();
        double d = 0.0;
        if (!measureFull(d))
            break;
        const double level = LayerFit::rmsDB(aligned);
        // The limits are taken once, from the starting sound, so that small losses cannot add up
        // over many accepted steps.
        if (outer == 0)
        {
            if (guard)
            {
                phaseMin = ReferenceGuard::phase(reference.trimGuard, aligned) + 6e-6;
                guardRms = LayerFit::rmsDB(reference.trimGuard);
            }
            const double toTarget = r->targetDb - level;
            // A level within 0.01 dB of the target is held; otherwise it moves by at most 0.025
            // dB. At -14.00 dB with a target of -13.90, the candidates are matched to -13.975.
            target = std::abs(toTarget) > 0.01 ? level + std::min(std::max(toTarget, -0.025), 0.025) : level;
            const double c = FitChecks::referenceCorrelation(aligned, reference.trim);
            // The correlation has to rise, and by more the lower it starts: from 0.9 the limit is
            // 0.9 + 0.000002 + 0.1 * 0.00006 = 0.900008.
            corrMin = c + 2e-6 + (1.0 - std::abs(c)) * 6e-5;
            bandMax = balance.distance(bandTarget, aligned) - 2e-5;
            firstRms = level;
        }
        gradient.measure(aligned, reference.trim, analyser, print, reference.distance, balance, bandTarget);
        gradient.project(fast->bands, onsetOf(full), current);
        // The guard tolerance is the smaller of the level error now and the one at the start, so a
        // round that has come closer to the guard's level does not give that back.
        const double tolNow = std::abs(level - guardRms) + 3e-5;
        const double tolFirst = std::abs(firstRms - guardRms) + 3e-5;
        const double dLimit = r->bestDistance - 1.2e-5;
        double wC = 0.22, wB = 0.32;
        const double largest = *std::max_element(gradient.nodeEnergy.begin(), gradient.nodeEnergy.end());

        for (int tries = 0;; ++tries)
        {
            // The direction for these weights, its largest entry 1.
            double s[FitGradient::nodes];
            double top = 0.0;
            for (int k = 0; k < FitGradient::nodes; ++k)
            {
                const size_t i = (size_t) k;
                // Dividing by the root of the node energy evens out strong and weak nodes. The
                // share of the largest energy keeps an almost silent node from dominating the
                // direction, and 1e-15 avoids a division by zero.
                s[k] = (gradient.distanceNodes[i] + wC * gradient.correlationNodes[i] + wB * gradient.bandNodes[i])
                       / std::sqrt(gradient.nodeEnergy[i] + 0.008 * largest + 1e-15);
                top = std::max(top, std::abs(s[k]));
            }
            // The integer division keeps one step size for three tries: from a scale of 1.8 the
            // largest node move is 1.8 for tries 0 to 2, then 0.936, then about 0.487.
            const double a = scale * std::pow(0.52, tries / 3);
            FitDetail::Values candidate = current;
            candidate.on = true;
            bool moved = false;
            for (int b = 0; b < 3; ++b)
                for (int k = 0; k < FitDetail::nodeCount; ++k)
                {
                    const float was = current.nodes[b][k];
                    const double step = a * s[b * FitDetail::nodeCount + k] / std::max(1e-18, top);
                    const float v = q(std::min(std::max(was + step, -12.0), 12.0));
                    candidate.nodes[b][k] = v;
                    moved = moved || std::abs(v - was) > 0.04f;
                }
            // When no node moves by more than 0.04, a render would tell nothing new, so the whole
            // search ends and not just this round.
            if (!moved)
            {
                searching = false;
                break;
            }

            // Re-levelling through the detail trim: the first correction by the curve's share, then secant
            // steps.
            const int allowed = std::min(budget - 1, 5) + 1;
            // The trim acts through the curve's share, so at 50 percent an error of 0.1 dB asks
            // for 0.2 dB of trim. The floor of 0.05 limits the factor to 20.
            const double k0 = 1.0 / std::max(0.05, candidate.percent / 100.0);
            bool matched = false;
            double previousTrim = 0.0, previousError = 0.0;
            for (int j = 0; j < allowed; ++j)
            {
                check();
                if (renderLog != nullptr)
                    renderLog->push_back({ SearchRender::gradient, outer, tries, -1, candidate.trimDb, a, wC, wB });
                applyDetail(candidate);
                // From here full holds the candidate. The flag stays false unless the candidate is
                // accepted, and after the loop it decides whether the best values are rendered
                // again.
                rendered = false;
                count();
                budget -= 1;
                const double e = target - FastDetailTrial::levelOf(first500);
                if (std::abs(e) < 6e-6)
                {
                    matched = true;
                    break;
                }
                double k = k0;
                // The slope is trim change over error change: a trim going from 0 to 0.1 while the
                // error falls from 0.05 to 0.01 gives 2.5, so the next trim is 0.125. Nearly equal
                // errors fall back to k0, and the clamp stops wild jumps.
                if (j > 0 && std::abs(previousError - e) > 1e-8)
                    k = std::min(std::max((candidate.trimDb - previousTrim) / (previousError - e), 0.2), 20.0);
                previousTrim = candidate.trimDb;
                previousError = e;
                const double next = candidate.trimDb + k * e;
                // Written as a negated range so that a NaN also ends the matching; matched stays
                // false and the candidate is rejected.
                if (!(next >= -18.0 && next <= 12.0))
                    break;
                candidate.trimDb = (float) next;
            }

            bool evaluated = false, guardOk = true;
            double dc = 0.0, c = 0.0, b = 0.0;
            // The order matters: an unmatched or clipping candidate is not measured, and
            // measureFull refreshes aligned for the three tests that follow.
            if (matched && peakOfFull(n) < 0.999999f && measureFull(dc))
            {
                evaluated = true;
                c = FitChecks::referenceCorrelation(aligned, reference.trim);
                b = balance.distance(bandTarget, aligned);
                guardOk = guardHolds(std::min(tolNow, tolFirst));
            }
            // After the third try at one step size the weights return to slightly lower values
            // than at the start, for the shorter step that comes next.
            if (tries % 3 == 2)
            {
                wC = 0.18;
                wB = 0.25;
            }
            else if (evaluated)
            {
                // A limit that was missed gets more say in the next direction, one that was met
                // gets less: 0.22 becomes 0.572 or about 0.158.
                wC = c < corrMin || !guardOk ? std::min(4.0, 2.6 * wC) : 0.72 * wC;
                wB = b > bandMax ? std::min(4.0, 2.6 * wB) : 0.72 * wB;
            }

            if (evaluated && guardOk && dc < dLimit && c >= corrMin && b <= bandMax && tailError(full) <= tailStart)
            {
                current = candidate;
                history.push_back(candidate);
                rendered = true;
                r->bestCorrelation = c;
                r->finalRmsDb = LayerFit::rmsDB(aligned);
                r->bestDistance = dc;
                r->steps += 1;
                // The next round starts a little bolder than the step that worked, so 1.8 becomes
                // 2.016, within 0.12 and 2.4.
                scale = std::min(std::max(1.12 * a, 0.12), 2.4);
                searching = r->steps < maxSteps && budget > 1;
                break;
            }
            if (tries > 8 || budget <= 1)
            {
                searching = false;
                break;
            }
        }
        ++outer;
    }
    if (!rendered)
        applyDetail(current);

    // Puts settings, render and measured values back together. Restoring only some of them would
    // leave figures in the result that belong to another sound.
    const auto restoreStart = [&]
    {
        r->best = startSettings;
        applyDetail(startValues);
        current = startValues;
        r->bestDistance = startDistance;
        r->bestCorrelation = startCorrelation;
        r->finalRmsDb = startRms;
        r->steps = 0;
        history.clear();
    };

    // Closing: the fitted sound must not clip when the host runs at 44.1 or 96 kHz.
    if (r->steps == 0)
        restoreStart();
    else
    {
        // The distance is compared with the start here, not with the latest best, because the
        // alternative to the knee is giving up accepted steps.
        const double dLimit2 = startDistance - 1.2e-5;
        const double tolFirst = std::abs(firstRms - guardRms) + 3e-5;
        // Each pass either keeps a knee, drops one step or restores the start, so the loop ends at
        // the latest when history is empty.
        while (!FitChecks::rateCheck(worker, reference.note, n, midi, isCurrent))
        {
            check();
            if (current.softKnee == 0)
            {
                FitDetail::Values knee = current;
                knee.softKnee = 1;
                const double k = 1.0 / std::max(0.05, knee.percent / 100.0);
                bool matched = false;
                double d = 0.0;
                for (int j = 0; j < 6; ++j)
                {
                    check();
                    if (renderLog != nullptr)
                        renderLog->push_back({ SearchRender::knee, outer, j, -1, knee.trimDb });
                    applyDetail(knee);
                    count();
                    // The measurement comes before the level test so that aligned already belongs
                    // to this render when a match leaves the loop.
                    if (!measureFull(d))
                        break;
                    const double e = target - FastDetailTrial::levelOf(first500);
                    if (std::abs(e) <= 6e-6)
                    {
                        matched = true;
                        break;
                    }
                    const double next = knee.trimDb + e * k;
                    if (!(next >= -18.0 && next <= 12.0))
                        break;
                    knee.trimDb = (float) next;
                }
                if (matched && peakOfFull(n) < 0.999999f)
                {
                    const double c = FitChecks::referenceCorrelation(aligned, reference.trim);
                    const double b = balance.distance(bandTarget, aligned);
                    const double level = LayerFit::rmsDB(aligned);
                    // The rate check stands last in the chain, so it runs just for a knee that has
                    // passed the other limits.
                    if (d < dLimit2 && c >= corrMin && b <= bandMax && tailError(full) <= tailStart
                        && guardHolds(tolFirst) && FitChecks::rateCheck(worker, reference.note, n, midi, isCurrent))
                    {
                        current = knee;
                        r->bestDistance = d;
                        r->bestCorrelation = c;
                        r->finalRmsDb = level;
                        break;
                    }
                }
            }
            // Undo the last accepted step.
            r->steps -= 1;
            // The last entry is the sound that failed, so it goes first and the one before it
            // becomes current: with A, B, C accepted, C is dropped and B is rendered and measured
            // again.
            history.pop_back();
            if (history.empty())
            {
                restoreStart();
                break;
            }
            current = history.back();
            applyDetail(current);
            double d = 0.0;
            if (!measureFull(d))
            {
                restoreStart();
                break;
            }
            r->bestCorrelation = FitChecks::referenceCorrelation(aligned, reference.trim);
            r->finalRmsDb = LayerFit::rmsDB(aligned);
            r->bestDistance = d;
        }
    }

    // The fitted sound with a curve or a release is the full render, without its match trim.
    if (current.on || current.releaseKit != 0)
    {
        const float trim = r->best.matchTrimDb;
        // The trim is divided out: -6 dB is a gain of about 0.501, so the render is raised by
        // about 1.995. A trim of -100 dB or less gives silence instead of a division by zero.
        const float gain = trim <= -100.0f ? 0.0f : std::pow(10.0f, trim / 20.0f);
        tryTrial->bestRender.makeCopyOf(full, true);
        tryTrial->bestRender.applyGain(gain > 0.0f ? 1.0f / gain : 0.0f);
    }
    stage("gradient");
}
