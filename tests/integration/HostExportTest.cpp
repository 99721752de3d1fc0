// zozo-host export on the built bundle: the sound of an instance bounced by the bundle's preview worker and
// written as the editor's export writes it; a second export gets a name of its own; a folder that cannot be
// made gives a failure and no file.
#include "HostRun.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <gtest/gtest.h>

// Runs the export command through HostRun and holds three things against each other: the exit
// code, the JSON answer and what is on disk. The first test takes the path from the answer, reads
// that WAV back and compares its header and length with the JSON, then repeats the same command
// into the same folder. The second puts a plain file where a parent folder is needed and expects
// an answer with a message and an empty path.
TEST(HostExport, WritesTheSoundAsA24BitWav)
{
    TestFolder temp;
    const juce::File folder = temp.file("Exports");
    const HostRun r = HostRun::run({ "export", builtBundle().getFullPathName(), "--folder", folder.getFullPathName(),
                                     "--note", "40", "--rate", "44100" });
    ASSERT_EQ(r.exitCode, 0) << r.output;
    const juce::var json = juce::JSON::parse(r.output);
    ASSERT_TRUE(json.isObject()) << r.output;
    EXPECT_EQ(json["message"].toString(), "");
    EXPECT_EQ((int) json["bits"], 24);
    EXPECT_EQ((double) json["rate"], 44100.0);
    const juce::File file(json["file"].toString());
    ASSERT_TRUE(file.existsAsFile()) << r.output;
    EXPECT_EQ(file.getParentDirectory(), folder);
    EXPECT_TRUE(file.getFileName().startsWith("Zozo - ")) << file.getFileName();
    EXPECT_TRUE(file.getFileName().contains(" - E1 - ")) << file.getFileName(); // note 40, middle C in octave 3

    // The reader takes over the released stream; the true argument has the stream deleted even
    // when no reader can be made, so a bad file leaks nothing.
    std::unique_ptr<juce::AudioFormatReader> reader(
        juce::WavAudioFormat().createReaderFor(file.createInputStream().release(), true));
    ASSERT_NE(reader, nullptr);
    EXPECT_EQ(reader->sampleRate, 44100.0);
    EXPECT_EQ(reader->numChannels, 2u);
    EXPECT_EQ(reader->bitsPerSample, 24u);
    EXPECT_EQ(reader->lengthInSamples, (juce::int64)(int) json["frames"]);
    // Half a second at 44100 Hz is 22050 frames.
    EXPECT_GE(reader->lengthInSamples, 22050);
    juce::AudioBuffer<float> audio(2, (int) reader->lengthInSamples);
    reader->read(&audio, 0, audio.getNumSamples(), 0, true, true);
    EXPECT_GT(audio.getMagnitude(0, audio.getNumSamples()), 0.05f);

    const HostRun again = HostRun::run({ "export", builtBundle().getFullPathName(), "--folder",
                                         folder.getFullPathName(), "--note", "40", "--rate", "44100" });
    ASSERT_EQ(again.exitCode, 0) << again.output;
    EXPECT_NE(juce::JSON::parse(again.output)["file"].toString(), file.getFullPathName());
    // Two files mean that the first export is still there and that no temporary file stays beside
    // them.
    EXPECT_EQ(folder.findChildFiles(juce::File::findFiles, false, "*").size(), 2);
}

TEST(HostExport, FailsWithoutAFolder)
{
    TestFolder temp;
    // A folder cannot be created beneath a plain file, so the path below fails whatever the user's
    // rights are.
    const juce::File blocker = temp.file("file");
    ASSERT_TRUE(blocker.replaceWithText("a file, not a folder"));
    const HostRun r = HostRun::run(
        { "export", builtBundle().getFullPathName(), "--folder", blocker.getChildFile("Exports").getFullPathName() });
    EXPECT_EQ(r.exitCode, 1) << r.output;
    const juce::var json = juce::JSON::parse(r.output);
    EXPECT_EQ(json["message"].toString(), "Could not write the WAV. Check the export folder.");
    EXPECT_EQ(json["file"].toString(), "");
    // The search is recursive and counts folders too: the one entry is the blocker itself.
    EXPECT_EQ(temp.folder.findChildFiles(juce::File::findFilesAndDirectories, true, "*").size(), 1);
    // Leaving out --folder is a usage error, exit code 2, distinct from the 1 of an export that
    // was tried and failed.
    EXPECT_EQ(HostRun::run({ "export", builtBundle().getFullPathName() }).exitCode, 2);
}
