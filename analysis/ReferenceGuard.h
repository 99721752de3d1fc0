#pragma once
#include <juce_audio_basics/juce_audio_basics.h>

// The high-quality conversion of a reference to 48 kHz: a Kaiser-windowed sinc (beta 5, ±10 zero
// crossings) read from a table of 2048 entries per zero crossing with linear interpolation.
struct ReferenceGuard
{
    static constexpr int maxFrames = 240000; // 5 s at 48 kHz

    // Converts source (at sourceRate Hz; channels is the source file's channel count, 1 duplicates channel
    // 0 to both sides) to 2 channels at 48 kHz in destination, at most 240000 samples. At exactly 48000 Hz
    // it returns at once and leaves destination as it was. A zero-length source (or a rate that is not a
    // positive number) gives a zero-length destination.
    static void convert(const juce::AudioBuffer<float>& source, int channels, double sourceRate,
                        juce::AudioBuffer<float>& destination);

    // How closely a finished render a follows the reference b (both stereo, at least 24000 samples, from
    // their onsets): 0.35 × the normalised correlation over the first 2880 samples + 0.65 × over 24000, in
    // one double-precision pass whose energies start at 1e-24, so silence gives 0.
    static double phase(const juce::AudioBuffer<float>& a, const juce::AudioBuffer<float>& b);

    // The zeroth-order modified Bessel function of the first kind, as the power series
    // sum over m = 0 ... 16 of (z²/4)^m / (m!)².
    static double besselI0(double z);
    // I0(5), the Kaiser window's normalisation.
    static constexpr double i0OfBeta = 27.239871823604449;
};
