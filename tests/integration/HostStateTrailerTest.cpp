// Damaged projects. The framework's VST3 wrapper ends the component's state chunk with a trailer of its
// own,
//   [plug-in chunk] [int64 0] [private data, n bytes] [int64 n] "JUCEPrivateData"
// and a host hands the chunk back exactly as the project file holds it. A damaged size n must not crash
// the host: a size that does not fit in front of the size field counts as no trailer at all, and the
// plug-in's own reader gets the bytes as handed over.
#include "HostRun.h"

#include "core/Rudo.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <gtest/gtest.h>

#include <cstring>

namespace
{
constexpr int valueColumn = 8;
constexpr size_t magicBytes = 15; // "JUCEPrivateData"
constexpr size_t trailerBytes = magicBytes + 2 * sizeof(juce::uint64);
const juce::String bypassIndex = juce::String(Rudo::parameterCount);

// A state file saved by zozo-host: binary XML whose "IComponent" element holds the component's chunk.
struct SavedState
{
    std::unique_ptr<juce::XmlElement> xml;
    juce::MemoryBlock component;

    explicit SavedState(const juce::File& file)
    {
        juce::MemoryBlock bytes;
        if (!file.loadFileAsData(bytes))
            return;
        xml = juce::AudioProcessor::getXmlFromBinary(bytes.getData(), (int) bytes.getSize());
        if (xml == nullptr || xml->getChildByName("IComponent") == nullptr
            || !component.fromBase64Encoding(xml->getChildByName("IComponent")->getAllSubText()))
            xml.reset();
    }

    // Writes the same state with another component chunk.
    bool write(const juce::File& file, const juce::MemoryBlock& chunk) const
    {
        auto* element = xml->getChildByName("IComponent");
        element->deleteAllTextElements();
        element->addTextElement(chunk.toBase64Encoding());
        juce::MemoryBlock bytes;
        juce::AudioProcessor::copyXmlToBinary(*xml, bytes);
        return file.replaceWithData(bytes.getData(), bytes.getSize());
    }
};

juce::MemoryBlock fileBytes(const juce::File& file)
{
    juce::MemoryBlock bytes;
    file.loadFileAsData(bytes);
    return bytes;
}

HostRun renderHit(const juce::String& bundle, const juce::File& out, juce::StringArray extra = {})
{
    juce::StringArray args { "render", bundle, "--out", out.getFullPathName(), "--seconds", "0.3", "--note", "36" };
    args.addArray(extra);
    return HostRun::run(args);
}
}

