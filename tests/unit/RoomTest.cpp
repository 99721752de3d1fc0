// Room convolution: the partitioned convolution against a direct one over several blocks and across a
// hit restarted mid-block, both rounding placements, the preparation of responses for the host rate and
// of host-rate copies, the lanes that keep two reverb stages apart, and no allocation while playing.
#include "engine/Room.h"
#include "core/Kit.h"
#include "engine/Unit.h"
#include "tests/support/AllocationCounter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

namespace
{
// A stereo response at a rate: decaying noise, the two channels different, the first `silent` frames 0.
std::shared_ptr<Room::IR> makeResponse(int frames, double rate, unsigned seed, int silent = 0)
{
    auto ir = std::make_shared<Room::IR>();
    ir->samples.setSize(2, frames);
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> value(-1.0f, 1.0f);
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < frames; ++i)
            ir->samples.setSample(c, i, i < silent ? 0.0f : value(random) * std::exp(-(float) i / (0.3f * frames)));
    ir->fileRate = rate;
    ir->rate = rate;
    return ir;
}

std::vector<float> noise(int frames, unsigned seed)
{
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> value(-1.0f, 1.0f);
    std::vector<float> v((size_t) frames);
    for (float& x : v)
        x = value(random);
    return v;
}

// The response as the room plays it when it is at the host rate with no tilt: the first n samples of
// the channel times 0.375 / sqrt(energy).
std::vector<double> played(const Room::IR& ir, int channel, int n)
{
    const float* s = ir.samples.getReadPointer(channel);
    double energy = 1e-10;
    for (int i = 0; i < n; ++i)
        energy += (double) s[i] * (double) s[i];
    const float g = 0.375f / std::sqrt((float) energy);
    std::vector<double> r((size_t) n);
    for (int i = 0; i < n; ++i)
        r[(size_t) i] = (double) (s[i] * g);
    return r;
}

double direct(const std::vector<double>& r, const std::vector<float>& x, int n)
{
    double y = 0.0;
    for (int j = 0; j <= n && j < (int) r.size(); ++j)
        y += r[(size_t) j] * (double) x[(size_t) (n - j)];
    return y;
}

// One hit of both channels through the room against the direct convolution with r: the largest difference
// and the largest wanted output. `each` sees every sample's place, output and channel.
struct HitError
{
    double worst = 0.0, peak = 0.0;
};

template <typename Each>
HitError playAgainstDirect(Room& room, Room::IR& ir, const std::vector<double> (&r)[2], int length, unsigned seed,
                           Each each)
{
    const std::vector<float> x[2] { noise(length, seed), noise(length, seed + 1) };
    HitError e;
    for (int n = 0; n < length; ++n)
        for (int c = 0; c < 2; ++c)
        {
            const float got = room.sample(ir, c, x[c][(size_t) n], n);
            const double want = direct(r[c], x[c], n);
            e.worst = std::max(e.worst, std::abs(got - want));
            e.peak = std::max(e.peak, std::abs(want));
            each(n, got);
        }
    return e;
}

// A partition back in the time domain (the first 256 values).
std::vector<float> partitionSamples(const Room& room, const Room::Partition& p)
{
    Room::Partition copy = p;
    room.fftSetup->inverse(copy.v, Room::fftLog2);
    std::vector<float> out(256);
    for (int j = 0; j < 256; ++j)
        out[(size_t) j] = copy.v[j] / 512.0f;
    return out;
}
}

TEST(RoomConvolution, MatchesDirectConvolutionAcrossBlocksAndRestartedHits)
{
    constexpr double fs = 48000.0;
    for (bool rounding : { false, true })
    {
        auto ir = makeResponse(3001, fs, 1, 40);
        Room room;
        room.rounding = rounding;
        ir->prepare(room.fftSetup.get(), fs);
        ASSERT_EQ(ir->partitions[0].size(), 12u); // 3000 samples at the host rate: ceil(3000 / 256)
        EXPECT_EQ(ir->headStart[0], 40);
        EXPECT_EQ(ir->headStart[1], 40);
        room.grow(0, ir->partitions[0].size());

        const std::vector<double> r[2] { played(*ir, 0, 3000), played(*ir, 1, 3000) };
        // Three hits: 1000 samples (cut mid-block), 700, then 5000 (past the whole response).
        for (int length : { 1000, 700, 5000 })
        {
            const HitError e = playAgainstDirect(room, *ir, r, length, (unsigned) length,
                                                 [](int n, float got)
                                                 {
                                                     if (n < 40) // the head skips the silent start
                                                         EXPECT_EQ(got, 0.0f) << n;
                                                 });
            EXPECT_LT(e.worst, 2e-6 * std::max(e.peak, 1.0)) << "hit of " << length << " rounding " << rounding;
        }
    }
}

