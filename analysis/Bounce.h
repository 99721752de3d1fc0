#pragma once
#include "core/ParamValues.h"

#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_core/juce_core.h>

#include <functional>
#include <memory>

class Rudo;

// A rendered one-shot: one hit from its start to its end at the host's rate, for WAV export and drag-out.
struct Bounce
{
    static constexpr double budgetSeconds = 16.0;
    static constexpr int blockSize = 4096;

    juce::AudioBuffer<float> audio; // stereo
    double rate = 48000.0;          // Hz

    // Plays one hit on processor (prepared at rate for blocks of 4096 samples) with every parameter set from
    // params (normalised, in registration order), the note posted and tempo as the fallback tempo, until the
    // voice (and a running morph companion) has ended or 16 s have passed, and keeps the sounding one-shot:
    // beat sync gives exactly the beat length, the synthesiser's Synth and Keep Attack modes the sound as
    // it is, every other sound at least 500 ms. False, with audio untouched, when params does not hold one
    // value per parameter of the processor.
    bool render(Rudo& processor, const ParamValues& params, int note, double tempo);

    // Writes audio as a 24-bit stereo WAV at rate into folder (created when missing) under the title made a
    // legal file name, cut to 100 characters, followed by " - " and the local time as "%Y%m%d-%H%M%S"; a
    // taken name gets a number in brackets. Writes through a temporary file next to the target, so a failed
    // write leaves no partial file and any earlier file of that name as it was. The written file, or an
    // empty File on any failure (no samples, folder, stream, writer, write, flush or the final move).
    juce::File save(const juce::File& folder, const juce::String& title) const;

    // The same, writing through the stream that makeStream opens on the temporary file (for tests that
    // need a stream that fails).
    juce::File save(const juce::File& folder, const juce::String& title,
                    const std::function<std::unique_ptr<juce::OutputStream>(const juce::File&)>& makeStream) const;

    // Sets every parameter of processor from params without notifying a host. False, changing nothing, when
    // params does not hold one value per parameter.
    static bool apply(Rudo& processor, const ParamValues& params);
};
