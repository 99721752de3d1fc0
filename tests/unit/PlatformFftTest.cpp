// The FFT set-up: forward and inverse transforms of every length against a plain double-precision DFT,
// one set-up serving every smaller length, the block layout and placement, refusals, no allocation while
// transforming, and set-ups made and used from several threads.
#include "platform/Fft.h"
#include "support/AllocationCounter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

namespace
{
constexpr double pi = 3.14159265358979323846;

// Random complex test signal in the block layout: n real parts, then n imaginary parts.
std::vector<float> randomBlock(int n, unsigned seed)
{
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> value(-1.0f, 1.0f);
    std::vector<float> block((size_t) 2 * (size_t) n);
    for (float& v : block)
        v = value(random);
    return block;
}

// X[k] = sum over m of x[m]·e^(sign·2πi·mk/n), in double precision, unscaled.
std::vector<double> naiveDft(const std::vector<float>& block, int n, int sign)
{
    std::vector<double> cosines((size_t) n), sines((size_t) n);
    for (int j = 0; j < n; ++j)
    {
        cosines[(size_t) j] = std::cos(2.0 * pi * j / n);
        sines[(size_t) j] = sign * std::sin(2.0 * pi * j / n);
    }
    const float* re = block.data();
    const float* im = block.data() + n;
    std::vector<double> out((size_t) 2 * (size_t) n);
    for (int k = 0; k < n; ++k)
    {
        double sumRe = 0.0, sumIm = 0.0;
        size_t index = 0; // (m·k) mod n
        for (int m = 0; m < n; ++m)
        {
            const double c = cosines[index], s = sines[index];
            sumRe += re[m] * c - im[m] * s;
            sumIm += re[m] * s + im[m] * c;
            index = (index + (size_t) k) & (size_t) (n - 1);
        }
        out[(size_t) k] = sumRe;
        out[(size_t) (n + k)] = sumIm;
    }
    return out;
}

struct Error
{
    double relativeRms; // |X - reference| / |reference| over all bins
    double worstBin;    // largest |X[k] - reference[k]| divided by the reference's rms bin magnitude
};

Error compare(const std::vector<float>& got, const std::vector<double>& reference, int n)
{
    double errorEnergy = 0.0, energy = 0.0, worst = 0.0;
    for (int k = 0; k < n; ++k)
    {
        const double dr = got[(size_t) k] - reference[(size_t) k];
        const double di = got[(size_t) (n + k)] - reference[(size_t) (n + k)];
        errorEnergy += dr * dr + di * di;
        energy +=
            reference[(size_t) k] * reference[(size_t) k] + reference[(size_t) (n + k)] * reference[(size_t) (n + k)];
        worst = std::max(worst, std::sqrt(dr * dr + di * di));
    }
    const double rmsBin = std::sqrt(energy / n);
    return { std::sqrt(errorEnergy / energy), worst / rmsBin };
}

// A float FFT's error grows with the number of butterfly stages; wrong signs, scaling or plan sizes give
// errors of order 1.
double tolerance(int log2, double factor) { return factor * FLT_EPSILON * std::max(1, log2); }

bool sameBits(const float* a, const float* b, size_t count) { return std::memcmp(a, b, count * sizeof(float)) == 0; }
}

TEST(PlatformFft, MatchesNaiveDftAtEveryLengthFromOneSetUp)
{
    const auto fft = Fft::create(14);
    ASSERT_NE(fft, nullptr);
    EXPECT_EQ(fft->maxLog2(), 14);
    for (int log2 = 0; log2 <= 14; ++log2)
    {
        const int n = 1 << log2;
        const std::vector<float> input = randomBlock(n, 1000u + (unsigned) log2);
        for (const int sign : { -1, +1 })
        {
            SCOPED_TRACE(::testing::Message() << "n = " << n << (sign < 0 ? ", forward" : ", inverse"));
            std::vector<float> block = input;
            ASSERT_TRUE(sign < 0 ? fft->forward(block.data(), log2) : fft->inverse(block.data(), log2));
            const Error error = compare(block, naiveDft(input, n, sign), n);
            EXPECT_LE(error.relativeRms, tolerance(log2, 0.5));
            EXPECT_LE(error.worstBin, tolerance(log2, 2.0));
        }
    }
}

