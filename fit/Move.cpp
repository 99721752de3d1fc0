/*
 * Changes one coordinate of a fit's settings by a signed step, held within that coordinate's
 * range, and queues steps in opposite pairs. Out-of-range layer numbers are pulled to 0 ... 11
 * before the layer is looked up, for the global axes too.
 */
#include "fit/Move.h"

#include <algorithm>
#include <cstdint>

namespace
{
template <class T>
T clampTo(T v, T lo, T hi)
{
    return v < lo ? lo : std::min(v, hi);
}
}

void Move::apply(AutoFit::Settings& s) const
{
    AutoFit::Settings::LayerEdit& l = s.layers[std::min(std::max(layer, 0), 11)];
    switch (axis)
    {
        case offset:
        {
            // The sum is made in 64 bits so it can't overflow before the clamp. A step of 0.9
            // truncates to 0 and changes nothing.
            const std::int64_t v = (std::int64_t) l.offsetUs + (std::int64_t)(std::int32_t) delta;
            l.offsetUs = (std::int32_t) clampTo<std::int64_t>(v, -500000, 500000);
            break;
        }
        case gain: l.gainDb = clampTo(l.gainDb + delta, -60.0f, 24.0f); break;
        case node0: l.nodes[0] = clampTo(l.nodes[0] + delta, -24.0f, 12.0f); break;
        case node5: l.nodes[5] = clampTo(l.nodes[5] + delta, -24.0f, 12.0f); break;
        case node7: l.nodes[7] = clampTo(l.nodes[7] + delta, -24.0f, 12.0f); break;
        case tone: s.tone = clampTo(s.tone + delta, -12.0f, 12.0f); break;
        case kitFx: s.kitFx = clampTo(s.kitFx + delta, 0.0f, 1.0f); break;
    }
}

void Move::queue(std::vector<Move>& moves, Axis axis, int layer, float step)
{
    moves.push_back({ axis, layer, -step });
    moves.push_back({ axis, layer, step });
}
