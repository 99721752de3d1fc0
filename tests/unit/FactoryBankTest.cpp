// The bank step: "rack.json" read entry by entry against the mapped "samples.bin", the layer analysis,
// the kit flags and headroom, the kit and layer lists, the ranges they give the parameters, the layer a
// slot plays, and damaged banks.
#include "core/FactoryBank.h"
#include "core/RackInput.h"
#include "core/Rudo.h"

#include "tests/support/FixtureBank.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <tuple>

namespace
{
using juce::var;
using FB = FixtureBank;

// The bank step on a folder, as the processor's constructor runs it.
struct Loaded
{
    // Maps "samples.bin" only when the file exists, then hands load the folder and a mapping that
    // may be null. The three lists are filled by that one call, and the tests read them directly.
    explicit Loaded(const juce::File& folder)
    {
        const juce::File bin = folder.getChildFile("samples.bin");
        if (bin.existsAsFile())
        {
            map = std::make_unique<juce::MemoryMappedFile>(bin, juce::MemoryMappedFile::readOnly, false);
            // A mapping that could not be made has no data. Dropping it gives load the same null
            // pointer as a missing file, so both take the path to the placeholder.
            if (map->getData() == nullptr)
                map.reset();
        }
        FactoryBank::load(folder, map.get(), kits, layers, names);
    }

    // True when nothing was loaded: one kit with the placeholder name, without layers or stages,
    // and a layer list that still holds only its empty first entry.
    bool placeholder() const
    {
        return kits.size() == 1 && names == juce::StringArray { FactoryBank::placeholderName } && layers.size() == 1
               && kits[0].layerCount == 0 && kits[0].stages.empty();
    }

    // Declared first, so destroyed last: the data pointers in kits and layers point straight into
    // this mapping and must not outlive it.
    std::unique_ptr<juce::MemoryMappedFile> map;
    std::vector<Kit> kits;
    // Entry 0 is put here before the load, and load appends the accepted layers behind it. The
    // size is therefore the number of accepted layers plus one.
    std::vector<Layer> layers { Layer {} };
    juce::StringArray names;
};

// FB::kick takes a length in seconds, so the frame count is divided by the rate: 400 frames at
// 48000 Hz are about 8.3 ms. The rate is a double, which keeps the division from being cut to a
// whole number.
FB::LayerSpec goodLayer(int frames = 400, double rate = 48000.0)
{
    FB::LayerSpec l;
    l.frames = FB::kick(rate, frames / rate);
    l.rate = rate;
    return l;
}

// Builds a kit with the given layers and, by default, an empty stage array. Layers that set no
// slot of their own land in separate slots: two plain ones give a layerCount of 2.
FB::KitSpec kitOf(const juce::String& name, std::vector<FB::LayerSpec> layers, var stages = FB::list({}))
{
    FB::KitSpec k;
    k.name = name;
    k.layers = std::move(layers);
    k.stages = stages;
    return k;
}

// Builds a stage entry from its kind and settings alone. Tests that need points or a response file
// call FB::stage directly with more arguments.
var stage(const char* kind, std::initializer_list<std::pair<const char*, var>> settings)
{
    return FB::stage(kind, FB::settings(settings));
}

// A parameter of a processor by name.
Param* param(Rudo& r, const juce::String& name)
{
    // The argument of getName is the longest text wanted. 100 is well above the names used here,
    // so none is cut before the comparison.
    for (auto* p : r.getParameters())
        if (p->getName(100) == name)
            return dynamic_cast<Param*>(p);
    // ADD_FAILURE marks the test as failed but does not stop it, so the caller goes on with a null
    // pointer.
    ADD_FAILURE() << "no parameter " << name;
    return nullptr;
}

// Takes the value in the parameter's own units, such as kit 2, and turns it into the 0 to 1 value
// that setValue expects. The result depends on the range, which itself depends on the loaded bank.
void set(Rudo& r, const juce::String& name, float plain)
{
    Param* p = param(r, name);
    // The call goes through the base class, where setValue is public, whatever access Param gives
    // its override. It changes the value without notifying a host.
    static_cast<juce::AudioProcessorParameter*>(p)->setValue(p->convertTo0to1(plain));
}

// getDefaultValue answers in 0 to 1, so it is converted back to the units the tests compare with.
float defaultOf(Param* p)
{
    return p->convertFrom0to1(static_cast<juce::AudioProcessorParameter*>(p)->getDefaultValue());
}

void expectRange(Rudo& r, const juce::String& name, float lo, float hi)
{
    Param* p = param(r, name);
    // A failed ASSERT leaves only this helper, not the test that called it. The check keeps the
    // two reads of the range below from using a null pointer.
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->range.start, lo) << name;
    EXPECT_EQ(p->range.end, hi) << name;
}
}

// Every check of a layer entry, one case each: the entry is accepted or silently skipped.
TEST(FactoryBankLayers, EntryChecks)
{
    struct Case
    {
        const char* what;
        // Changes one thing in an otherwise good layer, so a refusal can only come from that
        // change.
        std::function<void(FB::LayerSpec&)> change;
        bool accepted;
    };
    // Limits are probed from both sides: rates 1000 and 384000 pass while 999 and 384001 fail,
    // slot 11 passes and 12 fails. Slot 4294967299 is 2^32 + 3; cut to 32 bits it would become the
    // valid slot 3, so the range has to be checked on the wide value. The frames are interleaved
    // stereo, so two floats are one frame, which is too short, and four floats are two, the
    // shortest layer accepted.
    const std::vector<Case> cases {
        { "good", [](FB::LayerSpec&) {}, true },
        { "rate 999", [](FB::LayerSpec& l) { l.rate = 999.0; }, false },
        { "rate 1000", [](FB::LayerSpec& l) { l.rate = 1000.0; }, true },
        { "rate 384000", [](FB::LayerSpec& l) { l.rate = 384000.0; }, true },
        { "rate 384001", [](FB::LayerSpec& l) { l.rate = 384001.0; }, false },
        { "rate as text", [](FB::LayerSpec& l) { l.rate = "44100"; }, true },
        { "rate as array", [](FB::LayerSpec& l) { l.rate = FB::list({ 48000 }); }, false },
        { "rate null", [](FB::LayerSpec& l) { l.rate = var(); }, false },
        { "start below 0", [](FB::LayerSpec& l) { l.startFraction = -0.001f; }, false },
        { "start and end fractions",
          [](FB::LayerSpec& l)
          {
              l.startFraction = 0.25f;
              l.endFraction = 0.75f;
          },
          true },
        { "end equal to start",
          [](FB::LayerSpec& l)
          {
              // An empty range is refused: the end has to lie strictly above the start.
              l.startFraction = 0.5f;
              l.endFraction = 0.5f;
          },
          false },
        { "end below start",
          [](FB::LayerSpec& l)
          {
              l.startFraction = 0.5f;
              l.endFraction = 0.4f;
          },
          false },
        { "end past 1", [](FB::LayerSpec& l) { l.endFraction = 1.001f; }, false },
        { "slot -1", [](FB::LayerSpec& l) { l.slot = -1; }, false },
        { "slot 11", [](FB::LayerSpec& l) { l.slot = 11; }, true },
        { "slot 12", [](FB::LayerSpec& l) { l.slot = 12; }, false },
        { "slot 11.9 truncated", [](FB::LayerSpec& l) { l.slot = 11.9; }, true },
        { "slot 2^32 + 3", [](FB::LayerSpec& l) { l.slot = (juce::int64) 4294967299LL; }, false },
        { "slot 1e12", [](FB::LayerSpec& l) { l.slot = 1e12; }, false },
        { "slot as text", [](FB::LayerSpec& l) { l.slot = "4"; }, true },
        { "slot true", [](FB::LayerSpec& l) { l.slot = true; }, true },
        { "slot as object", [](FB::LayerSpec& l) { l.slot = FB::settings({}); }, true }, // no number: slot 0
        { "count 1", [](FB::LayerSpec& l) { l.frames.resize(2); }, false },
        { "count 2", [](FB::LayerSpec& l) { l.frames.resize(4); }, true },
    };
    for (const Case& c : cases)
    {
        FixtureBank bank;
        FB::LayerSpec l = goodLayer();
        c.change(l);
        bank.addKit(kitOf("Kit", { l }));
        Loaded b(bank.write());
        // A refused layer must not take its kit with it, so one kit is expected whether or not the
        // layer is accepted.
        ASSERT_EQ(b.kits.size(), 1u) << c.what;
        EXPECT_EQ(b.kits[0].layerCount, c.accepted ? 1 : 0) << c.what;
        EXPECT_EQ(b.layers.size(), c.accepted ? 2u : 1u) << c.what;
        EXPECT_EQ(b.names[0], "Kit") << c.what;
    }
}

