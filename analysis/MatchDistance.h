#pragma once
#include "platform/Fft.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <array>
#include <memory>
#include <vector>

// The comparable fingerprint of one kick: the first 500 ms from its onset (24000 samples at 48 kHz) as a
// loudness envelope of 50 blocks of 10 ms and three magnitude spectrograms of 512, 2048 and 8192-point
// windows, each vector scaled to unit length, so that only the shape counts, not the level.
//
// A default fingerprint has every vector empty: it cannot be compared and is at distance 1 from anything.
struct MatchDistance
{
    static constexpr int length = 24000;    // samples measured from the onset
    static constexpr int blockLength = 480; // one envelope block, 10 ms
    static constexpr int envelopeSize = 50;
    static constexpr int spectrumCount = 3;
    static constexpr int largestLog2 = 13;

    // Window length, hop, bins per frame, frames and values of spectrogram s (0, 1, 2).
    static constexpr int windowLength(int s) { return 512 << (2 * s); }
    static constexpr int hop(int s) { return windowLength(s) / 4; }
    static constexpr int bins(int s) { return windowLength(s) / 2 + 1; }
    static constexpr int frames(int s) { return length / hop(s) + 1; }
    static constexpr int spectrumSize(int s) { return bins(s) * frames(s); }

    std::vector<float> envelope;                           // 50 values after a measurement
    std::array<std::vector<float>, spectrumCount> spectra; // frame-major: frame f, bin k at f·bins + k

    // 0 for two measurements of the same sound, up to 1; exactly 1 when either side is unmeasured (or its
    // vectors do not have a measurement's sizes). Pure: reads only, allocates nothing.
    double distance(const MatchDistance& other) const;

    // The measuring workspace of one thread: the FFT set-up, the windows and the work arrays, made once, so
    // that a measurement allocates nothing but a fingerprint's own vectors the first time it fills them.
    // Never shared between threads.
    class Analyser
    {
    public:
        Analyser();
        ~Analyser();
        Analyser(const Analyser&) = delete;
        Analyser& operator=(const Analyser&) = delete;

        // Fills out with the fingerprint of the 24000 samples from the onset of input (the first sample
        // where channel 0 or 1 reaches 0.02 of the peak). When trimmed is given it receives those samples
        // of channels 0 and 1, zero-padded to 2 x 24000. False, with out and trimmed untouched, when there
        // is no FFT set-up, the input has fewer than 2 channels or is flagged as cleared, holds a sample
        // that is not finite, peaks below 1e-6, or channels 0 and 1 never reach the onset threshold.
        bool measure(const juce::AudioBuffer<float>& input, MatchDistance& out,
                     juce::AudioBuffer<float>* trimmed = nullptr);

        // Radix-2 transforms up to 2^13 points; null when it could not be made.
        std::unique_ptr<Fft> setup;
        // Symmetric Hann windows of 512, 2048 and 8192 points.
        std::array<std::vector<float>, spectrumCount> windows;
        // The split-complex work area of 2 x 8192 floats. For an N-point transform the real parts are
        // work[0, N) and the imaginary parts follow at work[N, 2N) (the layout the FFT set-up works on).
        std::vector<float> work;
        // 4097 floats: one frame's squared magnitudes of the second channel, or per-bin weights.
        std::vector<float> scratch;
        // e^(-2πi·k/8192) for k = 0 ... 4095 as cosine, sine pairs: the last radix-2 stage of the
        // 8192-point transform, which runs as two 4096-point transforms (faster on this FFT).
        std::vector<float> twiddles;

    private:
        void spectrogram(int s, const float* const* channels, int n, std::vector<float>& out);
        void largestFrame(const float* const* channels, int offset, int first, int last, float* row);
    };
};
