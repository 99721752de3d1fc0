// The numerical parts of the spectral fit: the MDCT kernel, the tone frames of a residual and the bass
// description with its phase error.
#include "core/PhaseModelRecord.h"
#include "fit/SpectralFit.h"
#include "platform/Vector.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <numeric>

// The table takes about 74 kB (96 × 192 floats), so it lives on the heap. The local static has the
// first call build it under the language's initialisation guard, and later calls return the same
// object.
const SpectralFit::Table& SpectralFit::kernel()
{
    static const std::unique_ptr<Table> table = []
    {
        auto t = std::make_unique<Table>();
        for (int k = 0; k < bins; ++k)
            for (int n = 0; n < frameLength; ++n)
                t->row[k][n] = (float) (std::sin(M_PI * (n + 0.5) / 192.0) * (1.0 / 48.0)
                                        * std::cos((M_PI / 96.0) * (n + 0.5 + 48.0) * (k + 0.5)));
        return t;
    }();
    return *table;
}

void SpectralFit::build(PhaseModel& model, const juce::AudioBuffer<float>& target,
                        const juce::AudioBuffer<float>& render, bool final)
{
    const Table& table = kernel();
    // Tones are appended, so a model that held frames already could end up with more than a frame may hold:
    // the fit builds only fresh models.
    jassert(model.spectrum.empty());
    model.spectrum.clear();

    const int length = model.modelEnd;
    const float g = model.inputGain;
    const int frames = (int) PhaseModelRecord::hopsFor(length);
    model.spectrum.resize((size_t) frames);

    const float* tl = target.getReadPointer(0);
    const float* tr = target.getReadPointer(1);
    const float* rl = render.getReadPointer(0);
    const float* rr = render.getReadPointer(1);
    float x[2][frameLength];
    float left[bins], right[bins];
    double power[bins];
    int order[bins];

    for (int b = 0; b < frames; ++b)
    {
        // Frame 0 starts at −96 and neighbours overlap by half, so each sample inside the model is
        // covered by two frames. Positions outside the model are taken as zero instead of being
        // read from the buffers.
        const int first = hop * (b - 1);
        for (int n = 0; n < frameLength; ++n)
        {
            const int t = first + n;
            const bool inside = t >= 0 && t < length;
            x[0][n] = inside ? tl[t] - g * rl[t] : 0.0f;
            x[1][n] = inside ? tr[t] - g * rr[t] : 0.0f;
        }
        double peak = 0.0;
        for (int k = 0; k < bins; ++k)
        {
            left[k] = Vector::dot(x[0], table.row[k], frameLength);
            right[k] = Vector::dot(x[1], table.row[k], frameLength);
            // Adding the powers of both channels makes them share one choice of bins, so a tone
            // present on one side alone can still be kept.
            power[k] = (double) left[k] * left[k] + (double) right[k] * right[k];
            peak = std::max(peak, power[k]);
        }

        // Frames 0 to 30 may keep 88 bins, later ones 72. In the final call v counts the bins
        // within 70 dB of the frame's strongest: 70 of them in frame 40 give max(72, 78) = 78,
        // while 90 give 98, which is cut to 92.
        int keep = b <= 30 ? 88 : 72;
        if (final)
        {
            int v = 0;
            for (int k = 0; k < bins; ++k)
                v += power[k] > 1e-7 * peak;
            keep = std::min(maxTones, std::max(keep, v + 8));
        }
        std::iota(order, order + bins, 0);
        // The first sort brings the strongest bins to the front, with ties going to the lower bin;
        // the second puts just the kept ones back into ascending bin order.
        std::stable_sort(order, order + bins, [&](int a, int c) { return power[a] > power[c]; });
        std::sort(order, order + keep);

        // A kept bin must also rise above this floor. A peak of 1e-4 puts it at 1e-14, or at 1e-16
        // in the final call. The absolute limit leaves silent frames without tones, yet their
        // entries stay, because a frame's index is its position in time.
        const double floor = std::max(peak * (final ? 1e-12 : 1e-10), 1e-16);
        std::vector<SpectralPhase::Tone>& tones = model.spectrum[(size_t) b];
        for (int i = 0; i < keep; ++i)
        {
            const int k = order[i];
            if (power[k] > floor)
                tones.push_back({ k, left[k], right[k] });
        }
    }
}

namespace
{
// A static inside a template belongs to its instantiation, so float and double callers each build
// a table, with the same values.
template <class Sample>
const std::vector<double>& bassWindow()
{
    static const std::vector<double> window = []
    {
        std::vector<double> w(24000);
        Vector::hann(w.data(), 24000, Vector::Hann::symmetric);
        return w;
    }();
    return window;
}

template <class Sample>
SpectralFit::Bass bassOf(const juce::AudioBuffer<Sample>& buffer)
{
    const std::vector<double>& w = bassWindow<Sample>();
    SpectralFit::Bass out;
    const int n = std::min(24000, buffer.getNumSamples());
    const int channels = std::min(2, buffer.getNumChannels());
    const Sample* x[2] { channels > 0 ? buffer.getReadPointer(0) : nullptr,
                         channels > 1 ? buffer.getReadPointer(1) : nullptr };
    // Two frequencies of both channels per pass: four independent recursions, each with the arithmetic of
    // its own; samples past the buffer's end (or of a missing channel) count as silence.
    for (int k = 15; k <= 60; k += 2)
    {
        double omega[2], twice[2];
        for (int j = 0; j < 2; ++j)
        {
            omega[j] = 2.0 * M_PI * (k + j) / 24000.0;
            twice[j] = 2.0 * std::cos(omega[j]);
        }
        double s1[2][2] {}, s2[2][2] {};
        // All 24000 steps run even for a shorter input. Each omega is a whole multiple of
        // 2π/24000, so after exactly that many steps the closing formula yields the transform
        // value with its phase counted from sample 0; stopping early would rotate that phase.
        for (int i = 0; i < 24000; ++i)
        {
            const double in[2] { i < n && x[0] != nullptr ? (double) x[0][i] : 0.0,
                                 i < n && x[1] != nullptr ? (double) x[1][i] : 0.0 };
            for (int j = 0; j < 2; ++j)
                for (int ch = 0; ch < 2; ++ch)
                {
                    const double s = w[(size_t) i] * in[ch] + twice[j] * s1[j][ch] - s2[j][ch];
                    s2[j][ch] = s1[j][ch];
                    s1[j][ch] = s;
                }
        }
        // Slots ascend in frequency with left before right: bin 15 fills 0 and 1, bin 60 fills 90
        // and 91.
        for (int j = 0; j < 2; ++j)
            for (int ch = 0; ch < 2; ++ch)
                out.values[(size_t) (2 * (k + j - 15) + ch)] = { std::cos(omega[j]) * s1[j][ch] - s2[j][ch],
                                                                 std::sin(omega[j]) * s1[j][ch] };
    }
    return out;
}
}

