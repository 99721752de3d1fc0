// The attack clip pool: the insert limits, reuse of identical clips, a full pool, the clip record and WAV
// imports.
#include "core/AttackPool.h"
#include "core/ClipRecord.h"
#include "core/Rudo.h"
#include "support/PoolFixtures.h"
#include "support/TestWav.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

using namespace pools;

namespace
{
const float floatNaN = std::numeric_limits<float>::quiet_NaN();
const float inf = std::numeric_limits<float>::infinity();

// Lets a test show that a refused insert or read left nothing behind, and that a duplicate took no
// second slot.
int filledClipSlots(const AttackPool& pool)
{
    int n = 0;
    for (int s = 0; s < AttackPool::clipSlotCount; ++s)
        n += pool.filled(s) ? 1 : 0;
    return n;
}
}

// Each case starts from a valid clip, changes one thing and expects slot 1 or a refusal with 0.
// The pairs around a limit show that it is inclusive: 160000 frames pass and 160001 do not.
TEST(AttackPool, InsertLimits)
{
    struct Case
    {
        const char* what;
        int frames;
        double rate;
        std::function<void(AttackPool::Clip&)> change;
        bool accepted;
    };
    const auto none = [](AttackPool::Clip&) {};
    // Replaces one sample in the middle of the data, so a check of just the first or last sample
    // would miss it. With 16 frames there are 32 samples and index 16 changes.
    const auto sample = [](float v) { return [v](AttackPool::Clip& c) { c.samples[c.samples.size() / 2] = v; }; };
    // For zero or negative frame counts makeClip leaves the samples empty but stores the count as
    // given, so the pool sees the bad number itself. The accepted ranges are 1 to 160000 frames,
    // 1000 to 384000 Hz and sample values from -1024 to 1024.
    const Case cases[] = {
        { "one frame", 1, 48000.0, none, true },
        { "160000 frames", 160000, 48000.0, none, true },
        { "160001 frames", 160001, 48000.0, none, false },
        { "no frames", 0, 48000.0, none, false },
        { "negative frames", -1, 48000.0, none, false },
        { "INT_MIN frames", INT_MIN, 48000.0, none, false },
        { "rate 1000", 16, 1000.0, none, true },
        { "rate 384000", 16, 384000.0, none, true },
        { "rate 999.9", 16, 999.9, none, false },
        { "rate 384000.1", 16, 384000.1, none, false },
        { "rate NaN", 16, std::nan(""), none, false },
        { "rate infinite", 16, std::numeric_limits<double>::infinity(), none, false },
        { "one sample short", 16, 48000.0, [](AttackPool::Clip& c) { c.samples.pop_back(); }, false },
        { "one sample over", 16, 48000.0, [](AttackPool::Clip& c) { c.samples.push_back(0.0f); }, false },
        { "frames disagree with samples", 16, 48000.0, [](AttackPool::Clip& c) { c.frames = 15; }, false },
        { "sample 1024", 16, 48000.0, sample(1024.0f), true },
        { "sample -1024", 16, 48000.0, sample(-1024.0f), true },
        { "sample 1024.5", 16, 48000.0, sample(1024.5f), false },
        { "sample -1024.5", 16, 48000.0, sample(-1024.5f), false },
        { "sample NaN", 16, 48000.0, sample(floatNaN), false },
        { "sample infinite", 16, 48000.0, sample(-inf), false },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        // A fresh pool for each case makes slot 1 the expected answer to an accepted clip.
        AttackPool pool;
        auto clip = makeClip(c.frames, 7, c.rate);
        c.change(*clip);
        // The copy is taken before the move, because insert receives ownership of the clip and the
        // pointer can no longer be used for the comparison.
        const AttackPool::Clip expected = *clip;
        const int slot = pool.insert(std::move(clip));
        EXPECT_EQ(slot, c.accepted ? 1 : 0);
        EXPECT_EQ(filledClipSlots(pool), c.accepted ? 1 : 0);
        if (c.accepted)
            EXPECT_TRUE(pool.clip(1)->identical(expected));
    }

    AttackPool pool;
    // A null clip is refused like an invalid one, with 0 and no slot taken.
    EXPECT_EQ(pool.insert(nullptr), 0);
    EXPECT_EQ(filledClipSlots(pool), 0);
}

