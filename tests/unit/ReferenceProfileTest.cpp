// The reference profile and its scores: the fields of a known sound, silence, identical and inverted
// sounds, the pitch term, gain invariance and the waveform similarity.
#include "analysis/ReferenceMatch.h"
#include "support/AllocationCounter.h"
#include "support/AnalysisSignals.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

namespace
{
// Checks ReferenceMatch on synthetic sounds whose results can be worked out by hand. A stereo
// buffer goes through analyse, after align where profileOf is used, and becomes a Profile;
// similarity then rates two of its waveforms and compare turns two profiles into attack and body
// scores, where 0 means no difference. The tests share no results, since GoogleTest builds a new
// fixture, and so a new Fft, for each one.
struct Profiles : ::testing::Test
{
    std::unique_ptr<Fft> fft = Fft::create(12);

    // Takes the buffer by value because align needs one it can change; the caller's const sound
    // stays as it was and can be scaled or analysed again. A failed align is reported, but the
    // analysis still runs.
    ReferenceMatch::Profile profileOf(juce::AudioBuffer<float> b)
    {
        EXPECT_TRUE(ReferenceMatch::align(b, nullptr, 24000));
        return ReferenceMatch::analyse(b, fft.get());
    }
};

// Adds up in double even for float arrays. Squares cannot cancel, so the silence test can add the
// sums of several fields and compare the total with exactly 0.
template <typename Array>
double sumOfSquares(const Array& a)
{
    double sum = 0.0;
    for (auto x : a)
        sum += (double) x * (double) x;
    return sum;
}

// On a tie the lowest index wins, and an array of zeros gives 0, so a result of 0 alone does not
// prove that the first band holds energy.
template <typename Array>
size_t largest(const Array& a)
{
    size_t best = 0;
    for (size_t i = 1; i < a.size(); ++i)
        if (a[i] > a[best])
            best = i;
    return best;
}
}

TEST_F(Profiles, FieldsOfAKnownSound)
{
    // A steady 1 kHz tone: balance band 7 (700 ... 1400 Hz), band-time band 12 (900 ... 1170 Hz).
    const juce::AudioBuffer<float> tone = AnalysisSignals::sine(24000, 1000.0, 0.5f, 0.5f);
    const ReferenceMatch::Profile p = ReferenceMatch::analyse(tone, fft.get());
    EXPECT_EQ(p.peak, 1.0f);
    EXPECT_EQ(largest(p.attackBands), 7u);
    EXPECT_EQ(largest(p.bodyBands), 7u);
    EXPECT_GT(p.bodyBands[7], 0.99);
    for (size_t segment = 0; segment < 10; ++segment)
    {
        // bandTime is one flat array of 10 segments with 22 bands each. Segment 3 covers indices
        // 66 to 87, so its peak is expected at 78, which is band 12 after subtracting the
        // segment's start.
        size_t best = segment * 22;
        for (size_t b = segment * 22; b < segment * 22 + 22; ++b)
            if (p.bandTime[b] > p.bandTime[best])
                best = b;
        EXPECT_EQ(best - segment * 22, 12u) << segment;
    }
    // These fields have unit length. With 25 blocks of 960 samples at equal level, each energy
    // share is sqrt(1/25) = 0.2, and 25 · 0.04 gives 1.
    EXPECT_NEAR(sumOfSquares(p.energyShares), 1.0, 1e-9);
    EXPECT_NEAR(sumOfSquares(p.attackBands), 1.0, 1e-9);
    EXPECT_NEAR(sumOfSquares(p.envelope), 1.0, 1e-5);
    EXPECT_NEAR(sumOfSquares(p.bandTime), 1.0, 1e-5);
    // Steady level: equal shares (the last 20 ms block is as long as the others).
    for (double share : p.energyShares)
        EXPECT_NEAR(share, std::sqrt(1.0 / 25.0), 1e-3);
    // Waveforms: the first 15 ms as they are, the body averaged over 12-sample groups from 50 ms.
    EXPECT_EQ(p.attackWave[100], (float) ((double) tone.getSample(0, 100) + tone.getSample(1, 100)) * 0.5f);
    // Group 5 covers samples 2460 to 2471. Dividing by 24 averages 12 samples and two channels in
    // one step.
    double group = 0.0;
    for (int i = 2400 + 12 * 5; i < 2400 + 12 * 6; ++i)
        group += ((double) tone.getSample(0, i) + tone.getSample(1, i)) / 24.0;
    EXPECT_NEAR(p.bodyWave[5], group, 1e-6);
    EXPECT_NEAR(p.peakEnvelope[0], 0.5f, 1e-3);

    const ReferenceMatch::Profile low = ReferenceMatch::analyse(AnalysisSignals::sine(24000, 55.0, 0.5f), fft.get());
    EXPECT_NEAR(low.pitch, 55.0, 0.55);
    EXPECT_GT(low.confidence, 0.97);
    EXPECT_EQ(largest(low.bodyBands), 1u); // 45 ... 65 Hz
}

