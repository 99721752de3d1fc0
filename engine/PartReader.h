#pragma once
#include <cstdint>

// Reads one donor part (attack, body or sub of another kit's full-length sustain, interleaved stereo at
// 48 kHz) for the hit: pitched by ratio and stretched by stretch, keeping the requested speed by splicing
// to a point of waveform similarity every period and crossfading from the outgoing segment. A reader whose
// ratio x stretch is 1 reads straight through and never splices.
struct PartReader
{
    const float* data = nullptr; // null = no donor
    int32_t frames = 0;
    double step = 1.0;      // output time per output sample, in 48 kHz samples
    double increment = 1.0; // read position per output sample
    double stretch = 1.0;
    double ratio = 1.0;
    double previous = 0.0; // read position of the outgoing segment during a crossfade
    double position = 0.0;
    double elapsed = 0.0; // output time since the hit, in 48 kHz samples
    double nextSplice = 0.0;
    double period = 0.0;
    double fade = 0.0;
    double radius = 0.0; // search radius of a splice, in frames
    bool plain = true;
    bool isAttack = false;
    float out[2] {}; // left and right of the last read

    // Prepares the reader for a hit at rate fs: part 0 Attack, 1 Body, 2 Sub.
    void setUp(const float* interleaved, int32_t frameCount, int part, double fs, double pitchRatio,
               double stretchFactor);

    // Advances one output sample and sets out; silence once the part has ended.
    void read();

    // Chooses the read position after a splice: near the nominal position, at the best match of the 32-point
    // waveform under the outgoing read position.
    void splice();

private:
    float sample(double p, int channel) const;
    double similarity(int m, int i, int window) const;
};
