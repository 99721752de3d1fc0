/*
 * Works out which detail nodes to raise to bring a render nearer its reference, from derivatives
 * instead of trial renders. measure fills three per-sample slopes: the envelope and spectrogram
 * terms share distanceSlope, while the correlation and band terms each have their own. project
 * multiplies those slopes by each node's part of the band stems and leaves three unit-length node
 * vectors, so it has to follow measure for the same render. A positive slope means that increasing
 * the sample improves the measure, for distances as well as for the correlation.
 */
#include "fit/FitGradient.h"
#include "platform/Blas.h"

#include <algorithm>
#include <cmath>

FitGradient::FitGradient()
    : weighted((size_t) BandBalance::rows * BandBalance::columns),
      product((size_t) BandBalance::rows * BandBalance::window)
{
    distanceSlope.clear();
    correlationSlope.clear();
    bandSlope.clear();
}

void FitGradient::measure(const juce::AudioBuffer<float>& render, const juce::AudioBuffer<float>& reference,
                          MatchDistance::Analyser& analyser, const MatchDistance& renderPrint,
                          const MatchDistance& referencePrint, BandBalance& balance, const BandBalance::Map& targetMap)
{
    // The spectrogram and correlation terms add to their slopes, so the previous render's values
    // must go first. Clearing also leaves zeros where a term returns early.
    for (juce::AudioBuffer<float>* b : { &distanceSlope, &correlationSlope, &bandSlope })
        if (!b->hasBeenCleared())
            b->clear();
    // Goes before the spectrograms, because this term assigns distanceSlope and would wipe out
    // what they add.
    envelopeTerm(render, renderPrint, referencePrint);
    for (int s = 0; s < MatchDistance::spectrumCount; ++s)
        spectrogramTerm(s, render, analyser, renderPrint, referencePrint);
    correlationTerm(render, reference);
    bandTerm(render, balance, targetMap);
}

// The envelope's share (0.3) of the distance: the envelope is the unit-length vector of the 10 ms blocks'
// root energies, so a sample moves its block's value by x / e.
void FitGradient::envelopeTerm(const juce::AudioBuffer<float>& x, const MatchDistance& u, const MatchDistance& rho)
{
    if (u.envelope.size() != (size_t) MatchDistance::envelopeSize
        || rho.envelope.size() != (size_t) MatchDistance::envelopeSize)
        return;
    double A = 0.0, D = 0.0, E = 0.0;
    for (int b = 0; b < MatchDistance::envelopeSize; ++b)
    {
        const double e = u.envelope[(size_t) b], r = rho.envelope[(size_t) b];
        A += e * r;
        D += (e - r) * (e - r);
    }
    for (int c = 0; c < 2; ++c)
    {
        const float* v = x.getReadPointer(c);
        for (int i = 0; i < length; ++i)
            E += (double) v[i] * v[i];
    }
    // For unit vectors with cosine A, D is 2 - 2A. The slope is that of sqrt(1 - A), which is
    // sqrt(D / 2), and its derivative brings in 1 / sqrt(2D). E restores the scale that
    // normalising the envelope removed; the small constants keep a perfect match and silence
    // finite.
    const double s = 0.3 / (std::sqrt(2.0 * D + 1e-15) * (E + 1e-20));
    double w[MatchDistance::envelopeSize];
    for (int b = 0; b < MatchDistance::envelopeSize; ++b)
    {
        const double e = u.envelope[(size_t) b], r = rho.envelope[(size_t) b];
        // Subtracting A × e leaves the part that turns the envelope towards the reference, since a
        // change of loudness alone does not move a unit vector. The floor covers silent blocks.
        w[b] = (r - A * e) * s / std::max(e, 1e-8);
    }
    for (int c = 0; c < 2; ++c)
    {
        const float* v = x.getReadPointer(c);
        float* out = distanceSlope.getWritePointer(c);
        for (int i = 0; i < length; ++i)
            out[i] = (float) (v[i] * w[i / MatchDistance::blockLength]);
    }
}

