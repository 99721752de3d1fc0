/*
 * Hosts one VST3 plug-in through JUCE: it creates an instance from a bundle, reports its buses and
 * programs, sets parameters, and moves its state to and from files. A successful open must come
 * first, because the calls that use the plug-in dereference instance without checking it. Failures
 * come back as false plus a message in error, while componentInfo signals them through its ok
 * flag. State read from a file goes through loadStateData, which checks the bytes before the
 * instance sees them.
 */
#include "tools/host/PluginSession.h"

#include <pluginterfaces/vst/ivstcomponent.h>
#include <pluginterfaces/vst/ivstunits.h>

namespace
{
// The cast bridges two 16-bit character types that differ only in name. No length is passed, so
// the text must end in a zero.
juce::String fromString128(const Steinberg::Vst::String128 text)
{
    return juce::String(juce::CharPointer_UTF16(reinterpret_cast<const juce::CharPointer_UTF16::CharType*>(text)));
}

// A bus whose info cannot be read is skipped, so the result can be shorter than getBusCount and a
// position in it need not be the bus index.
juce::Array<PluginSession::Bus> busesOf(Steinberg::Vst::IComponent& component, Steinberg::Vst::MediaType type,
                                        Steinberg::Vst::BusDirection direction)
{
    juce::Array<PluginSession::Bus> buses;
    const Steinberg::int32 count = component.getBusCount(type, direction);
    for (Steinberg::int32 i = 0; i < count; ++i)
    {
        Steinberg::Vst::BusInfo info {};
        if (component.getBusInfo(type, direction, i, info) != Steinberg::kResultOk)
            continue;
        buses.add({ fromString128(info.name), (int) info.channelCount, info.busType == Steinberg::Vst::kMain });
    }
    return buses;
}

// getExtensions calls back the visit method that fits the plug-in's format, so component stays
// null for anything but a VST3 instance. The pointer is borrowed and must not be released here.
struct ComponentFinder : juce::ExtensionsVisitor
{
    Steinberg::Vst::IComponent* component = nullptr;
    void visitVST3Client(const VST3Client& client) override { component = client.getIComponentPtr(); }
};
}

bool PluginSession::open(const juce::File& bundle, double rate, int block, juce::String& error)
{
    if (!bundle.isDirectory() || !format.fileMightContainThisPluginType(bundle.getFullPathName()))
    {
        error = "not a VST3 bundle folder: " + bundle.getFullPathName();
        return false;
    }

    juce::OwnedArray<juce::PluginDescription> types;
    format.findAllTypesForFile(types, bundle.getFullPathName());
    if (types.isEmpty())
    {
        error = "the bundle holds no plug-in that loads: " + bundle.getFullPathName();
        return false;
    }
    // Copied because types owns its descriptions and deletes them on return.
    desc = *types.getFirst();

    juce::String why;
    // The assignment drops any earlier instance even when creation fails, whereas the two refusals
    // above leave it in place.
    instance = format.createInstanceFromDescription(desc, rate, block, why);
    if (instance == nullptr)
    {
        error = "cannot create an instance: " + why;
        return false;
    }
    return true;
}

