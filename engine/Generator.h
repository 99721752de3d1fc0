#pragma once
#include "core/Param.h"
#include "engine/Motion.h"

// The oscillator synthesiser: its seven settings and the two oscillators "Body " and "Sub ".
struct Generator
{
    // Seventeen pointers of one oscillator, in suffix order.
    struct Controls
    {
        ParamRef on;
        ParamRef solo;
        ParamRef track;
        ParamRef envelope;
        ParamRef shape;
        ParamRef note;
        ParamRef cents;
        ParamRef phase;
        ParamRef level;
        ParamRef attackMs;
        ParamRef lengthMs;
        ParamRef decayDb;
        ParamRef sweepSt;
        ParamRef fallMs;
        ParamRef fm;
        ParamRef ratio;
        ParamRef colour;
    };

    // Run-time state of one oscillator, rebuilt at every hit.
    struct Voice
    {
        bool on = false;
        bool followsEnvelope = false;
        int shape = 0;          // 0 "Sine", 1 "Round", 2 "Triangle", 3 "Buzz"
        int voiceLength = 1;    // samples
        int attackLength = 1;   // samples of the rise
        int releaseLength = 0;  // samples of the closing fall
        double phase = 0.0;     // cycles
        double modPhase = 0.0;  // FM modulator phase, cycles
        double increment = 0.0; // cycles per sample before sweep and pitch ratios
        double fmRatio = 2.0;
        double sweepOctaves = 0.0;
        double sweepEnv = 1.0; // falls from 1 towards 0 with "fall ms"
        double fallFactor = 0.0;
        double amplitude = 0.0; // falls by "decay dB" over the voice length
        double decayFactor = 1.0;
        float fmIndex = 0.0f;
        float colour = 0.0f;

        // One oscillator sample and the closing fall it was multiplied by.
        struct Tick
        {
            float sample = 0.0f;
            float release = 0.0f;
        };

        // Prepares the oscillator for a hit: relativeNote is the note above the synthesiser's root, a
        // fixedLength of 1 or more replaces "length ms", and anySolo leaves only soloed oscillators on.
        void start(const Controls& c, int relativeNote, float velocity, double sampleRate, int fixedLength,
                   bool anySolo);
        // The n-th sample since the synthesiser's start; advances the oscillator while it sounds.
        Tick tick(int n, double envelopeRatio, double snapRatio);
    };

    Controls body, sub;
    ParamRef synthMode; // "Synth mode"
    ParamRef keepMs;
    ParamRef blendMs;
    ParamRef click;
    ParamRef clickMs;
    ParamRef noise;
    ParamRef root;

    Voice bodyVoice, subVoice;

    // The hit's synthesiser state, prepared by start.
    int mode = 0;        // 0 Off, 1 Synth, 2 Keep Attack, 3 Layer
    int startAt = 0;     // samples after the hit at which the synthesiser begins (Keep Attack only)
    int blendLength = 1; // samples of the kit-to-synthesiser crossfade (Keep Attack)
    int clickLength = 1; // samples of the click
    int length = 0;      // samples after the hit until the synthesiser is over
    float clickLevel = 0.0f;
    float noiseMix = 0.0f; // share of noise in the click
    float noisePrevious = 0.0f;
    double sampleRate = 48000.0;
    juce::uint32 noiseState = noiseSeed;
    double clickPhase = 0.0;                      // chirp phase, cycles
    juce::AudioBuffer<float>* synthTap = nullptr; // render tap: body (channel 0) and sub (channel 1)

    static constexpr juce::uint32 noiseSeed = 0x345ab129u;

    // One synthesiser sample: the factor applied to the kit's signal and the synthesised sample.
    struct Output
    {
        float kitFactor = 1.0f;
        float sample = 0.0f;
    };

    // Prepares the synthesiser for a hit of note at velocity (0..1), after the motion has started.
    void start(double sampleRate, int note, float velocity, const Motion& motion);

    // The sample at position (samples since the hit) with the hit's envelope and snap pitch ratios.
    Output get(int position, double envelopeRatio, double snapRatio);

    static const char* const* shapeNames()
    {
        static const char* const names[] { "Sine", "Round", "Triangle", "Buzz" };
        return names;
    }

    template <typename Make>
    void add(Make& make)
    {
        synthMode = make("Synth mode", 0, 3, 0, 1);
        keepMs = make("Synth keep ms", 0, 250, 40, 0.1f);
        blendMs = make("Synth blend ms", 1, 160, 20, 0.1f);
        click = make("Synth click", 0, 100, 28, 0.1f);
        clickMs = make("Synth click ms", 1, 40, 7, 0.1f);
        noise = make("Synth noise", 0, 100, 45, 0.1f);
        root = make("Synth root", 0, 127, 36, 1);
        addOscillator(make, body, "Body ", false);
        addOscillator(make, sub, "Sub ", true);
    }

private:
    template <typename Make>
    static void addOscillator(Make& make, Controls& c, const juce::String& prefix, bool isSub)
    {
        auto pick = [isSub](float bodyDefault, float subDefault) { return isSub ? subDefault : bodyDefault; };
        c.on = make(prefix + "on", 0, 1, 1, 1);
        c.solo = make(prefix + "solo", 0, 1, 0, 1);
        c.track = make(prefix + "track", 0, 1, 0, 1);
        c.envelope = make(prefix + "envelope", 0, 1, 1, 1);
        c.shape = make(prefix + "shape", 0, 3, pick(1, 0), 1);
        c.note = make(prefix + "note", 12, 72, pick(41, 29), 1);
        c.cents = make(prefix + "cents", -100, 100, 0, 1);
        c.phase = make(prefix + "phase", -180, 180, 0, 1);
        c.level = make(prefix + "level", -60, 6, pick(-5, -9), 0.1f);
        c.attackMs = make(prefix + "attack ms", 0, 150, pick(0.5f, 7), 0.1f);
        c.lengthMs = make(prefix + "length ms", 20, 2000, pick(320, 400), 1);
        c.decayDb = make(prefix + "decay dB", 0, 60, pick(20, 10), 0.1f);
        c.sweepSt = make(prefix + "sweep st", -12, 60, pick(34, 4), 0.1f);
        c.fallMs = make(prefix + "fall ms", 1, 250, pick(12, 22), 0.1f);
        c.fm = make(prefix + "FM", 0, 100, 0, 0.1f);
        c.ratio = make(prefix + "ratio", 0.25f, 12, 2, 0.01f);
        c.colour = make(prefix + "colour", 0, 100, pick(70, 28), 0.1f);
    }
};
