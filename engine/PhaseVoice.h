#pragma once
#include "core/Param.h"

// The resynthesis voice that plays a phase model chosen by "Fit phase model".
struct PhaseVoice
{
    Param* model = nullptr;
    Param* attack = nullptr;
    Param* body = nullptr;
    Param* tail = nullptr;

    template <typename Make>
    void add(Make& make)
    {
        model = make("Fit phase model", 0, 2048, 0, 1);
        attack = make("Fit phase Attack %", 0, 100, 100, 0.1f);
        body = make("Fit phase Body %", 0, 100, 100, 0.1f);
        tail = make("Fit phase Tail %", 0, 100, 100, 0.1f);
    }
};
