/*
 * Runs one effect stage on a hit, one stereo sample per call. init() turns a Stage into
 * coefficients, or copies them back from the design kept by the previous set-up when nothing has
 * changed. process() then runs the stage's bands, branches on its kind and mixes the result with
 * the dry input. It needs init() first, since it reads the stage pointer, and n must rise by one
 * from 0, because the filters, followers, running sums and the scratch ring carry state from
 * sample to sample.
 */
#include "engine/Unit.h"

#include "core/BankNumber.h"
#include "core/Stage.h"
#include "engine/EngineMath.h"
#include "engine/Room.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace
{
using EngineMath::clamp;
using EngineMath::dbGain;
using EngineMath::pi;
using EngineMath::raisedCosine;
using EngineMath::sameBits;

// The nearest integer, halves away from zero.
inline double roundAway(double x) { return std::round(x); }

// One-pole coefficient for a corner frequency.
inline float onePole(double hz, double fs) { return (float) (1.0 - std::exp(-2.0 * pi * hz / fs)); }

// Transposed direct form II biquad on one channel's registers (0 left/mid, 1 right/side).
inline float biquad(Band& b, float in, int channel)
{
    // The band's array holds five coefficients, then two registers per channel: c[5] and c[6] for
    // channel 0, c[7] and c[8] for channel 1. Copying a Band therefore copies its running state
    // too.
    double* c = b.c;
    double* z = c + 5 + 2 * channel;
    const double x = in;
    const double y = c[0] * x + z[0];
    z[0] = c[1] * x - c[3] * y + z[1];
    z[1] = c[2] * x - c[4] * y;
    return (float) y;
}

// Reads the points of a stage at v: straight lines between (x, y) points, bent by the left point's bend
// when `bent` is set; fallback when there are no points.
float pointValue(const std::vector<Stage::Point>& points, float v, float fallback, bool bent)
{
    if (points.empty())
        return fallback;
    if (points.size() == 1 || v <= points[0][0])
        return points[0][1];
    size_t i = 1;
    // The negated comparison also steps over a point whose place is not a number.
    while (i < points.size() && !(v <= points[i][0]))
        ++i;
    if (i == points.size())
        return points.back()[1];
    const Stage::Point& a = points[i - 1];
    const Stage::Point& b = points[i];
    // Two points at the same place would divide by zero without the lower limit.
    float t = (v - a[0]) / std::max(b[0] - a[0], 1e-6f);
    const float bend = bent ? a[2] : 0.0f;
    // A bend of 1 raises t to the fourth power, so t = 0.5 becomes 0.0625; a bend of -1 mirrors
    // that and gives 0.9375. Both ends stay where they are.
    if (bend > 0.0f)
        t = std::pow(t, 1.0f + 3.0f * bend);
    else if (bend < 0.0f)
        t = 1.0f - std::pow(1.0f - t, 1.0f - 3.0f * bend);
    return a[1] + (b[1] - a[1]) * t;
}

// The point curve of a stage: x, y and a bend per point; fallback when there are no points.
float pointCurve(const std::vector<Stage::Point>& points, float v, float fallback)
{
    return pointValue(points, v, fallback, true);
}

// The same points read as (time, gain) by straight lines, without bends; fallback without points.
float pointLine(const std::vector<Stage::Point>& points, float v, float fallback)
{
    return pointValue(points, v, fallback, false);
}

// The place past which pointValue gives the last point's value: the largest place that is a number (a
// point whose place is not a number is passed by every v, as pointValue passes it), or -infinity when
// none is. pointValue at v gives the last point's value from there on (v above it) when there are two
// points or more.
float lastPlace(const std::vector<Stage::Point>& points)
{
    float last = -std::numeric_limits<float>::infinity();
    for (const Stage::Point& p : points)
        last = p[0] > last ? p[0] : last;
    return last;
}

// The first sample of a hit at which a reverb's envelope (the point curve at n / (0.45 fs)) is 0 for the
// rest of the hit, or none (0x7fffffff).
std::int32_t envelopeEnd(const std::vector<Stage::Point>& points, double fs)
{
    constexpr std::int32_t none = 0x7fffffff;
    // A single point is a constant curve, so it is zero from the first sample or never.
    if (points.size() == 1)
        return points[0][1] == 0.0f ? 0 : none;
    if (points.empty() || points.back()[1] != 0.0f)
        return none;
    // The place of sample n only grows with n, so the first sample past every point is found by halving,
    // each step a comparison with the last place.
    const float last = lastPlace(points);
    auto past = [&](std::int32_t n) { return (float) ((double) n / (0.45 * fs)) > last; };
    // Throughout the search hi is past the last place and every sample below lo is not. With a
    // last place of 1 at 48000 Hz the result is 21601, because sample 21600 lies exactly on the
    // point.
    std::int32_t lo = 0, hi = 1 << 30;
    if (!past(hi))
        return none;
    while (lo < hi)
    {
        const std::int32_t mid = lo + (hi - lo) / 2;
        const bool p = past(mid);
        hi = p ? mid : hi;
        lo = p ? lo : mid + 1;
    }
    return lo;
}

// The raised-cosine crossfade from 64 ms to 96 ms after the hit began.
inline float fadeIn(int n, double fs) { return (float) raisedCosine(((double) n / fs - 0.064) / 0.032); }

// The clippers of the drive modes (shared by both drive paths where they agree).
inline float clipMode(Stage::DriveMode mode, float h)
{
    switch (mode)
    {
        case Stage::DriveMode::tanh: return std::tanh(h);
        case Stage::DriveMode::cubic:
        {
            // The limit of 1.5 is where the cubic peaks: 1.5 - 4 * 3.375 / 27 = 1, with zero
            // slope, so the curve meets its flat part smoothly.
            const float c = clamp(h, -1.5f, 1.5f);
            return c - 4.0f * c * c * c / 27.0f;
        }
        case Stage::DriveMode::steepTanh: return std::tanh(5.0f * h);
        // Negative input is only scaled to 12 percent and has no lower limit; positive input stops
        // at 1.
        case Stage::DriveMode::halfWave: return h < 0.0f ? 0.12f * h : std::min(h, 1.0f);
        default: return clamp(h, -1.0f, 1.0f);
    }
}

// Moving-average widths: a centred average of 2w + 1 samples whose -3 dB point lies near hz. The width
// is limited in double precision before it becomes an integer, so a corner of 0 Hz (an infinite width)
// or a negative one is safe.
inline std::int32_t averageWidthFor(double fs, float hz)
{
    const double w = 0.2215 * fs / (double) hz;
    // Written as a negation so that a width that is not a number also ends up as 1. At 48000 Hz a
    // corner of 100 Hz gives 106, an average over 213 samples.
    if (!(w >= 1.0))
        return 1;
    // The cap also keeps the averaging window in ottPath within its delay of 1792 samples and its
    // ring of 4096.
    if (w >= 1024.0)
        return 1024;
    return (std::int32_t) w;
}

// Static tables of the measured dynamics: per band the two followers' times in ms, their blend and the
// two thresholds in dB, for the quick and the slow profile; the trim over depth.
struct Profile
{
    double p[7];
};

const Profile quick[3] { { { 3.225181, 54.185, 39.31548, 7.946247, 0.382892, -47.73333, -40.4377 } },
                         { { 1.45858, 59.75284, 13.10316, 5.655431, 0.4821747, -46.98728, -35.26639 } },
                         { { 3.235295, 23.25279, 0.05092076, 11.66479, 0.09661313, -44.04555, -38.60731 } } };
const Profile slowProfile[3] { { { 3.803684, 52.59063, 100.001, 1.716465, 0.3910446, -48.96395, -41.68283 } },
                               { { 1.445276, 61.94614, 10.89384, 7.224584, 0.4849337, -46.67328, -34.91546 } },
                               { { 3.398012, 22.69066, 0.05388214, 12.56563, 0.09226134, -44.28834, -38.76347 } } };
// The depths at which the rows of trim hold, with one column per band; prepareDynamics
// interpolates between neighbouring rows.
const double depthRows[8] { 0.1, 0.25, 0.4, 0.5, 0.6, 0.7, 0.9, 1.0 };
const double trim[8][3] { { 2.79, -1.378, 4.459 },  { 5.68, 1.512, 7.349 },    { 8.08, 3.612, 9.419 },
                          { 9.41, 4.742, 10.529 },  { 10.534, 5.974, 11.437 }, { 11.458, 7.006, 12.145 },
                          { 13.04, 8.702, 13.289 }, { 13.75, 9.452, 13.779 } };

// Turns a designed low-pass into the all-pass with the same poles.
inline void makeAllPass(Band& b)
{
    // The numerator becomes the denominator in reverse order, which gives unit gain at every
    // frequency and leaves only the phase shift. c[4] and c[3] must already hold the designed
    // poles.
    b.c[0] = b.c[4];
    b.c[1] = b.c[3];
    b.c[2] = 1.0;
}

inline Stage::DriveMode modeOf(const Stage& s) { return s.driveMode(); }

// The record a set-up copies, rather than building a temporary on every set-up; made when the program
// loads, so that no set-up on the audio thread is the first to make it.
const UnitCore freshCore {};
}

