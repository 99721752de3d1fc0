#pragma once
#include "core/Kit.h"

#include <vector>

// The bank step of the processor's constructor: the kits of "rack.json", whose layers point into the
// mapped "samples.bin", the bank-wide layer list and the kit names.
struct FactoryBank
{
    static constexpr const char* placeholderName = "Reinstall Zazodur to restore the factory bank";

    // Fills kits, bankLayers (entry 0 stays the empty layer) and kitNames from bankDir/"rack.json" and the
    // mapping of "samples.bin". Entries that fail their checks are skipped; the rest loads. Nothing is read
    // without a mapping. Always leaves at least one kit: when nothing loads, one silent kit named
    // placeholderName.
    static void load(const juce::File& bankDir, const juce::MemoryMappedFile* samples, std::vector<Kit>& kits,
                     std::vector<Layer>& bankLayers, juce::StringArray& kitNames);

    // Analyses a layer's own frames: onset, period, sound end and tail end. The tail end is the end of the
    // audible tail above -66 dB when longTail is set (kits whose effects extend the tail), else all frames.
    static void analyse(Layer& layer, bool longTail);
};
