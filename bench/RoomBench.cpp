// Speed of the room convolution alone, both channels of one reverb unit at 48 kHz. Run by hand:
//     build/bench/zozo_bench --benchmark_filter=room
// roomLargestBankResponse plays the longest impulse response of the bank (the one the build wrote into its
// bundle, or the folder ZOZO_BENCH_BANK names; skipped without one); roomLongestResponse a synthetic one
// of the longest length a response can have at the host rate (65536 samples, 256 partitions). Each iteration is a hit of 2 s, long enough for every
// partition to take part. Counters: realtime (audio time / processing time), worst64 (the slowest
// 64-sample block as a fraction of its period, each block taken at the fastest of its runs; the partition
// sums make the cost bursty) and worst64raw (the slowest single run of any block, preemptions included).
#include "bench/BenchBank.h"
#include "core/Rudo.h"
#include "engine/Room.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <random>
#include <vector>

namespace
{
constexpr double rate = 48000.0;
constexpr int hitSamples = 96000;
constexpr int block = 64;

void playHits(benchmark::State& state, Room::IR& ir)
{
    Room room;
    ir.prepare(room.fftSetup.get(), rate);
    ir.lane = 0;
    room.grow(0, ir.partitions[0].size());

    std::vector<float> input[2];
    std::mt19937 random(1);
    std::uniform_real_distribution<float> value(-0.5f, 0.5f);
    for (auto& channel : input)
    {
        channel.resize(hitSamples);
        for (float& v : channel)
            v = value(random);
    }

    using clock = std::chrono::steady_clock;
    // Per block of the hit the fastest of its runs, so that a preemption does not count as the block's
    // cost; the slowest single run is reported apart.
    std::vector<double> fastest((size_t) (hitSamples / block), 1e30);
    double worst = 0.0, total = 0.0;
    float sink = 0.0f;
    for (auto _ : state)
    {
        for (int start = 0; start < hitSamples; start += block)
        {
            const auto t0 = clock::now();
            for (int n = start; n < start + block; ++n)
            {
                sink += room.sample(ir, 0, input[0][(size_t) n], n);
                sink += room.sample(ir, 1, input[1][(size_t) n], n);
            }
            const double seconds = std::chrono::duration<double>(clock::now() - t0).count();
            worst = std::max(worst, seconds);
            double& f = fastest[(size_t) (start / block)];
            f = std::min(f, seconds);
            total += seconds;
        }
        benchmark::DoNotOptimize(sink);
    }
    const double audio = (double) hitSamples / rate * (double) state.iterations();
    state.counters["partitions"] = (double) ir.partitions[0].size();
    state.counters["realtime"] = audio / total;
    const double period = (double) block / rate;
    state.counters["worst64"] = *std::max_element(fastest.begin(), fastest.end()) / period;
    state.counters["worst64raw"] = worst / period;
}

void roomLongestResponse(benchmark::State& state)
{
    Room::IR ir;
    ir.samples.setSize(2, Room::maxResponse + 1);
    std::mt19937 random(2);
    std::uniform_real_distribution<float> value(-1.0f, 1.0f);
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i <= Room::maxResponse; ++i)
            ir.samples.setSample(c, i, value(random) * std::exp(-(float) i / 20000.0f));
    ir.fileRate = ir.rate = rate;
    playHits(state, ir);
}

void roomLargestBankResponse(benchmark::State& state)
{
    if (benchBank() == juce::File())
    {
        state.SkipWithError(noBenchBank());
        for (auto _ : state)
        {
        }
        return;
    }
    // A cache builder's instance loads the bank without building the parts cache.
    Rudo bank(nullptr, true, true);
    std::shared_ptr<Room::IR> largest;
    double longest = 0.0;
    for (const Kit& kit : bank.kits)
        for (const Stage& s : kit.stages)
            if (s.ir != nullptr && s.ir->rate > 0.0)
            {
                const double length = (double) (s.ir->samples.getNumSamples() - 1) * rate / s.ir->rate;
                if (length > longest)
                {
                    longest = length;
                    largest = s.ir;
                }
            }
    if (largest == nullptr)
    {
        state.SkipWithError("the bank has no impulse response");
        for (auto _ : state)
        {
        }
        return;
    }
    Room::IR copy = *largest;
    copy.preparedRate = 0.0;
    state.SetLabel(juce::String(longest / rate, 2).toStdString() + " s");
    playHits(state, copy);
}
}

BENCHMARK(roomLongestResponse)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(roomLargestBankResponse)->Unit(benchmark::kMillisecond)->MinTime(2.0);
