// zozo-host: a command-line VST3 host built on the framework's own VST3 hosting. It loads a bundle by
// path and prints what a host application sees, one record a line, fields separated by tabs:
//
//   zozo-host info   BUNDLE
//   zozo-host params BUNDLE [--state FILE] [--set INDEX=VALUE]...
//   zozo-host render BUNDLE --out FILE.wav [--rate R] [--block B] [--seconds S]
//                    [--note N [--velocity V] [--at SAMPLE]...] [--noteoff SAMPLE]...
//                    [--cc120 SAMPLE]... [--cc123 SAMPLE]... [--state FILE] [--set INDEX=VALUE]...
//   zozo-host state  BUNDLE --out FILE [--state FILE] [--set INDEX=VALUE]...
//   zozo-host fuzz   BUNDLE --state FILE [--seed N] [--count N] [--seconds S]
//   zozo-host midimap BUNDLE [--query BUS,CHANNEL,CONTROLLER]...
//   zozo-host time   BUNDLE [--rate R] [--block B] [--seconds S] [--note N [--velocity V]] [--count RUNS]
//                    [--framework [--state FILE] [--set INDEX=VALUE]...]
//   zozo-host match  BUNDLE --ref FILE.wav [--note N]
//   zozo-host export BUNDLE --folder DIR [--rate R] [--note N] [--state FILE] [--set INDEX=VALUE]...
//   zozo-host fit    BUNDLE --ref FILE.wav [--kit K | --best] [--mask M] [--level DB] [--note N]
//                    [--state OUT] [--wav OUT.wav]
//
// Each --at plays the note once more at that sample (the first --at replaces the default of sample 0).
// --state loads a state saved by "state" into the fresh instance first; --set then writes a parameter,
// by its host index, as a normalised value (0..1). "fuzz" loads damaged copies of the state's component
// chunk into one instance, one after another, and plays a block after each, until --count copies or
// --seconds of wall time (the same copies for the same --seed); it fails when a block is not finite.
// "midimap" asks the bundle's edit controller, connected to its component, for the parameter assigned to
// each MIDI controller query, the way hosts ask: every --query, or without one every channel and controller
// of bus 0 and numbers just outside and far outside the table.
// "time" plays one hit of --seconds (note 36 unless --note) of every kit of the "Kit" parameter, --count
// times over (3 unless given), and prints per kit and run the seconds that the plug-in's processing took
// for the whole hit and for its slowest block, and a hash of the bits of the hit's two output channels (64-bit
// FNV-1a over each block's first channel, then its second, in hex): "kit KIT RUN SECONDS SLOWEST HASH". It
// drives the plug-in as a host application's audio engine does (DirectSession: its own buffers, event
// list and parameter changes handed to IAudioProcessor::process, which alone is timed), with the kit's
// change queued at the first sample of its hit; with --framework it goes through the framework's own VST3
// hosting instead, timing its processBlock (which walks every parameter's flag and builds the plug-in's
// process data each block), and takes --state and --set like the other commands.
// "match" ranks every factory kit against a reference WAV with the bundle's own reference worker, at
// --note (default 36), and prints its answer as one JSON object (lists "sound", "attack" and "body" of
// {"kit" from 1, "name", "score"} best first, "message", "ms"); it fails when the file is refused.
// "export" bounces the sound of an instance (after --state and --set) with the bundle's own preview worker
// at the host rate --rate and writes it into --folder as the editor's WAV export does, then prints one JSON
// object ("file", "frames", "rate", "bits", "message"); it fails when nothing was written.
// "fit" runs the bundle's Auto Fit as the editor does: the reference matched at --note (default 36), then
// a fit of kit K (counted from 1, as "Kit" counts) or, with --best (the default), of the closest kit by
// sound, with option mask M (0 ... 0x1ff, decimal or 0x hex; default 0x1ff) at the "Output" level DB
// (default -9); it prints one JSON object ("kit", "name", "startDistance", "bestDistance", "stages" with
// the distance after each, "trials", "moves", "steps", "ms", "lengthMs", "pitchHz", "renderGain",
// "values", "message") and, with --state and --wav, writes the fitted sound as a state this host loads
// and its hit at 48 kHz (the reference's length, at least 500 ms) as a 32-bit float WAV, adding their
// paths as "state" and "wav"; it fails when the fit produced nothing or a file could not be written.
// Exit status: 0 done, 1 failed, 2 bad command line.
#include "tools/common/WavFile.h"
#include "tools/host/DirectSession.h"
#include "tools/host/EditorCommand.h"
#include "tools/host/HostX11.h"
#include "tools/host/MidiMapping.h"
#include "tools/host/PluginSession.h"
#include "tools/host/RawFactory.h"
#include "tools/host/StateFuzz.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <dlfcn.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