TEST(PlatformFft, ForwardThenInverseScalesByTheLength)
{
    const auto fft = Fft::create(12);
    ASSERT_NE(fft, nullptr);
    for (const int log2 : { 1, 9, 12 })
    {
        const int n = 1 << log2;
        const std::vector<float> input = randomBlock(n, 7u);
        std::vector<float> block = input;
        ASSERT_TRUE(fft->forward(block.data(), log2));
        ASSERT_TRUE(fft->inverse(block.data(), log2));
        double worst = 0.0;
        for (size_t i = 0; i < block.size(); ++i)
            worst = std::max(worst, std::abs(block[i] / (double) n - input[i]));
        EXPECT_LE(worst, tolerance(log2, 8.0)) << "n = " << n;
    }
}

// A set-up made for exactly a length and one made for a larger length compute the same bits, and a
// transform of a shorter length touches nothing past its 2N floats.
TEST(PlatformFft, LargeSetUpAgreesBitForBitWithExactSetUps)
{
    const auto large = Fft::create(14);
    ASSERT_NE(large, nullptr);
    for (int log2 = 0; log2 <= 13; ++log2)
    {
        const int n = 1 << log2;
        const auto exact = Fft::create(log2);
        ASSERT_NE(exact, nullptr);
        const std::vector<float> input = randomBlock(n, 50u + (unsigned) log2);
        std::vector<float> a = input, b = input;
        b.resize(b.size() + 64, 777.0f); // guard after the block
        ASSERT_TRUE(exact->forward(a.data(), log2));
        ASSERT_TRUE(large->forward(b.data(), log2));
        EXPECT_TRUE(sameBits(a.data(), b.data(), a.size())) << "forward, n = " << n;
        ASSERT_TRUE(exact->inverse(a.data(), log2));
        ASSERT_TRUE(large->inverse(b.data(), log2));
        EXPECT_TRUE(sameBits(a.data(), b.data(), a.size())) << "inverse, n = " << n;
        EXPECT_TRUE(std::all_of(b.begin() + (long) a.size(), b.end(), [](float v) { return v == 777.0f; }));
    }
}

// The block may lie at any float alignment: the result is the same bits wherever it lies (blocks on the
// SIMD alignment run plans of their own), and nothing outside the block changes.
TEST(PlatformFft, ResultDoesNotDependOnWhereTheBlockLies)
{
    const auto fft = Fft::create(13);
    ASSERT_NE(fft, nullptr);
    for (int log2 = 0; log2 <= 13; ++log2)
    {
        const int n = 1 << log2;
        const size_t count = (size_t) 2 * (size_t) n;
        const std::vector<float> input = randomBlock(n, 90u);
        std::vector<float> first;
        for (size_t offset = 0; offset < 17; ++offset)
        {
            SCOPED_TRACE(::testing::Message() << "n = " << n << ", offset " << offset);
            std::vector<float> memory(count + 64 + 32, -3.0f);
            // Start from a 64-byte boundary inside the allocation, then move by whole floats.
            const auto base = reinterpret_cast<std::uintptr_t>(memory.data());
            float* aligned = memory.data() + ((64 - base % 64) % 64) / sizeof(float);
            float* block = aligned + offset;
            std::copy(input.begin(), input.end(), block);
            ASSERT_TRUE(fft->forward(block, log2));
            ASSERT_TRUE(fft->inverse(block, log2));
            ASSERT_TRUE(fft->forward(block, log2));
            if (first.empty())
                first.assign(block, block + count);
            else
                EXPECT_TRUE(sameBits(first.data(), block, count));
            for (float* p = memory.data(); p < block; ++p)
                ASSERT_EQ(*p, -3.0f);
            for (float* p = block + count; p < memory.data() + memory.size(); ++p)
                ASSERT_EQ(*p, -3.0f);
        }
    }
}

