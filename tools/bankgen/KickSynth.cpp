#include "KickSynth.h"

#include "Rng.h"

#include <algorithm>
#include <cmath>

namespace KickSynth
{
namespace
{
constexpr double twoPi = 6.283185307179586;
constexpr double pi = 3.141592653589793;

// A biquad in direct form I, designed from the usual cookbook formulas.
struct Biquad
{
    double b0 = 1, b1 = 0, b2 = 0, a1 = 0, a2 = 0;
    double x1 = 0, x2 = 0, y1 = 0, y2 = 0;

    static Biquad make(int type, double f, double q, double rate)
    {
        Biquad b;
        const double w = twoPi * std::min(f, 0.45 * rate) / rate;
        const double c = std::cos(w), alpha = std::sin(w) / (2.0 * q);
        const double a0 = 1.0 + alpha;
        if (type == 0) // low-pass
        {
            b.b0 = (1.0 - c) / 2.0 / a0;
            b.b1 = (1.0 - c) / a0;
            b.b2 = b.b0;
        }
        else if (type == 1) // high-pass
        {
            b.b0 = (1.0 + c) / 2.0 / a0;
            b.b1 = -(1.0 + c) / a0;
            b.b2 = b.b0;
        }
        else // band-pass, 0 dB peak
        {
            b.b0 = alpha / a0;
            b.b1 = 0.0;
            b.b2 = -alpha / a0;
        }
        b.a1 = -2.0 * c / a0;
        b.a2 = (1.0 - alpha) / a0;
        return b;
    }

