#include "editor/KitSearch.h"

namespace zazodur
{
KitSearch::KitSearch(const juce::StringArray& list, std::function<void(int)> action)
    : items(list), pick(std::move(action))
{
    setSize(1200, 760);
    field.setBounds(301, 117, 598, 38);
    field.setColour(juce::TextEditor::backgroundColourId, bg);
    field.setColour(juce::TextEditor::textColourId, ink);
    field.setColour(juce::TextEditor::focusedOutlineColourId, mint);
    field.setFont(juce::Font(17.0f));
    field.setIndents(10, 8);
    field.setTextToShowWhenEmpty("Search by name, style or #number...", dim);
    field.addKeyListener(this);
    field.onTextChange = [this] { update(); };
    field.onReturnKey = [this]
    {
        if (!results.empty())
            choose(selected);
    };
    field.onEscapeKey = [this] { setVisible(false); };
    addAndMakeVisible(field);
}

KitSearch::~KitSearch() { field.removeKeyListener(this); }

void KitSearch::update()
{
    juce::StringArray tokens;
    tokens.addTokens(field.getText().trim(), " /_-", "");
    tokens.removeEmptyStrings();
    results.clear();
    for (int i = 0; i < items.size(); ++i)
    {
        bool all = true;
        for (const auto& token : tokens)
        {
            const bool hit =
                token.startsWith("#") ? token.substring(1).getIntValue() == i + 1 : items[i].containsIgnoreCase(token);
            if (!hit)
            {
                all = false;
                break;
            }
        }
        if (all)
            results.push_back(i);
    }
    selected = 0;
    first = 0;
    repaint();
}

void KitSearch::open()
{
    field.clear();
    update();
    setVisible(true);
    toFront(false);
    juce::Component::SafePointer<juce::TextEditor> target(&field);
    juce::MessageManager::callAsync(
        [target]
        {
            if (target != nullptr && target->isShowing())
                target->grabKeyboardFocus();
        });
}

void KitSearch::choose(int r)
{
    setVisible(false);
    if (pick)
        pick(results[(size_t) r]);
}

void KitSearch::move(int delta)
{
    if (results.empty())
        return;
    selected = juce::jlimit(0, (int) results.size() - 1, selected + delta);
    first = juce::jlimit(juce::jmax(0, selected - (rows - 1)), selected, first);
    repaint();
}

void KitSearch::mouseDown(const juce::MouseEvent& e)
{
    const auto p = e.getPosition();
    if (!card.contains(p))
    {
        setVisible(false);
        return;
    }
    if (p.y < rowTop || p.y > rowTop + rows * rowHeight - 1)
        return;
    const int r = (p.y - rowTop) / rowHeight + first;
    if (r < (int) results.size())
        choose(r);
}

void KitSearch::mouseWheelMove(const juce::MouseEvent&, const juce::MouseWheelDetails& wheel)
{
    if (wheel.deltaY == 0.0f)
        return;
    move(wheel.deltaY < 0.0f ? 1 : -1);
}

bool KitSearch::keyPressed(const juce::KeyPress& key, juce::Component*)
{
    const int code = key.getKeyCode();
    int delta;
    if (code == juce::KeyPress::downKey)
        delta = 1;
    else if (code == juce::KeyPress::upKey)
        delta = -1;
    else if (code == juce::KeyPress::pageDownKey)
        delta = rows;
    else if (code == juce::KeyPress::pageUpKey)
        delta = -rows;
    else
        return false;
    move(delta);
    repaint();
    return true;
}

void KitSearch::paint(juce::Graphics& g)
{
    g.fillAll(juce::Colours::black.withAlpha(0.65f));
    box(g, card, zazodur::card, 12.0f);
    left(g, { 302, 76, 305, 33 }, "Find a kit", 21.0f, ink, true);
    label(g, { 602, 76, 295, 33 }, juce::String((int) results.size()) + " results    /    Esc to close", 14.0f, dim,
          false, juce::Justification::centredRight);
    if (results.empty())
        left(g, { 302, 166, 586, 37 }, "No matching kits", 15.0f, dim, false);
    const int last = juce::jmin(first + rows, (int) results.size());
    for (int k = first; k < last; ++k)
    {
        const int y = rowTop + rowHeight * (k - first);
        const bool on = k == selected;
        if (on)
            box(g, { 301, y, 598, 35 }, mint, 6.0f);
        const int index = results[(size_t) k];
        label(g, { 305, y, 58, 35 }, juce::String(index + 1).paddedLeft('0', 3), 14.0f, on ? bg : dim, true,
              juce::Justification::centred);
        left(g, { 375, y, 509, 35 }, items[index], 16.0f, on ? bg : ink, true);
    }
}
}
