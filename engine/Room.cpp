#include "engine/Room.h"

#include "core/Kit.h"
#include "engine/EngineMath.h"
#include "platform/Processor.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <algorithm>
#include <cmath>
#include <cstring>

bool Room::IR::read(const juce::String& path, float speed)
{
    if (path.isEmpty() || !path.startsWithChar('/'))
        return false;

    const juce::File file(path);
    auto stream = std::make_unique<juce::FileInputStream>(file);
    if (!stream->openedOk())
        return false;

    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatReader> reader(wav.createReaderFor(stream.release(), true));
    if (reader == nullptr || reader->numChannels < 1 || !(reader->sampleRate > 0.0))
        return false;

    const int n = (int) juce::jmin<juce::int64>(reader->lengthInSamples, maxFrames);
    if (n < 2)
        return false;

    samples.setSize(2, n);
    samples.clear();
    fileRate = 0.0;
    rate = 0.0;
    if (!reader->read(&samples, 0, n, 0, true, true))
        return false;

    for (int ch = 0; ch < 2; ++ch)
    {
        const float* s = samples.getReadPointer(ch);
        for (int i = 0; i < n; ++i)
            if (!std::isfinite(s[i]))
                return false;
    }

    fileRate = reader->sampleRate;
    rate = fileRate * std::pow(2.0, -(double) speed / 150.0);
    return true;
}

// --- late spectra -------------------------------------------------------------------------------------

namespace
{
// cos(pi n / 1024) for n = 0 ... 1023, then sin(pi n / 1024): the turn of the odd bins of a late spectrum.
const float* lateTurnTable()
{
    static const std::vector<float> table = []
    {
        std::vector<float> t(2 * Room::lateBlock);
        for (int n = 0; n < Room::lateBlock; ++n)
        {
            t[(size_t) n] = (float) std::cos(EngineMath::pi * n / Room::lateBlock);
            t[(size_t) (Room::lateBlock + n)] = (float) std::sin(EngineMath::pi * n / Room::lateBlock);
        }
        return t;
    }();
    return table.data();
}

// The even bins of the late spectrum of the 1024 samples x (which may lie in the spectrum's first half).
void lateEvenBins(const Fft& fft, const float* x, float* spectrum)
{
    std::copy(x, x + Room::lateBlock, spectrum);
    std::fill(spectrum + Room::lateBlock, spectrum + 2 * Room::lateBlock, 0.0f);
    fft.forward(spectrum, Room::lateLog2);
}

// Its odd bins: the spectrum of x[n] e^(-i pi n / 1024).
void lateOddBins(const Fft& fft, const float* turn, const float* x, float* spectrum)
{
    float* re = spectrum + 2 * Room::lateBlock;
    float* im = re + Room::lateBlock;
    for (int n = 0; n < Room::lateBlock; ++n)
    {
        re[n] = x[n] * turn[n];
        im[n] = -(x[n] * turn[Room::lateBlock + n]);
    }
    fft.forward(re, Room::lateLog2);
}
}

// --- preparation --------------------------------------------------------------------------------------

// Levels are those of 48 kHz at every host rate. A response is normalised by its energy summed over its
// samples as it would be prepared at 48 kHz, and scaled by 48 kHz / host rate, since the convolution of a
// hit sums that many more samples of the response at the host rate. At 48 kHz the energy is the one the
// samples give and no scale applies, so the output there is exactly what it was before.
namespace
{
// The energy of one channel of the response read by linear interpolation at fs, over its first samples as
// prepare keeps them at fs.
double energyAt(const juce::AudioBuffer<float>& samples, int ch, double rate, double fs)
{
    const int frames = samples.getNumSamples();
    if (frames < 2)
        return 1e-10;
    const double c = std::trunc((double) (frames - 1) * fs / rate);
    const int n = (int) juce::jlimit(0.0, (double) Room::maxResponseAt(fs), c);
    const float* s = samples.getReadPointer(ch);
    double energy = 1e-10;
    for (int i = 0; i < n; ++i)
    {
        const double u = (double) i * rate / fs;
        const int k = juce::jmin((int) u, frames - 2);
        const float w = s[k] + (float) (u - (double) k) * (s[k + 1] - s[k]);
        energy += (double) w * (double) w;
    }
    return energy;
}
}

int Room::maxResponseAt(double fs) { return (int) std::floor((double) maxResponse * fs / referenceRate); }

