// Speed of the processor's life cycle. Run by hand: build/bench/zozo_bench
#include "bench/BenchBank.h"
#include "core/Rudo.h"

#include <benchmark/benchmark.h>
#include <juce_gui_basics/juce_gui_basics.h>

// Construction and destruction of a host instance with its 585 parameters, on the bank the build wrote
// into its bundle or the bank folder ZOZO_BENCH_BANK names (on the placeholder kit without either). With
// a bank, the parts cache is built before the first timed run, so the runs measure later instances that
// join it.
static void hostInstanceLifeCycle(benchmark::State& state)
{
    Rudo(nullptr, false, false);
    for (auto _ : state)
    {
        auto r = std::make_unique<Rudo>(nullptr, false, false);
        benchmark::DoNotOptimize(r.get());
        r.reset();
    }
}
BENCHMARK(hostInstanceLifeCycle)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv)
{
    // Processors built here join the parts cache, which reads and writes files in the user's cache
    // folder: point it at a temporary folder of this run.
    const juce::File cacheHome = juce::File::createTempFile("zozo-bench-cache");
    setenv("XDG_CACHE_HOME", cacheHome.getFullPathName().toRawUTF8(), 1);
    juce::ScopedJuceInitialiser_GUI juce;
    // Every instance the benchmarks build reads this bank.
    const juce::File bank = benchBank();
    Rudo::useBankFolder(bank != juce::File() ? bank : juce::File("/nonexistent/zozo-bench-bank"));
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    cacheHome.deleteRecursively();
    return 0;
}
