// The factory bank the build generates: the generator writes the same bytes on every run, and every kit
// and layer it writes loads, with what a producer expects to find in it.
#include "core/FactoryBank.h"
#include "core/Rudo.h"

#include "tests/support/FixtureBank.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <gtest/gtest.h>

#include <map>
#include <set>

namespace
{
#ifdef ZOZO_BANKGEN
// The build hands in the generator's path as a string macro. The tests put it into their failure
// messages, so a wrong path shows up next to the exit code.
const char* const generatorPath = ZOZO_BANKGEN;
#else
const char* const generatorPath = "";
#endif

// Runs the generator with the arguments; returns its exit code (-1 when it could not be started).
int runGenerator(const juce::StringArray& args, juce::String& output)
{
    // The program and each argument are separate array elements, so a folder path with spaces
    // stays one argument.
    juce::StringArray command { generatorPath };
    command.addArray(args);
    juce::ChildProcess p;
    if (!p.start(command))
        return -1;
    // This read blocks until the child closes its output. Reading before waiting keeps a child
    // with a lot to say from stalling on a full pipe, and it means the 120 s limit below starts
    // only once the output has ended.
    output = p.readAllProcessOutput();
    if (!p.waitForProcessToFinish(120000))
        return -1;
    return (int) p.getExitCode();
}

// Runs the generator into a folder.
int generate(const juce::File& folder, juce::String& output)
{
    return runGenerator({ folder.getFullPathName() }, output);
}

// Every file below the folder, keyed by its path relative to that folder, so that two banks in
// different places have equal keys and can be compared entry by entry.
std::map<juce::String, juce::MemoryBlock> contents(const juce::File& folder)
{
    std::map<juce::String, juce::MemoryBlock> all;
    for (const juce::File& f : folder.findChildFiles(juce::File::findFiles, true))
        f.loadFileAsData(all[f.getRelativePathFrom(folder)]);
    return all;
}

// One generated bank for all tests of this file.
struct Generated
{
    Generated()
    {
        // createTempFile only picks an unused name and creates nothing, so the generator has to
        // make the folder itself. A constructor cannot use ASSERT_*, so the exit code and output
        // are kept for the tests to check.
        folder = juce::File::createTempFile("zozo-factory");
        exitCode = generate(folder, output);
    }
    ~Generated() { folder.deleteRecursively(); }

    juce::File folder;
    juce::String output;
    int exitCode = -1;
};

// The generator runs at the first call, whichever test makes it, so any test can run alone. All
// tests then share the one folder, which is deleted when the program exits: treat it as read-only,
// and check exitCode before reading from it.
const Generated& bank()
{
    static Generated g;
    return g;
}

// The louder of the two channels of one interleaved stereo frame: (-0.5, 0.2) gives 0.5.
float level(const float* frame) { return juce::jmax(std::abs(frame[0]), std::abs(frame[1])); }
}

TEST(GeneratedBank, SameBytesOnEveryRun)
{
    ASSERT_EQ(bank().exitCode, 0) << generatorPath << "\n" << bank().output;
    const juce::File again = juce::File::createTempFile("zozo-factory-again");
    juce::String output;
    ASSERT_EQ(generate(again, output), 0) << output;
    const auto a = contents(bank().folder), b = contents(again);
    // Both banks are in memory by now. Deleting before the assertions matters because a failing
    // ASSERT leaves the test at once and would leave the folder behind.
    again.deleteRecursively();
    ASSERT_EQ(a.size(), b.size());
    for (const auto& [name, data] : a)
    {
        // With equal sizes, finding each name of a in b proves the same set of files. It also
        // guards b.at, which throws on a missing name.
        ASSERT_EQ(b.count(name), 1u) << name;
        EXPECT_TRUE(data == b.at(name)) << name;
    }
    // Two empty folders would also compare equal, so the two main files are asked for by name.
    EXPECT_EQ(a.count("rack.json"), 1u);
    EXPECT_EQ(a.count("samples.bin"), 1u);
}

