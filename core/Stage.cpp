/*
 * Turns one stage entry of the bank into a Stage. The kind is matched first because the later
 * branches depend on it; the settings follow, then the bands or curve points, and last what only
 * "reverb", "final" and "filters" need. For "dist", the constructor calls makeup twice to measure
 * how far the chosen clipper changes the level of a test sine, and stores both gains.
 */
#include "core/Stage.h"

#include "core/BankNumber.h"
#include "engine/EngineMath.h"

#include <cmath>

namespace
{
// A gate key ("clipOn", "monoOn") opens the key after it unless it holds a number equal to zero; an
// absent key or a text opens it.
bool gateOpen(const juce::DynamicObject& settings, const char* key)
{
    const juce::var* found = BankNumber::find(settings, key);
    const juce::var v = found != nullptr ? *found : juce::var();
    const bool numeric = v.isInt() || v.isInt64() || v.isDouble() || v.isBool();
    return !numeric || BankNumber::toFloat(v) != 0.0f;
}

// The file an impulse-response path names: a relative path lies inside the bank folder, an absolute one
// stands as it is. Without a bank folder a relative path names nothing.
juce::String responsePath(const juce::String& stored, const juce::File& bankDir)
{
    if (stored.isEmpty() || stored.startsWithChar('/'))
        return stored;
    // An empty File has an empty path, so joining would turn "hall.wav" into "/hall.wav", an
    // absolute path.
    if (bankDir == juce::File())
        return {};
    return bankDir.getFullPathName() + "/" + stored;
}
}

Stage::Stage(const juce::var& entry, const juce::File& bankDir)
{
    // When no name matches, kind stays unknown and the settings are still read.
    const juce::String name = entry[0].toString();
    for (int k = 0; k < kindCount; ++k)
        if (name == kindNames()[k])
            kind = (Kind) k;

    // Stands in when element 1 is no object, so each read below gives its default.
    juce::DynamicObject none;
    const juce::DynamicObject* settings = entry[1].isArray() ? nullptr : entry[1].getDynamicObject();
    const juce::DynamicObject& s = settings != nullptr ? *settings : none;
    auto read = [&s](const char* key, float defaultValue) { return BankNumber::property(s, key, defaultValue); };

    mix = read("mix", 1.0f);
    outGain = read("outGain", 1.0f);
    drive = read("drive", 0.0f);
    mode = read("mode", 0.0f);

    // A missing "agc" counts as on; when it is off both gains stay 1. The mode must already be
    // read, since driveMode() takes it from the field.
    if (kind == dist && read("agc", 1.0f) > 0.0f)
    {
        // Each unit of drive is 0.3 dB: a drive of 40 gives 12 dB, a linear gain of about 3.98.
        const float db = 0.3f * drive;
        const float g = db > -100.0f ? std::pow(10.0f, 0.05f * db) : 0.0f;
        const DriveMode m = driveMode();
        makeupGain = makeup(m, g, true);
        shapeNormaliser = makeup(m, g, false);
    }

    // Factors of 0.01 turn percentages into fractions, so 50 becomes 0.5; values without one are
    // kept as stored.
    amount = read("amount", 0.0f) * 0.01f;
    attack = read("attack", 0.0f);
    duck = read("duck", 0.0f) * 0.01f;
    speed = read("speed", 0.0f);
    width = read("width", 100.0f) * 0.01f;
    upward = read("upward", 0.0f);
    clip = gateOpen(s, "clipOn") ? read("clip", 0.0f) : 0.0f;
    monoF = gateOpen(s, "monoOn") ? read("monoF", 0.0f) : 0.0f;
    linear = read("linear", 0.0f) > 0.5f;
    depth = read("depth", 0.0f) * 0.01f;
    x1 = read("x1", 200.0f);
    x2 = read("x2", 2500.0f);
    time = read("time", 100.0f);
    ul = read("ul", 100.0f) * 0.01f;
    um = read("um", 100.0f) * 0.01f;
    uh = read("uh", 100.0f) * 0.01f;
    dl = read("dl", 100.0f) * 0.01f;
    dm = read("dm", 100.0f) * 0.01f;
    dh = read("dh", 100.0f) * 0.01f;
    gl = read("gl", 0.0f);
    gm = read("gm", 0.0f);
    gh = read("gh", 0.0f);

    // Band entries: [type, frequency, Q, gain dB, channel] for the equalisers, [x, y, bend, d] for the
    // curves of every other kind (d is 0 when left out). Shorter entries are skipped.
    if (const juce::Array<juce::var>* list = entry.size() >= 3 ? entry[2].getArray() : nullptr)
    {
        const bool equaliser = kind == eq || kind == mseq;
        for (const juce::var& b : *list)
        {
            const juce::Array<juce::var>* e = b.getArray();
            if (e == nullptr)
                continue;
            if (equaliser)
            {
                // The constructor takes the channel second although the entry stores it last, so
                // the indices run 0, 4, 1, 2, 3.
                if (e->size() >= 5)
                    bands.emplace_back((Band::Type) BankNumber::toInt(e->getReference(0)),
                                       BankNumber::toInt(e->getReference(4)), BankNumber::toFloat(e->getReference(1)),
                                       BankNumber::toFloat(e->getReference(2)),
                                       BankNumber::toFloat(e->getReference(3)));
            }
            else if (e->size() >= 3)
            {
                points.push_back({ BankNumber::toFloat(e->getReference(0)), BankNumber::toFloat(e->getReference(1)),
                                   BankNumber::toFloat(e->getReference(2)),
                                   e->size() >= 4 ? BankNumber::toFloat(e->getReference(3)) : 0.0f });
            }
        }
    }

    if (kind == reverb && entry.size() >= 4)
    {
        ir = std::make_shared<Room::IR>();
        // Stored values of -100, 0 and 100 give 0, 1 and 2.
        stereo = juce::jlimit(0.0f, 2.0f, read("stereo", 0.0f) * 0.01f + 1.0f);
        ir->tone = read("tone", 50.0f);
        ir->read(responsePath(entry[3].toString(), bankDir), speed);
        wet = read("wet", 100.0f) * 0.01f;
        // The same key on a second scale, where 50 gives 1; this replaces the width read above. A
        // missing key gives 1 on both scales.
        width = read("stereo", 50.0f) * 0.02f;
    }

    if (kind == final && read("shelfOn", 0.0f) != 0.0f)
        bands.emplace_back(Band::lowShelf, 0, read("freq", 0.0f), 0.707f, read("boost", 0.0f));

    if (kind == filters)
    {
        const int ftype = BankNumber::saturate(read("ftype", 0.0f));
        const int fvar = BankNumber::saturate(read("fvar", 0.0f));
        // Resonance 0 gives a Q of 0.707 and 100 gives 3.707.
        const float q = read("reso", 0.0f) * 0.03f + 0.707f;
        // Types 0 and 3 make a low-pass and type 1 a high-pass, except that variant 4 of type 1
        // sets comb, at least 1, and adds no band. Other types add nothing.
        if (ftype == 0 || ftype == 3)
            bands.emplace_back(Band::lowPass, 0, read("cutoff", 0.0f), q, 0.0f);
        else if (ftype == 1 && fvar == 4)
            comb = juce::jmax(1.0f, read("cutoff", 0.0f));
        else if (ftype == 1)
            bands.emplace_back(Band::highPass, 0, read("cutoff", 0.0f), q, 0.0f);
    }
}