// The trailer's size field damaged in several ways: the host opens the state, nothing of it is taken
// for the trailer, and the plug-in plays exactly what a fresh instance plays.
TEST(HostStateTrailer, DamagedSizeLoadsAsNoTrailerAndThePlugInStillPlays)
{
    TestFolder temp;
    const juce::String bundle = builtBundle().getFullPathName();

    // The wrapper keeps its bypass only in the trailer, so a restored bypass shows the trailer was read.
    const juce::File saved = temp.file("bypassed.state");
    const HostRun save =
        HostRun::run({ "state", bundle, "--out", saved.getFullPathName(), "--set", bypassIndex + "=1" });
    ASSERT_EQ(save.exitCode, 0) << save.output;
    SavedState state(saved);
    ASSERT_NE(state.xml, nullptr);

    const size_t size = state.component.getSize();
    ASSERT_GE(size, trailerBytes);
    auto* bytes = static_cast<char*>(state.component.getData());
    ASSERT_EQ(std::memcmp(bytes + size - magicBytes, "JUCEPrivateData", magicBytes), 0);
    const size_t field = size - magicBytes - sizeof(juce::uint64);
    const juce::uint64 stored = juce::ByteOrder::littleEndianInt64(bytes + field);
    const juce::uint64 room = size - trailerBytes; // the largest size that fits in front of the field
    ASSERT_GT(stored, 0u);
    ASSERT_LE(stored, room);

    const HostRun freshParams = HostRun::run({ "params", bundle });
    ASSERT_EQ(freshParams.exitCode, 0) << freshParams.output;
    const juce::File freshWav = temp.file("fresh.wav");
    const HostRun fresh = renderHit(bundle, freshWav);
    ASSERT_EQ(fresh.exitCode, 0) << fresh.output;
    ASSERT_GT(fresh.value("peak").getDoubleValue(), 0.0)
        << "a fresh instance plays no hit: the renders below compare silence";

    struct Case
    {
        const char* what;
        juce::uint64 size;
        const char* bypass; // the bypass the instance ends with; null where the bytes decide it
    };
    const Case cases[] = {
        { "undamaged", stored, "1" },
        { "larger than the chunk", size + 1, "0" },
        { "one byte more than fits", room + 1, "0" },
        { "far too large", (juce::uint64) 1 << 40, "0" },
        { "all ones", ~(juce::uint64) 0, "0" },
        { "top byte flipped", stored ^ ((juce::uint64) 0xff << 56), "0" },
        { "bit 31 flipped", stored ^ ((juce::uint64) 1 << 31), "0" },
        // Sizes that fit: read as a trailer of that size, whatever its bytes are.
        { "lowest byte flipped", stored ^ 0xff, nullptr },
        { "exactly what fits", room, nullptr },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        juce::MemoryBlock chunk(state.component);
        const juce::uint64 value = juce::ByteOrder::swapIfBigEndian(c.size);
        std::memcpy(static_cast<char*>(chunk.getData()) + field, &value, sizeof value);
        const juce::File damaged = temp.file("damaged.state");
        ASSERT_TRUE(state.write(damaged, chunk));

        const HostRun params = HostRun::run({ "params", bundle, "--state", damaged.getFullPathName() });
        ASSERT_EQ(params.exitCode, 0) << params.output;
        const auto values = params.all("param"), freshValues = freshParams.all("param");
        ASSERT_EQ(values.size(), freshValues.size());
        if (c.bypass != nullptr)
        {
            EXPECT_EQ(values[(size_t) Rudo::parameterCount][valueColumn], c.bypass);
        }
        // The state was saved at the defaults: accepted or refused, no value is garbled.
        for (int i = 0; i < Rudo::parameterCount; ++i)
            EXPECT_EQ(values[(size_t) i][valueColumn], freshValues[(size_t) i][valueColumn]) << values[(size_t) i][3];

        // With bypass off the instance plays the fresh instance's hit, bit for bit.
        const juce::File wav = temp.file("damaged.wav");
        const HostRun render =
            renderHit(bundle, wav, { "--state", damaged.getFullPathName(), "--set", bypassIndex + "=0" });
        ASSERT_EQ(render.exitCode, 0) << render.output;
        EXPECT_EQ(render.value("nonfinite"), "0");
        EXPECT_TRUE(fileBytes(wav) == fileBytes(freshWav));
    }
}

// Seeded damage over the whole component chunk, trailer included: flips, overwrites, truncations,
// insertions and deletions, some of them inside the trailer's private data, loaded one after another into
// one instance, which plays a block after each.
// scripts/test.sh runs the same against a bundle built with AddressSanitizer.
TEST(HostStateTrailer, FuzzedComponentStatesLoadAndThePlugInStillPlays)
{
    TestFolder temp;
    const juce::String bundle = builtBundle().getFullPathName();
    const juce::File saved = temp.file("sound.state");
    const HostRun save = HostRun::run(
        { "state", bundle, "--out", saved.getFullPathName(), "--set", "1=0.7", "--set", "2=0.2", "--set", "8=0.4" });
    ASSERT_EQ(save.exitCode, 0) << save.output;

    // A fixed number of copies, so that every run loads the same ones; the time limit only guards the run.
    const HostRun fuzz = HostRun::run({ "fuzz", bundle, "--state", saved.getFullPathName(), "--seed", "20261221",
                                        "--count", "1500", "--seconds", "30" });
    ASSERT_EQ(fuzz.exitCode, 0) << fuzz.output;
    EXPECT_EQ(fuzz.value("mutants"), "1500");
    EXPECT_GT(fuzz.value("trailer-mutants").getLargeIntValue(), 500);
    EXPECT_GT(fuzz.value("private-mutants").getLargeIntValue(), 150);
    EXPECT_EQ(fuzz.value("blocks"), fuzz.value("mutants"));
    EXPECT_EQ(fuzz.value("nonfinite"), "0");
    EXPECT_EQ(fuzz.value("after-nonfinite"), "0");

    // A bad command line is refused before anything loads.
    EXPECT_EQ(HostRun::run({ "fuzz", bundle }).exitCode, 2);
    EXPECT_EQ(HostRun::run({ "fuzz", bundle, "--state", saved.getFullPathName(), "--count", "0" }).exitCode, 2);

    const HostRun fresh = renderHit(bundle, temp.file("fresh.wav"));
    ASSERT_EQ(fresh.exitCode, 0) << fresh.output;
    EXPECT_GT(fresh.value("peak").getDoubleValue(), 0.0) << "a fresh instance plays no hit";
    EXPECT_GT(fuzz.value("after-peak").getDoubleValue(), 0.0) << "after the damaged states the instance plays no hit";
}