// One spectrogram's share (0.7 / 3): each frame's bins weighted by the derivative of the distance with
// respect to the bin's value (the fourth root of its power), taken back to the samples through the
// transform and the window.
void FitGradient::spectrogramTerm(int s, const juce::AudioBuffer<float>& x, MatchDistance::Analyser& analyser,
                                  const MatchDistance& u, const MatchDistance& rho)
{
    const std::vector<float>& U = u.spectra[(size_t) s];
    const std::vector<float>& R = rho.spectra[(size_t) s];
    const int size = MatchDistance::windowLength(s);
    const int half = size / 2;
    const int log2 = 9 + 2 * s;
    const int rowLength = MatchDistance::bins(s);
    const int frames = MatchDistance::frames(s);
    if (analyser.setup == nullptr || U.size() != (size_t) MatchDistance::spectrumSize(s) || R.size() != U.size()
        || analyser.setup->maxLog2() < log2)
        return;
    const float* window = analyser.windows[(size_t) s].data();

    // Q is the total power of the normalised bins; dividing it by the raw power P below recovers
    // the scale that normalising removed.
    double B = 0.0, D = 0.0, Q = 0.0;
    for (size_t k = 0; k < U.size(); ++k)
    {
        const double a = U[k], b = R[k];
        B += a * b;
        D += (a - b) * (a - b);
        Q += a * a * a * a;
    }

    // The raw power of the frames: the sum of the squared magnitudes of bins 0 ... size / 2.
    double P = 0.0;
    for (int f = 0; f < frames; ++f)
    {
        // Frames are centred on multiples of the hop, so frame 0 of a 512-sample window starts at
        // -256. first is then 256, which keeps the reads inside the render.
        const int offset = f * MatchDistance::hop(s) - half;
        const int first = std::max(0, -offset), last = std::min(size, length - offset);
        for (int c = 0; c < 2; ++c)
        {
            const float* v = x.getReadPointer(c);
            double sq = 0.0, sum = 0.0, alternating = 0.0;
            for (int k = first; k < last; ++k)
            {
                const double y = (double) window[k] * v[offset + k];
                sq += y * y;
                sum += y;
                alternating += (k & 1) != 0 ? -y : y;
            }
            // Parseval's theorem gives the half-spectrum sum without a transform. Bins 0 and size
            // / 2 have no mirror, so their powers, the squares of sum and alternating, are added
            // before halving. A single 1 in a 512-sample frame gives 0.5 × (512 + 1 + 1) = 257,
            // one for each bin.
            P += 0.5 * (size * sq + sum * sum + alternating * alternating);
        }
    }
    const double o = (0.7 / 3.0) * 0.5 * Q / (std::sqrt(2.0 * D + 1e-15) * (P + 1e-24));

    float* weights = analyser.scratch.data();
    float* real = analyser.work.data();
    float* imag = real + size;
    for (int f = 0; f < frames; ++f)
    {
        const float* u0 = U.data() + (size_t) f * (size_t) rowLength;
        const float* r0 = R.data() + (size_t) f * (size_t) rowLength;
        for (int j = 0; j < rowLength; ++j)
        {
            const double a = u0[j];
            // The slope of a fourth root falls with the cube of its value, hence the division by
            // a³; the floor limits the weight of nearly empty bins.
            weights[j] = (float) ((r0[j] - B * a) * o / std::max(a * a * a, 1e-12));
        }
        const int offset = f * MatchDistance::hop(s) - half;
        const int first = std::max(0, -offset), last = std::min(size, length - offset);
        if (first >= last)
            continue;
        for (int c = 0; c < 2; ++c)
        {
            const float* v = x.getReadPointer(c);
            // Both halves are cleared because the previous inverse left its output here and the
            // frame may fill only part of the window.
            std::fill(real, real + 2 * size, 0.0f);
            for (int k = first; k < last; ++k)
                real[k] = window[k] * v[offset + k];
            analyser.setup->forward(real, log2);
            for (int j = 0; j <= half; ++j)
            {
                real[j] *= weights[j];
                imag[j] *= weights[j];
            }
            // The distance does not count the mirrored bins above size / 2, so they must not
            // contribute on the way back.
            std::fill(real + half + 1, real + size, 0.0f);
            std::fill(imag + half + 1, imag + size, 0.0f);
            analyser.setup->inverse(real, log2);
            float* out = distanceSlope.getWritePointer(c);
            // Overlapping frames add up, and the window is applied again because each sample was
            // multiplied by it on the way in.
            for (int k = first; k < last; ++k)
                out[offset + k] += real[k] * window[k];
        }
    }
}

