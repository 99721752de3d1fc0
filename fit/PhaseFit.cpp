/*
 * Fits a model of sinusoidal partials that, added to the drum's own kit sound, brings a rendered
 * hit closer to a reference. refineWith renders a base hit, builds the target on the same time
 * line, and then tries combinations of frame grid, kit gain and clip knee. For each grid and gain
 * it analyses the residual into partials, predicts the sound, and fits frame gains; each knee then
 * gets its drive, a real render and a measurement. Only a trial that beats the base on every
 * criterion can become the result. The work buffers belong to the object, so two analyses must not
 * run on one object at once.
 */
#include "fit/PhaseFit.h"
#include "core/Rudo.h"
#include "engine/PhaseModelPlayer.h"
#include "fit/AutoFitSearch.h"

#include <algorithm>
#include <cmath>

namespace
{
// Σ a·b, Σ a² and Σ b² over both channels from .. to − 1, the energies starting at 1e-20.
struct Products
{
    // The tiny start values keep later divisions by these energies finite for silent input.
    double cross = 0.0, aa = 1e-20, bb = 1e-20;
};

Products productsOver(const juce::AudioBuffer<float>& a, const juce::AudioBuffer<float>& b, int from, int to)
{
    Products p;
    for (int c = 0; c < 2; ++c)
    {
        const float* x = a.getReadPointer(c);
        const float* y = b.getReadPointer(c);
        for (int i = from; i < to; ++i)
        {
            const double u = x[i], v = y[i];
            p.cross += u * v;
            p.aa += u * u;
            p.bb += v * v;
        }
    }
    return p;
}

// max(0, E_target + E_render − 2 Σ target·render) over from .. to − 1.
double errorOver(const juce::AudioBuffer<float>& render, const juce::AudioBuffer<float>& target, int from, int to)
{
    const Products p = productsOver(render, target, from, to);
    // Expands the summed squared difference, so one pass gives it; the subtraction can round to
    // just below zero for near-equal signals, hence the limit.
    return std::max(0.0, p.bb + p.aa - 2.0 * p.cross);
}

// √(Σ over blocks (√E_render − √E_target)² / block) over blocks of the given size from .. to (the last block
// cut at to); with apart, each channel's block counts on its own, else both channels make one energy.
double envelopeOver(const juce::AudioBuffer<float>& render, const juce::AudioBuffer<float>& target, int from, int to,
                    int block, bool apart)
{
    double sum = 0.0;
    for (int b = from; b < to; b += block)
    {
        const int e = std::min(to, b + block);
        double er[2] {}, et[2] {};
        for (int c = 0; c < 2; ++c)
        {
            const float* x = render.getReadPointer(c);
            const float* y = target.getReadPointer(c);
            for (int i = b; i < e; ++i)
            {
                er[c] += (double) x[i] * x[i];
                et[c] += (double) y[i] * y[i];
            }
        }
        if (apart)
            for (int c = 0; c < 2; ++c)
            {
                const double d = std::sqrt(er[c]) - std::sqrt(et[c]);
                sum += d * d;
            }
        else
        {
            const double d = std::sqrt(er[0] + er[1]) - std::sqrt(et[0] + et[1]);
            sum += d * d;
        }
    }
    // A last block that is cut short is still divided by the full block size, so it counts for
    // less.
    return std::sqrt(sum / block);
}

// Eases from 0 to 1 with zero slope at both ends, so gains interpolated with it have no corner at
// a frame: 0.25 gives 0.156 and 0.5 gives 0.5.
double smooth(double u) { return u * u * (3.0 - 2.0 * u); }

// Whether a trial measures better than the base by every margin of the phase fit.
bool beatsBase(const PhaseFit::Measure& t, const PhaseFit::Measure& b)
{
    // Distance, band, correlation and attack correlation must improve by their margins, while the
    // other values may only slip by a tiny tolerance. For a hit without a tail both tail values
    // are 0 on either side, which passes.
    return t.distance < b.distance - 4e-5 && t.band < b.band - 1.5e-5 && t.correlation > b.correlation + 4e-5
           && t.attackCorrelation >= b.attackCorrelation + 1e-6 && t.clickCorrelation >= b.clickCorrelation - 1e-7
           && t.bodyCorrelation >= b.bodyCorrelation - 1e-7 && t.tailCorrelation >= b.tailCorrelation - 1e-7
           && t.levelError <= b.levelError + 2.8e-5 && t.attackError <= b.attackError + 1e-7
           && t.bodyError <= b.bodyError + 1e-7 && t.attackEnvelope <= b.attackEnvelope + 1e-7
           && t.bodyEnvelope <= b.bodyEnvelope + 1e-7 && t.tailEnvelope <= b.tailEnvelope + 1e-9;
}

// The smallest n with n · 48000 ≥ length · rate: the samples of a render of length 48 kHz samples at rate.
int samplesAt(int length, int rate) { return (int) (((int64_t) length * rate + 47999) / 48000); }
}

