// Kit choice (arrows, the kit menu, the search), the editor's one asynchronous menu helper, and the
// files the screen takes: reference WAVs, attack WAVs and favourites.
#include "core/Rudo.h"
#include "editor/Screen.h"

#include <map>

namespace zazodur
{
// Takes an index counted from 0 that wraps at both ends. With no kits nothing changes, not even
// the history.
void Screen::choose(int n)
{
    const int c = (int) processor.kits.size();
    if (c == 0)
        return;
    // The snapshot must be taken before the kit parameter moves, or undo would lead back to the
    // new kit.
    remember();
    // The second remainder lifts negative indices and the parameter counts from 1: with 10 kits,
    // -1 becomes 9 and is stored as 10, while 10 becomes 0 and is stored as 1.
    put(processor.kit, (float) (((n % c) + c) % c + 1));
    selected = 0;
    refLayer = -1;
    // The first slot that holds frames becomes the selection; slot 0 stays selected when none
    // does.
    for (int i = 0; i < Rudo::layerSlots; ++i)
        if (processor.layer(i).frames > 0)
        {
            selected = i;
            break;
        }
    // The Amp env page refreshes its row for the selected layer here once that page is built.
    status = "Layer edits carry across kits. Reset clears edits.";
    timerCallback();
}

juce::PopupMenu Screen::kitMenu() const
{
    std::map<juce::String, juce::PopupMenu> groups; // ordered by the group text's character codes
    const int current = processor.currentKit();
    for (int i = 0; i < processor.kitNames.size(); ++i)
    {
        const juce::String& name = processor.kitNames[i];
        const bool grouped = name.contains(" / ");
        // A name "A / B" puts item B into submenu A. A name without the separator gets a submenu
        // under its own name and appears there as an item.
        const juce::String group = grouped ? name.upToFirstOccurrenceOf(" / ", false, false) : name;
        const juce::String item = grouped ? name.fromLastOccurrenceOf(" / ", false, false) : name;
        // Ids start at 1 because a dismissed menu reports 0; kits() subtracts the 1 again before
        // calling choose.
        groups[group].addItem(i + 1, item, true, i == current);
    }
    juce::PopupMenu menu;
    for (auto& [group, sub] : groups)
        menu.addSubMenu(group, sub);
    return menu;
}

void Screen::kits()
{
    popup(kitMenu(), kitKey, [this](int id) { choose(id - 1); });
}

void Screen::popup(juce::PopupMenu menu, juce::Component* target, std::function<void(int)> pick)
{
    // The menu answers after this call has returned, when the editor may already be closed, so the
    // callback tests a weak pointer before it runs pick.
    juce::Component::SafePointer<Screen> self(this);
    menu.showMenuAsync(juce::PopupMenu::Options().withTargetComponent(target).withMaximumNumColumns(2),
                       [self, pick](int r)
                       {
                           if (self != nullptr && r != 0 && pick)
                               pick(r);
                       });
}

juce::String Screen::modeName() const
{
    const auto* mode = param("Synth mode");
    const int v = mode != nullptr ? (int) valueOf(mode) : 0;
    return modeNames[juce::jlimit(0, 3, v)];
}

bool Screen::isInterestedInFileDrag(const juce::StringArray& files)
{
    return files.size() == 1 && (files[0].endsWithIgnoreCase(".wav") || files[0].endsWithIgnoreCase(".zizerira"));
}

void Screen::filesDropped(const juce::StringArray& files, int, int)
{
    if (!isInterestedInFileDrag(files))
        return;
    const juce::File file(files[0]);
    if (file.hasFileExtension("zizerira"))
    {
        status = "Loaded sound and pads. Use + Favorite to keep a local copy.";
        if (!openFavorite(file))
            status = "Could not open this favorite.";
        repaint();
    }
    else if (pageIndex == 6)
        matchFile(file);
    else
        loadAttack(file);
}

void Screen::loadAttack(const juce::File& file)
{
    // The import comes before remember(), so a rejected WAV leaves undo and redo untouched.
    const int slot = processor.attackPool->importFile(file);
    if (slot == 0)
    {
        status = "Cannot load the WAV. Check format and length, or reopen the editor instance after 256 imports.";
        repaint();
        return;
    }
    remember();
    put(processor.synthWavSlot, (float) slot);
    put(param("Synth mode"), 2.0f);
    page(3);

    // Keep and Blend are fitted into the clip when together they outlast it.
    const auto* clip = processor.attackPool->clip(slot);
    auto* keep = param("Synth keep ms");
    auto* blend = param("Synth blend ms");
    const float clipMs = (float) ((double) ((float) clip->frames * 1000.0f) / clip->rate);
    if (valueOf(keep) + valueOf(blend) > clipMs)
    {
        // Blend gets at most a third of the clip but at least 1 ms, and keep gets what remains.
        // For a 100 ms clip with keep 80 and blend 50, blend becomes 33 and keep 67.
        const float t = 0.33f * clipMs;
        const float newBlend = t < 1.0f ? 1.0f : juce::jmin(valueOf(blend), t);
        const float newKeep = clipMs - newBlend < 0.0f ? 0.0f : juce::jmin(valueOf(keep), clipMs - newBlend);
        put(keep, newKeep);
        put(blend, newBlend);
    }
    status = "WAV transient loaded. The project stores the opening fragment. Use kit restores the sample bank.";
    timerCallback();
}

bool Screen::openFavorite(const juce::File& file)
{
    if (file.getSize() > favoriteLimit)
        return false;
    juce::MemoryBlock bytes;
    if (!file.existsAsFile() || !file.loadFileAsData(bytes))
        return false;
    // The old sound is captured before readProject replaces it, but enters the undo list only once
    // reading has succeeded, so a failed read adds no history entry. That is why remember() is not
    // used here.
    Snapshot before = snapshot();
    if (!processor.readProject(bytes.getData(), (int) bytes.getSize()))
        return false;
    undo.push_back(std::move(before));
    if (undo.size() > (size_t) undoLimit)
        undo.erase(undo.begin());
    redo.clear();
    // Brings in the pad set just read, because the test of variants.base below must see the new
    // pads.
    syncSet();
    processor.updateHostDisplay(juce::AudioProcessor::ChangeDetails().withNonParameterStateChanged(true));
    if (!variants.base.empty())
        page(5);
    timerCallback();
    processor.pendingTrigger.exchange(note);
    repaint();
    return true;
}
}