void Room::IR::prepare(const Fft* setup, double fs)
{
    if (setup == nullptr || !(rate > 0.0) || preparedRate == fs)
        return;
    preparedRate = fs;

    const int frames = samples.getNumSamples();
    const bool usable = samples.getNumChannels() >= 2 && frames >= 1 && fs > 0.0;
    const double c = usable ? std::trunc((double) (frames - 1) * fs / rate) : 0.0;
    const int n = (int) juce::jlimit(0.0, (double) Room::maxResponseAt(fs), c);
    const int count = (n + 255) / 256;
    span = count * 256;
    // Above 48 kHz the samples past lateStart go into late partitions (when the set-up makes their
    // transforms).
    const bool hasLate = fs > referenceRate && n > lateStart && setup->maxLog2() >= lateLog2;
    const float* turn = hasLate ? lateTurnTable() : nullptr;
    const int shortCount = hasLate ? lateStart / 256 - 1 : count;
    const int lateCount = hasLate ? (n - lateStart + lateBlock - 1) / lateBlock : 0;

    // Tilt: a first-order shelf with gain h at 0 Hz and 1/h at half the rate, turning over at 1 kHz.
    const float h = (50.0f - tone) * 0.12f <= -100.0f ? 0.0f : std::pow(10.0f, (50.0f - tone) * 0.12f / 20.0f);
    const float l = std::tan((float) EngineMath::pi * 1000.0f / (float) fs);
    const float o = l / h + 1.0f;
    const float b0 = (1.0f / h + l) / o;
    const float b1 = (l - 1.0f / h) / o;
    const float a1 = (l / h - 1.0f) / o;

    for (int ch = 0; ch < 2; ++ch)
    {
        std::vector<Partition>& parts = partitions[ch];
        parts.clear();
        parts.resize((size_t) shortCount); // value-initialised: zeros
        std::vector<LatePartition>& lateParts = late[ch];
        lateParts.clear();
        lateParts.resize((size_t) lateCount);
        std::fill(std::begin(head[ch]), std::end(head[ch]), 0.0f);
        headStart[ch] = 256;
        if (n == 0)
            continue;

        const float* s = samples.getReadPointer(ch);
        double energy = 1e-10;
        float z = 0.0f;
        for (int i = 0; i < n; ++i)
        {
            const double u = (double) i * rate / fs;
            const int k = juce::jmin((int) u, frames - 2);
            const float w = s[k] + (float) (u - (double) k) * (s[k + 1] - s[k]);
            float y = w;
            if (!hostCopy)
            {
                y = b0 * w + z;
                z = b1 * w - a1 * y;
            }
            energy += (double) w * (double) w;
            if (i < 256)
            {
                head[ch][i] = y;
                if (std::abs(y) > 1e-8f)
                    headStart[ch] = juce::jmin(headStart[ch], (std::int32_t) i);
            }
            else if (i < lateStart || !hasLate)
            {
                parts[(size_t) (i / 256 - 1)].v[i % 256] = y;
            }
            else
            {
                lateParts[(size_t) ((i - lateStart) / lateBlock)].v[(i - lateStart) % lateBlock] = y;
            }
        }

        float g = 1.0f;
        if (!hostCopy && fs == Room::referenceRate)
            g = 0.375f / std::sqrt((float) energy);
        else if (!hostCopy)
            g = 0.375f / std::sqrt((float) energyAt(samples, ch, rate, Room::referenceRate))
                * (float) (Room::referenceRate / fs);
        for (float& v : head[ch])
            v *= g;
        for (Partition& p : parts)
        {
            for (int j = 0; j < 256; ++j)
                p.v[j] *= g;
            setup->forward(p.v, Room::fftLog2);
        }
        float samplesOf[lateBlock];
        for (LatePartition& p : lateParts)
        {
            for (int j = 0; j < lateBlock; ++j)
                samplesOf[j] = p.v[j] * g;
            lateEvenBins(*setup, samplesOf, p.v);
            lateOddBins(*setup, turn, samplesOf, p.v);
        }
    }
}