// Where a layer lies in "samples.bin": ending exactly at its end is fine, one frame past it is not, and
// offsets or counts beyond the int range never wrap around into the file.
TEST(FactoryBankLayers, BoundsOfSamplesBin)
{
    struct Case
    {
        const char* what;
        // Kept as var so that a case can hold a 64-bit integer, a double or text, as a number in
        // the JSON could be.
        var offset, count;
        bool accepted;
    };
    FixtureBank bank;
    bank.addFrames(FB::kick(48000.0, 0.01)); // 480 frames
    // Read before any kit is added, so n counts just the shared samples that the offsets below
    // refer to.
    const int n = bank.frameCount();
    // With n = 480, offset 380 and count 100 end exactly at frame 480, while offset 381 ends at
    // 481 and is refused. Twice 2147483600 is 4294967200, which wraps to -96 in 32 bits and would
    // pass a simple "not past the end" check, so the sum needs a wider type.
    const Case cases[] {
        { "whole file", 0, n, true },
        { "ends exactly at the end", n - 100, 100, true },
        { "one frame past the end", n - 99, 100, false },
        { "starts at the end", n, 2, false },
        { "offset -1", -1, 10, false },
        { "count -5", 0, -5, false },
        { "offset near the int top", 2147483647, 2, false },
        { "offset and count near the int top", 2147483600, 2147483600, false },
        { "offset 2^32 (wraps to 0 in 32 bits)", (juce::int64) 4294967296LL, 10, false },
        { "count 2^32 + 10", 0, (juce::int64) 4294967306LL, false },
        { "offset 1e300", 1e300, 10, false },
        { "offset -1e300", -1e300, 10, false },
        { "offset 10.7 truncated", 10.7, 10, true },
        { "offset as text", "20", 10, true },
        { "offset as huge text", "99999999999999999999", 10, false },
    };
    for (const Case& c : cases)
    {
        // This layer brings no frames of its own. Its offset and count point into the samples
        // added above, which the cases share.
        FB::LayerSpec l;
        l.name = c.what;
        l.offset = c.offset;
        l.count = c.count;
        bank.addKit(kitOf(c.what, { l }));
    }
    Loaded b(bank.write());
    // Refused layers still leave their kits in place, so kit i belongs to case i. Were a kit
    // dropped, the indices below would compare the wrong cases.
    ASSERT_EQ(b.kits.size(), std::size(cases));
    // A char pointer, so that the limits below are compared in bytes.
    const char* base = static_cast<const char*>(b.map->getData());
    for (size_t i = 0; i < std::size(cases); ++i)
    {
        EXPECT_EQ(b.kits[i].layerCount, cases[i].accepted ? 1 : 0) << cases[i].what;
        const Layer& l = b.kits[i].layers[0];
        if (l.data != nullptr)
        {
            const char* first = reinterpret_cast<const char*>(l.data);
            EXPECT_GE(first, base);
            // One frame is two floats of four bytes, hence 8. The end may equal the end of the
            // mapping but not go beyond it.
            EXPECT_LE(first + (size_t) l.frames * 8, base + b.map->getSize()) << cases[i].what;
        }
    }
    // Offsets count frames and the pointer counts floats, so the offset is doubled: frame 380 is
    // float 760.
    EXPECT_EQ(b.kits[1].layers[0].data, reinterpret_cast<const float*>(base) + 2 * (n - 100));
    // Case 12 is the offset 10.7. It is cut to frame 10, which is float 20, and not rounded up to
    // 11.
    EXPECT_EQ(b.kits[12].layers[0].data, reinterpret_cast<const float*>(base) + 20);
}

// Follows each field from the entry into the kit's slot, and the same layer into the bank's list.
// The empty kit in the middle checks that a kit without layers keeps its place and adds nothing to
// that list.
TEST(FactoryBankLayers, FieldsAndCopies)
{
    FixtureBank bank;
    FB::LayerSpec a = goodLayer(300, 44100.0);
    a.slot = 3;
    a.name = "Body";
    // The shaping values from here to the stretch all differ from one another and from the neutral
    // values, so a field that is lost or read from its neighbour's place shows up.
    a.gainDb = -3.5f;
    a.tune = 1.25f;
    a.shiftMs = 2.0f;
    a.inMs = 0.5f;
    a.outMs = 40.0f;
    a.startFraction = 0.1f;
    a.endFraction = 0.9f;
    a.phase = 1.0f;
    a.mute = 0.7f;
    a.solo = 0.2f;
    a.lowPass = 0.6f;
    // The stretch is an optional last element of the entry. Layers that don't write it read as 1,
    // which the Click layer checks below.
    a.writeStretch = true;
    a.stretch = 1.5f;
    FB::LayerSpec b = goodLayer(200);
    b.slot = 3; // the same slot again: skipped, and not in the bank's layer list
    b.name = "Second";
    FB::LayerSpec c = goodLayer(100);
    c.slot = 0;
    c.name = "Click";
    bank.addKit(kitOf("One", { a, b, c }));
    bank.addKit(kitOf("Empty", {}));
    FB::LayerSpec d = goodLayer(120);
    d.name = "Other";
    bank.addKit(kitOf("Two", { d }));
    Loaded l(bank.write());

    ASSERT_EQ(l.kits.size(), 3u);
    EXPECT_EQ(l.names, (juce::StringArray { "One", "Empty", "Two" }));
    EXPECT_EQ(l.kits[0].layerCount, 2);
    EXPECT_EQ(l.kits[1].layerCount, 0);
    EXPECT_EQ(l.kits[1].name, "Empty");
    const Layer& body = l.kits[0].layers[3];
    EXPECT_EQ(body.name, "Body");
    EXPECT_EQ(body.frames, 300);
    EXPECT_EQ(body.rate, 44100.0);
    EXPECT_EQ(body.gainDb, -3.5f);
    EXPECT_EQ(body.tune, 1.25f);
    EXPECT_EQ(body.shiftMs, 2.0f);
    EXPECT_EQ(body.inMs, 0.5f);
    EXPECT_EQ(body.outMs, 40.0f);
    EXPECT_EQ(body.startFraction, 0.1f);
    EXPECT_EQ(body.endFraction, 0.9f);
    EXPECT_EQ(body.phase, 1.0f);
    EXPECT_EQ(body.mute, 0.7f);
    EXPECT_EQ(body.solo, 0.2f);
    EXPECT_EQ(body.lowPass, 0.6f);
    EXPECT_EQ(body.stretch, 1.5f);
    EXPECT_EQ(body.data, static_cast<const float*>(l.map->getData())); // first frames of the file
    EXPECT_EQ(l.kits[0].layers[0].stretch, 1.0f);                      // no element 16
    EXPECT_EQ(l.kits[0].layers[0].name, "Click");
    // Slots that no entry names keep a null data pointer, which is how an empty slot is
    // recognised. Slot 3 stays with the first layer that claimed it.
    for (int s : { 1, 2, 4, 11 })
        EXPECT_EQ(l.kits[0].layers[(size_t) s].data, nullptr);

    // Entry 0 is the empty layer, then every accepted layer in file order.
    ASSERT_EQ(l.layers.size(), 4u);
    // The empty layer is not all zeros: its end, low pass and stretch are 1, the neutral values
    // for these fields.
    EXPECT_EQ(l.layers[0].data, nullptr);
    EXPECT_EQ(l.layers[0].endFraction, 1.0f);
    EXPECT_EQ(l.layers[0].lowPass, 1.0f);
    EXPECT_EQ(l.layers[0].stretch, 1.0f);
    EXPECT_EQ(l.layers[1].name, "Body");
    EXPECT_EQ(l.layers[1].gainDb, -3.5f);
    // The copy in the list carries the measured onset as well as the fields of the entry. A slot
    // that borrows the layer from the list relies on this.
    EXPECT_EQ(l.layers[1].onset, body.onset);
    EXPECT_EQ(l.layers[2].name, "Click");
    EXPECT_EQ(l.layers[3].name, "Other");
}

