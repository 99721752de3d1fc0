// The per-sample render loop of the processor's single kick voice: note-ons at their exact sample, the
// twelve layer voices into the layer bus, input conditioning, the hit's effect units, the synthesiser,
// Drive Lab, the output stage, donor parts and the phase voice, the write (or, for a morph companion, the
// duck and the mix) and the attack-clip overlay.
#include "core/Rudo.h"

#include "core/RackSinc.h"
#include "engine/EngineMath.h"

#include <algorithm>
#include <cmath>

using namespace EngineMath;

namespace
{
constexpr float triggerVelocity = 115.0f / 127.0f;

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

// Drive of a layer sample: tanh of the sample times the gain of a positive "L<n> Drive".
struct LayerDrive
{
    float db = 0.0f;
    float gain = 1.0f;

    void set(float value)
    {
        if (value != db)
        {
            db = value;
            gain = dbGain(value);
        }
    }
    float operator()(float v) const { return db > 0.0f ? std::tanh(v * gain) : v; }
};
}

void Rudo::processRack(juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi, int trigger)
{
    if (trigger >= 0)
        hit(trigger & 127, triggerVelocity, (trigger & 128) != 0);

    const bool isCompanion = source != nullptr;
    const Rudo& owner = isCompanion ? *source : *this;

    const float out9 = valueOf(output) + 9.0f;
    const float gain9 = std::fabs(out9) < 0.001f ? 1.0f : dbGain(out9);
    const float outputGain = dbGain(valueOf(owner.output));
    const float toneGain = dbGain(valueOf(tone));

    const int n = buffer.getNumSamples();
    if (n <= 0 || buffer.getNumChannels() < 2)
        return;

    // Written through plain pointers; the buffer is flagged as not clear once something is written.
    float* const outs[2] { const_cast<float*>(buffer.getReadPointer(0)),
                           const_cast<float*>(buffer.getReadPointer(1)) };
    bool wrote = false;

    const double fs = sampleRate;
    const double half = 0.5 * fs;
    const float toneCoef = (float) (1.0 - std::exp(-12566.0 / fs));
    LayerDrive drives[layerSlots];
    float heatDb = 0.0f, heatGain = 1.0f;

    auto event = midi.cbegin();
    const auto events = midi.cend();

    for (int i = 0; i < n; ++i)
    {
        // MIDI at or before this sample, in buffer order.
        for (; event != events; ++event)
        {
            const auto m = *event;
            if (m.samplePosition > i)
                break;
            if (m.numBytes != 3)
                continue;
            const juce::uint8* d = m.data;
            const int kind = d[0] & 0xf0;
            if (kind == 0x90 && d[2] != 0)
                hit(d[1] & 127, (float) d[2] / 127.0f, false);
            else if (kind == 0xb0 && (d[1] == 120 || d[1] == 123))
            {
                voicePosition = -1;
                if (isCompanion)
                    source->morphDuck.counter = -1;
            }
        }

        // A companion first ducks what its owner wrote.
        float duck = 0.0f;
        if (isCompanion)
        {
            MorphDuck& md = source->morphDuck;
            const int c = md.counter;
            if (c < 0)
                continue;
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
        }

        if (voicePosition < 0)
            continue;
        const int p = voicePosition;

        const float snapSt = valueOf(snap);
        const double snapRatio =
            snapSt != 0.0f ? std::pow(2.0, (snapSt / 12.0) * std::exp(-1000.0 * p / (valueOf(fall) * fs))) : 1.0;

        if (motion.beatLength > 0 && p >= motion.beatLength)
        {
            voicePosition = -1;
            continue;
        }

        double envRatio = 1.0;
        if (motion.envOn)
        {
            const Motion::Envelope& env = motion.envelope;
            const double t = 1000.0 * p / fs;
            double pitch;
            if (t >= env.length)
                pitch = env.pitches[6];
            else
            {
                int k = 1;
                while (k < 6 && !(t <= env.times[k]))
                    ++k;
                double f = clamp((t - env.times[k - 1]) / (env.times[k] - env.times[k - 1]), 0.0, 1.0);
                if (env.smooth)
                    f = smoothstep(f);
                pitch = env.pitches[k - 1] + (env.pitches[k] - env.pitches[k - 1]) * f;
            }
            envRatio = std::pow(2.0, pitch / 12.0);
        }

        // The layer voices into the layer bus, the rack bus and the grain differences.
        float bus[2] {}, rackBus[2] {}, grainDiff[2] {};
        bool live = false;
        const double hitMs = 1000.0 * p / fs;
        for (int ln = 0; ln < layerSlots; ++ln)
        {
            Voice& v = voices[ln];
            if (v.gain == 0.0f || (anySolo && !v.solo))
                continue;
            const Layer& l = v.layer;
            Grains& main = v.players[0];
            const double a = main.sourcePosition();
            const double start = (double) ((float) l.frames * l.startFraction);
            const double end = (double) ((float) l.frames * l.endFraction);
            if (a >= end - 1.0)
                continue;

            double speed = v.speed * snapRatio;
            if (motion.envOn && (motion.envLayer < 0 || motion.envLayer == ln))
                speed *= envRatio;
            main.advance(l, speed);
            if (v.grainMix > 0.0f)
                v.players[2].advance(l, speed);
            if (v.grainSpread > 0.0f)
            {
                v.players[1].advance(l, speed);
                for (int k = 3; k < Voice::playerCount; ++k)
                    v.players[k].advance(l, speed);
            }

            live = true;
            if (start > a)
                continue;

            tapWrite(layerPositionTap, ln, p, (float) a);

            float e = std::min({ 1.0f, (float) ((a - start + 1.0) / std::max((double) l.inMs, 1.0)),
                                 (float) ((end - a) / std::max((double) l.outMs, 1.0)) });
            if (layerCurves[ln].active)
                e *= layerCurves[ln].at(hitMs);

            LayerDrive& drive = drives[ln];
            drive.set(valueOf(layerParams[ln].drive));
            const float g = v.grainMix, spread = v.grainSpread;
            const float q = g > 0.0f ? (float) clamp((a - start) / ((0.05 - 0.075 * spread) * l.rate), 0.0, 1.0) : 0.0f;

            float sinc[2] {};
            const bool plainRead = useRackInput && main.ratio == 1.0 && main.stretch == 1.0 && v.smoothCoef == 1.0f;
            if (plainRead)
                RackSinc::read(l.data, l.frames, a, sinc[0], sinc[1]);

            // Every player's stereo sample once; the channels below combine them.
            float mains[2], second[2] {}, pair13[2] {}, four[2] {}, eight[2] {};
            main.readPair(l, mains);
            if (g > 0.0f)
            {
                v.players[2].readPair(l, second);
                if (spread > 0.0f)
                {
                    float a1[2], a3[2], t[2];
                    v.players[1].readPair(l, a1);
                    v.players[3].readPair(l, a3);
                    pair13[0] = a1[0] + a3[0];
                    pair13[1] = a1[1] + a3[1];
                    for (int k = 4; k < 8; ++k)
                    {
                        v.players[k].readPair(l, t);
                        four[0] += t[0];
                        four[1] += t[1];
                    }
                    for (int k = 8; k < 16; ++k)
                    {
                        v.players[k].readPair(l, t);
                        eight[0] += t[0];
                        eight[1] += t[1];
                    }
                }
            }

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
                    v.mainSmooth[c] += (m - v.mainSmooth[c]) * v.smoothCoef;
                }
                v.outSmooth[c] += (y - v.outSmooth[c]) * v.smoothCoef;
                const float value = drive(v.outSmooth[c]);
                const float contribution = value * v.gain * e;
                if (g > 0.0f)
                    grainDiff[c] += (value - drive(v.mainSmooth[c])) * v.gain * e;
                tapWrite(layerTap, 2 * ln + c, p, v.gain * value * e);
                bus[c] += contribution;
                if (useRackInput)
                {
                    if (plainRead)
                    {
                        const float tailFade = (float) raisedCosine((l.tailEnd - a) / (0.006 * l.rate));
                        rackBus[c] += drive(sinc[c]) * tailFade * v.gain * e;
                    }
                    else
                        rackBus[c] += contribution;
                }
            }
        }

        // Level match of grain-read layers.
        float post = 1.0f;
        if (grainMatch.on)
        {
            const float e0 = (bus[0] - grainDiff[0]) * (bus[0] - grainDiff[0]) + (bus[1] - grainDiff[1]) * (bus[1] - grainDiff[1]);
            const float e1 = bus[0] * bus[0] + bus[1] * bus[1];
            grainMatch.energy[0] += (e0 - grainMatch.energy[0]) * grainMatch.coef;
            grainMatch.energy[1] += (e1 - grainMatch.energy[1]) * grainMatch.coef;
            const float r = (grainMatch.energy[0] + grainMatch.amount * std::max(grainMatch.energy[0] - grainMatch.energy[1], 0.0f) + 0.001f)
                            / (grainMatch.energy[1] + 0.001f);
            const float gm = r < 1.0f ? 1.0f : std::sqrt(std::min(r, 1.5f));
            bus[0] *= gm;
            bus[1] *= gm;
            post = (gm - 1.0f) * grainMatch.amount / 3.0f + 1.0f;
        }

        // End of the hit and its fade.
        const int mode = generator.mode;
        const bool donors = kitParts.active;
        const float kitFxAmount = valueOf(kitFx);
        const bool ownerFullTail = valueOf(owner.fullTail) >= 0.5f;
        const bool ownFullTail = valueOf(fullTail) >= 0.5f;
        const int beat = motion.beatLength;
        const bool busy = live || (mode != 0 && p < generator.length) || (donors && p < kitParts.end) || beat > 0;
        const int tail = (extraTail > 0 && beat == 0 && mode == 0 && !donors && kitFxAmount > 0.0f && !ownerFullTail)
                             ? extraTail
                             : 0;
        const bool longLayer = mode == 3 && !ownFullTail && generator.length > half;
        // With "Full tail" on the hit outlasts its last layer by the units' ring and a 6 ms fade.
        const bool ringing = ownerFullTail && beat == 0 && mode != 1 && mode != 2 && !longLayer;
        int ringEnd = 0;
        if (!busy && p >= half + tail)
        {
            if (!ringing)
            {
                voicePosition = -1;
                continue;
            }
            if (dryEnd < 0)
                dryEnd = p;
        }
        if (ringing && dryEnd >= 0)
        {
            const int ring = mode == 0 && !donors && kitFxAmount > 0.0f ? ringTail : 0;
            ringEnd = dryEnd + ring + (int) std::ceil(0.006 * fs);
            if (p >= ringEnd)
            {
                voicePosition = -1;
                continue;
            }
        }
        float fade;
        if (beat > 0)
            fade = smoothstep(clamp((float) (beat - 1 - p) / (float) motion.beatFade, 0.0f, 1.0f));
        else if (mode == 1 || mode == 2 || longLayer)
        {
            const int r = generator.length + 32 - p;
            if (r <= 0)
            {
                voicePosition = -1;
                continue;
            }
            fade = std::min(1.0f, (float) r / 32.0f);
        }
        else if (ownerFullTail)
            fade = 1.0f;
        else
        {
            if (p >= half + tail && !(donors && p < kitParts.end))
            {
                voicePosition = -1;
                continue;
            }
            fade = (float) clamp((half - p) / (0.001 * fs), 0.0, 1.0);
        }
        voicePosition = p + 1;
        const int p1 = p + 1;

        // Rack mix amount and rack gain.
        const double mixX = (p / fs - 0.064) / 0.032;
        float k = 1.0f;
        if (rackMix)
            k = (rackSoft ? 0.125f : 0.25f) * (float) raisedCosine(mixX);
        else if (rackCrossfade)
            k = (float) raisedCosine(mixX);
        float rackGain = 0.0f;
        if (useRackInput)
        {
            rackGain = rackHeadroom * (float) sineRise(p / (0.002 * fs));
            if (beat == 0 && !ownerFullTail && p1 <= half)
            {
                rackGain *= (float) raisedCosine((half - p1) / (0.008 * fs));
                if (tail == 0 && mode == 0 && !donors && kitFxAmount > 0.0f)
                    fade = fade + kitFxAmount * ((float) sineRise((half - p1) / (0.006 * fs)) - fade);
            }
        }

        // Input of the effect units.
        const float widthAmount = valueOf(width);
        const float mono = (bus[0] + bus[1]) / 2.0f;
        const float rackMono = (rackBus[0] + rackBus[1]) / 2.0f;
        const float fadeIn = (float) std::min(p1 / (0.001 * fs), 1.0);
        const float clipFadeIn = (float) std::min((p1 - 0.5) / (0.001 * fs), 1.0);
        float dry[2], frame[2];
        for (int c = 0; c < 2; ++c)
        {
            const float w = mono + (bus[c] - mono) * widthAmount;
            dry[c] = w * fadeIn;
            if (useRackInput)
            {
                const float r = softClip08((rackMono + (rackBus[c] - rackMono) * widthAmount) * rackGain);
                if (k < 1.0f)
                {
                    const float base = rackMix ? dry[c] : softClip085(w * clipFadeIn);
                    frame[c] = k == 0.0f ? base : base + (r - base) * k;
                }
                else
                    frame[c] = r;
            }
            else if (dryClip)
                frame[c] = softClip085(w * clipFadeIn);
            else
                frame[c] = dry[c];
        }

        float endFade = fade;
        if (tail > 0)
        {
            if (p1 > half)
                frame[0] = frame[1] = 0.0f;
            endFade = (float) raisedCosine((half + tail - p1 + 1) / (0.006 * fs));
        }
        else if (ringEnd > 0)
        {
            frame[0] = frame[1] = 0.0f;
            endFade = (float) raisedCosine((ringEnd - p1 + 1) / (0.006 * fs));
        }

        for (int u = 0; u < unitCount; ++u)
            units[u].process(frame, p, fs, room, unitScratch[u]);

        Generator::Output synth;
        if (mode != 0)
            synth = generator.get(p, motion.envLayer >= 0 ? 1.0 : envRatio, snapRatio);

        const float oG = outputGain * endFade;
        k *= 0.2f;

        const float heat = driveOffsetDb + valueOf(this->heat);
        if (heat != heatDb)
        {
            heatDb = heat;
            heatGain = dbGain(heat);
        }
        const bool plainClip = dryClip && !rackMix;
        const bool skipSoftClip = plainClip && kitFxAmount != 0.0f && driveLab.count == 0 && mode == 0;
        const bool presence = rackSoft && mode == 0 && !donors;
        const float beatFadeOut = beat > 0 ? endFade : 1.0f;

        for (int c = 0; c < 2; ++c)
        {
            const float x = frame[c];
            fxHighpassState[c] += (x - fxHighpassState[c]) * fxHighpassCoef;
            float v = dry[c] + kitFxAmount * (x - fxHighpassState[c] - dry[c]);
            if (plainClip && kitFxAmount > 0.0f)
            {
                float d = softClip085(dry[c]);
                if (tail > 0)
                    d *= fade;
                v = d + kitFxAmount * (x - d);
            }
            v *= post;
            if (longLayer)
                v *= (float) clamp((half - p1 + 1) / (0.001 * fs), 0.0, 1.0);
            if (mode != 0 && p1 > generator.startAt)
                v = v * synth.kitFactor + synth.sample;
            if (driveLab.count > 0)
                v = driveLab.tick(v, c);
            if (!skipSoftClip)
                v = softClip085(v);
            v *= 2.818383f;

            toneState[c] += (v - toneState[c]) * toneCoef;
            float y = toneState[c] + (v - toneState[c]) * toneGain;
            if (heat > 0.0f)
                y = std::tanh(y * heatGain);
            y = hardClip(y * oG);

            if (presence)
            {
                presenceState[c] += (y - presenceState[c]) * presenceCoef;
                const float m = kitFxAmount * k;
                if (m > 0.0f)
                    y = hardClip(y + m * (y - presenceState[c]));
            }
            if (donors)
                y = kitParts.tick(y, c, p, fs, gain9, beatFadeOut);
            if (phaseVoice.hitModel != nullptr)
                y = phaseVoice.tick(y, c, p, beatFadeOut, kitParts.detail.releaseAmount);

            if (isCompanion)
            {
                tapWrite(source->companionTap, c, p, y);
                outs[c][i] = hardClip(outs[c][i] + y * duck * source->morphDuck.trimGain);
            }
            else
                outs[c][i] = y;

            if (attackClip != nullptr && synth.kitFactor > 0.0f)
            {
                const AttackPool::Clip& clip = *attackClip;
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
                outs[c][i] = hardClip(outs[c][i] + s * velocityScale * gain9 * endFade * synth.kitFactor);
            }
        }
        wrote = true;
    }

    if (wrote)
        buffer.getWritePointer(0);
}
