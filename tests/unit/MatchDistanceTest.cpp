// The sound fingerprint: its sizes, what it ignores (where the sound starts, its level), its refusals, the
// distance against a plain double-precision reimplementation, short sounds and the trimmed copy, and that
// measuring again allocates nothing.
#include "analysis/MatchDistance.h"
#include "support/AllocationCounter.h"
#include "support/AnalysisSignals.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <limits>
#include <vector>

namespace
{
constexpr double pi = 3.14159265358979323846;

// EXPECT_TRUE does not end the test, so after a refusal the caller still gets a fingerprint, the
// default-constructed one. That one is at distance 1.0 from everything, itself included, so a
// later check for distance 0 fails as well instead of passing on empty data.
MatchDistance measured(MatchDistance::Analyser& analyser, const juce::AudioBuffer<float>& b)
{
    MatchDistance d;
    EXPECT_TRUE(analyser.measure(b, d));
    return d;
}

// Plain recursive radix-2 FFT in double.
void fft(std::vector<std::complex<double>>& x)
{
    // The length must be a power of two and at least 1, because the halving ends only at a single
    // value. The frame sizes used below, 512, 2048 and 8192, all qualify.
    const size_t n = x.size();
    if (n == 1)
        return;
    std::vector<std::complex<double>> even(n / 2), odd(n / 2);
    for (size_t i = 0; i < n / 2; ++i)
    {
        even[i] = x[2 * i];
        odd[i] = x[2 * i + 1];
    }
    fft(even);
    fft(odd);
    for (size_t k = 0; k < n / 2; ++k)
    {
        // The negative angle makes this the forward transform. Nothing is divided by n: a constant
        // factor on a whole spectrogram drops out when it is scaled to unit length.
        const std::complex<double> t = std::polar(1.0, -2.0 * pi * (double) k / (double) n) * odd[k];
        x[k] = even[k] + t;
        x[k + n / 2] = even[k] - t;
    }
}

void unitLength(std::vector<double>& v)
{
    // The sum has to be complete before the first division, since the second loop overwrites the
    // values it is made of. A vector of zeros stays as it is; dividing it would give NaN.
    double sum = 0.0;
    for (double x : v)
        sum += x * x;
    if (sum > 0.0)
        for (double& x : v)
            x /= std::sqrt(sum);
}

// The fingerprint written out plainly in double precision: the onset at 0.02 of the peak, 50 root-sum-square
// blocks, three spectrograms of the square root of the stereo magnitude under symmetric Hann windows.
struct PlainFingerprint
{
    // Fifty blocks of 480 samples, which together cover the 24000 samples from the onset.
    std::vector<double> envelope;
    // Each spectrogram is one flat list, frame after frame, so bin k of frame f is at f * bins +
    // k.
    std::vector<double> spectra[3];

