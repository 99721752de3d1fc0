/*
 * Prepares the donor parts once per hit, then blends them into the kit's sample one channel at a
 * time. start turns the parameters into gains, mixes and readers, and tick combines these with the
 * low-pass state kept per channel. Donor positions are counted in 48 kHz samples whatever the
 * engine rate. tick does not test active itself, and an early return from start leaves the
 * contour, balance gain and detail as they were.
 */
#include "engine/KitParts.h"

#include "core/KitPartsSample.h"
#include "engine/EngineMath.h"

#include <algorithm>
#include <cmath>

using namespace EngineMath;

namespace
{
// A parameter value to the nearest multiple of grid, halves away from zero.
double toGrid(float v, double grid) { return std::round((double) v / grid) * grid; }
}

void KitParts::start(double fs, float velocity, int note, int root, float matchTrimDb)
{
    end = 0;
    endSamples = (double) valueOf(donorEndMs) * 48.0;
    native = endSamples == 24000.0;
    active = false;
    soloPart = 0;
    for (int i = 0; i < partCount; ++i)
    {
        donors[i] = nullptr;
        mixes[i] = 0.0f;
        readers[i].data = nullptr;
    }
    if (cache == nullptr || valueOf(on) < 0.5f)
        return;

    splitCoef = (float) (1.0 - std::exp(-2.0 * EngineMath::pi * 110.0 / fs));
    splitState[0] = splitState[1] = 0.0f;
    soloPart = (int) valueOf(solo);
    const float balance = valueOf(balanceDb);
    balanceGain = dbGain(balance);
    contour.read(contourNodes);

    detail.start(fs, *cache, end, velocity, matchTrimDb);
    active = detail.inUse() || soloPart != 0 || contour.active || std::fabs(balance) > 1e-5f;

    for (int i = 0; i < partCount; ++i)
    {
        // Kit 0 becomes -1, which as an unsigned number lies beyond the cache size, so one
        // comparison rejects both "no donor" and a kit past the end. The mix then stays 0.
        const int kit = (int) valueOf(donorKit[i]) - 1;
        if ((size_t) (unsigned) kit < cache->size())
        {
            donors[i] = &(*cache)[(size_t) kit];
            mixes[i] = valueOf(donorMix[i]) / 100.0f;
        }
        gains[i] = dbGain(valueOf(donorGainDb[i])) * velocity;
        if (valueOf(donorInvert[i]) > 0.5f)
            gains[i] = -gains[i];
        active = active || mixes[i] > 0.0f;

        // tick skips parts by this same test and the two must agree, because a part skipped here
        // gets no reader.
        if (!(mixes[i] > 0.0f) || (soloPart != 0 && soloPart != i + 1))
            continue;
        double semitones = toGrid(valueOf(donorPitch[i]), 0.1);
        double stretch = toGrid(valueOf(donorStretch[i]), 0.001);
        if (valueOf(donorKeyTrack[i]) > 0.5f)
            semitones += note - root;
        if (std::fabs(semitones) < 1e-5)
            semitones = 0.0;
        if (std::fabs(stretch - 1.0) < 1e-5)
            stretch = 1.0;
        // One altered part moves every part to its reader, since tick has a single native flag for
        // all three.
        if (semitones != 0.0 || stretch != 1.0)
            native = false;

        const Sample& donor = *donors[i];
        const std::vector<float>& part = i == 0 ? donor.attackSustain : (i == 1 ? donor.bodySustain : donor.subSustain);
        const double ratio = semitones < -48.0 ? 0.0625 : std::pow(2.0, std::min(semitones, 48.0) / 12.0);
        PartReader& r = readers[i];
        r.setUp(part.data(), (int32_t) (part.size() / 2), i, fs, ratio, stretch);
        double length = stretch * r.frames;
        if (endSamples > 0.0 && endSamples <= length)
            length = endSamples;
        // Converts 48 kHz samples to engine samples, so 24000 becomes 22050 at 44.1 kHz; max keeps
        // the longest part.
        end = std::max(end, (int) std::ceil(length * fs / 48000.0));
    }
}

float KitParts::tick(float y, int ch, int n, double fs, float gain9, float fade)
{
    // The kit's own sample split into its parts.
    const double L = n * 48000.0 / fs;
    const double m = L / 48.0;
    float& lp = splitState[ch];
    lp += (y - lp) * splitCoef;
    const float c = (float) smoothstep(clamp((m - 14.0) / 24.0, 0.0, 1.0));
    // The three parts add up to y, so one can be exchanged without touching the others. At 26 ms c
    // is 0.5, and the attack holds half of y.
    const float kit[partCount] { (1.0f - c) * y, (y - lp) * c, lp * c };

    float out = soloPart == 0 ? y : kit[soloPart - 1];
    for (int i = 0; i < partCount; ++i)
    {
        if (!(mixes[i] > 0.0f) || (soloPart != 0 && soloPart != i + 1))
            continue;
        float d;
        if (native)
        {
            d = 0.0f;
            if (L < 24000.0)
            {
                const float* s = donors[i]->parts.getReadPointer(2 * i + ch);
                const int j = (int) L;
                // The last cached sample has no successor to interpolate towards, so it ramps to
                // zero: at L = 23999.5 it counts half.
                d = j == 23999 ? s[j] * (float) (24000.0 - L) : s[j] + (float) (L - j) * (s[j + 1] - s[j]);
            }
        }
        else
        {
            // The reader advances once per output sample, on channel 0; channel 1 takes its value
            // from the same read.
            if (ch == 0)
                readers[i].read();
            d = readers[i].out[ch];
        }
        // Swaps the mixed share of the kit's part for the donor: a mix of 0.25 leaves 0.75 of
        // kit[i].
        out += mixes[i] * (d * gains[i] * gain9 * fade - kit[i]);
    }

    // The donors hand back to the kit's own sound over 96 samples (48 kHz) before "Donor end ms", and
    // follow the beat fade.
    float g = -1.0f;
    // With endSamples at 24000, g is 1 at L = 23903, 0.5 at 23951 and 0 from 23999 on. A negative
    // g means no handover.
    if (endSamples > 0.0 && (fade < 1.0f || L > endSamples - 97.0))
        g = (float) clamp((endSamples - 1.0 - L) / 96.0, 0.0, 1.0);
    else if (endSamples == 0.0 && fade < 1.0f)
        g = 1.0f;
    if (g >= 0.0f)
    {
        const float k = soloPart == 0 ? y : (soloPart == 1 ? kit[0] : (soloPart == 2 ? y - kit[0] : 0.0f));
        out = k + g * fade * (out - k);
    }

    if (contour.active)
        out *= contour.at(m);

    return detail.tick(out * balanceGain, ch, L, soloPart, gain9 * fade);
}
