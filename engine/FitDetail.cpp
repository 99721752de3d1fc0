/*
 * Shapes a hit sample by sample: the three band gains first, then, from 24000 samples on, a
 * release that crossfades the shaped sample into another source. Channel 0 advances the segment
 * and band gains that channel 1 reuses, so it must run first, with L rising through the hit.
 * Loading a curve rewinds the segment for the next hit.
 */
#include "engine/FitDetail.h"

#include <algorithm>

using namespace EngineMath;

void FitDetail::Curve::load(const Values& values)
{
    segment = 1;
    for (int b = 0; b < 3; ++b)
        for (int k = 0; k < nodeCount; ++k)
            gains[b][k] = dbGain(values.nodes[b][k]) - 1.0f;
}

float FitDetail::Release::value(double t, int channel, int solo, float x, float gain) const
{
    if (t >= span)
        return 0.0f;

    // The 24 gains bound 23 intervals, and the cap of 22 keeps i + 1 in range: t = 12000 of span
    // 24000 gives f = 11.5, halfway between gains 11 and 12.
    const double f = 23.0 * t / span;
    const int i = std::min((int) f, 22);
    const float g = gains[i] + (float) (f - i) * (gains[i + 1] - gains[i]);

    // A span of 480 gives q = 120, which shortens both fades to 120 samples.
    const double q = span / 4.0;
    const float a = (float) std::min(t / std::min(q, 144.0), 1.0);
    const float z = (float) std::max(std::min((span - t - 1.0) / std::min(q, 192.0), 1.0), 0.0);

    float u = 0.0f;
    if (solo != 1)
    {
        // From 250 ms into the kit's tail, slowed when the tail is too short for the span.
        const double p = t * readRate + 12000.0;
        const size_t j = (size_t) p;
        // Frames are interleaved, so at + 2 is the same channel's next frame; past either source's
        // end u stays 0.
        const size_t at = 2 * j + (size_t) channel;
        if (at + 2 < body->size() && at + 2 < sub->size())
        {
            const float w = (float) (p - (double) j);
            const std::vector<float>& b = *body;
            const std::vector<float>& s = *sub;
            if (solo != 3)
                u += b[at] + w * (b[at + 2] - b[at]);
            if (solo != 2)
                u += s[at] + w * (s[at + 2] - s[at]);
        }
    }
    return z * (x + a * (g * u * gain - x));
}

float FitDetail::tick(float x, int channel, double L, int solo, float gain)
{
    if (amount > 0.0f)
    {
        if (channel == 0)
        {
            const double t = L / 48.0;
            // Stops at 23, so after 500 ms the clamp holds the last node's gains.
            int s = curve.segment;
            while (s <= 22 && t > ms[s])
                ++s;
            curve.segment = s;
            const float w = (float) smoothstep(clamp((t - ms[s - 1]) / (double) (ms[s] - ms[s - 1]), 0.0, 1.0));
            for (int b = 0; b < 3; ++b)
                curve.current[b] = curve.gains[b][s - 1] + w * (curve.gains[b][s] - curve.gains[b][s - 1]);
        }

        float& lo = low[channel];
        float& hi = high[channel];
        lo += (x - lo) * lowCoef;
        hi += (x - hi) * highCoef;
        // The bands sum to x, so zero gains leave only the trim.
        const float lowBand = lo, midBand = hi - lo, highBand = x - hi;
        float r =
            (x + curve.current[0] * lowBand + curve.current[1] * midBand + curve.current[2] * highBand) * trimGain;
        if (knee)
        {
            // Bent towards 0.988 above 0.94 at the level the output trim gives.
            float y = r * matchGain;
            const float a = std::fabs(y);
            if (a > 0.94f)
            {
                const float d = a - 0.94f;
                // At |y| = 0.988, d = 0.048 and the result is 0.964.
                const float bent = 0.94f + d * 0.048f / (d + 0.048f);
                y = y < 0.0f ? -bent : bent;
            }
            r = y / matchGain;
        }
        x = x + (r - x) * amount;
    }

    if (L >= 24000.0 && release.body != nullptr)
        return release.value(L - 24000.0, channel, solo, x, gain * velocity * releaseAmount / matchGain);
    return x;
}
