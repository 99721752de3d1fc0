#include "fit/FitChecks.h"
#include "core/Rudo.h"

#include <cmath>

namespace FitChecks
{
double referenceCorrelation(const juce::AudioBuffer<float>& x, const juce::AudioBuffer<float>& r)
{
    const float* xl = x.getReadPointer(0);
    const float* xr = x.getReadPointer(1);
    const float* rl = r.getReadPointer(0);
    const float* rr = r.getReadPointer(1);
    double X = 1e-24, R = 1e-24, C = 0.0, early = 0.0;
    for (int i = 0; i < 24000; ++i)
    {
        const double a = xl[i], b = xr[i], c = rl[i], d = rr[i];
        X += a * a + b * b;
        R += c * c + d * d;
        C += a * c + b * d;
        if (i == 2879)
            early = 0.35 * C / std::sqrt(X * R);
    }
    return early + 0.65 * C / std::sqrt(X * R);
}

bool levelAllows(double level, double current, double target, bool refinement)
{
    const double e = std::abs(target - current);
    if (e < 0.01)
        return std::abs(level - current) < (refinement ? 1.2e-5 : 2.8e-5);
    return std::abs(level - target) < e - 0.00025;
}

bool rateCheck(Rudo& worker, int note, int length, juce::MidiBuffer& midi, const std::function<bool()>& isCurrent)
{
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
