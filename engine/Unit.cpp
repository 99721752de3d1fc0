#include "engine/Unit.h"

// Pass-through until the effect units land: a unit holds its stage and leaves the signal as it is.
void Unit::init(const Stage& s, double, bool, bool, bool, bool)
{
    *this = Unit {};
    stage = &s;
}

void Unit::prepareDynamics(double) {}

Band Unit::bodyLowShelf(const Band& band, double) { return band; }

void Unit::process(float*, int, double, Room&, Scratch&) {}

float Unit::shape(float x) const { return x; }

float Unit::distortion(float x) const { return x; }

float Unit::multiband(float x, int) { return x; }

float Unit::compressMeasured(double low, double mid, double high, int) { return (float) (low + mid + high); }

float Unit::gainLaw(float x, float, float, float) const { return x; }

float Unit::ottPath(float x, int, int, float*) { return x; }
