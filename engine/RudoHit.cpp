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
}

void Rudo::hit(int note, float velocity, bool withoutPhaseVoice)
{
    // A companion takes the legacy switches, "Output", "Full tail" and the morph settings from its owner.
    const Rudo& owner = source != nullptr ? *source : *this;
    const double fs = sampleRate;

    room.rounding = valueOf(owner.legacyRoomRounding) > 0.5f;
    motion.start(fs);

    if (source != nullptr)
    {
        MorphDuck& duck = source->morphDuck;
        const KickMorph& m = source->kickMorph;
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
        forcedKit = k >= 1 ? std::min(k, (int) kits.size()) - 1 : 0;
        // The owner's hit has already run in this block.
        motion.beatLength = source->motion.beatLength;
        motion.beatFade = source->motion.beatFade;
    }

    driveLab.start(fs);
    generator.start(fs, note, velocity, motion);

    voicePosition = 0;
    grainMatch = GrainMatch {};
    grainMatch.coef = (float) (1.0 - std::exp(-1.0 / (0.025 * fs)));
    toneState[0] = toneState[1] = 0.0f;

    const Kit& kit = kits[(size_t) currentKit()];

    unitCount = 0;
    fxHighpassState[0] = fxHighpassState[1] = 0.0f;
    fxHighpassCoef = 0.0f;
    dryClip = useRackInput = rackCrossfade = rackMix = rackSoft = false;
    rackHeadroom = 1.0f;
    extraTail = 0;
    ringTail = 0;
    dryEnd = -1;
    presenceState[0] = presenceState[1] = 0.0f;

    attackClip = nullptr;
    if (generator.mode == 2 && attackPool != nullptr)
    {
        const int slot = (int) valueOf(synthWavSlot);
        if (slot >= 1 && slot <= 256)
            attackClip = attackPool->clip(slot);
    }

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

    // Input conditioning: which earlier version of the effect chain's input this hit reproduces.
    const int model = juce::roundToInt(valueOf(owner.kitFxModel));
    const bool legacy = model == 0 && valueOf(owner.legacyAutoFx) < 0.5f;
    const bool legacyRack = valueOf(owner.legacyRackInput) >= 0.5f;
    const bool legacyDyn = valueOf(owner.legacyDynamics) >= 0.5f;
    const Kit::Flags& f = kit.flags;
    bool refineKit = false, measured = false;
    if (legacy && !legacyRack && !legacyDyn)
    {
        const bool m = !f.distMode9 && !f.distMode12 && (f.ottLinear || (f.ottPlain && !f.hasFinal));
        rackSoft = f.finalDistTuned;
        rackMix = f.finalDistTuned || f.reverbStretch;
        rackCrossfade = f.distMode9 && !f.ottPlain;
        refineKit = f.distMode9;
        measured = m;
        useRackInput = f.distMode9 || f.distMode12 || m || rackMix;
    }
    else if (legacy && !legacyRack)
    {
        rackCrossfade = f.distMode9 && !f.ottPlain;
        refineKit = f.distMode9;
        useRackInput = f.distMode9 || f.distMode12;
    }
    else if (legacy)
        useRackInput = f.distMode9 ? f.ottPlain : f.distMode12;
    if (rackSoft)
        presenceCoef = (float) (1.0 - std::exp(-3141.5926535897929 / fs));

    if (useRackInput)
    {
        dryClip = true;
        rackHeadroom = kit.headroom / kit.levelTrim;
    }
    else
    {
        if (model == 2)
            dryClip = false;
        else if (f.distMode9)
            dryClip = true;
        else if (model == 1)
            dryClip = f.distMode12;
        if (!dryClip)
            for (const Stage& s : kit.stages)
                if (s.kind == Stage::dist && (s.driveMode() == Stage::DriveMode::halfWave || s.driveMode() == Stage::DriveMode::drawn))
                    fxHighpassCoef = (float) (1.0 - std::exp(-12.5663706 / fs));
    }

    float levelFactor = kit.levelTrim;
    for (const auto& lp : layerParams)
        if (valueOf(lp.sample) != 0.0f)
        {
            levelFactor = 1.0f;
            rackHeadroom = 1.0f;
            break;
        }

    for (const Stage& s : kit.stages)
    {
        if (unitCount >= maxUnits)
            break;
        Unit& u = units[unitCount++];
        const bool fadeToShape = rackSoft && s.kind == Stage::dist && s.driveMode() == Stage::DriveMode::tanh;
        u.init(s, fs, fadeToShape || (dryClip && !rackMix), useRackInput && !rackMix, refineKit || measured,
               measured);
        u.fadeToShape = fadeToShape;
        if (u.dynamicsOn && s.linear)
            extraTail += u.lookahead;
        if (const Room::IR* response = u.response(fs))
            ringTail += response->length();
    }
    ringTail += extraTail;

    // The effective layers of the twelve slots, read once for the beat fit and the voices.
    Layer slot[layerSlots];
    for (int n = 0; n < layerSlots; ++n)
        slot[n] = layer(n);

    auto flagged = [](float stored, const Param* p) { return (stored > 0.5f) != (valueOf(p) > 0.5f); };
    auto stretchOf = [this](const Layer& l, int n)
    { return (double) clamp(l.stretch * valueOf(layerParams[n].stretch), 0.25f, 8.0f); };
    auto offsetOf = [this](const Layer& l, int n)
    {
        const LayerParams& lp = layerParams[n];
        return (double) (l.shiftMs + valueOf(lp.shiftMs) + valueOf(fineUs[n]) * 0.001f) * 0.001;
    };

    // Beat fit: stretch the layers so that the longest one ends on the beat.
    double factor = 1.0, threshold = 0.0;
    if (motion.beatLength > 0 && valueOf(motion.beat[1]) > 0.5f)
    {
        bool anySoloed = false;
        for (int n = 0; n < layerSlots; ++n)
            if (slot[n].data != nullptr && flagged(slot[n].solo, layerParams[n].solo))
                anySoloed = true;
        double longest = 0.0;
        for (int n = 0; n < layerSlots; ++n)
        {
            const Layer& l = slot[n];
            if (l.data == nullptr || flagged(l.mute, layerParams[n].mute))
                continue;
            if (anySoloed && !flagged(l.solo, layerParams[n].solo))
                continue;
            const double d = playedSeconds(l, stretchOf(l, n));
            if (d > 0.0)
            {
                const double off = offsetOf(l, n);
                if (d + off > longest)
                {
                    longest = d + off;
                    factor = clamp((motion.beatLength / fs - off) / d, 0.125, 8.0);
                }
            }
        }
        threshold = std::min(0.65 * longest, 0.075);
    }

    driveOffsetDb = 12.0f * kit.driveOffset;
    anySolo = false;
    const float layerGain = velocity * levelFactor;
    const float rootValue = valueOf(root);
    const float rootNote = rootValue < 0.0f ? (float) kit.rootNote : rootValue;

    for (int n = 0; n < layerSlots; ++n)
    {
        Voice& v = voices[n];
        const LayerParams& lp = layerParams[n];
        v = Voice {};
        layerCurves[n].read(layerAmp.amp[n]);
        v.layer = slot[n];
        const Layer& l = v.layer;

        v.solo = flagged(l.solo, lp.solo);
        anySolo = anySolo || v.solo;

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

        double st = stretchOf(l, n);
        if (factor != 1.0 && l.data != nullptr && playedSeconds(l, st) >= threshold)
            st = clamp(st * factor, 0.25, 8.0);

        Grains& main = v.players[0];
        main.setup(l, ratio, st, offsetOf(l, n));
        if (main.lagDepth > 0.0)
            v.gain *= (float) std::sqrt(main.lagDepth / main.hop + 1.0);

        // Pitched layers that start on their attack read through several phase-shifted players.
        const double start = (double) ((float) l.frames * l.startFraction);
        const float magnitude = std::fabs(semitones);
        if (st == 1.0 && magnitude > 0.01f && l.onset - start < 0.012 * l.rate)
        {
            const float a = clamp(magnitude - 1.00001f, 0.0f, 1.0f);
            v.grainMix = 0.1f * a + 0.4f * std::min(magnitude, 1.0f);
            v.grainSpread = a / 3.0f;
            grainMatch.amount = std::max(grainMatch.amount, a);
            grainMatch.coef = (float) (1.0 - std::exp(-1.0 / ((0.475 * grainMatch.amount + 0.025) * fs)));
            const int copies = a > 0.0f ? Voice::playerCount : 3;
            for (int k = 1; k < copies; ++k)
            {
                v.players[k] = main;
                v.players[k].nextSwitch += playerShift[k] * main.hop;
            }
            grainMatch.on = true;
        }

        v.layer.inMs = std::max(l.inMs + valueOf(lp.inMs), 0.0f) * 0.001f * (float) l.rate;
        v.layer.outMs = std::max(l.outMs + valueOf(lp.outMs), 0.0f) * 0.001f * (float) l.rate;
        v.smoothCoef = l.lowPass >= 0.999f
                           ? 1.0f
                           : (float) (1.0 - std::exp(-125.66 * std::pow(1000.0, (double) l.lowPass) / fs));
    }

    if (!anySolo && generator.mode == 0 && source == nullptr)
        kitParts.start(fs, velocityScale, note, rootValue < 0.0f ? 36 : (int) rootValue,
                       valueOf(layerAmp.matchTrim));

    if (kitParts.active && !withoutPhaseVoice && kitParts.soloPart == 0)
    {
        const PhaseModel* model = phaseVoice.overrideModel;
        if (model == nullptr && attackPool != nullptr)
            model = attackPool->phasePool.model((int) valueOf(phaseVoice.model));
        if (model == nullptr)
            return;
        const float attack = valueOf(phaseVoice.attack) / 100.0f;
        const float body = valueOf(phaseVoice.body) / 100.0f;
        const float tail = valueOf(phaseVoice.tail) / 100.0f;
        if (attack + body + tail == 0.0f)
            return;
        phaseVoice.attackShare = attack;
        phaseVoice.bodyShare = body;
        phaseVoice.tailShare = tail;
        phaseVoice.rateRatio = 48000.0 / fs;
        phaseVoice.rewind();
        const float trimDb = valueOf(layerAmp.matchTrim);
        phaseVoice.trim = std::fabs(trimDb) > 0.0005f ? dbGain(trimDb) : 1.0f;
        phaseVoice.gain = velocityScale * dbGain(valueOf(output) + 9.0f) / model->fitLevel;
        if (phaseVoice.gain < 1e-7f)
            return;
        phaseVoice.hitModel = model;
        if (model->isSpectral() && tail > 0.0f && kitParts.detail.releaseAmount > 0.0f)
            kitParts.end = std::max(kitParts.end, (int) std::ceil(model->modelEnd * fs / 48000.0));
    }
}
