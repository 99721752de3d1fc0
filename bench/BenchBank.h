#pragma once
#include <juce_core/juce_core.h>

#include <cstdlib>

// The bank folder the benchmarks run on: the folder ZOZO_BENCH_BANK names when it is set, else the factory
// bank this build wrote into its bundle; an empty File when there is neither.
inline juce::File benchBank()
{
    if (const char* folder = std::getenv("ZOZO_BENCH_BANK"))
        return juce::File(juce::String::fromUTF8(folder));
#ifdef ZOZO_BENCH_DEFAULT_BANK
    const juce::File built(juce::String::fromUTF8(ZOZO_BENCH_DEFAULT_BANK));
    if (built.getChildFile("rack.json").existsAsFile() && built.getChildFile("samples.bin").existsAsFile())
        return built;
#endif
    return {};
}

inline const char* noBenchBank()
{
    return "no bank: build the bundle (ZozoFactoryBank) or set ZOZO_BENCH_BANK to a bank folder";
}