namespace
{
// Private data in the framework's binary form (ValueTree::writeToStream), written piece by piece so that it
// can hold what the framework's writer never would.
struct PrivateData
{
    juce::MemoryOutputStream out;

    PrivateData& text(const char* s)
    {
        out.writeString(s);
        return *this;
    } // with its zero byte
    PrivateData& count(int n)
    {
        out.writeCompressedInt(n);
        return *this;
    }
    PrivateData& byte(int b)
    {
        out.writeByte((char) b);
        return *this;
    }
    // The tree's type and its number of properties, the first being "Bypass" = true.
    PrivateData& bypassedTree(int properties)
    {
        return text("JUCEPrivateData").count(properties).text("Bypass").count(1).byte(2);
    }
    juce::MemoryBlock bytes() const { return out.getMemoryBlock(); }
};

// A valid private-data tree written by the framework itself: bypass on, a property of every kind of value,
// arrays inside arrays and children nested a few deep.
juce::MemoryBlock everyKindOfValue()
{
    juce::ValueTree tree("JUCEPrivateData");
    tree.setProperty("Bypass", true, nullptr);
    tree.setProperty("Off", false, nullptr);
    tree.setProperty("Int", -123456, nullptr);
    tree.setProperty("Int64", (juce::int64) 1 << 40, nullptr);
    tree.setProperty("Double", 0.25, nullptr);
    tree.setProperty("String", "a few words", nullptr);
    tree.setProperty("Empty", juce::String(), nullptr);
    tree.setProperty("Void", juce::var(), nullptr);
    tree.setProperty("Undefined", juce::var::undefined(), nullptr);
    const juce::uint8 raw[] = { 0, 1, 2, 0xff };
    tree.setProperty("Binary", juce::var(juce::MemoryBlock(raw, sizeof raw)), nullptr);
    tree.setProperty("NoBytes", juce::var(juce::MemoryBlock()), nullptr);
    juce::var inner, outer;
    inner.append(1);
    inner.append("two");
    outer.append(inner);
    outer.append(juce::var(juce::Array<juce::var>()));
    outer.append(3.5);
    tree.setProperty("Array", outer, nullptr);
    juce::ValueTree parent = tree;
    for (int depth = 0; depth < 8; ++depth)
    {
        juce::ValueTree child("Child");
        child.setProperty("Depth", depth, nullptr);
        parent.appendChild(child, nullptr);
        parent.appendChild(juce::ValueTree("Leaf"), nullptr);
        parent = child;
    }
    juce::MemoryOutputStream out;
    tree.writeToStream(out);
    return out.getMemoryBlock();
}
}