void FitGradient::correlationTerm(const juce::AudioBuffer<float>& x, const juce::AudioBuffer<float>& rho)
{
    const struct
    {
        int n;
        double weight;
    } windows[] { { 2880, 0.35 }, { length, 0.65 } };
    for (const auto& w : windows)
    {
        double X = 1e-20, R = 1e-20, C = 0.0;
        for (int c = 0; c < 2; ++c)
        {
            const float* a = x.getReadPointer(c);
            const float* b = rho.getReadPointer(c);
            for (int i = 0; i < w.n; ++i)
            {
                X += (double) a[i] * a[i];
                R += (double) b[i] * b[i];
                C += (double) a[i] * b[i];
            }
        }
        const double scale = w.weight / std::sqrt(X * R);
        for (int c = 0; c < 2; ++c)
        {
            const float* a = x.getReadPointer(c);
            const float* b = rho.getReadPointer(c);
            float* out = correlationSlope.getWritePointer(c);
            // The first 2880 samples collect the shares of both windows, the rest just the 0.65
            // one. Subtracting a × C / X takes out the part that would only change the loudness.
            for (int i = 0; i < w.n; ++i)
                out[i] += (float) ((b[i] - a[i] * C / X) * scale);
        }
    }
}

// The band-balance map is the unit-length vector of the root band energies of each 25 ms slot: every bin
// of the slot's spectrum is weighted by the derivative for its band, then taken back to the samples through
// the transpose of the windowed DFT.
void FitGradient::bandTerm(const juce::AudioBuffer<float>& x, BandBalance& balance, const BandBalance::Map& t)
{
    const BandBalance::Map m = balance.extract(x);
    double S = 0.0;
    for (int i = 0; i < BandBalance::values; ++i)
        S += t[(size_t) i] * m[(size_t) i];
    const float* spectra = balance.spectra();
    for (int row = 0; row < BandBalance::rows; ++row)
    {
        // Rows hold the left channel's slots, then the right's: with 20 slots, row 23 is slot 3 on
        // the right. Both channels share one map entry.
        const int slot = row % BandBalance::slots;
        const float* in = spectra + (size_t) row * BandBalance::columns;
        float* out = weighted.data() + (size_t) row * BandBalance::columns;
        for (int j = 0; j < BandBalance::bins; ++j)
        {
            const int i = slot * BandBalance::bands + BandBalance::band(j);
            // This is the slope of the cosine S without the map's squared length, a positive
            // divisor common to all bins. It can stay out because project scales the node vector
            // to unit length.
            const float w = (float) (t[(size_t) i] / std::max(m[(size_t) i], 1e-7) - S);
            out[2 * j] = in[2 * j] * w;
            out[2 * j + 1] = in[2 * j + 1] * w;
        }
    }
    Blas::sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, BandBalance::rows, BandBalance::window, BandBalance::columns,
                1.0f, weighted.data(), BandBalance::columns, balance.matrix(), BandBalance::columns, 0.0f,
                product.data(), BandBalance::window);
    // The slots lie end to end without overlap, so a channel's 20 rows of 1200 are already its
    // 24000 samples in order.
    for (int c = 0; c < 2; ++c)
        std::copy(product.data() + (size_t) c * BandBalance::slots * BandBalance::window,
                  product.data() + (size_t) (c + 1) * BandBalance::slots * BandBalance::window,
                  bandSlope.getWritePointer(c));
}

