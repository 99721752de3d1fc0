#pragma once
#include "analysis/ReferenceMatch.h"

#include <chrono>
#include <memory>

// Waits for the reference worker's published result (up to patience) and takes it, leaving the worker's
// slot empty; a test failure and null when none came.
std::shared_ptr<const ReferenceMatch::Result> waitForReference(ReferenceMatch& match,
                                                               std::chrono::minutes patience = std::chrono::minutes(2));
