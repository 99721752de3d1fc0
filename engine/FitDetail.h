#pragma once
#include "core/Param.h"
#include "engine/EngineMath.h"

#include <cmath>
#include <cstdint>
#include <vector>

// The detail envelope written by Auto Fit, the last shaping stage of the donor path: the sample split into
// three bands at 135 Hz and 2.2 kHz, each with its own gain curve of 24 nodes over the first 500 ms, the
// detail trim with an optional soft knee at the level the output trim will give, and after 500 ms an
// optional release read from another kit's sustain, shaped by 24 gains and ended at "Fit release end ms".
struct FitDetail
{
    static constexpr int nodeCount = 24;
    static constexpr int32_t ms[nodeCount] { 0,   4,   9,   15,  25,  37,  50,  65,  80,  100, 125, 150,
                                             175, 200, 225, 250, 280, 310, 340, 370, 400, 430, 465, 500 };

    static const char* const* bandNames()
    {
        static const char* const names[] { "Low", "Mid", "High" };
        return names;
    }

    // The detail curve and release as Auto Fit keeps them: node gains in dB per band (Low, Mid, High) at
    // the times of ms, and the "Fit ..." values.
    struct Values
    {
        float nodes[3][nodeCount] {};
        float trimDb = 0.0f;
        float percent = 100.0f;
        int32_t releaseKit = 0; // a factory kit counted from 1, 0 none
        int32_t releaseEndMs = 500;
        float releaseGain[nodeCount] {};
        bool on = false;
        int8_t softKnee = 0;
    };

    // The band gains over time: per band and node the linear gain minus 1.
    struct Curve
    {
        int32_t segment = 1; // the node interval of the last sample, 1 .. 23; only moves forward
        float gains[3][nodeCount] {};
        float current[3] {}; // the band gains of the current sample, reused on channel 1

        // Turns the record's nodes into gains (-1, silence, at -100 dB or below) and rewinds the segment.
        void load(const Values& values);
    };

    // The release after 500 ms from another kit's body and sub sustain.
    struct Release
    {
        const std::vector<float>* body = nullptr; // interleaved stereo at 48 kHz; null = no release
        const std::vector<float>* sub = nullptr;
        float gains[nodeCount] {}; // linear, spread over the span
        double span = 0.0;         // release length after 500 ms, in 48 kHz samples
        double readRate = 1.0;     // source frames per output sample, at most 1

        // The output t samples (48 kHz) after 500 ms for the hit's sample x of a channel: the hit
        // crossfades into the gained source over the first 3 ms (at most a quarter of the span) and the
        // whole fades out over the last 4 ms before the span ends; 0 from the span on. solo 1 (Attack)
        // reads no source, 2 only the body, 3 only the sub.
        float value(double t, int channel, int solo, float x, float gain) const;
    };

    ParamRef percent;
    ParamRef trimDb;
    ParamRef softKnee;
    ParamRef bands[3][nodeCount];
    ParamRef releaseKit;
    ParamRef releaseEnd;
    ParamRef releasePercent;
    ParamRef releaseGain[nodeCount];

    float low[2] {};  // 135 Hz low-pass per channel
    float high[2] {}; // 2.2 kHz low-pass per channel
    float lowCoef = 0.0f, highCoef = 0.0f;
    Curve curve;
    Release release;
    float amount = 0.0f;        // "Fit detail %" / 100
    float trimGain = 1.0f;      // gain of "Fit detail trim dB"
    float matchGain = 1.0f;     // gain of "Match trim dB"
    float velocity = 1.0f;      // the hit's velocity scale
    float releaseAmount = 0.0f; // "Fit release %" / 100
    bool knee = false;          // "Fit soft knee"

    // Prepares the stage for a hit at rate fs from the parameters; cache is the parts cache (one entry per
    // kit with bodySustain and subSustain), end the donor parts' end of hit in samples, which a release
    // raises to "Fit release end ms".
    template <typename Cache>
    void start(double fs, const Cache& cache, int& end, float velocityScale, float matchTrimDb);

    // The detail curve or the release shapes the hit.
    bool inUse() const { return amount > 0.0f || release.body != nullptr; }

    // One sample of a channel (channel 0 first in every sample) at L samples (48 kHz) after the hit began;
    // solo is "Parts solo" of the hit and gain the output gain with the end fade.
    float tick(float x, int channel, double L, int solo, float gain);

    template <typename Make>
    void add(Make& make, int kitCount)
    {
        percent = make("Fit detail %", 0, 100, 0, 0.1f);
        trimDb = make("Fit detail trim dB", -18, 12, 0, 0.0f);
        softKnee = make("Fit soft knee", 0, 1, 0, 1);
        for (int b = 0; b < 3; ++b)
            for (int i = 0; i < nodeCount; ++i)
                bands[b][i] =
                    make("Fit " + juce::String(bandNames()[b]) + " " + juce::String(ms[i]) + " ms", -12, 12, 0, 0.1f);
        releaseKit = make("Fit release kit", 0, (float) kitCount, 0, 1);
        releaseEnd = make("Fit release end ms", 500, 5000, 500, 1);
        releasePercent = make("Fit release %", 0, 150, 100, 0.1f);
        for (int k = 1; k <= nodeCount; ++k)
            releaseGain[k - 1] = make("Fit release gain " + juce::String(k), -90, 24, 0, 0.1f);
    }
};

template <typename Cache>
void FitDetail::start(double fs, const Cache& cache, int& end, float velocityScale, float matchTrimDb)
{
    using EngineMath::dbGain;
    lowCoef = (float) (1.0 - std::exp(-2.0 * EngineMath::pi * 135.0 / fs));
    highCoef = (float) (1.0 - std::exp(-2.0 * EngineMath::pi * 2200.0 / fs));
    low[0] = low[1] = high[0] = high[1] = 0.0f;

    amount = valueOf(percent) / 100.0f;
    trimGain = dbGain(valueOf(trimDb));
    matchGain = dbGain(matchTrimDb);
    knee = valueOf(softKnee) > 0.5f;
    velocity = velocityScale;

    if (amount > 0.0f)
    {
        Values values;
        for (int b = 0; b < 3; ++b)
            for (int k = 0; k < nodeCount; ++k)
                values.nodes[b][k] = valueOf(bands[b][k]);
        curve.load(values);
    }

    release.body = release.sub = nullptr;
    releaseAmount = valueOf(releasePercent) / 100.0f;
    if (releaseAmount <= 0.0f)
        return;
    const int kit = (int) valueOf(releaseKit) - 1;
    if ((size_t) (unsigned) kit >= cache.size())
        return;
    const float endMs = valueOf(releaseEnd);
    const double span = ((int) endMs - 500) * 48.0;
    if (!(span > 0.0))
        return;
    const auto& entry = cache[(size_t) kit];
    const double frames = (double) (entry.bodySustain.size() / 2);
    const double readRate = std::min((frames - 12002.0) / std::max(span, 1.0), 1.0);
    if (!(readRate > 0.0))
        return;

    release.body = &entry.bodySustain;
    release.sub = &entry.subSustain;
    release.span = span;
    release.readRate = readRate;
    for (int i = 0; i < nodeCount; ++i)
    {
        const float g = valueOf(releaseGain[i]);
        release.gains[i] = g <= -89.99f ? 0.0f : std::pow(10.0f, g / 20.0f);
    }
    end = std::max(end, (int) std::ceil(endMs * fs / 1000.0));
}
