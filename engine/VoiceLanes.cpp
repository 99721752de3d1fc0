#include "engine/VoiceLanes.h"

#include "platform/Processor.h"

#include <immintrin.h>

const bool VoiceLanes::available = Processor::hasAvx2();

namespace
{
// What a lane reads where its position lies outside the layer: two silent frames.
alignas(16) const float silentFrames[4] {};

// The running state of one player of each lane.
struct alignas(32) PlayerLanes
{
    double clock[4], position[4], previous[4], nextSwitch[4], lag[4];
    double started[4]; // all bits set where the player has started its grains
    float fade[4];
};

// What stays fixed through a run, one entry a lane (or, for floats, one on each of a lane's channels).
struct alignas(32) LaneSettings
{
    double grainStart[4], stretch[4], ratio[4], crossfade[4];
    double plain[4];    // all bits set where the players read frame for frame (ratio and stretch 1)
    double envelope[4]; // all bits set where the drawn envelope applies
    double start[4], end[4], last[4], inLength[4], outLength[4], speed[4];
    double blendSpan[4]; // frames over which the blend of grain players comes in
    double shifted[4];   // all bits set where the first grain's read starts firstShift frames late
    double firstShift[4];
    float gain[8], coef[8], mix[8], spread[8];
};

double allBits(bool b) { return b ? __builtin_bit_cast(double, ~0ull) : 0.0; }
bool anyBits(double d) { return __builtin_bit_cast(unsigned long long, d) != 0; }

// The players a kind reads, by slot: the main player first, then player 2, then players 1 and 3 to 15.
template <VoiceLanes::Kind kind>
constexpr int playerCount = kind == VoiceLanes::Kind::alone ? 1 : (kind == VoiceLanes::Kind::second ? 2 : 16);
constexpr int playerOf[16] { 0, 2, 1, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15 };

void loadPlayer(PlayerLanes& s, int l, const Grains& g)
{
    s.clock[l] = g.clock;
    s.position[l] = g.position;
    s.previous[l] = g.previous;
    s.nextSwitch[l] = g.nextSwitch;
    s.lag[l] = g.lag;
    s.started[l] = allBits(g.started);
    s.fade[l] = g.fade;
}
}

#pragma GCC push_options
#pragma GCC target("avx2")
namespace
{
using D = __m256d;
using F = __m256;

inline __attribute__((always_inline)) D load(const double* p) { return _mm256_load_pd(p); }
inline __attribute__((always_inline)) D all(double x) { return _mm256_set1_pd(x); }

// A four-lane double mask as a four-lane float mask.
inline __attribute__((always_inline)) __m128 narrow(D mask)
{
    const __m256i even = _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7);
    return _mm_castsi128_ps(_mm256_castsi256_si128(_mm256_permutevar8x32_epi32(_mm256_castpd_si256(mask), even)));
}

// Each lane's float on both of its channels: (a, b, c, d) as (a, a, b, b, c, c, d, d).
inline __attribute__((always_inline)) F pairs(__m128 x)
{
    return _mm256_set_m128(_mm_unpackhi_ps(x, x), _mm_unpacklo_ps(x, x));
}

