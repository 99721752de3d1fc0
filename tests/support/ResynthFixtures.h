#pragma once
// A worker and references for the resynthesis tests: the fit bank's kit 2 with the parts stage on and a
// neutral detail curve (so the phase voice plays), and references made from its render with something the
// kit lacks added (a decaying tone, a lifted attack).
#include "fit/PhaseFit.h"
#include "tests/support/FitFixtures.h"

#include <functional>
#include <memory>

namespace resynth
{
// The fit worker with kit 2, "Parts on" and "Fit detail %" at 100 with every node at 0 dB.
std::unique_ptr<Rudo> makeWorker();

// The worker's render of one hit (length samples), with extra(i, channel) added to every sample, as a
// reference of lengthMs (500 ms: no tail).
std::shared_ptr<ReferenceMatch::Result> makeReference(Rudo& worker, const std::function<float(int, int)>& extra,
                                                      int lengthMs = 500);

// A decaying tone at hz from the start, peak amplitude a, decay time constant tau seconds.
std::function<float(int, int)> tone(double hz, double a, double tau);

// Plays model through the worker's phase bank ("Fit phase model" naming its slot) and renders one hit of
// length samples: what the engine plays once the editor has applied a fit with this model.
juce::AudioBuffer<float> playFromPool(Rudo& worker, const PhaseModel& model, int length);

// Writes the model's record and reads it back: true when the reader accepts it and gives the same model.
bool roundTrips(const PhaseModel& model);
}
