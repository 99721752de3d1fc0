#pragma once
#include "core/Layer.h"
#include "engine/Grains.h"

// The voice of one layer slot for the current hit: a copy of the slot's layer and sixteen sample players.
// Player 0 is the main player; players 1 to 15 are copies of it shifted by fractions of a grain, blended
// in for pitched layers. The layer copy holds the hit's fade lengths in samples in inMs and outMs.
struct Voice
{
    static constexpr int playerCount = 16;

    Grains players[playerCount];
    float mainSmooth[2] {};   // low-pass state of the main player's sample per channel
    float grainMix = 0.0f;    // share of player 2
    float grainSpread = 0.0f; // share of players 1 and 3 to 15
    Layer layer;
    double speed = 0.0;      // layer rate / processor rate
    float gain = 0.0f;       // signed linear gain, 0 = muted
    float outSmooth[2] {};   // low-pass state of the layer sample per channel
    float smoothCoef = 1.0f; // one-pole coefficient of both low-passes (1 = open)
    bool solo = false;
    bool ended = false; // the main player has reached the layer's end: nothing more this hit

    Voice() = default;
};
