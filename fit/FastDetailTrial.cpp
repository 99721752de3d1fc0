/*
 * Tries time-varying gains for three frequency bands on a base render and keeps the candidate that
 * brings it closest to a reference. split has to run first, since it fills the dry signal, the
 * bands and the base onset that the trials read. A trial then shapes the bands, solves for a trim
 * that reaches the wanted level, and passes a row of checks before it replaces the best candidate.
 * Trials share the same scratch buffers, so one object can run only one trial at a time.
 */
#include "fit/FastDetailTrial.h"
#include "engine/EngineMath.h"
#include "fit/FitChecks.h"
#include "fit/LayerFit.h"

#include <algorithm>
#include <cmath>

namespace
{
float peakOf(const juce::AudioBuffer<float>& b)
{
    if (b.hasBeenCleared())
        return 0.0f;
    float peak = 0.0f;
    for (int c = 0; c < b.getNumChannels(); ++c)
        peak = std::max(peak, b.getMagnitude(c, 0, std::min(b.getNumSamples(), FastDetailTrial::length)));
    return peak;
}

// At -100 dB or below the gain is exactly 0, not merely small.
float dbGain(double db) { return db <= -100.0 ? 0.0f : (float) std::pow(10.0, 0.05 * db); }

// Splits n samples of x into the three bands the way the engine's detail stage does.
void splitInto(const float* x, int n, float* lowBand, float* midBand, float* highBand)
{
    // One-pole low-pass coefficients for 135 Hz and 2200 Hz at 48 kHz. Both filters start from
    // zero, and the three bands add back up to x apart from rounding: lo + (hi - lo) + (x - hi).
    const float a1 = (float) (1.0 - std::exp(-2.0 * EngineMath::pi * 135.0 / 48000.0));
    const float a2 = (float) (1.0 - std::exp(-2.0 * EngineMath::pi * 2200.0 / 48000.0));
    float lo = 0.0f, hi = 0.0f;
    for (int i = 0; i < n; ++i)
    {
        lo += (x[i] - lo) * a1;
        hi += (x[i] - hi) * a2;
        lowBand[i] = lo;
        midBand[i] = hi - lo;
        highBand[i] = x[i] - hi;
    }
}

// Moves on from k while sample i, in milliseconds at 48 kHz, lies past the midpoint to the next
// node. It never steps back, so callers must pass rising i and hand the last result back in.
int nearestNode(int i, int k)
{
    while (k < FitDetail::nodeCount - 1 && i / 48.0 > (FitDetail::ms[k] + FitDetail::ms[k + 1]) / 2.0)
        ++k;
    return k;
}
}

FastDetailTrial::FastDetailTrial(std::function<bool()> current, std::atomic<int>& trialCount, int& count, Reference ref,
                                 MatchDistance::Analyser& measuring, BandBalance& bandBalance,
                                 const BandBalance::Map& target)
    : isCurrent(std::move(current)), published(trialCount), trials(count), reference(ref), analyser(measuring),
      balance(bandBalance), bandTarget(target)
{
    dry.clear();
    bands.clear();
}

// Leaves magnitudes up to 0.94 alone and bends the rest towards a ceiling of 0.988 that they
// approach but do not pass: 1.0 gives d = 0.06 and 0.94 + 0.06 · 0.048 / 0.108 ≈ 0.967. The slope
// is 1 at the join, so there is no corner. The negated test also returns NaN unchanged.
float FastDetailTrial::knee(float y)
{
    const float a = std::fabs(y);
    if (!(a > 0.94f))
        return y;
    const float d = a - 0.94f;
    const float bent = 0.94f + d * 0.048f / (d + 0.048f);
    return y < 0.0f ? -bent : bent;
}

// First sample where either channel reaches 2 % of the peak. A silent buffer has threshold 0 and
// so gives 0.
int FastDetailTrial::onsetOf(const juce::AudioBuffer<float>& b)
{
    const float threshold = 0.02f * peakOf(b);
    const float* l = b.getReadPointer(0);
    const float* r = b.getReadPointer(1);
    for (int i = 0; i < length - 1; ++i)
        if (std::max(std::abs(l[i]), std::abs(r[i])) >= threshold)
            return i;
    return length - 1;
}