    explicit PlainFingerprint(const juce::AudioBuffer<float>& b)
    {
        // The peak is taken over all channels, while the onset search and the transforms read only
        // the first two.
        double peak = 0.0;
        for (int ch = 0; ch < b.getNumChannels(); ++ch)
            for (int i = 0; i < b.getNumSamples(); ++i)
                peak = std::max(peak, (double) std::abs(b.getSample(ch, i)));
        // The search has no length check. It ends at the latest on the peak sample itself, which
        // requires the peak to lie in channel 0 or 1. With a peak of 0 it stops at once, as 0 is
        // not below 0.
        int onset = 0;
        while (std::max(std::abs(b.getSample(0, onset)), std::abs(b.getSample(1, onset))) < (float) (0.02 * peak))
            ++onset;
        const int n = std::min(b.getNumSamples() - onset, 24000);
        // Positions outside the n samples read as 0. This pads sounds shorter than 24000 samples
        // and also the frames that reach past either end, such as the first one, half of which
        // lies before the onset.
        auto x = [&](int ch, int p) { return p >= 0 && p < n ? (double) b.getSample(ch, onset + p) : 0.0; };

        envelope.assign(50, 0.0);
        // Sample 2879 still falls in block 5 and sample 2880 opens block 6. Since i stays below
        // 24000, the index never exceeds 49.
        for (int i = 0; i < n; ++i)
            envelope[(size_t) (i / 480)] += x(0, i) * x(0, i) + x(1, i) * x(1, i);
        for (double& e : envelope)
            e = std::sqrt(e);
        unitLength(envelope);

        for (int s = 0; s < 3; ++s)
        {
            // The sizes are 512, 2048 and 8192, with hops of 128, 512 and 2048 and with 257, 1025
            // and 4097 bins. Frame centres run from 0 up to 24000, which gives 188, 47 and 12
            // frames.
            const int size = 512 << (2 * s), hop = size / 4, bins = size / 2 + 1;
            for (int c = 0; c <= 24000; c += hop)
            {
                // The power of both channels is added before any root is taken, so the two
                // channels cannot cancel each other whatever their phases.
                std::vector<double> power((size_t) bins, 0.0);
                for (int ch = 0; ch < 2; ++ch)
                {
                    std::vector<std::complex<double>> frame((size_t) size);
                    // The frame is centred on c and so begins at c - size / 2. Dividing by size -
                    // 1 makes the window reach zero at its last value as well as its first.
                    for (int k = 0; k < size; ++k)
                        frame[(size_t) k] = (0.5 - 0.5 * std::cos(2.0 * pi * k / (size - 1))) * x(ch, c - size / 2 + k);
                    fft(frame);
                    for (int k = 0; k < bins; ++k)
                        power[(size_t) k] += std::norm(frame[(size_t) k]);
                }
                // The first root turns power into magnitude, the second is the square root of that
                // magnitude. A gain g therefore scales every value by the root of g, which the
                // unit length then removes.
                for (double p : power)
                    spectra[s].push_back(std::sqrt(std::sqrt(p)));
            }
            unitLength(spectra[s]);
        }
    }

    // For two unit vectors without negative values, half the squared difference is 1 minus their
    // dot product, so each part lies between 0 and 1. The weights 0.3 and three times 0.7 / 3 add
    // up to 1, which keeps the whole in that range too. Both fingerprints must have vectors of
    // equal length.
    double distance(const PlainFingerprint& o) const
    {
        auto d = [](const std::vector<double>& a, const std::vector<double>& b)
        {
            double sum = 0.0;
            for (size_t i = 0; i < a.size(); ++i)
                sum += (a[i] - b[i]) * (a[i] - b[i]);
            return std::sqrt(0.5 * sum);
        };
        return 0.3 * d(envelope, o.envelope)
               + 0.7 / 3.0 * (d(spectra[0], o.spectra[0]) + d(spectra[1], o.spectra[1]) + d(spectra[2], o.spectra[2]));
    }
};
}

TEST(MatchDistance, SizesAfterAMeasurement)
{
    // Frames times bins: 188 * 257 = 48316, then 47 * 1025 = 48175 and 12 * 4097 = 49164.
    EXPECT_EQ(MatchDistance::spectrumSize(0), 48316);
    EXPECT_EQ(MatchDistance::spectrumSize(1), 48175);
    EXPECT_EQ(MatchDistance::spectrumSize(2), 49164);

    MatchDistance::Analyser analyser;
    ASSERT_NE(analyser.setup, nullptr);
    EXPECT_EQ(analyser.windows[0].size(), 512u);
    EXPECT_EQ(analyser.windows[2].size(), 8192u);
    EXPECT_EQ(analyser.windows[1][0], 0.0f); // symmetric: zero at both ends
    EXPECT_EQ(analyser.windows[1][2047], 0.0f);

    MatchDistance d = measured(analyser, AnalysisSignals::kick(30000));
    EXPECT_EQ(d.envelope.size(), 50u);
    EXPECT_EQ(d.spectra[0].size(), 48316u);
    EXPECT_EQ(d.spectra[1].size(), 48175u);
    EXPECT_EQ(d.spectra[2].size(), 49164u);
    // Unit length holds for the envelope and for each spectrogram as a whole, not frame by frame,
    // so the loudness of frames relative to each other survives. The sum is formed in double to
    // keep its own rounding out of the tolerance.
    for (const std::vector<float>* v : { &d.envelope, &d.spectra[0], &d.spectra[1], &d.spectra[2] })
    {
        double sum = 0.0;
        for (float x : *v)
            sum += (double) x * x;
        EXPECT_NEAR(sum, 1.0, 1e-5);
    }
}

