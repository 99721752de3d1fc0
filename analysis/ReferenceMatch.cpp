/*
 * Reads a WAV reference on a low-priority thread, measures it, and ranks every kit by how close
 * its render comes. A request stores its inputs and raises a serial number; the thread copies both
 * under the lock and compares the serial again between kits and before publishing, so a newer
 * request makes the running job stale. The file passes through two conversions: a short one that
 * feeds the analysis and a longer, finer one for the faithful copies. Kit renders depend on the
 * note and not on the reference, so they are cached across jobs until the note changes.
 */
#include "analysis/ReferenceMatch.h"

#include "analysis/ReferenceGuard.h"
#include "core/Rudo.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <algorithm>
#include <cmath>
#include <numeric>

namespace
{
constexpr double pi = 3.14159265358979323846;
constexpr double analysisRate = 48000.0;
constexpr int fadeFrames = 96;

// The largest |x| over every channel (0 for an empty buffer).
float peakOf(const juce::AudioBuffer<float>& b, int samples)
{
    float peak = 0.0f;
    for (int ch = 0; ch < b.getNumChannels(); ++ch)
    {
        const float* x = b.getReadPointer(ch);
        for (int i = 0; i < samples; ++i)
            peak = std::max(peak, std::abs(x[i]));
    }
    return peak;
}

float peakOf(const juce::AudioBuffer<float>& b) { return peakOf(b, b.getNumSamples()); }

// An audition clip of channels 0 and 1 at 48 kHz, faded out linearly over its last 96 frames.
std::unique_ptr<AttackPool::Clip> makeClip(const juce::String& name, const juce::AudioBuffer<float>& b)
{
    auto clip = std::make_unique<AttackPool::Clip>();
    const int frames = b.getNumSamples();
    clip->name = name;
    clip->frames = frames;
    clip->rate = analysisRate;
    clip->samples.resize((size_t) frames * 2);
    const float* left = b.getReadPointer(0);
    const float* right = b.getReadPointer(1);
    for (int i = 0; i < frames; ++i)
    {
        // The last frame gets 0 and the frame 96 before it gets 1. With 24000 frames, frame 23951
        // has 48 left and is scaled by 0.5.
        const float fade = std::min((float) (frames - 1 - i) / (float) fadeFrames, 1.0f);
        clip->samples[(size_t) i * 2] = left[i] * fade;
        clip->samples[(size_t) i * 2 + 1] = right[i] * fade;
    }
    return clip;
}

double sinc(double x) { return x == 0.0 ? 1.0 : std::sin(pi * x) / (pi * x); }

// The level correction of the guard conversion from `rate`: m / t, where m is the larger rate over the
// greatest common divisor of the two and t the sum of the conversion filter over all multiples of 1/m.
double guardGain(double rate)
{
    // Rounded to a whole number because the greatest common divisor needs integers. For 44100 Hz
    // the divisor is 300 and m is 160; for 96000 Hz they are 48000 and 2.
    const long long rounded = std::llround(rate);
    const long long divisor = std::gcd(rounded, (long long) 48000);
    const long long m = std::max(rounded, (long long) 48000) / divisor;
    // Starts with the centre tap, which is 1. The filter is symmetric, so the loop visits one side
    // out to the tenth zero crossing and counts each value twice.
    double t = 1.0;
    const long long last = std::max(1LL, 10 * m);
    for (long long u = 1; u <= last; ++u)
    {
        const double x = (double) u / (double) m;
        t += 2.0 * sinc(x) * ReferenceGuard::besselI0(5.0 * std::sqrt(std::max(0.0, 1.0 - x * x / 100.0)))
             / ReferenceGuard::i0OfBeta;
    }
    return (double) m / t;
}

// The 32-tap conversion of the analysis: output sample i reads taps o - 15 ... o + 16 around
// x = i·ratio (o = floor(x)) with a sinc of cutoff min(1, 1/ratio) under a raised-cosine window, the weights
// normalised to a sum of 1. The sines and cosines of neighbouring taps are stepped by rotation.
void convert32(const juce::AudioBuffer<float>& source, int frames, double ratio, juce::AudioBuffer<float>& out)
{
    const double cutoff = std::min(1.0, 1.0 / ratio);
    const float* left = source.getReadPointer(0);
    const float* right = source.getReadPointer(1);
    float* outLeft = out.getWritePointer(0);
    float* outRight = out.getWritePointer(1);
    const double sincStepCos = std::cos(cutoff * pi), sincStepSin = std::sin(cutoff * pi);
    const double windowStepCos = std::cos(pi / 16.0), windowStepSin = std::sin(pi / 16.0);

    for (int i = 0; i < out.getNumSamples(); ++i)
    {
        const double x = i * ratio;
        const long o = (long) std::floor(x);
        const long first = std::max(0L, o - 15);
        const long last = std::min(o + 16, (long) frames - 1);
        // D = x - j falls by 1 from tap to tap: sin(c·π·D) and cos(π·D/16) rotate by fixed angles.
        double distance = x - (double) first;
        // Computed afresh for each output sample, so rounding errors from the rotation build up
        // over at most 32 taps.
        double sincSin = std::sin(cutoff * pi * distance), sincCos = std::cos(cutoff * pi * distance);
        double windowCos = std::cos(pi * distance / 16.0), windowSin = std::sin(pi * distance / 16.0);
        double sumLeft = 0.0, sumRight = 0.0, sumWeight = 0.0;
        for (long j = first; j <= last; ++j)
        {
            // At distance 0 the quotient tends to the cutoff, which replaces a division by zero.
            const double s = std::abs(pi * distance) < 1e-9 ? cutoff : sincSin / (pi * distance);
            const double weight = (0.5 + 0.5 * windowCos) * s;
            sumLeft += weight * left[j];
            sumRight += weight * right[j];
            sumWeight += weight;

            // Next tap: distance - 1.
            const double nextSin = sincSin * sincStepCos - sincCos * sincStepSin;
            // Needs the old sincSin, which is why the new sine waits in nextSin until this line is
            // done. The window pair below follows the same order.
            sincCos = sincCos * sincStepCos + sincSin * sincStepSin;
            sincSin = nextSin;
            const double nextWindowCos = windowCos * windowStepCos + windowSin * windowStepSin;
            windowSin = windowSin * windowStepCos - windowCos * windowStepSin;
            windowCos = nextWindowCos;
            distance -= 1.0;
        }
        // Dividing by the weights actually used keeps the level steady at both ends of the file,
        // where some of the 32 taps fall outside it.
        outLeft[i] = sumWeight != 0.0 ? (float) (sumLeft / sumWeight) : 0.0f;
        outRight[i] = sumWeight != 0.0 ? (float) (sumRight / sumWeight) : 0.0f;
    }
}

// `full`: the faithful long copy S (guard or raw) from 12 samples before its onset to 96 samples after
// its last sample at or above -90 dB of its peak, at most 240000 samples, times gain. Left empty when S
// is no longer than 500 ms or ends within 500 ms of its onset.
void makeFull(const juce::AudioBuffer<float>& s, double gain, juce::AudioBuffer<float>& full)
{
    const int n = s.getNumSamples();
    if (n <= ReferenceMatch::length)
        return;
    const float peak = peakOf(s);
    const float* left = s.getReadPointer(0);
    const float* right = s.getReadPointer(1);
    auto level = [&](int i) { return std::max(std::abs(left[i]), std::abs(right[i])); };

    // The onset is the first frame to reach 1.8 % of the peak. In a silent buffer the threshold is
    // 0, so the search stops at frame 0.
    int onset = 0;
    while (onset < n && level(onset) < 0.018f * peak)
        ++onset;
    // At least 12, so the 12 lead-in samples copied below never start before the buffer.
    const int from = std::max(onset, 12);
    // 23988 samples plus the 12 of lead-in make 24000, which is 500 ms.
    if (n <= from + 23988)
        return;
    int end = n;
    while (end > from + 23988 && level(end - 1) < 3.1623e-5f * peak)
        --end;
    if (end <= from + 23988)
        return;

    // The cap leaves room for the 96 tail samples: 239904 + 96 = 240000. With from = 1000 and end
    // = 61000, keep is 60012 and the copy starts at sample 988.
    const int keep = std::min(end - from + 12, 239904);
    full.setSize(2, keep + 96);
    // The source may end before the 96 tail samples do; what the copy does not reach has to be
    // silence.
    full.clear();
    const int count = std::min(n - (from - 12), keep + 96);
    full.copyFrom(0, 0, left + (from - 12), count, (float) gain);
    full.copyFrom(1, 0, right + (from - 12), count, (float) gain);
}
}

