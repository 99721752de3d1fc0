#pragma once
#include "KickSynth.h"

#include <string>
#include <vector>

// The design of the factory bank: every kit with its layers (as synthesis voices plus the shaping values
// of its layer entries) and its effect chain (as stage entries of "rack.json"), and the impulse
// responses the reverb stages use.
namespace FactoryKits
{
struct LayerPlan
{
    std::string name;
    KickSynth::Voice voice;
    float gainDb = 0.0f, tune = 0.0f, shiftMs = 0.0f, inMs = 0.0f, outMs = 0.0f;
    float startFraction = 0.0f, endFraction = 1.0f;
    float phase = 0.0f, mute = 0.0f, solo = 0.0f, lowPass = 1.0f;
    bool writeStretch = false;
    float stretch = 1.0f;
};

struct KitPlan
{
    std::string name;
    int rootNote = 34;
    float driveOffset = 0.0f;
    bool writeLevel = true;  // kit entry element 5: the kit's reference level, measured by the writer
    double makeupBoost = -1; // kit entry element 6 when 0 or more
    std::vector<LayerPlan> layers;
    std::vector<std::string> stages; // stage entries as JSON text
};

struct RoomFile
{
    std::string path; // relative to the bank folder
    double rate;
    double seconds;
    int channels;
    int bits; // 16, 24 or 32 (float)
    double decay;
    double brightness;
};

std::vector<KitPlan> kits();
std::vector<RoomFile> rooms();
}
