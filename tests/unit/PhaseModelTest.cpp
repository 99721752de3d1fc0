// Phase models: the record in both forms with every reading limit, the deep copy and the phase bank.
#include "core/PhaseModel.h"
#include "core/AttackPool.h"
#include "core/PhaseModelRecord.h"
#include "core/PhasePool.h"
#include "support/PoolFixtures.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>

using namespace pools;

namespace
{
// NaN compares false with every number, so a limit written as "refuse if below or above" would let
// it through. That is why the limit tables give NaN its own cases beside the ordinary bounds.
const float floatNaN = std::numeric_limits<float>::quiet_NaN();

// One row of a limit table: a change made to a copy of a valid base model, and whether the changed
// model may still be read. A row should break a single rule, since a second broken rule would hide
// a missing check for the first.
struct Mutation
{
    // Goes into the failure trace, as the rows share one set of assertions and would otherwise
    // look alike.
    const char* what;
    std::function<void(PhaseModel&)> change;
    bool valid;
};

// Writes the changed model and reads it back: the writer keeps whatever the fields hold, so each case
// is the record of exactly that change. The phase bank takes exactly the models the record reads, so that
// whatever it holds is saved and loaded again with the project.
void expectReads(const PhaseModel& base, const std::vector<Mutation>& cases)
{
    // Each row starts again from the base, so changes never add up from one row to the next.
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        PhaseModel m = base;
        c.change(m);
        const Bytes bytes = modelRecord(m);
        const ModelRead r = readModel(bytes);
        EXPECT_EQ(r.ok, c.valid);
        // Checked for refused records too: a reader that gives up must still not have moved beyond
        // the bytes it was given.
        EXPECT_LE(r.position, static_cast<int64_t>(bytes.size()));
        if (c.valid)
        {
            EXPECT_TRUE(r.model.identical(m));
            EXPECT_EQ(r.position, static_cast<int64_t>(bytes.size()));
        }
        // A fresh bank for each row keeps slot 5 free and rules out a match with a model stored by
        // an earlier row. The answer is then 5 for a model that was taken and 0 for one that was
        // refused.
        auto pool = std::make_unique<PhasePool>();
        EXPECT_EQ(pool->add(m, 5), c.valid ? 5 : 0);
        EXPECT_EQ(pool->filled(5), c.valid);
    }
}
}

TEST(PhaseModelRecord, PartialLayout)
{
    const PhaseModel m = partialModel(2, 24000);
    const Bytes bytes = modelRecord(m);
    // The header is three 32-bit integers and four floats, 12 + 16 = 28 bytes. A frame is its
    // position and gain, 8 bytes, then 12 partials of five floats, 12 × 20 = 240, which makes 248.
    ASSERT_EQ(bytes.size(), 28u + 2u * 248u);
    int32_t head[3];
    float gains[4];
    std::memcpy(head, bytes.data(), 12);
    std::memcpy(gains, bytes.data() + 12, 16);
    EXPECT_EQ(head[0], 2);
    EXPECT_EQ(head[1], m.modelStart);
    EXPECT_EQ(head[2], m.modelEnd);
    EXPECT_EQ(gains[0], m.inputGain);
    EXPECT_EQ(gains[1], m.outputGain);
    EXPECT_EQ(gains[2], m.clipKnee);
    EXPECT_EQ(gains[3], m.fitLevel);
    // Comparing the raw memory of the frame array with the stream holds the struct to the record's
    // layout. A new field, a changed order or padding in a frame would break this check, and
    // records already saved would no longer match.
    EXPECT_EQ(std::memcmp(bytes.data() + 28, m.partialFrames.data(), 2 * 248), 0)
        << "a frame is written as its 248 bytes in field order";
}

