#include "engine/Generator.h"

void Generator::start(double, int, float, const Motion&)
{
    // Pass-through until the synthesiser is built: every hit plays with the synthesiser off.
    mode = 0;
    startAt = 0;
    length = 0;
}

Generator::Output Generator::get(int, double, double) { return {}; }