// The elements of a kit entry come in the order name, layers, root note, drive offset, stages. The
// first kit goes through the fixture and the other two are written raw, to put unusual types and
// sizes into these places.
TEST(FactoryBankKits, EntryFields)
{
    FixtureBank bank;
    FB::KitSpec k = kitOf("Root", { goodLayer() });
    k.rootNote = 40;
    k.driveOffset = 0.25f;
    bank.addKit(k);
    bank.addRawEntry(FB::list({ 17, FB::list({}), "45", "0.5", "no stages" })); // conversions of every field
    // Both numbers are too large for their fields, and they end differently: the root note is an
    // int and stops at its maximum, while the drive offset is a float and becomes infinite.
    bank.addRawEntry(FB::list({ "Huge", FB::list({}), 1e12, 1e300, FB::list({}) }));
    Loaded l(bank.write());
    ASSERT_EQ(l.kits.size(), 3u);
    EXPECT_EQ(l.kits[0].rootNote, 40);
    EXPECT_EQ(l.kits[0].driveOffset, 0.25f);
    // Without a reference level the trim is neutral, and without a stage that calls for it so is
    // the headroom.
    EXPECT_EQ(l.kits[0].levelTrim, 1.0f);
    EXPECT_EQ(l.kits[0].headroom, 1.0f);
    EXPECT_EQ(l.kits[1].name, "17");
    EXPECT_EQ(l.kits[1].rootNote, 45);
    EXPECT_EQ(l.kits[1].driveOffset, 0.5f);
    EXPECT_TRUE(l.kits[1].stages.empty());
    EXPECT_EQ(l.kits[2].rootNote, std::numeric_limits<int>::max());
    EXPECT_TRUE(std::isinf(l.kits[2].driveOffset));
}

TEST(FactoryBankKits, LevelTrim)
{
    struct Case
    {
        var x;
        float trim;
    };
    // The trim is 0.33 divided by the level, held between 0.55 and 1.3: 0.5 gives 0.66, 0.3 gives
    // 1.1, 0.2 would give 1.65 and stops at 1.3, and 0.7 would give 0.47 and stops at 0.55. Levels
    // of 0.001 and below, zero and negative ones included, give 1, which also avoids a division by
    // zero.
    const Case cases[] { { 0.001, 1.0f }, { 0.0005, 1.0f }, { 0, 1.0f },    { -0.3, 1.0f }, { 0.2, 1.3f },
                         { 0.7, 0.55f },  { 0.33, 1.0f },   { 0.5, 0.66f }, { 0.3, 1.1f },  { "0.2", 1.3f } };
    FixtureBank bank;
    bank.addFrames(FB::constant(16, 0.0f)); // kits are read only with a mapped "samples.bin"
    for (const Case& c : cases)
    {
        FB::KitSpec k = kitOf("Kit", {});
        k.referenceLevel = c.x;
        bank.addKit(k);
    }
    bank.addKit(kitOf("No level", {}));
    Loaded l(bank.write());
    ASSERT_EQ(l.kits.size(), std::size(cases) + 1);
    // The expected trims are rounded decimals of a division, so they are compared with a small
    // tolerance and not bit for bit.
    for (size_t i = 0; i < std::size(cases); ++i)
        EXPECT_FLOAT_EQ(l.kits[i].levelTrim, cases[i].trim) << cases[i].x.toString();
    EXPECT_EQ(l.kits.back().levelTrim, 1.0f);
}

// Of seven entries three remain. A stage must be an array with a kind and a settings object, which
// rules out the lone kind, the array or number in place of settings, and the bare text. An unknown
// kind is no reason to drop the entry: it stays with kind -1 and so keeps its position in the
// chain.
TEST(FactoryBankKits, StageEntriesAreFiltered)
{
    FixtureBank bank;
    bank.addFrames(FB::constant(16, 0.0f));
    bank.addKit(
        kitOf("Stages", {},
              FB::list({ stage("eq", {}), FB::list({ "eq" }), FB::list({ "eq", FB::list({}) }), FB::list({ "eq", 5 }),
                         "eq", FB::list({ "nonsense", FB::settings({}) }), stage("final", {}) })));
    Loaded l(bank.write());
    ASSERT_EQ(l.kits[0].stages.size(), 3u);
    EXPECT_EQ(l.kits[0].stages[0].kind, Stage::eq);
    EXPECT_EQ(l.kits[0].stages[1].kind, -1); // kept
    EXPECT_EQ(l.kits[0].stages[2].kind, Stage::final);
}

// The kit's make-up boost (element 6) goes to the first driven "dist" stage, and only when its mode is 0.
TEST(FactoryBankKits, MakeupBoost)
{
    auto dist = [](double mode, double drive, double mix) {
        return stage("dist", { { "mode", mode }, { "drive", drive }, { "mix", mix }, { "agc", 0 } });
    };
    struct Case
    {
        const char* what;
        var stages;
        var boost;
        std::vector<float> gains; // the makeupGain of each stage
    };
    // The boost is in decibels, turned into a factor by 10^(boost / 20): 0.5 gives about 1.059 and
    // 1 gives about 1.122.
    const float b05 = std::pow(10.0f, 0.05f * 0.5f), b1 = std::pow(10.0f, 0.05f);
    // The boost is held between 0 and 1, so 3 counts as 1 and -2 as 0, a factor of 1. In the last
    // case the first stage has no drive, the second no mix and the third is an eq, so the fourth
    // takes the boost and the fifth gets none. A driven stage of mode 2 in front uses up the
    // search without being boosted.
    const std::vector<Case> cases {
        { "mode 0", FB::list({ dist(0, 10, 1) }), 0.5, { b05 } },
        { "no element 6", FB::list({ dist(0, 10, 1) }), var(), { 1.0f } },
        { "limited to 1", FB::list({ dist(0, 10, 1) }), 3, { b1 } },
        { "limited to 0", FB::list({ dist(0, 10, 1) }), -2, { 1.0f } },
        { "first driven is mode 2", FB::list({ dist(2, 10, 1), dist(0, 10, 1) }), 0.5, { 1.0f, 1.0f } },
        { "undriven and silent ones are passed over",
          FB::list({ dist(0, 0, 1), dist(0, 10, 0), stage("eq", {}), dist(0, 5, 0.5), dist(0, 5, 1) }),
          0.5,
          { 1.0f, 1.0f, 1.0f, b05, 1.0f } },
    };
    for (const Case& c : cases)
    {
        FixtureBank bank;
        bank.addFrames(FB::constant(16, 0.0f));
        FB::KitSpec k = kitOf("Kit", {}, c.stages);
        k.makeupBoost = c.boost;
        bank.addKit(k);
        Loaded l(bank.write());
        // The sizes must agree before the loop, which indexes the stages by the length of the
        // expected list.
        ASSERT_EQ(l.kits[0].stages.size(), c.gains.size()) << c.what;
        for (size_t i = 0; i < c.gains.size(); ++i)
            EXPECT_FLOAT_EQ(l.kits[0].stages[i].makeupGain, c.gains[i]) << c.what << " stage " << i;
    }
}

