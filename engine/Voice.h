#pragma once
#include "core/Layer.h"
#include "engine/Grains.h"

// The part of a layer voice that a hit writes whole, besides its sample players: a copy of the slot's
// layer (holding the hit's fade lengths in samples in inMs and outMs), its gain, speed, blends and
// smoothing states.
struct VoiceCore
{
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
};

// The voice of one layer slot for the current hit: its settings and sixteen sample players. Player 0 is
// the main player; players 1 to 15 are copies of it shifted by fractions of a grain, blended in for
// pitched layers.
struct Voice : VoiceCore
{
    static constexpr int playerCount = 16;

    Grains players[playerCount];
    // Players from this one on are as new: no hit has set them up since the voice was last restarted.
    int playersInUse = 0;

    Voice() = default;

    // The voice as a new one: its settings and the players a hit set up back to their defaults. The other
    // players already are, so a hit that uses one player rewrites one player's state, not sixteen.
    void restart()
    {
        static_cast<VoiceCore&>(*this) = freshCore;
        for (int k = 0; k < playersInUse; ++k)
            players[k] = freshPlayer;
        playersInUse = 0;
    }

private:
    // The new records a restart copies, rather than building a temporary for each.
    static inline const VoiceCore freshCore {};
    static inline const Grains freshPlayer {};
};
