/*
 * Moves a layer's read position grain by grain. setup derives grain length, cross-fade and search
 * limits from pitch ratio and stretch; step then advances clock, which counts input time, and
 * position, which says where the sample is read, and places a new grain at each switch. window
 * gives the ideal start and its limits, and search, or a scan begun earlier and run in shares,
 * picks the start within them. searchAhead in the header walks the same sequence as step, so the
 * two must change together or the kept choice no longer matches.
 */
#include "engine/Grains.h"

#include "engine/GrainSimilarity.h"
#include "platform/Processor.h"

#include <algorithm>
#include <cmath>

using EngineMath::clamp;
using EngineMath::smoothstep;

// Expects a newly constructed player: started, fade and lag are not reset, and correction and
// lagDepth are written only in the period-adapted stretch.
void Grains::setup(const Layer& layer, double ratio_, double stretch_, double offsetSeconds)
{
    ratio = ratio_;
    stretch = stretch_;
    ahead = Ahead {};
    dense.stretch = stretch_;

    const double rate = layer.rate;
    const double start = (double) ((float) layer.frames * layer.startFraction);
    const double end = (double) ((float) layer.frames * layer.endFraction);
    const double onset = layer.onset;

    useDense = ratio == 1.0 && stretch > 1.2 && 0.012 * rate > onset - start;
    grainStart = (onset > start && onset - start >= 0.012 * rate) ? onset : start;
    clock = start - offsetSeconds * rate;
    if (useDense)
    {
        grainStart = start;
        // The dense clock moves by x / stretch, so the delay is scaled alike: 480 frames at
        // stretch 2 become 240 and still last 480 samples at speed 1.
        clock = start - offsetSeconds * rate / stretch;
    }
    position = clock;

    const bool pitchOnly = stretch == 1.0 && grainStart == start && ratio != 1.0;
    const bool stretchOnly = ratio == 1.0 && stretch > 1.0;

    if (pitchOnly)
    {
        grainStart = std::min(start + (ratio < 1.0 ? 0.00375 : 0.0045) * rate, end);
        hop = 0.015 * rate;
        crossfade = 0.007 * rate;
        searchRadius = 0.016 * rate;
        driftPenalty = 0.05;
        lead = 0.0;
        if (ratio > 1.0)
        {
            // d is taken before hop and crossfade grow, since it depends on their quotient: 0 up
            // to pitch ratio 1.233, 0.571 at 1.3 and 1 from 1.35.
            const double d = clamp(((ratio - 1.0) * hop / crossfade - 0.5) * 4.0, 0.0, 1.0);
            grainStart = std::min(grainStart + 0.0005 * d * rate, end);
            hop += 0.01 * d * rate;
            crossfade += 0.003 * d * rate;
            searchRadius += 0.008 * d * rate;
            driftPenalty += 0.05 * d;
        }
        const double q = std::fabs(12.0 * std::log2(ratio)) - 1.0;
        crossfade = crossfade * (q < 0.0 ? 1.0 : 1.0 + 0.25 * std::min(q, 1.0));
    }
    else if (stretchOnly)
    {
        hop = 0.033 * rate;
        crossfade = 0.013 * rate;
        searchRadius = 0.012 * rate;
        driftPenalty = 0.2;
        const double d = 1.0 - 1.0 / stretch;
        // A lead of grainStart * d would put the target at grainStart when the clock is there;
        // half is taken, so stretch 2 and grainStart 1000 give 250.
        lead = 0.5 * grainStart * d;
        if (!useDense && layer.period > 0.0)
        {
            // Grains span 2.5 periods within 28 to 46 ms, and f is the place in that range: a 16
            // ms period gives 40 ms and an f of 0.667.
            const double e = clamp(2.5 * layer.period / rate, 0.028, 0.046);
            const double f = (e - 0.028) / 0.018;
            const double g = -0.002 * f;
            hop = e * rate;
            crossfade = (stretch > 1.2 ? 0.002 : 0.005 + g) * rate;
            searchRadius = (0.014 + g) * rate;
            const double l = d * hop;
            const double h = clamp((l / searchRadius - 0.7) * 4.0, 0.0, 1.0);
            correction = 0.1 * h;
            lagShape = 1.5 - h;
            driftPenalty = 0.2 - 0.175 * f;
            lead = (0.25 * f + 0.25) * grainStart * d;
            lagDepth = f * std::min(0.5 * l, 0.0025 * rate);
        }
    }
    else
    {
        const bool plain = stretch == 1.0;
        hop = (plain ? 0.023 : 0.032) * rate;
        crossfade = (plain ? 0.014 : 0.02) * rate;
        searchRadius = 0.016 * rate;
        driftPenalty = plain ? 0.15 : 0.1;
        lead = 0.0;
    }

    // The cap keeps the fade shorter than the hop, so it ends before the next switch.
    if (ratio < 1.0 && stretch > 1.0)
        crossfade = std::min(crossfade / ratio, 0.875 * hop);

    nextSwitch = grainStart + hop;
    if (ratio == 1.0 && stretch < 1.0)
        nextSwitch -= 0.25 * crossfade;
}

