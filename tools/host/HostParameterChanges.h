#pragma once
#include "tools/host/HostObject.h"

#include <pluginterfaces/vst/ivstparameterchanges.h>

#include <vector>

// The changes of one parameter within a block: points (sample offset, normalised value) in the order
// added, up to a fixed number taken at construction.
class HostParamValueQueue : public HostObject<Steinberg::Vst::IParamValueQueue>
{
public:
    explicit HostParamValueQueue(int capacity);
    virtual ~HostParamValueQueue() = default;

    // Takes the queue for another parameter, with no points.
    void reset(Steinberg::Vst::ParamID newId)
    {
        id = newId;
        count = 0;
    }

    Steinberg::Vst::ParamID PLUGIN_API getParameterId() override { return id; }
    Steinberg::int32 PLUGIN_API getPointCount() override { return count; }
    Steinberg::tresult PLUGIN_API getPoint(Steinberg::int32 index, Steinberg::int32& sampleOffset,
                                           Steinberg::Vst::ParamValue& value) override;
    // A point at the offset of one already held replaces its value; refused (kOutOfMemory) when full.
    Steinberg::tresult PLUGIN_API addPoint(Steinberg::int32 sampleOffset, Steinberg::Vst::ParamValue value,
                                           Steinberg::int32& index) override;

private:
    struct Point
    {
        Steinberg::int32 offset = 0;
        Steinberg::Vst::ParamValue value = 0.0;
    };
    Steinberg::Vst::ParamID id = 0;
    std::vector<Point> points;
    Steinberg::int32 count = 0;
};

// The parameter changes a host hands to process() (or takes back from it): one queue per parameter that
// changes in the block, up to a fixed number of parameters and of points each, all allocated at
// construction, so that a block never allocates.
class HostParameterChanges : public HostObject<Steinberg::Vst::IParameterChanges>
{
public:
    HostParameterChanges(int parameters, int pointsEach);
    virtual ~HostParameterChanges() = default;

    // Empties every queue for the next block.
    void clear() { count = 0; }

    Steinberg::int32 PLUGIN_API getParameterCount() override { return count; }
    Steinberg::Vst::IParamValueQueue* PLUGIN_API getParameterData(Steinberg::int32 index) override;
    // The queue of that parameter: the one it has in this block, else the next free one; null when none
    // is free.
    Steinberg::Vst::IParamValueQueue* PLUGIN_API addParameterData(const Steinberg::Vst::ParamID& id,
                                                                  Steinberg::int32& index) override;

private:
    std::vector<HostParamValueQueue> queues;
    Steinberg::int32 count = 0;
};
