#pragma once
#include "editor/Palette.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <vector>

namespace zazodur
{
// The full-screen search overlay: a dimmed surface with one card holding a search field and up to eight
// result rows, filtering a list of kit names by name, style word or "#number" as the user types, and
// handing the chosen item's index to its owner. The list is read, never copied: it must outlive the overlay.
class KitSearch : public juce::Component, public juce::KeyListener
{
public:
    static constexpr int rows = 8, rowTop = 167, rowHeight = 37;

    KitSearch(const juce::StringArray& items, std::function<void(int)> pick);
    ~KitSearch() override;

    // Rebuilds the results from the field's text and highlights the first.
    void update();
    // Clears the field, shows the overlay in front and gives the field the focus once it is showing.
    void open();
    // Hides the overlay and hands items' index of result row r to pick.
    void choose(int r);
    // Moves the highlighted row by delta within the results and keeps it among the visible rows.
    void move(int delta);

    void mouseDown(const juce::MouseEvent& e) override;
    void mouseWheelMove(const juce::MouseEvent& e, const juce::MouseWheelDetails& wheel) override;
    void paint(juce::Graphics& g) override;
    bool keyPressed(const juce::KeyPress& key, juce::Component* origin) override;

    const juce::StringArray& items;
    juce::TextEditor field;
    std::function<void(int)> pick;
    std::vector<int> results;
    int selected = 0;
    int first = 0;
    juce::Rectangle<int> card { 280, 65, 640, 424 };
};
}
