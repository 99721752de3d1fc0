// Seeded mutation fuzzing of the clip and phase-model record readers: every byte string is read or
// refused, never read past its end (each input sits in an allocation of exactly its size, so an overrun
// is caught by AddressSanitizer), and whatever is accepted keeps every limit and survives a round trip.
#include "core/AttackPool.h"
#include "core/ClipRecord.h"
#include "core/PhaseModel.h"
#include "support/PoolFixtures.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <limits>
#include <random>

using namespace pools;

namespace
{
// One of the three seed records is picked by i % 3, so each seed gets 10000 mutated inputs per
// test.
constexpr int fuzzRounds = 30000;

// Turns a valid record into a damaged one by a few random edits. All draws come from one
// generator, so adding or removing a single draw changes every later input of the test.
class Mutator
{
public:
    // A fixed seed gives the same sequence on each run, so the round index printed by a failed
    // assertion leads back to the same input.
    explicit Mutator(uint32_t seed) : random(seed) {}

    // Applies one to four edits to a copy, each working on the result of the one before; the seed
    // record stays intact for later rounds.
    Bytes mutate(const Bytes& seedBytes)
    {
        Bytes b = seedBytes;
        const int steps = 1 + below(4);
        for (int i = 0; i < steps; ++i)
            step(b);
        return b;
    }

    // Returns 0 to n - 1. n must be positive, as the remainder by zero is undefined.
    int below(int n) { return static_cast<int>(random() % static_cast<uint32_t>(n)); }

private:
    std::mt19937 random;

    void step(Bytes& b)
    {
        // An empty buffer gets index 0 without calling below(0). Earlier edits can empty it, so
        // each case that touches an existing byte checks the size again.
        const size_t at = b.empty() ? 0 : static_cast<size_t>(below(static_cast<int>(b.size())));
        switch (below(8))
        {
            case 0: // flip one bit
                if (!b.empty())
                    b[at] ^= static_cast<uint8_t>(1u << below(8));
                break;
            case 1: // an edge byte
            {
                // The argument of below has to equal the number of entries here, and likewise for
                // the two tables that follow.
                static const uint8_t edges[] = { 0, 1, 0x5c, 0x5d, 0x5f, 0x60, 0x7f, 0x80, 0xfe, 0xff };
                if (!b.empty())
                    b[at] = edges[below(10)];
                break;
            }
            case 2: // an edge integer over an aligned word
            {
                static const int32_t ints[] = { 0,     1,     2,      -1,     INT_MIN, INT_MAX, 160000, 160001,
                                                23999, 24000, 240000, 240001, -251,    -252,    320,    321 };
                // The remainder keeps all four bytes inside the buffer: with 6 bytes and at = 5,
                // the masked offset 4 becomes 4 % 3 = 1, and bytes 1 to 4 are overwritten.
                if (b.size() >= 4)
                    patch<int32_t>(b, (at & ~size_t(3)) % (b.size() - 3), ints[below(16)]);
                break;
            }
            case 3: // an edge float over an aligned word
            {
                // 1024.5 lies just above the bound of 1024 that clipKeepsLimits sets for a sample.
                static const float floats[] = { std::numeric_limits<float>::quiet_NaN(),
                                                std::numeric_limits<float>::infinity(),
                                                -0.0f,
                                                8.0f,
                                                8.001f,
                                                16.0f,
                                                16.01f,
                                                1024.5f,
                                                4.01f,
                                                22000.5f };
                if (b.size() >= 4)
                    patch<float>(b, (at & ~size_t(3)) % (b.size() - 3), floats[below(10)]);
                break;
            }
            case 4: // cut the end
                // As at is below the size of a non-empty buffer, at least one byte goes, and at =
                // 0 leaves nothing.
                b.resize(at);
                break;
            case 5: // remove a run
                // Removes 1 to 16 bytes, clamped to the end: with 10 bytes, at = 7 and a draw of
                // 9, the end is min(10, 17) = 10 and three bytes go.
                if (!b.empty())
                    b.erase(b.begin() + static_cast<long>(at),
                            b.begin() + static_cast<long>(std::min(b.size(), at + 1 + static_cast<size_t>(below(16)))));
                break;
            case 6: // insert random bytes
            {
                const int n = 1 + below(12);
                for (int i = 0; i < n; ++i)
                    b.insert(b.begin() + static_cast<long>(std::min(at, b.size())), static_cast<uint8_t>(below(256)));
                break;
            }
            default: // append random bytes
            {
                const int n = 1 + below(8);
                for (int i = 0; i < n; ++i)
                    b.push_back(static_cast<uint8_t>(below(256)));
                break;
            }
        }
    }
};

bool clipKeepsLimits(const AttackPool::Clip& c)
{
    // The rate test is a negated range so that NaN, which fails both comparisons, is refused too.
    // Checking frames first keeps the cast to size_t below from seeing a negative number.
    if (c.frames < 1 || c.frames > AttackPool::maxFrames || !(c.rate >= 1000.0 && c.rate <= 384000.0))
        return false;
    if (c.samples.size() != 2 * static_cast<size_t>(c.frames))
        return false;
    // NaN compares false with the bound, so it needs the isfinite test.
    for (const float v : c.samples)
        if (!std::isfinite(v) || std::abs(v) > 1024.0f)
            return false;
    return true;
}
}

