/*
 * Builds the kits from the parsed bank description and the mapped sample data. load checks each
 * entry's outer shape and hands it to readKit, which reads the stages first, derives flags from
 * them, then accepts layers and has analyse measure each one. That order matters: the stages
 * decide how far a layer's tail is followed, and the headroom needs stages, layers and flags
 * together. Layers point into the mapping instead of copying it, so the mapping must outlive both
 * the kits and the bank-wide list.
 */
#include "core/FactoryBank.h"

#include "core/BankNumber.h"
#include "core/RackInput.h"

#include <cmath>

namespace
{
using juce::var;

float frameLevel(const float* frame) { return juce::jmax(std::abs(frame[0]), std::abs(frame[1])); }

// The largest n whose frame n - 1 is louder than the threshold; all frames when none is.
double lastAbove(const Layer& layer, float threshold)
{
    // Scans from the end, so the answer is a count that includes the last loud frame: if frame 99
    // is the last one above the threshold, the result is 100.
    for (int n = layer.frames; n >= 1; --n)
        if (frameLevel(layer.data + 2 * (n - 1)) > threshold)
            return n;
    return layer.frames;
}

// Findings about the kit's active stages and accepted layers that are needed only while the flags
// are derived; they are not kept in the kit.
struct KitFacts
{
    bool activeDistMode1 = false;
    bool activeReverb = false;
    bool tuned = false;
    bool stretched = false;
    bool wide = false;
};

// Relies on the caller having checked that the entry has at least five elements and that element 1
// is an array. Elements 5 (level) and 6 (boost) are optional and tested by size before use.
void readKit(const var& entry, const juce::File& bankDir, const juce::MemoryMappedFile& samples, Kit& kit,
             std::vector<Layer>& bankLayers)
{
    const juce::Array<var>& e = *entry.getArray();

    kit.name = e.getReference(0).toString();
    kit.rootNote = BankNumber::toInt(e.getReference(2));
    kit.driveOffset = BankNumber::toFloat(e.getReference(3));
    if (e.size() >= 6)
    {
        // The trim steers a level x towards 0.33 within limits: x = 0.33 gives 1.0, x = 0.6 gives
        // 0.55, and x = 0.2 would give 1.65 but is held at 1.3. Tiny, negative or NaN levels keep
        // the default of 1.0.
        const float x = BankNumber::toFloat(e.getReference(5));
        if (x > 0.001f)
            kit.levelTrim = juce::jlimit(0.55f, 1.3f, 0.33f / x);
    }

    if (const juce::Array<var>* stages = e.getReference(4).getArray())
        for (const var& s : *stages)
            if (s.isArray() && s.size() >= 2 && !s[1].isArray() && s[1].getDynamicObject() != nullptr)
                kit.stages.emplace_back(s, bankDir);

    KitFacts facts;
    Kit::Flags& f = kit.flags;
    for (const Stage& s : kit.stages)
    {
        // An inactive stage must not set a flag, since the flags also choose the tail analysis and
        // whether a headroom is computed.
        if (!s.active())
            continue;
        switch (s.kind)
        {
            case Stage::dist:
                f.distMode9 = f.distMode9 || s.driveMode() == Stage::DriveMode::halfWave;
                f.distMode12 = f.distMode12 || s.driveMode() == Stage::DriveMode::drawn;
                facts.activeDistMode1 = facts.activeDistMode1 || s.driveMode() == Stage::DriveMode::tanh;
                break;
            case Stage::ott:
                f.ottPlain = f.ottPlain || (!s.linear && s.depth > 0.0f);
                f.ottLinear = f.ottLinear || s.linear;
                break;
            case Stage::final: f.hasFinal = true; break;
            case Stage::reverb: facts.activeReverb = true; break;
            default: break;
        }
    }

    // Runs after the flag loop because the stage that sets distMode9 may come later in the chain
    // than the one holding an impulse response. Each such stage gets its own empty second
    // response, which copies of the kit then share.
    if (f.distMode9)
        for (Stage& s : kit.stages)
            if (s.ir != nullptr)
                s.rackIr = std::make_shared<Room::IR>();

    // The make-up boost goes to the first driven "dist" stage, and only when that one has mode 0.
    if (e.size() >= 7)
        for (Stage& s : kit.stages)
            if (s.kind == Stage::dist && s.drive > 0.0f && s.mix > 0.0f)
            {
                if (s.driveMode() == Stage::DriveMode::clip)
                {
                    const float v = BankNumber::toFloat(e.getReference(6));
                    // The boost is in dB and at most 1: a value of 0.5 multiplies the gain by
                    // 10^0.025, about 1.06, and anything from 1 up by about 1.12.
                    const float boost = v > 0.0f ? juce::jmin(v, 1.0f) : 0.0f; // NaN counts as 0
                    s.makeupGain *= std::pow(10.0f, 0.05f * boost);
                }
                break;
            }

    const bool longTail = f.distMode9 || f.distMode12 || f.ottPlain || f.ottLinear || f.hasFinal || facts.activeReverb;
    const char* const mapped = static_cast<const char*>(samples.getData());
    const juce::int64 mappedBytes = (juce::int64) samples.getSize();

    for (const var& entryVar : *e.getReference(1).getArray())
    {
        const juce::Array<var>* le = entryVar.getArray();
        if (le == nullptr || le->size() < 16)
            continue;
        const juce::Array<var>& l = *le;
        const double rate = BankNumber::toDouble(l.getReference(4));
        const float startFraction = BankNumber::toFloat(l.getReference(10));
        const float endFraction = BankNumber::toFloat(l.getReference(11));
        // The comparisons are negated so that a NaN, which fails every comparison, rejects the
        // layer.
        if (!(rate >= 1000.0) || !(rate <= 384000.0) || !(startFraction >= 0.0f) || !(endFraction > startFraction)
            || !(endFraction <= 1.0f))
            continue;
        const int slot = BankNumber::toInt(l.getReference(0));
        const int offset = BankNumber::toInt(l.getReference(2));
        const int count = BankNumber::toInt(l.getReference(3));
        if (slot < 0 || slot >= Kit::slots || offset < 0 || count < 2)
            continue;
        // A frame is two floats, 8 bytes, and offset and count are in frames: offset 1,000 with
        // count 500 needs 12,000 mapped bytes. The sum is made in 64 bits because two large ints
        // would overflow.
        if (((juce::int64) offset + (juce::int64) count) * 8 > mappedBytes)
            continue;
        Layer& layer = kit.layers[(size_t) slot];
        // The first acceptable entry for a slot wins. A later duplicate is dropped before it can
        // change the layer, the layer count or the bank list.
        if (layer.data != nullptr)
            continue;

        layer.name = l.getReference(1).toString();
        layer.data = reinterpret_cast<const float*>(mapped + (juce::int64) offset * 8);
        layer.frames = count;
        layer.rate = rate;
        layer.gainDb = BankNumber::toFloat(l.getReference(5));
        layer.tune = BankNumber::toFloat(l.getReference(6));
        layer.shiftMs = BankNumber::toFloat(l.getReference(7));
        layer.inMs = BankNumber::toFloat(l.getReference(8));
        layer.outMs = BankNumber::toFloat(l.getReference(9));
        layer.startFraction = startFraction;
        layer.endFraction = endFraction;
        layer.phase = BankNumber::toFloat(l.getReference(12));
        layer.mute = BankNumber::toFloat(l.getReference(13));
        layer.solo = BankNumber::toFloat(l.getReference(14));
        layer.lowPass = BankNumber::toFloat(l.getReference(15));
        layer.stretch = l.size() >= 17 ? BankNumber::toFloat(l.getReference(16)) : 1.0f;
        // Needs data, frames and rate set above, and must precede the push_back, which copies the
        // layer with its measurements into the bank list.
        FactoryBank::analyse(layer, longTail);

        bankLayers.push_back(layer);
        ++kit.layerCount;
        facts.tuned = facts.tuned || std::abs(layer.tune) > 0.0001f;
        facts.stretched = facts.stretched || std::abs(layer.stretch - 1.0f) > 0.001f;
        facts.wide = facts.wide || layer.stretch > 1.2f;
    }

    // The layer facts are complete only after the loop, so these two flags are derived here. They
    // exclude each other, as one needs an active reverb and the other needs none.
    f.reverbStretch = !f.distMode9 && !f.distMode12 && facts.activeReverb && facts.stretched && !f.ottLinear
                      && (!f.ottPlain || f.hasFinal);
    f.finalDistTuned = !facts.activeReverb && facts.activeDistMode1 && f.hasFinal && !facts.wide && !f.distMode9
                       && !f.distMode12 && !f.ottLinear && (facts.tuned || facts.stretched);

    // Last step, because the call takes the whole kit. A kit with none of these conditions, such
    // as one with ottPlain and a final stage but no other flag listed, keeps a headroom of 1.0.
    if (f.distMode9 || f.distMode12 || f.ottLinear || f.reverbStretch || f.finalDistTuned
        || (f.ottPlain && !f.hasFinal))
        kit.headroom = RackInput::headroom(kit);
}
}

