#pragma once

// The processor's saved state, as the host stores it and as a favourite file holds it (little-endian):
//   int32 version          123437 when a pad set is saved, else 123436
//   ParamValues            one float32 per parameter, normalised, in registration order
//   pad block (123437)     selected pad, pin mask, base ParamValues, entry count, per entry the parameter
//                          index and sixteen pad values, then the base clip (-1 current, 0 none, n bytes)
//   current model          int32 flag, then a phase-model record when 1
//   base model (123437)    the same for the pad set's base
//   current clip           a clip record when "Synth WAV slot" names a filled clip; last in the chunk
// Older versions store a prefix of today's parameter order and are migrated when read.
struct ProjectChunk
{
    static constexpr int plainVersion = 123436;
    static constexpr int padVersion = 123437;
    static constexpr int oldestVersion = 123411;

    // Number of parameter values a chunk of this version and size holds, or -1 for a refused version.
    static int storedCount(int version, int size);
    // Whether a chunk of this version carries a pad block.
    static bool hasPadBlock(int version);
    // Whether a chunk of this version carries phase-model records.
    static bool hasModelRecords(int version) { return version >= 123428; }
};