TEST(RoomConvolution, EveryGridPhaseGivesTheDirectConvolution)
{
    // The block grid shifted by a phase: the first block of a hit is partial, its earlier samples zeros,
    // whatever the last hit left in the block. Hits restarted mid-block on each grid, both channels on
    // grids of their own.
    constexpr double fs = 48000.0;
    auto ir = makeResponse(3001, fs, 2, 7);
    Room room;
    ir->prepare(room.fftSetup.get(), fs);
    room.grow(0, ir->partitions[0].size());
    const std::vector<double> r[2] { played(*ir, 0, 3000), played(*ir, 1, 3000) };
    const int phases[][2] { { 1, 255 }, { 37, 128 }, { 200, 64 }, { 255, 0 } };
    for (const auto& phase : phases)
    {
        room.lanes[0].phase[0] = phase[0];
        room.lanes[0].phase[1] = phase[1];
        for (int length : { 1000, 300, 5000, 11 })
        {
            const HitError e = playAgainstDirect(room, *ir, r, length, (unsigned) length + 7, [](int, float) {});
            EXPECT_LT(e.worst, 2e-6 * std::max(e.peak, 1.0))
                << "phases " << phase[0] << "/" << phase[1] << ", hit of " << length;
        }
    }
}

TEST(RoomConvolution, GridsOfLanesChannelsAndCompanionLieEvenlyApart)
{
    // The first 2^k convolutions in the order lane 0 left, right, companion left, right, lane 1 ... have
    // grid phases 256 / 2^k apart; every one of a room's 24 and its companion's 24 is different.
    Room own, companion;
    companion.spreadGrids(1);
    std::vector<int> phases;
    for (int l = 0; l < Room::maxLanes; ++l)
        for (const Room* room : { &own, &companion })
            for (int c = 0; c < 2; ++c)
            {
                phases.push_back(room->lanes[l].phase[c]);
                EXPECT_EQ(room->lanes[l].phase[c], Room::gridPhase(l, c, room == &companion ? 1 : 0));
            }
    ASSERT_EQ(phases.size(), 48u);
    for (size_t count : { 2u, 4u, 8u, 16u, 32u })
    {
        std::vector<int> first(phases.begin(), phases.begin() + (long) count);
        std::sort(first.begin(), first.end());
        for (size_t i = 0; i < count; ++i)
            EXPECT_EQ(first[i], (int) (i * 256 / count)) << count;
    }
    std::vector<int> all = phases;
    std::sort(all.begin(), all.end());
    EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
    EXPECT_EQ(own.lanes[0].phase[0], 0);
    EXPECT_EQ(own.lanes[0].phase[1], 128);
    EXPECT_EQ(companion.lanes[0].phase[0], 64);
}

TEST(RoomConvolution, LatePartitionsGiveTheDirectConvolution)
{
    // At 96 kHz a response longer than lateStart samples plays its samples from lateStart on in partitions
    // of 1024. A sparse response keeps the direct sums short: taps in the head, the 256-sample partitions and
    // the late ones, on both sides of the edges of the late partitions and in the last one. Responses of a
    // few late partitions and of many more than the blocks a late block's output waits; hits restarted in
    // the middle of a late block and hits past the whole response, on several grid phases.
    constexpr double fs = 96000.0;
    constexpr int late = Room::lateStart;
    for (int frames : { late + 2500, late + 40 * Room::lateBlock + 300 })
    {
        auto ir = std::make_shared<Room::IR>();
        ir->samples.setSize(2, frames + 1);
        ir->samples.clear();
        std::mt19937 random((unsigned) frames);
        std::uniform_real_distribution<float> value(-1.0f, 1.0f);
        std::uniform_int_distribution<int> place(0, frames - 1);
        for (int c = 0; c < 2; ++c)
        {
            for (int t = 0; t < 120; ++t)
                ir->samples.setSample(c, t < 40 ? t * 6 : place(random), value(random));
            for (int at : { late - 1, late, late + 1023, late + 1024, frames - 1024, frames - 1 })
                ir->samples.setSample(c, at, value(random));
        }
        ir->fileRate = ir->rate = fs;

        // At 48 kHz the same response stays in 256-sample partitions.
        Room room;
        Room::IR at48 = *ir;
        at48.fileRate = at48.rate = 48000.0;
        at48.prepare(room.fftSetup.get(), 48000.0);
        EXPECT_TRUE(at48.late[0].empty());
        EXPECT_EQ(at48.partitions[0].size(), (size_t) (frames + 255) / 256);

        ir->prepare(room.fftSetup.get(), fs);
        ASSERT_EQ(ir->partitions[0].size(), (size_t) (late / 256 - 1));
        ASSERT_EQ(ir->late[0].size(), (size_t) (frames - late + Room::lateBlock - 1) / Room::lateBlock);
        EXPECT_EQ(ir->length(), (frames + 255) / 256 * 256);
        room.grow(0, ir->partitions[0].size(), ir->late[0].size());

        // The response's non-zero samples as played: at the host rate with no tilt, each channel scaled by
        // the one factor its first sample shows.
        std::vector<std::pair<int, double>> taps[2];
        for (int c = 0; c < 2; ++c)
        {
            const float* s = ir->samples.getReadPointer(c);
            const double g = (double) ir->head[c][0] / (double) s[0];
            for (int j = 0; j < frames; ++j)
                if (s[j] != 0.0f)
                    taps[c].emplace_back(j, g * (double) s[j]);
        }
        const int phases[][2] { { 0, 128 }, { 255, 31 } };
        for (const auto& phase : phases)
        {
            room.lanes[0].phase[0] = phase[0];
            room.lanes[0].phase[1] = phase[1];
            for (int length : { late + 600, late + 4200, frames + 1500 })
            {
                const std::vector<float> x[2] { noise(length, (unsigned) length),
                                                noise(length, (unsigned) length + 1) };
                double worst = 0.0, lateWorst = 0.0, peak = 0.0;
                for (int n = 0; n < length; ++n)
                    for (int c = 0; c < 2; ++c)
                    {
                        const float got = room.sample(*ir, c, x[c][(size_t) n], n);
                        double want = 0.0, lateWant = 0.0;
                        for (const auto& [j, h] : taps[c])
                            if (j <= n)
                                (j >= late ? lateWant : want) += h * (double) x[c][(size_t) (n - j)];
                        worst = std::max(worst, std::abs(got - (want + lateWant)));
                        lateWorst = std::max(lateWorst, std::abs(lateWant));
                        peak = std::max(peak, std::abs(want + lateWant));
                    }
                EXPECT_GT(lateWorst, 0.01) << "the late taps play";
                EXPECT_LT(worst, 2e-6 * std::max(peak, 1.0))
                    << frames << " frames, phases " << phase[0] << "/" << phase[1] << ", hit of " << length;
            }
        }
    }
}

