// What each sound-shaping parameter does to a hit, one row a parameter: a layer delayed by the right
// number of samples, fades of the right length, the pitch ratio per note from key tracking and "Root",
// the layer drive and "Heat" as their tanh curves with added harmonics, mono at zero "Width", the tilt of
// "Tone", the pitch drop of "Snap" over "Fall" and the extra tail of look-ahead dynamics. Each row
// measures the effect against the formula, so that a parameter that stops reaching the sound fails it.
#include "core/Rudo.h"
#include "engine/EngineMath.h"
#include "tests/support/FixtureBank.h"
#include "tests/support/RenderRun.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>

namespace
{
constexpr double fs = 48000.0;
// These are the values written to the kit parameter, and they follow the order in which Bank adds
// its kits, counting from 1. Moving or inserting a kit there without changing this line makes rows
// play the wrong sound.
constexpr int flat = 1, sine = 2, stereo = 3, high = 4, low = 5, lookAhead = 6;
// Every kit gets this root note and Hit plays it by default, so a row that says nothing about
// pitch hears its source at its own speed.
constexpr int kitRoot = 34;

// The frames are interleaved stereo with the same value on both sides, so the vector holds two
// floats per frame: 0.3 s gives 14400 frames and 28800 floats.
std::vector<float> sineFrames(double f, float peak, double seconds)
{
    std::vector<float> s;
    const int n = (int) (seconds * fs);
    for (int i = 0; i < n; ++i)
    {
        const float v = peak * (float) std::sin(2.0 * juce::MathConstants<double>::pi * f * i / fs);
        s.push_back(v);
        s.push_back(v);
    }
    return s;
}

// Writes the kits that the rows play and keeps them in use for as long as it lives. The use is
// declared after the fixture, so it is released first.
struct Bank
{
    FixtureBank bank;
    std::unique_ptr<FixtureBank::Use> use;

    Bank()
    {
        // A kit here is a single layer, and with the default empty stage list it has no effect
        // units, so its output can be compared directly with the source values.
        auto kit = [&](const juce::String& name, std::vector<float> frames,
                       juce::var stages = juce::var(juce::Array<juce::var>()))
        {
            FixtureBank::LayerSpec layer;
            layer.frames = std::move(frames);
            FixtureBank::KitSpec k { name, { layer } };
            k.stages = stages;
            k.rootNote = kitRoot;
            bank.addKit(k);
        };
        kit("Shape / Flat", FixtureBank::constant(19200, 0.5f)); // 0.4 s at 0.5
        kit("Shape / Sine", sineFrames(200.0, 0.3f, 0.45));
        std::vector<float> noise;
        // The fixed seed gives the same noise on every run. Left and right take separate draws
        // between -0.2 and 0.2, so the channels differ, which the "Width" row needs.
        juce::Random random(5);
        for (int i = 0; i < 2 * 9600; ++i)
            noise.push_back(random.nextFloat() * 0.4f - 0.2f);
        kit("Shape / Stereo", noise);
        kit("Shape / High", sineFrames(8000.0, 0.1f, 0.3));
        kit("Shape / Low", sineFrames(60.0, 0.1f, 0.3));
        kit("Shape / Look-ahead", FixtureBank::constant(28800, 0.3f),
            FixtureBank::list(
                { FixtureBank::stage("ott", FixtureBank::settings({ { "depth", 30 }, { "linear", 1 } })) }));
        // The bank is written only after the last kit has been added.
        use = std::make_unique<FixtureBank::Use>(bank.write());
    }
};

// One hit: the kit, the parameters a row sets, a note at velocity 127, rendered in 512-sample blocks; the
// layer's source positions are tapped.
struct Hit
{
    std::unique_ptr<Rudo> r;
    juce::AudioBuffer<float> out, positions;

    // An empty function for the row's parameters is allowed and leaves the defaults, which is how
    // the plain reference hits are made. The row's settings come after the kit choice and before
    // the first block, so they hold from sample 0.
    Hit(int kit, const std::function<void(Rudo&)>& set, int note = kitRoot, int samples = 30000)
        : r(std::make_unique<Rudo>(nullptr, true, false)), positions(12, samples)
    {
        r->prepareToPlay(fs, 512);
        RenderRun::set(r->kit, (float) kit);
        if (set)
            set(*r);
        // A new AudioBuffer holds undefined values, so positions the engine doesn't write would
        // otherwise be garbage.
        positions.clear();
        r->layerPositionTap = &positions;
        // There is one note-on and no note-off, so the hit plays out to its own end.
        out = RenderRun::run(*r, samples, 512, { RenderRun::noteOn(0, note, 127) });
        // The tap points into this object, so it is taken off once the positions are recorded.
        r->layerPositionTap = nullptr;
    }

