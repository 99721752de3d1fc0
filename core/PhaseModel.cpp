/*
 * Writes a phase model as a binary record, reads one back within fixed limits, and compares two
 * models. The sign of the record's first number picks the form: loadSpectrum reads a spectral
 * body, read itself a partial one, both after the header has passed its checks. readsBack runs
 * write, read and identical in a row, so a change to the layout must be made in write and read
 * alike.
 */
#include "core/PhaseModel.h"

#include "core/PhaseModelRecord.h"

#include <cmath>
#include <cstring>

namespace
{
using Record = PhaseModelRecord;

// Range tests written so that a value that is not a number fails every one of them.
bool within(float v, double low, double high) { return v >= low && v <= high; }
bool aboveZeroUpTo(float v, double high) { return v > 0.0 && v <= high; }

bool headerFits(const PhaseModel& m, int count)
{
    // A negative count belongs to a spectral model and is left to loadSpectrum. Counts 0 and 1 are
    // refused here, so read can later take the first and last frame without an empty check.
    if (count >= 0 && (count < Record::minFrames || count > Record::maxFrames))
        return false;
    if (m.modelStart < 0 || m.modelStart > Record::lastStart)
        return false;
    if (m.modelEnd < Record::minEnd || m.modelEnd > Record::maxEnd)
        return false;
    if (!within(m.inputGain, 0.0, 1.5) || !aboveZeroUpTo(m.outputGain, 12.0) || !aboveZeroUpTo(m.fitLevel, 16.0))
        return false;

    const float knee = m.clipKnee;
    const bool softKnee = knee >= 0.4 && knee < 0.996;
    // A negative knee is for spectral models only, and its size times the output gain may not pass
    // 0.99999: -0.5 with a gain of 1.9 gives 0.95 and fits, with 2.0 it gives 1.0 and does not. A
    // knee from 0 to below 0.4 fits neither form.
    const bool hardClip = count < 0 && knee >= -0.997 && knee < 0.0 && m.outputGain * -knee <= 0.99999;
    return softKnee || hardClip;
}

bool partialFits(const PhaseModel::Partial& p)
{
    const auto amplitude = [](float v) { return std::abs(v) <= Record::maxPartialValue; };
    return within(p.frequency, 0.0, Record::maxFrequency) && amplitude(p.cosLeft) && amplitude(p.cosRight)
           && amplitude(p.sinLeft) && amplitude(p.sinRight);
}
}

// Written out by hand, so a field added to PhaseModel must be added here too, or the pool's copies
// would lose it.
PhaseModel::PhaseModel(const PhaseModel& other) : SpectralPhase(other), partialFrames(other.partialFrames) {}

void PhaseModel::write(juce::OutputStream& stream) const
{
    const bool spectral = isSpectral();
    stream.writeInt(spectral ? -static_cast<int>(spectrum.size()) : static_cast<int>(partialFrames.size()));
    stream.writeInt(modelStart);
    stream.writeInt(modelEnd);
    stream.writeFloat(inputGain);
    stream.writeFloat(outputGain);
    stream.writeFloat(clipKnee);
    stream.writeFloat(fitLevel);

    if (spectral)
    {
        for (const auto& tones : spectrum)
        {
            // Only eight bits are kept: 300 tones would be counted as 44, and readsBack then
            // answers false for that model.
            stream.writeByte(static_cast<char>(static_cast<uint8_t>(tones.size())));
            for (const auto& t : tones)
            {
                stream.writeByte(static_cast<char>(static_cast<uint8_t>(t.bin)));
                stream.writeFloat(t.left);
                stream.writeFloat(t.right);
            }
        }
        return;
    }

    for (const auto& f : partialFrames)
    {
        stream.writeInt(f.position);
        stream.writeFloat(f.frameGain);
        for (const auto& p : f.partials)
        {
            stream.writeFloat(p.frequency);
            stream.writeFloat(p.cosLeft);
            stream.writeFloat(p.cosRight);
            stream.writeFloat(p.sinLeft);
            stream.writeFloat(p.sinRight);
        }
    }
}

bool PhaseModel::read(juce::MemoryInputStream& stream)
{
    *this = PhaseModel();
    // JUCE streams answer zero past their end, so the length is checked before reading; a cut-off
    // record would otherwise pass for zeros.
    if (stream.getNumBytesRemaining() < Record::headerBytes)
        return false;

    const int count = stream.readInt();
    modelStart = stream.readInt();
    modelEnd = stream.readInt();
    inputGain = stream.readFloat();
    outputGain = stream.readFloat();
    clipKnee = stream.readFloat();
    fitLevel = stream.readFloat();

    if (!headerFits(*this, count))
        return false;

    if (count < 0)
        return loadSpectrum(stream, count, modelEnd);

    if (stream.getNumBytesRemaining() < static_cast<int64_t>(Record::frameBytes) * count)
        return false;

    partialFrames.assign(static_cast<size_t>(count), Frame {});
    int64_t previous = -1;
    for (auto& f : partialFrames)
    {
        f.position = stream.readInt();
        f.frameGain = stream.readFloat();
        if (f.position <= previous || f.position > modelEnd || !within(f.frameGain, 0.0, Record::maxFrameGain))
            return false;
        previous = f.position;

        for (auto& p : f.partials)
        {
            p.frequency = stream.readFloat();
            p.cosLeft = stream.readFloat();
            p.cosRight = stream.readFloat();
            p.sinLeft = stream.readFloat();
            p.sinRight = stream.readFloat();
            if (!partialFits(p))
                return false;
        }
    }
    // The frames must span the whole model: with an end of 24000, positions 0, 12000, 24000 pass
    // and 0, 12000 do not.
    return partialFrames.front().position == 0 && partialFrames.back().position == modelEnd;
}

bool PhaseModel::identical(const PhaseModel& other) const
{
    if (modelStart != other.modelStart || modelEnd != other.modelEnd || inputGain != other.inputGain
        || outputGain != other.outputGain || clipKnee != other.clipKnee || fitLevel != other.fitLevel)
        return false;

    if (partialFrames.size() != other.partialFrames.size() || spectrum.size() != other.spectrum.size())
        return false;
    if (!partialFrames.empty()
        && std::memcmp(partialFrames.data(), other.partialFrames.data(), partialFrames.size() * sizeof(Frame)) != 0)
        return false;

    for (size_t h = 0; h < spectrum.size(); ++h)
    {
        const auto& a = spectrum[h];
        const auto& b = other.spectrum[h];
        if (a.size() != b.size())
            return false;
        for (size_t i = 0; i < a.size(); ++i)
            if (a[i].bin != b[i].bin || a[i].left != b[i].left || a[i].right != b[i].right)
                return false;
    }
    return true;
}

bool PhaseModel::readsBack() const
{
    juce::MemoryOutputStream out;
    write(out);
    juce::MemoryInputStream in(out.getData(), out.getDataSize(), false);
    PhaseModel back;
    // A model with both tones and partial frames loses the frames in write and fails in identical;
    // one with neither is written with count 0, which read refuses.
    return back.read(in) && in.isExhausted() && back.identical(*this);
}
