// Time, trials and distance per stage of the fit search, over sixteen references on the bench bank: ten
// renders of bank kits with one known change each (a layer 3 dB up, a layer 200 µs late, Tone +4, a detail
// curve, another kit's body as the body donor at 70 % and -3 dB) fitted with the kit they were made from, two
// other kits' hits, and four synthetic kicks not made from the bank (sine drops with and without a click and
// noise) fitted with the first kits. Mask 0x1ff, the resynthesis reported apart. Run by hand:
//     build/bench/zozo_bench --benchmark_filter=fitSearch
// Prints one line per reference and stage: seconds, trials and the best distance after the stage, the
// resynthesis stages (phase fit, the two spectral passes, the model kept or not) with the renders their
// fitters made; the counters are the totals per reference (median), the mean distance before the search,
// after the search stages without resynthesis and after the whole fit, and the resynthesis's seconds and
// renders (median).
#include "analysis/MatchDistance.h"
#include "bench/BenchBank.h"
#include "core/Rudo.h"
#include "fit/AutoFitSearch.h"
#include "fit/PhaseFit.h"
#include "fit/WriteSettings.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

namespace
{
void setPlainValue(Param* p, float value)
{
    static_cast<juce::AudioProcessorParameter*>(p)->setValue(p->convertTo0to1(value));
}

std::shared_ptr<ReferenceMatch::Result> referenceFrom(const juce::AudioBuffer<float>& render, int kits)
{
    auto reference = std::make_shared<ReferenceMatch::Result>();
    reference->note = 36;
    MatchDistance::Analyser analyser;
    if (!analyser.measure(render, reference->distance, &reference->trim))
        return {};
    reference->kitProfiles.resize((size_t) kits);
    return reference;
}

juce::AudioBuffer<float> renderKit(Rudo& worker, int kit, const AutoFit::Settings& change)
{
    for (auto* p : worker.getParameters())
        p->setValue(p->getDefaultValue());
    setPlainValue(worker.kitFxModel, 2.0f);
    setPlainValue(worker.kit, (float) kit + 1);
    std::array<double, 12> energy;
    energy.fill(1.0);
    const WriteSettings write(worker, energy, 1.0);
    write(change);
    juce::AudioBuffer<float> out(2, 24000);
    juce::MidiBuffer midi;
    worker.pendingTrigger.store(36);
    worker.processBlock(out, midi);
    return out;
}

juce::AudioBuffer<float> syntheticKick(double startHz, double endHz, double decay, float click, float noise)
{
    juce::AudioBuffer<float> out(2, 24000);
    std::mt19937 random(7);
    std::uniform_real_distribution<float> white(-1.0f, 1.0f);
    double phase = 0.0;
    for (int i = 0; i < 24000; ++i)
    {
        const double t = i / 48000.0;
        const double f = endHz + (startHz - endHz) * std::exp(-t / 0.03);
        phase += 2.0 * M_PI * f / 48000.0;
        float x = (float) (0.5 * std::sin(phase) * std::exp(-t / decay));
        x += click * (float) std::exp(-t / 0.002) * white(random);
        x += noise * (float) std::exp(-t / 0.08) * white(random);
        out.setSample(0, i, x);
        out.setSample(1, i, x);
    }
    return out;
}

void fitSearch(benchmark::State& state)
{
    const juce::File bank = benchBank();
    if (bank == juce::File())
    {
        state.SkipWithError(noBenchBank());
        return;
    }
    Rudo::useBankFolder(bank);
    Rudo worker(nullptr, true, false);
    worker.prepareToPlay(48000.0, 24000);
    MatchDistance::Analyser analyser;
    BandBalance balance;
    const int kits = (int) worker.kits.size();
    if (kits < 4)
    {
        state.SkipWithError("the bench bank needs at least four kits");
        return;
    }

    struct Case
    {
        std::string name;
        std::shared_ptr<ReferenceMatch::Result> reference;
        int candidate;
    };
    std::vector<Case> cases;
    const int picks[] { 0, kits / 4, kits / 2, (3 * kits) / 4 };
    for (int k : { picks[0], picks[1] })
    {
        AutoFit::Settings louder, later, brighter, curve, body;
        louder.layers[0].gainDb = 3.0f;
        later.layers[0].offsetUs = 200;
        brighter.tone = 4.0f;
        curve.detail.on = true;
        for (int n = 0; n < 24; ++n)
            curve.detail.nodes[2][n] = FitDetail::ms[n] <= 100 ? -6.0f : 0.0f;
        const int donor = (k + kits / 3) % kits;
        body.recipe.donors[1] = { donor + 1, 70.0f, -3.0f, 0, 0.0f, 1.0f };
        const std::string bodyName = "body of kit " + std::to_string(donor + 1);
        const std::pair<const char*, AutoFit::Settings> changes[] { { "layer +3 dB", louder },
                                                                    { "layer +200 us", later },
                                                                    { "tone +4", brighter },
                                                                    { "detail curve", curve },
                                                                    { bodyName.c_str(), body } };
        for (const auto& [name, change] : changes)
            cases.push_back(
                { "kit " + std::to_string(k + 1) + " " + name, referenceFrom(renderKit(worker, k, change), kits), k });
    }
    for (int k : { picks[2], picks[3] })
        cases.push_back({ "kit " + std::to_string(k + 2) + " as kit " + std::to_string(k + 1),
                          referenceFrom(renderKit(worker, (k + 1) % kits, {}), kits), k });
    cases.push_back({ "sine 160-50 Hz", referenceFrom(syntheticKick(160, 50, 0.15, 0, 0), kits), 0 });
    cases.push_back({ "sine 220-45 Hz + click", referenceFrom(syntheticKick(220, 45, 0.2, 0.3f, 0), kits), 1 });
    cases.push_back({ "sine 120-60 Hz + noise", referenceFrom(syntheticKick(120, 60, 0.25, 0, 0.1f), kits), 2 });
    cases.push_back(
        { "sine 300-40 Hz + click + noise", referenceFrom(syntheticKick(300, 40, 0.1, 0.2f, 0.05f), kits), 3 });

    using clock = std::chrono::steady_clock;
    std::vector<double> seconds, trialCounts, before, after, searched, resynthSeconds, resynthRenders;
    for (auto _ : state)
        for (const Case& c : cases)
        {
            if (c.reference == nullptr)
                continue;
            AutoFit::Job job;
            job.reference = c.reference;
            job.candidate = c.candidate;
            job.mask = AutoFit::allGroups;
            std::atomic<int> published { 0 };
            AutoFitSearch search(
                worker, analyser, balance, job, [] { return true; }, published);
            auto last = clock::now();
            const auto start = last;
            int lastTrials = 0;
            double lastDistance = 0.0;
            // The resynthesis stages report the renders the fitters made (rate checks and refinement renders
            // included); the search's own trials are one render each.
            int lastRenders = PhaseFit::renderCount();
            const int firstRenders = lastRenders;
            double beforeResynthesis = -1.0;
            auto resynthesisStart = start;
            std::printf("%s\n", c.name.c_str());
            search.afterStage = [&](const char* stage, const AutoFit::Result& r)
            {
                const auto now = clock::now();
                if (std::strcmp(stage, "phase fit") == 0)
                {
                    beforeResynthesis = lastDistance;
                    resynthesisStart = last;
                }
                std::printf("  %-16s %7.3f s %6d trials %5d renders  distance %.6f -> %.6f\n", stage,
                            std::chrono::duration<double>(now - last).count(), r.trials - lastTrials,
                            PhaseFit::renderCount() - lastRenders, lastTrials == 0 ? r.startDistance : lastDistance,
                            r.bestDistance);
                last = now;
                lastTrials = r.trials;
                lastDistance = r.bestDistance;
                lastRenders = PhaseFit::renderCount();
            };
            const auto r = search.run();
            if (r == nullptr)
                continue;
            seconds.push_back(std::chrono::duration<double>(clock::now() - start).count());
            trialCounts.push_back(r->trials);
            before.push_back(r->startDistance);
            after.push_back(r->bestDistance);
            searched.push_back(beforeResynthesis >= 0.0 ? beforeResynthesis : r->bestDistance);
            resynthSeconds.push_back(beforeResynthesis >= 0.0
                                         ? std::chrono::duration<double>(clock::now() - resynthesisStart).count()
                                         : 0.0);
            resynthRenders.push_back(PhaseFit::renderCount() - firstRenders);
            std::printf("  total            %7.3f s %6d trials %5d renders  distance %.6f -> %.6f (%.6f without "
                        "resynthesis)%s\n",
                        seconds.back(), r->trials, (int) resynthRenders.back(), r->startDistance, r->bestDistance,
                        searched.back(), r->model != nullptr ? ", model kept" : "");
        }

    if (seconds.empty())
        return;
    auto median = [](std::vector<double> v)
    {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    auto mean = [](const std::vector<double>& v)
    {
        double s = 0.0;
        for (double x : v)
            s += x;
        return s / (double) v.size();
    };
    state.counters["fitSeconds"] = median(seconds);
    state.counters["trials"] = median(trialCounts);
    state.counters["distanceBefore"] = mean(before);
    state.counters["distanceAfter"] = mean(after);
    state.counters["distanceWithoutResynthesis"] = mean(searched);
    state.counters["resynthesisSeconds"] = median(resynthSeconds);
    state.counters["resynthesisRenders"] = median(resynthRenders);
    state.counters["slowestFitSeconds"] = *std::max_element(seconds.begin(), seconds.end());
}
}

BENCHMARK(fitSearch)->Unit(benchmark::kSecond)->Iterations(1);
