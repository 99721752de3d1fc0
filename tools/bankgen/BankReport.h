#pragma once
#include "KickMeasures.h"

#include <juce_core/juce_core.h>

#include <string>
#include <vector>

// Renders every kit of a bank folder through the engine, as a host plays it (note 36, 48 kHz), and
// measures it: once as the 500 ms hit ("Full tail" off) and once at full length ("Full tail" on).
namespace BankReport
{
struct Kit
{
    std::string name;
    KickMeasures::Stereo hit, full;
    KickMeasures::Figures figures;
};

// Every kit of the bank in the folder, in bank order.
std::vector<Kit> render(const juce::File& bankFolder);

// Writes a stereo render as a 24-bit WAV file at 48 kHz; empty when written, otherwise what failed.
juce::String writeWav(const juce::File& file, const KickMeasures::Stereo& s);

// Draws a WAV file's waveform, level in dB and spectrogram into a PNG image.
bool picture(const juce::File& wav, const juce::File& png);
}