namespace
{
// The host-rate copy's samples before its tilt and level: in stretched by its "speed" and resampled to fs
// with the framework's resampler into out (target + 1 frames, cleared). Returns target, or 0 when in cannot
// be stretched.
int renderCopy(juce::AudioBuffer<float>& out, const Room::IR& in, double fs)
{
    const int frames = in.samples.getNumSamples();

    // The response after its "speed" stretch, counted at the file's rate.
    const double stretchedLength = (double) frames * in.fileRate / in.rate;
    if (!std::isfinite(stretchedLength) || stretchedLength > 4000000.0 || stretchedLength < 2.0)
        return 0;
    const int m = (int) std::nearbyint(stretchedLength);

    const int target =
        (int) juce::jlimit(2.0, (double) juce::jmax(2, Room::maxResponseAt(fs)), std::round(fs * m / in.fileRate));
    const int computed = (int) juce::jmin((double) m, std::ceil(target * in.fileRate / fs) + 64.0);

    juce::AudioBuffer<float> stretched(2, computed);
    const double step = (double) (frames - 1) / (double) (m - 1);
    for (int ch = 0; ch < 2; ++ch)
    {
        const float* s = in.samples.getReadPointer(ch);
        float* d = stretched.getWritePointer(ch);
        for (int i = 0; i < computed; ++i)
        {
            const double t = (double) i * step;
            const int k = juce::jmin((int) t, frames - 2);
            d[i] = s[k] + (float) (t - (double) k) * (s[k + 1] - s[k]);
        }
    }

    out.setSize(2, target + 1, false, true, true);
    out.clear();
    if (fs == in.fileRate)
    {
        for (int ch = 0; ch < 2; ++ch)
            out.copyFrom(ch, 0, stretched, ch, 0, juce::jmin(computed, target));
    }
    else
    {
        juce::MemoryAudioSource source(stretched, false, false);
        juce::ResamplingAudioSource resampler(&source, false, 2);
        resampler.setResamplingRatio(in.fileRate / fs);
        resampler.prepareToPlay(target, in.fileRate);
        juce::AudioSourceChannelInfo info(&out, 0, target);
        resampler.getNextAudioBlock(info);
        resampler.releaseResources();
    }
    return target;
}

// The larger of the two channels' energies over the first target frames.
double copyEnergy(const juce::AudioBuffer<float>& samples, int target)
{
    double energy = 0.0;
    for (int ch = 0; ch < 2; ++ch)
    {
        const float* d = samples.getReadPointer(ch);
        double e = 0.0;
        for (int i = 0; i < target; ++i)
            e += (double) d[i] * (double) d[i];
        energy = juce::jmax(energy, e);
    }
    return energy;
}
}

void prepareRoomInput(Room::IR& out, const Room::IR& in, double fs)
{
    const int frames = in.samples.getNumSamples();
    if (out.preparedRate == fs || !(in.fileRate > 0.0) || !(fs > 0.0) || !(in.rate > 0.0) || frames < 2
        || in.samples.getNumChannels() < 2)
        return;

    const int target = renderCopy(out.samples, in, fs); // out is left as it is when in cannot be stretched
    if (target == 0)
        return;

    // The level of the copy made at 48 kHz (see energyAt).
    double energy = 0.0;
    float rateScale = 1.0f;
    if (fs == Room::referenceRate)
        energy = copyEnergy(out.samples, target);
    else
    {
        juce::AudioBuffer<float> reference;
        energy = copyEnergy(reference, renderCopy(reference, in, Room::referenceRate));
        rateScale = (float) (Room::referenceRate / fs);
    }

    // Tilt: the same low shelf twice, +B dB below and -B dB above 800 Hz once the level C is applied.
    const float tilt = (50.0f - in.tone) * 0.12f;
    const float level = tilt < 100.0f ? std::pow(10.0f, -tilt / 20.0f) : 0.0f;
    Band shelf(Band::lowShelf, 0, 800.0f, 0.6f, tilt);
    shelf.init(fs);
    float scale = level * 0.375f / std::sqrt((float) juce::jmax(energy, 1e-10));
    if (fs != Room::referenceRate)
        scale *= rateScale;
    for (int ch = 0; ch < 2; ++ch)
    {
        Band first = shelf, second = shelf;
        float* d = out.samples.getWritePointer(ch);
        for (int i = 0; i < target; ++i)
        {
            auto pass = [](Band& b, float in)
            {
                double* c = b.c;
                const double x = in;
                const double y = c[0] * x + c[5];
                c[5] = c[1] * x - c[3] * y + c[6];
                c[6] = c[2] * x - c[4] * y;
                return (float) y;
            };
            d[i] = pass(second, pass(first, d[i])) * scale;
        }
    }

    out.samples.setNotClear();
    out.rate = fs;
    out.hostCopy = true;
}