// Resets only the tables the last set-up touched. It depends on bandCount still being that
// set-up's count, so it must run before the core is overwritten.
void Unit::restartTables()
{
    for (int i = 0; i < bandCount; ++i)
        bands[i] = passBand();
    if (crossoverSet)
        for (Band& b : crossover)
            b = passBand();
    if (splitsSet)
        split1 = split2 = LinearSplit::Low {};
    crossoverSet = splitsSet = false;
}

namespace
{
// The stage's values before its bands (stereo, wet, kind) and after its points (mix to shapeNormaliser),
// as byte ranges; an empty range where they would not fit the design's copy.
struct StageBytes
{
    const unsigned char* head;
    size_t headSize;
    const unsigned char* body;
    size_t bodySize;
};

// The ranges rest on the declaration order of Stage's members: a value declared outside both of
// them is not compared, and changing it alone would not cause a new design.
StageBytes bytesOf(const Stage& s)
{
    const auto* head = reinterpret_cast<const unsigned char*>(&s.stereo);
    const auto* headEnd = reinterpret_cast<const unsigned char*>(&s.kind + 1);
    const auto* body = reinterpret_cast<const unsigned char*>(&s.mix);
    const auto* bodyEnd = reinterpret_cast<const unsigned char*>(&s.shapeNormaliser + 1);
    return { head, (size_t) (headEnd - head), body, (size_t) (bodyEnd - body) };
}

// memcpy for ranges that may be empty.
void copyBytes(void* to, const void* from, size_t n)
{
    // An empty vector may give a null data pointer, which memcpy need not accept even for zero
    // bytes.
    if (n > 0)
        std::memcpy(to, from, n);
}

bool fits(const StageBytes& b)
{
    return b.headSize <= (size_t) Unit::Design::headBytes && b.bodySize <= (size_t) Unit::Design::bodyBytes;
}
}

