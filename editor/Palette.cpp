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
}
