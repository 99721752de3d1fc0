/*
 * Loads a VST3 module directly with dlopen and copies what its factory reports into plain strings
 * and words. RawFactory::read drives it: a RawModule opens and enters the module, the factory is
 * queried class by class, and the module is left again when the RawModule goes out of scope. The
 * order matters, because the factory's code lives inside the module: its interfaces must be
 * released before ModuleExit and dlclose run.
 */
#include "tools/host/RawFactory.h"

#include <pluginterfaces/base/ipluginbase.h>

#include <dlfcn.h>
#include <sys/utsname.h>

namespace
{
using ModuleEntryProc = bool (*)(void*);
using ModuleExitProc = bool (*)();

// Text of a fixed-size, possibly unterminated char field.
template <size_t N>
juce::String fieldText(const Steinberg::char8 (&field)[N])
{
    // The scan stops at N, so a field filled to its last byte yields all N bytes and nothing past
    // it is read.
    size_t length = 0;
    while (length < N && field[length] != 0)
        ++length;
    return juce::String::fromUTF8(field, (int) length);
}

// componentInfo in PluginSession packs its controller ID the same way, so the two results can be
// compared word by word.
std::array<uint32_t, 4> cidWords(const Steinberg::TUID cid)
{
    // Outside COM-compatible platforms a class ID's bytes are its four words, most significant byte first.
    std::array<uint32_t, 4> words {};
    for (int w = 0; w < 4; ++w)
        for (int b = 0; b < 4; ++b)
            words[(size_t) w] = (words[(size_t) w] << 8) | (uint8_t) cid[w * 4 + b];
    return words;
}
}

// ModuleExit has to run while the code is still mapped, hence before dlclose. exitProc is set only
// after ModuleEntry succeeded, so a module that was never entered is just closed.
RawModule::~RawModule()
{
    if (exitProc != nullptr)
        exitProc();
    if (handle != nullptr)
        dlclose(handle);
}

bool RawModule::open(const juce::File& module, juce::String& error)
{
    // RTLD_NOW makes unresolved symbols fail here instead of at a later call, and RTLD_LOCAL keeps
    // the module's symbols out of later symbol lookups by other libraries. On the failures below,
    // handle stays set and the destructor closes it.
    handle = dlopen(module.getFullPathName().toRawUTF8(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr)
    {
        const char* why = dlerror();
        error = "cannot open the module: " + juce::String(why != nullptr ? why : "unknown error");
        return false;
    }
    // Checked before ModuleEntry, so a library that is no plug-in is never entered.
    if (dlsym(handle, "GetPluginFactory") == nullptr)
    {
        error = "the module exports no GetPluginFactory";
        return false;
    }
    // A module without ModuleEntry is accepted, and its ModuleExit is then not looked up or
    // called.
    if (auto entry = reinterpret_cast<ModuleEntryProc>(dlsym(handle, "ModuleEntry")))
    {
        if (!entry(handle))
        {
            error = "ModuleEntry failed";
            return false;
        }
        exitProc = reinterpret_cast<ModuleExitProc>(dlsym(handle, "ModuleExit"));
    }
    return true;
}

Steinberg::IPluginFactory* RawModule::factory() const
{
    auto getFactory = handle != nullptr ? reinterpret_cast<GetFactoryProc>(dlsym(handle, "GetPluginFactory")) : nullptr;
    return getFactory != nullptr ? getFactory() : nullptr;
}

// On an x86_64 machine, Foo.vst3 maps to Foo.vst3/Contents/x86_64-linux/Foo.so. If uname fails,
// x86_64 is assumed.
juce::File RawFactory::moduleOf(const juce::File& bundle)
{
    utsname machine {};
    const juce::String arch = uname(&machine) == 0 ? juce::String(machine.machine) : juce::String("x86_64");
    const juce::File module = bundle.getChildFile("Contents")
                                  .getChildFile(arch + "-linux")
                                  .getChildFile(bundle.getFileNameWithoutExtension() + ".so");
    return module.existsAsFile() ? module : juce::File();
}

juce::String RawFactory::formatCid(const std::array<uint32_t, 4>& cid)
{
    juce::String text("{");
    // Padding keeps eight digits a word: 0xABCD prints as 0x0000ABCD.
    for (size_t i = 0; i < cid.size(); ++i)
        text << (i > 0 ? ", " : "") << "0x"
             << juce::String::toHexString((juce::int64) cid[i]).toUpperCase().paddedLeft('0', 8);
    return text + "}";
}

RawFactory RawFactory::read(const juce::File& module)
{
    RawFactory result;
    // Its destructor runs on every return, after the releases at the end. The result holds only
    // copies, so it outlives the module.
    RawModule lib;
    if (!lib.open(module, result.error))
        return result;

    Steinberg::IPluginFactory* factory = lib.factory();
    if (factory == nullptr)
    {
        result.error = "GetPluginFactory returned no factory";
        return result;
    }

    Steinberg::PFactoryInfo info;
    // A refusal here is not an error: vendor, url and email stay empty and ok can still become
    // true.
    if (factory->getFactoryInfo(&info) == Steinberg::kResultOk)
    {
        result.vendor = fieldText(info.vendor);
        result.url = fieldText(info.url);
        result.email = fieldText(info.email);
    }

    Steinberg::IPluginFactory2* factory2 = nullptr;
    if (factory->queryInterface(Steinberg::IPluginFactory2_iid, reinterpret_cast<void**>(&factory2))
        != Steinberg::kResultOk)
        factory2 = nullptr;

    const Steinberg::int32 count = factory->countClasses();
    for (Steinberg::int32 i = 0; i < count; ++i)
    {
        Class c;
        Steinberg::PClassInfo2 info2;
        Steinberg::PClassInfo info1;
        // The choice is made for each class: if the second form fails, the first fills category,
        // name and cid and the rest stay empty. A class that answers neither is skipped, so
        // positions in classes can differ from factory indices.
        if (factory2 != nullptr && factory2->getClassInfo2(i, &info2) == Steinberg::kResultOk)
        {
            c.category = fieldText(info2.category);
            c.name = fieldText(info2.name);
            c.cid = cidWords(info2.cid);
            c.subCategories = fieldText(info2.subCategories);
            c.vendor = fieldText(info2.vendor);
            c.version = fieldText(info2.version);
            c.sdkVersion = fieldText(info2.sdkVersion);
        }
        else if (factory->getClassInfo(i, &info1) == Steinberg::kResultOk)
        {
            c.category = fieldText(info1.category);
            c.name = fieldText(info1.name);
            c.cid = cidWords(info1.cid);
        }
        else
            continue;
        result.classes.push_back(c);
    }

    if (factory2 != nullptr)
        factory2->release();
    factory->release();
    result.ok = true;
    return result;
}
