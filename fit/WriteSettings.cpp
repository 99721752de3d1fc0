/*
 * Copies one settings record into the worker's parameters. The constructor looks each parameter up
 * by name once and keeps the pointers, so a write needs no further search. It also decides from
 * the layer energies which layers follow the common tuning and stretch. Each call then converts
 * plain values to the normalised range, leaving out layers without energy.
 */
#include "fit/WriteSettings.h"
#include "core/Rudo.h"

#include <algorithm>
#include <cstdlib>
#include <map>

namespace
{
// These times are also part of the parameter names looked up in the constructor, such as "L1 Amp
// 24 ms", so changing one here breaks its lookup.
constexpr int nodeMs[8] { 0, 8, 24, 55, 110, 200, 320, 480 };
constexpr int detailMs[24] { 0,   4,   9,   15,  25,  37,  50,  65,  80,  100, 125, 150,
                             175, 200, 225, 250, 280, 310, 340, 370, 400, 430, 465, 500 };

// Takes the value in the parameter's own units. Calling setValue, and not setValueNotifyingHost,
// sets the parameter without reporting the change to a host. The pointer must not be null.
void write(Param* p, float plain) { static_cast<juce::AudioProcessorParameter*>(p)->setValue(p->convertTo0to1(plain)); }

struct Names
{
    std::map<juce::String, Param*> byName;

    explicit Names(Rudo& worker)
    {
        // Parameters of other types are passed over, and of two with the same name emplace keeps
        // the first.
        for (juce::AudioProcessorParameter* p : worker.getParameters())
            if (auto* f = dynamic_cast<Param*>(p))
                byName.emplace(f->getName(1024), f);
    }

    Param* operator[](const juce::String& name) const
    {
        const auto found = byName.find(name);
        // Every name below is one of the processor's fixed parameters.
        jassert(found != byName.end());
        return found == byName.end() ? nullptr : found->second;
    }
};
}

WriteSettings::WriteSettings(Rudo& worker, const std::array<double, slots>& layerEnergy, double maxEnergy)
    : energy(layerEnergy)
{
    // The bar is 55 % of the strongest layer's energy, capped at 0.095. A maximum of 0.1 gives
    // 0.055, so a layer at 0.06 is tuned; a maximum of 0.4 gives 0.22, capped to 0.095, and the
    // same layer is not. Layers with zero energy are excluded even when the bar itself is 0.
    const double tunedFrom = std::min(0.55 * maxEnergy, 0.095);
    for (int n = 0; n < slots; ++n)
        tunedLayer[(size_t) n] = energy[(size_t) n] > 0.0 && energy[(size_t) n] >= tunedFrom;

    const Names p(worker);
    matchTrim = p["Match trim dB"];
    partsOn = p["Parts on"];
    detailPercent = p["Fit detail %"];
    detailTrim = p["Fit detail trim dB"];
    softKnee = p["Fit soft knee"];
    static const char* const bands[3] { "Low", "Mid", "High" };
    for (int b = 0; b < 3; ++b)
        for (int i = 0; i < 24; ++i)
            detailNodes[b][i] = p["Fit " + juce::String(bands[b]) + " " + juce::String(detailMs[i]) + " ms"];
    releaseKit = p["Fit release kit"];
    releaseEnd = p["Fit release end ms"];
    for (int k = 0; k < 24; ++k)
        releaseGain[k] = p["Fit release gain " + juce::String(k + 1)];
    balance = p["Parts balance dB"];
    donorEnd = p["Donor end ms"];
    for (int i = 0; i < 8; ++i)
        contour[i] = p["Parts contour " + juce::String(nodeMs[i]) + " ms"];
    static const char* const parts[3] { "Attack", "Body", "Sub" };
    static const char* const fields[6] { "kit", "pitch st", "stretch", "mix", "gain dB", "invert" };
    for (int d = 0; d < 3; ++d)
        for (int f = 0; f < 6; ++f)
            donor[d][f] = p[juce::String(parts[d]) + " donor " + fields[f]];
    for (int n = 0; n < slots; ++n)
    {
        const juce::String l = "L" + juce::String(n + 1) + " ";
        Layer& layer = layers[n];
        layer.gainDb = p[l + "Gain dB"];
        layer.phase = p[l + "Phase"];
        layer.shiftMs = p[l + "Shift ms"];
        layer.fineUs = p[l + "Fine us"];
        layer.tuneSt = p[l + "Tune st"];
        layer.stretch = p[l + "Stretch"];
        for (int i = 0; i < 8; ++i)
            layer.amp[i] = p[l + "Amp " + juce::String(nodeMs[i]) + " ms"];
    }
    kitFx = p["Kit FX"];
    tone = p["Tone"];
    heat = p["Heat"];
    driveOn = p["D1 On"];
    driveShape = p["D1 Shape"];
    driveBand = p["D1 Band"];
    drive = p["D1 Drive"];
    driveMix = p["D1 Mix"];
}

