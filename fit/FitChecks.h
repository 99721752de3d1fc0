#pragma once
#include <juce_audio_basics/juce_audio_basics.h>

#include <functional>

class Rudo;

// The checks the fit search runs on a trial besides the sound distance: the shape correlation of an
// onset-aligned render with the reference, whether a level came closer to the target, and whether the
// fitted sound clips when the host runs at 44.1 or 96 kHz. The window correlation and the match trim are
// LayerFit::correlationOver and LayerFit::matchTrim.
namespace FitChecks
{
// 0.35 × the correlation over the first 2880 samples + 0.65 × over 24000 samples of the stereo buffers x and
// r, in one double-precision pass whose energies start at 1e-24 (so silence gives 0). Both buffers need two
// channels of 24000 samples. With r the reference's trim this is the search's reference correlation;
// it is ReferenceGuard::phase(x, r).
double referenceCorrelation(const juce::AudioBuffer<float>& x, const juce::AudioBuffer<float>& r);

// The level test of the detail-curve search. current is the level of the best render, target the level the
// fit aims at: when they are within 0.01 dB the level must stay put (within 1.2e-5 dB on the refinement
// pass, 2.8e-5 otherwise); else it must come closer to the target by more than 0.00025 dB.
bool levelAllows(double level, double current, double target, bool refinement);

// Renders the reference's note on the worker at 44.1 kHz (one block of ceil(0.91875 × length) samples) and
// at 96 kHz (ceil(2 × length)), length being the search's full render at 48 kHz: false as soon as a render
// reaches 0.999999 or isCurrent() answers false after a render, true when both pass. The worker is
// prepared for 48 kHz with 24000-sample blocks again before it returns, whatever the outcome.
bool rateCheck(Rudo& worker, int note, int length, juce::MidiBuffer& midi, const std::function<bool()>& isCurrent);
}
