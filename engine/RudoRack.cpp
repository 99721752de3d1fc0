// The per-sample render loop of the processor's single kick voice. The road of one sample, in the order
// processRack takes it:
//   takeMidi        note-ons at their exact sample, all-notes-off and all-sound-off
//   duckOwner       a morph companion first ducks what its owner wrote
//   pitchRatios     "Snap" and the drawn envelope; the beat cut
//   layerMix        the twelve layer voices into the layer bus, the rack bus and the grain differences,
//                   a run of samples at a time
//   searchAhead     now and then one grain search ahead of its switch (the sound does not depend on when)
//   matchGrainLevel the level match of grain-read layers
//   endOfHit        whether the hit goes on, and its fade
//   unitInput       input conditioning: "Width", the 1 ms fade-in, the rack-input bus and the legacy clips
//   (units)         the hit's effect units, then the synthesiser
//   effectReturn    the "Kit FX" wet/dry mix with its high-pass, the synthesiser added or blended
//   (Drive Lab)     both channels at once, over a pass of samples (see processRack)
//   outputStage     the 0.85 soft clip, +9 dB, "Tone", "Heat", "Output", presence, donor parts, phase voice
//   write           the sample (or, for a companion, its mix into the owner's) and the attack clip
#include "core/Rudo.h"

#include "core/RackSinc.h"
#include "engine/EngineMath.h"
#include "engine/LayerDrive.h"
#include "engine/PitchAhead.h"
#include "engine/VoiceLanes.h"

#include <algorithm>
#include <cmath>
#include <type_traits>

using namespace EngineMath;

namespace
{
constexpr float triggerVelocity = 115.0f / 127.0f;
constexpr float plusNineDb = 2.818383f; // 10^(9/20): the fixed gain of the output stage

// Writes value at index of a tap channel while the tap is long enough.
inline void tapWrite(juce::AudioBuffer<float>* tap, int channel, int index, float value)
{
    if (tap != nullptr && index < tap->getNumSamples() && channel < tap->getNumChannels())
        tap->setSample(channel, index, value);
}

// The owner's crossfade weight of the companion t ms after the companion's hit.
float duckWeight(const Rudo::MorphDuck& duck, double t)
{
    const double b = duck.blendMs;
    const float* w = duck.weights;
    static constexpr double centres[3] { 25.0, 90.0, 250.0 };
    for (int k = 0; k < 3; ++k)
    {
        const double s = (t - centres[k]) / b + 0.5;
        if (s <= 0.0)
            return w[k];
        if (s < 1.0)
            return w[k] + (w[k + 1] - w[k]) * (float) smoothstep(s);
    }
    return w[3];
}

// Room for n values of T that a block writes before it reads them. It is left unwritten when the block
// begins, so that a block does not first clear some kilobytes it may never use.
template <typename T, int n>
struct Unfilled
{
    static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);
    union
    {
        T items[n];
    };
    Unfilled() {}
    operator T*() { return items; }
};

// The pitch ratios of one sample: "Snap" with its "Fall", and the drawn envelope.
using PitchRatios = PitchAhead::Ratios;

// The layer voices' sum of one sample.
struct LayerMix
{
    float bus[2] {};       // the layer bus
    float rackBus[2] {};   // the rack-input bus (sinc re-reads of plain layers)
    float grainDiff[2] {}; // grain-read layers minus their main players
    bool live = false;     // some layer is still playing or has yet to start
};

// The end-of-hit decision of one sample and what later steps read of it.
struct HitEnd
{
    int mode = 0;        // the synthesiser's mode
    bool donors = false; // the donor parts rework this hit
    float kitFxAmount = 0.0f;
    bool ownerFullTail = false;
    bool ownFullTail = false;
    int beat = 0;           // the beat length; 0 without beat sync
    int tail = 0;           // samples the units still play after the dry sound's end
    bool longLayer = false; // a synthesiser layer longer than half a second
    int ringEnd = 0;        // with "Full tail": the sample the ring ends at, once the layers ended
    float fade = 1.0f;
    int p1 = 0; // the hit position after this sample
};

// The effect units' input of one sample.
struct UnitInput
{
    float rackAmount = 1.0f; // share of the rack bus in the input (k)
    float dry[2] {};
    float frame[2] {};
    float endFade = 1.0f;
};

// A sample of a pass between the effect return and the output stage: its buffer index and hit position, the
// companion's duck, and what the output stage and the write read of the steps before.
struct PassSample
{
    int i = 0;
    int p = 0;
    float duck = 0.0f;
    HitEnd end;
    UnitInput in;
    Generator::Output synth;
};
constexpr int passLimit = 16; // samples in a pass at most

// One block of processRack: the values fixed for the block and the named steps of a sample.
struct BlockRender
{
    Rudo& r;
    const Rudo& owner;
    const bool isCompanion;
    const double fs;
    const double half;
    float gain9 = 1.0f;
    float outputGain = 1.0f;
    float toneGain = 1.0f;
    float toneCoef = 0.0f;
    LayerDrive drives[Rudo::layerSlots];
    float heatDb = 0.0f, heatGain = 1.0f;
    const int searchSpacing; // samples between two grain searches done ahead
    float* outs[2] {};
    bool wrote = false;

