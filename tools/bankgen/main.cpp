// Writes the factory bank into a folder: "rack.json", "samples.bin" and the impulse responses under
// "Rooms". Every number comes from fixed seeds and fixed formulas, so each run writes the same bytes.
//
//     zozo_bankgen <folder>
#include "FactoryKits.h"
#include "JsonText.h"
#include "KickSynth.h"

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
    const size_t n = std::min(frames.size() / 2, (size_t) (rate * 0.3));
    double sum = 0.0;
    for (size_t i = 0; i < n * 2; ++i)
        sum += (double) frames[i] * frames[i];
    return n > 0 ? std::sqrt(sum / (double) (n * 2)) : 0.0;
}

bool writeWav(const juce::File& file, const std::vector<std::vector<float>>& channels, double rate, int bits)
{
    file.getParentDirectory().createDirectory();
    file.deleteFile();
    auto stream = std::make_unique<juce::FileOutputStream>(file);
    if (!stream->openedOk())
        return false;
    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatWriter> writer(
        wav.createWriterFor(stream.get(), rate, (unsigned) channels.size(), bits, {}, 0));
    if (writer == nullptr)
        return false;
    stream.release();
    std::vector<const float*> pointers;
    for (const auto& c : channels)
        pointers.push_back(c.data());
    pointers.push_back(nullptr);
    return writer->writeFromFloatArrays(pointers.data(), (int) channels.size(), (int) channels[0].size());
}

std::string layerEntry(int slot, const FactoryKits::LayerPlan& l, long long offset, long long count)
{
    std::vector<std::string> e { num(slot),      str(l.name),      num((double) offset), num((double) count),
                                 num(l.voice.rate), num(l.gainDb), num(l.tune),         num(l.shiftMs),
                                 num(l.inMs),    num(l.outMs),     num(l.startFraction), num(l.endFraction),
                                 num(l.phase),   num(l.mute),      num(l.solo),          num(l.lowPass) };
    if (l.writeStretch)
        e.push_back(num(l.stretch));
    return arr(e);
}
}

int main(int argc, char** argv)
{
    if (argc != 2 || argv[1][0] == 0)
    {
        std::fprintf(stderr, "usage: zozo_bankgen <output folder>\n");
        return 2;
    }
    const juce::File dir = juce::File::getCurrentWorkingDirectory().getChildFile(juce::String::fromUTF8(argv[1]));
    if (!dir.createDirectory())
    {
        std::fprintf(stderr, "zozo_bankgen: cannot create %s\n", dir.getFullPathName().toRawUTF8());
        return 1;
    }

    const std::vector<FactoryKits::KitPlan> kits = FactoryKits::kits();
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
            const std::vector<float> frames = KickSynth::render(l.voice);
            const long long offset = (long long) (samples.size() / 2);
            samples.insert(samples.end(), frames.begin(), frames.end());
            layers += std::string(i ? ",\n" : "") + "      " + layerEntry((int) i, l, offset, (long long) (frames.size() / 2));
            if (l.mute < 0.5f)
                levelSquares += std::pow(std::pow(10.0, l.gainDb / 20.0) * earlyRms(frames, l.voice.rate), 2.0);
            ++layerTotal;
        }
        std::string stages;
        for (size_t s = 0; s < kit.stages.size(); ++s)
            stages += std::string(s ? ",\n" : "") + "      " + kit.stages[s];

        rack += "  [" + str(kit.name) + ",\n    [\n" + layers + "\n    ],\n    " + num(kit.rootNote) + ", "
                + num(kit.driveOffset) + ",\n    [\n" + stages + "\n    ]";
        if (kit.writeLevel || kit.makeupBoost >= 0.0)
            rack += ",\n    " + num(kit.writeLevel ? std::sqrt(levelSquares) : 0.0);
        if (kit.makeupBoost >= 0.0)
            rack += ", " + num(kit.makeupBoost);
        rack += std::string("]") + (k + 1 < kits.size() ? "," : "") + "\n";
    }
    rack += "]\n";

    // "samples.bin": 32-bit floats, little-endian, interleaved stereo.
    juce::MemoryBlock bytes(samples.size() * 4);
    auto* out = static_cast<unsigned char*>(bytes.getData());
    for (size_t i = 0; i < samples.size(); ++i)
    {
        std::uint32_t u;
        std::memcpy(&u, &samples[i], 4);
        out[i * 4] = (unsigned char) (u & 0xff);
        out[i * 4 + 1] = (unsigned char) ((u >> 8) & 0xff);
        out[i * 4 + 2] = (unsigned char) ((u >> 16) & 0xff);
        out[i * 4 + 3] = (unsigned char) (u >> 24);
    }
    bool ok = dir.getChildFile("samples.bin").replaceWithData(bytes.getData(), bytes.getSize());
    ok = ok && dir.getChildFile("rack.json").replaceWithData(rack.data(), rack.size());

    int seed = 0;
    for (const FactoryKits::RoomFile& r : FactoryKits::rooms())
    {
        const auto ir = KickSynth::impulseResponse(r.rate, r.seconds, r.channels, r.decay, r.brightness,
                                                   0x1000 + (std::uint64_t) seed++);
        ok = ok && writeWav(dir.getChildFile(juce::String(r.path)), ir, r.rate, r.bits);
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