// Total energy of both channels from the onset on, in dB, not an average over the samples: a later
// onset can only lower it. The 1e-20 floor makes silence -200 dB.
double FastDetailTrial::levelOf(const juce::AudioBuffer<float>& b, int onset)
{
    double e = 0.0;
    for (int c = 0; c < 2; ++c)
    {
        const float* x = b.getReadPointer(c);
        for (int i = onset; i < length; ++i)
            e += (double) x[i] * x[i];
    }
    return 10.0 * std::log10(e / 48000.0 + 1e-20);
}

// Prepares all later trials for one base render, which must hold at least length samples in two
// channels. Calling it again replaces the dry signal, the bands, the onset and the node energies.
void FastDetailTrial::split(const juce::AudioBuffer<float>& base)
{
    for (int c = 0; c < 2; ++c)
        dry.copyFrom(c, 0, base, c, 0, length);
    // Channels 0-1 of bands hold the low band, 2-3 the mid band and 4-5 the high band; shape and
    // the energy loop below index them as 2 · band + channel.
    for (int c = 0; c < 2; ++c)
        splitInto(dry.getReadPointer(c), length, bands.getWritePointer(c), bands.getWritePointer(2 + c),
                  bands.getWritePointer(4 + c));
    baseOnset = onsetOf(dry);

    // The reference's trim delayed by the base onset, split the same way.
    juce::AudioBuffer<float> delayed(6, length);
    delayed.clear();
    for (int c = 0; c < 2; ++c)
    {
        float* x = delayed.getWritePointer(c);
        // With the delay, both signals start at the same sample, so each node collects energy from
        // the same moment of the sound. The trim must have at least length - baseOnset samples.
        for (int i = baseOnset; i < length; ++i)
            x[i] = reference.trim.getSample(c, i - baseOnset);
    }
    juce::AudioBuffer<float> referenceBands(6, length);
    for (int c = 0; c < 2; ++c)
        splitInto(delayed.getReadPointer(c), length, referenceBands.getWritePointer(c),
                  referenceBands.getWritePointer(2 + c), referenceBands.getWritePointer(4 + c));

    for (int b = 0; b < 3; ++b)
        for (int k = 0; k < FitDetail::nodeCount; ++k)
            renderEnergy[b][k] = referenceEnergy[b][k] = 0.0;
    int k = 0;
    for (int i = 0; i < length; ++i)
    {
        k = nearestNode(i, k);
        for (int b = 0; b < 3; ++b)
            for (int c = 0; c < 2; ++c)
            {
                const double x = bands.getSample(2 * b + c, i), y = referenceBands.getSample(2 * b + c, i);
                renderEnergy[b][k] += x * x;
                referenceEnergy[b][k] += y * y;
            }
    }
}

// Adds each band, times its curve gain, to the dry signal. A gain of 0 therefore leaves the band
// as it was and -1 removes it.
void FastDetailTrial::shape(const FitDetail::Values& values, juce::AudioBuffer<float>& into) const
{
    FitDetail::Curve curve;
    curve.load(values);
    float current[3] {};
    int s = 1;
    for (int i = 0; i < length; ++i)
    {
        // The engine's curve: smoothstep between the nodes around the sample's time.
        const double t = i / 48.0;
        // s only moves forward as time rises and stops at 23. Past that node the clamp holds w at
        // 1, so the last gain stays in force.
        while (s <= 22 && t > FitDetail::ms[s])
            ++s;
        const float w = (float) EngineMath::smoothstep(EngineMath::clamp(
            (t - FitDetail::ms[s - 1]) / (double) (FitDetail::ms[s] - FitDetail::ms[s - 1]), 0.0, 1.0));
        for (int b = 0; b < 3; ++b)
            current[b] = curve.gains[b][s - 1] + w * (curve.gains[b][s] - curve.gains[b][s - 1]);
        for (int c = 0; c < 2; ++c)
            into.setSample(c, i,
                           dry.getSample(c, i) + current[0] * bands.getSample(c, i)
                               + current[1] * bands.getSample(2 + c, i) + current[2] * bands.getSample(4 + c, i));
    }
}

// The order is trim, knee, then blend with the dry signal. The dry share is neither trimmed nor
// bent, which is why a trim moves the blend's level by less than its own dB value when percent is
// below 100.
void FastDetailTrial::finish(const juce::AudioBuffer<float>& from, float trimDb, bool withKnee, float percent,
                             juce::AudioBuffer<float>& into) const
{
    const float g = dbGain(trimDb);
    const float p = percent / 100.0f;
    for (int c = 0; c < 2; ++c)
    {
        const float* x = dry.getReadPointer(c);
        const float* y = from.getReadPointer(c);
        float* o = into.getWritePointer(c);
        for (int i = 0; i < length; ++i)
        {
            float r = y[i] * g;
            if (withKnee)
                r = knee(r);
            o[i] = x[i] + (r - x[i]) * p;
        }
    }
}