    double process(double x)
    {
        const double y = b0 * x + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
        x2 = x1;
        x1 = x;
        y2 = y1;
        y1 = y;
        return y;
    }
};

double attackRamp(double t, double attack)
{
    if (attack <= 0.0 || t >= attack)
        return 1.0;
    return 0.5 - 0.5 * std::cos(pi * t / attack);
}

double envelope(const Voice& v, double t)
{
    const double e = (1.0 - v.mix2) * std::exp(-t / v.decay) + (v.decay2 > 0.0 ? v.mix2 * std::exp(-t / v.decay2) : 0.0);
    return e * attackRamp(t, v.attack);
}

double saturate(const Voice& v, double s)
{
    if (v.fold > 0.0)
        s = std::sin(s * (1.0 + v.fold) * pi * 0.5);
    if (v.drive > 0.0)
    {
        const double k = 1.0 + v.drive;
        s = (std::tanh(k * (s + v.asymmetry)) - std::tanh(k * v.asymmetry)) / std::tanh(k);
    }
    return s;
}

void pitched(const Voice& v, std::vector<double>& l, std::vector<double>& r, bool sub)
{
    const int n = (int) l.size();
    double phase = v.phase0 * twoPi;
    for (int i = 0; i < n; ++i)
    {
        const double t = i / v.rate;
        const double progress = (double) i / n;
        double f = v.f0 + (v.fStart - v.f0) * std::exp(-t / v.pitchTau);
        f *= 1.0 - v.glide * progress;
        double s = std::sin(phase) * envelope(v, t);
        if (!sub)
            s += 0.08 * std::sin(2.0 * phase + 0.3) * std::exp(-t / (0.4 * v.decay)) * attackRamp(t, v.attack);
        s = saturate(v, s);
        l[(size_t) i] = s;
        r[(size_t) i] = s;
        phase += twoPi * f / v.rate;
        if (phase > twoPi * 64.0)
            phase -= twoPi * 64.0;
    }
}

void click(const Voice& v, Rng& rng, std::vector<double>& l, std::vector<double>& r)
{
    const int n = (int) l.size();
    Biquad hp = Biquad::make(1, 1500.0 + 4000.0 * v.brightness, 0.7, v.rate);
    Biquad lp = Biquad::make(0, 6000.0 + 12000.0 * v.brightness, 0.7, v.rate);
    for (int i = 0; i < n; ++i)
    {
        const double t = i / v.rate;
        const double noise = lp.process(hp.process(rng.bipolar())) * std::exp(-t / (0.0009 + 0.0015 * v.brightness));
        const double blipF = v.f0 * (1.0 + 0.6 * std::exp(-t / 0.0015));
        const double blip = std::sin(twoPi * blipF * t + pi * 0.5) * std::exp(-t / v.decay) * attackRamp(t, v.attack);
        const double thump = std::sin(twoPi * 420.0 * t + pi * 0.5) * std::exp(-t / 0.006) * 0.45;
        const double s = saturate(v, 0.9 * noise + blip + thump);
        l[(size_t) i] = s;
        r[(size_t) i] = s;
    }
}

void top(const Voice& v, Rng& rng, std::vector<double>& l, std::vector<double>& r)
{
    const int n = (int) l.size();
    Biquad bandL = Biquad::make(2, v.f0, 0.9, v.rate), bandR = bandL;
    Biquad hpL = Biquad::make(1, 0.5 * v.f0, 0.7, v.rate), hpR = hpL;
    for (int i = 0; i < n; ++i)
    {
        const double t = i / v.rate;
        const double common = rng.bipolar();
        const double a = rng.bipolar(), b = rng.bipolar();
        const double e = envelope(v, t);
        l[(size_t) i] = hpL.process(bandL.process(common * (1.0 - v.width) + a * v.width)) * e;
        r[(size_t) i] = hpR.process(bandR.process(common * (1.0 - v.width) + b * v.width)) * e;
    }
}

void knock(const Voice& v, Rng& rng, std::vector<double>& l, std::vector<double>& r)
{
    const int n = (int) l.size();
    // Modes of a circular membrane and shell, relative to the main mode.
    static const double ratio[5] { 1.0, 1.593, 2.136, 2.653, 3.156 };
    static const double level[5] { 1.0, 0.55, 0.35, 0.22, 0.12 };
    static const double damp[5] { 1.0, 0.62, 0.45, 0.33, 0.25 };
    Biquad felt = Biquad::make(0, 1800.0 + 3000.0 * v.brightness, 0.7, v.rate);
    for (int i = 0; i < n; ++i)
    {
        const double t = i / v.rate;
        double s = 0.0;
        for (int m = 0; m < 5; ++m)
            s += level[m] * std::sin(twoPi * v.f0 * ratio[m] * t * (1.0 + 0.04 * std::exp(-t / 0.01)))
                 * std::exp(-t / (v.decay * damp[m]));
        s *= attackRamp(t, v.attack);
        s += 0.6 * felt.process(rng.bipolar()) * std::exp(-t / 0.004);
        s = saturate(v, s);
        l[(size_t) i] = s;
        r[(size_t) i] = s;
    }
}

void room(const Voice& v, Rng& rng, std::vector<double>& l, std::vector<double>& r)
{
    const int n = (int) l.size();
    // The direct hit: a short pitched burst.
    double phase = pi * 0.5;
    std::vector<double> direct((size_t) n);
    for (int i = 0; i < n; ++i)
    {
        const double t = i / v.rate;
        const double f = v.f0 + (v.fStart - v.f0) * std::exp(-t / 0.02);
        direct[(size_t) i] = std::sin(phase) * std::exp(-t / 0.05) * attackRamp(t, 0.0004);
        phase += twoPi * f / v.rate;
    }
    // Early reflections: delayed, damped copies of the hit, differently placed left and right.
    for (int k = 0; k < 6; ++k)
    {
        const int delayL = (int) (v.rate * (0.006 + 0.005 * k + 0.002 * rng.uniform()));
        const int delayR = (int) (v.rate * (0.007 + 0.005 * k + 0.002 * rng.uniform()));
        const double g = 0.5 * std::pow(0.7, k);
        for (int i = 0; i < n; ++i)
        {
            if (i + delayL < n)
                l[(size_t) (i + delayL)] += g * direct[(size_t) i];
            if (i + delayR < n)
                r[(size_t) (i + delayR)] += g * direct[(size_t) i];
        }
    }
    // Diffuse tail: decorrelated noise, darker as it decays.
    double lpL = 0.0, lpR = 0.0, body = 0.0;
    for (int i = 0; i < n; ++i)
    {
        const double t = i / v.rate;
        const double fc = 150.0 + (300.0 + 6000.0 * v.brightness) * std::exp(-t / (0.35 * v.decay));
        const double c = 1.0 - std::exp(-twoPi * fc / v.rate);
        const double onset = attackRamp(std::max(0.0, t - 0.008), 0.02) * (t > 0.008 ? 1.0 : 0.0);
        const double e = std::exp(-t / v.decay) * onset * 0.35;
        lpL += c * (rng.bipolar() - lpL);
        lpR += c * (rng.bipolar() - lpR);
        // The low resonance of the room, ringing at the kick's own pitch.
        body = std::sin(twoPi * v.f0 * t) * std::exp(-t / (0.5 * v.decay)) * onset * (0.15 + 0.45 * (1.0 - v.brightness));
        l[(size_t) i] += direct[(size_t) i] + (lpL * 2.0) * e + body;
        r[(size_t) i] += direct[(size_t) i] + (lpR * 2.0) * e + body;
    }
}

void lofi(const Voice& v, std::vector<double>& x)
{
    if (v.hold > 1)
        for (size_t i = 0; i < x.size(); ++i)
            x[i] = x[i - i % (size_t) v.hold];
    if (v.bits > 0)
    {
        const double steps = std::pow(2.0, v.bits - 1);
        for (double& s : x)
            s = std::round(s * steps) / steps;
    }
}
}

std::vector<float> render(const Voice& v)
{
    const int n = std::max(16, (int) std::lround(v.rate * v.seconds));
    std::vector<double> l((size_t) n, 0.0), r((size_t) n, 0.0);
    Rng rng(v.seed);
    switch (v.kind)
    {
        case Kind::click: click(v, rng, l, r); break;
        case Kind::body: pitched(v, l, r, false); break;
        case Kind::sub: pitched(v, l, r, true); break;
        case Kind::top: top(v, rng, l, r); break;
        case Kind::knock: knock(v, rng, l, r); break;
        case Kind::room: room(v, rng, l, r); break;
    }

    // Remove the offset a pitch drop leaves (a one-pole high-pass at 8 Hz), then bring the layer to its
    // peak level before the lo-fi steps, which work on the final scale.
    const double R = 1.0 - twoPi * 8.0 / v.rate;
    for (std::vector<double>* ch : { &l, &r })
    {
        double x1 = 0.0, y1 = 0.0;
        for (double& s : *ch)
        {
            const double y = s - x1 + R * y1;
            x1 = s;
            y1 = y;
            s = y;
        }
    }
    double peak = 0.0;
    for (int i = 0; i < n; ++i)
        peak = std::max(peak, std::max(std::abs(l[(size_t) i]), std::abs(r[(size_t) i])));
    const double g = peak > 0.0 ? v.peak / peak : 0.0;
    for (int i = 0; i < n; ++i)
    {
        l[(size_t) i] *= g;
        r[(size_t) i] *= g;
    }
    lofi(v, l);
    lofi(v, r);

    // The last fifth fades out along a raised cosine, and the final frame is silent.
    const int fadeStart = n - n / 5;
    std::vector<float> out((size_t) n * 2);
    for (int i = 0; i < n; ++i)
    {
        double w = 1.0;
        if (i >= fadeStart)
            w = 0.5 + 0.5 * std::cos(pi * (i - fadeStart) / (double) (n - 1 - fadeStart));
        if (i == n - 1)
            w = 0.0;
        out[(size_t) i * 2] = (float) (l[(size_t) i] * w);
        out[(size_t) i * 2 + 1] = (float) (r[(size_t) i] * w);
    }
    return out;
}

std::vector<std::vector<float>> impulseResponse(double rate, double seconds, int channels, double decay,
                                                double brightness, std::uint64_t seed)
{
    const int n = (int) std::lround(rate * seconds);
    Rng rng(seed);
    std::vector<std::vector<float>> out((size_t) channels, std::vector<float>((size_t) n, 0.0f));
    for (int ch = 0; ch < channels; ++ch)
    {
        std::vector<double> h((size_t) n, 0.0);
        h[0] = 1.0;
        // Early reflections.
        for (int k = 0; k < 12; ++k)
        {
            const int at = (int) (rate * (0.003 + 0.004 * k + 0.003 * rng.uniform()));
            if (at < n)
                h[(size_t) at] += (rng.uniform() < 0.5 ? -1.0 : 1.0) * 0.6 * std::pow(0.82, k);
        }
        // Diffuse tail with a brightness that falls over time.
        double lp = 0.0;
        for (int i = 1; i < n; ++i)
        {
            const double t = i / rate;
            const double fc = 300.0 + (2000.0 + 9000.0 * brightness) * std::exp(-t / (0.4 * decay));
            const double c = 1.0 - std::exp(-twoPi * fc / rate);
            lp += c * (rng.bipolar() - lp);
            const double build = std::min(1.0, t / 0.012);
            h[(size_t) i] += lp * 1.4 * std::exp(-t / decay) * build;
        }
        double peak = 0.0;
        for (double s : h)
            peak = std::max(peak, std::abs(s));
        const int fadeStart = n - n / 6;
        for (int i = 0; i < n; ++i)
        {
            double w = i >= fadeStart ? 0.5 + 0.5 * std::cos(pi * (i - fadeStart) / (double) (n - 1 - fadeStart)) : 1.0;
            out[(size_t) ch][(size_t) i] = (float) (h[(size_t) i] / peak * 0.7 * w);
        }
    }
    return out;
}
}
