#pragma once
#include <juce_audio_basics/juce_audio_basics.h>

#include <array>
#include <vector>

// How the energy of a 500 ms stereo render at 48 kHz spreads over time and frequency: 20 slots of 25 ms by
// 10 octave bands, scaled to unit length, so that two renders can be compared by the shape of their
// spectrum over time whatever their level. One workspace per thread: extract writes its blocks.
class BandBalance
{
public:
    static constexpr int window = 1200;           // samples per slot (25 ms)
    static constexpr int slots = 20;              // slots per channel: 24000 samples
    static constexpr int rows = 2 * slots;        // both channels' slots, channel 0 first
    static constexpr int bins = 601;              // DFT bins 0 ... 600, 40 Hz apart at 48 kHz
    static constexpr int columns = 2 * bins;      // re, im of every bin
    static constexpr int bands = 10;              // octave bands
    static constexpr int values = slots * bands;  // value index = 10 · slot + band
    static constexpr int length = slots * window; // samples read from each channel

    using Map = std::array<double, values>;

    // Allocates and zeroes the blocks and builds the windowed DFT matrix (about 5.8 MB).
    BandBalance();

    // The map of the first 24000 samples of channels 0 and 1 (the buffer needs two channels and at least
    // 24000 samples). The 40 spectra it computed stay in the workspace (spectra()).
    Map extract(const juce::AudioBuffer<float>& buffer);

    // sqrt(0.5 · Σ (target[v] − map[v])²) against the map of buffer: 0 for the same shape, at most 1.
    double distance(const Map& target, const juce::AudioBuffer<float>& buffer);
    // The same between two maps.
    static double distance(const Map& a, const Map& b);

    // The octave band of DFT bin k (0 ... 600).
    static int band(int bin);

    // Row-major 1200 × 1202 DFT matrix: column 2k is w(i)·cos(2π·k·i/1200), column 2k+1 w(i)·sin(...),
    // w the symmetric 1200-point Hann window.
    const float* matrix() const { return dft.data(); }
    // Row-major 40 × 1202 spectra of the last extract: rows 0-19 the slots of channel 0, 20-39 channel 1.
    const float* spectra() const { return output.data(); }

private:
    std::vector<float> dft;
    std::vector<float> input;
    std::vector<float> output;
};