// The seven flags, each from its own rule, and the headroom they call for.
TEST(FactoryBankKits, Flags)
{
    // An ordinary driven stage: its mode sets no flag of its own, but together with a final stage
    // and a changed layer it sets finalDistTuned.
    const var dist1 = stage("dist", { { "mode", 1 }, { "drive", 6 } });
    const var dist9 = stage("dist", { { "mode", 9 } });
    const var dist12 = stage("dist", { { "mode", 12 } });
    // A mix of 0 makes the stage silent, and a silent stage must not set a flag. The final and
    // reverb variants below test the same rule.
    const var dist9Off = stage("dist", { { "mode", 9 }, { "mix", 0 } });
    const var ottPlain = stage("ott", { { "depth", 30 } });
    const var ottFlat = stage("ott", { { "depth", 0 } });
    // Linear counts even with a depth of 0, whereas the plain kind with that depth sets nothing.
    const var ottLinear = stage("ott", { { "linear", 1 }, { "depth", 0 } });
    const var final = stage("final", {});
    const var finalOff = stage("final", { { "mix", 0 } });
    const var reverb = stage("reverb", {});
    const var reverbOff = stage("reverb", { { "mix", 0 } });

    // What is done to the second layer of the kit: nothing, a tune of -0.5, a stretch of 0.9 or a
    // stretch of 1.25. The two stretches are kept apart because finalDistTuned reacts to 0.9 but
    // not to 1.25, while reverbStretch reacts to both.
    enum Layers
    {
        plain,
        tuned,
        stretched,
        wide
    };
    struct Case
    {
        const char* what;
        std::vector<var> stages;
        Layers layers;
        // Two flags depend on combinations. reverbStretch needs an active reverb and a stretched
        // layer, and gives way to dist mode 9, to linear ott, and to plain ott unless a final
        // stage is there too. finalDistTuned needs a final stage, a dist and a layer tuned or
        // stretched by 0.9, and gives way to a reverb or linear ott.
        Kit::Flags flags;
        bool headroom;
    };
    // The arguments follow the order of the members of Kit::Flags, so a change of that order
    // changes the meaning of the rows below.
    auto f = [](bool d9, bool d12, bool op, bool ol, bool hf, bool rs, bool fdt)
    { return Kit::Flags { d9, d12, op, ol, hf, rs, fdt }; };
    // Across the rows, headroom is called for by either dist mode, linear ott, reverbStretch or
    // finalDistTuned. Plain ott calls for it only without a final stage, and a final stage alone
    // never does.
    const std::vector<Case> cases {
        { "nothing", {}, plain, f(0, 0, 0, 0, 0, 0, 0), false },
        { "dist mode 9", { dist9 }, plain, f(1, 0, 0, 0, 0, 0, 0), true },
        { "dist mode 9 silent", { dist9Off }, plain, f(0, 0, 0, 0, 0, 0, 0), false },
        { "dist mode 12", { dist12 }, plain, f(0, 1, 0, 0, 0, 0, 0), true },
        { "ott plain", { ottPlain }, plain, f(0, 0, 1, 0, 0, 0, 0), true },
        { "ott plain with final", { ottPlain, final }, plain, f(0, 0, 1, 0, 1, 0, 0), false },
        { "ott without depth", { ottFlat }, plain, f(0, 0, 0, 0, 0, 0, 0), false },
        { "ott linear", { ottLinear }, plain, f(0, 0, 0, 1, 0, 0, 0), true },
        { "final", { final }, plain, f(0, 0, 0, 0, 1, 0, 0), false },
        { "final silent", { finalOff }, plain, f(0, 0, 0, 0, 0, 0, 0), false },
        { "reverb, stretched layer", { reverb }, stretched, f(0, 0, 0, 0, 0, 1, 0), true },
        { "reverb, wide layer", { reverb }, wide, f(0, 0, 0, 0, 0, 1, 0), true },
        { "reverb, tuned layer", { reverb }, tuned, f(0, 0, 0, 0, 0, 0, 0), false },
        { "silent reverb, stretched layer", { reverbOff }, stretched, f(0, 0, 0, 0, 0, 0, 0), false },
        { "reverb and ott plain", { reverb, ottPlain }, stretched, f(0, 0, 1, 0, 0, 0, 0), true },
        { "reverb, ott plain and final", { reverb, ottPlain, final }, stretched, f(0, 0, 1, 0, 1, 1, 0), true },
        { "reverb and ott linear", { reverb, ottLinear }, stretched, f(0, 0, 0, 1, 0, 0, 0), true },
        { "reverb and dist mode 9", { reverb, dist9 }, stretched, f(1, 0, 0, 0, 0, 0, 0), true },
        { "dist 1, final, tuned", { dist1, final }, tuned, f(0, 0, 0, 0, 1, 0, 1), true },
        { "dist 1, final, stretched", { dist1, final }, stretched, f(0, 0, 0, 0, 1, 0, 1), true },
        { "dist 1, final, wide", { dist1, final }, wide, f(0, 0, 0, 0, 1, 0, 0), false },
        { "dist 1, final, plain layers", { dist1, final }, plain, f(0, 0, 0, 0, 1, 0, 0), false },
        { "dist 1, final, reverb, tuned", { dist1, final, reverb }, tuned, f(0, 0, 0, 0, 1, 0, 0), false },
        { "dist 1 without final, tuned", { dist1 }, tuned, f(0, 0, 0, 0, 0, 0, 0), false },
        { "dist 1, final, ott linear, tuned", { dist1, final, ottLinear }, tuned, f(0, 0, 0, 1, 1, 0, 0), true },
        { "dist 1, final, ott plain, tuned", { dist1, final, ottPlain }, tuned, f(0, 0, 1, 0, 1, 0, 1), true },
    };
    for (const Case& c : cases)
    {
        FixtureBank bank;
        // Only the second layer is altered, so the rows also show that one changed layer in a kit
        // is enough.
        FB::LayerSpec a = goodLayer(2000), b = goodLayer(1500);
        if (c.layers == tuned)
            b.tune = -0.5f;
        if (c.layers == stretched || c.layers == wide)
        {
            // The stretch has to be written into the entry as well as set, or it would read back
            // as 1.
            b.writeStretch = true;
            b.stretch = c.layers == wide ? 1.25f : 0.9f;
        }
        juce::Array<var> stages;
        for (const var& s : c.stages)
            stages.add(s);
        bank.addKit(kitOf("Kit", { a, b }, var(stages)));
        Loaded l(bank.write());
        const Kit& k = l.kits[0];
        SCOPED_TRACE(c.what);
        EXPECT_EQ(k.flags.distMode9, c.flags.distMode9);
        EXPECT_EQ(k.flags.distMode12, c.flags.distMode12);
        EXPECT_EQ(k.flags.ottPlain, c.flags.ottPlain);
        EXPECT_EQ(k.flags.ottLinear, c.flags.ottLinear);
        EXPECT_EQ(k.flags.hasFinal, c.flags.hasFinal);
        EXPECT_EQ(k.flags.reverbStretch, c.flags.reverbStretch);
        EXPECT_EQ(k.flags.finalDistTuned, c.flags.finalDistTuned);
        // The fixture's layers are loud enough that their headroom differs from 1.
        const float expected = c.headroom ? RackInput::headroom(k) : 1.0f;
        EXPECT_FLOAT_EQ(k.headroom, expected);
        // Without this check a headroom of exactly 1 would make the comparison above pass whether
        // or not the loader applied it.
        if (c.headroom)
            EXPECT_NE(k.headroom, 1.0f);
    }
}