// --- the room -----------------------------------------------------------------------------------------

Room::Room() : fftSetup(Fft::create(lateLog2)), lateTurn(lateTurnTable()) { spreadGrids(0); }

int Room::gridPhase(int lane, int channel, int instance)
{
    const unsigned index = (unsigned) (4 * lane + 2 * instance + channel) & 255u;
    unsigned reversed = 0;
    for (int bit = 0; bit < 8; ++bit)
        reversed |= ((index >> bit) & 1u) << (7 - bit);
    return (int) reversed;
}

void Room::spreadGrids(int instance)
{
    for (int l = 0; l < maxLanes; ++l)
        for (int ch = 0; ch < 2; ++ch)
            lanes[l].phase[ch] = gridPhase(l, ch, instance);
}

Room::~Room() = default;

void Room::grow(int lane, size_t count, size_t lateCount)
{
    if (lane < 0 || lane >= maxLanes)
        return;
    Lane& l = lanes[lane];
    for (std::vector<Partition>& h : l.history)
        if (h.size() < count)
            h.resize(count); // new slots are zeros
    if (lateCount == 0)
        return;
    auto atLeast = [](auto& v, size_t size)
    {
        if (v.size() < size)
            v.resize(size);
    };
    for (int ch = 0; ch < 2; ++ch)
    {
        atLeast(l.lateHistory[ch], lateCount + 1);
        atLeast(l.lateInput[ch], (size_t) (2 * lateBlock));
        atLeast(l.lateOutput[ch], (size_t) (lateDelay * lateBlock));
        atLeast(l.lateCarry[ch], (size_t) lateBlock);
        atLeast(l.lateRunning[ch], (size_t) 2);
    }
}

void Room::prepare(const std::vector<Kit>& kits, double fs)
{
    const Fft* setup = fftSetup.get();
    for (const Kit& kit : kits)
    {
        int lane = 0;
        for (size_t i = 0; i < kit.stages.size(); ++i)
        {
            const Stage& s = kit.stages[i];
            if (s.ir == nullptr)
                continue;
            // Only reverb stages among the first twelve become units, each in a lane of its own.
            const bool plays = s.kind == Stage::reverb && i < (size_t) maxLanes;
            const int own = plays ? lane++ : 0;

            s.ir->prepare(setup, fs);
            if (plays)
            {
                s.ir->lane = own;
                grow(own, s.ir->partitions[0].size(), s.ir->late[0].size());
            }
            if (s.rackIr != nullptr)
            {
                prepareRoomInput(*s.rackIr, *s.ir, fs);
                s.rackIr->prepare(setup, fs);
                if (plays)
                {
                    s.rackIr->lane = own;
                    grow(own, s.rackIr->partitions[0].size(), s.rackIr->late[0].size());
                }
            }
        }
    }
}

// --- convolution --------------------------------------------------------------------------------------

