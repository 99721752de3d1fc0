// The parts and sustain caches of the bank (the one the build wrote into its bundle, or the folder
// ZOZO_BENCH_BANK names), each run in a fresh temporary cache folder:
//   partsCacheFirstStart  an empty folder: every kit rendered for its parts and for its full length, both
//                         files written (the first start after a bank change); argument: render threads
//                         (0: one per core, at most 8)
//   partsCacheSecondStart both files present and read, nothing rendered
// Run by hand:
//     build/bench/zozo_bench --benchmark_filter=partsCache
#include "bench/BenchBank.h"
#include "core/Rudo.h"

#include <benchmark/benchmark.h>

namespace
{
bool bankGiven(benchmark::State& state)
{
    if (benchBank() != juce::File())
        return true;
    state.SkipWithError(noBenchBank());
    return false;
}

int bankKits()
{
    static const int kits = (int) Rudo(nullptr, true, true).kits.size();
    return kits;
}

juce::int64 folderBytes(const juce::File& folder)
{
    juce::int64 bytes = 0;
    for (const auto& f : folder.findChildFiles(juce::File::findFiles, false))
        bytes += f.getSize();
    return bytes;
}

void partsCacheFirstStart(benchmark::State& state)
{
    if (!bankGiven(state))
        return;
    const juce::File bank = Rudo::bundledBank();
    const int kits = bankKits();
    const int threads = (int) state.range(0);
    const int rendersBefore = Rudo::cacheRenders.load();
    juce::int64 bytes = 0;
    for (auto _ : state)
    {
        state.PauseTiming();
        const juce::File folder = juce::File::createTempFile("zozo-cache-bench");
        state.ResumeTiming();
        auto cache = Rudo::buildParts(bank, kits, folder, threads);
        benchmark::DoNotOptimize(cache.data());
        state.PauseTiming();
        bytes = folderBytes(folder);
        folder.deleteRecursively();
        state.ResumeTiming();
    }
    state.counters["kits"] = kits;
    state.counters["rendersPerStart"] = (double) (Rudo::cacheRenders.load() - rendersBefore) / (double) state.iterations();
    state.counters["fileMB"] = (double) bytes / 1e6;
}
BENCHMARK(partsCacheFirstStart)->Arg(0)->Arg(1)->Arg(2)->Arg(4)->Arg(6)->Arg(8)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void partsCacheSecondStart(benchmark::State& state)
{
    if (!bankGiven(state))
        return;
    const juce::File bank = Rudo::bundledBank();
    const int kits = bankKits();
    const juce::File folder = juce::File::createTempFile("zozo-cache-bench");
    Rudo::buildParts(bank, kits, folder);
    const int rendersBefore = Rudo::cacheRenders.load();
    for (auto _ : state)
    {
        auto cache = Rudo::buildParts(bank, kits, folder);
        benchmark::DoNotOptimize(cache.data());
        // A start frees nothing: the cache is released outside the timing.
        state.PauseTiming();
        cache = {};
        state.ResumeTiming();
    }
    state.counters["kits"] = kits;
    state.counters["renders"] = Rudo::cacheRenders.load() - rendersBefore;
    state.counters["fileMB"] = (double) folderBytes(folder) / 1e6;
    folder.deleteRecursively();
}
BENCHMARK(partsCacheSecondStart)->Unit(benchmark::kMillisecond)->UseRealTime();
}
