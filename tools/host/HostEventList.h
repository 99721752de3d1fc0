#pragma once
#include "tools/host/HostObject.h"

#include <pluginterfaces/vst/ivstevents.h>

#include <vector>

// The event list a host hands to a plug-in's process(): a fixed number of places taken at construction, so
// that filling and clearing it between blocks never allocates. The host owns it; the plug-in's references
// are counted but never delete it.
class HostEventList : public HostObject<Steinberg::Vst::IEventList>
{
public:
    explicit HostEventList(int capacity);
    virtual ~HostEventList() = default;

    // Empties the list for the next block.
    void clear() { count = 0; }

    Steinberg::int32 PLUGIN_API getEventCount() override { return count; }
    Steinberg::tresult PLUGIN_API getEvent(Steinberg::int32 index, Steinberg::Vst::Event& e) override;
    // Refused (kOutOfMemory) when every place is taken.
    Steinberg::tresult PLUGIN_API addEvent(Steinberg::Vst::Event& e) override;

private:
    std::vector<Steinberg::Vst::Event> events;
    Steinberg::int32 count = 0;
};
