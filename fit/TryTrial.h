#pragma once
#include "analysis/MatchDistance.h"
#include "fit/AutoFit.h"
#include "fit/BandBalance.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <atomic>
#include <functional>

class Rudo;
class WriteSettings;

// The acceptance core of the fit search. Every candidate settings record goes through one call: it is
// quantised, written into the worker processor, rendered for 500 ms and measured against the reference;
// it becomes the result's best record when it passes the rule the search has switched on, and every
// measured trial is counted. The first measured trial of a job is the baseline and is always accepted.
// Made once per job; runs on the fit thread only.
class TryTrial
{
public:
    static constexpr int length = 24000; // one trial's render: 500 ms at 48 kHz

    // The reference as the trial sees it: the note it was matched at, its fingerprint and its 24000
    // samples from the onset.
    struct Reference
    {
        int note;
        const MatchDistance& print;
        const juce::AudioBuffer<float>& trim;
    };

    // isCurrent answers whether the job is still current (its serial unchanged and no exit requested);
    // published receives the trial count after every counted trial.
    TryTrial(std::function<bool()> isCurrent, std::atomic<int>& published, const WriteSettings& writeSettings,
             Rudo& worker, Reference reference, MatchDistance::Analyser& analyser, BandBalance& balance,
             const BandBalance::Map& bandTarget, AutoFit::Result& result);

    // One trial of the candidate.
    void operator()(AutoFit::Settings candidate);

    // semitones to 0.1 within -12 ... 12 and stretch to 0.001 within 0.55 ... 1.85, halves away from zero,
    // in single precision.
    static void quantise(AutoFit::Settings& settings);

    // The time in 10 ms bins at which a fingerprint's loudness envelope has gathered 80 % of its energy
    // (50 when it never does or is empty).
    static double t80(const MatchDistance& print);

    // State the search reads and sets between its stages.
    juce::AudioBuffer<float> trialRender { 2, length };
    juce::MidiBuffer midi;
    MatchDistance trialPrint;                         // fingerprint of the last measured trial
    juce::AudioBuffer<float> trialTrim { 2, length }; // its 24000 samples from the onset
    juce::AudioBuffer<float> bestRender;              // the render of the best trial
    double bandBase = 0.0;                            // band distance of the baseline
    float stretchEstimate = 1.0f;                     // t80(reference) / t80(baseline)
    bool guarded = false;                             // the guarded rule in place of the plain rule
    bool polarityTrials = false;                      // lets distance ties that raise the correlation through
    double bandBest = 0.0;                            // band distance of the best render as the search last measured it
    bool levelGuard = false; // the guarded rule also keeps the level from moving away from the target

private:
    void accept(const AutoFit::Settings& settings, double d);

    std::function<bool()> isCurrent;
    std::atomic<int>& published;
    const WriteSettings& writeSettings;
    Rudo& worker;
    Reference reference;
    MatchDistance::Analyser& analyser;
    BandBalance& balance;
    const BandBalance::Map& bandTarget;
    AutoFit::Result& result;
};
