/*
 * Generates repeatable audio buffers: seeded noise, a decaying kick, a steady sine and scaled
 * copies. Each function builds and returns its own buffer, so calls share no state.
 */
#include "support/AnalysisSignals.h"

#include <cmath>
#include <random>

namespace
{
constexpr double twoPi = 6.283185307179586476925286766559;
}

namespace AnalysisSignals
{
juce::AudioBuffer<float> noise(int channels, int length, unsigned seed)
{
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> value(-1.0f, 1.0f);
    juce::AudioBuffer<float> b(channels, length);
    // Channels are filled one after the other from a single generator, so changing the length also
    // changes what the later channels hold.
    for (int c = 0; c < channels; ++c)
        for (int i = 0; i < length; ++i)
            b.setSample(c, i, value(random));
    return b;
}

juce::AudioBuffer<float> kick(int length, int lead, double f, float gain, unsigned seed)
{
    juce::AudioBuffer<float> b(2, length);
    // AudioBuffer does not zero its memory, and the loop below skips the lead samples.
    b.clear();
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> noise(-1.0f, 1.0f);
    double phase = 0.0;
    for (int i = lead; i < length; ++i)
    {
        const double t = (i - lead) / 48000.0;
        const double hz = f * (1.0 + 3.0 * std::exp(-t / 0.025));
        // The phase is summed step by step because the pitch moves: with f = 55 it starts at 220
        // Hz and is near 116 Hz after 25 ms.
        phase += twoPi * hz / 48000.0;
        const double body = std::sin(phase) * std::exp(-t / 0.15);
        // Random values are drawn only during the first 4 ms, while the click fades linearly to
        // nothing.
        const double click = t < 0.004 ? noise(random) * (1.0 - t / 0.004) * 0.5 : 0.0;
        b.setSample(0, i, (float) (gain * (body + click)));
        b.setSample(1, i, (float) (gain * (0.9 * body + 1.1 * click + 0.02 * std::sin(3.0 * phase))));
    }
    return b;
}

juce::AudioBuffer<float> sine(int length, double hz, float amplitude, float rightGain, double rate)
{
    juce::AudioBuffer<float> b(2, length);
    for (int i = 0; i < length; ++i)
    {
        const float v = (float) (amplitude * std::sin(twoPi * hz * i / rate));
        b.setSample(0, i, v);
        b.setSample(1, i, v * rightGain);
    }
    return b;
}

juce::AudioBuffer<float> scaled(const juce::AudioBuffer<float>& b, float gain)
{
    juce::AudioBuffer<float> out(b);
    out.applyGain(gain);
    return out;
}
}
