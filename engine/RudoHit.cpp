// The note-on set-up of the processor's single voice: everything a hit needs is prepared here, at the
// sample where the note starts, on the audio thread; nothing allocates.
#include "core/Rudo.h"

#include "engine/EngineMath.h"

#include <algorithm>
#include <cmath>

using EngineMath::clamp;
using EngineMath::dbGain;

namespace
{
constexpr float triggerVelocity = 115.0f / 127.0f;

// Seconds of a layer's audible part, start to sound end, at stretch st.
double playedSeconds(const Layer& l, double st)
{
    const double end = std::min((double) (l.endFraction * (float) l.frames), l.soundEnd);
    return (end - (double) (l.startFraction * (float) l.frames)) / l.rate * st;
}

// Offsets of the shifted players 1 to 15, in hops.
constexpr double playerShift[Voice::playerCount] { 0,       -0.25,   -0.5,    -0.75,   -0.125,  -0.375,
                                                   -0.625,  -0.875,  -0.0625, -0.1875, -0.3125, -0.4375,
                                                   -0.5625, -0.6875, -0.8125, -0.9375 };

// A stored layer switch turned over by its parameter.
bool flagged(float stored, ParamRef p) { return (stored > 0.5f) != (valueOf(p) > 0.5f); }

// A layer's stretch: its own times "L<n> Stretch", within [0.25, 8].
double stretchOf(const Rudo& r, const Layer& l, int n)
{
    return (double) clamp(l.stretch * valueOf(r.layerParams[n].stretch), 0.25f, 8.0f);
}

// A layer's start delay in seconds: its own shift, "L<n> Shift ms" and the fine offset.
double offsetOf(const Rudo& r, const Layer& l, int n)
{
    const Rudo::LayerParams& lp = r.layerParams[n];
    return (double) (l.shiftMs + valueOf(lp.shiftMs) + valueOf(r.fineUs[n]) * 0.001f) * 0.001;
}

// Asks for the cache lines of the bytes at p, without waiting for them to arrive.
void fetchAhead(const void* p, size_t bytes)
{
    const char* c = static_cast<const char*>(p);
    for (size_t i = 0; i < bytes; i += 64)
        __builtin_prefetch(c + i);
    __builtin_prefetch(c + bytes - 1);
}

// The companion's hit arms its owner's duck with the owner's morph settings, plays the "Morph kit" and
// takes the owner's beat length (the owner's hit has already run in this block).
void armOwnersDuck(Rudo& r)
{
    Rudo::MorphDuck& duck = r.source->morphDuck;
    const KickMorph& m = r.source->kickMorph;
    duck.counter = 0;
    duck.weights[0] = valueOf(m.attack) / 100.0f;
    duck.weights[1] = valueOf(m.punch) / 100.0f;
    duck.weights[2] = valueOf(m.body) / 100.0f;
    duck.weights[3] = valueOf(m.tail) / 100.0f;
    duck.blendMs = valueOf(m.blendMs);
    duck.trimGain = dbGain(valueOf(m.trimDb));
    if (valueOf(m.flip) > 0.5f)
        duck.trimGain = -duck.trimGain;
    const int k = (int) valueOf(m.kit);
    r.forcedKit = k >= 1 ? std::min(k, (int) r.kits.size()) - 1 : 0;
    r.motion.beatLength = r.source->motion.beatLength;
    r.motion.beatFade = r.source->motion.beatFade;
}

// The per-hit state of the render loop back to its start.
void resetHitState(Rudo& r, double fs)
{
    r.voicePosition = 0;
    r.grainMatch = Rudo::GrainMatch {};
    r.grainMatch.coef = (float) (1.0 - std::exp(-1.0 / (0.025 * fs)));
    r.toneState[0] = r.toneState[1] = 0.0f;
    r.unitCount = 0;
    r.fxHighpassState[0] = r.fxHighpassState[1] = 0.0f;
    r.fxHighpassCoef = 0.0f;
    r.dryClip = r.useRackInput = r.rackCrossfade = r.rackMix = r.rackSoft = false;
    r.rackHeadroom = 1.0f;
    r.extraTail = 0;
    r.ringTail = 0;
    r.dryEnd = -1;
    r.presenceState[0] = r.presenceState[1] = 0.0f;
    r.pitchAhead.clear();
    r.searchWait = 0;
    r.aheadScan.player = nullptr;
}

// In Keep Attack mode, the attack clip of "Synth WAV slot" (null when the slot is empty).
const AttackPool::Clip* attackClipOf(const Rudo& r)
{
    if (r.generator.mode != 2 || r.attackPool == nullptr)
        return nullptr;
    const int slot = (int) valueOf(r.synthWavSlot);
    return slot >= 1 && slot <= 256 ? r.attackPool->clip(slot) : nullptr;
}

// What the input conditioning decides besides the processor's rack switches.
struct Conditioning
{
    int model = 0; // "Kit FX model", rounded
    bool refineKit = false;
    bool measured = false;
};

// Input conditioning: which earlier version of the effect chain's input this hit reproduces, from the
// Kit FX version and the kit's flags; sets the rack switches, the dry clip and the effect high-pass.
Conditioning conditionInput(Rudo& r, const Rudo& owner, const Kit& kit, double fs)
{
    Conditioning c;
    c.model = juce::roundToInt(valueOf(owner.kitFxModel));
    const bool legacy = c.model == 0 && valueOf(owner.legacyAutoFx) < 0.5f;
    const bool legacyRack = valueOf(owner.legacyRackInput) >= 0.5f;
    const bool legacyDyn = valueOf(owner.legacyDynamics) >= 0.5f;
    const Kit::Flags& f = kit.flags;
    if (legacy && !legacyRack && !legacyDyn)
    {
        const bool m = !f.distMode9 && !f.distMode12 && (f.ottLinear || (f.ottPlain && !f.hasFinal));
        r.rackSoft = f.finalDistTuned;
        r.rackMix = f.finalDistTuned || f.reverbStretch;
        r.rackCrossfade = f.distMode9 && !f.ottPlain;
        c.refineKit = f.distMode9;
        c.measured = m;
        r.useRackInput = f.distMode9 || f.distMode12 || m || r.rackMix;
    }
    else if (legacy && !legacyRack)
    {
        r.rackCrossfade = f.distMode9 && !f.ottPlain;
        c.refineKit = f.distMode9;
        r.useRackInput = f.distMode9 || f.distMode12;
    }
    else if (legacy)
        r.useRackInput = f.distMode9 ? f.ottPlain : f.distMode12;
    if (r.rackSoft)
        r.presenceCoef = (float) (1.0 - std::exp(-3141.5926535897929 / fs)); // 500 Hz

    if (r.useRackInput)
    {
        r.dryClip = true;
        r.rackHeadroom = kit.headroom / kit.levelTrim;
    }
    else
    {
        if (c.model == 2)
            r.dryClip = false;
        else if (f.distMode9)
            r.dryClip = true;
        else if (c.model == 1)
            r.dryClip = f.distMode12;
        if (!r.dryClip)
            for (const Stage& s : kit.stages)
                if (s.kind == Stage::dist
                    && (s.driveMode() == Stage::DriveMode::halfWave || s.driveMode() == Stage::DriveMode::drawn))
                    r.fxHighpassCoef = (float) (1.0 - std::exp(-12.5663706 / fs)); // 2 Hz
    }
    return c;
}

// The layers' level factor: the kit's level trim, or 1 (and no rack headroom) when a slot plays a bank
// layer in place of the kit's own.
float levelFactorOf(Rudo& r, const Kit& kit)
{
    for (const auto& lp : r.layerParams)
        if (valueOf(lp.sample) != 0.0f)
        {
            r.rackHeadroom = 1.0f;
            return 1.0f;
        }
    return kit.levelTrim;
}

// One effect unit per stage, the first twelve, with the extra tail of linear dynamics and, for "Full
// tail", the ring of the units and their responses.
void buildUnits(Rudo& r, const Kit& kit, double fs, const Conditioning& c)
{
    for (const Stage& s : kit.stages)
    {
        if (r.unitCount >= Rudo::maxUnits)
            break;
        Unit& u = r.units[r.unitCount++];
        const bool fadeToShape = r.rackSoft && s.kind == Stage::dist && s.driveMode() == Stage::DriveMode::tanh;
        u.init(s, fs, fadeToShape || (r.dryClip && !r.rackMix), r.useRackInput && !r.rackMix, c.refineKit || c.measured,
               c.measured);
        u.fadeToShape = fadeToShape;
        if (u.dynamicsOn && s.linear)
            r.extraTail += u.lookahead;
        if (const Room::IR* response = u.response(fs))
            r.ringTail += response->length();
    }
    r.ringTail += r.extraTail;
}

// Beat fit: the stretch factor that makes the longest layer end on the beat, and the length a layer
// needs to be stretched by it.
struct BeatFit
{
    double factor = 1.0;
    double threshold = 0.0;
};

BeatFit fitToBeat(const Rudo& r, double fs)
{
    BeatFit fit;
    if (r.motion.beatLength <= 0 || valueOf(r.motion.beat[1]) <= 0.5f)
        return fit;
    bool anySoloed = false;
    for (int n = 0; n < Rudo::layerSlots; ++n)
    {
        const Layer& l = r.voices[n].layer;
        if (l.data != nullptr && flagged(l.solo, r.layerParams[n].solo))
            anySoloed = true;
    }
    double longest = 0.0;
    for (int n = 0; n < Rudo::layerSlots; ++n)
    {
        const Layer& l = r.voices[n].layer;
        if (l.data == nullptr || flagged(l.mute, r.layerParams[n].mute))
            continue;
        if (anySoloed && !flagged(l.solo, r.layerParams[n].solo))
            continue;
        const double d = playedSeconds(l, stretchOf(r, l, n));
        if (d > 0.0)
        {
            const double off = offsetOf(r, l, n);
            if (d + off > longest)
            {
                longest = d + off;
                fit.factor = clamp((r.motion.beatLength / fs - off) / d, 0.125, 8.0);
            }
        }
    }
    fit.threshold = std::min(0.65 * longest, 0.075);
    return fit;
}

// The voice of slot n for this hit, restarted and holding its slot's layer: its solo, gain, speed, pitch
// and stretch, the main player, the phase-shifted players of pitched layers, the fades and the smoothing.
void setUpVoice(Rudo& r, int n, int note, float rootNote, float layerGain, const BeatFit& fit, double fs)
{
    Voice& v = r.voices[n];
    const Rudo::LayerParams& lp = r.layerParams[n];
    r.layerCurves[n].read(r.layerAmp.amp[n]);
    const Layer& l = v.layer;

    v.solo = flagged(l.solo, lp.solo);
    r.anySolo = r.anySolo || v.solo;

    if (flagged(l.mute, lp.mute))
        v.gain = 0.0f;
    else
    {
        v.gain = dbGain(l.gainDb + valueOf(lp.gainDb)) * layerGain;
        if (flagged(l.phase, lp.phase))
            v.gain = -v.gain;
    }
    v.speed = l.rate / fs;

    const float semitones = l.tune + valueOf(lp.tuneSt) + valueOf(lp.track) * ((float) note - rootNote);
    const double ratio = std::fabs(semitones) < 0.0001f ? 1.0 : std::pow(2.0, semitones / 12.0);

    double st = stretchOf(r, l, n);
    if (fit.factor != 1.0 && l.data != nullptr && playedSeconds(l, st) >= fit.threshold)
        st = clamp(st * fit.factor, 0.25, 8.0);

    Grains& main = v.players[0];
    main.setup(l, ratio, st, offsetOf(r, l, n));
    v.playersInUse = 1;
    if (main.lagDepth > 0.0)
        v.gain *= (float) std::sqrt(main.lagDepth / main.hop + 1.0);

    // Pitched layers that start on their attack read through several phase-shifted players.
    const double start = (double) ((float) l.frames * l.startFraction);
    const float magnitude = std::fabs(semitones);
    if (st == 1.0 && magnitude > 0.01f && l.onset - start < 0.012 * l.rate)
    {
        Rudo::GrainMatch& gm = r.grainMatch;
        const float a = clamp(magnitude - 1.00001f, 0.0f, 1.0f);
        v.grainMix = 0.1f * a + 0.4f * std::min(magnitude, 1.0f);
        v.grainSpread = a / 3.0f;
        gm.amount = std::max(gm.amount, a);
        gm.coef = (float) (1.0 - std::exp(-1.0 / ((0.475 * gm.amount + 0.025) * fs)));
        const int copies = a > 0.0f ? Voice::playerCount : 3;
        for (int k = 1; k < copies; ++k)
        {
            v.players[k] = main;
            v.players[k].nextSwitch += playerShift[k] * main.hop;
        }
        v.playersInUse = copies;
        gm.on = true;
    }

    v.layer.inMs = std::max(l.inMs + valueOf(lp.inMs), 0.0f) * 0.001f * (float) l.rate;
    v.layer.outMs = std::max(l.outMs + valueOf(lp.outMs), 0.0f) * 0.001f * (float) l.rate;
    v.smoothCoef =
        l.lowPass >= 0.999f ? 1.0f : (float) (1.0 - std::exp(-125.66 * std::pow(1000.0, (double) l.lowPass) / fs));

    // The frames the voice's first samples read, on their way into the cache while the rest of the hit is
    // set up.
    const double first = std::max(main.clock, start);
    if (l.data != nullptr && first < Grains::lastFrame(l))
        fetchAhead(l.data + 2 * (size_t) first, 16 * sizeof(float));
}

// The phase voice of a hit with donor parts: its model, shares, trim and level; none when the slot is
// empty, every share is 0 or the level is too low.
void startPhaseVoice(Rudo& r, double fs)
{
    PhaseVoice& pv = r.phaseVoice;
    const PhaseModel* model = pv.overrideModel;
    if (model == nullptr && r.attackPool != nullptr)
        model = r.attackPool->phasePool.model((int) valueOf(pv.model));
    if (model == nullptr)
        return;
    const float attack = valueOf(pv.attack) / 100.0f;
    const float body = valueOf(pv.body) / 100.0f;
    const float tail = valueOf(pv.tail) / 100.0f;
    if (attack + body + tail == 0.0f)
        return;
    pv.attackShare = attack;
    pv.bodyShare = body;
    pv.tailShare = tail;
    pv.rateRatio = 48000.0 / fs;
    pv.rewind();
    const float trimDb = valueOf(r.layerAmp.matchTrim);
    pv.trim = std::fabs(trimDb) > 0.0005f ? dbGain(trimDb) : 1.0f;
    pv.gain = r.velocityScale * dbGain(valueOf(r.output) + 9.0f) / model->fitLevel;
    if (pv.gain < 1e-7f)
        return;
    pv.hitModel = model;
    if (model->isSpectral() && tail > 0.0f && r.kitParts.detail.releaseAmount > 0.0f)
        r.kitParts.end = std::max(r.kitParts.end, (int) std::ceil(model->modelEnd * fs / 48000.0));
}
}

