#pragma once
#include "core/AttackPool.h"

#include <memory>

// The serialised attack clip (little-endian; the name is UTF-8 with a terminating zero byte):
//   int32 magic    'OVAW' with 'O' in the most significant byte, so the stream holds "WAVO"
//   float64 rate
//   int32 frames   1 .. 160,000
//   name           well-formed UTF-8, at most 1,024 bytes with its terminator
//   samples        frames x 2 float32, interleaved left/right
// A record ends its stream exactly.
struct ClipRecord
{
    static constexpr int32_t magic = ('O' << 24) | ('V' << 16) | ('A' << 8) | 'W';
    static constexpr int nameAllowance = 1024;

    // The name as a record holds it: every byte of `name` that starts no well-formed UTF-8 character
    // becomes U+FFFD, and the result is cut at a character boundary to 1,023 bytes (the zero byte takes
    // the last of the allowance). A name a record can hold comes back unchanged.
    static juce::String recordName(const juce::String& name);

    // Appends the record of a clip. Cannot fail.
    static void write(const AttackPool::Clip& clip, juce::OutputStream& stream);

    // Reads one record from the stream's position; it must end the stream exactly. Null on any refusal,
    // without reading past the end. The frame count is checked here; the rate and the samples are left to
    // AttackPool::insert.
    static std::unique_ptr<AttackPool::Clip> read(juce::MemoryInputStream& stream);
};
