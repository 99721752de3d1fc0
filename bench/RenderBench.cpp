// Speed of the hit render: one 500 ms hit at 48 kHz of every kit of the bank (the one the build wrote into
// its bundle, or the folder ZOZO_BENCH_BANK names), on one thread, the way the workers render. Run by hand:
//     build/bench/zozo_bench --benchmark_filter=hit
// Counters: medianRealtime and slowestRealtime (audio time / render time of the median and the slowest
// kit, each kit at the fastest of its runs), worst64 (the slowest 64-sample block of any kit as a fraction
// of its 1.33 ms period, each block at the fastest of its runs) and worst64raw (the slowest single run of
// any block, preemptions included). The label names the slowest kit.
#include "bench/BenchBank.h"
#include "core/Rudo.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

namespace
{
constexpr double rate = 48000.0;
constexpr int hitSamples = 24000;

void setPlain(Param* p, float value) { static_cast<juce::AudioProcessorParameter*>(p)->setValue(p->convertTo0to1(value)); }

void renderHits(benchmark::State& state, int block)
{
    if (benchBank() == juce::File())
    {
        state.SkipWithError(noBenchBank());
        return;
    }
    Rudo r(nullptr, true, false);
    r.prepareToPlay(rate, block);
    const int kits = (int) r.kits.size();
    const int blocks = (hitSamples + block - 1) / block;

    juce::AudioBuffer<float> buffer(2, block);
    juce::MidiBuffer midi;
    using clock = std::chrono::steady_clock;
    std::vector<double> kitFastest((size_t) kits, 1e30);
    std::vector<double> blockFastest((size_t) (kits * blocks), 1e30);
    double worstRaw = 0.0;

    for (auto _ : state)
        for (int k = 0; k < kits; ++k)
        {
            setPlain(r.kit, (float) (k + 1));
            r.pendingTrigger.store(36);
            double total = 0.0;
            for (int b = 0; b < blocks; ++b)
            {
                const int n = std::min(block, hitSamples - b * block);
                buffer.setSize(2, n, false, false, true);
                const auto t0 = clock::now();
                r.processBlock(buffer, midi);
                const double seconds = std::chrono::duration<double>(clock::now() - t0).count();
                benchmark::DoNotOptimize(buffer.getReadPointer(0));
                total += seconds;
                worstRaw = std::max(worstRaw, seconds);
                double& fastest = blockFastest[(size_t) (k * blocks + b)];
                fastest = std::min(fastest, seconds);
            }
            kitFastest[(size_t) k] = std::min(kitFastest[(size_t) k], total);
        }

    std::vector<double> realtime;
    int slowest = 0;
    for (int k = 0; k < kits; ++k)
    {
        realtime.push_back((hitSamples / rate) / kitFastest[(size_t) k]);
        if (kitFastest[(size_t) k] > kitFastest[(size_t) slowest])
            slowest = k;
    }
    std::vector<double> sorted = realtime;
    std::sort(sorted.begin(), sorted.end());
    const double period = block / rate;
    state.counters["kits"] = kits;
    state.counters["medianRealtime"] = sorted[sorted.size() / 2];
    state.counters["slowestRealtime"] = sorted.front();
    state.counters["worst" + std::to_string(block)] =
        *std::max_element(blockFastest.begin(), blockFastest.end()) / period;
    state.counters["worst" + std::to_string(block) + "raw"] = worstRaw / period;
    state.SetLabel(("slowest: " + r.kitNames[slowest]).toStdString());
}

// A hit in 64-sample blocks, as a host with small buffers plays it.
void hitIn64SampleBlocks(benchmark::State& state) { renderHits(state, 64); }
// A hit in one block, as the preview worker and Auto Fit render it.
void hitInOneBlock(benchmark::State& state) { renderHits(state, hitSamples); }
}

BENCHMARK(hitIn64SampleBlocks)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(hitInOneBlock)->Unit(benchmark::kMillisecond)->Iterations(5);