// The lanes' stereo frames at fractional frames p (Grains::sampleBefore in each lane): 0 where p lies
// before the layer's first frame or at or past last.
inline __attribute__((always_inline)) F framesAt(const float* const* data, D p, D last)
{
    const D inside =
        _mm256_and_pd(_mm256_cmp_pd(p, _mm256_setzero_pd(), _CMP_GE_OQ), _mm256_cmp_pd(p, last, _CMP_LT_OQ));
    const int in = _mm256_movemask_pd(inside);
    const __m128i k = _mm256_cvttpd_epi32(p);
    const F f = pairs(_mm256_cvtpd_ps(_mm256_sub_pd(p, _mm256_cvtepi32_pd(k))));
    alignas(16) int index[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(index), k);
    const float* at[4];
    for (int l = 0; l < 4; ++l)
        at[l] = ((in >> l) & 1) ? data[l] + 2 * index[l] : silentFrames;
    // Each load holds a lane's frame k and frame k + 1, both channels.
    const __m128d q0 = _mm_castps_pd(_mm_loadu_ps(at[0])), q1 = _mm_castps_pd(_mm_loadu_ps(at[1]));
    const __m128d q2 = _mm_castps_pd(_mm_loadu_ps(at[2])), q3 = _mm_castps_pd(_mm_loadu_ps(at[3]));
    const F here = _mm256_castpd_ps(_mm256_set_m128d(_mm_unpacklo_pd(q2, q3), _mm_unpacklo_pd(q0, q1)));
    const F next = _mm256_castpd_ps(_mm256_set_m128d(_mm_unpackhi_pd(q2, q3), _mm_unpackhi_pd(q0, q1)));
    const F y = _mm256_add_ps(here, _mm256_mul_ps(_mm256_sub_ps(next, here), f));
    return _mm256_and_ps(y, _mm256_castpd_ps(inside));
}

// A player's output in each lane (Grains::readPairBefore): its grain, cross-faded from the one before while
// the fade runs.
inline __attribute__((always_inline)) F playerRead(const float* const* data, const PlayerLanes& s, D last, int sound)
{
    const D lag = load(s.lag);
    F y = framesAt(data, _mm256_add_pd(load(s.position), lag), last);
    const __m128 fade = _mm_load_ps(s.fade);
    const __m128 blending = _mm_cmplt_ps(fade, _mm_set1_ps(1.0f));
    if (_mm_movemask_ps(blending) & sound)
    {
        const __m128 st =
            _mm_mul_ps(_mm_mul_ps(_mm_sub_ps(_mm_set1_ps(3.0f), _mm_mul_ps(_mm_set1_ps(2.0f), fade)), fade), fade);
        const F sp = pairs(st);
        const F other = framesAt(data, _mm256_add_pd(load(s.previous), lag), last);
        const F mixed =
            _mm256_add_ps(_mm256_mul_ps(sp, y), _mm256_mul_ps(_mm256_sub_ps(_mm256_set1_ps(1.0f), sp), other));
        y = _mm256_blendv_ps(y, mixed, pairs(blending));
    }
    return y;
}

