/*
 * Holds parameter references and fills them through a caller-supplied make, which receives a name
 * and four numbers for each one. No sound is processed here. The calls run in field order, so
 * moving one changes the registration order.
 */
#pragma once
#include "core/Param.h"

// The morph companion's settings, the variation depth and the lock switches: 25 pointers in
// registration order.
struct KickMorph
{
    ParamRef on;
    ParamRef kit;
    ParamRef amount;
    ParamRef attack;
    ParamRef punch;
    ParamRef body;
    ParamRef tail;
    ParamRef blendMs;
    ParamRef flip;
    ParamRef trimDb;
    ParamRef variationDepth;
    ParamRef lockLayer[12];
    ParamRef lockBody;
    ParamRef lockSub;

    template <typename Make>
    void add(Make& make, int kitCount)
    {
        on = make("Morph on", 0, 1, 0, 1);
        // Kits count from 1. The upper bound is at least 2, so a single kit still leaves a range
        // with some width: kitCount 1 gives 1 to 2 with 1 as the default, kitCount 30 gives 1 to
        // 30 with 2.
        kit = make("Morph kit", 1, (float) juce::jmax(kitCount, 2), (float) juce::jmin(kitCount, 2), 1);
        amount = make("Morph amount", 0, 100, 100, 0.1f);
        attack = make("Morph Attack", 0, 100, 0, 0.1f);
        punch = make("Morph Punch", 0, 100, 0, 0.1f);
        body = make("Morph Body", 0, 100, 100, 0.1f);
        tail = make("Morph Tail", 0, 100, 100, 0.1f);
        blendMs = make("Morph blend ms", 1, 40, 20, 0.1f);
        flip = make("Morph flip", 0, 1, 0, 1);
        trimDb = make("Morph trim dB", -12, 6, 0, 0.1f);
        variationDepth = make("Variation depth", 1, 100, 42, 1);
        for (int n = 1; n <= 12; ++n)
            lockLayer[n - 1] = make("Lock L" + juce::String(n), 0, 1, 0, 1);
        lockBody = make("Lock Body", 0, 1, 0, 1);
        lockSub = make("Lock Sub", 0, 1, 0, 1);
    }
};
