// Loading the factory bank, as every processor instance (each worker's too) does at construction:
// mapping "samples.bin", reading "rack.json", analysing every layer and the kit headroom. Run by hand on
// the bank the build wrote into its bundle, or the bank folder ZOZO_BENCH_BANK names:
//   build/bench/zozo_bench --benchmark_filter=factoryBank
#include "bench/BenchBank.h"
#include "core/FactoryBank.h"

#include <benchmark/benchmark.h>

static void factoryBankLoad(benchmark::State& state)
{
    const juce::File bank = benchBank();
    if (bank == juce::File())
    {
        state.SkipWithError(noBenchBank());
        return;
    }
    size_t kits = 0;
    for (auto _ : state)
    {
        juce::MemoryMappedFile map(bank.getChildFile("samples.bin"), juce::MemoryMappedFile::readOnly, false);
        std::vector<Kit> k;
        std::vector<Layer> layers { Layer {} };
        juce::StringArray names;
        FactoryBank::load(bank, map.getData() != nullptr ? &map : nullptr, k, layers, names);
        kits = k.size();
        benchmark::DoNotOptimize(layers.data());
    }
    state.counters["kits"] = (double) kits;
}
BENCHMARK(factoryBankLoad)->Unit(benchmark::kMillisecond);
