#pragma once
#include "core/Param.h"

#include <map>
#include <memory>
#include <vector>

// Owns the parameters that engine units register through their add templates, outside a processor, so
// that a test can drive one unit alone:
//
//     UnitParams params;
//     Motion motion;
//     params.add(motion);
//     params.set("Beat sync", 1);
struct UnitParams
{
    std::vector<std::unique_ptr<Param>> owned;
    std::map<juce::String, Param*> byName;
    // Where set, each parameter add registers writes its plain value through to the next entry here, so that
    // the values lie side by side as in a processor's value table; else each keeps it inside itself.
    std::atomic<float>* table = nullptr;
    int tableUsed = 0;

    // Registers a unit's parameters: unit.add(make, extra...) (some units also take the kit count).
    template <typename Unit, typename... Extra>
    void add(Unit& unit, Extra... extra)
    {
        auto make = [this](const juce::String& name, float minimum, float maximum, float defaultValue,
                           float step) -> Param*
        {
            owned.push_back(std::make_unique<Param>(juce::ParameterID { name, 1 }, name,
                                                    juce::NormalisableRange<float>(minimum, maximum, step),
                                                    defaultValue, table != nullptr ? &table[tableUsed++] : nullptr));
            byName[name] = owned.back().get();
            return owned.back().get();
        };
        unit.add(make, extra...);
    }

    Param* operator[](const juce::String& name) const
    {
        const auto it = byName.find(name);
        return it == byName.end() ? nullptr : it->second;
    }

    // Sets a parameter to a plain value through the plain setter (limited to its range, snapped to its
    // step), as the workers do. False when no parameter has the name.
    bool set(const juce::String& name, float plainValue) const
    {
        Param* p = (*this)[name];
        if (p == nullptr)
            return false;
        static_cast<juce::AudioProcessorParameter*>(p)->setValue(p->convertTo0to1(plainValue));
        return true;
    }
};
