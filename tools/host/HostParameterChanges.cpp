/*
 * Holds one block's parameter changes in storage sized at construction. A caller obtains a queue
 * through addParameterData, fills it with addPoint, and both levels are read back by index. In
 * each class count marks the live front part of a vector that is never resized, so emptying only
 * sets count to 0 and pointers to queues stay valid from block to block.
 */
#include "tools/host/HostParameterChanges.h"

#include <algorithm>

HostParamValueQueue::HostParamValueQueue(int capacity) : points((size_t) std::max(1, capacity)) {}

Steinberg::tresult PLUGIN_API HostParamValueQueue::getPoint(Steinberg::int32 index, Steinberg::int32& sampleOffset,
                                                            Steinberg::Vst::ParamValue& value)
{
    if (index < 0 || index >= count)
        return Steinberg::kInvalidArgument;
    sampleOffset = points[(size_t) index].offset;
    value = points[(size_t) index].value;
    return Steinberg::kResultTrue;
}

Steinberg::tresult PLUGIN_API HostParamValueQueue::addPoint(Steinberg::int32 sampleOffset,
                                                            Steinberg::Vst::ParamValue value, Steinberg::int32& index)
{
    for (Steinberg::int32 i = 0; i < count; ++i)
        if (points[(size_t) i].offset == sampleOffset)
        {
            points[(size_t) i].value = value;
            index = i;
            return Steinberg::kResultTrue;
        }
    // With capacity 2, offsets 0 and 64 fill the queue: a third offset 128 is refused, while
    // offset 64 again still updates index 1 above.
    if ((size_t) count >= points.size())
        return Steinberg::kOutOfMemory;
    points[(size_t) count] = { sampleOffset, value };
    index = count++;
    return Steinberg::kResultTrue;
}

HostParameterChanges::HostParameterChanges(int parameters, int pointsEach)
    : queues((size_t) std::max(1, parameters), HostParamValueQueue(pointsEach))
{
}

Steinberg::Vst::IParamValueQueue* PLUGIN_API HostParameterChanges::getParameterData(Steinberg::int32 index)
{
    return index >= 0 && index < count ? &queues[(size_t) index] : nullptr;
}

Steinberg::Vst::IParamValueQueue* PLUGIN_API HostParameterChanges::addParameterData(const Steinberg::Vst::ParamID& id,
                                                                                    Steinberg::int32& index)
{
    for (Steinberg::int32 i = 0; i < count; ++i)
        if (queues[(size_t) i].getParameterId() == id)
        {
            index = i;
            return &queues[(size_t) i];
        }
    if ((size_t) count >= queues.size())
        return nullptr;
    // clear() leaves the old ID and points in place, so a slot must be reset before it is reused.
    queues[(size_t) count].reset(id);
    index = count++;
    return &queues[(size_t) index];
}