// Damaged private data inside an intact trailer: a count or size read from the bytes must not make the
// host loop for minutes, allocate gigabytes or recurse off its stack while it opens the project. Private
// data whose counts and sizes do not fit its bytes, or which nests too deep, is ignored (bypass stays off,
// as in a fresh instance); valid private data of every kind still reads. ctest gives this test a short
// time limit, so a load that hangs fails it.
TEST(HostStatePrivateData, DamagedCountsAndSizesLoadQuicklyAsNoPrivateData)
{
    TestFolder temp;
    const juce::String bundle = builtBundle().getFullPathName();
    const juce::File saved = temp.file("bypassed.state");
    const HostRun save =
        HostRun::run({ "state", bundle, "--out", saved.getFullPathName(), "--set", bypassIndex + "=1" });
    ASSERT_EQ(save.exitCode, 0) << save.output;
    SavedState state(saved);
    ASSERT_NE(state.xml, nullptr);

    // [plug-in chunk] [int64 0] [private data, n bytes] [int64 n] "JUCEPrivateData"
    const size_t size = state.component.getSize();
    ASSERT_GE(size, trailerBytes);
    const auto* bytes = static_cast<const char*>(state.component.getData());
    ASSERT_EQ(std::memcmp(bytes + size - magicBytes, "JUCEPrivateData", magicBytes), 0);
    const juce::uint64 stored = juce::ByteOrder::littleEndianInt64(bytes + size - magicBytes - sizeof(juce::uint64));
    ASSERT_GT(stored, 0u);
    ASSERT_LE(stored, size - trailerBytes);
    const size_t pluginBytes = size - trailerBytes - (size_t) stored;
    ASSERT_EQ(juce::ByteOrder::littleEndianInt64(bytes + pluginBytes), 0u);
    const juce::MemoryBlock savedPrivate(bytes + pluginBytes + sizeof(juce::uint64), (size_t) stored);

    const auto withPrivateData = [&](const juce::MemoryBlock& privateData)
    {
        juce::MemoryOutputStream out;
        out.write(bytes, pluginBytes);
        out.writeInt64(0);
        out << privateData;
        out.writeInt64((juce::int64) privateData.getSize());
        out.write("JUCEPrivateData", magicBytes);
        return out.getMemoryBlock();
    };
    ASSERT_TRUE(withPrivateData(savedPrivate) == state.component);

    const HostRun freshParams = HostRun::run({ "params", bundle });
    ASSERT_EQ(freshParams.exitCode, 0) << freshParams.output;
    const juce::File freshWav = temp.file("fresh.wav");
    const HostRun fresh = renderHit(bundle, freshWav);
    ASSERT_EQ(fresh.exitCode, 0) << fresh.output;
    ASSERT_GT(fresh.value("peak").getDoubleValue(), 0.0)
        << "a fresh instance plays no hit: the renders below compare silence";

    constexpr int huge = 0x7fffffff;
    constexpr int deep = 100000;
    const juce::MemoryBlock valid = everyKindOfValue();
    PrivateData properties, children, array, binary, arrays, nested;
    properties.text("JUCEPrivateData").count(huge).text("Bypass").count(1).byte(2).count(0);
    children.bypassedTree(1).count(huge);
    array.bypassedTree(2).text("List").count(6).byte(7).count(huge).count(0);
    binary.bypassedTree(2).text("Blob").count(huge).byte(8).byte(1).byte(2).count(0);
    arrays.bypassedTree(2).text("Deep");
    for (int i = 0; i < deep; ++i)
        arrays.count(4).byte(7).count(1);
    arrays.count(0).count(0);
    nested.bypassedTree(1).count(1);
    for (int i = 0; i < deep; ++i)
        nested.text("c").count(0).count(1);
    nested.text("c").count(0).count(0);

    struct Case
    {
        const char* what;
        juce::MemoryBlock privateData;
        const char* bypass; // the bypass the instance ends with
    };
    const Case cases[] = {
        { "as the wrapper saved it", savedPrivate, "1" },
        { "every kind of value, written by the framework", valid, "1" },
        { "huge property count", properties.bytes(), "0" },
        { "huge child count", children.bytes(), "0" },
        { "huge array count", array.bytes(), "0" },
        { "huge binary size", binary.bytes(), "0" },
        { "cut one byte short", juce::MemoryBlock(valid.getData(), valid.getSize() - 1), "0" },
        { "arrays nested 100000 deep", arrays.bytes(), "0" },
        { "children nested 100000 deep", nested.bytes(), "0" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        const juce::File damaged = temp.file("damaged.state");
        ASSERT_TRUE(state.write(damaged, withPrivateData(c.privateData)));

        const HostRun params = HostRun::run({ "params", bundle, "--state", damaged.getFullPathName() });
        ASSERT_EQ(params.exitCode, 0) << params.output;
        const auto values = params.all("param"), freshValues = freshParams.all("param");
        ASSERT_EQ(values.size(), freshValues.size());
        EXPECT_EQ(values[(size_t) Rudo::parameterCount][valueColumn].toStdString(), c.bypass);
        // The plug-in's own chunk is intact and was saved at the defaults.
        for (int i = 0; i < Rudo::parameterCount; ++i)
            EXPECT_EQ(values[(size_t) i][valueColumn], freshValues[(size_t) i][valueColumn]) << values[(size_t) i][3];

        const juce::File wav = temp.file("damaged.wav");
        const HostRun render =
            renderHit(bundle, wav, { "--state", damaged.getFullPathName(), "--set", bypassIndex + "=0" });
        ASSERT_EQ(render.exitCode, 0) << render.output;
        EXPECT_EQ(render.value("nonfinite"), "0");
        EXPECT_TRUE(fileBytes(wav) == fileBytes(freshWav));
    }
}