namespace
{
// sum += x times h over bins 0 to points / 2 of two split spectra of `points` points.
template <int points>
inline __attribute__((always_inline)) void productInto(float* __restrict sum, const float* __restrict xs,
                                                       const float* __restrict hs)
{
    float* __restrict sr = sum;
    float* __restrict si = sum + points;
    for (int j = 0; j <= points / 2; ++j)
    {
        sr[j] += xs[j] * hs[j] - xs[points + j] * hs[points + j];
        si[j] += xs[j] * hs[points + j] + xs[points + j] * hs[j];
    }
}

using Product = void (*)(float* __restrict, const float* __restrict, const float* __restrict);

// The products of up to four pairs of spectra into one sum, bin by bin: every bin takes the first pair's
// product, then the second's and so on, the same operations in the same order as one pass per pair, but
// the sum is read and written once. Eight bins at a time in eight-float vectors (two four-float ones
// without AVX), the last bin alone.
typedef float Bins __attribute__((vector_size(32)));

template <int points, int count>
inline __attribute__((always_inline)) void productsInto(float* __restrict sum, const float* const* xs,
                                                        const float* const* hs)
{
    for (int j = 0; j < points / 2; j += 8)
    {
        Bins r, i;
        std::memcpy(&r, sum + j, sizeof r);
        std::memcpy(&i, sum + points + j, sizeof i);
        for (int q = 0; q < count; ++q)
        {
            Bins xr, xi, hr, hi;
            std::memcpy(&xr, xs[q] + j, sizeof xr);
            std::memcpy(&xi, xs[q] + points + j, sizeof xi);
            std::memcpy(&hr, hs[q] + j, sizeof hr);
            std::memcpy(&hi, hs[q] + points + j, sizeof hi);
            r += xr * hr - xi * hi;
            i += xr * hi + xi * hr;
        }
        std::memcpy(sum + j, &r, sizeof r);
        std::memcpy(sum + points + j, &i, sizeof i);
    }
    constexpr int j = points / 2;
    float r = sum[j], i = sum[points + j];
    for (int q = 0; q < count; ++q)
    {
        r += xs[q][j] * hs[q][j] - xs[q][points + j] * hs[q][points + j];
        i += xs[q][j] * hs[q][points + j] + xs[q][points + j] * hs[q][j];
    }
    sum[j] = r;
    sum[points + j] = i;
}

template <int points>
inline __attribute__((always_inline)) void productsOf(float* __restrict sum, const float* const* xs,
                                                      const float* const* hs, int count)
{
    switch (count)
    {
        case 1: productsInto<points, 1>(sum, xs, hs); break;
        case 2: productsInto<points, 2>(sum, xs, hs); break;
        case 3: productsInto<points, 3>(sum, xs, hs); break;
        default: productsInto<points, 4>(sum, xs, hs); break;
    }
}

void productsPlain(float* __restrict sum, const float* const* xs, const float* const* hs, int count)
{
    productsOf<512>(sum, xs, hs, count);
}

__attribute__((target("avx"))) void productsWide(float* __restrict sum, const float* const* xs, const float* const* hs,
                                                 int count)
{
    productsOf<512>(sum, xs, hs, count);
}

using Products = void (*)(float* __restrict, const float* const*, const float* const*, int);
const Products productsChosen = Processor::hasAvx() ? productsWide : productsPlain;

// A late spectrum's products: its even and its odd bins as two 1024-point spectra.
void lateProductPlain(float* __restrict sum, const float* __restrict xs, const float* __restrict hs)
{
    productInto<1024>(sum, xs, hs);
    productInto<1024>(sum + 2048, xs + 2048, hs + 2048);
}

// The same loops in eight-float vectors where the processor has them: every bin is the same products,
// difference and sums in the same order (no fused multiply-add), so the bits do not change.
__attribute__((target("avx"))) void lateProductWide(float* __restrict sum, const float* __restrict xs,
                                                    const float* __restrict hs)
{
    productInto<1024>(sum, xs, hs);
    productInto<1024>(sum + 2048, xs + 2048, hs + 2048);
}

// Asks for the cache lines of the first `bins` real and imaginary parts of a split spectrum of `points`
// points ahead of their use.
inline void fetchBins(const float* spectrum, int points, int bins)
{
    for (int j = 0; j < bins; j += 16)
    {
        __builtin_prefetch(spectrum + j, 0, 3);
        __builtin_prefetch(spectrum + points + j, 0, 3);
    }
}

const Product addLateProduct = Processor::hasAvx() ? lateProductWide : lateProductPlain;
}

void Room::addProducts(float* sum, const float* const* xs, const float* const* hs, int count)
{
    productsChosen(sum, xs, hs, juce::jlimit(1, 4, count));
}

