/*
 * Describes the factory bank in code: the room impulse responses and, for each kit, its sample
 * layers and the JSON entries of its effect chain. Small helpers write the stage entries, others
 * render a signal and wrap it as a LayerPlan, and kit() joins both into a KitPlan. Six group
 * functions append their kits to one list in a fixed order, and kits() then adds the level trims.
 * The rooms must exist first, since several groups look them up by path to record or smear a sound
 * through them. Two kits are picked by their position in the list, so its order matters.
 */
#include "FactoryKits.h"

#include "JsonText.h"

#include <array>
#include <cmath>
#include <map>
#include <stdexcept>

namespace FactoryKits
{
namespace
{
using namespace KickSynth;
using JsonText::arr;
using JsonText::num;
using JsonText::obj;
using JsonText::str;
using Settings = std::vector<std::pair<std::string, double>>;
using Band = std::array<double, 5>;  // [type, frequency, Q, gain dB, channel]
using Point = std::array<double, 4>; // [x, y, bend, unused]

// Layers are rendered at mixed rates on purpose of the plan: a layer stores the rate of its own
// signal, so one kit can hold a 96 kHz click beside a 44.1 kHz body.
constexpr double r44 = 44100.0, r48 = 48000.0, r96 = 96000.0;

// ---- stage entries ----

std::string bandList(const std::vector<Band>& bands)
{
    // Each band becomes an array of five numbers in the order of the Band alias. In the bands
    // below, types 3 and 4 come with a gain of 0, while types 0, 1 and 2 carry a gain other than
    // 0.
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

// The entry has three parts: the stage's name, an object of settings and the list of bands. The
// other stage helpers follow the same pattern, with the list left out where a stage has none.
std::string eq(const std::vector<Band>& bands, double mix = 1.0)
{
    return arr({ str("eq"), obj({ { "mix", mix } }), bandList(bands) });
}

// Like eq() but with a width setting and the mix fixed at 1. Its calls below are the ones that set
// a band's last number, the channel, to 1.
std::string mseq(const std::vector<Band>& bands, double width = 100.0)
{
    return arr({ str("mseq"), obj({ { "mix", 1 }, { "width", width } }), bandList(bands) });
}

// Mode and drive come first in the arguments, then the mix, so dist(9, 15, 0.4, 1, 0.85) is mode
// 9, drive 15, mix 0.4, agc on and output gain 0.85.
std::string dist(double mode, double drive, double mix, double agc = 1.0, double outGain = 1.0,
                 const std::vector<Point>& curve = {})
{
    Settings s { { "mix", mix }, { "drive", drive }, { "mode", mode }, { "agc", agc }, { "outGain", outGain } };
    // Without a curve the entry has two parts and no empty list. The kits below pass a curve with
    // mode 12 and with no other mode.
    if (curve.empty())
        return arr({ str("dist"), obj(s) });
    return arr({ str("dist"), obj(s), pointList(curve) });
}

// ftype 0 or 3: low-pass; 1: high-pass, or a comb with fvar 4 (cutoff = the comb's pitch).
std::string filters(int ftype, int fvar, double cutoff, double reso, double mix = 1.0)
{
    return arr(
        { str("filters"),
          obj({ { "mix", mix }, { "ftype", ftype }, { "fvar", fvar }, { "cutoff", cutoff }, { "reso", reso } }) });
}

// Filled by position in the calls below, so the order of the fields must stay. { 90, 1.5, 0, 100,
// 0 } is a shelf at 90 with boost 1.5, no clip, mono below 100 and no upward amount.
struct Final
{
    double shelfFreq = 0, shelfBoost = 0; // shelf on when shelfFreq > 0
    double clip = 0;                      // clip on when > 0
    double monoF = 0;                     // mono below this frequency when > 0
    double upward = 0;
};

// Derives the three on/off switches from the values, so a kit can't switch a part on without
// giving its value. The shelf's frequency and boost are written only when the shelf is on, while
// clip and monoF are written even at 0.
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
    return arr(
        { str("trans"),
          obj({ { "mix", mix }, { "attack", attack }, { "duck", duck }, { "speed", speed }, { "amount", amount } }) });
}

// Sets depth, timing, the two crossover values and the three band gains; the six per-band amounts
// are fixed at 100 for every kit. The flag goes out as 1 or 0 because settings hold numbers only.
std::string ott(double depth, bool linear, double mix = 1.0, double time = 100.0, double x1 = 120.0, double x2 = 2500.0,
                double gl = 0.0, double gm = 0.0, double gh = 0.0)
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
    // The envelope list is written even when it is empty, so that the path stays the fourth item
    // of the entry. The path is stored as text and isn't checked here, so it has to match an entry
    // of rooms() exactly.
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

// Transfer curves for dist(): x runs from -1 to 1 as the input and y is the output, with points in
// rising x. Both pass through 0, 0, so silence stays silent, and neither is symmetric: this one
// ends at -0.85 on one side and 0.92 on the other.
const std::vector<Point> softCurve {
    { -1, -0.85, 0, 0 }, { -0.35, -0.5, 0.3, 0 }, { 0, 0, 0, 0 }, { 0.3, 0.55, -0.3, 0 }, { 1, 0.92, 0, 0 }
};
// Steeper than the soft curve: an input of 0.12 already gives 0.7, and the rest of the range adds
// just 0.1 more.
const std::vector<Point> hardCurve {
    { -1, -0.7, 0, 0 }, { -0.15, -0.62, 0.5, 0 }, { 0, 0, 0, 0 }, { 0.12, 0.7, -0.5, 0 }, { 1, 0.8, 0, 0 }
};
// Gain over time for shaper(), where x = 1 is half a second. This one holds full gain to 0.25,
// which is 125 ms, and is silent from 0.9, which is 450 ms.
const std::vector<Point> shortGate { { 0, 1, 0, 0 }, { 0.25, 1, 0, 0 }, { 0.5, 0.35, 0.4, 0 }, { 0.9, 0, 0, 0 } };
// Holds for 60 ms (0.12 of half a second) and has dropped to 0.15 by 150 ms.
const std::vector<Point> tightGate { { 0, 1, 0, 0 }, { 0.12, 1, 0, 0 }, { 0.3, 0.15, 0.3, 0 }, { 1, 0, 0, 0 } };
// Used as a reverb envelope, where x = 1 is 0.45 s: the room stays near full level to 0.55, about
// 248 ms, and is gone at 0.95, about 428 ms. That keeps it inside the same limit as the layers,
// hitEnd.
const std::vector<Point> gatedRoom { { 0, 1, 0, 0 }, { 0.55, 0.9, 0, 0 }, { 0.8, 0.2, 0.3, 0 }, { 0.95, 0, 0, 0 } };

// ---- layers ----

// Layers of kits that are not made for "Full tail" have faded out by this time (divided by the layer's
// stretch), so that a 500 ms hit is never heard cut.
constexpr double hitEnd = 0.43;

// Looks a room up by its path. It holds a reference to the list and returns references into it, so
// the list must outlive this object and must not change while a room is in use. A path that isn't
// found throws, so a misspelt one stops the build of the bank.
struct Rooms
{
    const std::vector<RoomFile>& files;
    const Room& operator()(const std::string& path) const
    {
        for (const RoomFile& f : files)
            if (f.path == path)
                return f.room;
        throw std::runtime_error("no room " + path);
    }
};

// Turns a finished signal into a layer. The peak is the level given to finish() for the samples,
// while gainDb is a setting of the layer beside them. The signal is a copy, so finish() can work
// on it without touching the caller's.
LayerPlan layer(const std::string& label, Signal s, double peak, float gainDb = 0.0f, double lowCutHz = 16.0)
{
    LayerPlan l;
    l.name = label;
    l.rate = s.rate;
    l.frames = finish(s, peak, lowCutHz);
    l.gainDb = gainDb;
    return l;
}

// Ends a signal by the end of a 500 ms hit: a release that is over at hitEnd / stretch.
Signal ended(Signal s, double stretch = 1.0, double ms = 60.0)
{
    // The release starts early enough to be over in time: with the defaults at 0.43 - 0.06 = 0.37
    // s. For a stretch of 1.1 it ends at 0.391 s, which becomes 0.43 s again once the layer is
    // stretched.
    release(s, hitEnd / stretch - ms * 0.001, ms);
    return s;
}

// This and the next helpers take a plan by value, set one playback setting and return it, so they
// can be nested around layer(). The samples stay as they are. A signal that is stretched here
// should have been given the same factor in ended(), or its end moves.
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

// A muted layer keeps its samples and settings in the plan, so it stays available as a spare.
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

LayerPlan inverted(LayerPlan l)
{
    l.phase = 1.0f;
    return l;
}

// The nearest MIDI note, with 440 Hz as note 69. For 58 Hz the sum is 33.9, so the kit gets root
// note 34. f0 must be above zero.
int noteOf(double f0) { return (int) std::lround(69.0 + 12.0 * std::log2(f0 / 440.0)); }

// Collects a kit and derives its root note from f0. That frequency is given apart from the drum or
// tone, so a change of tuning has to be made in both places.
KitPlan kit(const std::string& name, double f0, std::vector<LayerPlan> layers, std::vector<std::string> stages,
            float trimDb = 0.0f)
{
    KitPlan k;
    k.name = name;
    k.rootNote = noteOf(f0);
    k.layers = std::move(layers);
    k.stages = std::move(stages);
    // Each layer's label is prefixed with the kit's own name, so bank-wide layer lists stay readable.
    const std::string shortName = name.substr(name.rfind(" / ") + 3);
    for (LayerPlan& l : k.layers)
    {
        l.name = shortName + " " + l.name;
        l.gainDb += trimDb;
    }
    return k;
}

// One recording session of an acoustic drum: the hit rendered once per rate, heard by its microphones.
struct Session
{
    Drum drum;
    double seconds;
    std::map<double, DrumHit> hits;