    explicit BlockRender(Rudo& processor)
        : r(processor), owner(processor.source != nullptr ? *processor.source : processor),
          isCompanion(processor.source != nullptr), fs(processor.sampleRate), half(0.5 * processor.sampleRate),
          searchSpacing(std::max(1, (int) std::lround(processor.sampleRate / 3000.0)))
    {
        const float out9 = valueOf(r.output) + 9.0f;
        gain9 = std::fabs(out9) < 0.001f ? 1.0f : dbGain(out9);
        outputGain = dbGain(valueOf(owner.output));
        toneGain = dbGain(valueOf(r.tone));
        toneCoef = (float) (1.0 - std::exp(-12566.0 / fs));
    }

    // One MIDI event at this sample: a note-on starts a hit; all-notes-off and all-sound-off silence it.
    void takeMidi(const juce::MidiMessageMetadata& m)
    {
        if (m.numBytes != 3)
            return;
        const juce::uint8* d = m.data;
        const int kind = d[0] & 0xf0;
        if (kind == 0x90 && d[2] != 0)
        {
            r.hit(d[1] & 127, (float) d[2] / 127.0f, false);
            planned = -1;
            runLength = 0;
        }
        else if (kind == 0xb0 && (d[1] == 120 || d[1] == 123))
        {
            r.voicePosition = -1;
            if (isCompanion)
                r.source->morphDuck.counter = -1;
        }
    }

    // A companion ducks the owner's sample i by its crossfade weight, duck; false while the owner's duck
    // is off, when the companion renders nothing.
    bool duckOwner(int i, float& duck)
    {
        Rudo::MorphDuck& md = r.source->morphDuck;
        const int c = md.counter;
        if (c < 0)
            return false;
        double t;
        if (c < 16.0 * fs)
        {
            t = c * 1000.0 / fs;
            md.counter = c + 1;
        }
        else
            t = (c - 1) * 1000.0 / fs;
        duck = valueOf(owner.kickMorph.amount) / 100.0f * duckWeight(md, t);
        outs[0][i] *= 1.0f - duck;
        outs[1][i] *= 1.0f - duck;
        wrote = true;
        return true;
    }

    // The pitch ratios at hit position p (worked out ahead, see PitchAhead); false when the beat cut ends
    // the hit here.
    bool pitchRatios(int p, PitchRatios& ratios)
    {
        const Motion& motion = r.motion;
        if (motion.beatLength > 0 && p >= motion.beatLength)
        {
            r.voicePosition = -1;
            return false;
        }
        ratios = r.pitchAhead.take(p, valueOf(r.snap), valueOf(r.fall), motion, fs);
        return true;
    }

    // Grain searches ahead of their switches. Layers of one rate switch their grains on the same samples,
    // and each switch searches; so every searchSpacing samples the player whose switch comes first (by its
    // present speed) looks ahead through the pitch ratios already known and, when its switch falls among
    // them, begins its search. A search runs a share of its candidates with every run of samples, so that
    // it ends in time for its own switch and for those of the other players that wait to be searched, and
    // no short block carries a whole one; the next search begins when it has ended. A switch whose inputs
    // turn out as foreseen takes that choice, any other (and one whose search had not ended) searches as it
    // comes, so the sound is the same whenever the searches run. The searches that fell due in the last
    // samples samples, up to hit position p, begin at p.
    void searchAhead(int p, int samples)
    {
        int due = 0;
        for (int k = 0; k < samples; ++k)
            if (--r.searchWait <= 0)
            {
                r.searchWait = searchSpacing;
                ++due;
            }
        Grains::AheadScan& scan = r.aheadScan;
        const bool running = scan.player != nullptr;
        scan.run(samples);
        if (running && scan.player == nullptr)
            due = std::max(due, 1);
        for (; due > 0 && scan.player == nullptr; --due)
            if (searchNext(p))
                scan.run(samples);
    }