TEST(PlatformFft, RefusesLengthsOutsideTheSetUp)
{
    EXPECT_EQ(Fft::create(-1), nullptr);
    EXPECT_EQ(Fft::create(Fft::maxSupportedLog2 + 1), nullptr);
    ASSERT_NE(Fft::create(0), nullptr);

    const auto fft = Fft::create(9);
    ASSERT_NE(fft, nullptr);
    std::vector<float> block = randomBlock(1024, 3u);
    const std::vector<float> before = block;
    EXPECT_FALSE(fft->forward(block.data(), 10));
    EXPECT_FALSE(fft->inverse(block.data(), 10));
    EXPECT_FALSE(fft->forward(block.data(), -1));
    EXPECT_FALSE(fft->inverse(block.data(), -1));
    EXPECT_FALSE(fft->forward(nullptr, 9));
    EXPECT_FALSE(fft->inverse(nullptr, 9));
    EXPECT_EQ(block, before);
}

TEST(PlatformFft, TransformsAllocateNothing)
{
    if (!AllocationCounter::available())
        GTEST_SKIP() << "allocations are not counted under the sanitizers";
    const auto fft = Fft::create(Fft::maxSupportedLog2);
    ASSERT_NE(fft, nullptr);
    std::vector<float> block = randomBlock(1 << Fft::maxSupportedLog2, 11u);
    for (int log2 = 0; log2 <= Fft::maxSupportedLog2; ++log2)
    {
        const AllocationCounter counter;
        fft->forward(block.data(), log2);
        fft->inverse(block.data(), log2);
        EXPECT_EQ(counter.count(), 0) << "n = " << (1 << log2);
    }
}

// Set-ups are made and destroyed on several threads at once (the planner is shared process-wide), and
// one set-up serves several threads at once; every thread gets the bits a single thread gets.
TEST(PlatformFftConcurrency, SetUpsMadeOnSeveralThreadsComputeTheSameBits)
{
    const int log2s[] = { 9, 11, 12, 13, 14 };
    const std::vector<float> input = randomBlock(1 << 14, 21u);
    std::vector<std::vector<float>> expected;
    {
        const auto fft = Fft::create(14);
        ASSERT_NE(fft, nullptr);
        for (const int log2 : log2s)
        {
            std::vector<float> block(input.begin(), input.begin() + (2 << log2));
            fft->forward(block.data(), log2);
            fft->inverse(block.data(), log2);
            expected.push_back(block);
        }
    }

    const auto shared = Fft::create(14);
    ASSERT_NE(shared, nullptr);
    constexpr int threadCount = 8;
    std::vector<int> mismatches(threadCount, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < threadCount; ++t)
        threads.emplace_back(
            [&, t]
            {
                for (int round = 0; round < 3; ++round)
                {
                    // Even threads make set-ups of their own (of different sizes), odd ones use the shared one.
                    const auto own = (t % 2 == 0) ? Fft::create(14 - (t + round) % 3) : nullptr;
                    const Fft* fft = own != nullptr ? own.get() : shared.get();
                    for (size_t s = 0; s < expected.size(); ++s)
                    {
                        const int log2 = log2s[s];
                        if (log2 > fft->maxLog2())
                            continue;
                        std::vector<float> block(input.begin(), input.begin() + (2 << log2));
                        fft->forward(block.data(), log2);
                        fft->inverse(block.data(), log2);
                        if (!sameBits(block.data(), expected[s].data(), block.size()))
                            ++mismatches[(size_t) t];
                    }
                }
            });
    for (std::thread& thread : threads)
        thread.join();
    for (int t = 0; t < threadCount; ++t)
        EXPECT_EQ(mismatches[(size_t) t], 0) << "thread " << t;
}
