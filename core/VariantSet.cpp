/*
 * Finds a parameter's variation group by pointer identity, and passes the pad set in and out as
 * whole copies under setLock, so a reader cannot see a half-stored set.
 */
#include "core/Rudo.h"

int Rudo::variantGroup(const juce::AudioProcessorParameter* p) const
{
    if (p == nullptr)
        return -1;
    for (int n = 0; n < layerSlots; ++n)
    {
        const LayerParams& lp = layerParams[n];
        for (const Param* q : { lp.gainDb, lp.tuneSt, lp.shiftMs, lp.drive, lp.stretch })
            if (p == q)
                return n;
    }
    // Body controls give group 12 and sub controls 13.
    const Generator::Controls* oscillators[2] { &generator.body, &generator.sub };
    for (int g = 0; g < 2; ++g)
    {
        const Generator::Controls& c = *oscillators[g];
        for (const Param* q : { c.cents, c.level, c.lengthMs, c.decayDb, c.sweepSt, c.fallMs, c.fm })
            if (p == q)
                return 12 + g;
    }
    return -1;
}

int Rudo::storeSet(const VariantSet& set)
{
    const juce::ScopedLock lock(setLock);
    variantSet = set;
    // Counted inside the lock, so version numbers follow the order of the stores.
    return ++setVersion;
}

VariantSet Rudo::copySet() const
{
    const juce::ScopedLock lock(setLock);
    return variantSet;
}
