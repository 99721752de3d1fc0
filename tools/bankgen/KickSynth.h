#pragma once
#include <cstdint>
#include <vector>

// Synthesis of the layers a kick is built from, each at its own rate. Two families of models:
//
// - an acoustic bass drum: a struck circular membrane (its inharmonic modes, their damping, the tension
//   glide of the first mode while the head swings wide), the beater's contact (felt, wood or plastic),
//   the shell, the resonant front head coupled through the air in the drum, the port, and microphones at
//   the places a studio puts them (inside, at the port, outside, a sub kick, overheads and room, the last
//   two through the bank's own rooms);
// - drum machines and produced kicks: an oscillator with its pitch envelope and slow glide, amplitude
//   envelope with hold and release, wave shape, drive, folding and clipping, lo-fi steps and wow; clicks,
//   noise, hiss and crackle; the rumble of a kick through a room, low-passed and driven.
//
// `finish` turns a raw signal into a stored layer: nothing under 20 Hz, mono below about 150 Hz, its peak at a set
// level, and cut 12 ms after it has faded below -86 dB of that peak, with a short fade to a silent last frame.
namespace KickSynth
{
struct Signal
{
    double rate = 48000.0;
    std::vector<double> l, r;
    int frames() const { return (int) l.size(); }
    static Signal mono(double rate, std::vector<double> x);
};

// A stereo room response at a rate: a direct tap, early reflections and a diffuse tail that darkens as it
// decays; below about 200 Hz both channels share one response.
struct Room
{
    double rate = 48000.0;
    std::vector<std::vector<double>> channels;
};
Room room(double rate, double seconds, int channels, double decay, double brightness, std::uint64_t seed);
// The room at another rate (linear interpolation; used only for room and overhead layers).
Room atRate(const Room& r, double rate);

// ---- the acoustic drum ----

enum class Beater
{
    felt,
    wood,
    plastic
};

struct Drum
{
    double f0 = 55.0;       // batter head's first mode once settled, Hz
    double glideSt = 2.0;   // first mode above f0 at the strike, semitones (tension glide)
    double decay = 0.06;    // amplitude time constant of the first mode, s
    double damping = 1.0;   // how much faster higher modes fade (felt pillow, dampers)
    double strike = 0.3;    // strike point from the centre, fraction of the radius
    double overtones = 1.0; // level of the batter head's modes above the first (a close, off-centre mic)
    Beater beater = Beater::felt;
    double contactMs = 2.0; // beater contact time
    double shellHz = 190.0; // the shell's first mode
    double shellDecay = 0.05;
    double resoRatio = 1.07; // front head's first mode over the batter head's
    double resoDecay = 0.08;
    bool ported = false;
    double portHz = 48.0;
    std::uint64_t seed = 1;
};

enum class Mic
{
    inside,    // close to the batter head: beater, batter modes, a little front head
    port,      // at the port: both heads, the port's puff, proximity bass
    outside,   // a foot in front: the front head, darker, later
    subKick,   // a speaker used as a microphone: the lowest octave only
    beater,    // the beater's click and the top of the batter head
    shell,     // the shell's knock
    overheads, // stereo, above the kit: thin, with the early room
    room       // stereo, in the room: the drum through a room, its direct sound far away
};

// The parts of one drum hit at a rate, rendered once and shared by its microphones: the batter head, the
// front head, the shell, the beater's click and the port, each at unit peak.
struct DrumHit
{
    double rate = 48000.0;
    std::vector<double> batter, front, shell, beater, port;
};
DrumHit strike(const Drum& d, double rate, double seconds);

// One microphone's signal of a drum hit; the stereo microphones need a room at the hit's rate.
Signal mic(const DrumHit& hit, Mic m, const Room* room = nullptr);

// ---- oscillator kicks ----

struct Tone
{
    double f0 = 50.0;        // settled frequency, Hz
    double dropSt = 12.0;    // fast drop: semitones above the settled pitch at the start
    double pitchTau = 0.015; // time constant of the fast drop, s
    double glideSt = 0.0;    // slow glide: semitones above f0 that fall away linearly over glideTime
    double glideTime = 0.3;
    double attackMs = 0.3;
    double holdMs = 0.0;
    double decay = 0.12;    // amplitude time constant after the hold, s
    double releaseAt = 0.0; // s: a raised-cosine release starts here (0: none)
    double releaseMs = 80.0;
    double phase0 = 0.25;   // start phase in cycles (0.25: a cosine peak)
    double shape = 0.0;     // 0 sine, 1 triangle, 2 towards a saw
    double second = 0.0;    // phase-locked second and third harmonics (levels over the fundamental's): the
    double third = 0.0;     // shaper's harmonics that stay on the body as it fades, where drive alone thins out
    double drive = 0.0;     // tanh drive (gain - 1)
    double asymmetry = 0.0; // even harmonics
    double fold = 0.0;      // wave folding
    double clip = 0.0;      // hard clip after the drive (0: none; 1 clips at half level)
    bool preShape = false;  // shape the wave at full swing, before the envelope (a driven sample)
    double wowDepth = 0.0;  // semitones of slow pitch wobble
    double wowHz = 0.5;
    double seconds = 1.0;
};
Signal tone(const Tone& t, double rate);

// A click: a band-limited pulse and a burst of filtered noise.
struct Click
{
    double pulseMs = 0.25; // width of the pulse (0: none)
    double noiseMs = 3.0;  // decay of the noise burst (0: none)
    double noiseLow = 2500.0, noiseHigh = 12000.0;
    double noiseLevel = 0.6;
    double width = 0.0; // stereo spread of the noise
    double seconds = 0.06;
    std::uint64_t seed = 1;
};
Signal click(const Click& c, double rate);

// A tok: the short pitched attack of hard kicks, a driven sine that falls fast.
Signal tok(double rate, double f, double dropSt, double decayMs, double drive);

// Noise: band-limited, with a decay (and an optional release), stereo spread, and crackle (sparse clicks,
// 0 = none) for vinyl.
struct Noise
{
    double low = 2000.0, high = 9000.0;
    double attackMs = 0.3;
    double decay = 0.05;
    double releaseAt = 0.0, releaseMs = 80.0;
    double width = 0.3;
    double crackle = 0.0; // clicks per second
    double hiss = 1.0;    // share of steady hiss under the crackle
    double seconds = 0.4;
    std::uint64_t seed = 1;
};
Signal noise(const Noise& n, double rate);

// The rumble of techno: a dry kick through a room, low-passed, driven, swelling after the hit and faded.
Signal rumble(const Signal& dry, const Room& room, double lowPassHz, double drive, double swellMs, double fadeAt,
              double fadeMs);

// ---- processing ----

void lowPass(Signal& s, double hz, bool fourthOrder = true);
void highPass(Signal& s, double hz, bool fourthOrder = true);
void peakEq(Signal& s, double hz, double q, double gainDb);
void shelf(Signal& s, bool high, double hz, double gainDb);
// Quantises to bits and holds each sample for `hold` samples (lo-fi).
void crush(Signal& s, int bits, int hold);
void saturate(Signal& s, double drive);
// Multiplies by a raised-cosine release from `at` seconds over `ms`.
void release(Signal& s, double at, double ms);
Signal mix(const std::vector<std::pair<const Signal*, double>>& parts);

// Finishes a layer: see above. lowCutHz is the DC cut (a second-order high-pass). Returns the frames
// interleaved as floats; the signal's own buffer is left as finished.
std::vector<float> finish(Signal& s, double peak, double lowCutHz = 20.0);
// Layers finished so far that were still above -86 dB when their signal ended (the generator fails then).
int unfadedLayers();
}