// Two clips share a slot when name, frame count, rate and samples agree; a difference in one of
// them takes the next free slot.
TEST(AttackPool, IdenticalClipsShareASlot)
{
    AttackPool pool;
    ASSERT_EQ(pool.insert(makeClip(100, 1)), 1);
    // The address is kept to show that a duplicate insert does not replace the stored object,
    // which other code may be pointing at.
    const AttackPool::Clip* first = pool.clip(1);

    EXPECT_EQ(pool.insert(makeClip(100, 1)), 1);
    EXPECT_EQ(pool.clip(1), first) << "the stored clip is kept, the new copy dropped";
    EXPECT_FALSE(pool.filled(2));

    EXPECT_EQ(pool.insert(makeClip(100, 1, 48000.0, "other.wav")), 2) << "a different name is another clip";
    EXPECT_EQ(pool.insert(makeClip(100, 1, 44100.0)), 3) << "a different rate is another clip";
    auto changed = makeClip(100, 1);
    changed->samples.back() += 0.001f;
    EXPECT_EQ(pool.insert(std::move(changed)), 4) << "one different sample is another clip";
    EXPECT_EQ(pool.insert(makeClip(101, 1)), 5);

    // The match is an older clip in slot 3, not the newest in slot 5, so the search has to go
    // through the stored clips.
    EXPECT_EQ(pool.insert(makeClip(100, 1, 44100.0)), 3);
    EXPECT_EQ(filledClipSlots(pool), 5);
    // Slots count from 1 to 256. Zero is the answer for a refused clip, and it gives null here
    // like the numbers on both sides of the range.
    EXPECT_EQ(pool.clip(0), nullptr);
    EXPECT_EQ(pool.clip(-1), nullptr);
    EXPECT_EQ(pool.clip(257), nullptr);
}

// Seeds 1 to 256 give different samples, so each clip takes a slot of its own until the pool is
// full.
TEST(AttackPool, FullPoolAnswersZero)
{
    AttackPool pool;
    for (int i = 1; i <= 256; ++i)
        ASSERT_EQ(pool.insert(makeClip(8, static_cast<uint32_t>(i))), i);

    EXPECT_EQ(pool.insert(makeClip(8, 999)), 0);
    // Looking for an identical clip must not depend on a free slot. If the full pool were refused
    // first, both of these inserts would answer 0.
    EXPECT_EQ(pool.insert(makeClip(8, 256)), 256) << "a stored clip is still found in a full pool";
    EXPECT_EQ(pool.insert(makeClip(8, 1)), 1);
    EXPECT_EQ(filledClipSlots(pool), 256);
}

// The pools are compared by address, so clips imported into one processor cannot appear in
// another. The clip slots and the first phase model slot start empty.
TEST(AttackPool, EveryProcessorStartsWithItsOwnEmptyPool)
{
    Rudo a(nullptr, false, false);
    Rudo b(nullptr, true, false);
    ASSERT_NE(a.attackPool, nullptr);
    ASSERT_NE(b.attackPool, nullptr);
    EXPECT_NE(a.attackPool, b.attackPool);
    EXPECT_EQ(filledClipSlots(*a.attackPool), 0);
    EXPECT_FALSE(a.attackPool->phasePool.filled(1));
}