// Kits with an active mode-9 "dist" give every stage that holds a response a second, empty one.
TEST(FactoryBankKits, SecondResponseForModeNine)
{
    FixtureBank bank;
    juce::AudioBuffer<float> ir(2, 64);
    // A new AudioBuffer has undefined contents, so it is cleared before the single samples are
    // set.
    ir.clear();
    ir.setSample(0, 0, 0.5f);
    ir.setSample(1, 3, 0.5f);
    bank.writeWav("Rooms/r.wav", ir, 48000.0);
    const var withIr = FB::stage("reverb", FB::settings({}), FB::list({}), "Rooms/r.wav");
    const var withoutIr = stage("reverb", {});
    // The mode-9 stage comes last, after the reverbs, so the second response cannot depend on the
    // stages in front of it alone: the whole chain has to be known first.
    bank.addKit(kitOf("Nine", { goodLayer() }, FB::list({ withIr, withoutIr, stage("dist", { { "mode", 9 } }) })));
    bank.addKit(kitOf("Plain", { goodLayer() }, FB::list({ withIr })));
    Loaded l(bank.write());
    const Kit& nine = l.kits[0];
    ASSERT_NE(nine.stages[0].ir, nullptr);
    EXPECT_EQ(nine.stages[0].ir->fileRate, 48000.0); // the relative path lies inside the bank folder
    // The second response is an object of its own, not another pointer to the first. A file rate
    // of 0 and no samples show that nothing was loaded into it.
    ASSERT_NE(nine.stages[0].rackIr, nullptr);
    EXPECT_NE(nine.stages[0].rackIr, nine.stages[0].ir);
    EXPECT_EQ(nine.stages[0].rackIr->fileRate, 0.0);
    EXPECT_EQ(nine.stages[0].rackIr->samples.getNumSamples(), 0);
    EXPECT_EQ(nine.stages[0].rackIr->tone, 50.0f);
    EXPECT_EQ(nine.stages[1].ir, nullptr);
    // A stage without a response gets no second one, even in a kit with mode 9.
    EXPECT_EQ(nine.stages[1].rackIr, nullptr);
    EXPECT_EQ(nine.stages[2].rackIr, nullptr);
    ASSERT_NE(l.kits[1].stages[0].ir, nullptr);
    EXPECT_EQ(l.kits[1].stages[0].rackIr, nullptr);
}

// The onset is the first loud frame, 37, and the sound end is one past the last loud one: frame 99
// gives 100. The tail end uses a lower threshold, which the 0.002 stretch still passes, so it is
// one past frame 149.
TEST(FactoryBankAnalysis, OnsetAndEnds)
{
    // 37 quiet frames, then a loud one in the right channel only, a plateau, a quiet stretch above the
    // tail threshold, and near-silence.
    std::vector<float> s = FB::constant(200, 0.0001f);
    for (int i = 0; i < 37; ++i)
        s[(size_t) i * 2] = 0.017f;
    // The first loud frame is negative and only in the right channel, so the search has to look at
    // magnitudes and at both channels. A search of the left channel alone would answer 38.
    s[37 * 2 + 1] = -0.5f;
    for (int i = 38; i < 100; ++i)
        s[(size_t) i * 2] = 0.4f;
    for (int i = 100; i < 150; ++i)
        s[(size_t) i * 2 + 1] = -0.002f;
    FB::LayerSpec l;
    l.frames = s;
    FB::LayerSpec silent;
    silent.frames = FB::constant(50, 0.0001f);

    FixtureBank bank;
    bank.addKit(kitOf("Plain", { l, silent }));
    bank.addKit(kitOf("Final", { l, silent }, FB::list({ stage("final", {}) })));
    bank.addKit(kitOf("Reverb", { l }, FB::list({ stage("reverb", {}) })));
    bank.addKit(kitOf("Silent reverb", { l }, FB::list({ stage("reverb", { { "mix", 0 } }) })));
    bank.addKit(kitOf("Eq", { l }, FB::list({ stage("eq", {}) })));
    Loaded b(bank.write());
    // One entry for each kit, in the order added. The tail is cut at 150 only for kits with a
    // final stage or an active reverb. The others, the silent reverb among them, keep all 200
    // frames.
    const double tailEnds[] { 200, 150, 150, 200, 200 };
    for (size_t k = 0; k < b.kits.size(); ++k)
    {
        const Layer& a = b.kits[k].layers[0];
        EXPECT_EQ(a.onset, 37.0) << b.names[(int) k];
        EXPECT_EQ(a.soundEnd, 100.0) << b.names[(int) k];
        EXPECT_EQ(a.tailEnd, tailEnds[k]) << b.names[(int) k];
    }
    // Only the first two kits have the silent second layer.
    for (size_t k : { 0u, 1u })
    {
        const Layer& q = b.kits[k].layers[1];
        EXPECT_EQ(q.onset, 0.0);
        EXPECT_EQ(q.period, 0.0);
        EXPECT_EQ(q.soundEnd, 50.0); // nothing above the threshold: all frames
        EXPECT_EQ(q.tailEnd, 50.0);
    }
}

// The expected period is the rate divided by the frequency, counted in frames: 48000 / 80 = 600.
// The last two signals, at 300 Hz and 15 Hz, must report 0, meaning no usable period.
TEST(FactoryBankAnalysis, Period)
{
    struct Case
    {
        double f, rate;
        int lead; // silent frames before the signal
        double period;
    };
    // 80 Hz at 48 kHz: 600 frames; 100 Hz at 44.1 kHz: 441; 45 Hz: 4 crossings in the window.
    const Case cases[] { { 80, 48000, 100, 600 },
                         { 100, 44100, 0, 441 },
                         { 45, 96000, 7, 96000 / 45.0 },
                         { 300, 48000, 0, 0 },
                         { 15, 48000, 0, 0 } };
    for (const Case& c : cases)
    {
        // A fifth of a second of signal: 9600 frames at 48 kHz, or sixteen cycles of 80 Hz but
        // only three of 15 Hz.
        const int n = (int) c.rate / 5;
        std::vector<float> s((size_t) n * 2, 0.0f);
        for (int i = c.lead; i < n; ++i)
        {
            // A cosine starts at its peak, so the first frame after the lead is already loud and
            // the onset equals the lead exactly. A sine would start at zero and move the onset
            // later.
            const float v =
                (float) (0.5 * std::cos(2.0 * juce::MathConstants<double>::pi * c.f * (i - c.lead) / c.rate));
            s[(size_t) i * 2] = v;
            s[(size_t) i * 2 + 1] = 0.5f * v;
        }
        FixtureBank bank;
        FB::LayerSpec l;
        l.frames = s;
        l.rate = c.rate;
        bank.addKit(kitOf("Kit", { l }));
        Loaded b(bank.write());
        const Layer& a = b.kits[0].layers[0];
        EXPECT_EQ(a.onset, (double) c.lead) << c.f;
        // No period is an exact 0, whereas a measured one may be off by 1 percent, such as 6
        // frames in 600.
        if (c.period == 0.0)
            EXPECT_EQ(a.period, 0.0) << c.f;
        else
            EXPECT_NEAR(a.period, c.period, c.period * 0.01) << c.f;
    }
}

// Three kits with five layers in all. The list also holds the empty layer, so its size is 6, and
// that size is the top of each sample range: 0 for the kit's own layer, 1 to 5 for the bank's
// layers and 6 for silence.
TEST(FactoryBankRanges, FollowTheLoadedBank)
{
    FixtureBank bank;
    bank.addKit(kitOf("A", { goodLayer(), goodLayer() }));
    bank.addKit(kitOf("B", { goodLayer() }));
    bank.addKit(kitOf("C", { goodLayer(), goodLayer() }));
    // Must come before the processor, whose constructor reads the bank and sets the ranges from
    // it. Being declared first, it also outlives the processor.
    FB::Use use(bank.write());
    Rudo r(nullptr, true, true);
    ASSERT_EQ(r.kits.size(), 3u);
    ASSERT_EQ(r.bankLayers.size(), 6u);
    expectRange(r, "Kit", 1, 3);
    expectRange(r, "Morph kit", 1, 3);
    EXPECT_EQ(defaultOf(param(r, "Morph kit")), 2.0f);
    // The donor parameters start at 0, one below the first kit, unlike the kit parameters, which
    // start at 1.
    for (const char* donor : { "Attack donor kit", "Body donor kit", "Sub donor kit", "Fit release kit" })
        expectRange(r, donor, 0, 3);
    // The twelve names L1 to L12 stand for the slots 0 to 11.
    for (int n = 1; n <= 12; ++n)
        expectRange(r, "L" + juce::String(n) + " Sample", 0, 6);
}