TEST(RoomConvolution, BothChannelsAtOnceGiveEachChannelsOwnBits)
{
    // The pair form against one channel after the other: heads of different first taps (one past a group
    // of eight, one short of the whole head), grids apart, both rounding placements, hits restarted in the
    // middle of a block, and late partitions at 96 kHz.
    struct Case
    {
        double fs;
        int frames, silent[2];
        bool rounding;
    };
    const Case cases[] { { 48000.0, 3001, { 3, 21 }, false },
                         { 48000.0, 700, { 0, 250 }, true },
                         { 96000.0, Room::lateStart + 2500, { 9, 0 }, false } };
    for (const Case& t : cases)
    {
        auto ir = makeResponse(t.frames, t.fs, 11);
        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < t.silent[c]; ++i)
                ir->samples.setSample(c, i, 0.0f);
        Room apart, together;
        apart.rounding = together.rounding = t.rounding;
        ir->prepare(apart.fftSetup.get(), t.fs);
        ASSERT_EQ(ir->headStart[0], t.silent[0]);
        ASSERT_EQ(ir->headStart[1], t.silent[1]);
        for (Room* r : { &apart, &together })
        {
            r->spreadGrids(1);
            r->grow(0, ir->partitions[0].size(), ir->late[0].size());
        }
        for (int length : { 1000, t.frames + 300 })
        {
            const std::vector<float> x[2] { noise(length, (unsigned) length), noise(length, (unsigned) length + 7) };
            for (int n = 0; n < length; ++n)
            {
                float want[2];
                for (int c = 0; c < 2; ++c)
                    want[c] = apart.sample(*ir, c, x[c][(size_t) n], n);
                float got[2] { x[0][(size_t) n], x[1][(size_t) n] };
                together.samplePair(*ir, got, n);
                ASSERT_EQ(std::memcmp(want, got, sizeof want), 0)
                    << t.fs << " Hz, " << t.frames << " frames, hit of " << length << ", sample " << n;
            }
        }
    }
}

TEST(RoomConvolution, GroupedProductsGiveTheBitsOfOneProductAtATime)
{
    // Sums of up to four products at once against one plain pass per product, over every bin the
    // convolution sums (the last, bin 256, apart from the vectors), with values of mixed signs and sizes
    // so that the order of the sums shows in the bits.
    std::mt19937 random(21);
    std::uniform_real_distribution<float> value(-1.0f, 1.0f);
    std::vector<Room::Partition> x(4), h(4);
    for (int q = 0; q < 4; ++q)
        for (int j = 0; j < 1024; ++j)
        {
            x[(size_t) q].v[j] = value(random) * std::ldexp(1.0f, (j * 7 + q) % 23 - 11);
            h[(size_t) q].v[j] = value(random);
        }
    for (int count = 1; count <= 4; ++count)
    {
        Room::Partition want, got;
        for (int j = 0; j < 1024; ++j)
            want.v[j] = got.v[j] = value(random);
        for (int q = 0; q < count; ++q)
        {
            const float* xs = x[(size_t) q].v;
            const float* hs = h[(size_t) q].v;
            for (int j = 0; j <= 256; ++j)
            {
                want.v[j] += xs[j] * hs[j] - xs[512 + j] * hs[512 + j];
                want.v[512 + j] += xs[j] * hs[512 + j] + xs[512 + j] * hs[j];
            }
        }
        const float* xs[4] { x[0].v, x[1].v, x[2].v, x[3].v };
        const float* hs[4] { h[0].v, h[1].v, h[2].v, h[3].v };
        Room::addProducts(got.v, xs, hs, count);
        EXPECT_EQ(std::memcmp(want.v, got.v, sizeof want.v), 0) << count << " products";
    }
}

