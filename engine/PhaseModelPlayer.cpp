/*
 * Sums sine and cosine partials for the two frames around the model time and crossfades them. Each
 * call to next outputs the oscillators' present values and then rotates them by one step, so
 * successive calls must advance t by that same step; t itself sets phases only when a bank is
 * loaded. The banks point into the model's frames, which must stay in place while they play.
 */
#include "engine/PhaseModelPlayer.h"

#include "engine/EngineMath.h"

#include <cmath>

void PhaseModel::Player::setUp(Bank& bank, const Frame& frame, double t, double step)
{
    bank.frame = &frame;
    int n = 0;
    for (; n < partialsPerFrame; ++n)
    {
        const float f = frame.partials[n].frequency;
        if (f == 0.0f)
            break;
        const double w = 2.0 * EngineMath::pi * f / 48000.0;
        // With step 2 this drops partials from 12000 Hz up. Their zeros stay zero under rotation,
        // and the slot is kept so that later partials still match their index.
        if (step * w >= EngineMath::pi)
        {
            // Above the output's Nyquist frequency: silent.
            bank.cos[n] = bank.sin[n] = bank.stepCos[n] = bank.stepSin[n] = 0.0;
            continue;
        }
        const double phase = w * (t - frame.position);
        bank.cos[n] = std::cos(phase);
        bank.sin[n] = std::sin(phase);
        bank.stepCos[n] = std::cos(step * w);
        bank.stepSin[n] = std::sin(step * w);
    }
    bank.count = n;
}

void PhaseModel::Player::next(const PhaseModel& model, double t, double step)
{
    const auto& frames = model.partialFrames;
    const int count = (int) frames.size();
    if (count < 2)
    {
        left = right = 0.0f;
        level = 1.0f;
        return;
    }

    if (frameIndex < 0)
    {
        frameIndex = 0;
        current = 0;
        setUp(banks[0], frames[0], t, step);
        setUp(banks[1], frames[1], t, step);
    }
    // The bank of the upcoming frame becomes the current one with its phases running on, and only
    // the other is reloaded, so no jump is heard. The index stops at the last pair.
    while (frameIndex + 2 < count && t >= frames[(size_t) frameIndex + 1].position)
    {
        ++frameIndex;
        current = 1 - current;
        setUp(banks[1 - current], frames[(size_t) frameIndex + 1], t, step);
    }

    double sums[2][2] {};
    for (int b = 0; b < 2; ++b)
    {
        Bank& bank = banks[b];
        double l = 0.0, r = 0.0;
        for (int k = 0; k < bank.count; ++k)
        {
            const Partial& p = bank.frame->partials[k];
            const double c = bank.cos[k], s = bank.sin[k];
            l += p.cosLeft * c + p.sinLeft * s;
            r += p.cosRight * c + p.sinRight * s;
            bank.cos[k] = c * bank.stepCos[k] - s * bank.stepSin[k];
            bank.sin[k] = s * bank.stepCos[k] + c * bank.stepSin[k];
        }
        sums[b][0] = l;
        sums[b][1] = r;
    }

    const Bank& now = banks[current];
    const Bank& then = banks[1 - current];
    const double p0 = now.frame->position, p1 = then.frame->position;
    // Past the last frame the clamp holds s at 1, so that frame sounds on alone.
    const float s = (float) EngineMath::smoothstep(EngineMath::clamp((t - p0) / (p1 - p0), 0.0, 1.0));
    const float e = (float) EngineMath::clamp((model.modelEnd - t - 1.0) / 96.0, 0.0, 1.0);
    const float l0 = (float) sums[current][0], l1 = (float) sums[1 - current][0];
    const float r0 = (float) sums[current][1], r1 = (float) sums[1 - current][1];
    left = e * (l0 + (l1 - l0) * s);
    right = e * (r0 + (r1 - r0) * s);
    level = now.frame->frameGain + (then.frame->frameGain - now.frame->frameGain) * s;
}
