// The saved state: round trips, every accepted older version with its migrations, refusals that leave the
// processor untouched, and a mutation loop over damaged chunks.
#include "core/ProjectChunk.h"
#include "core/AttackPool.h"
#include "core/ClipRecord.h"
#include "core/PhaseModel.h"
#include "core/Rudo.h"
#include "support/FixtureBank.h"
#include "support/PoolFixtures.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace
{
// A chunk of the current version stores this many floats; the older versions tested below store a
// shorter prefix of the same list.
constexpr int N = Rudo::parameterCount;

// Collects the normalised 0..1 values in parameter order, so a position in the result equals
// indexOf() of that parameter and can be written straight into a chunk.
std::vector<float> currentValues(Rudo& r)
{
    std::vector<float> v;
    for (auto* p : r.getParameters())
        v.push_back(p->getValue());
    return v;
}

std::vector<float> defaults(Rudo& r)
{
    std::vector<float> v;
    for (auto* p : r.getParameters())
        v.push_back(p->getDefaultValue());
    return v;
}

juce::MemoryBlock stateOf(Rudo& r)
{
    juce::MemoryBlock b;
    r.getStateInformation(b);
    return b;
}

int indexOf(const Param* p) { return p->getParameterIndex(); }

// Takes the value in the parameter's own units, such as dB or a slot number, and converts it,
// because the setter expects 0..1.
void setPlain(Param* p, float plain) { p->setValueNotifyingHost(p->convertTo0to1(plain)); }

// A chunk built byte by byte: version, values, and whatever the caller appends.
struct ChunkWriter
{
    juce::MemoryOutputStream out;
    explicit ChunkWriter(int version) { out.writeInt(version); }
    // The count is separate from the vector because an older version stores just a prefix of
    // today's parameters; v must hold at least that many values.
    void values(const std::vector<float>& v, int count)
    {
        for (int i = 0; i < count; ++i)
            out.writeFloat(v[(size_t) i]);
    }
    // Writes the pad set in stored order: selected pad, pin mask, base sound, entry count, then
    // per entry a parameter index with one value for each of the 16 pads, and a last integer. The
    // pads of an entry share one value here. One entry over 583 base values takes 4 + 4 + 2332 + 4
    // + 68 + 4 = 2416 bytes.
    void padBlock(int active, int pins, const std::vector<float>& base, int count,
                  const std::vector<std::pair<int, float>>& entries, int baseClip = -1)
    {
        out.writeInt(active);
        out.writeInt(pins);
        values(base, count);
        out.writeInt((int) entries.size());
        for (const auto& e : entries)
        {
            out.writeInt(e.first);
            for (int pad = 0; pad < 16; ++pad)
                out.writeFloat(e.second);
        }
        out.writeInt(baseClip);
    }
    juce::MemoryBlock block() const { return out.getMemoryBlock(); }
};

// Builds a small valid model of two equal frames, at 0 and at its end of 24000. The gain is the
// one thing that varies, so two calls with different gains give models that identical() tells
// apart.
PhaseModel partialModel(float gain)
{
    PhaseModel m;
    m.modelEnd = 24000;
    m.partialFrames.resize(2);
    m.partialFrames[0].position = 0;
    m.partialFrames[1].position = 24000;
    for (auto& f : m.partialFrames)
    {
        f.frameGain = gain;
        f.partials[0].frequency = 55.0f;
        f.partials[0].cosLeft = 0.5f;
    }
    return m;
}

// Fills two samples per frame with one constant: 300 frames give 600 floats. A clip with another
// value, length or name is a different clip.
std::unique_ptr<AttackPool::Clip> clipOf(const juce::String& name, int frames, float value)
{
    auto c = std::make_unique<AttackPool::Clip>();
    c->name = name;
    c->frames = frames;
    c->rate = 48000.0;
    c->samples.assign((size_t) frames * 2, value);
    return c;
}

// Everything a refused chunk must leave alone.
struct Snapshot
{
    // Members are initialised in this order from the live processor, so a Snapshot has to be taken
    // before the read it judges. The set version matters because an accepted pad chunk raises it
    // by one: a refusal that stored the same set again would still show.
    std::vector<float> values;
    VariantSet set;
    int version;
    explicit Snapshot(Rudo& r) : values(currentValues(r)), set(r.copySet()), version(r.setVersion.load()) {}
    void expectUnchanged(Rudo& r) const
    {
        EXPECT_EQ(currentValues(r), values);
        EXPECT_EQ(r.copySet().base, set.base);
        EXPECT_EQ(r.copySet().activePad, set.activePad);
        EXPECT_EQ(r.setVersion.load(), version);
    }
};

// A processor with a sound away from the defaults, a pad set, a phase model and an attack clip.
void dressUp(Rudo& r)
{
    // The sound is set first and the pad set is built from it afterwards, so the base and the pads
    // carry the same clip and model slots as the parameters.
    setPlain(r.output, -3.5f);
    setPlain(r.layerParams[2].gainDb, 4.2f);
    setPlain(r.generator.body.note, 45.0f);
    // Slot 0 stands for "none", so a usable slot is above 0. The gtest ASSERT macros return from
    // the enclosing function, which is why this helper returns void; a failure here ends the
    // helper but not the test that called it.
    const int clipSlot = r.attackPool->insert(clipOf("click.wav", 300, 0.25f));
    ASSERT_GT(clipSlot, 0);
    setPlain(r.synthWavSlot, (float) clipSlot);
    const int modelSlot = r.attackPool->phasePool.add(partialModel(1.0f), 7);
    ASSERT_EQ(modelSlot, 7);
    setPlain(r.phaseVoice.model, (float) modelSlot);

    // The pads are full copies of the base that differ in one gain, rising from 0.1 on pad 0
    // through 0.3 on pad 4 to 0.85 on pad 15. Distinct values would expose pads that are swapped
    // or shifted on reload.
    VariantSet set;
    set.base = currentValues(r);
    for (int k = 0; k < 16; ++k)
    {
        set.pads[(size_t) k] = set.base;
        set.pads[(size_t) k][(size_t) indexOf(r.layerParams[2].gainDb)] = 0.1f + 0.05f * (float) k;
    }
    // The chunk stores just the parameter index of a variable, not this second number, so the
    // reader has to find the 2 again from the parameter itself; the round trip checks that it
    // does.
    set.variables.push_back({ r.layerParams[2].gainDb, 2 });
    set.activePad = 4;
    // Sets bits 0 and 8, one in each byte of the 16-bit mask, so a reader that kept a single byte
    // would lose one.
    set.pinMask = 0x0101;
    r.storeSet(set);
}
}