// One sample's step of a player in the live lanes at speed x (Grains::advance), the read moving by move
// and the cross-fade by fadeStep within a grain: before the grains and at ratio and stretch 1 the read
// follows the clock, within a grain it moves on, and the first step of the first grain (before its switch)
// places the read where the grains begin; answers the lanes whose player takes the step itself (a switch).
inline __attribute__((always_inline)) int playerStep(PlayerLanes& s, const LaneSettings& k, D x, D move,
                                                     __m128 fadeStep, D live, int active)
{
    const D clock = load(s.clock), grainStart = load(k.grainStart);
    const D early = _mm256_cmp_pd(grainStart, clock, _CMP_GT_OQ);
    const D before = _mm256_or_pd(early, load(k.plain));
    const D started = load(s.started);
    const D below = _mm256_cmp_pd(clock, load(s.nextSwitch), _CMP_LT_OQ);
    const D within = _mm256_andnot_pd(early, _mm256_and_pd(started, below));
    const D position = load(s.position), previous = load(s.previous);
    const __m128 one = _mm_set1_ps(1.0f);
    const __m128 fade = _mm_load_ps(s.fade);
    const __m128 fading = _mm_cmplt_ps(fade, one);
    const D fadingLanes = _mm256_castsi256_pd(_mm256_cvtepi32_epi64(_mm_castps_si128(fading)));
    const D stepped = _mm256_and_pd(_mm256_or_pd(before, within), live);
    const D inGrain = _mm256_and_pd(within, live);
    _mm256_store_pd(s.clock, _mm256_blendv_pd(clock, _mm256_add_pd(clock, x), stepped));
    _mm256_store_pd(s.position, _mm256_blendv_pd(_mm256_blendv_pd(position, _mm256_add_pd(position, move), inGrain),
                                                 clock, _mm256_and_pd(before, live)));
    _mm256_store_pd(s.previous,
                    _mm256_blendv_pd(previous, _mm256_add_pd(previous, move), _mm256_and_pd(inGrain, fadingLanes)));
    const __m128 faded = _mm_min_ps(one, _mm_add_ps(fade, fadeStep));
    _mm_store_ps(s.fade, _mm_blendv_ps(fade, faded, _mm_and_ps(narrow(inGrain), fading)));

    // The first grain's first step (Grains::step before the player has started): the read starts at the
    // clock's place in the grains, the cross-fade goes on as within a grain.
    const D first = _mm256_and_pd(_mm256_andnot_pd(before, _mm256_andnot_pd(started, below)), live);
    const int firsts = _mm256_movemask_pd(first);
    if (firsts != 0)
    {
        const D placed = _mm256_add_pd(_mm256_mul_pd(_mm256_sub_pd(clock, grainStart), load(k.ratio)), grainStart);
        const D e = _mm256_blendv_pd(placed, _mm256_add_pd(placed, load(k.firstShift)), load(k.shifted));
        const D firstFading = _mm256_and_pd(first, fadingLanes);
        _mm256_store_pd(s.clock, _mm256_blendv_pd(load(s.clock), _mm256_add_pd(clock, x), first));
        _mm256_store_pd(s.position, _mm256_blendv_pd(load(s.position), e, first));
        _mm256_store_pd(s.previous, _mm256_blendv_pd(load(s.previous), _mm256_add_pd(previous, move), firstFading));
        _mm_store_ps(s.fade, _mm_blendv_ps(_mm_load_ps(s.fade), faded, narrow(firstFading)));
        _mm256_store_pd(s.started, _mm256_or_pd(started, first));
    }
    return active & ~_mm256_movemask_pd(_mm256_or_pd(before, within)) & ~firsts;
}

// Sample j of each lane's row: both channels of lane l into rows[l], from the last lane to the first.
inline __attribute__((always_inline)) void storeRows(float* const* rows, int j, F v)
{
    const __m128 low = _mm256_castps256_ps128(v), high = _mm256_extractf128_ps(v, 1);
    _mm_storeh_pi(reinterpret_cast<__m64*>(rows[3] + 2 * j), high);
    _mm_storel_pi(reinterpret_cast<__m64*>(rows[2] + 2 * j), high);
    _mm_storeh_pi(reinterpret_cast<__m64*>(rows[1] + 2 * j), low);
    _mm_storel_pi(reinterpret_cast<__m64*>(rows[0] + 2 * j), low);
}

