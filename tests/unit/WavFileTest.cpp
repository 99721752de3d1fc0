// The tools' WAV writer: a whole file reads back as written, and a failed write is reported, the header the
// framework's writer rewrites as it closes included.
#include "tools/common/WavFile.h"

#include <gtest/gtest.h>

namespace
{
// Takes every write but cannot seek, so the header cannot be rewritten once the samples are in.
struct NoSeekStream : juce::MemoryOutputStream
{
    bool setPosition(juce::int64) override { return false; }
};

juce::AudioBuffer<float> ramp(int frames)
{
    juce::AudioBuffer<float> b(2, frames);
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < frames; ++i)
            b.setSample(c, i, (float) (c + 1) * 0.1f + (float) i * 1e-3f);
    return b;
}
}

TEST(WavFile, WrittenFileReadsBack)
{
    const juce::TemporaryFile temp(".wav");
    const juce::File file = temp.getFile();
    file.replaceWithText(juce::String::repeatedString("an earlier, longer file ", 1000));
    const auto audio = ramp(100);
    ASSERT_EQ(WavFile::write(file, audio, 44100.0, 32), "");

    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatReader> reader(wav.createReaderFor(new juce::FileInputStream(file), true));
    ASSERT_NE(reader, nullptr);
    EXPECT_EQ(reader->sampleRate, 44100.0);
    EXPECT_EQ(reader->numChannels, 2u);
    ASSERT_EQ(reader->lengthInSamples, 100);
    juce::MemoryOutputStream fresh;
    ASSERT_TRUE(WavFile::write(fresh, audio.getArrayOfReadPointers(), 2, 100, 44100.0, 32));
    juce::MemoryBlock bytes;
    file.loadFileAsData(bytes);
    EXPECT_TRUE(bytes == fresh.getMemoryBlock()) << "nothing of the earlier file is left";
    juce::AudioBuffer<float> back(2, 100);
    reader->read(&back, 0, 100, 0, true, true);
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < 100; ++i)
            EXPECT_EQ(back.getSample(c, i), audio.getSample(c, i));
}

TEST(WavFile, FailedWritesAreReported)
{
    const auto audio = ramp(10); // small enough to sit in a file stream's buffer until it is flushed
    const float* const* channels = audio.getArrayOfReadPointers();

    juce::MemoryOutputStream memory;
    EXPECT_TRUE(WavFile::write(memory, channels, 2, 10, 48000.0, 24));
    EXPECT_GT(memory.getDataSize(), 10u * 2 * 3);

    // The samples go in, but the final header cannot be written.
    NoSeekStream noSeek;
    EXPECT_FALSE(WavFile::write(noSeek, channels, 2, 10, 48000.0, 24));

    // A file that cannot be opened names itself.
    const juce::TemporaryFile notAFolder;
    notAFolder.getFile().replaceWithText("a file");
    const juce::File inside = notAFolder.getFile().getChildFile("kick.wav");
    EXPECT_EQ(WavFile::write(inside, audio, 48000.0, 24), "cannot write " + inside.getFullPathName());

    // Every write is taken into the buffer; the device refuses them when the writer's last header is flushed.
    const juce::File full("/dev/full");
    if (!full.exists())
        GTEST_SKIP() << "no /dev/full";
    juce::FileOutputStream device(full);
    ASSERT_TRUE(device.openedOk());
    EXPECT_FALSE(WavFile::write(device, channels, 2, 10, 48000.0, 24));
}
