// Undo, redo, the A and B sides and the Reset menu. The history holds whole sounds: every parameter's
// normalised value and a shared, immutable copy of the pad set; it lives only as long as the editor.
#include "core/Rudo.h"
#include "editor/Screen.h"

namespace zazodur
{
namespace
{
// Same count, every value equal as a float (a NaN never is) and the very same pad-set object.
bool sameSnapshot(const Screen::Snapshot& a, const Screen::Snapshot& b)
{
    if (a.values.size() != b.values.size() || a.set != b.set)
        return false;
    for (size_t i = 0; i < a.values.size(); ++i)
        if (!(a.values[i] == b.values[i]))
            return false;
    return true;
}

void pushCapped(std::vector<Screen::Snapshot>& list, Screen::Snapshot s)
{
    list.push_back(std::move(s));
    if (list.size() > (size_t) Screen::undoLimit)
        list.erase(list.begin());
}

// Sets a parameter to its default in one change gesture, notifying the host.
void toDefault(juce::AudioProcessorParameter* p)
{
    p->beginChangeGesture();
    p->setValueNotifyingHost(p->getDefaultValue());
    p->endChangeGesture();
}
}

Screen::Snapshot Screen::snapshot()
{
    syncSet();
    if (sharedSet == nullptr)
        sharedSet = std::make_shared<const VariantSet>(variants);
    return { capture(), sharedSet };
}

void Screen::remember()
{
    Snapshot s = snapshot();
    if (undo.empty() || !sameSnapshot(undo.back(), s))
        pushCapped(undo, std::move(s));
    redo.clear();
}

void Screen::recall(bool toRedo)
{
    auto& source = toRedo ? redo : undo;
    auto& opposite = toRedo ? undo : redo;
    if (source.empty())
        return;
    opposite.push_back(snapshot());
    const Snapshot last = std::move(source.back());
    source.pop_back();
    restoreSnapshot(last);
    status = toRedo ? "Restored edit" : "Undid edit";
    timerCallback();
}

void Screen::restoreSnapshot(const Snapshot& snap)
{
    const auto& all = processor.getParameters();
    for (int i = 0; i < all.size() && i < (int) snap.values.size(); ++i)
    {
        auto* p = all[i];
        const float v = snap.values[(size_t) i];
        if (!(v == p->getValue()))
        {
            p->beginChangeGesture();
            p->setValueNotifyingHost(v);
            p->endChangeGesture();
        }
    }
    if (snap.set == nullptr || snap.set == sharedSet)
    {
        variants.side = side;
        return;
    }
    variants = *snap.set;
    variants.side = side;
    commitSet();
    sharedSet = snap.set;
}

void Screen::compareSide(bool b)
{
    if (b == side)
        return;
    Snapshot s = snapshot();
    side = b;
    restoreSnapshot(otherSide.values.empty() ? s : otherSide);
    otherSide = std::move(s);
    std::swap(undo, otherUndo);
    std::swap(redo, otherRedo);
    status = juce::String("Comparing ") + (side ? "B" : "A") + "   /   Copy to keep a version before editing.";
    refLayer = -1;
    timerCallback();
    repaint();
}

void Screen::copySide()
{
    if (!otherSide.values.empty())
        pushCapped(otherUndo, std::move(otherSide));
    otherSide = snapshot();
    otherRedo.clear();
    status = "Settings copied. Switch A / B to compare.";
    repaint();
}

void Screen::resetMenu()
{
    juce::PopupMenu menu;
    menu.addItem(1, "Reset all edits on this kit");
    menu.addItem(2, "Reset selected layer");
    menu.addItem(3, "Clear Drive Lab");
    menu.addItem(4, "Reset Pitch and Beat Sync");
    menu.addItem(5, "Reset Body and Sub");
    popup(menu, this, [this](int id) { reset(id); });
}

void Screen::reset(int id)
{
    if (id < 1 || id > 5)
        return;
    const auto& all = processor.getParameters();
    // The registration indices of the families reset whole: Drive Lab, the pitch envelope with beat sync,
    // and the synthesiser with "Synth WAV slot".
    const int first[] { 0, 0, 166, 253, 277 };
    const int last[] { all.size() - 1, -1, 252, 276, 318 };
    const juce::String layerPrefix = "L" + juce::String(selected + 1) + " ";
    const Param* fine = processor.fineUs[juce::jlimit(0, Rudo::layerSlots - 1, selected)];

    remember();
    for (int i = 0; i < all.size(); ++i)
    {
        auto* p = all[i];
        if (p == processor.kit)
            continue; // the kit selector is never reset
        const bool inFamily = id == 2 ? (p == fine || p->getName(256).startsWith(layerPrefix))
                                      : (i >= first[id - 1] && i <= last[id - 1]);
        if (inFamily)
            toDefault(p);
    }
    status = "Reset complete. Undo is available.";
    timerCallback();
}
}