namespace
{
constexpr int exitFailed = 1;
constexpr int exitUsage = 2;

const char* const usageText =
    "usage:\n"
    "  zozo-host info   BUNDLE\n"
    "  zozo-host params BUNDLE [--state FILE] [--set INDEX=VALUE]...\n"
    "  zozo-host render BUNDLE --out FILE.wav [--rate R] [--block B] [--seconds S]\n"
    "                   [--note N [--velocity V] [--at SAMPLE]...] [--noteoff SAMPLE]...\n"
    "                   [--cc120 SAMPLE]... [--cc123 SAMPLE]... [--state FILE] [--set INDEX=VALUE]...\n"
    "  zozo-host state  BUNDLE --out FILE [--state FILE] [--set INDEX=VALUE]...\n"
    "  zozo-host fuzz   BUNDLE --state FILE [--seed N] [--count N] [--seconds S]\n"
    "  zozo-host midimap BUNDLE [--query BUS,CHANNEL,CONTROLLER]...\n"
    "  zozo-host time   BUNDLE [--rate R] [--block B] [--seconds S] [--note N [--velocity V]] [--count RUNS]\n"
    "                   [--framework [--state FILE] [--set INDEX=VALUE]...]\n"
    "  zozo-host match  BUNDLE --ref FILE.wav [--note N]\n"
    "  zozo-host export BUNDLE --folder DIR [--rate R] [--note N] [--state FILE] [--set INDEX=VALUE]...\n"
    "  zozo-host fit    BUNDLE --ref FILE.wav [--kit K | --best] [--mask M] [--level DB] [--note N]\n"
    "                   [--state OUT] [--wav OUT.wav]\n"
    "  zozo-host editor BUNDLE --png FILE [--size W H] [--state FILE] [--click X Y]... [--drag X1 Y1 X2 Y2]...\n"
    "                   [--type TEXT] [--wait MS]\n";

struct Options
{
    juce::String command;
    juce::File bundle;
    juce::File out;
    juce::File state;
    juce::File reference;
    juce::File folder;
    std::vector<std::pair<int, float>> sets;
    double rate = 48000.0;
    int block = 512;
    double seconds = 1.0;
    int note = -1;
    int velocity = 100;
    std::vector<juce::int64> noteOns; // empty: one note-on at sample 0
    bool best = false;
    bool framework = false; // time: through the framework's VST3 hosting
    juce::int64 seed = 1;
    juce::int64 count = -1; // fuzz: no limit; time: 3 runs
    std::vector<juce::int64> noteOffs, allSoundOff, allNotesOff;
    std::vector<MidiMapping::Query> queries; // empty: MidiMapping::sweep()
    int kit = 0;                             // fit: from 1; 0 the closest by sound
    int mask = 0x1ff;
    double level = -9.0;
    juce::File wav; // fit: the fitted hit
};

// One output record: the fields joined by tabs; tabs and line breaks inside a field become spaces.
void record(std::initializer_list<juce::String> fields)
{
    juce::String line;
    bool first = true;
    for (const auto& f : fields)
    {
        if (!first)
            line << "\t";
        line << f.replaceCharacters("\t\r\n", "   ");
        first = false;
    }
    std::printf("%s\n", line.toRawUTF8());
}

juce::String number(double v)
{
    char text[64];
    std::snprintf(text, sizeof text, "%.9g", v);
    return text;
}

int fail(const juce::String& message)
{
    std::fflush(stdout);
    std::fprintf(stderr, "error\t%s\n", message.toRawUTF8());
    return exitFailed;
}

bool parseInt64(const juce::String& text, juce::int64 low, juce::int64 high, juce::int64& out)
{
    const auto s = text.trim();
    if (s.isEmpty() || !(s.containsOnly("0123456789") || (s[0] == '-' && s.substring(1).containsOnly("0123456789")))
        || s.length() > 18)
        return false;
    out = s.getLargeIntValue();
    return out >= low && out <= high;
}

bool parseDouble(const juce::String& text, double low, double high, double& out)
{
    const auto s = text.trim();
    if (s.isEmpty())
        return false;
    char* end = nullptr;
    out = std::strtod(s.toRawUTF8(), &end);
    return end != nullptr && *end == 0 && std::isfinite(out) && out >= low && out <= high;
}

// Parses the command line into options; returns an error message, empty when it parsed.
juce::String parse(const juce::StringArray& args, Options& o)
{
    if (args.size() < 2)
        return "a command and a bundle are needed";
    o.command = args[0];
    if (o.command != "info" && o.command != "params" && o.command != "render" && o.command != "state"
        && o.command != "fuzz" && o.command != "midimap" && o.command != "time" && o.command != "match"
        && o.command != "export" && o.command != "fit")
        return "unknown command " + o.command;
    o.bundle = juce::File::getCurrentWorkingDirectory().getChildFile(args[1]);

    for (int i = 2; i < args.size(); ++i)
    {
        const juce::String& key = args[i];
        if (key == "--framework")
        {
            o.framework = true;
            continue;
        }
        if (key == "--best")
        {
            if (o.kit != 0)
                return "--best and --kit exclude each other";
            o.best = true;
            continue;
        }
        if (i + 1 >= args.size())
            return key + " needs a value";
        const juce::String value = args[++i];
        juce::int64 n = 0;
        double d = 0;

        if (key == "--out")
            o.out = juce::File::getCurrentWorkingDirectory().getChildFile(value);
        else if (key == "--wav")
            o.wav = juce::File::getCurrentWorkingDirectory().getChildFile(value);
        else if (key == "--kit")
        {
            if (o.best || !parseInt64(value, 1, 100000, n))
                return "--kit takes a kit number from 1 (and excludes --best)";
            o.kit = (int) n;
        }
        else if (key == "--mask")
        {
            const juce::String m = value.trim();
            const bool hex = m.startsWithIgnoreCase("0x");
            const juce::String digits = hex ? m.substring(2) : m;
            if (digits.isEmpty() || digits.length() > 4
                || !digits.containsOnly(hex ? "0123456789abcdefABCDEF" : "0123456789"))
                return "--mask takes an option mask from 0 to 0x1ff";
            n = hex ? digits.getHexValue64() : digits.getLargeIntValue();
            if (n < 0 || n > 0x1ff)
                return "--mask takes an option mask from 0 to 0x1ff";
            o.mask = (int) n;
        }
        else if (key == "--level")
        {
            if (!parseDouble(value, -48.0, 12.0, o.level))
                return "--level takes an output level from -48 to 12 dB";
        }
        else if (key == "--folder")
            o.folder = juce::File::getCurrentWorkingDirectory().getChildFile(value);
        else if (key == "--ref")
            o.reference = juce::File::getCurrentWorkingDirectory().getChildFile(value);
        else if (key == "--state")
            o.state = juce::File::getCurrentWorkingDirectory().getChildFile(value);
        else if (key == "--set")
        {
            const int eq = value.indexOfChar('=');
            if (eq <= 0 || !parseInt64(value.substring(0, eq), 0, 1 << 30, n)
                || !parseDouble(value.substring(eq + 1), 0.0, 1.0, d))
                return "--set takes INDEX=VALUE with a normalised value from 0 to 1";
            o.sets.emplace_back((int) n, (float) d);
        }
        else if (key == "--rate")
        {
            if (!parseDouble(value, 8000.0, 384000.0, o.rate))
                return "--rate takes a sample rate from 8000 to 384000";
        }
        else if (key == "--block")
        {
            if (!parseInt64(value, 1, 65536, n))
                return "--block takes a block size from 1 to 65536";
            o.block = (int) n;
        }
        else if (key == "--seconds")
        {
            if (!parseDouble(value, 0.0, 600.0, o.seconds) || o.seconds <= 0.0)
                return "--seconds takes a length above 0 and up to 600";
        }
        else if (key == "--note")
        {
            if (!parseInt64(value, 0, 127, n))
                return "--note takes a MIDI note from 0 to 127";
            o.note = (int) n;
        }
        else if (key == "--velocity")
        {
            if (!parseInt64(value, 1, 127, n))
                return "--velocity takes a velocity from 1 to 127";
            o.velocity = (int) n;
        }
        else if (key == "--seed")
        {
            if (!parseInt64(value, 0, (juce::int64) 1 << 62, o.seed))
                return "--seed takes a whole number, 0 or more";
        }
        else if (key == "--count")
        {
            if (!parseInt64(value, 1, (juce::int64) 1 << 40, o.count))
                return "--count takes a number of damaged copies (fuzz) or of runs (time), 1 or more";
        }
        else if (key == "--query")
        {
            const juce::StringArray parts = juce::StringArray::fromTokens(value, ",", "");
            juce::int64 bus = 0, channel = 0, controller = 0;
            if (parts.size() != 3 || !parseInt64(parts[0], INT32_MIN, INT32_MAX, bus)
                || !parseInt64(parts[1], INT16_MIN, INT16_MAX, channel)
                || !parseInt64(parts[2], INT16_MIN, INT16_MAX, controller))
                return "--query takes BUS,CHANNEL,CONTROLLER: a 32-bit bus, a 16-bit channel and controller";
            o.queries.push_back({ (int32_t) bus, (int16_t) channel, (int16_t) controller });
        }
        else if (key == "--at" || key == "--noteoff" || key == "--cc120" || key == "--cc123")
        {
            if (!parseInt64(value, 0, (juce::int64) 1 << 40, n))
                return key + " takes a sample position, 0 or more";
            if (key == "--at")
                o.noteOns.push_back(n);
            else
                (key == "--noteoff" ? o.noteOffs : key == "--cc120" ? o.allSoundOff : o.allNotesOff).push_back(n);
        }
        else
            return "unknown option " + key;
    }

    if ((o.command == "render" || o.command == "state") && o.out == juce::File())
        return o.command + " needs --out FILE";
    if (o.command == "fuzz" && o.state == juce::File())
        return "fuzz needs --state FILE";
    if (o.command == "match" && o.reference == juce::File())
        return "match needs --ref FILE.wav";
    if (o.command == "export" && o.folder == juce::File())
        return "export needs --folder DIR";
    if (o.command == "fit" && o.reference == juce::File())
        return "fit needs --ref FILE.wav";
    if (o.command != "fit" && (o.kit != 0 || o.best || o.wav != juce::File()))
        return "--kit, --best and --wav belong to fit";
    if (o.command != "time" && o.framework)
        return "--framework belongs to time";
    if (o.command == "time" && !o.framework && (o.state != juce::File() || !o.sets.empty()))
        return "time takes --state and --set only with --framework";
    return {};
}

// Opens the session, loads --state and applies --set, in that order.
bool openSession(PluginSession& session, const Options& o, juce::String& error)
{
    if (!session.open(o.bundle, o.rate, o.block, error))
        return false;
    if (o.state != juce::File() && !session.loadState(o.state, error))
        return false;
    for (const auto& [index, value] : o.sets)
        if (!session.setParameter(index, value, error))
            return false;
    return true;
}

// Runs a command on an instance opened by openSession.
int withSession(const Options& o, int (*command)(const Options&, PluginSession&))
{
    PluginSession session;
    juce::String error;
    if (!openSession(session, o, error))
        return fail(error);
    return command(o, session);
}

// Enables every bus and prepares the instance at the options' rate and block size; returns how many
// channels a block needs (at least the two written).
int prepareToPlay(juce::AudioPluginInstance& plugin, const Options& o)
{
    plugin.enableAllBuses();
    plugin.prepareToPlay(o.rate, o.block);
    return juce::jmax(2, plugin.getTotalNumInputChannels(), plugin.getTotalNumOutputChannels());
}

int commandInfo(const Options& o, PluginSession& session)
{
    const juce::File module = RawFactory::moduleOf(o.bundle);
    const RawFactory factory = RawFactory::read(module);
    if (!factory.ok)
        return fail(factory.error);

    const auto& d = session.description();
    record({ "bundle", o.bundle.getFullPathName() });
    record({ "module", module.getFullPathName() });
    record({ "name", d.name });
    record({ "vendor", d.manufacturerName });
    record({ "version", d.version });
    record({ "category", d.category });
    record({ "instrument", juce::String((int) d.isInstrument) });

    record({ "factory-vendor", factory.vendor });
    record({ "factory-url", factory.url });
    record({ "factory-email", factory.email });
    record({ "classes", juce::String((int) factory.classes.size()) });
    for (size_t i = 0; i < factory.classes.size(); ++i)
    {
        const auto& c = factory.classes[i];
        record({ "class", juce::String((int) i), c.category, c.name, RawFactory::formatCid(c.cid), c.subCategories,
                 c.vendor, c.version, c.sdkVersion });
    }
    for (const auto& c : factory.classes)
    {
        if (c.category == "Audio Module Class")
        {
            record({ "processor-cid", RawFactory::formatCid(c.cid) });
            record({ "sub-categories", c.subCategories });
            record({ "sdk-version", c.sdkVersion });
        }
        else if (c.category == "Component Controller Class")
            record({ "controller-cid", RawFactory::formatCid(c.cid) });
    }

    auto& plugin = session.plugin();
    const auto component = session.componentInfo();
    if (component.ok)
    {
        record({ "component-controller-cid", RawFactory::formatCid(component.controllerCid) });
        auto buses = [](const char* countKey, const char* key, const juce::Array<PluginSession::Bus>& list)
        {
            record({ countKey, juce::String(list.size()) });
            for (int i = 0; i < list.size(); ++i)
                record({ key, juce::String(i), list[i].name, juce::String(list[i].channels),
                         list[i].main ? "main" : "aux" });
        };
        buses("audio-inputs", "audio-input", component.audioInputs);
        buses("audio-outputs", "audio-output", component.audioOutputs);
        buses("event-inputs", "event-input", component.eventInputs);
        buses("event-outputs", "event-output", component.eventOutputs);
        record({ "program-lists", juce::String(component.programLists) });
        record({ "programs", juce::String(component.programs) });
        for (int i = 0; i < component.programNames.size(); ++i)
            record({ "program", juce::String(i), component.programNames[i] });
    }

    record({ "input-buses", juce::String(plugin.getBusCount(true)) });
    for (int i = 0; i < plugin.getBusCount(true); ++i)
        record({ "input-bus", juce::String(i), plugin.getBus(true, i)->getName(),
                 juce::String(plugin.getBus(true, i)->getNumberOfChannels()) });
    record({ "output-buses", juce::String(plugin.getBusCount(false)) });
    for (int i = 0; i < plugin.getBusCount(false); ++i)
        record({ "output-bus", juce::String(i), plugin.getBus(false, i)->getName(),
                 juce::String(plugin.getBus(false, i)->getNumberOfChannels()) });
    record({ "midi-in", juce::String((int) plugin.acceptsMidi()) });
    record({ "midi-out", juce::String((int) plugin.producesMidi()) });

    // The tail is answered in samples at the prepared rate.
    plugin.prepareToPlay(o.rate, o.block);
    record({ "tail-seconds", number(plugin.getTailLengthSeconds()) });
    plugin.releaseResources();

    record({ "parameters", juce::String(plugin.getParameters().size()) });
    return 0;
}

int commandParams(const Options& o, PluginSession& session)
{
    auto& plugin = session.plugin();
    const auto& params = plugin.getParameters();
    record({ "parameters", juce::String(params.size()) });
    record({ "bypass", juce::String(params.indexOf(plugin.getBypassParameter())) });
    record({ "columns", "index", "id", "name", "default", "text-at-0", "text-at-1", "steps", "value", "automatable" });
    for (int i = 0; i < params.size(); ++i)
    {
        auto* p = params[i];
        const auto* hosted = plugin.getHostedParameter(i);
        record({ "param", juce::String(i), hosted != nullptr ? hosted->getParameterID() : juce::String(),
                 p->getName(1024), number(p->getDefaultValue()), p->getText(0.0f, 1024), p->getText(1.0f, 1024),
                 juce::String(p->getNumSteps()), number(p->getValue()), juce::String((int) p->isAutomatable()) });
    }
    return 0;
}

int commandState(const Options& o, PluginSession& session)
{
    juce::String error;
    if (!session.saveState(o.out, error))
        return fail(error);
    record({ "state", o.out.getFullPathName() });
    record({ "bytes", juce::String(o.out.getSize()) });
    return 0;
}

int commandFuzz(const Options& o, PluginSession& session)
{
    juce::String error;
    juce::MemoryBlock saved, chunk;
    if (!o.state.loadFileAsData(saved) || !StateFuzz::componentOf(saved, chunk))
        return fail("not a plug-in state saved by this host: " + o.state.getFullPathName());

    auto& plugin = session.plugin();
    const int channels = prepareToPlay(plugin, o);
    juce::AudioBuffer<float> buffer(channels, o.block);
    juce::MidiBuffer midi;
    juce::int64 blocks = 0, nonFinite = 0;
    double peak = 0.0;
    // One block with a note at its start; counts what is not finite and keeps the peak.
    auto play = [&](bool note)
    {
        buffer.clear();
        midi.clear();
        if (note)
            midi.addEvent(juce::MidiMessage::noteOn(1, 36, (juce::uint8) 100), 0);
        plugin.processBlock(buffer, midi);
        ++blocks;
        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < o.block; ++i)
            {
                const float x = buffer.getSample(c, i);
                if (!std::isfinite(x))
                    ++nonFinite;
                else
                    peak = std::max(peak, (double) std::abs(x));
            }
    };