namespace
{
// The candidate sums in four-double vectors where the processor has them (chosen once at load).
const bool wideSums = Processor::hasAvx();
}

// Equal frames at the target score 1. The first measure also punishes a level difference: a
// candidate at twice the amplitude gets 0.8, where c / sqrt(r * q) gives 1; strong upward pitch
// blends towards the latter. Distance from the target is counted in hops and lowers the score. The
// 1e-12 in both energies keeps silence from dividing by zero.
double Grains::score(double c, double r, double q, int k, double target) const
{
    double s = 2.0 * c / (r + q);
    const double d = (k - target) / hop;
    if (ratio > 1.0 && stretch == 1.0)
    {
        const double m = clamp(((ratio - 1.0) * hop / crossfade - 0.5) * 4.0, 0.0, 1.0);
        s = s + m * (c / std::sqrt(r * q) - s) - 0.25 * m * std::fabs(d);
    }
    return s - driftPenalty * d * d;
}

Grains::Window Grains::window(const Layer& layer, double a, double after, double e) const
{
    const int frames = layer.frames;
    const double start = (double) ((float) frames * layer.startFraction);
    const double end = (double) ((float) frames * layer.endFraction);
    Window w;
    w.target = a / stretch + lead;
    w.span = (int) (ratio * crossfade);
    w.rising = ratio == 1.0 && stretch < 1.0 && a < 1.01 * hop + grainStart;

    // A pitched-up grain reads faster than the layer's source position moves: near the end it would run
    // past the last frame and fall silent before the layer ends. Its start is held back so that it reaches
    // the end no sooner than the end of its cross-fade into the next grain or the layer's end, whichever
    // comes first.
    w.latest = end;
    if (ratio > 1.0)
    {
        const double next = a + hop;                                             // the following switch
        const double layerEnd = grainStart + (end - 1.0 - grainStart) * stretch; // clock value at the end
        const double horizon = std::min(layerEnd, next + crossfade) - after;
        // With end 10000, ratio 2 and a horizon of 500, the latest start is 8999.
        if (horizon > 0.0)
            w.latest = std::max(start, end - 1.0 - ratio * horizon);
    }

    // The reference frames from e over the span must lie inside the layer, as the similarity reads
    // them unchecked.
    w.searches = !w.rising && e >= 0.0 && frames > w.span + e + 1.0;
    if (w.searches)
    {
        w.lo = std::max((int) (w.target - searchRadius), (int) start);
        w.hi = std::min((int) (w.target + searchRadius), (int) end - w.span - 2);
        if (w.latest < end && (int) w.latest < w.hi)
        {
            // The search window ends at the latest start and reaches back by the search radius.
            w.hi = (int) w.latest;
            w.lo = std::min(w.lo, std::max((int) (w.latest - searchRadius), (int) start));
        }
        w.fallback = clamp((int) w.target, 0, frames - 2);
    }
    return w;
}

int Grains::search(const Layer& layer, const Window& w, int reference) const
{
    Scan scan;
    beginScan(layer, w, reference, scan);
    scanOn(scan, scan.total);
    return scan.best;
}

void Grains::beginScan(const Layer& layer, const Window& w, int reference, Scan& scan) const
{
    scan.similarity = GrainSimilarity(layer, reference, w.span);
    scan.w = w;
    scan.best = w.fallback;
    scan.bestScore = -1e20;
    // Coarse pass every 8 frames, then every frame around the best; the coarse best is not scored again,
    // since only a strictly greater score could replace it.
    scan.pass = 0;
    scan.at = w.lo;
    scan.to = w.hi;
    scan.step = 8;
    scan.skip = w.lo - 1;
    // Coarse candidates plus at most 15 fine ones: a window from 100 to 900 gives 101 + 15 = 116.
    scan.total = (w.hi - w.lo) / 8 + 1 + 15;
}

