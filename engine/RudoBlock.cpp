// The processor's audio-facing shell: preparation for a sample rate, block processing (tempo, posted
// triggers, the render of the voice and of the morph companion, the output trim, the output tap and
// audition playback) and reset.
#include "core/Rudo.h"

#include "engine/EngineMath.h"

#include <algorithm>
#include <cmath>

using EngineMath::dbGain;
using EngineMath::hardClip;

void Rudo::prepareToPlay(double rate, int)
{
    sampleRate = rate;
    publishedRate.exchange(rate);

    // Every impulse response of the kits (and its host-rate copy) for the rate, with room to play them; a
    // companion's room convolves on block grids apart from its owner's.
    room.prepare(kits, rate);
    room.spreadGrids(source != nullptr ? 1 : 0);

    // Every instance built without a source and without the worker flag gets its morph companion once.
    if (!isWorker)
    {
        if (companion == nullptr)
            companion = std::make_unique<Rudo>(this, false, false);
        companion->prepareToPlay(rate, 0);
    }

    reset();
}

void Rudo::releaseResources() {}

double Rudo::getTailLengthSeconds() const { return 16.0; }

bool Rudo::acceptsMidi() const { return true; }

bool Rudo::producesMidi() const { return false; }

void Rudo::reset()
{
    voicePosition = -1;
    morphDuck.counter = -1;
    playing = nullptr;
    if (companion != nullptr)
        companion->reset();
}

void Rudo::processBlock(juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi)
{
    juce::ScopedNoDenormals noDenormals;
    const int n = buffer.getNumSamples();

    if (!buffer.hasBeenCleared())
        buffer.clear();

    double tempo = motion.fallbackTempo;
    if (auto* head = getPlayHead())
        if (const auto position = head->getPosition())
            if (const auto bpm = position->getBpm())
                tempo = *bpm;
    motion.hostTempo.exchange(std::isfinite(tempo) && tempo >= 1.0 && tempo <= 1000.0 ? tempo : 0.0);

    const int trigger = pendingTrigger.exchange(-1);

    // A new audition takes over the record the editor posted and silences the hit that was sounding.
    if (playbackRequest.take(playingSlot))
    {
        playing = &referencePlayback[playingSlot];
        playPosition = 0;
        morphDuck.counter = -1;
        voicePosition = -1;
        if (companion != nullptr)
            companion->voicePosition = -1;
    }

    processRack(buffer, midi, trigger);

    const int channels = std::min(buffer.getNumChannels(), 2);
    const float trimDb = valueOf(layerAmp.matchTrim);
    if (std::fabs(trimDb) > 0.0005f || kitParts.active)
    {
        const float g = dbGain(trimDb);
        for (int c = 0; c < channels; ++c)
        {
            float* s = buffer.getWritePointer(c);
            for (int i = 0; i < n; ++i)
                s[i] = hardClip(s[i] * g);
        }
    }

    if (outputTap != nullptr)
        outputTap->makeCopyOf(buffer, true);

    if (companion != nullptr && valueOf(kickMorph.on) > 0.5f)
        companion->processRack(buffer, midi, trigger);
    else
        morphDuck.counter = -1;

    if (trigger >= 0)
        playing = nullptr;
    else if (playing != nullptr && channels == 2)
        playAudition(buffer, midi);

    midi.clear();
}

void Rudo::playAudition(juce::AudioBuffer<float>& buffer, const juce::MidiBuffer& midi)
{
    const int n = buffer.getNumSamples();

    // The audition gives way to the first note event of the block.
    int limit = n;
    for (const auto m : midi)
    {
        if (m.numBytes != 3)
            continue;
        const int kind = m.data[0] & 0xf0;
        if ((kind == 0x90 && m.data[2] != 0) || (kind == 0xb0 && (m.data[1] == 120 || m.data[1] == 123)))
        {
            limit = juce::jlimit(0, n, m.samplePosition);
            break;
        }
    }

    const ReferencePlayback& record = *playing;
    const float gain = dbGain(valueOf(output));
    const double step = sampleRate == record.rate ? 1.0 : record.rate / sampleRate;
    // Never read past the samples the record holds.
    const int frames = std::max(0, std::min(record.frames, (int) (record.samples.size() / 2)));
    const float* s = record.samples.data();

    if (limit > 0)
    {
        float* out[2] { buffer.getWritePointer(0), buffer.getWritePointer(1) };
        for (int i = 0; i < limit; ++i)
        {
            const double t = (double) (playPosition + i) * step;
            if (t < 0.0 || t >= frames)
            {
                out[0][i] = out[1][i] = 0.0f;
                continue;
            }
            const int k = (int) t;
            const float f = (float) (t - k);
            for (int c = 0; c < 2; ++c)
            {
                const float here = s[2 * k + c];
                const float next = k + 1 < frames ? s[2 * k + 2 + c] : 0.0f;
                out[c][i] = hardClip((here + (next - here) * f) * gain);
            }
        }
        playPosition += limit;
    }

    // A record without a usable rate plays out at the end of the block, like one without frames.
    const double length = record.rate > 0.0 ? (double) record.frames * sampleRate / record.rate : 0.0;
    if (limit < n || playPosition >= length)
        playing = nullptr;
}