// Counts a trial before its work starts, so rejected candidates count as well. Once the run is no
// longer current it counts nothing, and the caller gives up.
bool FastDetailTrial::count()
{
    if (!isCurrent())
        return false;
    trials += 1;
    published.exchange(trials);
    return true;
}

// Measures whatever out holds, so finish must have written the final trial there. A failed
// analysis or a distance that is not finite rejects the candidate.
bool FastDetailTrial::measure(double& d)
{
    if (!analyser.measure(out, print))
        return false;
    d = reference.print.distance(print);
    return std::isfinite(d);
}

// Tests a candidate at full blend and works out its trim and knee itself, ignoring the percent,
// trim and knee it came with.
void FastDetailTrial::tryDetail(FitDetail::Values candidate)
{
    if (!count())
        return;
    candidate.percent = 100.0f;
    shape(candidate, shaped);

    double trim = targetLevel - levelOf(shaped, baseOnset);
    const float P = peakOf(shaped);
    // The knee comes in only if the trimmed peak would pass its ceiling: a peak of 1.2 at -1 dB
    // gives about 1.07 and needs it, at -2 dB about 0.95 and does not.
    const bool withKnee = P * dbGain(trim) > 0.988f;
    finish(shaped, (float) trim, withKnee, 100.0f, out);
    // Without the knee, level follows gain exactly and the first trim is right. The knee takes
    // energy away, so the trim is corrected by the remaining error, up to eight times.
    if (withKnee)
        for (int pass = 1; pass < 9; ++pass)
        {
            const double err = targetLevel - levelOf(out, baseOnset);
            if (std::abs(err) < 4e-6)
                break;
            trim += err;
            finish(shaped, (float) trim, true, 100.0f, out);
        }
    if (trim > 12.0 || trim < -18.0)
        return;
    candidate.trimDb = (float) trim;
    candidate.softKnee = withKnee ? 1 : 0;
    // The stored trim is what the engine plays: the trial is the engine's output at that value.
    finish(shaped, candidate.trimDb, withKnee, 100.0f, out);

    // The level and the cut below both start at baseOnset, so a candidate that moves the onset is
    // dropped.
    if (onsetOf(out) != baseOnset)
        return;
    const double L = levelOf(out, baseOnset);
    // A tolerance under 0.01 demands a level within 3.5e-5 of r0. Otherwise the level must stay
    // 3e-4 inside the tolerance: 0.3 admits differences below 0.2997. The negated form rejects NaN
    // too.
    if (levelTolerance < 0.01 ? !(std::abs(r0 - L) < 3.5e-5) : !(std::abs(L - targetDb) < levelTolerance - 3e-4))
        return;
    // Clearing first leaves silence in the last baseOnset samples, which the copy does not reach.
    trimmed.clear();
    for (int c = 0; c < 2; ++c)
        trimmed.copyFrom(c, 0, out, c, baseOnset, length - baseOnset);
    if (!(LayerFit::correlation(reference.trim, trimmed) >= c0 + 1.4e-5))
        return;
    double d = 0.0;
    if (!measure(d) || !(d < bestDistance - 1.2e-5))
        return;
    if (!(balance.distance(bandTarget, trimmed) < b0 - 2.5e-5))
        return;
    // Only best and bestDistance move; c0 and b0 stay as they are for the next candidate.
    candidate.on = true;
    best = candidate;
    bestDistance = d;
}