// Pins the byte layout, so a change that would make existing records unreadable fails here even
// when writer and reader still agree with each other.
TEST(ClipRecord, Layout)
{
    auto clip = makeClip(2, 3, 44100.0, "ab");
    const Bytes bytes = clipRecord(*clip);
    // Magic, rate, frame count, name with its zero byte, then two frames of two floats: 4 + 8 + 4
    // + 3 + 16 = 35 bytes.
    ASSERT_EQ(bytes.size(), 4u + 8u + 4u + 3u + 16u);
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), "WAVO");
    double rate = 0;
    std::memcpy(&rate, bytes.data() + 4, 8);
    EXPECT_EQ(rate, 44100.0);
    // The low byte of the little-endian frame count, which starts at 12, after the magic and the
    // rate.
    EXPECT_EQ(bytes[12], 2);
    // The explicit length of 3 keeps the zero byte in the expected string; built from the literal
    // alone it would end after "ab".
    EXPECT_EQ(std::string(bytes.begin() + 16, bytes.begin() + 19), std::string("ab\0", 3));
    float first = 0;
    // The samples start at 16 + 3 = 19, which is not aligned for a float, so the bytes are copied
    // out instead of being read through a cast pointer.
    std::memcpy(&first, bytes.data() + 19, 4);
    EXPECT_EQ(first, clip->samples[0]);
}

// Covers the empty name, a plain one and one with multi-byte characters, each with the smallest,
// an ordinary and the largest allowed frame count.
TEST(ClipRecord, RoundTrips)
{
    const juce::String names[] = { "", "kick.wav", juce::String::fromUTF8("Bassdrum \xc3\xa4 \xe2\x86\x92 final.wav") };
    for (const auto& name : names)
    {
        SCOPED_TRACE(name);
        for (const int frames : { 1, 333, 160000 })
        {
            auto clip = makeClip(frames, static_cast<uint32_t>(frames), 96000.0, name);
            const AttackPool::Clip original = *clip;
            const Bytes bytes = clipRecord(original);

            AttackPool pool;
            ASSERT_EQ(readClip(pool, bytes), 1);
            EXPECT_TRUE(pool.clip(1)->identical(original));
            EXPECT_EQ(pool.clip(1)->frames, frames);
            EXPECT_EQ(readClip(pool, bytes), 1) << "reading the same record again reuses its slot";
            // Writing the stored clip again must give the same bytes, so repeated saving and
            // loading does not change a record.
            EXPECT_EQ(clipRecord(*pool.clip(1)), bytes);
        }
    }
}

// Each case damages one part of a good record, which must then answer 0 and leave the pool empty.
TEST(ClipRecord, RefusedRecords)
{
    const Bytes good = clipRecord(*makeClip(10, 5, 48000.0, "kick.wav"));
    // The name "kick.wav" takes 8 bytes and its zero byte one more, so the samples start at 25.
    // Ten stereo frames add 80 bytes, for 105 in total.
    const size_t rateAt = 4, framesAt = 12, nameAt = 16, samplesAt = nameAt + 9;

    struct Case
    {
        const char* what;
        std::function<void(Bytes&)> change;
    };
    // A frame count of 9 leaves 8 bytes over and 11 needs 8 more than there are, so the count has
    // to match the data exactly. The patch at samplesAt + 76 hits the last of the 20 samples, and
    // nameAt + 8 is the name's zero byte.
    const Case cases[] = {
        { "a trailing byte", [](Bytes& b) { b.push_back(0); } },
        { "one byte short", [](Bytes& b) { b.pop_back(); } },
        { "wrong magic", [](Bytes& b) { b[0] = 'X'; } },
        { "magic in the other byte order", [](Bytes& b) { std::reverse(b.begin(), b.begin() + 4); } },
        { "frames 0", [=](Bytes& b) { patch<int32_t>(b, framesAt, 0); } },
        { "frames -1", [=](Bytes& b) { patch<int32_t>(b, framesAt, -1); } },
        { "frames INT_MIN", [=](Bytes& b) { patch<int32_t>(b, framesAt, INT_MIN); } },
        { "frames 160001", [=](Bytes& b) { patch<int32_t>(b, framesAt, 160001); } },
        { "frames one too few", [=](Bytes& b) { patch<int32_t>(b, framesAt, 9); } },
        { "frames one too many", [=](Bytes& b) { patch<int32_t>(b, framesAt, 11); } },
        { "rate NaN", [=](Bytes& b) { patch<double>(b, rateAt, std::nan("")); } },
        { "rate 999.9", [=](Bytes& b) { patch<double>(b, rateAt, 999.9); } },
        { "rate 384000.1", [=](Bytes& b) { patch<double>(b, rateAt, 384000.1); } },
        { "name without its zero byte", [=](Bytes& b) { b[nameAt + 8] = 'x'; } },
        { "sample NaN", [=](Bytes& b) { patch<float>(b, samplesAt + 12, floatNaN); } },
        { "sample infinite", [=](Bytes& b) { patch<float>(b, samplesAt, inf); } },
        { "sample 1024.5", [=](Bytes& b) { patch<float>(b, samplesAt + 76, 1024.5f); } },
        { "empty", [](Bytes& b) { b.clear(); } },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        Bytes bytes = good;
        c.change(bytes);
        AttackPool pool;
        EXPECT_EQ(readClip(pool, bytes), 0);
        EXPECT_EQ(filledClipSlots(pool), 0);
    }

    // Every cut of a record is refused.
    AttackPool pool;
    // The same pool takes the cuts from 0 to 104 bytes, so the whole record landing in slot 1
    // afterwards also shows that no cut used up a slot.
    for (size_t n = 0; n < good.size(); ++n)
        ASSERT_EQ(readClip(pool, Bytes(good.begin(), good.begin() + static_cast<long>(n))), 0) << n;
    EXPECT_EQ(readClip(pool, good), 1);
}