TEST(RoomConvolution, FirstSampleAndResponsesWithoutPartitions)
{
    constexpr double fs = 48000.0;
    auto ir = makeResponse(300, fs, 3);
    Room room;
    ir->prepare(room.fftSetup.get(), fs);
    room.grow(0, ir->partitions[0].size());
    ASSERT_EQ(ir->headStart[0], 0);
    EXPECT_EQ(room.sample(*ir, 0, 0.5f, 0), ir->head[0][0] * 0.5f);

    Room::IR unloaded; // rate 0: no partitions, the dry sample comes back
    unloaded.prepare(room.fftSetup.get(), fs);
    EXPECT_EQ(unloaded.preparedRate, 0.0);
    EXPECT_EQ(room.sample(unloaded, 1, 0.25f, 17), 0.25f);

    auto single = makeResponse(1, fs, 4); // one frame: nothing to convolve
    single->prepare(room.fftSetup.get(), fs);
    EXPECT_TRUE(single->partitions[0].empty());
    EXPECT_EQ(room.sample(*single, 0, -0.5f, 0), -0.5f);

    // A lane that was not grown for the response gives the dry sample instead of reading past its end.
    auto big = makeResponse(20000, fs, 5);
    big->prepare(room.fftSetup.get(), fs);
    big->lane = 3;
    for (int n = 0; n < 600; ++n)
        EXPECT_EQ(room.sample(*big, 0, 0.125f, n), 0.125f);

    // Both channels at once, the same.
    for (Room::IR* dry : { &unloaded, single.get(), big.get() })
    {
        float pair[2] { 0.25f, -0.75f };
        room.samplePair(*dry, pair, 300);
        EXPECT_EQ(pair[0], 0.25f);
        EXPECT_EQ(pair[1], -0.75f);
    }
}

TEST(RoomPrepare, CutTo65536SamplesAndResampledLinearly)
{
    Room room;
    const Fft* fft = room.fftSetup.get();

    auto longer = makeResponse(70000, 48000.0, 6);
    longer->prepare(fft, 48000.0);
    EXPECT_EQ(longer->partitions[0].size(), 256u);
    EXPECT_EQ(longer->partitions[1].size(), 256u);

    auto resampled = makeResponse(62000, 44100.0, 7); // 67482 samples at 48 kHz, cut to 65536
    resampled->prepare(fft, 48000.0);
    EXPECT_EQ(resampled->partitions[0].size(), 256u);

    // 1000 frames at 44.1 kHz become trunc(999 x 48000 / 44100) = 1087 samples at 48 kHz, read by linear
    // interpolation (tone 50: no tilt).
    auto shortOne = makeResponse(1000, 44100.0, 8);
    shortOne->prepare(fft, 48000.0);
    EXPECT_EQ(shortOne->partitions[0].size(), 5u);
    const float* s = shortOne->samples.getReadPointer(0);
    double energy = 1e-10;
    std::vector<float> w(1087);
    for (int i = 0; i < 1087; ++i)
    {
        const double u = (double) i * 44100.0 / 48000.0;
        const int k = (int) u;
        w[(size_t) i] = s[k] + (float) (u - k) * (s[k + 1] - s[k]);
        energy += (double) w[(size_t) i] * w[(size_t) i];
    }
    const float g = 0.375f / std::sqrt((float) energy);
    for (int i : { 0, 1, 77, 255 })
        EXPECT_FLOAT_EQ(shortOne->head[0][i], w[(size_t) i] * g) << i;
    const std::vector<float> p3 = partitionSamples(room, shortOne->partitions[0][3]);
    for (int j : { 0, 50, 62 }) // sample 1024 + j
        EXPECT_NEAR(p3[(size_t) j], w[(size_t) (1024 + j)] * g, 1e-6f) << j;
    EXPECT_NEAR(partitionSamples(room, shortOne->partitions[0][3])[63], 0.0f, 1e-6f); // past sample 1086
    EXPECT_NEAR(partitionSamples(room, shortOne->partitions[0][4])[10], 0.0f, 1e-6f);

    // The "speed" stretch: the samples play at a lower rate, so the response gets longer.
    auto slow = makeResponse(1000, 44100.0, 8);
    slow->rate = 44100.0 * std::pow(2.0, -150.0 / 150.0);
    slow->prepare(fft, 44100.0);
    EXPECT_EQ(slow->partitions[0].size(), (size_t) ((1998 + 255) / 256));
}