TEST(GeneratedBank, AFailedWriteFailsTheGenerator)
{
    ASSERT_EQ(bank().exitCode, 0) << bank().output;
    juce::String output;

    // A room response whose file name a folder takes.
    const juce::File folder = juce::File::createTempFile("zozo-factory-blocked");
    // The name is taken from the good bank, so the blocked path is one the generator really
    // writes.
    const auto rooms = bank().folder.getChildFile("Rooms").findChildFiles(juce::File::findFiles, false);
    ASSERT_FALSE(rooms.isEmpty());
    const juce::File blocked = folder.getChildFile("Rooms").getChildFile(rooms[0].getFileName());
    // createDirectory also makes the missing parents, so this one call creates the bank folder,
    // "Rooms" and a folder in place of the WAV.
    ASSERT_TRUE(blocked.createDirectory().wasOk());
    // Exactly 1, the generator's own failure code: runGenerator's -1 for a failed start or a
    // timeout must not pass as a refused write.
    EXPECT_EQ(generate(folder, output), 1);
    EXPECT_TRUE(output.contains("zozo_bankgen: cannot write " + blocked.getFullPathName())) << output;
    folder.deleteRecursively();

    // The report's WAVs, into a folder whose name a file takes.
    FixtureBank fixture;
    FixtureBank::LayerSpec body;
    body.frames = FixtureBank::kick(48000.0, 0.2);
    fixture.addKit({ "Test / Kit / One", { body } });
    const juce::TemporaryFile notAFolder;
    ASSERT_TRUE(notAFolder.getFile().replaceWithText("a file"));
    EXPECT_EQ(
        runGenerator({ "--report", fixture.write().getFullPathName(), notAFolder.getFile().getFullPathName() }, output),
        1);
    EXPECT_TRUE(output.contains("zozo_bankgen: cannot write " + notAFolder.getFile().getFullPathName())) << output;
}

TEST(GeneratedBank, EveryEntryLoads)
{
    ASSERT_EQ(bank().exitCode, 0) << bank().output;
    juce::var rack;
    ASSERT_TRUE(juce::JSON::parse(bank().folder.getChildFile("rack.json").loadFileAsString(), rack).wasOk());
    // Declared before the processor, so it is in place while the bank loads and is destroyed after
    // the processor.
    FixtureBank::Use use(bank().folder);
    Rudo r(nullptr, true, true);

    // Fatal, because the loop below indexes the loaded kits by their position in rack.json. In
    // each entry, element 1 holds the layers and element 4 the stages.
    ASSERT_EQ((int) r.kits.size(), rack.size());
    EXPECT_GE(r.kits.size(), 48u);
    size_t layers = 0;
    for (int k = 0; k < rack.size(); ++k)
    {
        const Kit& kit = r.kits[(size_t) k];
        SCOPED_TRACE(kit.name.toStdString());
        EXPECT_EQ(kit.layerCount, rack[k][1].size());          // no layer entry skipped
        EXPECT_EQ((int) kit.stages.size(), rack[k][4].size()); // no stage entry skipped
        EXPECT_GE(kit.layerCount, 2);
        EXPECT_LE(kit.layerCount, 12);
        layers += (size_t) kit.layerCount;
        for (const Stage& s : kit.stages)
        {
            EXPECT_GE(s.kind, 0);
            if (s.ir != nullptr)
                EXPECT_GT(s.ir->fileRate, 0.0); // every response file is there and reads
        }
        for (int i = 0; i < rack[k][4].size(); ++i)
            if (rack[k][4][i].size() >= 4)
                EXPECT_FALSE(rack[k][4][i][3].toString().startsWithChar('/')) << "paths are relative to the bank";
    }
    // The processor's list holds one entry more than the kits' layers together: 48 kits of 2
    // layers would give 97.
    EXPECT_EQ(r.bankLayers.size(), layers + 1);
}