    // One search ahead at hit position p: the switch that comes first among the players not yet searched;
    // answers whether it began one.
    bool searchNext(int p)
    {
        const PitchAhead& ahead = r.pitchAhead;
        const int reach = ahead.reach(p);
        if (reach <= 0)
            return false;
        const Motion& motion = r.motion;
        const PitchRatios& now = ahead[p];
        Grains* chosen = nullptr;
        int chosenLayer = 0;
        double soonest = (double) reach;
        int waiting = 0; // players whose switch falls within reach, not yet searched
        for (int ln = 0; ln < Rudo::layerSlots; ++ln)
        {
            Voice& v = r.voices[ln];
            if (v.ended || v.gain == 0.0f || (r.anySolo && !v.solo))
                continue;
            const Layer& l = v.layer;
            if (v.players[0].sourcePosition() >= (double) ((float) l.frames * l.endFraction) - 1.0)
                continue;
            const bool env = motion.envOn && (motion.envLayer < 0 || motion.envLayer == ln);
            const double x = v.speed * now.snap * (env ? now.envelope : 1.0);
            auto consider = [&](Grains& g)
            {
                if (g.ahead.ready || !g.switches())
                    return;
                const double steps = (g.nextSwitch - g.clock) / x;
                if (steps < (double) reach)
                    ++waiting;
                if (steps < soonest)
                {
                    soonest = steps;
                    chosen = &g;
                    chosenLayer = ln;
                }
            };
            consider(v.players[0]);
            if (v.grainMix > 0.0f)
                consider(v.players[2]);
            if (v.grainSpread > 0.0f)
            {
                consider(v.players[1]);
                for (int k = 3; k < Voice::playerCount; ++k)
                    consider(v.players[k]);
            }
        }
        if (chosen == nullptr)
            return false;
        const Voice& v = r.voices[chosenLayer];
        const bool env = motion.envOn && (motion.envLayer < 0 || motion.envLayer == chosenLayer);
        return chosen->searchAhead(
                   v.layer, reach,
                   [&](int j)
                   {
                       const PitchRatios& q = ahead[p + 1 + j];
                       double speed = v.speed * q.snap;
                       if (env)
                           speed *= q.envelope;
                       return speed;
                   },
                   &r.aheadScan, std::max(1, (int) (soonest / (waiting + 1))))
               && r.aheadScan.player != nullptr;
    }

    // A voice's sample where its grain players are blended or the rack bus re-reads the layer: value
    // (the driven layer sample), its contribution to the layer bus, the grain difference and the rack
    // bus share of each channel, for a voice at source position a with fade e (start and last: the layer's
    // first frame and its end less one).
    [[gnu::noinline]] void blendVoice(Voice& v, const LayerDrive& drive, double a, double start, double last, float e,
                                      bool plainRead, float* value, float* contribution, float* diff, float* rack)
    {
        const Layer& l = v.layer;
        const float g = v.grainMix, spread = v.grainSpread;
        const float q = g > 0.0f ? (float) clamp((a - start) / ((0.05 - 0.075 * spread) * l.rate), 0.0, 1.0) : 0.0f;

        float sinc[2] {};
        if (plainRead)
            RackSinc::read(l.data, l.frames, a, sinc[0], sinc[1]);

        // Every player's stereo sample once; the channels below combine them.
        float mains[2], second[2] {}, pair13[2] {}, four[2] {}, eight[2] {};
        v.players[0].readPairBefore(l, last, mains);
        if (g > 0.0f)
        {
            v.players[2].readPairBefore(l, last, second);
            if (spread > 0.0f)
            {
                float a1[2], a3[2], t[2];
                v.players[1].readPairBefore(l, last, a1);
                v.players[3].readPairBefore(l, last, a3);
                pair13[0] = a1[0] + a3[0];
                pair13[1] = a1[1] + a3[1];
                for (int k = 4; k < 8; ++k)
                {
                    v.players[k].readPairBefore(l, last, t);
                    four[0] += t[0];
                    four[1] += t[1];
                }
                for (int k = 8; k < 16; ++k)
                {
                    v.players[k].readPairBefore(l, last, t);
                    eight[0] += t[0];
                    eight[1] += t[1];
                }
            }
        }

        const float gain = v.gain, coef = v.smoothCoef;
        const float tailFade = plainRead ? (float) raisedCosine((l.tailEnd - a) / (0.006 * l.rate)) : 0.0f;
        for (int c = 0; c < 2; ++c)
        {
            const float m = mains[c];
            float y = m;
            if (g > 0.0f)
            {
                y = m + (second[c] - m) * g * q;
                if (spread > 0.0f)
                {
                    const float sq = spread * q;
                    y = y + sq * (pair13[c] * 0.5f - y);
                    y = y + sq * (four[c] * 0.25f - y);
                    y = y + 0.75f * sq * (eight[c] * 0.125f - y);
                }
                v.mainSmooth[c] += (m - v.mainSmooth[c]) * coef;
            }
            v.outSmooth[c] += (y - v.outSmooth[c]) * coef;
            value[c] = drive(v.outSmooth[c]);
            contribution[c] = value[c] * gain * e;
            if (g > 0.0f)
                diff[c] = (value[c] - drive(v.mainSmooth[c])) * gain * e;
            rack[c] = plainRead ? drive(sinc[c]) * tailFade * gain * e : contribution[c];
        }
    }

    // What the layer loop reads of a playing voice that stays fixed for a hit, gathered into one small
    // array once a block (and again after a note-on inside it), in voice order: the loop then reads the
    // settings from one place instead of each voice's own, and skips the voices that are silent.
    struct VoicePlan : VoiceSettings
    {
        Voice* voice = nullptr;
        ParamRef drive;
        int slot = 0;
        bool second = false;    // player 2 is blended in
        bool spread = false;    // players 1 and 3 to 15 are blended in
        bool plainRead = false; // the rack bus re-reads the layer
        bool blend = false;     // the grain players are blended, or the rack bus re-reads the layer
    };
    Unfilled<VoicePlan, Rudo::layerSlots> plans;
    int planned = -1; // voices in plans; -1 until they are gathered for this hit