// Compares the stage's contents as well as its address, because a stage edited in place keeps its
// address. Bands beyond maxBands are left out, as the design ignores them too. held comes first,
// since the copies mean nothing without it.
bool Unit::Design::madeFrom(const Stage& s, double fs, unsigned switches_) const
{
    const StageBytes b = bytesOf(s);
    const size_t bands_ = std::min<size_t>(s.bands.size(), maxBands);
    return held && stage == &s && sampleRate == fs && switches == switches_ && (size_t) core.bandCount == bands_
           && (size_t) pointCount == s.points.size() && sameBits(head, b.head, b.headSize)
           && sameBits(body, b.body, b.bodySize) && sameBits(stageBands, s.bands.data(), bands_ * sizeof(Band))
           && sameBits(points, s.points.data(), s.points.size() * sizeof(Stage::Point));
}

// Must run straight after designFor, before any sample is processed, so that the copied bands and
// crossovers are at rest and a later giveTo starts a hit without old filter state.
void Unit::Design::keep(const Unit& u, const Stage& s, double fs, unsigned switches_)
{
    const StageBytes b = bytesOf(s);
    // A stage too large for the fixed copies also drops the previously held design, so the next
    // init designs anew.
    held = s.points.size() <= (size_t) maxPoints && fits(b);
    if (!held)
        return;
    stage = &s;
    sampleRate = fs;
    switches = switches_;
    pointCount = (std::int32_t) s.points.size();
    core = u; // its band count is the stage's, up to maxBands
    copyBytes(head, b.head, b.headSize);
    copyBytes(body, b.body, b.bodySize);
    copyBytes(stageBands, s.bands.data(), (size_t) core.bandCount * sizeof(Band));
    copyBytes(points, s.points.data(), s.points.size() * sizeof(Stage::Point));

    std::copy(u.bands, u.bands + u.bandCount, bands);
    crossoverSet = u.crossoverSet;
    // The seven sections are copied only when in use, which keeps the set-up of other kinds short.
    if (crossoverSet)
        std::copy(u.crossover, u.crossover + 7, crossover);
    splitsSet = u.splitsSet;
    const LinearSplit::Low* splits[2] { &u.split1, &u.split2 };
    for (int k = 0; k < 2; ++k)
    {
        splitPole[k][0] = splits[k]->c;
        splitPole[k][1] = splits[k]->s;
        splitPole[k][2] = splits[k]->norm;
        splitTaps[k] = splits[k]->taps;
    }
}

// Writes only the tables the design uses, so restartTables must already have put the others back
// to rest.
void Unit::Design::giveTo(Unit& u) const
{
    static_cast<UnitCore&>(u) = core;
    std::copy(bands, bands + core.bandCount, u.bands);
    u.crossoverSet = crossoverSet;
    if (crossoverSet)
        std::copy(crossover, crossover + 7, u.crossover);
    // A restarted unit's splits are new ones: the design places their poles, their states stay at rest.
    u.splitsSet = splitsSet;
    if (splitsSet)
    {
        LinearSplit::Low* splits[2] { &u.split1, &u.split2 };
        for (int k = 0; k < 2; ++k)
        {
            splits[k]->c = splitPole[k][0];
            splits[k]->s = splitPole[k][1];
            splits[k]->norm = splitPole[k][2];
            splits[k]->taps = splitTaps[k];
        }
    }
}

void Unit::init(const Stage& s, double fs, bool curves_, bool rms_, bool refine_, bool measured)
{
    // Back to a new unit: the tables as far as the last set-up used them, then the core whole, from the
    // kept design or from a new unit's.
    restartTables();
    // Each switch has its own bit, so a change in any one of them rejects the kept design; curves
    // with refine, for example, gives 5.
    const unsigned switches = (curves_ ? 1u : 0u) | (rms_ ? 2u : 0u) | (refine_ ? 4u : 0u) | (measured ? 8u : 0u);
    if (design.madeFrom(s, fs, switches))
    {
        design.giveTo(*this);
        return;
    }
    static_cast<UnitCore&>(*this) = freshCore;
    designFor(s, fs, curves_, rms_, refine_, measured);
    design.keep(*this, s, fs, switches);
}

