// Writes the factory bank into a folder: "rack.json", "samples.bin" and the impulse responses under
// "Rooms". Every number comes from fixed seeds and fixed formulas, so each run writes the same bytes.
//
//     zozo_bankgen <folder>
//     zozo_bankgen --report <bank folder> [<folder for a WAV of every kit>]
//     zozo_bankgen --picture <in.wav> <out.png>
//
// The report renders every kit through the engine at note 36 and 48 kHz and prints its figures and the
// bank's spread; the picture is a waveform, level and spectrogram of a WAV file.
#include "BankReport.h"
#include "FactoryKits.h"
#include "JsonText.h"
#include "KickSynth.h"

#include "tools/common/WavFile.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <cmath>
#include <cstdio>
#include <cstring>

namespace
{
using JsonText::arr;
using JsonText::num;
using JsonText::str;

// RMS over the first 300 ms of a layer (both channels).
double earlyRms(const std::vector<float>& frames, double rate)
{
    // Frames are interleaved left and right, so half the vector's size is the frame count. At 48
    // kHz the window is 14400 frames; a shorter layer is averaged over its own length.
    const size_t n = std::min(frames.size() / 2, (size_t) (rate * 0.3));
    double sum = 0.0;
    for (size_t i = 0; i < n * 2; ++i)
        sum += (double) frames[i] * frames[i];
    // The mean runs over both channels' values, hence n * 2. An empty layer gives 0 here instead
    // of a division by zero.
    return n > 0 ? std::sqrt(sum / (double) (n * 2)) : 0.0;
}

// Writes a room's response as a WAV file; empty when written, otherwise what failed.
juce::String writeWav(const juce::File& file, const KickSynth::Room& room, int bits)
{
    // The room holds doubles, so each channel is first copied to floats. The copies must outlive
    // the write call, because the pointer list below refers straight into them.
    std::vector<std::vector<float>> channels;
    for (const auto& c : room.channels)
        channels.emplace_back(c.begin(), c.end());
    std::vector<const float*> pointers;
    for (const auto& c : channels)
        pointers.push_back(c.data());
    // The first channel's length is passed for all of them, so a room needs at least one channel
    // and the others must be no shorter.
    return WavFile::write(file, pointers.data(), (int) channels.size(), (int) channels[0].size(), room.rate, bits);
}

// Builds one layer's row as a plain array, where a value's position is its only label: reordering
// or inserting a value changes the format. The offset and count are in stereo frames, so a byte
// position in "samples.bin" is the offset times 8.
std::string layerEntry(int slot, const FactoryKits::LayerPlan& l, long long offset, long long count)
{
    std::vector<std::string> e { num(slot),    str(l.name),   num((double) offset), num((double) count),
                                 num(l.rate),  num(l.gainDb), num(l.tune),          num(l.shiftMs),
                                 num(l.inMs),  num(l.outMs),  num(l.startFraction), num(l.endFraction),
                                 num(l.phase), num(l.mute),   num(l.solo),          num(l.lowPass) };
    // The optional value goes last, so leaving it out does not shift the sixteen before it.
    if (l.writeStretch)
        e.push_back(num(l.stretch));
    return arr(e);
}
}

// A relative path is taken from the working directory, while an absolute one replaces it.
juce::File argument(const char* a)
{
    return juce::File::getCurrentWorkingDirectory().getChildFile(juce::String::fromUTF8(a));
}