// The direct head of both channels side by side, or of one (the other's part null): eight partial sums per
// channel in a fixed order, the taps from the channel's first non-zero one on, eight at a time while eight
// remain and then one at a time into the first partial sums. The eight partial sums are one eight-float
// vector (two four-float ones without AVX); each channel's sums take their products in the same order
// whichever form runs, so the bits are those of the plain loop.
namespace
{
typedef float Eight __attribute__((vector_size(32)));

using HeadTaps = Room::HeadTaps;

// acc += h[0 ... 7] x r[0 ... 7], lane by lane.
inline __attribute__((always_inline)) void addEight(Eight& acc, const float* h, const float* r)
{
    Eight a, b;
    std::memcpy(&a, h, sizeof a);
    std::memcpy(&b, r, sizeof b);
    acc += a * b;
}

inline __attribute__((always_inline)) float headRest(Eight& partial, const HeadTaps& t, int j, int end)
{
    for (int l = 0; j < end; ++j, ++l)
        partial[l] += t.head[j] * t.recent[j];
    return ((partial[0] + partial[1]) + (partial[2] + partial[3]))
           + ((partial[4] + partial[5]) + (partial[6] + partial[7]));
}

inline __attribute__((always_inline)) void headInto(const HeadTaps& a, const HeadTaps* b, int end, float* out)
{
    Eight pa {}, pb {};
    int ja = a.first, jb = b != nullptr ? b->first : end;
    if (b != nullptr)
        for (; ja + 8 <= end && jb + 8 <= end; ja += 8, jb += 8)
        {
            addEight(pa, a.head + ja, a.recent + ja);
            addEight(pb, b->head + jb, b->recent + jb);
        }
    for (; ja + 8 <= end; ja += 8)
        addEight(pa, a.head + ja, a.recent + ja);
    out[0] += headRest(pa, a, ja, end);
    if (b == nullptr)
        return;
    for (; jb + 8 <= end; jb += 8)
        addEight(pb, b->head + jb, b->recent + jb);
    out[1] += headRest(pb, *b, jb, end);
}

void headPlain(const HeadTaps& a, const HeadTaps* b, int end, float* out) { headInto(a, b, end, out); }

__attribute__((target("avx"))) void headWide(const HeadTaps& a, const HeadTaps* b, int end, float* out)
{
    headInto(a, b, end, out);
}

using Head = void (*)(const HeadTaps&, const HeadTaps*, int, float*);
const Head addHead = Processor::hasAvx() ? headWide : headPlain;
}

Room::Lane* Room::laneFor(const IR& ir, int ch)
{
    const size_t count = ir.partitions[ch].size();
    if (count == 0 || fftSetup == nullptr)
        return nullptr;
    Lane& lane = lanes[juce::jlimit(0, maxLanes - 1, (int) ir.lane)];
    if (lane.history[ch].size() < count || lane.lateHistory[ch].size() < ir.late[ch].size())
        return nullptr;
    return &lane;
}

float Room::sample(IR& ir, int ch, float x, int n)
{
    Lane* const lane = laneFor(ir, ch);
    if (lane == nullptr)
        return x;
    float out = 0.0f;
    const HeadTaps taps = take(ir, *lane, ch, x, n, out);
    addHead(taps, nullptr, juce::jmin(n, 255) + 1, &out);
    partitioned(ir, *lane, ch, n);
    return withLate(ir, *lane, ch, x, n, out);
}

void Room::samplePair(IR& ir, float* xy, int n)
{
    Lane* const lane = laneFor(ir, 0);
    if (lane == nullptr || laneFor(ir, 1) == nullptr)
    {
        xy[0] = sample(ir, 0, xy[0], n);
        xy[1] = sample(ir, 1, xy[1], n);
        return;
    }
    const float x[2] { xy[0], xy[1] };
    float out[2] {};
    const HeadTaps taps[2] { take(ir, *lane, 0, x[0], n, out[0]), take(ir, *lane, 1, x[1], n, out[1]) };
    addHead(taps[0], &taps[1], juce::jmin(n, 255) + 1, out);
    for (int ch = 0; ch < 2; ++ch)
    {
        partitioned(ir, *lane, ch, n);
        xy[ch] = withLate(ir, *lane, ch, x[ch], n, out[ch]);
    }
}

float Room::withLate(IR& ir, Lane& lane, int ch, float x, int n, float out)
{
    const std::vector<LatePartition>& late = ir.late[ch];
    if (!late.empty())
        out += playLate(lane, ch, late, x, n + lane.phase[ch], n);
    return out;
}

// Stores the input sample in the channel's block and recent samples and starts the output with the
// partitioned part due at this sample; the head's taps for the sample.
Room::HeadTaps Room::take(const IR& ir, Lane& lane, int ch, float x, int n, float& out)
{
    // m is the sample's place on the lane's block grid, k its place in its block.
    const int m = n + lane.phase[ch];
    const int k = m & 255;
    out = m >= 256 ? lane.tail[ch][k] : 0.0f;
    float* block = lane.block[ch];
    if (n == 0)
        std::fill(block, block + k, 0.0f); // the grid's first block starts before the hit: zeros
    block[k] = x;
    float* recent = lane.recent[ch] + (255 - k); // recent[j] is the input j samples back
    recent[0] = x;
    recent[256] = x;
    // The head is applied to the input samples of this hit only.
    return { ir.head[ch], recent, (int) ir.headStart[ch] };
}

