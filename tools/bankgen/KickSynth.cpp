/*
 * Synthesises the raw material of the kicks: room responses, a struck acoustic drum heard through
 * several microphones, and electronic tones, clicks and noises. A strike yields the drum's parts
 * as separate signals, which a microphone then weighs, delays and filters; the electronic sources
 * make signals directly. Processing steps change a signal in place, and finishing comes last,
 * since it filters the low end, sets the peak and trims the end. Random parts draw from seeded
 * generators, so the order of the draws is part of the sound. A counter shared across calls
 * records layers that had not died away in time.
 */
#include "KickSynth.h"

#include "Dsp.h"
#include "Rng.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>

namespace KickSynth
{
namespace
{
using Dsp::Biquad;
using Dsp::Butterworth4;
using Dsp::pi;
using Dsp::twoPi;

// A smooth ramp that holds 0 before and 1 after its span, so callers can pass (t - start) / length
// for any t; raised(0.25) is about 0.15.
double raised(double x) { return x <= 0.0 ? 0.0 : x >= 1.0 ? 1.0 : 0.5 - 0.5 * std::cos(pi * x); }

void normalise(std::vector<double>& x, double to = 1.0)
{
    double m = 0.0;
    for (double v : x)
        m = std::max(m, std::abs(v));
    // Silence is left as it is, since there is no peak to divide by.
    if (m > 0.0)
        for (double& v : x)
            v *= to / m;
}

// The length stays the same, so what is pushed past the end is lost. At 48 kHz 0.0009 s comes to
// 43.2 and is rounded to 43 samples.
std::vector<double> delayed(const std::vector<double>& x, double seconds, double rate)
{
    const size_t d = (size_t) std::lround(seconds * rate);
    std::vector<double> out(x.size(), 0.0);
    for (size_t i = d; i < x.size(); ++i)
        out[i] = x[i - d];
    return out;
}

void add(std::vector<double>& to, const std::vector<double>& x, double g)
{
    for (size_t i = 0; i < std::min(to.size(), x.size()); ++i)
        to[i] += g * x[i];
}

// Filtered noise in [-1, 1).
std::vector<double> bandNoise(Rng& rng, size_t n, double lo, double hi, double rate)
{
    // The n values are drawn before the filters are chosen, so changing only the band leaves later
    // draws from the same generator unchanged.
    std::vector<double> x(n);
    for (double& v : x)
        v = rng.bipolar();
    if (lo > 0.0)
        Dsp::filter(x, Butterworth4(true, lo, rate));
    // A limit this close to half the rate is left out, just as lo = 0 leaves out the high-pass.
    if (hi < 0.45 * rate)
        Dsp::filter(x, Butterworth4(false, hi, rate));
    return x;
}

// Modes of a circular membrane: frequency over the first mode, and the Bessel order and zero that fix
// how a strike at a distance from the centre excites it.
struct MembraneMode
{
    double ratio;
    int order;
    double zero;
};
const MembraneMode membrane[] {
    { 1.000, 0, 2.4048 },  { 1.594, 1, 3.8317 },  { 2.136, 2, 5.1356 },  { 2.296, 0, 5.5201 },
    { 2.653, 3, 6.3802 },  { 2.918, 1, 7.0156 },  { 3.156, 4, 7.5883 },  { 3.501, 2, 8.4172 },
    { 3.600, 0, 8.6537 },  { 3.652, 5, 8.7715 },  { 4.060, 3, 9.7610 },  { 4.154, 6, 9.9361 },
    { 4.231, 1, 10.1735 }, { 4.601, 4, 11.0647 }, { 4.832, 2, 11.6198 }, { 4.903, 0, 11.7915 },
};

// A bank of damped modes driven by a force, each a rotating phasor so that its frequency can glide.
// glide[i] scales every mode's frequency at sample i.
std::vector<double> modes(const std::vector<double>& force, const std::vector<double>& glide, double rate,
                          const std::vector<double>& freqs, const std::vector<double>& decays,
                          const std::vector<double>& gains)
{
    const size_t n = force.size();
    std::vector<double> out(n, 0.0);
    for (size_t m = 0; m < freqs.size(); ++m)
    {
        // Modes near or above half the rate would alias, and silent ones cost time for nothing.
        // The test uses the frequency before the glide.
        if (freqs[m] >= 0.45 * rate || gains[m] == 0.0)
            continue;
        // The amplitude falls to 1/e after decays[m] seconds: 0.1 s at 48 kHz gives a factor of
        // about 0.99979 per sample.
        const double rho = std::exp(-1.0 / (decays[m] * rate));
        std::complex<double> z(0.0, 0.0);
        // Glide factors are above zero, so -1 makes the first sample work out the turn.
        double lastGlide = -1.0;
        std::complex<double> turn;
        for (size_t i = 0; i < n; ++i)
        {
            if (glide[i] != lastGlide)
            {
                lastGlide = glide[i];
                const double w = twoPi * freqs[m] * glide[i] / rate;
                turn = std::complex<double>(rho * std::cos(w), rho * std::sin(w));
            }
            // The force pushes the real part while the output is the imaginary part, so each push
            // starts a damped sine from zero instead of a jump.
            z = z * turn + force[i];
            out[i] += gains[m] * z.imag();
        }
    }
    return out;
}
}

Signal Signal::mono(double rate, std::vector<double> x)
{
    Signal s;
    s.rate = rate;
    // The copy must come before the move on the next line, which takes the contents of x away.
    s.r = x;
    s.l = std::move(x);
    return s;
}

// ---- rooms ----

Room room(double rate, double seconds, int channels, double decay, double brightness, std::uint64_t seed)
{
    const size_t n = (size_t) std::lround(rate * seconds);
    Rng rng(seed);
    Room out;
    out.rate = rate;
    // The shared low part: one diffuse low tail for every channel.
    std::vector<double> low(n, 0.0);
    {
        double lp = 0.0;
        const double c = 1.0 - std::exp(-twoPi * 180.0 / rate);
        for (size_t i = 1; i < n; ++i)
        {
            const double t = (double) i / rate;
            lp += c * (rng.bipolar() - lp);
            // The low tail swells over 15 ms and decays in 0.8 of the room's decay time.
            low[i] = lp * std::exp(-t / (0.8 * decay)) * std::min(1.0, t / 0.015);
        }
        Dsp::filter(low, Butterworth4(false, 200.0, rate));
    }
    for (int ch = 0; ch < channels; ++ch)
    {
        std::vector<double> h(n, 0.0);
        // The direct sound. The length must come to at least one sample for this write.
        h[0] = 1.0;
        for (int k = 0; k < 14; ++k)
        {
            // The first reflection lands 2.5 to 5.5 ms after the direct sound and the last 48 to
            // 51 ms after it, while their size falls from 0.55 to about 0.05. Steps of 3.5 ms with
            // up to 3 ms of scatter keep them in order.
            const size_t at = (size_t) (rate * (0.0025 + 0.0035 * k + 0.003 * rng.uniform()));
            if (at < n)
                h[at] += (rng.uniform() < 0.5 ? -1.0 : 1.0) * 0.55 * std::pow(0.83, k);
        }
        double lp = 0.0;
        for (size_t i = 1; i < n; ++i)
        {
            const double t = (double) i / rate;
            // The noise darkens as it decays: with a brightness of 0.5 the low-pass starts at 6400
            // Hz and sinks towards 400 Hz.
            const double fc = 400.0 + (1500.0 + 9000.0 * brightness) * std::exp(-t / (0.5 * decay));
            const double c = 1.0 - std::exp(-twoPi * fc / rate);
            lp += c * (rng.bipolar() - lp);
            h[i] += lp * 1.3 * std::exp(-t / decay) * std::min(1.0, t / 0.01);
        }
        // Each channel loses its own low end before the shared one is added, so the channels
        // largely agree below 200 Hz and the bass stays in the middle.
        Dsp::filter(h, Butterworth4(true, 200.0, rate));
        for (size_t i = 0; i < n; ++i)
            h[i] += 3.0 * low[i];
        h[0] += 0.6; // the direct tap, partly lost to the high-pass
        // The last sixth fades to silence.
        const size_t fade = n - n / 6;
        for (size_t i = fade; i < n; ++i)
            h[i] *= 0.5 + 0.5 * std::cos(pi * (double) (i - fade) / (double) (n - 1 - fade));
        out.channels.push_back(h);
    }
    double peak = 0.0;
    for (const auto& h : out.channels)
        for (double v : h)
            peak = std::max(peak, std::abs(v));
    // One gain for all channels keeps the balance between them.
    for (auto& h : out.channels)
        for (double& v : h)
            v *= 0.7 / peak;
    return out;
}

Room atRate(const Room& r, double rate)
{
    if (r.rate == rate)
        return r;
    Room out;
    out.rate = rate;
    for (const auto& h : r.channels)
    {
        const size_t n = (size_t) std::floor((double) h.size() * rate / r.rate);
        std::vector<double> x(n);
        for (size_t i = 0; i < n; ++i)
        {
            // Going from 44.1 to 48 kHz, i = 1 reads at 0.91875 and blends 0.08125 of h[0] with
            // 0.91875 of h[1]. Past the last sample it blends towards zero.
            const double p = (double) i * r.rate / rate;
            const size_t a = (size_t) p;
            const double f = p - (double) a;
            x[i] = h[a] * (1.0 - f) + (a + 1 < h.size() ? h[a + 1] : 0.0) * f;
        }
        // Keep the level of the diffuse part at the new rate.
        const double g = r.rate / rate;
        for (double& v : x)
            v *= g;
        out.channels.push_back(x);
    }
    return out;
}

// ---- the acoustic drum ----

DrumHit strike(const Drum& d, double rate, double seconds)
{
    const size_t n = (size_t) std::lround(rate * seconds);
    DrumHit hit;
    hit.rate = rate;
    Rng rng(d.seed);

    // The beater's force: a half sine over the contact time.
    std::vector<double> force(n, 0.0);
    const double contact = d.contactMs * 0.001;
    // Divided by the contact time in samples, the force adds up to about 2 / pi whatever the
    // contact time or rate, so a softer beater changes the tone and not the total push.
    for (size_t i = 0; i < n && (double) i / rate < contact; ++i)
        force[i] = std::sin(pi * ((double) i + 0.5) / (contact * rate)) / (contact * rate);

    // The head's tension rises with its swing: the first mode starts glideSt above f0 and settles as the
    // amplitude decays (the glide follows the square of the amplitude).
    std::vector<double> glide(n), frontGlide(n);
    for (size_t i = 0; i < n; ++i)
    {
        const double t = (double) i / rate;
        // Quantised to a thousandth of a semitone so that the phasors are turned again only when it moves.
        const double st = std::round(d.glideSt * std::exp(-2.0 * t / d.decay) * 1000.0) / 1000.0;
        // With a glide of 2 semitones, half a decay time leaves 2 / e, about 0.74. Once the
        // rounding reaches 0 the mode stays exactly at its own frequency.
        glide[i] = std::pow(2.0, st / 12.0);
        const double fst = std::round(0.3 * d.glideSt * std::exp(-2.0 * t / d.decay) * 1000.0) / 1000.0;
        frontGlide[i] = std::pow(2.0, fst / 12.0);
    }

    // Batter head.
    {
        std::vector<double> f, dec, g;
        for (const MembraneMode& m : membrane)
        {
            f.push_back(d.f0 * m.ratio);
            // With a damping of 1, a mode at twice the frequency dies away in half the time; with
            // 0 they all ring equally long.
            dec.push_back(d.decay / (1.0 + d.damping * (m.ratio - 1.0)));
            // A strike of 0 is the centre of the head and 1 its rim. At the centre the Bessel
            // functions above order 0 are zero, so only the modes of order 0 sound and modes()
            // skips the rest.
            const double excite = std::cyl_bessel_j((double) m.order, m.zero * d.strike);
            // Modes beyond the first radiate less from a closed drum (their parts cancel).
            const double radiate = m.order == 0 ? 1.0 : 0.9;
            g.push_back(excite * radiate * std::sqrt(m.ratio) * (m.ratio > 1.0 ? d.overtones : 1.0));
        }
        hit.batter = modes(force, glide, rate, f, dec, g);
        normalise(hit.batter);
    }
    // The front head, struck by the pressure pulse that the batter head pushes through the drum a little
    // later; it glides less, since it swings less.
    {
        std::vector<double> pulse = delayed(force, 0.0009, rate);
        Dsp::filter(pulse, Butterworth4(false, 700.0, rate));
        const double fr = d.f0 * d.resoRatio;
        hit.front = modes(pulse, frontGlide, rate, { fr, fr * 1.594, fr * 2.296 },
                          { d.resoDecay, d.resoDecay * 0.5, d.resoDecay * 0.35 }, { 1.0, 0.35, 0.3 });
        normalise(hit.front);
    }
    // The shell, knocked through the hoop.
    {
        const double r[5] { 1.0, 1.47, 2.09, 2.56, 3.37 }, k[5] { 1.0, 0.7, 0.55, 0.4, 0.3 },
            l[5] { 1.0, 0.7, 0.5, 0.35, 0.25 };
        std::vector<double> f, dec, g;
        for (int m = 0; m < 5; ++m)
        {
            f.push_back(d.shellHz * r[m]);
            dec.push_back(d.shellDecay * k[m]);
            g.push_back(l[m]);
        }
        // The glide is a constant 1, as the shell does not follow the head's tension.
        hit.shell = modes(force, std::vector<double>(n, 1.0), rate, f, dec, g);
        normalise(hit.shell);
    }
    // The beater's click: felt thuds, wood knocks, plastic ticks.
    {
        // Each kind of beater draws one band of n noise values, so the choice of beater does not
        // change the random numbers left for the port's puff.
        std::vector<double> c(n, 0.0);
        if (d.beater == Beater::felt)
        {
            const std::vector<double> x = bandNoise(rng, n, 250.0, 2200.0, rate);
            for (size_t i = 0; i < n; ++i)
                c[i] = x[i] * std::exp(-(double) i / rate / (contact * 1.2));
        }
        else if (d.beater == Beater::wood)
        {
            const std::vector<double> x = bandNoise(rng, n, 900.0, 6000.0, rate);
            // Two very short modes driven by the same force give the wood its pitched knock.
            const std::vector<double> knock =
                modes(force, std::vector<double>(n, 1.0), rate, { 1650.0, 2830.0 }, { 0.004, 0.002 }, { 1.0, 0.5 });
            std::vector<double> k = knock;
            normalise(k);
            for (size_t i = 0; i < n; ++i)
                c[i] = 0.8 * x[i] * std::exp(-(double) i / rate / 0.0015) + 0.8 * k[i];
        }
        else
        {
            const std::vector<double> x = bandNoise(rng, n, 3000.0, 15000.0, rate);
            for (size_t i = 0; i < n; ++i)
            {
                const double t = (double) i / rate;
                // The hard face's tick: one fast swing, then its noise.
                const double tick = t < 0.0004 ? std::sin(twoPi * t / 0.0004) : 0.0;
                c[i] = 0.7 * x[i] * std::exp(-t / 0.0009) + tick;
            }
        }
        hit.beater = c;
        normalise(hit.beater);
    }
    // The port: the air pushed out of the hole, a short low thump and a puff, a few milliseconds late.
    hit.port.assign(n, 0.0);
    // Without a port this part stays silent at full length, so mic() can add it without a test.
    if (d.ported)
    {
        std::vector<double> thump = modes(force, std::vector<double>(n, 1.0), rate, { d.portHz }, { 0.025 }, { 1.0 });
        normalise(thump);
        const std::vector<double> puff = bandNoise(rng, n, 80.0, 500.0, rate);
        std::vector<double> p(n);
        for (size_t i = 0; i < n; ++i)
            p[i] = thump[i] + 0.5 * puff[i] * std::exp(-(double) i / rate / 0.012) * raised((double) i / rate / 0.002);
        hit.port = delayed(p, 0.0025, rate);
        normalise(hit.port);
    }
    return hit;
}

// The sounding parts arrive with a peak of 1, so the gains here are their level ratios. The room
// is read only for the overheads and the room microphone; there it must not be null and must
// already be at the hit's rate, as its samples are used one to one.
Signal mic(const DrumHit& h, Mic m, const Room* r)
{
    const size_t n = h.batter.size();
    const double rate = h.rate;
    std::vector<double> x(n, 0.0);
    switch (m)
    {
        case Mic::inside:
            add(x, h.batter, 1.0);
            add(x, h.front, 0.4);
            add(x, h.shell, 0.25);
            add(x, h.beater, 0.45);
            return Signal::mono(rate, x);
        case Mic::port:
        {
            add(x, h.batter, 0.7);
            add(x, h.front, 0.8);
            add(x, h.port, 0.7);
            add(x, h.beater, 0.18);
            add(x, h.shell, 0.08);
            Signal s = Signal::mono(rate, x);
            shelf(s, false, 90.0, 4.0);
            return s;
        }
        case Mic::outside:
        {
            add(x, h.front, 1.0);
            add(x, h.batter, 0.4);
            add(x, h.port, 0.3);
            add(x, h.shell, 0.15);
            add(x, h.beater, 0.05);
            // A delay of 1.2 ms is about 0.4 m of air.
            Signal s = Signal::mono(rate, delayed(x, 0.0012, rate));
            lowPass(s, 4500.0, false);
            return s;
        }
        case Mic::subKick:
        {
            add(x, h.front, 1.0);
            add(x, h.batter, 0.6);
            Signal s = Signal::mono(rate, delayed(x, 0.0015, rate));
            lowPass(s, 110.0);
            shelf(s, false, 60.0, 5.0);
            return s;
        }
        case Mic::beater:
        {
            // Only the head's modes above 1.8 kHz are kept, so this microphone has attack but
            // little body.
            std::vector<double> top = h.batter;
            Dsp::filter(top, Butterworth4(true, 1800.0, rate));
            add(x, h.beater, 1.0);
            add(x, top, 1.2);
            return Signal::mono(rate, x);
        }
        case Mic::shell:
        {
            std::vector<double> mid = h.batter;
            Dsp::filter(mid, Butterworth4(true, 160.0, rate));
            add(x, h.shell, 1.0);
            add(x, mid, 0.4);
            add(x, h.beater, 0.1);
            return Signal::mono(rate, x);
        }
        case Mic::overheads:
        case Mic::room:
        {
            const bool over = m == Mic::overheads;
            add(x, h.batter, over ? 0.6 : 0.8);
            add(x, h.front, over ? 0.5 : 1.0);
            add(x, h.shell, over ? 0.5 : 0.4);
            add(x, h.beater, over ? 0.5 : 0.25);
            if (over)
                Dsp::filter(x, Biquad::make(Biquad::highPass, 170.0, 0.7, rate));
            Signal s;
            s.rate = rate;
            for (int c = 0; c < 2; ++c)
            {
                // A room with a single channel serves both sides.
                std::vector<double> ir = r->channels[(size_t) std::min(c, (int) r->channels.size() - 1)];
                // The overheads hear the early room only; the room microphone hears no direct sound.
                for (size_t i = 0; i < ir.size(); ++i)
                {
                    const double t = (double) i / rate;
                    // The room microphone's weight is 0 up to 2 ms, which removes the direct tap,
                    // and 1 from 8 ms on; the overheads' weight has fallen to 1/e at 30 ms.
                    ir[i] *= over ? std::exp(-t / 0.03) : raised((t - 0.002) / 0.006);
                }
                std::vector<double> y = Dsp::convolve(x, ir);
                // Convolution makes the signal longer, so it is cut back to the length of the hit.
                y.resize(n);
                // The overheads' direct sound reaches the right side 0.6 ms after the left, and
                // the room sound comes 2 ms later on the right; this adds width to a mono source.
                if (over)
                    add(y, delayed(x, c == 0 ? 0.0030 : 0.0036, rate), 1.5);
                else
                    y = delayed(y, 0.009 + 0.002 * c, rate);
                (c == 0 ? s.l : s.r) = y;
            }
            return s;
        }
    }
    return Signal::mono(rate, x);
}

// ---- oscillator kicks ----

Signal tone(const Tone& t, double rate)
{
    const size_t n = (size_t) std::lround(rate * t.seconds);
    std::vector<double> x(n);
    // The phase counts cycles and grows by f / rate per sample, so a bending pitch does not make
    // the wave jump.
    double phase = t.phase0;
    for (size_t i = 0; i < n; ++i)
    {
        const double s = (double) i / rate;
        double st = t.dropSt * std::exp(-s / t.pitchTau);
        if (t.glideSt != 0.0)
            st += t.glideSt * std::max(0.0, 1.0 - s / t.glideTime);
        if (t.wowDepth > 0.0)
            st += t.wowDepth * std::sin(twoPi * t.wowHz * s);
        // With f0 = 50 and a drop of 24 semitones the tone starts at 200 Hz; after one pitchTau 24
        // / e = 8.8 semitones remain, about 83 Hz.
        const double f = t.f0 * std::pow(2.0, st / 12.0);

        const double p = phase - std::floor(phase);
        double w = std::sin(twoPi * p);
        if (t.shape > 0.0)
        {
            const double tri = 2.0 / pi * std::asin(std::sin(twoPi * p));
            const double saw =
                1.0 - 2.0 * (p < 0.25 ? p + 0.75 : p - 0.25); // falling ramp aligned with the sine's peak
            // A shape of 0 is the sine, 1 the triangle and 2 the saw at 0.6 of its level; 1.5
            // takes half of each of the last two.
            w = t.shape <= 1.0 ? (1.0 - t.shape) * w + t.shape * tri
                               : (2.0 - t.shape) * tri + (t.shape - 1.0) * 0.6 * saw;
        }
        if (t.second != 0.0 || t.third != 0.0)
            w += t.second * std::sin(2.0 * twoPi * p) + t.third * std::sin(3.0 * twoPi * p);
        // The lower limit keeps an attack of 0 from dividing by zero.
        double a = raised(s / std::max(t.attackMs * 0.001, 1e-6));
        const double hold = t.holdMs * 0.001;
        if (s > hold)
            a *= std::exp(-(s - hold) / t.decay);
        // A releaseAt of 0 means no release; otherwise the tone is silent once releaseMs have
        // passed after it.
        if (t.releaseAt > 0.0)
            a *= 1.0 - raised((s - t.releaseAt) / (t.releaseMs * 0.001));
        double v = t.preShape ? w : w * a;
        // With a fold of 1 a half swing already reaches 1 and a full swing folds back to 0.
        if (t.fold > 0.0)
            v = std::sin(v * (1.0 + t.fold) * pi * 0.5);
        if (t.drive > 0.0)
        {
            const double k = 1.0 + t.drive;
            // Subtracting the curve's value at the offset keeps silence at zero; without asymmetry
            // a swing of 1 still comes out as 1.
            v = (std::tanh(k * (v + t.asymmetry)) - std::tanh(k * t.asymmetry)) / std::tanh(k);
        }
        if (t.clip > 0.0)
        {
            // A clip of 1 cuts at 0.5 and then doubles: 0.3 becomes 0.6 and 0.7 becomes 1.
            const double c = 1.0 / (1.0 + t.clip);
            v = std::clamp(v, -c, c) / c;
        }
        // Shaped at full swing, the wave then follows the envelope; shaped after it, it still follows the
        // envelope's tail down to silence.
        if (t.preShape)
            v *= a;
        else if (t.drive > 0.0 || t.clip > 0.0 || t.fold > 0.0)
            v *= std::min(1.0, a * 8.0);
        x[i] = v;
        phase += f / rate;
    }
    return Signal::mono(rate, x);
}

Signal click(const Click& c, double rate)
{
    const size_t n = (size_t) std::lround(rate * c.seconds);
    Rng rng(c.seed);
    Signal s;
    s.rate = rate;
    s.l.assign(n, 0.0);
    s.r.assign(n, 0.0);
    if (c.pulseMs > 0.0)
    {
        // One cycle of a raised-cosine-windowed sine: a pulse with no DC.
        const double w = c.pulseMs * 0.001;
        for (size_t i = 0; i < n && (double) i / rate < w; ++i)
        {
            const double t = (double) i / rate / w;
            const double v = std::sin(twoPi * t) * (0.5 - 0.5 * std::cos(twoPi * t));
            s.l[i] += v;
            s.r[i] += v;
        }
    }
    if (c.noiseMs > 0.0)
    {
        // The three noises are drawn whatever the width is, so width only moves between the shared
        // noise at 0 and a separate one for each side at 1.
        const std::vector<double> common = bandNoise(rng, n, c.noiseLow, c.noiseHigh, rate);
        const std::vector<double> a = bandNoise(rng, n, c.noiseLow, c.noiseHigh, rate);
        const std::vector<double> b = bandNoise(rng, n, c.noiseLow, c.noiseHigh, rate);
        for (size_t i = 0; i < n; ++i)
        {
            // The ramp of 0.2 ms keeps the noise from starting with a step.
            const double e = c.noiseLevel * 2.5 * std::exp(-(double) i / rate / (c.noiseMs * 0.001))
                             * raised((double) i / rate / 0.0002);
            s.l[i] += e * ((1.0 - c.width) * common[i] + c.width * a[i]);
            s.r[i] += e * ((1.0 - c.width) * common[i] + c.width * b[i]);
        }
    }
    return s;
}

Signal tok(double rate, double f, double dropSt, double decayMs, double drive)
{
    Tone t;
    t.f0 = f;
    t.dropSt = dropSt;
    t.pitchTau = 0.004;
    t.decay = decayMs * 0.001;
    t.drive = drive;
    t.attackMs = 0.2;
    // Fourteen decay times bring the envelope down to about -122 dB, well under the -86 dB at
    // which finish() looks for the end.
    t.seconds = decayMs * 0.001 * 14.0;
    return tone(t, rate);
}

Signal noise(const Noise& c, double rate)
{
    const size_t n = (size_t) std::lround(rate * c.seconds);
    Rng rng(c.seed);
    Signal s;
    s.rate = rate;
    const std::vector<double> common = bandNoise(rng, n, c.low, c.high, rate);
    const std::vector<double> a = bandNoise(rng, n, c.low, c.high, rate);
    const std::vector<double> b = bandNoise(rng, n, c.low, c.high, rate);
    std::vector<double> pops(n, 0.0);
    if (c.crackle > 0.0)
    {
        // Sparse clicks of random size and sign, each a couple of samples wide, then band-limited.
        for (size_t i = 0; i < n; ++i)
            if (rng.uniform() < c.crackle / rate)
            {
                // The draw above succeeds about crackle times a second at any rate. The product of
                // two draws makes small clicks more common than large ones.
                const double g = (rng.uniform() < 0.5 ? -1.0 : 1.0) * (0.3 + 2.7 * rng.uniform() * rng.uniform());
                pops[i] += g;
                if (i + 1 < n)
                    pops[i + 1] -= 0.6 * g;
            }
        Dsp::filter(pops, Butterworth4(true, 700.0, rate));
        Dsp::filter(pops, Butterworth4(false, 9000.0, rate));
    }
    s.l.resize(n);
    s.r.resize(n);
    for (size_t i = 0; i < n; ++i)
    {
        const double t = (double) i / rate;
        double e = raised(t / std::max(c.attackMs * 0.001, 1e-6)) * std::exp(-t / c.decay);
        if (c.releaseAt > 0.0)
            e *= 1.0 - raised((t - c.releaseAt) / (c.releaseMs * 0.001));
        // With crackle, the steady noise becomes a bed at the level of hiss. The pops are equal in
        // both channels and so sit in the middle.
        const double steady = c.crackle > 0.0 ? c.hiss : 1.0;
        s.l[i] = e * (steady * ((1.0 - c.width) * common[i] + c.width * a[i]) + pops[i]);
        s.r[i] = e * (steady * ((1.0 - c.width) * common[i] + c.width * b[i]) + pops[i]);
    }
    return s;
}

Signal rumble(const Signal& dry, const Room& r, double lowPassHz, double drive, double swellMs, double fadeAt,
              double fadeMs)
{
    // The room may have any rate, but only its first channel and the left side of the dry signal
    // are used, so the result is mono. It is also cut to the dry signal's length, which must
    // therefore leave time for the tail.
    const Room at = atRate(r, dry.rate);
    std::vector<double> ir = at.channels[0];
    for (size_t i = 0; i < ir.size(); ++i)
        ir[i] *= raised(((double) i / dry.rate - 0.002) / 0.01);
    std::vector<double> x = dry.l;
    std::vector<double> y = Dsp::convolve(x, ir);
    y.resize(x.size());
    Dsp::filter(y, Butterworth4(false, lowPassHz, dry.rate));
    // A peak of 1 makes the drive act the same however loud the dry signal is.
    normalise(y);
    for (size_t i = 0; i < y.size(); ++i)
    {
        const double t = (double) i / dry.rate;
        const double k = 1.0 + drive;
        double v = std::tanh(k * y[i]) / std::tanh(k);
        v *= raised(t / (swellMs * 0.001)) * (1.0 - raised((t - fadeAt) / (fadeMs * 0.001)));
        y[i] = v;
    }
    // The saturation adds harmonics above the first cutoff; this second low-pass weakens them
    // again.
    Dsp::filter(y, Butterworth4(false, lowPassHz * 1.5, dry.rate));
    return Signal::mono(dry.rate, y);
}

// ---- processing ----

void lowPass(Signal& s, double hz, bool fourthOrder)
{
    // A Q of 0.7071 gives the single biquad no bump at its cutoff; fourthOrder chooses the steeper
    // slope.
    for (std::vector<double>* c : { &s.l, &s.r })
        if (fourthOrder)
            Dsp::filter(*c, Butterworth4(false, hz, s.rate));
        else
            Dsp::filter(*c, Biquad::make(Biquad::lowPass, hz, 0.7071, s.rate));
}

void highPass(Signal& s, double hz, bool fourthOrder)
{
    for (std::vector<double>* c : { &s.l, &s.r })
        if (fourthOrder)
            Dsp::filter(*c, Butterworth4(true, hz, s.rate));
        else
            Dsp::filter(*c, Biquad::make(Biquad::highPass, hz, 0.7071, s.rate));
}

void peakEq(Signal& s, double hz, double q, double gainDb)
{
    for (std::vector<double>* c : { &s.l, &s.r })
        Dsp::filter(*c, Biquad::make(Biquad::peak, hz, q, s.rate, gainDb));
}

void shelf(Signal& s, bool high, double hz, double gainDb)
{
    for (std::vector<double>* c : { &s.l, &s.r })
        Dsp::filter(*c, Biquad::make(high ? Biquad::highShelf : Biquad::lowShelf, hz, 0.7071, s.rate, gainDb));
}

void crush(Signal& s, int bits, int hold)
{
    double peak = 0.0;
    for (size_t i = 0; i < s.l.size(); ++i)
        peak = std::max({ peak, std::abs(s.l[i]), std::abs(s.r[i]) });
    if (peak <= 0.0)
        return;
    for (std::vector<double>* c : { &s.l, &s.r })
    {
        std::vector<double>& x = *c;
        // With a hold of 4, samples 4 to 7 all take the value of sample 4. This works in place
        // because the first sample of a group keeps its value.
        if (hold > 1)
            for (size_t i = 0; i < x.size(); ++i)
                x[i] = x[i - i % (size_t) hold];
        if (bits > 0)
        {
            // The steps are counted against the peak of both channels, so they are equally large
            // on each side: 3 bits make 4 steps up to the peak, and 0.3 of it becomes 0.25.
            const double steps = std::pow(2.0, bits - 1);
            for (double& v : x)
                v = std::round(v / peak * steps) / steps * peak;
        }
    }
}

void saturate(Signal& s, double drive)
{
    // Dividing by tanh(k) keeps a level of 1 at 1, so the quiet parts rise: a drive of 1 lifts
    // small values about 2.07 times. A drive of 0 still bends the wave.
    const double k = 1.0 + drive;
    for (std::vector<double>* c : { &s.l, &s.r })
        for (double& v : *c)
            v = std::tanh(k * v) / std::tanh(k);
}

void release(Signal& s, double at, double ms)
{
    for (size_t i = 0; i < s.l.size(); ++i)
    {
        // The start is in seconds and the length in milliseconds; afterwards the signal is silent
        // but keeps its length.
        const double g = 1.0 - raised(((double) i / s.rate - at) / (ms * 0.001));
        s.l[i] *= g;
        s.r[i] *= g;
    }
}

Signal mix(const std::vector<std::pair<const Signal*, double>>& parts)
{
    Signal out;
    // The list must not be empty. The first part sets the rate and nothing is converted, so all
    // parts need the same one; shorter parts end in silence.
    out.rate = parts.front().first->rate;
    size_t n = 0;
    for (const auto& p : parts)
        n = std::max(n, p.first->l.size());
    out.l.assign(n, 0.0);
    out.r.assign(n, 0.0);
    for (const auto& p : parts)
    {
        add(out.l, p.first->l, p.second);
        add(out.r, p.first->r, p.second);
    }
    return out;
}

namespace
{
// Counts over all calls of finish() and is not reset between them, so unfadedLayers() speaks for
// every layer finished so far.
int unfaded = 0;
}

int unfadedLayers() { return unfaded; }

// The signal passed in is changed as well: it is filtered, scaled and cut to the length of the
// returned frames.
std::vector<float> finish(Signal& s, double peak, double lowCutHz)
{
    // Room for the filters' own tails.
    s.l.resize(s.l.size() + (size_t) (0.15 * s.rate), 0.0);
    s.r.resize(s.l.size(), 0.0);
    const size_t n = s.l.size();
    // No DC, and the side under about 150 Hz removed: the low end stays in the middle.
    for (std::vector<double>* c : { &s.l, &s.r })
        Dsp::filter(*c, Butterworth4(true, lowCutHz, s.rate));
    {
        std::vector<double> side(n);
        for (size_t i = 0; i < n; ++i)
            side[i] = 0.5 * (s.l[i] - s.r[i]);
        Dsp::filter(side, Butterworth4(true, 150.0, s.rate));
        for (size_t i = 0; i < n; ++i)
        {
            const double mid = 0.5 * (s.l[i] + s.r[i]);
            s.l[i] = mid + side[i];
            s.r[i] = mid - side[i];
        }
    }
    double m = 0.0;
    for (size_t i = 0; i < n; ++i)
        m = std::max({ m, std::abs(s.l[i]), std::abs(s.r[i]) });
    // The peak is measured after the filters, since they change it; silence gets a gain of 0
    // instead of a division by zero.
    const double g = m > 0.0 ? peak / m : 0.0;
    // The last frame at -86 dB of the peak.
    const double floor = m * std::pow(10.0, -86.0 / 20.0);
    size_t last = 0;
    for (size_t i = n; i-- > 0;)
        if (std::max(std::abs(s.l[i]), std::abs(s.r[i])) >= floor)
        {
            last = i;
            break;
        }
    // The end lies 12 ms after that frame; the last 6 ms fade to a silent frame.
    const size_t fade = (size_t) std::lround(0.006 * s.rate), after = (size_t) std::lround(0.012 * s.rate);
    // At 48 kHz the ending takes 576 frames after the last loud one. When these do not fit, the
    // layer is still faded at the end of its buffer, but it is counted and reported, as the fade
    // then cuts into sound.
    if (last + after + 1 >= n)
    {
        ++unfaded;
        std::fprintf(stderr, "zozo_bankgen: a layer is still above -86 dB of its peak %.0f ms before its end\n",
                     (double) (n - last) / s.rate * 1000.0);
    }
    const size_t end = std::min(n, last + after + 1);
    s.l.resize(end);
    s.r.resize(end);
    std::vector<float> out(end * 2);
    for (size_t i = 0; i < end; ++i)
    {
        // At 48 kHz the fade spans 288 frames: its first weight is just under 1 and its last is 0,
        // on the closing frame.
        const double w =
            i + fade >= end ? 0.5 + 0.5 * std::cos(pi * (double) (i + fade + 1 - end) / (double) fade) : 1.0;
        s.l[i] *= g * w;
        s.r[i] *= g * w;
        out[i * 2] = (float) s.l[i];
        out[i * 2 + 1] = (float) s.r[i];
    }
    // Written as exact zeros, so the silent ending does not hang on how the cosine rounds.
    out[(end - 1) * 2] = out[(end - 1) * 2 + 1] = 0.0f;
    return out;
}
}
