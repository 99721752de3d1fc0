#include "engine/KitParts.h"

void KitParts::start(double, float, int, int, float)
{
    // Pass-through until the donor parts are built: they are never active, so the hit keeps its own sound.
    active = false;
    end = 0;
    soloPart = 0;
}

float KitParts::tick(float y, int, int, double, float, float) { return y; }
