#pragma once
// The heaviest settings a producer can give one hit, shared by the worst-case benchmark and the render
// hash tool: the kit with the longest room, all twelve layer slots filled, every layer pitched and
// stretched with the drawn envelope on, the morph companion on the same kit and Drive Lab with four
// slots at 8x.
#include "core/Rudo.h"

#include <algorithm>
#include <cmath>

namespace WorstCase
{
// Sets a parameter to a plain value through the plain setter, as the workers do.
inline void set(Param* p, float plain)
{
    static_cast<juce::AudioProcessorParameter*>(p)->setValue(p->convertTo0to1(plain));
}

// The processor's parameter of that name; null when there is none.
inline Param* byName(Rudo& r, const juce::String& name)
{
    for (auto* p : r.getParameters())
        if (p->getName(256) == name)
            return dynamic_cast<Param*>(p);
    return nullptr;
}

inline void setByName(Rudo& r, const juce::String& name, float plain)
{
    if (Param* p = byName(r, name))
        set(p, plain);
}

// Seconds of impulse response its reverb stages among the first twelve hold, before the cut to the
// longest response a room plays.
inline double roomSeconds(const Kit& kit)
{
    double seconds = 0.0;
    for (size_t i = 0; i < kit.stages.size() && i < (size_t) Rudo::maxUnits; ++i)
    {
        const Stage& s = kit.stages[i];
        if (s.kind == Stage::reverb && s.ir != nullptr && s.ir->rate > 0.0)
            seconds += (double) (s.ir->samples.getNumSamples() - 1) / s.ir->rate;
    }
    return seconds;
}

// Index (from 0) of the kit whose reverb units hold the most response.
inline int longestRoomKit(const Rudo& r)
{
    int best = 0;
    for (int k = 1; k < (int) r.kits.size(); ++k)
        if (roomSeconds(r.kits[(size_t) k]) > roomSeconds(r.kits[(size_t) best]))
            best = k;
    return best;
}

// Fills the kit's empty slots with bank layers, the longest first, so that twelve layers play.
inline void fillSlots(Rudo& r, int kit)
{
    std::vector<int> bank;
    for (int i = 1; i < (int) r.bankLayers.size(); ++i)
        bank.push_back(i);
    std::stable_sort(bank.begin(), bank.end(),
                     [&](int a, int b) { return r.bankLayers[(size_t) a].frames > r.bankLayers[(size_t) b].frames; });
    size_t next = 0;
    for (int n = 0; n < Rudo::layerSlots; ++n)
        if (r.kits[(size_t) kit].layers[(size_t) n].data == nullptr && next < bank.size())
            set(r.layerParams[n].sample, (float) bank[next++]);
}

// Every layer tuned and stretched, the drawn envelope on every layer.
inline void pitchAndStretch(Rudo& r, float semitones, float stretch, float envelopeSemitones)
{
    for (auto& lp : r.layerParams)
    {
        set(lp.tuneSt, semitones);
        set(lp.stretch, stretch);
    }
    set(r.motion.envOnParam, 1.0f);
    if (envelopeSemitones != 0.0f)
        for (Param* p : r.motion.envPitch)
            set(p, envelopeSemitones);
}

// The morph companion on a kit (from 0).
inline void companionOn(Rudo& r, int kit)
{
    set(r.kickMorph.on, 1.0f);
    set(r.kickMorph.kit, (float) (kit + 1));
}

// Drive Lab: four slots on, every band, both lanes in parallel, at the oversampling choice `os` (0 for
// none up to 3 for 8x).
inline void driveLabOn(Rudo& r, int os)
{
    DriveLab& lab = r.driveLab;
    for (int d = 0; d < DriveLab::slotCount; ++d)
    {
        const DriveLab::Slot& s = lab.slots[d];
        set(s.on, 1.0f);
        set(s.shape, (float) (d + 2));
        set(s.band, (float) d);
        set(s.lane, (float) (d % 2));
        set(s.feedback, 30.0f);
        set(s.pre, 6.0f);
    }
    set(lab.parallel, 1.0f);
    set(lab.os, (float) os);
}

inline void driveLabAt8x(Rudo& r) { driveLabOn(r, 3); }

// The whole set on one kit (from 0): layers at -2 semitones stretched by 1.25 under an envelope held at
// +36 semitones, "Full tail" on so that the hit lasts while its layers play.
inline void apply(Rudo& r, int kit)
{
    set(r.kit, (float) (kit + 1));
    fillSlots(r, kit);
    pitchAndStretch(r, -2.0f, 1.25f, 36.0f);
    companionOn(r, kit);
    driveLabAt8x(r);
    set(r.fullTail, 1.0f);
}
}
