#pragma once
#include <juce_graphics/juce_graphics.h>

// The editor's colours.
namespace zazodur
{
extern const juce::Colour bg;
extern const juce::Colour card;
extern const juce::Colour cell;
extern const juce::Colour edge;
extern const juce::Colour ink;
extern const juce::Colour dim;
extern const juce::Colour mint;
extern const juce::Colour gold;
extern const juce::Colour purple;
}