// Measures every kit of a written bank and prints the table only at the end, so a WAV that cannot
// be written stops the run before any figures appear.
int report(const juce::File& bank, const juce::File& wavs)
{
    if (!bank.getChildFile("rack.json").existsAsFile())
    {
        std::fprintf(stderr, "zozo_bankgen: no bank in %s\n", bank.getFullPathName().toRawUTF8());
        return 1;
    }
    const std::vector<BankReport::Kit> kits = BankReport::render(bank);
    std::vector<std::string> names;
    std::vector<KickMeasures::Figures> figures;
    for (size_t k = 0; k < kits.size(); ++k)
    {
        names.push_back(kits[k].name);
        figures.push_back(kits[k].figures);
        // A default File stands for "no folder given", and then only the table is produced.
        if (wavs != juce::File())
        {
            // The number keeps files in bank order, and the slash is replaced because it would
            // otherwise split the name into folders: a third kit "A / B" becomes "03 A - B".
            const juce::String file =
                juce::String((int) k + 1).paddedLeft('0', 2) + " " + juce::String(kits[k].name).replace(" / ", " - ");
            for (const juce::String& error :
                 { BankReport::writeWav(wavs.getChildFile(file + ".wav"), kits[k].hit),
                   BankReport::writeWav(wavs.getChildFile(file + " full.wav"), kits[k].full) })
                if (error.isNotEmpty())
                {
                    std::fprintf(stderr, "zozo_bankgen: %s\n", error.toRawUTF8());
                    return 1;
                }
        }
    }
    std::printf(
        "Every kit at note 36, 48 kHz. dec20/dec40: ms from the onset to -20/-40 dB (\"Full tail\" on); pitch: "
        "settled\n"
        "Hz; drop: semitones from the first three periods (median) down to it; purity: share of the body (40-500\n"
        "ms) within +-20 %% of it; sub: share below 60 Hz; click: share above 2 kHz in the first 30 ms; room: dB\n"
        "above 500 Hz in 100-400 ms; at480: dB of the peak at 470-490 ms; dc: dB of the peak below 5 Hz (full\n"
        "length); lowS: side under mid below 120 Hz, dB; width: side under mid, dB; loud: loudest 50 ms,\n"
        "K-weighted, dB; peak: linear.\n\n%s",
        KickMeasures::table(names, figures).c_str());
    return 0;
}

