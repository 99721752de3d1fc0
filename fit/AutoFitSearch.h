#pragma once
#include "analysis/MatchDistance.h"
#include "core/KitPartsSample.h"
#include "fit/AutoFit.h"
#include "fit/BandBalance.h"
#include "fit/FastDetailTrial.h"
#include "fit/Move.h"
#include "fit/PhaseFit.h"
#include "fit/TryTrial.h"
#include "fit/WriteSettings.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

class Rudo;

// The working state and the stages of one AutoFit::solve call: the set-up with its baseline, the global
// stages (retune, stretch, tuning refinement, kit effects), the layer stages (timing, gains, gain nodes,
// node groups, polarity rescue, flip check, the re-measurement with the match trim and the level check),
// the part-recipe search (AutoFitSearchRecipe.cpp), the detail-curve and release stages with their polish
// and the final stage. The opening stages are fixed lists of candidate settings handed to the trial
// evaluator, which keeps the better ones in the result's best record; the later ones judge most candidates
// by superposition and render only what they keep. Made per job on the fit thread; nothing of it outlives
// the job.
class AutoFitSearch
{
public:
    static constexpr int length = TryTrial::length;

    // isCurrent: whether the job is still current; published receives the trial count of every trial.
    AutoFitSearch(Rudo& worker, MatchDistance::Analyser& analyser, BandBalance& balance, const AutoFit::Job& job,
                  std::function<bool()> isCurrent, std::atomic<int>& published);

    // The whole search; empty when it gave up (job no longer current, exit asked, or a failed baseline).
    std::shared_ptr<AutoFit::Result> run();

    // x to 0.1 with halves away from zero.
    static float q(double x);
    // The first sample 0 ... 23998 whose larger magnitude of channels 0 and 1 reaches 0.02 of the peak of
    // the first 24000 samples over all channels (the peak is 0 for a buffer flagged clear); 23999 when none.
    static int onsetOf(const juce::AudioBuffer<float>& buffer);
    // A layer's first gain candidate from its suggested gain: at most +6 dB, to 0.1 dB.
    static float gainCandidate(float suggestion);
    // A gain node's step from its suggestion: the magnitude limited to 1.5 ... 8 dB, the sign kept (a zero
    // suggestion steps up).
    static float nodeStep(float suggestion);
    // Whether a kit's sustain (bodyValues interleaved floats) can give a release of tail samples to a
    // reference lengthMs long: its span past 500 ms (48 x (lengthMs - 500) samples) and the rate it is read
    // at from 250 ms on (at most 1). False for a reference of 500 ms or less, a sustain shorter than 24004 +
    // 2 min(tail, 12000) floats or a rate of 0 or less.
    static bool releaseSpan(size_t bodyValues, int tail, int lengthMs, double& span, double& rate);
    // The largest magnitude over the first samples of every channel; 0 for a buffer flagged clear.
    static float peakOf(const juce::AudioBuffer<float>& buffer, int samples);

    // A donor kit offered for one part, with the score and correlation it was ranked by.
    struct Pick
    {
        int kitIndex = 0;         // factory kit index from 0
        double score = 0.0;       // lower is closer
        double correlation = 0.0; // with the reference's part
    };

    // The donor kits offered for part (0 attack, 1 body, 2 sub): every kit of the parts cache but the
    // candidate whose recording of the part has some energy, scored by the shape of its energy and of its
    // differences over time against the reference's part and by their correlation; the eight closest, then
    // of the three best correlated those not yet in, then for the attack and the body the scored kits of the
    // first four rows of rows (the reference's candidates by attack or by body) not yet in. At most 15.
    static std::vector<Pick> pickDonors(const std::vector<KitParts::Sample>& cache, const KitParts::Sample& reference,
                                        int part, int candidate, const std::vector<ReferenceMatch::Candidate>& rows);

    // The sketch of a recipe without rendering: best with each donor's recorded part (gain times
    // outputFactor, inverted as set) mixed in place of the render's own part over 500 ms, blended back to
    // best over the last 96 samples, then shaped by the recipe's contour unless all its values are 0.
    static void sketch(juce::AudioBuffer<float>& trial, const juce::AudioBuffer<float>& best,
                       const KitParts::Sample& bestParts, const std::vector<KitParts::Sample>& cache,
                       const KitParts::Recipe& recipe, float outputFactor);

