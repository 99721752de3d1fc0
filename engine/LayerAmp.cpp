/*
 * Turns eight dB parameters into linear gains in one pass, then interpolates between them by time.
 */
#include "engine/LayerAmp.h"

#include "engine/EngineMath.h"

#include <cmath>

void LayerAmp::Curve::read(const ParamRef* nodeParams)
{
    active = false;
    for (int i = 0; i < nodes; ++i)
    {
        float v = valueOf(nodeParams[i]);
        if (std::fabs(v) < 0.001f)
            v = 0.0f;
        if (v != 0.0f)
            active = true;
        gain[i] = v == 0.0f ? 1.0f : EngineMath::dbGain(v);
    }
}

float LayerAmp::Curve::at(double t) const
{
    if (t >= ms[nodes - 1])
        return gain[nodes - 1];
    // Finds the node after t: 39.5 ms gives k = 3 and f = 0.5, between the 24 and 55 ms gains.
    int k = 1;
    while (k < nodes - 1 && !(t < ms[k]))
        ++k;
    const float f = ((float) t - ms[k - 1]) / (ms[k] - ms[k - 1]);
    return gain[k - 1] + (gain[k] - gain[k - 1]) * EngineMath::smoothstep(f);
}
