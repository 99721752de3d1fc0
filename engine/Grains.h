#pragma once
#include "core/Layer.h"
#include "engine/DenseGrains.h"
#include "engine/EngineMath.h"
#include "engine/GrainSimilarity.h"

#include <algorithm>
#include <cmath>

// One sample player of a layer voice: reads the layer's interleaved stereo frames at a pitch ratio and a
// time stretch. At ratio 1 and stretch 1 it walks through the sample frame by frame; otherwise it reads
// overlapping grains whose start points are chosen by waveform similarity, or, for strongly stretched
// percussive layers, through the dense reader. A copy of a player is a full, independent player.
struct Grains
{
    DenseGrains dense;
    bool useDense = false;
    double stretch = 1.0;
    double ratio = 1.0;
    double position = 0.0;   // read position (frames) of the current grain
    double previous = 0.0;   // read position of the grain being faded out
    double nextSwitch = 0.0; // clock value at which the next grain starts
    double grainStart = 0.0; // source frame from which grain reading begins
    double clock = 0.0;      // input clock in source frames
    float fade = 1.0f;       // cross-fade progress from previous to position
    double hop = 0.0;        // grain length and spacing in frames
    double crossfade = 0.0;  // cross-fade length in frames
    double searchRadius = 0.0;
    double driftPenalty = 0.0;
    double lead = 0.0;
    double lagDepth = 0.0;
    double lagShape = 0.0;
    double lag = 0.0;
    double correction = 0.0;
    bool started = false;

    // Where a grain switch looks for its incoming grain.
    struct Window
    {
        double target = 0.0;   // the ideal start
        double latest = 0.0;   // the latest start a pitched-up grain may take (the end when none)
        int span = 0;          // the compared span in frames
        int lo = 0, hi = -1;   // the search window; empty when hi < lo
        int fallback = 0;      // the start taken when no candidate scores
        bool rising = false;   // a shortened grain of the attack: placed, not searched
        bool searches = false; // the start is chosen from the window
    };

    // The similarity search of the next switch, done ahead of it: the inputs it was done for and the start
    // it chose. The switch takes the choice only when its own inputs are exactly these, so the choice is
    // always the one the search would make at the switch.
    struct Ahead
    {
        bool ready = false;
        int reference = 0;
        double target = 0.0;
        int lo = 0, hi = -1;
        int best = 0;
    };
    Ahead ahead;

    // A similarity search that runs a share of its candidates at a time: the reference's compared frames,
    // the window, the best start so far and where the coarse and the fine pass have come to. The
    // candidates are scored in the order of a search run at once, so it chooses the same start.
    struct Scan
    {
        GrainSimilarity similarity;
        Window w;
        int best = 0;
        double bestScore = -1e20;
        int pass = 0;  // 0: the coarse pass, 1: the fine pass, 2: done
        int at = 0;    // the pass's next candidate
        int to = -1;   // its last candidate
        int step = 8;  // its spacing
        int skip = -1; // a candidate it leaves out
        int total = 0; // candidates of the whole search, at most
    };

    // A search ahead of a player's next switch that searchAhead began and that runs a share at a time in the
    // samples after it: the player (null when none is pending), the switch it is for, the choice's inputs
    // and the candidates it takes a sample.
    struct AheadScan
    {
        Grains* player = nullptr;
        double nextSwitch = 0.0;
        Ahead inputs;
        int share = 0;
        Scan scan;

        // Scores the candidates of samples samples; once the search is done, the player takes its choice
        // for the switch. A player that reached its switch before searched for itself: the scan is dropped.
        void run(int samples)
        {
            if (player == nullptr)
                return;
            if (player->nextSwitch != nextSwitch || player->ahead.ready)
            {
                player = nullptr;
                return;
            }
            const long long budget = (long long) share * samples;
            if (!player->scanOn(scan, (int) std::min(budget, (long long) scan.total)))
                return;
            player->ahead = inputs;
            player->ahead.best = scan.best;
            player->ahead.ready = true;
            player = nullptr;
        }
    };