    // The level rule of the confirm trials, its tolerance fixed when the confirm phase begins: any level
    // without the level group; else, within 0.01 dB of the target at that moment, a level within 3e-5 dB of
    // current; otherwise a level nearer the target than the tolerance less 2e-4 dB.
    static bool levelAllows(double level, double tolerance, double current, double target, bool levelGroup);

    // Whether the tail of render beyond 500 ms (n samples in all), at gainDb, strays no further from the
    // reference's tail than silence does, over 20 ms blocks of both channels; true when n is 500 ms or less.
    static bool tailAllows(const juce::AudioBuffer<float>& render, int n, const ReferenceMatch::Result& reference,
                           double gainDb);

    // The level tolerance the confirm phase fixed as it began (|final level - target| then); -1 before.
    double confirmTolerance() const { return levelTolerance; }

    // The audition side of a finished fit from its fitted render (without the match trim): renderGain, the
    // peak times the match-trim gain; render, the clip from the onset at peak 1 with a 96-frame fade at its
    // end; pitchHz, its body pitch; displayEnvelope, the largest magnitude of 256 equal spans before the fade.
    static void finish(AutoFit::Result& result, const juce::AudioBuffer<float>& render);

    // The coordinate search's moves for the layer weights (seconds of sound per slot) and a job's mask.
    static std::vector<Move> moveList(const std::array<double, WriteSettings::slots>& weights, int mask);

    // One render of the coordinate search or the gradient stage, for tests: the round (the gradient's
    // outer step), the moves (-1: none) or the gradient's try, and the detail trim it rendered at.
    struct SearchRender
    {
        enum Kind
        {
            proposal, // a single move or a pair measured as proposed
            relevel,  // a proposal rendered at a new trim
            gradient, // a gradient candidate at its trim
            knee      // the soft-knee copy of the closing
        };
        Kind kind;
        int round;
        int first;
        int second;
        float trimDb;
        double stepSize = 0.0; // the gradient's step size a; its weights wC and wB
        double wC = 0.0, wB = 0.0;
    };
    std::vector<SearchRender>* renderLog = nullptr;

    // When set, every candidate handed to the trial evaluator is appended, as built (before the evaluator
    // rounds it). For tests and the benchmark.
    std::vector<AutoFit::Settings>* trialLog = nullptr;
    // When set, receives the stage name and the best distance after each stage. For the benchmark.
    std::function<void(const char* stage, const AutoFit::Result&)> afterStage;

private:
    struct GiveUp
    {
    };

    void check() const; // throws GiveUp when the job is no longer current
    void trial(const AutoFit::Settings& candidate);
    void stage(const char* name);

    // A group of the global stages: each value replaces one field of the best record at the group's start,
    // skipping values within 1e-4 of that start value.
    template <class Field>
    void group(Field field, std::initializer_list<float> values);

    void setUp();
    void globalStages();
    void refineTuning();
    void layerStages();
    void layerPass();
    void renderStems();
    // A copy of the current best with layer n's block replaced; skipped when best holds it already.
    void layerTrial(int n, const AutoFit::Settings::LayerEdit& block);
    void measureBest();

    // The part-recipe search: the sketch phase by superposition over the parts cache, checked by one real
    // render, then the confirm phase by real renders at the reference's length, verified at its end.
    void recipeStages();
    void sketchPhase();
    void sketchCheck();
    void confirmPhase();
    void recipeSetUp();
    // One sketch trial and one confirm trial of a recipe; each may replace the best recipe and distance.
    void quickRecipe(KitParts::Recipe recipe);
    void renderRecipe(KitParts::Recipe recipe);
    // renderRecipe of the best recipe with the working part's donor at pitch and stretch (rounded, limited).
    void tryPitchStretch(float pitch, float stretch);
    // A copy of the best recipe with part's donor replaced; skipped when another part's donor uses its kit.
    void quickDonor(int part, const KitParts::Recipe::Donor& donor);
    // Renders settings for samples at the reference's note into partsRender.
    void renderSettings(const AutoFit::Settings& settings, int samples);
    void countTrial();

