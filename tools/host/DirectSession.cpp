/*
 * Takes one VST3 plug-in from a bundle folder to running audio, and down again. open() collects
 * the interface pointers in order of dependence and hands over to start(), which sizes the
 * buffers, ties them into one ProcessData reused for each block, and switches processing on. A
 * caller then queues events and changes, calls beginBlock(), the processor and endBlock(), and
 * repeats. The flags separateController, connected, active and processing record how far the
 * set-up came, so stop(), run by the destructor, undoes those steps in reverse.
 */
#include "tools/host/DirectSession.h"

#include <pluginterfaces/base/ipluginbase.h>
#include <pluginterfaces/vst/vstspeaker.h>
#include <public.sdk/source/vst/hosting/hostclasses.h>

#include <algorithm>
#include <cstring>

namespace
{
using namespace Steinberg;

// The class ID of the factory's first class of a category.
bool classOf(IPluginFactory& factory, const char* category, TUID cid)
{
    for (int32 i = 0; i < factory.countClasses(); ++i)
    {
        PClassInfo info;
        // The category is a fixed-size array, so the comparison is bounded by its size and cannot
        // run past a name that fills it.
        if (factory.getClassInfo(i, &info) == kResultOk
            && std::strncmp(info.category, category, sizeof info.category) == 0)
        {
            std::memcpy(cid, info.cid, sizeof(TUID));
            return true;
        }
    }
    return false;
}

// The pointer carries no length: the text has to end in a zero, where the conversion stops.
juce::String fromString128(const Vst::String128 text)
{
    return juce::String(juce::CharPointer_UTF16(reinterpret_cast<const juce::CharPointer_UTF16::CharType*>(text)));
}

// Nulling the pointer makes a second call do nothing, and lets stop() pass pointers that were
// never obtained.
template <typename T>
void releaseAndClear(T*& p)
{
    if (p != nullptr)
        p->release();
    p = nullptr;
}
}

// The plug-in's objects go first, then the factory and the host context they were given. The
// module is a member, so it is destroyed after this body and outlasts every release made here.
DirectSession::~DirectSession()
{
    stop();
    releaseAndClear(factory);
    releaseAndClear(host);
}

// A failure returns at once and keeps what was obtained so far in the members; the destructor
// cleans it up. That works because each failing step leaves its own pointer null.
bool DirectSession::open(const juce::File& bundle, double rate, int block, juce::String& error)
{
    const juce::File file = RawFactory::moduleOf(bundle);
    if (!bundle.isDirectory() || file == juce::File())
    {
        error = "not a VST3 bundle folder: " + bundle.getFullPathName();
        return false;
    }
    if (!module.open(file, error))
        return false;
    factory = module.factory();
    if (factory == nullptr)
    {
        error = "GetPluginFactory returned no factory";
        return false;
    }
    TUID componentCid {};
    if (!classOf(*factory, kVstAudioEffectClass, componentCid))
    {
        error = "the factory has no audio module class";
        return false;
    }

    host = new Vst::HostApplication();
    {
        IPluginFactory3* factory3 = nullptr;
        // A factory without IPluginFactory3 skips this step; the context still reaches the
        // component and the controller through initialize().
        if (factory->queryInterface(IPluginFactory3::iid, reinterpret_cast<void**>(&factory3)) == kResultOk
            && factory3 != nullptr)
        {
            factory3->setHostContext(host);
            factory3->release();
        }
    }

    if (factory->createInstance(componentCid, Vst::IComponent::iid, reinterpret_cast<void**>(&component)) != kResultOk
        || component == nullptr)
    {
        component = nullptr;
        error = "cannot create the component";
        return false;
    }
    if (component->initialize(host) != kResultOk)
    {
        // Released here because stop() would also call terminate(), which belongs only to a
        // component that was initialised.
        releaseAndClear(component);
        error = "cannot initialise the component";
        return false;
    }
    if (component->queryInterface(Vst::IAudioProcessor::iid, reinterpret_cast<void**>(&audio)) != kResultOk
        || audio == nullptr)
    {
        audio = nullptr;
        error = "the component has no audio processor";
        return false;
    }

    // The edit controller: the component itself, or the class it names, connected to the component.
    if (component->queryInterface(Vst::IEditController::iid, reinterpret_cast<void**>(&controller)) != kResultOk
        || controller == nullptr)
    {
        controller = nullptr;
        TUID controllerCid {};
        if (component->getControllerClassId(controllerCid) != kResultOk
            || factory->createInstance(controllerCid, Vst::IEditController::iid, reinterpret_cast<void**>(&controller))
                   != kResultOk
            || controller == nullptr)
        {
            controller = nullptr;
            error = "cannot create the edit controller";
            return false;
        }
        // Set only when the controller is an object of its own, with its own initialize() and
        // terminate(). When the component answers for both roles, its own pair of calls covers the
        // controller too.
        separateController = true;
        if (controller->initialize(host) != kResultOk)
        {
            releaseAndClear(controller);
            error = "cannot initialise the edit controller";
            return false;
        }
        // Connection points are optional. Without them connected stays false and the session
        // starts all the same.
        if (component->queryInterface(Vst::IConnectionPoint::iid, reinterpret_cast<void**>(&componentPoint))
                == kResultOk
            && controller->queryInterface(Vst::IConnectionPoint::iid, reinterpret_cast<void**>(&controllerPoint))
                   == kResultOk
            && componentPoint != nullptr && controllerPoint != nullptr)
            connected = controllerPoint->connect(componentPoint) == kResultOk
                        && componentPoint->connect(controllerPoint) == kResultOk;
    }
    return start(rate, block, error);
}

