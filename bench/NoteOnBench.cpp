// The note-on block of the heaviest hit (bench/WorstCase.h, the envelope at its drawn default) at 48, 96
// and 192 kHz in blocks of 16, 32 and 64 samples. Run by hand:
//     build/bench/zozo_bench --benchmark_filter=noteOn
// noteOn/R/B/L plays L ms of the previous hit before each note-on, so that the note-on finds the caches as
// a producer's next kick does (0: back to back, every line the set-up reads still cached; -1: no lead, but
// every cache line replaced by a walk through 64 MB first, so that everything comes from memory).
// Iterations alternate between the note-on block as the host gives it (a posted trigger taken by
// processBlock) and the same steps timed one by one. Counters, in microseconds and each the fastest of its
// iterations so that a preemption does not count: triggered (the whole note-on block), ownerHit and
// companionHit (the set-up of the processor's hit and of its morph companion's), firstBlock (the render of
// the block after both set-ups); share is triggered as a share of the block's period.
#include "bench/BenchBank.h"
#include "bench/WorstCase.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

namespace
{
constexpr float triggerVelocity = 115.0f / 127.0f;

void noteOn(benchmark::State& state)
{
    if (benchBank() == juce::File())
    {
        state.SkipWithError(noBenchBank());
        return;
    }
    const double rate = (double) state.range(0);
    const int block = (int) state.range(1);
    const int leadMs = (int) state.range(2);

    auto r = std::make_unique<Rudo>(nullptr, false, false);
    r->prepareToPlay(rate, block);
    const int kit = WorstCase::longestRoomKit(*r);
    WorstCase::apply(*r, kit);
    for (int k = 0; k < 7; ++k)
        WorstCase::set(r->motion.envPitch[k], Motion::pointSemitones[k]);
    Rudo& companion = *r->companion;

    juce::AudioBuffer<float> buffer(2, block);
    juce::MidiBuffer midi;
    using clock = std::chrono::steady_clock;
    auto micros = [](clock::time_point a, clock::time_point b)
    { return std::chrono::duration<double, std::micro>(b - a).count(); };
    const int leadBlocks = std::max(0, (int) (0.001 * leadMs * rate) / block);
    std::vector<char> evict(leadMs < 0 ? (size_t) 64 << 20 : 0, 1);
    long evicted = 0;
    double ownerHit = 1e30, companionHit = 1e30, firstBlock = 1e30, triggered = 1e30;

    r->pendingTrigger.store(36);
    bool split = false;
    for (auto _ : state)
    {
        for (int b = 0; b < leadBlocks; ++b)
            r->processBlock(buffer, midi);
        for (size_t i = 0; i < evict.size(); i += 64)
            evicted += evict[i];
        benchmark::DoNotOptimize(evicted);

        split = !split;
        if (!split)
        {
            r->pendingTrigger.store(36);
            const auto t0 = clock::now();
            r->processBlock(buffer, midi);
            const auto t1 = clock::now();
            benchmark::DoNotOptimize(buffer.getReadPointer(0));
            triggered = std::min(triggered, micros(t0, t1));
            continue;
        }
        // The steps processBlock takes for a posted trigger, timed one by one.
        const auto t0 = clock::now();
        r->hit(36, triggerVelocity, false);
        const auto t1 = clock::now();
        companion.hit(36, triggerVelocity, false);
        const auto t2 = clock::now();
        r->processBlock(buffer, midi);
        const auto t3 = clock::now();
        benchmark::DoNotOptimize(buffer.getReadPointer(0));
        ownerHit = std::min(ownerHit, micros(t0, t1));
        companionHit = std::min(companionHit, micros(t1, t2));
        firstBlock = std::min(firstBlock, micros(t2, t3));
    }

    state.counters["triggered"] = triggered;
    state.counters["ownerHit"] = ownerHit;
    state.counters["companionHit"] = companionHit;
    state.counters["firstBlock"] = firstBlock;
    state.counters["share"] = triggered * 1e-6 * rate / block;
    state.SetLabel(r->kitNames[kit].toStdString());
}
}

BENCHMARK(noteOn)
    ->ArgsProduct({ { 48000, 96000, 192000 }, { 16, 32, 64 }, { -1, 0, 20, 600 } })
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(40);