TEST(PhaseModelRecord, SpectralLayout)
{
    PhaseModel m = spectralModel(24000, 0);
    // Hops 0 to 2 have no tones and take one count byte each, so the count of hop 3 sits at 28 +
    // 3. Its first bin follows at 28 + 4, the left value at 28 + 5 and the right at 28 + 9, which
    // puts the second bin at 28 + 13.
    m.spectrum[3] = { { 5, 0.5f, -0.25f }, { 9, 1.0f, 2.0f } };
    m.partialFrames = partialModel(2).partialFrames; // a spectral model never writes its partial frames
    const Bytes bytes = modelRecord(m);
    // The header, one count byte for each of the 251 hops, and two tones of 9 bytes: a one-byte
    // bin and two floats.
    ASSERT_EQ(bytes.size(), 28u + 251u + 18u);
    int32_t count = 0;
    std::memcpy(&count, bytes.data(), 4);
    // The sign of the first integer tells the two forms apart: positive counts partial frames,
    // negative counts spectral hops.
    EXPECT_EQ(count, -251);
    EXPECT_EQ(bytes[28 + 3], 2);
    EXPECT_EQ(bytes[28 + 4], 5);
    float left = 0;
    std::memcpy(&left, bytes.data() + 28 + 5, 4);
    EXPECT_EQ(left, 0.5f);
    EXPECT_EQ(bytes[28 + 13], 9);
}

TEST(PhaseModelRecord, RoundTrips)
{
    // Both forms at their small and large ends: 2 and 320 frames are the fewest and most a partial
    // model may have, and 92 tones the most a hop may have. An end of 24001 adds a hop for a
    // single extra sample.
    const PhaseModel models[] = {
        partialModel(2, 24000),  partialModel(7, 24000, 3), partialModel(320, 240000, 4),
        spectralModel(24000, 1), spectralModel(24001, 4),   spectralModel(240000, 92, 5),
    };
    for (const auto& m : models)
    {
        const Bytes bytes = modelRecord(m);
        const ModelRead r = readModel(bytes);
        ASSERT_TRUE(r.ok);
        EXPECT_TRUE(r.model.identical(m));
        EXPECT_EQ(r.position, static_cast<int64_t>(bytes.size()));
        // Writing the model that was read must give the same bytes, so saving a loaded project
        // again does not alter its records.
        EXPECT_EQ(modelRecord(r.model), bytes);
    }

    // Records follow each other in one stream; each read stops at the end of its own record.
    juce::MemoryOutputStream out;
    // A partial record followed by a spectral one, then a marker integer. If either read took a
    // byte too many or too few, the next record or the 77 would come out wrong.
    models[1].write(out);
    models[4].write(out);
    out.writeInt(77);
    // With false the stream refers to the data of out without copying it, so out has to outlive
    // the stream and stay unchanged while it is read.
    juce::MemoryInputStream in(out.getData(), out.getDataSize(), false);
    PhaseModel a, b;
    ASSERT_TRUE(a.read(in));
    ASSERT_TRUE(b.read(in));
    EXPECT_TRUE(a.identical(models[1]));
    EXPECT_TRUE(b.identical(models[4]));
    EXPECT_EQ(in.readInt(), 77);

    // A reused model object reads into a fresh default model.
    PhaseModel reused = partialModel(5);
    // A second stream starts again at the first record, which has seven frames. The five frames
    // and the header values already in the object must all be replaced, or the comparison below
    // fails.
    juce::MemoryInputStream again(out.getData(), out.getDataSize(), false);
    ASSERT_TRUE(reused.read(again));
    EXPECT_TRUE(reused.identical(models[1]));
}

