/*
 * Finds base folders, preferring an absolute path from the environment to a fallback below the
 * home directory, and opens folders through a child process.
 */
#include "platform/Folders.h"

#include <cstdlib>

namespace
{
juce::File fromEnvironment(const char* variable, const char* fallbackBelowHome)
{
    if (const char* value = std::getenv(variable))
    {
        const juce::String path = juce::String::fromUTF8(value);
        // An empty or relative value falls through to the fallback below home.
        if (juce::File::isAbsolutePath(path))
            return juce::File(path);
    }
    return juce::File::getSpecialLocation(juce::File::userHomeDirectory).getChildFile(fallbackBelowHome);
}
}

namespace Folders
{
juce::File dataHome() { return fromEnvironment("XDG_DATA_HOME", ".local/share"); }

juce::File cacheHome() { return fromEnvironment("XDG_CACHE_HOME", ".cache"); }

juce::File documents() { return juce::File::getSpecialLocation(juce::File::userDocumentsDirectory); }

bool reveal(const juce::File& file)
{
    const juce::File folder = file.isDirectory() ? file : file.getParentDirectory();
    juce::StringArray arguments { "xdg-open", folder.getFullPathName() };
    juce::ChildProcess process;
    // True means only that the process was launched; its exit code is not awaited.
    return process.start(arguments, 0);
}
}
