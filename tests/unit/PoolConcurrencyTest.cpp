// Several writers fill one pool while readers load its slots, as the message thread, the preview worker
// and the audio thread do: no slot is written twice, none is lost, and every answer names a slot that holds
// the caller's clip or model. Run under ThreadSanitizer in CI.
#include "core/AttackPool.h"
#include "support/PoolFixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <set>
#include <thread>
#include <vector>

using namespace pools;

namespace
{
constexpr int writerCount = 8;

// Loads every slot until told to stop, touching the content of each filled one, and checks that a slot,
// once seen filled, always shows the same pointer.
class Reader
{
public:
    explicit Reader(const AttackPool& p) : pool(p) {}

    void run(const std::atomic<bool>& stop)
    {
        std::vector<const void*> clipsSeen(AttackPool::clipSlotCount, nullptr);
        std::vector<const void*> modelsSeen(PhasePool::slotCount, nullptr);
        do
        {
            for (int s = 1; s < AttackPool::clipSlotCount; ++s)
                if (const auto* c = pool.clip(s))
                {
                    changed += clipsSeen[s] != nullptr && clipsSeen[s] != c;
                    clipsSeen[s] = c;
                    sum += c->samples.front() + c->samples.back() + static_cast<double>(c->frames);
                }
            for (int s = 1; s < PhasePool::slotCount; ++s)
                if (const auto* m = pool.phasePool.model(s))
                {
                    changed += modelsSeen[s] != nullptr && modelsSeen[s] != m;
                    modelsSeen[s] = m;
                    sum += m->modelStart + (m->spectrum.empty() ? 0.0 : m->spectrum.front().size());
                }
        } while (!stop.load());
    }

    int changed = 0;
    double sum = 0;

private:
    const AttackPool& pool;
};
}

TEST(PoolConcurrency, ClipsFillEachSlotOnce)
{
    // 300 distinct clips for 256 slots, each inserted by every writer in its own order.
    constexpr int distinct = 300;
    std::vector<AttackPool::Clip> clips;
    for (int i = 0; i < distinct; ++i)
        clips.push_back(*makeClip(16 + i % 5, static_cast<uint32_t>(i + 1)));

    AttackPool pool;
    std::vector<std::vector<int>> answers(writerCount, std::vector<int>(distinct, -1));
    std::atomic<bool> stop { false };
    Reader r1(pool), r2(pool);
    std::thread readers[] = { std::thread([&] { r1.run(stop); }), std::thread([&] { r2.run(stop); }) };

    std::vector<std::thread> writers;
    for (int w = 0; w < writerCount; ++w)
        writers.emplace_back(
            [&, w]
            {
                std::vector<int> order(distinct);
                for (int i = 0; i < distinct; ++i)
                    order[i] = i;
                std::shuffle(order.begin(), order.end(), std::mt19937(static_cast<uint32_t>(w + 11)));
                for (const int i : order)
                    answers[w][i] = pool.insert(std::make_unique<AttackPool::Clip>(clips[i]));
            });
    for (auto& t : writers)
        t.join();
    stop = true;
    for (auto& t : readers)
        t.join();

    EXPECT_EQ(r1.changed + r2.changed, 0) << "a filled slot never changes";

    // Every writer got the same answer for the same clip, and that slot holds it.
    std::set<int> used;
    int refused = 0;
    for (int i = 0; i < distinct; ++i)
    {
        const int slot = answers[0][i];
        for (int w = 1; w < writerCount; ++w)
            ASSERT_EQ(answers[w][i], slot) << "clip " << i;
        if (slot == 0)
        {
            ++refused;
            continue;
        }
        ASSERT_TRUE(pool.clip(slot)->identical(clips[i]));
        EXPECT_TRUE(used.insert(slot).second) << "slot " << slot << " answered for two clips";
    }
    EXPECT_EQ(used.size(), 256u);
    EXPECT_EQ(refused, distinct - 256);
    for (int s = 1; s < AttackPool::clipSlotCount; ++s)
        EXPECT_TRUE(pool.filled(s));
}