    void planVoices()
    {
        const Motion& motion = r.motion;
        planned = 0;
        for (int ln = 0; ln < Rudo::layerSlots; ++ln)
        {
            Voice& v = r.voices[ln];
            if (v.ended || v.gain == 0.0f || (r.anySolo && !v.solo))
                continue;
            const Layer& l = v.layer;
            const Grains& main = v.players[0];
            VoicePlan& plan = plans[planned++];
            plan.voice = &v;
            plan.drive = r.layerParams[ln].drive;
            plan.curve = r.layerCurves[ln].active ? &r.layerCurves[ln] : nullptr;
            plan.start = (double) ((float) l.frames * l.startFraction);
            plan.end = (double) ((float) l.frames * l.endFraction);
            plan.last = Grains::lastFrame(l);
            plan.inLength = std::max((double) l.inMs, 1.0);
            plan.outLength = std::max((double) l.outMs, 1.0);
            plan.speed = v.speed;
            plan.gain = v.gain;
            plan.smoothCoef = v.smoothCoef;
            plan.slot = ln;
            plan.second = v.grainMix > 0.0f;
            plan.spread = v.grainSpread > 0.0f;
            plan.envelope = motion.envOn && (motion.envLayer < 0 || motion.envLayer == ln);
            plan.plainRead = r.useRackInput && main.ratio == 1.0 && main.stretch == 1.0 && v.smoothCoef == 1.0f;
            plan.blend = v.grainMix > 0.0f || plan.plainRead;
        }
    }

    // Hit positions are mixed in runs: each voice in turn plays through the whole run, its state held in
    // locals, and adds its samples to the run's sums, so that every sum still takes the voices in voice
    // order. A run ends before the block's end, the next MIDI event and the beat cut; with render taps on
    // it is one sample long.
    static constexpr int runLimit = 64;
    Unfilled<PitchRatios, runLimit> runRatios;
    Unfilled<LayerMix, runLimit> runMixes;
    Unfilled<VoiceLanes::Lane, Rudo::layerSlots> runLanes;
    float laneRows[Rudo::layerSlots][2 * runLimit];  // each lane voice's share of the layer bus in the run
    float laneDiffs[Rudo::layerSlots][2 * runLimit]; // and its grain difference
    int runStart = 0;                                // the hit position of the run's first sample
    int runLength = 0;                               // samples in the run; 0 when there is none

    // The pitch ratios and layer mix at hit position p, a new run starting there when p lies outside the
    // present one, for at most samplesLeft samples; false when the beat cut ends the hit here.
    bool layerMix(int p, int samplesLeft, PitchRatios& ratios, LayerMix& mix)
    {
        if (p < runStart || p >= runStart + runLength)
        {
            runLength = 0;
            if (!pitchRatios(p, runRatios[0]))
                return false;
            int count = std::min(runLimit, samplesLeft);
            if (r.layerPositionTap != nullptr || r.layerTap != nullptr)
                count = 1;
            if (r.motion.beatLength > 0)
                count = std::min(count, r.motion.beatLength - p);
            for (int j = 1; j < count; ++j)
                pitchRatios(p + j, runRatios[j]);
            mixRun(p, count);
            runStart = p;
            runLength = count;
            // The searches ahead that fell due in the run look ahead from its last sample.
            searchAhead(p + count - 1, count);
        }
        ratios = runRatios[p - runStart];
        mix = runMixes[p - runStart];
        return true;
    }

    // The layer voices at hit positions p0 to p0 + count - 1 into runMixes. Where the processor runs
    // voice lanes, the voices go side by side, four of a kind at a time, each into rows of its own; the
    // rows and the voices outside the lanes (the dense reader, the period-adapted stretch, a pitch and
    // stretch that cancel out, the rack bus re-read) then add to the sums in voice order.
    [[gnu::noinline]] void mixRun(int p0, int count)
    {
        if (planned < 0)
            planVoices();
        for (int j = 0; j < count; ++j)
            runMixes[j] = LayerMix {};
        const bool lanes =
            VoiceLanes::available && r.sideBySide && r.layerPositionTap == nullptr && r.layerTap == nullptr;
        int laneOf[Rudo::layerSlots];
        for (int at = 0; at < planned; ++at)
            laneOf[at] = -1;
        int laneCount = 0;
        for (const VoiceLanes::Kind kind :
             { VoiceLanes::Kind::alone, VoiceLanes::Kind::second, VoiceLanes::Kind::spread })
        {
            const int first = laneCount;
            for (int at = 0; at < planned && lanes; ++at)
            {
                const VoicePlan& plan = plans[at];
                Voice& v = *plan.voice;
                if (plan.plainRead || VoiceLanes::kindOf(v) != kind || !VoiceLanes::fits(v.players[0]))
                    continue;
                VoiceLanes::Lane& lane = runLanes[laneCount];
                lane.voice = &v;
                lane.drive = &drives[plan.slot];
                lane.driveParam = plan.drive;
                static_cast<VoiceSettings&>(lane) = plan;
                lane.out = laneRows[laneCount];
                lane.diff = laneDiffs[laneCount];
                laneOf[at] = laneCount++;
            }
            for (int at = first; at < laneCount; at += VoiceLanes::width)
                VoiceLanes::run(kind, runLanes + at, std::min(VoiceLanes::width, laneCount - at), runRatios, p0, count,
                                fs);
        }

        // The sums run in rows of their own while the lane voices add to them, and in runMixes while a
        // voice outside the lanes does.
        if (laneCount > 0)
            for (float* sum : { sumBus, sumRack, sumDiff })
                std::fill(sum, sum + 2 * count, 0.0f);
        int reachedMost = 0; // the samples some lane voice reached
        int kept = 0;
        for (int at = 0; at < planned; ++at)
        {
            const VoicePlan plan = plans[at];
            bool going;
            if (laneOf[at] < 0)
            {
                if (laneCount > 0)
                    moveSums(count, true);
                going = runVoice(plan, p0, count);
                if (laneCount > 0)
                    moveSums(count, false);
            }
            else
            {
                const VoiceLanes::Lane& lane = runLanes[laneOf[at]];
                addRow(sumBus, lane.out, lane.reached);
                if (plan.second)
                    addRow(sumDiff, lane.diff, lane.reached);
                if (r.useRackInput)
                    addRow(sumRack, lane.out, lane.reached);
                reachedMost = std::max(reachedMost, lane.reached);
                going = lane.reached == count;
                if (!going)
                    plan.voice->ended = true;
            }
            if (going)
                plans[kept++] = plan;
        }
        planned = kept;
        if (laneCount > 0)
        {
            moveSums(count, true);
            for (int j = 0; j < reachedMost; ++j)
                runMixes[j].live = true;
        }
    }