    // Prepares the player for a hit: pitch ratio, stretch factor and a start delay in seconds.
    void setup(const Layer& layer, double ratio, double stretch, double offsetSeconds);

    // One output sample's step; x is the voice's speed times the hit's pitch ratios. The step within a
    // grain, the common one, is taken here; the first step of a grain and the other readers' steps are
    // taken by step().
    void advance(const Layer& layer, double x)
    {
        const double a = clock;
        if (!started || !(a < nextSwitch) || grainStart > a || std::fabs(stretch * ratio - 1.0) < 1e-6)
        {
            step(layer, x);
            return;
        }
        clock = a + x;
        const double move = x * ratio;
        position += move;
        if (lagDepth > 0.0)
            lag = lagAt(a);
        if (fade < 1.0f)
        {
            previous += move;
            fade = std::min(fade + (float) (x / crossfade), 1.0f);
        }
    }

    // Whether the player ever switches grains (the dense reader searches apart).
    bool switches() const
    {
        return !useDense && !(ratio == 1.0 && stretch == 1.0) && !(std::fabs(stretch * ratio - 1.0) < 1e-6);
    }

    // Looks through the next steps samples, speedAt(j) being the speed of the j-th coming sample (as
    // advance would be given it), for the player's next grain switch; when one falls among them, its search
    // is done now and kept in ahead. Changes nothing else: the player's output is the same whether or not
    // it ran. Answers whether it searched (a switch without a window to search counts, with nothing kept to
    // match). With pending given, a search is not run here but begun in pending, to run a share at a time
    // (see AheadScan) and end within spread samples.
    template <typename Speed>
    bool searchAhead(const Layer& layer, int steps, Speed speedAt, AheadScan* pending = nullptr, int spread = 1)
    {
        if (ahead.ready || !switches())
            return false;
        const double start = (double) ((float) layer.frames * layer.startFraction);
        double at = clock, read = position;
        bool begun = started;
        for (int j = 0; j < steps; ++j)
        {
            const double x = speedAt(j);
            const double a = at;
            at += x;
            if (grainStart > a)
            {
                read = a;
                continue;
            }
            const double e = readAfter(a, x, read, begun, start);
            begun = true;
            read = e;
            if (a < nextSwitch)
                continue;
            const Window w = window(layer, a, at, e);
            ahead = Ahead {};
            ahead.ready = true;
            if (w.searches && w.hi >= w.lo)
            {
                ahead.reference = (int) e;
                ahead.target = w.target;
                ahead.lo = w.lo;
                ahead.hi = w.hi;
                if (pending != nullptr)
                {
                    beginScan(layer, w, (int) e, pending->scan);
                    pending->player = this;
                    pending->nextSwitch = nextSwitch;
                    pending->inputs = ahead;
                    pending->share = (pending->scan.total + spread - 1) / std::max(spread, 1);
                    ahead = Ahead {};
                    return true;
                }
                ahead.best = search(layer, w, (int) e);
            }
            return true;
        }
        return false;
    }

    // Sets the scan up for a search of the window for the reference frame.
    void beginScan(const Layer& layer, const Window& w, int reference, Scan& scan) const;

    // Scores the scan's next candidates, up to count of them; answers whether the search is done, its
    // choice in scan.best.
    bool scanOn(Scan& scan, int count) const;

    // The source position in frames that the player has reached (before this sample's advance when asked
    // before it): the layer's envelope, end test and taps follow it.
    double sourcePosition() const
    {
        if (!useDense && clock >= grainStart)
            return grainStart + (clock - grainStart) / stretch;
        return clock;
    }

    // The layer's sample at fractional frame p on channel c; 0 outside [0, end - 1).
    static float sample(const Layer& layer, double p, int c)
    {
        const double end = (double) ((float) layer.frames * layer.endFraction);
        if (p < 0.0 || p >= end - 1.0)
            return 0.0f;
        const int k = (int) p;
        const float f = (float) (p - k);
        const float a = layer.data[2 * k + c];
        const float b = layer.data[2 * k + 2 + c];
        return a + (b - a) * f;
    }

    // The layer's end frame less one: reads at or past it give 0.
    static double lastFrame(const Layer& layer) { return (double) ((float) layer.frames * layer.endFraction) - 1.0; }

