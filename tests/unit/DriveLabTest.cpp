// The saturation rack: its interpolation filters, what passes an identity chain at every oversampling
// factor, the transfer curves, which slots a hit takes, bias and DC removal, band splits and the
// parallel lanes.
#include "engine/DriveLab.h"
#include "core/Rudo.h"
#include "engine/CurveMath.h"
#include "platform/Processor.h"
#include "tests/support/UnitParams.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

namespace
{
constexpr double rate = 48000.0;

// The rack is large (its rings and tables), so each test keeps it on the heap.
struct LabFixture
{
    UnitParams params;
    std::unique_ptr<std::atomic<float>[]> table;
    std::unique_ptr<DriveLab> owned = std::make_unique<DriveLab>();
    DriveLab& lab = *owned;
    // inTable: the parameters' values side by side in one table, as a processor holds them.
    explicit LabFixture(bool inTable = false)
    {
        if (inTable)
        {
            table = std::make_unique<std::atomic<float>[]>(DriveLab::valueCount);
            params.table = table.get();
        }
        params.add(lab);
    }

    void slot(int n, std::initializer_list<std::pair<const char*, float>> values)
    {
        params.set("D" + juce::String(n) + " On", 1);
        for (const auto& [name, value] : values)
            params.set("D" + juce::String(n) + " " + name, value);
    }
};

// One stage whose mix is 0 passes its input exactly, so the rack is its oversampling and nothing else.
void identityChain(LabFixture& f, int os)
{
    f.slot(1, {});
    f.params.set("Lab OS", (float) os);
    f.lab.start(rate);
    ASSERT_EQ(f.lab.count, 1);
    ASSERT_EQ(f.lab.factor, 1 << os);
    f.lab.stages[0].mix = 0.0f;
}

std::vector<float> runChannel(DriveLab& lab, const std::vector<float>& in, int channel)
{
    std::vector<float> out;
    for (float x : in)
        out.push_back(lab.tick(x, channel));
    return out;
}
}

TEST(DriveLab, PolyphaseBranchesEachSumToOne)
{
    const auto lab = std::make_unique<DriveLab>();
    for (int a = 1; a <= 3; ++a)
    {
        const int f = 1 << a;
        const float* taps = lab->tables[a - 1];
        for (int p = 0; p < f; ++p)
        {
            double sum = 0.0;
            for (int j = p; j <= 16 * f; j += f)
                sum += taps[j];
            EXPECT_NEAR(sum, 1.0, 1e-6) << f << "x, branch " << p;
        }
        for (int j = 0; j <= 16 * f; ++j)
            EXPECT_EQ(taps[j], taps[16 * f - j]) << f << "x: symmetric, tap " << j;
        for (int j = 16 * f + 1; j < DriveLab::tableLength; ++j)
            EXPECT_EQ(taps[j], 0.0f) << f << "x: the rest of the slot is unused, " << j;
    }
    // At 2x the even branch is the centre tap alone.
    const float* two = lab->tables[0];
    EXPECT_NEAR(two[16], 1.0f, 1e-6f);
    for (int j = 0; j <= 32; j += 2)
        if (j != 16)
            EXPECT_NEAR(two[j], 0.0f, 1e-7f) << j;
}

// A constant passes unchanged at every factor, on every one of the rings' 32 positions.
TEST(DriveLab, ConstantPassesAnIdentityChain)
{
    for (int os = 0; os <= 3; ++os)
    {
        LabFixture f;
        identityChain(f, os);
        const std::vector<float> dc(200, 0.5f), other(200, -0.25f);
        std::vector<float> left, right;
        for (int i = 0; i < 200; ++i)
        {
            left.push_back(f.lab.tick(dc[(size_t) i], 0));
            right.push_back(f.lab.tick(other[(size_t) i], 1));
        }
        // Past the filters' 16 input samples of start-up, every output is the constant.
        for (int i = 40; i < 200; ++i)
        {
            ASSERT_NEAR(left[(size_t) i], 0.5f, 1e-6f) << "factor " << (1 << os) << ", sample " << i;
            ASSERT_NEAR(right[(size_t) i], -0.25f, 1e-6f) << "factor " << (1 << os) << ", sample " << i;
        }
        if (os == 0)
            for (int i = 0; i < 200; ++i)
                ASSERT_EQ(left[(size_t) i], 0.5f) << "no filter at 1x";
    }
}

