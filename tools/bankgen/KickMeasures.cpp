/*
 * Measures rendered kicks and lays the figures out as text. The measuring starts with the peak and
 * the onset of the short hit, because the later steps depend on both, then splits the hit into mid
 * and side for pitch, energy shares and width. Decay and DC come from the full-length render when
 * one is given and from the hit otherwise; the tail level needs the full render. A separate step
 * cuts a long render where it has died away, and the table puts one row per kit above the spread
 * of each column.
 */
#include "KickMeasures.h"

#include "Dsp.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace KickMeasures
{
namespace
{
using Dsp::Biquad;
using Dsp::Butterworth4;

// Whole samples for a time in milliseconds, 48 to each: ms(10) is 480.
int ms(double m) { return (int) std::lround(m * rate / 1000.0); }

std::vector<double> channel(const std::vector<float>& x, size_t length)
{
    // A short channel is filled up with silence, so left and right can be combined sample by
    // sample.
    std::vector<double> out(length, 0.0);
    for (size_t i = 0; i < std::min(length, x.size()); ++i)
        out[i] = x[i];
    return out;
}

// Peak over both channels of windows of `window` samples every `hop` samples.
std::vector<double> peakEnvelope(const Stereo& s, int window, int hop)
{
    std::vector<double> env;
    for (int at = 0; at < s.frames(); at += hop)
    {
        double m = 0.0;
        for (int i = at; i < std::min(at + window, s.frames()); ++i)
            m = std::max(m, (double) std::max(std::abs(s.left[(size_t) i]), std::abs(s.right[(size_t) i])));
        env.push_back(m);
    }
    return env;
}

// Milliseconds from the onset to the end of the last 1 ms step whose 10 ms window reaches the level.
double decayTo(const Stereo& s, double peak, double onsetMs, double levelDb)
{
    // With a hop of 1 ms the index is also the window's start in ms, and i + 10 is its end: a last
    // loud window at i = 200 and an onset at 3 ms give 207 ms.
    const std::vector<double> env = peakEnvelope(s, ms(10), ms(1));
    const double threshold = peak * std::pow(10.0, levelDb / 20.0);
    for (size_t i = env.size(); i-- > 0;)
        if (env[i] >= threshold)
            return (double) (i + 10) - onsetMs;
    return 0.0;
}

struct Period
{
    double at;   // seconds, the period's middle
    double freq; // Hz
};

// Periods between rising (or falling) zero crossings of a signal.
std::vector<Period> periods(const std::vector<double>& x, const std::vector<double>& level, double floor,
                            bool falling = false)
{
    std::vector<Period> out;
    // The time of the previous crossing, or -1 while there is none to measure a period from.
    double last = -1.0;
    for (size_t i = 1; i < x.size(); ++i)
        if (falling ? (x[i - 1] >= 0.0 && x[i] < 0.0) : (x[i - 1] < 0.0 && x[i] >= 0.0))
        {
            // A straight line places the crossing between two samples: x[i - 1] = -1 and x[i] = 3
            // give -1 / -4 = 0.25, a quarter of a sample after i - 1.
            const double t = ((double) i - 1.0 + x[i - 1] / (x[i - 1] - x[i])) / rate;
            if (level[i] < floor)
            {
                // A crossing below the floor breaks the chain, so that no period spans a stretch
                // where the level was too low to trust.
                last = -1.0;
                continue;
            }
            if (last >= 0.0 && t > last)
                out.push_back({ 0.5 * (t + last), 1.0 / (t - last) });
            last = t;
        }
    return out;
}

// Energy of the spectrum of x (Hann window) between two frequencies, and its whole energy.
struct Spectrum
{
    std::vector<double> power;
    double binHz = 0.0;

    Spectrum(const std::vector<double>& x, bool window)
    {
        // Zero-padding to at least twice the length gives finer bins: a block of 1440 samples
        // becomes 4096 points, with bins about 11.7 Hz apart.
        const int n = Dsp::nextPowerOfTwo(std::max((int) x.size(), 2) * 2);
        std::vector<std::complex<double>> f((size_t) n);
        for (size_t i = 0; i < x.size(); ++i)
        {
            const double w = window ? 0.5 - 0.5 * std::cos(Dsp::twoPi * (double) i / (double) (x.size() - 1)) : 1.0;
            f[i] = x[i] * w;
        }
        Dsp::fft(f, false);
        // Only bins 0 to n / 2 are kept, as the upper half mirrors them for a real signal.
        power.resize((size_t) n / 2 + 1);
        for (size_t i = 0; i < power.size(); ++i)
            power[i] = std::norm(f[i]);
        binHz = rate / n;
    }

    double band(double lo, double hi) const
    {
        double e = 0.0;
        for (size_t i = 0; i < power.size(); ++i)
        {
            const double f = (double) i * binHz;
            if (f >= lo && f < hi)
                e += power[i];
        }
        return e;
    }
    double total() const { return band(0.0, 1e9); }

    // The strongest bin between two frequencies.
    double peakHz(double lo, double hi) const
    {
        double best = 0.0, at = 0.0;
        for (size_t i = 0; i < power.size(); ++i)
        {
            const double f = (double) i * binHz;
            if (f >= lo && f < hi && power[i] > best)
            {
                best = power[i];
                at = f;
            }
        }
        // Still 0 when no bin in the range holds energy, which measure() takes as no pitch found.
        return at;
    }
};

double median(std::vector<double> v)
{
    if (v.empty())
        return 0.0;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

double energy(const std::vector<double>& x, int from, int to)
{
    double e = 0.0;
    for (int i = std::max(from, 0); i < std::min(to, (int) x.size()); ++i)
        e += x[(size_t) i] * x[(size_t) i];
    return e;
}

// The K weighting of loudness meters at 48 kHz: a high shelf and a high-pass.
std::vector<double> kWeighted(std::vector<double> x)
{
    Biquad shelf, hp;
    shelf.b0 = 1.53512485958697;
    shelf.b1 = -2.69169618940638;
    shelf.b2 = 1.19839281085285;
    shelf.a1 = -1.69065929318241;
    shelf.a2 = 0.73248077421585;
    hp.b0 = 1.0;
    hp.b1 = -2.0;
    hp.b2 = 1.0;
    hp.a1 = -1.99004745483398;
    hp.a2 = 0.99007225036621;
    Dsp::filter(x, shelf);
    Dsp::filter(x, hp);
    return x;
}
}

// The limit of 1e-10 is itself -200 dB, so the result has no jump there and the logarithm is not
// given zero.
double db(double ratio) { return ratio > 1e-10 ? 20.0 * std::log10(ratio) : -200.0; }

Stereo trimmed(Stereo s)
{
    float peak = 0.0f;
    for (int i = 0; i < s.frames(); ++i)
        peak = std::max({ peak, std::abs(s.left[(size_t) i]), std::abs(s.right[(size_t) i]) });
    int end = s.frames();
    while (end > (int) rate
           && std::max(std::abs(s.left[(size_t) end - 1]), std::abs(s.right[(size_t) end - 1])) <= peak * 1e-6f)
        --end;
    // Both channels are cut at the same frame; a render shorter than a second keeps its length.
    s.left.resize((size_t) end);
    s.right.resize((size_t) end);
    return s;
}

Figures measure(const Stereo& hit, const Stereo& full)
{
    Figures f;
    const int n = hit.frames();
    for (int i = 0; i < n; ++i)
    {
        const float l = hit.left[(size_t) i], r = hit.right[(size_t) i];
        if (!std::isfinite(l) || !std::isfinite(r))
            f.finite = false;
        else
            f.peak = std::max(f.peak, (double) std::max(std::abs(l), std::abs(r)));
    }
    // Going on would divide by a zero peak or leave too little to analyse, so the figures after
    // the peak keep their defaults.
    if (!f.finite || f.peak <= 0.0 || n < ms(100))
        return f;

    int onset = 0;
    while (onset < n
           && std::max(std::abs(hit.left[(size_t) onset]), std::abs(hit.right[(size_t) onset])) < 0.02 * f.peak)
        ++onset;
    f.onsetMs = onset * 1000.0 / rate;

    // Decay, from the full-length render when there is one.
    const Stereo& longer = full.frames() > 0 ? full : hit;
    double longPeak = 0.0;
    for (int i = 0; i < longer.frames(); ++i)
        longPeak = std::max(longPeak,
                            (double) std::max(std::abs(longer.left[(size_t) i]), std::abs(longer.right[(size_t) i])));
    // The onset is that of the short hit, so both renders must start at the same moment; the
    // threshold follows the longer render's own peak.
    f.decay20Ms = decayTo(longer, longPeak, f.onsetMs, -20.0);
    f.decay40Ms = decayTo(longer, longPeak, f.onsetMs, -40.0);
    const double decay30Ms = decayTo(hit, f.peak, f.onsetMs, -30.0);

    const size_t len = (size_t) n;
    const std::vector<double> L = channel(hit.left, len), R = channel(hit.right, len);
    std::vector<double> mid(len), side(len), level(len);
    for (size_t i = 0; i < len; ++i)
    {
        // With the halves, mid and side together hold half the energy of left and right, so shares
        // of the energy come out the same: L = 1, R = 0 gives 0.25 + 0.25 against 1.
        mid[i] = 0.5 * (L[i] + R[i]);
        side[i] = 0.5 * (L[i] - R[i]);
    }
    {
        // A slow level follower for the pitch tracker's floor.
        double e = 0.0;
        const double c = 1.0 - std::exp(-1.0 / (0.005 * rate));
        for (size_t i = 0; i < len; ++i)
        {
            // The level jumps up at once and falls back with a time constant of 5 ms, so it does
            // not drop to zero at the crossings, which is where periods() reads it.
            e = std::max(std::abs(mid[i]), e + c * (std::abs(mid[i]) - e));
            level[i] = e;
        }
    }

    // Pitch: a rough fundamental from the body's spectrum, then the periods of the low-passed body.
    const int bodyFrom = onset + ms(40), bodyTo = std::min(n, onset + ms(500));
    // Both ends are clamped, so a hit that stops before the body begins gives an empty range
    // instead of a read past the end.
    std::vector<double> body(mid.begin() + std::min(bodyFrom, n),
                             mid.begin() + std::max(bodyTo, std::min(bodyFrom, n)));
    const Spectrum bodySpectrum(body, true);
    const double rough = body.size() > 64 ? bodySpectrum.peakHz(25.0, 300.0) : 0.0;
    if (rough > 0.0)
    {
        std::vector<double> low = mid;
        // Cutting at twice the rough pitch keeps the fundamental and weakens the overtones that
        // would add zero crossings of their own.
        Dsp::filter(low, Butterworth4(false, 2.0 * rough, rate));
        const std::vector<Period> p = periods(low, level, f.peak * 0.003);
        // The settled stretch ends where the hit has fallen by 30 dB, at 490 ms at the latest, and
        // reaches back up to 150 ms: an onset at 0 and 300 ms of decay read 150 to 300 ms.
        const double end = std::min(f.onsetMs + decay30Ms, 490.0) / 1000.0;
        double start = std::max((f.onsetMs + 40.0) / 1000.0, end - 0.15);
        std::vector<double> settled;
        for (int attempt = 0; attempt < 2 && settled.size() < 2; ++attempt)
        {
            settled.clear();
            for (const Period& q : p)
                if (q.at >= start && q.at <= end)
                    settled.push_back(q.freq);
            // A short hit may leave fewer than two periods in that stretch, so the second attempt
            // starts 10 ms after the onset.
            start = (f.onsetMs + 10.0) / 1000.0;
        }
        // If both attempts fail, the spectrum's peak stands in, only as fine as its bins.
        f.pitchHz = settled.size() >= 2 ? median(settled) : rough;
        // The drop starts from the first whole periods after the beater's push (between falling crossings,
        // the median of three, so that one cycle bent by the head's other modes does not decide it), read
        // through a wider low-pass that smears the first cycles less.
        std::vector<double> wide = mid;
        Dsp::filter(wide, Butterworth4(false, 3.0 * rough, rate));
        std::vector<double> early;
        // The middle of a period less half its length is its start, which must lie at least 2 ms
        // after the onset.
        for (const Period& q : periods(wide, level, f.peak * 0.003, true))
            if (q.at - 0.5 / q.freq >= (f.onsetMs + 2.0) / 1000.0 && early.size() < 3)
                early.push_back(q.freq);
        // An early median of 100 Hz over a settled 50 Hz gives 12 semitones; without an early
        // period the drop stays 0.
        if (!early.empty())
            f.dropSt = 12.0 * std::log2(median(early) / f.pitchHz);
        f.purity = bodySpectrum.band(0.8 * f.pitchHz, 1.2 * f.pitchHz) / std::max(bodySpectrum.total(), 1e-30);
    }

    // Shares of the energy.
    const Spectrum whole(mid, false), wholeSide(side, false);
    const double all = whole.total() + wholeSide.total();
    f.subShare = (whole.band(0.0, 60.0) + wholeSide.band(0.0, 60.0)) / std::max(all, 1e-30);
    {
        std::vector<double> a(L.begin() + onset, L.begin() + std::min(n, onset + ms(30))),
            b(R.begin() + onset, R.begin() + std::min(n, onset + ms(30)));
        // No Hann window here, as it would fade out the click at the very start of the block.
        const Spectrum sa(a, false), sb(b, false);
        const double e = energy(L, 0, n) + energy(R, 0, n);
        const double scale = (double) sa.power.size() * 2 - 2; // Parseval: sum |X|^2 = N sum x^2
        // The doubling makes up for the mirrored bins that the spectrum leaves out, and the scale
        // brings the time-domain energy into its units. The energy below the line is that of the
        // whole hit, not of the 30 ms.
        f.clickShare = (sa.band(2000.0, 1e9) + sb.band(2000.0, 1e9)) / std::max(e * scale, 1e-30) * 2.0;
    }
    {
        std::vector<double> hl = L, hr = R;
        // The whole channels are filtered before the stretch from 100 to 400 ms is summed, so that
        // the filter does not start up in the middle of a sounding hit.
        Dsp::filter(hl, Butterworth4(true, 500.0, rate));
        Dsp::filter(hr, Butterworth4(true, 500.0, rate));
        const double room = energy(hl, ms(100), ms(400)) + energy(hr, ms(100), ms(400));
        f.roomDb = 10.0 * std::log10(std::max(room, 1e-30) / std::max(energy(L, 0, n) + energy(R, 0, n), 1e-30));
        if (room <= 0.0)
            f.roomDb = -200.0;
    }

    // The level near the end of a 500 ms hit.
    double late = 0.0;
    for (int i = ms(470); i < std::min(n, ms(490)); ++i)
        late = std::max(late, (double) std::max(std::abs(hit.left[(size_t) i]), std::abs(hit.right[(size_t) i])));
    f.at480Db = db(late / f.peak);

    // DC: the part below 5 Hz, over the full-length render and a second of silence after it.
    double dc = 0.0;
    const std::vector<double> fullL = channel(longer.left, (size_t) longer.frames()),
                              fullR = channel(longer.right, (size_t) longer.frames());
    for (const std::vector<double>* c : { &fullL, &fullR })
    {
        std::vector<double> x = *c;
        // The slow 5 Hz filter needs this time to respond, so an offset at the render's very end
        // counts too.
        x.resize(x.size() + (size_t) rate, 0.0);
        Dsp::filter(x, Butterworth4(false, 5.0, rate));
        for (double v : x)
            dc = std::max(dc, std::abs(v));
    }
    f.dcDb = db(dc / longPeak);

    // Width: side over mid below 120 Hz and over the whole band.
    {
        std::vector<double> lm = mid, ls = side;
        Dsp::filter(lm, Butterworth4(false, 120.0, rate));
        Dsp::filter(ls, Butterworth4(false, 120.0, rate));
        const double em = energy(lm, 0, n), es = energy(ls, 0, n);
        f.lowSideDb = es > 0.0 ? 10.0 * std::log10(es / std::max(em, 1e-30)) : -200.0;
        const double wm = energy(mid, 0, n), ws = energy(side, 0, n);
        f.widthDb = ws > 0.0 ? 10.0 * std::log10(ws / std::max(wm, 1e-30)) : -200.0;
    }

    // Loudness: the loudest 50 ms of the K-weighted render.
    {
        const std::vector<double> kl = kWeighted(L), kr = kWeighted(R);
        double best = 0.0;
        // The sum is divided by the samples of both channels, so a hit that is equal in both reads
        // the level of one. The early return above makes sure that at least one window fits.
        for (int at = 0; at + ms(50) <= n; at += ms(5))
            best = std::max(best, (energy(kl, at, at + ms(50)) + energy(kr, at, at + ms(50))) / (2.0 * ms(50)));
        f.loudnessDb = best > 0.0 ? 10.0 * std::log10(best) : -200.0;
    }

    // The last 10 ms of the full-length render.
    if (full.frames() > ms(10))
    {
        double tail = 0.0;
        for (int i = full.frames() - ms(10); i < full.frames(); ++i)
            tail = std::max(tail, (double) std::max(std::abs(full.left[(size_t) i]), std::abs(full.right[(size_t) i])));
        f.tailDb = db(tail / std::max(longPeak, 1e-30));
    }
    return f;
}

std::string table(const std::vector<std::string>& names, const std::vector<Figures>& figures)
{
    // Each column joins a title, a number format and a getter, so a new figure needs one more
    // entry and then shows up in the rows and the spread alike.
    struct Column
    {
        const char* title;
        const char* format;
        double (*get)(const Figures&);
    };
    static const Column columns[] {
        { "dec20", "%6.0f", [](const Figures& f) { return f.decay20Ms; } },
        { "dec40", "%6.0f", [](const Figures& f) { return f.decay40Ms; } },
        { "pitch", "%6.1f", [](const Figures& f) { return f.pitchHz; } },
        { "drop", "%5.1f", [](const Figures& f) { return f.dropSt; } },
        { "purity", "%6.2f", [](const Figures& f) { return f.purity; } },
        { "sub", "%5.2f", [](const Figures& f) { return f.subShare; } },
        { "click", "%6.3f", [](const Figures& f) { return f.clickShare; } },
        { "room", "%6.1f", [](const Figures& f) { return f.roomDb; } },
        { "at480", "%6.1f", [](const Figures& f) { return f.at480Db; } },
        { "dc", "%6.1f", [](const Figures& f) { return f.dcDb; } },
        { "lowS", "%6.1f", [](const Figures& f) { return f.lowSideDb; } },
        { "width", "%6.1f", [](const Figures& f) { return f.widthDb; } },
        { "loud", "%6.1f", [](const Figures& f) { return f.loudnessDb; } },
        { "peak", "%6.2f", [](const Figures& f) { return f.peak; } },
    };
    size_t nameWidth = 4;
    for (const std::string& s : names)
        nameWidth = std::max(nameWidth, s.size());
    std::string out;
    char buf[64];
    auto header = [&]
    {
        out += std::string("kit") + std::string(nameWidth - 3, ' ');
        for (const Column& c : columns)
        {
            std::snprintf(buf, sizeof buf, " %6s", c.title);
            out += buf;
        }
        out += "\n";
    };
    header();
    for (size_t k = 0; k < figures.size(); ++k)
    {
        // The number of rows follows the figures, so there must be a name for each of them.
        out += names[k] + std::string(nameWidth - names[k].size(), ' ');
        for (const Column& c : columns)
        {
            std::snprintf(buf, sizeof buf, " ");
            out += buf;
            char cell[32];
            std::snprintf(cell, sizeof cell, c.format, c.get(figures[k]));
            std::snprintf(buf, sizeof buf, "%6s", cell);
            out += buf;
        }
        out += "\n";
    }
    out += "\n";
    header();
    const char* rows[5] { "minimum", "lower quartile", "median", "upper quartile", "maximum" };
    for (int q = 0; q < 5; ++q)
    {
        out += std::string(rows[q]) + std::string(nameWidth - std::string(rows[q]).size(), ' ');
        for (const Column& c : columns)
        {
            std::vector<double> v;
            for (const Figures& f : figures)
                v.push_back(c.get(f));
            std::sort(v.begin(), v.end());
            double value = 0.0;
            if (!v.empty())
            {
                // A quartile may fall between two sorted values: with 54 kits q = 1 lands at
                // 13.25, which is v[13] plus a quarter of the step to v[14].
                const double at = q * 0.25 * (double) (v.size() - 1);
                const size_t lo = (size_t) std::floor(at);
                const size_t hi = std::min(lo + 1, v.size() - 1);
                value = v[lo] + (at - (double) lo) * (v[hi] - v[lo]);
            }
            char cell[32];
            std::snprintf(cell, sizeof cell, c.format, value);
            std::snprintf(buf, sizeof buf, " %6s", cell);
            out += buf;
        }
        out += "\n";
    }
    return out;
}
}
