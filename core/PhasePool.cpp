#include "core/PhasePool.h"

#include <memory>

PhasePool::PhasePool()
{
    for (auto& s : slots)
        s.store(nullptr, std::memory_order_relaxed);
}

PhasePool::~PhasePool()
{
    for (auto& s : slots)
        delete s.load(std::memory_order_acquire);
}

namespace
{
// Whether the model's own record reads back as this same model: what the pool holds is saved with the
// project in that record, and a model its reader refuses would make the whole project refuse to load.
bool readsBack(const PhaseModel& model)
{
    juce::MemoryOutputStream out;
    model.write(out);
    juce::MemoryInputStream in(out.getData(), out.getDataSize(), false);
    PhaseModel back;
    return back.read(in) && in.isExhausted() && back.identical(model);
}
}

int PhasePool::add(const PhaseModel& model, int preferred)
{
    if (!readsBack(model))
        return 0;

    std::unique_ptr<PhaseModel> copy;

    // A writer that loses the race for its free slot scans again: the winner may have stored this very
    // model, or the next free slot is elsewhere now.
    for (;;)
    {
        int chosen = 0;
        for (int slot = 1; slot < slotCount; ++slot)
        {
            const PhaseModel* stored = slots[slot].load(std::memory_order_acquire);
            if (stored == nullptr)
            {
                if (chosen == 0 || slot == preferred)
                    chosen = slot;
            }
            else if (stored->identical(model))
            {
                return slot;
            }
        }
        if (chosen == 0)
            return 0;

        if (copy == nullptr)
            copy = std::make_unique<PhaseModel>(model);

        PhaseModel* expected = nullptr;
        if (slots[chosen].compare_exchange_strong(expected, copy.get(), std::memory_order_acq_rel,
                                                  std::memory_order_acquire))
        {
            copy.release();
            return chosen;
        }
    }
}
