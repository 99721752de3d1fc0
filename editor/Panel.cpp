#include "editor/Panel.h"

#include "core/Rudo.h"

Panel::Panel(Rudo& p) : juce::AudioProcessorEditor(p), screen(p)
{
    addAndMakeVisible(screen);
    setResizable(true, true);
    setResizeLimits(minWidth, minHeight, maxWidth, maxHeight);
    if (auto* constrainer = getConstrainer())
        constrainer->setFixedAspectRatio(aspect);
    setSize(zazodur::Screen::logicalWidth, zazodur::Screen::logicalHeight);
}

Panel::~Panel() = default;

void Panel::resized()
{
    const float s = juce::jmin((float) getWidth() / (float) zazodur::Screen::logicalWidth,
                               (float) getHeight() / (float) zazodur::Screen::logicalHeight);
    screen.setBounds(0, 0, zazodur::Screen::logicalWidth, zazodur::Screen::logicalHeight);
    screen.setTransform(juce::AffineTransform::scale(s));
}