TEST(GeneratedBank, WhatAProducerFinds)
{
    ASSERT_EQ(bank().exitCode, 0) << bank().output;
    FixtureBank::Use use(bank().folder);
    Rudo r(nullptr, true, true);
    ASSERT_GE(r.kits.size(), 48u);

    // Names "Group / Style / Name", unique, over the styles of the bank.
    std::set<juce::String> names, groups;
    for (const juce::String& n : r.kitNames)
    {
        // fromTokens splits at single characters, so the three-character separator first becomes
        // "|". "Test / Kit / One" gives 3 parts; an empty part is removed and makes the count fall
        // short.
        juce::StringArray parts = juce::StringArray::fromTokens(n.replace(" / ", "|"), "|", "");
        parts.removeEmptyStrings();
        EXPECT_EQ(parts.size(), 3) << n;
        names.insert(n);
        groups.insert(n.upToFirstOccurrenceOf(" / ", false, false));
    }
    EXPECT_EQ(names.size(), r.kitNames.size());
    EXPECT_GE(groups.size(), 6u);

    // Layers: a loud onset (the room microphones hear the hit a little later), silence at the end, the
    // three rates; kits tuned from about 40 to 120 Hz.
    std::set<double> rates;
    for (const Kit& kit : r.kits)
    {
        EXPECT_GE(kit.rootNote, 27) << kit.name; // 40 Hz
        EXPECT_LE(kit.rootNote, 47) << kit.name; // 120 Hz
        for (const Layer& l : kit.layers)
        {
            // A slot without samples has nothing to measure, and level would read through a null
            // pointer.
            if (l.data == nullptr)
                continue;
            rates.insert(l.rate);
            float peak = 0.0f;
            for (int i = 0; i < l.frames; ++i)
                peak = juce::jmax(peak, level(l.data + 2 * i));
            EXPECT_GT(peak, 0.1f) << l.name;
            // The onset is in frames, so the limit follows the layer's rate: 0.03 s is 1323 frames
            // at 44.1 kHz and 2880 at 96 kHz.
            EXPECT_LT(l.onset, l.rate * 0.03) << l.name;
            EXPECT_LT(l.soundEnd, l.frames) << l.name;
            EXPECT_EQ(level(l.data + 2 * (l.frames - 1)), 0.0f) << l.name;
        }
    }
    // An exact set: a missing rate fails, and so does a fourth one.
    EXPECT_EQ(rates, (std::set<double> { 44100.0, 48000.0, 96000.0 }));
    EXPECT_LT(bank().folder.getChildFile("samples.bin").getSize(), 64ll * 1000 * 1000);
}