    // The running sums of the lane voices, both channels of each sample in turn.
    float sumBus[2 * runLimit], sumRack[2 * runLimit], sumDiff[2 * runLimit];

    // A lane voice's row of its first reached samples into a sum.
    static void addRow(float* sum, const float* row, int reached)
    {
        for (int i = 0; i < 2 * reached; ++i)
            sum[i] += row[i];
    }

    // The sums from their rows into runMixes (toMixes), or back.
    void moveSums(int count, bool toMixes)
    {
        for (int j = 0; j < count; ++j)
        {
            LayerMix& mix = runMixes[j];
            float* const bus = sumBus + 2 * j;
            float* const rack = sumRack + 2 * j;
            float* const diff = sumDiff + 2 * j;
            if (toMixes)
                for (int c = 0; c < 2; ++c)
                {
                    mix.bus[c] = bus[c];
                    mix.rackBus[c] = rack[c];
                    mix.grainDiff[c] = diff[c];
                }
            else
                for (int c = 0; c < 2; ++c)
                {
                    bus[c] = mix.bus[c];
                    rack[c] = mix.rackBus[c];
                    diff[c] = mix.grainDiff[c];
                }
        }
    }

    // One voice through the hit positions p0 to p0 + count - 1: it advances its players and adds its
    // samples to runMixes; false when it reached the layer's end, from where it is left out.
    bool runVoice(const VoicePlan& plan, int p0, int count)
    {
        Voice& v = *plan.voice;
        const Layer& l = v.layer;
        Grains& main = v.players[0];
        const bool useRack = r.useRackInput;
        juce::AudioBuffer<float>* const positionTap = r.layerPositionTap;
        juce::AudioBuffer<float>* const stemTap = r.layerTap;
        LayerDrive& drive = drives[plan.slot];
        const int ln = plan.slot;
        const double start = plan.start;
        const float gain = plan.gain, coef = plan.smoothCoef;
        // The low-pass states of the main player alone, in locals while it plays (a blended voice keeps
        // them in the voice).
        float smooth[2] { v.outSmooth[0], v.outSmooth[1] };
        bool going = true;
        for (int j = 0; j < count; ++j)
        {
            const int p = p0 + j;
            const double a = main.sourcePosition();
            if (a >= plan.last)
            {
                // Unadvanced from here on, the source position stays where it is: the layer has ended
                // for the rest of the hit.
                v.ended = true;
                going = false;
                break;
            }

            const PitchRatios& ratios = runRatios[j];
            double speed = plan.speed * ratios.snap;
            if (plan.envelope)
                speed *= ratios.envelope;
            main.advance(l, speed);
            if (plan.second)
                v.players[2].advance(l, speed);
            if (plan.spread)
            {
                v.players[1].advance(l, speed);
                for (int k = 3; k < Voice::playerCount; ++k)
                    v.players[k].advance(l, speed);
            }

            LayerMix& mix = runMixes[j];
            mix.live = true;
            if (start > a)
                continue;

            tapWrite(positionTap, ln, p, (float) a);

            // The fades; a fade whose quotient is 1 or more leaves e at 1, so it is divided out only
            // while it runs.
            float e = 1.0f;
            const double inSpan = a - start + 1.0;
            if (inSpan < plan.inLength)
                e = (float) (inSpan / plan.inLength);
            const double outSpan = plan.end - a;
            if (outSpan < plan.outLength)
                e = std::min(e, (float) (outSpan / plan.outLength));
            if (plan.curve != nullptr)
                e *= plan.curve->at(1000.0 * p / fs);

            drive.follow(plan.drive);
            float value[2], contribution[2], diff[2] {}, rack[2] {};
            if (plan.blend)
                blendVoice(v, drive, a, start, plan.last, e, plan.plainRead, value, contribution, diff, rack);
            else
            {
                // The main player alone.
                float mains[2];
                main.readPairBefore(l, plan.last, mains);
                for (int c = 0; c < 2; ++c)
                {
                    smooth[c] += (mains[c] - smooth[c]) * coef;
                    value[c] = drive(smooth[c]);
                    contribution[c] = value[c] * gain * e;
                    rack[c] = contribution[c];
                }
            }
            if (stemTap != nullptr)
                for (int c = 0; c < 2; ++c)
                    tapWrite(stemTap, 2 * ln + c, p, gain * value[c] * e);
            mix.bus[0] += contribution[0];
            mix.bus[1] += contribution[1];
            if (plan.second)
            {
                mix.grainDiff[0] += diff[0];
                mix.grainDiff[1] += diff[1];
            }
            if (useRack)
            {
                mix.rackBus[0] += rack[0];
                mix.rackBus[1] += rack[1];
            }
        }
        if (!plan.blend)
        {
            v.outSmooth[0] = smooth[0];
            v.outSmooth[1] = smooth[1];
        }
        return going;
    }

