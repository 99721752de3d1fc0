// Speed of the synthesiser and of Drive Lab at 48 kHz, on one thread. Run by hand:
//     build/bench/zozo_bench --benchmark_filter='synth|driveLab'
// The counter "realtime" is audio time over render time.
//   synthAlone           both oscillators ("Buzz" with FM on the body, the shape with the most partials) and
//                        the click, sample by sample through the synthesiser only
//   synthHit             a hit in mode Synth through processBlock in 512-sample blocks (the whole loop)
//   driveLab/F           four slots on (every band, both lanes), a stereo signal through the rack at F x,
//                        one sample at a time
//   driveLabRun/F        the same in runs of 16 samples, as the render loop hands them over
#include "bench/WorstCase.h"
#include "core/Rudo.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

namespace
{
constexpr double benchRate = 48000.0;
constexpr int hitLength = 24000; // 500 ms

void setValue(Param* p, float value)
{
    static_cast<juce::AudioProcessorParameter*>(p)->setValue(p->convertTo0to1(value));
}

void busySynth(Rudo& r)
{
    Generator& g = r.generator;
    setValue(g.synthMode, 1);
    setValue(g.body.shape, 3);
    setValue(g.body.fm, 40);
    setValue(g.body.lengthMs, 2000);
    setValue(g.sub.shape, 3);
    setValue(g.sub.lengthMs, 2000);
}

void synthAlone(benchmark::State& state)
{
    auto r = std::make_unique<Rudo>(nullptr, true, false);
    busySynth(*r);
    Generator& g = r->generator;
    float sink = 0.0f;
    for (auto _ : state)
    {
        r->motion.start(benchRate);
        g.start(benchRate, 36, 1.0f, r->motion);
        for (int p = 0; p < hitLength; ++p)
            sink += g.get(p, 1.0, 1.0).sample;
        benchmark::DoNotOptimize(sink);
    }
    state.counters["realtime"] =
        benchmark::Counter(hitLength / benchRate, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(synthAlone)->Unit(benchmark::kMillisecond);

void synthHit(benchmark::State& state)
{
    auto r = std::make_unique<Rudo>(nullptr, true, false);
    r->prepareToPlay(benchRate, 512);
    busySynth(*r);
    juce::AudioBuffer<float> buffer(2, 512);
    juce::MidiBuffer midi;
    for (auto _ : state)
    {
        r->pendingTrigger.store(36);
        for (int at = 0; at < hitLength; at += 512)
        {
            r->processBlock(buffer, midi);
            benchmark::DoNotOptimize(buffer.getReadPointer(0));
        }
    }
    state.counters["realtime"] =
        benchmark::Counter((hitLength + 511) / 512 * 512 / benchRate, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(synthHit)->Unit(benchmark::kMillisecond);

void playDriveLab(benchmark::State& state, int run)
{
    auto r = std::make_unique<Rudo>(nullptr, true, false);
    WorstCase::driveLabOn(*r, (int) state.range(0));
    DriveLab& lab = r->driveLab;
    std::vector<float> signal(hitLength);
    for (int i = 0; i < hitLength; ++i)
        signal[(size_t) i] = 0.7f * (float) std::sin(i * 0.01) * (float) std::exp(-i / 8000.0);
    std::vector<float> pairs((size_t) (2 * run));
    float sink = 0.0f;
    for (auto _ : state)
    {
        lab.start(benchRate);
        for (int i = 0; i < hitLength; i += run)
        {
            // Both channels at once, as the render loop runs the rack.
            const int n = std::min(run, hitLength - i);
            for (int j = 0; j < n; ++j)
            {
                pairs[(size_t) (2 * j)] = signal[(size_t) (i + j)];
                pairs[(size_t) (2 * j + 1)] = -signal[(size_t) (i + j)];
            }
            if (run == 1)
                lab.tickPair(pairs.data());
            else
                lab.tickRun(reinterpret_cast<float(*)[2]>(pairs.data()), n);
            for (int j = 0; j < n; ++j)
                sink += pairs[(size_t) (2 * j)] + pairs[(size_t) (2 * j + 1)];
        }
        benchmark::DoNotOptimize(sink);
    }
    state.SetLabel(juce::String(lab.factor).toStdString() + "x, " + juce::String(lab.count).toStdString() + " slots");
    state.counters["realtime"] =
        benchmark::Counter(hitLength / benchRate, benchmark::Counter::kIsIterationInvariantRate);
}

void driveLab(benchmark::State& state) { playDriveLab(state, 1); }
void driveLabRun(benchmark::State& state) { playDriveLab(state, 16); }
BENCHMARK(driveLab)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);
BENCHMARK(driveLabRun)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);
}
