#pragma once
#include "core/ParamValues.h"

#include <juce_core/juce_core.h>

#include <atomic>

class Rudo;

// The archive check: renders the current sound once with each setting of "Legacy room rounding" and tells
// which one reproduces an archived 500 ms render bit for bit. Made by the editor as a shared object and
// answered on the preview worker's thread.
struct RoomMatch
{
    static constexpr const char* formatText = "Use an original 48 kHz stereo float32 WAV of at least 500 ms.";
    static constexpr const char* bothText = "Both versions match. Sound unchanged.";
    static constexpr const char* neitherText = "No exact match. Check note, gain and the original WAV.";
    static constexpr const char* countText = "This sound cannot be checked: its parameters do not fit this version.";

    juce::File file;                 // the archived render
    ParamValues params;              // the sound to render
    int note = 36;                   // note of the renders
    double tempo = 0.0;              // fallback tempo of the renders
    std::atomic<int> outcome { -1 }; // -1 undecided; 0 the factory rounding matched; 1 the legacy rounding
    juce::String message;            // the answer when there is no single match

    // Renders on processor (prepared for 48000 Hz and blocks of 24000 samples) and writes outcome or message.
    void compare(Rudo& processor);

    // The answer from whether the render with the factory rounding and the one with the legacy rounding
    // matched: outcome 0 or 1 for a single match, else the message.
    void answer(bool factoryMatch, bool legacyMatch);
};