TEST(FactoryBankRanges, OneKitAndThePlaceholder)
{
    {
        FixtureBank bank;
        bank.addKit(kitOf("Only", { goodLayer() }));
        FB::Use use(bank.write());
        Rudo r(nullptr, true, true);
        // With a single kit the range still ends at 2. A range from 1 to 1 would have no width,
        // and the conversion to 0 to 1 divides by the width.
        expectRange(r, "Kit", 1, 2);
        expectRange(r, "Morph kit", 1, 2);
        EXPECT_EQ(defaultOf(param(r, "Morph kit")), 1.0f);
        expectRange(r, "Body donor kit", 0, 1);
        expectRange(r, "Fit release kit", 0, 1);
        expectRange(r, "L7 Sample", 0, 2);
    }
    {
        FixtureBank bank; // nothing written: no bank at all
        FB::Use use(bank.folder());
        Rudo r(nullptr, true, true);
        EXPECT_EQ(r.kitNames, juce::StringArray { FactoryBank::placeholderName });
        expectRange(r, "Kit", 1, 2);
        expectRange(r, "Attack donor kit", 0, 1);
        // Without a bank the list holds only the empty layer, so the top of the range is 1 and
        // choosing it means silence.
        expectRange(r, "L1 Sample", 0, 1);
    }
}

// The layer a slot plays: the kit's own, a bank layer chosen by "L<n> Sample" with neutral shaping, or
// the empty layer at the top of the range.
TEST(FactoryBankLayerChoice, ThreeSources)
{
    FixtureBank bank;
    FB::LayerSpec a = goodLayer(300), b = goodLayer(200), c = goodLayer(100);
    a.name = "A";
    b.name = "B";
    // With B in slot 2 and A in slot 0, slot 1 of the first kit stays empty. B's shaping is set
    // far from neutral so that any part of it carried along by a borrowed layer would be seen.
    b.slot = 2;
    b.gainDb = -3.0f;
    b.tune = 2.0f;
    b.endFraction = 0.5f;
    b.phase = 1.0f;
    b.mute = 1.0f;
    b.lowPass = 0.3f;
    b.writeStretch = true;
    b.stretch = 2.0f;
    c.name = "C";
    bank.addKit(kitOf("One", { a, b }));
    bank.addKit(kitOf("Two", { c }));
    FB::Use use(bank.write());
    Rudo r(nullptr, true, true);
    ASSERT_EQ(r.bankLayers.size(), 4u); // empty, A, B, C

    EXPECT_EQ(r.layer(0).name, "A");
    EXPECT_EQ(r.layer(2).name, "B");
    EXPECT_EQ(r.layer(2).gainDb, -3.0f); // the kit's own layer keeps its shaping
    EXPECT_EQ(r.layer(2).stretch, 2.0f);
    EXPECT_EQ(r.layer(1).data, nullptr);

    set(r, "Kit", 2);
    // The Kit parameter counts from 1, so 2 selects kits[1].
    EXPECT_EQ(r.layer(0).name, "C");
    EXPECT_EQ(r.layer(2).data, nullptr);
    // forcedKit counts from 0 and takes precedence over the parameter, which still says 2 here. -1
    // switches it off again.
    r.forcedKit = 0;
    EXPECT_EQ(r.layer(0).name, "A");
    r.forcedKit = -1;

    set(r, "L1 Sample", 2); // bank layer B in slot 0 of kit Two
    const Layer chosen = r.layer(0);
    EXPECT_EQ(chosen.name, "B");
    // The parameter's value is the index in the list, because entry 0 is the empty layer: 2 gives
    // the second accepted layer.
    EXPECT_EQ(chosen.data, r.bankLayers[2].data);
    EXPECT_EQ(chosen.frames, 200);
    // The measured positions describe the samples and so come along with them, while the shaping
    // below is reset.
    EXPECT_EQ(chosen.onset, r.bankLayers[2].onset);
    EXPECT_EQ(chosen.tailEnd, r.bankLayers[2].tailEnd);
    for (float v : { chosen.gainDb, chosen.tune, chosen.shiftMs, chosen.inMs, chosen.outMs, chosen.startFraction,
                     chosen.phase, chosen.mute, chosen.solo })
        EXPECT_EQ(v, 0.0f);
    EXPECT_EQ(chosen.endFraction, 1.0f);
    EXPECT_EQ(chosen.lowPass, 1.0f);
    EXPECT_EQ(chosen.stretch, 1.0f);

    set(r, "L1 Sample", 4); // the top of the range: silence
    // The list has four entries, 0 to 3, so 4 lies one past its end. It has to be caught as the
    // empty layer before it is used as an index.
    const Layer empty = r.layer(0);
    EXPECT_EQ(empty.data, nullptr);
    EXPECT_EQ(empty.frames, 0);
    EXPECT_EQ(empty.name, "");
}

// A hit reads each slot through layerSound: the very layer of Rudo::layer, from the same choice, without
// its name.
TEST(FactoryBankLayerChoice, TheSoundOfASlotIsItsLayerWithoutTheName)
{
    FixtureBank bank;
    FB::LayerSpec a = goodLayer(300), b = goodLayer(200);
    a.name = "A";
    a.gainDb = -3.0f;
    a.tune = 2.0f;
    a.shiftMs = 4.0f;
    a.endFraction = 0.5f;
    a.phase = 1.0f;
    a.lowPass = 0.3f;
    a.writeStretch = true;
    a.stretch = 2.0f;
    b.name = "B";
    bank.addKit(kitOf("One", { a }));
    bank.addKit(kitOf("Two", { b }));
    FB::Use use(bank.write());
    Rudo r(nullptr, true, true);

    struct Case
    {
        const char* source;
        float kit, sample;
        const char* name;
    };
    // The list is empty, A, B, so a sample of 1 picks A and 3 is the top of the range. A sample of
    // 0 leaves the choice to the kit. The second and third rows use the same kit, so only the
    // sample parameter can change the layer.
    const Case cases[] = {
        { "the kit's own layer", 1, 0, "A" },
        { "another kit's own layer", 2, 0, "B" },
        { "a bank layer", 2, 1, "A" },
        { "the empty layer", 1, 3, "" },
    };
    for (const Case& c : cases)
    {
        set(r, "Kit", c.kit);
        set(r, "L1 Sample", c.sample);
        // Both are read with no parameter change in between, so any difference comes from the two
        // methods and not from the choice.
        const Layer named = r.layer(0), sound = r.layerSound(0);
        EXPECT_EQ(named.name, c.name) << c.source;
        EXPECT_TRUE(sound.name.isEmpty()) << c.source;
        // Collects the samples, the shaping and the measured values for one exact comparison. A
        // field added to Layer has to be added here too, or this test won't notice that layerSound
        // leaves it out.
        const auto fields = [](const Layer& l)
        {
            return std::make_tuple(l.data, l.frames, l.rate, l.gainDb, l.tune, l.shiftMs, l.inMs, l.outMs,
                                   l.startFraction, l.endFraction, l.phase, l.mute, l.solo, l.lowPass, l.stretch,
                                   l.onset, l.period, l.soundEnd, l.tailEnd);
        };
        EXPECT_TRUE(fields(named) == fields(sound)) << c.source;
    }
}

TEST(FactoryBankLayerChoice, PlaceholderKitAtTheTopOfKit)
{
    FixtureBank bank;
    FB::Use use(bank.folder());
    Rudo r(nullptr, true, true);
    set(r, "Kit", 2);
    // The range ends at 2 although there is only one kit, so this value would mean index 1, past
    // the end of the list. The choice has to be held to the last kit that exists.
    EXPECT_EQ(r.currentKit(), 0);
    EXPECT_EQ(r.layer(5).data, nullptr);
}

