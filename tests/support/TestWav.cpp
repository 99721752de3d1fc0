/*
 * Wraps the WAV writer for tests, reporting its error text as a test failure.
 */
#include "tests/support/TestWav.h"

#include "tools/common/WavFile.h"

#include <gtest/gtest.h>

juce::File writeWav(const juce::File& file, const juce::AudioBuffer<float>& b, double rate, int bits)
{
    const juce::String error = WavFile::write(file, b, rate, bits);
    if (error.isNotEmpty())
        ADD_FAILURE() << error;
    return file;
}
