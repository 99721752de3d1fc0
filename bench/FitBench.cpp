// Cost of one Auto Fit trial (write the settings, render 500 ms, measure, decide) over every kit of the bank
// (the one the build wrote into its bundle, or the folder ZOZO_BENCH_BANK names), on one thread as the fit
// worker runs it. Run by hand:
//     build/bench/zozo_bench --benchmark_filter=trial
// Each kit is fitted against a render of the next kit. The trials run the guarded rule with every test
// passing, so each one measures the fingerprint, the correlation and the band balance and copies its render
// (the most a trial does). Counters, in ms per trial at the median kit: trial, write (the settings), render
// (one 24000-sample block) and measure (the rest: fingerprint, distance, band balance, correlation and the
// decision), and the render and measure shares of the trial; of the measure, fingerprintMs and bandBalanceMs
// time the fingerprint and the band balance alone.
#include "analysis/MatchDistance.h"
#include "bench/BenchBank.h"
#include "core/Rudo.h"
#include "fit/BandBalance.h"
#include "fit/TryTrial.h"
#include "fit/WriteSettings.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

namespace
{
void setPlain(Param* p, float value)
{
    static_cast<juce::AudioProcessorParameter*>(p)->setValue(p->convertTo0to1(value));
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

void trial(benchmark::State& state)
{
    const juce::File bank = benchBank();
    if (bank == juce::File())
    {
        state.SkipWithError(noBenchBank());
        return;
    }
    Rudo::useBankFolder(bank);
    Rudo worker(nullptr, true, false);
    worker.prepareToPlay(48000.0, TryTrial::length);
    MatchDistance::Analyser analyser;
    BandBalance balance;
    const int kits = (int) worker.kits.size();
    constexpr int trialsPerKit = 6;
    using clock = std::chrono::steady_clock;
    auto seconds = [](clock::time_point from) { return std::chrono::duration<double>(clock::now() - from).count(); };

    std::vector<double> trialMs, writeMs, renderMs, printMs, bandMs;
    for (auto _ : state)
        for (int k = 0; k < kits; ++k)
        {
            // The reference: the next kit's hit.
            juce::AudioBuffer<float> render(2, TryTrial::length), trim;
            juce::MidiBuffer midi;
            for (auto* p : worker.getParameters())
                p->setValue(p->getDefaultValue());
            setPlain(worker.kit, (float) ((k + 1) % kits + 1));
            worker.pendingTrigger.store(36);
            worker.processBlock(render, midi);
            MatchDistance print;
            if (!analyser.measure(render, print, &trim))
                continue;

            setPlain(worker.kitFxModel, 2.0f);
            setPlain(worker.kit, (float) (k + 1));
            std::array<double, 12> energy;
            energy.fill(0.3);
            const WriteSettings write(worker, energy, 0.3);
            const BandBalance::Map target = balance.extract(trim);
            AutoFit::Result result;
            std::atomic<int> published { 0 };
            TryTrial tryTrial([] { return true; }, published, write, worker, { 36, print, trim }, analyser, balance,
                              target, result);
            tryTrial(AutoFit::Settings {});
            tryTrial.guarded = true;

            double total = 0.0, writing = 0.0, rendering = 0.0, printing = 0.0, banding = 0.0;
            for (int t = 0; t < trialsPerKit; ++t)
            {
                AutoFit::Settings s;
                s.tone = (float) (t - 3);
                s.layers[0].gainDb = 0.5f * (float) t;
                result.bestDistance = 10.0;
                result.baseCorrelation = result.bestCorrelation = -10.0;
                tryTrial.bandBest = 10.0;
                auto t0 = clock::now();
                tryTrial(s);
                total += seconds(t0);

                t0 = clock::now();
                write(s);
                writing += seconds(t0);
                t0 = clock::now();
                worker.pendingTrigger.store(36);
                worker.processBlock(tryTrial.trialRender, tryTrial.midi);
                rendering += seconds(t0);
                t0 = clock::now();
                analyser.measure(tryTrial.trialRender, tryTrial.trialPrint, &tryTrial.trialTrim);
                printing += seconds(t0);
                t0 = clock::now();
                benchmark::DoNotOptimize(balance.distance(target, tryTrial.trialTrim));
                banding += seconds(t0);
            }
            printMs.push_back(1000.0 * printing / trialsPerKit);
            bandMs.push_back(1000.0 * banding / trialsPerKit);
            trialMs.push_back(1000.0 * total / trialsPerKit);
            writeMs.push_back(1000.0 * writing / trialsPerKit);
            renderMs.push_back(1000.0 * rendering / trialsPerKit);
        }

    if (trialMs.empty())
        return;
    const double t = median(trialMs), w = median(writeMs), r = median(renderMs);
    state.counters["trialMs"] = t;
    state.counters["writeMs"] = w;
    state.counters["renderMs"] = r;
    state.counters["measureMs"] = t - w - r;
    state.counters["renderShare"] = r / t;
    state.counters["measureShare"] = (t - w - r) / t;
    state.counters["fingerprintMs"] = median(printMs);
    state.counters["bandBalanceMs"] = median(bandMs);
    state.counters["slowestTrialMs"] = *std::max_element(trialMs.begin(), trialMs.end());
}
}

BENCHMARK(trial)->Unit(benchmark::kMillisecond)->Iterations(1);