    float at(int i, int c = 0) const { return out.getSample(c, i); }
    // The comparison with zero is exact, so the kit must start on a nonzero frame: "Flat" does,
    // while a sine starts at 0 and would read late. A silent hit gives -1, which matches no
    // expected delay.
    int firstSound() const
    {
        for (int i = 0; i < out.getNumSamples(); ++i)
            if (out.getSample(0, i) != 0.0f)
                return i;
        return -1;
    }
    // Both ranges leave out their end sample and read channel 0 only.
    float peak(int from, int to) const { return out.getMagnitude(0, from, to - from); }
    float rms(int from, int to) const { return out.getRMSLevel(0, from, to - from); }

    // The frequency of channel 0 between two samples, from its rising zero crossings.
    double frequency(int from, int to) const
    {
        const float* x = out.getReadPointer(0);
        double first = -1.0, last = -1.0;
        int crossings = 0;
        for (int i = from; i + 1 < to; ++i)
            if (x[i] <= 0.0f && x[i + 1] > 0.0f)
            {
                // The crossing is placed between samples by a straight line: from -0.1 to 0.3 it
                // lies 0.25 of a sample after i. Whole-sample times would make the ratio coarser.
                const double t = i + x[i] / (double) (x[i] - x[i + 1]);
                if (first < 0.0)
                    first = t;
                last = t;
                ++crossings;
            }
        // n crossings enclose n - 1 periods. Time runs from the first crossing to the last, so
        // silence after the sound doesn't lower the result. Fewer than two crossings give 0, which
        // fails the pitch check.
        return crossings > 1 ? (crossings - 1) * fs / (last - first) : 0.0;
    }

    // The amplitude of the component at f Hz between two samples (a single-bin transform).
    double amplitude(double f, int from, int to) const
    {
        double re = 0.0, im = 0.0;
        for (int i = from; i < to; ++i)
        {
            const double w = 2.0 * juce::MathConstants<double>::pi * f * i / fs;
            re += out.getSample(0, i) * std::cos(w);
            im -= out.getSample(0, i) * std::sin(w);
        }
        // The factor 2 / length makes a sine of amplitude A read as A. This holds when the range
        // covers whole periods: 9600 samples are 40 periods of 200 Hz, and 7200 are 9 of 60 Hz.
        // Other ranges would leak the fundamental into the harmonic readings.
        return 2.0 * std::sqrt(re * re + im * im) / (to - from);
    }
};

void set(Param* p, float v) { RenderRun::set(p, v); }

struct Row
{
    const char* name;
    std::function<void()> check;
};
}

