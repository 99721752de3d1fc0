/*
 * Renders the synthesised part of a hit sample by sample: two oscillators with pitch sweep, FM and
 * added harmonics, plus a short click of noise and a falling chirp. Generator::start reads the
 * settings once and prepares both voices, so later changes wait for the next hit. After it, get is
 * to be called once for each position in rising order, because its calls advance phases, envelopes
 * and noise by one sample. With mode 0, start returns at once and leaves the previous hit's state
 * in place; get does not test for that.
 */
#include "engine/Generator.h"

#include "engine/EngineMath.h"

#include <algorithm>
#include <cmath>

using EngineMath::clamp;
using EngineMath::smoothstep;

namespace
{
constexpr double twoPi = 6.283185307179586476925286766559;

// Harmonic amplitudes 2..9 of the coloured shapes; the sine (shape 0) adds none.
constexpr double harmonics[4][10] {
    { 0, 0, 0, 0, 0, 0, 0, 0, 0, 0 },
    { 0, 0, 0, 20.0 / 81.0, 0, 4.0 / 45.0, 0, 20.0 / 441.0, 0, 20.0 / 729.0 },
    { 0, 0, 0, -1.0 / 9.0, 0, 1.0 / 25.0, 0, -1.0 / 49.0, 0, 1.0 / 81.0 },
    { 0, 0, 1.0 / 2.0, 1.0 / 3.0, 1.0 / 4.0, 1.0 / 5.0, 1.0 / 6.0, 1.0 / 7.0, 1.0 / 8.0, 1.0 / 9.0 },
};

// Harmonics and the FM stop short of these rates, in cycles per sample.
constexpr double incrementCap = 0.42;
constexpr double harmonicLimit = 0.46;

inline double fraction(double x) { return x - std::floor(x); }

inline int samplesOf(double ms, double sampleRate) { return juce::roundToInt(ms * 0.001 * sampleRate); }
}

void Generator::Voice::start(const Controls& c, int relativeNote, float velocity, double fs, int fixedLength,
                             bool anySolo)
{
    on = valueOf(c.on) > 0.5f;
    if (anySolo)
        on = on && valueOf(c.solo) > 0.5f;
    followsEnvelope = valueOf(c.envelope) > 0.5f;
    shape = clamp((int) valueOf(c.shape), 0, 3);
    phase = (double) valueOf(c.phase) / 360.0;
    modPhase = 0.0;

    const double semitones =
        relativeNote * (double) valueOf(c.track) + (double) valueOf(c.note) + 0.01 * (double) valueOf(c.cents);
    // Note 69 is 440 Hz; note 41 untracked gives about 87.3 Hz, or 0.00182 cycles per sample at
    // 48000.
    increment = 440.0 * std::pow(2.0, (semitones - 69.0) / 12.0) / fs;

    voiceLength =
        fixedLength >= 1 ? fixedLength : std::max(juce::roundToInt((double) valueOf(c.lengthMs) * fs * 0.001), 1);
    // A voice of one sample has no room for a rise (voiceLength / 2 is 0); the rise then divides by one
    // sample instead (see tick), so the voice stays finite and silent.
    attackLength = std::min(std::max(juce::roundToInt((double) valueOf(c.attackMs) * fs * 0.001), 1), voiceLength / 2);
    // The rise takes at most half the voice and the fall at most a third, so they never overlap: a
    // voice of 960 samples at 48000 cuts the fall from 576 to 320.
    releaseLength = std::min(juce::roundToInt(0.012 * fs), voiceLength / 3);

    sweepOctaves = (double) valueOf(c.sweepSt) / 12.0;
    sweepEnv = 1.0;
    fallFactor = std::exp(-1000.0 / ((double) valueOf(c.fallMs) * fs));

    amplitude = (double) velocity * (double) EngineMath::dbGain(valueOf(c.level));
    // The constant is ln(10) / 20, so voiceLength multiplications lower the amplitude by decayDb:
    // 20 dB leaves a tenth.
    decayFactor = std::exp(-0.11512925465 * (double) valueOf(c.decayDb) / voiceLength);

    fmRatio = valueOf(c.ratio);
    fmIndex = 0.045f * valueOf(c.fm);
    colour = 0.01f * valueOf(c.colour);
}

