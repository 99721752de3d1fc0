// Speed of the synthesiser and of Drive Lab at 48 kHz, on one thread. Run by hand:
//     build/bench/zozo_bench --benchmark_filter='synth|driveLab'
// The counter "realtime" is audio time over render time.
//   synthAlone           both oscillators ("Buzz" with FM on the body, the shape with the most partials) and
//                        the click, sample by sample through the synthesiser only
//   synthHit             a hit in mode Synth through processBlock in 512-sample blocks (the whole loop)
//   driveLab/F           four slots on (every band, both lanes), a stereo signal through the rack at F x
#include "bench/WorstCase.h"
#include "core/Rudo.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>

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

void driveLab(benchmark::State& state)
{
    auto r = std::make_unique<Rudo>(nullptr, true, false);
    WorstCase::driveLabOn(*r, (int) state.range(0));
    DriveLab& lab = r->driveLab;
    std::vector<float> signal(hitLength);
    for (int i = 0; i < hitLength; ++i)
        signal[(size_t) i] = 0.7f * (float) std::sin(i * 0.01) * (float) std::exp(-i / 8000.0);
    float sink = 0.0f;
    for (auto _ : state)
    {
        lab.start(benchRate);
        for (int i = 0; i < hitLength; ++i)
        {
            // Both channels at once, as the render loop runs the rack.
            float v[2] { signal[(size_t) i], -signal[(size_t) i] };
            lab.tickPair(v);
            sink += v[0] + v[1];
        }
        benchmark::DoNotOptimize(sink);
    }
    state.SetLabel(juce::String(lab.factor).toStdString() + "x, " + juce::String(lab.count).toStdString() + " slots");
    state.counters["realtime"] =
        benchmark::Counter(hitLength / benchRate, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(driveLab)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);
}