TEST_F(Profiles, SilenceKeepsTheDefaults)
{
    juce::AudioBuffer<float> silence(2, 24000);
    // JUCE leaves the samples of a new buffer uninitialised, so it has to be cleared before it
    // counts as silence.
    silence.clear();
    const ReferenceMatch::Profile p = ReferenceMatch::analyse(silence, fft.get());
    EXPECT_EQ(p.peak, 1.0f);
    EXPECT_EQ(p.pitch, 0.0);
    EXPECT_EQ(p.confidence, 0.0);
    EXPECT_EQ(sumOfSquares(p.energyShares) + sumOfSquares(p.attackBands) + sumOfSquares(p.bodyBands), 0.0);
    EXPECT_EQ(sumOfSquares(p.bandTime) + sumOfSquares(p.envelope) + sumOfSquares(p.peakEnvelope), 0.0);
    EXPECT_EQ(sumOfSquares(p.attackWave) + sumOfSquares(p.bodyWave), 0.0);
    // Even against itself a silent waveform scores 0, not 1 or NaN.
    EXPECT_EQ(ReferenceMatch::similarity(p.attackWave, p.attackWave, 72), 0.0);

    // Too small for a profile: the default.
    juce::AudioBuffer<float> small(2, 23999);
    small.clear();
    // One full-scale sample makes the buffer non-silent, so the zero envelope below comes from the
    // length, one sample under 24000, and not from silence.
    small.setSample(0, 0, 1.0f);
    EXPECT_EQ(ReferenceMatch::analyse(small, fft.get()).pitch, 0.0);
    EXPECT_EQ(sumOfSquares(ReferenceMatch::analyse(small, fft.get()).envelope), 0.0);
}

TEST_F(Profiles, IdenticalAndInvertedSoundsScoreZero)
{
    const auto kick = AnalysisSignals::kick(30000, 200);
    const ReferenceMatch::Profile r = profileOf(kick);
    const ReferenceMatch::Profile inverted = profileOf(AnalysisSignals::scaled(kick, -1.0f));

    EXPECT_EQ(ReferenceMatch::similarity(r.attackWave, r.attackWave, 72), 1.0);
    EXPECT_EQ(ReferenceMatch::similarity(r.bodyWave, r.bodyWave, 32), 1.0);
    // Similarity ignores polarity: an inverted copy matches as fully as the sound itself.
    EXPECT_EQ(ReferenceMatch::similarity(r.attackWave, inverted.attackWave, 72), 1.0);
    EXPECT_EQ(ReferenceMatch::similarity(r.bodyWave, inverted.bodyWave, 32), 1.0);

    // The kit number and the sound score are passed through unchanged; only attack and body are
    // computed from the profiles.
    const ReferenceMatch::Candidate same = ReferenceMatch::compare(4, r, r, 0.125);
    EXPECT_EQ(same.kit, 4);
    EXPECT_EQ(same.sound, 0.125);
    EXPECT_EQ(same.attack, 0.0);
    EXPECT_EQ(same.body, 0.0);
    const ReferenceMatch::Candidate flipped = ReferenceMatch::compare(0, r, inverted, 0.0);
    EXPECT_NEAR(flipped.attack, 0.0, 1e-6);
    EXPECT_NEAR(flipped.body, 0.0, 1e-6);

    // Against a different kick both scores grow.
    const ReferenceMatch::Profile other = profileOf(AnalysisSignals::kick(30000, 0, 90.0, 0.5f, 3));
    const ReferenceMatch::Candidate apart = ReferenceMatch::compare(1, r, other, 0.5);
    EXPECT_GT(apart.attack, 0.01);
    EXPECT_GT(apart.body, 0.05);
}