    juce::Random random(o.seed);
    const double end = juce::Time::getMillisecondCounterHiRes() + o.seconds * 1000.0;
    juce::int64 mutants = 0, trailerMutants = 0, privateMutants = 0, slowest = -1;
    double slowestMs = 0.0;
    const juce::int64 limit = o.count > 0 ? o.count : (juce::int64) 1 << 40;
    while (mutants < limit && juce::Time::getMillisecondCounterHiRes() < end)
    {
        const StateFuzz::Mutant mutant = StateFuzz::mutate(chunk, random);
        const double start = juce::Time::getMillisecondCounterHiRes();
        if (!session.loadStateData(StateFuzz::withComponent(saved, mutant.bytes), error))
            return fail(error);
        const double ms = juce::Time::getMillisecondCounterHiRes() - start;
        if (ms > slowestMs)
        {
            slowestMs = ms;
            slowest = mutants;
        }
        play(true);
        ++mutants;
        trailerMutants += mutant.trailer ? 1 : 0;
        privateMutants += mutant.privateData ? 1 : 0;
    }
    const juce::int64 fuzzBlocks = blocks, fuzzNonFinite = nonFinite;

    // The undamaged state still loads, and the instance still plays a hit from it.
    if (!session.loadStateData(saved, error))
        return fail(error);
    peak = 0.0;
    for (int i = 0; i < 8; ++i)
        play(i == 0);
    plugin.releaseResources();

