// Speed of the processor's life cycle. Run by hand: build/bench/zozo_bench
#include "bench/BenchBank.h"
#include "core/Rudo.h"

#include <benchmark/benchmark.h>
#include <juce_gui_basics/juce_gui_basics.h>

// Construction and destruction of a host instance with its 585 parameters, on the bank the build wrote
// into its bundle or the bank folder ZOZO_BENCH_BANK names (on the placeholder kit without either).
static void hostInstanceLifeCycle(benchmark::State& state)
{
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
    juce::ScopedJuceInitialiser_GUI juce;
    // Every instance the benchmarks build reads this bank.
    const juce::File bank = benchBank();
    Rudo::useBankFolder(bank != juce::File() ? bank : juce::File("/nonexistent/zozo-bench-bank"));
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
