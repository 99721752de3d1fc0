/*
 * Plays a spectral model as sums of cosines, two overlapping frames at a time. render() finds the
 * hop and the place x within it, sets banks up only when the hop changes, then advances every
 * recursion by one sample, so a changed step reaches a bank only at its next set-up.
 */
#include "engine/SpectralPhaseSynth.h"

#include "engine/EngineMath.h"

#include <algorithm>
#include <cmath>

void SpectralPhase::Synth::setUp(Bank& bank, const SpectralPhase& model, int frame, double x, double step)
{
    const double a = EngineMath::pi / 192.0;
    bank.window = { std::cos((x + 0.5) * a), std::cos((x + 0.5 - step) * a), 2.0 * std::cos(step * a) };

    bank.tones = nullptr;
    bank.count = 0;
    // A frame outside the model leaves the bank without tones, which plays as silence.
    if (frame < 0 || frame >= (int) model.spectrum.size())
        return;
    const std::vector<Tone>& tones = model.spectrum[(size_t) frame];
    bank.tones = &tones;
    const int n = std::min((int) tones.size(), maxTones);
    int k = 0;
    for (; k < n; ++k)
    {
        const double w = (tones[(size_t) k].bin + 0.5) * EngineMath::pi / 96.0;
        // Stopping here drops the later tones too, which relies on tones ordered by rising bin.
        if (step * w >= EngineMath::pi)
            break;
        bank.osc[k] = { std::cos((x + 144.5) * w), std::cos((x + 144.5 - step) * w), 2.0 * std::cos(step * w) };
    }
    bank.count = k;
}

void SpectralPhase::Synth::render(const SpectralPhase& model, double t, double step, float* out)
{
    const int h = (int) (t / 96.0);
    const double x = t - 96.0 * h;
    if (h != hop)
    {
        // From hop 4 to 5, bank 1 already plays frame 5 and bank 0 takes frame 6; a jump sets up
        // both.
        if (h != hop + 1)
            setUp(banks[h & 1], model, h, x, step);
        setUp(banks[(h + 1) & 1], model, h + 1, x - 96.0, step);
        hop = h;
    }

    double l = 0.0, r = 0.0;
    for (Bank& bank : banks)
    {
        double bl = 0.0, br = 0.0;
        for (int k = 0; k < bank.count; ++k)
        {
            Oscillator& o = bank.osc[k];
            const Tone& tone = (*bank.tones)[(size_t) k];
            bl += o.y0 * tone.left;
            br += o.y0 * tone.right;
            const double y = o.y0;
            o.y0 = o.k * y - o.y1;
            o.y1 = y;
        }
        Oscillator& w = bank.window;
        const double y = w.y0;
        w.y0 = w.k * y - w.y1;
        w.y1 = y;
        l += y * bl;
        r += y * br;
    }
    out[0] = (float) l;
    out[1] = (float) r;
}
