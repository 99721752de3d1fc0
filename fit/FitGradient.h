#pragma once
#include "analysis/MatchDistance.h"
#include "engine/FitDetail.h"
#include "fit/BandBalance.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <array>
#include <vector>

// The sensitivities of one render of the fitted sound in the space of the detail curve: for each of the
// 72 detail nodes (three bands of 24, band-major like FitDetail::Values), how far raising that node would
// lower the fingerprint distance, raise the reference correlation and lower the band-balance distance.
// measure takes the derivative of each measure with respect to every sample of the onset-aligned 500 ms
// render; project folds those onto the nodes through the render's band stems and the curve's smoothstep
// interpolation. One per search, on the fit thread; it allocates only when made.
class FitGradient
{
public:
    static constexpr int length = 24000;
    static constexpr int nodes = 3 * FitDetail::nodeCount;

    FitGradient();

    // render: the onset-aligned render (2 channels, 24000 samples); reference: the reference's trim;
    // renderPrint and referencePrint their fingerprints; targetMap the reference's band-time map. Uses the
    // analyser's FFT set-up, windows and work area and the balance's DFT matrix and spectra.
    void measure(const juce::AudioBuffer<float>& render, const juce::AudioBuffer<float>& reference,
                 MatchDistance::Analyser& analyser, const MatchDistance& renderPrint,
                 const MatchDistance& referencePrint, BandBalance& balance, const BandBalance::Map& targetMap);

    // bands: the render split into low, mid and high before the curve (six channels: low L, low R, mid L,
    // mid R, high L, high R; at least 24000 samples); start: the render's onset, where the aligned render
    // began; values: the detail values the render was made with.
    void project(const juce::AudioBuffer<float>& bands, int start, const FitDetail::Values& values);

    juce::AudioBuffer<float> distanceSlope { 2, length };
    juce::AudioBuffer<float> correlationSlope { 2, length };
    juce::AudioBuffer<float> bandSlope { 2, length };
    std::array<double, nodes> distanceNodes {};
    std::array<double, nodes> correlationNodes {};
    std::array<double, nodes> bandNodes {};
    std::array<double, nodes> nodeEnergy {};

private:
    void envelopeTerm(const juce::AudioBuffer<float>& render, const MatchDistance& u, const MatchDistance& rho);
    void spectrogramTerm(int s, const juce::AudioBuffer<float>& render, MatchDistance::Analyser& analyser,
                         const MatchDistance& u, const MatchDistance& rho);
    void correlationTerm(const juce::AudioBuffer<float>& render, const juce::AudioBuffer<float>& reference);
    void bandTerm(const juce::AudioBuffer<float>& render, BandBalance& balance, const BandBalance::Map& target);

    std::vector<float> weighted; // 40 × 1202 weighted spectra
    std::vector<float> product;  // 40 × 1200
};