// Expects a fresh core: many fields are written only in the branch that needs them, and otherwise
// keep the new unit's values, such as combDelay, wetEnd and dynamicsOn.
void Unit::designFor(const Stage& s, double fs, bool curves_, bool rms_, bool refine_, bool measured)
{
    // Set before anything else because prepareDynamics reads the stage through this pointer.
    stage = &s;
    refine = refine_;

    if (measured && s.kind == Stage::ott)
    {
        // With a mix of 0 the output is the dry input, so the costly dynamics are not prepared.
        dynamicsOn = s.mix > 0.0f;
        if (dynamicsOn)
            prepareDynamics(fs);
    }

    // The delay is one period of the comb frequency: 440 Hz at 48000 Hz gives 109 samples. The
    // upper limit keeps it inside the 4096-sample ring.
    if (s.comb > 0.0f)
        combDelay = (std::int32_t) clamp(roundAway(fs / (double) s.comb), 1.0, 4095.0);

    if (s.kind == Stage::reverb)
    {
        // Cosine and sine keep the summed power constant over mix; at 0.5 both gains are about
        // 0.707.
        dryGain = (float) std::cos((double) s.mix * pi / 2.0);
        wetGain = (float) std::sin((double) s.mix * pi / 2.0);
        // With finite gains a zero envelope makes the wet gain zero.
        if (std::isfinite(wetGain) && std::isfinite(s.wet) && std::isfinite(s.outGain))
            wetEnd = envelopeEnd(s.points, fs);
    }

    if (s.clip > 0.0f)
    {
        // The two pieces meet at a clip of 6 with 0.59. The final stage computes tanh(x * knee) *
        // slope, so quiet input gets the gain knee * slope, about 1.026 at clip 6, and the output
        // cannot pass slope, about 1.74 there.
        knee = s.clip <= 6.0f ? 0.59f * s.clip / 6.0f : 0.59f + 0.075f * (s.clip - 6.0f);
        slope = (1.0f + 0.00073f * s.clip * s.clip) / knee;
    }

    // Bands beyond maxBands are dropped, because the unit's table has a fixed size.
    bandCount = (std::int32_t) std::min<size_t>(s.bands.size(), maxBands);
    for (int i = 0; i < bandCount; ++i)
    {
        bands[i] = s.bands[(size_t) i];
        bands[i].init(fs);
    }

    if (refine && s.kind == Stage::final && bandCount == 1 && bands[0].type == Band::lowShelf)
    {
        bodyShelfOn = true;
        // A second low shelf made from the same band. process() runs it beside the first on the
        // same input and fades to an equal blend of the two.
        bodyShelf = bodyLowShelf(bands[0], fs);
    }

    levelAttack = onePole(220.0, fs);
    levelRelease = onePole(3.0 + 0.09 * (double) s.speed, fs);
    // A monoF of 0 gives a coefficient of 0, which switches off the mono step in process().
    monoCoef = onePole((double) s.monoF, fs);

    const float f1 = s.kind == Stage::ott && !s.linear ? 100.0f : s.x1;
    lowpassCoef[0] = onePole((double) f1, fs);
    lowpassCoef[1] = onePole((double) s.x2, fs);

    bandGain[0] = dbGain(s.gl);
    bandGain[1] = dbGain(s.gm);
    bandGain[2] = dbGain(s.gh);
    const float d[3] { s.dl, s.dm, s.dh };
    for (int b = 0; b < 3; ++b)
    {
        // gainLaw puts the weight under a square root, so squaring it here makes loud bands
        // quieter by about the factor w itself. Outside the linear mode it has no effect.
        const float w = s.linear ? clamp(d[b], 1.0f, 2.0f) : 1.0f;
        weight[b] = w * w;
    }

    driveGain = dbGain(0.3f * s.drive);
    curves = curves_;
    // distortion() and shape() share this factor; the faded path in process() reads the stage's
    // makeupGain directly for its plain clipper.
    makeup = curves ? s.shapeNormaliser : s.makeupGain;
    rms = rms_ && s.kind == Stage::ott && !s.linear;

    if (s.kind == Stage::dist && curves)
    {
        // The driven signal replaces the input entirely from a drive of 20 upwards; a drive of 10
        // gives half.
        driveMix = clamp(s.drive * 0.05f, 0.0f, 1.0f);
        if (modeOf(s) == Stage::DriveMode::drawn && !s.points.empty())
        {
            // The slope of the drawn curve over its outermost 1/64 at each end, the difference
            // times 64. shape() continues the curve with it beyond -1 and 1.
            slopeBelow = (pointCurve(s.points, -0.984375f, 0.0f) - pointCurve(s.points, -1.0f, 0.0f)) * 64.0f;
            slopeAbove = (pointCurve(s.points, 1.0f, 0.0f) - pointCurve(s.points, 0.984375f, 0.0f)) * 64.0f;
        }
    }

    if (s.kind == Stage::ott)
    {
        // Tells restartTables and the kept design that the crossover sections are in use,
        // whichever of them are filled below.
        crossoverSet = true;
        const bool crossoverSplit = curves && !s.linear;
        if (crossoverSplit)
        {
            // Scales the detector times: a time of 100 leaves them as written, and the limits take
            // hold at 10 and 1000.
            const float tm = clamp(s.time * 0.01f, 0.1f, 10.0f);
            // Time constants of 2 ms for rising and 80 ms for falling levels, both stretched by
            // tm.
            detectAttack = (float) (1.0 - std::exp(-1.0 / (0.002 * fs * tm)));
            detectRelease = (float) (1.0 - std::exp(-1.0 / (0.08 * fs * tm)));
            threshold = dbGain(-13.0f * s.depth - 15.0f);
            if (rms)
            {
                const double ms = 0.001 * fs;
                // Takes a time constant in milliseconds; ms is the number of samples in one.
                auto coef = [&](double tau) { return (float) (1.0 - std::exp(-1.0 / (tau * ms * tm))); };
                rmsBand[0] = { coef(14.0), coef(refine ? 17.0 : 22.0), dbGain(-15.0f * s.depth - 14.0f), 0.93f, 1.04f };
                // With growing depth the middle band's threshold rises, from -25 to -15 dB, while
                // those of the other two bands fall.
                rmsBand[1] = { coef(4.0), coef(46.0), dbGain(10.0f * s.depth - 25.0f), 0.65f, 1.34f };
                rmsBand[2] = { coef(10.6), coef(9.5), dbGain(-28.0f * s.depth - 4.0f), 1.04f, 1.2f };
            }
        }

        averageWidth[0] = averageWidthFor(fs, s.x1);
        averageWidth[1] = averageWidthFor(fs, s.x2);

        Band b0 = rms ? Band(Band::lowPass, 0, 90.0f, 0.72f, 0.0f) : Band(Band::lowPass, 0, 100.0f, 0.7071f, 0.0f);
        b0.init(fs);
        // The low-pass copies must be taken before makeAllPass rewrites b0. Two equal sections in
        // series give the fourth-order low-pass that multiband subtracts from the all-pass.
        if (crossoverSplit)
            crossover[2] = crossover[3] = b0;
        makeAllPass(b0);
        crossover[0] = b0;

        Band b1(Band::lowPass, 0, s.x2, 0.7071f, 0.0f);
        b1.init(fs);
        if (crossoverSplit)
            crossover[4] = crossover[5] = b1;
        makeAllPass(b1);
        crossover[1] = b1;
        // One more all-pass at the upper corner, for the low band, which does not pass through the
        // second split and would otherwise be out of phase with the other two.
        if (crossoverSplit)
            crossover[6] = b1;
    }
}