// Tests a candidate with its own percent and knee setting and solves only for the trim. percent
// must be above 0, because the trim steps divide by p.
void FastDetailTrial::polishDetail(FitDetail::Values candidate)
{
    if (!count())
        return;
    shape(candidate, shaped);
    const float p = candidate.percent * 0.01f;
    const bool withKnee = candidate.softKnee != 0;

    // The blend the level and headroom start from.
    finish(shaped, 0.0f, false, candidate.percent, out);
    const double e = targetDb - currentLevel;
    const double limit = refinement ? 0.018 : 0.3;
    // Moves the level towards targetDb by a limited step, or not at all within 0.01 dB. From -10
    // with a target of -9, the aim is -9.982 when refining and -9.7 otherwise.
    double target = currentLevel + (std::abs(e) < 0.01 ? 0.0 : std::min(std::max(e, -limit), limit));
    const double L = levelOf(out);
    const float peak = peakOf(out);
    // Headroom in dB before the peak reaches 0.9985: a peak of 0.5 leaves about 6 dB. The 1e-30
    // floor avoids dividing by zero on silence.
    const double H = 20.0 * std::log10(0.9985 / std::max((double) peak, 1e-30));

    double trim = 0.0;
    if (withKnee)
    {
        // The knee acts on the trimmed shaped render before the blend, as in the engine; a trim of the
        // blend becomes the trim of the shaped render through 1 + (g - 1) / p.
        trim = target - L;
        if (p < 1.0f)
        {
            // At p = 0.5 a blend trim of -1 dB gives 1 - 0.109 / 0.5 ≈ 0.78, or about -2.1 dB. At
            // -7 dB the result is negative: no trim of the shaped part can lower the blend that
            // far.
            const double x = 1.0 + (dbGain(trim) - 1.0) / p;
            if (!(x > 0.0))
                return;
            trim = std::max(-100.0, 20.0 * std::log10(x));
        }
        const int evaluations = refinement ? 16 : 9;
        double previousTrim = 0.0, previousErr = 0.0;
        for (int n = 1; n <= evaluations; ++n)
        {
            finish(shaped, (float) trim, true, candidate.percent, out);
            const double err = target - levelOf(out);
            // Leaving before the update keeps trim equal to the value just rendered.
            if (std::abs(err) < 4e-6 || n == evaluations)
                break;
            double s = 1.0 / p;
            // From the second render on, refinement uses the measured trim change per dB of error
            // removed: 0.1 dB of trim that removed 0.08 dB gives 1.25. The bounds stop a poor
            // estimate from making a wild step.
            if (refinement && n >= 2 && std::abs(previousErr - err) > 1e-8)
                s = std::min(std::max((trim - previousTrim) / (previousErr - err), 0.5 / p), 4.0 / p);
            previousTrim = trim;
            previousErr = err;
            trim += s * err;
        }
    }
    else
    {
        // If the headroom cannot cover a wanted rise, settle for what it allows, provided that
        // still beats the current level by 0.0004 dB. With L and the current level at -10, H = 0.2
        // and a target of -9.7, the target becomes -9.8.
        if (e > 0.01 && target > L + H && L + H > currentLevel + 0.0004)
            target = L + H;
        trim = target - L;
        if (trim > H)
            return;
        if (p < 1.0f)
        {
            const double x = 1.0 + (dbGain(trim) - 1.0) / p;
            if (!(x > 0.0))
                return;
            trim = std::max(-100.0, 20.0 * std::log10(x));
            // The conversion above is exact only when the shaped and dry signals match, so up to
            // three renders correct it. At full blend the trim is already exact.
            for (int n = 1; n <= 3; ++n)
            {
                finish(shaped, (float) trim, false, candidate.percent, out);
                const double err = target - levelOf(out);
                if (n == 3 || std::abs(err) < 4e-6)
                    break;
                trim += err / p;
            }
        }
    }
    if (trim > 12.0 || trim < -18.0)
        return;
    candidate.trimDb = (float) trim;
    // The stored trim is what the engine plays: the trial is the engine's output at that value.
    finish(shaped, candidate.trimDb, withKnee, candidate.percent, out);

    // Unlike tryDetail, this accepts a moved onset and measures and cuts from the new one.
    const int onset = onsetOf(out);
    if (!FitChecks::levelAllows(levelOf(out, onset), currentLevel, targetDb, refinement))
        return;
    trimmed.clear();
    for (int c = 0; c < 2; ++c)
        trimmed.copyFrom(c, 0, out, c, onset, length - onset);
    if (FitChecks::referenceCorrelation(trimmed, reference.trim) < bestCorrelation + 3e-8)
        return;
    double d = 0.0;
    if (!measure(d) || !(d < bestDistance - 2e-6))
        return;
    if (!(balance.distance(bandTarget, trimmed) < bestBand - 2e-6))
        return;
    // As in tryDetail, only best and bestDistance change here, not bestCorrelation or bestBand.
    candidate.on = true;
    best = candidate;
    bestDistance = d;
}
