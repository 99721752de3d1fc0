/*
 * Builds a factory bank in a temporary folder: kits are collected in memory as JSON entries and
 * one shared run of stereo frames, then written as rack.json and samples.bin. Layers point into
 * the shared run by frame offset and count, so frames are appended before the layer that names
 * them is recorded. Kits added after write() reach the disk only with another write(). A Use
 * directs Rudo to the folder, which is deleted with the bank.
 */
#include "tests/support/FixtureBank.h"

#include "core/Rudo.h"
#include "tests/support/TestWav.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <cmath>

FixtureBank::FixtureBank()
{
    // createTempFile only picks an unused name, so the folder has to be made separately.
    dir = juce::File::createTempFile("zozo-bank");
    dir.createDirectory();
}

FixtureBank::~FixtureBank() { dir.deleteRecursively(); }

int FixtureBank::addFrames(const std::vector<float>& interleaved)
{
    // Taken before the insert, so it marks where the new frames begin.
    const int offset = frameCount();
    samples.insert(samples.end(), interleaved.begin(), interleaved.end());
    // Padding an odd count keeps the next offset on a frame boundary. Five floats are stored as
    // six, though addKit then counts 5 / 2 = 2 frames.
    if (samples.size() % 2 != 0)
        samples.push_back(0.0f);
    return offset;
}

void FixtureBank::addKit(const KitSpec& kit)
{
    juce::Array<juce::var> layers;
    for (size_t i = 0; i < kit.layers.size(); ++i)
    {
        const LayerSpec& l = kit.layers[i];
        juce::var offset = l.offset, count = l.count;
        // Frames given in the layer override its offset and count; without them those two are
        // written as they stand, so a layer can point at any range.
        if (!l.frames.empty())
        {
            offset = addFrames(l.frames);
            count = (int) (l.frames.size() / 2);
        }
        // Fields are told apart by position alone, so their order is part of the format. A void
        // slot becomes the layer's index in the kit.
        juce::Array<juce::var> e { l.slot.isVoid() ? juce::var((int) i) : l.slot,
                                   l.name,
                                   offset,
                                   count,
                                   l.rate,
                                   l.gainDb,
                                   l.tune,
                                   l.shiftMs,
                                   l.inMs,
                                   l.outMs,
                                   l.startFraction,
                                   l.endFraction,
                                   l.phase,
                                   l.mute,
                                   l.solo,
                                   l.lowPass };
        // The stretch is an optional seventeenth element; leaving it out gives the sixteen-element
        // form.
        if (l.writeStretch)
            e.add(l.stretch);
        layers.add(juce::var(e));
    }

    juce::Array<juce::var> entry { kit.name, juce::var(layers), kit.rootNote, kit.driveOffset, kit.stages };
    // Optional values are positional too: a makeup boost without a reference level needs a 0 in
    // the level's place, or it would be read as the level.
    if (!kit.referenceLevel.isVoid() || !kit.makeupBoost.isVoid())
        entry.add(kit.referenceLevel.isVoid() ? juce::var(0) : kit.referenceLevel);
    if (!kit.makeupBoost.isVoid())
        entry.add(kit.makeupBoost);
    entries.add(juce::var(entry));
}

void FixtureBank::addRawEntry(const juce::var& entry) { entries.add(entry); }

juce::String FixtureBank::rackText() const { return juce::JSON::toString(juce::var(entries), true); }

juce::File FixtureBank::write() const
{
    dir.getChildFile("rack.json").replaceWithText(rackText());
    juce::File bin = dir.getChildFile("samples.bin");
    // FileOutputStream appends to an existing file, so a second write() would otherwise leave the
    // old samples in front.
    bin.deleteFile();
    juce::FileOutputStream out(bin);
    for (float s : samples)
        out.writeFloat(s); // little-endian
    out.flush();
    return dir;
}

juce::File FixtureBank::writeWav(const juce::String& relativePath, const juce::AudioBuffer<float>& data, double rate,
                                 int bits) const
{
    juce::File f = dir.getChildFile(relativePath);
    // The leading :: picks the free function; without it the name would resolve to this member.
    return ::writeWav(f, data, rate, bits);
}

juce::var FixtureBank::stage(const juce::String& kind, const juce::var& settingsObject)
{
    return list({ kind, settingsObject });
}

juce::var FixtureBank::stage(const juce::String& kind, const juce::var& settingsObject, const juce::var& bands)
{
    return list({ kind, settingsObject, bands });
}

juce::var FixtureBank::stage(const juce::String& kind, const juce::var& settingsObject, const juce::var& bands,
                             const juce::String& path)
{
    return list({ kind, settingsObject, bands, path });
}

juce::var FixtureBank::settings(std::initializer_list<std::pair<const char*, juce::var>> values)
{
    // The var takes shared ownership of the object, so it needs no delete.
    auto* o = new juce::DynamicObject();
    for (const auto& kv : values)
        o->setProperty(kv.first, kv.second);
    return juce::var(o);
}

juce::var FixtureBank::list(std::initializer_list<juce::var> values)
{
    juce::Array<juce::var> a;
    for (const auto& v : values)
        a.add(v);
    return juce::var(a);
}

std::vector<float> FixtureBank::kick(double rate, double seconds, double f, float peak, double decaySeconds)
{
    const int n = (int) std::lround(rate * seconds);
    std::vector<float> s((size_t) n * 2);
    // Being a cosine, the wave starts at its full peak on frame 0, and falls to about 37% of it
    // after decaySeconds. Both channels are equal.
    for (int i = 0; i < n; ++i)
    {
        const double t = i / rate;
        const float v =
            (float) (peak * std::exp(-t / decaySeconds) * std::cos(2.0 * juce::MathConstants<double>::pi * f * t));
        s[(size_t) i * 2] = v;
        s[(size_t) i * 2 + 1] = v;
    }
    return s;
}

std::vector<float> FixtureBank::constant(int frames, float value)
{
    return std::vector<float>((size_t) frames * 2, value);
}

FixtureBank::Use::Use(const juce::File& bankFolder) { Rudo::useBankFolder(bankFolder); }

// This resets to an empty path, not to the folder set before, so an inner Use also ends the effect
// of an outer one.
FixtureBank::Use::~Use() { Rudo::useBankFolder({}); }