void Room::partitioned(IR& ir, Lane& lane, int ch, int n)
{
    const std::vector<Partition>& parts = ir.partitions[ch];
    const size_t count = parts.size();
    std::vector<Partition>& history = lane.history[ch];
    const int m = n + lane.phase[ch];
    const int k = m & 255;
    const float* block = lane.block[ch];

    // The partitions after the first depend only on input blocks already transformed: their products are
    // summed a share at every sample of the block, so that no sample carries them all. By the last sample
    // of the block every one of them is in the running sum.
    const size_t b = (size_t) (m / 256);
    const size_t terms = juce::jmin(count, b + 1);
    float* const running = lane.running[ch].v;
    if (k == 0 || n == 0)
    {
        std::fill(running, running + 257, 0.0f);
        std::fill(running + 512, running + 512 + 257, 0.0f);
        lane.summed[ch] = 1;
    }
    // The products are taken four samples' worth at a time, up to four in one pass over the sum.
    const size_t due = 1 + (terms - 1) * (size_t) ((k + 1) & ~3) / 256;
    for (size_t i = (size_t) lane.summed[ch]; i < due; i += 4)
    {
        const int group = (int) juce::jmin((size_t) 4, due - i);
        const float* xs[4];
        const float* hs[4];
        for (int q = 0; q < group; ++q)
        {
            xs[q] = history[(b - i - (size_t) q) % count].v;
            hs[q] = parts[i + (size_t) q].v;
        }
        addProducts(running, xs, hs, group);
    }
    lane.summed[ch] = (std::int32_t) juce::jmax((size_t) lane.summed[ch], due);
    if (due < terms && (k & 3) == 3)
        for (size_t i = due; i < juce::jmin(due + 4, terms); ++i)
        {
            // The next group's spectra are fetched ahead, so that their loads do not wait for memory.
            fetchBins(history[(b - i) % count].v, 512, 257);
            fetchBins(parts[i].v, 512, 257);
        }

    if (k == 255)
    {
        float* spectrum = history[b % count].v;
        std::copy(block, block + 256, spectrum);
        std::fill(spectrum + 256, spectrum + 1024, 0.0f);
        fftSetup->forward(spectrum, fftLog2);

        // Y = the newest input spectrum times the first partition, plus the running sum of the others. Both
        // factors are spectra of real blocks, so Y is conjugate-symmetric: bins 0 to 256 are summed and the
        // upper half mirrors them.
        float* const y = sumBuffer + 4;
        {
            const float* __restrict xs = spectrum;
            const float* __restrict hs = parts[0].v;
            const float* __restrict rs = running;
            float* __restrict yr = y;
            float* __restrict yi = y + 512;
            for (int j = 0; j <= 256; ++j)
            {
                yr[j] = (xs[j] * hs[j] - xs[512 + j] * hs[512 + j]) + rs[j];
                yi[j] = (xs[j] * hs[512 + j] + xs[512 + j] * hs[j]) + rs[512 + j];
            }
        }
        for (int j = 1; j < 256; ++j)
        {
            y[512 - j] = y[j];
            y[1024 - j] = -y[512 + j];
        }

        if (rounding)
        {
            std::copy(y, y + 1024, inverseCopy.v);
            fftSetup->inverse(inverseCopy.v, fftLog2);
            std::copy(inverseCopy.v, inverseCopy.v + 1024, y);
            lastInverse = inverseCopy.v;
        }
        else
        {
            fftSetup->inverse(y, fftLog2);
            lastInverse = y;
        }

        float* tail = lane.tail[ch];
        float* carry = lane.carry[ch];
        const bool later = m >= 256;
        for (int j = 0; j < 256; ++j)
        {
            tail[j] = y[j] / 512.0f + (later ? carry[j] : 0.0f);
            carry[j] = y[256 + j] / 512.0f;
        }
    }
}