void Rudo::hit(int note, float velocity, bool withoutPhaseVoice)
{
    // A companion takes the legacy switches, "Output", "Full tail" and the morph settings from its owner.
    const Rudo& owner = source != nullptr ? *source : *this;
    const double fs = sampleRate;

    room.rounding = valueOf(owner.legacyRoomRounding) > 0.5f;
    motion.start(fs);
    if (source != nullptr)
        armOwnersDuck(*this);
    // The twelve slots' layer records lie apart in the kit and the bank: asked for at once here, they
    // arrive while the units are set up.
    for (int n = 0; n < layerSlots; ++n)
        fetchAhead(slotSource(n).layer, sizeof(Layer));
    driveLab.start(fs);
    generator.start(fs, note, velocity, motion);

    resetHitState(*this, fs);
    const Kit& kit = kits[(size_t) currentKit()];
    attackClip = attackClipOf(*this);
    velocityScale = std::fabs(velocity - triggerVelocity) < 1e-6f ? 1.0f : velocity / triggerVelocity;
    kitParts.active = false;
    phaseVoice.hitModel = nullptr;

    if (generator.mode == 1 || attackClip != nullptr)
    {
        // The synthesiser or the attack clip replaces the kit: no units, layers, donors or phase voice.
        driveOffsetDb = 0.0f;
        anySolo = false;
        for (auto& v : voices)
            v.gain = 0.0f;
        return;
    }

    const Conditioning conditioning = conditionInput(*this, owner, kit, fs);
    const float levelFactor = levelFactorOf(*this, kit);
    buildUnits(*this, kit, fs, conditioning);

    // Every voice as a new one, holding the effective layer of its slot without the name: read once for
    // the beat fit and the voice's set-up.
    for (int n = 0; n < layerSlots; ++n)
    {
        voices[n].restart();
        voices[n].layer = layerSound(n);
    }
    const BeatFit fit = fitToBeat(*this, fs);

    driveOffsetDb = 12.0f * kit.driveOffset;
    anySolo = false;
    const float rootValue = valueOf(root);
    const float rootNote = rootValue < 0.0f ? (float) kit.rootNote : rootValue;
    for (int n = 0; n < layerSlots; ++n)
        setUpVoice(*this, n, note, rootNote, velocity * levelFactor, fit, fs);

    if (!anySolo && generator.mode == 0 && source == nullptr)
        kitParts.start(fs, velocityScale, note, rootValue < 0.0f ? 36 : (int) rootValue, valueOf(layerAmp.matchTrim));

    if (kitParts.active && !withoutPhaseVoice && kitParts.soloPart == 0)
        startPhaseVoice(*this, fs);
}
