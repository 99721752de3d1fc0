// Speed of the processor's life cycle. Run by hand: build/bench/zozo_bench
#include "core/Rudo.h"

#include <benchmark/benchmark.h>
#include <juce_gui_basics/juce_gui_basics.h>

// Construction and destruction of a host instance with its 585 parameters, on the placeholder kit
// (no bank) or on the bank folder named by ZOZO_BENCH_BANK.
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
    if (const char* bank = std::getenv("ZOZO_BENCH_BANK"))
        Rudo::useBankFolder(juce::File(juce::String::fromUTF8(bank)));
    else
        Rudo::useBankFolder(juce::File("/nonexistent/zozo-bench-bank"));
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
