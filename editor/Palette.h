#pragma once
#include "core/Param.h"

#include <juce_graphics/juce_graphics.h>

// The editor's colours and the drawing helpers every painter of the editor uses.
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

// Accent colour i of six (i taken modulo 6): layer n is drawn in accent(n).
juce::Colour accent(int i);

// Fills the rectangle as a rounded rectangle of that corner radius.
void box(juce::Graphics& g, juce::Rectangle<int> r, juce::Colour colour, float radius);
// Draws text in the default face at that height, ending in an ellipsis when it does not fit.
void label(juce::Graphics& g, juce::Rectangle<int> r, const juce::String& text, float size, juce::Colour colour,
           bool bold, juce::Justification justification);
// label, left-aligned and vertically centred.
void left(juce::Graphics& g, juce::Rectangle<int> r, const juce::String& text, float size, juce::Colour colour,
          bool bold);
// The integer as decimal text, padded with "0" on the left to two characters.
juce::String two(int n);
// Sets a parameter in its own units inside one change gesture, notifying the host.
void put(Param* parameter, float value);
// Flips a switch parameter in one gesture: below 0.5 becomes 1, otherwise 0.
void toggle(Param* parameter);
}