// An impulse comes out the same whichever ring position it arrives at: at 1x as it went in, oversampled
// centred 16 samples later with unit sum.
TEST(DriveLab, ImpulseAtEveryPhaseOfTheRing)
{
    for (int os = 0; os <= 3; ++os)
    {
        std::vector<float> first;
        for (int at = 0; at < 40; ++at)
        {
            LabFixture f;
            identityChain(f, os);
            std::vector<float> in((size_t) at + 80, 0.0f);
            in[(size_t) at] = 1.0f;
            const std::vector<float> out = runChannel(f.lab, in, 0);
            const std::vector<float> response(out.begin() + at, out.end());
            if (at == 0)
            {
                first = response;
                double sum = 0.0;
                int peak = 0;
                for (size_t i = 0; i < response.size(); ++i)
                {
                    sum += response[i];
                    if (std::fabs(response[i]) > std::fabs(response[(size_t) peak]))
                        peak = (int) i;
                }
                EXPECT_NEAR(sum, 1.0, 1e-5) << "factor " << (1 << os);
                EXPECT_EQ(peak, os == 0 ? 0 : 16) << "factor " << (1 << os);
                if (os == 0)
                    EXPECT_EQ(response[0], 1.0f);
                else
                {
                    EXPECT_NEAR(response[16], 0.9355f, 1e-3f) << "factor " << (1 << os);
                    for (int k = 1; k <= 16; ++k)
                        EXPECT_NEAR(response[(size_t) (16 - k)], response[(size_t) (16 + k)], 1e-6f)
                            << "factor " << (1 << os) << ": linear phase";
                }
                for (size_t i = 33; i < response.size(); ++i)
                    EXPECT_EQ(response[i], 0.0f) << "factor " << (1 << os) << ": over after 32 samples";
            }
            else
                ASSERT_EQ(response, first) << "factor " << (1 << os) << ", impulse at ring position " << at % 32;
        }
    }
}

TEST(DriveLab, CurveTable)
{
    const float xs[5] { -1, -0.5f, 0, 0.5f, 1 };
    const double expected[6][5] {
        { -0.761594156, -0.462117157, 0, 0.462117157, 0.761594156 }, // Soft
        { -1, -0.5, 0, 0.5, 1 },                                     // Hard
        { -0.913835496, -0.482134766, 0, 0.343711853, 0.518243800 }, // Tube
        { -1, -0.5, 0, 0.5, 1 },                                     // Fold
        { -0.482013790, -0.380797078, 0, 0.462117157, 0.761594156 }, // Asym
        { -0.137086948, -0.083181088, 0, 0.393469340, 0.632120559 }, // Diode
    };
    const float points[9] { 0.1f, -0.3f, 0.5f, 0.2f, -0.9f, 0.4f, 0.0f, 0.7f, -1.0f };
    const double drawn[5] { 0.1, 0.5, -0.9, 0.0, -1.0 };
    for (int shape = 0; shape < 7; ++shape)
        for (int i = 0; i < 5; ++i)
            EXPECT_NEAR(DriveLab::curve(shape, xs[i], points), shape < 6 ? expected[shape][i] : drawn[i], 1e-6)
                << DriveLab::shapeNames()[shape] << " at " << xs[i];

    EXPECT_EQ(DriveLab::curve(2, 0.0f, points), 0.0f) << "Tube at 0";
    EXPECT_NEAR(DriveLab::curve(3, 5.0f, points), 1.0f, 1e-6f) << "Fold repeats every 4";
    EXPECT_NEAR(DriveLab::curve(3, 3.0f, points), -1.0f, 1e-6f);
    EXPECT_NEAR(DriveLab::curve(3, 2.0f, points), 0.0f, 1e-6f);
    EXPECT_EQ(DriveLab::curve(1, 7.0f, points), 1.0f);
    EXPECT_EQ(DriveLab::curve(6, 1.0f, points), points[8]) << "the last point exactly";
    EXPECT_EQ(DriveLab::curve(6, 3.0f, points), points[8]);
    EXPECT_EQ(DriveLab::curve(6, -4.0f, points), points[0]) << "below -1: the first point";
    EXPECT_NEAR(DriveLab::curve(6, -0.875f, points), 0.5f * (0.1f - 0.3f), 1e-6f) << "between points 1 and 2";
    EXPECT_EQ(DriveLab::curve(6, std::nanf(""), points), points[0]);
    EXPECT_EQ(DriveLab::curve(17, 0.0f, points), points[4]) << "any other shape draws";

    // With the default points "Draw" is the straight line.
    LabFixture f;
    float line[9];
    for (int k = 0; k < 9; ++k)
        line[k] = f.lab.slots[0].point[k]->get();
    for (float x : { -1.0f, -0.3f, 0.0f, 0.6f, 1.0f })
        EXPECT_NEAR(DriveLab::curve(6, x, line), x, 1e-6f);
}