// Without a component the result keeps its defaults and ok stays false. Once there is one, ok
// becomes true even if single queries fail; those parts just stay empty or zero.
PluginSession::ComponentInfo PluginSession::componentInfo() const
{
    ComponentInfo info;
    ComponentFinder finder;
    instance->getExtensions(finder);
    Steinberg::Vst::IComponent* component = finder.component;
    if (component == nullptr)
        return info;

    Steinberg::TUID controller {};
    // Packs 16 bytes into four words, first byte highest: 12 34 56 78 in hex becomes 0x12345678.
    // The uint8_t cast keeps a byte of 0x80 or more from being sign-extended over the bits already
    // shifted in. If the call fails, the words stay zero.
    if (component->getControllerClassId(controller) == Steinberg::kResultOk)
        for (int w = 0; w < 4; ++w)
            for (int b = 0; b < 4; ++b)
                info.controllerCid[(size_t) w] =
                    (info.controllerCid[(size_t) w] << 8) | (uint8_t) controller[w * 4 + b];

    info.audioInputs = busesOf(*component, Steinberg::Vst::kAudio, Steinberg::Vst::kInput);
    info.audioOutputs = busesOf(*component, Steinberg::Vst::kAudio, Steinberg::Vst::kOutput);
    info.eventInputs = busesOf(*component, Steinberg::Vst::kEvent, Steinberg::Vst::kInput);
    info.eventOutputs = busesOf(*component, Steinberg::Vst::kEvent, Steinberg::Vst::kOutput);

    Steinberg::Vst::IUnitInfo* units = nullptr;
    // Only the component itself is asked, so unit info offered solely by a separate controller
    // object does not show up here. A successful query adds a reference, which the release below
    // gives back.
    if (component->queryInterface(Steinberg::Vst::IUnitInfo_iid, reinterpret_cast<void**>(&units))
            == Steinberg::kResultOk
        && units != nullptr)
    {
        info.programLists = (int) units->getProgramListCount();
        for (int i = 0; i < info.programLists; ++i)
        {
            Steinberg::Vst::ProgramListInfo list {};
            if (units->getProgramListInfo(i, list) != Steinberg::kResultOk)
                continue;
            // Unreadable lists count in programLists but not in programs. Lists of 2 and 3
            // programs give programs = 5, and name index 3 is then the second program of the
            // second list.
            info.programs += (int) list.programCount;
            for (Steinberg::int32 k = 0; k < list.programCount; ++k)
            {
                Steinberg::Vst::String128 name {};
                // A name that cannot be read still adds an empty string, so later names keep their
                // positions.
                info.programNames.add(units->getProgramName(list.id, k, name) == Steinberg::kResultOk
                                          ? fromString128(name)
                                          : juce::String());
            }
        }
        units->release();
    }
    info.ok = true;
    return info;
}

bool PluginSession::setParameter(int index, float value, juce::String& error)
{
    const auto& params = instance->getParameters();
    if (!juce::isPositiveAndBelow(index, params.size()))
    {
        error =
            "no parameter with index " + juce::String(index) + " (the plug-in has " + juce::String(params.size()) + ")";
        return false;
    }
    // Written as a negated range test so that NaN, which fails both comparisons, is refused too.
    if (!(value >= 0.0f && value <= 1.0f))
    {
        error = "a parameter value must be normalised, 0 to 1";
        return false;
    }
    params[index]->setValueNotifyingHost(value);
    return true;
}

bool PluginSession::saveState(const juce::File& file, juce::String& error)
{
    juce::MemoryBlock state;
    instance->getStateInformation(state);

    // The state is written to a temporary file first and then swapped in, so a failed write leaves
    // an existing target as it was.
    juce::TemporaryFile temp(file);
    if (!temp.getFile().replaceWithData(state.getData(), state.getSize()) || !temp.overwriteTargetFileWithTemporary())
    {
        error = "cannot write " + file.getFullPathName();
        return false;
    }
    return true;
}

bool PluginSession::loadState(const juce::File& file, juce::String& error)
{
    juce::MemoryBlock state;
    if (!file.existsAsFile() || !file.loadFileAsData(state))
    {
        error = "cannot read " + file.getFullPathName();
        return false;
    }
    if (!loadStateData(state, error))
    {
        // loadStateData knows no file, so the path is appended to its message here.
        error << ": " << file.getFullPathName();
        return false;
    }
    return true;
}

// The XML is parsed only as a check; the instance receives the original bytes. True means the
// state was handed over, not that the plug-in accepted it, since setStateInformation returns
// nothing.
bool PluginSession::loadStateData(const juce::MemoryBlock& state, juce::String& error)
{
    // The framework's host writes its state as a binary XML document holding the component's and the
    // controller's chunks; anything else would be silently ignored, so refuse it here.
    const auto xml = juce::AudioProcessor::getXmlFromBinary(state.getData(), (int) state.getSize());
    if (xml == nullptr || !xml->hasTagName("VST3PluginState") || xml->getChildByName("IComponent") == nullptr)
    {
        error = "not a plug-in state saved by this host";
        return false;
    }
    instance->setStateInformation(state.getData(), (int) state.getSize());
    return true;
}
