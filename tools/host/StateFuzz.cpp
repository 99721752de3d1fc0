/*
 * Makes damaged copies of a plug-in's component chunk for load tests. componentOf takes the chunk
 * out of a host state, mutate damages a copy of it, and withComponent puts the result back into a
 * host state that can be loaded. All chance comes from the Random passed in, so the same chunk and
 * generator state give the same mutant; adding, removing or reordering draws changes what a seed
 * produces.
 */
#include "tools/host/StateFuzz.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <vector>

namespace
{
const char* const componentTag = "IComponent";
const char* const trailerMagic = "JUCEPrivateData";
// Length of trailerMagic without its terminating zero, which the trailer does not store.
constexpr size_t magicBytes = 15;
constexpr int trailerSpan = 64; // the wrapper's trailer and a little of the chunk in front of it

// Applies the same test as PluginSession::loadStateData. A non-null result is certain to have the
// component element, so callers use getChildByName without a check.
std::unique_ptr<juce::XmlElement> hostXml(const juce::MemoryBlock& hostState)
{
    auto xml = juce::AudioProcessor::getXmlFromBinary(hostState.getData(), (int) hostState.getSize());
    if (xml == nullptr || !xml->hasTagName("VST3PluginState") || xml->getChildByName(componentTag) == nullptr)
        return nullptr;
    return xml;
}

juce::uint64 randomWord(juce::Random& random) { return (juce::uint64) random.nextInt64(); }

// A position in [0, size): in the trailer's span when aimed, else anywhere.
size_t positionIn(size_t size, bool aimed, juce::Random& random)
{
    // size must be at least 1, as nextInt needs a positive bound. Aimed at 100 bytes, back is 0 to
    // 63 and the position 99 down to 36; with fewer than 64 bytes the span is the whole chunk.
    const int span = aimed ? (int) std::min<size_t>(size, trailerSpan) : (int) size;
    const size_t back = (size_t) random.nextInt(span);
    return aimed ? size - 1 - back : back;
}

// The offset of the trailer's size field, or -1 when the bytes do not end in the magic.
int sizeFieldOf(const std::vector<juce::uint8>& bytes)
{
    // The length test comes first, so neither the memcmp nor the subtraction below can reach
    // before the start.
    if (bytes.size() < magicBytes + sizeof(juce::uint64)
        || std::memcmp(bytes.data() + bytes.size() - magicBytes, trailerMagic, magicBytes) != 0)
        return -1;
    // In a chunk of 100 bytes the magic starts at 85 and the size field at 77.
    return (int) (bytes.size() - magicBytes - sizeof(juce::uint64));
}

// A value for the size field: the edges of the bounds check, the sizes that wrap, or random words.
juce::uint64 sizeValue(juce::uint64 current, size_t chunkSize, juce::Random& random)
{
    // The largest private data size that fits: the magic and two 8-byte integers, the zero and the
    // size itself, are taken off. 100 bytes leave 69. Shorter chunks give 0 instead of wrapping
    // the unsigned subtraction.
    const juce::uint64 room = chunkSize >= magicBytes + 16 ? chunkSize - magicBytes - 16 : 0;
    const juce::uint64 values[] = { 0,
                                    1,
                                    room,
                                    room + 1,
                                    chunkSize,
                                    chunkSize + 1,
                                    0x7fffffffu,
                                    0x80000000u,
                                    0xffffffffu,
                                    (juce::uint64) 1 << 32,
                                    (juce::uint64) 1 << 40,
                                    (juce::uint64) 1 << 63,
                                    ~(juce::uint64) 0,
                                    current - 1,
                                    current + 1 };
    // The two extra picks lie past the table: the first flips one bit of the current size, the
    // second draws a random word.
    const int pick = random.nextInt((int) std::size(values) + 2);
    if (pick < (int) std::size(values))
        return values[pick];
    return pick == (int) std::size(values) ? current ^ ((juce::uint64) 1 << random.nextInt(64)) : randomWord(random);
}
}

// component is emptied even on failure. The state is parsed before the reset, so both arguments
// may be the same block.
bool StateFuzz::componentOf(const juce::MemoryBlock& hostState, juce::MemoryBlock& component)
{
    const auto xml = hostXml(hostState);
    component.reset();
    return xml != nullptr && component.fromBase64Encoding(xml->getChildByName(componentTag)->getAllSubText());
}

// Returns an empty block when hostState is not a valid host state.
juce::MemoryBlock StateFuzz::withComponent(const juce::MemoryBlock& hostState, const juce::MemoryBlock& component)
{
    juce::MemoryBlock out;
    if (auto xml = hostXml(hostState))
    {
        auto* element = xml->getChildByName(componentTag);
        // The old text must go first, or the new base-64 text would be added after it and
        // componentOf would read both joined.
        element->deleteAllTextElements();
        element->addTextElement(component.toBase64Encoding());
        juce::AudioProcessor::copyXmlToBinary(*xml, out);
    }
    return out;
}