    record({ "seed", juce::String(o.seed) });
    record({ "mutants", juce::String(mutants) });
    record({ "trailer-mutants", juce::String(trailerMutants) });
    record({ "private-mutants", juce::String(privateMutants) });
    record({ "blocks", juce::String(fuzzBlocks) });
    record({ "nonfinite", juce::String(fuzzNonFinite) });
    record({ "slowest-load", juce::String(slowest), number(slowestMs) }); // copy number (from 0), milliseconds
    record({ "after-nonfinite", juce::String(nonFinite - fuzzNonFinite) });
    record({ "after-peak", number(peak) });
    if (nonFinite > 0)
        return fail("the instance played samples that are not finite");
    return 0;
}

int commandMidiMap(const Options& o)
{
    const juce::File module = RawFactory::moduleOf(o.bundle);
    if (!o.bundle.isDirectory() || module == juce::File())
        return fail("not a VST3 bundle folder: " + o.bundle.getFullPathName());

    std::vector<MidiMapping::Answer> answers;
    juce::String error;
    if (!MidiMapping::ask(module, o.queries.empty() ? MidiMapping::sweep() : o.queries, answers, error))
        return fail(error);

    int assigned = 0;
    record({ "queries", juce::String((int) answers.size()) });
    for (const auto& a : answers)
    {
        record({ "assignment", juce::String(a.query.bus), juce::String(a.query.channel),
                 juce::String(a.query.controller), a.assigned ? "1" : "0", juce::String((juce::int64) a.parameter) });
        assigned += a.assigned ? 1 : 0;
    }
    record({ "assigned", juce::String(assigned) });
    return 0;
}

