/*
 * Reduces an aligned 500 ms kick to a Profile and turns two profiles into an attack and a body
 * distance. analyse fills the band-time map and envelope first, then the body pitch, then
 * waveforms and block energies in one pass over the samples, and finally the band balances from
 * windowed spectra. Sums are gathered raw and normalised last, so overall level hardly counts in
 * those parts. compare then weighs the differences by how well the waveforms correlate. Windows
 * and bin tables are built on first use and only read afterwards.
 */
#include "analysis/BodyPitch.h"
#include "analysis/ReferenceMatch.h"
#include "platform/Vector.h"

#include <algorithm>
#include <cmath>

namespace
{
constexpr double pi = 3.14159265358979323846;
constexpr int length = ReferenceMatch::length;

// Band balance: 11 bands split at these frequencies (Hz), over 4096-point spectra.
constexpr int balanceEdges[] = { 45, 65, 90, 130, 200, 350, 700, 1400, 3000, 7000 };
constexpr int balanceLog2 = 12;
constexpr int balanceSize = 1 << balanceLog2;
constexpr int attackFrame = 2048;

// Band-time map: 10 segments (ms) x 22 bands (Hz), over 2048-point spectra every 10 ms.
constexpr int segmentEdgesMs[] = { 20, 40, 65, 95, 130, 175, 235, 310, 400, 500 };
constexpr int bandTimeEdges[] = { 42,  63,   85,   112,  145,  190,  245,  315,  410,  530, 690,
                                  900, 1170, 1520, 1980, 2570, 3340, 4350, 5650, 7350, 9600 };
constexpr int bandTimeLog2 = 11;
constexpr int bandTimeSize = 1 << bandTimeLog2;
constexpr int bandCount = 22;

// The band of FFT bin j of an n-point spectrum at 48 kHz: the first edge e with j·48000 < e·n, or the
// number of edges when there is none.
template <size_t edgeCount>
int bandOf(int j, int n, const int (&edges)[edgeCount])
{
    // The edges must ascend, since the first one above the bin wins. Bin 4 of 4096 points lies at
    // 46.875 Hz, which is not below 45 but is below 65, so it falls in band 1.
    for (size_t b = 0; b < edgeCount; ++b)
        if ((long) j * 48000 < (long) edges[b] * n)
            return (int) b;
    return (int) edgeCount;
}

// Periodic Hann windows in double: 2048 points for the attack frame, 4096 for the body frames.
struct BalanceWindows
{
    double attack[attackFrame];
    double body[balanceSize];
    int band[balanceSize / 2];

    BalanceWindows()
    {
        Vector::hann(attack, attackFrame, Vector::Hann::periodic);
        Vector::hann(body, balanceSize, Vector::Hann::periodic);
        for (int j = 0; j < balanceSize / 2; ++j)
            band[j] = bandOf(j, balanceSize, balanceEdges);
    }
};

struct BandTimeTables
{
    float window[bandTimeSize];
    int band[bandTimeSize / 2];