void Unit::prepareDynamics(double fs)
{
    const Stage& s = *stage;
    if (s.linear)
    {
        // The splits look 32 ms ahead plus 256 samples: at 48000 Hz that is 1536 + 256 = 1792. The
        // limit holds the total to 8191 at high rates.
        const long m = std::lround(0.032 * fs);
        lookahead = 256 + (m < 0 ? 0 : (std::int32_t) std::min<long>(m, 7935));
        splitsSet = true;
        split1.design((double) s.x1, fs, lookahead - 256);
        split2.design((double) s.x2, fs, lookahead - 256);
    }

    const double b = clamp((double) s.depth, 0.0, 1.0);
    // k is the upper of the two rows around the depth and q the position between them. A depth of
    // 0.3 gives k = 2 and q = 1/3; depths below 0.1 stay on the first row.
    const int k = b <= 0.25 ? 1 : b <= 0.4 ? 2 : b <= 0.5 ? 3 : b <= 0.6 ? 4 : b <= 0.7 ? 5 : b <= 0.9 ? 6 : 7;
    const double q = (std::max(b, 0.1) - depthRows[k - 1]) / (depthRows[k] - depthRows[k - 1]);

    const double f = clamp((double) s.time * 0.01, 0.1, 10.0);
    // Blends the quick profile into the slow one: quick up to a time of 25, slow from 100, and
    // half of each at 62.5.
    const double h = clamp((f - 0.25) / 0.75, 0.0, 1.0);

    const float up[3] { s.ul, s.um, s.uh };
    const float down[3] { s.dl, s.dm, s.dh };
    const float gain[3] { s.gl, s.gm, s.gh };
    for (int j = 0; j < 3; ++j)
    {
        double P[7];
        for (int c = 0; c < 7; ++c)
            P[c] = quick[j].p[c] + (slowProfile[j].p[c] - quick[j].p[c]) * h;
        const double u = up[j], d = down[j], g = gain[j];
        Dynamics& y = dynamics[j];
        // Only the releases are scaled by f; the attacks follow the time setting through the
        // profile blend alone.
        y.attack1 = 1.0 - std::exp(-1.0 / (P[0] * 0.001 * fs));
        y.release1 = 1.0 - std::exp(-1.0 / (P[1] * f * 0.001 * fs));
        y.attack2 = 1.0 - std::exp(-1.0 / (P[2] * 0.001 * fs));
        y.release2 = 1.0 - std::exp(-1.0 / (P[3] * f * 0.001 * fs));
        y.blend = P[4];
        // Both amounts are in dB of gain per dB of distance from the threshold, so at 0 the
        // compressor leaves that side alone.
        y.upAmount = 0.75 * b * u;
        y.downAmount = b * d;
        // The trim counts fully once u + 0.5 d reaches 1. The last factor removes it at depth 0,
        // which would otherwise still get the trim of the 0.1 row. At depth 0.5 with u and d at 1,
        // the lowest band gets 9.41 dB plus its own gain.
        y.makeupDb =
            clamp(u + 0.5 * d, 0.0, 1.0) * (trim[k - 1][j] + (trim[k][j] - trim[k - 1][j]) * q) * (b > 0.0 ? 1.0 : 0.0)
            + g;
        // Upward settings above 1 also raise the threshold, by 9 dB at 1.5, so louder passages are
        // lifted as well.
        y.upThresholdDb = P[5] + 18.0 * std::max(u - 1.0, 0.0);
        y.downThresholdDb = P[6];
    }
}

// Works out a low shelf with a Q of 0.75 in single precision, normalised by a0. The given band
// must already be initialised, since it is returned as it stands when the new poles are rejected.
Band Unit::bodyLowShelf(const Band& band, double fs)
{
    const float f = band.freq < 10.0f ? 10.0f : std::min(band.freq, (float) (0.475 * fs));
    const float w = 2.0f * (float) pi * f / (float) fs;
    // A is the square root of the amplitude gain, which the shelf applies twice at low
    // frequencies: 12 dB is a factor of 3.98, so A is 1.995.
    const float A = std::sqrt(std::pow(10.0f, band.gain / 20.0f));
    const float cw = std::cos(w);
    const float beta = std::sqrt(A) * std::sin(w) / 0.75f;
    const float b0 = A * ((A + 1.0f) - (A - 1.0f) * cw + beta);
    const float b1 = 2.0f * A * ((A - 1.0f) - (A + 1.0f) * cw);
    const float b2 = A * ((A + 1.0f) - (A - 1.0f) * cw - beta);
    const float a0 = (A + 1.0f) + (A - 1.0f) * cw + beta;
    const float a1 = -2.0f * ((A - 1.0f) + (A + 1.0f) * cw);
    const float a2 = (A + 1.0f) + (A - 1.0f) * cw - beta;
    const float n1 = a1 / a0, n2 = a2 / a0;
    // These are the stability conditions of a second-order filter; on or outside their limits the
    // recursion would not die away.
    if (1.0f + n1 + n2 <= 0.0f || std::abs(n2) >= 1.0f || 1.0f - n1 + n2 <= 0.0f)
        return band;

    // Only a carrier for the coefficients: biquad() reads the array and never the type, so the
    // peaking settings have no effect on the sound.
    Band out(Band::peaking, 0, 0.0f, 0.7f, 0.0f);
    out.c[0] = b0 / a0;
    out.c[1] = b1 / a0;
    out.c[2] = b2 / a0;
    out.c[3] = n1;
    out.c[4] = n2;
    return out;
}

