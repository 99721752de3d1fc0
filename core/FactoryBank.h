#pragma once
#include "core/Kit.h"

#include <vector>

// The bank step of the processor's constructor: the kits of "rack.json", whose layers point into the
// mapped "samples.bin", the bank-wide layer list and the kit names.
struct FactoryBank
{
    static constexpr const char* placeholderName = "Reinstall Zazodur to restore the factory bank";

    // Fills kits, bankLayers (entry 0 stays the empty layer) and kitNames from the bank folder. Always
    // leaves at least one kit: when nothing loads, one silent kit named placeholderName.
    static void load(const juce::File& bankDir, const juce::MemoryMappedFile* samples, std::vector<Kit>& kits,
                     std::vector<Layer>& bankLayers, juce::StringArray& kitNames);
};