TEST(DriveLab, WhichSlotsAHitTakes)
{
    {
        // Hits in turn, each after one change: the rack is off, then on again with the slot it had (with the
        // values read one at a time and from one table).
        const struct
        {
            const char* name;
            float value;
            int count;
        } hits[] { { "Lab mix", 100, 1 },  { "Lab mix", 0, 0 },    { "Lab mix", 100, 1 },
                   { "Lab bypass", 1, 0 }, { "Lab bypass", 0, 1 }, { "D1 On", 0, 0 },
                   { "D1 On", 1, 1 },      { "D1 Mix", 0, 0 },     { "D1 Mix", 100, 1 } };
        for (bool inTable : { false, true })
        {
            LabFixture f(inTable);
            f.slot(1, {});
            for (const auto& hit : hits)
            {
                f.params.set(hit.name, hit.value);
                f.lab.start(rate);
                EXPECT_EQ(f.lab.count, hit.count) << "\"" << hit.name << "\" " << hit.value << ", table " << inTable;
            }
        }
    }
    {
        LabFixture f;
        f.slot(1, { { "Mix", 0 }, { "Shape", 1 } });
        f.slot(2, { { "Shape", 3 }, { "Drive", 6 }, { "Lane", 1 }, { "Band", 2 }, { "Feedback", 45 } });
        f.slot(4, { { "Shape", 5 }, { "Level", -36 }, { "Mix", 25 } });
        f.params.set("Lab OS", 2);
        f.params.set("Lab low Hz", 200);
        f.params.set("Lab mix", 80);
        f.params.set("Lab balance", 30);
        f.lab.start(rate);
        ASSERT_EQ(f.lab.count, 2) << "slot 1 is on at mix 0: it takes no place";
        const DriveLab::Stage& a = f.lab.stages[0];
        EXPECT_EQ(a.shape, 3);
        EXPECT_EQ(a.lane, 1);
        EXPECT_EQ(a.band, 2);
        EXPECT_NEAR(a.drive, std::pow(10.0f, 6.0f / 20.0f), 1e-6f);
        EXPECT_FLOAT_EQ(a.feedback, 0.45f);
        EXPECT_EQ(a.mix, 1.0f);
        EXPECT_NEAR(a.level, std::pow(10.0f, -3.0f / 20.0f), 1e-6f);
        EXPECT_EQ(a.biasOffset, DriveLab::curve(3, 0.0f, a.points));
        const DriveLab::Stage& b = f.lab.stages[1];
        EXPECT_EQ(b.shape, 5);
        EXPECT_FLOAT_EQ(b.mix, 0.25f);
        EXPECT_NEAR(b.level, std::pow(10.0f, -36.0f / 20.0f), 1e-7f);
        EXPECT_EQ(f.lab.factor, 4);
        EXPECT_EQ(f.lab.table, f.lab.tables[1]);
        EXPECT_FLOAT_EQ(f.lab.wetMix, 0.8f);
        EXPECT_FLOAT_EQ(f.lab.balanceAmount, 0.3f);
        EXPECT_FALSE(f.lab.parallelLanes);
        // The filters run at the oversampled rate.
        EXPECT_NEAR(f.lab.lowCoef, 1.0 - std::exp(-2.0 * M_PI * 200.0 / (4.0 * rate)), 1e-7);
        EXPECT_NEAR(f.lab.emphasisCoef, 1.0 - std::exp(-2.0 * M_PI * 900.0 / (4.0 * rate)), 1e-7);
        EXPECT_NEAR(f.lab.dcCoef, 1.0 - std::exp(-2.0 * M_PI * 12.0 / (4.0 * rate)), 1e-8);

        // Every hit starts from silence: the states of the previous one are gone.
        for (int i = 0; i < 500; ++i)
            f.lab.tick(std::sin(i * 0.3f), i % 2);
        f.lab.start(rate);
        for (const DriveLab::Stage& s : f.lab.stages)
            for (const auto& both : s.state)
                for (float v : both)
                    EXPECT_EQ(v, 0.0f);
        EXPECT_EQ(f.lab.writeIndex[0], 0);
    }
}