TEST(ClipRecord, NamesMustBeWellFormedUtf8)
{
    // A name that is not UTF-8 cannot be decoded and written back to the same bytes: the record is refused
    // rather than stored as a clip whose next save would not read.
    const auto recordNamed = [](const std::string& raw)
    {
        // The one-letter name sits at byte 16 with its zero byte behind it. Swapping just that
        // letter for the raw bytes keeps the terminator and the samples intact, so the name is the
        // one thing that can cause a refusal.
        Bytes b = clipRecord(*makeClip(2, 4, 48000.0, "x"));
        const size_t nameAt = 16;
        b.erase(b.begin() + nameAt, b.begin() + nameAt + 1);
        b.insert(b.begin() + nameAt, raw.begin(), raw.end());
        return b;
    };
    struct Case
    {
        const char* what;
        std::string raw;
        bool accepted;
    };
    // The refused forms break different UTF-8 rules. The overlong slash spends two bytes on
    // U+002F, the surrogate encodes U+D800, and the value above the limit is U+110000. In the cut
    // sequence the terminator stands where the third byte of a character belongs.
    const Case cases[] = {
        { "plain", "kick", true },
        { "two-byte", "\xc3\xa4", true },
        { "three-byte", "\xe2\x86\x92", true },
        { "four-byte", "\xf0\x9f\xa5\x81", true },
        { "a lone continuation byte", "a\x80", false },
        { "an invalid byte", "\xff", false },
        { "an overlong slash", "\xc0\xaf", false },
        { "an overlong three-byte form", "\xe0\x80\xaf", false },
        { "a surrogate", "\xed\xa0\x80", false },
        { "above U+10FFFF", "\xf4\x90\x80\x80", false },
        { "a sequence cut by the zero byte", "ab\xe2\x86", false },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        AttackPool pool;
        const int slot = readClip(pool, recordNamed(c.raw));
        EXPECT_EQ(slot, c.accepted ? 1 : 0);
        if (slot > 0)
        {
            // Compared as raw bytes, so a reader that quietly replaced or normalised characters
            // would fail.
            EXPECT_EQ(pool.clip(slot)->name.toStdString(), c.raw);
            EXPECT_EQ(clipRecord(*pool.clip(slot)), recordNamed(c.raw));
        }
    }
}

