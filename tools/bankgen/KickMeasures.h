#pragma once
#include <string>
#include <vector>

// What a rendered kick measures: its decay, pitch and pitch drop, how pure its body is, where its energy
// lies (sub, click, room), its level near the end of a 500 ms hit, its DC, its width and its loudness.
// Every figure is taken from a stereo render at 48 kHz that starts at the note; levels are in dB of the
// render's own peak unless said otherwise. The bank report prints them, and the bank tests check the hard
// rules with them.
namespace KickMeasures
{
constexpr double rate = 48000.0;

struct Stereo
{
    std::vector<float> left, right;
    int frames() const { return (int) left.size(); }
};

struct Figures
{
    bool finite = true;
    double peak = 0.0;    // linear, the larger channel
    double onsetMs = 0.0; // first sample at 2 % of the peak
    double decay20Ms =
        0.0; // onset to the last 10 ms window whose peak reaches -20 dB (the render's end when it never falls)
    double decay40Ms = 0.0; // the same for -40 dB
    double pitchHz = 0.0;   // settled pitch: median period of the body where it has settled (0: none found)
    double dropSt =
        0.0; // semitones from the first three periods (median) 2 ms after the onset down to the settled pitch
    double purity = 0.0;        // share of the body's energy (40 to 500 ms) within +-20 % of the settled pitch
    double subShare = 0.0;      // share of the energy below 60 Hz
    double clickShare = 0.0;    // share of the energy above 2 kHz in the first 30 ms from the onset
    double roomDb = -200.0;     // energy above 500 Hz between 100 and 400 ms over the whole energy, dB
    double at480Db = -200.0;    // peak between 470 and 490 ms, dB of the peak
    double dcDb = -200.0;       // peak of the part below 5 Hz of the full-length render, dB of its peak
    double lowSideDb = -200.0;  // side over mid below 120 Hz, dB
    double widthDb = -200.0;    // side over mid, whole band, dB
    double loudnessDb = -200.0; // loudest 50 ms of the K-weighted render, dB of full scale
    double tailDb = -200.0;     // peak of the render's last 10 ms, dB of the peak
};

// Measures a render; `full` (may be empty) is a render of the same hit with "Full tail" on, from which
// the decay times are taken so that they are not cut at the end of the 500 ms hit.
Figures measure(const Stereo& hit, const Stereo& full);

// A full-length render cut after its last sample at -120 dB of its peak (at least a second is kept).
Stereo trimmed(Stereo s);

// dB of a linear ratio, -200 for silence.
double db(double ratio);

// A table of figures: one row per kit, then the bank's spread (minimum, quartiles, maximum) of each column.
std::string table(const std::vector<std::string>& names, const std::vector<Figures>& figures);
}