// A stage's offset is its curve at its bias, bit for bit, for every shape and both zeros.
TEST(DriveLab, BiasOffsetIsTheCurveAtTheBias)
{
    LabFixture f;
    f.params.set("D1 Point 5", -0.3f);
    f.params.set("D1 Point 6", 0.4f);
    for (int shape = 0; shape < 7; ++shape)
        for (float bias : { 0.0f, -0.0f, 0.25f, -0.7f })
        {
            float values[DriveLab::Slot::valueCount];
            float* v = values;
            f.lab.slots[0].each([&v](ParamRef p) { *v++ = p->get(); });
            values[1] = (float) shape; // the slot's values in the order of its parameters: Shape
            values[7] = bias;          // Bias
            DriveLab::Stage stage;
            stage.load(values);
            const float expected = DriveLab::curve(shape, bias, stage.points);
            EXPECT_EQ(std::memcmp(&stage.biasOffset, &expected, sizeof expected), 0)
                << DriveLab::shapeNames()[shape] << " at " << bias << ": " << stage.biasOffset << ", " << expected;
        }
}

// The curve's output at the bias is taken off after the curve, and whatever constant remains goes
// through the 12 Hz DC blocker.
TEST(DriveLab, BiasAndDcRemoval)
{
    LabFixture f;
    f.slot(1, { { "Shape", 4 }, { "Bias", 0.5f }, { "Drive", 12 }, { "Level", 0 } });
    f.params.set("Lab OS", 0);
    f.lab.start(rate);
    for (int i = 0; i < 4800; ++i)
        ASSERT_EQ(f.lab.tick(0.0f, 0), 0.0f) << "silence stays silent under a bias, sample " << i;

    // A constant: the stage replaces it with its saturated version, whose constant part then decays.
    f.lab.start(rate);
    float first = 0.0f, last = 0.0f;
    for (int i = 0; i < 96000; ++i)
    {
        const float y = f.lab.tick(0.3f, 0);
        if (i == 0)
            first = y;
        last = y;
    }
    EXPECT_GT(std::fabs(first - 0.3f), 0.05f);
    EXPECT_NEAR(last, 0.0f, 1e-4f) << "after 2 s the constant is gone";
}

// A stage on one band leaves the rest of the signal as it was.
TEST(DriveLab, BandSplits)
{
    // 24 dB into a hard clip and 24 dB back down: what stays below the clip comes out as it went in.
    auto distortion = [](int band, double hz)
    {
        LabFixture f;
        f.slot(1, { { "Shape", 1 }, { "Drive", 24 }, { "Band", (float) band }, { "Level", -24 } });
        f.params.set("Lab OS", 0);
        f.lab.start(rate);
        double e = 0.0, d = 0.0;
        for (int i = 0; i < 9600; ++i)
        {
            const float x = 0.5f * (float) std::sin(2.0 * M_PI * hz * i / rate);
            const float y = f.lab.tick(x, 0);
            if (i >= 4800)
            {
                e += (double) x * x;
                d += (double) (y - x) * (y - x);
            }
        }
        return std::sqrt(d / e); // change relative to the input
    };
    EXPECT_GT(distortion(0, 5000), 0.3) << "Full: clipped hard";
    EXPECT_LT(distortion(1, 5000), 0.08) << "Low leaves 5 kHz nearly alone";
    EXPECT_GT(distortion(1, 60), 0.3) << "Low clips 60 Hz";
    EXPECT_LT(distortion(3, 60), 0.08) << "High leaves 60 Hz nearly alone";
    EXPECT_GT(distortion(3, 8000), 0.3) << "High clips 8 kHz";
    EXPECT_GT(distortion(2, 1000), 0.3) << "Mid clips 1 kHz";
    EXPECT_LT(distortion(2, 20), 0.5 * distortion(2, 1000)) << "and much less of 20 Hz";
}