double PhaseFit::correlation(const juce::AudioBuffer<float>& a, const juce::AudioBuffer<float>& b, int from, int to)
{
    const Products p = productsOver(a, b, from, to);
    // Near-silent input counts as uncorrelated; without this the quotient of two tiny numbers
    // would be meaningless.
    if (p.aa < 1e-12 || p.bb < 1e-12)
        return 0.0;
    return p.cross / std::sqrt(p.aa * p.bb);
}

double PhaseFit::Measure::score() const
{
    // Lower is better: correlations are subtracted, distances and envelope differences added. A
    // perfect match with a tail scores -0.96. The level, attack and body errors are left out here
    // and act only through beatsBase.
    return 1.7 * distance + 0.52 * band - 0.4 * correlation - 0.16 * attackCorrelation - 0.1 * clickCorrelation
           - 0.21 * bodyCorrelation - 0.09 * tailCorrelation + 0.09 * (attackEnvelope + bodyEnvelope + tailEnvelope);
}

PhaseFit::PhaseFit()
    : work((size_t) (2 * maxSize), 0.0f), real((size_t) maxSize, 0.0f), imag((size_t) maxSize, 0.0f),
      power((size_t) (maxSize / 2 + 1), 0.0f), window((size_t) maxSize, 0.0f), residualLeft((size_t) maxSize, 0.0f),
      residualRight((size_t) maxSize, 0.0f), fft(Fft::create(maxLog2))
{
}

PhaseFit::~PhaseFit() = default;

std::vector<int> PhaseFit::grid(bool dense, int length)
{
    // Positions must rise strictly from 0 to length, because the analysis window and the gain
    // curve divide by the gaps between neighbours. Steps widen with time, so the attack gets the
    // finest resolution.
    std::vector<int> p;
    if (dense)
    {
        for (int t = 0; t <= 912; t += 48)
            p.push_back(t);
        for (int t = 960; t <= 3744; t += 96)
            p.push_back(t);
        for (int t = 3840; t <= 7488; t += 192)
            p.push_back(t);
        for (int t = 7680; t <= 23808; t += 384)
            p.push_back(t);
    }
    else
    {
        for (int ms : { 0, 2, 4, 7, 11, 16, 22, 30, 40, 50, 60 })
            p.push_back(48 * ms);
        for (int t = 3456; t <= 23616; t += 576)
            p.push_back(t);
    }
    p.push_back(length500);
    // The bound matches the loop's own condition: at 25153 the position 24960 is just below length
    // - 192. It keeps these frames more than 192 samples away from the closing one at length.
    if (length >= 25153)
        for (int t = 24960; t < length - 192; t += t < 48000 ? 960 : 1920)
            p.push_back(t);
    if (length > length500)
        p.push_back(length);
    return p;
}

float PhaseFit::peakOf(const juce::AudioBuffer<float>& render, int samples)
{
    if (render.hasBeenCleared() || render.getNumChannels() < 2)
        return 0.0f;
    const int n = std::min(samples, render.getNumSamples());
    return std::max(render.getMagnitude(0, 0, n), render.getMagnitude(1, 0, n));
}

