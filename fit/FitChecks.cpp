/*
 * Compares a trial render with the reference by shape and by level, and plays the note at two
 * other sample rates to catch clipping.
 */
#include "fit/FitChecks.h"
#include "analysis/ReferenceGuard.h"
#include "core/Rudo.h"

#include <cmath>

namespace FitChecks
{
double referenceCorrelation(const juce::AudioBuffer<float>& x, const juce::AudioBuffer<float>& r)
{
    return ReferenceGuard::phase(x, r);
}

bool levelAllows(double level, double current, double target, bool refinement)
{
    const double e = std::abs(target - current);
    if (e < 0.01)
        return std::abs(level - current) < (refinement ? 1.2e-5 : 2.8e-5);
    // Overshoot can pass too: with current at -10 and target at -9.5, a level of -9.1 is 0.4 away,
    // which is under 0.49975.
    return std::abs(level - target) < e - 0.00025;
}

bool rateCheck(Rudo& worker, int note, int length, juce::MidiBuffer& midi, const std::function<bool()>& isCurrent)
{
    // Both passes last as long as length does at 48 kHz: 24000 samples become 22050 at 44.1 kHz
    // and 48000 at 96 kHz.
    const struct
    {
        double rate;
        int samples;
    } passes[2] { { 44100.0, (int) std::ceil(length * 0.91875) }, { 96000.0, (int) std::ceil(2.0 * length) } };

    bool pass = true;
    for (const auto& p : passes)
    {
        worker.prepareToPlay(p.rate, p.samples);
        juce::AudioBuffer<float> render(2, p.samples);
        render.clear();
        worker.pendingTrigger.exchange(note);
        worker.processBlock(render, midi);
        if (!render.hasBeenCleared() && render.getMagnitude(0, p.samples) >= 0.999999f)
            pass = false;
        else if (!isCurrent())
            pass = false;
        if (!pass)
            break;
    }
    worker.prepareToPlay(48000.0, 24000);
    return pass;
}
}
