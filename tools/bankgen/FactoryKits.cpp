#include "FactoryKits.h"

#include "JsonText.h"

#include <array>
#include <cmath>

namespace FactoryKits
{
namespace
{
using KickSynth::Kind;
using KickSynth::Voice;
using JsonText::arr;
using JsonText::num;
using JsonText::obj;
using JsonText::str;
using Settings = std::vector<std::pair<std::string, double>>;
using Band = std::array<double, 5>;  // [type, frequency, Q, gain dB, channel]
using Point = std::array<double, 4>; // [x, y, bend, unused]

constexpr double r44 = 44100.0, r48 = 48000.0, r96 = 96000.0;
// Layers with a decaying tail get room for it to fade well below the analysis thresholds.
constexpr double tailRoom = 1.3;

// ---- stage entries ----

std::string bandList(const std::vector<Band>& bands)
{
    std::vector<std::string> items;
    for (const Band& b : bands)
        items.push_back(arr({ num(b[0]), num(b[1]), num(b[2]), num(b[3]), num(b[4]) }));
    return arr(items);
}

std::string pointList(const std::vector<Point>& points)
{
    std::vector<std::string> items;
    for (const Point& p : points)
        items.push_back(arr({ num(p[0]), num(p[1]), num(p[2]), num(p[3]) }));
    return arr(items);
}

std::string eq(const std::vector<Band>& bands, double mix = 1.0)
{
    return arr({ str("eq"), obj({ { "mix", mix } }), bandList(bands) });
}

std::string mseq(const std::vector<Band>& bands, double width = 100.0)
{
    return arr({ str("mseq"), obj({ { "mix", 1 }, { "width", width } }), bandList(bands) });
}

std::string dist(double mode, double drive, double mix, double agc = 1.0, double outGain = 1.0,
                 const std::vector<Point>& curve = {})
{
    Settings s { { "mix", mix }, { "drive", drive }, { "mode", mode }, { "agc", agc }, { "outGain", outGain } };
    if (curve.empty())
        return arr({ str("dist"), obj(s) });
    return arr({ str("dist"), obj(s), pointList(curve) });
}

// ftype 0 or 3: low-pass; 1: high-pass, or a comb with fvar 4 (cutoff = the comb's pitch).
std::string filters(int ftype, int fvar, double cutoff, double reso, double mix = 1.0)
{
    return arr({ str("filters"),
                 obj({ { "mix", mix }, { "ftype", ftype }, { "fvar", fvar }, { "cutoff", cutoff }, { "reso", reso } }) });
}

struct Final
{
    double shelfFreq = 0, shelfBoost = 0; // shelf on when shelfFreq > 0
    double clip = 0;                      // clip on when > 0
    double monoF = 0;                     // mono below this frequency when > 0
    double upward = 0;
};

std::string finalStage(const Final& f)
{
    Settings s { { "mix", 1 } };
    s.push_back({ "shelfOn", f.shelfFreq > 0 ? 1 : 0 });
    if (f.shelfFreq > 0)
    {
        s.push_back({ "freq", f.shelfFreq });
        s.push_back({ "boost", f.shelfBoost });
    }
    s.push_back({ "clipOn", f.clip > 0 ? 1 : 0 });
    s.push_back({ "clip", f.clip });
    s.push_back({ "monoOn", f.monoF > 0 ? 1 : 0 });
    s.push_back({ "monoF", f.monoF });
    s.push_back({ "upward", f.upward });
    return arr({ str("final"), obj(s) });
}

std::string trans(double attack, double duck, double speed, double amount = 100.0, double mix = 1.0)
{
    return arr({ str("trans"),
                 obj({ { "mix", mix }, { "attack", attack }, { "duck", duck }, { "speed", speed }, { "amount", amount } }) });
}

std::string ott(double depth, bool linear, double mix = 1.0, double time = 100.0, double x1 = 120.0,
                double x2 = 2500.0, double gl = 0.0, double gm = 0.0, double gh = 0.0)
{
    return arr({ str("ott"), obj({ { "mix", mix },
                                   { "depth", depth },
                                   { "time", time },
                                   { "linear", linear ? 1 : 0 },
                                   { "x1", x1 },
                                   { "x2", x2 },
                                   { "ul", 100 },
                                   { "um", 100 },
                                   { "uh", 100 },
                                   { "dl", 100 },
                                   { "dm", 100 },
                                   { "dh", 100 },
                                   { "gl", gl },
                                   { "gm", gm },
                                   { "gh", gh } }) });
}

// A convolution reverb with an impulse response (path relative to the bank folder) and an optional
// envelope over the first 0.45 s.
std::string reverb(const std::string& path, double mix, double tone = 50.0, double stereo = 50.0, double speed = 0.0,
                   const std::vector<Point>& envelope = {})
{
    return arr({ str("reverb"),
                 obj({ { "mix", mix }, { "wet", 100 }, { "stereo", stereo }, { "tone", tone }, { "speed", speed } }),
                 pointList(envelope), str(path) });
}

// A reverb entry without an impulse response: it passes the sound.
std::string plainReverb(double mix) { return arr({ str("reverb"), obj({ { "mix", mix } }) }); }

// A gain curve over the first half second, (time, gain) points; without points the gain rises with time.
std::string shaper(double amount, const std::vector<Point>& points = {}, double mix = 1.0)
{
    if (points.empty())
        return arr({ str("shaper"), obj({ { "mix", mix }, { "amount", amount } }) });
    return arr({ str("shaper"), obj({ { "mix", mix }, { "amount", amount } }), pointList(points) });
}

const std::vector<Point> softCurve { { -1, -0.85, 0, 0 }, { -0.35, -0.5, 0.3, 0 }, { 0, 0, 0, 0 },
                                     { 0.3, 0.55, -0.3, 0 }, { 1, 0.92, 0, 0 } };
const std::vector<Point> hardCurve { { -1, -0.7, 0, 0 }, { -0.15, -0.62, 0.5, 0 }, { 0, 0, 0, 0 },
                                     { 0.12, 0.7, -0.5, 0 }, { 1, 0.8, 0, 0 } };
const std::vector<Point> shortGate { { 0, 1, 0, 0 }, { 0.25, 1, 0, 0 }, { 0.5, 0.35, 0.4, 0 }, { 1, 0.05, 0, 0 } };
const std::vector<Point> tightGate { { 0, 1, 0, 0 }, { 0.12, 1, 0, 0 }, { 0.3, 0.15, 0.3, 0 }, { 1, 0, 0, 0 } };
const std::vector<Point> gatedRoom { { 0, 1, 0, 0 }, { 0.55, 0.9, 0, 0 }, { 0.85, 0.25, 0.3, 0 }, { 1, 0.1, 0, 0 } };

// ---- layer voices ----

Voice body(double rate, double seconds, double f0, double fStart, double pitchTau, double decay)
{
    Voice v;
    v.kind = Kind::body;
    v.rate = rate;
    v.seconds = seconds * tailRoom;
    v.f0 = f0;
    v.fStart = fStart;
    v.pitchTau = pitchTau;
    v.decay = decay;
    v.peak = 0.85;
    return v;
}

Voice sub(double rate, double seconds, double f0, double decay)
{
    Voice v;
    v.kind = Kind::sub;
    v.rate = rate;
    v.seconds = seconds * tailRoom;
    v.f0 = f0;
    v.fStart = f0 * 1.6;
    v.pitchTau = 0.02;
    v.decay = decay;
    v.attack = 0.004;
    v.phase0 = 0.0;
    v.peak = 0.7;
    return v;
}

Voice click(double rate, double blip, double brightness, double decay = 0.0018)
{
    Voice v;
    v.kind = Kind::click;
    v.rate = rate;
    v.seconds = 0.045;
    v.f0 = blip;
    v.brightness = brightness;
    v.decay = decay;
    v.attack = 0.00008;
    v.peak = 0.6;
    return v;
}

Voice top(double rate, double seconds, double band, double decay, double width)
{
    Voice v;
    v.kind = Kind::top;
    v.rate = rate;
    v.seconds = seconds;
    v.f0 = band;
    v.decay = decay;
    v.width = width;
    v.attack = 0.0003;
    v.peak = 0.3;
    return v;
}

Voice knock(double rate, double seconds, double f, double decay, double brightness)
{
    Voice v;
    v.kind = Kind::knock;
    v.rate = rate;
    v.seconds = seconds * tailRoom;
    v.f0 = f;
    v.decay = decay;
    v.brightness = brightness;
    v.attack = 0.0002;
    v.peak = 0.55;
    return v;
}

Voice room(double rate, double seconds, double f0, double decay, double brightness)
{
    Voice v;
    v.kind = Kind::room;
    v.rate = rate;
    v.seconds = seconds * tailRoom;
    v.f0 = f0;
    v.fStart = f0 * 2.2;
    v.decay = decay;
    v.brightness = brightness;
    v.peak = 0.35;
    return v;
}

LayerPlan layer(const std::string& label, const Voice& v, float gainDb = 0.0f)
{
    LayerPlan l;
    l.name = label;
    l.voice = v;
    l.gainDb = gainDb;
    return l;
}

LayerPlan stretched(LayerPlan l, float stretch)
{
    l.writeStretch = true;
    l.stretch = stretch;
    return l;
}

LayerPlan tuned(LayerPlan l, float tune)
{
    l.tune = tune;
    return l;
}

LayerPlan muted(LayerPlan l)
{
    l.mute = 1.0f;
    return l;
}

LayerPlan darker(LayerPlan l, float lowPass)
{
    l.lowPass = lowPass;
    return l;
}

LayerPlan shifted(LayerPlan l, float ms)
{
    l.shiftMs = ms;
    return l;
}

int noteOf(double f0) { return (int) std::lround(69.0 + 12.0 * std::log2(f0 / 440.0)); }

KitPlan kit(const std::string& name, double f0, std::vector<LayerPlan> layers, std::vector<std::string> stages)
{
    KitPlan k;
    k.name = name;
    k.rootNote = noteOf(f0);
    k.layers = std::move(layers);
    k.stages = std::move(stages);
    // Each layer's label is prefixed with the kit's own name, so bank-wide layer lists stay readable.
    const std::string shortName = name.substr(name.rfind(" / ") + 3);
    for (LayerPlan& l : k.layers)
        l.name = shortName + " " + l.name;
    return k;
}

// ---- the groups ----

void acoustic(std::vector<KitPlan>& out)
{
    const std::string booth = "Rooms/Wood Booth.wav", small = "Rooms/Small Room.wav", chamber = "Rooms/Chamber Mono.wav",
                      plate = "Rooms/Plate.wav";
    {
        Voice b = body(r44, 0.6, 58, 165, 0.018, 0.16);
        b.decay2 = 0.3;
        b.mix2 = 0.15;
        out.push_back(kit("Acoustic / Studio / Maple 22 Felt", 58,
                          { layer("Beater", click(r96, 2400, 0.3)), layer("Shell", knock(r48, 0.32, 96, 0.11, 0.35), -4),
                            layer("Body", b), layer("Room", room(r48, 0.8, 58, 0.22, 0.4), -9) },
                          { eq({ { 3, 28, 0.7, 0, 0 }, { 0, 62, 1.2, 2, 0 }, { 0, 380, 1.4, -3, 0 }, { 2, 7000, 0.7, 1.5, 0 } }),
                            trans(35, 15, 8, 70), reverb(booth, 0.15), finalStage({ 90, 1.5, 0, 100, 0 }) }));
    }
    {
        Voice b = body(r48, 0.7, 64, 170, 0.024, 0.28);
        out.push_back(kit("Acoustic / Studio / Birch Open", 64,
                          { layer("Beater", click(r96, 2900, 0.45)), layer("Shell", knock(r48, 0.4, 118, 0.2, 0.5), -3),
                            stretched(layer("Body", b), 1.06f), layer("Air", top(r48, 0.16, 6500, 0.03, 0.4), -12) },
                          { eq({ { 3, 30, 0.7, 0, 0 }, { 0, 520, 1.6, -2.5, 0 }, { 2, 9000, 0.7, 2, 0 } }),
                            reverb(small, 0.2, 55), finalStage({ 0, 0, 0, 90, 10 }) }));
    }
    {
        // A twelve-microphone session: inside and outside the drum, a sub kick, two room pairs and spares.
        Voice in = body(r44, 0.5, 56, 175, 0.016, 0.15), outside = body(r44, 0.5, 56, 150, 0.02, 0.2);
        outside.phase0 = 0.75; // the outside microphone faces the other way; the entry flips it back
        Voice subKick = sub(r44, 0.7, 56, 0.2);
        LayerPlan outLayer = layer("Body Out", outside, -6);
        outLayer.phase = 1.0f;
        out.push_back(kit("Acoustic / Studio / Multi-Mic Stack", 56,
                          { layer("Beater", click(r96, 2600, 0.35)), muted(layer("Beater Alt", click(r96, 1700, 0.15))),
                            layer("Shell In", knock(r48, 0.26, 92, 0.09, 0.4), -5),
                            layer("Shell Out", knock(r48, 0.26, 88, 0.12, 0.2), -9), layer("Body In", in), outLayer,
                            layer("Sub Kick", subKick, -4), layer("Room Near", room(r48, 0.5, 56, 0.16, 0.45), -10),
                            shifted(layer("Room Far", room(r44, 0.7, 56, 0.26, 0.25), -13), 3.0f),
                            layer("Air", top(r96, 0.1, 7000, 0.02, 0.5), -14),
                            muted(layer("Snare Buzz", top(r48, 0.2, 3200, 0.05, 0.2), -18)),
                            muted(layer("Sub Alt", sub(r44, 0.6, 52, 0.25), -6)) },
                          { eq({ { 3, 25, 0.7, 0, 0 }, { 0, 58, 1.0, 1.5, 0 }, { 0, 410, 1.3, -3.5, 0 } }),
                            mseq({ { 3, 160, 0.7, 0, 1 }, { 0, 3200, 0.9, 1.5, 0 } }, 90), trans(30, 10, 9, 60),
                            finalStage({ 80, 1, 0, 0, 0 }) }));
    }
    {
        Voice b = body(r44, 0.6, 55, 150, 0.024, 0.2);
        b.drive = 0.4;
        out.push_back(kit("Acoustic / Vintage / Calf Skin", 55,
                          { layer("Beater", click(r48, 1500, 0.1, 0.0025)),
                            layer("Shell", knock(r48, 0.3, 84, 0.12, 0.1), -4), darker(layer("Body", b), 0.7f) },
                          { eq({ { 4, 9000, 0.7, 0, 0 }, { 1, 80, 0.7, 2, 0 } }), dist(1, 8, 0.3), reverb(chamber, 0.18, 40) }));
    }
    {
        Voice b = body(r48, 0.55, 60, 180, 0.018, 0.11);
        b.decay2 = 0.25;
        b.mix2 = 0.3;
        out.push_back(kit("Acoustic / Vintage / Ported Reso", 60,
                          { layer("Beater", click(r96, 2100, 0.25)), layer("Port", knock(r48, 0.3, 102, 0.08, 0.3), -3),
                            layer("Body", b) },
                          { filters(1, 0, 30, 2), eq({ { 0, 2500, 1.0, 2, 0 } }), finalStage({ 100, 2, 4, 0, 0 }) }));
    }
    {
        Voice b = body(r48, 0.9, 75, 160, 0.025, 0.42);
        out.push_back(kit("Acoustic / Jazz / 18 Inch Ring", 75,
                          { layer("Felt", click(r96, 1900, 0.15, 0.0025), -2), layer("Shell", knock(r48, 0.5, 140, 0.26, 0.4), -3),
                            layer("Body", b, -1) },
                          { eq({ { 3, 35, 0.7, 0, 0 }, { 0, 200, 1.0, 1.5, 0 } }), reverb(small, 0.22, 50, 60) }));
    }
    {
        Voice b = body(r44, 0.6, 52, 180, 0.017, 0.17);
        out.push_back(kit("Acoustic / Rock / Deep Shell", 52,
                          { layer("Beater", click(r96, 3100, 0.6)), layer("Shell", knock(r48, 0.32, 82, 0.12, 0.5), -4),
                            layer("Body", b), layer("Sub", sub(r44, 0.7, 52, 0.18), -5),
                            layer("Room", room(r48, 0.7, 52, 0.2, 0.5), -10) },
                          { eq({ { 3, 30, 0.7, 0, 0 }, { 0, 330, 1.2, -4, 0 }, { 0, 4200, 1.2, 3, 0 } }), ott(25, false, 0.6),
                            finalStage({ 70, 1.5, 5, 0, 0 }) }));
    }
    {
        Voice b = body(r48, 0.7, 57, 170, 0.02, 0.2);
        out.push_back(kit("Acoustic / Rock / Stadium Room", 57,
                          { layer("Beater", click(r96, 2800, 0.5)), layer("Body", b),
                            layer("Big Room", room(r48, 1.2, 57, 0.45, 0.35), -6) },
                          { trans(45, 20, 7, 80), reverb(plate, 0.3, 45, 70), eq({ { 2, 6000, 0.7, -2, 0 } }) }));
    }
    {
        Voice b = body(r44, 0.55, 66, 185, 0.016, 0.15);
        out.push_back(kit("Acoustic / Room / Wooden Beater", 66,
                          { layer("Wood", click(r96, 1800, 0.2, 0.0012)), layer("Shell", knock(r48, 0.28, 110, 0.1, 0.6), -5),
                            layer("Body", b), layer("Room", room(r44, 0.6, 66, 0.18, 0.5), -11) },
                          { eq({ { 0, 66, 1.4, 2.5, 0 }, { 2, 8000, 0.7, 1, 0 } }), reverb(booth, 0.2, 60, 40),
                            finalStage({ 0, 0, 0, 110, 0 }) }));
    }
}

void eightOhEight(std::vector<KitPlan>& out)
{
    auto boom = [](double rate, double seconds, double f0, double decay, double glide)
    {
        Voice v = body(rate, seconds, f0, f0 * 3.2, 0.022, decay);
        v.glide = glide;
        v.attack = 0.001;
        v.phase0 = 0.0;
        v.peak = 0.85;
        return v;
    };
    out.push_back(kit("808 / Classic / Boom", 49,
                      { layer("Click", click(r96, 3000, 0.4), -8), tuned(layer("Body", boom(r44, 1.4, 49, 0.5, 0.03)), -1.0f) },
                      { eq({ { 3, 20, 0.7, 0, 0 }, { 1, 60, 0.7, 1.5, 0 } }), dist(1, 10, 0.35), finalStage({ 0, 0, 6, 150, 0 }) }));
    out.push_back(kit("808 / Classic / Short Knock", 56,
                      { layer("Click", click(r96, 3400, 0.5), -6), layer("Body", boom(r44, 0.8, 56, 0.3, 0.02)) },
                      { shaper(100, shortGate), finalStage({ 0, 0, 8, 120, 0 }) }));
    out.push_back(kit("808 / Long / Endless Sub", 43,
                      { layer("Click", click(r96, 2600, 0.3), -10), layer("Body", boom(r44, 1.9, 43, 0.85, 0.05)) },
                      { eq({ { 3, 18, 0.7, 0, 0 } }), finalStage({ 0, 0, 0, 140, 15 }) }));
    {
        // The first driven "dist" is the cubic one, so the kit's make-up boost changes nothing.
        KitPlan k = kit("808 / Long / Glide Down", 51,
                        { layer("Click", click(r96, 2800, 0.35), -8), layer("Body", boom(r44, 1.5, 51, 0.6, 0.14)) },
                        { dist(2, 15, 0.5), dist(0, 6, 0.3), finalStage({ 0, 0, 5, 150, 0 }) });
        k.makeupBoost = 0.8;
        out.push_back(k);
    }
    {
        Voice b = boom(r44, 1.2, 47, 0.5, 0.04);
        b.drive = 1.5;
        out.push_back(kit("808 / Trap / Distorted 808", 47,
                          { layer("Click", click(r96, 3300, 0.6), -6), layer("Body", b), layer("Sub", sub(r44, 1.2, 47, 0.5), -6) },
                          { dist(5, 20, 0.4), filters(0, 0, 5000, 2), finalStage({ 0, 0, 8, 140, 0 }) }));
    }
    out.push_back(kit("808 / Trap / Hard Sub", 44,
                      { layer("Click", click(r96, 3800, 0.7), -4), layer("Body", boom(r44, 1.3, 44, 0.55, 0.03)),
                        layer("Top", top(r96, 0.12, 5000, 0.02, 0.3), -12) },
                      { ott(35, false, 0.8), eq({ { 3, 22, 0.7, 0, 0 } }) }));
    out.push_back(kit("808 / Sub / Pure Sine", 41,
                      { layer("Tick", click(r96, 4200, 0.2), -14), layer("Sub", sub(r44, 1.6, 41, 0.6)) },
                      { eq({ { 3, 18, 0.7, 0, 0 } }), finalStage({ 0, 0, 0, 200, 0 }) }));
    out.push_back(kit("808 / Sub / Deep 40", 40,
                      { layer("Click", click(r96, 2500, 0.3), -9), layer("Body", boom(r44, 0.9, 40, 0.35, 0.02), -2),
                        stretched(layer("Sub", sub(r44, 1.4, 40, 0.55)), 0.95f) },
                      { dist(1, 12, 0.4), finalStage({ 0, 0, 6, 160, 0 }) }));
    {
        Voice b = boom(r48, 1.1, 52, 0.45, 0.03);
        b.drive = 0.4;
        b.asymmetry = 0.1;
        out.push_back(kit("808 / Sub / Warm Round", 52,
                          { layer("Click", click(r96, 2900, 0.25), -10), layer("Body", b) },
                          { filters(3, 0, 1200, 2), eq({ { 1, 70, 0.7, 1.5, 0 } }) }));
    }
}

void electronic(std::vector<KitPlan>& out)
{
    auto punch = [](double rate, double seconds, double f0, double fStart, double tau, double decay)
    {
        Voice v = body(rate, seconds, f0, fStart, tau, decay);
        v.phase0 = 0.25;
        return v;
    };
    out.push_back(kit("Electronic / Punchy / Tight Knock", 62,
                      { layer("Click", click(r96, 3600, 0.6)), layer("Body", punch(r48, 0.45, 62, 260, 0.012, 0.12)),
                        layer("Sub", sub(r44, 0.5, 62, 0.14), -5) },
                      { trans(60, 30, 10), ott(40, false, 0.7), finalStage({ 70, 1, 6, 0, 0 }) }));
    {
        KitPlan k = kit("Electronic / Punchy / Snap Attack", 70,
                        { layer("Click", click(r96, 4400, 0.8)), layer("Body", punch(r48, 0.4, 70, 300, 0.008, 0.1)),
                          layer("Top", top(r96, 0.1, 6000, 0.015, 0.2), -10) },
                        { eq({ { 0, 4000, 1.0, 3, 0 } }), dist(0, 10, 0.5), finalStage({ 0, 0, 5, 0, 0 }) });
        k.makeupBoost = 0.6;
        out.push_back(k);
    }
    out.push_back(kit("Electronic / Punchy / Club Thump", 55,
                      { layer("Click", click(r96, 3200, 0.5), -2), layer("Body", punch(r44, 0.5, 55, 220, 0.015, 0.15)),
                        layer("Sub", sub(r44, 0.6, 55, 0.2), -4) },
                      { ott(50, false), mseq({ { 3, 140, 0.7, 0, 1 }, { 0, 3000, 1.0, 1, 0 } }) }));
    out.push_back(kit("Electronic / House / Deep Classic", 52,
                      { layer("Click", click(r96, 2700, 0.35), -3), layer("Body", punch(r48, 0.6, 52, 180, 0.02, 0.22)),
                        layer("Sub", sub(r44, 0.7, 52, 0.25), -4) },
                      { eq({ { 3, 25, 0.7, 0, 0 }, { 0, 55, 1.0, 2, 0 }, { 0, 300, 1.2, -2, 0 }, { 2, 10000, 0.7, -2, 0 } }),
                        mseq({ { 3, 200, 0.7, 0, 1 }, { 0, 2500, 0.8, 1, 0 } }), finalStage({ 0, 0, 0, 120, 0 }) }));
    {
        KitPlan k = kit("Electronic / House / Garage Bump", 66,
                        { layer("Click", click(r96, 3000, 0.45), -2), layer("Body", punch(r48, 0.45, 66, 240, 0.014, 0.13)),
                          layer("Top", top(r48, 0.12, 4500, 0.025, 0.3), -11) },
                        { trans(40, 20, 9), dist(0, 6, 0.4), finalStage({ 0, 0, 4, 0, 0 }) });
        k.makeupBoost = 0.3;
        out.push_back(k);
    }
    {
        Voice b = punch(r48, 0.5, 57, 230, 0.016, 0.16);
        b.drive = 0.3;
        out.push_back(kit("Electronic / Hardware / Analog Circuit", 57,
                          { layer("Click", click(r96, 3500, 0.55), -3), layer("Body", b),
                            layer("Noise", top(r96, 0.08, 7500, 0.012, 0.1), -12) },
                          { eq({ { 0, 90, 1.0, 1.5, 0 } }), ott(30, false, 0.5), finalStage({ 0, 0, 5, 0, 0 }) }));
    }
    out.push_back(kit("Electronic / Hardware / Modular Ping", 82,
                      { layer("Click", click(r96, 5200, 0.9), -2), layer("Body", punch(r48, 0.35, 82, 420, 0.006, 0.09)) },
                      { filters(1, 1, 40, 3), finalStage({ 0, 0, 7, 0, 0 }) }));
    {
        Voice b = punch(r44, 0.55, 58, 150, 0.02, 0.18);
        b.attack = 0.002;
        out.push_back(kit("Electronic / Minimal / Soft Pulse", 58,
                          { layer("Tick", click(r48, 2200, 0.2), -9), layer("Body", b) }, { trans(0, 10, 6), eq({ { 2, 8000, 0.7, -3, 0 } }) }));
    }
    out.push_back(kit("Electronic / Minimal / High Tick", 115,
                      { layer("Click", click(r96, 4800, 0.7), -1), layer("Body", punch(r48, 0.3, 115, 360, 0.007, 0.075)) },
                      { eq({ { 3, 60, 0.7, 0, 0 } }), finalStage({ 0, 0, 4, 0, 0 }) }));
}

void techno(std::vector<KitPlan>& out)
{
    const std::string warehouse = "Rooms/Warehouse.wav", hall = "Rooms/Hall Long.wav", plate = "Rooms/Plate.wav",
                      small = "Rooms/Small Room.wav";
    auto thud = [](double rate, double seconds, double f0, double decay)
    {
        Voice v = body(rate, seconds, f0, f0 * 3.6, 0.014, decay);
        v.drive = 0.5;
        return v;
    };
    auto rumble = [](double rate, double seconds, double f0, double decay)
    {
        Voice v = room(rate, seconds, f0, decay, 0.1);
        v.peak = 0.4;
        return v;
    };
    out.push_back(kit("Techno / Rumble / Dark Cellar", 50,
                      { layer("Click", click(r96, 3000, 0.5), -4), layer("Body", thud(r48, 0.5, 50, 0.15)),
                        darker(layer("Rumble", rumble(r48, 1.0, 50, 0.4), -4), 0.5f) },
                      { reverb(warehouse, 0.45, 30, 40, 0, gatedRoom), filters(3, 0, 280, 4, 0.5), dist(9, 15, 0.4) }));
    out.push_back(kit("Techno / Rumble / Low Fog", 48,
                      { layer("Click", click(r96, 2600, 0.35), -5), layer("Body", thud(r44, 0.55, 48, 0.17)),
                        layer("Rumble", rumble(r44, 1.1, 48, 0.5), -5) },
                      { reverb(hall, 0.4, 35, 50, 20), ott(40, true, 0.8) }));
    out.push_back(kit("Techno / Rumble / Sub Rolling", 46,
                      { layer("Click", click(r96, 2800, 0.4), -4), layer("Body", thud(r48, 0.5, 46, 0.16)),
                        layer("Sub", sub(r44, 0.8, 46, 0.3), -5) },
                      { reverb(warehouse, 0.35, 40, 30), dist(9, 12, 0.35), mseq({ { 3, 180, 0.7, 0, 1 } }, 80) }));
    {
        Voice b = thud(r48, 0.45, 58, 0.14);
        b.fold = 0.4;
        out.push_back(kit("Techno / Industrial / Steel Hit", 58,
                          { layer("Click", click(r96, 4000, 0.8), -2), layer("Body", b),
                            layer("Metal", knock(r96, 0.2, 310, 0.05, 0.9), -10) },
                          { dist(3, 12, 0.5), eq({ { 3, 32, 0.7, 0, 0 } }), finalStage({ 0, 0, 10, 0, 0 }) }));
    }
    out.push_back(kit("Techno / Industrial / Pressure", 53,
                      { layer("Click", click(r96, 3300, 0.6), -3), layer("Body", thud(r48, 0.5, 53, 0.15)),
                        layer("Sub", sub(r44, 0.6, 53, 0.2), -6) },
                      { dist(9, 18, 0.5), ott(35, true, 0.7) }));
    out.push_back(kit("Techno / Warehouse / Concrete", 51,
                      { layer("Click", click(r96, 3100, 0.5), -4), stretched(layer("Body", thud(r48, 0.5, 51, 0.16)), 1.1f),
                        layer("Room", room(r48, 0.9, 51, 0.35, 0.3), -8) },
                      { reverb(plate, 0.3, 45, 50), finalStage({ 60, 1, 0, 120, 0 }) }));
    out.push_back(kit("Techno / Warehouse / Long Tail", 49,
                      { layer("Click", click(r96, 2900, 0.45), -4), layer("Body", thud(r44, 0.55, 49, 0.18)) },
                      { reverb(hall, 0.35, 40, 50, -30), finalStage({ 0, 0, 5, 130, 0 }) }));
    out.push_back(kit("Techno / Hypnotic / Rolling Pulse", 54,
                      { layer("Click", click(r96, 3400, 0.55), -3), layer("Body", thud(r48, 0.4, 54, 0.12)),
                        layer("Room", room(r48, 0.6, 54, 0.2, 0.3), -9) },
                      { ott(30, true, 1, 100, 120, 3000), finalStage({ 0, 0, 6, 0, 0 }) }));
    out.push_back(kit("Techno / Hypnotic / Deep Loop", 47,
                      { layer("Click", click(r96, 2700, 0.4), -5), stretched(layer("Body", thud(r44, 0.45, 47, 0.14)), 1.3f),
                        layer("Rumble", rumble(r48, 0.9, 47, 0.35), -7) },
                      { reverb(small, 0.3, 35, 50), eq({ { 3, 28, 0.7, 0, 0 }, { 4, 9000, 0.7, 0, 0 } }) }));
}

void hard(std::vector<KitPlan>& out)
{
    const std::string small = "Rooms/Small Room.wav";
    auto driven = [](double rate, double seconds, double f0, double fStart, double decay, double drive)
    {
        Voice v = body(rate, seconds, f0, fStart, 0.012, decay);
        v.drive = drive;
        v.peak = 0.9;
        return v;
    };
    {
        KitPlan k = kit("Hard / Distorted / Fuzz Box", 55,
                        { layer("Click", click(r96, 3600, 0.7), -3), layer("Body", driven(r48, 0.5, 55, 300, 0.18, 2.5)) },
                        { dist(12, 60, 0.7, 1, 1, softCurve), finalStage({ 0, 0, 10, 0, 0 }) });
        k.driveOffset = 0.1f;
        out.push_back(k);
    }
    out.push_back(kit("Hard / Distorted / Overdriven Sub", 47,
                      { layer("Click", click(r96, 3000, 0.5), -4), layer("Body", driven(r44, 0.6, 47, 220, 0.22, 1.2)),
                        layer("Sub", sub(r44, 0.7, 47, 0.25), -4) },
                      { dist(5, 18, 0.6), filters(0, 0, 6000, 1), finalStage({ 0, 0, 8, 0, 0 }) }));
    out.push_back(kit("Hard / Distorted / Broken Speaker", 60,
                      { layer("Click", click(r96, 2400, 0.3), -4), layer("Body", driven(r48, 0.45, 60, 280, 0.14, 1.8)) },
                      { dist(2, 25, 0.6), dist(0, 10, 0.3, 0), eq({ { 0, 1800, 1.5, -3, 0 }, { 4, 7000, 0.7, 0, 0 } }) }));
    {
        KitPlan k = kit("Hard / Gabber / Screaming Pitch", 60,
                        { layer("Click", click(r96, 4200, 0.9), -2), layer("Body", driven(r48, 0.5, 60, 420, 0.2, 4.0)),
                          layer("Top", top(r96, 0.1, 3500, 0.03, 0.2), -9) },
                        { dist(0, 30, 0.6), dist(1, 10, 0.4), finalStage({ 0, 0, 12, 0, 0 }) });
        k.makeupBoost = 1.0;
        k.driveOffset = 0.2f;
        out.push_back(k);
    }
    {
        Voice b = driven(r48, 0.4, 65, 380, 0.14, 2.0);
        b.fold = 0.8;
        out.push_back(kit("Hard / Gabber / Tin Can Hit", 65,
                          { layer("Click", click(r96, 5000, 1.0), -3), layer("Body", b) },
                          { dist(3, 15, 0.5), shaper(100, tightGate) }));
    }
    out.push_back(kit("Hard / Hardstyle / Tok Punch", 58,
                      { layer("Tok", click(r96, 1700, 0.6, 0.004), 0), layer("Body", driven(r48, 0.6, 58, 340, 0.25, 3.0)),
                        layer("Sub", sub(r44, 0.6, 58, 0.2), -6) },
                      { dist(12, 45, 0.6, 1, 1, hardCurve), reverb(small, 0.15, 50, 40), finalStage({ 0, 0, 10, 0, 0 }) }));
    {
        Voice b = driven(r48, 0.7, 56, 360, 0.3, 2.0);
        b.glide = 0.2;
        out.push_back(kit("Hard / Hardstyle / Pitched Tail", 56,
                          { layer("Click", click(r96, 3900, 0.8), -3), tuned(layer("Body", b), 2.0f) },
                          { ott(30, false, 0.6), dist(1, 12, 0.5), finalStage({ 0, 0, 9, 0, 0 }) }));
    }
    out.push_back(kit("Hard / Crunch / Clipped Thud", 52,
                      { layer("Click", click(r96, 3200, 0.55), -2), layer("Body", driven(r44, 0.5, 52, 250, 0.17, 1.0)) },
                      { trans(55, 25, 9), dist(0, 20, 0.5), finalStage({ 0, 0, 12, 0, 0 }) }));
    {
        Voice b = driven(r48, 0.5, 54, 260, 0.17, 1.5);
        b.asymmetry = 0.3;
        out.push_back(kit("Hard / Crunch / Sawtooth Grit", 54,
                          { layer("Click", click(r96, 3500, 0.6), -3), layer("Body", b),
                            layer("Noise", top(r48, 0.12, 2500, 0.03, 0.1), -12) },
                          { dist(9, 14, 0.5), eq({ { 3, 30, 0.7, 0, 0 }, { 0, 2400, 1.0, -2, 0 } }) }));
    }
}

void lofi(std::vector<KitPlan>& out)
{
    const std::string chamber = "Rooms/Chamber Mono.wav";
    auto dusty = [](double rate, double seconds, double f0, double decay, int bits, int hold)
    {
        Voice v = body(rate, seconds, f0, f0 * 3.0, 0.02, decay);
        v.bits = bits;
        v.hold = hold;
        v.drive = 0.3;
        return v;
    };
    auto dust = [](double rate) { return top(rate, 0.25, 2800, 0.08, 0.8); };
    out.push_back(kit("Lo-Fi / Dusty / Sampled Kick", 54,
                      { layer("Body", dusty(r44, 0.5, 54, 0.16, 10, 2)), layer("Dust", dust(r44), -16) },
                      { filters(0, 0, 4500, 3), dist(10, 12.5, 0.4) }));
    out.push_back(kit("Lo-Fi / Dusty / Crate Thump", 50,
                      { layer("Click", click(r44, 1800, 0.1, 0.003), -6), darker(layer("Body", dusty(r44, 0.55, 50, 0.2, 12, 1)), 0.6f) },
                      { shaper(10), plainReverb(0.25) }));
    out.push_back(kit("Lo-Fi / Tape / Warm Saturation", 56,
                      { layer("Click", click(r48, 2000, 0.15, 0.0025), -7), tuned(layer("Body", dusty(r48, 0.55, 56, 0.18, 0, 1)), 0.5f) },
                      { dist(1, 8, 0.5), eq({ { 2, 6000, 0.7, -4, 0 }, { 4, 11000, 0.7, 0, 0 } }), finalStage({ 85, 1.5, 0, 0, 0 }) }));
    out.push_back(kit("Lo-Fi / Tape / Cassette Deck", 53,
                      { layer("Click", click(r48, 2300, 0.2), -6), layer("Body", dusty(r44, 0.5, 53, 0.17, 0, 1)),
                        layer("Hiss", top(r48, 0.3, 6000, 0.1, 0.9), -20) },
                      { filters(1, 4, 140, 0, 0.25), eq({ { 0, 100, 1.0, 1.5, 0 }, { 2, 7000, 0.7, -5, 0 } }) }));
    out.push_back(kit("Lo-Fi / Bitcrushed / Eight Bit", 60,
                      { layer("Click", click(r44, 2500, 0.3), -5), layer("Body", dusty(r44, 0.45, 60, 0.14, 8, 4)) },
                      { dist(10, 50, 0.3), finalStage({ 0, 0, 5, 0, 0 }) }));
    out.push_back(kit("Lo-Fi / Bitcrushed / Low Rate", 57,
                      { layer("Body", dusty(r44, 0.5, 57, 0.15, 12, 6)), layer("Crush Top", top(r44, 0.1, 3000, 0.02, 0.2), -12) },
                      { eq({ { 4, 5000, 0.7, 0, 0 } }), trans(30, 10, 8) }));
    out.push_back(kit("Lo-Fi / Vinyl / Dusty Groove", 52,
                      { layer("Click", click(r48, 1900, 0.1), -6), layer("Body", dusty(r48, 0.5, 52, 0.16, 12, 2)),
                        layer("Crackle", dust(r48), -14) },
                      { filters(3, 0, 3500, 2), reverb(chamber, 0.15, 35, 0) }));
    out.push_back(kit("Lo-Fi / Vinyl / Old Record", 55,
                      { layer("Body", dusty(r44, 0.5, 55, 0.17, 11, 3)), layer("Crackle", dust(r44), -15) },
                      { filters(1, 0, 60, 1), finalStage({ 0, 0, 0, 300, 0 }) }));
    out.push_back(kit("Lo-Fi / Dusty / Muffled Boom", 46,
                      { layer("Click", click(r44, 1500, 0.05, 0.003), -8), darker(layer("Body", dusty(r44, 0.7, 46, 0.26, 12, 2)), 0.5f),
                        layer("Sub", sub(r44, 0.7, 46, 0.25), -6) },
                      { shaper(15), filters(1, 4, 90, 0, 0.15), eq({ { 1, 60, 0.7, 2, 0 } }) }));
}
}

std::vector<KitPlan> kits()
{
    std::vector<KitPlan> all;
    acoustic(all);
    eightOhEight(all);
    electronic(all);
    techno(all);
    hard(all);
    lofi(all);

    // Seeds follow the kit and layer positions, so each layer's noise is its own and fixed.
    for (size_t k = 0; k < all.size(); ++k)
        for (size_t l = 0; l < all[k].layers.size(); ++l)
            all[k].layers[l].voice.seed = 0x5eed0000ull + k * 97 + l * 13 + 1;

    // A few kits leave out the reference level, as older entries do.
    all[3].writeLevel = false;
    all[25].writeLevel = false;
    return all;
}

std::vector<RoomFile> rooms()
{
    return {
        { "Rooms/Small Room.wav", 48000.0, 0.45, 2, 24, 0.11, 0.6 },
        { "Rooms/Wood Booth.wav", 44100.0, 0.3, 1, 16, 0.07, 0.45 },
        { "Rooms/Chamber Mono.wav", 48000.0, 0.8, 1, 24, 0.2, 0.35 },
        { "Rooms/Plate.wav", 44100.0, 1.2, 2, 32, 0.32, 0.8 },
        { "Rooms/Warehouse.wav", 96000.0, 1.6, 2, 24, 0.45, 0.25 },
        { "Rooms/Hall Long.wav", 48000.0, 2.4, 2, 32, 0.7, 0.4 },
    };
}
}