TEST(PhaseModelRecord, HeaderLimits)
{
    const std::vector<Mutation> cases = {
        { "start 0", [](PhaseModel& m) { m.modelStart = 0; }, true },
        { "start 23999", [](PhaseModel& m) { m.modelStart = 23999; }, true },
        { "start 24000", [](PhaseModel& m) { m.modelStart = 24000; }, false },
        { "start -1", [](PhaseModel& m) { m.modelStart = -1; }, false },
        { "end 23999",
          [](PhaseModel& m)
          {
              // The last frame must lie exactly at the model's end, so it moves along with the
              // end. Otherwise the frame check would refuse the model and the lower limit of the
              // end would go untested.
              m.modelEnd = 23999;
              m.partialFrames.back().position = 23999;
          },
          false },
        { "end 240001",
          [](PhaseModel& m)
          {
              m.modelEnd = 240001;
              m.partialFrames.back().position = 240001;
          },
          false },
        { "input gain 0", [](PhaseModel& m) { m.inputGain = 0.0f; }, true },
        { "input gain 1.5", [](PhaseModel& m) { m.inputGain = 1.5f; }, true },
        { "input gain 1.5001", [](PhaseModel& m) { m.inputGain = 1.5001f; }, false },
        { "input gain -0.001", [](PhaseModel& m) { m.inputGain = -0.001f; }, false },
        { "input gain NaN", [](PhaseModel& m) { m.inputGain = floatNaN; }, false },
        { "output gain 12", [](PhaseModel& m) { m.outputGain = 12.0f; }, true },
        { "output gain 0", [](PhaseModel& m) { m.outputGain = 0.0f; }, false },
        { "output gain 12.001", [](PhaseModel& m) { m.outputGain = 12.001f; }, false },
        { "output gain NaN", [](PhaseModel& m) { m.outputGain = floatNaN; }, false },
        { "knee 0.4", [](PhaseModel& m) { m.clipKnee = 0.4f; }, true },
        { "knee 0.9959", [](PhaseModel& m) { m.clipKnee = 0.9959f; }, true },
        { "knee 0.3999", [](PhaseModel& m) { m.clipKnee = 0.3999f; }, false },
        { "knee 0.9961", [](PhaseModel& m) { m.clipKnee = 0.9961f; }, false },
        { "knee 0", [](PhaseModel& m) { m.clipKnee = 0.0f; }, false },
        { "knee NaN", [](PhaseModel& m) { m.clipKnee = floatNaN; }, false },
        { "hard clip on a partial model",
          [](PhaseModel& m)
          {
              // At output gain 1 a knee of -0.5 is accepted in a spectral model, as the next table
              // shows, so the refusal here comes from the partial form alone.
              m.clipKnee = -0.5f;
              m.outputGain = 1.0f;
          },
          false },
        { "fit level 16", [](PhaseModel& m) { m.fitLevel = 16.0f; }, true },
        { "fit level 0", [](PhaseModel& m) { m.fitLevel = 0.0f; }, false },
        { "fit level 16.01", [](PhaseModel& m) { m.fitLevel = 16.01f; }, false },
        { "fit level NaN", [](PhaseModel& m) { m.fitLevel = floatNaN; }, false },
    };
    expectReads(partialModel(4), cases);

    const std::vector<Mutation> spectral = {
        { "hard clip -0.5 at drive 1.9",
          [](PhaseModel& m)
          {
              // A negative knee is bound to the output gain: its size times the gain has to stay
              // below about 1. Here 0.5 × 1.9 = 0.95 passes, while 0.5 × 2.1 = 1.05 in the next
              // row does not.
              m.clipKnee = -0.5f;
              m.outputGain = 1.9f;
          },
          true },
        { "hard clip -0.5 at drive 2.1",
          [](PhaseModel& m)
          {
              m.clipKnee = -0.5f;
              m.outputGain = 2.1f;
          },
          false },
        { "hard clip -0.997",
          [](PhaseModel& m)
          {
              m.clipKnee = -0.997f;
              m.outputGain = 1.0f;
          },
          true },
        { "hard clip -0.998",
          [](PhaseModel& m)
          {
              // The product is only 0.998, less than the 0.99999 accepted below, so this row meets
              // a separate limit on the size of the knee itself, between 0.997 and 0.998.
              m.clipKnee = -0.998f;
              m.outputGain = 1.0f;
          },
          false },
        { "hard clip -0.1 at drive 9.9999",
          [](PhaseModel& m)
          {
              // 0.1 × 9.9999 = 0.99999 is just inside the product limit and 0.1 × 10.1 = 1.01 just
              // outside. It also shows that a small knee allows a high gain.
              m.clipKnee = -0.1f;
              m.outputGain = 9.9999f;
          },
          true },
        { "hard clip -0.1 at drive 10.1",
          [](PhaseModel& m)
          {
              m.clipKnee = -0.1f;
              m.outputGain = 10.1f;
          },
          false },
        { "soft knee", [](PhaseModel& m) { m.clipKnee = 0.94f; }, true },
    };
    expectReads(spectralModel(), spectral);
}

