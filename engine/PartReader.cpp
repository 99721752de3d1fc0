/*
 * Plays a stereo part at a given pitch and length by reading it at the pitch's speed and jumping
 * at intervals to a similar place in the waveform. setUp must come before the first read of a hit;
 * each read then emits one output sample and calls splice when a period is over. Two read
 * positions advance together, so the old segment can fade out under the new one. elapsed counts
 * output time, the positions count source frames, and stretch converts between them.
 */
#include "engine/PartReader.h"

#include "engine/EngineMath.h"

#include <algorithm>
#include <cmath>
#include <limits>

using namespace EngineMath;

void PartReader::setUp(const float* interleaved, int32_t frameCount, int part, double fs, double pitchRatio,
                       double stretchFactor)
{
    static constexpr double periods[3] { 225.0, 850.0, 1440.0 };
    static constexpr double fades[3] { 104.0, 360.0, 680.0 };
    static constexpr double radii[3] { 76.0, 450.0, 720.0 };

    data = interleaved;
    frames = frameCount;
    isAttack = part == 0;
    step = 48000.0 / fs;
    ratio = pitchRatio;
    stretch = stretchFactor;
    increment = step * ratio;
    previous = position = elapsed = 0.0;
    plain = std::fabs(ratio * stretch - 1.0) < 1e-6;
    // Above a ratio of about 1.43 the period shrinks as the pitch rises, so the frames read per
    // period stop growing: a body at ratio 2 has d = 1.4 and period 607, and reads 1214 frames, as
    // it does at ratio 4.
    const double d = std::max(0.7 * ratio, 1.0);
    period = periods[part] / d;
    fade = fades[part] / d;
    nextSplice = period;
    radius = radii[part];
    out[0] = out[1] = 0.0f;
}

float PartReader::sample(double p, int channel) const
{
    if (p < 0.0 || p >= frames)
        return 0.0f;
    const int i = (int) p;
    const float a = data[2 * (size_t) i + (size_t) channel];
    // The frame after the last counts as zero, which avoids a read past the data.
    if (i == frames - 1)
        return a * (float) (frames - p);
    const float b = data[2 * (size_t) i + 2 + (size_t) channel];
    return a + (float) (p - i) * (b - a);
}

void PartReader::read()
{
    const double length = frames * stretch;
    if (data == nullptr || elapsed >= length)
    {
        out[0] = out[1] = 0.0f;
        return;
    }

    float w = 1.0f;
    float e = (float) clamp((length - elapsed - 1.0) / 96.0, 0.0, 1.0);
    if (!plain)
    {
        if (elapsed >= nextSplice)
        {
            splice();
            nextSplice += period;
        }
        if (elapsed >= period)
            w = (float) smoothstep(clamp((elapsed - (nextSplice - period)) / fade, 0.0, 1.0));
    }
    else if (isAttack)
        e = 1.0f;

    for (int c = 0; c < 2; ++c)
        out[c] = w < 1.0f ? e * (w * sample(position, c) + (1.0f - w) * sample(previous, c)) : e * sample(position, c);

    previous += increment;
    position += increment;
    elapsed += step;
}

// Equal windows score 1 and inverted ones -1; a copy at half level gets 2 x 0.5 / 1.25 = 0.8. The
// 1e-16 makes two silent windows score 0.
double PartReader::similarity(int m, int i, int window) const
{
    const auto s = [this](int j) { return (double) data[2 * (size_t) j] + (double) data[2 * (size_t) j + 1]; };
    double cross = 0.0, energy = 0.0;
    for (int k = 0; k < 32; ++k)
    {
        const int o = k * window / 32;
        const double a = s(m + o), b = s(i + o);
        cross += a * b;
        energy += a * a + b * b;
    }
    return 2.0 * cross / (1e-16 + energy);
}

void PartReader::splice()
{
    previous = position;
    const int h = std::max((int) (fade * ratio), 8);
    const double q = elapsed / stretch;
    if (frames - h <= 2)
    {
        position = q;
        return;
    }

    // Offset by half a fade's drift, so that the new segment crosses the nominal position in
    // mid-fade.
    const double target = q + 0.5 * fade * (1.0 / stretch - ratio);
    const int last = frames - h - 2;
    const int u = (int) clamp(std::trunc(target), 0.0, (double) last);
    const int m = (int) previous;

    int winner = u;
    if (m >= 0 && m <= last)
    {
        const int lo = std::max((int) (u - radius), 0);
        const int hi = std::min((int) (u + radius), last);
        double best = -std::numeric_limits<double>::infinity();
        const auto consider = [&](int i)
        {
            const double d = (i - u) / radius;
            const double score = similarity(m, i, h) - 0.2 * d * d;
            if (score > best)
            {
                best = score;
                winner = i;
            }
        };
        // Every eighth start is scored first, then the neighbours of the best one.
        for (int i = lo; i <= hi; i += 8)
            consider(i);
        const int coarse = winner;
        for (int i = std::max(coarse - 7, lo); i <= std::min(coarse + 7, hi); ++i)
            consider(i);
    }
    // Keeping the fraction of the outgoing position aligns both segments below one frame.
    position = winner + (previous - m);
}