    // The layer's stereo frame at fractional frame p into out[2]; 0 outside [0, end - 1).
    static void samplePair(const Layer& layer, double p, float* out) { sampleBefore(layer, lastFrame(layer), p, out); }

    // samplePair with the layer's lastFrame worked out ahead.
    static void sampleBefore(const Layer& layer, double last, double p, float* out)
    {
        if (p < 0.0 || p >= last)
        {
            out[0] = out[1] = 0.0f;
            return;
        }
        const int k = (int) p;
        const float f = (float) (p - k);
        const float* d = layer.data + 2 * k;
        out[0] = d[0] + (d[2] - d[0]) * f;
        out[1] = d[1] + (d[3] - d[1]) * f;
    }

    // The player's output on both channels into out[2]: the same values as read on each channel.
    void readPair(const Layer& layer, float* out) const { readPairBefore(layer, lastFrame(layer), out); }

    // readPair with the layer's lastFrame worked out ahead.
    void readPairBefore(const Layer& layer, double last, float* out) const
    {
        if (useDense)
        {
            sampleBefore(layer, last, dense.position, out);
            if (dense.weight != 1.0f)
            {
                const float w = dense.weight;
                float other[2];
                sampleBefore(layer, last, dense.previous, other);
                out[0] = w * out[0] + (1.0f - w) * other[0];
                out[1] = w * out[1] + (1.0f - w) * other[1];
            }
            return;
        }
        sampleBefore(layer, last, position + lag, out);
        if (fade < 1.0f)
        {
            const float s = EngineMath::smoothstep(fade);
            float other[2];
            sampleBefore(layer, last, previous + lag, other);
            out[0] = s * out[0] + (1.0f - s) * other[0];
            out[1] = s * out[1] + (1.0f - s) * other[1];
        }
    }

    // The player's output on channel c.
    float read(const Layer& layer, int c) const
    {
        if (useDense)
        {
            if (dense.weight == 1.0f)
                return sample(layer, dense.position, c);
            const float w = dense.weight;
            return w * sample(layer, dense.position, c) + (1.0f - w) * sample(layer, dense.previous, c);
        }
        if (fade >= 1.0f)
            return sample(layer, position + lag, c);
        const float s = EngineMath::smoothstep(fade);
        return s * sample(layer, position + lag, c) + (1.0f - s) * sample(layer, previous + lag, c);
    }

    // Whether the first grain's read starts firstReadShift() frames after the clock's place in the grains: a
    // pitched-down, stretched layer whose grains begin after its start (start: its first frame).
    bool firstReadShifted(double start) const { return ratio < 1.0 && stretch > 1.0 && grainStart > start; }
    double firstReadShift() const { return std::max(1.0 / stretch - ratio, 0.0) * 0.5 * crossfade; }

private:
    // advance's step where a grain starts or the player does not read grains.
    void step(const Layer& layer, double x);

    // The read offset of the period-adapted stretch at clock a.
    double lagAt(double a) const
    {
        const double l = (a - grainStart) / hop;
        return -lagDepth * EngineMath::smoothstep(EngineMath::clamp(2.0 * l, 0.0, 1.0))
               * EngineMath::smoothstep(EngineMath::clamp(lagShape + 1.0 - l, 0.0, 1.0));
    }

    // The read position of the current grain after a step of x from clock a, from the position before it.
    double readAfter(double a, double x, double from, bool begun, double start) const
    {
        if (begun)
            return from + x * ratio;
        double e = (a - grainStart) * ratio + grainStart;
        if (firstReadShifted(start))
            e += firstReadShift();
        return e;
    }

    // The window of a switch at clock a (after: the clock once the step is taken) from read position e.
    Window window(const Layer& layer, double a, double after, double e) const;

    // The start the similarity search chooses in the window for the reference frame.
    int search(const Layer& layer, const Window& w, int reference) const;

    // The search score of candidate start k from its cross sum c with the reference, the reference's
    // energy r and its own energy q.
    double score(double c, double r, double q, int k, double target) const;
};
