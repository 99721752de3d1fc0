#include "core/ClipRecord.h"

#include <string>

void ClipRecord::write(const AttackPool::Clip& clip, juce::OutputStream& stream)
{
    stream.writeInt(magic);
    stream.writeDouble(clip.rate);
    stream.writeInt(clip.frames);
    stream.writeString(clip.name);
    for (const float v : clip.samples)
        stream.writeFloat(v);
}

std::unique_ptr<AttackPool::Clip> ClipRecord::read(juce::MemoryInputStream& stream)
{
    if (stream.getNumBytesRemaining() < 16 || stream.readInt() != magic)
        return nullptr;

    auto clip = std::make_unique<AttackPool::Clip>();
    clip->rate = stream.readDouble();
    clip->frames = stream.readInt();
    if (clip->frames < 1 || clip->frames > AttackPool::maxFrames)
        return nullptr;

    const int64_t sampleBytes = 8 * static_cast<int64_t>(clip->frames);
    if (stream.getNumBytesRemaining() > sampleBytes + nameAllowance)
        return nullptr;

    // The name runs to its zero byte; a name without one runs into the end and fails the length test below.
    std::string name;
    while (!stream.isExhausted())
    {
        const char c = stream.readByte();
        if (c == 0)
            break;
        name.push_back(c);
    }
    if (stream.getNumBytesRemaining() != sampleBytes)
        return nullptr;
    clip->name = juce::String(juce::CharPointer_UTF8(name.c_str()));

    clip->samples.resize(2 * static_cast<size_t>(clip->frames));
    for (auto& v : clip->samples)
        v = stream.readFloat();
    return clip;
}
