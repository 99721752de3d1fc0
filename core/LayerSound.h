#pragma once

// Everything of a sample layer but its name: the run of interleaved stereo float frames inside the mapped
// "samples.bin", its shaping values from the bank and the analysis made at load. A plain record without
// any string, so that copying it shares nothing.
struct LayerSound
{
    const float* data = nullptr; // first frame inside the mapping; null for an empty layer
    int frames = 0;
    double rate = 0.0;
    float gainDb = 0.0f;        // added to "L<n> Gain dB"
    float tune = 0.0f;          // semitones added to "L<n> Tune st"
    float shiftMs = 0.0f;       // start delay added to "L<n> Shift ms"
    float inMs = 0.0f;          // fade-in added to "L<n> In ms"
    float outMs = 0.0f;         // fade-out added to "L<n> Out ms"
    float startFraction = 0.0f; // play start as a fraction of frames
    float endFraction = 1.0f;   // play end as a fraction of frames
    float phase = 0.0f;         // stored polarity (> 0.5 inverted); "L<n> Phase" toggles it
    float mute = 0.0f;          // stored mute flag; "L<n> Mute" toggles it
    float solo = 0.0f;          // stored solo flag; "L<n> Solo" toggles it
    float lowPass = 1.0f;       // position of the layer's one-pole low-pass; >= 0.999 is open
    float stretch = 1.0f;       // time-stretch factor, multiplied with "L<n> Stretch"
    double onset = 0.0;         // analysed onset frame
    double period = 0.0;        // analysed period in frames, 0 when none was found
    double soundEnd = 0.0;      // analysed end frame (exclusive)
    double tailEnd = 0.0;       // analysed tail end frame (exclusive)
};