// A 64-bit FNV-1a hash of the bits of samples, taken in the order they are added.
struct BitsHash
{
    uint64_t value = 0xcbf29ce484222325ull;

    void add(const float* x, int n)
    {
        for (int i = 0; i < n; ++i)
        {
            uint32_t bits = 0;
            std::memcpy(&bits, &x[i], sizeof bits);
            for (int b = 0; b < 4; ++b)
            {
                value ^= (bits >> (8 * b)) & 0xffu;
                value *= 0x100000001b3ull;
            }
        }
    }

    juce::String text() const { return juce::String::toHexString((juce::int64) value).paddedLeft('0', 16); }
};

// "time" through the framework's VST3 hosting.
int commandTime(const Options& o, PluginSession& session)
{
    auto& plugin = session.plugin();
    const auto& params = plugin.getParameters();
    juce::AudioProcessorParameter* kit = nullptr;
    for (auto* p : params)
        if (p->getName(64) == "Kit")
            kit = p;
    if (kit == nullptr)
        return fail("the plug-in has no \"Kit\" parameter");
    // "Kit" counts the kits from 1; its text at the top of its range is the number of kits.
    const int kits = juce::jlimit(1, 100000, kit->getText(1.0f, 64).getIntValue());

    const int channels = prepareToPlay(plugin, o);
    const juce::int64 total = (juce::int64) std::llround(o.seconds * o.rate);
    const int note = o.note >= 0 ? o.note : 36;
    const juce::int64 runs = o.count > 0 ? o.count : 3;
    juce::AudioBuffer<float> buffer(channels, o.block);
    juce::MidiBuffer midi;
    float sink = 0.0f;

    for (juce::int64 run = 0; run < runs; ++run)
        for (int k = 0; k < kits; ++k)
        {
            kit->setValueNotifyingHost(kits > 1 ? (float) k / (float) (kits - 1) : 0.0f);
            double seconds = 0.0, slowest = 0.0;
            BitsHash hash;
            for (juce::int64 pos = 0; pos < total; pos += o.block)
            {
                const int n = (int) std::min<juce::int64>(o.block, total - pos);
                buffer.setSize(channels, n, false, false, true);
                buffer.clear();
                midi.clear();
                if (pos == 0)
                    midi.addEvent(juce::MidiMessage::noteOn(1, note, (juce::uint8) o.velocity), 0);
                const double t0 = juce::Time::getMillisecondCounterHiRes();
                plugin.processBlock(buffer, midi);
                const double ms = juce::Time::getMillisecondCounterHiRes() - t0;
                seconds += ms / 1000.0;
                slowest = std::max(slowest, ms / 1000.0);
                sink += buffer.getSample(0, n - 1);
                hash.add(buffer.getReadPointer(0), n);
                hash.add(buffer.getReadPointer(1), n);
            }
            record({ "kit", juce::String(k + 1), juce::String(run), number(seconds), number(slowest), hash.text() });
        }
    plugin.releaseResources();
    record({ "sink", number(sink) });
    return 0;
}

