#pragma once
#include "analysis/MatchDistance.h"
#include "analysis/ReferenceMatch.h"
#include "core/PhaseModel.h"
#include "fit/BandBalance.h"
#include "platform/Fft.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <functional>
#include <memory>
#include <vector>

class Rudo;

// The first resynthesis stage at the end of a full fit: models what the fitted kit still misses as a
// partial-frame PhaseModel (frames along the hit, each with a level and up to twelve partials), plays each
// trial model through the worker processor's phase voice and keeps the one that measures best against the
// reference. Runs on the fit thread only, on the thread's own processor at 48 kHz; all positions are
// samples at 48 kHz.
//
// One object per fit: the 16384-point FFT set-up and the scratch buffers are made once by the constructor;
// analyse allocates nothing.
class PhaseFit
{
public:
    static constexpr int maxLog2 = 14;
    static constexpr int maxSize = 1 << maxLog2;
    static constexpr int length500 = 24000;      // the measured stretch: 500 ms at 48 kHz
    static constexpr int longest = 240000;       // the longest model: 5 s
    static constexpr int attackEnd = 2880;       // 60 ms
    static constexpr int clickEnd = 480;         // 10 ms
    static constexpr int bodyStart = 7200;       // 150 ms
    static constexpr float clipPeak = 0.999999f; // a render reaching this clips

    // Thirteen measures of one render against the reference. The render is the trial's 24000 samples from
    // its own onset (as the analyser trims them), the target the reference stretch; the tail measures
    // compare the untrimmed render with the target from sample 24000 to the render length.
    struct Measure
    {
        double distance = 0.0;          // fingerprint distance from the target's fingerprint
        double band = 0.0;              // band balance distance from the target's map
        double correlation = 0.0;       // 0.35 × over 0 .. 2879 + 0.65 × over 0 .. 23999
        double attackCorrelation = 0.0; // over 0 .. 2879
        double clickCorrelation = 0.0;  // over 0 .. 479
        double bodyCorrelation = 0.0;   // over 7200 .. 23999
        double tailCorrelation = 0.0;   // untrimmed render against the target from 24000 on
        double levelError = 0.0;        // |level − target level| in dB
        double attackError = 0.0;       // squared difference over 0 .. 2879
        double bodyError = 0.0;         // squared difference over 7200 .. 23999
        double attackEnvelope = 0.0;    // block-energy envelope difference, 96-sample blocks of the attack
        double bodyEnvelope = 0.0;      // 480-sample blocks of the body
        double tailEnvelope = 0.0;      // 960-sample blocks of the tail, each channel apart

        // 1.7·distance + 0.52·band − 0.4·correlation − 0.16·attack − 0.1·click − 0.21·body − 0.09·tail
        // correlations + 0.09·(the three envelopes). Lower is better.
        double score() const;
    };

    // What the phase fit hands to the spectral fit and back to the search. Moves transfer the model and the
    // render; it is never copied.
    struct Outcome
    {
        std::shared_ptr<PhaseModel> model; // the accepted model; empty when none was accepted
        Measure base;                      // the kit render without a model
        Measure best;                      // the accepted render (base while nothing was accepted)
        juce::AudioBuffer<float> render;   // the accepted render, the model's length; empty while none
        int trials = 0;                    // trial renders made

        Outcome() = default;
        Outcome(Outcome&&) noexcept = default;
        Outcome& operator=(Outcome&&) noexcept = default;
        Outcome(const Outcome&) = delete;
        Outcome& operator=(const Outcome&) = delete;
    };

    // The reference as every measure sees it: the 500 ms stretch (24000 samples), the target of the model's
    // length, and what is measured of the stretch once.
    struct Targets
    {
        int length = length500;
        juce::AudioBuffer<float> stretch; // the reference's 500 ms from its onset, times its gain
        juce::AudioBuffer<float> target;  // length samples: what the render should be
        double targetDb = 0.0;            // level of the stretch
        BandBalance::Map bands {};        // band map of the stretch
        MatchDistance print;              // fingerprint of the stretch
    };

