#pragma once
#include "core/Band.h"
#include "engine/LinearSplit.h"
#include "engine/Room.h"

#include <cstdint>

struct Stage;

// The part of an effect unit that its set-up writes whole: the designed values and the small states
// (the unit's large tables are in Unit, below).
struct UnitCore
{
    // One band of the measured three-band dynamics: two level followers blended, and a gain law in dB.
    struct Dynamics
    {
        double attack1 = 0.0, release1 = 0.0;
        double attack2 = 0.0, release2 = 0.0;
        double blend = 0.0;      // 0 = follower 1, 1 = follower 2
        double upAmount = 0.0;   // dB of gain per dB of level below upThresholdDb
        double downAmount = 0.0; // dB of gain reduction per dB of level above downThresholdDb
        double makeupDb = 0.0;
        double upThresholdDb = 0.0;
        double downThresholdDb = 0.0;
        double env1[2] {};
        double env2[2] {};
    };

    // One band of the RMS-detecting crossover dynamics.
    struct RmsBand
    {
        float rmsAttack = 0.0f;
        float rmsRelease = 0.0f;
        float rmsThreshold = 0.0f;
        float rmsUp = 0.0f;
        float rmsDown = 0.0f;
    };

    // A band that passes its input: b0 = 1, every other coefficient and register 0, Q 0.7.
    static Band passBand()
    {
        Band b;
        b.q = 0.7f;
        return b;
    }

    bool dynamicsOn = false;
    bool fadeToShape = false; // set by the note-on set-up after init: the blended drive path of "dist"
    std::int32_t lookahead = 0;
    Dynamics dynamics[3];
    const Stage* stage = nullptr;
    std::int32_t bandCount = 0;
    float driveGain = 1.0f, makeup = 1.0f;
    float level = 0.0f; // the peak follower of "final", which alone reads it
    float levelAttack = 0.0f, levelRelease = 0.0f, monoCoef = 0.0f, monoState = 0.0f;
    float lowpass[2][2] {};
    float lowpassCoef[2] {};
    float bandGain[3] {};
    float detector[2][3] {};
    float detectAttack = 0.0f, detectRelease = 0.0f, threshold = 0.0f;
    std::int32_t combDelay = 0;
    float dryGain = 0.0f, wetGain = 0.0f;
    // The first sample of a hit from which a "reverb" unit's wet gain is zero to the hit's end (its
    // envelope past its last point, which is 0): from there on the room is not played.
    std::int32_t wetEnd = 0x7fffffff;
    float knee = 0.0f, slope = 0.0f;
    std::int32_t averageWidth[2] {};
    float weight[3] {};
    double averageSum[2][2] {};
    RmsBand rmsBand[3];
    bool curves = false, rms = false, refine = false, bodyShelfOn = false;
    Band bodyShelf = passBand();
    float driveMix = 0.0f, slopeBelow = 0.0f, slopeAbove = 0.0f;
};

// The effect unit that plays one kit stage during a hit. `init` designs it for the stage at the hit's
// sample rate (no allocation, a fixed-size record); `process` then runs every stereo frame of the hit
// through it in place. Each unit has beside it a work area of two rings of 8192 floats, one per channel,
// that only `process` touches: the comb delay, the moving averages and the look-ahead of "ott".
//
// A unit set up by init is exactly a new unit designed for the stage. Its three large tables (the bands,
// the crossover and the zero-phase splits) are written back to their defaults only as far as an earlier
// set-up used them, so that a hit's set-up writes little more than the parts its stages need.
struct Unit : UnitCore
{
    static constexpr int maxBands = 16;
    static constexpr int ringSize = 8192;

    // A unit's work area: one ring per channel.
    using Scratch = float[2][ringSize];

