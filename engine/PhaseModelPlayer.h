#pragma once
#include "core/PhaseModel.h"

// Resynthesis of a partial-frame model: the twelve partials of the two frames around the model time, each
// a cosine and sine oscillator whose phase is zero at its own frame's position, crossfaded between the
// frames by a smoothstep and faded out over the last 96 model samples. Oscillators are rotated by fixed
// steps in double precision; cosines and sines are evaluated only when a frame is set up.
struct PhaseModel::Player
{
    // One frame's oscillators.
    struct Bank
    {
        const Frame* frame = nullptr;
        int count = 0;
        double cos[partialsPerFrame] {};
        double sin[partialsPerFrame] {};
        double stepCos[partialsPerFrame] {};
        double stepSin[partialsPerFrame] {};
    };

    int frameIndex = -1; // the current frame; -1 = nothing played yet
    Bank banks[2];
    int current = 0; // banks[current] plays frameIndex, the other bank frameIndex + 1
    float left = 0.0f, right = 0.0f;
    float level = 1.0f;

    // Restarts from the model's first frames at the next call.
    void reset() { frameIndex = -1; }

    // Moves to model time t (model samples at 48 kHz) advancing step model samples per call, and leaves
    // the stereo sample in left and right and the interpolated frame level in level. A model with fewer
    // than two frames gives silence at level 1.
    void next(const PhaseModel& model, double t, double step);

private:
    static void setUp(Bank& bank, const Frame& frame, double t, double step);
};
