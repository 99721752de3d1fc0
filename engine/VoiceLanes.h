#pragma once
#include "core/Layer.h"
#include "core/Param.h"
#include "engine/Grains.h"
#include "engine/LayerAmp.h"
#include "engine/LayerDrive.h"
#include "engine/PitchAhead.h"
#include "engine/Voice.h"
#include "engine/VoiceSettings.h"

// Layer voices run side by side through a run of samples: up to four voices of one kind (the main player
// alone, or blended with player 2, or with all sixteen players), one in each lane of four-double and
// eight-float vectors (a voice's two channels side by side), each lane taking its voice's steps in the
// voice's own order. Every voice thus gives the bits it gives played alone; its samples go to rows of its
// own, which the caller adds to the layer sums in voice order. A player's step within a grain (and its
// steps before the grains, its first grain's first step and its steps at ratio and stretch 1) runs in the
// lanes; a grain switch is taken by the player itself, one lane at a time. Needs a processor with AVX2
// (available); without it the voices play one after another.
struct VoiceLanes
{
    static constexpr int width = 4;

    // Which players a voice reads: the main player alone, player 2 blended in, or players 1 to 15 too.
    enum class Kind
    {
        alone,
        second,
        spread
    };

    // One voice in a lane: what it reads, the state it carries on, and where its samples go.
    struct Lane : VoiceSettings
    {
        Voice* voice = nullptr;
        LayerDrive* drive = nullptr;
        ParamRef driveParam;
        float* out = nullptr;  // the voice's share of the layer bus, two channels a sample (0 before its start)
        float* diff = nullptr; // blended kinds: its grain difference, two channels a sample
        int reached = 0;       // answered: samples played before the layer's end, the run's length when it goes on
    };

    // Whether this processor runs the lanes (chosen once at load).
    static const bool available;

    // Whether a voice whose main player this is can take a lane: not the dense reader, without the
    // period-adapted read offset, and not a grain reader whose pitch and stretch cancel out. The other
    // players of a voice are copies of its main player, shifted in time.
    static bool fits(const Grains& main)
    {
        const bool plain = main.ratio == 1.0 && main.stretch == 1.0;
        return !main.useDense && main.lagDepth == 0.0 && (plain || main.switches());
    }

    // The kind of a voice: by the players its blend reads.
    static Kind kindOf(const Voice& v)
    {
        return v.grainMix > 0.0f ? (v.grainSpread > 0.0f ? Kind::spread : Kind::second) : Kind::alone;
    }

    // Plays lanes[0 .. n-1] (n at most width, every voice of the kind) through hit positions p0 to
    // p0 + count - 1 with the pitch ratios of each position, as the render loop plays a voice whose rack
    // bus share is its layer bus share: each lane's samples go to its rows, its state to its voice, and
    // reached says where it ended.
    static void run(Kind kind, Lane* lanes, int n, const PitchAhead::Ratios* ratios, int p0, int count, double fs);
};
