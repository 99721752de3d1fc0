#pragma once
#include <juce_audio_processors/juce_audio_processors.h>

// Every processor parameter is a framework float parameter with a linear range; the engine reads its
// plain value directly.
using Param = juce::AudioParameterFloat;

// Plain value of a parameter as the engine reads it.
inline float valueOf(const Param* p) { return p->get(); }
