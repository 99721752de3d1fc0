#pragma once

// One biquad section of a stage: type (0 peaking, 1 low shelf, 2 high shelf, 3 high-pass, 4 and any other
// low-pass), channel (for "mseq": 0 mid, 1 side, any other inactive), frequency in Hz, Q and gain in dB,
// then nine doubles: the coefficients b0, b1, b2, a1, a2 (over a0) designed for a sample rate and the
// two registers of each channel. A new band passes its input unchanged.
struct Band
{
    // The response of a section; a stored type outside this list designs a low-pass.
    enum Type : int
    {
        peaking = 0,
        lowShelf = 1,
        highShelf = 2,
        highPass = 3,
        lowPass = 4
    };

    Type type = peaking;
    int channel = 0;
    float freq = 0.0f;
    float q = 0.0f;
    float gain = 0.0f;
    double c[9] { 1.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0 };

    Band() = default;
    Band(Type type_, int channel_, float freq_, float q_, float gain_)
        : type(type_), channel(channel_), freq(freq_), q(q_), gain(gain_)
    {
    }

    // Designs the coefficients for the sample rate from type, freq, q and gain (the frequency is taken as
    // 10 Hz below 10 Hz and at most 0.475 x the rate, Q as at least 0.1); the registers are left as they are.
    void init(double sampleRate);
};
