/*
 * Turns a kit sample into a blend of itself and a phase model's output. Channel 0 advances the
 * synthesis and sets out, level and blend, which channel 1 reuses, so tick must run once per
 * channel, channel 0 first.
 */
#include "engine/PhaseVoice.h"

#include "engine/EngineMath.h"

#include <algorithm>
#include <cmath>

using namespace EngineMath;

void PhaseVoice::rewind()
{
    player.reset();
    synth.reset();
    out[0] = out[1] = 0.0f;
    level = 1.0f;
}

float PhaseVoice::tick(float x, int channel, int position, float fade, float fitReleaseShare)
{
    const PhaseModel& m = *hitModel;
    const double t = position * rateRatio;
    if (t < m.modelStart)
        return x * (1.0f - attackShare);
    if (t >= m.modelEnd)
        return x;

    if (channel == 0)
    {
        if (m.isSpectral())
        {
            synth.render(m, t, rateRatio, out);
            level = 1.0f;
        }
        else
        {
            player.next(m, t, rateRatio);
            out[0] = player.left;
            out[1] = player.right;
            level = player.level;
        }
        const float tf = (float) t;
        const float p = smoothstep(clamp((tf - 1440.0f) / 1440.0f, 0.0f, 1.0f));
        const float q = smoothstep(clamp((tf - 6720.0f) / 3360.0f, 0.0f, 1.0f));
        // Attack share up to 1440 model samples, body share from 2880 to 6720, tail share from
        // 10080.
        blend = attackShare + (bodyShare - attackShare) * p + (tailShare - bodyShare) * q;
        if (t >= 24000.0)
            blend *= std::min(fitReleaseShare, 1.0f);
    }
    if (blend == 0.0f)
        return x;

    // Gain and trim are divided out here and restored at the end, so the knee acts at the model's
    // own level.
    float v = ((x * trim / gain) * m.inputGain + fade * out[channel]) * level;
    const float knee = m.clipKnee, drive = m.outputGain;
    // A negative knee clips before the drive: -0.5 with drive 2 limits to 1.
    if (knee < 0.0f)
        v = clamp(v, knee, -knee) * drive;
    else
    {
        v *= drive;
        const float a = std::fabs(v);
        if (a > knee)
        {
            // The magnitude bends from the knee towards 0.997.
            const float e = a - knee, room = 0.997f - knee;
            const float bent = knee + room * e / (room + e);
            v = v < 0.0f ? -bent : bent;
        }
    }
    return x + blend * (v * gain / trim - x);
}
