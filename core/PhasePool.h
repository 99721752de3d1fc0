#pragma once
#include "core/PhaseModel.h"

#include <atomic>

// The phase bank: 2,048 model slots named by "Fit phase model" (slot 0 means none and is never used).
// A slot is filled once, by compare-and-swap from null, and never emptied or changed while the pool lives,
// so any thread may load a slot and use its model read-only without a lock. The pool owns its models.
class PhasePool
{
public:
    static constexpr int slotCount = 2049; // slots 1 .. 2048 are usable

    PhasePool();
    ~PhasePool();

    // Stores a deep copy of model and answers its slot, or the slot of an identical stored model (nothing is
    // copied then), or 0 when every slot holds a different model or when the model's record would not
    // read back as this model (a value outside the record's limits, no frames and no hops, a spectral
    // model that also holds partial frames). A free `preferred` slot is used before
    // the first free one. Writers' threads only: it scans and compares the whole bank.
    int add(const PhaseModel& model, int preferred);

    // The model in a slot, or null for an empty slot or a slot outside 1 .. 2048. One atomic load.
    const PhaseModel* model(int slot) const noexcept
    {
        if (slot < 1 || slot >= slotCount)
            return nullptr;
        return slots[slot].load(std::memory_order_acquire);
    }

    bool filled(int slot) const noexcept { return model(slot) != nullptr; }

private:
    std::atomic<PhaseModel*> slots[slotCount];

    JUCE_DECLARE_NON_COPYABLE(PhasePool)
};
