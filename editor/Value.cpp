/*
 * Draws one parameter as a number and turns mouse gestures into host-notified edits of it. A press
 * stores the combined value and opens a change gesture, drag events recompute the value from that
 * stored start, and the release closes the gesture; the dragging flag ties the three together. The
 * combined value also feeds the text and the changed-from-default colour in paint.
 */
#include "editor/Value.h"

#include <cmath>

namespace zazodur
{
Value::Value(Param* parameter, juce::Colour c, const juce::String& text)
    : juce::Slider(juce::Slider::LinearHorizontal, juce::Slider::NoTextBox), param(parameter), colour(c),
      labelText(text)
{
    // The attachment makes the slider follow param when the host changes it. As a member it is
    // destroyed before the Slider base, so it can still detach itself.
    attachment = std::make_unique<juce::SliderParameterAttachment>(*param, *this, nullptr);
    setScrollWheelEnabled(false);
    setPopupDisplayEnabled(false, false, nullptr);
    setMouseCursor(juce::MouseCursor::LeftRightResizeCursor);
    setTooltip(param->getName(256) + "   /   drag horizontally, Shift for fine control, double-click to reset");
}

Value::~Value() = default;

float Value::defaultNormalised() const
{
    // JUCE's own parameter classes override getDefaultValue privately, so the call goes through
    // the base class, where it is public.
    return static_cast<const juce::AudioProcessorParameter*>(param)->getDefaultValue();
}

double Value::combined() const
{
    return (double) param->get() + (fine != nullptr ? 0.001 * (double) fine->get() : 0.0);
}

double Value::stepPerPixel(bool shift) const
{
    // With a fine parameter the name and range play no part: 100 pixels move 25 units, or 1 unit
    // with Shift.
    if (fine != nullptr)
        return shift ? 0.01 : 0.25;
    const juce::String name = param->getName(256);
    const auto& range = param->range;
    double step;
    if (name.endsWith("length ms") && range.end > 1000.0f)
        step = 4.0;
    else if (name == "Donor end ms")
        step = 8.0;
    else if (name.containsIgnoreCase("Stretch"))
        step = 0.01;
    else if (name.contains(" ms"))
        step = 1.0;
    else
        step = ((double) range.end - (double) range.start) / 290.0;
    return shift ? step * 0.05 : step;
}

juce::String Value::text() const
{
    const double value = combined();
    const juce::String name = param->getName(256);
    if (name == "Donor end ms" && value == 0.0)
        return "Full";
    if (name == "Root" && value < 0.0)
        return "Auto";
    // Below a step of 1 the decimals follow the step: 0.5 gives one, 0.05 two, 0.005 or a
    // continuous range (interval 0) three. A non-zero fine part raises them to three so that its
    // thousandths show.
    const float interval = param->range.interval;
    int decimals;
    if (interval >= 1.0f)
        decimals = 0;
    else if (interval < 0.01f)
        decimals = 3;
    else if (fine != nullptr && fine->get() != 0.0f)
        decimals = 3;
    else
        decimals = interval < 0.1f ? 2 : 1;
    return juce::String(value, decimals);
}

void Value::mouseDown(const juce::MouseEvent& e)
{
    // The second press of a double-click opens no gesture; dragging stays false, so its drag and
    // release do nothing either.
    if (e.getNumberOfClicks() > 1)
        return;
    if (onDragStart)
        onDragStart();
    startValue = combined();
    param->beginChangeGesture();
    if (fine != nullptr)
        fine->beginChangeGesture();
    dragging = true;
    repaint();
}

void Value::mouseDrag(const juce::MouseEvent& e)
{
    if (e.getNumberOfClicks() > 1 || !dragging)
        return;
    const double step = stepPerPixel(e.mods.isShiftDown());
    const double v = juce::jlimit((double) param->range.start, (double) param->range.end,
                                  startValue + step * (double) e.getDistanceFromDragStartX());
    // param is set first because fine takes what param did not keep: if v is 12.25 and param holds
    // 12, fine is sent 250.
    param->setValueNotifyingHost(param->convertTo0to1((float) v));
    if (fine != nullptr)
        fine->setValueNotifyingHost(fine->convertTo0to1((float) ((v - (double) param->get()) * 1000.0)));
    repaint();
}

void Value::mouseUp(const juce::MouseEvent& e)
{
    if (e.getNumberOfClicks() > 1 || !dragging)
        return;
    dragging = false;
    param->endChangeGesture();
    if (fine != nullptr)
        fine->endChangeGesture();
    repaint();
}

void Value::mouseDoubleClick(const juce::MouseEvent&)
{
    if (onDragStart)
        onDragStart();
    put(param, param->convertFrom0to1(defaultNormalised()));
    if (fine != nullptr)
        put(fine, 0.0f);
    repaint();
}

void Value::paint(juce::Graphics& g)
{
    const int w = getWidth(), h = getHeight();
    const juce::Colour back = (isMouseOverOrDragging() || dragging) ? edge
                              : labelText.isNotEmpty()              ? card
                                                                    : cell.withAlpha(0.72f);
    box(g, getLocalBounds(), back, 4.0f);

    const juce::String number = text();
    if (labelText.isNotEmpty())
    {
        left(g, { 10, 4, w - 15, 17 }, labelText, 12.0f, dim, true);
        left(g, { 10, 21, w - 16, 24 }, number, 19.0f, ink, true);
    }
    else
    {
        const double defaultValue = param->convertFrom0to1(defaultNormalised());
        const bool changed = std::abs(combined() - defaultValue) > 0.0001;
        label(g, getLocalBounds(), number, 14.0f, changed ? colour : ink, false, juce::Justification::centred);
    }

    const float track = (float) (w - 8);
    g.setColour(colour.withAlpha(0.21f));
    g.fillRect(juce::Rectangle<float>(4.0f, (float) (h - 3), track, 2.0f));
    // The bar follows param alone, without fine. At width 108 the track is 100, so a default of
    // 0.5 and a value of 0.75 give d = 54, v = 79 and a bar 25 wide; at the default a 2-pixel mark
    // remains.
    const float d = 4.0f + defaultNormalised() * track, v = 4.0f + param->convertTo0to1(param->get()) * track;
    g.setColour(colour);
    g.fillRect(juce::Rectangle<float>(juce::jmin(d, v), (float) (h - 3), juce::jmax(2.0f, std::abs(d - v)), 2.0f));
}
}