TEST(ProjectChunk, RoundTripWithoutAPadSet)
{
    Rudo a(nullptr, false, false);
    setPlain(a.heat, 7.3f);
    setPlain(a.kickMorph.amount, 55.5f);
    const juce::MemoryBlock chunk = stateOf(a);
    // With no pad set the save takes the plain form, whose length is fixed as long as no model or
    // clip is named; a record written by mistake would change the size.
    ASSERT_EQ(chunk.getSize(), 4u + 4u * N + 4u); // version, values, model flag
    EXPECT_EQ(juce::ByteOrder::littleEndianInt(chunk.getData()), ProjectChunk::plainVersion);

    Rudo b(nullptr, false, false);
    ASSERT_TRUE(b.readProject(chunk.getData(), (int) chunk.getSize()));
    EXPECT_EQ(currentValues(b), currentValues(a));
    // Comparing the bytes of a second save is stricter than comparing values: it also shows that
    // saving and loading settle at once instead of drifting a little with each pass.
    EXPECT_EQ(stateOf(b), chunk);
    EXPECT_TRUE(b.copySet().empty());
}

TEST(ProjectChunk, RoundTripWithPadsModelsAndClips)
{
    Rudo a(nullptr, false, false);
    dressUp(a);
    const juce::MemoryBlock chunk = stateOf(a);
    EXPECT_EQ(juce::ByteOrder::littleEndianInt(chunk.getData()), ProjectChunk::padVersion);

    Rudo b(nullptr, false, false);
    // Read before the load so that the increase can be checked: the set must be published exactly
    // once, not once per pad or per field.
    const int before = b.setVersion.load();
    ASSERT_TRUE(b.readProject(chunk.getData(), (int) chunk.getSize()));
    EXPECT_EQ(b.setVersion.load(), before + 1);
    EXPECT_EQ(currentValues(b), currentValues(a));
    // The slot numbers are part of the stored values, so equal bytes also mean that the clip and
    // the model landed in the same slots as in the first processor.
    EXPECT_EQ(stateOf(b), chunk);

    const VariantSet sa = a.copySet(), sb = b.copySet();
    EXPECT_EQ(sb.base, sa.base);
    EXPECT_EQ(sb.pads, sa.pads);
    EXPECT_EQ(sb.activePad, 4);
    EXPECT_EQ(sb.pinMask, 0x0101);
    ASSERT_EQ(sb.variables.size(), 1u);
    EXPECT_EQ(sb.variables[0].first, b.layerParams[2].gainDb);
    EXPECT_EQ(sb.variables[0].second, 2);

    // The slot is looked up through the second processor's own parameter, since a load may place a
    // clip or model elsewhere and rewrite the parameter to match.
    const int clipSlot = (int) b.synthWavSlot->get();
    ASSERT_NE(b.attackPool->clip(clipSlot), nullptr);
    EXPECT_TRUE(b.attackPool->clip(clipSlot)->identical(*a.attackPool->clip((int) a.synthWavSlot->get())));
    const int modelSlot = (int) b.phaseVoice.model->get();
    EXPECT_EQ(modelSlot, 7); // the preferred slot was free
    ASSERT_NE(b.attackPool->phasePool.model(modelSlot), nullptr);
    EXPECT_TRUE(b.attackPool->phasePool.model(modelSlot)->identical(*a.attackPool->phasePool.model(7)));
}

