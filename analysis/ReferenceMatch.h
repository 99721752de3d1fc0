#pragma once
#include "analysis/MatchDistance.h"
#include "core/AttackPool.h"
#include "platform/Fft.h"

#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_core/juce_core.h>

#include <array>
#include <atomic>
#include <memory>
#include <vector>

// The reference worker, thread "Zozo reference": which factory kits sound most like a dropped WAV? For
// each request it reads the first 5 seconds of the file, brings them to 48 kHz, measures the reference,
// renders every factory kit for 500 ms at the requested note on a private processor, scores each kit by
// sound, attack and body and publishes one immutable Result. Kit renders are kept for one note across
// requests, so dropping several files at one note renders the bank once.
//
// The message thread calls request and the destructor and takes done under lock; progress counts the
// kits done for the current request.
class ReferenceMatch : public juce::Thread
{
public:
    static constexpr int length = 24000; // 500 ms at 48 kHz
    static constexpr const char* failureText = "Choose a non-silent WAV with a kick in the first 5 seconds.";

    // The compact description of one aligned 500 ms kick at 48 kHz. A default profile has peak 1 and every
    // other value 0.
    struct Profile
    {
        float peak = 1.0f;                      // level before alignment, stored by the caller
        std::array<double, 25> energyShares {}; // 20 ms blocks: √(block energy / total energy)
        std::array<double, 11> attackBands {};  // band balance of the first 2048 samples
        std::array<double, 11> bodyBands {};    // band balance of samples 2048 ... 23999
        double pitch = 0.0;                     // body pitch, Hz; 0 = none
        double confidence = 0.0;                // its confidence
        std::array<float, 256> peakEnvelope {}; // max(|L|, |R|) over 93.75-sample bins
        std::array<float, 220> bandTime {};     // 10 segments x 22 bands, power^0.34, unit length
        std::array<float, 50> envelope {};      // root-sum-square of 480-sample blocks, unit length
        std::array<float, 720> attackWave {};   // (L + R)/2 of the first 15 ms
        std::array<float, 1800> bodyWave {};    // (L + R)/2 from 50 to 500 ms, averaged down to 4 kHz
    };

    // One kit's scores against a reference; lower is closer.
    struct Candidate
    {
        int kit = 0;        // factory kit index from 0
        double sound = 0.0; // fingerprint distance of the kit render to the reference
        double attack = 0.0;
        double body = 0.0;
    };

    struct Result;

    // The thread is not started until the first request.
    ReferenceMatch();
    // Asks the thread to exit, wakes it and waits for it: a running job stops before its next kit.
    ~ReferenceMatch() override;

    // Message thread: asks for a match of file at the audition note. A running job gives up, an uncollected
    // result is dropped and progress restarts; the answer arrives later in done. Returns at once.
    void request(const juce::File& file, int note);

    // The thread body.
    void run() override;

    // Reads the first 5 s of a WAV file into main at 48 kHz (2 channels, a mono file on both; a 32-tap
    // windowed-sinc conversion from other rates). guard receives the high-quality conversion (files not at
    // 48 kHz only), gain the level correction of that conversion (1 at 48 kHz), raw an exact copy of what
    // was read (48 kHz files only); each may be null. False when the file cannot be read as a WAV, has
    // fewer than 2 frames or no channel, a rate outside 8000 ... 384000 Hz, a sample of magnitude above
    // 1024 or not a number, or too few frames for one output sample pair.
    static bool read(const juce::File& file, juce::AudioBuffer<float>& main, juce::AudioBuffer<float>* guard,
                     double* gain, juce::AudioBuffer<float>* raw);

    // Cuts buffer (at least 2 channels; channels 0 and 1 are read) to start up to 12 samples before its
    // onset (the first sample at 0.018 of the peak), scales it to a peak of 1 and leaves exactly two
    // channels of minimumLength samples, or, when lengthMs is given, of max(minimumLength, 48 x the
    // length it writes there: the sound's length in ms plus 4, 20 ... 5000). False, with the buffer
    // untouched, when it has no samples or fewer than 2 channels, holds a sample in channel 0 or 1 that is
    // not finite, or peaks below 1e-6.
    static bool align(juce::AudioBuffer<float>& buffer, int* lengthMs, int minimumLength);

    // The profile of an aligned buffer of at least 2 channels and 24000 samples; fft must transform 2^12
    // points. Leaves peak at 1. A buffer too small for it gives the default profile.
    static Profile analyse(const juce::AudioBuffer<float>& buffer, const Fft* fft);

    // Fills the profile's bandTime and envelope from the buffer (called by analyse).
    static void envelope(Profile& profile, const juce::AudioBuffer<float>& buffer, const Fft* fft);

    // The scores of a candidate profile against the reference profile; sound is passed through.
    static Candidate compare(int kit, const Profile& reference, const Profile& candidate, double sound);

    // The largest normalised cross-correlation magnitude of two waveforms over lags -maxLag ... maxLag, in
    // [0, 1]; 0 when either is (nearly) silent. Polarity does not count.
    static double similarity(const std::array<float, 720>& a, const std::array<float, 720>& b, int maxLag);
    static double similarity(const std::array<float, 1800>& a, const std::array<float, 1800>& b, int maxLag);

    juce::CriticalSection lock;         // guards file, note and done
    juce::File file;                    // the requested WAV
    int note = 0;                       // the requested audition note
    std::atomic<int> serial { 0 };      // incremented by every request
    std::atomic<int> progress { 0 };    // factory kits done for the current request
    std::shared_ptr<const Result> done; // the published result, taken by the editor

private:
    JUCE_DECLARE_NON_COPYABLE(ReferenceMatch)
};

// Everything known about one reference: made once per request and never changed after publication.
struct ReferenceMatch::Result
{
    juce::File file;
    int note = 0;
    Profile profile;                    // of the reference; its peak is the level of trim
    MatchDistance distance;             // fingerprint of the reference
    juce::AudioBuffer<float> trim;      // 24000 samples of the 48 kHz reference from its onset, zero-padded
    juce::AudioBuffer<float> trimGuard; // the same stretch of the guard copy; empty for a 48 kHz file
    juce::AudioBuffer<float> aligned;   // aligned at its own level; empty when it lasts 500 ms or less
    juce::AudioBuffer<float> full;      // from 12 samples before the onset to 96 after its -90 dB end, x gain
    double gain = 1.0;                  // level correction of the guard copy
    int lengthMs = 500;                 // sound length, 20 ... 5000 ms
    std::vector<Candidate> bySound;     // every kit, closest sound first
    std::vector<Candidate> byAttack;    // every kit, closest attack first
    std::vector<Candidate> byBody;      // every kit, closest body first
    std::vector<Profile> kitProfiles;   // by kit index
    std::vector<std::shared_ptr<const AttackPool::Clip>> kitClips; // 500 ms audition clip per kit
    std::unique_ptr<AttackPool::Clip> referenceClip;               // the aligned reference, peak 1
    juce::String message;                                          // the failure text; empty on success
};