TEST(FactoryBankCompanion, SharesTheBankAndItsResponses)
{
    FixtureBank bank;
    juce::AudioBuffer<float> ir(1, 100);
    ir.clear();
    ir.setSample(0, 0, 0.7f);
    bank.writeWav("Rooms/r.wav", ir, 44100.0);
    bank.addKit(kitOf("Kit", { goodLayer() },
                      FB::list({ FB::stage("reverb", FB::settings({}), FB::list({}), "Rooms/r.wav") })));
    FB::Use use(bank.write());
    Rudo owner(nullptr, true, true);
    // The companion is given the owner and takes its bank from there. It is declared second and so
    // is destroyed before the owner.
    Rudo companion(&owner, false, false);
    ASSERT_EQ(companion.kits.size(), 1u);
    // Comparing the pointers, not the contents, shows that the response is shared and was not read
    // from disk a second time.
    EXPECT_EQ(companion.kits[0].stages[0].ir.get(), owner.kits[0].stages[0].ir.get());
    EXPECT_EQ(companion.kits[0].stages[0].ir->fileRate, 44100.0);
    EXPECT_EQ(companion.bankLayers[1].data, owner.bankLayers[1].data);
    EXPECT_EQ(companion.kitNames, owner.kitNames);
}

TEST(FactoryBankDamage, MissingOrUnreadableFilesGiveThePlaceholder)
{
    FixtureBank good;
    good.addKit(kitOf("Kit", { goodLayer() }));
    good.write();
    // The text of a valid bank, taken once so that the case that cuts it in the middle starts from
    // well-formed JSON.
    const juce::String rack = good.rackText();

    struct Case
    {
        const char* what;
        std::function<void(const juce::File&)> damage;
    };
    const std::vector<Case> cases {
        { "no rack.json", [](const juce::File& d) { d.getChildFile("rack.json").deleteFile(); } },
        { "no samples.bin", [](const juce::File& d) { d.getChildFile("samples.bin").deleteFile(); } },
        { "empty samples.bin", [](const juce::File& d) { d.getChildFile("samples.bin").replaceWithText(""); } },
        { "rack.json is a folder",
          [](const juce::File& d)
          {
              // The file has to go first, since a folder cannot be created where a file of that
              // name exists.
              d.getChildFile("rack.json").deleteFile();
              d.getChildFile("rack.json").createDirectory();
          } },
        { "not JSON", [](const juce::File& d) { d.getChildFile("rack.json").replaceWithText("{[ kits"); } },
        { "cut in the middle", [rack](const juce::File& d)
          { d.getChildFile("rack.json").replaceWithText(rack.substring(0, rack.length() / 2)); } },
        { "an object", [](const juce::File& d) { d.getChildFile("rack.json").replaceWithText("{\"kits\": []}"); } },
        { "an empty array", [](const juce::File& d) { d.getChildFile("rack.json").replaceWithText("[]"); } },
        { "a number", [](const juce::File& d) { d.getChildFile("rack.json").replaceWithText("42"); } },
        { "only bad entries",
          [](const juce::File& d) {
              // Each entry fails for its own reason: a number, a text, an empty array, an entry
              // whose layers are not an array, and one with four elements where five are needed.
              // With no kit left the bank counts as missing.
              d.getChildFile("rack.json").replaceWithText("[1, \"kit\", [], [\"a\", 2, 3, 4, 5], [\"b\", [], 3, 4]]");
          } },
        { "binary junk",
          [](const juce::File& d)
          {
              juce::MemoryBlock junk;
              // Appends the first byte of the counter, which on a little-endian machine runs from
              // 0 to 255 sixteen times over, so zero bytes and bytes that are no valid UTF-8 are
              // among them.
              for (int i = 0; i < 4096; ++i)
                  junk.append(&i, 1);
              d.getChildFile("rack.json").replaceWithData(junk.getData(), junk.getSize());
          } },
    };
    for (const Case& c : cases)
    {
        FixtureBank bank;
        bank.addKit(kitOf("Kit", { goodLayer() }));
        // The damage is done between writing and loading, on a fresh bank for each case, so no
        // case sees the damage of another.
        c.damage(bank.write());
        Loaded l(bank.folder());
        EXPECT_TRUE(l.placeholder()) << c.what;
    }
    // An empty bank folder (a failed module lookup) gives the placeholder too.
    std::vector<Kit> kits;
    // Set up as in Loaded, with the empty layer in front, but calling load directly because there
    // is no folder to look for a mapping in.
    std::vector<Layer> layers { Layer {} };
    juce::StringArray names;
    FactoryBank::load(juce::File(), nullptr, kits, layers, names);
    EXPECT_EQ(names, juce::StringArray { FactoryBank::placeholderName });
}

TEST(FactoryBankDamage, TruncatedSamplesSkipOnlyTheLayersPastTheEnd)
{
    FixtureBank bank;
    bank.addKit(kitOf("First", { goodLayer(100), goodLayer(100) }));
    bank.addKit(kitOf("Second", { goodLayer(100), goodLayer(100) }));
    const juce::File folder = bank.write();
    const juce::File bin = folder.getChildFile("samples.bin");
    juce::MemoryBlock bytes;
    bin.loadFileAsData(bytes);
    // Each layer has 100 frames of 8 bytes, so 2400 bytes hold the first three. The 5 bytes left
    // over are less than one frame, and the fourth layer would need frames 300 to 399.
    bin.replaceWithData(bytes.getData(), 300 * 8 + 5); // the fourth layer is cut short
    Loaded l(folder);
    ASSERT_EQ(l.kits.size(), 2u);
    EXPECT_EQ(l.kits[0].layerCount, 2);
    EXPECT_EQ(l.kits[1].layerCount, 1);
    EXPECT_EQ(l.layers.size(), 4u);
}

TEST(FactoryBankDamage, WrongTypesInEntries)
{
    FixtureBank bank;
    bank.addFrames(FB::kick(48000.0, 0.01));
    // The shortest complete layer entry: sixteen elements, without the optional stretch. It uses
    // the first 100 of the 480 frames added above.
    const var layer = FB::list({ 0, "L", 0, 100, 48000, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 1 });
    // Layers that are not an array drop the whole kit, which is why five entries give four kits
    // and the indices below are one lower than the order here suggests.
    bank.addRawEntry(FB::list({ "Layers not an array", "layers", 34, 0, FB::list({}) }));
    bank.addRawEntry(
        FB::list({ "Layer entries of every type",
                   FB::list({ 5, "x", var(), FB::settings({}), FB::list({ 1, 2 }), layer }), 34, 0, FB::list({}) }));
    // Stages of the wrong type cost the kit only its stages: the layer still loads.
    bank.addRawEntry(FB::list({ "Stages an object", FB::list({ layer }), 34, 0, FB::settings({ { "eq", 1 } }) }));
    bank.addRawEntry(
        FB::list({ FB::list({ "name", "as", "array" }), FB::list({}), FB::list({}), FB::settings({}), var() }));
    // The numbers of this layer are given as text and the name as a number, and both are
    // converted. The seventeenth element is the stretch.
    bank.addRawEntry(FB::list({ "Fields of a layer as text",
                                FB::list({ FB::list({ "0", 7, "0", "100", "48000", "-6", "1", "0", "0", "0", "0", "1",
                                                      "0", "0", "0", "1", "1.5" }) }),
                                34, 0, FB::list({}) }));
    Loaded l(bank.write());
    ASSERT_EQ(l.kits.size(), 4u);
    EXPECT_EQ(l.names[0], "Layer entries of every type");
    // Of the six entries only the last is a complete layer. The others are skipped one by one
    // without ending the loop over the layers.
    EXPECT_EQ(l.kits[0].layerCount, 1);
    EXPECT_EQ(l.kits[1].layerCount, 1);
    EXPECT_TRUE(l.kits[1].stages.empty());
    EXPECT_EQ(l.kits[2].rootNote, 0);
    EXPECT_EQ(l.kits[3].layerCount, 1);
    EXPECT_EQ(l.kits[3].layers[0].name, "7");
    EXPECT_EQ(l.kits[3].layers[0].gainDb, -6.0f);
    EXPECT_EQ(l.kits[3].layers[0].stretch, 1.5f);
}

