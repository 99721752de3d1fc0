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

#include <sys/resource.h>

namespace
{
// CPU seconds of every thread of the process so far, user and system: on a loaded machine the wall time
// of a start waits for cores, this does not.
double processCpuSeconds()
{
    rusage u {};
    getrusage(RUSAGE_SELF, &u);
    return (double) (u.ru_utime.tv_sec + u.ru_stime.tv_sec) + (double) (u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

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
    double cpu = 0.0;
    for (auto _ : state)
    {
        state.PauseTiming();
        const juce::File folder = juce::File::createTempFile("zozo-cache-bench");
        state.ResumeTiming();
        const double cpuBefore = processCpuSeconds();
        auto cache = Rudo::buildParts(bank, kits, folder, threads);
        benchmark::DoNotOptimize(cache.data());
        cpu += processCpuSeconds() - cpuBefore;
        state.PauseTiming();
        bytes = folderBytes(folder);
        folder.deleteRecursively();
        state.ResumeTiming();
    }
    state.counters["kits"] = kits;
    state.counters["rendersPerStart"] =
        (double) (Rudo::cacheRenders.load() - rendersBefore) / (double) state.iterations();
    state.counters["fileMB"] = (double) bytes / 1e6;
    state.counters["allThreadsCpuMs"] = cpu * 1000.0 / (double) state.iterations();
}
BENCHMARK(partsCacheFirstStart)
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Arg(6)
    ->Arg(8)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void partsCacheSecondStart(benchmark::State& state)
{
    if (!bankGiven(state))
        return;
    const juce::File bank = Rudo::bundledBank();
    const int kits = bankKits();
    const juce::File folder = juce::File::createTempFile("zozo-cache-bench");
    Rudo::buildParts(bank, kits, folder);
    const int rendersBefore = Rudo::cacheRenders.load();
    double cpu = 0.0;
    for (auto _ : state)
    {
        const double cpuBefore = processCpuSeconds();
        auto cache = Rudo::buildParts(bank, kits, folder);
        benchmark::DoNotOptimize(cache.data());
        cpu += processCpuSeconds() - cpuBefore;
        // A start frees nothing: the cache is released outside the timing.
        state.PauseTiming();
        cache = {};
        state.ResumeTiming();
    }
    state.counters["kits"] = kits;
    state.counters["renders"] = Rudo::cacheRenders.load() - rendersBefore;
    state.counters["allThreadsCpuMs"] = cpu * 1000.0 / (double) state.iterations();
    state.counters["fileMB"] = (double) folderBytes(folder) / 1e6;
    folder.deleteRecursively();
}
BENCHMARK(partsCacheSecondStart)->Unit(benchmark::kMillisecond)->UseRealTime();
}
