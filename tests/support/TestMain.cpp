// Test entry point: every test runs with HOME and the XDG folders pointed at a fresh temporary folder, so
// no test touches a real user's files, and with the framework's message manager initialised.
#include <gtest/gtest.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <cstdlib>
#include <string>

int main(int argc, char** argv)
{
    char pattern[] = "/tmp/zozo-tests-XXXXXX";
    if (const char* home = mkdtemp(pattern))
    {
        const std::string base(home);
        setenv("HOME", base.c_str(), 1);
        setenv("XDG_DATA_HOME", (base + "/data").c_str(), 1);
        setenv("XDG_CACHE_HOME", (base + "/cache").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (base + "/config").c_str(), 1);
    }
    ::testing::InitGoogleTest(&argc, argv);
    juce::ScopedJuceInitialiser_GUI juce;
    const int result = RUN_ALL_TESTS();
    return result;
}
