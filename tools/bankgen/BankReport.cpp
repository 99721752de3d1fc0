/*
 * Plays a bank's kits offline through one Rudo instance and turns the sound into figures, WAV
 * files and pictures. render() walks the kits, plays each one twice with play() and hands both
 * takes to KickMeasures. writeWav() stores a take, and picture() starts from a WAV file on disk,
 * so it needs no engine. The takes share the same Rudo, so a parameter set for one of them holds
 * until it is set again.
 */
#include "BankReport.h"

#include "Dsp.h"

#include "core/Rudo.h"
#include "tools/common/WavFile.h"

#include <juce_audio_formats/juce_audio_formats.h>
#include <juce_graphics/juce_graphics.h>

#include <cmath>

namespace BankReport
{
namespace
{
constexpr int note = 36;
constexpr int block = 512;

// Takes the value in the parameter's own units and maps it to the 0 to 1 range that setValue()
// works in. The call goes through the JUCE base class and does not notify the host.
void setPlain(Param* p, float value)
{
    static_cast<juce::AudioProcessorParameter*>(p)->setValue(p->convertTo0to1(value));
}

// Triggers one hit and collects total frames, block by block. The last block is cut to fit: 48000
// frames are 93 blocks of 512 and one of 384.
KickMeasures::Stereo play(Rudo& r, int total)
{
    KickMeasures::Stereo s;
    s.left.resize((size_t) total);
    s.right.resize((size_t) total);
    juce::AudioBuffer<float> buffer(2, block);
    juce::MidiBuffer midi;
    r.reset();
    // Stored after the reset and before the first block, so the trigger is already waiting when
    // processBlock() first runs.
    r.pendingTrigger.store(note);
    for (int at = 0; at < total; at += block)
    {
        const int n = std::min(block, total - at);
        buffer.setSize(2, n, false, false, true);
        midi.clear();
        r.processBlock(buffer, midi);
        std::copy(buffer.getReadPointer(0), buffer.getReadPointer(0) + n, s.left.begin() + at);
        std::copy(buffer.getReadPointer(1), buffer.getReadPointer(1) + n, s.right.begin() + at);
    }
    return s;
}

}

std::vector<Kit> render(const juce::File& bankFolder)
{
    // The folder is static state of Rudo, so it is set just around the constructor and put back to
    // an empty File for later instances.
    Rudo::useBankFolder(bankFolder);
    Rudo r(nullptr, true, false);
    Rudo::useBankFolder({});
    r.prepareToPlay(KickMeasures::rate, block);
    std::vector<Kit> out;
    for (int k = 0; k < (int) r.kits.size(); ++k)
    {
        Kit kit;
        kit.name = r.kitNames[k].toStdString();
        // The parameter counts kits from 1 while the vectors count from 0: kit index 0 is selected
        // with the value 1.
        setPlain(r.kit, (float) (k + 1));
        setPlain(r.fullTail, 0.0f);
        kit.hit = play(r, (int) KickMeasures::rate);
        setPlain(r.fullTail, 1.0f);
        kit.full = play(r, (int) (6 * KickMeasures::rate));
        setPlain(r.fullTail, 0.0f);
        kit.full = KickMeasures::trimmed(kit.full);
        kit.figures = KickMeasures::measure(kit.hit, kit.full);
        out.push_back(std::move(kit));
    }
    return out;
}

juce::String writeWav(const juce::File& file, const KickMeasures::Stereo& s)
{
    const float* channels[] { s.left.data(), s.right.data() };
    return WavFile::write(file, channels, 2, s.frames(), KickMeasures::rate, 24);
}

bool picture(const juce::File& wavFile, const juce::File& png)
{
    juce::WavAudioFormat wav;
    // The reader owns the stream, and JUCE deletes the stream itself when it can't make a reader.
    std::unique_ptr<juce::AudioFormatReader> reader(wav.createReaderFor(new juce::FileInputStream(wavFile), true));
    if (reader == nullptr || reader->lengthInSamples < 2)
        return false;
    const int n = (int) std::min<juce::int64>(reader->lengthInSamples, (juce::int64)(reader->sampleRate * 4));
    juce::AudioBuffer<float> b(2, n);
    // A mono file is read through its left channel, which JUCE copies to both sides, so the code
    // below can count on two channels.
    reader->read(&b, 0, n, 0, true, reader->numChannels > 1);
    const double rate = reader->sampleRate;

    const int width = 1200, wave = 200, level = 160, spec = 320, height = wave + level + spec;
    juce::Image image(juce::Image::RGB, width, height, true);
    juce::Graphics g(image);
    g.fillAll(juce::Colour(0xff101218));
    // Starts just above zero so that a silent file doesn't divide by zero below.
    float peak = 1e-9f;
    for (int c = 0; c < 2; ++c)
        peak = std::max(peak, b.getMagnitude(c, 0, n));

    // Waveform (left over right, mirrored), scaled to the peak.
    for (int x = 0; x < width; ++x)
    {
        // Column x covers the samples from..to, at least one of them. With 48000 samples a column
        // holds 40; with fewer than 1200, neighbouring columns share a sample.
        const int from = (int) ((double) x * n / width), to = std::max(from + 1, (int) ((double) (x + 1) * n / width));
        for (int c = 0; c < 2; ++c)
        {
            float lo = 0.0f, hi = 0.0f;
            for (int i = from; i < std::min(to, n); ++i)
            {
                lo = std::min(lo, b.getSample(c, i));
                hi = std::max(hi, b.getSample(c, i));
            }
            const float mid = wave * 0.5f;
            g.setColour(c == 0 ? juce::Colour(0xff61e7c0) : juce::Colour(0xffb39bff).withAlpha(0.6f));
            // Both channels share the centre line at y = 100, the right one drawn second and
            // translucent. The peak reaches 95 pixels, and the extra pixel keeps silence visible
            // as a line.
            g.drawVerticalLine(x, mid - hi / peak * mid * 0.95f, mid - lo / peak * mid * 0.95f + 1.0f);
        }
    }
    // Level in dB of the peak, 0 to -100 dB, with lines every 20 dB.
    g.setColour(juce::Colour(0xff323743));
    for (int d = 0; d <= 100; d += 20)
        g.drawHorizontalLine(wave + (int) (d / 100.0 * (level - 1)), 0.0f, (float) width);
    g.setColour(juce::Colour(0xffffb674));
    for (int x = 0; x < width; ++x)
    {
        const int from = (int) ((double) x * n / width), to = std::max(from + 1, (int) ((double) (x + 1) * n / width));
        float m = 0.0f;
        for (int c = 0; c < 2; ++c)
            for (int i = from; i < std::min(to, n); ++i)
                m = std::max(m, std::abs(b.getSample(c, i)));
        const double d = juce::jlimit(-100.0, 0.0, KickMeasures::db(m / peak));
        g.drawVerticalLine(x, (float) (wave + (-d / 100.0) * (level - 1)), (float) (wave + level));
    }
    // Spectrogram of the mid signal: 20 Hz to 20 kHz on a log axis, 0 to -100 dB.
    const int fftSize = 4096;
    std::vector<std::complex<double>> frame((size_t) fftSize);
    for (int x = 0; x < width; ++x)
    {
        const int centre = (int) ((double) x * n / width);
        for (int i = 0; i < fftSize; ++i)
        {
            const int at = centre - fftSize / 2 + i;
            // A Hann window, centred on the column's sample; places before the start or after the
            // end count as zero.
            const double w = 0.5 - 0.5 * std::cos(Dsp::twoPi * i / (fftSize - 1));
            const double v = at >= 0 && at < n ? 0.5 * (b.getSample(0, at) + b.getSample(1, at)) : 0.0;
            frame[(size_t) i] = v * w;
        }
        Dsp::fft(frame, false);
        for (int y = 0; y < spec; ++y)
        {
            // The top row is 20 kHz and the bottom row 20 Hz. The bin is capped at half the FFT
            // size, so a low sample rate can't index past the Nyquist bin.
            const double f = 20.0 * std::pow(1000.0, (double) (spec - 1 - y) / (spec - 1));
            const int bin = std::min(fftSize / 2, (int) std::lround(f / rate * fftSize));
            // A sine of amplitude 1 under a Hann window peaks at a quarter of the FFT size, so
            // this scales a sine at the file's peak to about 0 dB.
            const double mag = std::abs(frame[(size_t) bin]) / (fftSize / 4.0) / peak;
            const float t = (float) juce::jlimit(0.0, 1.0, (KickMeasures::db(mag) + 100.0) / 100.0);
            const juce::Colour c = juce::Colour::fromHSV(0.7f - 0.7f * t, 0.9f, std::min(1.0f, t * 1.4f), 1.0f);
            image.setPixelAt(x, wave + level + y, c);
        }
    }
    // Time marks every 100 ms and frequency marks at 50, 100, 500 Hz, 1, 5 and 10 kHz.
    g.setColour(juce::Colours::white.withAlpha(0.35f));
    for (int m = 0; m * 0.1 * rate < n; ++m)
        g.drawVerticalLine((int) (m * 0.1 * rate / n * width), 0.0f, (float) height);
    for (double f : { 50.0, 100.0, 500.0, 1000.0, 5000.0, 10000.0 })
        g.drawHorizontalLine(wave + level + (int) ((spec - 1) - std::log(f / 20.0) / std::log(1000.0) * (spec - 1)),
                             0.0f, (float) width);
    g.setColour(juce::Colours::white);
    g.setFont(14.0f);
    g.drawText(wavFile.getFileNameWithoutExtension() + "   " + juce::String(n / rate * 1000.0, 0)
                   + " ms, marks every 100 ms",
               6, 4, width - 12, 18, juce::Justification::left);
    // A JUCE output stream appends to an existing file, so the old picture has to go first.
    png.deleteFile();
    juce::FileOutputStream out(png);
    juce::PNGImageFormat format;
    return out.openedOk() && format.writeImageToStream(image, out);
}
}
