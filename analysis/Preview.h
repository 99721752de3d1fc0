#pragma once
#include "analysis/BodyPitch.h"
#include "analysis/Bounce.h"
#include "core/ParamValues.h"

#include <juce_audio_basics/juce_audio_basics.h>

class Rudo;

// One finished preview of the current sound: the 500 ms render at 48 kHz with the signals tapped during it,
// the full-length one-shot at the host rate, the inputs it was made from and the body pitch of the mix and
// of every layer. Made fresh for every job and never changed after publication.
struct Preview
{
    static constexpr int length = 24000;
    static constexpr int layers = 12;

    // The time shift and polarity that line a layer up with the other layers.
    struct Alignment
    {
        int lag = 0;         // samples at 48 kHz; positive = the layer should sound later
        bool invert = false; // the layer should change polarity
        double before = 0.0; // signed normalised correlation as the layer is
        double after = 0.0;  // magnitude of the correlation at the chosen lag and polarity
        bool found = false;  // both signals carry energy
    };

    Bounce bounce;                                              // the one-shot at the host rate
    juce::AudioBuffer<float> ownOutput { 2, length };           // the output before the morph companion is added
    juce::AudioBuffer<float> companionOutput { 2, length };     // the companion's samples before they are mixed
    juce::AudioBuffer<float> oscillators { 2, length };         // the synthesiser's Body (0) and Sub (1) oscillators
    juce::AudioBuffer<float> mix { 2, length };                 // the 500 ms preview
    juce::AudioBuffer<float> layerStems { 2 * layers, length }; // layer n's contribution at 2n + channel
    juce::AudioBuffer<float> layerPositions { layers, length }; // layer n's source frame; -1 = not playing
    ParamValues params;
    int note = 36;
    double tempo = 0.0;
    BodyPitch pitch {};              // of mix
    BodyPitch layerPitch[layers] {}; // of each layer's stem pair; zero for a silent layer

    // Renders the preview on processor (prepared for 48000 Hz and blocks of 24000 samples) from params,
    // note and tempo with every tap attached, and reads the pitches. False, rendering nothing, when params
    // does not hold one value per parameter of the processor.
    bool render(Rudo& processor);

    // The shift and polarity that line layer (0 ... 11) up with the sum of the other layers, or with
    // referenceLayer when that is 0 ... 11: mode 0 the click (±3 ms over 70 ms, raw), 1 the body (±10 ms
    // over 350 ms, low-passed), 2 between (±6 ms over 250 ms, half and half); offsetMs is the layer's
    // current offset, which the answer keeps within ±500 ms.
    Alignment find(int layer, int mode, float offsetMs, int referenceLayer) const;
};