// Whatever the pools take is saved with the project and loads again: clips named by bytes that are not
// UTF-8 or by names longer than the record allows, and models of both forms.
TEST(ProjectChunk, EveryPoolEntrySurvivesASaveAndAReload)
{
    // One byte plus 341 characters of three bytes each makes 1024 bytes. A length limit that cuts
    // at a byte count not of the form 1 + 3k falls inside a character, so shortening the name has
    // to respect character borders.
    std::string arrows = "a";
    for (int i = 0; i < 341; ++i)
        arrows += "\xe2\x86\x92";
    const std::string names[] = { "click.wav", "Caf\xe9 kick.wav",
                                  "\xc0\xaf\xed\xa0\x80"
                                  "x\x80",
                                  std::string(2000, 'n'), arrows };
    const PhaseModel models[] = { partialModel(1.0f), pools::spectralModel(24000, 40, 9) };
    for (const auto& name : names)
        for (const auto& model : models)
        {
            SCOPED_TRACE(juce::String(name.size()) + " name bytes, " + (model.isSpectral() ? "spectral" : "partial"));
            // Both processors are new for each of the ten pairs of name and model, so no clip or
            // model of an earlier pair can be found in a pool and hide a record that failed to
            // load.
            Rudo a(nullptr, false, false);
            const int clipSlot =
                a.attackPool->insert(clipOf(juce::String::fromUTF8(name.data(), (int) name.size()), 300, 0.25f));
            ASSERT_GT(clipSlot, 0);
            setPlain(a.synthWavSlot, (float) clipSlot);
            const int modelSlot = a.attackPool->phasePool.add(model, 3);
            ASSERT_GT(modelSlot, 0);
            setPlain(a.phaseVoice.model, (float) modelSlot);
            const juce::MemoryBlock chunk = stateOf(a);

            Rudo b(nullptr, false, false);
            ASSERT_TRUE(b.readProject(chunk.getData(), (int) chunk.getSize()));
            const AttackPool::Clip* clip = b.attackPool->clip((int) b.synthWavSlot->get());
            ASSERT_NE(clip, nullptr);
            // The comparison is with the clip as the first pool holds it, not with the name handed
            // in, so a change that insert() makes to a name is accepted here while a change made
            // by saving or loading is not.
            EXPECT_TRUE(clip->identical(*a.attackPool->clip(clipSlot)));
            const PhaseModel* reloaded = b.attackPool->phasePool.model((int) b.phaseVoice.model->get());
            ASSERT_NE(reloaded, nullptr);
            EXPECT_TRUE(reloaded->identical(model));
            // If the name were altered again on the second save, the bytes would differ even
            // though the clip loaded.
            EXPECT_EQ(stateOf(b), chunk);
        }
}

TEST(ProjectChunk, SlotsNamingNothingAreSavedAsZero)
{
    Rudo a(nullptr, false, false);
    // A stored slot number with no matching record makes the whole chunk refused, as the refusal
    // test shows with slot 3. Writing zero for an empty slot is what keeps such a project
    // loadable.
    setPlain(a.synthWavSlot, 9.0f);      // empty clip slot
    setPlain(a.phaseVoice.model, 12.0f); // empty model slot
    const juce::MemoryBlock chunk = stateOf(a);
    Rudo b(nullptr, false, false);
    ASSERT_TRUE(b.readProject(chunk.getData(), (int) chunk.getSize()));
    EXPECT_EQ(b.synthWavSlot->get(), 0.0f);
    EXPECT_EQ(b.phaseVoice.model->get(), 0.0f);
}

TEST(ProjectChunk, ModelInATakenPreferredSlotMovesAndIdenticalOnesAreReused)
{
    Rudo a(nullptr, false, false);
    dressUp(a);
    const juce::MemoryBlock chunk = stateOf(a);

    Rudo b(nullptr, false, false);
    // The gain of 2 makes this a different model from the one in the chunk, so slot 7 can be
    // neither reused nor overwritten, and the loaded model has to move.
    ASSERT_EQ(b.attackPool->phasePool.add(partialModel(2.0f), 7), 7); // a different model in slot 7
    ASSERT_TRUE(b.readProject(chunk.getData(), (int) chunk.getSize()));
    const int moved = (int) b.phaseVoice.model->get();
    EXPECT_NE(moved, 7);
    EXPECT_TRUE(b.attackPool->phasePool.model(moved)->identical(partialModel(1.0f)));
    // Each pad holds its own copy of the model slot, so the move must be carried into the pads as
    // well; a pad left at 7 would play the other model when selected.
    for (const auto& pad : b.copySet().pads)
        EXPECT_FLOAT_EQ(b.phaseVoice.model->convertFrom0to1(pad[(size_t) indexOf(b.phaseVoice.model)]), (float) moved);

    // The pool now holds the chunk's model already. The second read must find it by content and
    // keep its slot, or repeated loads of one project would use up the pool.
    ASSERT_TRUE(b.readProject(chunk.getData(), (int) chunk.getSize())); // read again: the same slot
    EXPECT_EQ((int) b.phaseVoice.model->get(), moved);
}