    // The level match of grain-read layers: scales the layer bus, and answers the factor the effect
    // return is multiplied by afterwards.
    float matchGrainLevel(LayerMix& mix)
    {
        Rudo::GrainMatch& gm = r.grainMatch;
        if (!gm.on)
            return 1.0f;
        const float* bus = mix.bus;
        const float* diff = mix.grainDiff;
        const float e0 = (bus[0] - diff[0]) * (bus[0] - diff[0]) + (bus[1] - diff[1]) * (bus[1] - diff[1]);
        const float e1 = bus[0] * bus[0] + bus[1] * bus[1];
        gm.energy[0] += (e0 - gm.energy[0]) * gm.coef;
        gm.energy[1] += (e1 - gm.energy[1]) * gm.coef;
        const float ratio =
            (gm.energy[0] + gm.amount * std::max(gm.energy[0] - gm.energy[1], 0.0f) + 0.001f) / (gm.energy[1] + 0.001f);
        const float g = ratio < 1.0f ? 1.0f : std::sqrt(std::min(ratio, 1.5f));
        mix.bus[0] *= g;
        mix.bus[1] *= g;
        return (g - 1.0f) * gm.amount / 3.0f + 1.0f;
    }

    // Whether the hit goes on at position p (false: it ended here and nothing is written), its fade, and
    // the hit position moved on.
    bool endOfHit(int p, bool live, HitEnd& end)
    {
        const Generator& generator = r.generator;
        end.mode = generator.mode;
        end.donors = r.kitParts.active;
        end.kitFxAmount = valueOf(r.kitFx);
        end.ownerFullTail = valueOf(owner.fullTail) >= 0.5f;
        end.ownFullTail = valueOf(r.fullTail) >= 0.5f;
        end.beat = r.motion.beatLength;
        const int mode = end.mode;
        const bool donors = end.donors;
        const int beat = end.beat;
        const bool busy = live || (mode != 0 && p < generator.length) || (donors && p < r.kitParts.end) || beat > 0;
        end.tail =
            (r.extraTail > 0 && beat == 0 && mode == 0 && !donors && end.kitFxAmount > 0.0f && !end.ownerFullTail)
                ? r.extraTail
                : 0;
        end.longLayer = mode == 3 && !end.ownFullTail && generator.length > half;
        // With "Full tail" on the hit outlasts its last layer by the units' ring and a 6 ms fade.
        const bool ringing = end.ownerFullTail && beat == 0 && mode != 1 && mode != 2 && !end.longLayer;
        end.ringEnd = 0;
        if (!busy && p >= half + end.tail)
        {
            if (!ringing)
                return stop();
            if (r.dryEnd < 0)
                r.dryEnd = p;
        }
        if (ringing && r.dryEnd >= 0)
        {
            const int ring = mode == 0 && !donors && end.kitFxAmount > 0.0f ? r.ringTail : 0;
            end.ringEnd = r.dryEnd + ring + (int) std::ceil(0.006 * fs);
            if (p >= end.ringEnd)
                return stop();
        }
        if (beat > 0)
            end.fade = smoothstep(clamp((float) (beat - 1 - p) / (float) r.motion.beatFade, 0.0f, 1.0f));
        else if (mode == 1 || mode == 2 || end.longLayer)
        {
            const int left = generator.length + 32 - p;
            if (left <= 0)
                return stop();
            end.fade = std::min(1.0f, (float) left / 32.0f);
        }
        else if (end.ownerFullTail)
            end.fade = 1.0f;
        else
        {
            if (p >= half + end.tail && !(donors && p < r.kitParts.end))
                return stop();
            end.fade = (float) clamp((half - p) / (0.001 * fs), 0.0, 1.0);
        }
        r.voicePosition = p + 1;
        end.p1 = p + 1;
        return true;
    }

    bool stop()
    {
        r.voicePosition = -1;
        return false;
    }

