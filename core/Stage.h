#pragma once
#include "core/Band.h"
#include "engine/Room.h"

#include <juce_core/juce_core.h>

#include <array>
#include <memory>
#include <vector>

// One effect stage of a kit, as read from a stage entry of "rack.json": its kind, its settings already
// in the engine's units, its equaliser bands or curve points, and for "reverb" the impulse response.
// Copies share their impulse responses.
struct Stage
{
    enum Kind
    {
        eq,
        mseq,
        dist,
        filters,
        final,
        trans,
        ott,
        reverb,
        shaper,
        kindCount,
        unknown = -1 // a kind name the engine does not know
    };

    // The "dist" modes the engine tells apart; a stored mode outside this list drives through the hard
    // clip, like "clip".
    enum class DriveMode : int
    {
        clip = 0,
        tanh = 1,
        cubic = 2,
        steepTanh = 5,
        halfWave = 9,
        bitCrush = 10,
        drawn = 12
    };

    // The kind names in kind order; an entry naming anything else has kind -1.
    static const char* const* kindNames()
    {
        static const char* const names[kindCount] { "eq",    "mseq", "dist",   "filters", "final",
                                                    "trans", "ott",  "reverb", "shaper" };
        return names;
    }

    // Four floats of a curve: x, y, bend and a value the engine ignores.
    using Point = std::array<float, 4>;

    std::shared_ptr<Room::IR> ir;     // "reverb" with a file: the response read from it
    std::shared_ptr<Room::IR> rackIr; // host-rate copy of ir, made for kits with an active mode-9 "dist"
    float stereo = 1.0f;
    float wet = 0.0f;
    Kind kind = unknown;
    std::vector<Band> bands;
    std::vector<Point> points;
    float mix = 1.0f;
    float outGain = 1.0f;
    float drive = 0.0f;
    float mode = 0.0f;
    float amount = 0.0f;
    float attack = 0.0f;
    float duck = 0.0f;
    float speed = 0.0f;
    float upward = 0.0f;
    float clip = 0.0f;
    float monoF = 0.0f;
    float width = 1.0f;
    float depth = 0.0f;
    float x1 = 200.0f;
    float x2 = 2500.0f;
    float comb = 0.0f;
    bool linear = false;
    float time = 100.0f;
    float dl = 1.0f, dm = 1.0f, dh = 1.0f;
    float ul = 1.0f, um = 1.0f, uh = 1.0f;
    float gl = 0.0f, gm = 0.0f, gh = 0.0f;
    float makeupGain = 1.0f;
    float shapeNormaliser = 1.0f;

    Stage() = default;

    // Builds a stage from a stage entry, which the caller has checked to be an array of at least two
    // elements whose element 1 is an object. A relative impulse-response path is taken inside bankDir; an
    // absolute one is used as it stands.
    explicit Stage(const juce::var& entry, const juce::File& bankDir = {});

    bool active() const { return mix > 0.0f; }
    // The "dist" mode as every reader of it takes it: truncated toward zero, saturated at the int range.
    DriveMode driveMode() const;
};

// Level compensation of a "dist" stage for its drive mode and linear drive gain: the gain that brings a
// half-scale sine through the mode's clipper back to the level of an unclipped one. With full, the
// make-up of the plain drive path (mode 0 gets a lift around gains 1.21 to 1.57); without, the curve
// shaper's normaliser, at most 1.
float makeup(Stage::DriveMode mode, float gain, bool full);