    // The detail-curve stage, the tail check and the two polish passes.
    void detailStages();
    void applyDetail(const FitDetail::Values& values);
    // Measures the first 24000 samples of the full render into print and aligned.
    bool measureFull(double& distance);
    void polishPass(bool second);
    void releaseSearch();
    // Refines the release gains of values on the current render's tail; renders and keeps the refined
    // values when their tail holds up.
    void refineRelease(FitDetail::Values& values);
    double tailError(const juce::AudioBuffer<float>& render) const;
    // The tail beyond 500 ms compared block by block: for each 20 ms block from sample `length` up to n
    // (the last one shorter) and each channel, calls compare(R, S, m) with the reference's energy R (its
    // clip at its match gain, 0 past its end), the render's energy S (0 past its end or when it is cleared)
    // and the block's length m in samples.
    template <typename Compare>
    static void compareTail(const juce::AudioBuffer<float>& render, int n, const ReferenceMatch::Result& reference,
                            Compare&& compare);
    float peakOfFull(int samples) const;
    // Whether the detail stage ran past its base measurement (the coordinate search and the gradient
    // steps run only after it).
    bool detailRan() const { return fast != nullptr; }
    // The coordinate search over single moves and pairs (fit/AutoFitSearchMoves.cpp).
    void coordinateSearch();
    // The gradient steps of the detail curve with their closing checks (fit/AutoFitSearchGradient.cpp).
    void gradientStage();
    // Writes the best settings into the worker and fills the result's values, clip, gain, pitch and
    // display envelope (fit/AutoFitSearchFinal.cpp).
    void finalStage();
    // The resynthesis models of a fit with every group allowed.
    void resynthesis();
    // Keeps the outcome's model, its distance, correlation, level and render when it measures closer than
    // the best of the search.
    void keepModel(const PhaseFit::Outcome& outcome);

    Rudo& worker;
    MatchDistance::Analyser& analyser;
    BandBalance& balance;
    const AutoFit::Job& job;
    const ReferenceMatch::Result& reference;
    std::function<bool()> isCurrent;
    std::atomic<int>& published;

    std::shared_ptr<AutoFit::Result> result;
    AutoFit::Result* r = nullptr;
    std::array<double, WriteSettings::slots> layerEnergy {};
    double maxEnergy = 0.0;
    BandBalance::Map bandTarget {};
    std::unique_ptr<WriteSettings> writeSettings;
    std::unique_ptr<TryTrial> tryTrial;

    AutoFit::Settings globalBest;
    juce::AudioBuffer<float> globalRender;
    juce::AudioBuffer<float> stems;
    juce::AudioBuffer<float> scratch;
    juce::MidiBuffer midi;
    std::vector<std::pair<double, int>> ranked;
    int onset = 0;
    MatchDistance current; // the best render's fingerprint for the layer suggestions

    int n = length;                   // the full render length
    juce::AudioBuffer<float> full;    // the last render of applyDetail, n samples
    juce::AudioBuffer<float> aligned; // its first 500 ms from the onset
    MatchDistance print;
    std::unique_ptr<FastDetailTrial> fast;
    juce::AudioBuffer<float> tailTrial; // a release candidate's tail over the full render
    double detailStartDistance = 0.0, d0 = 0.0, c0 = 0.0, r0 = 0.0, tailBase = 0.0;

    // The part-recipe search's state.
    const std::vector<KitParts::Sample>* cache = nullptr;
    AutoFit::Settings partsStart, confirmStart;
    KitParts::Sample renderParts, referenceParts;
    juce::AudioBuffer<float> sketchTrial; // a sketch trial, 500 ms
    juce::AudioBuffer<float> partsRender; // a real render of the stage
    float outputFactor = 1.0f, trimFactor = 1.0f, peakLimit = 0.9715f;
    double corrStart = 0.0, levelStart = 0.0, bandStart = 0.0, bandSketchBest = 0.0, bandConfirm = 0.0;
    double levelTolerance = -1.0;
    bool levelOnTarget = false;
    int renderLength = length;
    int workingPart = 0; // the part whose donor tryPitchStretch changes
};

template <typename Compare>
void AutoFitSearch::compareTail(const juce::AudioBuffer<float>& render, int n, const ReferenceMatch::Result& reference,
                                Compare&& compare)
{
    const AttackPool::Clip& clip = *reference.referenceClip;
    const bool silent = render.hasBeenCleared();
    for (int from = length; from < n; from += 960)
    {
        const int to = std::min(n, from + 960);
        for (int c = 0; c < 2; ++c)
        {
            double R = 0.0, S = 0.0;
            for (int i = from; i < to; ++i)
            {
                const double x = i < clip.frames ? clip.samples[(size_t) (2 * i + c)] * reference.gain : 0.0;
                R += x * x;
                if (!silent && c < render.getNumChannels() && i < render.getNumSamples())
                {
                    const double y = render.getSample(c, i);
                    S += y * y;
                }
            }
            compare(R, S, (double) (to - from));
        }
    }
}
