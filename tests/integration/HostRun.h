#pragma once
#include "tests/support/Identical.h"

#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_core/juce_core.h>

#include <vector>

// One run of zozo-host on a bundle: its exit status and its output records (tab-separated fields, the
// first field naming the record).
struct HostRun
{
    int exitCode = -1;
    juce::String output;
    std::vector<juce::StringArray> records;

    // Runs zozo-host with the given arguments and waits for it.
    static HostRun run(const juce::StringArray& args);

    // The first record named key (empty when there is none).
    juce::StringArray record(const juce::String& key) const;
    // Every record named key, in output order.
    std::vector<juce::StringArray> all(const juce::String& key) const;
    // The second field of the first record named key.
    juce::String value(const juce::String& key) const;
    bool has(const juce::String& key) const { return !record(key).isEmpty(); }
};

// The built bundle and the host, as the build configured them.
juce::File builtBundle();
juce::File hostExecutable();

// A fresh folder for one test, deleted with the object.
struct TestFolder
{
    TestFolder();
    ~TestFolder();
    juce::File file(const juce::String& name) const { return folder.getChildFile(name); }
    juce::File folder;
};

// The size of the plug-in's own chunk in a state file saved by zozo-host: the component's chunk without
// the wrapper's trailer ([int64 0] [private data, n bytes] [int64 n] "JUCEPrivateData"); -1 when the file
// is not such a state.
juce::int64 pluginChunkBytes(const juce::File& state);

// A render the host wrote, read back; an empty buffer (and a test failure) when it is not a WAV file.
juce::AudioBuffer<float> readWav(const juce::File& file);

// Renders 0.4 s at 48 kHz of note 36 at velocity 115 through the built bundle into temp/name.wav, with
// extra arguments and the given block size; expects a clean run and returns the audio.
juce::AudioBuffer<float> renderHit(const TestFolder& temp, const juce::String& name, const juce::StringArray& extra,
                                   int block = 512);