// Sums the squared output over one 64-step sine period. An unclipped half-scale sine sums to 64 *
// 0.125 = 8, so sqrt(8 / sum) restores its level: in clip mode a gain of 2 just reaches full
// scale, sums to 32 and returns 0.5.
float makeup(Stage::DriveMode mode, float gain, bool full)
{
    using Mode = Stage::DriveMode;
    if (gain <= 0.0001f || mode == Mode::bitCrush || mode == Mode::drawn)
        return 1.0f;

    double sum = 0.0;
    for (int n = 0; n < 64; ++n)
    {
        const float x = (float) std::sin(2.0 * EngineMath::pi * n / 64.0) * 0.5f * gain;
        float y;
        switch (mode)
        {
            case Mode::tanh: y = std::tanh(x); break;
            case Mode::cubic:
            {
                // The cubic peaks at exactly 1 for an input of 1.5; without the limit larger
                // inputs would fold back down.
                const float c = juce::jlimit(-1.5f, 1.5f, x);
                y = c * (1.0f - 4.0f * c * c / 27.0f);
                break;
            }
            case Mode::steepTanh:
                // The shaper's variant fades in around zero: its factor starts at 0.35 and reaches
                // 1 at a magnitude of about 0.09.
                y = full ? std::tanh(5.0f * x) : juce::jmin(std::abs(x) * 7.15f + 0.35f, 1.0f) * std::tanh(6.5f * x);
                break;
            case Mode::halfWave: y = x < 0.0f ? 0.12f * x : juce::jmin(x, 1.0f); break;
            // Takes clip and every stored mode outside the enum.
            default: y = juce::jlimit(-1.0f, 1.0f, x); break;
        }
        sum += (double) (y * y);
    }

    const float r = (float) std::sqrt(8.0 / juce::jmax(sum, 1e-9));
    if (!full)
        return juce::jmin(r, 1.0f);

    float b = 0.0f;
    // Two ramps multiply into a bump that is zero outside 1.21 to 1.57. At a gain of 1.35 they are
    // 0.98 and 0.88, so b is about 0.86 and the lift about 1.155.
    if (mode == Mode::clip)
        b = juce::jlimit(0.0f, 1.0f, 7.0f * (gain - 1.21f)) * juce::jlimit(0.0f, 1.0f, 4.0f * (1.57f - gain));
    return (1.0f + 0.18f * b) * r;
}

// The enum's underlying type is int, so an unlisted value such as 7 survives the cast and reaches
// the default branch in makeup.
Stage::DriveMode Stage::driveMode() const { return (DriveMode) BankNumber::saturate(mode); }