// The order matters: arrangements and processing set-up come while the component is inactive, then
// the buses, then setActive() and last setProcessing(). All buffers are allocated before
// activation, which keeps allocation out of the blocks.
bool DirectSession::start(double rate, int block, juce::String& error)
{
    // At least 1, so that the clamp in beginBlock() has a valid range.
    largestBlock = std::max(1, block);

    // Every audio bus at the arrangement the plug-in proposes for it, with buffers of the largest block.
    std::vector<Vst::SpeakerArrangement> inArrangements, outArrangements;
    for (auto direction : { Vst::kInput, Vst::kOutput })
    {
        const int32 count = std::max<int32>(0, component->getBusCount(Vst::kAudio, direction));
        auto& buses = direction == Vst::kInput ? inputs : outputs;
        auto& arrangements = direction == Vst::kInput ? inArrangements : outArrangements;
        buses.resize((size_t) count);
        // kEmpty has no channels, so a bus whose query leaves its entry untouched gets no buffers.
        arrangements.assign((size_t) count, Vst::SpeakerArr::kEmpty);
        for (int32 i = 0; i < count; ++i)
        {
            audio->getBusArrangement(direction, i, arrangements[(size_t) i]);
            const int channels = Vst::SpeakerArr::getChannelCount(arrangements[(size_t) i]);
            Bus& bus = buses[(size_t) i];
            bus.channels.assign((size_t) channels, std::vector<float>((size_t) largestBlock, 0.0f));
            // The addresses are taken once the channel vectors have their final size; resizing one
            // later would leave process() with a stale pointer. A stereo bus at a largest block of
            // 512 has two vectors of 512 floats and two pointers.
            for (auto& c : bus.channels)
                bus.pointers.push_back(c.data());
        }
    }
    // output() reads the first output bus without a check, so a session without one must not
    // start.
    if (outputs.empty() || outputs.front().channels.empty())
    {
        error = "the plug-in has no audio output";
        return false;
    }
    // An empty vector may give a null data(), so a direction without buses passes this address
    // with a count of 0.
    Vst::SpeakerArrangement none = Vst::SpeakerArr::kEmpty;
    audio->setBusArrangements(inArrangements.empty() ? &none : inArrangements.data(), (int32) inArrangements.size(),
                              outArrangements.empty() ? &none : outArrangements.data(), (int32) outArrangements.size());

    Vst::ProcessSetup setup {};
    setup.processMode = Vst::kRealtime;
    setup.symbolicSampleSize = Vst::kSample32;
    // A promise to the plug-in, kept by the clamp in beginBlock().
    setup.maxSamplesPerBlock = largestBlock;
    setup.sampleRate = rate;
    if (audio->setupProcessing(setup) != kResultOk)
    {
        error = "the plug-in refuses 32-bit real-time processing at this rate and block size";
        return false;
    }

    for (size_t i = 0; i < inputs.size(); ++i)
        component->activateBus(Vst::kAudio, Vst::kInput, (int32) i, true);
    for (size_t i = 0; i < outputs.size(); ++i)
        component->activateBus(Vst::kAudio, Vst::kOutput, (int32) i, true);
    if (component->getBusCount(Vst::kEvent, Vst::kInput) > 0)
        component->activateBus(Vst::kEvent, Vst::kInput, 0, true);

    // Room for a change of every parameter in a block, the wrapper's report of its own changes included.
    const int parameters = std::max<int32>(1, controller->getParameterCount());
    inputChanges = HostParameterChanges(parameters, 8);
    outputChanges = HostParameterChanges(parameters, 8);

    for (auto* buses : { &inputs, &outputs })
        for (Bus& bus : *buses)
        {
            // Holds no samples, only the address of the bus's pointer list, so the buses must stay
            // in place while the session lives.
            Vst::AudioBusBuffers b;
            b.numChannels = (int32) bus.pointers.size();
            b.channelBuffers32 = bus.pointers.data();
            (buses == &inputs ? inputBuffers : outputBuffers).push_back(b);
        }

    // A stopped transport: the sample rate and the running time, no tempo.
    context = {};
    context.sampleRate = rate;
    context.state = Vst::ProcessContext::kContTimeValid;

    // Filled once, after the buffer lists have stopped growing, since growth would move them. Only
    // numSamples changes from block to block.
    data.processMode = Vst::kRealtime;
    data.symbolicSampleSize = Vst::kSample32;
    data.numInputs = (int32) inputBuffers.size();
    data.numOutputs = (int32) outputBuffers.size();
    data.inputs = inputBuffers.empty() ? nullptr : inputBuffers.data();
    data.outputs = outputBuffers.data();
    data.inputParameterChanges = &inputChanges;
    data.outputParameterChanges = &outputChanges;
    data.inputEvents = &inputEvents;
    data.outputEvents = nullptr;
    data.processContext = &context;

    if (component->setActive(true) != kResultOk)
    {
        error = "the plug-in cannot be activated";
        return false;
    }
    // Set before processing is switched on: if that fails, stop() still deactivates the component
    // but does not call setProcessing(false).
    active = true;
    // Plug-ins that need no processing switch may answer kNotImplemented.
    const tresult switched = audio->setProcessing(true);
    if (switched != kResultOk && switched != kNotImplemented)
    {
        error = "the plug-in cannot start processing";
        return false;
    }
    processing = true;
    return true;
}