    // The per-fit working set of a measurement: the render's fingerprint and trimmed 500 ms.
    struct Scratch
    {
        MatchDistance print;
        juce::AudioBuffer<float> trimmed { 2, length500 };
    };

    PhaseFit();
    ~PhaseFit();
    PhaseFit(const PhaseFit&) = delete;
    PhaseFit& operator=(const PhaseFit&) = delete;

    bool ready() const { return fft != nullptr; }

    // Fills the partials of every frame of model from target − inputGain × render (both stereo, at least
    // modelEnd samples). Positions, levels and the shaping values are inputs and stay as they are.
    void analyse(PhaseModel& model, const juce::AudioBuffer<float>& render, const juce::AudioBuffer<float>& target);

    // Searches a partial-frame model for the fitted sound on kick, the fit thread's processor with the fitted
    // settings written. isCurrent answers whether the job is still current; it is asked before every render
    // and every analysis, and a job that stopped being current gets an empty outcome at once.
    template <class IsCurrent>
    Outcome refine(Rudo& kick, const ReferenceMatch::Result& reference, MatchDistance::Analyser& analyser,
                   BandBalance& bands, IsCurrent isCurrent)
    {
        return refineWith(kick, reference, analyser, bands, std::function<bool()>(std::move(isCurrent)));
    }

    // The frame positions of a fresh model: the sparse or the dense grid, then the tail up to length.
    static std::vector<int> grid(bool dense, int length);

    // The pooled normalised correlation of channels 0 and 1 of a and b over samples from .. to − 1, energies
    // starting at 1e-20; 0 when either energy is below 1e-12.
    static double correlation(const juce::AudioBuffer<float>& a, const juce::AudioBuffer<float>& b, int from, int to);
    // The largest magnitude of channels 0 and 1 over the first samples (0 for a buffer flagged clear).
    static float peakOf(const juce::AudioBuffer<float>& render, int samples);
    // 10·log10(mean square of channels 0 and 1 over n samples + 1e-20).
    static double levelDb(const juce::AudioBuffer<float>& buffer, int n);
    // The phase voice's fit level for an "Output" of outputDb: the gain of Output + 9 dB, 0 at -100 dB or below.
    static float fitLevelFor(float outputDb);

    // The reference stretch (the guard copy when it holds 24000 samples, else the trim) times the gain.
    static juce::AudioBuffer<float> stretchOf(const ReferenceMatch::Result& reference);
    // Fills the level, band map and fingerprint of targets.stretch; false when the fingerprint fails.
    static bool measureTargets(Targets& targets, MatchDistance::Analyser& analyser, BandBalance& bands);

    // Measures render (at least targets.length samples) into m; scratch receives its fingerprint and trimmed
    // 500 ms. False when the analyser cannot measure the render's first 24000 samples.
    static bool measure(const Targets& targets, const juce::AudioBuffer<float>& render,
                        MatchDistance::Analyser& analyser, BandBalance& bands, Scratch& scratch, Measure& m);

    // Renders one hit of note on kick into out (its whole length), the phase voice playing model (none when
    // null) in place of "Fit phase model".
    static void renderHit(Rudo& kick, int note, const PhaseModel* model, juce::AudioBuffer<float>& out);
    // The renders renderHit has made on the calling thread (for tests of when the fitters stop).
    static int& renderCount();

    // Scratch of analyse, as the fitter's own buffers (each zeroed at construction).
    std::vector<float> work;  // the FFT block: real parts then imaginary parts of the current size
    std::vector<float> real;  // the fitted partial's cosine wave over the span
    std::vector<float> imag;  // the fitted partial's sine wave over the span
    std::vector<float> power; // summed power of both channels, bins 0 .. N/2
    std::vector<float> window;
    std::vector<float> residualLeft, residualRight;

private:
    Outcome refineWith(Rudo& kick, const ReferenceMatch::Result& reference, MatchDistance::Analyser& analyser,
                       BandBalance& bands, const std::function<bool()>& isCurrent);
    void analyseFrame(PhaseModel& model, size_t k, const juce::AudioBuffer<float>& render,
                      const juce::AudioBuffer<float>& target);

    std::unique_ptr<Fft> fft;
};