float Unit::distortion(float x) const
{
    const Stage& s = *stage;
    // Almost no drive returns the input untouched, without the makeup gain.
    if (s.drive <= 0.0001f)
        return x;
    const Stage::DriveMode mode = modeOf(s);
    if (mode == Stage::DriveMode::drawn)
    {
        // Input beyond the drawn range takes the value at the edge, and without points the curve
        // is v itself. Drive then blends from input to curve, completely at 100.
        const float v = clamp(x, -1.0f, 1.0f);
        const float y = pointCurve(s.points, v, v);
        return x + s.drive * 0.01f * (y - x);
    }
    if (mode == Stage::DriveMode::bitCrush)
    {
        // More drive means fewer steps: at 100 this gives 2 bits, a step of 4 and a grid of 0.25.
        // Below one bit the grid stays at 0.5.
        const double bits = roundAway(6.0 - 0.04 * (double) s.drive);
        const double step = bits < 1.0 ? 2.0 : std::pow(2.0, std::min(bits, 8.0));
        return (float) (roundAway((double) x * step) / step);
    }
    return clipMode(mode, x * driveGain) * makeup;
}

// The fuller version of distortion(), used when curves is set. It relies on driveMix and the two
// end slopes from designFor.
float Unit::shape(float x) const
{
    const Stage& s = *stage;
    const Stage::DriveMode mode = modeOf(s);
    if (mode == Stage::DriveMode::bitCrush)
        return distortion(x);
    if (mode == Stage::DriveMode::drawn)
    {
        if (s.points.empty())
            return x;
        float y = pointCurve(s.points, clamp(x, -1.0f, 1.0f), 0.0f);
        if (x < -1.0f)
            y += (x + 1.0f) * slopeBelow;
        else if (x > 1.0f)
            y += (x - 1.0f) * slopeAbove;
        return x + s.drive * 0.01f * (y - x);
    }

    const float h = x * driveGain;
    // The second factor flattens the curve around zero: it starts at 0.35 and reaches 1 at |h| of
    // about 0.09, above which plain tanh remains.
    const float l = mode == Stage::DriveMode::steepTanh
                        ? std::tanh(6.5f * h) * std::min(7.15f * std::abs(h) + 0.35f, 1.0f)
                        : clipMode(mode, h);
    const float v = x + driveMix * (l * makeup - x);
    if (mode == Stage::DriveMode::clip)
        return clamp(v, -1.0f, 1.0f);
    const float a = std::abs(v);
    // A soft ceiling: the curve leaves 0.8 with a slope of 1, so there is no corner, and cannot
    // pass 1. An input of 1.0 becomes about 0.952.
    if (a > 0.8f)
    {
        const float y = 0.8f + 0.2f * std::tanh(5.0f * (a - 0.8f));
        return v < 0.0f ? -y : y;
    }
    return v;
}

// Splits the input into three bands whose plain sum is the input through the two all-passes, so
// only phase changes at equal unit gains. Call it once per sample and channel, because every
// biquad call advances its registers.
float Unit::multiband(float x, int ch)
{
    const float l4 = biquad(crossover[3], biquad(crossover[2], x, ch), ch);
    // The all-pass minus the fourth-order low-pass leaves the matching high-pass, so no separate
    // high-pass filter is needed.
    const float hp = biquad(crossover[0], x, ch) - l4;
    const float mid = biquad(crossover[5], biquad(crossover[4], hp, ch), ch);
    const float high = biquad(crossover[1], hp, ch) - mid;
    const float low = biquad(crossover[6], l4, ch);

    if (dynamicsOn)
        return compressMeasured(low, mid, high, ch);

    const Stage& s = *stage;
    const float band[3] { low, mid, high };
    const float up[3] { s.ul, s.um, s.uh };
    const float down[3] { s.dl, s.dm, s.dh };
    float g[3];
    for (int b = 0; b < 3; ++b)
    {
        float& env = detector[ch][b];
        if (rms)
        {
            const float sq = band[b] * band[b];
            env += (sq - env) * (env < sq ? rmsBand[b].rmsAttack : rmsBand[b].rmsRelease);
            // The floor keeps silence from dividing by zero. r is above 1 when the band is below
            // its threshold, which selects the upward amount; otherwise the downward one applies.
            const float r = rmsBand[b].rmsThreshold / std::sqrt(std::max(env, 1e-12f));
            const float e = s.depth * (r > 1.0f ? up[b] * rmsBand[b].rmsUp : down[b] * rmsBand[b].rmsDown);
            g[b] = clamp(std::pow(r, e), 0.025f, 10.0f);
        }
        else
        {
            const float m = std::abs(band[b]);
            env += (m - env) * (env < m ? detectAttack : detectRelease);
            // A threshold of 0.2 over a level of 0.1 gives r = 2; with an exponent of 0.5 the gain
            // is 1.41. The floor of 0.002 limits how far near-silence is lifted.
            const float r = threshold / std::max(env, 0.002f);
            const float e = s.depth * (r > 1.0f ? up[b] : down[b]);
            g[b] = clamp(std::pow(r, e), 0.025f, 8.0f);
        }
    }
    return low * bandGain[0] * g[0] + mid * bandGain[1] * g[1] + high * bandGain[2] * g[2];
}

