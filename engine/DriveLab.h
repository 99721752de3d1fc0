#pragma once
#include "core/Param.h"

#include <emmintrin.h>

#include <atomic>
#include <cstdint>

// The four-slot saturation rack "Drive Lab": seven rack settings and four slots of twenty parameters.
struct DriveLab
{
    static constexpr int slotCount = 4;
    static constexpr int pointCount = 9;

    struct Slot
    {
        ParamRef on;
        ParamRef shape;
        ParamRef lane;
        ParamRef band;
        ParamRef drive;
        ParamRef pre;
        ParamRef post;
        ParamRef bias;
        ParamRef feedback;
        ParamRef mix;
        ParamRef level;
        ParamRef point[pointCount];

        static constexpr int valueCount = 11 + pointCount; // the twenty parameters
        // Calls f on each of the twenty in the order above.
        template <typename F>
        void each(F&& f) const
        {
            for (ParamRef p : { on, shape, lane, band, drive, pre, post, bias, feedback, mix, level })
                f(p);
            for (ParamRef p : point)
                f(p);
        }
    };

    // One active slot of the current hit, snapshot at the note-on.
    struct Stage
    {
        // Low split, high split, pre-emphasis, de-emphasis, feedback sample, DC blocker: each for the left
        // and the right channel side by side.
        float state[6][2] {};
        int lane = 0;  // 0 lane A, 1 lane B
        int band = 0;  // 0 Full, 1 Low, 2 Mid, 3 High
        int shape = 0; // 0 Soft .. 6 Draw
        float drive = 1.0f;
        float bias = 0.0f;
        float biasOffset = 0.0f; // the curve's output at the bias, removed after the curve
        float feedback = 0.0f;
        float mix = 0.0f;
        float level = 1.0f;
        float pre = 1.0f;
        float post = 1.0f;
        float points[pointCount] {};
        // The settings of runPair, each in every lane.
        struct Wide
        {
            __m128 feedback, pre, drive, bias, biasOffset, mix, level, post;
        } wide {};

        // Clears the states and snapshots the slot's settings.
        void load(const Slot& slot);
        // The same from the slot's plain values, in the order of Slot.
        void load(const float* values);
        // Replaces the stage's band of x on one channel by its saturated version, by the stage's mix.
        float run(float x, int channel, const DriveLab& lab);
        // run on both channels at once: x holds the left and the right sample in its two low lanes, and
        // each lane gets the bits run gives its channel.
        __m128 runPair(__m128 x, const DriveLab& lab);
    };

    static constexpr int maxFactor = 8;
    static constexpr int tableLength = 16 * maxFactor + 1; // 129 taps at 8x
    static constexpr int historyLength = 32;               // base-rate input ring
    static constexpr int upsampledLength = historyLength * maxFactor;

    Slot slots[slotCount];
    ParamRef os;
    ParamRef parallel;
    ParamRef balance;
    ParamRef lowHz;
    ParamRef highHz;
    ParamRef mix;
    ParamRef bypass; // registered first, kept last

    Stage stages[slotCount]; // the active slots of the current hit, in slot order

    // Every value start reads for a rack that is on: the plain values of its 87 parameters in the order add
    // registers them (the rack's seven, then each slot's twenty), and the rate. The design of a start (the
    // stages' settings, the coefficients, the factor and StageLanes) depends on nothing else, so a start with
    // the inputs of the last design keeps it and only clears the running values.
    static constexpr int rackValueCount = 7;
    static constexpr int valueCount = rackValueCount + slotCount * Slot::valueCount;
    struct Inputs
    {
        float values[valueCount];
        double rate;

        // Whether every value has the same bits as in other (any difference, a signed zero's too, designs anew).
        bool same(const Inputs& other) const;
    };
    Inputs designed {}; // the inputs of the current design
    bool hasDesign = false;
    // The plain copies of the 87 parameters where they lie side by side in the order of Inputs (a processor's
    // value table), so that start reads them in one run; null where they do not.
    const std::atomic<float>* valueRun = nullptr;

    // Blackman-windowed sinc interpolators for 2x, 4x and 8x (33, 65 and 129 taps), each polyphase
    // branch normalised to a sum of 1.
    float tables[3][tableLength] {};
    // Each table's taps in reverse order, each twice (one for each channel), so that two taps of both
    // channels multiply in one four-float vector.
    float reversedTaps[3][tableLength][2] {};

