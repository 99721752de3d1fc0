#pragma once
#include <juce_core/juce_core.h>

#include <array>
#include <cstdint>
#include <vector>

namespace Steinberg
{
class IPluginFactory;
}

// A VST3 module opened with dlopen and entered through its ModuleEntry; left through ModuleExit and closed
// with the object.
class RawModule
{
public:
    RawModule() = default;
    ~RawModule();

    // Opens the module file (the shared object inside a bundle's Contents/<arch>-linux); on failure
    // returns false and says why in error.
    bool open(const juce::File& module, juce::String& error);

    // The module's factory from GetPluginFactory, which the caller releases; null when it gives none.
    Steinberg::IPluginFactory* factory() const;

private:
    void* handle = nullptr;
    bool (*exitProc)() = nullptr;

    JUCE_DECLARE_NON_COPYABLE(RawModule)
};

// What a VST3 module's own factory says about itself, read straight through the module's entry points
// (ModuleEntry, GetPluginFactory, ModuleExit): the factory's vendor, URL and e-mail and, for every class,
// its category, name, class ID and, where the factory answers the second class-info form, sub-categories,
// vendor, version and SDK version.
struct RawFactory
{
    struct Class
    {
        juce::String category;
        juce::String name;
        std::array<uint32_t, 4> cid {};
        juce::String subCategories;
        juce::String vendor;
        juce::String version;
        juce::String sdkVersion;
    };

    bool ok = false;
    juce::String error;
    juce::String vendor;
    juce::String url;
    juce::String email;
    std::vector<Class> classes;

    // Reads the factory of the module file (the shared object inside a bundle's Contents/<arch>-linux).
    static RawFactory read(const juce::File& module);

    // The module file of a bundle folder: Contents/<machine>-linux/<bundle name>.so; an empty File when
    // the bundle holds none.
    static juce::File moduleOf(const juce::File& bundle);

    // A class ID as the four 32-bit words of its textual form: {0x12345678, 0x..., 0x..., 0x...}.
    static juce::String formatCid(const std::array<uint32_t, 4>& cid);
};
