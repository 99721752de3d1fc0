/*
 * Finds out which of two rounding settings reproduces an archived render. The archive is read and
 * checked first, then the sound's parameters are applied to the processor, and the same note is
 * rendered once per setting. Only a match by exactly one setting gives an outcome; otherwise a
 * message is left and outcome stays as it was.
 */
#include "analysis/RoomMatch.h"

#include "analysis/Bounce.h"
#include "core/Rudo.h"

#include <juce_audio_formats/juce_audio_formats.h>

namespace
{
constexpr int length = 24000;

// Renders one 500 ms hit with "Legacy room rounding" at the given normalised value and tells whether every
// sample equals the archived one exactly (a NaN never does).
bool renderMatches(Rudo& processor, float rounding, int note, const juce::AudioBuffer<float>& archived)
{
    // Both renders must start from the same state, or what the first leaves behind could change
    // the second.
    processor.reset();
    static_cast<juce::AudioProcessorParameter*>(processor.legacyRoomRounding)->setValue(rounding);
    processor.pendingTrigger.exchange(note);
    juce::AudioBuffer<float> block(2, length);
    juce::MidiBuffer midi;
    processor.processBlock(block, midi);
    for (int ch = 0; ch < 2; ++ch)
    {
        const float* a = block.getReadPointer(ch);
        const float* b = archived.getReadPointer(ch);
        for (int i = 0; i < length; ++i)
            if (!(a[i] == b[i]))
                return false;
    }
    return true;
}
}

void RoomMatch::compare(Rudo& processor)
{
    juce::WavAudioFormat format;
    std::unique_ptr<juce::AudioFormatReader> reader;
    if (auto stream = file.createInputStream(); stream != nullptr && stream->openedOk())
        reader.reset(format.createReaderFor(stream.release(), true));
    juce::AudioBuffer<float> archived(2, length);
    // Only 32-bit float data at the render's own rate can be compared without a conversion that
    // alters samples. A longer file is accepted, but just its first 24000 samples count.
    if (reader == nullptr || reader->sampleRate != 48000.0 || reader->numChannels != 2 || !reader->usesFloatingPointData
        || reader->bitsPerSample != 32 || reader->lengthInSamples < length
        || !reader->read(&archived, 0, length, 0, true, true))
    {
        message = formatText;
        return;
    }

    if (!Bounce::apply(processor, params))
    {
        message = countText;
        return;
    }
    processor.motion.fallbackTempo = tempo;

    const bool factoryMatch = renderMatches(processor, 0.0f, note, archived);
    const bool legacyMatch = renderMatches(processor, 1.0f, note, archived);
    answer(factoryMatch, legacyMatch);
}

void RoomMatch::answer(bool factoryMatch, bool legacyMatch)
{
    // Equal answers, both or neither, cannot tell the settings apart.
    if (factoryMatch == legacyMatch)
        message = factoryMatch ? bothText : neitherText;
    else
        outcome.store(legacyMatch ? 1 : 0, std::memory_order_release);
}
