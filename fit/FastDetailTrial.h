#pragma once
#include "analysis/MatchDistance.h"
#include "engine/FitDetail.h"
#include "fit/BandBalance.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <atomic>
#include <functional>

// Detail-curve trials without rendering. The base render (the fitted sound without a detail curve) is split
// once into the three bands of the engine's detail stage; a candidate curve is then the base plus each band
// weighted by the curve's gain change, trimmed (with the soft knee when it applies) and blended by its
// percent exactly as the engine's detail stage renders the same values, and measured against the reference.
// The curve stage (tryDetail) and the polish passes (polishDetail) keep the candidates that pass their
// rules. Made per job on the fit thread.
class FastDetailTrial
{
public:
    static constexpr int length = 24000;

    struct Reference
    {
        const MatchDistance& print;
        const juce::AudioBuffer<float>& trim;
    };

    FastDetailTrial(std::function<bool()> isCurrent, std::atomic<int>& published, int& trials, Reference reference,
                    MatchDistance::Analyser& analyser, BandBalance& balance, const BandBalance::Map& bandTarget);

    // Keeps the first 24000 samples of base as the dry render, splits them into low, mid and high (the
    // engine's one-pole low-passes at 135 Hz and 2.2 kHz) and gathers each band's energy per nearest node,
    // and the same of the reference's trim delayed by the base's onset.
    void split(const juce::AudioBuffer<float>& base);

    // out = dry + the bands weighted by the curve of values (the shaped render, before trim and percent).
    void shape(const FitDetail::Values& values, juce::AudioBuffer<float>& out) const;
    // What the engine's detail stage renders from the shaped render at a trim, knee and percent:
    // dry + p × (k(g × shaped) − dry), k the soft knee when knee is set, else the identity.
    void finish(const juce::AudioBuffer<float>& shaped, float trimDb, bool knee, float percent,
                juce::AudioBuffer<float>& out) const;

    // The soft knee: the identity up to 0.94, bent towards 0.988 above.
    static float knee(float y);
    // The first sample reaching 0.02 of the peak (23999 when none) and 10·log10(E/48000 + 1e-20) of the
    // energy of both channels from there to sample 23999.
    static int onsetOf(const juce::AudioBuffer<float>& b);
    static double levelOf(const juce::AudioBuffer<float>& b, int onset);
    static double levelOf(const juce::AudioBuffer<float>& b) { return levelOf(b, onsetOf(b)); }

    // The curve stage's trial against the thresholds of the stage (baseOnset, r0, c0, b0, target level,
    // level tolerance); accepted candidates replace best and bestDistance.
    void tryDetail(FitDetail::Values candidate);
    // One polish trial against the pass's thresholds (currentLevel, targetDb, refinement, bestCorrelation,
    // bestBand); accepted candidates replace best and bestDistance.
    void polishDetail(FitDetail::Values candidate);

    juce::AudioBuffer<float> dry { 2, length };
    juce::AudioBuffer<float> bands { 6, length }; // low L, low R, mid L, mid R, high L, high R
    double renderEnergy[3][FitDetail::nodeCount] {};
    double referenceEnergy[3][FitDetail::nodeCount] {};

    // Curve stage thresholds.
    int baseOnset = 0;
    double r0 = 0.0, c0 = 0.0, b0 = 0.0;
    double targetLevel = 0.0;    // T
    double levelTolerance = 0.0; // |r0 - targetDb|
    double targetDb = 0.0;

    // Polish pass thresholds.
    double currentLevel = 0.0;
    bool refinement = false;
    double bestCorrelation = 0.0;
    double bestBand = 0.0;

    FitDetail::Values best;
    double bestDistance = 0.0;

    juce::AudioBuffer<float> shaped { 2, length };
    juce::AudioBuffer<float> out { 2, length };
    juce::AudioBuffer<float> trimmed { 2, length };
    MatchDistance print;

private:
    bool count();
    bool measure(double& d); // out into print and trimmed; false when it fails

    std::function<bool()> isCurrent;
    std::atomic<int>& published;
    int& trials;
    Reference reference;
    MatchDistance::Analyser& analyser;
    BandBalance& balance;
    const BandBalance::Map& bandTarget;
};
