#pragma once
#include "analysis/MatchDistance.h"
#include "analysis/ReferenceMatch.h"
#include "core/AttackPool.h"
#include "core/PhaseModel.h"
#include "engine/FitDetail.h"
#include "engine/KitParts.h"
#include "fit/BandBalance.h"

#include <juce_core/juce_core.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <vector>

class Rudo;

// The Auto Fit worker: the thread "Zozo Auto Fit", owned by the editor's main screen, that searches the
// settings of one factory kit so that its hit comes as close as it can to a reference WAV. The editor hands
// it one job at a time; the thread runs the search on a processor instance of its own and publishes one
// immutable result into done, from which the editor's timer collects it.
//
// Hand-off: request and cancel store under lock and step serial; the thread takes the job under lock, works
// without it and publishes under lock only while serial still equals its copy, so a job superseded at any
// moment is never published. The editor reads trials without the lock and swaps done out under lock.
class AutoFit : public juce::Thread
{
public:
    static constexpr int allGroups = 0x1ff;

    // Option groups of a job's mask: the parts of the sound the fit may change.
    enum Group
    {
        pitchGroup = 0x001,   // retune sustained layers
        stretchGroup = 0x002, // time-stretch sustained layers
        effectsGroup = 0x004, // "Kit FX", "Tone", "Heat" and Drive Lab slot 1
        phaseGroup = 0x008,   // layer polarity and offsets
        levelGroup = 0x010,   // layer gains and the match trim
        nodesGroup = 0x020,   // the eight gain nodes of each layer
        attackGroup = 0x040,  // a donor kit for the attack part
        bodyGroup = 0x080,    // a donor kit for the body part
        subGroup = 0x100      // a donor kit for the sub part
    };

    // Everything one trial of the search may change, as plain values. The default changes nothing: every
    // value equals the default of the parameter it drives (recipe.endMs and detail.percent reach their
    // parameters only while the recipe is active or the detail curve is on).
    struct Settings
    {
        struct LayerEdit
        {
            float gainDb = 0.0f;       // "L<n> Gain dB"
            std::int32_t offsetUs = 0; // "L<n> Shift ms" + "L<n> Fine us"
            std::int8_t invert = 0;    // "L<n> Phase"
            float nodes[8] {};         // "L<n> Amp <t> ms", dB
        };

        LayerEdit layers[12];
        KitParts::Recipe recipe;
        FitDetail::Values detail;
        float matchTrimDb = 0.0f;
        float semitones = 0.0f; // retune of the tuned layers
        float stretch = 1.0f;   // time stretch of the tuned layers
        float kitFx = 1.0f;
        float tone = 0.0f;
        float heat = 0.0f;
        std::int32_t driveShape = 0; // Drive Lab slot 1
        std::int32_t driveBand = 0;
        float drive = 9.0f;
        float driveMix = 0.0f; // percent; 0 leaves the slot off

        // The number of layers these settings change within one option group: phaseGroup counts offsets
        // and flips, levelGroup gains (a NaN counts as changed, -0 does not), any other key gain nodes
        // beyond 0.01 dB.
        int count(int key) const;
    };
    static_assert(std::is_trivially_copyable_v<Settings>, "settings are copied whole");

    // One fit request.
    struct Job
    {
        std::shared_ptr<const ReferenceMatch::Result> reference; // the analysed reference, shared read-only
        int candidate = 0;                                       // factory kit index from 0
        int mask = allGroups;                                    // option groups the fit may change
        float level = -9.0f;                                     // "Output" in dB when the fit was requested
    };

    // The outcome of one fit, made once per job and never changed after it is published.
    struct Result
    {
        int candidate = 0;
        int mask = 0;
        int trials = 0;             // trials evaluated
        int moves = 0;              // accepted proposals of the coordinate search
        int steps = 0;              // accepted gradient steps still standing
        double startDistance = 0.0; // the unchanged kit
        double bestDistance = 0.0;
        double layerDistance = 0.0;
        double partsDistance = 0.0;
        double detailStartDistance = 0.0;
        double releaseDistance = 0.0;
        double polishStartDistance = 0.0;
        double polishDistance = 0.0;
        double movesDistance = 0.0;
        double globalDistance = 0.0;
        double baseCorrelation = 0.0;
        double bestCorrelation = 0.0;
        double targetDb = 0.0; // RMS level of the reference's 500 ms
        double startRmsDb = 0.0;
        double finalRmsDb = 0.0;
        Settings best;
        std::shared_ptr<PhaseModel> model;
        std::vector<float> values; // every parameter, normalised; empty when the fit produced nothing
        AttackPool::Clip render;   // the fitted render at peak 1, for audition
        float renderGain = 1.0f;   // playback gain that restores the fitted level of render
        std::array<float, 256> displayEnvelope {};
        double pitchHz = 0.0; // body pitch of the fitted render; 0 or less: none
    };

    AutoFit();
    // Stops the thread for good: a running search gives up at its next check.
    ~AutoFit() override;

    // Replaces the pending job (dropping a result not yet collected) and wakes the worker, starting its
    // thread at low priority on the first request. Message thread.
    void request(std::shared_ptr<const ReferenceMatch::Result> reference, int candidate, int mask, float level);
    // Abandons the running job and forgets the pending one; the thread stays alive and idle. Message thread.
    void cancel();

    // The thread body: one private worker processor at 48 kHz with 24000-sample blocks, one analyser and one
    // band balance serve every job.
    void run() override;

    // The whole search of one job on the worker processor; empty when it gave up (serial changed, exit
    // requested, or the baseline trial failed).
    std::shared_ptr<Result> solve(Rudo& worker, MatchDistance::Analyser& analyser, BandBalance& balance, const Job& job,
                                  int jobSerial);

    // True while jobSerial is the current serial and the thread has not been asked to exit.
    bool isCurrent(int jobSerial) const;

    juce::CriticalSection lock;         // guards job and done
    std::atomic<int> serial { 0 };      // stepped by every request, every cancel and the destructor
    std::atomic<int> trials { 0 };      // trials of the current job, for the editor's progress text
    Job job;                            // the pending job
    std::shared_ptr<const Result> done; // the published result; the editor swaps it out under lock

    JUCE_DECLARE_NON_COPYABLE(AutoFit)
};
