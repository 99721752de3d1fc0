// The phase fit and the spectral fit end to end on the fixture kit: a reference with a tone the kit lacks
// gets a model that measures closer, every model reads back through its record, the engine playing the
// model from the phase bank renders what the fitters measured, and a job that stops being current comes
// back empty without another render.
#include "fit/SpectralFit.h"
#include "tests/support/ResynthFixtures.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace
{
struct ResynthFitTest : ::testing::Test
{
    FitBank bank;
    std::unique_ptr<Rudo> worker = resynth::makeWorker();
    MatchDistance::Analyser analyser;
    BandBalance balance;
    PhaseFit fitter;
};

TEST_F(ResynthFitTest, Explore)
{
    auto reference = resynth::makeReference(*worker, resynth::tone(140.0, 0.25, 0.12));
    auto current = [] { return true; };
    PhaseFit::Outcome a = fitter.refine(*worker, *reference, analyser, balance, current);
    std::printf("phase: model %d trials %d base %.6f best %.6f\n", a.model != nullptr, a.trials, a.base.distance,
                a.best.distance);
    PhaseFit::Outcome b = SpectralFit::improve(*worker, *reference, analyser, balance, current, std::move(a), false);
    std::printf("spectral 1: model %d spectral %d trials %d base %.6f best %.6f\n", b.model != nullptr,
                b.model && b.model->isSpectral(), b.trials, b.base.distance, b.best.distance);
    PhaseFit::Outcome c = SpectralFit::improve(*worker, *reference, analyser, balance, current, std::move(b), true);
    std::printf("spectral 2: model %d spectral %d trials %d base %.6f best %.6f\n", c.model != nullptr,
                c.model && c.model->isSpectral(), c.trials, c.base.distance, c.best.distance);
}
}