Generator::Voice::Tick Generator::Voice::tick(int n, double envelopeRatio, double snapRatio)
{
    if (!on || n >= voiceLength)
        return {};

    double inc = snapRatio * std::exp2(sweepOctaves * sweepEnv) * increment;
    if (followsEnvelope)
        inc *= envelopeRatio;
    inc = std::min(inc, incrementCap);

    // The FM's depth shrinks as carrier plus modulator nears 0.45 cycles per sample: at ratio 2 it
    // is full up to inc 0.09 and gone from 0.15. It also follows the sweep down to 15 percent.
    const double depth = smoothstep(clamp((0.45 - (fmRatio + 1.0) * inc) / 0.18, 0.0, 1.0)) * (0.85 * sweepEnv + 0.15)
                         * (double) fmIndex;
    double angle = twoPi * phase;
    if (depth > 0.0)
        angle += depth * std::sin(twoPi * modPhase);

    double s = std::sin(angle);
    if (shape != 0)
    {
        const double* a = harmonics[shape];
        double w = 0.0;
        // Since k * inc grows with k, the first harmonic past the limit ends the loop. Harmonics
        // fade over the last 0.1 below it, so a sweep does not switch them abruptly: at inc 0.05,
        // harmonic 7 is full and 8 enters smoothstep at 0.6.
        for (int k = 2; k <= 9 && k * inc < harmonicLimit; ++k)
            if (a[k] != 0.0)
                w += smoothstep(clamp((harmonicLimit - k * inc) / 0.1, 0.0, 1.0)) * a[k] * std::sin(k * angle);
        s += (double) colour * w;
    }

    const float rise = smoothstep(clamp((float) (n + 1) / (float) std::max(attackLength, 1), 0.0f, 1.0f));
    // Reaches 0 on the voice's last sample, n = voiceLength - 1, so the end makes no step.
    const float fall =
        smoothstep(clamp((float) (voiceLength - n - 1) / (float) std::max(releaseLength, 1), 0.0f, 1.0f));
    const float out = (float) (s * amplitude) * rise * fall;

    phase = fraction(phase + inc);
    modPhase = fraction(modPhase + fmRatio * inc);
    amplitude *= decayFactor;
    sweepEnv *= fallFactor;
    return { out, fall };
}

void Generator::start(double fs, int note, float velocity, const Motion& motion)
{
    mode = (int) valueOf(synthMode);
    if (mode == 0)
        return;
    sampleRate = fs;
    const bool keepAttack = mode == 2;

    startAt = keepAttack ? samplesOf(valueOf(keepMs), fs) : 0;
    blendLength = std::max(samplesOf(valueOf(blendMs), fs), 1);

    // A solo counts only while its oscillator is on, so soloing one that is off does not silence
    // the other.
    const bool anySolo =
        (valueOf(body.solo) > 0.5f && valueOf(body.on) > 0.5f) || (valueOf(sub.solo) > 0.5f && valueOf(sub.on) > 0.5f);

    int fixedLength = 0;
    // Voices count from startAt, so it comes off the beat: 24000 samples with startAt 1920 leave
    // 22080.
    if (motion.beatLength > 0 && valueOf(motion.beat[1]) > 0.5f)
        fixedLength = std::max(motion.beatLength - startAt, 1);

    clickLength = std::max(samplesOf(valueOf(clickMs), fs), 1);
    clickLevel = anySolo || keepAttack ? 0.0f : 0.01f * valueOf(click) * velocity;
    noiseMix = 0.01f * valueOf(noise);
    noiseState = noiseSeed;
    clickPhase = 0.0;
    noisePrevious = 0.0f;

    const int relativeNote = note - (int) valueOf(root);
    length = clickLength;
    bodyVoice.start(body, relativeNote, velocity, fs, fixedLength, anySolo);
    if (bodyVoice.on)
        length = std::max(length, bodyVoice.voiceLength);
    subVoice.start(sub, relativeNote, velocity, fs, fixedLength, anySolo);
    if (subVoice.on)
        length = std::max(length, subVoice.voiceLength);
    length = std::max(length, blendLength) + startAt;
}

Generator::Output Generator::get(int position, double envelopeRatio, double snapRatio)
{
    const int n = position - startAt;
    // The voices are not ticked yet, so they begin at their start phase when n is 0; the default
    // Output passes the kit unchanged.
    if (n < 0)
        return {};

    const float c = mode == 2 ? smoothstep(clamp((float) n / (float) blendLength, 0.0f, 1.0f)) : 1.0f;
    const float b = bodyVoice.tick(n, envelopeRatio, snapRatio).sample;
    const float u = subVoice.tick(n, envelopeRatio, snapRatio).sample;

    if (synthTap != nullptr && position < synthTap->getNumSamples())
    {
        synthTap->setSample(0, position, c * b);
        if (synthTap->getNumChannels() > 1)
            synthTap->setSample(1, position, c * u);
    }

    float h = 0.0f;
    if (n < clickLength && clickLevel > 0.0f)
    {
        noiseState = noiseState * 1664525u + 1013904223u;
        const double o = (double) n / (double) clickLength;
        clickPhase += (5300.0 * std::exp(-5.0 * o) + 1200.0) / sampleRate;
        // The upper 24 bits fit a float exactly and map to [-1, 1).
        const float noiseValue = (float) (noiseState >> 8) * 0x1p-23f - 1.0f;
        h = (float) (std::exp(-3.0 * o) * smoothstep(clamp(1.0 - o, 0.0, 1.0)) * (double) clickLevel
                     * (0.6 * (double) noiseMix * (double) (noiseValue - noisePrevious)
                        + (1.0 - (double) noiseMix) * std::sin(twoPi * clickPhase)));
        noisePrevious = noiseValue;
    }

    Output out;
    out.sample = c * (b + u + h);
    // Synth mode has c at 1 and so removes the kit; Keep Attack fades it by the complement of c;
    // Layer leaves it whole.
    out.kitFactor = mode == 3 ? 1.0f : 1.0f - c;
    return out;
}