    // The base-rate input ring and the processed sub-samples (32 x the factor of them are used), each
    // entry the left and the right channel side by side, and per channel the ring position of the next
    // input.
    float history[historyLength][2] {};
    float upsampled[upsampledLength][2] {};
    int writeIndex[2] {};

    float lowCoef = 0.0f;
    float highCoef = 0.0f;
    float emphasisCoef = 0.0f;
    float dcCoef = 0.0f;
    float wetMix = 1.0f;
    float balanceAmount = 0.0f;
    int count = 0;  // active slots of the current hit; the render loop calls tick only when above 0
    int factor = 1; // oversampling factor
    bool parallelLanes = false;
    const float* table = nullptr;         // the interpolator of the current factor; none at 1x
    const float (*reversed)[2] = nullptr; // its reversedTaps
    // tickPair runs its form for processors with eight-float vectors (AVX2; set where the processor has
    // them), which interpolates the eight branches at 8x in one vector; both forms give the same bits.
    bool wideVectors = false;
    // The coefficients of the current hit for the two-channel path, each in every lane.
    struct Wide
    {
        __m128 lowCoef, highCoef, emphasisCoef, dcCoef, balance, wetMix;
    } wide {};

    // The form for eight-float vectors runs every stage of a wavefront step in one vector: lanes 2s and
    // 2s + 1 hold stage s on the left and the right channel. Its settings, filled by start; a mask is all
    // ones or all zeros in a lane.
    static constexpr int laneCount = 2 * slotCount;
    static constexpr int maxSteps = maxFactor + slotCount - 1;
    struct alignas(32) StageLanes
    {
        float feedback[laneCount], pre[laneCount], drive[laneCount], bias[laneCount], biasOffset[laneCount];
        float mix[laneCount], level[laneCount], post[laneCount];
        // The band masks: the splits advance (any band but Full), Low, Mid, High.
        std::uint32_t split[laneCount], low[laneCount], mid[laneCount], high[laneCount];
        // Soft, Tube, Asym and Diode below 0 as y = tanh(x inScale + inShift) outScale + outShift, the
        // scales taken by the sign of x (a shift of -0 and a scale of 1 change no value).
        float inScaleAbove[laneCount], inScaleBelow[laneCount], inShift[laneCount];
        float outScaleAbove[laneCount], outScaleBelow[laneCount], outShift[laneCount];
        // Hard and Fold in vectors; Draw, and Diode from 0 on (1 - e^-x), a lane at a time.
        std::uint32_t hard[laneCount], fold[laneCount], draw[laneCount], diode[laneCount];
        bool anySplit = false, anyHard = false, anyFold = false, anyDraw = false, anyDiode = false;
        // Per wavefront step: which lanes run, and where each stage reads and writes its sub-sample in
        // `wavefront` (stages that do not run read zeros and write to a spare pair).
        int steps = 0;
        alignas(32) std::uint32_t active[maxSteps][laneCount] {};
        int readAt[maxSteps][slotCount] {}, writeAt[maxSteps][slotCount] {};
        // Per step and half of the vector (stages 0 and 1, stages 2 and 3): whether a stage that runs there
        // takes a tanh.
        bool tanhHalf[maxSteps][2] {};

        // The flowing form (see `flows`): every step runs every stage, so these hold for all its steps.
        // onB: the lanes of stages on lane B in parallel; shift moves each stage's lanes up to the next
        // stage; exit brings the last stage's lanes down to lanes 0 and 1.
        alignas(32) std::uint32_t onB[laneCount] {};
        alignas(32) int shift[laneCount] {}, exit[laneCount] {};
        // Which lanes run at each step of the first tick after start or settle, when each stage waits for its
        // first sub-sample.
        alignas(32) std::uint32_t firstActive[maxFactor][laneCount] {};
        bool tanhRunning[2] {};
    } stageLanes {};

    // The wide form flows where the factor exceeds the last stage's index (8x and 4x, 2x with one or two
    // stages): its wavefront is not drained at the end of a tick but carries on into the next one, so a tick
    // runs factor steps instead of factor + count - 1. Stage s takes this input's sub-samples from step
    // skew s + lag on, and the last ones of the input before it first; with a skew of 2 (where the factor
    // leaves room for it) a stage's input comes from two steps back, so consecutive steps overlap. While it
    // flows the stages' states and the sub-samples in flight live here rather than in `stages`; settle brings
    // `stages` up to date.
    bool flows = false;   // this hit's tick flows
    bool flowing = false; // a flowing tick ran since start or settle
    int lag = 0;          // steps before stage 0 takes this input's first sub-sample
    int skew = 1;         // steps between a stage's sub-sample and the next stage's
    alignas(32) float laneState[6][laneCount] {};
    // The lane A and lane B values of each stage's sub-sample after the last step and the step before.
    alignas(32) float flight[4][laneCount] {};
    static constexpr int inputRing = 16; // the chains' inputs of the sub-samples in flight
    alignas(16) float inputs[inputRing][2] {};
    // The sub-samples of the wavefront, for each of the two parallel lanes, then the zeros and the spare pair.
    static constexpr int zeroPair = 2 * maxFactor, sparePair = zeroPair + 1;
    alignas(16) float wavefront[2 * maxFactor + 2][2] {};