double PhaseFit::levelDb(const juce::AudioBuffer<float>& buffer, int n)
{
    double sum = 0.0;
    for (int c = 0; c < 2; ++c)
    {
        const float* x = buffer.getReadPointer(c);
        for (int i = 0; i < n; ++i)
            sum += (double) x[i] * x[i];
    }
    return 10.0 * std::log10(sum / (2.0 * n) + 1e-20);
}

float PhaseFit::fitLevelFor(float outputDb)
{
    // Adds 9 dB to the output setting and converts to a linear factor: -9 dB gives 1, 0 dB gives
    // about 2.82, and -109 dB or less gives 0.
    const double db = (double) outputDb + 9.0;
    return db <= -100.0 ? 0.0f : (float) std::pow(10.0, db * 0.05);
}

juce::AudioBuffer<float> PhaseFit::stretchOf(const ReferenceMatch::Result& reference)
{
    // The guarded trim is used only if it has both channels and exactly length500 samples;
    // otherwise the plain trim serves. A shorter source leaves zeros at the end, and one with
    // fewer than two channels leaves silence.
    const bool guard = reference.trimGuard.getNumChannels() >= 2 && reference.trimGuard.getNumSamples() == length500;
    const juce::AudioBuffer<float>& from = guard ? reference.trimGuard : reference.trim;
    juce::AudioBuffer<float> s(2, length500);
    s.clear();
    if (from.getNumChannels() >= 2)
    {
        const int n = std::min(length500, from.getNumSamples());
        for (int c = 0; c < 2; ++c)
        {
            const float* x = from.getReadPointer(c);
            float* y = s.getWritePointer(c);
            for (int i = 0; i < n; ++i)
                y[i] = (float) (x[i] * reference.gain);
        }
    }
    return s;
}

bool PhaseFit::measureTargets(Targets& t, MatchDistance::Analyser& analyser, BandBalance& bands)
{
    // Needs t.stretch to be filled, and must succeed before measure, which reads the level, bands
    // and print stored here.
    t.targetDb = levelDb(t.stretch, length500);
    t.bands = bands.extract(t.stretch);
    return analyser.measure(t.stretch, t.print);
}

bool PhaseFit::measure(const Targets& t, const juce::AudioBuffer<float>& render, MatchDistance::Analyser& analyser,
                       BandBalance& bands, Scratch& s, Measure& m)
{
    if (render.getNumChannels() < 2 || render.getNumSamples() < t.length)
        return false;
    // Wraps the first length500 samples without copying. The constructor takes pointers to
    // non-const data, hence the cast; the view itself is const.
    const juce::AudioBuffer<float> view(const_cast<float* const*>(render.getArrayOfReadPointers()), 2, length500);
    if (!analyser.measure(view, s.print, &s.trimmed))
        return false;
    // Two time lines are in use: the terms up to length500 compare the trimmed copy with the
    // stretch, while the tail terms compare the untrimmed render with t.target, which refineWith
    // has moved to the base render's onset.
    const juce::AudioBuffer<float>& x = s.trimmed;
    const juce::AudioBuffer<float>& ref = t.stretch;

    m.distance = t.print.distance(s.print);
    m.band = bands.distance(t.bands, x);

    // The whole and attack terms of the correlation from one pass.
    {
        double ab = 0.0, aa = 1e-24, bb = 1e-24, early = 0.0;
        const float* xl = x.getReadPointer(0);
        const float* xr = x.getReadPointer(1);
        const float* yl = ref.getReadPointer(0);
        const float* yr = ref.getReadPointer(1);
        for (int i = 0; i < length500; ++i)
        {
            const double u0 = xl[i], u1 = xr[i], v0 = yl[i], v1 = yr[i];
            ab += u0 * v0 + u1 * v1;
            aa += u0 * u0 + u1 * u1;
            bb += v0 * v0 + v1 * v1;
            // At this index the running sums hold exactly the first attackEnd samples, so the
            // attack term needs no second pass.
            if (i == attackEnd - 1)
                early = ab / std::sqrt(aa * bb);
        }
        m.correlation = 0.35 * early + 0.65 * ab / std::sqrt(aa * bb);
    }
    m.attackCorrelation = correlation(ref, x, 0, attackEnd);
    m.clickCorrelation = correlation(ref, x, 0, clickEnd);
    m.bodyCorrelation = correlation(ref, x, bodyStart, length500);
    m.tailCorrelation = t.length > length500 ? correlation(t.target, render, length500, t.length) : 0.0;
    m.levelError = std::abs(levelDb(x, length500) - t.targetDb);
    m.attackError = errorOver(x, ref, 0, attackEnd);
    m.bodyError = errorOver(x, ref, bodyStart, length500);
    m.attackEnvelope = envelopeOver(x, ref, 0, attackEnd, 96, false);
    m.bodyEnvelope = envelopeOver(x, ref, bodyStart, length500, 480, false);
    m.tailEnvelope = t.length > length500 ? envelopeOver(render, t.target, length500, t.length, 960, true) : 0.0;
    return true;
}