// "time" as a host's audio engine drives the plug-in.
int commandTimeDirect(const Options& o)
{
    DirectSession session;
    juce::String error;
    if (!session.open(o.bundle, o.rate, o.block, error))
        return fail(error);
    if (session.outputChannels() < 2)
        return fail("the plug-in has no stereo output");
    Steinberg::Vst::ParamID kit = 0;
    if (!session.findParameter("Kit", kit))
        return fail("the plug-in has no \"Kit\" parameter");
    // "Kit" counts the kits from 1; its text at the top of its range is the number of kits.
    const int kits = juce::jlimit(1, 100000, session.parameterText(kit, 1.0).getIntValue());

    const juce::int64 total = (juce::int64) std::llround(o.seconds * o.rate);
    const juce::int64 runs = o.count > 0 ? o.count : 3;
    Steinberg::Vst::Event noteOn {};
    noteOn.busIndex = 0;
    noteOn.sampleOffset = 0;
    noteOn.flags = Steinberg::Vst::Event::kIsLive;
    noteOn.type = Steinberg::Vst::Event::kNoteOnEvent;
    noteOn.noteOn.channel = 0;
    noteOn.noteOn.pitch = (Steinberg::int16)(o.note >= 0 ? o.note : 36);
    noteOn.noteOn.velocity = (float) o.velocity / 127.0f;
    noteOn.noteOn.noteId = -1;
    float sink = 0.0f;

    for (juce::int64 run = 0; run < runs; ++run)
        for (int k = 0; k < kits; ++k)
        {
            // The host's own value, as a float like the framework's parameters, to the controller and to
            // the processor at the first sample of the hit.
            const float value = kits > 1 ? (float) k / (float) (kits - 1) : 0.0f;
            session.setControllerValue(kit, value);
            double seconds = 0.0, slowest = 0.0;
            BitsHash hash;
            for (juce::int64 pos = 0; pos < total; pos += o.block)
            {
                const int n = (int) std::min<juce::int64>(o.block, total - pos);
                if (pos == 0)
                {
                    Steinberg::int32 index = 0;
                    if (auto* queue = session.changes().addParameterData(kit, index))
                        queue->addPoint(0, value, index);
                    session.events().addEvent(noteOn);
                }
                auto& data = session.beginBlock(n);
                const double t0 = juce::Time::getMillisecondCounterHiRes();
                const Steinberg::tresult done = session.processor().process(data);
                const double ms = juce::Time::getMillisecondCounterHiRes() - t0;
                session.endBlock();
                if (done != Steinberg::kResultOk)
                    return fail("the plug-in's process() failed");
                seconds += ms / 1000.0;
                slowest = std::max(slowest, ms / 1000.0);
                sink += session.output(0)[n - 1];
                hash.add(session.output(0), n);
                hash.add(session.output(1), n);
            }
            record({ "kit", juce::String(k + 1), juce::String(run), number(seconds), number(slowest), hash.text() });
        }
    record({ "sink", number(sink) });
    return 0;
}

// A module of the bundle opened for one of the entry points it exports, between ModuleEntry and ModuleExit.
struct ExportedEntry
{
    void* handle = nullptr;
    bool (*exitProc)() = nullptr;
    void* symbol = nullptr;
    juce::String error;

    ExportedEntry(const juce::File& bundle, const char* name)
    {
        const juce::File module = RawFactory::moduleOf(bundle);
        if (module == juce::File())
        {
            error = "no module in " + bundle.getFullPathName();
            return;
        }
        handle = dlopen(module.getFullPathName().toRawUTF8(), RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr)
        {
            const char* why = dlerror();
            error = "cannot open the module: " + juce::String(why != nullptr ? why : "unknown error");
            return;
        }
        auto entry = reinterpret_cast<bool (*)(void*)>(dlsym(handle, "ModuleEntry"));
        auto exit = reinterpret_cast<bool (*)()>(dlsym(handle, "ModuleExit"));
        void* found = dlsym(handle, name);
        if (entry == nullptr || exit == nullptr || found == nullptr || !entry(handle))
        {
            error = juce::String("the module has no entry point ") + name;
            return;
        }
        exitProc = exit;
        symbol = found;
    }

    ~ExportedEntry()
    {
        if (exitProc != nullptr)
            exitProc();
        if (handle != nullptr)
            dlclose(handle);
    }