// Exits with 0 on success, 1 when the work fails and 2 for a wrong command line.
int main(int argc, char** argv)
{
    if (argc >= 3 && std::strcmp(argv[1], "--report") == 0)
        return report(argument(argv[2]), argc >= 4 ? argument(argv[3]) : juce::File());
    if (argc == 4 && std::strcmp(argv[1], "--picture") == 0)
        return BankReport::picture(argument(argv[2]), argument(argv[3])) ? 0 : 1;
    // A leading dash is refused so that a mistyped option, or "--report" without its folder,
    // prints the usage instead of creating a folder of that name.
    if (argc != 2 || argv[1][0] == 0 || argv[1][0] == '-')
    {
        std::fprintf(stderr, "usage: zozo_bankgen <output folder>\n"
                             "       zozo_bankgen --report <bank folder> [<WAV folder>]\n"
                             "       zozo_bankgen --picture <in.wav> <out.png>\n");
        return 2;
    }
    const juce::File dir = argument(argv[1]);
    if (!dir.createDirectory())
    {
        std::fprintf(stderr, "zozo_bankgen: cannot create %s\n", dir.getFullPathName().toRawUTF8());
        return 1;
    }

    // The rooms are made first because the kits are built from them; the same list is written out
    // as WAV files further down.
    const std::vector<FactoryKits::RoomFile> rooms = FactoryKits::rooms();
    const std::vector<FactoryKits::KitPlan> kits = FactoryKits::kits(rooms);
    std::vector<float> samples;
    std::string rack = "[\n";
    int layerTotal = 0;
    for (size_t k = 0; k < kits.size(); ++k)
    {
        const FactoryKits::KitPlan& kit = kits[k];
        std::string layers;
        double levelSquares = 0.0;
        for (size_t i = 0; i < kit.layers.size(); ++i)
        {
            const FactoryKits::LayerPlan& l = kit.layers[i];
            const std::vector<float>& frames = l.frames;
            // Must be read before the insert, while the buffer's end is still this layer's start.
            // After a first layer of 1000 frames (2000 floats), the second one gets offset 1000.
            const long long offset = (long long) (samples.size() / 2);
            samples.insert(samples.end(), frames.begin(), frames.end());
            layers += std::string(i ? ",\n" : "") + "      "
                      + layerEntry((int) i, l, offset, (long long) (frames.size() / 2));
            // Layers add as powers, with gains taken relative to the kit's level; the root is
            // taken when the row is written. A layer at -2 dB in a kit at -8 dB counts at +6 dB,
            // so an early RMS of 0.1 adds about 0.2 squared, 0.04. Muted layers are still stored
            // but add nothing.
            if (l.mute < 0.5f)
                levelSquares +=
                    std::pow(std::pow(10.0, (l.gainDb - kit.levelDb) / 20.0) * earlyRms(frames, l.rate), 2.0);
            ++layerTotal;
        }
        std::string stages;
        for (size_t s = 0; s < kit.stages.size(); ++s)
            stages += std::string(s ? ",\n" : "") + "      " + kit.stages[s];

        rack += "  [" + str(kit.name) + ",\n    [\n" + layers + "\n    ],\n    " + num(kit.rootNote) + ", "
                + num(kit.driveOffset) + ",\n    [\n" + stages + "\n    ]";
        // The level sits before the makeup boost by position, so a kit with only a boost writes 0
        // as a placeholder. A negative boost means there is none to write.
        if (kit.writeLevel || kit.makeupBoost >= 0.0)
            rack += ",\n    " + num(kit.writeLevel ? std::sqrt(levelSquares) : 0.0);
        if (kit.makeupBoost >= 0.0)
            rack += ", " + num(kit.makeupBoost);
        // JSON allows no comma after the last element.
        rack += std::string("]") + (k + 1 < kits.size() ? "," : "") + "\n";
    }
    rack += "]\n";

    // "samples.bin": 32-bit floats, little-endian, interleaved stereo.
    juce::MemoryBlock bytes(samples.size() * 4);
    auto* out = static_cast<unsigned char*>(bytes.getData());
    // Shifting the bits out by hand fixes the byte order whatever the machine's own: 1.0f,
    // 0x3f800000, is stored as 00 00 80 3f. The memcpy reads the float's bits without breaking
    // aliasing rules.
    for (size_t i = 0; i < samples.size(); ++i)
    {
        std::uint32_t u;
        std::memcpy(&u, &samples[i], 4);
        out[i * 4] = (unsigned char) (u & 0xff);
        out[i * 4 + 1] = (unsigned char) ((u >> 8) & 0xff);
        out[i * 4 + 2] = (unsigned char) ((u >> 16) & 0xff);
        out[i * 4 + 3] = (unsigned char) (u >> 24);
    }
    // A failure here is only remembered and reported after the rooms, and it skips writing the
    // rack, which would refer to samples that were not stored.
    bool ok = dir.getChildFile("samples.bin").replaceWithData(bytes.getData(), bytes.getSize());
    ok = ok && dir.getChildFile("rack.json").replaceWithData(rack.data(), rack.size());

    for (const FactoryKits::RoomFile& r : rooms)
    {
        const juce::String error = writeWav(dir.getChildFile(juce::String(r.path)), r.room, r.bits);
        if (error.isNotEmpty())
        {
            std::fprintf(stderr, "zozo_bankgen: %s\n", error.toRawUTF8());
            return 1;
        }
    }
    // This is checked after the files are written, so a bank on disk does not by itself mean
    // success; the exit code decides.
    if (KickSynth::unfadedLayers() > 0)
    {
        std::fprintf(stderr, "zozo_bankgen: %d layers do not fade out before their end\n", KickSynth::unfadedLayers());
        return 1;
    }

    if (!ok)
    {
        std::fprintf(stderr, "zozo_bankgen: writing into %s failed\n", dir.getFullPathName().toRawUTF8());
        return 1;
    }
    std::printf("zozo_bankgen: %d kits, %d layers, samples.bin %.1f MB\n", (int) kits.size(), layerTotal,
                (double) bytes.getSize() / 1.0e6);
    return 0;
}