// Splits an offset into steps of 0.1 ms and a remainder of −50 to 50 µs that add up to the input.
// 1234 gives 1.2 ms and 34 µs; 250 stays at 0.2 ms and 50 µs, while 350 becomes 0.4 ms and −50 µs.
std::pair<float, float> WriteSettings::splitOffset(std::int32_t offsetUs)
{
    // k = offsetUs / 100 to the nearest whole number, halves to even, in exact integer steps.
    const std::int64_t us = offsetUs;
    std::int64_t k = us / 100;
    const std::int64_t rest = us - 100 * k;
    // Division truncates towards zero, so the remainder has the sign of us and rounding moves k
    // away from zero: −270 starts at −2 with −70 left and ends as −0.3 ms and 30 µs.
    const std::int64_t sign = us < 0 ? -1 : 1;
    if (std::llabs(rest) > 50 || (std::llabs(rest) == 50 && k % 2 != 0))
        k += sign;
    return { (float) ((double) k * 0.1), (float) (us - 100 * k) };
}

void WriteSettings::operator()(const AutoFit::Settings& s) const
{
    write(matchTrim, s.matchTrimDb);

    const FitDetail::Values& d = s.detail;
    const bool active = s.recipe.active();
    const bool detail = d.on || d.releaseKit != 0;
    write(partsOn, active || detail ? 1.0f : 0.0f);
    if (detail)
    {
        // A release kit can switch this block on by itself; the percentage is then written as 0.
        write(detailPercent, d.on ? d.percent : 0.0f);
        write(detailTrim, d.trimDb);
        write(softKnee, (float) d.softKnee);
        for (int b = 0; b < 3; ++b)
            for (int i = 0; i < 24; ++i)
                write(detailNodes[b][i], d.nodes[b][i]);
        write(releaseKit, (float) d.releaseKit);
        write(releaseEnd, (float) d.releaseEndMs);
        for (int k = 0; k < 24; ++k)
            write(releaseGain[k], d.releaseGain[k]);
    }

    const KitParts::Recipe& r = s.recipe;
    write(balance, r.balanceDb);
    write(donorEnd, active ? (float) r.endMs : 0.0f);
    for (int i = 0; i < 8; ++i)
        write(contour[i], r.contour[i]);
    for (int p = 0; p < 3; ++p)
    {
        const auto& donorValues = r.donors[p];
        // The second index follows the order of the fields array in the constructor; change the
        // two together.
        write(donor[p][0], (float) donorValues.kit);
        write(donor[p][1], donorValues.pitch);
        write(donor[p][2], donorValues.stretch);
        write(donor[p][3], donorValues.mix);
        write(donor[p][4], donorValues.gainDb);
        write(donor[p][5], (float) donorValues.invert);
    }

    for (int n = 0; n < slots; ++n)
    {
        // Layers without energy keep whatever their parameters already hold.
        if (!(energy[(size_t) n] > 0.0))
            continue;
        const AutoFit::Settings::LayerEdit& edit = s.layers[n];
        const Layer& layer = layers[n];
        write(layer.gainDb, edit.gainDb);
        write(layer.phase, (float) edit.invert);
        const auto [shift, fine] = splitOffset(edit.offsetUs);
        write(layer.shiftMs, shift);
        write(layer.fineUs, fine);
        for (int i = 0; i < 8; ++i)
            write(layer.amp[i], edit.nodes[i]);
    }
    // One semitone and one stretch value serve all tuned layers; the others are not written.
    for (int n = 0; n < slots; ++n)
        if (tunedLayer[(size_t) n])
        {
            write(layers[n].tuneSt, s.semitones);
            write(layers[n].stretch, s.stretch);
        }

    write(kitFx, s.kitFx);
    write(tone, s.tone);
    write(heat, s.heat);

    // A mix of 0 means drive off, and the mix parameter is then set to 100 instead of 0. A mix of
    // 35 switches drive on and is written as 35.
    write(driveOn, s.driveMix > 0.0f ? 1.0f : 0.0f);
    write(driveShape, (float) s.driveShape);
    write(driveBand, (float) s.driveBand);
    write(drive, s.drive);
    write(driveMix, s.driveMix > 0.0f ? s.driveMix : 100.0f);
}
