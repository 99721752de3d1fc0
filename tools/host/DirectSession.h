#pragma once
#include "tools/host/HostEventList.h"
#include "tools/host/HostParameterChanges.h"
#include "tools/host/RawFactory.h"

#include <juce_core/juce_core.h>
#include <pluginterfaces/vst/ivstaudioprocessor.h>
#include <pluginterfaces/vst/ivstcomponent.h>
#include <pluginterfaces/vst/ivsteditcontroller.h>
#include <pluginterfaces/vst/ivsthostapplication.h>
#include <pluginterfaces/vst/ivstmessage.h>
#include <pluginterfaces/vst/ivstprocesscontext.h>

#include <memory>
#include <vector>

// One plug-in instance driven the way a host application's audio engine drives it, straight through the
// module's VST3 interfaces rather than the framework's hosting: the module opened by RawModule, its audio
// module class created and initialised with a host context, its edit controller created and connected,
// every audio bus at the arrangement the plug-in proposes, the event input bus on, 32-bit processing set
// up in real-time mode at a rate and largest block, then active and processing. Each block hands
// process() the host's own buffers, an event list and the parameter changes of that block, as a host
// does; nothing in a block allocates.
class DirectSession
{
public:
    DirectSession() = default;
    ~DirectSession();

    // Loads the bundle folder and starts processing; on failure returns false and says why in error.
    bool open(const juce::File& bundle, double rate, int block, juce::String& error);

    // The ID of the controller's first parameter with that title; false when there is none.
    bool findParameter(const juce::String& title, Steinberg::Vst::ParamID& id) const;
    // The controller's text of a parameter at a normalised value.
    juce::String parameterText(Steinberg::Vst::ParamID id, double value) const;
    // Tells the edit controller of a value the host set, as a host does outside its audio thread
    // alongside the change it queues for the processor.
    void setControllerValue(Steinberg::Vst::ParamID id, double value);

    // The next block's incoming events and parameter changes, emptied after each block.
    HostEventList& events() { return inputEvents; }
    HostParameterChanges& changes() { return inputChanges; }

    // The process data of a block of n samples (1 .. the largest block) with its output channels zeroed;
    // hand it to processor().process(), then call endBlock().
    Steinberg::Vst::ProcessData& beginBlock(int n);
    Steinberg::Vst::IAudioProcessor& processor() { return *audio; }
    // Moves the time on by the block and empties the incoming events and changes.
    void endBlock();

    // Channels of the first audio output bus and one channel's samples of the last block.
    int outputChannels() const { return outputs.empty() ? 0 : (int) outputs.front().channels.size(); }
    const float* output(int channel) const { return outputs.front().channels[(size_t) channel].data(); }

private:
    struct Bus
    {
        std::vector<std::vector<float>> channels;
        std::vector<float*> pointers;
    };

    bool start(double rate, int block, juce::String& error);
    void stop();

    RawModule module;
    Steinberg::IPluginFactory* factory = nullptr;
    Steinberg::Vst::IHostApplication* host = nullptr;
    Steinberg::Vst::IComponent* component = nullptr;
    Steinberg::Vst::IAudioProcessor* audio = nullptr;
    Steinberg::Vst::IEditController* controller = nullptr;
    Steinberg::Vst::IConnectionPoint* componentPoint = nullptr;
    Steinberg::Vst::IConnectionPoint* controllerPoint = nullptr;
    bool separateController = false, connected = false, active = false, processing = false;

    std::vector<Bus> inputs, outputs;
    std::vector<Steinberg::Vst::AudioBusBuffers> inputBuffers, outputBuffers;
    HostEventList inputEvents { 512 };
    HostParameterChanges inputChanges { 1, 1 }, outputChanges { 1, 1 };
    Steinberg::Vst::ProcessContext context {};
    Steinberg::Vst::ProcessData data;
    int largestBlock = 0;

    JUCE_DECLARE_NON_COPYABLE(DirectSession)
};
