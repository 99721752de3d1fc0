/*
 * Estimates the loudness of a kit from a short offline mixdown and turns it into a gain. Layer
 * gains are settled first, so silent layers drop out early. The mixing loop then maps each output
 * time to a source position per layer, reads it through RackSinc and keeps one peak per frame for
 * the ranking.
 */
#include "core/RackInput.h"

#include "core/RackSinc.h"
#include "engine/EngineMath.h"

#include <algorithm>
#include <cmath>
#include <vector>

float RackInput::headroom(const Kit& kit)
{
    float gains[Kit::slots] {};
    bool anySolo = false;
    for (const Layer& l : kit.layers)
        anySolo = anySolo || (l.data != nullptr && l.solo > 0.5f);
    for (int s = 0; s < Kit::slots; ++s)
    {
        const Layer& l = kit.layers[(size_t) s];
        // A skipped layer keeps gain 0, which the mixing loop passes over.
        if (l.data == nullptr || (anySolo && !(l.solo > 0.5f)) || !(l.mute < 0.5f))
            continue;
        float g = l.gainDb > -100.0f ? std::pow(10.0f, l.gainDb / 20.0f) : 0.0f;
        gains[s] = l.phase > 0.5f ? -g : g;
    }

    std::vector<float> peaks((size_t) mixdownSamples);
    for (int i = 0; i < mixdownSamples; ++i)
    {
        const double t = i / 16000.0;
        float left = 0.0f, right = 0.0f;
        for (int s = 0; s < Kit::slots; ++s)
        {
            if (gains[s] == 0.0f)
                continue;
            const Layer& l = kit.layers[(size_t) s];
            const double u = t - l.shiftMs / 1000.0;
            if (u < 0.0)
                continue;
            // With a 10 ms shift and a rate of 44100, i = 320 is 20 ms, so p lies 441 frames past
            // the start.
            const double p = (double) l.startFraction * l.frames + u * l.rate;
            if (p >= (double) l.endFraction * l.frames - 1.0)
                continue;
            const double fade = (l.tailEnd - p) / (l.rate * 0.006);
            const float weight = (float) EngineMath::raisedCosine(fade);
            float fl, fr;
            RackSinc::read(l.data, l.frames, p, fl, fr);
            left += fl * gains[s] * weight;
            right += fr * gains[s] * weight;
        }
        const double e = juce::jmin(i, mixdownSamples - i) / 128.0;
        const float edge = (float) EngineMath::raisedCosine(e);
        peaks[(size_t) i] = juce::jmax(std::abs(left), std::abs(right)) * edge;
    }

    constexpr int rank = 7840;
    // Only the value at this rank is needed, so a partial sort is enough; 159 peaks may lie above
    // it without setting the level.
    std::nth_element(peaks.begin(), peaks.begin() + rank, peaks.end());
    const float v = peaks[(size_t) rank];
    // v = 0.5 gives about 2.21; the floor of 1/12 limits the gain to about 13.25.
    if (v > 0.000001f)
        return 1.1043478f / juce::jmax(0.083333336f, v);
    return kit.levelTrim;
}