TEST(RoomPrepare, ToneTilt)
{
    Room room;
    const Fft* fft = room.fftSetup.get();
    auto constant = [](float tone, bool alternate)
    {
        auto ir = std::make_shared<Room::IR>();
        ir->samples.setSize(2, 2000);
        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < 2000; ++i)
                ir->samples.setSample(c, i, alternate && (i & 1) ? -0.5f : 0.5f);
        ir->fileRate = ir->rate = 48000.0;
        ir->tone = tone;
        return ir;
    };
    const float g = 0.375f / std::sqrt((float) (1e-10 + 1999 * 0.25));

    // Tone 50: no tilt at all.
    auto flat = constant(50.0f, false);
    flat->prepare(fft, 48000.0);
    for (int i = 0; i < 256; ++i)
        ASSERT_EQ(flat->head[1][i], 0.5f * g) << i;

    // Tone 0: +6 dB at 0 Hz and -6 dB at half the rate; tone 100 the other way round.
    for (float tone : { 0.0f, 100.0f })
    {
        const double h = std::pow(10.0, (50.0 - tone) * 0.12 / 20.0);
        auto dc = constant(tone, false);
        dc->prepare(fft, 48000.0);
        EXPECT_NEAR(dc->head[0][255] / (0.5 * g), h, 2e-3 * h) << tone;
        EXPECT_NEAR(partitionSamples(room, dc->partitions[0][2])[100] / (0.5 * g), h, 2e-3 * h) << tone;
        auto top = constant(tone, true);
        top->prepare(fft, 48000.0);
        EXPECT_NEAR(std::abs(top->head[0][255]) / (0.5 * g), 1.0 / h, 2e-3 / h) << tone;
        EXPECT_EQ(top->head[0][255] < 0.0f, true);
    }
}

TEST(RoomPrepare, SameRateTwiceChangesNothingAndANewRateRebuilds)
{
    Room room;
    const Fft* fft = room.fftSetup.get();
    auto ir = makeResponse(5000, 44100.0, 9);
    ir->tone = 30.0f;
    ir->prepare(fft, 48000.0);
    const size_t count = ir->partitions[0].size();
    const Room::Partition* where = ir->partitions[0].data();
    const std::vector<Room::Partition> before = ir->partitions[1];
    const float head = ir->head[1][100];

    ir->prepare(fft, 48000.0);
    EXPECT_EQ(ir->partitions[0].data(), where);
    EXPECT_EQ(ir->partitions[0].size(), count);
    EXPECT_EQ(std::memcmp(ir->partitions[1].data(), before.data(), before.size() * sizeof(Room::Partition)), 0);
    EXPECT_EQ(ir->head[1][100], head);

    ir->prepare(fft, 96000.0);
    EXPECT_EQ(ir->preparedRate, 96000.0);
    const int at96 = (int) std::trunc(4999.0 * 96000.0 / 44100.0);
    EXPECT_EQ(ir->length(), (at96 + 255) / 256 * 256);
    EXPECT_EQ(ir->partitions[0].size(), (size_t) (Room::lateStart / 256 - 1)); // the rest in late partitions
    EXPECT_EQ(ir->late[0].size(), (size_t) (at96 - Room::lateStart + Room::lateBlock - 1) / Room::lateBlock);
    ir->prepare(fft, 48000.0);
    EXPECT_EQ(ir->partitions[0].size(), count);
    EXPECT_EQ(std::memcmp(ir->partitions[1].data(), before.data(), before.size() * sizeof(Room::Partition)), 0);

    Room::IR kept; // no set-up: nothing happens
    kept.samples.setSize(2, 100);
    kept.samples.clear();
    kept.fileRate = kept.rate = 48000.0;
    kept.prepare(nullptr, 48000.0);
    EXPECT_EQ(kept.preparedRate, 0.0);
    EXPECT_TRUE(kept.partitions[0].empty());
}

