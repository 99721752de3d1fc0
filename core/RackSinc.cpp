/*
 * Tabulates a windowed sinc for each fractional phase, every row scaled to sum to one so that a
 * constant signal keeps its level.
 */
#include "core/RackSinc.h"

#include "engine/EngineMath.h"
#include <juce_core/juce_core.h>

alignas(32) float rackSinc[2049][8];

RackSinc::RackSinc()
{
    const double pi = EngineMath::pi;
    for (int i = 0; i <= phases; ++i)
    {
        double w[taps];
        double sum = 0.0;
        for (int k = 0; k < taps; ++k)
        {
            // Phase 0 has x = 0 at k = 3, phase 2048 at k = 4.
            const double x = (double) i / phases + 3.0 - k;
            const double sinc = x == 0.0 ? 1.0 : std::sin(pi * x) / (pi * x);
            const double window = 0.42 + 0.5 * std::cos(pi * x / 4.0) + 0.08 * std::cos(pi * x / 2.0);
            w[k] = sinc * window;
            sum += w[k];
        }
        for (int k = 0; k < taps; ++k)
            rackSinc[i][k] = (float) ((double) (float) w[k] / sum);
    }
}

namespace
{
const RackSinc buildRackSinc;
}