// Parallel lanes: at balance 0 only lane A is heard, at 100 only lane B, and lane B keeps running
// (and its states) while unheard.
TEST(DriveLab, ParallelBalanceAtItsEnds)
{
    const int n = 2400;
    auto signal = [](int i) { return 0.6f * (float) std::sin(i * 0.05) + 0.2f * (float) std::sin(i * 0.31); };
    auto render = [&](bool parallel, float balance, bool laneA, bool laneB, int os, LabFixture* keep = nullptr)
    {
        LabFixture local;
        LabFixture& f = keep != nullptr ? *keep : local;
        if (laneA)
            f.slot(1, { { "Shape", 2 }, { "Drive", 15 }, { "Lane", 0 } });
        if (laneB)
            f.slot(3, { { "Shape", 3 }, { "Drive", 9 }, { "Lane", 1 }, { "Feedback", 30 } });
        f.params.set("Lab parallel", parallel ? 1.0f : 0.0f);
        f.params.set("Lab balance", balance);
        f.params.set("Lab OS", (float) os);
        f.lab.start(rate);
        std::vector<float> out;
        for (int i = 0; i < n; ++i)
        {
            out.push_back(f.lab.tick(signal(i), 0));
            f.lab.tick(-signal(i), 1);
        }
        return out;
    };
    for (int os : { 0, 1 })
    {
        LabFixture both;
        EXPECT_EQ(render(true, 0, true, true, os, &both), render(false, 0, true, false, os)) << "balance 0: lane A";
        ASSERT_EQ(both.lab.count, 2);
        EXPECT_NE(both.lab.stages[1].state[4][0], 0.0f) << "lane B ran: its feedback sample moved";
        const auto onlyB = render(true, 100, true, true, os), b = render(false, 0, false, true, os);
        for (int i = 0; i < n; ++i)
            ASSERT_NEAR(onlyB[(size_t) i], b[(size_t) i], 1e-6f) << "balance 100: lane B, sample " << i;

        const auto a = render(false, 0, true, false, os);
        const auto half = render(true, 50, true, true, os);
        for (int i = 0; i < n; ++i)
            ASSERT_NEAR(half[(size_t) i], 0.5f * (a[(size_t) i] + b[(size_t) i]), 1e-6f) << i;
        EXPECT_NE(render(false, 50, true, true, os), half) << "in series the second stage takes the first's output";
    }
}

TEST(DriveLab, BothChannelsAtOnceMatchEachChannelAlone)
{
    // Slots over every band on both lanes, in parallel or in series, with one to four of them on: tickPair
    // gives tick's bits on each channel at every factor, for every shape, in its plain form and in its form
    // for eight-float vectors (which carries its wavefront from one tick into the next where the factor
    // exceeds the last stage's index, with the stages one or two steps apart), and after settle leaves the
    // stages' states as tick does, also part-way through, from where it goes on with the same bits; tickRun
    // gives the same bits in runs of any length. A loud input takes Fold's far range, where it folds a lane
    // at a time.
    struct Case
    {
        int shapes[4];
        int slotsOn;
        bool parallel;
        float gain;
    };
    static constexpr Case cases[] {
        { { 2, 3, 4, 5 }, 4, true, 1.0f },   { { 0, 1, 6, 0 }, 4, true, 1.0f }, { { 5, 2, 3, 4 }, 3, false, 1.0f },
        { { 4, 0, 0, 0 }, 1, false, 1.0f },  { { 6, 5, 0, 0 }, 2, true, 1.0f }, { { 3, 5, 3, 1 }, 4, true, 1e10f },
        { { 3, 3, 0, 0 }, 2, false, 1e10f },
    };
    auto setUp = [](LabFixture& f, int os, const Case& c)
    {
        for (int d = 1; d <= c.slotsOn; ++d)
            f.slot(d, { { "Shape", (float) c.shapes[d - 1] },
                        { "Band", (float) (d - 1) },
                        { "Lane", (float) (d % 2) },
                        { "Feedback", 30 },
                        { "Pre", 6 } });
        f.params.set("Lab parallel", c.parallel ? 1.0f : 0.0f);
        f.params.set("Lab OS", (float) os);
        f.lab.start(rate);
    };
    const bool wideForms[] { false, Processor::hasAvx2() };
    for (const Case& c : cases)
        for (int os = 0; os <= 3; ++os)
            for (bool wide : wideForms)
            {
                LabFixture single, pair, runs;
                setUp(single, os, c);
                setUp(pair, os, c);
                setUp(runs, os, c);
                ASSERT_EQ(pair.lab.count, c.slotsOn);
                pair.lab.wideVectors = runs.lab.wideVectors = wide;
                std::vector<float> in[2], out[2];
                auto sameStates = [&](int sample)
                {
                    pair.lab.settle();
                    for (int s = 0; s < c.slotsOn; ++s)
                        EXPECT_EQ(std::memcmp(pair.lab.stages[s].state, single.lab.stages[s].state,
                                              sizeof single.lab.stages[s].state),
                                  0)
                            << "the states of stage " << s << ", shape " << c.shapes[0] << ", factor " << (1 << os)
                            << ", wide " << wide << ", after sample " << sample;
                };
                for (int i = 0; i < 3000; ++i)
                {
                    if (i == 1 || i == 1117)
                        sameStates(i);
                    const float l = c.gain * 0.8f * (float) std::sin(i * 0.013) * (float) std::exp(-i / 1500.0);
                    const float r = c.gain * 0.5f * (float) std::sin(i * 0.071 + 1.0);
                    const float a = single.lab.tick(l, 0), b = single.lab.tick(r, 1);
                    float v[2] { l, r };
                    pair.lab.tickPair(v);
                    ASSERT_EQ(v[0], a) << "shape " << c.shapes[0] << ", factor " << (1 << os) << ", wide " << wide
                                       << ", sample " << i;
                    ASSERT_EQ(v[1], b) << "shape " << c.shapes[0] << ", factor " << (1 << os) << ", wide " << wide
                                       << ", sample " << i;
                    in[0].push_back(l);
                    in[1].push_back(r);
                    out[0].push_back(a);
                    out[1].push_back(b);
                }
                sameStates(3000);

                // The same inputs in runs of one to 64 pairs, odd lengths among them.
                static constexpr int runLengths[] { 1, 7, 16, 3, 64, 2, 33 };
                std::vector<float> v;
                for (int i = 0, k = 0; i < 3000; k = (k + 1) % (int) std::size(runLengths))
                {
                    const int n = std::min(runLengths[k], 3000 - i);
                    v.resize((size_t) (2 * n));
                    for (int j = 0; j < n; ++j)
                    {
                        v[(size_t) (2 * j)] = in[0][(size_t) (i + j)];
                        v[(size_t) (2 * j + 1)] = in[1][(size_t) (i + j)];
                    }
                    runs.lab.tickRun(reinterpret_cast<float(*)[2]>(v.data()), n);
                    for (int j = 0; j < n; ++j)
                        for (int ch = 0; ch < 2; ++ch)
                            ASSERT_EQ(v[(size_t) (2 * j + ch)], out[ch][(size_t) (i + j)])
                                << "in runs, shape " << c.shapes[0] << ", factor " << (1 << os) << ", wide " << wide
                                << ", sample " << i + j << ", channel " << ch;
                    i += n;
                }
            }
}

