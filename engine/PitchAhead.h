#pragma once
#include "engine/EngineMath.h"
#include "engine/Motion.h"

#include <cmath>

// The pitch ratios of a hit's coming samples, worked out ahead of them by the same arithmetic the sample
// itself uses: "Snap" with its "Fall", and the drawn envelope. The render loop takes each sample's ratios
// from here, and the grain players look ahead through them to search a grain before its switch arrives.
// The entries hold while "Snap" and "Fall" keep the values they were made with (the envelope and the rate
// are fixed for a hit); a note-on clears them. Fixed storage: nothing is allocated on the audio thread.
struct PitchAhead
{
    static constexpr int length = 2048; // entries held at most; a power of two

    struct Ratios
    {
        double snap = 1.0;
        double envelope = 1.0;
    };

    Ratios entries[length];
    int first = 0; // hit position of the oldest entry
    int count = 0; // entries from first on
    float snapSt = 0.0f;
    float fall = 0.0f;

    void clear() { count = 0; }

    // The ratios at hit position p for these "Snap" and "Fall" values.
    static Ratios at(int p, float snapSt, float fall, const Motion& motion, double fs)
    {
        Ratios r;
        r.snap = snapSt != 0.0f ? std::pow(2.0, (snapSt / 12.0) * std::exp(-1000.0 * p / (fall * fs))) : 1.0;
        if (motion.envOn)
        {
            const Motion::Envelope& env = motion.envelope;
            const double t = 1000.0 * p / fs;
            double pitch;
            if (t >= env.length)
                pitch = env.pitches[6];
            else
            {
                int k = 1;
                while (k < 6 && !(t <= env.times[k]))
                    ++k;
                double f = EngineMath::clamp((t - env.times[k - 1]) / (env.times[k] - env.times[k - 1]), 0.0, 1.0);
                if (env.smooth)
                    f = EngineMath::smoothstep(f);
                pitch = env.pitches[k - 1] + (env.pitches[k] - env.pitches[k - 1]) * f;
            }
            r.envelope = std::pow(2.0, pitch / 12.0);
        }
        return r;
    }

    // The ratios of position p: the entry made ahead when one holds it, else worked out now. The entries
    // before p are dropped and two more are made at the far end, so that they run ahead of the hit by up
    // to length - 1 samples.
    Ratios take(int p, float snapNow, float fallNow, const Motion& motion, double fs)
    {
        if (count == 0 || snapNow != snapSt || fallNow != fall || p < first || p >= first + count)
        {
            first = p;
            count = 0;
            snapSt = snapNow;
            fall = fallNow;
        }
        count -= p - first;
        first = p;
        if (count == 0)
        {
            entries[p & (length - 1)] = at(p, snapSt, fall, motion, fs);
            count = 1;
        }
        for (int k = 0; k < 2 && count < length; ++k, ++count)
            entries[(first + count) & (length - 1)] = at(first + count, snapSt, fall, motion, fs);
        return entries[p & (length - 1)];
    }

    // How many positions after p the entries reach (p must be held).
    int reach(int p) const { return first + count - 1 - p; }

    // The entry of a held position.
    const Ratios& operator[](int p) const { return entries[p & (length - 1)]; }
};
