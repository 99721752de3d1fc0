// Renders through the bundle at the rates and block sizes hosts use: each one finite, and the same
// sound whatever the block size, run after run.
#include "HostRun.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

namespace
{
// At 44100 Hz this is 13230 samples, 25 blocks of 512 and 430 left over, so the render does not
// end on a block boundary.
constexpr double seconds = 0.3;

// Reads a render back; checks it is the 32-bit float stereo file the host promises.
juce::AudioBuffer<float> readRender(const juce::File& file, double rate)
{
    juce::WavAudioFormat wav;
    // The reader owns the stream once it opens; the true argument has the stream deleted when
    // opening fails, so neither path leaks it.
    std::unique_ptr<juce::AudioFormatReader> reader(wav.createReaderFor(new juce::FileInputStream(file), true));
    if (reader == nullptr)
    {
        ADD_FAILURE() << "not a WAV file: " << file.getFullPathName();
        return {};
    }
    EXPECT_EQ(reader->sampleRate, rate);
    EXPECT_EQ(reader->numChannels, 2u);
    EXPECT_EQ(reader->bitsPerSample, 32u);
    EXPECT_TRUE(reader->usesFloatingPointData);
    // The length is rounded rather than truncated, because 0.3 has no exact binary form and the
    // product may land just below the whole number.
    EXPECT_EQ(reader->lengthInSamples, (juce::int64) std::llround(seconds * rate));

    // The checks above let the function go on, so the buffer takes its size from what the file
    // reports, not from what was expected.
    juce::AudioBuffer<float> audio((int) reader->numChannels, (int) reader->lengthInSamples);
    reader->read(&audio, 0, audio.getNumSamples(), 0, true, true);
    return audio;
}

class HostRender : public ::testing::TestWithParam<int>
{
};
}

TEST_P(HostRender, FiniteAndTheSameAtEveryBlockSize)
{
    const double rate = GetParam();
    TestFolder temp;

    // Renders once at the given block size and returns the audio. Event positions depend on the
    // rate alone, so each block size is asked for the same performance: the note-on at 37 falls
    // inside the first block of 64, but in the third block of 17 (2 * 17 + 3).
    auto render = [&](int block, const juce::String& name)
    {
        const juce::File out = temp.file(name);
        // A note-on inside a block, its note-off, then all-notes-off and all-sound-off later on.
        const HostRun r = HostRun::run({ "render",     builtBundle().getFullPathName(),
                                         "--out",      out.getFullPathName(),
                                         "--rate",     juce::String(rate),
                                         "--block",    juce::String(block),
                                         "--seconds",  juce::String(seconds),
                                         "--note",     "36",
                                         "--velocity", "115",
                                         "--at",       "37",
                                         "--noteoff",  juce::String((int) (0.1 * rate)),
                                         "--cc123",    juce::String((int) (0.2 * rate)),
                                         "--cc120",    juce::String((int) (0.25 * rate)) });
        // EXPECT rather than ASSERT, since ASSERT returns without a value and this lambda has to
        // return a buffer.
        EXPECT_EQ(r.exitCode, 0) << r.output;
        EXPECT_EQ(r.value("nonfinite"), "0") << "block " << block;
        EXPECT_EQ(r.value("samples"), juce::String(std::llround(seconds * rate)));
        const auto audio = readRender(out, rate);
        for (int c = 0; c < audio.getNumChannels(); ++c)
            for (int i = 0; i < audio.getNumSamples(); ++i)
                if (!std::isfinite(audio.getSample(c, i)))
                {
                    // Stops at the first bad sample, so a broken render gives one failure and not
                    // thousands.
                    ADD_FAILURE() << "block " << block << ": sample " << i << " of channel " << c << " is not finite";
                    return audio;
                }
        return audio;
    };

    const auto reference = render(512, "512.wav");
    // Comes before the other sizes: if two runs at 512 already differ, a mismatch below says
    // nothing about block size.
    EXPECT_TRUE(identical(reference, render(512, "512-again.wav"))) << "two runs differ";
    // Size 1 puts each event at the start of its own block, 17 keeps boundaries off the powers of
    // two, and 4096 spans several blocks of the reference.
    for (int block : { 1, 17, 64, 4096 })
        EXPECT_TRUE(identical(reference, render(block, juce::String(block) + ".wav")))
            << "block " << block << " differs from block 512";
}

// The suffix names each case by its rate, such as 44100Hz; GoogleTest accepts only letters, digits
// and underscores here.
INSTANTIATE_TEST_SUITE_P(Rates, HostRender, ::testing::Values(44100, 48000, 96000),
                         [](const ::testing::TestParamInfo<int>& info) { return std::to_string(info.param) + "Hz"; });
