/*
 * Runs the host program as a child process and turns what it prints into records that tests can
 * look up by name. A run collects standard output and standard error in one stream, waits for the
 * child, reduces its ending to one exit code and splits the text into tab-separated fields; the
 * lookups then search those records. Around this sit helpers that give a test its own temporary
 * folder, measure the plug-in's part of a saved state, and render a note and read the audio back.
 */
#include "HostRun.h"

#include "IntegrationPaths.h"

#include <gtest/gtest.h>
#include <juce_audio_formats/juce_audio_formats.h>
#include <juce_audio_processors/juce_audio_processors.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace
{
// Keeps empty fields, so that column numbers hold: "a", tab, tab, "b" gives three fields, the
// middle one empty. The result has at least one field even for a line without tabs.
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
    // The host is spawned directly with a close-on-exec pipe for its output, so that tests running hosts
    // from several threads never hand one child's pipe to another, and a host ended by a signal reports
    // 128 + the signal number (the framework's child process answers 0 for it).
    std::vector<std::string> words { hostExecutable().getFullPathName().toStdString() };
    for (const auto& a : args)
        words.push_back(a.toStdString());
    // These pointers refer to the strings in words, so words must be complete before this loop and
    // stay unchanged until the spawn.
    std::vector<char*> argv;
    for (auto& w : words)
        argv.push_back(w.data());
    // The argument list has to end with a null pointer; that is how the child finds its end.
    argv.push_back(nullptr);

    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
    {
        // exitCode keeps its initial -1 on this path and when the spawn fails, which no exit
        // status or signal of a child can produce.
        result.output = "cannot make a pipe";
        return result;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // A descriptor made by dup2 does not inherit close-on-exec, so the child keeps these two
    // copies while both original pipe ends close when the host starts.
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
    pid_t pid = 0;
    // Takes the path as given, without a search through PATH, and returns the error number instead
    // of setting errno.
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent must drop its write end before reading: while it stays open, read never reports
    // the end of the output and the loop below would not finish.
    close(fds[1]);
    if (spawned != 0)
    {
        close(fds[0]);
        result.output = "cannot start " + hostExecutable().getFullPathName();
        return result;
    }

    juce::MemoryOutputStream output;
    char buffer[4096];
    // Drains the pipe before waiting for the child. The other way round, a host that printed more
    // than the pipe holds would block on writing while the parent blocked on waiting. A read
    // interrupted by a signal is tried again.
    for (;;)
    {
        const ssize_t n = read(fds[0], buffer, sizeof(buffer));
        if (n > 0)
            output.write(buffer, (size_t) n);
        else if (n == 0 || errno != EINTR)
            break;
    }
    close(fds[0]);
    result.output = output.toString();

    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR)
    {
    }
    // A normal exit gives its own status and a signal 128 plus its number, so an abort (signal 6)
    // reads as 134.
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;

    // Standard error is in the same text, so its lines become records too.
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

// StringArray returns an empty string for an index out of range, so a missing record or a missing
// second field gives "", and a comparison with "0" then fails as it should.
juce::String HostRun::value(const juce::String& key) const { return record(key)[1]; }

// Picks a name not yet taken in the system's temporary directory, so leftovers of an earlier run
// are not reused.
TestFolder::TestFolder()
    : folder(
        juce::File::getSpecialLocation(juce::File::tempDirectory).getNonexistentChildFile("zozo-host-test", "", false))
{
    folder.createDirectory();
}

TestFolder::~TestFolder() { folder.deleteRecursively(); }

juce::int64 pluginChunkBytes(const juce::File& state)
{
    juce::MemoryBlock bytes, chunk;
    if (!state.loadFileAsData(bytes))
        return -1;
    const auto xml = juce::AudioProcessor::getXmlFromBinary(bytes.getData(), (int) bytes.getSize());
    const auto* component = xml != nullptr ? xml->getChildByName("IComponent") : nullptr;
    if (component == nullptr || !chunk.fromBase64Encoding(component->getAllSubText()))
        return -1;

    // The magic is counted without its terminating zero: 15 bytes, and 31 with the two 8-byte
    // integers.
    constexpr size_t magicBytes = 15, trailerBytes = magicBytes + 2 * sizeof(juce::uint64);
    const auto* data = static_cast<const char*>(chunk.getData());
    const size_t size = chunk.getSize();
    // Without the magic at its end the chunk has no trailer, and all of it counts as the
    // plug-in's.
    if (size < trailerBytes || std::memcmp(data + size - magicBytes, "JUCEPrivateData", magicBytes) != 0)
        return (juce::int64) size;
    // The size field ends where the magic begins: in a 100-byte chunk it starts at offset 77.
    const juce::uint64 privateBytes =
        juce::ByteOrder::littleEndianInt64(data + size - magicBytes - sizeof(juce::uint64));
    // Must come before the subtraction, which is unsigned and would wrap round to a huge size.
    // With 100 bytes and 20 of private data, 100 - 31 - 20 leaves 49 for the plug-in.
    if (privateBytes > size - trailerBytes)
        return -1;
    return (juce::int64)(size - trailerBytes - privateBytes);
}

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

juce::AudioBuffer<float> renderHit(const TestFolder& temp, const juce::String& name, const juce::StringArray& extra,
                                   int block)
{
    const juce::File out = temp.file(name + ".wav");
    juce::StringArray args { "render",     builtBundle().getFullPathName(),
                             "--out",      out.getFullPathName(),
                             "--rate",     "48000",
                             "--block",    juce::String(block),
                             "--seconds",  "0.4",
                             "--note",     "36",
                             "--velocity", "115" };
    // The extra arguments follow the fixed ones, so they can add options but not remove any.
    args.addArray(extra);
    const HostRun r = HostRun::run(args);
    // A failed run is reported but does not end the function; the caller still gets whatever
    // readWav makes of the file.
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_EQ(r.value("nonfinite"), "0") << name;
    return readWav(out);
}
