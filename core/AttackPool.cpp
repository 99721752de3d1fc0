#include "core/AttackPool.h"

#include "core/ClipRecord.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <algorithm>
#include <cmath>

namespace
{
bool rateFits(double rate) { return rate >= AttackPool::minRate && rate <= AttackPool::maxRate; }

bool clipFits(const AttackPool::Clip& clip)
{
    if (clip.frames < 1 || clip.frames > AttackPool::maxFrames || !rateFits(clip.rate))
        return false;
    if (clip.samples.size() != 2 * static_cast<size_t>(clip.frames))
        return false;
    return std::all_of(clip.samples.begin(), clip.samples.end(),
                       [](float v) { return std::isfinite(v) && std::abs(v) <= AttackPool::maxMagnitude; });
}
}

bool AttackPool::Clip::identical(const Clip& other) const
{
    return rate == other.rate && name == other.name && samples == other.samples;
}

AttackPool::AttackPool()
{
    for (auto& s : clips)
        s.store(nullptr, std::memory_order_relaxed);
}

AttackPool::~AttackPool()
{
    for (auto& s : clips)
        delete s.load(std::memory_order_acquire);
}

int AttackPool::insert(std::unique_ptr<Clip> clip)
{
    if (clip == nullptr || !clipFits(*clip))
        return 0;
    // Names reach the pool from file names, which are bytes on this system: the pool holds only names its
    // record can write and read back, so that a saved project always loads again.
    clip->name = ClipRecord::recordName(clip->name);

    // Slots fill from 1 upwards and are never emptied, so the scan meets every stored clip before the first
    // free slot. A slot another writer fills first is examined like any filled slot: when it now holds this
    // same clip, that slot is the answer and no second copy is stored.
    for (int slot = 1; slot < clipSlotCount; ++slot)
    {
        Clip* stored = clips[slot].load(std::memory_order_acquire);
        if (stored == nullptr)
        {
            if (clips[slot].compare_exchange_strong(stored, clip.get(), std::memory_order_acq_rel,
                                                    std::memory_order_acquire))
            {
                clip.release();
                return slot;
            }
        }
        if (stored->identical(*clip))
            return slot;
    }
    return 0;
}

int AttackPool::read(juce::MemoryInputStream& stream)
{
    auto clip = ClipRecord::read(stream);
    return clip == nullptr ? 0 : insert(std::move(clip));
}

int AttackPool::importFile(const juce::File& file)
{
    if (!file.existsAsFile())
        return 0;
    auto stream = file.createInputStream(); // null when the file cannot be opened for reading
    if (stream == nullptr)
        return 0;

    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatReader> reader(wav.createReaderFor(stream.release(), true));
    if (reader == nullptr || reader->lengthInSamples <= 0 || reader->numChannels < 1 || !rateFits(reader->sampleRate))
        return 0;

    const auto wanted = static_cast<int64_t>(reader->sampleRate * importSeconds) + 3;
    const auto frames = static_cast<int>(std::min<int64_t>(wanted, reader->lengthInSamples));

    juce::AudioBuffer<float> buffer(2, frames);
    buffer.clear();
    if (!reader->read(&buffer, 0, frames, 0, true, true))
        return 0;

    auto clip = std::make_unique<Clip>();
    clip->name = ClipRecord::recordName(file.getFileName()).substring(0, maxImportName);
    clip->frames = frames;
    clip->rate = reader->sampleRate;
    clip->samples.resize(2 * static_cast<size_t>(frames));
    const float* left = buffer.getReadPointer(0);
    const float* right = buffer.getReadPointer(1);
    for (int i = 0; i < frames; ++i)
    {
        clip->samples[2 * static_cast<size_t>(i)] = left[i];
        clip->samples[2 * static_cast<size_t>(i) + 1] = right[i];
    }
    return insert(std::move(clip));
}