TEST(PhaseModelRecord, PartialFrameLimits)
{
    // These three helpers build the change for a row: a whole new model, one frame, or one partial
    // of one frame. They capture their arguments by value because the returned function runs long
    // after the helper has ended.
    const auto frames = [](int n, int end = 24000) { return [n, end](PhaseModel& m) { m = partialModel(n, end); }; };
    const auto frame = [](size_t i, std::function<void(PhaseModel::Frame&)> f)
    { return [i, f](PhaseModel& m) { f(m.partialFrames[i]); }; };
    const auto partial = [](size_t i, int p, std::function<void(PhaseModel::Partial&)> f)
    { return [i, p, f](PhaseModel& m) { f(m.partialFrames[i].partials[p]); }; };
    // The base has four frames, the second at 8000 and the last at 24000. Positions must start at
    // 0, rise strictly and finish on the model's end, so both 8000 and 7999 are refused for the
    // third frame.
    const std::vector<Mutation> cases = {
        { "2 frames at 0 and the end", frames(2), true },
        { "320 frames", frames(320, 240000), true },
        { "1 frame",
          [](PhaseModel& m)
          {
              // With a single frame the position can match the start or the end of the model but
              // not both, hence the minimum of two.
              m.partialFrames.resize(1);
              m.partialFrames[0].position = 0;
          },
          false },
        { "321 frames", frames(321, 240000), false },
        { "no frames", [](PhaseModel& m) { m.partialFrames.clear(); }, false },
        { "first frame at 1", frame(0, [](PhaseModel::Frame& f) { f.position = 1; }), false },
        { "first frame at -1", frame(0, [](PhaseModel::Frame& f) { f.position = -1; }), false },
        { "a position equal to the previous", frame(2, [](PhaseModel::Frame& f) { f.position = 8000; }), false },
        { "a position below the previous", frame(2, [](PhaseModel::Frame& f) { f.position = 7999; }), false },
        { "last frame before the end", frame(3, [](PhaseModel::Frame& f) { f.position = 23999; }), false },
        { "last frame past the end", frame(3, [](PhaseModel::Frame& f) { f.position = 24001; }), false },
        { "inner frame past the end", frame(2, [](PhaseModel::Frame& f) { f.position = 24001; }), false },
        { "frame gain 0", frame(1, [](PhaseModel::Frame& f) { f.frameGain = 0.0f; }), true },
        { "frame gain 4", frame(1, [](PhaseModel::Frame& f) { f.frameGain = 4.0f; }), true },
        { "frame gain 4.01", frame(1, [](PhaseModel::Frame& f) { f.frameGain = 4.01f; }), false },
        { "frame gain -0.01", frame(1, [](PhaseModel::Frame& f) { f.frameGain = -0.01f; }), false },
        { "frame gain NaN", frame(1, [](PhaseModel::Frame& f) { f.frameGain = floatNaN; }), false },
        { "frequency 22000", partial(2, 11, [](PhaseModel::Partial& p) { p.frequency = 22000.0f; }), true },
        { "frequency 22000.5", partial(2, 11, [](PhaseModel::Partial& p) { p.frequency = 22000.5f; }), false },
        { "frequency -1", partial(0, 0, [](PhaseModel::Partial& p) { p.frequency = -1.0f; }), false },
        { "frequency NaN", partial(3, 4, [](PhaseModel::Partial& p) { p.frequency = floatNaN; }), false },
        { "amplitude 16", partial(3, 0, [](PhaseModel::Partial& p) { p.sinRight = -16.0f; }), true },
        { "amplitude 16.01", partial(3, 0, [](PhaseModel::Partial& p) { p.cosLeft = 16.01f; }), false },
        { "amplitude -16.01", partial(1, 7, [](PhaseModel::Partial& p) { p.sinLeft = -16.01f; }), false },
        { "amplitude NaN", partial(1, 7, [](PhaseModel::Partial& p) { p.cosRight = floatNaN; }), false },
    };
    expectReads(partialModel(4), cases);
}