// A hit keeps the design of the hit before only while every value start reads and the rate are as they were:
// a hit after any one of the rack's parameters or the rate changed, again with the change and after it was
// undone, plays the bits of a new rack started with the hit's values, and starts from a new rack's states
// whatever the hit before left running; whether the values are read one parameter at a time or, as a
// processor holds them, side by side in one table.
TEST(DriveLab, EveryHitPlaysAsANewRackWithItsValues)
{
    // Four slots in parallel at 8x: two drawn curves that the signal takes over all their points, the others
    // on the low and the high band.
    auto setUp = [](LabFixture& f)
    {
        f.slot(1, { { "Shape", 6 }, { "Drive", 12 } });
        f.slot(2, { { "Shape", 3 }, { "Band", 1 }, { "Lane", 1 }, { "Feedback", 30 } });
        f.slot(3, { { "Shape", 6 }, { "Drive", 10 }, { "Pre", 6 } });
        f.slot(4, { { "Shape", 5 }, { "Band", 3 }, { "Lane", 1 } });
        f.params.set("Lab parallel", 1);
        f.params.set("Lab OS", 3);
    };
    constexpr double baseRate = 48000.0, otherRate = 96000.0;

    // One change per parameter, from its set-up value to one 30 % (else 70 %) into its range on its step; an
    // empty name changes the rate.
    struct Change
    {
        juce::String name;
        float from, to;
    };
    std::vector<Change> changes;
    {
        LabFixture f;
        setUp(f);
        for (const auto& p : f.params.owned)
        {
            const auto& range = p->range;
            float to = range.snapToLegalValue(range.start + 0.3f * (range.end - range.start));
            if (to == p->get())
                to = range.snapToLegalValue(range.start + 0.7f * (range.end - range.start));
            changes.push_back({ p->getParameterID(), p->get(), to });
        }
        changes.push_back({ {}, 0.0f, 0.0f });
    }

    struct Hit
    {
        bool changed;
        std::vector<float> out;
    };
    constexpr int samples = 256;
    static constexpr int runLengths[] { 16, 7, 1, 33, 16, 64, 3 };
    auto play = [](DriveLab& lab)
    {
        std::vector<float> v((size_t) (2 * samples));
        for (int i = 0; i < samples; ++i)
        {
            v[(size_t) (2 * i)] = 0.8f * (float) std::sin(i * 0.013);
            v[(size_t) (2 * i + 1)] = 0.5f * (float) std::sin(i * 0.071 + 1.0);
        }
        if (lab.count == 0)
            return v; // the render loop leaves the samples as they are
        for (int i = 0, k = 0; i < samples; k = (k + 1) % (int) std::size(runLengths))
        {
            const int n = std::min(runLengths[k], samples - i);
            lab.tickRun(reinterpret_cast<float(*)[2]>(v.data() + 2 * i), n);
            i += n;
        }
        lab.settle();
        return v;
    };
    auto same = [](const auto& a, const auto& b) { return std::memcmp(&a, &b, sizeof a) == 0; };
    const auto fresh = std::make_unique<DriveLab>();

    const bool wideForms[] { false, Processor::hasAvx2() };
    for (const Change& change : changes)
        for (bool wide : wideForms)
            for (bool inTable : { false, true })
            {
                const juce::String what = (change.name.isEmpty() ? juce::String("the rate") : change.name)
                                          + (wide ? ", eight-float form" : ", plain form")
                                          + (inTable ? ", values in a table" : "");
                LabFixture reused(inTable);
                ASSERT_EQ(reused.lab.valueRun != nullptr, inTable);
                setUp(reused);
                reused.lab.wideVectors = wide;
                Hit hits[] { { false, {} }, { true, {} }, { true, {} }, { false, {} } };
                for (Hit& hit : hits)
                {
                    const bool parameter = change.name.isNotEmpty();
                    if (parameter)
                        reused.params.set(change.name, hit.changed ? change.to : change.from);
                    const double hitRate = !parameter && hit.changed ? otherRate : baseRate;
                    reused.lab.start(hitRate);

                    LabFixture started(inTable);
                    setUp(started);
                    if (parameter)
                        started.params.set(change.name, hit.changed ? change.to : change.from);
                    started.lab.wideVectors = wide;
                    started.lab.start(hitRate);

                    // What runs starts as on a rack that never ran (nothing runs without a stage).
                    const DriveLab& lab = reused.lab;
                    ASSERT_EQ(lab.count, started.lab.count) << what;
                    EXPECT_FALSE(lab.flowing) << what;
                    if (lab.count > 0)
                    {
                        bool clear = same(lab.history, fresh->history) && same(lab.upsampled, fresh->upsampled)
                                     && same(lab.writeIndex, fresh->writeIndex) && same(lab.wavefront, fresh->wavefront)
                                     && same(lab.laneState, fresh->laneState) && same(lab.flight, fresh->flight)
                                     && same(lab.inputs, fresh->inputs);
                        for (int s = 0; s < DriveLab::slotCount; ++s)
                            clear = clear && same(lab.stages[s].state, fresh->stages[s].state);
                        EXPECT_TRUE(clear) << what << ": a hit starts from silence";
                    }

                    hit.out = play(reused.lab);
                    const std::vector<float> expected = play(started.lab);
                    ASSERT_EQ(hit.out.size(), expected.size());
                    EXPECT_EQ(std::memcmp(hit.out.data(), expected.data(), expected.size() * sizeof(float)), 0)
                        << what << ", " << (hit.changed ? "changed" : "as set up") << ": as a new rack plays";
                    for (int s = 0; s < lab.count; ++s)
                        EXPECT_TRUE(same(lab.stages[s].state, started.lab.stages[s].state)) << what << ", stage " << s;
                }
                // The change is heard (the points of the slots that do not draw their curve aside).
                if (!change.name.startsWith("D2 Point") && !change.name.startsWith("D4 Point"))
                    EXPECT_NE(hits[1].out, hits[0].out) << what << ": the change is heard";
                EXPECT_EQ(hits[3].out, hits[0].out) << what << ": undone";
            }
}