TEST(ClipRecord, NameAllowance)
{
    // The name with its zero byte may take 1,024 bytes, not one more.
    for (const int length : { 1022, 1023, 1024, 4000 })
    {
        SCOPED_TRACE(length);
        AttackPool pool;
        // The record is written straight from the clip, not from a pool, because insert would
        // shorten the name before it could exceed the limit. A name of 1023 bytes needs 1024 with
        // its zero byte and passes; one of 1024 needs 1025 and does not.
        const Bytes bytes = clipRecord(*makeClip(3, 1, 48000.0, juce::String::repeatedString("n", length)));
        EXPECT_EQ(readClip(pool, bytes), length < 1024 ? 1 : 0);
    }

    // A name of multi-byte characters counts in bytes.
    AttackPool pool;
    const juce::String wide = juce::String::repeatedString(juce::String::fromUTF8("\xe2\x86\x92"), 342); // 1026 bytes
    EXPECT_EQ(readClip(pool, clipRecord(*makeClip(3, 1, 48000.0, wide))), 0);
    // With the zero byte these 341 characters fill the 1024 bytes exactly.
    const juce::String fits = juce::String::repeatedString(juce::String::fromUTF8("\xe2\x86\x92"), 341); // 1023 bytes
    EXPECT_EQ(readClip(pool, clipRecord(*makeClip(3, 1, 48000.0, fits))), 1);
    EXPECT_EQ(pool.clip(1)->name, fits);
}

namespace
{
// Takes the length explicitly and passes the bytes on as they are, so that tests can build names
// that are not valid UTF-8.
juce::String fromRaw(const std::string& raw)
{
    return juce::String::fromUTF8(raw.data(), static_cast<int>(raw.size()));
}

std::string repeated(const std::string& s, int n)
{
    std::string r;
    for (int i = 0; i < n; ++i)
        r += s;
    return r;
}
}

// Names reach the pool as bytes (file names on this system): the pool keeps only names its record holds,
// each byte that starts no UTF-8 character replaced by U+FFFD and a name over 1,023 bytes cut before the
// character it would split, so every stored clip is written and read back as itself.
TEST(AttackPool, InsertedNamesAreOnesTheRecordHolds)
{
    const std::string fffd = "\xef\xbf\xbd", arrow = "\xe2\x86\x92";
    struct Case
    {
        const char* what;
        std::string raw;
        std::string stored;
    };
    // Replacement comes before the cut, because one bad byte grows to three. "ab" and 400 bad
    // bytes are 402 bytes raw but 1202 after replacement, and keep 2 + 340 x 3 = 1022. With "a"
    // before 341 arrows the total is 1024, so the last arrow goes whole and 1021 bytes remain.
    const Case cases[] = {
        { "well formed", "Bassdrum \xc3\xa4 \xf0\x9f\xa5\x81.wav", "Bassdrum \xc3\xa4 \xf0\x9f\xa5\x81.wav" },
        { "Latin-1", "Caf\xe9 kick.wav", "Caf" + fffd + " kick.wav" },
        { "a lone continuation byte",
          "a\x80"
          "b",
          "a" + fffd + "b" },
        { "an invalid byte", "\xff", fffd },
        { "an overlong slash", "\xc0\xaf", fffd + fffd },
        { "a surrogate", "\xed\xa0\x80", fffd + fffd + fffd },
        { "above U+10FFFF", "\xf4\x90\x80\x80", fffd + fffd + fffd + fffd },
        { "a sequence cut at the end", "ab\xe2\x86", "ab" + fffd + fffd },
        { "1,023 bytes", repeated("n", 1023), repeated("n", 1023) },
        { "1,024 bytes", repeated("n", 1024), repeated("n", 1023) },
        { "2,000 bytes", repeated("n", 2000), repeated("n", 1023) },
        { "341 three-byte characters", repeated(arrow, 341), repeated(arrow, 341) },
        { "342 three-byte characters", repeated(arrow, 342), repeated(arrow, 341) },
        { "a character across the limit", "a" + repeated(arrow, 341), "a" + repeated(arrow, 340) },
        { "replacements across the limit", "ab" + repeated("\xe9", 400), "ab" + repeated(fffd, 340) },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        AttackPool pool;
        ASSERT_EQ(pool.insert(makeClip(3, 2, 48000.0, fromRaw(c.raw))), 1);
        const AttackPool::Clip& stored = *pool.clip(1);
        EXPECT_EQ(std::string(stored.name.toRawUTF8()), c.stored);

        // Reads the record into a second pool, so the result cannot come from finding the clip
        // already stored in the first.
        AttackPool reloaded;
        ASSERT_EQ(readClip(reloaded, clipRecord(stored)), 1);
        EXPECT_TRUE(reloaded.clip(1)->identical(stored));
        // The name must be repaired before the search for an identical clip. Comparing the raw
        // name with the stored one would miss the match and fill another slot.
        EXPECT_EQ(pool.insert(makeClip(3, 2, 48000.0, fromRaw(c.raw))), 1) << "the same clip again";
    }
}