TEST(PhaseModelRecord, SpectralLimits)
{
    const auto hop = [](size_t h, std::vector<SpectralPhase::Tone> tones)
    { return [h, tones](PhaseModel& m) { m.spectrum[h] = tones; }; };
    // Bins 0 to 91, the fullest hop allowed. The extra tone below uses bin 92, which is itself a
    // valid bin and in rising order, so only the count of 93 can cause the refusal.
    std::vector<SpectralPhase::Tone> full;
    for (int b = 0; b < 92; ++b)
        full.push_back({ b, 1.0f, -1.0f });
    std::vector<SpectralPhase::Tone> over = full;
    over.push_back({ 92, 1.0f, 1.0f });

    // The hop count follows from the model's end, 251 for 24000 and 252 for 24001, and must match
    // exactly. Changing modelEnd without resizing spectrum therefore makes a model unreadable.
    // Within a hop the bins must rise strictly and stay below 96.
    const std::vector<Mutation> cases = {
        { "end 24000 with 251 hops", [](PhaseModel& m) { m = spectralModel(24000); }, true },
        { "end 24001 with 252 hops", [](PhaseModel& m) { m = spectralModel(24001); }, true },
        { "end 24001 with 251 hops", [](PhaseModel& m) { m.modelEnd = 24001; }, false },
        { "one hop too many", [](PhaseModel& m) { m.spectrum.emplace_back(); }, false },
        { "one hop too few", [](PhaseModel& m) { m.spectrum.pop_back(); }, false },
        { "a hop without tones", hop(0, {}), true },
        { "92 tones", hop(7, full), true },
        { "93 tones", hop(7, over), false },
        { "bin 95", hop(3, { { 95, 0.0f, 0.0f } }), true },
        { "bin 96", hop(3, { { 96, 0.0f, 0.0f } }), false },
        { "two equal bins", hop(3, { { 4, 0.0f, 0.0f }, { 4, 1.0f, 1.0f } }), false },
        { "falling bins", hop(3, { { 5, 0.0f, 0.0f }, { 4, 1.0f, 1.0f } }), false },
        { "bin 0 first", hop(3, { { 0, 0.0f, 0.0f }, { 1, 1.0f, 1.0f } }), true },
        { "tone value 8", hop(5, { { 2, 8.0f, -8.0f } }), true },
        { "tone value 8.001", hop(5, { { 2, 8.001f, 0.0f } }), false },
        { "tone value -8.001", hop(5, { { 2, 0.0f, -8.001f } }), false },
        { "tone value NaN", hop(250, { { 2, floatNaN, 0.0f } }), false },
    };
    expectReads(spectralModel(), cases);
}

TEST(PhaseModelRecord, RefusedBytes)
{
    const Bytes partial = modelRecord(partialModel(3));
    const Bytes spectral = modelRecord(spectralModel(24000, 2));

    // Every cut of a record is refused, and no read goes past the cut.
    for (const Bytes* whole : { &partial, &spectral })
        for (size_t n = 0; n < whole->size(); ++n)
        {
            // The lengths run from 0 to one byte short of the whole, so cuts fall inside the
            // header, between fields and inside single values.
            const Bytes cut(whole->begin(), whole->begin() + static_cast<long>(n));
            const ModelRead r = readModel(cut);
            ASSERT_FALSE(r.ok) << n;
            ASSERT_LE(r.position, static_cast<int64_t>(n));
        }

    // Counts that no model has, including the ones whose negation overflows.
    for (const int32_t count : { 0, 1, 321, -1, -250, -252, INT_MIN, INT_MIN + 1, INT_MAX, -2501 })
    {
        SCOPED_TRACE(count);
        for (const Bytes* whole : { &partial, &spectral })
        {
            Bytes b = *whole;
            patch<int32_t>(b, 0, count);
            EXPECT_FALSE(readModel(b).ok);
        }
    }

    // The partial count must be backed by its frames: 3 claimed as 4 runs short.
    Bytes b = partial;
    patch<int32_t>(b, 0, 4);
    EXPECT_FALSE(readModel(b).ok);

    // A tone count above the bytes that follow.
    b = spectral;
    ASSERT_EQ(b[b.size() - 19], 2); // the last hop: two tones of 9 bytes
    // Three tones need 27 bytes and only 18 are left in the record.
    b[b.size() - 19] = 3;
    EXPECT_FALSE(readModel(b).ok);
}

