/*
 * Describes the last entry of the open screens as one line of JSON, hands it to the callback and
 * returns how many screens are open.
 */
#include "editor/EditorProbe.h"

#include "editor/Screen.h"

int zozoEditorProbe(void (*report)(const char* json, void* context), void* context)
{
    const auto& open = zazodur::Screen::openScreens();
    auto* object = new juce::DynamicObject;
    object->setProperty("open", open.size());
    // Null when no screen is open; the fields below then fall back to empty, false or 0.
    auto* newest = open.getLast();
    object->setProperty("status", newest != nullptr ? newest->status : juce::String());
    object->setProperty("preview", newest != nullptr && newest->preview != nullptr);
    object->setProperty("kit", newest != nullptr && newest->kitKey != nullptr ? newest->kitKey->shownCaption()
                                                                              : juce::String());
    // The first flag set wins over pageIndex, in the order lab, pitch, synth.
    object->setProperty("page", newest == nullptr    ? 0
                                : newest->labShown   ? 1
                                : newest->pitchShown ? 2
                                : newest->synthShown ? 3
                                                     : newest->pageIndex);
    const juce::String json = juce::JSON::toString(juce::var(object), true);
    // The text belongs to the local string, so the callback must copy what it wants to keep.
    if (report != nullptr)
        report(json.toRawUTF8(), context);
    return open.size();
}