TEST(RoomInput, LengthAndLevel)
{
    constexpr double fs = 48000.0;
    auto in = makeResponse(4410, 44100.0, 10);
    Room::IR out;
    prepareRoomInput(out, *in, fs);
    EXPECT_EQ(out.samples.getNumChannels(), 2);
    EXPECT_EQ(out.samples.getNumSamples(), 4801); // 4800 frames at 48 kHz, and one more
    EXPECT_EQ(out.rate, fs);
    EXPECT_TRUE(out.hostCopy);
    EXPECT_FALSE(out.samples.hasBeenCleared());
    EXPECT_EQ(out.preparedRate, 0.0);
    double energy[2] {};
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < 4800; ++i)
            energy[c] += (double) out.samples.getSample(c, i) * out.samples.getSample(c, i);
    EXPECT_NEAR(std::max(energy[0], energy[1]), 0.375 * 0.375, 1e-5); // one factor for both channels
    EXPECT_NE(energy[0], energy[1]);

    // The host-rate copy is taken as it stands when it is prepared: no tilt, no normalisation.
    Room room;
    out.prepare(room.fftSetup.get(), fs);
    EXPECT_EQ(out.preparedRate, fs);
    EXPECT_EQ(out.partitions[0].size(), 19u);
    for (int i : { 0, 3, 255 })
        EXPECT_EQ(out.head[0][i], out.samples.getSample(0, i));
    // Already built for this rate: unchanged.
    const float first = out.samples.getSample(1, 7);
    out.samples.setSample(1, 7, 9.0f);
    prepareRoomInput(out, *in, fs);
    EXPECT_EQ(out.samples.getSample(1, 7), 9.0f);
    out.samples.setSample(1, 7, first);

    // "speed" 150 halves the rate the samples play at: twice as long.
    auto stretched = makeResponse(4410, 44100.0, 10);
    stretched->rate = 22050.0;
    Room::IR twice;
    prepareRoomInput(twice, *stretched, fs);
    EXPECT_EQ(twice.samples.getNumSamples(), 9601);

    // At the file's rate the stretched frames are copied: the response itself, scaled.
    Room::IR same;
    prepareRoomInput(same, *in, 44100.0);
    EXPECT_EQ(same.samples.getNumSamples(), 4411);
    const float scale = same.samples.getSample(0, 5) / in->samples.getSample(0, 5);
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < 4410; i += 97)
            EXPECT_NEAR(same.samples.getSample(c, i), in->samples.getSample(c, i) * scale, 1e-6f) << i;

    // At most 65536 frames.
    auto huge = makeResponse(100000, 44100.0, 11);
    Room::IR cut;
    prepareRoomInput(cut, *huge, fs);
    EXPECT_EQ(cut.samples.getNumSamples(), 65537);

    // Tone 0: twice the 800 Hz shelf (+12 dB at DC) under -6 dB, so a steady response keeps +6 dB
    // against the normalised level.
    auto steady = std::make_shared<Room::IR>();
    steady->samples.setSize(2, 24000);
    for (int c = 0; c < 2; ++c)
        juce::FloatVectorOperations::fill(steady->samples.getWritePointer(c), 0.5f, 24000);
    steady->fileRate = steady->rate = fs;
    steady->tone = 0.0f;
    Room::IR tilted;
    prepareRoomInput(tilted, *steady, fs);
    const double plain = 0.375 / std::sqrt(24000.0 * 0.25) * 0.5;
    EXPECT_NEAR(tilted.samples.getSample(0, 20000) / plain, std::pow(10.0, 6.0 / 20.0), 1e-3);

    // Invalid inputs leave the copy as it is.
    Room::IR untouched;
    Room::IR unloaded;
    prepareRoomInput(untouched, unloaded, fs);
    EXPECT_EQ(untouched.samples.getNumSamples(), 0);
    EXPECT_FALSE(untouched.hostCopy);
    auto one = makeResponse(1, 44100.0, 12);
    prepareRoomInput(untouched, *one, fs);
    EXPECT_EQ(untouched.samples.getNumSamples(), 0);
    auto slowest = makeResponse(1000, 44100.0, 13);
    slowest->rate = 1.0; // 44 million frames once stretched
    prepareRoomInput(untouched, *slowest, fs);
    EXPECT_EQ(untouched.samples.getNumSamples(), 0);
    prepareRoomInput(untouched, *in, 0.0);
    EXPECT_EQ(untouched.samples.getNumSamples(), 0);
}

TEST(RoomLanes, TwoReverbStagesKeepSeparateHistories)
{
    constexpr double fs = 48000.0;
    Kit kit;
    Stage a, eq, b;
    a.kind = b.kind = Stage::reverb;
    eq.kind = Stage::eq;
    a.ir = makeResponse(4000, fs, 20);
    b.ir = makeResponse(6000, fs, 21);
    a.mix = b.mix = 0.6f;
    a.wet = b.wet = 1.0f;
    kit.stages = { a, eq, b };
    const std::vector<Kit> kits { kit };
    const Stage& sa = kits[0].stages[0];
    const Stage& sb = kits[0].stages[2];

    Room shared;
    shared.prepare(kits, fs);
    EXPECT_EQ(sa.ir->lane, 0);
    EXPECT_EQ(sb.ir->lane, 1);
    EXPECT_GE(shared.lanes[0].history[0].size(), sa.ir->partitions[0].size());
    EXPECT_GE(shared.lanes[1].history[1].size(), sb.ir->partitions[0].size());
    EXPECT_TRUE(shared.lanes[2].history[0].empty());

    // Both units through one room, against each unit through a room of its own.
    auto render = [&](Room& first, Room& second)
    {
        auto scratch = std::make_unique<Unit::Scratch[]>(2);
        Unit ua, ub;
        ua.init(sa, fs, false, false, false, false);
        ub.init(sb, fs, false, false, false, false);
        const std::vector<float> l = noise(3000, 30), r = noise(3000, 31);
        std::vector<float> out;
        for (int n = 0; n < 3000; ++n)
        {
            float frame[2] { l[(size_t) n], r[(size_t) n] };
            ua.process(frame, n, fs, first, scratch[0]);
            ub.process(frame, n, fs, second, scratch[1]);
            out.push_back(frame[0]);
            out.push_back(frame[1]);
        }
        return out;
    };
    Room roomA, roomB;
    roomA.prepare(kits, fs);
    roomB.prepare(kits, fs);
    const std::vector<float> apart = render(roomA, roomB);
    const std::vector<float> together = render(shared, shared);
    EXPECT_EQ(together, apart);

    // Sharing one lane would mix the first stage's input into the second stage's output.
    sb.ir->lane = 0;
    Room one;
    one.grow(0, 24);
    Room oneA, oneB;
    oneA.grow(0, 24);
    oneB.grow(0, 24);
    EXPECT_NE(render(one, one), render(oneA, oneB));
}

