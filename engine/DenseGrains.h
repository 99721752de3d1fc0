#pragma once
#include "core/Layer.h"

// The dense grain reader of strongly stretched percussive layers: 24 ms grains started once per
// 24 ms / stretch of input time, each placed by a coarse similarity search and faded in over a third of
// a grain. It sits at the head of every sample player (Grains) and is used only when the player says so.
struct DenseGrains
{
    double stretch = 1.0;
    double position = 0.0;   // read position (frames) of the current grain
    double previous = 0.0;   // read position of the grain being faded out
    double nextSwitch = 0.0; // clock value of the next grain; 0 before the first call
    double rampDone = 1e9;   // samples of the cross-fade already done
    float weight = 1.0f;     // share of position against previous

    // One output sample's step at the player's clock a and speed x.
    void advance(const Layer& layer, double a, double x);
};