// Each accepted older version restores its stored prefix and gives every later parameter its default.
TEST(ProjectChunk, OlderVersionsRestoreTheirStoredCount)
{
    struct Case
    {
        // Version 123411 appears with six different counts, so its count has to follow from the
        // chunk size: 4 bytes of version plus 4 per value, as in 620 = 4 + 4 * 154. For the other
        // versions the number alone settles the count, and the size column stays 0.
        int version, size, stored;
    };
    const Case cases[] = {
        { 123411, 620, 154 },  { 123411, 616, 153 }, { 123411, 568, 141 }, { 123411, 1016, 253 }, { 123411, 1112, 277 },
        { 123411, 1280, 319 }, { 123415, 0, 344 },   { 123418, 0, 441 },   { 123420, 0, 464 },    { 123422, 0, 474 },
        { 123424, 0, 576 },    { 123426, 0, 577 },   { 123428, 0, 581 },   { 123430, 0, 582 },    { 123432, 0, 583 },
        { 123434, 0, 584 },    { 123436, 0, 585 },
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.version);
        SCOPED_TRACE(c.stored);
        Rudo r(nullptr, false, false);
        const std::vector<float> d = defaults(r);
        std::vector<float> stored = d;
        // "Heat" sits at index 2, always stored; the last stored parameter is moved too.
        stored[2] = 0.5f;
        // Moving the last stored value tests the far edge of the prefix. The clip and model slots
        // are left alone, because a moved slot would name a record that this chunk does not carry,
        // and the chunk would be refused.
        const int last = c.stored - 1;
        if (last != indexOf(r.synthWavSlot) && last != indexOf(r.phaseVoice.model))
            stored[(size_t) last] = d[(size_t) last] > 0.5f ? 0.0f : 1.0f;
        ChunkWriter w(c.version);
        w.values(stored, c.stored);
        if (ProjectChunk::hasModelRecords(c.version))
            w.out.writeInt(0);
        juce::MemoryBlock b = w.block();
        if (c.version == 123411)
            b.setSize((size_t) c.size, true);
        ASSERT_TRUE(r.readProject(b.getData(), (int) b.getSize()));

        const std::vector<float> now = currentValues(r);
        EXPECT_FLOAT_EQ(now[2], 0.5f);
        if (c.stored < 576) // past 576 the legacy switches are migrated (tested below)
        {
            // The first parameter beyond the stored count keeps its default even though the chunk was
            // padded with other bytes (123411) or ends there.
            EXPECT_FLOAT_EQ(now[(size_t) c.stored], d[(size_t) c.stored]);
        }
        // Of this table just the last case, 123436 with 585 values, can reach this check: the
        // value at index 584 must come back as stored. The earlier versions are left out because
        // their migrations may rewrite values.
        if (last != indexOf(r.synthWavSlot) && last != indexOf(r.phaseVoice.model) && c.version >= 123436)
            EXPECT_FLOAT_EQ(now[(size_t) last], stored[(size_t) last]);
    }
}

TEST(ProjectChunk, LegacySwitchesFollowTheVersion)
{
    struct Case
    {
        // Each flag says whether the loader must turn that legacy switch on. Version 123428 stores
        // 581 values, indices 0 to 580, so "Kit FX model" at index 581 is absent and is set to 2;
        // 123430 stores 582, so its saved default of 0 is kept.
        int version;
        bool fxModel, autoFx, rackInput, dynamics;
    };
    const Case cases[] = {
        { 123415, true, true, true, true },    { 123428, true, true, true, true },
        { 123430, false, true, true, true },   { 123432, false, false, true, true },
        { 123434, false, false, false, true }, { 123436, false, false, false, false },
    };
    for (const Case& c : cases)
    {
        Rudo r(nullptr, false, false);
        // The stored values are pure defaults, so a switch found on was put there by the migration
        // and not by the chunk.
        const std::vector<float> d = defaults(r);
        ChunkWriter w(c.version);
        w.values(d, ProjectChunk::storedCount(c.version, 0));
        if (ProjectChunk::hasModelRecords(c.version))
            w.out.writeInt(0);
        const auto b = w.block();
        ASSERT_TRUE(r.readProject(b.getData(), (int) b.getSize())) << c.version;
        EXPECT_EQ(r.kitFxModel->get() == 2.0f, c.fxModel) << c.version;
        EXPECT_EQ(r.legacyAutoFx->get() == 1.0f, c.autoFx) << c.version;
        EXPECT_EQ(r.legacyRackInput->get() == 1.0f, c.rackInput) << c.version;
        EXPECT_EQ(r.legacyDynamics->get() == 1.0f, c.dynamics) << c.version;
    }
}

