/*
 * Freezes the beat and envelope parameters into plain values when a hit starts, so later parameter
 * changes do not alter those stored values. start calls read for the envelope if it is switched
 * on.
 */
#include "engine/Motion.h"

#include "engine/EngineMath.h"

#include <algorithm>
#include <cmath>

void Motion::start(double sampleRate)
{
    if (valueOf(beat[0]) > 0.5f)
    {
        const int division = (int) valueOf(beat[4]);
        const float rhythm = valueOf(beat[5]);
        const double rhythmFactor = rhythm == 1.0f ? 2.0 / 3.0 : (rhythm == 2.0f ? 1.5 : 1.0);
        const double host = hostTempo.load();
        const double tempo = valueOf(beat[2]) > 0.5f || host == 0.0 ? (double) valueOf(beat[3]) : host;
        // Division 2 is one beat. At 120 BPM with rhythm 2 and a 10 ms gap this gives 500 * 1.5 -
        // 10 = 740 ms, or 35520 samples at 48 kHz.
        double ms = std::ldexp(1.0, division) * 0.25 * 60000.0 * rhythmFactor / tempo - (double) valueOf(beat[6]);
        ms = EngineMath::clamp(ms, 5.0, 16000.0);
        beatLength = juce::roundToInt(ms * sampleRate * 0.001);
    }
    else
        beatLength = 0;

    const int fade = juce::roundToInt((double) valueOf(beat[7]) * sampleRate * 0.001);
    const int cap = beatLength < 2 ? 1 : beatLength;
    beatFade = fade <= 0 ? 1 : std::min(cap, fade);

    envOn = valueOf(envOnParam) > 0.5f;
    envLayer = (int) valueOf(envLayerParam) - 1;
    if (envOn)
        envelope = read();
}

Motion::Envelope Motion::read() const
{
    Envelope e;
    const double length = valueOf(envLength);
    double previous = 0.0;
    e.times[0] = 0.0;
    for (int k = 1; k <= 5; ++k)
    {
        // The upper limit grows by 0.5 per point, so it cannot fall below the lower one. Five
        // times all set to 100 become 97.5, 98, 98.5, 99 and 99.5, leaving 100 to the end point.
        const double p = EngineMath::clamp((double) valueOf(envTime[k]), previous + 0.5, 97.0 + 0.5 * k);
        e.times[k] = length * p * 0.01;
        previous = p;
    }
    e.times[6] = length;
    for (int k = 0; k < 7; ++k)
        e.pitches[k] = valueOf(envPitch[k]);
    e.length = length;
    e.smooth = valueOf(envSmooth) > 0.5f;
    return e;
}
