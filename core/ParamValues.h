#pragma once
#include <vector>

// One normalised value (0 ... 1) per processor parameter, in registration order.
using ParamValues = std::vector<float>;
