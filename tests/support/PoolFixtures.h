#pragma once
// Clips and phase models for the pool and record tests: deterministic content from a seed, every field
// inside its limits unless a test changes it.
#include "core/AttackPool.h"
#include "core/ClipRecord.h"
#include "core/PhaseModel.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace pools
{
using Bytes = std::vector<uint8_t>;

inline Bytes bytesOf(const juce::MemoryOutputStream& out)
{
    const auto* p = static_cast<const uint8_t*>(out.getData());
    return Bytes(p, p + out.getDataSize());
}

// A value in -0.9 .. 0.9 that depends on both arguments.
inline float wobble(uint32_t seed, uint32_t i)
{
    uint32_t x = seed * 0x9E3779B1u + i * 0x85EBCA77u + 0x165667B1u;
    x ^= x >> 15;
    x *= 0x2C1B3C6Du;
    x ^= x >> 12;
    return static_cast<float>(x % 18001u) / 10000.0f - 0.9f;
}

inline std::unique_ptr<AttackPool::Clip> makeClip(int frames, uint32_t seed = 1, double rate = 48000.0,
                                                  const juce::String& name = "kick.wav")
{
    auto clip = std::make_unique<AttackPool::Clip>();
    clip->name = name;
    clip->frames = frames;
    clip->rate = rate;
    clip->samples.resize(2 * static_cast<size_t>(frames > 0 ? frames : 0));
    for (size_t i = 0; i < clip->samples.size(); ++i)
        clip->samples[i] = wobble(seed, static_cast<uint32_t>(i));
    return clip;
}

inline Bytes clipRecord(const AttackPool::Clip& clip)
{
    juce::MemoryOutputStream out;
    ClipRecord::write(clip, out);
    return bytesOf(out);
}

// A valid partial-frame model: `frames` frames spread from 0 to end, each with a few partials.
inline PhaseModel partialModel(int frames = 4, int end = 24000, uint32_t seed = 1)
{
    PhaseModel m;
    m.modelStart = 120;
    m.modelEnd = end;
    m.inputGain = 0.65f;
    m.outputGain = 1.7f;
    m.clipKnee = 0.76f;
    m.fitLevel = 1.2f;
    m.partialFrames.resize(static_cast<size_t>(frames));
    for (int f = 0; f < frames; ++f)
    {
        auto& frame = m.partialFrames[static_cast<size_t>(f)];
        frame.position = static_cast<int32_t>(static_cast<int64_t>(end) * f / (frames - 1));
        frame.frameGain = 1.0f + 0.5f * wobble(seed, static_cast<uint32_t>(f));
        for (int p = 0; p < 5; ++p)
        {
            auto& partial = frame.partials[p];
            const auto k = static_cast<uint32_t>(f * 12 + p) * 5;
            partial.frequency = 40.0f + 50.0f * static_cast<float>(p) + 10.0f * wobble(seed, k);
            partial.cosLeft = 4.0f * wobble(seed, k + 1);
            partial.cosRight = 4.0f * wobble(seed, k + 2);
            partial.sinLeft = 4.0f * wobble(seed, k + 3);
            partial.sinRight = 4.0f * wobble(seed, k + 4);
        }
    }
    return m;
}

// A valid spectral model ending at end: the right number of hops, rising bins in every second hop (up to
// 92 tones a hop).
inline PhaseModel spectralModel(int end = 24000, int tonesPerHop = 3, uint32_t seed = 1)
{
    PhaseModel m;
    m.modelEnd = end;
    m.inputGain = 0.84f;
    m.outputGain = 1.3f;
    m.clipKnee = 0.9959f;
    m.fitLevel = 2.8f;
    m.spectrum.resize(static_cast<size_t>((end + 95) / 96 + 1));
    for (size_t h = 0; h < m.spectrum.size(); h += 2)
        for (int t = 0; t < tonesPerHop; ++t)
        {
            const auto k = static_cast<uint32_t>(h * 100 + static_cast<size_t>(t));
            const int bin = tonesPerHop <= 12 ? 1 + 7 * t + static_cast<int>(h % 5) : t + static_cast<int>(h % 4);
            m.spectrum[h].push_back({ bin, 6.0f * wobble(seed, 2 * k), 6.0f * wobble(seed, 2 * k + 1) });
        }
    return m;
}

inline Bytes modelRecord(const PhaseModel& m)
{
    juce::MemoryOutputStream out;
    m.write(out);
    return bytesOf(out);
}

// Reads a record from an exact-size copy of the bytes, so that a read past the end reaches outside the
// allocation (which AddressSanitizer reports). Answers the reader's result and where the stream stopped.
struct ModelRead
{
    bool ok = false;
    int64_t position = 0;
    PhaseModel model;
};

inline ModelRead readModel(const Bytes& bytes)
{
    std::unique_ptr<uint8_t[]> exact(new uint8_t[bytes.size() + (bytes.empty() ? 1 : 0)]);
    std::copy(bytes.begin(), bytes.end(), exact.get());
    juce::MemoryInputStream in(exact.get(), bytes.size(), false);
    ModelRead r;
    r.ok = r.model.read(in);
    r.position = in.getPosition();
    return r;
}

inline int readClip(AttackPool& pool, const Bytes& bytes)
{
    std::unique_ptr<uint8_t[]> exact(new uint8_t[bytes.size() + (bytes.empty() ? 1 : 0)]);
    std::copy(bytes.begin(), bytes.end(), exact.get());
    juce::MemoryInputStream in(exact.get(), bytes.size(), false);
    return pool.read(in);
}

template <typename T>
void patch(Bytes& bytes, size_t offset, T value)
{
    std::memcpy(bytes.data() + offset, &value, sizeof(T)); // the test machines are little-endian
}
}
