#pragma once
#include "engine/LayerAmp.h"

// What the layer loop reads of a playing voice that stays fixed for a hit: where its layer plays and ends,
// its fades, its speed, gain and low-pass coefficient, its gain curve and whether the drawn envelope
// applies. Gathered once a block for the voice plan and handed on as it stands to the voices side by side.
struct VoiceSettings
{
    const LayerAmp::Curve* curve = nullptr; // the layer's gain curve, null when it is flat
    double start = 0.0;                     // the layer's first played frame
    double end = 0.0;                       // its end frame
    double last = 0.0;                      // the end less one: the layer ends where it is reached
    double inLength = 1.0, outLength = 1.0; // the fade lengths, at least one frame
    double speed = 0.0;                     // the voice's speed
    float gain = 0.0f;                      // the voice's gain
    float smoothCoef = 1.0f;                // the coefficient of its low-passes
    bool envelope = false;                  // the drawn envelope applies to this layer
};