int& PhaseFit::renderCount()
{
    // Each thread has its own count, and the reference lets a caller reset it.
    static thread_local int count = 0;
    return count;
}

void PhaseFit::renderHit(Rudo& kick, int note, const PhaseModel* model, juce::AudioBuffer<float>& out)
{
    ++renderCount();
    juce::MidiBuffer midi;
    // The override and the note must be set before processBlock, which renders the whole hit as
    // one block of out's length. The pointer is cleared afterwards because the model belongs to
    // the caller and may not outlive the call.
    kick.phaseVoice.overrideModel = model;
    kick.pendingTrigger.exchange(note);
    kick.processBlock(out, midi);
    kick.phaseVoice.overrideModel = nullptr;
}

void PhaseFit::analyse(PhaseModel& model, const juce::AudioBuffer<float>& render,
                       const juce::AudioBuffer<float>& target)
{
    if (fft == nullptr)
        return;
    // Each frame starts again from target minus scaled render and uses only its neighbours'
    // positions, so the results don't depend on the order of the frames.
    for (size_t k = 0; k < model.partialFrames.size(); ++k)
        analyseFrame(model, k, render, target);
}

void PhaseFit::analyseFrame(PhaseModel& model, size_t k, const juce::AudioBuffer<float>& render,
                            const juce::AudioBuffer<float>& target)
{
    auto& frames = model.partialFrames;
    PhaseModel::Frame& frame = frames[k];
    // The span runs from the previous frame p to the next one q with this frame h between them. At
    // the first frame h equals p and at the last h equals q; the window's branches then never
    // reach the side whose width is zero.
    const int h = frame.position;
    const int p = k == 0 ? 0 : frames[k - 1].position;
    const int q = k + 1 < frames.size() ? frames[k + 1].position : model.modelEnd;
    const int m = q - p;
    if (m < 1 || m > maxSize)
        return;

    // Picks the transform size so that it is at least three times the span for spans below 2731,
    // which spaces the bins more finely: a span of 85 gets 256 and one of 86 gets 512.
    int log2 = 8;
    for (const int bound : { 86, 171, 342, 683, 1366, 2731 })
    {
        if (m < bound)
            break;
        ++log2;
    }
    const int N = 1 << log2;

    // The window rises from the previous frame to this one and falls to the next; neighbours add up to 1.
    const float g = model.inputGain;
    const float* tl = target.getReadPointer(0);
    const float* tr = target.getReadPointer(1);
    const float* rl = render.getReadPointer(0);
    const float* rr = render.getReadPointer(1);
    double s0 = 0.0, s1 = 0.0;
    for (int i = 0; i < m; ++i)
    {
        const int t = p + i;
        const double w = t < h ? 0.5 + 0.5 * std::cos(M_PI * (h - t) / (double) (h - p))
                               : 0.5 + 0.5 * std::cos(M_PI * (t - h) / (double) (q - h));
        window[(size_t) i] = (float) w;
        residualLeft[(size_t) i] = tl[t] - g * rl[t];
        residualRight[(size_t) i] = tr[t] - g * rr[t];
        s0 += window[(size_t) i]
              * ((double) residualLeft[(size_t) i] * residualLeft[(size_t) i]
                 + (double) residualRight[(size_t) i] * residualRight[(size_t) i]);
        s1 += window[(size_t) i];
    }
    // Stops when the window-weighted mean power of the residual is below 1e-10, leaving the
    // frame's partials as they were. Slots not reached further down also keep their old content,
    // so the model has to come in fresh.
    if (1e-10 * s1 > s0)
        return;

    // No bin's power can exceed s0 · s1 (Cauchy-Schwarz), so the search ends once the strongest
    // bin falls below a ten-millionth of that bound.
    const double threshold = s0 * s1 * 1e-7;
    const double ridge = 1.5e-4 * s1;
    // Keeps the search below 0.445 of the sample rate, 21360 Hz at 48 kHz, and so leaves a bin
    // above the peak for the interpolation.
    const int limit = (int) (0.445 * N);
    // The imaginary part follows directly after the N real values, so its start moves with the
    // transform size.
    float* re = work.data();
    float* im = work.data() + N;

    for (int slot = 0; slot < PhaseModel::partialsPerFrame; ++slot)
    {
        // Both channels in one transform (left real, right imaginary); each bin's summed power is half
        // the power of bins k and N − k.
        for (int i = 0; i < m; ++i)
        {
            re[i] = window[(size_t) i] * residualLeft[(size_t) i];
            im[i] = window[(size_t) i] * residualRight[(size_t) i];
        }
        // The transform overwrites work, so the padding has to be cleared again for each slot.
        std::fill(re + m, re + N, 0.0f);
        std::fill(im + m, im + N, 0.0f);
        fft->forward(work.data(), log2);
        for (int j = 0; j <= N / 2; ++j)
        {
            // The mask maps N back to 0, so bin 0 is paired with itself.
            const int o = (N - j) & (N - 1);
            power[(size_t) j] = 0.5f * (re[j] * re[j] + im[j] * im[j] + re[o] * re[o] + im[o] * im[o]);
        }

        int peak = 0;
        if (limit >= 2)
            for (int j = 1; j < limit; ++j)
                if (power[(size_t) j] > power[(size_t) peak])
                    peak = j;
        const double P = power[(size_t) peak];
        if (threshold > P)
            break;

        double bin = peak;
        if (peak > 0)
        {
            // Places the peak between bins with a parabola through three powers: 2, 4 and 3 give
            // 0.5 · 1 / 3 = 0.17 bins upward. A maximum at the search limit may have a stronger
            // neighbour above it, and then the bin stays as it is.
            const double below = power[(size_t) peak - 1], above = power[(size_t) peak + 1];
            const double c = 2.0 * P - below - above;
            if (P >= below && P >= above && c > 1e-16)
                bin += std::clamp(0.5 * (above - below) / c, -0.5, 0.5);
        }
        const float frequency = (float) std::max(22.0, bin * 48000.0 / N);
        const double omega = 2.0 * M_PI * frequency / 48000.0;

        // cos(ω(t − h)) and sin(ω(t − h)) over the span by rotation from its start.
        {
            // The phase is counted from the frame's position h, so the cosine coefficient is the
            // partial's value there. next holds the new cosine until the sine has been updated
            // from the old one.
            double c = std::cos(omega * (p - h)), s = std::sin(omega * (p - h));
            const double rc = std::cos(omega), rs = std::sin(omega);
            for (int i = 0; i < m; ++i)
            {
                real[(size_t) i] = (float) c;
                imag[(size_t) i] = (float) s;
                const double next = c * rc - s * rs;
                s = s * rc + c * rs;
                c = next;
            }
        }

        float cosCoef[2], sinCoef[2];
        std::vector<float>* residuals[2] { &residualLeft, &residualRight };
        for (int ch = 0; ch < 2; ++ch)
        {
            const float* r = residuals[ch]->data();
            // Weighted least squares for one cosine and one sine at the shared frequency, solved
            // per channel as a 2 × 2 system. The ridge keeps the determinant away from zero when
            // the span covers so little of a cycle that the sine hardly moves. With scc near s1 /
            // 2 it shrinks a coefficient by only about 0.03 %.
            double scc = ridge, sss = ridge, ssc = 0.0, xc = 0.0, xs = 0.0;
            for (int i = 0; i < m; ++i)
            {
                const double w = window[(size_t) i], c = real[(size_t) i], s = imag[(size_t) i];
                scc += w * c * c;
                sss += w * s * s;
                ssc += w * s * c;
                xc += w * r[i] * c;
                xs += w * r[i] * s;
            }
            const double det = scc * sss - ssc * ssc;
            cosCoef[ch] = (float) std::clamp((sss * xc - ssc * xs) / det, -4.0, 4.0);
            sinCoef[ch] = (float) std::clamp((scc * xs - ssc * xc) / det, -4.0, 4.0);
        }
        for (int ch = 0; ch < 2; ++ch)
        {
            // Takes the partial out of the residual without the window, which is applied afresh at
            // the next slot, so each further partial fits only what the earlier ones left.
            float* r = residuals[ch]->data();
            for (int i = 0; i < m; ++i)
                r[i] -= cosCoef[ch] * real[(size_t) i] + sinCoef[ch] * imag[(size_t) i];
        }

        PhaseModel::Partial& partial = frame.partials[slot];
        partial.frequency = frequency;
        partial.cosLeft = cosCoef[0];
        partial.cosRight = cosCoef[1];
        partial.sinLeft = sinCoef[0];
        partial.sinRight = sinCoef[1];
    }
}