// Serves both the crossover path and the linear one. Each band feeds two followers, whose blend is
// taken in dB, turned into a gain and applied to that band before the bands are summed.
float Unit::compressMeasured(double low, double mid, double high, int ch)
{
    const double band[3] { low, mid, high };
    double sum = 0.0;
    for (int b = 0; b < 3; ++b)
    {
        Dynamics& y = dynamics[b];
        const double m = std::abs(band[b]);
        y.env1[ch] += (m - y.env1[ch]) * (y.env1[ch] < m ? y.attack1 : y.release1);
        y.env2[ch] += (m - y.env2[ch]) * (y.env2[ch] < m ? y.attack2 : y.release2);
        const double e = y.env1[ch] + (y.env2[ch] - y.env1[ch]) * y.blend;
        // The floor puts silence at -160 dB instead of minus infinity.
        const double lambda = 20.0 * std::log10(std::max(e, 1e-8));
        // A level 12 dB below the upper threshold with an upAmount of 0.5 gains 6 dB on top of the
        // makeup. Where the two thresholds overlap, both terms apply.
        const double gamma = y.makeupDb + y.upAmount * std::max(y.upThresholdDb - lambda, 0.0)
                             - y.downAmount * std::max(lambda - y.downThresholdDb, 0.0);
        // Keeps the gain between -80 and 45 dB.
        const double gain = gamma < -80.0 ? 0.0001 : std::pow(10.0, std::min(gamma, 45.0) / 20.0);
        sum += band[b] * gain;
    }
    return (float) sum;
}

// The impulse response that process() will play, or null for other kinds. The choice of rackIr
// follows the same test there, and the two must stay alike.
const Room::IR* Unit::response(double fs) const
{
    if (stage == nullptr || stage->kind != Stage::reverb || stage->ir == nullptr)
        return nullptr;
    if (refine && stage->rackIr != nullptr && stage->rackIr->preparedRate == fs)
        return stage->rackIr.get();
    return stage->ir.get();
}

void Unit::process(float* frame, int n, double fs, Room& room, Scratch& scratch)
{
    const Stage& s = *stage;
    // Kept for the dry side of the mix, since u is changed by the bands.
    const float in[2] { frame[0], frame[1] };
    float u[2] { in[0], in[1] };

    // Bands: mid/side for "mseq", left/right for every other kind.
    if (s.kind == Stage::mseq)
    {
        float m = (u[0] + u[1]) * 0.5f;
        float side = (u[0] - u[1]) * 0.5f;
        for (int i = 0; i < bandCount; ++i)
        {
            // Channel 0 filters the middle and 1 the side; a band with another channel number is
            // left out.
            if (bands[i].channel == 0)
                m = biquad(bands[i], m, 0);
            else if (bands[i].channel == 1)
                side = biquad(bands[i], side, 1);
        }
        u[0] = m + side * s.width;
        u[1] = m - side * s.width;
    }
    else
    {
        for (int i = 0; i < bandCount; ++i)
        {
            u[0] = biquad(bands[i], u[0], 0);
            u[1] = biquad(bands[i], u[1], 1);
        }
    }

    if (bodyShelfOn)
    {
        // Filtered from the first sample, even while the fade is still 0, so that its registers
        // have settled when it becomes audible after 64 ms.
        const float shelved[2] { biquad(bodyShelf, in[0], 0), biquad(bodyShelf, in[1], 1) };
        const float w = fadeIn(n, fs);
        if (w > 0.0f)
            for (int c = 0; c < 2; ++c)
                u[c] += 0.5f * w * (shelved[c] - u[c]);
    }

    if (s.kind == Stage::reverb && s.ir != nullptr)
    {
        Room::IR* played = s.ir.get();
        float sideWidth = s.width;
        if (refine && s.rackIr != nullptr && s.rackIr->preparedRate == fs)
        {
            played = s.rackIr.get();
            sideWidth = s.stereo;
        }
        if (n >= wetEnd)
        {
            // The wet part is the room's output times a zero gain, and stays so to the hit's end: the room
            // rests until the next hit starts it again.
            frame[0] = dryGain * u[0] + 0.0f;
            frame[1] = dryGain * u[1] + 0.0f;
            return;
        }
        // samplePair works in place, so the wet signal needs its own copy and u stays available as
        // the dry one.
        float y[2] { u[0], u[1] };
        room.samplePair(*played, y, n);
        const float yl = y[0], yr = y[1];
        // Place 1 of the envelope lies 450 ms into the hit. envelopeEnd uses the same scale, so
        // change both together.
        const float e = pointCurve(s.points, (float) ((double) n / (0.45 * fs)), 1.0f);
        const float mid = (yl + yr) * 0.5f;
        const float side = (yl - yr) * 0.5f * sideWidth;
        const float g = wetGain * s.wet * e * s.outGain;
        frame[0] = dryGain * u[0] + (mid + side) * g;
        frame[1] = dryGain * u[1] + (mid - side) * g;
        return;
    }

    // The level follower runs only where its level is read: the upward lift of "final".
    if (s.kind == Stage::final && !curves)
    {
        // One level for both channels keeps the later lift from shifting the stereo image.
        const float peak = std::max(std::abs(u[0]), std::abs(u[1]));
        level += (peak - level) * (peak > level ? levelAttack : levelRelease);
    }

    float transGain = 1.0f;
    if (s.kind == Stage::trans)
    {
        // The gain runs through three joined parts: the attack boost falls to 0 dB by t = 1, the
        // duck deepens to -18 dB times duck at t = 2, then recovers to 0 at t = 10. A speed of 10
        // finishes after half a second.
        const double t = (double) std::max(s.speed, 1.0f) * 2.0 * (double) n / fs;
        double e = 0.0;
        if (t < 1.0)
            e = 0.06 * (double) s.attack * (std::cos(pi * t) + 1.0);
        else if (t < 2.0)
            e = -9.0 * (double) s.duck * (std::cos(pi * t) + 1.0);
        else if (t < 10.0)
            e = -18.0 * (double) s.duck * std::pow((10.0 - t) * 0.125, 1.55);
        transGain = dbGain((float) (e * (double) s.amount));
    }
    else if (s.kind == Stage::final && monoCoef > 0.0f)
    {
        // Low-passes the side signal and takes it out of both channels, so content below the
        // corner becomes mono while the middle stays unchanged.
        monoState += monoCoef * ((u[0] - u[1]) * 0.5f - monoState);
        u[0] -= monoState;
        u[1] += monoState;
    }

    for (int c = 0; c < 2; ++c)
    {
        float x = u[c];
        float* ring = scratch[c];
        switch (s.kind)
        {
            case Stage::dist:
                if (curves && !fadeToShape)
                {
                    // Here outGain also scales the dry part, unlike in the common mix at the end
                    // of the loop, which is why this case skips it.
                    frame[c] = (in[c] + s.mix * (shape(x) - in[c])) * s.outGain;
                    continue;
                }
                if (curves)
                {
                    const float h = s.drive <= 0.0001f ? x : clipMode(modeOf(s), x * driveGain) * s.makeupGain;
                    // Starts as the plain clipper and, between 64 and 96 ms, moves 12 percent of
                    // the way to the shaped curve.
                    x = h + 0.12f * fadeIn(n, fs) * (shape(x) - h);
                }
                else
                {
                    x = distortion(x);
                }
                break;

            case Stage::filters:
                if (combDelay >= 1)
                {
                    // Until a full delay has passed, the ring still holds whatever was there
                    // before the hit, so it is not read. The feedback of 0.55 is below 1, which
                    // makes the echoes die away.
                    const float fb = n >= combDelay ? 0.55f * ring[(n - combDelay) & 4095] : 0.0f;
                    x = 0.7f * x - fb;
                    ring[n & 4095] = x;
                }
                break;

            case Stage::final:
                // The lift shrinks as the level grows and is gone at one third of full scale; at
                // silence an upward of 50 gives a factor of 1.5.
                if (!curves)
                    x *= 1.0f + s.upward * 0.01f * std::max(1.0f - 3.0f * level, 0.0f);
                if (s.clip > 0.0f)
                    x = std::tanh(x * knee) * slope;
                break;

            case Stage::trans: x *= transGain; break;

            case Stage::ott: x = ottPath(x, c, n, ring); break;

            case Stage::shaper:
            {
                const float t = (float) ((double) n / (0.5 * fs));
                // Place 1 lies at 500 ms. Without points the gain is the time itself, a ramp from
                // 0.
                const float g = pointLine(s.points, t, t);
                x *= 1.0f + s.amount * (g - 1.0f);
                break;
            }

            default: break;
        }
        frame[c] = in[c] + s.mix * (x * s.outGain - in[c]);
    }
}