TEST(RoomLanes, PrepareCoversEveryStageAndTheHostRateCopies)
{
    constexpr double fs = 48000.0;
    Kit kit;
    for (int i = 0; i < 14; ++i)
    {
        Stage s;
        s.kind = i % 2 == 0 ? Stage::reverb : Stage::dist;
        if (s.kind == Stage::reverb)
            s.ir = makeResponse(1000 + 100 * i, 44100.0, (unsigned) i);
        kit.stages.push_back(s);
    }
    kit.stages[2].rackIr = std::make_shared<Room::IR>();
    std::vector<Kit> kits { kit };
    Room room;
    room.prepare(kits, fs);
    for (int i = 0; i < 14; i += 2)
    {
        const Room::IR& ir = *kits[0].stages[(size_t) i].ir;
        EXPECT_EQ(ir.preparedRate, fs) << i; // every response is prepared, also beyond the twelfth stage
        if (i < 12)
            EXPECT_EQ(ir.lane, i / 2) << i;
    }
    EXPECT_EQ(kits[0].stages[12].ir->lane, 0); // never a unit: no lane of its own
    EXPECT_TRUE(room.lanes[6].history[0].empty());
    const Room::IR& copy = *kits[0].stages[2].rackIr;
    EXPECT_TRUE(copy.hostCopy);
    EXPECT_EQ(copy.preparedRate, fs);
    EXPECT_EQ(copy.lane, 1);
    EXPECT_GE(room.lanes[1].history[0].size(), copy.partitions[0].size());

    // A second preparation at the same rate changes nothing; another room (a companion's) sharing the
    // responses grows its own lanes.
    const Room::Partition* where = copy.partitions[0].data();
    room.prepare(kits, fs);
    EXPECT_EQ(copy.partitions[0].data(), where);
    Room other;
    other.prepare(kits, fs);
    EXPECT_GE(other.lanes[5].history[1].size(), kits[0].stages[10].ir->partitions[0].size());
}

TEST(RoomConvolution, PlayingAllocatesNothing)
{
    if (!AllocationCounter::available())
        GTEST_SKIP() << "allocation counting is not available in this build";
    Kit kit;
    Stage rev, ott;
    rev.kind = Stage::reverb;
    rev.ir = makeResponse(30000, 44100.0, 40);
    rev.rackIr = std::make_shared<Room::IR>();
    rev.wet = 1.0f;
    rev.mix = 0.5f;
    ott.kind = Stage::ott;
    ott.linear = true;
    ott.depth = 0.5f;
    kit.stages = { ott, rev };
    const std::vector<Kit> kits { kit };
    const std::vector<float> x = noise(6000, 41);
    for (double fs : { 48000.0, 192000.0 }) // at 192 kHz the response has late partitions too
    {
        Room room;
        room.prepare(kits, fs);
        ASSERT_EQ(kits[0].stages[1].ir->late[0].empty(), fs == 48000.0);
        auto scratch = std::make_unique<Unit::Scratch[]>(2);
        Unit units[2];

        AllocationCounter counter;
        for (bool refine : { false, true })
        {
            units[0].init(kits[0].stages[0], fs, false, false, refine, true);
            units[1].init(kits[0].stages[1], fs, false, false, refine, true);
            for (int n = 0; n < 6000; ++n)
            {
                float frame[2] { x[(size_t) n], -x[(size_t) n] };
                units[0].process(frame, n, fs, room, scratch[0]);
                units[1].process(frame, n, fs, room, scratch[1]);
                ASSERT_TRUE(std::isfinite(frame[0]) && std::isfinite(frame[1]));
            }
        }
        EXPECT_EQ(counter.count(), 0) << fs;
    }
}

TEST(RoomConvolution, RoundingChoosesWhereTheInverseTransformRuns)
{
    // "Legacy room rounding" moves the inverse transform onto a separate copy aligned to 64 bytes; without
    // it the transform runs in place, 16 bytes past a 64-byte boundary. The platform transform gives the
    // same bits in both places, so the output is the same.
    constexpr double fs = 44100.0;
    auto ir = makeResponse(9000, 48000.0, 50);
    Room inPlace, copied;
    copied.rounding = true;
    ir->prepare(inPlace.fftSetup.get(), fs);
    inPlace.grow(0, ir->partitions[0].size());
    copied.grow(0, ir->partitions[0].size());
    const std::vector<float> x = noise(12000, 51);
    for (int n = 0; n < 12000; ++n)
        for (int c = 0; c < 2; ++c)
            ASSERT_EQ(inPlace.sample(*ir, c, x[(size_t) n], n), copied.sample(*ir, c, x[(size_t) n], n)) << n;
    ASSERT_NE(inPlace.lastInverse, nullptr);
    ASSERT_NE(copied.lastInverse, nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(inPlace.lastInverse) % 64, 16u);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(copied.lastInverse) % 64, 0u);

    // Switching the flag on a room moves the next transform.
    inPlace.rounding = true;
    for (int n = 0; n < 256; ++n)
        inPlace.sample(*ir, 0, x[(size_t) n], n);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(inPlace.lastInverse) % 64, 0u);
}

