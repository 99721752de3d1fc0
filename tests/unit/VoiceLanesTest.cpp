// Voice lanes: layer voices played side by side give the bits of the voices played one after another.
#include "engine/VoiceLanes.h"
#include "core/Rudo.h"
#include "tests/support/FixtureBank.h"
#include "tests/support/Identical.h"
#include "tests/support/RenderRun.h"

#include <gtest/gtest.h>

#include <memory>

namespace
{
// One kit of eight layers that end at different times: two rates, fades, a start delay, a trimmed start
// and end, an inverted phase, a low-pass and 20 ms of silence before a kick (whose grains begin at its
// onset, not at its first frame).
struct Bank
{
    FixtureBank bank;
    std::unique_ptr<FixtureBank::Use> use;

    Bank()
    {
        std::vector<FixtureBank::LayerSpec> layers(8);
        const double seconds[] { 0.5, 0.11, 0.3, 0.07, 0.42, 0.25, 0.19, 0.2 };
        for (size_t n = 0; n < layers.size(); ++n)
        {
            FixtureBank::LayerSpec& l = layers[n];
            l.rate = n % 3 == 1 ? 44100.0 : 48000.0;
            l.frames = FixtureBank::kick((double) l.rate, seconds[n], 50.0 + 35.0 * (double) n, 0.3f,
                                         0.05 + 0.03 * (double) n);
        }
        layers[1].inMs = 4.0f;
        layers[1].outMs = 30.0f;
        layers[2].shiftMs = 9.0f;
        layers[3].startFraction = 0.1f;
        layers[3].endFraction = 0.8f;
        layers[4].phase = 1.0f;
        layers[4].lowPass = 0.6f;
        layers[6].outMs = 80.0f;
        layers[7].frames.insert(layers[7].frames.begin(), 2 * 960, 0.0f);
        bank.addKit({ "Lanes / Eight", layers });
        use = std::make_unique<FixtureBank::Use>(bank.write());
    }
};
}

TEST(VoiceLanes, SideBySideGivesTheBitsOfOneVoiceAtATime)
{
    if (!VoiceLanes::available)
        GTEST_SKIP() << "this processor plays the voices one after another only";
    Bank bank;

    struct Case
    {
        const char* name;
        float tune, stretch; // every layer's "L<n> Tune st" and "L<n> Stretch"
        bool envelope;       // "Env on", with the drawn envelope's points
        bool shaped;         // "L2 Drive", "L3 Amp" nodes, "L4 Gain dB"; L5 at 1 and L6 at 3 semitones unstretched
                             // (blended with player 2, and with all sixteen players)
        int block;
        std::vector<RenderRun::Event> events;
    };
    const std::vector<Case> cases {
        { "frame for frame in blocks of 17", 0.0f, 1.0f, false, false, 17, { RenderRun::noteOn(3, 36, 127) } },
        { "pitched and stretched under the envelope, grain switches",
          -2.0f,
          1.25f,
          true,
          false,
          64,
          { RenderRun::noteOn(0, 36, 127) } },
        { "stretched with drive, a gain curve and blended voices among them, blocks of 1000",
          0.0f,
          1.5f,
          false,
          true,
          1000,
          { RenderRun::noteOn(333, 36, 100) } },
        { "pitched up, shaped, restarted inside a run",
          3.0f,
          1.25f,
          true,
          true,
          17,
          { RenderRun::noteOn(5, 36, 127), RenderRun::noteOn(2011, 40, 90), RenderRun::noteOn(2012, 36, 127) } },
        { "pitched down further than stretched: a first grain from the onset reads late, blocks of 17",
          -5.0f,
          1.1f,
          false,
          false,
          17,
          { RenderRun::noteOn(7, 36, 127) } },
        { "pitched down unstretched: every voice blended",
          -2.0f,
          1.0f,
          false,
          false,
          64,
          { RenderRun::noteOn(0, 36, 127) } },
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        auto render = [&](bool sideBySide)
        {
            auto r = std::make_unique<Rudo>(nullptr, true, false);
            r->prepareToPlay(48000.0, c.block);
            r->sideBySide = sideBySide;
            RenderRun::set(r->kit, 1.0f);
            for (int n = 0; n < 8; ++n)
            {
                RenderRun::set(r->layerParams[n].tuneSt, c.tune);
                RenderRun::set(r->layerParams[n].stretch, c.stretch);
            }
            RenderRun::set(r->motion.envOnParam, c.envelope ? 1.0f : 0.0f);
            if (c.shaped)
            {
                RenderRun::set(r->layerParams[1].drive, 9.0f);
                RenderRun::set(r->layerAmp.amp[2][1], -12.0f);
                RenderRun::set(r->layerAmp.amp[2][3], 6.0f);
                RenderRun::set(r->layerParams[3].gainDb, -6.0f);
                RenderRun::set(r->layerParams[4].tuneSt, 1.0f);
                RenderRun::set(r->layerParams[4].stretch, 1.0f);
                RenderRun::set(r->layerParams[5].tuneSt, 3.0f);
                RenderRun::set(r->layerParams[5].stretch, 1.0f);
            }
            return RenderRun::run(*r, 26000, c.block, c.events);
        };
        const auto lanes = render(true);
        const auto alone = render(false);
        EXPECT_GT(RenderRun::peak(alone), 0.01f);
        EXPECT_TRUE(identical(lanes, alone));
    }
}
