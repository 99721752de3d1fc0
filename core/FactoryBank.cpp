#include "core/FactoryBank.h"

void FactoryBank::load(const juce::File& bankDir, const juce::MemoryMappedFile* samples, std::vector<Kit>& kits,
                       std::vector<Layer>& bankLayers, juce::StringArray& kitNames)
{
    // Reading "rack.json" into kits arrives with the factory-bank loader; until then every processor
    // stands on the placeholder kit.
    juce::ignoreUnused(bankDir, samples, bankLayers);

    if (kits.empty())
    {
        kits.emplace_back();
        kitNames.add(placeholderName);
    }
}