    ExportedEntry(const ExportedEntry&) = delete;
    ExportedEntry& operator=(const ExportedEntry&) = delete;
};

void keepAnswer(const char* json, void* context)
{
    *static_cast<juce::String*>(context) = juce::String::fromUTF8(json);
}

// The bundle's reference worker, called through the entry point the bundle exports for it.
int commandMatch(const Options& o)
{
    const ExportedEntry entry(o.bundle, "zozoReferenceMatch");
    if (entry.symbol == nullptr)
        return fail(entry.error);
    using Match = int (*)(const char*, int, void (*)(const char*, void*), void*);
    juce::String answer;
    const int refused = reinterpret_cast<Match>(entry.symbol)(o.reference.getFullPathName().toRawUTF8(),
                                                              o.note >= 0 ? o.note : 36, keepAnswer, &answer);
    std::printf("%s\n", answer.toRawUTF8());
    return refused != 0 ? exitFailed : 0;
}

// The bundle's WAV export of the instance's sound, through the entry point the bundle exports for it.
int commandExport(const Options& o)
{
    const ExportedEntry entry(o.bundle, "zozoExportSound");
    if (entry.symbol == nullptr)
        return fail(entry.error);
    std::vector<float> values;
    {
        PluginSession session;
        juce::String error;
        if (!openSession(session, o, error))
            return fail(error);
        for (auto* parameter : session.plugin().getParameters())
            values.push_back(parameter->getValue());
    }
    using Export = int (*)(const float*, int, int, double, const char*, void (*)(const char*, void*), void*);
    juce::String answer;
    const int failed =
        reinterpret_cast<Export>(entry.symbol)(values.data(), (int) values.size(), o.note >= 0 ? o.note : 36, o.rate,
                                               o.folder.getFullPathName().toRawUTF8(), keepAnswer, &answer);
    std::printf("%s\n", answer.toRawUTF8());
    return failed != 0 ? exitFailed : 0;
}

// Writes a hit of the session's sound at 48 kHz, frames long, as a 32-bit float stereo WAV.
bool writeHit(PluginSession& session, int note, int frames, const juce::File& file)
{
    Options at48k;
    at48k.rate = 48000.0;
    at48k.block = 512;
    auto& plugin = session.plugin();
    const int channels = prepareToPlay(plugin, at48k);
    juce::TemporaryFile temp(file);
    auto stream = std::make_unique<juce::FileOutputStream>(temp.getFile());
    if (!stream->openedOk())
        return false;
    WavFile::Writer writer(*stream, 48000.0, 2, 32);
    if (!writer.opened())
        return false;
    juce::AudioBuffer<float> buffer(channels, 512);
    juce::MidiBuffer midi;
    for (int pos = 0; pos < frames; pos += 512)
    {
        const int n = std::min(512, frames - pos);
        buffer.setSize(channels, n, false, false, true);
        buffer.clear();
        midi.clear();
        if (pos == 0) // the velocity of the fit's own trigger, 115
            midi.addEvent(juce::MidiMessage::noteOn(1, note, (juce::uint8) 115), 0);
        plugin.processBlock(buffer, midi);
        writer.append(buffer.getArrayOfReadPointers(), 2, n);
    }
    plugin.releaseResources();
    const bool written = writer.finish();
    stream.reset();
    return written && temp.overwriteTargetFileWithTemporary();
}

// The bundle's Auto Fit through the entry point the bundle exports for it; the fitted values then go into
// a hosted instance for --state and --wav.
int commandFit(const Options& o)
{
    const ExportedEntry entry(o.bundle, "zozoFitSound");
    if (entry.symbol == nullptr)
        return fail(entry.error);
    using Fit = int (*)(const char*, int, int, int, double, void (*)(const char*, void*), void*);
    juce::String text;
    const int note = o.note >= 0 ? o.note : 36;
    const int failed = reinterpret_cast<Fit>(entry.symbol)(o.reference.getFullPathName().toRawUTF8(), note, o.kit,
                                                           o.mask, o.level, keepAnswer, &text);
    juce::var json = juce::JSON::parse(text);
    if (failed != 0 || (o.state == juce::File() && o.wav == juce::File()) || !json.isObject())
    {
        std::printf("%s\n", text.toRawUTF8());
        return failed != 0 || !json.isObject() ? exitFailed : 0;
    }

    const juce::var& values = json["values"];
    PluginSession session;
    juce::String error;
    if (!values.isArray() || !session.open(o.bundle, 48000.0, 512, error))
        return fail(error.isNotEmpty() ? error : "the fit gave no values");
    for (int i = 0; i < values.size(); ++i)
    {
        const double v = values[i];
        if (!std::isfinite(v) || v < 0.0 || v > 1.0 || !session.setParameter(i, (float) v, error))
            return fail(error.isNotEmpty() ? error : "the fit gave a value out of range");
    }
    auto* object = json.getDynamicObject();
    if (o.state != juce::File())
    {
        if (!session.saveState(o.state, error))
            return fail(error);
        object->setProperty("state", o.state.getFullPathName());
    }
    if (o.wav != juce::File())
    {
        const int frames = std::max(24000, 48 * (int) json["lengthMs"]);
        if (!writeHit(session, note, frames, o.wav))
            return fail("cannot write " + o.wav.getFullPathName());
        object->setProperty("wav", o.wav.getFullPathName());
    }
    std::printf("%s\n", juce::JSON::toString(json, true).toRawUTF8());
    return 0;
}

