/*
 * Moves a grain reader by one output sample per call, keeping two read positions and the weight
 * that blends them. When the clock reaches nextSwitch, the current grain becomes the outgoing one
 * and a search near the clock places its successor.
 */
#include "engine/DenseGrains.h"

#include <algorithm>
#include <cmath>

void DenseGrains::advance(const Layer& layer, double a, double x)
{
    if (stretch == 1.0)
    {
        position = a;
        return;
    }

    // At a rate of 44100 a grain is 1058 frames and its fade 352; a stretch of 2 starts one every
    // 529 frames of the clock.
    const int g = (int) (0.024 * layer.rate);
    const int overlap = g / 3;

    bool switchGrain = false;
    if (nextSwitch != 0.0)
    {
        position += x;
        switchGrain = !(a < nextSwitch);
    }
    else
    {
        position = a;
        nextSwitch = a + g / stretch;
    }

    if (!switchGrain)
    {
        if (weight < 1.0f)
            previous += x;
    }
    else
    {
        // position has already taken this sample's step, so the outgoing grain continues without a
        // gap.
        previous = position;
        rampDone = 0.0;
        nextSwitch = a + g / stretch;

        const int frames = layer.frames;
        const float start = (float) frames * layer.startFraction;
        const float end = (float) frames * layer.endFraction;
        int choice = (int) a;
        choice = choice < 0 ? 0 : (choice > frames - 2 ? frames - 2 : choice);

        const int lo = std::max((int) a - g / 2, (int) start);
        const int hi = std::min((int) a + g / 2, (int) end - overlap - 2);
        const int reference = (int) previous;
        // If the reference would run past the data or the window is empty, the clamped clock
        // position stands.
        if (overlap + reference + 1 < frames && hi >= lo)
        {
            const float* d = layer.data;
            double best = -1e20;
            for (int k = lo; k <= hi; k += 5)
            {
                double score;
                if (g < 3)
                    score = -0.12 * std::fabs(k - a) / g;
                else
                {
                    double c = 0.0, r = 1e-9, q = 1e-9;
                    for (int j = 0; j < overlap; j += 9)
                    {
                        const double cand = d[2 * (k + j)];
                        const double ref = d[2 * (reference + j)];
                        c += cand * ref;
                        r += ref * ref;
                        q += cand * cand;
                    }
                    // Similarity runs from -1 to 1, less up to about 0.06 for distance from the
                    // clock. The 1e-9 seeds keep silence from dividing by zero; the nearest
                    // candidate then wins.
                    score = 2.0 * c / (q + r) - 0.12 * std::fabs(k - a) / g;
                }
                if (score > best)
                {
                    best = score;
                    choice = k;
                }
            }
        }
        position = choice;
    }

    // The weight is taken before the ramp moves, so a new grain enters at 0.
    if (overlap > rampDone)
    {
        weight = (float) (rampDone / overlap);
        rampDone += x;
    }
    else
        weight = 1.0f;
}