TEST(PoolConcurrency, ModelsFillEachSlotOnce)
{
    constexpr int distinct = 400;
    std::vector<PhaseModel> models;
    for (int i = 0; i < distinct; ++i)
    {
        PhaseModel m = i % 2 == 0 ? partialModel(2, 24000, static_cast<uint32_t>(i)) : spectralModel(24000, 1, 0);
        m.modelStart = i;
        models.push_back(m);
    }

    AttackPool pool;
    std::vector<std::vector<int>> answers(writerCount, std::vector<int>(distinct, -1));
    std::atomic<bool> stop { false };
    Reader r1(pool), r2(pool);
    std::thread readers[] = { std::thread([&] { r1.run(stop); }), std::thread([&] { r2.run(stop); }) };

    std::vector<std::thread> writers;
    for (int w = 0; w < writerCount; ++w)
        writers.emplace_back(
            [&, w]
            {
                std::mt19937 random(static_cast<uint32_t>(w + 101));
                std::vector<int> order(distinct);
                for (int i = 0; i < distinct; ++i)
                    order[i] = i;
                std::shuffle(order.begin(), order.end(), random);
                // Writers prefer clashing slots, so compare-and-swap races are frequent.
                for (const int i : order)
                    answers[w][i] = pool.phasePool.add(models[i], 1 + static_cast<int>(random() % 64));
            });
    for (auto& t : writers)
        t.join();
    stop = true;
    for (auto& t : readers)
        t.join();

    EXPECT_EQ(r1.changed + r2.changed, 0) << "a filled slot never changes";

    // Every answer names a slot holding the caller's model; every filled slot was answered to someone.
    std::set<int> answered;
    for (int w = 0; w < writerCount; ++w)
        for (int i = 0; i < distinct; ++i)
        {
            const int slot = answers[w][i];
            ASSERT_GT(slot, 0);
            ASSERT_TRUE(pool.phasePool.model(slot)->identical(models[i]));
            answered.insert(slot);
        }
    int filled = 0;
    for (int s = 1; s < PhasePool::slotCount; ++s)
        if (pool.phasePool.filled(s))
        {
            ++filled;
            EXPECT_EQ(answered.count(s), 1u) << "slot " << s << " filled but never answered";
        }
    EXPECT_EQ(filled, static_cast<int>(answered.size()));
    EXPECT_GE(filled, distinct);

    // Once the writers are done, each model is found again and nothing more is stored.
    for (int i = 0; i < distinct; ++i)
    {
        const int slot = pool.phasePool.add(models[i], 0);
        ASSERT_GT(slot, 0);
        EXPECT_TRUE(pool.phasePool.model(slot)->identical(models[i]));
    }
    int after = 0;
    for (int s = 1; s < PhasePool::slotCount; ++s)
        after += pool.phasePool.filled(s) ? 1 : 0;
    EXPECT_EQ(after, filled);
}

TEST(PoolConcurrency, FullPoolUnderContention)
{
    // Each writer brings its own distinct clips; together they want twice the slots there are.
    AttackPool pool;
    std::vector<std::vector<int>> answers(writerCount);
    std::vector<std::thread> writers;
    for (int w = 0; w < writerCount; ++w)
        writers.emplace_back(
            [&, w]
            {
                for (int i = 0; i < 64; ++i)
                    answers[w].push_back(pool.insert(makeClip(8, static_cast<uint32_t>(w * 1000 + i + 1))));
            });
    for (auto& t : writers)
        t.join();

    std::set<int> slots;
    int stored = 0;
    for (const auto& a : answers)
        for (const int slot : a)
            if (slot != 0)
            {
                ++stored;
                EXPECT_TRUE(slots.insert(slot).second) << "slot " << slot << " answered twice";
            }
    EXPECT_EQ(stored, 256);
    EXPECT_EQ(pool.insert(makeClip(8, 424242)), 0);
}
