// Test entry point: every test runs with HOME, the XDG folders and TMPDIR pointed at a fresh temporary
// folder, so no test touches a real user's files, and with the framework's message manager initialised.
// The folder goes with the process: removed when the tests end, or when a test ends the process by exit().
#include <gtest/gtest.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace
{
std::string& testHome()
{
    static std::string folder;
    return folder;
}

void removeTestHome()
{
    if (testHome().empty())
        return;
    std::error_code ignored;
    std::filesystem::remove_all(testHome(), ignored);
    testHome().clear();
}
}

int main(int argc, char** argv)
{
    char pattern[] = "/tmp/zozo-tests-XXXXXX";
    if (const char* home = mkdtemp(pattern))
    {
        const std::string base(home);
        testHome() = base;
        std::atexit(removeTestHome);
        setenv("HOME", base.c_str(), 1);
        setenv("XDG_DATA_HOME", (base + "/data").c_str(), 1);
        setenv("XDG_CACHE_HOME", (base + "/cache").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (base + "/config").c_str(), 1);
        setenv("TMPDIR", base.c_str(), 1);
    }
    ::testing::InitGoogleTest(&argc, argv);
    int result = 0;
    {
        juce::ScopedJuceInitialiser_GUI juce;
        result = RUN_ALL_TESTS();
    }
    removeTestHome();
    return result;
}