TEST(PhaseModel, DefaultsAndDeepCopy)
{
    const PhaseModel d;
    EXPECT_TRUE(d.spectrum.empty());
    EXPECT_TRUE(d.partialFrames.empty());
    EXPECT_EQ(d.modelStart, 0);
    EXPECT_EQ(d.modelEnd, 24000);
    EXPECT_EQ(d.inputGain, 1.0f);
    EXPECT_EQ(d.outputGain, 1.0f);
    EXPECT_EQ(d.clipKnee, 0.94f);
    EXPECT_EQ(d.fitLevel, 1.0f);

    // The loop variable is a copy because the list's elements are const and the body changes the
    // original.
    for (PhaseModel original : { partialModel(6), spectralModel(30000, 5) })
    {
        const PhaseModel snapshot = original;
        const PhaseModel copy(original);
        EXPECT_TRUE(copy.identical(original));
        EXPECT_EQ(modelRecord(copy), modelRecord(original));

        // Changing the original leaves the copy as it was.
        if (!original.partialFrames.empty())
        {
            // The snapshot is a copy too: if copies shared storage, it would change together with
            // the other copy and the last check would still pass. Comparing the data pointers
            // catches that sharing directly.
            EXPECT_NE(copy.partialFrames.data(), original.partialFrames.data());
            original.partialFrames[2].partials[1].cosLeft += 1.0f;
        }
        else
        {
            EXPECT_NE(copy.spectrum[0].data(), original.spectrum[0].data());
            original.spectrum[0][1].left += 1.0f;
        }
        original.fitLevel = 3.0f;
        EXPECT_FALSE(copy.identical(original));
        EXPECT_TRUE(copy.identical(snapshot));
    }
}

TEST(PhaseModel, Identity)
{
    const PhaseModel base = partialModel(4);
    // One change for each header field, then the frame count, a single partial value and the
    // spectrum. A field added to the model needs a row here, because the bank relies on this
    // comparison to find duplicates.
    const std::vector<std::function<void(PhaseModel&)>> differences = {
        [](PhaseModel& m) { m.modelStart += 1; },
        [](PhaseModel& m) { m.modelEnd += 1; },
        [](PhaseModel& m) { m.inputGain += 0.01f; },
        [](PhaseModel& m) { m.outputGain += 0.01f; },
        [](PhaseModel& m) { m.clipKnee += 0.01f; },
        [](PhaseModel& m) { m.fitLevel += 0.01f; },
        [](PhaseModel& m) { m.partialFrames.pop_back(); },
        [](PhaseModel& m) { m.partialFrames[1].partials[11].sinRight = 1e-30f; },
        [](PhaseModel& m) { m.spectrum.resize(3); },
    };
    for (size_t i = 0; i < differences.size(); ++i)
    {
        PhaseModel m = base;
        differences[i](m);
        EXPECT_FALSE(m.identical(base)) << i;
        // Asked both ways round, since a comparison that walks only one side's frames could miss
        // the frame the other side has in addition.
        EXPECT_FALSE(base.identical(m)) << i;
    }

    const PhaseModel s = spectralModel(24000, 3);
    PhaseModel t = s;
    t.spectrum[10].push_back({ 90, 0.0f, 0.0f });
    EXPECT_FALSE(t.identical(s));
    // Restored before each change, so that the tone count, the bin and the value are each shown to
    // matter alone.
    t = s;
    t.spectrum[0][0].bin += 1;
    EXPECT_FALSE(t.identical(s));
    t = s;
    t.spectrum[0][0].right = -t.spectrum[0][0].right;
    EXPECT_FALSE(t.identical(s));
}