    BandTimeTables()
    {
        Vector::hann(window, bandTimeSize, Vector::Hann::periodic);
        for (int j = 0; j < bandTimeSize / 2; ++j)
            band[j] = bandOf(j, bandTimeSize, bandTimeEdges);
    }
};

// The local static is built once even when several threads arrive together, and it is const from
// then on.
const BalanceWindows& balanceWindows()
{
    static const BalanceWindows tables;
    return tables;
}

const BandTimeTables& bandTimeTables()
{
    static const BandTimeTables tables;
    return tables;
}

// Each value becomes √(value / (1e-30 + sum of all values)).
template <size_t n>
void shares(std::array<double, n>& values)
{
    double sum = 0.0;
    for (double v : values)
        sum += v;
    // The squares of the results add up to 1, and the tiny constant keeps an all-zero array at
    // zero instead of dividing by zero.
    for (double& v : values)
        v = std::sqrt(v / (1e-30 + sum));
}

// √(0.5 · Σ (a[i] - b[i])²) over i = first ... last, in double.
template <typename T, size_t n>
double rms(const std::array<T, n>& a, const std::array<T, n>& b, size_t first, size_t last)
{
    double sum = 0.0;
    for (size_t i = first; i <= last; ++i)
    {
        const double d = (double) a[i] - (double) b[i];
        sum += d * d;
    }
    // For two arrays of unit length the full range gives 0 when they are equal and 1 when they
    // share nothing: all energy in band 0 against all in band 5 is √(0.5 · (1 + 1)) = 1.
    return std::sqrt(0.5 * sum);
}

template <size_t n>
double correlate(const std::array<float, n>& a, const std::array<float, n>& b, int maxLag)
{
    const double ea = Vector::sumOfSquares(a.data(), (int) n);
    const double eb = Vector::sumOfSquares(b.data(), (int) n);
    if (ea * eb < 1e-12)
        return 0.0;
    // Keeps at least one overlapping pair at the largest lag.
    maxLag = std::min(maxLag, (int) n - 1);
    double best = 0.0;
    for (int lag = -maxLag; lag <= maxLag; ++lag)
    {
        const int terms = (int) n - std::abs(lag);
        // A positive lag skips the start of a, a negative one the start of b. With 720 samples and
        // lag 72, a[72 ... 719] meets b[0 ... 647], which is 648 terms.
        const float dot = Vector::dot(a.data() + std::max(lag, 0), b.data() + std::max(-lag, 0), terms);
        best = std::max(best, (double) std::abs(dot));
    }
    // The divisor is the energy of the whole arrays, not of the overlap, so a large shift cannot
    // score high on a few samples. The clamp only catches rounding above 1.
    return std::clamp(best / std::sqrt(ea * eb), 0.0, 1.0);
}

// Both channels of a frame are transformed at once, the left as the real part and the right as the
// imaginary part. With Z that transform, |X_left[j]|² + |X_right[j]|² = (|Z[j]|² + |Z[n-j]|²) / 2: the
// stereo power of bin j (0 < j < n).
inline float stereoPower(const float* real, const float* imag, int j, int n)
{
    const int mirror = n - j;
    return 0.5f
           * ((real[j] * real[j] + imag[j] * imag[j]) + (real[mirror] * real[mirror] + imag[mirror] * imag[mirror]));
}

// The same in double.
inline double stereoPowerDouble(const float* real, const float* imag, int j, int n)
{
    const double a = real[j], b = imag[j], c = real[n - j], d = imag[n - j];
    return 0.5 * ((a * a + b * b) + (c * c + d * d));
}

double clamp01(double x) { return std::clamp(x, 0.0, 1.0); }
}