SpectralFit::Bass SpectralFit::Bass::bands(const juce::AudioBuffer<float>& buffer) { return bassOf(buffer); }

SpectralFit::Bass SpectralFit::Bass::bands(const juce::AudioBuffer<double>& buffer) { return bassOf(buffer); }

// Weights come from this description alone, so swapping the two sides changes the result, while
// scaling the render by a positive gain does not. Differences of 0.5 and 0 rad with weights 3 and
// 1 give 1.5 / 4 = 0.375. The tiny constant makes an all-zero description return 0.
double SpectralFit::Bass::error(const Bass& render) const
{
    double sum = 0.0, weight = 0.0;
    for (int i = 0; i < count; ++i)
    {
        const std::complex<double> r = values[(size_t) i];
        const double w = std::norm(r);
        sum += std::abs(std::arg(r * std::conj(render.values[(size_t) i]))) * w;
        weight += w;
    }
    return sum / (1e-20 + weight);
}

double SpectralFit::Bass::precise(const juce::AudioBuffer<float>& render, int rate) const
{
    // The output rate is the input rate times L / M: 44100 · 160 / 147 and 96000 · 1 / 2 both give
    // 48000.
    const int L = rate == 44100 ? 160 : 1;
    const int M = rate == 44100 ? 147 : 2;
    const int P = std::max(L, M);

    // One half of a symmetric Kaiser-windowed sinc, with P points per zero crossing and ten
    // crossings. The inner loop sums the Bessel series I0(y), and the divisor is I0(5), the
    // window's value at its centre.
    std::vector<double> h((size_t) (10 * P + 1));
    h[0] = 1.0;
    for (int j = 1; j <= 10 * P; ++j)
    {
        const double x = (double) j / P;
        double i0 = 0.0, term = 1.0;
        const double y = 5.0 * std::sqrt(std::max(0.0, 1.0 - 0.01 * x * x));
        const double q = y * y / 4.0;
        for (int m = 0; m <= 16; ++m)
        {
            if (m > 0)
                term *= q / ((double) m * m);
            i0 += term;
        }
        h[(size_t) j] = std::sin(M_PI * x) / (M_PI * x) * i0 / 27.23987182360445;
    }

    juce::AudioBuffer<double> block(2, 24000);
    block.clear();
    const int inputs = render.getNumSamples();
    for (int ch = 0; ch < 2 && ch < render.getNumChannels(); ++ch)
    {
        const float* x = render.getReadPointer(ch);
        double* y = block.getWritePointer(ch);
        for (int i = 0; i < 24000; ++i)
        {
            // Input j sits at L·j and output i at M·i on a common fine grid, so their distance
            // indexes h directly. At 44100 Hz output 160 falls exactly on input 147, both at
            // 23520.
            const int64_t centre = (int64_t) M * i;
            const int64_t lowest = centre - 10 * P;
            // Both branches round lowest / L up, as integer division truncates towards zero. This
            // keeps the distance within 10·P, the last entry of h.
            const int64_t from = std::max<int64_t>(0, lowest >= 0 ? (lowest + L - 1) / L : -((-lowest) / L));
            const int64_t to = std::min<int64_t>((centre + 10 * P) / L, inputs - 1);
            double sum = 0.0;
            for (int64_t j = from; j <= to; ++j)
                sum += h[(size_t) std::llabs(centre - (int64_t) L * j)] * x[j];
            y[i] = sum;
        }
    }

    double peak = 0.0;
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < 24000; ++i)
            peak = std::max(peak, std::abs(block.getSample(ch, i)));
    // The threshold is relative to the peak, so the resampler's gain, about 2 for 96 kHz input,
    // does not move the onset. A silent block finds no onset and stays unshifted.
    const double threshold = 0.02 * peak;
    int shift = 0;
    for (int i = 0; i < 24000; ++i)
        if (std::max(std::abs(block.getSample(0, i)), std::abs(block.getSample(1, i))) > threshold)
        {
            shift = i;
            break;
        }
    // Both channels move by the same amount, which preserves the phase between them. Without the
    // move, a delay of 1 ms alone would turn the phase at 120 Hz by about 0.75 rad.
    if (shift > 0)
        for (int ch = 0; ch < 2; ++ch)
        {
            double* y = block.getWritePointer(ch);
            std::copy(y + shift, y + 24000, y);
            std::fill(y + 24000 - shift, y + 24000, 0.0);
        }
    return error(bands(block));
}
