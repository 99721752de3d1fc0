#pragma once
#include <juce_core/juce_core.h>

// The user's folders on Linux, in place of the Library folders of the original platform:
// application data under $XDG_DATA_HOME, caches under $XDG_CACHE_HOME, documents from the framework.
namespace Folders
{
// $XDG_DATA_HOME, or ~/.local/share when unset or not absolute.
juce::File dataHome();
// $XDG_CACHE_HOME, or ~/.cache when unset or not absolute.
juce::File cacheHome();
// The folder a user keeps documents in (default for rack and patch dialogs).
juce::File documents();
// Opens the folder that holds `file` in the desktop's file browser (xdg-open, started with an argument
// list, never through a shell). Returns false when the browser could not be started.
bool reveal(const juce::File& file);
}
