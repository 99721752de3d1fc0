#pragma once
#include <juce_core/juce_core.h>

// One sample layer: a run of interleaved stereo float frames inside the mapped "samples.bin", with its
// shaping values from the bank and the analysis made at load. A plain record, copied by value.
struct Layer
{
    juce::String name;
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

    // The same layer with neutral shaping: only name, data, frames, rate and the analysis are kept.
    Layer neutral() const
    {
        Layer l = neutralShaping();
        l.name = name;
        return l;
    }

    // The same layer without its name: a copy that shares no string with this one, so that making and
    // dropping it touches nothing but the record itself.
    Layer unnamed() const
    {
        Layer l;
        l.data = data;
        l.frames = frames;
        l.rate = rate;
        l.gainDb = gainDb;
        l.tune = tune;
        l.shiftMs = shiftMs;
        l.inMs = inMs;
        l.outMs = outMs;
        l.startFraction = startFraction;
        l.endFraction = endFraction;
        l.phase = phase;
        l.mute = mute;
        l.solo = solo;
        l.lowPass = lowPass;
        l.stretch = stretch;
        l.onset = onset;
        l.period = period;
        l.soundEnd = soundEnd;
        l.tailEnd = tailEnd;
        return l;
    }

    // The same layer with neutral shaping and without its name (see unnamed).
    Layer neutralShaping() const
    {
        Layer l;
        l.data = data;
        l.frames = frames;
        l.rate = rate;
        l.onset = onset;
        l.period = period;
        l.soundEnd = soundEnd;
        l.tailEnd = tailEnd;
        return l;
    }
};
