// Speed of the hit render: one 500 ms hit at 48 kHz of every kit of the bank (the one the build wrote into
// its bundle, or the folder ZOZO_BENCH_BANK names), on one thread, the way the workers render. Run by hand:
//     build/bench/zozo_bench --benchmark_filter=hit
// Counters: medianRealtime and slowestRealtime (audio time / render time of the median and the slowest
// kit, each kit at the fastest of its runs), worst64 (the slowest 64-sample block of any kit as a fraction
// of its 1.33 ms period, each block at the fastest of its runs) and worst64raw (the slowest single run of
// any block, preemptions included). The label names the slowest kit.
//
// The donor and phase-voice variants play every kit with all three parts taken from other kits (the
// cached parts directly, or pitched and stretched readers that splice), and with a phase model of each
// form (twelve partials a frame, or 92 tones in every hop) over the donor path. Their donors come from
// the first kits of the bank, split on the spot, so that the benchmark needs no cache files.
#include "bench/BenchBank.h"
#include "core/KitPartsSample.h"
#include "core/Rudo.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <vector>

namespace
{
constexpr double rate = 48000.0;
constexpr int hitSamples = 24000;

void setPlain(Param* p, float value)
{
    static_cast<juce::AudioProcessorParameter*>(p)->setValue(p->convertTo0to1(value));
}

using Configure = std::function<void(Rudo&)>;

void renderHits(benchmark::State& state, int block, const Configure& configure = {})
{
    if (benchBank() == juce::File())
    {
        state.SkipWithError(noBenchBank());
        return;
    }
    Rudo r(nullptr, true, false);
    r.prepareToPlay(rate, block);
    if (configure)
        configure(r);
    const int kits = (int) r.kits.size();
    const int blocks = (hitSamples + block - 1) / block;

    juce::AudioBuffer<float> buffer(2, block);
    juce::MidiBuffer midi;
    using clock = std::chrono::steady_clock;
    std::vector<double> kitFastest((size_t) kits, 1e30);
    std::vector<double> blockFastest((size_t) (kits * blocks), 1e30);
    double worstRaw = 0.0;

    for (auto _ : state)
        for (int k = 0; k < kits; ++k)
        {
            setPlain(r.kit, (float) (k + 1));
            r.pendingTrigger.store(36);
            double total = 0.0;
            for (int b = 0; b < blocks; ++b)
            {
                const int n = std::min(block, hitSamples - b * block);
                buffer.setSize(2, n, false, false, true);
                const auto t0 = clock::now();
                r.processBlock(buffer, midi);
                const double seconds = std::chrono::duration<double>(clock::now() - t0).count();
                benchmark::DoNotOptimize(buffer.getReadPointer(0));
                total += seconds;
                worstRaw = std::max(worstRaw, seconds);
                double& fastest = blockFastest[(size_t) (k * blocks + b)];
                fastest = std::min(fastest, seconds);
            }
            kitFastest[(size_t) k] = std::min(kitFastest[(size_t) k], total);
        }

    std::vector<double> realtime;
    int slowest = 0;
    for (int k = 0; k < kits; ++k)
    {
        realtime.push_back((hitSamples / rate) / kitFastest[(size_t) k]);
        if (kitFastest[(size_t) k] > kitFastest[(size_t) slowest])
            slowest = k;
    }
    std::vector<double> sorted = realtime;
    std::sort(sorted.begin(), sorted.end());
    const double period = block / rate;
    state.counters["kits"] = kits;
    state.counters["medianRealtime"] = sorted[sorted.size() / 2];
    state.counters["slowestRealtime"] = sorted.front();
    state.counters["worst" + std::to_string(block)] =
        *std::max_element(blockFastest.begin(), blockFastest.end()) / period;
    state.counters["worst" + std::to_string(block) + "raw"] = worstRaw / period;
    state.SetLabel(("slowest: " + r.kitNames[slowest]).toStdString());
}

// A hit in 64-sample blocks, as a host with small buffers plays it.
void hitIn64SampleBlocks(benchmark::State& state) { renderHits(state, 64); }
// A hit in one block, as the preview worker and Auto Fit render it.
void hitInOneBlock(benchmark::State& state) { renderHits(state, hitSamples); }

// Parts of the first three kits of the bank: their 500 ms parts and their full-length sustain.
const std::vector<KitParts::Sample>& donorParts()
{
    static const std::vector<KitParts::Sample> parts = []
    {
        std::vector<KitParts::Sample> v(3);
        Rudo r(nullptr, true, false);
        r.prepareToPlay(rate, 4096);
        setPlain(r.fullTail, 1.0f);
        for (size_t k = 0; k < v.size(); ++k)
        {
            setPlain(r.kit, (float) (k % r.kits.size() + 1));
            r.pendingTrigger.store(36);
            juce::AudioBuffer<float> all(2, 0), block(2, 4096);
            juce::MidiBuffer midi;
            do
            {
                r.processBlock(block, midi);
                const int at = all.getNumSamples();
                all.setSize(2, at + 4096, true);
                for (int c = 0; c < 2; ++c)
                    all.copyFrom(c, at, block, c, 0, 4096);
            } while (r.voicePosition >= 0 && all.getNumSamples() < 768000);
            v[k].analyse(all);
            v[k].sustain(all);
        }
        return v;
    }();
    return parts;
}

// Every kit with its attack, body and sub from the first three kits at full mix; spliced: each part
// pitched and stretched, so that every reader splices.
Configure donors(bool spliced)
{
    return [spliced](Rudo& r)
    {
        r.kitParts.cache = &donorParts();
        setPlain(r.kitParts.on, 1.0f);
        for (int i = 0; i < 3; ++i)
        {
            setPlain(r.kitParts.donorKit[i], (float) (i + 1));
            setPlain(r.kitParts.donorPitch[i], spliced ? 3.0f - 2.5f * (float) i : 0.0f);
            setPlain(r.kitParts.donorStretch[i], spliced ? 1.25f : 1.0f);
        }
        setPlain(r.kitParts.donorEndMs, spliced ? 0.0f : 500.0f);
    };
}

// The donor path kept by the detail envelope (all nodes at 0 dB) and a phase model over the whole hit:
// partial frames of twelve partials every 480 samples, or 92 tones in every 96-sample hop.
Configure phaseVoice(bool spectral)
{
    return [spectral](Rudo& r)
    {
        r.kitParts.cache = &donorParts();
        setPlain(r.kitParts.on, 1.0f);
        setPlain(r.kitParts.detail.percent, 100.0f);
        PhaseModel m;
        m.modelEnd = hitSamples;
        if (spectral)
        {
            m.spectrum.resize((size_t) (hitSamples / 96 + 1));
            for (size_t h = 0; h < m.spectrum.size(); ++h)
                for (int k = 0; k < 92; ++k)
                    m.spectrum[h].push_back({ k, 0.01f * (float) std::sin(0.3 * (double) (h + (size_t) k)), 0.01f });
        }
        else
            for (int f = 0; f <= hitSamples / 480; ++f)
            {
                PhaseModel::Frame frame;
                frame.position = f * 480;
                frame.frameGain = 1.0f;
                for (int k = 0; k < PhaseModel::partialsPerFrame; ++k)
                    frame.partials[k] = { 50.0f * (float) (k + 1) + (float) f, 0.02f, 0.02f, 0.01f, -0.01f };
                m.partialFrames.push_back(frame);
            }
        setPlain(r.phaseVoice.model, (float) r.attackPool->phasePool.add(m, 1));
    };
}

void hitWithCachedDonors(benchmark::State& state) { renderHits(state, 64, donors(false)); }
void hitWithSplicedDonors(benchmark::State& state) { renderHits(state, 64, donors(true)); }
void hitWithPartialModel(benchmark::State& state) { renderHits(state, 64, phaseVoice(false)); }
void hitWithSpectralModel(benchmark::State& state) { renderHits(state, 64, phaseVoice(true)); }
}

BENCHMARK(hitIn64SampleBlocks)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(hitInOneBlock)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(hitWithCachedDonors)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(hitWithSplicedDonors)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(hitWithPartialModel)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(hitWithSpectralModel)->Unit(benchmark::kMillisecond)->Iterations(5);