TEST(MatchDistance, IgnoresWhereTheSoundStartsAndItsLevel)
{
    MatchDistance::Analyser analyser;
    const MatchDistance at0 = measured(analyser, AnalysisSignals::kick(26000));
    // 1000 samples longer and starting 1000 later, so the same 26000 samples follow the start.
    // Both fill the 24000 samples that are measured, and the results can be compared exactly.
    const MatchDistance at1000 = measured(analyser, AnalysisSignals::kick(27000, 1000));
    EXPECT_EQ(at0.distance(at1000), 0.0);
    EXPECT_EQ(at0.envelope, at1000.envelope);

    // A power of two scales every value exactly. Any other gain changes the float rounding of the
    // transforms, which the fourth root lifts to about 2e-5 in the quietest bins.
    const MatchDistance quarter = measured(analyser, AnalysisSignals::scaled(AnalysisSignals::kick(26000), 0.25f));
    EXPECT_EQ(at0.distance(quarter), 0.0);
    const MatchDistance other = measured(analyser, AnalysisSignals::scaled(AnalysisSignals::kick(26000), 0.3f));
    EXPECT_LT(at0.distance(other), 2e-4);
    EXPECT_EQ(at0.distance(at0), 0.0);
}

TEST(MatchDistance, UnmeasuredFingerprintsAreAtDistanceOne)
{
    MatchDistance::Analyser analyser;
    const MatchDistance d = measured(analyser, AnalysisSignals::kick(24000));
    const MatchDistance empty;
    EXPECT_EQ(empty.distance(d), 1.0);
    EXPECT_EQ(d.distance(empty), 1.0);
    // Two empty fingerprints are also a full 1.0 apart, so missing measurements never look like a
    // perfect match.
    EXPECT_EQ(empty.distance(empty), 1.0);

    MatchDistance cut = d; // a hand-made fingerprint whose spectra are not a measurement's
    // Only the last spectrogram is shortened, so looking at the envelope or the first spectrogram
    // alone would not notice. The size matters on either side of the call.
    cut.spectra[2].resize(10);
    EXPECT_EQ(d.distance(cut), 1.0);
    EXPECT_EQ(cut.distance(d), 1.0);
}

TEST(MatchDistance, DistanceAgreesWithAPlainReimplementationAndIsSymmetric)
{
    MatchDistance::Analyser analyser;
    const auto a = AnalysisSignals::kick(30000, 300, 50.0);
    const auto b = AnalysisSignals::kick(20000, 0, 70.0, 0.5f, 7); // shorter than 500 ms after its onset
    const auto c = AnalysisSignals::sine(24000, 110.0, 0.5f, 0.7f);
    const MatchDistance fa = measured(analyser, a), fb = measured(analyser, b), fc = measured(analyser, c);
    const PlainFingerprint pa(a), pb(b), pc(c);

    for (size_t i = 0; i < 50; ++i)
        EXPECT_NEAR(fa.envelope[i], pa.envelope[i], 1e-5);
    for (int s = 0; s < 3; ++s)
    {
        double worst = 0.0;
        // The envelope is compared for sound a and the spectra for the short sound b, whose
        // padding is the harder case. The remaining combinations are covered through the distances
        // below.
        for (size_t i = 0; i < fb.spectra[s].size(); ++i)
            worst = std::max(worst, std::abs(fb.spectra[s][i] - pb.spectra[s][i]));
        EXPECT_LT(worst, 5e-5) << "spectrogram " << s;
    }

    const struct
    {
        const MatchDistance *x, *y;
        const PlainFingerprint *px, *py;
    } pairs[] = { { &fa, &fb, &pa, &pb }, { &fa, &fc, &pa, &pc }, { &fb, &fc, &pb, &pc } };
    for (const auto& p : pairs)
    {
        const double expected = p.px->distance(*p.py);
        // The pairs must really differ. With distances close to 0, the tolerance in the next check
        // would prove little.
        EXPECT_GT(expected, 0.05);
        EXPECT_NEAR(p.x->distance(*p.y), expected, 1e-5);
        // Exact equality is possible because swapping the operands only flips the sign of each
        // difference, and squaring removes it.
        EXPECT_EQ(p.x->distance(*p.y), p.y->distance(*p.x));
        EXPECT_LE(p.x->distance(*p.y), 1.0);
    }
}

