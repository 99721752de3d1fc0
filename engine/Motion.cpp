#include "engine/Motion.h"

void Motion::start(double)
{
    // Pass-through until beat sync and the drawn envelope are built: no beat cut, no pitch envelope.
    beatLength = 0;
    beatFade = 1;
    envOn = false;
    envLayer = -1;
}