// A processor holds the rack's values side by side in its value table, so start reads them in one run: the
// values of the parameters themselves.
TEST(DriveLab, AProcessorsRackReadsItsValuesInOneRun)
{
    Rudo r(nullptr, false, false);
    DriveLab& lab = r.driveLab;
    ASSERT_NE(lab.valueRun, nullptr);
    *lab.slots[2].point[6] = 0.125f;
    *lab.highHz = 9000.0f;
    *lab.slots[3].level = -7.5f;
    DriveLab::Inputs inputs;
    lab.read(inputs, 44100.0);
    int i = 0;
    lab.eachParam(
        [&](ParamRef p)
        {
            EXPECT_EQ(inputs.values[i], p->get()) << p->getParameterID();
            ++i;
        });
    EXPECT_EQ(i, DriveLab::valueCount);
    EXPECT_EQ(inputs.values[DriveLab::rackValueCount + 2 * DriveLab::Slot::valueCount + 11 + 6], 0.125f)
        << "D3 Point 7";
    EXPECT_EQ(inputs.rate, 44100.0);
}

// The inputs where the tanh changes its way: signed zeros, tiny and huge values, its cap at 20, infinities
// and a value that is not a number.
const float tanhEdges[] { 0.0f,
                          -0.0f,
                          1e-40f,
                          -1e-40f,
                          1e-30f,
                          0.38f,
                          9.0f,
                          9.01f,
                          9.02f,
                          -9.02f,
                          19.99f,
                          20.0f,
                          25.0f,
                          -1e10f,
                          std::numeric_limits<float>::infinity(),
                          -std::numeric_limits<float>::infinity(),
                          std::nanf("") };