// The thread is not started here but by the first request.
ReferenceMatch::ReferenceMatch() : juce::Thread("Zozo reference") {}

ReferenceMatch::~ReferenceMatch()
{
    signalThreadShouldExit();
    notify();
    stopThread(-1);
}

void ReferenceMatch::request(const juce::File& wav, int audition)
{
    {
        const juce::ScopedLock hold(lock);
        file = wav;
        note = audition;
        // Raised under the same lock as the new inputs, so the thread cannot pair a new serial
        // with the old file. Dropping done here also keeps the previous file's result from being
        // taken for the new one.
        serial.fetch_add(1);
        done.reset();
        progress.exchange(0);
    }
    if (!isThreadRunning())
        startThread(juce::Thread::Priority::low);
    // A notify that comes before the thread reaches its wait is not lost: the event stays
    // signalled and the wait returns at once.
    notify();
}

bool ReferenceMatch::read(const juce::File& wav, juce::AudioBuffer<float>& main, juce::AudioBuffer<float>* guard,
                          double* gain, juce::AudioBuffer<float>* raw)
{
    juce::WavAudioFormat format;
    std::unique_ptr<juce::FileInputStream> stream = wav.createInputStream();
    if (stream == nullptr || !stream->openedOk())
        return false;
    // The reader takes over the stream, and the true flag has the stream deleted if no reader can
    // be made.
    std::unique_ptr<juce::AudioFormatReader> reader(format.createReaderFor(stream.release(), true));
    if (reader == nullptr)
        return false;

    const double rate = reader->sampleRate;
    const int channels = (int) reader->numChannels;
    // The rate test is written as a negated range so that NaN is refused too.
    if (reader->lengthInSamples < 2 || channels < 1 || !(rate >= 8000.0 && rate <= 384000.0))
        return false;

    // At most 5 seconds are read. The minimum is taken in 64 bits, so a very long file cannot
    // overflow the int.
    const int frames = (int) std::min(reader->lengthInSamples, (juce::int64) std::floor(5.0 * rate));
    juce::AudioBuffer<float> source(2, frames);
    source.clear();
    if (!reader->read(&source, 0, frames, 0, true, true))
        return false;
    // Every sample is checked before an output is written, so a file refused here leaves the
    // caller's buffers and gain untouched.
    for (int ch = 0; ch < 2; ++ch)
    {
        const float* x = source.getReadPointer(ch);
        for (int i = 0; i < frames; ++i)
            if (!(std::abs(x[i]) <= 1024.0f)) // NaN fails every comparison
                return false;
    }

    const double ratio = rate / analysisRate;
    if (gain != nullptr && ratio != 1.0)
        *gain = guardGain(rate);
    // raw and guard exclude each other: at exactly 48000 Hz raw gets the samples and convert()
    // leaves guard alone, at other rates only guard is filled. Callers tell the cases apart by the
    // length of guard.
    if (raw != nullptr && ratio == 1.0)
        raw->makeCopyOf(source);
    if (guard != nullptr)
        ReferenceGuard::convert(source, channels, rate, *guard);

    // Rounded down, so that the last output position i × ratio still lies inside the source. At
    // 384000 Hz the ratio is 8, so 15 frames give one output and are refused.
    const double outputs = std::floor((double) frames / ratio);
    if (outputs < 2.0)
        return false;
    const int count = (int) outputs;
    main.setSize(2, count);
    if (ratio != 1.0)
        convert32(source, frames, ratio, main);
    else
    {
        main.copyFrom(0, 0, source, 0, 0, count);
        main.copyFrom(1, 0, source, 1, 0, count);
    }
    return true;
}

