/*
 * Copies events into slots sized up front, of which the first count are live.
 */
#include "tools/host/HostEventList.h"

#include <algorithm>

// A negative capacity becomes 0, a list that refuses every event.
HostEventList::HostEventList(int capacity) : events((size_t) std::max(0, capacity)) {}

Steinberg::tresult PLUGIN_API HostEventList::getEvent(Steinberg::int32 index, Steinberg::Vst::Event& e)
{
    // Slots from count on can hold an earlier block's events, as clear() only resets count.
    if (index < 0 || index >= count)
        return Steinberg::kInvalidArgument;
    e = events[(size_t) index];
    return Steinberg::kResultOk;
}

Steinberg::tresult PLUGIN_API HostEventList::addEvent(Steinberg::Vst::Event& e)
{
    if ((size_t) count >= events.size())
        return Steinberg::kOutOfMemory;
    events[(size_t) count++] = e;
    return Steinberg::kResultOk;
}
