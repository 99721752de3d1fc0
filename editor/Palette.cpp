#include "editor/Palette.h"

namespace zazodur
{
const juce::Colour bg { 0xff101218 };
const juce::Colour card { 0xff191c24 };
const juce::Colour cell { 0xff222630 };
const juce::Colour edge { 0xff323743 };
const juce::Colour ink { 0xfff1f4f9 };
const juce::Colour dim { 0xffa5aec0 };
const juce::Colour mint { 0xff61e7c0 };
const juce::Colour gold { 0xffffb674 };
const juce::Colour purple { 0xffb39bff };

juce::Colour accent(int i)
{
    static const juce::Colour table[6] {
        mint, gold, juce::Colour(0xff70c6ffu), purple, juce::Colour(0xffff8795u), juce::Colour(0xffe0da73u)
    };
    return table[((i % 6) + 6) % 6];
}

void box(juce::Graphics& g, juce::Rectangle<int> r, juce::Colour colour, float radius)
{
    g.setColour(colour);
    g.fillRoundedRectangle(r.toFloat(), radius);
}

void label(juce::Graphics& g, juce::Rectangle<int> r, const juce::String& text, float size, juce::Colour colour,
           bool bold, juce::Justification justification)
{
    g.setColour(colour);
    g.setFont(juce::Font(size, bold ? juce::Font::bold : juce::Font::plain));
    g.drawText(text, r, justification, true);
}

void left(juce::Graphics& g, juce::Rectangle<int> r, const juce::String& text, float size, juce::Colour colour,
          bool bold)
{
    label(g, r, text, size, colour, bold, juce::Justification::centredLeft);
}

juce::String two(int n) { return juce::String(n).paddedLeft('0', 2); }

void put(Param* parameter, float value)
{
    parameter->beginChangeGesture();
    parameter->setValueNotifyingHost(parameter->convertTo0to1(value));
    parameter->endChangeGesture();
}

void toggle(Param* parameter) { put(parameter, parameter->get() < 0.5f ? 1.0f : 0.0f); }
}
