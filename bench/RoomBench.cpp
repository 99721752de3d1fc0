// Speed of the room convolution alone, both channels of one reverb unit as the unit plays them. Run by hand:
//     build/bench/zozo_bench --benchmark_filter=room
// roomLargestBankResponse plays the longest impulse response of the bank (the one the build wrote into its
// bundle, or the folder ZOZO_BENCH_BANK names; skipped without one) at 48 kHz in 64-sample blocks;
// roomLongestResponse/R/B/N a synthetic one of the longest length a response can have at the host rate R
// (1.37 s: 65536 samples at 48 kHz, 262144 at 192 kHz) in blocks of B samples, through N rooms (2: a
// processor's and its companion's). Each iteration is a hit of 2 s, long enough for every partition to
// take part. Counters: realtime (audio time / processing time), worst (the slowest block as a fraction of
// its period, each block taken at the fastest of its runs; the transforms make the cost bursty) and
// worstRaw (the slowest single run of any block, preemptions included).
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
// Hits of 2 s through one room, or through two (a processor's own and its companion's, on their grids),
// both channels, timed in blocks of `block` samples.
void playHits(benchmark::State& state, Room::IR& ir, double rate, int block, int rooms)
{
    const int hitSamples = (int) (2.0 * rate) / block * block;
    Room room[2];
    room[1].spreadGrids(1);
    ir.prepare(room[0].fftSetup.get(), rate);
    ir.lane = 0;
    for (Room& r : room)
        r.grow(0, ir.partitions[0].size(), ir.late[0].size());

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
                for (int r = 0; r < rooms; ++r)
                {
                    float frame[2] { input[0][(size_t) n], input[1][(size_t) n] };
                    room[r].samplePair(ir, frame, n);
                    sink += frame[0] + frame[1];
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
    state.counters["late"] = (double) ir.late[0].size();
    state.counters["realtime"] = audio / total;
    const double period = (double) block / rate;
    state.counters["worst"] = *std::max_element(fastest.begin(), fastest.end()) / period;
    state.counters["worstRaw"] = worst / period;
}

void roomLongestResponse(benchmark::State& state)
{
    const double rate = (double) state.range(0);
    const int frames = Room::maxResponseAt(rate) + 1;
    Room::IR ir;
    ir.samples.setSize(2, frames);
    std::mt19937 random(2);
    std::uniform_real_distribution<float> value(-1.0f, 1.0f);
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < frames; ++i)
            ir.samples.setSample(c, i, value(random) * std::exp(-(float) i / (float) (20000.0 * rate / 48000.0)));
    ir.fileRate = ir.rate = rate;
    playHits(state, ir, rate, (int) state.range(1), (int) state.range(2));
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
    constexpr double rate = 48000.0;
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
    playHits(state, copy, rate, 64, 1);
}
}

BENCHMARK(roomLongestResponse)
    ->ArgsProduct({ { 48000, 96000, 192000 }, { 16, 64 }, { 1, 2 } })
    ->Unit(benchmark::kMillisecond)
    ->Iterations(8);
BENCHMARK(roomLargestBankResponse)->Unit(benchmark::kMillisecond)->MinTime(2.0);
