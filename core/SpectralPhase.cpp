/*
 * Fills the hop lists of a spectral model from a record's body, checking each tone list against
 * the bytes left before reading it. A refusal midway leaves the hops read so far in spectrum, so
 * its contents mean nothing after false.
 */
#include "core/SpectralPhase.h"

#include "core/PhaseModelRecord.h"

#include <cmath>

namespace
{
// Comparing with <= makes a NaN fail along with an oversized value.
bool toneValueFits(float v) { return std::abs(v) <= PhaseModelRecord::maxToneValue; }
}

bool SpectralPhase::loadSpectrum(juce::MemoryInputStream& stream, int count, int end)
{
    // The hop count is compared in 64 bits and never negated in 32: INT_MIN must fail, not wrap.
    if (count >= 0 || end < 0 || -static_cast<int64_t>(count) != PhaseModelRecord::hopsFor(end))
        return false;

    const auto hops = static_cast<size_t>(-static_cast<int64_t>(count));
    spectrum.assign(hops, {});

    for (auto& tones : spectrum)
    {
        if (stream.getNumBytesRemaining() < 1)
            return false;

        const int toneCount = static_cast<uint8_t>(stream.readByte());
        // A tone takes 9 bytes below: one for the bin and four for each float.
        if (toneCount > PhaseModelRecord::maxTones
            || stream.getNumBytesRemaining() < static_cast<int64_t>(PhaseModelRecord::toneBytes) * toneCount)
            return false;

        tones.reserve(static_cast<size_t>(toneCount));
        // Starting at -1 admits bin 0 first; a repeated bin then fails the strict rise.
        int previousBin = -1;
        for (int i = 0; i < toneCount; ++i)
        {
            Tone tone;
            tone.bin = static_cast<uint8_t>(stream.readByte());
            tone.left = stream.readFloat();
            tone.right = stream.readFloat();
            if (tone.bin >= PhaseModelRecord::bins || tone.bin <= previousBin || !toneValueFits(tone.left)
                || !toneValueFits(tone.right))
                return false;
            previousBin = tone.bin;
            tones.push_back(tone);
        }
    }
    return true;
}