    // Copies the drum and works out the length at once, so the drum's fields must be set before
    // the session is made. The length is eleven times the longer decay plus 80 ms, but at least
    // 0.5 s: a decay of 0.036 gives 0.476 and is raised to 0.5, while 0.055 gives 0.685.
    Session(const Drum& d) : drum(d), seconds(std::max(std::max(d.decay, d.resoDecay) * 11.0 + 0.08, 0.5)) {}

    // Returns what one microphone hears, already faded out by hitEnd. A room is optional and is
    // used just for the microphones that are passed one.
    Signal take(Mic m, double rate, const Room* room = nullptr)
    {
        // The drum is struck once for a rate and then kept, so microphones at the same rate hear
        // the very same hit. The map compares rates exactly, which works because callers pass the
        // shared constants.
        if (hits.count(rate) == 0)
            hits.emplace(rate, strike(drum, rate, seconds));
        if (room != nullptr)
        {
            // The room is brought to the rate of the hit before use, since the rooms are stored at
            // rates of their own.
            const Room at = atRate(*room, rate);
            return ended(mic(hits.at(rate), m, &at));
        }
        return ended(mic(hits.at(rate), m));
    }
};

// The shared starting point for the tonal kits. It sets the basic five values and leaves the other
// fields of Tone at their defaults for the callers to change.
Tone oscillator(double f0, double dropSt, double pitchTau, double decay, double seconds = 0.5)
{
    Tone t;
    t.f0 = f0;
    t.dropSt = dropSt;
    t.pitchTau = pitchTau;
    t.decay = decay;
    t.seconds = seconds;
    return t;
}

Click noiseClick(double noiseMs, double low, double high, double pulseMs = 0.25, double level = 0.6, double width = 0.0)
{
    Click c;
    c.noiseMs = noiseMs;
    c.noiseLow = low;
    c.noiseHigh = high;
    c.pulseMs = pulseMs;
    c.noiseLevel = level;
    c.width = width;
    // The length follows the noise, fourteen times its time but never under 20 ms: 4 ms of noise
    // gives 56 ms, while 1.2 ms or none gives 20 ms.
    c.seconds = std::max(0.02, noiseMs * 0.001 * 14.0);
    return c;
}

// A band of noise; its default length equals hitEnd. Callers that want more, such as crackle and
// hiss, set those fields on the result.
Noise band(double low, double high, double decay, double width, double seconds = 0.43)
{
    Noise n;
    n.low = low;
    n.high = high;
    n.decay = decay;
    n.width = width;
    n.seconds = seconds;
    return n;
}

// A dry oscillator kick as the rumble's source.
Signal rumbleOf(const Tone& body, const Room& room, double rate, double lowPassHz, double drive)
{
    Tone t = body;
    t.seconds = 0.5;
    return rumble(tone(t, rate), room, lowPassHz, drive, 110.0, 0.33, 90.0);
}

// ---- the groups ----

Drum drumOf(double f0, double glideSt, double decay, double damping, Beater beater, double contactMs,
            std::uint64_t seed)
{
    Drum d;
    d.f0 = f0;
    d.glideSt = glideSt;
    d.decay = decay;
    d.damping = damping;
    d.beater = beater;
    d.contactMs = contactMs;
    d.resoDecay = decay * 1.2;
    d.strike = 0.5;
    d.seed = seed;
    return d;
}

// Each block sets up a drum, opens a session on it and then takes the microphones as layers. The
// beater is taken at 96 kHz and so gets a strike of its own, while the others share one per rate.
// All five rooms are looked up first, so a missing one fails before any drum is struck.
void acoustic(std::vector<KitPlan>& out, const Rooms& rooms)
{
    const Room &booth = rooms("Rooms/Wood Booth.wav"), &small = rooms("Rooms/Small Room.wav"),
               &chamber = rooms("Rooms/Chamber Mono.wav"), &plate = rooms("Rooms/Plate.wav"),
               &hall = rooms("Rooms/Hall Long.wav");
    {
        // A 22 inch maple drum with a felt beater and a pillow inside: short, round, a little room.
        Drum d = drumOf(58, 3.0, 0.036, 0.2, Beater::felt, 2.6, 101);
        d.resoRatio = 0.97;
        d.resoDecay = 0.03;
        d.overtones = 2.2;
        Session s(d);
        // A layer's two numbers are peak and gain: the beater is written with a peak of 0.5 and
        // set 8 dB down, while the inside microphone stays at 0 dB as the kit's reference.
        out.push_back(
            kit("Acoustic / Studio / Maple 22 Felt", 58,
                { layer("Beater", s.take(Mic::beater, r96), 0.5, -8), layer("Inside", s.take(Mic::inside, r48), 0.85),
                  layer("Outside", s.take(Mic::outside, r44), 0.8, -5),
                  layer("Sub Kick", s.take(Mic::subKick, r44), 0.8, -9),
                  layer("Room", s.take(Mic::room, r48, &booth), 0.6, -14) },
                { eq({ { 3, 28, 0.7, 0, 0 }, { 0, 62, 1.2, 2, 0 }, { 0, 380, 1.4, -3, 0 }, { 2, 7000, 0.7, 1.5, 0 } }),
                  trans(35, 15, 8, 70), finalStage({ 90, 1.5, 0, 100, 0 }) }));
    }
    {
        // Birch, no pillow and no port: the heads ring and the pitch glides more.
        Drum d = drumOf(66, 3.5, 0.042, 0.25, Beater::felt, 1.8, 102);
        d.resoRatio = 0.8;
        d.resoDecay = 0.035;
        d.overtones = 3.0;
        d.shellHz = 230;
        // take() fades at 0.43 s and knows nothing of the later stretch. The outside layer,
        // stretched by 1.06, therefore ends at about 0.456 s, still inside the 500 ms hit.
        Session s(d);
        out.push_back(
            kit("Acoustic / Studio / Birch Open", 66,
                { layer("Beater", s.take(Mic::beater, r96), 0.5, -9), layer("Inside", s.take(Mic::inside, r48), 0.85),
                  stretched(layer("Outside", s.take(Mic::outside, r48), 0.8, -7), 1.06f),
                  layer("Shell", s.take(Mic::shell, r48), 0.6, -8),
                  layer("Overheads", s.take(Mic::overheads, r48, &small), 0.6, -13) },
                { eq({ { 3, 30, 0.7, 0, 0 }, { 0, 520, 1.6, -2.5, 0 }, { 2, 9000, 0.7, 2, 0 } }),
                  reverb("Rooms/Small Room.wav", 0.12, 55), finalStage({ 0, 0, 0, 90, 10 }) }));
    }
    {
        // A session with every microphone up: inside and outside the drum, the port, a sub kick, overheads,
        // two room pairs and spares (muted).
        Drum d = drumOf(56, 2.0, 0.028, 0.45, Beater::plastic, 1.1, 103);
        d.ported = true;
        d.portHz = 46;
        d.resoRatio = 0.8;
        d.resoDecay = 0.03;
        d.overtones = 2.0;
        Session s(d);
        // The snare buzz is plain noise and not a microphone of the session, so it doesn't pass
        // through take() and has to be ended separately below.
        Signal snare = noise(band(2800, 5200, 0.09, 0.2, 0.43), r48);
        // Two signs cancel here: the outside layer is written with a negative peak, which turns
        // its samples over, and its phase setting turns them back on playback. Remove one and the
        // layer works against the other microphones.
        out.push_back(kit(
            "Acoustic / Studio / Multi-Mic Stack", 56,
            { layer("Beater", s.take(Mic::beater, r96), 0.5, -9),
              muted(layer("Beater Alt", s.take(Mic::beater, r48), 0.5, -12)),
              layer("Inside", s.take(Mic::inside, r48), 0.85), layer("Port", s.take(Mic::port, r44), 0.8, -6),
              // The outside microphone faces the other way; its entry turns it back.
              inverted(layer("Outside", s.take(Mic::outside, r44), -0.8, -7)),
              layer("Sub Kick", s.take(Mic::subKick, r44), 0.8, -10), layer("Shell", s.take(Mic::shell, r48), 0.6, -15),
              layer("Overheads", s.take(Mic::overheads, r48, &small), 0.6, -14),
              layer("Room Near", s.take(Mic::room, r48, &booth), 0.6, -14),
              shifted(layer("Room Far", s.take(Mic::room, r44, &chamber), 0.6, -17), 3.0f),
              muted(layer("Snare Buzz", ended(snare), 0.3, -22)),
              muted(layer("Sub Alt", s.take(Mic::subKick, r48), 0.8, -12)) },
            { eq({ { 3, 25, 0.7, 0, 0 }, { 0, 58, 1.0, 1.5, 0 }, { 0, 410, 1.3, -3.5, 0 } }),
              mseq({ { 3, 160, 0.7, 0, 1 }, { 0, 3200, 0.9, 1.5, 0 } }, 90), trans(30, 10, 9, 60),
              finalStage({ 80, 1, 0, 0, 0 }), filters(1, 0, 30, 0) }));
    }
    {
        // Calf heads: lower, duller, more damped higher modes; a soft felt; an old chamber.
        Drum d = drumOf(52, 2.0, 0.027, 0.4, Beater::felt, 3.4, 104);
        d.resoRatio = 0.97;
        d.resoDecay = 0.028;
        d.overtones = 1.8;
        d.shellHz = 160;
        Session s(d);
        // The chamber is heard twice: recorded into the room layer's samples, and again as a
        // reverb stage on the whole kit, there cut short by the gate.
        out.push_back(kit("Acoustic / Vintage / Calf Skin", 52,
                          { darker(layer("Inside", s.take(Mic::inside, r44), 0.85), 0.8f),
                            layer("Outside", s.take(Mic::outside, r44), 0.8, -3),
                            layer("Room", s.take(Mic::room, r48, &chamber), 0.6, -12) },
                          { eq({ { 4, 9000, 0.7, 0, 0 }, { 1, 80, 0.7, 2, 0 } }), dist(1, 8, 0.3),
                            reverb("Rooms/Chamber Mono.wav", 0.1, 40, 50, 0, gatedRoom), filters(1, 0, 30, 0) }));
    }
    {
        // A ported front head: the port's puff, little ring from the front head.
        Drum d = drumOf(60, 3.5, 0.034, 0.5, Beater::wood, 1.4, 105);
        d.ported = true;
        d.portHz = 52;
        d.resoRatio = 0.95;
        d.resoDecay = 0.03;
        d.overtones = 4.0;
        Session s(d);
        // The port is the reference layer here, with the inside microphone 4 dB below it. Two
        // high-passes at 30 Hz close the chain, the first of them with some resonance.
        out.push_back(
            kit("Acoustic / Vintage / Ported Reso", 60,
                { layer("Beater", s.take(Mic::beater, r96), 0.5, -8), layer("Port", s.take(Mic::port, r48), 0.85),
                  layer("Inside", s.take(Mic::inside, r48), 0.8, -4),
                  layer("Sub Kick", s.take(Mic::subKick, r44), 0.8, -9) },
                { eq({ { 0, 2500, 1.0, 2, 0 } }), finalStage({ 100, 2, 4, 0, 0 }), filters(1, 0, 30, 2),
                  filters(1, 0, 30, 0) }));
    }
    {
        // An 18 inch jazz drum tuned high, barely damped: it rings and glides.
        Drum d = drumOf(78, 4.0, 0.055, 0.1, Beater::felt, 2.0, 106);
        d.resoRatio = 0.98;
        d.resoDecay = 0.045;
        d.overtones = 3.0;
        d.shellHz = 260;
        // The decay of 0.055 makes this strike 0.685 s long, yet take() still fades it out by 0.43
        // s, so the ring is shortened to fit the hit.
        Session s(d);
        // The outside microphone sits just 1 dB under the inside one, and the overheads are higher
        // than in the studio kits, which lets the ring of both heads through.
        out.push_back(kit("Acoustic / Jazz / 18 Inch Ring", 78,
                          { layer("Felt", s.take(Mic::beater, r96), 0.5, -12),
                            layer("Batter", s.take(Mic::inside, r48), 0.85, -1),
                            layer("Front", s.take(Mic::outside, r48), 0.8, -2),
                            layer("Overheads", s.take(Mic::overheads, r48, &small), 0.6, -9),
                            layer("Room", s.take(Mic::room, r44, &booth), 0.6, -13) },
                          { eq({ { 3, 35, 0.7, 0, 0 }, { 0, 200, 1.0, 1.5, 0 } }) }));
    }
    {
        // A deep 24 inch rock drum, plastic beater, pillow: click, punch and a short low boom.
        Drum d = drumOf(50, 5.0, 0.023, 0.25, Beater::plastic, 0.8, 107);
        d.shellHz = 150;
        d.resoRatio = 0.84;
        d.resoDecay = 0.025;
        d.overtones = 2.0;
        Session s(d);
        out.push_back(kit(
            "Acoustic / Rock / Deep Shell", 50,
            { layer("Beater", s.take(Mic::beater, r96), 0.5, -6), layer("Inside", s.take(Mic::inside, r48), 0.85),
              layer("Outside", s.take(Mic::outside, r44), 0.8, -5),
              layer("Sub Kick", s.take(Mic::subKick, r44), 0.8, -7), layer("Shell", s.take(Mic::shell, r48), 0.6, -12),
              layer("Room", s.take(Mic::room, r48, &chamber), 0.6, -13) },
            { eq({ { 3, 30, 0.7, 0, 0 }, { 0, 330, 1.2, -4, 0 }, { 0, 4200, 1.2, 3, 0 } }), ott(25, false, 0.6),
              finalStage({ 70, 1.5, 5, 0, 0 }), filters(1, 0, 30, 0) }));
    }
    {
        // The drum in a big bright room, the room microphones up loud and gated.
        Drum d = drumOf(57, 3.0, 0.032, 0.5, Beater::wood, 1.2, 108);
        d.resoRatio = 0.9;
        d.resoDecay = 0.026;
        d.overtones = 3.0;
        Session s(d);
        // Two different spaces: the hall is recorded into the Big Room layer and the plate into
        // the overheads. The plate returns as a gated reverb stage, so the wash stops before the
        // hit ends.
        out.push_back(
            kit("Acoustic / Rock / Stadium Room", 57,
                { layer("Beater", s.take(Mic::beater, r96), 0.5, -8), layer("Inside", s.take(Mic::inside, r48), 0.85),
                  layer("Overheads", s.take(Mic::overheads, r48, &plate), 0.7, -7),
                  layer("Big Room", s.take(Mic::room, r48, &hall), 0.7, -9) },
                { trans(45, 20, 7, 80), reverb("Rooms/Plate.wav", 0.25, 45, 70, 0, gatedRoom),
                  eq({ { 2, 6000, 0.7, -2, 0 }, { 3, 32, 0.7, 0, 0 } }), filters(1, 0, 30, 0) }));
    }
    {
        // A wooden beater on a dead, tight drum in a small booth.
        Drum d = drumOf(68, 5.0, 0.03, 0.8, Beater::wood, 1.0, 109);
        d.shellHz = 240;
        d.shellDecay = 0.022;
        d.resoDecay = 0.035;
        d.resoRatio = 0.9;
        d.overtones = 1.6;
        Session s(d);
        // The equaliser lifts 68, the drum's own frequency, by 2.5 dB; keep the two together when
        // the drum is tuned differently.
        out.push_back(
            kit("Acoustic / Room / Wooden Beater", 68,
                { layer("Wood", s.take(Mic::beater, r96), 0.5, -7), layer("Inside", s.take(Mic::inside, r44), 0.85),
                  layer("Shell", s.take(Mic::shell, r48), 0.6, -16),
                  layer("Room", s.take(Mic::room, r44, &booth), 0.6, -17) },
                { eq({ { 0, 68, 1.4, 2.5, 0 }, { 2, 8000, 0.7, 1, 0 } }),
                  reverb("Rooms/Wood Booth.wav", 0.15, 60, 40, 0, gatedRoom), finalStage({ 0, 0, 0, 110, 0 }),
                  filters(1, 0, 30, 0) }));
    }
}

// The 808: a ringing sine with a small fast drop; short ones end well before 500 ms, the long ones are
// made for "Full tail" and named so.
Tone eightOhEight(double f0, double dropSt, double decay, double seconds)
{
    Tone t = oscillator(f0, dropSt, 0.012, decay, seconds);
    t.attackMs = 0.6;
    t.phase0 = 0.12;
    return t;
}

void eightOhEight(std::vector<KitPlan>& out)
{
    {
        Tone b = eightOhEight(49, 3.0, 0.11, 0.5);
        // The body brings its own release, 0.33 s plus 95 ms, so it is over at 0.425 s and needs
        // no ended().
        b.releaseAt = 0.33;
        b.releaseMs = 95;
        // A noise time of 0 leaves the click to its pulse alone, which gives the soft tick of this
        // kit.
        out.push_back(kit("808 / Classic / Boom", 49,
                          { layer("Click", click(noiseClick(0, 0, 0, 0.35), r96), 0.4, -12),
                            tuned(layer("Body", tone(b, r44), 0.9), -1.0f) },
                          { eq({ { 3, 20, 0.7, 0, 0 }, { 1, 60, 0.7, 1.5, 0 } }), dist(1, 10, 0.35),
                            finalStage({ 0, 0, 6, 150, 0 }) }));
    }
    {
        Tone b = eightOhEight(56, 4.0, 0.04, 0.45);
        // The body is faded by ended(), and the gate curve then shapes the whole kit, holding full
        // gain for 125 ms before it closes.
        out.push_back(kit("808 / Classic / Short Knock", 56,
                          { layer("Click", click(noiseClick(1.2, 1500, 7000, 0.3, 0.4), r96), 0.5, -8),
                            layer("Body", ended(tone(b, r44)), 0.9) },
                          { shaper(100, shortGate), finalStage({ 0, 0, 8, 120, 0 }) }));
    }
    {
        Tone b = eightOhEight(43, 2.0, 0.9, 3.2);
        // The release runs from 2.6 s to 3.15 s, just inside the 3.2 s that are rendered. Lengthen
        // one and the other has to follow, or the tail is cut.
        b.releaseAt = 2.6;
        b.releaseMs = 550;
        out.push_back(
            kit("808 / Full Tail / Endless Sub", 43,
                { layer("Click", click(noiseClick(0, 0, 0, 0.4), r96), 0.4, -14), layer("Body", tone(b, r44), 0.9) },
                { eq({ { 3, 18, 0.7, 0, 0 } }), finalStage({ 0, 0, 0, 140, 15 }) }));
    }
    {
        // The first driven "dist" is the cubic one, so the kit's make-up boost changes nothing.
        Tone b = eightOhEight(46, 2.5, 0.55, 2.2);
        b.glideSt = 5.0;
        b.glideTime = 0.7;
        b.releaseAt = 1.7;
        b.releaseMs = 450;
        KitPlan k = kit("808 / Full Tail / Glide Down", 46,
                        { layer("Click", click(noiseClick(0.8, 2000, 9000, 0.3, 0.5), r96), 0.4, -12),
                          layer("Body", tone(b, r44), 0.9) },
                        { dist(2, 15, 0.5), dist(0, 6, 0.3), finalStage({ 0, 0, 5, 150, 0 }) });
        // kit() has no argument for the boost, so it is set on the finished plan before that is
        // stored.
        k.makeupBoost = 0.8;
        out.push_back(k);
    }
    {
        // A long trap 808, driven into harmonics, sliding down.
        Tone b = eightOhEight(45, 3.0, 0.45, 2.0);
        b.glideSt = 3.0;
        b.glideTime = 0.5;
        b.drive = 4.0;
        b.preShape = true;
        b.releaseAt = 1.5;
        b.releaseMs = 450;
        // The second tone repeats the glide and the release of the first, so both layers slide and
        // end together. Its start is slower, 4 ms against 0.6, which leaves the attack to the body
        // and the click.
        Tone s = eightOhEight(45, 1.0, 0.45, 2.0);
        s.glideSt = 3.0;
        s.glideTime = 0.5;
        s.releaseAt = 1.5;
        s.releaseMs = 450;
        s.attackMs = 4.0;
        out.push_back(
            kit("808 / Full Tail / Trap Slide", 45,
                { layer("Click", click(noiseClick(1.5, 2500, 10000, 0.3, 0.6), r96), 0.5, -8),
                  layer("Body", tone(b, r44), 0.9), layer("Sub", tone(s, r44), 0.8, -6) },
                { dist(5, 20, 0.4), filters(0, 0, 5000, 2), finalStage({ 0, 0, 8, 140, 0 }), filters(1, 0, 28, 0) }));
    }
    {
        Tone b = eightOhEight(44, 3.5, 0.032, 0.45);
        // A hold of 30 ms comes before the decay of 0.032, so the sub stays loud for a moment and
        // still dies early. The noise on top is rendered at 96 kHz for just 0.2 s.
        b.holdMs = 30;
        b.drive = 1.5;
        b.second = 0.3;
        out.push_back(kit("808 / Trap / Hard Sub", 44,
                          { layer("Click", click(noiseClick(2.0, 3000, 12000, 0.25, 0.7), r96), 0.5, -7),
                            layer("Body", ended(tone(b, r44)), 0.9),
                            layer("Top", ended(noise(band(4000, 9000, 0.02, 0.3, 0.2), r96)), 0.3, -16) },
                          { ott(35, false, 0.8), eq({ { 3, 22, 0.7, 0, 0 } }), finalStage({ 0, 0, 0, 0, 0 }) }));
    }
    {
        // Almost no drop: a pure low sine.
        Tone b = eightOhEight(41, 0.3, 0.08, 0.45);
        b.attackMs = 2.0;
        // Starts the sine at phase zero with a slower attack, against the 0.12 that eightOhEight()
        // sets, so the onset itself makes little click.
        b.phase0 = 0.0;
        out.push_back(kit(
            "808 / Sub / Pure Sine", 41,
            { layer("Tick", click(noiseClick(0, 0, 0, 0.3), r96), 0.3, -20), layer("Sub", ended(tone(b, r44)), 0.9) },
            { eq({ { 3, 18, 0.7, 0, 0 } }), finalStage({ 0, 0, 0, 200, 0 }) }));
    }
    {
        Tone b = eightOhEight(40, 1.5, 0.042, 0.45), s = eightOhEight(40, 0.5, 0.046, 0.45);
        s.attackMs = 5.0;
        // The sub layer is played at a stretch of 0.95, and ended() gets the same figure: its
        // release is over at 0.453 s in the samples and at 0.43 s when heard.
        out.push_back(kit("808 / Sub / Deep 40", 40,
                          { layer("Click", click(noiseClick(0.6, 1500, 6000, 0.35, 0.3), r96), 0.4, -12),
                            layer("Body", ended(tone(b, r44)), 0.9, -2),
                            stretched(layer("Sub", ended(tone(s, r44), 0.95), 0.8), 0.95f) },
                          { dist(1, 12, 0.4), finalStage({ 0, 0, 6, 160, 0 }), filters(1, 0, 24, 0) }));
    }
    {
        Tone b = eightOhEight(52, 2.5, 0.042, 0.45);
        // Drive and two harmonics colour the sine before the low-pass at 1200, which then keeps
        // what they add on the dark side.
        b.drive = 1.6;
        b.second = 0.35;
        b.third = 0.15;
        out.push_back(kit(
            "808 / Sub / Warm Round", 52,
            { layer("Click", click(noiseClick(0, 0, 0, 0.4), r96), 0.4, -14), layer("Body", ended(tone(b, r48)), 0.9) },
            { filters(3, 0, 1200, 2), eq({ { 1, 70, 0.7, 1.5, 0 } }) }));
    }
}

// The 909 and its kin: a fast, deep drop from a high start, a noise click, decays from tight to long.
Tone nineOhNine(double f0, double dropSt, double pitchTau, double decay)
{
    // The length is fixed at 0.45 s, a little past hitEnd, so most bodies built on this go through
    // ended(). Callers change fields on the result to move a kit away from the common sound.
    Tone t = oscillator(f0, dropSt, pitchTau, decay, 0.45);
    t.shape = 0.15;
    t.attackMs = 0.2;
    // The slower second stage of the pitch envelope: the body still falls after the drop.
    t.glideSt = 7.0;
    t.glideTime = 0.22;
    // A little drive from the circuit: odd and even harmonics over the body.
    t.drive = 1.5;
    t.shape = 0.6;
    t.second = 0.35;
    t.third = 0.65;
    t.preShape = true;
    return t;
}

// Most kits here have a click at 96 kHz and a 909 body, with a sub or a noise layer where one is
// wanted. The subs are 808 tones at the body's frequency, so the two don't beat against each other
// when the pitch has settled.
void electronic(std::vector<KitPlan>& out)
{
    {
        Tone b = nineOhNine(62, 20, 0.007, 0.06);
        out.push_back(
            kit("Electronic / Punchy / Tight Knock", 62,
                { layer("Click", click(noiseClick(4, 3000, 12000, 0.2, 0.7), r96), 0.6, -6),
                  layer("Body", ended(tone(b, r48)), 0.9),
                  layer("Sub", ended(tone(eightOhEight(62, 2, 0.05, 0.45), r44)), 0.8, -8) },
                { trans(60, 30, 10), ott(15, false, 0.7), finalStage({ 70, 1, 6, 0, 0 }), filters(1, 0, 30, 0) }));
    }
    {
        Tone b = nineOhNine(72, 25, 0.004, 0.035);
        // Held in a variable because the make-up boost is set after kit() has built the plan; the
        // garage kit below does the same.
        KitPlan k = kit("Electronic / Punchy / Snap Attack", 72,
                        { layer("Click", click(noiseClick(2.5, 4000, 16000, 0.15, 0.8), r96), 0.6, -4),
                          layer("Body", ended(tone(b, r48)), 0.9),
                          layer("Top", ended(noise(band(5000, 12000, 0.012, 0.2, 0.1), r96)), 0.3, -14) },
                        { eq({ { 0, 4000, 1.0, 3, 0 } }), dist(0, 10, 0.5), finalStage({ 0, 0, 5, 0, 0 }) });
        k.makeupBoost = 0.6;
        out.push_back(k);
    }
    {
        Tone b = nineOhNine(55, 16, 0.012, 0.09);
        // The longer body uses its own release of 110 ms from 0.3 s, over at 0.41 s. The sub has
        // none of its own and is ended in the usual way.
        b.releaseAt = 0.3;
        b.releaseMs = 110;
        out.push_back(kit("Electronic / Punchy / Club Thump", 55,
                          { layer("Click", click(noiseClick(5, 2500, 10000, 0.25, 0.6), r96), 0.6, -7),
                            layer("Body", tone(b, r44), 0.9),
                            layer("Sub", ended(tone(eightOhEight(55, 1, 0.15, 0.45), r44)), 0.8, -10) },
                          { ott(50, false), mseq({ { 3, 140, 0.7, 0, 1 }, { 0, 3000, 1.0, 1, 0 } }),
                            finalStage({ 0, 0, 3, 0, 0 }) }));
    }
    {
        Tone b = nineOhNine(50, 14, 0.015, 0.035);
        // The third layer is an 808 tone with a drop of 1 against the body's 14, so it holds the
        // low note while the body is still falling.
        out.push_back(
            kit("Electronic / House / Deep Classic", 50,
                { layer("Click", click(noiseClick(6, 2000, 9000, 0.3, 0.5), r96), 0.5, -9),
                  layer("Body", ended(tone(b, r48)), 0.9),
                  layer("Sub", ended(tone(eightOhEight(50, 1, 0.07, 0.45), r44)), 0.8, -10) },
                { eq({ { 3, 25, 0.7, 0, 0 }, { 0, 55, 1.0, 2, 0 }, { 0, 300, 1.2, -2, 0 }, { 2, 10000, 0.7, -2, 0 } }),
                  mseq({ { 3, 200, 0.7, 0, 1 }, { 0, 2500, 0.8, 1, 0 } }), finalStage({ 0, 0, 0, 120, 0 }) }));
    }
    {
        Tone b = nineOhNine(66, 12, 0.01, 0.05);
        KitPlan k = kit("Electronic / House / Garage Bump", 66,
                        { layer("Click", click(noiseClick(3, 3000, 11000, 0.2, 0.6), r96), 0.5, -7),
                          layer("Body", ended(tone(b, r48)), 0.9),
                          layer("Top", ended(noise(band(3500, 8000, 0.03, 0.35, 0.2), r48)), 0.3, -15) },
                        { trans(40, 20, 9), dist(0, 6, 0.4), finalStage({ 0, 0, 4, 0, 0 }) });
        k.makeupBoost = 0.3;
        out.push_back(k);
    }
    {
        // A triangle core, mildly driven: analog harmonics over the body.
        Tone b = nineOhNine(57, 10, 0.014, 0.035);
        // These three lines replace values from nineOhNine(): a shape of 1 instead of 0.6, and no
        // second harmonic, while the third stays at 0.65.
        b.shape = 1.0;
        b.drive = 1.5;
        b.second = 0.0;
        out.push_back(kit("Electronic / Hardware / Analog Circuit", 57,
                          { layer("Click", click(noiseClick(3, 2500, 9000, 0.3, 0.5), r96), 0.5, -8),
                            layer("Body", ended(tone(b, r48)), 0.9),
                            layer("Noise", ended(noise(band(6000, 14000, 0.01, 0.1, 0.1), r96)), 0.3, -17) },
                          { eq({ { 0, 90, 1.0, 1.5, 0 } }), ott(30, false, 0.5), finalStage({ 0, 0, 5, 0, 0 }) }));
    }
    {
        // A filter pinged into ringing: pure, short, no noise at all.
        Tone b = oscillator(82, 7, 0.006, 0.035, 0.45);
        out.push_back(kit(
            "Electronic / Hardware / Modular Ping", 82,
            { layer("Ping", click(noiseClick(0, 0, 0, 0.2), r96), 0.5, -9), layer("Body", ended(tone(b, r48)), 0.9) },
            { filters(1, 1, 40, 3), finalStage({ 0, 0, 7, 0, 0 }) }));
    }
    {
        Tone b = nineOhNine(58, 6, 0.02, 0.04);
        b.attackMs = 3.0;
        b.shape = 0.0;
        // The tick has a pulse time of 0, so it is noise alone, and its body starts over 3 ms:
        // together they avoid a hard front.
        out.push_back(kit("Electronic / Minimal / Soft Pulse", 58,
                          { layer("Tick", click(noiseClick(1.5, 1500, 5000, 0, 0.4), r48), 0.3, -16),
                            layer("Body", ended(tone(b, r44)), 0.9) },
                          { trans(0, 10, 6), eq({ { 2, 8000, 0.7, -3, 0 } }) }));
    }
    {
        Tone b = nineOhNine(100, 12, 0.005, 0.012);
        // With f0 at 100 the root note comes out as 43, and a decay of 0.012 makes this by far the
        // shortest body of the group.
        out.push_back(kit("Electronic / Minimal / High Tick", 100,
                          { layer("Click", click(noiseClick(2, 4000, 15000, 0.15, 0.7), r96), 0.6, -5),
                            layer("Body", ended(tone(b, r48)), 0.9) },
                          { eq({ { 3, 60, 0.7, 0, 0 } }), finalStage({ 0, 0, 4, 0, 0 }) }));
    }
}

// Techno: driven thuds, rumbles through the bank's big rooms, warehouses.
Tone thud(double f0, double dropSt, double decay)
{
    // Like nineOhNine(), but with a slower pitch time, a hold of 15 ms before the decay and more
    // of the shape. Kits below raise the third harmonic or the drive where they need more edge.
    Tone t = oscillator(f0, dropSt, 0.01, decay, 0.45);
    t.glideSt = 7.0;
    t.glideTime = 0.3;
    t.drive = 1.2;
    t.shape = 1.3;
    t.second = 0.5;
    t.third = 0.45;
    t.preShape = true;
    t.holdMs = 15;
    return t;
}

// Rooms are used in two ways here. The references feed rumbles and room microphones, which end up
// inside the samples; the path strings go into reverb stages, which name the file for playback.
void techno(std::vector<KitPlan>& out, const Rooms& rooms)
{
    const Room &warehouse = rooms("Rooms/Warehouse.wav"), &hall = rooms("Rooms/Hall Long.wav"),
               &plate = rooms("Rooms/Plate.wav");
    // The small room is used by path alone, so no lookup checks its spelling here; the other three
    // are also looked up above.
    const std::string warehouseFile = "Rooms/Warehouse.wav", hallFile = "Rooms/Hall Long.wav",
                      plateFile = "Rooms/Plate.wav", smallFile = "Rooms/Small Room.wav";
    // The mode-9 "dist" adds an offset: a high-pass after it takes it out again.
    const std::string dcCut = filters(1, 0, 28, 0);
    {
        Tone b = thud(50, 14, 0.045);
        // The rumble is made from the same tone b as the body, so a change to the thud changes
        // both. The low-pass stage runs at half mix, which darkens the kit but lets part of the
        // click through.
        out.push_back(kit("Techno / Rumble / Dark Cellar", 50,
                          { layer("Click", click(noiseClick(3, 2500, 9000, 0.25, 0.5), r96), 0.5, -9),
                            layer("Body", ended(tone(b, r48)), 0.9),
                            darker(layer("Rumble", rumbleOf(b, warehouse, r48, 110, 3.0), 0.8, 0), 0.6f) },
                          { reverb(warehouseFile, 0.3, 30, 40, 0, gatedRoom), filters(3, 0, 280, 4, 0.5),
                            dist(9, 15, 0.4, 1, 0.85), dcCut }));
    }
    {
        Tone b = thud(48, 12, 0.08);
        // Body and rumble are both made at 44.1 kHz here. The rumble isn't given to ended(), as in
        // the other rumble kits; its timing is set inside rumbleOf().
        out.push_back(
            kit("Techno / Rumble / Low Fog", 48,
                { layer("Click", click(noiseClick(4, 2000, 8000, 0.3, 0.4), r96), 0.5, -10),
                  layer("Body", ended(tone(b, r44)), 0.9), layer("Rumble", rumbleOf(b, hall, r44, 200, 2.0), 0.8, 0) },
                { reverb(hallFile, 0.25, 35, 50, 20, gatedRoom), ott(40, false, 0.8), finalStage({ 0, 0, 0, 120, 0 }),
                  filters(1, 0, 28, 0) }));
    }
    {
        Tone b = thud(46, 13, 0.045);
        Tone s = eightOhEight(46, 1, 0.1, 0.45);
        // The offset filter stands at the very end, after the width stage, so what mode 9 adds is
        // removed once for the whole chain.
        out.push_back(kit("Techno / Rumble / Sub Rolling", 46,
                          { layer("Click", click(noiseClick(3, 2500, 9000, 0.25, 0.5), r96), 0.5, -9),
                            layer("Body", ended(tone(b, r48)), 0.9), layer("Sub", ended(tone(s, r44)), 0.8, -7),
                            layer("Rumble", rumbleOf(b, warehouse, r48, 140, 4.0), 0.8, -4) },
                          { reverb(warehouseFile, 0.2, 40, 30, 0, gatedRoom), dist(9, 12, 0.35),
                            mseq({ { 3, 180, 0.7, 0, 1 } }, 80), dcCut }));
    }
    {
        Tone b = thud(58, 16, 0.035);
        b.fold = 0.5;
        // A drum tuned to 310 with a short contact stands in for struck metal. It keeps the
        // resonant decay from drumOf(), 0.048, so the strike lasts 0.608 s before take() ends it.
        Drum metal = drumOf(310, 0.5, 0.04, 0.3, Beater::plastic, 0.3, 401);
        metal.strike = 0.45;
        Session m(metal);
        out.push_back(
            kit("Techno / Industrial / Steel Hit", 58,
                { layer("Click", click(noiseClick(2, 4000, 14000, 0.2, 0.8), r96), 0.6, -6),
                  layer("Body", ended(tone(b, r48)), 0.9), layer("Metal", m.take(Mic::inside, r96), 0.5, -7) },
                { dist(3, 12, 0.5), eq({ { 3, 32, 0.7, 0, 0 } }), finalStage({ 0, 0, 10, 0, 0 }) }));
    }
    {
        Tone b = thud(53, 12, 0.028);
        b.drive = 1.4;
        // The offset is taken out right after the "dist" and before the "ott", so that the
        // compressor reacts to the sound and not to the offset.
        out.push_back(kit("Techno / Industrial / Pressure", 53,
                          { layer("Click", click(noiseClick(3, 3000, 11000, 0.25, 0.6), r96), 0.5, -8),
                            layer("Body", ended(tone(b, r48)), 0.9),
                            layer("Sub", ended(tone(eightOhEight(53, 1, 0.05, 0.45), r44)), 0.8, -8) },
                          { dist(9, 18, 0.5), dcCut, ott(35, true, 0.7) }));
    }
    {
        Tone b = thud(51, 12, 0.04);
        b.third = 0.7;
        Drum d = drumOf(51, 1.5, 0.06, 1.0, Beater::felt, 2.0, 402);
        Session s(d);
        // The stretch of 1.1 appears twice and must match: the body ends at 0.391 s in the samples
        // and at 0.43 s when stretched. The room layer comes from a drum at the same 51 Hz as the
        // body.
        out.push_back(kit("Techno / Warehouse / Concrete", 51,
                          { layer("Click", click(noiseClick(3, 2500, 10000, 0.25, 0.5), r96), 0.5, -9),
                            stretched(layer("Body", ended(tone(b, r48), 1.1), 0.9), 1.1f),
                            layer("Room", s.take(Mic::room, r48, &warehouse), 0.7, -12) },
                          { reverb(plateFile, 0.2, 45, 50, 0, gatedRoom), finalStage({ 60, 1, 0, 120, 0 }) }));
    }
    {
        Tone b = thud(49, 11, 0.1);
        // Its own release, over at 0.41 s, takes the place of ended(). Long is meant within the
        // hit: the decay is 0.1, the slowest of this group.
        b.releaseAt = 0.3;
        b.releaseMs = 110;
        out.push_back(kit("Techno / Warehouse / Long Tail", 49,
                          { layer("Click", click(noiseClick(3, 2500, 9000, 0.25, 0.5), r96), 0.5, -9),
                            layer("Body", tone(b, r44), 0.9) },
                          { reverb(hallFile, 0.25, 40, 50, -30, gatedRoom), finalStage({ 0, 0, 5, 130, 0 }) }));
    }
    {
        Tone b = thud(54, 14, 0.03);
        b.third = 0.7;
        // A softly struck drum at the body's frequency, used through its room microphone alone,
        // puts a real space behind the synthetic thud.
        Drum d = drumOf(54, 1.0, 0.05, 1.0, Beater::felt, 2.0, 403);
        Session s(d);
        out.push_back(
            kit("Techno / Hypnotic / Rolling Pulse", 54,
                { layer("Click", click(noiseClick(2.5, 3000, 11000, 0.25, 0.6), r96), 0.5, -8),
                  layer("Body", ended(tone(b, r48)), 0.9), layer("Room", s.take(Mic::room, r48, &plate), 0.6, -15) },
                { ott(30, true, 1, 100, 120, 3000), finalStage({ 0, 0, 6, 0, 0 }), filters(1, 0, 30, 0) }));
    }
    {
        Tone b = thud(47, 12, 0.04);
        // With a stretch of 1.3 the body has to be over at 0.331 s, so its release already starts
        // at 0.271 s.
        out.push_back(kit(
            "Techno / Hypnotic / Deep Loop", 47,
            { layer("Click", click(noiseClick(4, 2000, 8000, 0.3, 0.4), r96), 0.5, -10),
              stretched(layer("Body", ended(tone(b, r44), 1.3), 0.9), 1.3f),
              layer("Rumble", rumbleOf(b, warehouse, r48, 150, 3.0), 0.8, -4) },
            { reverb(smallFile, 0.2, 35, 50, 0, gatedRoom), eq({ { 3, 28, 0.7, 0, 0 }, { 4, 9000, 0.7, 0, 0 } }) }));
    }
}

// Hard styles: distortion, gabber, hardstyle, crunch.
Tone driven(double f0, double dropSt, double pitchTau, double decay, double drive)
{
    // The base of the hard kits: the drive is an argument because it sets their character, and a
    // hold of 20 ms keeps the body at full level before it decays.
    Tone t = oscillator(f0, dropSt, pitchTau, decay, 0.45);
    t.drive = drive;
    t.preShape = true;
    t.glideSt = 4.0;
    t.glideTime = 0.3;
    t.holdMs = 20;
    t.shape = 1.2;
    // Odd harmonics only: an even one, driven at full swing, would leave an offset that follows the envelope.
    t.third = 0.5;
    return t;
}

void hard(std::vector<KitPlan>& out)
{
    const std::string smallFile = "Rooms/Small Room.wav";
    {
        Tone b = driven(55, 18, 0.01, 0.05, 6.0);
        b.third = 0.6;
        // Mode 12 uses the soft curve, with an output gain of 3. The curve isn't symmetric and can
        // leave an offset, and two high-passes at 40 follow at the end of the chain.
        KitPlan k = kit("Hard / Distorted / Fuzz Box", 55,
                        { layer("Click", click(noiseClick(3, 3000, 12000, 0.2, 0.7), r96), 0.5, -8),
                          layer("Body", ended(tone(b, r48)), 0.9) },
                        { dist(12, 60, 0.7, 1, 3.0, softCurve), finalStage({ 0, 0, 10, 0, 0 }), filters(1, 0, 40, 0),
                          filters(1, 0, 40, 0) });
        // Its output drive ("Heat") squares it off.
        k.driveOffset = 0.8f;
        out.push_back(k);
    }
    {
        Tone b = driven(47, 12, 0.014, 0.035, 2.5);
        b.third = 0.7;
        // The sub is a separate, undriven 808 layer under the distorted body, so the low note
        // stays steady while the body breaks up. Both still go through the "dist", which is mixed
        // at 0.6.
        out.push_back(kit("Hard / Distorted / Overdriven Sub", 47,
                          { layer("Click", click(noiseClick(3, 2500, 9000, 0.25, 0.5), r96), 0.5, -9),
                            layer("Body", ended(tone(b, r44)), 0.9),
                            layer("Sub", ended(tone(eightOhEight(47, 1, 0.05, 0.45), r44)), 0.8, -10) },
                          { dist(5, 18, 0.6), filters(0, 0, 6000, 1), finalStage({ 0, 0, 8, 0, 0 }) }));
    }
    {
        // A speaker pushed past its travel: lopsided, folded, rattling.
        Tone b = driven(60, 15, 0.01, 0.035, 3.0);
        b.third = 0.7;
        // Asymmetry treats the two halves of the wave differently and so adds even harmonics and
        // an offset; the last band of the equaliser sits low, at 28.
        b.asymmetry = 0.35;
        b.fold = 0.6;
        out.push_back(kit("Hard / Distorted / Broken Speaker", 60,
                          { layer("Click", click(noiseClick(2, 2000, 8000, 0.3, 0.4), r96), 0.5, -10),
                            layer("Body", ended(tone(b, r48)), 0.9),
                            layer("Rattle", ended(noise(band(1500, 5000, 0.04, 0.1, 0.3), r48)), 0.3, -18) },
                          { dist(2, 25, 0.6), dist(0, 10, 0.3, 0),
                            eq({ { 0, 1800, 1.5, -3, 0 }, { 4, 7000, 0.7, 0, 0 }, { 3, 28, 0.7, 0, 0 } }) }));
    }
    {
        // Gabber: from far above down to the body, clipped flat.
        Tone b = driven(60, 33, 0.022, 0.1, 12.0);
        b.third = 0.6;
        b.clip = 1.0;
        // Two "dist" stages follow each other, the first with drive 30 at a mix of 0.6 and the
        // second milder. The high-pass comes last, after the clip.
        KitPlan k = kit("Hard / Gabber / Screaming Pitch", 60,
                        { layer("Click", click(noiseClick(3, 3500, 14000, 0.2, 0.8), r96), 0.5, -7),
                          layer("Body", ended(tone(b, r48)), 0.9),
                          layer("Top", ended(noise(band(2500, 7000, 0.03, 0.2, 0.2), r96)), 0.3, -14) },
                        { dist(0, 30, 0.6), dist(1, 10, 0.4), finalStage({ 0, 0, 12, 0, 0 }), filters(1, 0, 28, 0) });
        k.makeupBoost = 1.0;
        k.driveOffset = 0.2f;
        out.push_back(k);
    }
    {
        Tone b = driven(65, 22, 0.008, 0.05, 8.0);
        b.third = 0.65;
        b.fold = 1.2;
        // No final stage here: the gate is the last step, so nothing after it can lift the tail
        // that it closes.
        out.push_back(kit("Hard / Gabber / Tin Can Hit", 65,
                          { layer("Click", click(noiseClick(2, 4000, 16000, 0.15, 0.9), r96), 0.5, -6),
                            layer("Body", ended(tone(b, r48)), 0.9) },
                          { dist(3, 15, 0.5), shaper(100, tightGate) }));
    }
    {
        // Hardstyle: the tok on top, then a long, held, distorted body that is let go just before the end.
        Tone b = driven(58, 8, 0.02, 0.35, 5.0);
        b.third = 0.7;
        // Held for 120 ms, then released from 0.29 s over another 120 ms, so it is silent at 0.41
        // s. The decay of 0.35 is too slow to end the sound in time without this release.
        b.holdMs = 120;
        b.releaseAt = 0.29;
        b.releaseMs = 120;
        b.clip = 0.5;
        out.push_back(kit("Hard / Hardstyle / Tok Punch", 58,
                          { layer("Tok", tok(r96, 230, 10, 18, 2.0), 0.8, -2), layer("Body", tone(b, r48), 0.9),
                            layer("Sub", ended(tone(eightOhEight(58, 1, 0.15, 0.45), r44)), 0.8, -8) },
                          { dist(12, 45, 0.6, 1, 0.85, hardCurve), reverb(smallFile, 0.1, 50, 40, 0, gatedRoom),
                            finalStage({ 0, 0, 10, 0, 0 }), filters(1, 0, 28, 0) }));
    }
    {
        // The tail glides down an octave while it is held.
        Tone b = driven(56, 12, 0.015, 0.3, 4.0);
        b.glideSt = 13;
        // The release starts at 0.28 s and is over at 0.41 s, so the glide time of 0.4 spans
        // nearly the whole audible tail.
        b.glideTime = 0.4;
        b.holdMs = 90;
        b.releaseAt = 0.28;
        b.releaseMs = 130;
        out.push_back(
            kit("Hard / Hardstyle / Pitched Tail", 56,
                { layer("Tok", tok(r96, 260, 8, 14, 1.5), 0.7, -4), tuned(layer("Body", tone(b, r48), 0.9), 2.0f) },
                { ott(30, false, 0.6), dist(1, 12, 0.5), finalStage({ 0, 0, 9, 0, 0 }) }));
    }
    {
        Tone b = driven(52, 14, 0.012, 0.05, 2.0);
        b.third = 0.7;
        // The body is clipped while it is rendered, and the chain clips again in its final stage,
        // after the attack has been raised.
        b.clip = 2.0;
        out.push_back(kit("Hard / Crunch / Clipped Thud", 52,
                          { layer("Click", click(noiseClick(2.5, 3000, 11000, 0.25, 0.6), r96), 0.5, -8),
                            layer("Body", ended(tone(b, r44)), 0.9) },
                          { trans(55, 25, 9), dist(0, 20, 0.5), finalStage({ 0, 0, 12, 0, 0 }) }));
    }
    {
        Tone b = driven(54, 13, 0.012, 0.035, 1.5);
        b.shape = 2.0;
        b.drive = 3.0;
        b.asymmetry = 0.2;
        // A high-pass follows the "dist" directly because mode 9 leaves an offset, as in the
        // techno kits; a second one closes the chain.
        out.push_back(kit("Hard / Crunch / Sawtooth Grit", 54,
                          { layer("Click", click(noiseClick(3, 3000, 10000, 0.25, 0.6), r96), 0.5, -8),
                            layer("Body", ended(tone(b, r48)), 0.9),
                            layer("Noise", ended(noise(band(1800, 4000, 0.03, 0.1, 0.2), r48)), 0.3, -16) },
                          { dist(9, 14, 0.5), filters(1, 0, 30, 0),
                            eq({ { 3, 30, 0.7, 0, 0 }, { 0, 2400, 1.0, -2, 0 } }), filters(1, 0, 30, 0) }));
    }
}

// Lo-fi: sampled, crushed, taped and pressed kicks with their noise.
// A recording through an old sampler: low-passed, then crushed, and ended by the end of the hit.
Signal sampled(Signal s, int bits, int hold, double lowPassHz)
{
    // The low-pass runs before the crusher, so it tames the source but leaves the steps and the
    // grit of the crusher untouched. A value of 0 skips it, as the two bitcrushed kits do.
    if (lowPassHz > 0.0)
        lowPass(s, lowPassHz);
    crush(s, bits, hold);
    return ended(s);
}

// Fills in what a plain oscillator lacks and then samples it. The tone is a copy, so the caller's
// values stay as they were.
Signal dusty(Tone t, double rate, int bits, int hold, double lowPassHz)
{
    // Zero counts as not set, so a kit that wants no glide at all can't ask for it through this
    // function.
    if (t.glideSt == 0.0)
    {
        t.glideSt = 3.5;
        t.glideTime = 0.25;
    }
    // The sampler's input stage was driven a little: its harmonics stay on the body.
    t.drive += 0.4;
    // The default harmonics come in only when both are zero. "Old Record" sets 0.45 and 0.35 and
    // keeps them, whereas a kit that sets just one keeps the other at zero.
    if (t.second == 0.0 && t.third == 0.0)
    {
        t.second = 0.6;
        t.third = 0.5;
    }
    t.preShape = true;
    return sampled(tone(t, rate), bits, hold, lowPassHz);
}

Noise vinyl(double crackle, double hiss, std::uint64_t seed)
{
    // A decay of 10 is very long beside the 0.43 s rendered, so the noise stays level like a
    // record's surface, and ended() fades it with the hit.
    Noise n = band(500, 7000, 10.0, 0.5, 0.43);
    n.crackle = crackle;
    n.hiss = hiss;
    n.seed = seed;
    return n;
}

void lofi(std::vector<KitPlan>& out, const Rooms& rooms)
{
    const Room& chamber = rooms("Rooms/Chamber Mono.wav");
    {
        // A drum recording sampled at ten bits: the head's overtones and the beater stay in it.
        Drum d = drumOf(54, 4.0, 0.035, 0.3, Beater::felt, 2.2, 605);
        d.resoDecay = 0.03;
        d.overtones = 2.0;
        Session s(d);
        // Both microphones are taken at the same rate, so they come from one strike and can be
        // mixed sample by sample. They need names because mix() is given their addresses.
        const Signal inside = s.take(Mic::inside, r44), outside = s.take(Mic::outside, r44);
        out.push_back(kit("Lo-Fi / Dusty / Sampled Kick", 54,
                          { layer("Body", sampled(mix({ { &outside, 1.0 }, { &inside, 0.5 } }), 10, 2, 5000), 0.9),
                            layer("Dust", ended(noise(vinyl(25, 0.15, 601), r44)), 0.4, -22) },
                          { filters(0, 0, 4500, 3), dist(10, 12.5, 0.4) }));
    }
    {
        Tone b = oscillator(50, 10, 0.018, 0.036);
        b.drive = 0.8;
        // The body is driven a little more than it looks: 0.8 here plus the 0.4 that dusty() adds
        // gives 1.2. Its layer is darkened as well, after the low-pass at 3500 in the samples.
        out.push_back(kit("Lo-Fi / Dusty / Crate Thump", 50,
                          { layer("Click", click(noiseClick(3, 800, 3500, 0.4, 0.4), r44), 0.4, -12),
                            darker(layer("Body", dusty(b, r44, 12, 1, 3500), 0.9), 0.6f) },
                          { shaper(10), plainReverb(0.25) }));
    }
    {
        // Tape: saturated, rounded off on top, wobbling a little.
        Tone b = oscillator(56, 9, 0.018, 0.034);
        b.drive = 1.0;
        // The pitch wobble is slow next to a hit of half a second: at 3 Hz a little over one full
        // swing fits in, so it is heard as a bend more than as vibrato.
        b.wowDepth = 0.25;
        b.wowHz = 3.0;
        out.push_back(kit("Lo-Fi / Tape / Warm Saturation", 56,
                          { layer("Click", click(noiseClick(2, 1200, 5000, 0.3, 0.4), r48), 0.4, -12),
                            tuned(layer("Body", dusty(b, r48, 0, 1, 7000), 0.9), 0.5f) },
                          { dist(1, 8, 0.5), eq({ { 2, 6000, 0.7, -4, 0 }, { 4, 11000, 0.7, 0, 0 } }),
                            finalStage({ 85, 1.5, 0, 0, 0 }) }));
    }
    {
        Tone b = oscillator(53, 10, 0.016, 0.034);
        b.drive = 0.7;
        b.wowDepth = 0.4;
        b.wowHz = 1.2;
        // Steady hiss with the same long decay as vinyl(), but without its crackle and in a higher
        // band. It lies 30 dB down and is ended along with the body.
        Noise hiss = band(3000, 12000, 10.0, 0.8, 0.43);
        out.push_back(
            kit("Lo-Fi / Tape / Cassette Deck", 53,
                { layer("Click", click(noiseClick(2, 1500, 6000, 0.3, 0.4), r48), 0.4, -12),
                  layer("Body", dusty(b, r44, 0, 1, 6000), 0.9), layer("Hiss", ended(noise(hiss, r48)), 0.3, -30) },
                { filters(1, 4, 140, 0, 0.25), eq({ { 0, 100, 1.0, 1.5, 0 }, { 2, 7000, 0.7, -5, 0 } }) }));
    }
    {
        Tone b = oscillator(60, 14, 0.012, 0.038);
        b.drive = 0.4;
        // A low-pass of 0 leaves the source at full width, so the crusher works on all its highs:
        // 8 bits with a hold of 4.
        out.push_back(kit("Lo-Fi / Bitcrushed / Eight Bit", 60,
                          { layer("Click", click(noiseClick(2, 2000, 8000, 0.3, 0.5), r44), 0.5, -9),
                            layer("Body", dusty(b, r44, 8, 4, 0), 0.9) },
                          { dist(10, 50, 0.3), finalStage({ 0, 0, 5, 0, 0 }) }));
    }
    {
        Tone b = oscillator(57, 12, 0.014, 0.05);
        // No click layer: the crushed body and a short band of noise make the attack. With a hold
        // of 6, its samples are the coarsest in time of the group.
        out.push_back(kit("Lo-Fi / Bitcrushed / Low Rate", 57,
                          { layer("Body", dusty(b, r44, 12, 6, 0), 0.9),
                            layer("Crush Top", ended(noise(band(2500, 6000, 0.02, 0.2, 0.1), r44)), 0.3, -14) },
                          { eq({ { 4, 5000, 0.7, 0, 0 } }), trans(30, 10, 8) }));
    }
    {
        // A kick sampled off a record: crackle and hiss all through, the room of the original recording.
        Drum d = drumOf(52, 3.5, 0.032, 0.3, Beater::felt, 2.2, 602);
        d.resoDecay = 0.034;
        d.overtones = 2.0;
        Session s(d);
        const Signal inside = s.take(Mic::inside, r48), outside = s.take(Mic::outside, r48);
        // The body is crushed but the room layer isn't: it comes straight from the session at the
        // same rate. Each crackle in this group has its own seed, so the noise differs from kit to
        // kit.
        out.push_back(kit("Lo-Fi / Vinyl / Dusty Groove", 52,
                          { layer("Click", click(noiseClick(2, 1200, 4000, 0.3, 0.4), r48), 0.4, -12),
                            layer("Body", sampled(mix({ { &outside, 1.0 }, { &inside, 0.5 } }), 12, 2, 5000), 0.9),
                            layer("Crackle", ended(noise(vinyl(60, 0.5, 603), r48)), 0.5, -14),
                            layer("Room", s.take(Mic::room, r48, &chamber), 0.6, -10) },
                          { filters(3, 0, 3500, 2), reverb("Rooms/Chamber Mono.wav", 0.12, 35, 0, 0, gatedRoom) }));
    }
    {
        Tone b = oscillator(55, 8, 0.02, 0.042);
        b.drive = 0.5;
        b.second = 0.45;
        b.third = 0.35;
        b.wowDepth = 0.15;
        b.wowHz = 0.55;
        // At 0.55 Hz the wobble covers about a quarter of a turn within the hit, a single slow
        // drift of pitch like an off-centre record.
        out.push_back(kit("Lo-Fi / Vinyl / Old Record", 55,
                          { layer("Body", dusty(b, r44, 11, 3, 4000), 0.9),
                            layer("Crackle", ended(noise(vinyl(35, 0.25, 604), r44)), 0.5, -15) },
                          { filters(1, 0, 60, 1), finalStage({ 0, 0, 0, 300, 0 }) }));
    }
    {
        Tone b = oscillator(46, 9, 0.02, 0.03);
        b.drive = 0.6;
        // The body is darkened twice, by the low-pass at 1800 in its samples and by the layer
        // setting of 0.5. The sub layer isn't sampled or darkened and carries the low end.
        out.push_back(kit("Lo-Fi / Dusty / Muffled Boom", 46,
                          { layer("Click", click(noiseClick(3, 600, 2500, 0.5, 0.4), r44), 0.4, -14),
                            darker(layer("Body", dusty(b, r44, 12, 2, 1800), 0.9), 0.5f),
                            layer("Sub", ended(tone(eightOhEight(46, 1, 0.06, 0.45), r44)), 0.8, -11) },
                          { shaper(15), filters(1, 4, 90, 0, 0.15), eq({ { 1, 60, 0.7, 2, 0 } }) }));
    }
}
}

// Makes the six impulse responses, with rates, channel counts and bit depths that differ on
// purpose of variety in the bank. The paths are the keys that both Rooms and the reverb stages
// use, so renaming one means changing every place that names it. Each room has its own seed.
std::vector<RoomFile> rooms()
{
    // path, bits, then rate, seconds, channels, decay (s), brightness, seed
    return {
        { "Rooms/Small Room.wav", 24, room(48000.0, 0.45, 2, 0.055, 0.6, 0x1000) },
        { "Rooms/Wood Booth.wav", 16, room(44100.0, 0.3, 1, 0.04, 0.45, 0x1001) },
        { "Rooms/Chamber Mono.wav", 24, room(48000.0, 0.6, 1, 0.075, 0.35, 0x1002) },
        { "Rooms/Plate.wav", 32, room(44100.0, 0.8, 2, 0.1, 0.85, 0x1003) },
        { "Rooms/Warehouse.wav", 24, room(96000.0, 1.2, 2, 0.16, 0.25, 0x1004) },
        { "Rooms/Hall Long.wav", 32, room(48000.0, 1.6, 2, 0.22, 0.4, 0x1005) },
    };
}

// Needs a list with all six rooms, normally the result of rooms(); the lookups throw when one is
// missing. Groups are appended in this order and each adds nine kits, so the list holds 54.
std::vector<KitPlan> kits(const std::vector<RoomFile>& roomFiles)
{
    const Rooms rooms { roomFiles };
    std::vector<KitPlan> all;
    acoustic(all, rooms);
    eightOhEight(all);
    electronic(all);
    techno(all, rooms);
    hard(all);
    lofi(all, rooms);

    // Level trims that bring each kit's loudness (its loudest 50 ms, K-weighted, through the engine) near
    // the bank's median, measured with the bank report.
    const std::map<std::string, float> levels {
        { "Acoustic / Studio / Maple 22 Felt", -0.8f },
        { "Acoustic / Studio / Birch Open", 1.5f },
        { "Techno / Rumble / Dark Cellar", -1.8f },
        { "Lo-Fi / Dusty / Muffled Boom", 1.0f },
        { "Electronic / Minimal / Soft Pulse", 1.2f },
        { "Acoustic / Vintage / Calf Skin", 3.3f },
        { "Acoustic / Vintage / Ported Reso", 1.2f },
        { "Acoustic / Rock / Deep Shell", 8.9f },
        { "Acoustic / Rock / Stadium Room", 2.0f },
        { "Acoustic / Room / Wooden Beater", 6.5f },
        { "808 / Full Tail / Endless Sub", 5.8f },
        { "808 / Full Tail / Glide Down", 2.8f },
        { "808 / Full Tail / Trap Slide", 2.3f },
        { "808 / Trap / Hard Sub", 5.2f },
        { "808 / Sub / Pure Sine", 3.0f },
        { "808 / Sub / Warm Round", -0.4f },
        { "Electronic / Punchy / Tight Knock", -1.4f },
        { "Electronic / Punchy / Club Thump", 0.5f },
        { "Electronic / House / Deep Classic", -3.0f },
        { "Electronic / House / Garage Bump", -5.1f },
        { "Electronic / Hardware / Analog Circuit", 8.7f },
        { "Electronic / Minimal / High Tick", 2.3f },
        { "Techno / Rumble / Low Fog", 7.9f },
        { "Techno / Rumble / Sub Rolling", 1.1f },
        { "Techno / Industrial / Pressure", 6.9f },
        { "Techno / Warehouse / Concrete", -1.7f },
        { "Techno / Warehouse / Long Tail", -3.3f },
        { "Techno / Hypnotic / Deep Loop", -1.8f },
        { "Hard / Distorted / Fuzz Box", 10.5f },
        { "Hard / Gabber / Screaming Pitch", 5.1f },
        { "Hard / Gabber / Tin Can Hit", -2.8f },
        { "Hard / Hardstyle / Tok Punch", -9.5f },
        { "Hard / Hardstyle / Pitched Tail", 6.1f },
        { "Hard / Crunch / Clipped Thud", -3.8f },
        { "Hard / Crunch / Sawtooth Grit", 1.8f },
        { "Lo-Fi / Dusty / Sampled Kick", 1.0f },
        { "Lo-Fi / Dusty / Crate Thump", 0.0f },
        { "Lo-Fi / Tape / Warm Saturation", -0.7f },
        { "Lo-Fi / Tape / Cassette Deck", -1.8f },
        { "Lo-Fi / Bitcrushed / Eight Bit", -1.2f },
        { "Lo-Fi / Bitcrushed / Low Rate", -3.8f },
        { "Lo-Fi / Vinyl / Dusty Groove", 1.2f },
        { "Lo-Fi / Vinyl / Old Record", -1.4f },
    };
    // Names must match exactly: a renamed kit silently loses its trim, and a kit without an entry
    // keeps its gains. The trim is stored in the plan and also added to each layer, muted ones
    // included. "Calf Skin" has 3.3, so its outside layer moves from -3 to 0.3 dB.
    for (KitPlan& k : all)
        if (levels.count(k.name) != 0)
        {
            k.levelDb = levels.at(k.name);
            for (LayerPlan& l : k.layers)
                l.gainDb += k.levelDb;
        }

    // A few kits leave out the reference level, as older entries do.
    all[3].writeLevel = false;
    all[25].writeLevel = false;
    return all;
}
}