TEST(ProjectChunk, DonorEndAndRoomRoundingMigrations)
{
    {
        // Up to 123421 a chunk with "Parts on" gets a donor end of 500 ms.
        Rudo r(nullptr, false, false);
        std::vector<float> v = defaults(r);
        v[(size_t) indexOf(r.kitParts.on)] = 1.0f;
        ChunkWriter w(123420);
        w.values(v, 464);
        const auto b = w.block();
        ASSERT_TRUE(r.readProject(b.getData(), (int) b.getSize()));
        EXPECT_FLOAT_EQ(r.kitParts.donorEndMs->get(), 500.0f);
    }
    {
        // 123422/23: any stored value away from its default, other than "Kit" and "Output", switches on
        // "Legacy room rounding", in the sound and in each pad that differs.
        Rudo r(nullptr, false, false);
        std::vector<float> v = defaults(r);
        v[(size_t) indexOf(r.kit)] = 1.0f;
        v[(size_t) indexOf(r.output)] = 0.2f;
        ChunkWriter w(123423);
        w.values(v, 474);
        // The base repeats the sound, while the entry gives the 16 pads a gain of 0.3. The
        // rounding must therefore be decided for the sound, the base and each pad separately: off
        // for the first two, on for the pads.
        w.padBlock(-1, 0, v, 474, { { indexOf(r.layerParams[0].gainDb), 0.3f } });
        const auto b = w.block();
        ASSERT_TRUE(r.readProject(b.getData(), (int) b.getSize()));
        EXPECT_EQ(r.legacyRoomRounding->get(), 0.0f); // only "Kit" and "Output" moved
        const VariantSet set = r.copySet();
        for (const auto& pad : set.pads)
            EXPECT_EQ(pad[(size_t) indexOf(r.legacyRoomRounding)], 1.0f); // the pads moved "L1 Gain dB"
        EXPECT_EQ(set.base[(size_t) indexOf(r.legacyRoomRounding)], 0.0f);
        EXPECT_FALSE(r.missingRenderTag.load()); // the placeholder kit has no impulse response

        Rudo s(nullptr, false, false);
        // "Kit" and "Output" are still moved from the first half, so the change of "Heat" alone is
        // what tips the result.
        v[(size_t) indexOf(s.heat)] = 0.5f;
        ChunkWriter w2(123422);
        w2.values(v, 474);
        const auto b2 = w2.block();
        ASSERT_TRUE(s.readProject(b2.getData(), (int) b2.getSize()));
        EXPECT_EQ(s.legacyRoomRounding->get(), 1.0f);
    }
}

TEST(ProjectChunk, KitRangesOfOldChunksAreRenormalised)
{
    // 123432/33 stored the bank-dependent values against fixed ranges; with the placeholder bank the
    // re-normalised values are limited to today's ranges.
    Rudo r(nullptr, false, false);
    std::vector<float> v = defaults(r);
    // The old range had 12 kits, so a normalised value maps to round(value * 11) + 1.
    v[(size_t) indexOf(r.kit)] = 0.5f;                          // round(5.5) + 1 = 7, limited to 2
    // This range starts at 0 and ends at 12, so one twelfth means 1, which still fits the
    // placeholder's range and comes back unlimited.
    v[(size_t) indexOf(r.kitParts.donorKit[1])] = 1.0f / 12.0f; // 1
    v[(size_t) indexOf(r.layerParams[0].sample)] = 1.0f;        // 49: the empty-layer value L
    v[(size_t) indexOf(r.layerParams[1].sample)] = 0.0f;
    ChunkWriter w(123433);
    w.values(v, 583);
    // The pad block repeats the same old values as its base, so the conversion has to run over the
    // set too and not just over the live parameters.
    w.padBlock(-1, 0, v, 583, { { indexOf(r.layerParams[0].gainDb), 0.3f } });
    // A pad chunk of this age ends in two zero words where a plain one ends in one; leaving either
    // out would shorten the chunk and have it refused.
    w.out.writeInt(0);
    w.out.writeInt(0);
    const auto b = w.block();
    ASSERT_TRUE(r.readProject(b.getData(), (int) b.getSize()));
    EXPECT_EQ(r.kit->get(), 2.0f);
    EXPECT_EQ(r.kitParts.donorKit[1]->get(), 1.0f);
    EXPECT_EQ(r.layerParams[0].sample->get(), (float) r.bankLayers.size());
    EXPECT_EQ(r.layerParams[1].sample->get(), 0.0f);
    // The base holds normalised values: kit 2 is the top of today's range, so it reads 1.0 rather
    // than the stored 0.5.
    EXPECT_EQ(r.copySet().base[(size_t) indexOf(r.kit)], 1.0f);
}

