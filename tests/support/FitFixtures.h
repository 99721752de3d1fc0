#pragma once
#include "analysis/ReferenceMatch.h"
#include "core/Rudo.h"
#include "fit/AutoFit.h"
#include "fit/AutoFitSearch.h"
#include "tests/support/FixtureBank.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

// A small bank and a reference for the fit tests: kit 1 a single decaying 60 Hz kick, kit 2 a 80 Hz body
// with a click layer, kit 3 silent. The reference is kit 2 rendered with "Tone" at +4 and its click layer
// 3 dB down, so a fit of kit 2 starts close but not at it.
struct FitBank
{
    static constexpr int kitCount = 3;
    static constexpr int note = 36;

    FitBank();
    FixtureBank bank;
    std::unique_ptr<FixtureBank::Use> use;
};

// The reference worker's result for a render of the fixture bank's kit 2, with one (default) profile per
// kit so that every kit is a valid candidate. Build it while a FitBank is in use.
std::shared_ptr<ReferenceMatch::Result> makeFitReference();

// A reference rendered from fixture kit (counted from 1) with the given changes written as fit settings
// over every layer, lengthMs long (the whole render in its reference clip).
std::shared_ptr<ReferenceMatch::Result> makeFitReference(int kit, const AutoFit::Settings& change, int lengthMs = 500);

// A worker processor as the fit thread makes it: 48 kHz, 24000-sample blocks.
std::unique_ptr<Rudo> makeFitWorker();

// Sets a parameter through its normalised form with the plain setter.
void setPlain(Param* p, float plainValue);
// The parameter of a processor with the given name, or null.
Param* findParam(Rudo& r, const juce::String& name);

// What a fit search runs with, as the fit thread holds it: the fixture bank in use, a worker, the distance
// analyser, the band balance and the trial counter.
struct FitSearchTest : ::testing::Test
{
    FitBank bank;
    std::unique_ptr<Rudo> worker = makeFitWorker();
    MatchDistance::Analyser analyser;
    BandBalance balance;
    std::atomic<int> trials { 0 };
};
