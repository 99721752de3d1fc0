/*
 * Loads a plug-in module, brings up its component and edit controller, and records what the
 * controller replies to a list of MIDI assignment queries. sweep() builds such a list and ask()
 * runs it. ask() loads, creates, initialises, connects, queries, disconnects and terminates in
 * that order; failing to load, create, connect or find the mapping yields false. Held releases the
 * interface pointers on every return path, but terminate() has to be called explicitly.
 */
#include "tools/host/MidiMapping.h"

#include "tools/host/RawFactory.h"

#include <pluginterfaces/base/ipluginbase.h>
#include <pluginterfaces/vst/ivstaudioprocessor.h>
#include <pluginterfaces/vst/ivstcomponent.h>
#include <pluginterfaces/vst/ivsteditcontroller.h>
#include <pluginterfaces/vst/ivstmessage.h>
#include <pluginterfaces/vst/ivstmidicontrollers.h>
#include <public.sdk/source/vst/hosting/hostclasses.h>

#include <cstring>
#include <limits>

namespace
{
// Releases a COM-style interface pointer at the end of its scope.
template <typename T>
struct Held
{
    T* p = nullptr;
    Held() = default;
    // A copy would release the same reference twice.
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    ~Held()
    {
        if (p != nullptr)
            p->release();
    }
    // For calls that hand back an already counted reference; the pointer is overwritten without
    // being released, so use it on an empty Held.
    void** out() { return reinterpret_cast<void**>(&p); }
};

// The class ID of the factory's first class of a category ("Audio Module Class", "Component Controller
// Class").
bool classOf(Steinberg::IPluginFactory& factory, const char* category, Steinberg::TUID cid)
{
    for (Steinberg::int32 i = 0; i < factory.countClasses(); ++i)
    {
        Steinberg::PClassInfo info;
        // The comparison stops at the terminator or at the end of the field, so a full-width
        // category without a terminator is not overrun.
        if (factory.getClassInfo(i, &info) == Steinberg::kResultOk
            && std::strncmp(info.category, category, sizeof info.category) == 0)
        {
            std::memcpy(cid, info.cid, sizeof(Steinberg::TUID));
            return true;
        }
    }
    return false;
}
}

std::vector<MidiMapping::Query> MidiMapping::sweep()
{
    std::vector<Query> queries;
    for (int16_t channel = 0; channel < 16; ++channel)
        for (int16_t controller = 0; controller < Steinberg::Vst::kCountCtrlNumber; ++controller)
            queries.push_back({ 0, channel, controller });

    constexpr auto low16 = std::numeric_limits<int16_t>::min(), high16 = std::numeric_limits<int16_t>::max();
    for (int32_t bus : { -1, 1, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max() })
        queries.push_back({ bus, 0, 7 });
    for (int16_t channel : { (int16_t) -1, (int16_t) 16, low16, high16 })
        queries.push_back({ 0, channel, 7 });
    // Channel 15 is the last valid one: in a flat table indexed by channel * count + controller,
    // controller kCountCtrlNumber gives 16 * count, one past the end, whereas on channel 0 it
    // would land on channel 1's first entry.
    for (int16_t controller : { (int16_t) -1, (int16_t) Steinberg::Vst::kCountCtrlNumber,
                                (int16_t) (Steinberg::Vst::kCountCtrlNumber + 1), low16, high16 })
        queries.push_back({ 0, 15, controller });
    // Bus, channel and controller all out of range at once.
    queries.push_back({ std::numeric_limits<int32_t>::max(), high16, high16 });
    queries.push_back({ -1, low16, low16 });
    return queries;
}

bool MidiMapping::ask(const juce::File& module, const std::vector<Query>& queries, std::vector<Answer>& answers,
                      juce::String& error)
{
    using namespace Steinberg;
    // Cleared first, so a failed run leaves no answers from an earlier one.
    answers.clear();

    // Declared before the Held objects, so it is destroyed after they have released their pointers
    // into the module.
    RawModule lib;
    if (!lib.open(module, error))
        return false;
    Held<IPluginFactory> factory;
    factory.p = lib.factory();
    if (factory.p == nullptr)
    {
        error = "GetPluginFactory returned no factory";
        return false;
    }

    TUID componentCid {}, controllerCid {};
    if (!classOf(*factory.p, kVstAudioEffectClass, componentCid)
        || !classOf(*factory.p, kVstComponentControllerClass, controllerCid))
    {
        error = "the factory has no audio module class with an edit controller class";
        return false;
    }

    // The host context gives the plug-in the messages its component and controller talk through.
    Held<Vst::IHostApplication> host;
    host.p = new Vst::HostApplication();
    {
        // This interface is optional: without it the run goes on, and the context still reaches
        // both objects through initialize().
        Held<IPluginFactory3> factory3;
        if (factory.p->queryInterface(IPluginFactory3::iid, factory3.out()) == kResultOk && factory3.p != nullptr)
            factory3.p->setHostContext(host.p);
    }

    Held<Vst::IComponent> component;
    Held<Vst::IEditController> controller;
    if (factory.p->createInstance(componentCid, Vst::IComponent::iid, component.out()) != kResultOk
        || component.p == nullptr || component.p->initialize(host.p) != kResultOk)
    {
        error = "cannot create and initialise the component";
        return false;
    }
    if (factory.p->createInstance(controllerCid, Vst::IEditController::iid, controller.out()) != kResultOk
        || controller.p == nullptr || controller.p->initialize(host.p) != kResultOk)
    {
        // Held only releases, so the already initialised component must be terminated by hand.
        component.p->terminate();
        error = "cannot create and initialise the edit controller";
        return false;
    }

    // Connected controller first: its introduction reaches a component that has no controller yet.
    Held<Vst::IConnectionPoint> componentPoint, controllerPoint;
    const bool connected =
        component.p->queryInterface(Vst::IConnectionPoint::iid, componentPoint.out()) == kResultOk
        && controller.p->queryInterface(Vst::IConnectionPoint::iid, controllerPoint.out()) == kResultOk
        && controllerPoint.p->connect(componentPoint.p) == kResultOk
        && componentPoint.p->connect(controllerPoint.p) == kResultOk;

    Held<Vst::IMidiMapping> mapping;
    const bool mapped = connected && controller.p->queryInterface(Vst::IMidiMapping::iid, mapping.out()) == kResultOk
                        && mapping.p != nullptr;
    if (mapped)
        for (const Query& q : queries)
        {
            Vst::ParamID id = 0;
            const bool assigned =
                mapping.p->getMidiControllerAssignment(q.bus, q.channel, (Vst::CtrlNumber) q.controller, id)
                == kResultTrue;
            // One answer per query, in the same order; a refused query stores 0 whatever the
            // plug-in left in id.
            answers.push_back({ q, assigned, assigned ? (uint32_t) id : 0u });
        }

    if (connected)
    {
        controllerPoint.p->disconnect(componentPoint.p);
        componentPoint.p->disconnect(controllerPoint.p);
    }
    // Termination comes after disconnecting and before the Held destructors drop the references.
    controller.p->terminate();
    component.p->terminate();
    // A failed connection also leaves mapped false, so it is tested first to report the real
    // cause.
    if (!connected)
        error = "cannot connect the component and the edit controller";
    else if (!mapped)
        error = "the edit controller has no MIDI mapping";
    return mapped;
}
