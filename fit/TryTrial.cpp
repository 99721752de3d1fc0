/*
 * Renders candidate settings through the worker, measures them against the reference and keeps the
 * best. The first measurable trial sets the baseline values that later comparisons use. After that
 * a candidate must stay below full scale and pass either the plain rule or the guarded one, which
 * adds correlation and optionally level. The search switches rules and refreshes bandBest through
 * the public fields; nothing here updates bandBest.
 */
#include "fit/TryTrial.h"
#include "core/Rudo.h"
#include "fit/LayerFit.h"
#include "fit/WriteSettings.h"

#include <algorithm>
#include <cmath>

namespace
{
// The largest magnitude over the first samples of every channel; NaN when a sample is not a number.
float peakOf(const juce::AudioBuffer<float>& b, int samples)
{
    float peak = 0.0f;
    for (int c = 0; c < b.getNumChannels(); ++c)
    {
        const float* x = b.getReadPointer(c);
        for (int i = 0; i < samples; ++i)
        {
            // std::max(peak, NaN) would return peak and hide the bad sample, hence the early
            // return.
            const float m = std::abs(x[i]);
            if (std::isnan(m))
                return m;
            peak = std::max(peak, m);
        }
    }
    return peak;
}
}

TryTrial::TryTrial(std::function<bool()> current, std::atomic<int>& trialCount, const WriteSettings& write,
                   Rudo& processor, Reference ref, MatchDistance::Analyser& measuring, BandBalance& bands,
                   const BandBalance::Map& target, AutoFit::Result& into)
    : isCurrent(std::move(current)), published(trialCount), writeSettings(write), worker(processor), reference(ref),
      analyser(measuring), balance(bands), bandTarget(target), result(into)
{
    trialRender.clear();
    trialTrim.clear();
}

void TryTrial::quantise(AutoFit::Settings& s)
{
    s.semitones = std::min(std::max(std::round(s.semitones * 10.0f) * 0.1f, -12.0f), 12.0f);
    s.stretch = std::min(std::max(std::round(s.stretch * 1000.0f) * 0.001f, 0.55f), 1.85f);
}

double TryTrial::t80(const MatchDistance& print)
{
    double sum = 0.0;
    for (size_t j = 0; j < print.envelope.size(); ++j)
    {
        const double e2 = (double) print.envelope[j] * print.envelope[j];
        // Interpolates inside the bin that crosses 0.8: squares of 0.5 and 0.4 give 1 + 0.3 / 0.4
        // = 1.75. Here e2 cannot be zero, since an earlier bin would already have returned.
        if (sum + e2 >= 0.8)
            return (double) j + (0.8 - sum) / e2;
        sum += e2;
    }
    return 50.0;
}

// Must run before the next render, because it copies whatever trialRender holds at that moment.
void TryTrial::accept(const AutoFit::Settings& settings, double d)
{
    result.best = settings;
    result.bestDistance = d;
    bestRender.makeCopyOf(trialRender, true);
}

void TryTrial::operator()(AutoFit::Settings candidate)
{
    if (!isCurrent())
        return;

    quantise(candidate);
    writeSettings(candidate);
    worker.pendingTrigger.exchange(reference.note);
    worker.processBlock(trialRender, midi);

    // A render that cannot be measured leaves the count untouched, so the next candidate can still
    // become the baseline.
    if (!analyser.measure(trialRender, trialPrint, &trialTrim))
        return;
    const double d = reference.print.distance(trialPrint);
    if (!std::isfinite(d))
        return;

    if (result.trials == 0)
    {
        bandBase = balance.distance(bandTarget, trialTrim);
        result.startDistance = d;
        stretchEstimate = (float) (t80(reference.print) / t80(trialPrint));
        accept(candidate, d);
    }
    else
    {
        const float peak = trialRender.hasBeenCleared() ? 0.0f : peakOf(trialRender, length);
        bool pass = false;
        // The negated comparison also rejects NaN, for which peak >= 0.99999f would be false.
        if (!(peak < 0.99999f))
            pass = false; // clipping (or not a number)
        else if (!guarded)
            pass = d < result.bestDistance - 0.00015 && balance.distance(bandTarget, trialTrim) < bandBase - 0.0003;
        else
        {
            const bool tie = std::abs(d - result.bestDistance) < 1e-10;
            if (d < result.bestDistance - 0.00012 || (polarityTrials && tie))
            {
                const double c = LayerFit::correlation(reference.trim, trialTrim);
                const double b = balance.distance(bandTarget, trialTrim);
                // Distance and bands must beat the best so far, but correlation is held against
                // the baseline. With polarity trials it must beat the best too: from 0.80, a tie
                // needs more than 0.88.
                const bool strict =
                    d < result.bestDistance - 0.00012 && b < bandBest - 0.0002 && c > result.baseCorrelation + 1e-6;
                if (polarityTrials)
                    pass = (strict && c > result.bestCorrelation + 0.0005)
                           || (tie && b <= bandBest + 1e-9 && c > result.bestCorrelation + 0.08);
                else
                    pass = strict;
                if (pass && levelGuard)
                {
                    const double r = LayerFit::rmsDB(trialTrim);
                    const double trim = LayerFit::matchTrim(result.targetDb, r, peak);
                    if (std::abs(result.targetDb - r - trim) > std::abs(result.targetDb - result.startRmsDb))
                        pass = false;
                }
                // Stored after the level guard, so a rejected candidate cannot raise the bar for
                // later ones.
                if (pass)
                    result.bestCorrelation = c;
            }
        }
        if (pass)
            accept(candidate, d);
    }

    result.trials += 1;
    published.exchange(result.trials);
}