TEST(PhasePool, PreferredSlotAndReuse)
{
    // Slots run from 1 to 2048 and 0 means the model was not stored. A preferred slot outside that
    // range, such as 0, -5 or 2049, counts as no preference and leads to the first free slot.
    PhasePool pool;
    const PhaseModel a = partialModel(3, 24000, 1);
    const PhaseModel b = partialModel(3, 24000, 2);
    const PhaseModel c = spectralModel(24000, 2, 3);

    EXPECT_EQ(pool.add(a, 40), 40) << "a free preferred slot is used even with lower slots free";
    EXPECT_EQ(pool.add(b, 40), 1) << "the preferred slot holds another model: the first free slot";
    EXPECT_EQ(pool.add(c, 0), 2);
    EXPECT_EQ(pool.add(spectralModel(24000, 2, 4), -5), 3);
    EXPECT_EQ(pool.add(spectralModel(24000, 2, 5), 2049), 4);
    EXPECT_EQ(pool.add(spectralModel(24000, 2, 6), 2048), 2048);

    // An identical model anywhere in the bank is answered, whatever slot is preferred; nothing is copied.
    const PhaseModel* stored = pool.model(40);
    EXPECT_EQ(pool.add(partialModel(3, 24000, 1), 7), 40);
    EXPECT_EQ(pool.model(40), stored);
    EXPECT_FALSE(pool.filled(7));
    EXPECT_EQ(pool.add(c, 40), 2);

    // The bank keeps its own copy.
    EXPECT_NE(pool.model(40), &a);
    EXPECT_TRUE(pool.model(40)->identical(a));
    EXPECT_EQ(pool.model(0), nullptr);
    EXPECT_EQ(pool.model(2049), nullptr);
    EXPECT_EQ(pool.model(-1), nullptr);
}

// Models whose record would not read back as the same model: the bank answers 0 and stays empty.
TEST(PhasePool, RefusesWhatItsRecordWouldNotReadBack)
{
    // Being readable is not enough. A spectral model that also holds partial frames writes a
    // record without them, so what comes back differs from what was added and the bank must refuse
    // it.
    const std::vector<Mutation> cases = {
        { "a frame gain of 4.5", [](PhaseModel& m) { m.partialFrames[1].frameGain = 4.5f; }, false },
        { "an empty model", [](PhaseModel& m) { m = PhaseModel(); }, false },
        { "an output gain of NaN", [](PhaseModel& m) { m.outputGain = floatNaN; }, false },
        { "a spectral model that also holds partial frames",
          [](PhaseModel& m) { m.spectrum = spectralModel(m.modelEnd).spectrum; }, false },
        { "256 tones in a hop (the record's count is one byte)",
          [](PhaseModel& m)
          {
              m = spectralModel();
              // Cut to one byte, 256 becomes 0, and the hop would read back as having no tones.
              m.spectrum[0].assign(256, SpectralPhase::Tone { 1, 0.5f, 0.5f });
          },
          false },
    };
    const PhaseModel base = partialModel(4);
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        PhaseModel m = base;
        c.change(m);
        auto pool = std::make_unique<PhasePool>();
        EXPECT_EQ(pool->add(m, 5), 0);
        // Every slot is searched, not just the preferred one, in case a refused model was put
        // elsewhere.
        for (int slot = 1; slot < PhasePool::slotCount; ++slot)
            ASSERT_FALSE(pool->filled(slot)) << slot;
    }
    // The unchanged base is accepted in the same slot, so the refusals above come from the changes
    // and not from the base.
    auto pool = std::make_unique<PhasePool>();
    EXPECT_EQ(pool->add(base, 5), 5);
}

TEST(PhasePool, FullBankAnswersZero)
{
    AttackPool attack;
    PhasePool& pool = attack.phasePool;
    PhaseModel m = spectralModel(24000, 0);
    for (int i = 1; i <= 2048; ++i)
    {
        // A different start makes each model distinct while staying below its end of 24000.
        // Without it the second add would find the first model and answer 1.
        m.modelStart = i;
        ASSERT_EQ(pool.add(m, 0), i);
    }
    m.modelStart = 5000;
    EXPECT_EQ(pool.add(m, 0), 0);
    // A full bank does not give up a stored model, even when the caller names its slot.
    EXPECT_EQ(pool.add(m, 17), 0);
    // The search for an identical model has to come before the search for a free slot, otherwise a
    // full bank would answer 0 here.
    m.modelStart = 2048;
    EXPECT_EQ(pool.add(m, 3), 2048) << "a stored model is still found in a full bank";
    EXPECT_EQ(pool.model(2048)->modelStart, 2048);
}
