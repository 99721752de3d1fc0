#pragma once
#include <cstdint>
#include <vector>

// Synthesis of the layers a kick is built from. Every layer is rendered at its own rate into interleaved
// stereo frames, starts at its loudest moment within a few milliseconds, decays to silence and ends on a
// zero frame.
namespace KickSynth
{
enum class Kind
{
    click, // beater or transient: a high blip with a burst of bright noise
    body,  // the pitched sine with its fast pitch drop from the start frequency to the fundamental
    sub,   // the low sine under the body: slower attack, little pitch movement, long decay
    top,   // band-limited noise on top
    knock, // the shell of an acoustic drum: inharmonic damped modes with a felt beater
    room   // the kick in a room: the direct hit with an early reflection pattern and a dark diffuse tail
};

struct Voice
{
    Kind kind = Kind::body;
    double rate = 48000.0;
    double seconds = 0.5;
    double peak = 0.8;         // peak level after rendering
    double f0 = 55.0;          // fundamental (body, sub) or main frequency (click blip, knock, top band)
    double fStart = 220.0;     // start of the pitch drop (body, sub)
    double pitchTau = 0.035;   // time constant of the pitch drop in seconds
    double glide = 0.0;        // slow downward glide as a fraction of f0 over the whole layer (808)
    double decay = 0.25;       // amplitude time constant in seconds
    double decay2 = 0.0;       // a second, slower amplitude stage (0: none)
    double mix2 = 0.0;         // share of the second stage
    double attack = 0.0005;    // raised-cosine attack in seconds
    double phase0 = 0.25;      // start phase in cycles (0.25 starts on a cosine peak)
    double drive = 0.0;        // tanh saturation amount (0: clean)
    double fold = 0.0;         // wavefolding amount (0: none)
    double asymmetry = 0.0;    // even-harmonic bias of the saturation
    double brightness = 0.5;   // noise and click colour 0..1
    double width = 0.0;        // stereo decorrelation of noise parts 0..1
    int bits = 0;              // lo-fi quantisation (0: none)
    int hold = 1;              // lo-fi sample-and-hold factor (1: none)
    std::uint64_t seed = 1;
};

// Renders one layer into interleaved stereo frames.
std::vector<float> render(const Voice& v);

// A synthesised impulse response: a direct tap, early reflections and a diffuse tail whose brightness
// falls over time. channels 1 or 2; frames at the rate.
std::vector<std::vector<float>> impulseResponse(double rate, double seconds, int channels, double decay,
                                                double brightness, std::uint64_t seed);
}
