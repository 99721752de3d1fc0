#pragma once
// WAV files written by the tools, tests and benchmarks with the framework's WAV writer. The writer reports
// none of its header writes (it rewrites the header as it closes), so every write and seek goes through a
// stream that remembers a failure, and the stream is flushed and its status read after the writer closed.
#include <juce_audio_formats/juce_audio_formats.h>

#include <memory>

namespace WavFile
{
// Forwards to a stream it does not own and remembers whether any write or seek failed.
class CheckedStream : public juce::OutputStream
{
public:
    CheckedStream(juce::OutputStream& target, bool& failedFlag) : failed(failedFlag), inner(target) {}

    void flush() override { inner.flush(); }
    bool setPosition(juce::int64 position) override { return note(inner.setPosition(position)); }
    juce::int64 getPosition() override { return inner.getPosition(); }
    bool write(const void* data, size_t bytes) override { return note(inner.write(data, bytes)); }

private:
    bool note(bool ok)
    {
        failed = failed || !ok;
        return ok;
    }

    bool& failed;
    juce::OutputStream& inner;
};

// A WAV written into a stream it does not own, a block of frames at a time.
class Writer
{
public:
    // A WAV of numChannels channels at rate: 16 or 24-bit integer, or 32-bit float samples.
    Writer(juce::OutputStream& target, double rate, int numChannels, int bits) : stream(target)
    {
        auto checked = std::make_unique<CheckedStream>(stream, failed);
        writer.reset(juce::WavAudioFormat().createWriterFor(checked.get(), rate, (unsigned) numChannels, bits, {}, 0));
        if (writer != nullptr)
            checked.release(); // the writer owns it now
        else
            failed = true;
    }

    // False when the framework has no writer for this rate, channel count and sample size.
    bool opened() const { return writer != nullptr; }

    // Appends frames samples of each channel; false once any write has failed.
    bool append(const float* const* channels, int numChannels, int frames)
    {
        if (writer == nullptr)
            return false;
        if (frames > 0 && !writer->writeFromFloatArrays(channels, numChannels, frames))
            failed = true;
        return !failed;
    }

    // Closes the WAV: the header rewritten, the stream flushed. True when the writer was made and every
    // write, seek and the flush succeeded (for a file stream, its status says so after the flush).
    bool finish()
    {
        if (writer == nullptr)
            return false;
        writer.reset();
        stream.flush();
        if (auto* file = dynamic_cast<juce::FileOutputStream*>(&stream))
            failed = failed || file->getStatus().failed();
        return !failed;
    }

private:
    juce::OutputStream& stream;
    bool failed = false;
    std::unique_ptr<juce::AudioFormatWriter> writer;
};

// Writes frames samples of each of the channels into stream as a whole WAV; true when every write, the
// final header and the flush succeeded.
inline bool write(juce::OutputStream& stream, const float* const* channels, int numChannels, int frames, double rate,
                  int bits)
{
    Writer writer(stream, rate, numChannels, bits);
    writer.append(channels, numChannels, frames);
    return writer.finish();
}

// Writes the file, replacing what it held; empty when it was written, otherwise a message that says which
// file could not be written.
inline juce::String write(const juce::File& file, const float* const* channels, int numChannels, int frames,
                          double rate, int bits)
{
    const juce::String failure = "cannot write " + file.getFullPathName();
    if (!file.getParentDirectory().createDirectory())
        return failure;
    juce::FileOutputStream stream(file);
    if (!stream.openedOk())
        return failure;
    // The stream opens at the end of what the file holds: a longer earlier file is cut.
    if (stream.getPosition() > 0 && (!stream.setPosition(0) || stream.truncate().failed()))
        return failure;
    return write(stream, channels, numChannels, frames, rate, bits) ? juce::String() : failure;
}

inline juce::String write(const juce::File& file, const juce::AudioBuffer<float>& audio, double rate, int bits)
{
    return write(file, audio.getArrayOfReadPointers(), audio.getNumChannels(), audio.getNumSamples(), rate, bits);
}
}
