// The host path against the engine in process: one 500 ms hit of every kit at 48 kHz in 64-sample blocks,
// played by this program on a processor of its own and by zozo-host through the built bundle (the VST3
// wrapper, as a host application calls it), in turns within one run, since the machine is shared and a
// single figure swings. All play the bundle's own bank with a note-on (velocity 100) at the first sample.
// The host plays each kit twice over: as a host application's audio engine does, handing the plug-in's
// process() its own buffers, events and parameter changes and timing that call alone ("time"), and
// through the framework's VST3 hosting, timing its processBlock ("time --framework"), which adds the
// framework's own work of a block (a walk of every parameter's flag, the process data built anew).
// In process, processBlock alone is timed. Run by hand after a build with the bundle:
//     build/bench/zozo_bench --benchmark_filter=hostPath
// Each iteration is one turn of each side over every kit; per kit each side keeps its fastest turn.
// Counters: inProcessRealtime, hostRealtime and frameworkRealtime (audio time over render time of each
// side's median kit), hostOverInProcess and frameworkOverInProcess (a host side's median kit time over the
// in-process one) and medianKitRatio and frameworkMedianKitRatio (the median over the kits of a host
// side's ratio to the in-process side, kit by kit).
#include "bench/BenchBank.h"
#include "bench/WorstCase.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#if defined(ZOZO_HOST_TOOL) && defined(ZOZO_BUNDLE_PATH)
namespace
{
constexpr double rate = 48000.0;
constexpr int block = 64;
constexpr double hitSeconds = 0.5;

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}

// One turn in process: every kit's hit, the seconds processBlock took for each.
std::vector<double> inProcessTurn(Rudo& r)
{
    const int kits = (int) r.kits.size();
    const int total = (int) std::lround(hitSeconds * rate);
    juce::AudioBuffer<float> buffer(2, block);
    juce::MidiBuffer midi;
    std::vector<double> seconds((size_t) kits, 0.0);
    using clock = std::chrono::steady_clock;
    for (int k = 0; k < kits; ++k)
    {
        WorstCase::set(r.kit, (float) (k + 1));
        for (int pos = 0; pos < total; pos += block)
        {
            const int n = std::min(block, total - pos);
            buffer.setSize(2, n, false, false, true);
            buffer.clear();
            midi.clear();
            if (pos == 0)
                midi.addEvent(juce::MidiMessage::noteOn(1, 36, (juce::uint8) 100), 0);
            const auto t0 = clock::now();
            r.processBlock(buffer, midi);
            seconds[(size_t) k] += std::chrono::duration<double>(clock::now() - t0).count();
            benchmark::DoNotOptimize(buffer.getReadPointer(0));
        }
    }
    return seconds;
}

// One turn through the bundle: zozo-host's "time" over every kit, once, directly or through the
// framework's hosting.
bool hostTurn(bool framework, std::vector<double>& seconds, juce::String& error)
{
    juce::ChildProcess host;
    juce::StringArray args { ZOZO_HOST_TOOL,      "time",      ZOZO_BUNDLE_PATH,         "--rate",  "48000", "--block",
                             juce::String(block), "--seconds", juce::String(hitSeconds), "--count", "1" };
    if (framework)
        args.add("--framework");
    if (!host.start(args, juce::ChildProcess::wantStdOut))
    {
        error = "cannot start zozo-host";
        return false;
    }
    const juce::String out = host.readAllProcessOutput();
    host.waitForProcessToFinish(60000);
    for (const auto& line : juce::StringArray::fromLines(out))
    {
        const auto f = juce::StringArray::fromTokens(line, "\t", "");
        if (f.size() >= 5 && f[0] == "kit")
        {
            const int k = f[1].getIntValue() - 1;
            if (k >= 0 && k < (int) seconds.size())
                seconds[(size_t) k] = f[3].getDoubleValue();
        }
    }
    if (host.getExitCode() != 0)
    {
        error = "zozo-host failed: " + out.substring(0, 200);
        return false;
    }
    return true;
}

void hostPath(benchmark::State& state)
{
    const juce::File bundle(juce::String::fromUTF8(ZOZO_BUNDLE_PATH));
    const juce::File bank = bundle.getChildFile("Contents/Resources/Zozo Factory");
    if (!bank.getChildFile("rack.json").existsAsFile())
    {
        state.SkipWithError("build the bundle first");
        return;
    }
    // The bundle's own bank, for this processor only.
    Rudo::useBankFolder(bank);
    auto r = std::make_unique<Rudo>(nullptr, false, false);
    const juce::File others = benchBank();
    Rudo::useBankFolder(others != juce::File() ? others : juce::File("/nonexistent/zozo-bench-bank"));
    r->prepareToPlay(rate, block);
    const size_t kits = r->kits.size();

    std::vector<double> inFastest(kits, 1e30), hostFastest(kits, 1e30), frameworkFastest(kits, 1e30);
    std::vector<double> hostTimes(kits, 0.0);
    juce::String error;
    for (auto _ : state)
    {
        const std::vector<double> in = inProcessTurn(*r);
        for (size_t k = 0; k < kits; ++k)
            inFastest[k] = std::min(inFastest[k], in[k]);
        for (const bool framework : { false, true })
        {
            std::fill(hostTimes.begin(), hostTimes.end(), 1e30);
            if (!hostTurn(framework, hostTimes, error))
            {
                state.SkipWithError(error.toRawUTF8());
                return;
            }
            auto& fastest = framework ? frameworkFastest : hostFastest;
            for (size_t k = 0; k < kits; ++k)
                fastest[k] = std::min(fastest[k], hostTimes[k]);
        }
    }

    const double inMedian = median(inFastest);
    state.counters["kits"] = (double) kits;
    state.counters["inProcessRealtime"] = hitSeconds / inMedian;
    for (const bool framework : { false, true })
    {
        const auto& fastest = framework ? frameworkFastest : hostFastest;
        std::vector<double> ratios;
        for (size_t k = 0; k < kits; ++k)
            ratios.push_back(fastest[k] / inFastest[k]);
        const double hostMedian = median(fastest);
        const std::string side = framework ? "framework" : "host";
        state.counters[side + "Realtime"] = hitSeconds / hostMedian;
        state.counters[side + "OverInProcess"] = hostMedian / inMedian;
        state.counters[framework ? "frameworkMedianKitRatio" : "medianKitRatio"] = median(ratios);
    }
}
}

BENCHMARK(hostPath)->Unit(benchmark::kMillisecond)->Iterations(7);
#endif