namespace
{
// Gives each test a temporary folder for the files it imports, removed with its contents
// afterwards.
class ImportFile : public ::testing::Test
{
protected:
    juce::TemporaryFile folder;

    // TemporaryFile just picks an unused path, so the folder has to be created there before a test
    // writes into it.
    void SetUp() override { ASSERT_TRUE(folder.getFile().createDirectory()); }
    void TearDown() override { folder.getFile().deleteRecursively(); }

    // Writes a WAV whose channel c holds the value (c + 1) * 0.01 + i * 1e-5 at sample i (a fraction
    // of full scale that 24-bit and float files hold well enough to tell channels and positions apart).
    juce::File write(const juce::String& name, double rate, int channels, int frames, int bits = 32, float spike = 0.0f)
    {
        const juce::File file = folder.getFile().getChildFile(name);
        juce::AudioBuffer<float> buffer(channels, frames);
        // The ramp starts again after 1000 samples, so the first channel stays between 0.01 and
        // 0.01999 and cannot be mistaken for the second, which starts at 0.02.
        for (int c = 0; c < channels; ++c)
            for (int i = 0; i < frames; ++i)
                buffer.setSample(c, i, static_cast<float>(c + 1) * 0.01f + static_cast<float>(i % 1000) * 1e-5f);
        // The spike replaces the very first sample, which an empty buffer does not have.
        if (spike != 0.0f && frames > 0)
            buffer.setSample(0, 0, spike);

        return writeWav(file, buffer, rate, bits);
    }
};
}