    DriveLab();

    // Snapshots the active slots for a hit at the rate: designs them from the parameters' values (or keeps the
    // last design where those and the rate are the same; a rack that is off reads only its bypass and mix, and
    // drops it) and clears every state, ring and sub-sample in flight, so each hit starts from silence.
    void start(double sampleRate);
    // The values start reads now.
    void read(Inputs& inputs, double sampleRate) const;
    // Calls f on each parameter in the order of Inputs.
    template <typename F>
    void eachParam(F&& f) const
    {
        for (ParamRef p : { bypass, os, parallel, balance, lowHz, highHz, mix })
            f(p);
        for (const Slot& s : slots)
            s.each(f);
    }
    // The design of a hit with these inputs; clears nothing that runs.
    void design(const Inputs& inputs);
    // One output sample of one channel.
    float tick(float x, int channel);
    // One output sample of both channels, in place: the same values as tick on each channel, when both
    // channels are always ticked together.
    void tickPair(float* v);
    // tickPair on each of the n pairs of v in turn: the same values, with the work of one output overlapping
    // the next input's.
    void tickRun(float (*v)[2], int n);
    // Finishes the sub-samples a flowing tickPair left in flight and writes the stages' states back to
    // `stages`, so they are those tick leaves; the next tickPair goes on from there. Nothing to do otherwise.
    void settle();

    // The transfer curve of a shape at x; points are the nine "Draw" points at x = -1, -0.75 .. 1. Pure,
    // so the editor may call it from any thread.
    static float curve(int shape, float x, const float* points);
    // The curve at the two low lanes of x: each lane's value is curve's.
    static __m128 curvePair(int shape, __m128 x, const float* points);

    static const char* const* shapeNames()
    {
        static const char* const names[] { "Soft", "Hard", "Tube", "Fold", "Asym", "Diode", "Draw" };
        return names;
    }
    static const char* const* bandNames()
    {
        static const char* const names[] { "Full", "Low", "Mid", "High" };
        return names;
    }

    template <typename Make>
    void add(Make& make)
    {
        bypass = make("Lab bypass", 0, 1, 0, 1);
        os = make("Lab OS", 0, 3, 1, 1);
        parallel = make("Lab parallel", 0, 1, 0, 1);
        balance = make("Lab balance", 0, 100, 50, 0.1f);
        lowHz = make("Lab low Hz", 40, 450, 140, 1);
        highHz = make("Lab high Hz", 500, 14000, 2600, 1);
        mix = make("Lab mix", 0, 100, 100, 0.1f);
        for (int d = 1; d <= slotCount; ++d)
        {
            Slot& s = slots[d - 1];
            const juce::String p = "D" + juce::String(d) + " ";
            s.on = make(p + "On", 0, 1, 0, 1);
            s.shape = make(p + "Shape", 0, 6, 0, 1);
            s.lane = make(p + "Lane", 0, 1, 0, 1);
            s.band = make(p + "Band", 0, 3, 0, 1);
            s.drive = make(p + "Drive", 0, 42, 9, 0.1f);
            s.pre = make(p + "Pre", -18, 18, 0, 0.1f);
            s.post = make(p + "Post", -18, 18, 0, 0.1f);
            s.bias = make(p + "Bias", -1, 1, 0, 0.001f);
            s.feedback = make(p + "Feedback", 0, 90, 0, 0.1f);
            s.mix = make(p + "Mix", 0, 100, 100, 0.1f);
            s.level = make(p + "Level", -36, 12, -3, 0.1f);
            for (int k = 1; k <= pointCount; ++k)
                s.point[k - 1] = make(p + "Point " + juce::String(k), -1, 1, (float) (k - 5) * 0.25f, 0.001f);
        }
        findValueRun();
    }
    // Sets valueRun.
    void findValueRun();
};
