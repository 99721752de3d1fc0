#pragma once
#include <juce_audio_basics/juce_audio_basics.h>

// The pitch of a kick's body from a 500 ms render at 48 kHz: the louder channel of a pair, low-passed and
// decimated to 3 kHz, measured in sixteen 100 ms windows (from 20 ms, every 25 ms) with a normalised
// square-difference function; the windows are weighted by clarity and loudness, clustered within 0.65
// semitone, and the weighted mean of the strongest cluster is the pitch when the confidence is high enough.
// Works on stack arrays and allocates nothing.
struct BodyPitch
{
    static constexpr int windowCount = 16;
    static constexpr int windowLength = 300; // decimated points, 100 ms at 3 kHz

    struct Window
    {
        double frequency = 0.0; // Hz; 0 when the window has no clear period
        double clarity = 0.0;   // the NSDF peak, at most 1
        double energy = 0.0;    // sum of squares of the mean-removed window; 0 without a clear period
    };

    Window windows[windowCount] {};
    double pitch = 0.0;      // Hz; 0 when no reliable pitch
    double confidence = 0.0; // 0 ... 1

    // Reads samples 0 ... 23999 of channels channel and channel + 1 (the caller guarantees them) and fills
    // this record.
    void analyse(const juce::AudioBuffer<float>& buffer, int channel);

    // One window of 300 points at 3 kHz.
    static Window measure(const float* window);
};