int commandRender(const Options& o, PluginSession& session)
{
    struct Event
    {
        juce::int64 at;
        juce::MidiMessage message;
    };
    std::vector<Event> events;
    if (o.note >= 0)
        for (auto at : o.noteOns.empty() ? std::vector<juce::int64> { 0 } : o.noteOns)
            events.push_back({ at, juce::MidiMessage::noteOn(1, o.note, (juce::uint8) o.velocity) });
    for (auto at : o.noteOffs)
        events.push_back({ at, juce::MidiMessage::noteOff(1, o.note >= 0 ? o.note : 60) });
    for (auto at : o.allSoundOff)
        events.push_back({ at, juce::MidiMessage::allSoundOff(1) });
    for (auto at : o.allNotesOff)
        events.push_back({ at, juce::MidiMessage::allNotesOff(1) });
    std::stable_sort(events.begin(), events.end(), [](const Event& a, const Event& b) { return a.at < b.at; });

    auto& plugin = session.plugin();
    const int channels = prepareToPlay(plugin, o);

    juce::TemporaryFile temp(o.out);
    auto stream = std::make_unique<juce::FileOutputStream>(temp.getFile());
    if (!stream->openedOk())
        return fail("cannot write " + o.out.getFullPathName());
    WavFile::Writer writer(*stream, o.rate, 2, 32);
    if (!writer.opened())
        return fail("cannot write a WAV file at this rate");

    const juce::int64 total = (juce::int64) std::llround(o.seconds * o.rate);
    juce::AudioBuffer<float> buffer(channels, o.block);
    juce::MidiBuffer midi;
    size_t next = 0;
    double peak = 0.0, sumSquares = 0.0;
    juce::int64 nonFinite = 0, firstSound = -1;

    for (juce::int64 pos = 0; pos < total;)
    {
        // The framework's VST3 hosting turns controller messages into parameter changes at the start of
        // the block that carries them, so a block is cut short where a controller event falls, and every
        // controller reaches the plug-in at its own sample.
        juce::int64 length = std::min<juce::int64>(o.block, total - pos);
        for (size_t k = next; k < events.size() && events[k].at < pos + length; ++k)
            if (events[k].message.isController() && events[k].at > pos)
            {
                length = events[k].at - pos;
                break;
            }
        const int n = (int) length;
        buffer.setSize(channels, n, false, false, true);
        buffer.clear();
        midi.clear();
        while (next < events.size() && events[next].at < pos + n)
        {
            midi.addEvent(events[next].message, (int) std::max<juce::int64>(0, events[next].at - pos));
            ++next;
        }

        plugin.processBlock(buffer, midi);

        for (int c = 0; c < 2; ++c)
        {
            const float* x = buffer.getReadPointer(c);
            for (int i = 0; i < n; ++i)
            {
                if (!std::isfinite(x[i]))
                {
                    ++nonFinite;
                    continue;
                }
                const double a = std::abs((double) x[i]);
                peak = std::max(peak, a);
                sumSquares += a * a;
                if (a > 0.0 && (firstSound < 0 || pos + i < firstSound))
                    firstSound = pos + i;
            }
        }
        writer.append(buffer.getArrayOfReadPointers(), 2, n);
        pos += n;
    }
    plugin.releaseResources();

    const bool written = writer.finish();
    stream.reset();
    if (!written || !temp.overwriteTargetFileWithTemporary())
        return fail("cannot write " + o.out.getFullPathName());

    record({ "render", o.out.getFullPathName() });
    record({ "rate", number(o.rate) });
    record({ "block", juce::String(o.block) });
    record({ "samples", juce::String(total) });
    record({ "channels", "2" });
    record({ "peak", number(peak) });
    record({ "rms", number(total > 0 ? std::sqrt(sumSquares / (2.0 * (double) total)) : 0.0) });
    record({ "nonfinite", juce::String(nonFinite) });
    record({ "first-sound", juce::String(firstSound) });
    return 0;
}
}

int main(int argc, char** argv)
{
    installTolerantX11();
    // One write per record, so that records stay whole when stdout and stderr share a pipe.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);

    juce::StringArray args;
    for (int i = 1; i < argc; ++i)
        args.add(juce::String::fromUTF8(argv[i]));

    if (args.size() > 0 && args[0] == "editor")
    {
        juce::ScopedJuceInitialiser_GUI juce;
        const int code = commandEditor(args);
        if (code == exitUsage)
            std::fprintf(stderr, "%s", usageText);
        return code;
    }

    Options options;
    const juce::String problem = parse(args, options);
    if (problem.isNotEmpty())
    {
        std::fprintf(stderr, "error\t%s\n%s", problem.toRawUTF8(), usageText);
        return exitUsage;
    }

    juce::ScopedJuceInitialiser_GUI juce;
    if (options.command == "info")
        return withSession(options, commandInfo);
    if (options.command == "params")
        return withSession(options, commandParams);
    if (options.command == "state")
        return withSession(options, commandState);
    if (options.command == "fuzz")
        return withSession(options, commandFuzz);
    if (options.command == "midimap")
        return commandMidiMap(options);
    if (options.command == "time")
        return options.framework ? withSession(options, commandTime) : commandTimeDirect(options);
    if (options.command == "match")
        return commandMatch(options);
    if (options.command == "export")
        return commandExport(options);
    if (options.command == "fit")
        return commandFit(options);
    return withSession(options, commandRender);
}