// Copes with a session that got only part of the way, as each step depends on a flag or a null
// check. A second call finds everything cleared.
void DirectSession::stop()
{
    if (processing)
        audio->setProcessing(false);
    processing = false;
    if (active)
        component->setActive(false);
    active = false;
    if (connected)
    {
        // Both halves are disconnected while they are still initialised, before either is
        // terminated.
        controllerPoint->disconnect(componentPoint);
        componentPoint->disconnect(controllerPoint);
    }
    connected = false;
    releaseAndClear(componentPoint);
    releaseAndClear(controllerPoint);
    if (controller != nullptr && separateController)
        controller->terminate();
    releaseAndClear(controller);
    releaseAndClear(audio);
    if (component != nullptr)
        component->terminate();
    releaseAndClear(component);
}

// Needs an opened session. The title must match exactly, case included, and id is left alone when
// nothing matches.
bool DirectSession::findParameter(const juce::String& title, Steinberg::Vst::ParamID& id) const
{
    const int32 count = controller->getParameterCount();
    for (int32 i = 0; i < count; ++i)
    {
        Vst::ParameterInfo info {};
        if (controller->getParameterInfo(i, info) == kResultOk && fromString128(info.title) == title)
        {
            id = info.id;
            return true;
        }
    }
    return false;
}

// Empty when the controller cannot give a text for the value.
juce::String DirectSession::parameterText(Steinberg::Vst::ParamID id, double value) const
{
    Vst::String128 text {};
    return controller->getParamStringByValue(id, value, text) == kResultOk ? fromString128(text) : juce::String();
}

void DirectSession::setControllerValue(Steinberg::Vst::ParamID id, double value)
{
    controller->setParamNormalized(id, value);
}

Steinberg::Vst::ProcessData& DirectSession::beginBlock(int n)
{
    // With a largest block of 512, a request for 1000 gives 512 and one for 0 gives 1; the length
    // in force is numSamples of the returned data.
    n = std::clamp(n, 1, largestBlock);
    for (auto* buses : { &inputs, &outputs })
        for (Bus& bus : *buses)
            for (auto& c : bus.channels)
                std::fill(c.begin(), c.begin() + n, 0.0f);
    for (auto& b : outputBuffers)
        b.silenceFlags = 0;
    // One bit per channel marks the zeroed inputs as silent: two channels give (1 << 2) - 1 = 3.
    // The shift stops at 63 because shifting a 64-bit value by 64 is undefined.
    for (auto& b : inputBuffers)
        b.silenceFlags = ((uint64) 1 << std::min<int32>(b.numChannels, 63)) - 1;
    // Cleared here and not in endBlock(), so the changes the plug-in reported stay readable until
    // the next block begins.
    outputChanges.clear();
    data.numSamples = n;
    return data;
}

void DirectSession::endBlock()
{
    // Uses the clamped length: after two blocks of 512 the next one starts at sample 1024.
    context.continousTimeSamples += data.numSamples;
    inputEvents.clear();
    inputChanges.clear();
}
