#pragma once
#include <juce_audio_basics/juce_audio_basics.h>

// Stereo test signals at 48 kHz for the analysis tests.
namespace AnalysisSignals
{
// A synthetic kick: `lead` silent samples, then a click and a body whose pitch falls from about 4 x f to f,
// decaying over about 150 ms, the right channel slightly different from the left; `length` samples in all.
juce::AudioBuffer<float> kick(int length, int lead = 0, double f = 55.0, float gain = 0.8f, unsigned seed = 1);

// A steady sine of `hz` at `amplitude` on both channels (the right one scaled by rightGain).
juce::AudioBuffer<float> sine(int length, double hz, float amplitude, float rightGain = 1.0f, double rate = 48000.0);

// White noise, uniform in -1..1, on `channels` channels of `length` samples: the same seed, the same noise.
juce::AudioBuffer<float> noise(int channels, int length, unsigned seed);

// A copy of b with every sample multiplied by gain.
juce::AudioBuffer<float> scaled(const juce::AudioBuffer<float>& b, float gain);
}