// The expected length is the smaller of the file's frames and int(rate x 0.411) + 3. The fraction
// is dropped before the 3 is added: 22050 Hz gives 9062.55, then 9062, then 9065.
TEST_F(ImportFile, KeepsTheOpening411Milliseconds)
{
    struct Case
    {
        double rate;
        int channels;
        int fileFrames;
        int expected;
    };
    // At 384000 Hz the opening takes 157827 frames, still under the pool's limit of 160000, so
    // length alone does not refuse a file within the allowed rates. The last three rows step
    // across the cut at 48000 Hz.
    const Case cases[] = {
        { 48000.0, 1, 96000, 19731 },    // 2 s mono: int(48000 x 0.411) + 3
        { 44100.0, 2, 44100, 18128 },    // 18125.1 -> 18125
        { 22050.0, 2, 30000, 9065 },     // 9062.55 -> 9062
        { 11025.0, 1, 11025, 4534 },     // 4531.275 -> 4531
        { 37800.0, 2, 40000, 15538 },    // 15535.8 -> 15535
        { 1000.0, 2, 1000, 414 },        // the lowest rate
        { 384000.0, 2, 200000, 157827 }, // the highest rate
        { 48000.0, 2, 100, 100 },        // shorter than the opening: the whole file
        { 48000.0, 1, 19730, 19730 },    { 48000.0, 1, 19731, 19731 }, { 48000.0, 1, 19732, 19731 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(juce::String(c.rate) + " Hz, " + juce::String(c.channels) + " channels, "
                     + juce::String(c.fileFrames) + " frames");
        AttackPool pool;
        const juce::File file = write("take.wav", c.rate, c.channels, c.fileFrames);
        const int slot = pool.importFile(file);
        ASSERT_EQ(slot, 1);
        const AttackPool::Clip& clip = *pool.clip(slot);
        EXPECT_EQ(clip.frames, c.expected);
        EXPECT_EQ(clip.rate, c.rate);
        EXPECT_EQ(clip.name, "take.wav");
        ASSERT_EQ(clip.samples.size(), 2 * static_cast<size_t>(c.expected));

        // The first two frames show the channel order and the step between frames; the middle and
        // last ones show that the data runs to the end of the clip.
        for (const int i : { 0, 1, c.expected / 2, c.expected - 1 })
        {
            const float left = 0.01f + static_cast<float>(i % 1000) * 1e-5f;
            // A mono file fills both sides with its one channel. The values can be compared
            // exactly because the file holds 32-bit floats.
            const float right = c.channels == 1 ? left : 0.02f + static_cast<float>(i % 1000) * 1e-5f;
            EXPECT_EQ(clip.samples[2 * static_cast<size_t>(i)], left) << i;
            EXPECT_EQ(clip.samples[2 * static_cast<size_t>(i) + 1], right) << i;
        }
        // The next case writes to the same name, so a file left behind could be imported in its
        // place.
        EXPECT_TRUE(file.deleteFile());
    }
}

TEST_F(ImportFile, ChannelsFormatsAndNames)
{
    AttackPool pool;

    // A 16-bit file is converted to floats; three channels give their first two.
    const int fixed = pool.importFile(write("fixed.wav", 48000.0, 2, 500, 16));
    ASSERT_GT(fixed, 0);
    // The tolerance is one step of a 16-bit sample.
    EXPECT_NEAR(pool.clip(fixed)->samples[0], 0.01f, 1.0f / 32768.0f);
    EXPECT_NEAR(pool.clip(fixed)->samples[1], 0.02f, 1.0f / 32768.0f);

    const int three = pool.importFile(write("three.wav", 48000.0, 3, 500));
    ASSERT_GT(three, 0);
    EXPECT_EQ(pool.clip(three)->samples[0], 0.01f);
    EXPECT_EQ(pool.clip(three)->samples[1], 0.02f);

    // The name keeps its extension and is cut to 128 characters.
    const juce::String longName = juce::String::repeatedString("k", 140) + ".wav";
    const int named = pool.importFile(write(longName, 48000.0, 1, 50));
    ASSERT_GT(named, 0);
    // The file name has 144 characters and its extension starts after the 140th, so the cut at 128
    // removes it here.
    EXPECT_EQ(pool.clip(named)->name, juce::String::repeatedString("k", 128));

    // The same file imported again answers the same slot.
    EXPECT_EQ(pool.importFile(folder.getFile().getChildFile("three.wav")), three);
    // The repeated import found its clip, so four imports fill three slots.
    EXPECT_EQ(filledClipSlots(pool), 3);
}

// A file name in another encoding than UTF-8 (Latin-1 here) names the clip with U+FFFD in place of the
// bytes that are not UTF-8, and the clip's record reads back.
TEST_F(ImportFile, NamesThatAreNotUtf8)
{
    AttackPool pool;
    // The raw byte 0xE9 is a whole character in Latin-1, but in UTF-8 it opens a three-byte
    // sequence that the following space breaks off.
    const int slot = pool.importFile(write(fromRaw("Caf\xe9 kick.wav"), 48000.0, 2, 300));
    ASSERT_EQ(slot, 1);
    EXPECT_EQ(std::string(pool.clip(slot)->name.toRawUTF8()), "Caf\xef\xbf\xbd kick.wav");
    AttackPool reloaded;
    ASSERT_EQ(readClip(reloaded, clipRecord(*pool.clip(slot))), 1);
    EXPECT_TRUE(reloaded.clip(1)->identical(*pool.clip(slot)));

    // Cut to 128 characters after the bytes are replaced, not inside a replacement.
    const int cut = pool.importFile(write(fromRaw(repeated("\xe9", 140) + ".wav"), 48000.0, 1, 50));
    ASSERT_EQ(cut, 2);
    // The limit counts characters: 128 replacements take 384 bytes, well within what a record's
    // name may use.
    EXPECT_EQ(std::string(pool.clip(cut)->name.toRawUTF8()), repeated("\xef\xbf\xbd", 128));
}

// A file that exists but cannot be opened for reading answers 0 like a missing one. Without read
// permission for this user, or, where the user reads every file (root), a file the system keeps
// write-only for everyone.
TEST_F(ImportFile, UnreadableFileAnswersZero)
{
    juce::File unreadable = write("locked.wav", 48000.0, 2, 300);
    // Removing the permissions does not hinder the clean-up, since deleting a file depends on the
    // rights of its folder.
    ASSERT_EQ(chmod(unreadable.getFullPathName().toRawUTF8(), 0), 0);
    if (access(unreadable.getFullPathName().toRawUTF8(), R_OK) == 0)
    {
        unreadable = juce::File();
        // A candidate has to exist and refuse reading; a path that is absent would test the
        // missing-file case instead.
        for (const char* path : { "/proc/sys/vm/compact_memory", "/proc/sys/vm/drop_caches" })
            if (juce::File(path).existsAsFile() && access(path, R_OK) != 0)
            {
                unreadable = juce::File(path);
                break;
            }
        // An empty File answers 0 as well, so going on without a suitable file would pass without
        // testing anything.
        if (unreadable == juce::File())
            GTEST_SKIP() << "this user can read every file here";
    }
    AttackPool pool;
    EXPECT_EQ(pool.importFile(unreadable), 0) << unreadable.getFullPathName();
    EXPECT_EQ(filledClipSlots(pool), 0);
}

// One pool takes the whole series, and the count at the end shows that none of the refused files
// left a clip behind.
TEST_F(ImportFile, UnusableFilesAnswerZero)
{
    AttackPool pool;
    EXPECT_EQ(pool.importFile(folder.getFile().getChildFile("missing.wav")), 0);
    EXPECT_EQ(pool.importFile(folder.getFile()), 0) << "a folder";
    EXPECT_EQ(pool.importFile(juce::File()), 0);

    const juce::File text = folder.getFile().getChildFile("notes.wav");
    // The text opens with the RIFF tag, so a check of the first four bytes alone would accept it.
    ASSERT_TRUE(text.replaceWithText("RIFF but not a wave file at all"));
    EXPECT_EQ(pool.importFile(text), 0);

    const juce::File truncated = folder.getFile().getChildFile("cut.wav");
    {
        const juce::File whole = write("whole.wav", 48000.0, 2, 1000);
        juce::MemoryBlock bytes;
        ASSERT_TRUE(whole.loadFileAsData(bytes));
        ASSERT_TRUE(truncated.replaceWithData(bytes.getData(), 30)); // inside the format chunk
    }
    EXPECT_EQ(pool.importFile(truncated), 0);

    EXPECT_EQ(pool.importFile(write("empty.wav", 48000.0, 2, 0)), 0);
    // The two rates lie 1 Hz outside the accepted range, and both files are long enough that the
    // rate is the reason for the refusal.
    EXPECT_EQ(pool.importFile(write("slow.wav", 999.0, 1, 2000)), 0);
    EXPECT_EQ(pool.importFile(write("fast.wav", 384001.0, 1, 2000)), 0);
    // The file is written as 32-bit float because integer samples cannot hold a value as large as
    // 2000.
    EXPECT_EQ(pool.importFile(write("loud.wav", 48000.0, 1, 200, 32, 2000.0f)), 0) << "a sample above 1,024";
    EXPECT_EQ(filledClipSlots(pool), 0);
}
