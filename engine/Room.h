#pragma once
#include "platform/Fft.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <cstdint>
#include <memory>
#include <vector>

struct Kit;

// The convolution state of the reverb units and the impulse-response record they play.
//
// The convolution is partitioned and has no latency: the first 256 samples of a response are applied
// directly in the time domain, every further block of 256 samples as one 512-point spectrum, and the
// input is transformed once per 256 samples. Each reverb unit of a hit convolves in a lane of its own
// (its response's `lane`), so two reverb stages of one kit never mix their inputs.
//
// At host rates above 48 kHz a response longer than lateStart samples plays its samples from lateStart on
// in late partitions of 1024 samples against 2048-point spectra of the input, transformed once per 1024
// samples. Their output is due lateStart samples (three late blocks) after their input: the products of a
// late block are spread over the whole block after it, and each 2048-point transform runs as two
// 1024-point ones (the even and the odd bins) on samples of their own; the late part reads a quarter of
// the memory that 256-sample partitions would and takes a quarter of their products. At 48 kHz and below
// every response fits in 256-sample partitions.
//
// Every lane and channel cuts its input into blocks on a grid of its own: the grid of a hit starts
// `phase` samples before the hit's first sample (those samples count as zeros), so the transforms of the
// lanes and channels, and of a companion's room, fall on different samples instead of all on one. The
// direct head always covers the newest 256 input samples, so the output is the same convolution whatever
// the phase; only the float rounding of the partitioned part depends on it.
struct Room
{
    static constexpr int blockSize = 256;
    static constexpr int fftLog2 = 9;         // 512-point transforms
    static constexpr int maxLanes = 12;       // one per effect unit
    static constexpr int maxResponse = 65536; // longest response in samples at 48 kHz; longer ones are cut
    static constexpr double referenceRate = 48000.0;
    static constexpr int lateBlock = 1024;
    // First sample of a response played in late partitions: as early as a late block's sum can be ready,
    // which is in the second block after its input (see lateOddBack).
    static constexpr int lateStart = 3 * lateBlock;
    static constexpr int lateLog2 = 10;                     // 2048-point spectra as two 1024-point transforms
    static constexpr int lateDelay = lateStart / lateBlock; // blocks between a late block's input and its output
    // Where in a late block the even and the odd bins of the block before are transformed, and where those
    // of the sum of the products of the block before that are transformed back: a quarter of a late block
    // apart, and 32 samples off the 256-sample transforms of every grid whose phase is a multiple of 64
    // (the first four of a room and its companion's).
    static constexpr int lateEven = 95;
    static constexpr int lateOdd = 351;
    static constexpr int lateEvenBack = 607;
    static constexpr int lateOddBack = 863;

    // The longest response at a host rate: as long in time as maxResponse samples at 48 kHz.
    static int maxResponseAt(double hostRate);

    // One 512-point spectrum in split form: the 512 real parts followed by the 512 imaginary parts.
    struct alignas(64) Partition
    {
        float v[1024];
    };

    // One 2048-point spectrum of a block of 1024 samples and 1024 zeros as two 1024-point spectra in split
    // form, each 1024 real parts followed by 1024 imaginary parts: the even bins 2k, the spectrum of the
    // samples, then the odd bins 2k + 1, the spectrum of the samples turned by e^(-i pi n / 1024).
    struct alignas(64) LatePartition
    {
        float v[4096];
    };

    // One impulse response. As read from its WAV file it holds the samples at the file's rate; preparing it
    // for a host rate fills the head and the partitions.
    struct IR
    {
        static constexpr int maxFrames = 384000;

        juce::AudioBuffer<float> samples; // two channels
        double rate = 0.0;                // rate the samples play at (file rate scaled by "speed")
        double preparedRate = 0.0;        // rate the partitions were made for; 0 until prepared
        double fileRate = 0.0;            // the WAV file's rate; 0 = not loaded
        bool hostCopy = false;            // built at the host rate from another response
        std::vector<Partition> partitions[2];
        std::vector<LatePartition> late[2]; // the samples from lateStart on, when there are any
        float head[2][256] {};
        std::int32_t headStart[2] { 256, 256 };
        float tone = 50.0f;
        std::int32_t lane = 0; // the room lane that plays it: its stage's place among its kit's reverb stages

        // Fills the response from the WAV file at path, the first maxFrames frames of it, a mono file in both
        // channels, and sets rate = file rate x 2^(-speed / 150). The path must be absolute. A missing or
        // unreadable file, fewer than two frames, a failed read or a non-finite sample leave the response
        // unloaded (fileRate and rate 0); the result tells whether it loaded.
        bool read(const juce::String& path, float speed);

        // Builds head, headStart, partitions, late partitions and span for the host rate: the response
        // resampled by linear interpolation, cut to maxResponseAt(hostRate) samples (1.37 s), tilted by
        // "tone" around 1 kHz and normalised per channel so that the wet level is the same at every rate (a
        // host-rate copy is taken as it stands). Late partitions only with a set-up for 2048-point
        // transforms. Does nothing without a set-up, for a response that is not loaded or when it is already
        // prepared for this rate. Allocates; never on the audio thread.
        void prepare(const Fft* setup, double hostRate);

        // Samples at the prepared rate after which the response has played out: 0 when it has no
        // partitions.
        int length() const { return span; }

        std::int32_t span = 0; // 256 for every started block of 256 of the prepared samples
    };