TEST(ProjectChunk, RefusalsLeaveTheProcessorUntouched)
{
    Rudo probe(nullptr, false, false);
    const std::vector<float> d = defaults(probe);
    const int gainIndex = indexOf(probe.layerParams[0].gainDb);

    // Builds a chunk that is complete for the current version, so each case below can damage one
    // thing and the refusal can be put down to it.
    auto plain = [&](int version, std::vector<float> v)
    {
        ChunkWriter w(version);
        w.values(v, N);
        w.out.writeInt(0);
        return w.block();
    };
    // With one valid entry and the default arguments this gives a well-formed pad chunk; the cases
    // then spoil the index, a value, the selected pad, the mask or the number of entries.
    auto withPads = [&](std::vector<std::pair<int, float>> entries, int active = -1, int pins = 0)
    {
        ChunkWriter w(ProjectChunk::padVersion);
        w.values(d, N);
        w.padBlock(active, pins, d, N, entries);
        w.out.writeInt(0);
        w.out.writeInt(0);
        return w.block();
    };
    std::vector<std::pair<const char*, juce::MemoryBlock>> cases;
    cases.push_back({ "three bytes", juce::MemoryBlock("\x2c\xe2\x01", 3) });
    // Versions 123412 to 123414 lie between the accepted 123411 and 123415, so a plain test for
    // lowest and highest version would not be enough.
    for (int version : { 123410, 123412, 123413, 123414, 123417, 123438, 0, -1 })
        cases.push_back({ "refused version", plain(version, d) });
    auto nan = d;
    // NaN makes both "below 0" and "above 1" false, so a range check written that way would let it
    // through; it needs a case apart from infinity.
    nan[5] = std::numeric_limits<float>::quiet_NaN();
    cases.push_back({ "NaN", plain(ProjectChunk::plainVersion, nan) });
    auto inf = d;
    inf[5] = std::numeric_limits<float>::infinity();
    cases.push_back({ "infinity", plain(ProjectChunk::plainVersion, inf) });
    auto above = d;
    // The literal rounds to the smallest float above 1, so the upper limit is checked without
    // tolerance.
    above[5] = 1.0000001f;
    cases.push_back({ "above 1", plain(ProjectChunk::plainVersion, above) });
    auto truncated = plain(ProjectChunk::plainVersion, d);
    truncated.setSize(4 + 4 * 100);
    cases.push_back({ "values cut short", truncated });
    auto noFlag = plain(ProjectChunk::plainVersion, d);
    // The length ends exactly after the last value, which leaves the final word out altogether.
    noFlag.setSize(4 + 4 * N);
    cases.push_back({ "no model flag", noFlag });
    auto trailing = plain(ProjectChunk::plainVersion, d);
    trailing.append("x", 1);
    cases.push_back({ "trailing byte", trailing });
    auto flagOne = plain(ProjectChunk::plainVersion, d);
    // The offset is the first byte after the values. The word is little-endian, so setting its
    // lowest byte turns the flag from 0 into 1.
    static_cast<char*>(flagOne.getData())[4 + 4 * N] = 1;
    cases.push_back({ "model flag 1 with no model named", flagOne });
    auto clipNamed = d;
    clipNamed[(size_t) indexOf(probe.synthWavSlot)] = probe.synthWavSlot->convertTo0to1(3.0f);
    cases.push_back({ "clip named but missing", plain(ProjectChunk::plainVersion, clipNamed) });
    cases.push_back({ "duplicate pad index", withPads({ { gainIndex, 0.2f }, { gainIndex, 0.3f } }) });
    cases.push_back({ "negative pad index", withPads({ { -1, 0.2f } }) });
    cases.push_back({ "pad index past the values", withPads({ { N, 0.2f } }) });
    cases.push_back({ "parameter without a group", withPads({ { indexOf(probe.output), 0.2f } }) });
    cases.push_back({ "pad value out of range", withPads({ { gainIndex, 1.5f } }) });
    cases.push_back({ "selected pad 16", withPads({ { gainIndex, 0.2f } }, 16) });
    // The value is bit 16, the first one beyond the 16 pads, whose bits run from 0 to 15.
    cases.push_back({ "pin mask 65536", withPads({ { gainIndex, 0.2f } }, -1, 65536) });
    std::vector<std::pair<int, float>> many;
    for (int i = 0; i < 75; ++i)
        many.push_back({ i, 0.5f });
    cases.push_back({ "75 pad entries", withPads(many) });
    cases.push_back({ "no pad entries", withPads({}) });

    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.first);
        Rudo r(nullptr, false, false);
        // The processor is dressed anew for each case. Had it been at its defaults, a refused read
        // that reset the parameters first would go unnoticed.
        dressUp(r);
        const Snapshot before(r);
        EXPECT_FALSE(r.readProject(c.second.getData(), (int) c.second.getSize()));
        before.expectUnchanged(r);
    }
    Rudo r(nullptr, false, false);
    // The length claims 100 bytes behind a null pointer, so the pointer has to be checked before
    // the first read.
    EXPECT_FALSE(r.readProject(nullptr, 100));

    // -0.0 is a valid value.
    auto negativeZero = d;
    // Negative zero compares equal to 0 and so lies within 0..1, although its sign bit is set; a
    // check on the sign bit would refuse it wrongly.
    negativeZero[2] = -0.0f;
    const auto b = plain(ProjectChunk::plainVersion, negativeZero);
    EXPECT_TRUE(r.readProject(b.getData(), (int) b.getSize()));
}

