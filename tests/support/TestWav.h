#pragma once
#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_core/juce_core.h>

// Writes b as a WAV file at rate (16 or 24-bit integer, or 32-bit float samples), replacing what the file
// held, and returns the file; a write that fails fails the test.
juce::File writeWav(const juce::File& file, const juce::AudioBuffer<float>& b, double rate, int bits = 32);