// Spectral power is added into bandTime, so the profile must arrive with that array at zero, as a
// new Profile does. The buffer size is not checked here; analyse does that before calling. Without
// fft the envelope is still filled and bandTime stays zero.
void ReferenceMatch::envelope(Profile& profile, const juce::AudioBuffer<float>& buffer, const Fft* fft)
{
    const BandTimeTables& tables = bandTimeTables();
    float block[2 * bandTimeSize];
    float* real = block;
    float* imag = block + bandTimeSize;
    std::array<double, 50> energy {};
    const float* left = buffer.getReadPointer(0);
    const float* right = buffer.getReadPointer(1);

    for (int k = 0; k < 50; ++k)
    {
        const int offset = 480 * k;
        // Counts the edges already reached by the block's start. Block 4 starts at 1920 samples,
        // or 40 ms, and goes to segment 2; the last block starts at 490 ms, so the 500 ms edge is
        // never reached and the index stays at most 9.
        int segment = 0;
        for (int edge : segmentEdgesMs)
            if (offset >= edge * 48)
                ++segment;
        float* cells = profile.bandTime.data() + segment * bandCount;

        energy[(size_t) k] =
            (double) Vector::sumOfSquares(left + offset, 480) + (double) Vector::sumOfSquares(right + offset, 480);
        if (fft == nullptr)
            continue;
        // A 2048-point frame centred on the block's centre, zero outside the 500 ms; both channels in one
        // transform (see stereoPower).
        std::fill(block, block + 2 * bandTimeSize, 0.0f);
        // 784 is half the frame minus half the block, 1024 - 240. Block 0 therefore fills the
        // frame from index 784 on, and block 49 starts at 22736 and fills only the first 1264
        // places.
        const int start = offset - 784;
        const int first = std::max(0, -start);
        const int last = std::min(bandTimeSize, length - start);
        for (int m = first; m < last; ++m)
        {
            real[m] = left[start + m] * tables.window[m];
            imag[m] = right[start + m] * tables.window[m];
        }
        if (!fft->forward(block, bandTimeLog2))
            continue;
        // Bin 0 is left out because its mirror, bin n, would lie beyond the real half of the
        // block.
        for (int j = 1; j < bandTimeSize / 2; ++j)
            cells[tables.band[j]] += stereoPower(real, imag, j, bandTimeSize);
    }

    double sum = 0.0;
    for (size_t k = 0; k < energy.size(); ++k)
    {
        profile.envelope[k] = (float) std::sqrt(energy[k]);
        sum += (double) profile.envelope[k] * (double) profile.envelope[k];
    }
    const double envelopeScale = 1.0 / std::sqrt(1e-20 + sum);
    for (float& v : profile.envelope)
        v = (float) (v * envelopeScale);

    sum = 0.0;
    for (float& v : profile.bandTime)
    {
        // The power law narrows the range so that quiet bands still count: a power ratio of 1000
        // shrinks to about 10.5.
        v = std::pow(v, 0.34f);
        sum += (double) v * (double) v;
    }
    const double bandScale = 1.0 / std::sqrt(1e-20 + sum);
    for (float& v : profile.bandTime)
        v = (float) (v * bandScale);
}

ReferenceMatch::Profile ReferenceMatch::analyse(const juce::AudioBuffer<float>& buffer, const Fft* fft)
{
    Profile profile;
    if (buffer.getNumChannels() < 2 || buffer.getNumSamples() < length)
        return profile;

    envelope(profile, buffer, fft);

    BodyPitch body {};
    body.analyse(buffer, 0);
    profile.pitch = body.pitch;
    profile.confidence = body.confidence;

    const float* left = buffer.getReadPointer(0);
    const float* right = buffer.getReadPointer(1);
    std::array<double, 1800> bodySums {};
    for (int i = 0; i < length; ++i)
    {
        const double l = left[i], r = right[i];
        profile.energyShares[(size_t) (i / 960)] += l * l + r * r;
        if (i < 720)
            profile.attackWave[(size_t) i] = (float) ((l + r) * 0.5);
        // Twelve samples share each slot, and 24 = 2 · 12 both averages them and halves L + R. The
        // 21600 samples from 50 ms on fill exactly 1800 slots.
        if (i >= 2400)
            bodySums[(size_t) ((i - 2400) / 12)] += (l + r) / 24.0;
        float& bin = profile.peakEnvelope[(size_t) (i * 256 / length)];
        bin = std::max(bin, std::max(std::abs(left[i]), std::abs(right[i])));
    }
    for (size_t k = 0; k < bodySums.size(); ++k)
        profile.bodyWave[k] = (float) bodySums[k];

    if (fft != nullptr)
    {
        const BalanceWindows& windows = balanceWindows();
        float block[2 * balanceSize];
        float* real = block;
        float* imag = block + balanceSize;
        // The first frame covers only samples 0 ... 2047, so nothing later enters the attack
        // bands. Body frames start at 2048 and overlap by half; the last starts at 22528 and has
        // 1472 samples left.
        for (int a = 0; a < length; a += 2048)
        {
            const int frame = a == 0 ? attackFrame : balanceSize;
            const double* window = a == 0 ? windows.attack : windows.body;
            auto& bands = a == 0 ? profile.attackBands : profile.bodyBands;
            // The transform works in place, so the block holds the previous spectrum. Clearing it
            // also pads short frames with zeros to 4096 points, which lets attack and body share
            // one bin table.
            std::fill(block, block + 2 * balanceSize, 0.0f);
            const int count = std::min(frame, length - a);
            for (int k = 0; k < count; ++k)
            {
                real[k] = (float) (window[k] * left[a + k]);
                imag[k] = (float) (window[k] * right[a + k]);
            }
            if (!fft->forward(block, balanceLog2))
                continue;
            for (int j = 1; j < balanceSize / 2; ++j)
                bands[(size_t) windows.band[j]] += stereoPowerDouble(real, imag, j, balanceSize);
        }
    }

    shares(profile.energyShares);
    shares(profile.attackBands);
    shares(profile.bodyBands);
    return profile;
}

