// The band-time map of a 500 ms render: the matrix product against a plain double-precision DFT on random
// input, the octave bands, silence, level and channel invariance, and the 24000-sample window.
#include "fit/BandBalance.h"
#include "tests/support/AnalysisSignals.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

namespace
{
// Checks BandBalance by computing the same map a slow, independent way and comparing, then by
// feeding it signals whose maps can be worked out by hand. A map has 200 cells, 20 slots of 1200
// samples times 10 bands, with both channels summed and the whole scaled to unit energy. The tests
// share one BandBalance, whose workspace keeps the spectra of its latest extraction, so those must
// be read before the next one.
constexpr double pi = 3.141592653589793238462643383279502884;

// The band-time map computed with plain loops in double precision: a direct DFT of every windowed slot.
BandBalance::Map referenceMap(const juce::AudioBuffer<float>& b, std::vector<double>* spectra = nullptr)
{
    std::vector<double> cosTable(1200 * 601), sinTable(1200 * 601), w(1200);
    for (int i = 0; i < 1200; ++i)
    {
        // Dividing by 1199 makes the window symmetric, zero at both the first and last sample of a
        // slot.
        w[(size_t) i] = 0.5 - 0.5 * std::cos(2.0 * pi * i / 1199.0);
        for (int k = 0; k <= 600; ++k)
        {
            // Reducing the product modulo 1200 keeps the angle within one turn and so precise: k =
            // 600, i = 3 gives 1800, reduced to 600, an angle of pi.
            const double angle = 2.0 * pi * ((k * i) % 1200) / 1200.0;
            cosTable[(size_t) (i * 601 + k)] = std::cos(angle);
            sinTable[(size_t) (i * 601 + k)] = std::sin(angle);
        }
    }
    BandBalance::Map map {};
    // The tiny start value makes silence divide 0 by 1e-24 and yield 0, not NaN.
    double total = 1e-24;
    for (int c = 0; c < 2; ++c)
        for (int s = 0; s < 20; ++s)
            for (int k = 0; k <= 600; ++k)
            {
                double re = 0.0, im = 0.0;
                for (int i = 0; i < 1200; ++i)
                {
                    const double x = w[(size_t) i] * b.getSample(c, 1200 * s + i);
                    re += x * cosTable[(size_t) (i * 601 + k)];
                    // The sine is added, not subtracted. Power ignores that sign, but the spectra
                    // comparison depends on it.
                    im += x * sinTable[(size_t) (i * 601 + k)];
                }
                if (spectra != nullptr)
                {
                    // Order is channel, slot, bin, then real before imaginary, so bin k of slot s
                    // in channel c starts at 2 * ((20 * c + s) * 601 + k).
                    spectra->push_back(re);
                    spectra->push_back(im);
                }
                int band = 0;
                // Bin 5 passes 2 and 4 but not 8, so it ends in band 2.
                while (band < 9 && k >= (1 << (band + 1)))
                    ++band;
                map[(size_t) (10 * s + band)] += re * re + im * im;
                total += re * re + im * im;
            }
    for (double& v : map)
        v = std::sqrt(v / total);
    return map;
}

struct BandBalanceTest : ::testing::Test
{
    static std::unique_ptr<BandBalance> balance;
    static void SetUpTestSuite() { balance = std::make_unique<BandBalance>(); }
    static void TearDownTestSuite() { balance.reset(); }
};
std::unique_ptr<BandBalance> BandBalanceTest::balance;
}

