#pragma once
#include "KickSynth.h"

#include <string>
#include <vector>

// The design of the factory bank: every kit with its layers (rendered, plus the shaping values of their
// layer entries) and its effect chain (as stage entries of "rack.json"), and the rooms: the impulse
// responses the reverb stages read, which also make the kits' own room and overhead layers.
namespace FactoryKits
{
struct LayerPlan
{
    std::string name;
    double rate = 48000.0;
    std::vector<float> frames; // interleaved stereo, finished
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
    float levelDb = 0.0f;    // loudness trim already added to every layer's gain; the reference level leaves it out
    std::vector<LayerPlan> layers;
    std::vector<std::string> stages; // stage entries as JSON text
};

struct RoomFile
{
    std::string path; // relative to the bank folder
    int bits;         // 16, 24 or 32 (float)
    KickSynth::Room room;
};

// The bank's kit and layer counts. Both are part of the saved format: "Kit", "Morph kit", the donor kits
// and "L<n> Sample" are stored as values normalised against them.
constexpr int kitCount = 54;

std::vector<RoomFile> rooms();
std::vector<KitPlan> kits(const std::vector<RoomFile>& rooms);
}