void FitGradient::project(const juce::AudioBuffer<float>& bands, int start, const FitDetail::Values& values)
{
    distanceNodes.fill(0.0);
    correlationNodes.fill(0.0);
    bandNodes.fill(0.0);
    nodeEnergy.fill(0.0);
    constexpr int N = FitDetail::nodeCount;

    double gains[3][N];
    // A node at -100 dB or below is mute: its gain is 0, so its sensitivity comes out as 0
    // whatever the slopes are.
    for (int b = 0; b < 3; ++b)
        for (int k = 0; k < N; ++k)
            gains[b][k] = values.nodes[b][k] <= -100.0f ? 0.0 : std::pow(10.0, 0.05 * values.nodes[b][k]);

    int a = 1;
    for (int i = std::max(start, 0); i < length && bands.getNumChannels() >= 6 && i < bands.getNumSamples(); ++i)
    {
        // The stems keep the render's own timing while the slopes begin at its onset: with start
        // at 100, stem sample 100 meets slope sample 0.
        const int d = i - start;
        // A node at 10 ms closes its segment at sample 480, where t is 1; sample 481 opens the
        // next one.
        while (a < N - 1 && FitDetail::ms[a] * 48 < i)
            ++a;
        const double t =
            ((double) i / 48.0 - FitDetail::ms[a - 1]) / (double) (FitDetail::ms[a] - FitDetail::ms[a - 1]);
        const double h = t * t * (3.0 - 2.0 * t);
        for (int b = 0; b < 3; ++b)
            for (int c = 0; c < 2; ++c)
            {
                const double stem = bands.getSample(2 * b + c, i);
                // A dB change scales a node's gain in proportion, so the derivative is the node's
                // own part of the output, with the constant ln(10) / 20 dropped.
                const double lower = stem * gains[b][a - 1] * (1.0 - h);
                const double upper = stem * gains[b][a] * h;
                const double ds = distanceSlope.getSample(c, d);
                const double cs = correlationSlope.getSample(c, d);
                const double bs = bandSlope.getSample(c, d);
                const int k0 = b * N + a - 1, k1 = b * N + a;
                distanceNodes[(size_t) k0] += lower * ds;
                correlationNodes[(size_t) k0] += lower * cs;
                bandNodes[(size_t) k0] += lower * bs;
                nodeEnergy[(size_t) k0] += lower * lower;
                distanceNodes[(size_t) k1] += upper * ds;
                correlationNodes[(size_t) k1] += upper * cs;
                bandNodes[(size_t) k1] += upper * bs;
                nodeEnergy[(size_t) k1] += upper * upper;
            }
    }

    // The floor of 0.8% of the largest energy keeps nearly silent nodes from being magnified: a
    // node without energy is divided by about 0.09 times the root of the largest.
    const double M = 0.008 * *std::max_element(nodeEnergy.begin(), nodeEnergy.end());
    for (std::array<double, nodes>* p : { &distanceNodes, &correlationNodes, &bandNodes })
    {
        double sum = 0.0;
        for (int k = 0; k < nodes; ++k)
        {
            (*p)[(size_t) k] /= std::sqrt(nodeEnergy[(size_t) k] + M + 1e-15);
            sum += (*p)[(size_t) k] * (*p)[(size_t) k];
        }
        // The small constant leaves an all-zero vector at zero instead of dividing by zero.
        const double norm = std::sqrt(sum + 1e-24);
        for (double& v : *p)
            v /= norm;
    }
}
