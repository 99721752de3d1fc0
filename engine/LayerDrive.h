#pragma once
#include "core/Param.h"
#include "engine/EngineMath.h"

#include <cmath>

// Drive of a layer sample: tanh of the sample times the gain of a positive "L<n> Drive".
struct LayerDrive
{
    float db = 0.0f;
    float gain = 1.0f;

    void set(float value)
    {
        if (value != db)
        {
            db = value;
            gain = EngineMath::dbGain(value);
        }
    }

    // Takes the present value of the layer's "L<n> Drive".
    void follow(ParamRef drive) { set(valueOf(drive)); }

    float operator()(float v) const { return db > 0.0f ? std::tanh(v * gain) : v; }
};