float Unit::gainLaw(float x, float low, float mid, float high) const
{
    const float band[3] { low, mid, high };
    float y = 0.0f;
    for (int b = 0; b < 3; ++b)
    {
        // The gain follows each sample's own magnitude without a follower: about 1 for a band
        // value of 0.13 at weight 1, and held at 4 near silence.
        const float g = clamp(0.36f / std::sqrt(weight[b] * std::abs(band[b]) + 0.001f), 0.35f, 4.0f);
        y += band[b] * bandGain[b] * g;
    }
    return x + (y - x) * stage->depth;
}

// Chooses between the minimum-delay path, a delayed path with moving averages and the linear-phase
// splits. Each keeps its state per channel, so both channels must be run for every n.
float Unit::ottPath(float x, int c, int n, float* ring)
{
    const Stage& s = *stage;
    if (!s.linear)
    {
        if (curves)
            return s.depth > 0.0f ? multiband(x, c) : x;

        float& lp1 = lowpass[c][0];
        float& lp2 = lowpass[c][1];
        lp1 += lowpassCoef[0] * (x - lp1);
        lp2 += lowpassCoef[1] * (x - lp2);
        // The three bands are differences of the low-passes and add up exactly to x, so gainLaw
        // changes only what the gains change.
        x = gainLaw(x, lp1, lp2 - lp1, x - lp2);
        // The same two all-passes that the sum of the split bands goes through in multiband.
        x = biquad(crossover[0], x, c);
        return biquad(crossover[1], x, c);
    }

    if (!dynamicsOn)
    {
        // The centred averages need up to 1024 samples from after p, so the signal is delayed by
        // more than that.
        constexpr int delay = 1792;
        ring[n & 4095] = x;
        const int p = n - delay;
        // Places before the hit count as silence, which hides old ring contents and lets the sums
        // start at 0.
        auto at = [ring](int j) { return j < 0 ? 0.0 : (double) ring[j & 4095]; };
        float average[2];
        for (int j = 0; j < 2; ++j)
        {
            const int w = averageWidth[j];
            double& sum = averageSum[c][j];
            // Adds the sample entering the window and removes the one leaving it, so the cost does
            // not depend on the width. A skipped n would leave the sum wrong for the rest of the
            // hit.
            sum += at(p + w) - at(p - w - 1);
            average[j] = (float) (sum / (double) (2 * w + 1));
            lowpass[c][j] = average[j];
        }
        // Comes after the sums on purpose: they must be filled before the first delayed sample is
        // played.
        if (n < delay)
            return 0.0f;
        const float v = ring[p & 4095];
        return gainLaw(v, average[0], average[1] - average[0], v - average[1]);
    }

    ring[n & (ringSize - 1)] = x;
    const int a = n - lookahead;
    // The splits start a whole multiple of 256 samples before place 0. A lookahead of 1800 skips
    // the first 8 samples; one of 1792 skips none.
    if (a < -256 * (lookahead / 256))
        return 0.0f;
    const float lo = split1.tick(ring, c, a);
    const float hi = split2.tick(ring, c, a);
    const float v = a < 0 ? 0.0f : ring[a & (ringSize - 1)];
    // hi contains everything below the upper corner, so hi - lo is the middle band. The compressor
    // also runs before place 0, where its followers move on although the result is muted.
    const float y = compressMeasured(lo, hi - lo, v - hi, c);
    return a >= 0 ? y : 0.0f;
}
