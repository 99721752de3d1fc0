// zozo-renderhash: renders every kit of a bank in a set of scenes at 44.1, 48 and 96 kHz (or the rates
// given with --rate) and prints a hash
// of each render's bits, so that two builds can be shown to render the same (or, with --dump and compare,
// how far apart they are).
//
//   zozo-renderhash BANK [--block B] [--seconds S] [--scene NAME]... [--rate HZ]... [--dump DIR]
//   zozo-renderhash compare DIR_A DIR_B
//
// Records, one a line, fields separated by tabs: "hash SCENE RATE KIT HASH" per render, then
// "total HASH" over all of them. --dump also writes each render as raw interleaved 32-bit floats to
// DIR/SCENE-RATE-KIT.f32; compare prints per scene the renders that differ and the largest difference
// of a sample, then "largest VALUE". Scenes:
//   kit        the kit as it stands, note 36 (posted, as a trigger)
//   pitched    every layer at -2 semitones under the drawn envelope's default (sixteen grain players)
//   raised     every layer at +5 semitones (grain players scoring with the pitch-up weight)
//   stretched  every layer at -2 semitones stretched by 1.25 under an envelope held at +36 semitones
//   slowed     every layer stretched by 1.1, then by 2 on even slots (period-adapted and dense readers)
//   morph      the morph companion on the next kit
//   lab        Drive Lab with four slots at 8x
//   worst      the benchmarks' worst case (bench/WorstCase.h) on the kit
// The tool points its data and cache folders at a temporary folder, so it never touches a user's files.
// Exit status: 0 done, 1 failed, 2 bad command line.
#include "bench/WorstCase.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <thread>

namespace
{
constexpr double defaultRates[] { 44100.0, 48000.0, 96000.0 };
const char* const sceneNames[] { "kit", "pitched", "raised", "stretched", "slowed", "morph", "lab", "worst" };

// 64-bit FNV-1a over bytes.
std::uint64_t fnv(const void* data, size_t size, std::uint64_t h = 0xcbf29ce484222325ull)
{
    const auto* b = static_cast<const unsigned char*>(data);
    for (size_t i = 0; i < size; ++i)
        h = (h ^ b[i]) * 0x100000001b3ull;
    return h;
}

juce::String hex(std::uint64_t h) { return juce::String::toHexString((juce::int64) h).paddedLeft('0', 16); }

void applyScene(Rudo& r, const juce::String& scene, int kit)
{
    using namespace WorstCase;
    set(r.kit, (float) (kit + 1));
    if (scene == "pitched")
        pitchAndStretch(r, -2.0f, 1.0f, 0.0f);
    else if (scene == "raised")
        for (auto& lp : r.layerParams)
            set(lp.tuneSt, 5.0f);
    else if (scene == "stretched")
        pitchAndStretch(r, -2.0f, 1.25f, 36.0f);
    else if (scene == "slowed")
        for (int n = 0; n < Rudo::layerSlots; ++n)
            set(r.layerParams[n].stretch, n % 2 == 0 ? 2.0f : 1.1f);
    else if (scene == "morph")
        companionOn(r, (kit + 1) % (int) r.kits.size());
    else if (scene == "lab")
        driveLabAt8x(r);
    else if (scene == "worst")
        apply(r, kit);
}

// One render: a fresh host instance (with its companion) prepared for the rate, one posted note, the
// whole length in blocks.
std::vector<float> render(const juce::String& scene, double rate, int kit, int block, double seconds)
{
    Rudo r(nullptr, false, false);
    r.prepareToPlay(rate, block);
    applyScene(r, scene, kit);
    const int total = (int) std::lround(seconds * rate);
    std::vector<float> out((size_t) total * 2);
    juce::AudioBuffer<float> buffer(2, block);
    juce::MidiBuffer midi;
    r.pendingTrigger.store(36);
    for (int at = 0; at < total; at += block)
    {
        const int n = std::min(block, total - at);
        buffer.setSize(2, n, false, false, true);
        midi.clear();
        r.processBlock(buffer, midi);
        for (int i = 0; i < n; ++i)
        {
            out[(size_t) (2 * (at + i))] = buffer.getSample(0, i);
            out[(size_t) (2 * (at + i) + 1)] = buffer.getSample(1, i);
        }
    }
    return out;
}

juce::String fileName(const juce::String& scene, double rate, int kit)
{
    return scene + "-" + juce::String((int) rate) + "-" + juce::String(kit + 1) + ".f32";
}

void line(std::initializer_list<juce::String> fields)
{
    std::printf("%s\n", juce::StringArray(fields.begin(), (int) fields.size()).joinIntoString("\t").toRawUTF8());
}

int compare(const juce::File& a, const juce::File& b)
{
    std::map<juce::String, std::pair<int, float>> scenes; // differing renders, largest difference
    float largest = 0.0f;
    for (const auto& entry : juce::RangedDirectoryIterator(a, false, "*.f32"))
    {
        const juce::File fa = entry.getFile(), fb = b.getChildFile(fa.getFileName());
        juce::MemoryBlock da, db;
        const juce::String scene = fa.getFileName().upToFirstOccurrenceOf("-", false, false);
        auto& s = scenes[scene];
        if (!fa.loadFileAsData(da) || !fb.loadFileAsData(db) || da.getSize() != db.getSize())
        {
            line({ "missing", fa.getFileName() });
            ++s.first;
            continue;
        }
        const auto* x = static_cast<const float*>(da.getData());
        const auto* y = static_cast<const float*>(db.getData());
        float worst = 0.0f;
        for (size_t i = 0; i < da.getSize() / sizeof(float); ++i)
            worst = std::max(worst, std::fabs(x[i] - y[i]));
        if (da != db)
            ++s.first;
        s.second = std::max(s.second, worst);
        largest = std::max(largest, worst);
    }
    for (const auto& [scene, s] : scenes)
        line({ "scene", scene, juce::String(s.first), juce::String(s.second, 12) });
    line({ "largest", juce::String(largest, 12) });
    return 0;
}
}