bool Grains::scanOn(Scan& scan, int count) const
{
    const Window& w = scan.w;
    int k[GrainSimilarity::batch];
    int batched = 0;
    auto flush = [&]
    {
        double c[GrainSimilarity::batch], q[GrainSimilarity::batch];
        if (wideSums)
            scan.similarity.sumsWide(k, batched, c, q);
        else
            scan.similarity.sums(k, batched, c, q);
        for (int t = 0; t < batched; ++t)
        {
            const double s = score(c[t], scan.similarity.energy, q[t], k[t], w.target);
            if (s > scan.bestScore)
            {
                scan.bestScore = s;
                scan.best = k[t];
            }
        }
        batched = 0;
    };
    while (scan.pass < 2)
    {
        // Scores the pass's candidates in order, in batches, while the count lasts.
        for (; scan.at <= scan.to && count > 0; scan.at += scan.step)
        {
            if (scan.at == scan.skip)
                continue;
            k[batched++] = scan.at;
            --count;
            if (batched == GrainSimilarity::batch)
                flush();
        }
        // k lives only in this call, so a partial batch is scored before pausing, and before the
        // coarse best is read.
        if (batched > 0)
            flush();
        if (scan.at <= scan.to)
            return false;
        if (scan.pass == 0)
        {
            const int coarse = scan.best;
            scan.at = std::max(coarse - 7, w.lo);
            scan.to = std::min(coarse + 7, w.hi);
            scan.step = 1;
            // If no candidate scored, best is the unscored fallback, so skip is set to a frame
            // outside the window.
            scan.skip = scan.bestScore > -1e20 ? coarse : w.lo - 1;
        }
        ++scan.pass;
        if (count <= 0 && scan.pass < 2)
            return false;
    }
    return true;
}

void Grains::step(const Layer& layer, double x)
{
    const double start = (double) ((float) layer.frames * layer.startFraction);

    if (useDense)
    {
        if (clock >= start)
            dense.advance(layer, clock, x);
        clock += x / stretch;
        return;
    }

    const double a = clock;
    clock += x;
    if (grainStart > a || (ratio == 1.0 && stretch == 1.0))
    {
        position = a;
        return;
    }

    const double e = readAfter(a, x, position, started, start);
    started = true;
    position = e;

    // Reading moves x * ratio and the source x / stretch per step; when these are equal nothing
    // drifts apart and no switch is needed.
    if (std::fabs(stretch * ratio - 1.0) < 1e-6)
        return;

    if (lagDepth > 0.0)
        lag = lagAt(a);

    if (a < nextSwitch)
    {
        if (fade < 1.0f)
        {
            previous += x * ratio;
            fade = std::min(fade + (float) (x / crossfade), 1.0f);
        }
        return;
    }

    // A new grain: the outgoing one goes on from e, the incoming one starts where the sample looks most
    // like it near the ideal position (searched ahead when its inputs were known in time).
    const double end = (double) ((float) layer.frames * layer.endFraction);
    // At fade 0 only previous is heard, so going on from e leaves no jump.
    previous = e;
    fade = 0.0f;
    nextSwitch = a + hop;
    const Window w = window(layer, a, clock, e);
    if (w.searches)
    {
        int best = w.fallback;
        if (w.hi >= w.lo)
        {
            const int reference = (int) e;
            const bool known = ahead.ready && ahead.reference == reference && ahead.target == w.target
                               && ahead.lo == w.lo && ahead.hi == w.hi;
            best = known ? ahead.best : search(layer, w, reference);
        }
        // The search compares whole frames, so the fraction of e is carried over: e 1000.25 and
        // best 1480 give 1480.25.
        position = best + (e - std::floor(e));
    }
    ahead.ready = false;

    if (correction > 0.0)
    {
        const double ideal = clamp((1.0 / stretch - ratio) * hop + w.target, start, end);
        position = position + correction * (ideal - position);
        // Cleared so that only the first switch is corrected.
        correction = 0.0;
    }

    if (w.rising)
    {
        // A shortened attack jumps ahead of the target: at stretch 0.8 by half a hop, which equals
        // the search radius, the limit for stronger shortening.
        const double t = w.target + std::min((1.0 / stretch - 1.0) * 2.0 * hop, searchRadius);
        position = clamp(t, start, std::max(end - w.span - 2.0, start));
    }

    // Comes last because the fallback or the added fraction may pass the limit.
    if (position > w.latest)
        position = w.latest;
}