// Damaged chunks in every way a mutation loop finds: never a read outside the chunk (the suite also runs
// under AddressSanitizer), and a refused chunk changes nothing.
TEST(ProjectChunk, MutatedChunksAreReadOrRefusedCleanly)
{
    Rudo source(nullptr, false, false);
    dressUp(source);
    const juce::MemoryBlock good = stateOf(source);
    // The seed is fixed and the standard defines the generator's sequence, so each run produces
    // the same damage and a failing round can be repeated.
    std::mt19937 rng(20261221);
    // This processor is kept across the rounds. A damaged chunk that still passes changes it,
    // which is why the snapshot is taken again in each round.
    Rudo r(nullptr, false, false);
    dressUp(r);
    for (int round = 0; round < 600; ++round)
    {
        std::vector<unsigned char> bytes(static_cast<const unsigned char*>(good.getData()),
                                         static_cast<const unsigned char*>(good.getData()) + good.getSize());
        // Picks the damage: cut the chunk short, possibly to nothing; flip one to eight random
        // bits; insert one random byte, which shifts what follows; or overwrite a whole word.
        const int kind = (int) (rng() % 4);
        if (kind == 0)
            bytes.resize(rng() % bytes.size());
        else if (kind == 1)
            for (int k = 0, n = 1 + (int) (rng() % 8); k < n; ++k)
                bytes[rng() % bytes.size()] ^= (unsigned char) (1u << (rng() % 8));
        else if (kind == 2)
            bytes.insert(bytes.begin() + (long) (rng() % bytes.size()), (unsigned char) rng());
        else
        {
            // Damage one of the structural integers: the version, the pad block's counts, the lengths.
            const size_t at = 4 * (rng() % (bytes.size() / 4));
            // The cast comes before the remainder, so the remainder runs from -299 to 299 and the
            // result from -449 to 149. That yields small and negative counts, indices and lengths.
            // The offset is a multiple of four within the last whole word, so the copy stays
            // inside the vector.
            const juce::int32 v = (juce::int32) rng() % 300 - 150;
            std::memcpy(&bytes[at], &v, 4);
        }
        const Snapshot before(r);
        // A vector that was cut short keeps its larger allocation, where a read past the end would
        // go unseen. The fresh copy has its own allocation sized to the chunk, so AddressSanitizer
        // can catch even one byte too many.
        std::vector<unsigned char> exact(bytes); // heap block of exactly the chunk's size
        if (!r.readProject(exact.data(), (int) exact.size()))
            before.expectUnchanged(r);
        // Stopping at the first failure keeps a processor in a doubtful state from producing a
        // flood of follow-on failures.
        if (::testing::Test::HasFailure())
            break;
    }
}

TEST(ProjectChunk, OldKitIndicesSelectTheSameKitInALargerBank)
{
    FixtureBank bank;
    FixtureBank::LayerSpec body;
    body.frames = FixtureBank::kick(48000.0, 0.05);
    for (int k = 1; k <= 40; ++k)
        bank.addKit({ "Test / Kit / " + juce::String(k), { body } });
    // The bank has to be chosen before the processor is built, because the constructor takes its
    // kits from the folder in use at that moment.
    FixtureBank::Use use(bank.write());
    Rudo r(nullptr, false, false);
    ASSERT_EQ(r.kitNames.size(), 40);
    std::vector<float> v = defaults(r);
    // With 40 kits nothing is limited, so the converted numbers show as they are, where the
    // placeholder bank would cut the 7 to 2. "Kit" counts from 1 and currentKit() from 0, hence 7
    // and 6 below.
    v[(size_t) indexOf(r.kit)] = 0.5f;                         // round(5.5) + 1 = 7
    v[(size_t) indexOf(r.kickMorph.kit)] = 1.0f;               // 12
    v[(size_t) indexOf(r.kitParts.detail.releaseKit)] = 0.25f; // round(3) = 3
    ChunkWriter w(123432);
    w.values(v, 583);
    w.out.writeInt(0);
    const auto b = w.block();
    ASSERT_TRUE(r.readProject(b.getData(), (int) b.getSize()));
    EXPECT_EQ(r.kit->get(), 7.0f);
    EXPECT_EQ(r.currentKit(), 6);
    EXPECT_EQ(r.kickMorph.kit->get(), 12.0f);
    EXPECT_EQ(r.kitParts.detail.releaseKit->get(), 3.0f);
}