    // The effect units' input at position p: the rack mix amount and gain (which may reshape the fade),
    // "Width", the fade-in, the rack bus and the legacy soft clips, and the units' end fade.
    UnitInput unitInput(int p, const LayerMix& mix, HitEnd& end)
    {
        UnitInput in;
        const int p1 = end.p1;
        const double mixX = (p / fs - 0.064) / 0.032;
        float k = 1.0f;
        if (r.rackMix)
            k = (r.rackSoft ? 0.125f : 0.25f) * (float) raisedCosine(mixX);
        else if (r.rackCrossfade)
            k = (float) raisedCosine(mixX);
        float rackGain = 0.0f;
        if (r.useRackInput)
        {
            rackGain = r.rackHeadroom * (float) sineRise(p / (0.002 * fs));
            if (end.beat == 0 && !end.ownerFullTail && p1 <= half)
            {
                rackGain *= (float) raisedCosine((half - p1) / (0.008 * fs));
                if (end.tail == 0 && end.mode == 0 && !end.donors && end.kitFxAmount > 0.0f)
                    end.fade = end.fade + end.kitFxAmount * ((float) sineRise((half - p1) / (0.006 * fs)) - end.fade);
            }
        }
        in.rackAmount = k;

        const float widthAmount = valueOf(r.width);
        const float mono = (mix.bus[0] + mix.bus[1]) / 2.0f;
        const float rackMono = (mix.rackBus[0] + mix.rackBus[1]) / 2.0f;
        const float fadeIn = (float) std::min(p1 / (0.001 * fs), 1.0);
        const float clipFadeIn = (float) std::min((p1 - 0.5) / (0.001 * fs), 1.0);
        for (int c = 0; c < 2; ++c)
        {
            const float w = mono + (mix.bus[c] - mono) * widthAmount;
            in.dry[c] = w * fadeIn;
            if (r.useRackInput)
            {
                const float rack = softClip08((rackMono + (mix.rackBus[c] - rackMono) * widthAmount) * rackGain);
                if (k < 1.0f)
                {
                    const float base = r.rackMix ? in.dry[c] : softClip085(w * clipFadeIn);
                    in.frame[c] = k == 0.0f ? base : base + (rack - base) * k;
                }
                else
                    in.frame[c] = rack;
            }
            else if (r.dryClip)
                in.frame[c] = softClip085(w * clipFadeIn);
            else
                in.frame[c] = in.dry[c];
        }

        in.endFade = end.fade;
        if (end.tail > 0)
        {
            if (p1 > half)
                in.frame[0] = in.frame[1] = 0.0f;
            in.endFade = (float) raisedCosine((half + end.tail - p1 + 1) / (0.006 * fs));
        }
        else if (end.ringEnd > 0)
        {
            in.frame[0] = in.frame[1] = 0.0f;
            in.endFade = (float) raisedCosine((end.ringEnd - p1 + 1) / (0.006 * fs));
        }
        return in;
    }

    // The effect return into v[2]: the "Kit FX" wet/dry mix with the high-pass on the return, the grain
    // level factor post, the long synthesiser layer's cut at half a second and the synthesiser.
    void effectReturn(const UnitInput& in, const HitEnd& end, float post, const Generator::Output& synth, float* v)
    {
        const bool plainClip = r.dryClip && !r.rackMix;
        for (int c = 0; c < 2; ++c)
        {
            const float x = in.frame[c];
            r.fxHighpassState[c] += (x - r.fxHighpassState[c]) * r.fxHighpassCoef;
            v[c] = in.dry[c] + end.kitFxAmount * (x - r.fxHighpassState[c] - in.dry[c]);
            if (plainClip && end.kitFxAmount > 0.0f)
            {
                float d = softClip085(in.dry[c]);
                if (end.tail > 0)
                    d *= end.fade;
                v[c] = d + end.kitFxAmount * (x - d);
            }
            v[c] *= post;
            if (end.longLayer)
                v[c] *= (float) clamp((half - end.p1 + 1) / (0.001 * fs), 0.0, 1.0);
            if (end.mode != 0 && end.p1 > r.generator.startAt)
                v[c] = v[c] * synth.kitFactor + synth.sample;
        }
    }

    // The output stage after Drive Lab, v[2] in place: the 0.85 soft clip, +9 dB, "Tone", "Heat",
    // "Output" times the end fade, the presence lift, the donor parts and the phase voice.
    void outputStage(float* v, int p, const UnitInput& in, const HitEnd& end)
    {
        const float oG = outputGain * in.endFade;
        const float k = in.rackAmount * 0.2f;
        const float heat = r.driveOffsetDb + valueOf(r.heat);
        if (heat != heatDb)
        {
            heatDb = heat;
            heatGain = dbGain(heat);
        }
        const bool plainClip = r.dryClip && !r.rackMix;
        const bool skipSoftClip = plainClip && end.kitFxAmount != 0.0f && r.driveLab.count == 0 && end.mode == 0;
        const bool presence = r.rackSoft && end.mode == 0 && !end.donors;
        const float beatFadeOut = end.beat > 0 ? in.endFade : 1.0f;

        for (int c = 0; c < 2; ++c)
        {
            float x = v[c];
            if (!skipSoftClip)
                x = softClip085(x);
            x *= plusNineDb;

            r.toneState[c] += (x - r.toneState[c]) * toneCoef;
            float y = r.toneState[c] + (x - r.toneState[c]) * toneGain;
            if (heat > 0.0f)
                y = std::tanh(y * heatGain);
            y = hardClip(y * oG);

            if (presence)
            {
                r.presenceState[c] += (y - r.presenceState[c]) * r.presenceCoef;
                const float m = end.kitFxAmount * k;
                if (m > 0.0f)
                    y = hardClip(y + m * (y - r.presenceState[c]));
            }
            if (end.donors)
                y = r.kitParts.tick(y, c, p, fs, gain9, beatFadeOut);
            if (r.phaseVoice.hitModel != nullptr)
                y = r.phaseVoice.tick(y, c, p, beatFadeOut, r.kitParts.detail.releaseAmount);
            v[c] = y;
        }
    }

