/*
 * Splits a stereo sample into attack, body and sub parts that add up to the input again. A weight
 * fades from the attack to the other two, and a one-pole low-pass divides those into sub and the
 * rest. analyse writes the parts as six separate channels, sustain as interleaved vectors with a
 * shortened attack.
 */
#include "core/KitPartsSample.h"

#include <algorithm>

namespace
{
// The split of one channel of n frames: attack, body and sub of each frame through the callback.
template <typename Write>
void split(const float* x, int n, Write&& write)
{
    // The low-pass runs from frame 0, even while the weight is 0, so it has already settled when
    // body and sub fade in.
    float lp = 0.0f;
    for (int i = 0; i < n; ++i)
    {
        const float c = KitParts::Sample::weight(i);
        lp = lp + (x[i] - lp) * KitParts::Sample::splitCoef;
        write(i, (1.0f - c) * x[i], c * (x[i] - lp), c * lp);
    }
}
}

float KitParts::Sample::weight(int frame)
{
    // Counts 48 frames per millisecond. The smooth step is 0 up to frame 672 (14 ms), 0.5 at 1,248
    // and 1 from 1,824 (38 ms).
    const float t = (float) (frame / 48.0);
    const float u = juce::jlimit(0.0f, 1.0f, (t - 14.0f) / 24.0f);
    return u * u * (3.0f - 2.0f * u);
}

void KitParts::Sample::analyse(const juce::AudioBuffer<float>& buffer)
{
    if (parts.getNumChannels() != 6 || parts.getNumSamples() != frames)
        parts.setSize(6, frames, false, true); // zero-filled
    // A buffer too small leaves the parts as they are: zero after a resize, otherwise the previous
    // split.
    if (buffer.getNumChannels() < 2 || buffer.getNumSamples() < frames)
        return;
    for (int ch = 0; ch < 2; ++ch)
    {
        float* attack = parts.getWritePointer(ch);
        float* body = parts.getWritePointer(2 + ch);
        float* sub = parts.getWritePointer(4 + ch);
        split(buffer.getReadPointer(ch), frames,
              [&](int i, float a, float b, float s)
              {
                  attack[i] = a;
                  body[i] = b;
                  sub[i] = s;
              });
    }
}

void KitParts::Sample::sustain(const juce::AudioBuffer<float>& buffer)
{
    const int n = buffer.getNumSamples();
    if (n < 1 || buffer.getNumChannels() < 2)
        return;
    // The second loop writes no attack, so attackFrames must reach the frame where the weight
    // becomes 1.
    const int attackN = std::min(n, attackFrames);
    attackSustain.resize(2 * (size_t) attackN);
    bodySustain.resize(2 * (size_t) n);
    subSustain.resize(2 * (size_t) n);
    // Taken after the resizes, which may move the storage.
    float* const attack = attackSustain.data();
    float* const body = bodySustain.data();
    float* const sub = subSustain.data();
    const float* const x[2] { buffer.getReadPointer(0), buffer.getReadPointer(1) };
    // Both channels in one pass: their low-pass recurrences are independent and overlap.
    float lp[2] {};
    int i = 0;
    for (; i < attackN; ++i)
    {
        const float c = weight(i);
        for (int ch = 0; ch < 2; ++ch)
        {
            const float v = x[ch][i];
            lp[ch] = lp[ch] + (v - lp[ch]) * splitCoef;
            attack[2 * i + ch] = (1.0f - c) * v;
            body[2 * (size_t) i + (size_t) ch] = c * (v - lp[ch]);
            sub[2 * (size_t) i + (size_t) ch] = c * lp[ch];
        }
    }
    // From 38 ms on the weight is exactly 1: the same values without the products.
    for (; i < n; ++i)
        for (int ch = 0; ch < 2; ++ch)
        {
            const float v = x[ch][i];
            lp[ch] = lp[ch] + (v - lp[ch]) * splitCoef;
            body[2 * (size_t) i + (size_t) ch] = v - lp[ch];
            sub[2 * (size_t) i + (size_t) ch] = lp[ch];
        }
}