TEST_F(BandBalanceTest, MatchesAPlainDftOnRandomInput)
{
    const auto input = AnalysisSignals::noise(2, 24000, 7);
    std::vector<double> spectra;
    const BandBalance::Map expected = referenceMap(input, &spectra);
    const BandBalance::Map map = balance->extract(input);

    double sum = 0.0, worst = 0.0;
    for (int v = 0; v < 200; ++v)
    {
        sum += map[(size_t) v] * map[(size_t) v];
        worst = std::max(worst, std::abs(map[(size_t) v] - expected[(size_t) v]));
    }
    EXPECT_NEAR(sum, 1.0, 1e-9);
    EXPECT_LT(worst, 2e-6);
    EXPECT_LT(BandBalance::distance(map, expected), 2e-6);

    // The spectra left in the workspace are the slots' DFTs (bins of random input reach about 20).
    double spectrumError = 0.0;
    // Reads what extract(input) left behind; another extraction in between would overwrite it.
    for (size_t j = 0; j < spectra.size(); ++j)
        spectrumError = std::max(spectrumError, std::abs(balance->spectra()[j] - spectra[j]));
    EXPECT_LT(spectrumError, 2e-3);
}

TEST_F(BandBalanceTest, OctaveBands)
{
    const struct
    {
        int bin, band;
    } cases[] { { 0, 0 }, { 1, 0 },   { 2, 1 },   { 3, 1 },   { 4, 2 },   { 7, 2 },
                { 8, 3 }, { 255, 7 }, { 256, 8 }, { 511, 8 }, { 512, 9 }, { 600, 9 } };
    for (const auto& c : cases)
        EXPECT_EQ(BandBalance::band(c.bin), c.band) << "bin " << c.bin;

    // A constant lands in band 0 (bins 0 and 1) and the alternating Nyquist tone in band 9 (bins 598 to 600),
    // both in every slot.
    juce::AudioBuffer<float> dc(2, 24000), nyquist(2, 24000);
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < 24000; ++i)
        {
            dc.setSample(c, i, 0.5f);
            nyquist.setSample(c, i, i % 2 == 0 ? 0.5f : -0.5f);
        }
    // Every slot holds identical samples, as 1200 is even and the alternation restarts in phase,
    // so each takes 1/20 of the energy, a cell of about 0.2236.
    for (const auto& [buffer, band] : { std::pair { &dc, 0 }, std::pair { &nyquist, 9 } })
    {
        const BandBalance::Map map = balance->extract(*buffer);
        for (int s = 0; s < 20; ++s)
            EXPECT_NEAR(map[(size_t) (10 * s + band)], std::sqrt(1.0 / 20.0), 1e-5) << "slot " << s;
    }
}

TEST_F(BandBalanceTest, SilenceLevelChannelsAndTail)
{
    const auto input = AnalysisSignals::noise(2, 30000, 11);
    const BandBalance::Map target = balance->extract(input);

    juce::AudioBuffer<float> silent(2, 24000);
    silent.clear();
    const BandBalance::Map zero = balance->extract(silent);
    for (double v : zero)
        EXPECT_EQ(v, 0.0);
    // The target has unit length and the silent map is all zeros, so the expected distance is 1
    // divided by the square root of 2.
    EXPECT_NEAR(balance->distance(target, silent), std::sqrt(0.5), 1e-12);

    // Exact equality also shows that extracting silence in between left no trace in the shared
    // instance.
    EXPECT_EQ(balance->distance(target, input), 0.0);

    juce::AudioBuffer<float> scaled(input);
    // The gain scales each cell's energy and the total by the same 0.0001, which cancels up to
    // rounding.
    scaled.applyGain(0.01f);
    EXPECT_LT(balance->distance(target, scaled), 1e-6);

    juce::AudioBuffer<float> swapped(2, 30000);
    swapped.copyFrom(0, 0, input, 1, 0, 30000);
    swapped.copyFrom(1, 0, input, 0, 0, 30000);
    EXPECT_LT(balance->distance(target, swapped), 1e-6);

    // Samples after the first 24000 do not count.
    juce::AudioBuffer<float> tail(input);
    // The 20 slots end at sample 24000, so clearing the remaining 6000 must change nothing, not
    // even rounding.
    for (int c = 0; c < 2; ++c)
        for (int i = 24000; i < 30000; ++i)
            tail.setSample(c, i, 0.0f);
    EXPECT_EQ(balance->distance(target, tail), 0.0);
}
