// Whole-bank reference matching: one reference WAV (a render of the first kit) matched against every kit
// of the bank (the one the build wrote into its bundle, or the folder ZOZO_BENCH_BANK names), on the
// worker's own thread, timed from the request to the published result. matchAtNewNote renders every kit
// (each run at another note); matchAtSameNote finds every kit in the worker's cache. The worker's
// processor is built before timing. Run by hand:
//     build/bench/zozo_bench --benchmark_filter=match
#include "analysis/ReferenceMatch.h"
#include "bench/BenchBank.h"
#include "core/Rudo.h"
#include "tools/common/WavFile.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <thread>

namespace
{
juce::File writeReference(const juce::File& file)
{
    Rudo r(nullptr, true, false);
    r.prepareToPlay(48000.0, 24000);
    r.forcedKit = 0;
    r.pendingTrigger.store(36);
    juce::AudioBuffer<float> out(2, 24000);
    juce::MidiBuffer midi;
    r.processBlock(out, midi);
    const juce::String error = WavFile::write(file, out, 48000.0, 32);
    if (error.isNotEmpty())
        std::fprintf(stderr, "%s\n", error.toRawUTF8());
    return file;
}

std::shared_ptr<const ReferenceMatch::Result> matchOnce(ReferenceMatch& match, const juce::File& wav, int note)
{
    match.request(wav, note);
    for (;;)
    {
        {
            const juce::ScopedLock hold(match.lock);
            if (match.done != nullptr)
                return std::move(match.done);
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}

void matchBank(benchmark::State& state, bool newNote)
{
    if (benchBank() == juce::File())
    {
        state.SkipWithError(noBenchBank());
        return;
    }
    const juce::TemporaryFile temp(".wav");
    const juce::File wav = writeReference(temp.getFile());
    ReferenceMatch match;
    matchOnce(match, wav, 30); // builds the worker's processor and fills its cache at note 30
    int note = 30;
    size_t kits = 0;
    for (auto _ : state)
    {
        if (newNote)
            ++note;
        kits = matchOnce(match, wav, note)->bySound.size();
    }
    state.counters["kits"] = (double) kits;
}

void matchAtNewNote(benchmark::State& state) { matchBank(state, true); }
void matchAtSameNote(benchmark::State& state) { matchBank(state, false); }
}

BENCHMARK(matchAtNewNote)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(matchAtSameNote)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();