void ReferenceMatch::run()
{
    // These locals live as long as the thread and belong to it alone, so they need no lock.
    MatchDistance::Analyser analyser;
    const std::unique_ptr<Fft> fft = Fft::create(12);
    std::unique_ptr<Rudo> processor;
    int cacheNote = -1;
    std::vector<MatchDistance> kitDistances;
    std::vector<Profile> kitProfiles;
    std::vector<std::shared_ptr<const AttackPool::Clip>> kitClips;

    while (!threadShouldExit())
    {
        wait(-1);
        if (threadShouldExit())
            break;

        auto result = std::make_shared<Result>();
        int job;
        {
            const juce::ScopedLock hold(lock);
            job = serial.load();
            result->file = file;
            result->note = note;
        }
        // True while this job is still the newest and the thread has not been asked to exit.
        auto current = [&] { return serial.load() == job && !threadShouldExit(); };

        juce::AudioBuffer<float> main, guard, raw;
        // The order matters: read() fills main, measure() takes its readings from it, and only
        // then is main handed to align(), which may alter it. A missing fft refuses every job.
        const bool accepted = fft != nullptr && read(result->file, main, &guard, &result->gain, &raw)
                              && analyser.measure(main, result->distance, &result->trim)
                              && align(main, &result->lengthMs, length);
        if (!accepted)
        {
            // Only the message: whatever the steps above filled stays out of the published result.
            auto refused = std::make_shared<Result>();
            refused->file = result->file;
            refused->note = result->note;
            refused->message = failureText;
            result = refused;
        }
        else
        {
            makeFull(guard.getNumSamples() > 0 ? guard : raw, result->gain, result->full);

            if (result->lengthMs > 500)
            {
                if (guard.getNumSamples() > 0)
                {
                    // The peak is read before align() receives the copy, because that call works
                    // on the buffer itself; the gain is applied only if it succeeds.
                    const float guardPeak = peakOf(guard);
                    result->aligned.makeCopyOf(guard);
                    int ignored = 0;
                    if (align(result->aligned, &ignored, length))
                        result->aligned.applyGain(guardPeak);
                }
                else
                {
                    result->aligned.makeCopyOf(main);
                    result->aligned.applyGain(peakOf(result->trim, length));
                }
            }

            if (guard.getNumSamples() > 0)
            {
                // Only the trimmed copy is wanted here. The distance goes to a throwaway, so the
                // one measured from main stays in the result.
                MatchDistance discarded;
                analyser.measure(guard, discarded, &result->trimGuard);
            }

            // Made before main is cut to length, so the clip can be longer than the analysed part.
            result->referenceClip = makeClip(result->file.getFileName(), main);

            if (main.getNumSamples() > length)
                main.setSize(2, length, true);
            result->profile = analyse(main, fft.get());
            result->profile.peak = peakOf(result->trim, length);

            // Built by the first accepted job and kept for later ones. The parameter is set before
            // prepareToPlay(), and the cast reaches setValue() through the base class.
            if (processor == nullptr)
            {
                processor = std::make_unique<Rudo>(nullptr, true, false);
                static_cast<juce::AudioProcessorParameter*>(processor->kitFxModel)->setValue(1.0f);
                processor->prepareToPlay(analysisRate, length);
            }
            if (cacheNote != result->note)
            {
                kitDistances.clear();
                kitProfiles.clear();
                kitClips.clear();
                cacheNote = result->note;
            }

            const int kits = (int) processor->kits.size();
            juce::MidiBuffer midi;
            juce::AudioBuffer<float> render(2, length);
            // Starts after the kits already cached, so a job following an abandoned one with the
            // same note resumes there: with 5 cached, i begins at 5. A newer request waits for one
            // kit at most.
            for (int i = (int) kitDistances.size(); i < kits && current();)
            {
                // Kit and note must both be in place before processBlock(), which renders the
                // whole preview in one call.
                processor->forcedKit = i;
                processor->pendingTrigger.exchange(result->note);
                render.setSize(2, length, false, false, true);
                processor->processBlock(render, midi);

                // Distance and peak are both taken before align() gets the buffer. The three
                // caches grow by one entry per turn and the job is checked only between turns, so
                // index i means the same kit in each.
                kitDistances.emplace_back();
                analyser.measure(render, kitDistances.back());

                const float peak = peakOf(render, length);
                // If align() fails, the default profile is still stored with its peak; skipping it
                // would shift the indices of all later kits.
                Profile profile;
                if (align(render, nullptr, length))
                    profile = analyse(render, fft.get());
                profile.peak = peak;
                kitProfiles.push_back(profile);
                kitClips.push_back(makeClip("Kit " + juce::String(i + 1), render));

                ++i;
                // Sent after the increment, so it is the number of kits finished.
                progress.exchange(i);
            }
            if (!current())
                continue; // abandoned: nothing is published; the kits done so far stay cached

            // Copied rather than moved, because the caches serve the next job. The clips are
            // shared pointers, so their audio is not duplicated.
            result->kitProfiles = kitProfiles;
            result->kitClips = kitClips;
            result->bySound.reserve(kitProfiles.size());
            for (size_t i = 0; i < kitProfiles.size(); ++i)
                result->bySound.push_back(
                    compare((int) i, result->profile, kitProfiles[i], result->distance.distance(kitDistances[i])));
            // Both copies are taken before any sorting, so each list starts in kit order. The
            // stable sorts put the smallest value first and leave equal kits in that order.
            result->byBody = result->bySound;
            result->byAttack = result->byBody;
            std::stable_sort(result->bySound.begin(), result->bySound.end(),
                             [](const Candidate& a, const Candidate& b) { return a.sound < b.sound; });
            std::stable_sort(result->byAttack.begin(), result->byAttack.end(),
                             [](const Candidate& a, const Candidate& b) { return a.attack < b.attack; });
            std::stable_sort(result->byBody.begin(), result->byBody.end(),
                             [](const Candidate& a, const Candidate& b) { return a.body < b.body; });
        }

        const juce::ScopedLock hold(lock);
        // Checked once more under the lock, since a request may have arrived during the sorting; a
        // stale result is dropped instead of filling the slot that request() has just cleared.
        if (serial.load() == job)
            done = std::move(result);
    }
}
