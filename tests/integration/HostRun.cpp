#include "HostRun.h"

#include "IntegrationPaths.h"

#include <gtest/gtest.h>
#include <juce_audio_formats/juce_audio_formats.h>

namespace
{
juce::StringArray splitFields(const juce::String& line)
{
    juce::StringArray fields;
    int start = 0;
    for (;;)
    {
        const int tab = line.indexOfChar(start, '\t');
        if (tab < 0)
        {
            fields.add(line.substring(start));
            return fields;
        }
        fields.add(line.substring(start, tab));
        start = tab + 1;
    }
}
}

juce::File builtBundle() { return juce::File(zozoBundlePath); }

juce::File hostExecutable() { return juce::File(zozoHostPath); }

HostRun HostRun::run(const juce::StringArray& args)
{
    HostRun result;
    // juce::ChildProcess answers 0 for a process that a signal ended, so a crash would read as success;
    // a shell in between turns it into an exit status of its own (128 + the signal number).
    juce::StringArray command { "/bin/sh", "-c", "\"$@\"; exit $?", "sh", hostExecutable().getFullPathName() };
    command.addArray(args);

    juce::ChildProcess child;
    if (!child.start(command, juce::ChildProcess::wantStdOut | juce::ChildProcess::wantStdErr))
    {
        result.output = "cannot start " + hostExecutable().getFullPathName();
        return result;
    }
    result.output = child.readAllProcessOutput();
    child.waitForProcessToFinish(60000);
    result.exitCode = (int) child.getExitCode();

    for (const auto& line : juce::StringArray::fromLines(result.output))
        if (line.isNotEmpty())
            result.records.push_back(splitFields(line));
    return result;
}

juce::StringArray HostRun::record(const juce::String& key) const
{
    for (const auto& r : records)
        if (r[0] == key)
            return r;
    return {};
}

std::vector<juce::StringArray> HostRun::all(const juce::String& key) const
{
    std::vector<juce::StringArray> found;
    for (const auto& r : records)
        if (r[0] == key)
            found.push_back(r);
    return found;
}

juce::String HostRun::value(const juce::String& key) const { return record(key)[1]; }

TestFolder::TestFolder()
    : folder(juce::File::getSpecialLocation(juce::File::tempDirectory)
                 .getNonexistentChildFile("zozo-host-test", "", false))
{
    folder.createDirectory();
}

TestFolder::~TestFolder() { folder.deleteRecursively(); }

juce::AudioBuffer<float> readWav(const juce::File& file)
{
    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatReader> reader(wav.createReaderFor(new juce::FileInputStream(file), true));
    if (reader == nullptr)
    {
        ADD_FAILURE() << "not a WAV file: " << file.getFullPathName();
        return {};
    }
    juce::AudioBuffer<float> audio((int) reader->numChannels, (int) reader->lengthInSamples);
    reader->read(&audio, 0, audio.getNumSamples(), 0, true, true);
    return audio;
}
