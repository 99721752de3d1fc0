// Loading the factory bank, as every processor instance (each worker's too) does at construction:
// mapping "samples.bin", reading "rack.json", analysing every layer and the kit headroom (keep it under
// 50 ms); the counter samplesMB is the size of "samples.bin" (keep it under 100 MB). And the generator's
// synthesis of the whole bank (rooms, then every layer of every kit), as the build runs it, without
// writing the files. Run by hand on the bank the build wrote into its bundle, or the bank folder
// ZOZO_BENCH_BANK names:
//   build/bench/zozo_bench --benchmark_filter=factoryBank
#include "bench/BenchBank.h"
#include "core/FactoryBank.h"
#include "tools/bankgen/FactoryKits.h"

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
    state.counters["samplesMB"] = (double) bank.getChildFile("samples.bin").getSize() / 1.0e6;
}
BENCHMARK(factoryBankLoad)->Unit(benchmark::kMillisecond);

static void factoryBankGeneration(benchmark::State& state)
{
    size_t layers = 0;
    for (auto _ : state)
    {
        const auto rooms = FactoryKits::rooms();
        const auto kits = FactoryKits::kits(rooms);
        layers = 0;
        for (const auto& k : kits)
            layers += k.layers.size();
        benchmark::DoNotOptimize(kits.data());
    }
    state.counters["layers"] = (double) layers;
}
BENCHMARK(factoryBankGeneration)->Unit(benchmark::kMillisecond)->Iterations(3);
