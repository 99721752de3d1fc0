#include "core/ClipRecord.h"

#include <cstring>
#include <string>

namespace
{
// The length of the well-formed UTF-8 character that starts at s[i] (no overlong form, no surrogate,
// nothing above U+10FFFF), or 0 when the bytes there start none.
size_t characterAt(const char* s, size_t size, size_t i)
{
    const auto lead = static_cast<uint8_t>(s[i]);
    if (lead < 0x80)
        return 1;
    int extra = 0;
    uint32_t low = 0, code = 0;
    if (lead >= 0xc2 && lead <= 0xdf)
        extra = 1, low = 0x80, code = lead & 0x1fu;
    else if (lead >= 0xe0 && lead <= 0xef)
        extra = 2, low = 0x800, code = lead & 0x0fu;
    else if (lead >= 0xf0 && lead <= 0xf4)
        extra = 3, low = 0x10000, code = lead & 0x07u;
    else
        return 0;
    if (size - i <= static_cast<size_t>(extra))
        return 0;
    for (int k = 1; k <= extra; ++k)
    {
        const auto next = static_cast<uint8_t>(s[i + static_cast<size_t>(k)]);
        if ((next & 0xc0) != 0x80)
            return 0;
        code = (code << 6) | (next & 0x3fu);
    }
    if (code < low || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff))
        return 0;
    return static_cast<size_t>(extra) + 1;
}

// Well-formed UTF-8 only. Such a name decodes and encodes again to the same bytes, so a clip read from a
// record is always written back readable.
bool wellFormedUtf8(const std::string& s)
{
    for (size_t i = 0; i < s.size();)
    {
        const size_t n = characterAt(s.data(), s.size(), i);
        if (n == 0)
            return false;
        i += n;
    }
    return true;
}
}

juce::String ClipRecord::recordName(const juce::String& name)
{
    const char* bytes = name.toRawUTF8();
    const size_t size = std::strlen(bytes); // the raw bytes: the string's own count decodes them first
    std::string out;
    out.reserve(size);
    bool changed = false;
    for (size_t i = 0; i < size;)
    {
        const size_t n = characterAt(bytes, size, i);
        if (n == 0)
        {
            out += "\xef\xbf\xbd"; // U+FFFD REPLACEMENT CHARACTER
            changed = true;
            ++i;
            continue;
        }
        out.append(bytes + i, n);
        i += n;
    }

    const auto longest = static_cast<size_t>(nameAllowance - 1); // the zero byte takes the last one
    if (out.size() > longest)
    {
        size_t cut = longest;
        while (cut > 0 && (static_cast<uint8_t>(out[cut]) & 0xc0) == 0x80)
            --cut; // back to the first byte of the character that would be split
        out.resize(cut);
        changed = true;
    }
    return changed ? juce::String::fromUTF8(out.data(), static_cast<int>(out.size())) : name;
}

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
    if (stream.getNumBytesRemaining() != sampleBytes || !wellFormedUtf8(name))
        return nullptr;
    clip->name = juce::String::fromUTF8(name.data(), static_cast<int>(name.size()));

    clip->samples.resize(2 * static_cast<size_t>(clip->frames));
    for (auto& v : clip->samples)
        v = stream.readFloat();
    return clip;
}
