#pragma once
#include "core/Param.h"

#include <array>
#include <utility>
#include <vector>

// The pad set: sixteen variations of a base sound, saved with the project. A plain record with value
// semantics over every field.
struct VariantSet
{
    static constexpr int padCount = 16;
    static constexpr int maxVariables = 74;

    std::vector<float> base;                       // ParamValues the pads were generated from; empty = no set
    std::array<std::vector<float>, padCount> pads; // complete value lists, same length as base
    std::vector<std::pair<Param*, int>> variables; // the parameters that vary, each once, with its group 0..13
    int activePad = -1;                            // -1 (none) .. 15
    int pinMask = 0;                               // bit k = pad k pinned; below 65536
    bool side = false;                             // the editor's A/B side; never saved

    bool empty() const { return base.empty(); }
};
