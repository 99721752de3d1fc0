#pragma once
#include <pluginterfaces/base/funknown.h>

// The reference counting and interface query of an object a host owns and lends to a plug-in for the
// length of a call (an event list, parameter changes): it answers for its one interface and FUnknown, and
// counts references without ever deleting itself.
template <typename Interface>
class HostObject : public Interface
{
public:
    Steinberg::tresult PLUGIN_API queryInterface(const Steinberg::TUID iid, void** obj) override
    {
        using namespace Steinberg;
        if (FUnknownPrivate::iidEqual(iid, Interface::iid) || FUnknownPrivate::iidEqual(iid, FUnknown::iid))
        {
            addRef();
            *obj = static_cast<Interface*>(this);
            return kResultOk;
        }
        *obj = nullptr;
        return kNoInterface;
    }
    Steinberg::uint32 PLUGIN_API addRef() override { return ++references; }
    Steinberg::uint32 PLUGIN_API release() override { return --references; }

private:
    Steinberg::uint32 references = 1;
};