    // The convolution state of one reverb unit, per channel: a ring of the spectra of the last input
    // blocks, the input samples of the current block, the last 256 input samples newest first (written
    // twice, so that any 256 of them lie in a row for the head's direct part), the partitioned part of the
    // output for the current block, the second half of the last inverse transform, the running sum of
    // the partition products that the current block spreads over its samples with how many partitions it
    // holds, and where the block grid lies: a hit's sample n is sample n + phase of the grid.
    struct Lane
    {
        std::vector<Partition> history[2];
        float block[2][256] {};
        float recent[2][512] {};
        float tail[2][256] {};
        float carry[2][256] {};
        Partition running[2] {};
        std::int32_t summed[2] {};
        std::int32_t phase[2] {};

        // The late part, per channel, allocated only for lanes that play late partitions: the ring of the
        // spectra of the last late input blocks (one more than the partitions, as a block's spectrum is made
        // while the sum before it still reads the oldest), the input of the last two late blocks, the late output of
        // the lateDelay blocks to come (a ring by block), the second half of the last late inverse
        // transform, and two running sums of late products (for blocks of even and odd index, as two
        // overlap) with how many each holds.
        std::vector<LatePartition> lateHistory[2];
        std::vector<float> lateInput[2];
        std::vector<float> lateOutput[2];
        std::vector<float> lateCarry[2];
        std::vector<LatePartition> lateRunning[2];
        std::int32_t lateSummed[2][2] {};
    };

    // The phase of the block grid of a lane's channel in a processor's own room (instance 0) or its
    // companion's (instance 1): the index 4 x lane + 2 x instance + channel with its eight bits reversed,
    // so that the first two, four, eight ... convolutions lie evenly apart over the 256 samples of a block.
    static int gridPhase(int lane, int channel, int instance);

    // Places the block grids of every lane and channel for the room of instance 0 (a processor's own, the
    // default) or 1 (its companion's). Only between hits: a hit plays on the grid it started on.
    void spreadGrids(int instance);

    bool rounding = false;              // where the inverse transform runs: on a separate aligned copy, or in place
    const float* lastInverse = nullptr; // the buffer the last inverse transform ran in
    std::unique_ptr<Fft> fftSetup;
    Lane lanes[maxLanes];

    Room();
    ~Room();
    Room(const Room&) = delete;
    Room& operator=(const Room&) = delete;

    // One output sample of the convolution of one channel with the response, at position n of the hit.
    // Returns x unchanged when the response has no partitions or the lane was not grown for it.
    float sample(IR& ir, int channel, float x, int n);

    // Both channels' output samples at position n, in place in xy: the same as sample for channel 0 and
    // then for channel 1, with the two direct heads summed side by side.
    void samplePair(IR& ir, float* xy, int n);

    // sum += xs[q] times hs[q] for q = 0 ... count - 1 (1 to 4), split 512-point spectra, bins 0 to 256:
    // each bin takes the products in the order of q, as count passes of one product each would.
    static void addProducts(float* sum, const float* const* xs, const float* const* hs, int count);

    // The direct head's taps of one channel at a sample: the channel's head, its input samples newest
    // first (recent[j] is the input j samples back) and the first tap that counts.
    struct HeadTaps
    {
        const float* head = nullptr;
        const float* recent = nullptr;
        int first = 0;
    };

    // Grows a lane's two histories, zero-filled, to at least the given number of partitions, and its late
    // state to at least the given number of late partitions.
    void grow(int lane, size_t partitions, size_t latePartitions = 0);

    // Prepares every impulse response of the kits for the host rate: each response and, for a stage that
    // holds one, its host-rate copy rebuilt from it; gives each reverb stage among a kit's first twelve its
    // lane and grows the lanes to the responses they play. Allocates; never on the audio thread.
    void prepare(const std::vector<Kit>& kits, double hostRate);

private:
    // The lane that plays the channel of the response, or null when it has no partitions or the lane was
    // not grown for it.
    Lane* laneFor(const IR& ir, int channel);
    // Takes the input sample into the channel's block and recent samples; out = the partitioned output
    // due at the sample; the head's taps for the sample.
    HeadTaps take(const IR& ir, Lane& lane, int channel, float x, int n, float& out);
    // The partition products spread over the block, and at its end the block's transforms.
    void partitioned(IR& ir, Lane& lane, int channel, int n);
    // out plus the late part's share, when the response has late partitions.
    float withLate(IR& ir, Lane& lane, int channel, float x, int n, float out);

    // The late part's share of one output sample, and its spread work for the blocks before.
    float playLate(Lane& lane, int channel, const std::vector<LatePartition>& late, float x, int m, int n);

    const float* lateTurn = nullptr; // cos and sin of pi n / 1024, n = 0 ... 1023

    // The sum of the partition products; its buffer lies 16 bytes past a 64-byte boundary.
    alignas(64) float sumBuffer[1024 + 16] {};
    Partition inverseCopy {};
};

// Rebuilds out as the host-rate copy of in: in stretched by its "speed", resampled to the host rate with
// the framework's resampler, cut to Room::maxResponseAt(hostRate) samples, tilted by "tone" around 800 Hz
// and normalised with one factor for both channels (the same wet level at every rate). Leaves out unchanged when it is already built for this rate or when in is not
// a valid response. Allocates; never on the audio thread.
void prepareRoomInput(Room::IR& out, const Room::IR& in, double hostRate);
