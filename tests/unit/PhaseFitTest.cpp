// The phase fit's frame grids and its partial analysis of a residual: the frames of both grids with their
// tail, a tone between two FFT bins found within the bin by the refinement, the coefficient limits, the
// 22 Hz floor and quiet frames left untouched.
#include "fit/PhaseFit.h"
#include "engine/PhaseModelPlayer.h"

#include <gtest/gtest.h>

#include <cmath>

namespace
{
TEST(PhaseFitGrid, FramesOfBothGridsAndTheTail)
{
    const struct
    {
        bool dense;
        int length;
        size_t frames;
        int last;
    } cases[] {
        { false, 24000, 48, 24000 },         { true, 24000, 114, 24000 }, { false, 240000, 173, 240000 },
        { true, 240000, 239, 240000 },       { true, 25152, 115, 25152 }, { true, 25153, 116, 25153 },
        { false, 33600, 48 + 9 + 1, 33600 },
    };
    for (const auto& c : cases)
    {
        const std::vector<int> p = PhaseFit::grid(c.dense, c.length);
        EXPECT_EQ(p.size(), c.frames) << c.dense << " " << c.length;
        EXPECT_EQ(p.front(), 0);
        EXPECT_EQ(p.back(), c.last);
        for (size_t k = 1; k < p.size(); ++k)
            EXPECT_LT(p[k - 1], p[k]);
    }
    // The sparse grid's opening frames, the dense grid's steps, and the tail's two steps.
    const std::vector<int> sparse = PhaseFit::grid(false, 240000);
    EXPECT_EQ(std::vector<int>(sparse.begin(), sparse.begin() + 12),
              std::vector<int>({ 0, 96, 192, 336, 528, 768, 1056, 1440, 1920, 2400, 2880, 3456 }));
    const std::vector<int> dense = PhaseFit::grid(true, 240000);
    for (const auto& [at, step] : { std::pair { 19, 48 }, { 21, 96 }, { 51, 192 }, { 71, 384 } })
        EXPECT_EQ(dense[(size_t) at] - dense[(size_t) at - 1], step) << at;
    EXPECT_EQ(dense[113], 24000);
    EXPECT_EQ(dense[114], 24960);
    EXPECT_EQ(dense[137], 47040);
    EXPECT_EQ(dense[138], 48000);
    EXPECT_EQ(dense[139], 49920);
    EXPECT_EQ(dense[237], 238080); // the last one below length − 192
}

PhaseModel framesAt(const std::vector<int>& positions, int length, float kitGain)
{
    PhaseModel m;
    m.modelEnd = length;
    m.inputGain = kitGain;
    m.partialFrames.resize(positions.size());
    for (size_t k = 0; k < positions.size(); ++k)
    {
        m.partialFrames[k].position = positions[k];
        m.partialFrames[k].frameGain = 1.0f;
    }
    return m;
}

juce::AudioBuffer<float> toneBuffer(int length, double hz, double amplitude, double phase)
{
    juce::AudioBuffer<float> b(2, length);
    for (int i = 0; i < length; ++i)
    {
        b.setSample(0, i, (float) (amplitude * std::cos(2 * M_PI * hz * i / 48000.0 + phase)));
        b.setSample(1, i, (float) (0.5 * amplitude * std::sin(2 * M_PI * hz * i / 48000.0 + phase)));
    }
    return b;
}

TEST(PhaseFitAnalyse, AToneBetweenBinsIsFoundWithinItsBin)
{
    PhaseFit fitter;
    ASSERT_TRUE(fitter.ready());
    const int length = 24000;
    // Frames 1000 samples apart: spans of 2000 samples, 8192-point transforms, bins 5.9 Hz wide.
    std::vector<int> positions;
    for (int p = 0; p <= length; p += 1000)
        positions.push_back(p);
    juce::AudioBuffer<float> silent(2, length);
    silent.clear();
    const double hz = 101.3; // between bins 17 and 18
    PhaseModel m = framesAt(positions, length, 0.7f);
    fitter.analyse(m, silent, toneBuffer(length, hz, 0.3, 0.4));
    for (size_t k = 1; k + 1 < m.partialFrames.size(); ++k)
    {
        const auto& first = m.partialFrames[k].partials[0];
        EXPECT_NEAR(first.frequency, hz, 0.5 * 48000.0 / 8192.0) << k;
        // Phase zero at the frame's own position: the cosine and sine parts give the tone's phase there.
        const double phase = 2 * M_PI * hz * positions[k] / 48000.0 + 0.4;
        const double amplitude = std::hypot(first.cosLeft, first.sinLeft);
        EXPECT_NEAR(amplitude, 0.3, 0.03) << k;
        EXPECT_NEAR(std::remainder(std::atan2(-first.sinLeft, first.cosLeft) - phase, 2 * M_PI), 0.0, 0.15) << k;
    }

    // The residual is target − kit gain × render: the same tone in both leaves nothing at gain 1.
    PhaseModel none = framesAt(positions, length, 1.0f);
    const auto same = toneBuffer(length, hz, 0.3, 0.4);
    fitter.analyse(none, same, same);
    for (const auto& f : none.partialFrames)
        for (const auto& p : f.partials)
            EXPECT_EQ(p.frequency, 0.0f);
}

TEST(PhaseFitAnalyse, LimitsAndQuietFrames)
{
    PhaseFit fitter;
    const int length = 24000;
    const std::vector<int> positions { 0, 6000, 12000, 18000, 24000 };
    juce::AudioBuffer<float> silent(2, length);
    silent.clear();

    // Far above the coefficient limit, and below the frequency floor.
    for (const auto& [hz, amplitude] : { std::pair { 300.0, 20.0 }, { 3.0, 0.5 } })
    {
        PhaseModel m = framesAt(positions, length, 0.0f);
        fitter.analyse(m, silent, toneBuffer(length, hz, amplitude, 0.0));
        const auto& p = m.partialFrames[2].partials[0];
        EXPECT_GE(p.frequency, 22.0f) << hz;
        for (float v : { p.cosLeft, p.cosRight, p.sinLeft, p.sinRight })
            EXPECT_LE(std::abs(v), 4.0f) << hz;
        if (amplitude > 4.0)
            EXPECT_EQ(std::abs(p.cosLeft), 4.0f);
        if (hz < 22.0)
            EXPECT_EQ(p.frequency, 22.0f);
    }

    // A frame whose residual energy is below 1e-10 of its window sum keeps its partials as they were.
    juce::AudioBuffer<float> quiet(2, length);
    quiet.clear();
    for (int i = 13000; i < 24000; ++i)
        quiet.setSample(0, i, 0.2f * (float) std::sin(i * 0.05));
    PhaseModel m = framesAt(positions, length, 0.0f);
    m.partialFrames[0].partials[0].frequency = 77.0f; // kept: the first frame's span hears nothing
    fitter.analyse(m, silent, quiet);
    EXPECT_EQ(m.partialFrames[0].partials[0].frequency, 77.0f);
    EXPECT_EQ(m.partialFrames[1].partials[0].frequency, 0.0f);
    EXPECT_GT(m.partialFrames[3].partials[0].frequency, 0.0f);

    // The frames the fit makes read back through the model's record.
    m.fitLevel = 1.0f;
    EXPECT_TRUE(m.readsBack());
}

TEST(PhaseFitMeasure, Score)
{
    PhaseFit::Measure m;
    m.distance = 1;
    EXPECT_DOUBLE_EQ(m.score(), 1.7);
    m = {};
    m.band = 1;
    m.correlation = 1;
    m.attackCorrelation = 1;
    m.clickCorrelation = 1;
    m.bodyCorrelation = 1;
    m.tailCorrelation = 1;
    m.attackEnvelope = m.bodyEnvelope = m.tailEnvelope = 1;
    EXPECT_NEAR(m.score(), 0.52 - 0.4 - 0.16 - 0.1 - 0.21 - 0.09 + 0.27, 1e-15);
    EXPECT_EQ(PhaseFit::fitLevelFor(-9.0f), 1.0f);
    EXPECT_NEAR(PhaseFit::fitLevelFor(-3.0f), std::pow(10.0, 0.3), 1e-6);
    EXPECT_EQ(PhaseFit::fitLevelFor(-109.0f), 0.0f);
}
}