TEST(RoomPrepare, LevelAndLengthAreTheSameAtEveryRate)
{
    // One response (2 s at 48 kHz, longer than the cut) prepared for four host rates, and one hit: a
    // decaying 60 Hz sine sampled at each rate. The wet output's energy per second and the response's
    // length in seconds do not depend on the rate.
    auto ir = makeResponse(96000, 48000.0, 60);
    for (int c = 0; c < 2; ++c) // a room's response has little energy high up: noise low-passed at 3 kHz
    {
        float* s = ir->samples.getWritePointer(c);
        float z = 0.0f;
        for (int i = 0; i < 96000; ++i)
            s[i] = z += (s[i] - z) * 0.33f;
    }
    auto copy = std::make_shared<Room::IR>();
    double level48 = 0.0, copyLevel48 = 0.0;
    for (double fs : { 48000.0, 44100.0, 96000.0, 192000.0 })
    {
        SCOPED_TRACE(fs);
        Room room;
        ir->preparedRate = 0.0;
        ir->prepare(room.fftSetup.get(), fs);
        copy->preparedRate = 0.0;
        prepareRoomInput(*copy, *ir, fs);
        copy->prepare(room.fftSetup.get(), fs);
        const double seconds = (double) ir->length() / fs;
        EXPECT_NEAR(seconds, 65536.0 / 48000.0, 256.0 / fs);
        EXPECT_NEAR((double) copy->length() / fs, 65536.0 / 48000.0, 512.0 / fs);
        EXPECT_EQ(Room::maxResponseAt(fs), (int) std::floor(65536.0 * fs / 48000.0));

        auto energy = [&](Room::IR& response)
        {
            room.grow(0, response.partitions[0].size(), response.late[0].size());
            const int n = (int) (0.5 * fs);
            double e = 0.0;
            for (int i = 0; i < n; ++i)
            {
                const double t = i / fs;
                const float x =
                    (float) (0.5 * std::sin(2.0 * juce::MathConstants<double>::pi * 60.0 * t) * std::exp(-t / 0.08));
                const float y = room.sample(response, 0, x, i);
                e += (double) y * y;
            }
            return e / fs;
        };
        const double level = energy(*ir), copyLevel = energy(*copy);
        if (fs == 48000.0)
        {
            level48 = level;
            copyLevel48 = copyLevel;
        }
        EXPECT_NEAR(10.0 * std::log10(level / level48), 0.0, 0.1);
        EXPECT_NEAR(10.0 * std::log10(copyLevel / copyLevel48), 0.0, 0.1);
    }
}

TEST(RoomPrepare, FortyEightKilohertzKeepsItsNormalisationBitForBit)
{
    // At 48 kHz a response is scaled by 0.375 / sqrt(energy) exactly as summed over its samples, and a
    // host-rate copy by its level times 0.375 / sqrt(the larger channel energy): saved renders at 48 kHz
    // stay as they were.
    Room room;
    auto ir = makeResponse(3000, 48000.0, 61);
    ir->prepare(room.fftSetup.get(), 48000.0);
    for (int c = 0; c < 2; ++c)
    {
        const float* s = ir->samples.getReadPointer(c);
        double energy = 1e-10;
        for (int i = 0; i < 2999; ++i)
            energy += (double) s[i] * (double) s[i];
        const float g = 0.375f / std::sqrt((float) energy);
        for (int i = 0; i < 256; ++i)
            ASSERT_EQ(ir->head[c][i], s[i] * g) << c << ", " << i;
    }

    auto copy = std::make_shared<Room::IR>();
    prepareRoomInput(*copy, *ir, 48000.0);
    double energy = 0.0;
    for (int c = 0; c < 2; ++c)
    {
        const float* s = ir->samples.getReadPointer(c);
        double e = 0.0;
        for (int i = 0; i < 3000; ++i)
            e += (double) s[i] * (double) s[i];
        energy = std::max(energy, e);
    }
    const float scale = 0.375f / std::sqrt((float) std::max(energy, 1e-10)); // tone 50: no tilt, level 1
    for (int c = 0; c < 2; ++c)
        for (int i : { 0, 1, 500, 2999 })
            EXPECT_EQ(copy->samples.getSample(c, i), (float) (double) ir->samples.getSample(c, i) * scale)
                << c << ", " << i;
}