    // Writes sample i: the finished sample, or for a companion its share mixed into the owner's; then the
    // attack clip laid over it.
    void write(int i, int p, const float* y, float duck, const UnitInput& in, const Generator::Output& synth)
    {
        for (int c = 0; c < 2; ++c)
        {
            if (isCompanion)
            {
                tapWrite(r.source->companionTap, c, p, y[c]);
                outs[c][i] = hardClip(outs[c][i] + y[c] * duck * r.source->morphDuck.trimGain);
            }
            else
                outs[c][i] = y[c];

            if (r.attackClip != nullptr && synth.kitFactor > 0.0f)
            {
                const AttackPool::Clip& clip = *r.attackClip;
                const double step = fs == clip.rate ? 1.0 : clip.rate / fs;
                const double t = p * step;
                float s = 0.0f;
                if (t >= 0.0 && t < clip.frames)
                {
                    const int j = (int) t;
                    const float here = clip.samples[(size_t) (2 * j + c)];
                    const float next = j + 1 < clip.frames ? clip.samples[(size_t) (2 * j + 2 + c)] : 0.0f;
                    s = here + (next - here) * (float) (t - j);
                }
                outs[c][i] = hardClip(outs[c][i] + s * r.velocityScale * gain9 * in.endFade * synth.kitFactor);
            }
        }
        wrote = true;
    }
};
}

void Rudo::processRack(juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi, int trigger)
{
    if (trigger >= 0)
        hit(trigger & 127, triggerVelocity, (trigger & 128) != 0);

    BlockRender block(*this);
    const int n = buffer.getNumSamples();
    if (n <= 0 || buffer.getNumChannels() < 2)
        return;

    // Written through plain pointers; the buffer is flagged as not clear once something is written.
    block.outs[0] = const_cast<float*>(buffer.getReadPointer(0));
    block.outs[1] = const_cast<float*>(buffer.getReadPointer(1));

    auto event = midi.cbegin();
    const auto events = midi.cend();

    // The samples go in passes that end before the next MIDI event: every sample of a pass up to the effect
    // return, Drive Lab over all of them, then the output stage and the write of each. Nothing after Drive Lab
    // feeds the steps before it, and a note-on comes only between passes, so each sample sees what it would
    // alone.
    PassSample pass[passLimit];
    float values[passLimit][2];
    for (int i0 = 0; i0 < n;)
    {
        // MIDI at or before this sample, in buffer order.
        for (; event != events && (*event).samplePosition <= i0; ++event)
            block.takeMidi(*event);
        const int nextEvent = event != events ? std::min((*event).samplePosition, n) : n;
        const int i1 = std::min(nextEvent, i0 + passLimit);

        int count = 0;
        for (int i = i0; i < i1; ++i)
        {
            float duck = 0.0f;
            if (block.isCompanion && !block.duckOwner(i, duck))
                continue;

            if (voicePosition < 0)
                continue;
            const int p = voicePosition;

            PitchRatios ratios;
            LayerMix mix;
            if (!block.layerMix(p, nextEvent - i, ratios, mix))
                continue;
            const float post = block.matchGrainLevel(mix);

            PassSample& s = pass[count];
            s.i = i;
            s.p = p;
            s.duck = duck;
            s.end = HitEnd {};
            if (!block.endOfHit(p, mix.live, s.end))
                continue;

            s.in = block.unitInput(p, mix, s.end);
            for (int u = 0; u < unitCount; ++u)
                units[u].process(s.in.frame, p, sampleRate, room, unitScratch[u]);

            s.synth = Generator::Output {};
            if (s.end.mode != 0)
                s.synth = generator.get(p, motion.envLayer >= 0 ? 1.0 : ratios.envelope, ratios.snap);

            block.effectReturn(s.in, s.end, post, s.synth, values[count]);
            ++count;
        }

        if (driveLab.count > 0)
            driveLab.tickRun(values, count);
        for (int k = 0; k < count; ++k)
        {
            const PassSample& s = pass[k];
            block.outputStage(values[k], s.p, s.in, s.end);
            block.write(s.i, s.p, values[k], s.duck, s.in, s.synth);
        }
        i0 = i1;
    }

    if (block.wrote)
        buffer.getWritePointer(0);
}