TEST(SoundParameters, EachParameterShapesTheHitAsItSays)
{
    // This must come before the first Hit and outlive them all, since they play its kits.
    Bank bank;
    using EngineMath::dbGain;
    // The two gains cancel to about 1, which is why many rows compare the output with the source
    // level directly.
    const float unity = dbGain(-9.0f) * 2.818383f; // "Output" at its default against the +9 dB stage

    const Row rows[] {
        { "L1 Shift ms delays the layer by its samples",
          []
          {
              const Hit h(flat, [](Rudo& r) { set(r.layerParams[0].shiftMs, 10.0f); });
              // 10 ms at 48 kHz is 480 samples, and the sample before must be exactly zero.
              EXPECT_EQ(h.firstSound(), 480);
              EXPECT_NEAR(h.at(480), 0.5f, 1e-5f);
          } },
        { "L1 Fine us delays the layer by its fraction of a millisecond",
          []
          {
              // 100 us is 4.8 samples: the layer's source position reaches 0.2 at sample 5.
              const Hit h(flat, [](Rudo& r) { set(r.fineUs[0], 100.0f); });
              EXPECT_EQ(h.firstSound(), 5);
              EXPECT_NEAR(h.positions.getSample(0, 5), 0.2f, 1e-4f);
              // 50 us is 2.4 samples, so the first whole sample at or after the start is 3.
              const Hit half(flat, [](Rudo& r) { set(r.fineUs[0], 50.0f); });
              EXPECT_EQ(half.firstSound(), 3);
              // The shift in milliseconds and the fine shift add up.
              const Hit both(flat,
                             [](Rudo& r)
                             {
                                 set(r.layerParams[0].shiftMs, 1.0f);
                                 set(r.fineUs[0], 100.0f);
                             });
              // 48 samples and 4.8 samples make 52.8, so sound starts at 53. Rounding each shift
              // by itself could not be told apart here, but the 100 us position check above does
              // see the fraction.
              EXPECT_EQ(both.firstSound(), 53);
          } },
        { "L1 In ms fades the layer in over its length",
          []
          {
              const Hit h(flat, [](Rudo& r) { set(r.layerParams[0].inMs, 10.0f); });
              // The fade gain at sample i is (i + 1) / 480, so sample 239 is at exactly half,
              // 0.25, and sample 0 already sounds.
              EXPECT_NEAR(h.at(239), 0.5f * 240.0f / 480.0f, 1e-5f);
              EXPECT_NEAR(h.at(400), 0.5f * 401.0f / 480.0f, 1e-5f);
              EXPECT_NEAR(h.at(600), 0.5f, 1e-5f);
          } },
        { "L1 Out ms fades the layer out before its end",
          []
          {
              const Hit h(flat, [](Rudo& r) { set(r.layerParams[0].outMs, 10.0f); });
              // The gain is the number of samples left over 480. The fade starts at 18720 and the
              // last sample, 19199, still has 1/480.
              EXPECT_NEAR(h.at(19200 - 240), 0.5f * 240.0f / 480.0f, 1e-5f);
              EXPECT_NEAR(h.at(19200 - 600), 0.5f, 1e-5f);
              EXPECT_EQ(h.peak(19200, 20000), 0.0f);
          } },
        { "L1 Gain dB scales the layer",
          []
          {
              const Hit h(flat, [](Rudo& r) { set(r.layerParams[0].gainDb, -6.0f); });
              EXPECT_NEAR(h.at(5000), 0.5f * dbGain(-6.0f), 1e-5f);
          } },
        { "L1 Tune st, and L1 Track with Root, give the pitch ratio of each note",
          []
          {
              // The expected semitones are track * (note - root) + tune, with the kit's root
              // standing in for a negative one. Note 45 with root 40 and tune -2 gives 5 - 2 = 3.
              struct Case
              {
                  float track, root, tune;
                  int note;
                  double semitones;
              };
              const Case cases[] {
                  { 0, -1, 0, 46, 0 },                           // no tracking: every note at the sample's pitch
                  { 1, -1, 0, kitRoot, 0 },                      // the kit's root note plays unchanged
                  { 1, -1, 0, 46, 12 },                          // "Root" below 0: the kit's root note
                  { 1, 40, 0, 47, 7 },                           // "Root" 40
                  { 1, 40, 0, 37, -3 },     { 0, -1, 5, 46, 5 }, // "L1 Tune st" alone
                  { 1, 40, -2, 45, 3 },
              };
              for (const Case& c : cases)
              {
                  SCOPED_TRACE(juce::String(c.track) + " track, root " + juce::String(c.root) + ", note "
                               + juce::String(c.note));
                  const Hit h(
                      sine,
                      [&](Rudo& r)
                      {
                          set(r.layerParams[0].track, c.track);
                          set(r.root, c.root);
                          set(r.layerParams[0].tuneSt, c.tune);
                      },
                      c.note);
                  // The source is 200 Hz, so 12 semitones must measure 400 Hz, a ratio of 2. The
                  // tolerance is far below the step of one semitone, about 6 percent.
                  EXPECT_NEAR(h.frequency(2400, 19200) / 200.0, std::pow(2.0, c.semitones / 12.0), 0.005);
              }
          } },
        { "L1 Drive bends the layer through tanh and adds odd harmonics",
          [unity]
          {
              const Hit plain(sine, {});
              const Hit driven(sine, [](Rudo& r) { set(r.layerParams[0].drive, 12.0f); });
              EXPECT_NEAR(plain.peak(4800, 14400), 0.3f * unity, 2e-3f);
              // 12 dB is a gain of 3.98, so the peak is tanh(1.194), about 0.832. The output gains
              // come after the curve and only multiply it.
              EXPECT_NEAR(driven.peak(4800, 14400), std::tanh(0.3f * dbGain(12.0f)) * unity, 2e-3f);
              EXPECT_LT(plain.amplitude(600.0, 4800, 14400), 1e-3);
              // 600 Hz is the third harmonic of 200 Hz. The curve is symmetric about zero, so it
              // adds odd harmonics only.
              EXPECT_GT(driven.amplitude(600.0, 4800, 14400), 0.03);
          } },
        { "Heat saturates the output through tanh",
          []
          {
              const Hit plain(low, {});
              const Hit hot(low, [](Rudo& r) { set(r.heat, 12.0f); });
              const float gain = dbGain(-9.0f);
              EXPECT_NEAR(plain.peak(4800, 12000), 0.1f, 1e-3f);
              // Here the curve sits between the +9 dB stage and "Output", so the two gains no
              // longer cancel: tanh(0.1 * 2.818 * 3.98) is about 0.808, and -9 dB brings it to
              // about 0.287.
              EXPECT_NEAR(hot.peak(4800, 12000), std::tanh(0.1f * 2.818383f * dbGain(12.0f)) * gain, 2e-3f);
              EXPECT_LT(plain.amplitude(180.0, 4800, 12000) / plain.amplitude(60.0, 4800, 12000), 1e-3);
              // The harmonic is taken relative to the fundamental because the hot hit is also
              // louder.
              EXPECT_GT(hot.amplitude(180.0, 4800, 12000) / hot.amplitude(60.0, 4800, 12000), 0.05);
          } },
        { "Width 0 plays the layers in mono, 1 as they are",
          []
          {
              const Hit mono(stereo, [](Rudo& r) { set(r.width, 0.0f); });
              const Hit wide(stereo, {});
              float difference = 0.0f;
              for (int i = 0; i < 9000; ++i)
              {
                  // The channels must match bit for bit. A failed assertion leaves only this row's
                  // function, so the later rows still run.
                  ASSERT_EQ(mono.at(i, 0), mono.at(i, 1)) << i;
                  difference = std::max(difference, std::abs(wide.at(i, 0) - wide.at(i, 1)));
              }
              EXPECT_GT(difference, 0.1f);
              // Mono is the average of the two sides, not their sum.
              EXPECT_NEAR(mono.at(5000, 0), 0.5f * (wide.at(5000, 0) + wide.at(5000, 1)), 1e-5f);
          } },
        { "Tone tilts the output around 2 kHz",
          []
          {
              const Hit highPlain(high, {}), highCut(high, [](Rudo&r) { set(r.tone, -12.0f); }),
                  highLift(high, [](Rudo&r) { set(r.tone, 12.0f); });
              const Hit lowPlain(low, {}), lowCut(low, [](Rudo&r) { set(r.tone, -12.0f); });
              const double cut = highCut.rms(4800, 12000) / highPlain.rms(4800, 12000);
              EXPECT_LT(cut, 0.45);
              // At 8 kHz the tilt is expected to be strong but short of its full -12 dB, a gain of
              // 0.251, so the ratio is held between two bounds.
              EXPECT_GT(cut, dbGain(-12.0f));
              EXPECT_GT(highLift.rms(4800, 12000) / highPlain.rms(4800, 12000), 2.0);
              // 60 Hz lies far below the pivot and may lose at most 2 percent.
              EXPECT_GT(lowCut.rms(4800, 12000) / lowPlain.rms(4800, 12000), 0.98);
          } },
        { "Snap raises the pitch at the start and Fall sets how fast it drops",
          []
          {
              for (float fall : { 20.0f, 5.0f, 60.0f })
              {
                  SCOPED_TRACE(fall);
                  const Hit h(flat,
                              [fall](Rudo& r)
                              {
                                  set(r.snap, 12.0f);
                                  set(r.fall, fall);
                              });
                  // The points run from the start to 30 ms, so they cover both the full snap and
                  // its decay.
                  for (int p : { 0, 240, 480, 1440 })
                  {
                      // The source position moves by the snap ratio at each sample.
                      const double step = h.positions.getSample(0, p + 1) - h.positions.getSample(0, p);
                      // A snap of 12 semitones is one octave, so the ratio starts at 2 and its
                      // exponent decays with "Fall" as time constant. With a fall of 20 ms, sample
                      // 480 is at 10 ms: exp(-0.5) is 0.607 and the ratio about 1.52. The
                      // tolerance also covers the rounding of positions stored as floats.
                      EXPECT_NEAR(step, std::pow(2.0, std::exp(-1000.0 * p / (fall * fs))), 2e-3) << p;
                  }
              }
          } },
        { "Look-ahead dynamics lengthen the hit by their look-ahead",
          []
          {
              const Hit h(lookAhead, {});
              EXPECT_EQ(h.r->extraTail, 1792);
              EXPECT_GT(h.peak(24000 + 1000, 24000 + 1200), 0.01f); // the delayed sound still plays
              EXPECT_EQ(h.peak(24000 + 1792, 30000), 0.0f);
              // The voice must have ended by the end of the render, so the extra tail doesn't keep
              // it running.
              EXPECT_EQ(h.r->voicePosition, -1);
              const Hit dry(lookAhead, [](Rudo& r) { set(r.kitFx, 0.0f); }); // no units: no extra tail
              EXPECT_EQ(dry.peak(24000, 30000), 0.0f);
          } },
    };

    // Nothing is rendered until this loop. The trace puts the row's name on each failure, and a
    // failing row doesn't stop the next.
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        row.check();
    }
}