TEST(MatchDistance, RefusesWhatCannotBeCompared)
{
    MatchDistance::Analyser analyser;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const auto kick = AnalysisSignals::kick(24000);

    struct Case
    {
        const char* what;
        juce::AudioBuffer<float> input;
    };
    std::vector<Case> cases;
    cases.push_back({ "mono", juce::AudioBuffer<float>(1, 24000) });
    // Real sound in the one channel leaves the channel count as the only ground for refusal.
    cases.back().input.copyFrom(0, 0, kick, 0, 0, 24000);
    cases.push_back({ "silence", juce::AudioBuffer<float>(2, 24000) });
    cases.back().input.clear();
    cases.back().input.setSample(0, 0, 0.0f); // written: no longer flagged as cleared
    cases.push_back({ "below 1e-6", AnalysisSignals::scaled(kick, 5e-7f) });
    cases.push_back({ "flagged as cleared", juce::AudioBuffer<float>(2, 24000) });
    cases.back().input.clear();
    cases.push_back({ "no samples", juce::AudioBuffer<float>(2, 0) });
    cases.push_back({ "NaN in channel 0", kick });
    // The bad values sit in the middle, at the first sample and at the last one, so a scan that
    // skips an end or a channel is caught.
    cases.back().input.setSample(0, 5000, nan);
    cases.push_back({ "NaN in channel 1", kick });
    cases.back().input.setSample(1, 0, nan);
    cases.push_back({ "infinity in channel 1", kick });
    cases.back().input.setSample(1, 23999, -inf);
    juce::AudioBuffer<float> third(3, 24000);
    third.clear();
    third.copyFrom(0, 0, kick, 0, 0, 24000);
    third.copyFrom(1, 0, kick, 1, 0, 24000);
    third.setSample(2, 100, nan);
    cases.push_back({ "NaN in a third channel", third });
    juce::AudioBuffer<float> loudThird(3, 24000);
    loudThird.clear();
    // The third channel puts the peak at 1.0 and the onset threshold at 0.02. The largest value in
    // the first two channels is 0.001, so no onset exists there.
    loudThird.setSample(0, 10, 0.001f);
    loudThird.setSample(2, 10, 1.0f);
    cases.push_back({ "peak only in a third channel", loudThird });

    const MatchDistance before = measured(analyser, kick);
    for (const Case& c : cases)
    {
        MatchDistance out = before;
        // The odd shape of 1 x 7 shows up any resize, just as the valid fingerprint in out shows
        // up any overwriting. A refusal must leave both outputs as they were.
        juce::AudioBuffer<float> trimmed(1, 7);
        trimmed.clear();
        EXPECT_FALSE(analyser.measure(c.input, out, &trimmed)) << c.what;
        EXPECT_EQ(out.envelope, before.envelope) << c.what;
        EXPECT_EQ(out.spectra[0], before.spectra[0]) << c.what;
        EXPECT_EQ(trimmed.getNumChannels(), 1) << c.what;
        EXPECT_EQ(trimmed.getNumSamples(), 7) << c.what;
    }
    // A third channel that is finite takes part only in the peak.
    juce::AudioBuffer<float> quietThird(3, 24000);
    quietThird.clear();
    quietThird.copyFrom(0, 0, kick, 0, 0, 24000);
    quietThird.copyFrom(1, 0, kick, 1, 0, 24000);
    MatchDistance out;
    EXPECT_TRUE(analyser.measure(quietThird, out));
    EXPECT_EQ(out.distance(before), 0.0);
}

