// Speed of the measures that every reference match and every fit trial takes of one 500 ms render at
// 48 kHz: the fingerprint, the alignment and profile, both together with the scores, the body pitch and
// the distance. The render is the first kit of the bank (the one the build wrote into its bundle, or the
// folder ZOZO_BENCH_BANK names). Run by hand:
//     build/bench/zozo_bench --benchmark_filter=analysis
#include "analysis/BodyPitch.h"
#include "analysis/MatchDistance.h"
#include "analysis/ReferenceMatch.h"
#include "bench/BenchBank.h"
#include "core/Rudo.h"

#include <benchmark/benchmark.h>

namespace
{
constexpr int hitSamples = 24000;

bool renderKick(juce::AudioBuffer<float>& out, benchmark::State& state)
{
    if (benchBank() == juce::File())
    {
        state.SkipWithError(noBenchBank());
        return false;
    }
    Rudo r(nullptr, true, false);
    r.prepareToPlay(48000.0, hitSamples);
    r.forcedKit = 0;
    out.setSize(2, hitSamples);
    juce::MidiBuffer midi;
    r.pendingTrigger.store(36);
    r.processBlock(out, midi);
    return true;
}

void analysisFingerprint(benchmark::State& state)
{
    juce::AudioBuffer<float> render;
    if (!renderKick(render, state))
        return;
    MatchDistance::Analyser analyser;
    MatchDistance fingerprint;
    juce::AudioBuffer<float> trimmed(2, hitSamples);
    for (auto _ : state)
        benchmark::DoNotOptimize(analyser.measure(render, fingerprint, &trimmed));
}

void analysisProfile(benchmark::State& state)
{
    juce::AudioBuffer<float> render;
    if (!renderKick(render, state))
        return;
    const auto fft = Fft::create(12);
    for (auto _ : state)
    {
        juce::AudioBuffer<float> aligned(render);
        if (ReferenceMatch::align(aligned, nullptr, hitSamples))
            benchmark::DoNotOptimize(ReferenceMatch::analyse(aligned, fft.get()));
    }
}

// What the reference worker does with each kit render: fingerprint, alignment, profile and scores.
void analysisFingerprintAndProfile(benchmark::State& state)
{
    juce::AudioBuffer<float> render;
    if (!renderKick(render, state))
        return;
    MatchDistance::Analyser analyser;
    const auto fft = Fft::create(12);
    MatchDistance reference, fingerprint;
    analyser.measure(render, reference);
    ReferenceMatch::Profile referenceProfile;
    for (auto _ : state)
    {
        analyser.measure(render, fingerprint);
        juce::AudioBuffer<float> aligned(render);
        ReferenceMatch::Profile profile;
        if (ReferenceMatch::align(aligned, nullptr, hitSamples))
            profile = ReferenceMatch::analyse(aligned, fft.get());
        benchmark::DoNotOptimize(
            ReferenceMatch::compare(0, referenceProfile, profile, reference.distance(fingerprint)));
    }
}

void analysisBodyPitch(benchmark::State& state)
{
    juce::AudioBuffer<float> render;
    if (!renderKick(render, state))
        return;
    for (auto _ : state)
    {
        BodyPitch pitch {};
        pitch.analyse(render, 0);
        benchmark::DoNotOptimize(pitch.pitch);
    }
}

void analysisDistance(benchmark::State& state)
{
    juce::AudioBuffer<float> render;
    if (!renderKick(render, state))
        return;
    MatchDistance::Analyser analyser;
    MatchDistance a, b;
    analyser.measure(render, a);
    render.applyGain(0, 0, 100, 0.5f);
    analyser.measure(render, b);
    for (auto _ : state)
        benchmark::DoNotOptimize(a.distance(b));
}
}

BENCHMARK(analysisFingerprint)->Unit(benchmark::kMicrosecond);
BENCHMARK(analysisProfile)->Unit(benchmark::kMicrosecond);
BENCHMARK(analysisFingerprintAndProfile)->Unit(benchmark::kMicrosecond);
BENCHMARK(analysisBodyPitch)->Unit(benchmark::kMicrosecond);
BENCHMARK(analysisDistance)->Unit(benchmark::kMicrosecond);