// Randomly damaged copies of a bank: whatever loads stays inside the mapping and the lists agree.
TEST(FactoryBankDamage, MutatedBanks)
{
    FixtureBank bank;
    juce::AudioBuffer<float> ir(2, 200);
    ir.clear();
    ir.setSample(0, 0, 0.5f);
    ir.setSample(1, 9, -0.5f);
    bank.writeWav("Rooms/r.wav", ir, 48000.0);
    // Every number of this bank's text is short (binary fractions, small integers), so no edit can make
    // a run of digits longer than a 64-bit integer holds.
    FB::LayerSpec tuned = goodLayer(300);
    // The stretch of 1.125 and the other fractions are sums of powers of two, which keeps their
    // text short, as the comment above requires.
    tuned.tune = 1.0f;
    tuned.writeStretch = true;
    tuned.stretch = 1.125f;
    bank.addKit(
        kitOf("A / One / Kit", { goodLayer(200), tuned },
              FB::list({ FB::stage("eq", FB::settings({ { "mix", 1 } }), FB::list({ FB::list({ 0, 100, 1, 3, 0 }) })),
                         stage("dist", { { "mode", 1 }, { "drive", 12 } }),
                         stage("final", { { "clipOn", 1 }, { "clip", 4 } }),
                         FB::stage("reverb", FB::settings({ { "mix", 0.25 } }), FB::list({ FB::list({ 0, 1, 0 }) }),
                                   "Rooms/r.wav") })));
    FB::KitSpec second = kitOf(
        "B / Two / Kit", { goodLayer(150), goodLayer(250), goodLayer(100) },
        FB::list({ stage("dist", { { "mode", 9 } }), stage("ott", { { "linear", 1 } }),
                   FB::stage("shaper", FB::settings({ { "amount", 50 } }), FB::list({ FB::list({ 0, 1, 0, 0 }) })) }));
    second.referenceLevel = 0.375;
    second.makeupBoost = 0.5;
    bank.addKit(second);
    const juce::File folder = bank.write();
    // The undamaged text and samples are kept in memory, so each round starts from the good bank
    // and not from the damage of the round before.
    const juce::String text = bank.rackText();
    juce::MemoryBlock samples;
    folder.getChildFile("samples.bin").loadFileAsData(samples);

    // A fixed seed makes the rounds the same in each run, so a failure can be repeated.
    std::mt19937 rng(20240611);
    // Mostly characters with a meaning in JSON, so that many edits change the structure and not
    // just a name. No digits are in it, since an inserted digit could lengthen a number. The index
    // below uses the size minus 1 to leave out the closing zero.
    const char alphabet[] = "[]{},:\".-eE ntrufalsx/";
    for (int round = 0; round < 300; ++round)
    {
        std::string t = text.toStdString();
        const int edits = 1 + (int) (rng() % 6);
        for (int e = 0; e < edits; ++e)
        {
            // The text is never empty here, because it is refilled after each edit, so the
            // remainder is never taken by 0.
            const size_t at = rng() % t.size();
            switch (rng() % 5)
            {
                case 0: t[at] = alphabet[rng() % (sizeof alphabet - 1)]; break;
                case 3:
                    // A digit is only replaced by another digit, which keeps the number's length.
                    // On any other character this edit does nothing.
                    if (t[at] >= '0' && t[at] <= '9')
                        t[at] = (char) ('0' + rng() % 10);
                    break;
                // Removes one to eight characters; near the end erase simply stops at the last
                // one.
                case 1: t.erase(at, 1 + rng() % 8); break;
                case 2: t.insert(at, 1, alphabet[rng() % (sizeof alphabet - 1)]); break;
                // Cuts the text off at the chosen place, which may be 0 and leave nothing.
                default: t.resize(at); break;
            }
            // A single bracket keeps the text from being empty for the next edit and is itself
            // broken JSON.
            if (t.empty())
                t = "[";
        }
        folder.getChildFile("rack.json").replaceWithText(t);
        juce::MemoryBlock s = samples;
        // Every third round shortens the samples to any size from 0 to the full one, so the file
        // can also end in the middle of a frame.
        if (round % 3 == 1)
            s.setSize((size_t) (rng() % (samples.getSize() + 1)));
        // Every fifth round puts up to sixteen NaN values at float positions, to see that the
        // layer analysis still gives ends within the layer. The size check also keeps the
        // remainder below from being taken by 0 after a round cut the file short.
        if (round % 5 == 2)
            for (int k = 0; k < 16 && s.getSize() >= 4; ++k)
            {
                const float nan = std::numeric_limits<float>::quiet_NaN();
                std::memcpy(static_cast<char*>(s.getData()) + (rng() % (s.getSize() / 4)) * 4, &nan, 4);
            }
        folder.getChildFile("samples.bin").replaceWithData(s.getData(), s.getSize());

        // Ends with the round, so the mapping is closed before the next round replaces the file it
        // maps.
        Loaded l(folder);
        // Even when nothing of the text survives there is a kit, the placeholder, so the lists are
        // never empty.
        ASSERT_GE(l.kits.size(), 1u);
        ASSERT_EQ((int) l.kits.size(), l.names.size());
        size_t accepted = 0;
        for (const Kit& k : l.kits)
        {
            accepted += (size_t) k.layerCount;
            for (const Layer& layer : k.layers)
                if (layer.data != nullptr)
                {
                    const char* first = reinterpret_cast<const char*>(layer.data);
                    // The mapping is read only for layers that have data, as there may be none
                    // when the samples were cut to nothing.
                    const char* base = static_cast<const char*>(l.map->getData());
                    ASSERT_GE(first, base);
                    ASSERT_LE(first + (size_t) layer.frames * 8, base + l.map->getSize());
                    ASSERT_GE(layer.frames, 2);
                    ASSERT_LE(layer.soundEnd, layer.frames);
                    ASSERT_LE(layer.tailEnd, layer.frames);
                }
        }
        // Ties the two places a layer is kept in: the kits' counts and the bank's list, which has
        // the empty layer in addition. For the placeholder this is 0 + 1.
        ASSERT_EQ(l.layers.size(), accepted + 1) << t;
    }
}

// A reverb whose response file is missing keeps its stage, with a response that never loaded; the kit
// and its layers load as usual.
TEST(FactoryBankDamage, MissingImpulseResponse)
{
    FixtureBank bank;
    bank.addKit(kitOf("Kit", { goodLayer(), goodLayer() },
                      FB::list({ FB::stage("reverb", FB::settings({ { "mix", 0.5 } }), FB::list({}), "Rooms/Gone.wav"),
                                 stage("final", {}) })));
    Loaded l(bank.write());
    ASSERT_EQ(l.kits.size(), 1u);
    EXPECT_EQ(l.kits[0].layerCount, 2);
    ASSERT_EQ(l.kits[0].stages.size(), 2u);
    // The response object exists although its file does not, so a null check alone does not tell
    // whether there is anything to play. The rates of 0 do.
    ASSERT_NE(l.kits[0].stages[0].ir, nullptr);
    EXPECT_EQ(l.kits[0].stages[0].ir->fileRate, 0.0);
    EXPECT_EQ(l.kits[0].stages[0].ir->rate, 0.0);
    // The settings are read regardless of the missing file: a mix of 0.5 still gives a wet level
    // of 1.
    EXPECT_FLOAT_EQ(l.kits[0].stages[0].wet, 1.0f);
}
