#pragma once
#include <juce_audio_processors/juce_audio_processors.h>

#include <array>
#include <cstdint>
#include <memory>

// One plug-in instance loaded from a VST3 bundle through the framework's own VST3 hosting, the way a
// host application would load it: the bundle's first class, created at a given rate and block size.
class PluginSession
{
public:
    struct Bus
    {
        juce::String name;
        int channels = 0;
        bool main = false;
    };

    // The VST3 side of the instance as its component reports it.
    struct ComponentInfo
    {
        bool ok = false;
        std::array<uint32_t, 4> controllerCid {};
        juce::Array<Bus> audioInputs, audioOutputs, eventInputs, eventOutputs;
        int programLists = 0;
        int programs = 0;
        juce::StringArray programNames; // every program of every list, in list order
    };

    // Loads the bundle folder (an absolute path); on failure returns false and says why in error.
    bool open(const juce::File& bundle, double rate, int block, juce::String& error);

    juce::AudioPluginInstance& plugin() { return *instance; }
    const juce::PluginDescription& description() const { return desc; }
    ComponentInfo componentInfo() const;

    // Sets a parameter by its host index to a normalised value (0..1).
    bool setParameter(int index, float value, juce::String& error);

    // The host's state of the instance (component and controller), as a host saves it in a project.
    bool saveState(const juce::File& file, juce::String& error);
    // Loads a file written by saveState; refuses files that are not such a state, leaving the instance
    // untouched.
    bool loadState(const juce::File& file, juce::String& error);
    // The same for the bytes of such a file.
    bool loadStateData(const juce::MemoryBlock& state, juce::String& error);

private:
    juce::VST3PluginFormat format;
    juce::PluginDescription desc;
    std::unique_ptr<juce::AudioPluginInstance> instance;
};
