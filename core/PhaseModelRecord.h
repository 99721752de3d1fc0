#pragma once
#include <cstdint>

// The limits of the serialised phase model (little-endian):
//   int32 count        -(number of spectral hops) for a spectral model, else the number of partial frames
//   int32 start, end   modelStart, modelEnd
//   4 x float32        inputGain, outputGain, clipKnee, fitLevel
//   spectral body      per hop: uint8 tone count, then per tone uint8 bin, float32 left, float32 right
//   partial body       per frame: int32 position, float32 frame gain, 12 x (frequency + four values)
// PhaseModel::write produces it, PhaseModel::read and SpectralPhase::loadSpectrum enforce every limit here.
struct PhaseModelRecord
{
    static constexpr int headerBytes = 28;
    static constexpr int frameBytes = 248;
    static constexpr int toneBytes = 9;

    static constexpr int minFrames = 2;
    static constexpr int maxFrames = 320;

    static constexpr int hop = 96;      // samples per spectral hop
    static constexpr int bins = 96;     // tone bins 0 .. 95
    static constexpr int maxTones = 92; // tones per hop

    static constexpr int32_t lastStart = 23999;
    static constexpr int32_t minEnd = 24000;
    static constexpr int32_t maxEnd = 240000;

    static constexpr float maxToneValue = 8.0f;
    static constexpr float maxFrameGain = 4.0f;
    static constexpr float maxFrequency = 22000.0f;
    static constexpr float maxPartialValue = 16.0f;

    // Number of hops a spectral model ending at sample end holds: one per 96 samples, plus one.
    static constexpr int64_t hopsFor(int64_t end) { return (end + hop - 1) / hop + 1; }
};
