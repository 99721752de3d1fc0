/*
 * Renders a single hit offline and stores it as a WAV file. render loads the parameters through
 * apply, runs the processor block by block until the sound ends, then fits the result to its final
 * length in audio. save reads that buffer, so it has nothing to write before a successful render,
 * and it moves a finished temporary file into place only after the stream has reported no error.
 */
#include "analysis/Bounce.h"

#include "core/Rudo.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace
{
// Forwards to a stream it does not own and remembers whether any write or seek failed, so that a failure
// inside the WAV writer (which reports none of its header writes) is still seen.
class CheckedStream : public juce::OutputStream
{
public:
    CheckedStream(juce::OutputStream& target, bool& failedFlag) : failed(failedFlag), inner(target) {}

    void flush() override { inner.flush(); }
    bool setPosition(juce::int64 position) override { return note(inner.setPosition(position)); }
    juce::int64 getPosition() override { return inner.getPosition(); }
    bool write(const void* data, size_t bytes) override { return note(inner.write(data, bytes)); }

private:
    // The flag lives outside the stream because the writer deletes the stream when it closes, and
    // the result is read after that. Once set, it stays set.
    bool& failed;
    bool note(bool ok)
    {
        failed = failed || !ok;
        return ok;
    }
    juce::OutputStream& inner;
};

// A file stream buffers its data, so an error may show up in its status only after a flush. Other
// stream types rely on the CheckedStream flag.
bool streamOk(juce::OutputStream& stream)
{
    if (auto* file = dynamic_cast<juce::FileOutputStream*>(&stream))
        return file->getStatus().wasOk();
    return true;
}
}

bool Bounce::apply(Rudo& processor, const ParamValues& params)
{
    const auto& parameters = processor.getParameters();
    if (params.size() != (size_t) parameters.size())
        return false;
    for (int i = 0; i < parameters.size(); ++i)
        parameters[i]->setValue(params[(size_t) i]);
    return true;
}

bool Bounce::render(Rudo& processor, const ParamValues& params, int note, double tempo)
{
    if (!apply(processor, params))
        return false;
    processor.motion.fallbackTempo = tempo;
    // The note must be posted before the first block, since the loop ends after a block that
    // leaves no voice running.
    processor.pendingTrigger.exchange(note);

    const int budget = (int) std::floor(rate * budgetSeconds);
    juce::AudioBuffer<float> block(2, blockSize);
    juce::MidiBuffer midi;
    std::vector<float> left, right;

    for (int offset = 0; offset < budget; offset += blockSize)
    {
        block.setSize(2, blockSize, false, false, true);
        processor.processBlock(block, midi);
        // At 48 kHz the budget is 768000 samples, or 187.5 blocks, so the last block contributes
        // only 2048.
        const int available = std::min(budget - offset, blockSize);
        const bool sounding = processor.voicePosition >= 0
                              || (processor.companion != nullptr && valueOf(processor.kickMorph.on) > 0.5f
                                  && processor.companion->voicePosition >= 0);
        int keep = available;
        // Once the sound has ended, only exact zeros shared by both channels are trimmed from this
        // final block; a quiet tail stays.
        if (!sounding)
            while (keep > 0 && block.getSample(0, keep - 1) == 0.0f && block.getSample(1, keep - 1) == 0.0f)
                --keep;
        left.insert(left.end(), block.getReadPointer(0), block.getReadPointer(0) + keep);
        right.insert(right.end(), block.getReadPointer(1), block.getReadPointer(1) + keep);
        if (!sounding)
            break;
    }

    const int kept = (int) left.size();
    int length;
    // A beat length cuts a longer sound and pads a shorter one. In the last case, at 48 kHz, 10000
    // kept samples become 24000, while 30000 stay 30000.
    if (processor.motion.beatLength != 0)
        length = std::min(processor.motion.beatLength, budget);
    else if (processor.generator.mode == 1 || processor.generator.mode == 2)
        length = std::min(kept, budget);
    else
        length = std::min(std::max((int) std::nearbyint(rate / 2.0), kept), budget);
    // The beat length is tested only against zero, so a negative one would otherwise reach
    // setSize.
    length = std::max(length, 0);

    if (audio.getNumChannels() != 2 || audio.getNumSamples() != length)
        audio.setSize(2, length);
    // Clearing first makes whatever lies beyond the copied samples silent.
    audio.clear();
    const int copied = std::min(kept, length);
    if (copied > 0)
    {
        audio.copyFrom(0, 0, left.data(), copied);
        audio.copyFrom(1, 0, right.data(), copied);
    }
    return true;
}

juce::File Bounce::save(const juce::File& folder, const juce::String& title) const
{
    return save(folder, title,
                [](const juce::File& file) -> std::unique_ptr<juce::OutputStream>
                {
                    auto stream = std::make_unique<juce::FileOutputStream>(file, 32768);
                    if (!stream->openedOk())
                        return nullptr;
                    return stream;
                });
}

juce::File Bounce::save(const juce::File& folder, const juce::String& title,
                        const std::function<std::unique_ptr<juce::OutputStream>(const juce::File&)>& makeStream) const
{
    const int frames = audio.getNumChannels() >= 2 ? audio.getNumSamples() : 0;
    if (frames <= 0)
        return {};
    if (!folder.createDirectory().wasOk())
        return {};

    const juce::String name = juce::File::createLegalFileName(title).substring(0, 100) + " - "
                              + juce::Time::getCurrentTime().formatted("%Y%m%d-%H%M%S");
    const juce::File target = folder.getNonexistentChildFile(name, ".wav", true);

    // Declared before stream, so on an early return the stream closes before the temporary file is
    // deleted.
    juce::TemporaryFile temp(target); // removed in every case when it goes out of scope
    std::unique_ptr<juce::OutputStream> stream = makeStream(temp.getFile());
    if (stream == nullptr || !streamOk(*stream))
        return {};

    bool failed = false;
    {
        auto* checked = new CheckedStream(*stream, failed);
        std::unique_ptr<juce::AudioFormatWriter> writer(
            juce::WavAudioFormat().createWriterFor(checked, rate, 2, 24, {}, 0));
        // The writer takes ownership of the stream only when it is created, so a failed creation
        // leaves the deletion to this code.
        if (writer == nullptr)
        {
            delete checked;
            return {};
        }
        const float* channels[2] = { audio.getReadPointer(0), audio.getReadPointer(1) };
        if (!writer->writeFromFloatArrays(channels, 2, frames) || !writer->flush())
            return {};
        // Closing the writer writes the final header through the checked stream and deletes it.
    }
    // The writer's scope has ended by now, so failures from its closing header write are already
    // in the flag.
    stream->flush();
    if (failed || !streamOk(*stream))
        return {};
    // The file has to be closed before it is moved over the target.
    stream.reset();
    return temp.overwriteTargetFileWithTemporary() ? target : juce::File();
}