int main(int argc, char** argv)
{
    juce::StringArray args;
    for (int i = 1; i < argc; ++i)
        args.add(juce::String::fromUTF8(argv[i]));
    if (args.size() == 3 && args[0] == "compare")
        return compare(juce::File::getCurrentWorkingDirectory().getChildFile(args[1]),
                       juce::File::getCurrentWorkingDirectory().getChildFile(args[2]));
    if (args.isEmpty())
    {
        std::fprintf(
            stderr,
            "usage: zozo-renderhash BANK [--block B] [--seconds S] [--scene NAME]... [--rate HZ]... [--dump DIR]\n"
            "       zozo-renderhash compare DIR_A DIR_B\n");
        return 2;
    }

    const juce::File bank = juce::File::getCurrentWorkingDirectory().getChildFile(args[0]);
    int block = 64;
    double seconds = 1.0;
    juce::StringArray scenes;
    std::vector<double> rates;
    juce::File dump;
    for (int i = 1; i + 1 < args.size(); i += 2)
    {
        if (args[i] == "--block")
            block = juce::jlimit(1, 65536, args[i + 1].getIntValue());
        else if (args[i] == "--seconds")
            seconds = juce::jlimit(0.01, 60.0, args[i + 1].getDoubleValue());
        else if (args[i] == "--scene"
                 && juce::StringArray(sceneNames, juce::numElementsInArray(sceneNames)).contains(args[i + 1]))
            scenes.add(args[i + 1]);
        else if (args[i] == "--rate" && args[i + 1].getDoubleValue() >= 8000.0
                 && args[i + 1].getDoubleValue() <= 384000.0)
            rates.push_back(args[i + 1].getDoubleValue());
        else if (args[i] == "--dump")
            dump = juce::File::getCurrentWorkingDirectory().getChildFile(args[i + 1]);
        else
        {
            std::fprintf(stderr, "error\tunknown option, scene or rate: %s %s\n", args[i].toRawUTF8(),
                         args[i + 1].toRawUTF8());
            return 2;
        }
    }
    if (scenes.isEmpty())
        scenes = juce::StringArray(sceneNames, juce::numElementsInArray(sceneNames));
    if (rates.empty())
        rates.assign(std::begin(defaultRates), std::end(defaultRates));
    if (!bank.getChildFile("rack.json").existsAsFile())
    {
        std::fprintf(stderr, "error\tno bank in %s\n", bank.getFullPathName().toRawUTF8());
        return 1;
    }
    if (dump != juce::File() && !dump.createDirectory())
        return 1;

    juce::ScopedJuceInitialiser_GUI juce;
    const juce::File home =
        juce::File::getSpecialLocation(juce::File::tempDirectory).getNonexistentChildFile("zozo-renderhash", "");
    home.createDirectory();
    for (const char* v : { "HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME" })
        setenv(v, home.getFullPathName().toRawUTF8(), 1);
    Rudo::useBankFolder(bank);
    const int kits = (int) Rudo(nullptr, true, true).kits.size();

    // Every render on its own instance; the renders run four at a time and print in a fixed order.
    struct Job
    {
        juce::String scene;
        double rate;
        int kit;
        std::uint64_t hash = 0;
    };
    std::vector<Job> jobs;
    for (const auto& scene : scenes)
        for (double rate : rates)
            for (int k = 0; k < kits; ++k)
                jobs.push_back({ scene, rate, k });
    std::atomic<size_t> next { 0 };
    auto work = [&]
    {
        for (size_t j; (j = next++) < jobs.size();)
        {
            Job& job = jobs[j];
            const std::vector<float> out = render(job.scene, job.rate, job.kit, block, seconds);
            job.hash = fnv(out.data(), out.size() * sizeof(float));
            if (dump != juce::File())
                dump.getChildFile(fileName(job.scene, job.rate, job.kit))
                    .replaceWithData(out.data(), out.size() * sizeof(float));
        }
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back(work);
    for (auto& t : threads)
        t.join();

    std::uint64_t total = 0xcbf29ce484222325ull;
    for (const Job& job : jobs)
    {
        line({ "hash", job.scene, juce::String((int) job.rate), juce::String(job.kit + 1), hex(job.hash) });
        total = fnv(&job.hash, sizeof job.hash, total);
    }
    line({ "total", hex(total) });
    home.deleteRecursively();
    return 0;
}