StateFuzz::Mutant StateFuzz::mutate(const juce::MemoryBlock& chunk, juce::Random& random)
{
    const auto* data = static_cast<const juce::uint8*>(chunk.getData());
    std::vector<juce::uint8> bytes(data, data + chunk.getSize());
    Mutant mutant;

    // Edits build on each other: each one works on the bytes the previous left, so an early cut
    // can remove the trailer that a later edit looks for.
    const int edits = 1 + random.nextInt(4);
    for (int e = 0; e < edits; ++e)
    {
        const bool aimed = random.nextBool();
        const int kind = random.nextInt(7);
        // The flag records intent, not where the edit landed: kinds 5 and 6 always set it, while
        // an unaimed edit that hits the trailer by chance does not.
        mutant.trailer = mutant.trailer || aimed || kind >= 5;

        // Empty bytes, from an empty chunk or a cut at 0, leave nothing to alter, so any kind
        // becomes an insertion. The size + 1 lets new bytes also go after the last one.
        if (bytes.empty() || kind == 3)
        {
            // Insert 1 to 16 random bytes.
            const size_t at = bytes.empty() ? 0 : positionIn(bytes.size() + 1, aimed, random);
            const int n = 1 + random.nextInt(16);
            for (int i = 0; i < n; ++i)
                bytes.insert(bytes.begin() + (std::ptrdiff_t) at, (juce::uint8) random.nextInt(256));
            continue;
        }

        const size_t at = positionIn(bytes.size(), aimed, random);
        switch (kind)
        {
            case 0: // one bit flipped
                bytes[at] ^= (juce::uint8)(1 << random.nextInt(8));
                break;
            case 1: // one byte overwritten
            {
                const juce::uint8 values[] = { 0x00, 0xff, 0x7f, 0x80, (juce::uint8) random.nextInt(256) };
                bytes[at] = values[random.nextInt((int) std::size(values))];
                break;
            }
            // at is below the size, so at least one byte goes, and at 0 nothing is left.
            case 2: // cut short
                bytes.resize(at);
                break;
            case 4: // 1 to 16 bytes taken out
                // The end is clamped to the size: with 100 bytes, at 95 and a draw of 15, it is
                // 100 rather than 111, and 5 bytes go.
                bytes.erase(bytes.begin() + (std::ptrdiff_t) at,
                            bytes.begin()
                                + (std::ptrdiff_t) std::min(bytes.size(), at + 1 + (size_t) random.nextInt(16)));
                break;
            case 6: // bytes inside the private data overwritten
            {
                const int field = sizeFieldOf(bytes);
                const juce::uint64 n = field < 0 ? 0 : juce::ByteOrder::littleEndianInt64(bytes.data() + field);
                // The size may be missing, zero or already damaged. Anything that would give
                // nextInt an empty range or put start before the first byte falls back to a bit
                // flip.
                if (n == 0 || n > (juce::uint64) field)
                {
                    bytes[at] ^= (juce::uint8)(1 << random.nextInt(8));
                    break;
                }
                mutant.privateData = true;
                // With the field at 77 and n = 20, start falls between 57 and 76.
                const size_t start = (size_t) field - (size_t) n + (size_t) random.nextInt((int) n);
                if (random.nextBool())
                {
                    // A count or size of the tree's encoding: a size byte and up to four bytes of value.
                    const juce::uint8 large[] = { 0x04, 0xff, 0xff, 0xff, 0x7f };
                    // Clamped so that the write stops at the size field: from 75 with the field at
                    // 77, only two bytes are written.
                    const size_t count = std::min(sizeof large, (size_t) field - start);
                    std::memcpy(bytes.data() + start, large, count);
                    break;
                }
                const juce::uint8 values[] = { 0x00, 0x01, 0x04, 0x7f, 0x80, 0xff, (juce::uint8) random.nextInt(256) };
                bytes[start] = values[random.nextInt((int) std::size(values))];
                break;
            }
            // Only kind 5 gets here, since kind 3 was handled before the switch.
            default: // the trailer's size field rewritten, or a bit flipped when the magic is gone
            {
                const int field = sizeFieldOf(bytes);
                if (field < 0)
                {
                    bytes[at] ^= (juce::uint8)(1 << random.nextInt(8));
                    break;
                }
                juce::uint64 value = juce::ByteOrder::littleEndianInt64(bytes.data() + field);
                // sizeValue works on native integers, so the result is turned back to
                // little-endian. It is stored with memcpy because the field can sit at any
                // alignment.
                value = juce::ByteOrder::swapIfBigEndian(sizeValue(value, bytes.size(), random));
                std::memcpy(bytes.data() + field, &value, sizeof value);
                break;
            }
        }
    }
    // The result can equal the input, as an overwrite may draw the value already there.
    mutant.bytes.replaceAll(bytes.data(), bytes.size());
    return mutant;
}
