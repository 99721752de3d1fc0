// Loading the factory bank, as every processor instance (each worker's too) does at construction:
// mapping "samples.bin", reading "rack.json", analysing every layer and the kit headroom. Run by hand on
// the bundle's bank:
//   ZOZO_BENCH_BANK="build/.../Zozo Devorarod.vst3/Contents/Resources/Zozo Factory" build/bench/zozo_bench
#include "core/FactoryBank.h"

#include <benchmark/benchmark.h>

static void factoryBankLoad(benchmark::State& state)
{
    const char* folder = std::getenv("ZOZO_BENCH_BANK");
    if (folder == nullptr)
    {
        state.SkipWithError("set ZOZO_BENCH_BANK to a bank folder");
        return;
    }
    const juce::File bank(juce::String::fromUTF8(folder));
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
