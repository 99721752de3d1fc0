#pragma once
#include "platform/Fft.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <array>

// Matching a reference kick against the factory kits: onset alignment, the compact profile of an aligned
// 500 ms kick and the attack and body scores of a kit against a reference.
class ReferenceMatch
{
public:
    static constexpr int length = 24000; // 500 ms at 48 kHz

    // The compact description of one aligned 500 ms kick at 48 kHz. A default profile has peak 1 and every
    // other value 0.
    struct Profile
    {
        float peak = 1.0f;                       // level before alignment, stored by the caller
        std::array<double, 25> energyShares {};  // 20 ms blocks: √(block energy / total energy)
        std::array<double, 11> attackBands {};   // band balance of the first 2048 samples
        std::array<double, 11> bodyBands {};     // band balance of samples 2048 ... 23999
        double pitch = 0.0;                      // body pitch, Hz; 0 = none
        double confidence = 0.0;                 // its confidence
        std::array<float, 256> peakEnvelope {};  // max(|L|, |R|) over 93.75-sample bins
        std::array<float, 220> bandTime {};      // 10 segments x 22 bands, power^0.34, unit length
        std::array<float, 50> envelope {};       // root-sum-square of 480-sample blocks, unit length
        std::array<float, 720> attackWave {};    // (L + R)/2 of the first 15 ms
        std::array<float, 1800> bodyWave {};     // (L + R)/2 from 50 to 500 ms, averaged down to 4 kHz
    };

    // One kit's scores against a reference; lower is closer.
    struct Candidate
    {
        int kit = 0;        // factory kit index from 0
        double sound = 0.0; // fingerprint distance of the kit render to the reference
        double attack = 0.0;
        double body = 0.0;
    };

    // Cuts buffer (at least 2 channels; channels 0 and 1 are read) to start up to 12 samples before its
    // onset (the first sample at 0.018 of the peak), scales it to a peak of 1 and leaves exactly two
    // channels of minimumLength samples, or, when lengthMs is given, of max(minimumLength, 48 x the
    // length it writes there: the sound's length in ms plus 4, 20 ... 5000). False, with the buffer
    // untouched, when it has no samples or fewer than 2 channels, holds a sample in channel 0 or 1 that is
    // not finite, or peaks below 1e-6.
    static bool align(juce::AudioBuffer<float>& buffer, int* lengthMs, int minimumLength);

    // The profile of an aligned buffer of at least 2 channels and 24000 samples; fft must transform 2^12
    // points. Leaves peak at 1. A buffer too small for it gives the default profile.
    static Profile analyse(const juce::AudioBuffer<float>& buffer, const Fft* fft);

    // Fills the profile's bandTime and envelope from the buffer (called by analyse).
    static void envelope(Profile& profile, const juce::AudioBuffer<float>& buffer, const Fft* fft);

    // The scores of a candidate profile against the reference profile; sound is passed through.
    static Candidate compare(int kit, const Profile& reference, const Profile& candidate, double sound);

    // The largest normalised cross-correlation magnitude of two waveforms over lags -maxLag ... maxLag, in
    // [0, 1]; 0 when either is (nearly) silent. Polarity does not count.
    static double similarity(const std::array<float, 720>& a, const std::array<float, 720>& b, int maxLag);
    static double similarity(const std::array<float, 1800>& a, const std::array<float, 1800>& b, int maxLag);
};