PhaseFit::Outcome PhaseFit::refineWith(Rudo& kick, const ReferenceMatch::Result& reference,
                                       MatchDistance::Analyser& analyser, BandBalance& bands,
                                       const std::function<bool()>& isCurrent)
{
    // An empty outcome is returned when there is no transform, when the kit is off or its amount
    // is zero, and whenever isCurrent says the job has been superseded.
    if (fft == nullptr || valueOf(kick.kitParts.on) < 0.5f || valueOf(kick.kitParts.detail.percent) <= 0.0f)
        return {};
    if (!isCurrent())
        return {};

    Targets t;
    t.length = std::clamp(48 * reference.lengthMs, length500, longest);
    const int length = t.length;
    const int note = reference.note;

    juce::AudioBuffer<float> base(2, length);
    // The plain hit without a model is the yardstick for all trials; its onset d also fixes where
    // the target starts.
    renderHit(kick, note, nullptr, base);
    const int d = AutoFitSearch::onsetOf(base);

    // The target: the reference stretch moved to the base render's onset, then the aligned reference.
    t.stretch = stretchOf(reference);
    t.target.setSize(2, length);
    t.target.clear();
    for (int c = 0; c < 2; ++c)
    {
        float* y = t.target.getWritePointer(c);
        const float* s = t.stretch.getReadPointer(c);
        for (int i = d; i < length500; ++i)
            y[i] = s[i - d];
        if (reference.aligned.getNumChannels() >= 2)
        {
            const float* a = reference.aligned.getReadPointer(c);
            const int end = std::min(length, reference.aligned.getNumSamples());
            for (int i = length500; i < end; ++i)
                y[i] = (float) (a[i] * reference.gain);
        }
    }

    Outcome out;
    Scratch scratch;
    if (!isCurrent() || !measureTargets(t, analyser, bands))
        return {};
    // A base that can't be measured, or that already lies within 2e-4 of the target, ends the fit
    // with no model and a cleared best measure.
    if (!measure(t, base, analyser, bands, scratch, out.base) || out.base.distance < 2e-4)
    {
        out.best = Measure {};
        return out;
    }

    // Both this limit and baseDb read what measuring the base left in scratch, so they must be
    // taken before the first trial overwrites it. A trial's print has to come closer to the
    // reference by more than 1e-5.
    const double referenceLimit = reference.distance.distance(scratch.print) - 1e-5;
    const double baseDb = levelDb(scratch.trimmed, length500);
    // The energy aimed at moves from the base level toward the target by at most 0.3 dB: a target
    // 1.2 dB louder still asks for base + 0.3 dB. The factor 48000 turns the mean square over two
    // channels of 24000 samples back into a sum.
    const double energy = std::pow(10.0, (std::clamp(t.targetDb - baseDb, -0.3, 0.3) + baseDb) / 10.0) * 48000.0;
    const double tolerance = 1e-7 * energy;
    out.best = out.base;
    const float fitLevel = fitLevelFor(valueOf(kick.output));

    PhaseModel model;
    juce::AudioBuffer<float> prediction(2, length), levelled(2, length), trial(2, length);
    std::vector<float> curve((size_t) length);

    for (const bool dense : { false, true })
    {
        const std::vector<int> positions = grid(dense, length);
        for (const float kitGain : { 0.24f, 0.43f, 0.65f, 0.84f, 1.0f })
        {
            if (!isCurrent())
                return {};

            // Starts from an empty model, so no partials of the previous combination remain. Frame
            // and output gains stay at 1 during the analysis and are fitted afterwards.
            model = PhaseModel {};
            model.modelStart = d;
            model.modelEnd = length;
            model.inputGain = kitGain;
            model.outputGain = 1.0f;
            model.clipKnee = 0.94f;
            model.fitLevel = fitLevel;
            model.partialFrames.resize(positions.size());
            for (size_t k = 0; k < positions.size(); ++k)
            {
                model.partialFrames[k].position = positions[k];
                model.partialFrames[k].frameGain = 1.0f;
            }
            analyse(model, base, t.target);

            // The prediction stands in for a render while levels and drive are fitted.
            PhaseModel::Player player;
            player.reset();
            for (int c = 0; c < 2; ++c)
                prediction.copyFrom(c, 0, base, c, 0, length);
            // Scaled by the same gain as in the residual, so the kit sound and the partials add up
            // to an estimate of the target without another render.
            prediction.applyGain(kitGain);
            float* pl = prediction.getWritePointer(0);
            float* pr = prediction.getWritePointer(1);
            for (int i = 0; i < length; ++i)
            {
                player.next(model, i, 1.0);
                pl[i] += player.left;
                pr[i] += player.right;
            }

            auto& frames = model.partialFrames;
            const size_t count = frames.size();
            for (int pass = 0; pass < 3; ++pass)
            {
                // The frame gains build up over the passes: each is multiplied by the ratio still
                // missing, so levelled is always remade from the unscaled prediction. Repeating
                // helps because the curve between two frames depends on both gains.
                const juce::AudioBuffer<float>& compared = pass == 0 ? prediction : levelled;
                for (size_t k = 0; k < count; ++k)
                {
                    // Each frame answers for the stretch between the midpoints to its neighbours.
                    // Four times the energy in the target gives a ratio of 2, and the 1e-9 terms
                    // make two silent stretches give 1.
                    const int from = k == 0 ? 0 : (frames[k - 1].position + frames[k].position) / 2;
                    const int to = k + 1 < count ? (frames[k].position + frames[k + 1].position) / 2 : length;
                    double tt = 0.0, cc = 0.0;
                    for (int ch = 0; ch < 2; ++ch)
                    {
                        const float* y = t.target.getReadPointer(ch);
                        const float* x = compared.getReadPointer(ch);
                        for (int i = from; i < to; ++i)
                        {
                            tt += (double) y[i] * y[i];
                            cc += (double) x[i] * x[i];
                        }
                    }
                    const double ratio = to > from ? std::sqrt((tt + 1e-9) / (cc + 1e-9)) : 1.0;
                    frames[k].frameGain = (float) std::clamp(frames[k].frameGain * ratio, 0.0, 3.0);
                }
                std::fill(curve.begin(), curve.end(), 1.0f);
                for (size_t k = 0; k + 1 < count; ++k)
                {
                    const int a = frames[k].position, b = frames[k + 1].position;
                    const double la = frames[k].frameGain, lb = frames[k + 1].frameGain;
                    for (int i = a; i < b && i < length; ++i)
                        curve[(size_t) i] = (float) (la + (lb - la) * smooth((double) (i - a) / (b - a)));
                }
                for (int ch = 0; ch < 2; ++ch)
                    juce::FloatVectorOperations::multiply(levelled.getWritePointer(ch), prediction.getReadPointer(ch),
                                                          curve.data(), length);
            }

            for (const float knee : { 0.94f, 0.76f, 0.985f })
            {
                if (!isCurrent())
                    return {};

                // The drive that brings the levelled prediction through the knee to the target energy.
                const double room = 0.997 - knee;
                double drive = 1.0;
                bool found = false;
                for (int iteration = 0; iteration < 12; ++iteration)
                {
                    double e = 0.0, slope = 0.0;
                    for (int ch = 0; ch < 2; ++ch)
                    {
                        const float* v = levelled.getReadPointer(ch);
                        for (int i = d; i < length500; ++i)
                        {
                            const double x = std::abs(v[i]) * drive;
                            double y = x, s = 1.0;
                            if (x > knee)
                            {
                                const double over = x - knee;
                                y = knee + room * over / (over + room);
                                s = room / (over + room);
                            }
                            e += y * y;
                            // The slope of the bent part is s², so this sums the change of energy
                            // per relative change of drive, which makes the update below a Newton
                            // step. Without bending, e = 1 and a goal of 1.21 give a factor of
                            // 1.105, close to the exact 1.1.
                            slope += 2.0 * x * y * s * s;
                        }
                    }
                    if (std::abs(e - energy) < tolerance)
                    {
                        found = true;
                        break;
                    }
                    drive *= std::clamp(1.0 + (energy - e) / std::max(slope, 1e-15), 0.5, 1.6);
                    if (drive >= 12.0)
                        break;
                }
                // A drive that hasn't settled within twelve rounds, or has reached 12, drops this
                // knee before any render is spent on it or a trial counted.
                if (!found)
                    continue;

                ++out.trials;
                model.outputGain = (float) drive;
                model.clipKnee = knee;
                if (!isCurrent())
                    return {};
                // The prediction only served to find the settings; the verdict rests on a real
                // render with the model in place.
                renderHit(kick, note, &model, trial);
                if (peakOf(trial, length) >= clipPeak)
                    continue;
                if (!isCurrent())
                    return {};
                Measure m;
                if (!measure(t, trial, analyser, bands, scratch, m))
                    continue;
                // The negated comparisons also turn down NaN. The best score starts at the base's,
                // so the first accepted trial has to beat that as well.
                if (!(reference.distance.distance(scratch.print) < referenceLimit) || !beatsBase(m, out.base)
                    || !(m.score() < out.best.score()) || !model.readsBack())
                    continue;
                // Copied, because model is changed again by the next knee and reset by the next
                // gain.
                out.model = std::make_shared<PhaseModel>(model);
                out.best = m;
                out.render.makeCopyOf(trial);
            }
        }
    }

    if (out.model != nullptr)
    {
        // The accepted model must not clip when the host runs at 44.1 or 96 kHz.
        bool clips = false;
        for (const int rate : { 44100, 96000 })
        {
            // Leaves the loop instead of returning, so that the 48 kHz setup below is restored on
            // every way out.
            if (!isCurrent())
            {
                clips = true;
                break;
            }
            const int n = samplesAt(length, rate);
            juce::AudioBuffer<float> at(2, n);
            kick.prepareToPlay(rate, n);
            renderHit(kick, note, out.model.get(), at);
            if (peakOf(at, n) >= clipPeak || !isCurrent())
            {
                clips = true;
                break;
            }
        }
        kick.prepareToPlay(48000.0, length500);
        // Clipping at either rate discards the whole outcome; no second-best model is kept to fall
        // back on.
        if (clips)
            return {};
    }
    return out;
}