// The four-lane tanh of the wide form gives the one-lane bits on every lane (every 997th float and the edges).
static __attribute__((target("avx2"))) void tanhOfFour(const float* x, float* y)
{
    _mm_storeu_ps(y, CurveMath::tanhQuad(_mm_loadu_ps(x)));
}

TEST(DriveLab, CurveTanhInFourLanesGivesTheOneLaneBits)
{
    if (!Processor::hasAvx2())
        GTEST_SKIP() << "no four-double vectors on this processor";
    std::vector<float> xs(std::begin(tanhEdges), std::end(tanhEdges));
    for (std::uint64_t u = 0; u < 0x100000000ull; u += 997)
    {
        const std::uint32_t bits = (std::uint32_t) u;
        float x;
        std::memcpy(&x, &bits, sizeof x);
        xs.push_back(x);
    }
    while (xs.size() % 4 != 0)
        xs.push_back(1.0f);
    int wrong = 0;
    for (size_t i = 0; i < xs.size(); i += 4)
    {
        float y[4];
        tanhOfFour(&xs[i], y);
        for (size_t l = 0; l < 4; ++l)
        {
            const float one = CurveMath::tanh(xs[i + l]);
            if (std::memcmp(&one, &y[l], sizeof one) != 0 && ++wrong < 5)
                ADD_FAILURE() << "tanh(" << xs[i + l] << ") in lane " << l << ": " << y[l] << ", alone " << one;
        }
    }
    EXPECT_EQ(wrong, 0);
}

// The curves' tanh is the float nearest to the exact value (a long double reference, over every 997th
// float and the edges), and its two-lane form gives the one-lane bits on each lane.
TEST(DriveLab, CurveTanhIsTheNearestFloat)
{
    auto same = [](float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; };
    auto check = [&](float x)
    {
        const float y = CurveMath::tanh(x);
        if (std::isnan(x))
            return std::isnan(y);
        return same(y, (float) std::tanh((long double) x));
    };
    for (float x : tanhEdges)
        EXPECT_TRUE(check(x)) << x;
    int wrong = 0;
    for (std::uint64_t u = 0; u < 0x100000000ull; u += 997)
    {
        const std::uint32_t bits = (std::uint32_t) u;
        float x;
        std::memcpy(&x, &bits, sizeof x);
        if (!check(x) && ++wrong < 5)
            ADD_FAILURE() << "tanh(" << x << ")";
    }
    EXPECT_EQ(wrong, 0);

    for (float a : { -3.0f, -0.5f, 0.0f, 0.001f, 2.5f })
        for (float b : { 4.0f, -0.25f, std::nanf("") })
        {
            alignas(16) float out[4];
            _mm_store_ps(out, CurveMath::tanhPair(_mm_setr_ps(a, b, 0.0f, 0.0f)));
            EXPECT_TRUE(same(out[0], CurveMath::tanh(a))) << a;
            if (!std::isnan(b))
                EXPECT_EQ(out[1], CurveMath::tanh(b)) << b;
            else
                EXPECT_TRUE(std::isnan(out[1]));
        }
}
