#include "engine/Room.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <cmath>

bool Room::IR::read(const juce::String& path, float speed)
{
    if (path.isEmpty() || !path.startsWithChar('/'))
        return false;

    const juce::File file(path);
    auto stream = std::make_unique<juce::FileInputStream>(file);
    if (!stream->openedOk())
        return false;

    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatReader> reader(wav.createReaderFor(stream.release(), true));
    if (reader == nullptr || reader->numChannels < 1 || !(reader->sampleRate > 0.0))
        return false;

    const int n = (int) juce::jmin<juce::int64>(reader->lengthInSamples, maxFrames);
    if (n < 2)
        return false;

    samples.setSize(2, n);
    samples.clear();
    fileRate = 0.0;
    rate = 0.0;
    if (!reader->read(&samples, 0, n, 0, true, true))
        return false;

    for (int ch = 0; ch < 2; ++ch)
    {
        const float* s = samples.getReadPointer(ch);
        for (int i = 0; i < n; ++i)
            if (!std::isfinite(s[i]))
                return false;
    }

    fileRate = reader->sampleRate;
    rate = fileRate * std::pow(2.0, -(double) speed / 150.0);
    return true;
}