TEST(GeneratedBank, EveryStageKindVariantAndFlag)
{
    ASSERT_EQ(bank().exitCode, 0) << bank().output;
    FixtureBank::Use use(bank().folder);
    Rudo r(nullptr, true, true);

    // Gathered over all kits and compared at the end, since no single kit has to contain
    // everything.
    std::set<int> kinds, eqTypes, mseqChannels, distModes;
    std::set<juce::String> seen;
    int flags[7] {};
    for (const Kit& kit : r.kits)
    {
        const Kit::Flags& f = kit.flags;
        // The order must match flagNames below, which labels the counts by index.
        const bool set[7] { f.distMode9, f.distMode12,    f.ottPlain,      f.ottLinear,
                            f.hasFinal,  f.reverbStretch, f.finalDistTuned };
        for (int i = 0; i < 7; ++i)
            flags[i] += set[i] ? 1 : 0;
        for (const Stage& s : kit.stages)
        {
            kinds.insert(s.kind);
            if (s.kind == Stage::eq)
                for (const Band& b : s.bands)
                    eqTypes.insert(b.type);
            if (s.kind == Stage::mseq)
                for (const Band& b : s.bands)
                    mseqChannels.insert(b.channel);
            // Only active stages count toward the modes, whereas kinds above takes in inactive
            // ones too.
            if (s.kind == Stage::dist && s.active())
            {
                distModes.insert((int) s.mode);
                if (s.makeupGain == 1.0f && s.drive > 0.0f)
                    seen.insert("dist without compensation");
            }
            if (s.kind == Stage::filters)
            {
                if (s.comb > 0.0f)
                    seen.insert("comb");
                // These are the loaded band types, numbered differently from "ftype" in rack.json:
                // here 3 is the high-pass, there 3 is a low-pass.
                for (const Band& b : s.bands)
                    seen.insert(b.type == 3 ? "high-pass" : "low-pass");
            }
            if (s.kind == Stage::final)
            {
                if (s.bands.size() == 1)
                    seen.insert("final shelf");
                if (s.clip > 0.0f)
                    seen.insert("final clip");
                if (s.monoF > 0.0f)
                    seen.insert("final mono");
            }
            // Linear wins over depth. "ott flat" may occur but is not among the required variants
            // below.
            if (s.kind == Stage::ott)
                seen.insert(s.linear ? "ott linear" : (s.depth > 0.0f ? "ott plain" : "ott flat"));
            if (s.kind == Stage::reverb)
            {
                // One reverb stage can add up to three entries, as the second response and the
                // envelope are checked independently.
                seen.insert(s.ir != nullptr ? "reverb with response" : "reverb without response");
                if (s.rackIr != nullptr)
                    seen.insert("reverb with second response");
                if (!s.points.empty())
                    seen.insert("reverb envelope");
            }
            if (s.kind == Stage::shaper)
                seen.insert(s.points.empty() ? "shaper without points" : "shaper with points");
            if (s.kind == Stage::dist && s.mode == 12.0f && !s.points.empty())
                seen.insert("dist curve");
        }
    }
    EXPECT_EQ(kinds, (std::set<int> { 0, 1, 2, 3, 4, 5, 6, 7, 8 }));
    EXPECT_EQ(eqTypes, (std::set<int> { 0, 1, 2, 3, 4 }));
    EXPECT_EQ(mseqChannels, (std::set<int> { 0, 1 }));
    // Presence only: unlike the sets above, further modes are allowed.
    for (int mode : { 0, 1, 2, 3, 5, 9, 10, 12 })
        EXPECT_EQ(distModes.count(mode), 1u) << "dist mode " << mode;
    for (const char* what :
         { "dist without compensation", "comb", "high-pass", "low-pass", "final shelf", "final clip", "final mono",
           "ott linear", "ott plain", "reverb with response", "reverb without response", "reverb with second response",
           "reverb envelope", "shaper with points", "shaper without points", "dist curve" })
        EXPECT_EQ(seen.count(what), 1u) << what;
    const char* flagNames[7] { "distMode9", "distMode12",    "ottPlain",      "ottLinear",
                               "hasFinal",  "reverbStretch", "finalDistTuned" };
    for (int i = 0; i < 7; ++i)
        EXPECT_GT(flags[i], 0) << flagNames[i];

    // The "filters" variants as written: low-pass by type 0 and by type 3, high-pass, comb.
    juce::var rack;
    ASSERT_TRUE(juce::JSON::parse(bank().folder.getChildFile("rack.json").loadFileAsString(), rack).wasOk());
    std::set<juce::String> variants;
    std::set<int> makeupBoostModes;
    for (int k = 0; k < rack.size(); ++k)
        for (int i = 0; i < rack[k][4].size(); ++i)
        {
            // Element 0 is the stage's kind, element 1 its parameters. "fvar" counts only with
            // ftype 1, so ftype 3 with fvar 4 still gives "3/x", while ftype 1 with fvar 4 gives
            // "1/4".
            const juce::var& s = rack[k][4][i];
            if (s[0].toString() == "filters")
                variants.insert(s[1]["ftype"].toString() + "/"
                                + ((int) s[1]["ftype"] == 1 && (int) s[1]["fvar"] == 4 ? "4" : "x"));
        }
    EXPECT_EQ(variants, (std::set<juce::String> { "0/x", "3/x", "1/x", "1/4" }));
}

TEST(GeneratedBank, ImpulseResponses)
{
    ASSERT_EQ(bank().exitCode, 0) << bank().output;
    std::set<int> channels;
    std::set<double> rates;
    juce::WavAudioFormat wav;
    const auto files = bank().folder.findChildFiles(juce::File::findFiles, true, "*.wav");
    EXPECT_GE(files.size(), 4);
    for (const juce::File& f : files)
    {
        // The true argument makes the format delete the stream if no reader can be made; otherwise
        // the reader owns it.
        std::unique_ptr<juce::AudioFormatReader> reader(wav.createReaderFor(new juce::FileInputStream(f), true));
        ASSERT_NE(reader, nullptr) << f.getFullPathName();
        channels.insert((int) reader->numChannels);
        rates.insert(reader->sampleRate);
        // Each file is read a second time through the engine's own loader, so being a valid WAV is
        // not enough. The length must stay strictly below the loader's limit.
        Room::IR ir;
        EXPECT_TRUE(ir.read(f.getFullPathName(), 0.0f)) << f.getFullPathName();
        EXPECT_LT(ir.samples.getNumSamples(), Room::IR::maxFrames);
    }
    EXPECT_EQ(channels, (std::set<int> { 1, 2 }));
    EXPECT_GE(rates.size(), 2u);
}