TEST_F(Profiles, PitchTerm)
{
    const ReferenceMatch::Profile base = profileOf(AnalysisSignals::kick(30000));
    // Both start as the same profile, so the pitch set in the loop is the only thing that can move
    // the score.
    ReferenceMatch::Profile r = base, c = base;
    struct Case
    {
        // The expected term is twice the distance in octaves, capped at 1: a ratio of 2^0.25 is a
        // quarter of an octave and gives 0.5, so body becomes 0.006. A pitch of 0 means none was
        // found.
        double reference, candidate, term;
    } cases[] = {
        { 55.0, 55.0 * std::sqrt(2.0), 1.0 }, // half an octave up
        { 55.0, 55.0 * 4.0, 1.0 },            // beyond
        { 55.0, 55.0 * std::pow(2.0, 0.25), 0.5 },
        { 55.0, 0.0, 0.5 }, // one pitch missing
        { 0.0, 70.0, 0.5 },
        { 0.0, 0.0, 0.0 },
        { 60.0, 60.0, 0.0 },
    };
    for (const Case& k : cases)
    {
        r.pitch = k.reference;
        c.pitch = k.candidate;
        // Identical waveforms and bands: body = (1 - 0.88) · 0.1 · P.
        const ReferenceMatch::Candidate s = ReferenceMatch::compare(0, r, c, 0.0);
        EXPECT_NEAR(s.body, 0.012 * k.term, 1e-9) << k.reference << " / " << k.candidate;
        EXPECT_EQ(s.attack, 0.0);
    }
}

TEST_F(Profiles, GainDoesNotChangeTheScores)
{
    const auto kick = AnalysisSignals::kick(30000, 100);
    const auto otherKick = AnalysisSignals::kick(30000, 0, 80.0, 0.7f, 5);
    const ReferenceMatch::Profile r = profileOf(otherKick);
    // Analysed without alignment, so the level reaches the profile.
    const ReferenceMatch::Profile loud = ReferenceMatch::analyse(kick, fft.get());
    const ReferenceMatch::Profile quiet = ReferenceMatch::analyse(AnalysisSignals::scaled(kick, 0.01f), fft.get());
    const ReferenceMatch::Candidate a = ReferenceMatch::compare(0, r, loud, 0.0);
    const ReferenceMatch::Candidate b = ReferenceMatch::compare(0, r, quiet, 0.0);
    EXPECT_NEAR(a.attack, b.attack, 1e-5);
    EXPECT_NEAR(a.body, b.body, 1e-5);
    // Guards against a hollow pass: two body scores of 0 would also agree with each other.
    EXPECT_GT(a.body, 0.01);
}

TEST_F(Profiles, SimilarityFindsTheLag)
{
    std::array<float, 720> a {}, b {};
    // The amplitude falls from 100 to 1. The sine repeats about every 21 samples, so a lag near 29
    // also lines up its phase; the decay and the edges of the burst keep that match from being a
    // full one.
    for (int i = 100; i < 200; ++i)
        a[(size_t) i] = std::sin(0.3f * i) * (float) (200 - i);
    for (int i = 0; i < 720; ++i)
        b[(size_t) i] = i >= 50 ? -a[(size_t) (i - 50)] : 0.0f; // 50 samples late, inverted
    EXPECT_NEAR(ReferenceMatch::similarity(a, b, 72), 1.0, 1e-6);
    EXPECT_NEAR(ReferenceMatch::similarity(b, a, 72), 1.0, 1e-6);
    // The true lag of 50 lies outside a search of 40, so only a partial match is left.
    EXPECT_LT(ReferenceMatch::similarity(a, b, 40), 0.9);
    std::array<float, 720> tiny {};
    // Its energy is about 1e-14, which has to count as silence although it is not zero.
    tiny[10] = 1e-7f;
    EXPECT_EQ(ReferenceMatch::similarity(a, tiny, 72), 0.0);
}

TEST_F(Profiles, AnalysisAllocatesNothing)
{
    if (!AllocationCounter::available())
        GTEST_SKIP() << "allocation counting is off under sanitizers";
    const auto kick = AnalysisSignals::kick(24000);
    ReferenceMatch::Profile p = ReferenceMatch::analyse(kick, fft.get()); // first use builds the tables
    // Created after the first analysis, so the tables are not counted. The assignment to p and the
    // compare call are covered as well.
    AllocationCounter counter;
    p = ReferenceMatch::analyse(kick, fft.get());
    const ReferenceMatch::Candidate c = ReferenceMatch::compare(0, p, p, 0.0);
    EXPECT_EQ(counter.count(), 0);
    EXPECT_EQ(c.body, 0.0);
}
