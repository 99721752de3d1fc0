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

int PhasePool::add(const PhaseModel& model, int preferred)
{
    // What the pool holds is saved with the project in the model's record, and a model its reader refuses
    // would make the whole project refuse to load.
    if (!model.readsBack())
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