double ReferenceMatch::similarity(const std::array<float, 720>& a, const std::array<float, 720>& b, int maxLag)
{
    return correlate(a, b, maxLag);
}

double ReferenceMatch::similarity(const std::array<float, 1800>& a, const std::array<float, 1800>& b, int maxLag)
{
    return correlate(a, b, maxLag);
}

ReferenceMatch::Candidate ReferenceMatch::compare(int kit, const Profile& r, const Profile& c, double sound)
{
    double pitchTerm;
    // Half an octave or more counts as the full 1; 55 Hz against 50 Hz gives about 0.28. When just
    // one side has a pitch the term is 0.5, and when neither has one it is 0.
    if (r.pitch > 0.0 && c.pitch > 0.0)
        pitchTerm = std::min(1.0, 2.0 * std::abs(std::log2(r.pitch / c.pitch)));
    else
        pitchTerm = r.pitch == c.pitch ? 0.0 : 0.5;

    // The lags allow 1.5 ms of shift at 48 kHz for the attack and 8 ms at 4 kHz for the body.
    const double sA = similarity(r.attackWave, c.attackWave, 72);
    const double sB = similarity(r.bodyWave, c.bodyWave, 32);

    // A strong waveform match shrinks the spectral difference: at sA = 1 only 12% of it is left
    // and the added term is 0, while at sA = 0 it counts in full plus 0.18. Shares 0 and 1 are the
    // first 40 ms.
    double attackBase =
        (1.0 - 0.88 * sA * sA)
            * (0.72 * rms(r.attackBands, c.attackBands, 0, 10) + 0.28 * rms(r.energyShares, c.energyShares, 0, 1))
        + 0.18 * (1.0 - sA);
    // Envelope blocks 0 ... 3 and map cells 0 ... 43, two segments of 22 bands, cover the same 40
    // ms. The body ranges below start right after them, so no block or cell counts in both scores.
    const double attackDetail = 0.3 * rms(r.envelope, c.envelope, 0, 3) + 0.7 * rms(r.bandTime, c.bandTime, 0, 43);
    // The detail gets no weight from sA = 0.85 up, 0.275 at 0.6 and its full 0.55 from 0.35 down,
    // so the base always keeps at least 45%.
    const double attackWeight = 0.55 * clamp01(2.0 * (0.85 - sA));

    double bodyBase = 0.1 * pitchTerm + 0.55 * rms(r.bodyBands, c.bodyBands, 0, 10)
                      + 0.35 * rms(r.energyShares, c.energyShares, 2, 24);
    // The similarity discount comes after the sum, so it also reduces the pitch term.
    bodyBase = (1.0 - 0.88 * sB * sB) * bodyBase + 0.18 * (1.0 - sB);
    const double bodyDetail = 0.7 * rms(r.bandTime, c.bandTime, 44, 219) + 0.3 * rms(r.envelope, c.envelope, 4, 49);
    const double bodyWeight = 0.55 * clamp01(2.0 * (0.85 - sB));

    Candidate result;
    result.kit = kit;
    result.sound = sound;
    result.attack = attackBase + (attackDetail - attackBase) * attackWeight;
    result.body = bodyBase + (bodyDetail - bodyBase) * bodyWeight;
    return result;
}
