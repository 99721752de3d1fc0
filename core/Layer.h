#pragma once
#include "core/LayerSound.h"

#include <juce_core/juce_core.h>

// One sample layer: its name and its sound (LayerSound). A plain record, copied by value.
struct Layer : LayerSound
{
    juce::String name;

    // The same layer without its name: a copy that shares no string with this one, so that making and
    // dropping it touches nothing but the record itself.
    Layer unnamed() const
    {
        Layer l;
        static_cast<LayerSound&>(l) = *this;
        return l;
    }

    // The same layer with neutral shaping and without its name: only data, frames, rate and the analysis
    // are kept.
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
