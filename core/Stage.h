#pragma once

// One effect stage of a kit: its kind, 0 to 8 in the order "eq", "mseq", "dist", "filters", "final",
// "trans", "ott", "reverb", "shaper", or -1 for an unrecognised name. The settings, bands, points and
// impulse responses are read from the stage entries of "rack.json" by the factory-bank loader.
struct Stage
{
    int kind = -1;
};