    Band bands[maxBands] { passBand(), passBand(), passBand(), passBand(), passBand(), passBand(),
                           passBand(), passBand(), passBand(), passBand(), passBand(), passBand(),
                           passBand(), passBand(), passBand(), passBand() };
    Band crossover[7] { passBand(), passBand(), passBand(), passBand(), passBand(), passBand(), passBand() };
    LinearSplit::Low split1, split2;
    bool crossoverSet = false; // crossover holds a design ("ott")
    bool splitsSet = false;    // split1 and split2 hold a design (the measured dynamics of a linear "ott")

    // The last design the unit made and everything it was made from: where the stage lies and what it
    // holds (its values, its first maxBands bands and its points), the sample rate and the set-up's
    // switches. A set-up for inputs equal to these takes the design back rather than making it anew, so
    // that the same kit hit again runs little code; any change of an input designs anew.
    struct Design
    {
        static constexpr int maxPoints = 16;  // stages with more points are designed at every set-up
        static constexpr int headBytes = 16;  // the stage's values before its bands
        static constexpr int bodyBytes = 160; // the stage's values after its points

        // Whether the design was made from these inputs.
        bool madeFrom(const Stage& stage, double sampleRate, unsigned switches) const;
        // Takes the design of a unit just set up from these inputs.
        void keep(const Unit& unit, const Stage& stage, double sampleRate, unsigned switches);
        // Gives the design to a unit whose tables are restarted: its core whole and the tables it uses.
        void giveTo(Unit& unit) const;

    private:
        bool held = false;
        const Stage* stage = nullptr;
        double sampleRate = 0.0;
        unsigned switches = 0;
        std::int32_t pointCount = 0;
        unsigned char head[headBytes] {};
        unsigned char body[bodyBytes] {};
        Band stageBands[maxBands];
        float points[maxPoints][4] {};

        UnitCore core;
        Band bands[maxBands];
        Band crossover[7];
        bool crossoverSet = false, splitsSet = false;
        double splitPole[2][3] {}; // c, s and norm of split1 and split2
        std::int32_t splitTaps[2] {};
    } design;

    // Resets the unit and designs it for the stage at the sample rate. curves: the curve shaper of "dist",
    // the crossover dynamics of "ott" and no upward lift in "final"; rms: RMS detection in the crossover
    // dynamics; refine: the host-rate response and its width for "reverb", the body shelf of "final" and a
    // shorter low-band release with RMS detection; measured: the measured dynamics of "ott".
    void init(const Stage& stage, double sampleRate, bool curves, bool rms, bool refine, bool measured);

    // Fills split1, split2, lookahead and dynamics for the stage; called by init.
    void prepareDynamics(double sampleRate);

    // A low shelf redesigned at Q 0.75 from the band's frequency and gain, or the band as it is when the
    // redesign would be unstable.
    static Band bodyLowShelf(const Band& band, double sampleRate);

    // Processes one frame [left, right] in place at position n (samples since the hit began). scratch is
    // the unit's work area, two rings of 8192 floats.
    void process(float* frame, int n, double sampleRate, Room& room, Scratch& scratch);

    // The response a "reverb" unit convolves with at the sample rate (the host-rate copy when the unit is
    // refined and the copy is prepared), or null for any other unit.
    const Room::IR* response(double sampleRate) const;

    // The curve shaper and the plain drive of "dist".
    float shape(float x) const;
    float distortion(float x) const;
    // The crossover dynamics of "ott" for one channel.
    float multiband(float x, int channel);
    // The measured three-band dynamics for one channel.
    float compressMeasured(double low, double mid, double high, int channel);

private:
    // The three large tables back to a new unit's values, as far as the last set-up used them.
    void restartTables();
    // Designs the restarted unit for the stage: init's work when no design is kept for its inputs.
    void designFor(const Stage& stage, double sampleRate, bool curves, bool rms, bool refine, bool measured);

    // The static gain law of the one-pole and moving-average splits of "ott".
    float gainLaw(float x, float low, float mid, float high) const;
    // The dynamics of "ott" for one channel's sample; ring is the channel's ring.
    float ottPath(float x, int channel, int n, float* ring);
};
