#include "editor/Key.h"

namespace zazodur
{
Key::Key(const juce::String& text) : juce::Button(text) { setMouseCursor(juce::MouseCursor::PointingHandCursor); }

Key::~Key() = default;

juce::String Key::shownCaption() const { return caption ? caption() : getButtonText(); }

void Key::paintButton(juce::Graphics& g, bool over, bool down)
{
    const bool on = isOn && isOn();
    juce::Colour fill;
    if (on)
        fill = over ? colour.brighter(0.15f) : colour;
    else
        fill = over ? edge : (clear ? juce::Colours::transparentBlack : cell);
    if (down)
        fill = fill.darker(0.2f);
    box(g, getLocalBounds(), fill, 5.0f);

    juce::String text = shownCaption();
    const juce::Colour textColour = !isEnabled() ? dim.withAlpha(0.55f) : on ? bg : over ? juce::Colours::white : ink;
    juce::Rectangle<int> area(3, 0, juce::jmax(0, getWidth() - 6), getHeight());

    if (text.endsWith("  v"))
    {
        text = text.dropLastCharacters(3).trim();
        const float c = (float) getWidth() - 13.0f, m = (float) getHeight() * 0.5f;
        g.setColour(textColour);
        g.drawLine(c - 3.0f, m - 1.0f, c, m + 2.0f, 1.5f);
        g.drawLine(c, m + 2.0f, c + 3.0f, m - 1.0f, 1.5f);
        area.setWidth(juce::jmax(0, area.getWidth() - 14));
    }
    if (text == "Play")
    {
        juce::Path triangle;
        triangle.addTriangle(18.0f, 11.0f, 18.0f, 23.0f, 27.0f, 17.0f);
        g.setColour(textColour);
        g.fillPath(triangle);
        const int shift = juce::jmin(14, area.getWidth());
        area = area.withTrimmedLeft(shift);
    }
    label(g, area, text, textSize, textColour, true, juce::Justification::centred);
}
}