float Room::playLate(Lane& lane, int ch, const std::vector<LatePartition>& late, float x, int m, int n)
{
    const int k = m & (lateBlock - 1);
    const int c = m / lateBlock;
    float* const input = lane.lateInput[ch].data();
    if (n == 0)
        std::fill(input, input + k, 0.0f); // the grid's first block starts before the hit: zeros
    input[(c & 1) * lateBlock + k] = x;
    const float out = c >= lateDelay ? lane.lateOutput[ch][(size_t) ((c % lateDelay) * lateBlock + k)] : 0.0f;

    // Block d's sum, the products of the late partitions with its spectrum and those of the blocks before
    // it, gathers from lateOdd in block d + 1 (when its spectrum is whole) to lateOdd in block d + 2, a
    // share at every sample, in a running sum of its own (by the parity of d); it is transformed back in
    // block d + 2, before block d + lateDelay that plays its first half.
    static_assert(lateDelay >= 3, "a late block's sum is transformed back only in the second block after it");
    const size_t count = late.size();
    std::vector<LatePartition>& history = lane.lateHistory[ch];
    const size_t slots = count + 1;
    auto gather = [&](int d, int age)
    {
        const size_t terms = juce::jmin(count, (size_t) d + 1);
        std::int32_t& summed = lane.lateSummed[ch][d & 1];
        float* const running = lane.lateRunning[ch][(size_t) (d & 1)].v;
        const size_t due = terms * (size_t) age / (size_t) lateBlock;
        for (size_t i = (size_t) summed; i < due; ++i)
            addLateProduct(running, history[((size_t) d - i) % slots].v, late[i].v);
        if (due < terms && due > (size_t) summed)
            for (const float* next : { (const float*) history[((size_t) d - due) % slots].v, late[due].v })
            {
                // The next product's spectra are fetched ahead, so that its loads do not wait for memory.
                fetchBins(next, lateBlock, lateBlock / 2 + 1);
                fetchBins(next + 2 * lateBlock, lateBlock, lateBlock / 2 + 1);
            }
        summed = (std::int32_t) juce::jmax((size_t) summed, due);
    };
    if (c >= 2 && k <= lateOdd)
        gather(c - 2, k + lateBlock - lateOdd);
    if (c >= 1 && (k == lateEven || k == lateOdd))
    {
        const int d = c - 1;
        float* spectrum = history[(size_t) d % slots].v;
        const float* block = input + (d & 1) * lateBlock;
        if (k == lateEven)
            lateEvenBins(*fftSetup, block, spectrum);
        else
        {
            lateOddBins(*fftSetup, lateTurn, block, spectrum);
            float* const running = lane.lateRunning[ch][(size_t) (d & 1)].v;
            std::fill(running, running + 4 * lateBlock, 0.0f);
            lane.lateSummed[ch][d & 1] = 0;
        }
    }
    if (c >= 1 && k > lateOdd)
        gather(c - 1, k - lateOdd);

    if (c >= 2 && (k == lateEvenBack || k == lateOddBack))
    {
        const int d = c - 2;
        float* const y = lane.lateRunning[ch][(size_t) (d & 1)].v;
        float* const re = y + (k == lateEvenBack ? 0 : 2 * lateBlock);
        float* const im = re + lateBlock;
        // The sum is conjugate-symmetric, as in the 256-sample part: even bins 0 to 512 and odd bins 0 to
        // 511 are summed, and the others mirror them.
        if (k == lateEvenBack)
            for (int j = 1; j < lateBlock / 2; ++j)
            {
                re[lateBlock - j] = re[j];
                im[lateBlock - j] = -im[j];
            }
        else
            for (int j = 0; j < lateBlock / 2; ++j)
            {
                re[lateBlock - 1 - j] = re[j];
                im[lateBlock - 1 - j] = -im[j];
            }
        fftSetup->inverse(re, lateLog2);

        if (k == lateOddBack)
        {
            // Sample n of the 2048-point inverse: the even bins' inverse at n plus the odd bins' turned by
            // e^(i pi n / 1024); sample n + 1024 the difference.
            const float* a = y;
            const float* bre = y + 2 * lateBlock;
            const float* bim = bre + lateBlock;
            float* const output = lane.lateOutput[ch].data() + (d % lateDelay) * lateBlock;
            float* const carry = lane.lateCarry[ch].data();
            const bool later = d >= 1;
            constexpr float scale = 1.0f / (float) (2 * lateBlock);
            for (int j = 0; j < lateBlock; ++j)
            {
                const float turned = bre[j] * lateTurn[j] - bim[j] * lateTurn[lateBlock + j];
                output[j] = (a[j] + turned) * scale + (later ? carry[j] : 0.0f);
                carry[j] = (a[j] - turned) * scale;
            }
        }
    }
    return out;
}
