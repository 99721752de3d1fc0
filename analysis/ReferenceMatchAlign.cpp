/*
 * Cuts a recording or a kit render so that its onset sits in a fixed place and its peak is 1,
 * which lets profiles be compared sample by sample. One pass finds the peak and checks the
 * samples, and the onset and the end are then searched against a level taken from that peak. The
 * buffer is replaced only at the very end, so an early return leaves it as it was.
 */
#include "analysis/ReferenceMatch.h"

#include <algorithm>
#include <cmath>

namespace
{
constexpr int preRoll = 12;
constexpr float onsetShare = 0.018f;
}

bool ReferenceMatch::align(juce::AudioBuffer<float>& buffer, int* lengthMs, int minimumLength)
{
    const int total = buffer.getNumSamples();
    if (total < 1 || buffer.getNumChannels() < 2)
        return false;

    const float* left = buffer.getReadPointer(0);
    const float* right = buffer.getReadPointer(1);
    float peak = 0.0f;
    for (int i = 0; i < total; ++i)
    {
        if (!std::isfinite(left[i]) || !std::isfinite(right[i]))
            return false;
        peak = std::max(peak, std::max(std::abs(left[i]), std::abs(right[i])));
    }
    if (peak < 1e-6f)
        return false;

    const float threshold = onsetShare * peak;
    auto loud = [&](int i) { return std::max(std::abs(left[i]), std::abs(right[i])) >= threshold; };
    int onset = 0;
    while (onset < total && !loud(onset))
        ++onset;
    const int start = std::max(onset, preRoll) - preRoll;

    int outputLength = minimumLength;
    if (lengthMs != nullptr)
    {
        int end = total;
        while (end - 1 >= start + 1 && !loud(end - 1))
            --end;
        if (end - 1 < start + 1)
            end = std::min(total, start + 1);
        const int span = end - start;
        // The span rounds up to whole milliseconds: 721 samples give 16 + 4 = 20, the floor used
        // for shorter spans, and 24000 give 504.
        const int ms = span < 721 ? 20 : std::min((span + 47) / 48, 4996) + 4;
        *lengthMs = ms;
        outputLength = std::max(minimumLength, ms * 48);
    }
    outputLength = std::max(outputLength, 0);

    // left and right still point into buffer, so the result needs storage of its own until the
    // copy is done.
    juce::AudioBuffer<float> aligned(2, outputLength);
    aligned.clear();
    const int count = std::min(total - start, outputLength);
    if (count > 0)
    {
        const float gain = 1.0f / peak;
        aligned.copyFrom(0, 0, left + start, count, gain);
        aligned.copyFrom(1, 0, right + start, count, gain);
    }
    buffer = std::move(aligned);
    return true;
}
