/*
 * Turns a section's type, frequency, Q and gain into biquad coefficients for one sample rate. The
 * limited frequency becomes an angle, the angle and Q give the bandwidth term alpha, and the
 * switch picks the formulas. Only c[0] to c[4] are written, so the registers behind them carry on
 * through a redesign.
 */
#include "core/Band.h"

#include "engine/EngineMath.h"

#include <algorithm>
#include <cmath>

void Band::init(double sampleRate)
{
    // The upper limit keeps w below pi, so sin(w) and with it alpha stay positive; at 44,100 Hz it
    // is 20,947.5 Hz.
    const double f = freq < 10.0f ? 10.0 : std::min((double) freq, 0.475 * sampleRate);
    const double w = 2.0 * EngineMath::pi * f / sampleRate;
    // Divided by 40 because the peak and shelf formulas apply A twice: for +6 dB A is about 1.41
    // and A * A about 2.
    const double A = std::pow(10.0, (double) gain / 40.0);
    const double cw = std::cos(w);
    const double alpha = std::sin(w) / (double) (2.0f * std::max(q, 0.1f));

    double b0, b1, b2, a0, a1, a2;
    switch (type)
    {
        case peaking:
            b0 = 1.0 + alpha * A;
            b1 = -2.0 * cw;
            b2 = 1.0 - alpha * A;
            a0 = 1.0 + alpha / A;
            a1 = -2.0 * cw;
            a2 = 1.0 - alpha / A;
            break;
        case lowShelf:
        {
            const double beta = 2.0 * std::sqrt(A) * alpha;
            b0 = A * ((A + 1.0) - (A - 1.0) * cw + beta);
            b1 = 2.0 * A * ((A - 1.0) - (A + 1.0) * cw);
            b2 = A * ((A + 1.0) - (A - 1.0) * cw - beta);
            a0 = (A + 1.0) + (A - 1.0) * cw + beta;
            a1 = -2.0 * ((A - 1.0) + (A + 1.0) * cw);
            a2 = (A + 1.0) + (A - 1.0) * cw - beta;
            break;
        }
        case highShelf:
        {
            const double beta = 2.0 * std::sqrt(A) * alpha;
            b0 = A * ((A + 1.0) + (A - 1.0) * cw + beta);
            b1 = -2.0 * A * ((A - 1.0) + (A + 1.0) * cw);
            b2 = A * ((A + 1.0) + (A - 1.0) * cw - beta);
            a0 = (A + 1.0) - (A - 1.0) * cw + beta;
            a1 = 2.0 * ((A - 1.0) - (A + 1.0) * cw);
            a2 = (A + 1.0) - (A - 1.0) * cw - beta;
            break;
        }
        case highPass:
            b0 = b2 = (1.0 + cw) / 2.0;
            b1 = -(1.0 + cw);
            a0 = 1.0 + alpha;
            a1 = -2.0 * cw;
            a2 = 1.0 - alpha;
            break;
        default: // lowPass and any other stored type
            b0 = b2 = (1.0 - cw) / 2.0;
            b1 = 1.0 - cw;
            a0 = 1.0 + alpha;
            a1 = -2.0 * cw;
            a2 = 1.0 - alpha;
            break;
    }

    // Scaling by a0 makes the leading feedback coefficient 1, so it needs no place in c.
    c[0] = b0 / a0;
    c[1] = b1 / a0;
    c[2] = b2 / a0;
    c[3] = a1 / a0;
    c[4] = a2 / a0;
}
