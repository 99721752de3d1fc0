// Real-time headroom of the heaviest hit (bench/WorstCase.h): the kit of the bench bank (the one the build
// wrote into its bundle, or the folder ZOZO_BENCH_BANK names) whose reverb units hold the longest
// response, all twelve slots filled, every layer at -2 semitones stretched by 1.25 under the drawn
// envelope, the morph companion on the same kit and Drive Lab with four slots at 8x, at 48, 96 and 192 kHz in blocks of 16, 32, 64 and 512 samples. Run by hand:
//     build/bench/zozo_bench --benchmark_filter=worstCase
// worstCase/R/B/E holds the envelope at E semitones (0: its drawn default); pitchedOnly/R/B plays the
// layers at -2 semitones unstretched under the default envelope, where every layer reads through sixteen
// grain players. Counters: worst (the slowest block as a share of its period, each block taken at the
// fastest of its runs, so that a preemption does not count as the block's cost), worstLater (the same
// over the blocks after the note-on block), worstRaw (the slowest single run of any block) and realtime (audio time over render time of the whole hit). The label names
// the kit, the block that was slowest and the slowest of the later blocks.
#include "bench/BenchBank.h"
#include "bench/WorstCase.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

namespace
{
constexpr double hitSeconds = 0.6;

enum class Scene
{
    worst,
    pitchedOnly
};

void playWorstBlocks(benchmark::State& state, Scene scene)
{
    if (benchBank() == juce::File())
    {
        state.SkipWithError(noBenchBank());
        return;
    }
    const double rate = (double) state.range(0);
    const int block = (int) state.range(1);

    auto r = std::make_unique<Rudo>(nullptr, false, false);
    r->prepareToPlay(rate, block);
    const int kit = WorstCase::longestRoomKit(*r);
    if (scene == Scene::worst)
    {
        WorstCase::apply(*r, kit);
        if (state.range(2) == 0)
            for (int k = 0; k < 7; ++k)
                WorstCase::set(r->motion.envPitch[k], Motion::pointSemitones[k]);
        else
            for (Param* p : r->motion.envPitch)
                WorstCase::set(p, (float) state.range(2));
    }
    else
    {
        WorstCase::set(r->kit, (float) (kit + 1));
        WorstCase::fillSlots(*r, kit);
        WorstCase::pitchAndStretch(*r, -2.0f, 1.0f, 0.0f);
        WorstCase::companionOn(*r, kit);
        WorstCase::driveLabAt8x(*r);
        WorstCase::set(r->fullTail, 1.0f);
    }

    const int total = (int) (hitSeconds * rate);
    const int blocks = (total + block - 1) / block;
    juce::AudioBuffer<float> buffer(2, block);
    juce::MidiBuffer midi;
    using clock = std::chrono::steady_clock;
    std::vector<double> fastest((size_t) blocks, 1e30);
    double worstRaw = 0.0, fastestHit = 1e30;

    for (auto _ : state)
    {
        r->pendingTrigger.store(36);
        double hit = 0.0;
        for (int b = 0; b < blocks; ++b)
        {
            const int n = std::min(block, total - b * block);
            buffer.setSize(2, n, false, false, true);
            const auto t0 = clock::now();
            r->processBlock(buffer, midi);
            const double seconds = std::chrono::duration<double>(clock::now() - t0).count();
            benchmark::DoNotOptimize(buffer.getReadPointer(0));
            hit += seconds;
            worstRaw = std::max(worstRaw, seconds);
            fastest[(size_t) b] = std::min(fastest[(size_t) b], seconds);
        }
        fastestHit = std::min(fastestHit, hit);
    }

    const double period = block / rate;
    const auto slowest = std::max_element(fastest.begin(), fastest.end());
    state.counters["worst"] = *slowest / period;
    juce::String label = r->kitNames[kit] + ", block " + juce::String((int) (slowest - fastest.begin()));
    if (blocks > 1)
    {
        const auto later = std::max_element(fastest.begin() + 1, fastest.end());
        state.counters["worstLater"] = *later / period;
        label << ", later block " << (int) (later - fastest.begin());
    }
    state.counters["worstRaw"] = worstRaw / period;
    state.counters["realtime"] = hitSeconds / fastestHit;
    state.SetLabel(label.toStdString());
}

void worstCase(benchmark::State& state) { playWorstBlocks(state, Scene::worst); }
void pitchedOnly(benchmark::State& state) { playWorstBlocks(state, Scene::pitchedOnly); }

void everyRateAndBlock(benchmark::internal::Benchmark* b, bool envelopes)
{
    for (int rate : { 48000, 96000, 192000 })
        for (int block : { 16, 32, 64, 512 })
        {
            if (envelopes)
            {
                b->Args({ rate, block, 0 });
                b->Args({ rate, block, 36 });
            }
            else
                b->Args({ rate, block });
        }
}
}

BENCHMARK(worstCase)
    ->Apply([](benchmark::internal::Benchmark* b) { everyRateAndBlock(b, true); })
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);
BENCHMARK(pitchedOnly)
    ->Apply([](benchmark::internal::Benchmark* b) { everyRateAndBlock(b, false); })
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);
