#pragma once
#include <juce_audio_basics/juce_audio_basics.h>

#include <cstdint>
#include <utility>
#include <vector>

// Stateless measures of the fit search that compare renders, and single layers, with the reference: shape
// correlation, RMS level, the best lag and polarity of one layer, a level suggestion for one layer and the
// match trim. They read channels 0 and 1 of 48 kHz stereo buffers (500 ms = 24000 samples), change nothing
// and allocate nothing, so any thread may call them.
namespace LayerFit
{
constexpr int length = 24000; // samples of the search's 500 ms buffers
constexpr int attack = 2880;  // samples of the first 60 ms
constexpr int maxLag = 96;    // samples either way (2 ms)
constexpr int envelopeBins = 50;

// One layer's suggested overall gain and gain-curve nodes, and the share of its energy per node.
struct Suggestion
{
    float gainDb = 0.0f;
    float nodes[8] {};   // dB at the times of LayerAmp::ms
    float weights[8] {}; // 0 ... 1, summing to 1 for a layer with energy
};

// The normalised stereo correlation of a and b over their first n samples: the dot products of channels
// 0 and 1 over the square root of (b's energy × a's energy + 1e-22). Each per-channel sum is a float sum,
// the channels are added in double. Both buffers need two channels and n samples.
double correlationOver(const juce::AudioBuffer<float>& a, const juce::AudioBuffer<float>& b, int n);

// Shape correlation: 0.65 × correlationOver the whole 500 ms + 0.35 × over the first 60 ms.
double correlation(const juce::AudioBuffer<float>& a, const juce::AudioBuffer<float>& b);

// RMS level in dB of channels 0 and 1 over the whole buffer: 10·log10(mean square + 1e-20); -200 for silence.
double rmsDB(const juce::AudioBuffer<float>& buffer);

// The lag (µs, -2000 ... 2000) and polarity that line the layer stem in channels channel and channel + 1 of
// stems up with target, the target's sample 0 standing at stem sample offset. A stem whose content sits D
// samples later than the target yields -D samples. Lags whose overlap is empty score 0.
std::pair<std::int32_t, bool> lag(const juce::AudioBuffer<float>& stems, int channel,
                                  const juce::AudioBuffer<float>& target, int offset);

// The gain and node changes that bring the layer stem (channels channel and channel + 1, from stem sample
// onset on) toward the reference: each 10 ms block's loudness difference between the target's and the
// current render's envelope (fifty 10 ms values each), weighted by the stem's energy in the block. An
// envelope with fewer than fifty values gives no suggestion (all zero).
Suggestion suggest(const juce::AudioBuffer<float>& stems, int channel, int onset,
                   const std::vector<float>& targetEnvelope, const std::vector<float>& currentEnvelope);

// The trim in dB (-18 ... 9, steps of 0.001) that moves a render at level current toward target without
// pushing its peak (linear) above -0.25 dBFS; 0 when the trim is below 0.0009 dB or brings the level no
// closer.
float matchTrim(double target, double current, float peak);
}
