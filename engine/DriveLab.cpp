#include "engine/DriveLab.h"

void DriveLab::start(double)
{
    // Pass-through until the saturation rack is built: no slot is active, so the loop never ticks it.
    count = 0;
}

float DriveLab::tick(float x, int) { return x; }