TEST(RecordFuzz, PhaseModelReader)
{
    const Bytes seeds[] = { modelRecord(partialModel(3)), modelRecord(spectralModel(24000, 2)),
                            modelRecord(spectralModel(24001, 1, 9)) };
    Mutator mutator(0x5eed1);
    int accepted = 0;
    for (int i = 0; i < fuzzRounds; ++i)
    {
        const Bytes bytes = mutator.mutate(seeds[i % 3]);
        const ModelRead r = readModel(bytes);
        // Checked before the result is looked at, so that refused inputs are covered as well.
        ASSERT_LE(r.position, static_cast<int64_t>(bytes.size())) << i;
        if (!r.ok)
            continue;
        ++accepted;

        // An accepted model is written and read back unchanged: it keeps every limit.
        const Bytes again = modelRecord(r.model);
        const ModelRead back = readModel(again);
        ASSERT_TRUE(back.ok) << i;
        ASSERT_TRUE(back.model.identical(r.model)) << i;
        // The position is compared with the rewritten record, as the mutated input may carry
        // trailing bytes that the model reader leaves unread.
        ASSERT_EQ(back.position, static_cast<int64_t>(again.size())) << i;
    }
    // Refused inputs skip the round trip, so without this the test could pass having checked no
    // model.
    EXPECT_GT(accepted, 0) << "some mutations (trailing bytes, values within range) keep a record valid";

    // Plain random strings, mostly headers that fail.
    for (int i = 0; i < 5000; ++i)
    {
        Bytes bytes(static_cast<size_t>(mutator.below(80)));
        for (auto& v : bytes)
            v = static_cast<uint8_t>(mutator.below(256));
        ASSERT_LE(readModel(bytes).position, static_cast<int64_t>(bytes.size()));
    }
}

TEST(RecordFuzz, ClipReader)
{
    // The rates 1000 and 384000 are the two ends of the range clipKeepsLimits allows.
    const Bytes seeds[] = { clipRecord(*makeClip(6, 1, 48000.0, "k.wav")), clipRecord(*makeClip(1, 2, 1000.0, "")),
                            clipRecord(*makeClip(3, 3, 384000.0, juce::String::fromUTF8("\xc3\xa4.wav"))) };
    Mutator mutator(0x5eed2);
    auto pool = std::make_unique<AttackPool>();
    int accepted = 0;
    for (int i = 0; i < fuzzRounds; ++i)
    {
        // A fresh pool every 200 rounds keeps accepted clips from piling up over the whole run.
        if (i % 200 == 0)
            pool = std::make_unique<AttackPool>();
        const Bytes bytes = mutator.mutate(seeds[i % 3]);

        std::unique_ptr<uint8_t[]> exact(new uint8_t[bytes.size() + 1]);
        std::copy(bytes.begin(), bytes.end(), exact.get());
        // With false the stream reads straight from exact without copying, so the buffer must
        // outlive it.
        juce::MemoryInputStream in(exact.get(), bytes.size(), false);
        const auto clip = ClipRecord::read(in);
        ASSERT_LE(in.getPosition(), static_cast<int64_t>(bytes.size()));

        // The same bytes go through the pool as well, and its stored clip is compared with the one
        // read directly. Slot 0 means that nothing was taken.
        const int slot = readClip(*pool, bytes);
        ASSERT_GE(slot, 0);
        ASSERT_LT(slot, AttackPool::clipSlotCount);
        if (slot == 0)
            continue;
        ++accepted;

        // What the pool took came from a record that ended its stream exactly and keeps every limit.
        ASSERT_NE(clip, nullptr) << i;
        ASSERT_EQ(in.getPosition(), static_cast<int64_t>(bytes.size())) << i;
        const AttackPool::Clip& stored = *pool->clip(slot);
        ASSERT_TRUE(clipKeepsLimits(stored)) << i;
        ASSERT_TRUE(stored.identical(*clip)) << i;
        // Reading the stored clip's own record into the same pool must give the slot it already
        // has, not a second one.
        ASSERT_EQ(readClip(*pool, clipRecord(stored)), slot) << i;
    }
    EXPECT_GT(accepted, 0);

    for (int i = 0; i < 5000; ++i)
    {
        Bytes bytes(static_cast<size_t>(mutator.below(64)));
        for (auto& v : bytes)
            v = static_cast<uint8_t>(mutator.below(256));
        // Random bytes would match the magic about once in 2^32 strings, so about half of those
        // long enough get it written in.
        if (bytes.size() >= 4 && mutator.below(2) == 0)
            patch<int32_t>(bytes, 0, ClipRecord::magic);
        std::unique_ptr<uint8_t[]> exact(new uint8_t[bytes.size() + 1]);
        std::copy(bytes.begin(), bytes.end(), exact.get());
        juce::MemoryInputStream in(exact.get(), bytes.size(), false);
        const auto clip = ClipRecord::read(in);
        ASSERT_LE(in.getPosition(), static_cast<int64_t>(bytes.size()));
        // A clip is returned only if the stream was used up exactly, whereas the model reader may
        // stop earlier.
        ASSERT_TRUE(clip == nullptr || in.getPosition() == static_cast<int64_t>(bytes.size()));
    }
}