template <VoiceLanes::Kind kind>
void runLanes(VoiceLanes::Lane* lanes, int n, const PitchAhead::Ratios* ratios, int p0, int count, double fs)
{
    constexpr int players = playerCount<kind>;
    constexpr bool blended = kind != VoiceLanes::Kind::alone;
    constexpr bool spread = kind == VoiceLanes::Kind::spread;
    PlayerLanes s[players];
    LaneSettings k;
    const float* data[4];
    alignas(32) float smooth[8], mainSmooth[8];
    for (int l = 0; l < 4; ++l)
    {
        // Lanes past n repeat the first one's settings and stay idle.
        const VoiceLanes::Lane& lane = lanes[l < n ? l : 0];
        const Voice& v = *lane.voice;
        const Grains& g = v.players[0];
        for (int t = 0; t < players; ++t)
            loadPlayer(s[t], l, v.players[playerOf[t]]);
        k.grainStart[l] = g.grainStart;
        k.stretch[l] = g.stretch;
        k.ratio[l] = g.ratio;
        k.crossfade[l] = g.crossfade;
        k.plain[l] = allBits(g.ratio == 1.0 && g.stretch == 1.0);
        k.envelope[l] = allBits(lane.envelope);
        k.start[l] = lane.start;
        k.end[l] = lane.end;
        k.last[l] = lane.last;
        k.inLength[l] = lane.inLength;
        k.outLength[l] = lane.outLength;
        k.speed[l] = lane.speed;
        k.blendSpan[l] = (0.05 - 0.075 * v.grainSpread) * v.layer.rate;
        // As Grains::step places the first grain's read.
        const bool shifted = g.firstReadShifted(lane.start);
        k.shifted[l] = allBits(shifted);
        k.firstShift[l] = shifted ? g.firstReadShift() : 0.0;
        for (int c = 0; c < 2; ++c)
        {
            k.gain[2 * l + c] = lane.gain;
            k.coef[2 * l + c] = lane.smoothCoef;
            k.mix[2 * l + c] = v.grainMix;
            k.spread[2 * l + c] = v.grainSpread;
            smooth[2 * l + c] = v.outSmooth[c];
            mainSmooth[2 * l + c] = v.mainSmooth[c];
        }
        data[l] = v.layer.data;
    }
    for (int l = 0; l < n; ++l)
        lanes[l].reached = count;
    // The rows each lane writes; the idle lanes write the first lane's, which the first lane then writes
    // over (the lanes store from the last to the first).
    float* outs[4];
    float* diffs[4];
    ParamRef drives[4];
    alignas(16) float driveDb[4];
    int curved = 0; // the lanes with a gain curve
    for (int l = 0; l < 4; ++l)
    {
        const VoiceLanes::Lane& lane = lanes[l < n ? l : 0];
        outs[l] = lane.out;
        diffs[l] = lane.diff;
        drives[l] = lane.driveParam;
        driveDb[l] = lane.drive->db;
        if (l < n && lane.curve != nullptr)
            curved |= 1 << l;
    }

    int active = (1 << n) - 1;
    const D grainStart = load(k.grainStart), stretch = load(k.stretch), envelope = load(k.envelope);
    const D start = load(k.start), end = load(k.end), last = load(k.last);
    const D inLength = load(k.inLength), outLength = load(k.outLength), speed = load(k.speed);
    const F gain = _mm256_load_ps(k.gain), coef = _mm256_load_ps(k.coef);
    F lowPass = _mm256_load_ps(smooth), mainLowPass = _mm256_load_ps(mainSmooth);
    const __m128 one = _mm_set1_ps(1.0f);

    for (int j = 0; j < count; ++j)
    {
        const D clock = load(s[0].clock);
        // The source position before this sample's step (Grains::sourcePosition).
        const D a =
            _mm256_blendv_pd(clock, _mm256_add_pd(grainStart, _mm256_div_pd(_mm256_sub_pd(clock, grainStart), stretch)),
                             _mm256_cmp_pd(clock, grainStart, _CMP_GE_OQ));
        const int ended = _mm256_movemask_pd(_mm256_cmp_pd(a, last, _CMP_GE_OQ)) & active;
        if (ended != 0)
        {
            // Unadvanced from here on, the source position stays where it is.
            for (int l = 0; l < n; ++l)
                if ((ended >> l) & 1)
                    lanes[l].reached = j;
            active &= ~ended;
            if (active == 0)
                break;
        }
        const D live = _mm256_castsi256_pd(_mm256_cmpgt_epi64(
            _mm256_and_si256(_mm256_set1_epi64x(active), _mm256_set_epi64x(8, 4, 2, 1)), _mm256_setzero_si256()));

        // The speed of this sample and the players' steps.
        const PitchAhead::Ratios& q = ratios[j];
        D x = _mm256_mul_pd(speed, all(q.snap));
        x = _mm256_blendv_pd(x, _mm256_mul_pd(x, all(q.envelope)), envelope);
        // A voice's players share its settings: the read's move and the cross-fade's step.
        const D move = _mm256_mul_pd(x, load(k.ratio));
        const __m128 fadeStep = _mm256_cvtpd_ps(_mm256_div_pd(x, load(k.crossfade)));
        for (int t = 0; t < players; ++t)
        {
            const int own = playerStep(s[t], k, x, move, fadeStep, live, active);
            if (own == 0)
                continue;
            alignas(32) double speeds[4];
            _mm256_store_pd(speeds, x);
            for (int l = 0; l < n; ++l)
                if ((own >> l) & 1)
                {
                    Grains& g = lanes[l].voice->players[playerOf[t]];
                    g.clock = s[t].clock[l];
                    g.position = s[t].position[l];
                    g.previous = s[t].previous[l];
                    g.fade = s[t].fade[l];
                    g.started = anyBits(s[t].started[l]);
                    g.advance(lanes[l].voice->layer, speeds[l]);
                    loadPlayer(s[t], l, g);
                }
        }

        // The lanes whose layer has started sound.
        const D sounding = _mm256_andnot_pd(_mm256_cmp_pd(start, a, _CMP_GT_OQ), live);
        const int sound = _mm256_movemask_pd(sounding);
        const int p = p0 + j;
        if (sound == 0)
        {
            storeRows(outs, j, _mm256_setzero_ps());
            if (blended)
                storeRows(diffs, j, _mm256_setzero_ps());
            continue;
        }

        // The fades, divided out only where they run.
        __m128 e = one;
        const D inSpan = _mm256_add_pd(_mm256_sub_pd(a, start), all(1.0));
        const D fadingIn = _mm256_cmp_pd(inSpan, inLength, _CMP_LT_OQ);
        if (_mm256_movemask_pd(fadingIn) & sound)
            e = _mm_blendv_ps(e, _mm256_cvtpd_ps(_mm256_div_pd(inSpan, inLength)), narrow(fadingIn));
        const D outSpan = _mm256_sub_pd(end, a);
        const D fadingOut = _mm256_cmp_pd(outSpan, outLength, _CMP_LT_OQ);
        if (_mm256_movemask_pd(fadingOut) & sound)
            e = _mm_blendv_ps(e, _mm_min_ps(_mm256_cvtpd_ps(_mm256_div_pd(outSpan, outLength)), e), narrow(fadingOut));
        if (curved & sound)
        {
            alignas(16) float fades[4];
            _mm_store_ps(fades, e);
            for (int l = 0; l < n; ++l)
                if ((curved & sound) >> l & 1)
                    fades[l] *= lanes[l].curve->at(1000.0 * p / fs);
            e = _mm_load_ps(fades);
        }
        // The drives follow "L<n> Drive" where it moved.
        const __m128 driveNow = _mm_setr_ps(drives[0].value(), drives[1].value(), drives[2].value(), drives[3].value());
        const int moved = _mm_movemask_ps(_mm_cmpneq_ps(driveNow, _mm_load_ps(driveDb))) & sound;
        if (moved != 0)
            for (int l = 0; l < n; ++l)
                if ((moved >> l) & 1)
                {
                    lanes[l].drive->follow(drives[l]);
                    driveDb[l] = lanes[l].drive->db;
                }
        const bool driven = (_mm_movemask_ps(_mm_cmpgt_ps(_mm_load_ps(driveDb), _mm_setzero_ps())) & sound) != 0;

        // The players' reads, both channels of a lane side by side, and their blend (as the render loop
        // blends a voice's players).
        const F m = playerRead(data, s[0], last, sound);
        F y = m;
        if (blended)
        {
            const D reach = _mm256_div_pd(_mm256_sub_pd(a, start), load(k.blendSpan));
            const D clamped =
                _mm256_blendv_pd(_mm256_blendv_pd(reach, all(1.0), _mm256_cmp_pd(reach, all(1.0), _CMP_GT_OQ)),
                                 _mm256_setzero_pd(), _mm256_cmp_pd(reach, _mm256_setzero_pd(), _CMP_LT_OQ));
            const F share = pairs(_mm256_cvtpd_ps(clamped));
            const F second = playerRead(data, s[1], last, sound);
            y = _mm256_add_ps(m, _mm256_mul_ps(_mm256_mul_ps(_mm256_sub_ps(second, m), _mm256_load_ps(k.mix)), share));
            if (spread)
            {
                const F pair13 =
                    _mm256_add_ps(playerRead(data, s[2], last, sound), playerRead(data, s[3], last, sound));
                F four = _mm256_setzero_ps(), eight = _mm256_setzero_ps();
                for (int t = 4; t < 8; ++t)
                    four = _mm256_add_ps(four, playerRead(data, s[t], last, sound));
                for (int t = 8; t < 16; ++t)
                    eight = _mm256_add_ps(eight, playerRead(data, s[t], last, sound));
                const F sq = _mm256_mul_ps(_mm256_load_ps(k.spread), share);
                y = _mm256_add_ps(y, _mm256_mul_ps(sq, _mm256_sub_ps(_mm256_mul_ps(pair13, _mm256_set1_ps(0.5f)), y)));
                y = _mm256_add_ps(y, _mm256_mul_ps(sq, _mm256_sub_ps(_mm256_mul_ps(four, _mm256_set1_ps(0.25f)), y)));
                y = _mm256_add_ps(y, _mm256_mul_ps(_mm256_mul_ps(_mm256_set1_ps(0.75f), sq),
                                                   _mm256_sub_ps(_mm256_mul_ps(eight, _mm256_set1_ps(0.125f)), y)));
            }
        }

        // The low-passes, the drive and the gain with the fades.
        const F sounds = _mm256_castpd_ps(sounding);
        if (blended)
            mainLowPass = _mm256_blendv_ps(
                mainLowPass, _mm256_add_ps(mainLowPass, _mm256_mul_ps(_mm256_sub_ps(m, mainLowPass), coef)), sounds);
        lowPass =
            _mm256_blendv_ps(lowPass, _mm256_add_ps(lowPass, _mm256_mul_ps(_mm256_sub_ps(y, lowPass), coef)), sounds);
        F value = lowPass, mainValue = mainLowPass;
        if (driven)
        {
            alignas(32) float v[8], w[8];
            _mm256_store_ps(v, lowPass);
            _mm256_store_ps(w, mainLowPass);
            for (int l = 0; l < n; ++l)
                if ((sound >> l) & 1)
                {
                    const LayerDrive& drive = *lanes[l].drive;
                    for (int c = 0; c < 2; ++c)
                    {
                        v[2 * l + c] = drive(v[2 * l + c]);
                        if (blended)
                            w[2 * l + c] = drive(w[2 * l + c]);
                    }
                }
            value = _mm256_load_ps(v);
            mainValue = _mm256_load_ps(w);
        }
        const F e2 = pairs(e);
        storeRows(outs, j, _mm256_and_ps(_mm256_mul_ps(_mm256_mul_ps(value, gain), e2), sounds));
        if (blended)
            storeRows(diffs, j,
                      _mm256_and_ps(_mm256_mul_ps(_mm256_mul_ps(_mm256_sub_ps(value, mainValue), gain), e2), sounds));
    }

    _mm256_store_ps(smooth, lowPass);
    _mm256_store_ps(mainSmooth, mainLowPass);
    for (int l = 0; l < n; ++l)
    {
        Voice& v = *lanes[l].voice;
        for (int t = 0; t < players; ++t)
        {
            Grains& g = v.players[playerOf[t]];
            g.clock = s[t].clock[l];
            g.position = s[t].position[l];
            g.previous = s[t].previous[l];
            g.fade = s[t].fade[l];
            g.started = anyBits(s[t].started[l]);
        }
        for (int c = 0; c < 2; ++c)
        {
            v.outSmooth[c] = smooth[2 * l + c];
            v.mainSmooth[c] = mainSmooth[2 * l + c];
        }
    }
}
}
#pragma GCC pop_options

void VoiceLanes::run(Kind kind, Lane* lanes, int n, const PitchAhead::Ratios* ratios, int p0, int count, double fs)
{
    if (kind == Kind::alone)
        runLanes<Kind::alone>(lanes, n, ratios, p0, count, fs);
    else if (kind == Kind::second)
        runLanes<Kind::second>(lanes, n, ratios, p0, count, fs);
    else
        runLanes<Kind::spread>(lanes, n, ratios, p0, count, fs);
}
