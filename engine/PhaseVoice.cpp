#include "engine/PhaseVoice.h"

void PhaseVoice::rewind() { level = 1.0f; }

float PhaseVoice::tick(float x, int, int, float, float)
{
    // Pass-through until the resynthesis voice is built: the kit's sample goes on unchanged.
    return x;
}