void FactoryBank::analyse(Layer& layer, bool longTail)
{
    const float* d = layer.data;
    const int frames = layer.frames;

    // Stays 0 when no frame exceeds 0.018, so a very quiet layer is measured from its start.
    int onset = 0;
    for (int k = 0; k < frames; ++k)
        if (frameLevel(d + 2 * k) > 0.018f)
        {
            onset = k;
            break;
        }
    layer.onset = onset;

    // Period: zero crossings of a 2.25 ms moving sum over the first 50 ms after the onset.
    layer.period = 0.0;
    const int stop = (int) juce::jmin<double>(onset + std::trunc(layer.rate * 0.05), frames);
    // Length of the moving sum in frames, 99 at 44,100 Hz. Summing over it smooths out fast detail
    // that would add false crossings.
    const int span = (int) std::trunc(layer.rate * 0.00225);
    if (stop > onset)
    {
        double sum = 0.0;
        int crossings = 0, first = 0, last = 0;
        for (int k = onset; k < stop; ++k)
        {
            double next = sum + (double) (d[2 * k] + d[2 * k + 1]);
            // Crossings count only once the window is full; from then on each step drops the
            // oldest frame, so the sum covers exactly span frames.
            if (k >= onset + span)
            {
                next -= (double) (d[2 * (k - span)] + d[2 * (k - span) + 1]);
                if ((next < 0.0) != (sum < 0.0))
                {
                    if (crossings == 0)
                        first = k;
                    last = k;
                    ++crossings;
                }
            }
            sum = next;
        }
        // Neighbouring crossings lie half a period apart, hence the factor 2: five crossings from
        // frame 100 to 1,100 give 2 * 1,000 / 4 = 500 frames. Outside 4 to 12 crossings the period
        // stays 0.
        if (crossings >= 4 && crossings <= 12)
            layer.period = 2.0 * (last - first) / (crossings - 1);
    }

    layer.soundEnd = lastAbove(layer, 0.003f);
    layer.tailEnd = longTail ? lastAbove(layer, 0.0005f) : (double) frames;
}

void FactoryBank::load(const juce::File& bankDir, const juce::MemoryMappedFile* samples, std::vector<Kit>& kits,
                       std::vector<Layer>& bankLayers, juce::StringArray& kitNames)
{
    if (samples != nullptr && samples->getData() != nullptr && bankDir != juce::File())
    {
        var rack;
        const juce::File rackFile = bankDir.getChildFile("rack.json");
        if (rackFile.existsAsFile() && juce::JSON::parse(rackFile.loadFileAsString(), rack).wasOk())
            if (const juce::Array<var>* entries = rack.getArray())
                for (const var& entry : *entries)
                {
                    // Guarantees the elements that readKit uses without a size test.
                    if (!entry.isArray() || entry.size() < 5 || !entry[1].isArray())
                        continue;
                    Kit kit;
                    readKit(entry, bankDir, *samples, kit, bankLayers);
                    // The name is taken before the kit is moved from, and both lists grow together
                    // so that an index fits both.
                    kitNames.add(kit.name);
                    kits.push_back(std::move(kit));
                }
    }

    if (kits.empty())
    {
        kits.emplace_back();
        kitNames.add(placeholderName);
    }
}