TEST(MatchDistance, ShortSoundAndTrimmedCopy)
{
    MatchDistance::Analyser analyser;
    constexpr int lead = 700, sound = 3000;
    juce::AudioBuffer<float> b = AnalysisSignals::kick(lead + sound, lead);
    juce::AudioBuffer<float> trimmed;
    MatchDistance d;
    ASSERT_TRUE(analyser.measure(b, d, &trimmed));

    // 3000 samples fill six blocks of 480 and 120 samples of the seventh, so blocks 0 to 6 are
    // positive and the others exactly 0.
    for (int j = 0; j < 50; ++j)
        EXPECT_EQ(d.envelope[(size_t) j] > 0.0f, j <= 6) << j; // block 6 is partial
    for (int s = 0; s < 3; ++s)
    {
        const int size = MatchDistance::windowLength(s), bins = MatchDistance::bins(s);
        for (int f = 0; f < MatchDistance::frames(s); ++f)
        {
            const int centre = f * MatchDistance::hop(s);
            float largest = 0.0f;
            for (int k = 0; k < bins; ++k)
                largest = std::max(largest, d.spectra[s][(size_t) (f * bins + k)]);
            // A frame holds sound as long as it begins before the sound ends. With 512 samples,
            // the frame centred at 3200 begins at 2944 and has a value, while the next, centred at
            // 3328, begins at 3072 and is all zero.
            EXPECT_EQ(largest > 0.0f, centre - size / 2 < sound) << "window " << size << " frame " << f;
        }
    }

    ASSERT_EQ(trimmed.getNumChannels(), 2);
    ASSERT_EQ(trimmed.getNumSamples(), 24000);
    // JUCE treats a buffer flagged as cleared as silent, so a copy still carrying the flag could
    // lose its samples in later operations.
    EXPECT_FALSE(trimmed.hasBeenCleared());
    int onset = 0;
    while (std::abs(b.getSample(0, onset)) < 0.02f * b.getMagnitude(0, b.getNumSamples())
           && std::abs(b.getSample(1, onset)) < 0.02f * b.getMagnitude(0, b.getNumSamples()))
        ++onset;
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < 24000; ++i)
        {
            // The copy starts at the onset found above, keeps the original level and is filled
            // with zeros up to 24000 samples.
            const float expected = onset + i < b.getNumSamples() ? b.getSample(ch, onset + i) : 0.0f;
            ASSERT_EQ(trimmed.getSample(ch, i), expected) << ch << " " << i;
        }
}

TEST(MatchDistance, MeasuringAgainAllocatesNothing)
{
    if (!AllocationCounter::available())
        GTEST_SKIP() << "allocation counting is off under sanitizers";
    MatchDistance::Analyser analyser;
    const auto a = AnalysisSignals::kick(30000, 100);
    const auto b = AnalysisSignals::kick(24000, 0, 80.0);
    MatchDistance da, db;
    juce::AudioBuffer<float> trimmed(2, 24000);
    // These first measurements may allocate: they bring both fingerprints to their full size
    // before the counter exists.
    ASSERT_TRUE(analyser.measure(a, da, &trimmed));
    ASSERT_TRUE(analyser.measure(b, db));

    AllocationCounter counter;
    // The sounds change places, so the existing storage is refilled with different data. The
    // distance is computed before the count is read and is covered by it as well.
    EXPECT_TRUE(analyser.measure(b, da, &trimmed));
    EXPECT_TRUE(analyser.measure(a, db));
    double sum = da.distance(db);
    EXPECT_EQ(counter.count(), 0);
    EXPECT_GT(sum, 0.0);
}