// An old chunk without "Legacy room rounding" restored onto a kit with an impulse response tells the
// editor that the archived render of that sound may differ.
TEST(ProjectChunk, RenderTagOfOldChunksOnReverbKits)
{
    FixtureBank bank;
    // The response is a single full-scale sample at the start of each channel, 2400 frames or 50
    // ms at 48 kHz.
    juce::AudioBuffer<float> ir(2, 2400);
    ir.clear();
    ir.setSample(0, 0, 1.0f);
    ir.setSample(1, 0, 1.0f);
    bank.writeWav("Rooms/r.wav", ir, 48000.0);
    FixtureBank::LayerSpec body;
    body.frames = FixtureBank::kick(48000.0, 0.3);
    FixtureBank::KitSpec roomKit { "Test / Room / With IR", { body } };
    roomKit.stages = FixtureBank::list(
        { FixtureBank::stage("reverb", FixtureBank::settings({}), FixtureBank::list({}), "Rooms/r.wav") });
    // The order matters: the room kit comes first and is chosen by the normalised value 0, the dry
    // one by 1.
    bank.addKit(roomKit);
    bank.addKit({ "Test / Dry / Plain", { body } });
    FixtureBank::Use use(bank.write());

    struct Case
    {
        int version;
        float kitNormalised;
        bool moved, tag;
    };
    const Case cases[] = {
        { 123422, 0.0f, false, true },  // kit 1 has an impulse response, rounding stays off
        { 123422, 0.0f, true, false },  // a moved value switches the rounding on
        { 123422, 1.0f, false, false }, // kit 2 has none
        { 123424, 0.0f, false, false }, // only 123422 and 123423 carry the hint
    };
    for (const Case& c : cases)
    {
        Rudo r(nullptr, false, false);
        // Guards the fixture itself: if the reverb stage had not been read, the cases that expect
        // no tag would pass for the wrong reason.
        ASSERT_FALSE(r.kits[0].stages.empty());
        std::vector<float> v = defaults(r);
        v[(size_t) indexOf(r.kit)] = c.kitNormalised;
        if (c.moved)
            v[(size_t) indexOf(r.heat)] = 0.5f;
        ChunkWriter w(c.version);
        w.values(v, ProjectChunk::storedCount(c.version, 0));
        const auto b = w.block();
        // The tag starts as the opposite of what is expected, so the load has to write it both
        // ways; a load that merely set it and never cleared it would fail three of the four cases.
        r.missingRenderTag = !c.tag;
        ASSERT_TRUE(r.readProject(b.getData(), (int) b.getSize())) << c.version;
        EXPECT_EQ(r.missingRenderTag.load(), c.tag) << c.version << " " << c.kitNormalised << " " << c.moved;
    }
}

TEST(ProjectChunk, EarliestPadVersionsCarryTheirPadBlock)
{
    for (int version : { 123416, 123419 })
    {
        Rudo r(nullptr, false, false);
        const std::vector<float> d = defaults(r);
        const int f = ProjectChunk::storedCount(version, 0);
        ChunkWriter w(version);
        w.values(d, f);
        // The mask 5 pins bits 0 and 2. Unlike the later pad chunks above, nothing is written
        // after this block, so the reader must not expect model or clip words for these versions.
        w.padBlock(2, 5, d, f, { { indexOf(r.layerParams[1].tuneSt), 0.6f } }, 0);
        const auto b = w.block();
        ASSERT_TRUE(r.readProject(b.getData(), (int) b.getSize())) << version;
        const VariantSet set = r.copySet();
        EXPECT_EQ(set.activePad, 2);
        EXPECT_EQ(set.pinMask, 5);
        // The entry gave the same 0.6 to each pad, so pad 9 serves as a sample from the middle,
        // away from the selected pad 2.
        EXPECT_FLOAT_EQ(set.pads[9][(size_t) indexOf(r.layerParams[1].tuneSt)], 0.6f);
        EXPECT_EQ(set.variables.size(), 1u);
    }
}
