#pragma once
#include "engine/KitParts.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <vector>

// One factory kit split into three parts, as the donor parts, the detail envelope and Auto Fit read it:
// the first 500 ms at 48 kHz in six channels, and the full-length render's parts as interleaved stereo.
//
// The split of one channel, frame i at 48 kHz: t = i / 48 ms; c rises from 0 at 14 ms to 1 at 38 ms along
// a smoothstep; a one-pole low-pass at 110 Hz gives lp; then
//     attack = (1 - c) x,   body = c (x - lp),   sub = c lp,
// so the three parts add up to the input.
struct KitParts::Sample
{
    static constexpr int frames = 24000;      // 500 ms at 48 kHz
    static constexpr int attackFrames = 1824; // 38 ms: the attack weight is 0 from here on
    static constexpr int maxSustainFrames = 768000;
    static constexpr float splitCoef = 0.014295797f; // 1 - exp(-2 pi 110 / 48000)

    // 6 x 24000: attack left, attack right, body left, body right, sub left, sub right.
    juce::AudioBuffer<float> parts;
    std::vector<float> attackSustain; // interleaved stereo, at most 1824 frames
    std::vector<float> bodySustain;   // interleaved stereo, as many frames as the render
    std::vector<float> subSustain;    // interleaved stereo, as many frames as the render

    // Splits the first 24000 frames of channels 0 and 1 of a buffer of at least that length into parts
    // (shaped 6 x 24000 first when it has another shape).
    void analyse(const juce::AudioBuffer<float>& buffer);

    // Splits channels 0 and 1 of a stereo buffer of n frames into the three sustain vectors (2 min(n, 1824)
    // floats of attack, 2n of body and sub). Nothing changes when the buffer has no frames.
    void sustain(const juce::AudioBuffer<float>& buffer);

    // The split weight c of frame i.
    static float weight(int frame);
};
