#pragma once
#include "editor/Palette.h"

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>

namespace zazodur
{
// The editor's number box: one parameter as text with a bar from its default to its value, changed by
// horizontal dragging inside one change gesture per drag. An optional fine parameter holds thousandths of
// the parameter's unit, the remainder below its step. The owner's hook (the slider's onDragStart) runs
// before every edit.
class Value : public juce::Slider
{
public:
    Value(Param* parameter, juce::Colour colour, const juce::String& labelText);
    ~Value() override;

    // param's value plus a thousandth of fine's when fine is set.
    double combined() const;
    // Step of one pixel of horizontal travel.
    double stepPerPixel(bool shift) const;
    // param's default in its normalised form.
    float defaultNormalised() const;
    // The number as the box shows it.
    juce::String text() const;

    void mouseDown(const juce::MouseEvent& e) override;
    void mouseDrag(const juce::MouseEvent& e) override;
    void mouseUp(const juce::MouseEvent& e) override;
    void mouseDoubleClick(const juce::MouseEvent& e) override;
    void paint(juce::Graphics& g) override;

    Param* const param;
    Param* fine = nullptr;
    juce::Colour colour;
    juce::String labelText;
    std::unique_ptr<juce::SliderParameterAttachment> attachment;
    double startValue = 0.0;

private:
    bool dragging = false;
};
}
