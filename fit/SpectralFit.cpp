/*
 * Tries to replace the incoming phase model with one built from tones in overlapping frames, and
 * keeps a candidate when it beats the incoming render on a whole set of measures. run prepares the
 * target, the kit render and the baseline, then hands one kit gain after another to tryEntry,
 * which builds, refines, drives and measures a model. accept compares the result with the baseline
 * and the best score so far, then repeats the comparison at 44.1 and 96 kHz. supplement is the
 * last resort of the final call: it adds tones to the incoming model. Trial renders assume a
 * processor at 48 kHz, so the rate checks must put it back.
 */
#include "fit/SpectralFit.h"
#include "analysis/ReferenceGuard.h"
#include "core/PhaseModelRecord.h"
#include "core/Rudo.h"
#include "engine/SpectralPhaseSynth.h"
#include "fit/AutoFitSearch.h"
#include "platform/Vector.h"

#include <algorithm>
#include <cmath>
#include <optional>

namespace
{
constexpr int length500 = PhaseFit::length500;

// Smoothstep for u in 0 .. 1: 0 gives 0, 0.5 gives 0.5, 1 gives 1, with zero slope at both ends so
// that fades start and stop without a corner. Callers keep u in range; there is no clamp here.
double smooth(double u) { return u * u * (3.0 - 2.0 * u); }

double sumOfSquares(const juce::AudioBuffer<float>& b, int from, int to)
{
    double s = 0.0;
    for (int c = 0; c < 2; ++c)
    {
        const float* x = b.getReadPointer(c);
        for (int i = from; i < to; ++i)
            s += (double) x[i] * x[i];
    }
    return s;
}

// The comparisons are negated so that a NaN tone fails as well: NaN <= limit is false, and its
// negation rejects the model.
bool tonesInRange(const PhaseModel& m)
{
    for (const auto& frame : m.spectrum)
        for (const SpectralPhase::Tone& t : frame)
            if (!(std::abs(t.left) <= PhaseModelRecord::maxToneValue)
                || !(std::abs(t.right) <= PhaseModelRecord::maxToneValue))
                return false;
    return true;
}

// The kernel-row dot products of the residual target − render over each frame's 192 samples, added to
// every tone of the model.
void addResidual(PhaseModel& model, const juce::AudioBuffer<float>& target, const juce::AudioBuffer<float>& render,
                 int length)
{
    const SpectralFit::Table& table = SpectralFit::kernel();
    float x[2][SpectralFit::frameLength];
    for (size_t b = 0; b < model.spectrum.size(); ++b)
    {
        auto& tones = model.spectrum[b];
        if (tones.empty())
            continue;
        // Frames overlap by half and frame 0 starts one hop before the model, so its first half
        // lies at negative positions. Those samples, and any past length, count as zero residual
        // below.
        const int first = SpectralFit::hop * ((int) b - 1);
        for (int c = 0; c < 2; ++c)
        {
            const float* y = target.getReadPointer(c);
            const float* r = render.getReadPointer(c);
            for (int n = 0; n < SpectralFit::frameLength; ++n)
            {
                const int t = first + n;
                x[c][n] = t >= 0 && t < length ? y[t] - r[t] : 0.0f;
            }
        }
        for (SpectralPhase::Tone& tone : tones)
        {
            // The projection is added to the tone and does not replace it, so repeated calls with
            // fresh renders keep correcting what the previous pass left.
            tone.left += Vector::dot(x[0], table.row[tone.bin], SpectralFit::frameLength);
            tone.right += Vector::dot(x[1], table.row[tone.bin], SpectralFit::frameLength);
        }
    }
}

// Converts a length at 48 kHz to another rate, rounding up: 24001 samples at 44100 Hz are 22050.9,
// which gives 22051. The product needs 64 bits, since 240000 × 96000 is far beyond an int.
int samplesAt(int length, int rate) { return (int) (((int64_t) length * rate + 47999) / 48000); }

// One call of the spectral fit: everything it holds for the call.
class Improve
{
public:
    // Apart from the flag, the arguments are held by reference, so they must outlive the object;
    // improveWith keeps it on its own stack for that reason.
    Improve(Rudo& k, const ReferenceMatch::Result& r, MatchDistance::Analyser& a, BandBalance& b,
            const std::function<bool()>& current, bool isFinal)
        : kick(k), reference(r), analyser(a), bands(b), isCurrent(current), final(isFinal)
    {
    }

    PhaseFit::Outcome run(PhaseFit::Outcome incoming);

private:
    // Thrown by poll to leave however many nested passes are running. accept catches it briefly to
    // restore the sample rate and throws it on; run ends it with an empty outcome.
    struct Cancelled
    {
    };

    // Renders one hit with model into out; gives up when the job is no longer current.
    void render(const PhaseModel* model, juce::AudioBuffer<float>& out)
    {
        poll();
        PhaseFit::renderHit(kick, reference.note, model, out);
    }
    void poll() const
    {
        if (!isCurrent())
            throw Cancelled {};
    }
    bool measure(const juce::AudioBuffer<float>& render, SpectralFit::Check& c);
    // The rate checks of a candidate against the incoming model.
    bool passes(const PhaseModel& model);
    std::optional<SpectralFit::Check> rateMeasure(const PhaseModel* model, int rate, bool candidate);
    void tryEntry(float v, PhaseFit::Outcome& out);
    void supplement(PhaseFit::Outcome& out);
    bool accept(const PhaseModel& model, const juce::AudioBuffer<float>& trial, const SpectralFit::Check& c,
                PhaseFit::Outcome& out);
    PhaseModel fresh(float v) const;

    Rudo& kick;
    const ReferenceMatch::Result& reference;
    MatchDistance::Analyser& analyser;
    BandBalance& bands;
    const std::function<bool()>& isCurrent;
    const bool final;

    PhaseFit::Targets t;
    // Overwritten by every measurement, rate checks included. Whatever is needed from trimmed must
    // be read before accept is called.
    PhaseFit::Scratch scratch;
    juce::AudioBuffer<float> kitRender;
    SpectralFit::Bass stretchBass;
    // The incoming model's check, fixed for the whole call. Candidates must beat this one, while
    // bestScore moves with each acceptance.
    SpectralFit::Check baseCheck;
    double bestScore = 0.0;
    double energy = 0.0, tolerance = 0.0, peak = 0.0, firstThreshold = 0.0;
    // Samples of the stretch, over both channels, within 0.01 % of its peak. A large count shows a
    // flattened top and opens the way for the limiter entries.
    int nearPeak = 0;
    float fitLevel = 0.0f;
    // Kept next to the outcome's own pointer: while the two are equal, nothing has been accepted
    // yet.
    std::shared_ptr<PhaseModel> incomingModel;
    // Checks of the incoming model at 44100 Hz (index 0) and 96000 Hz (index 1), made when the
    // first candidate needs them and then reused.
    std::optional<SpectralFit::Check> baseAt[2];
    bool ended = false; // an acceptance good enough to end the list
};

// The sign of v selects the kind of model: its magnitude is the kit gain, and a negative v marks a
// limiter entry, stored as a negative clipKnee of the stretch's peak. With v = -0.5 and a peak of
// 0.8, inputGain is 0.5 and clipKnee is -0.8.
PhaseModel Improve::fresh(float v) const
{
    PhaseModel m;
    m.modelStart = 0;
    m.modelEnd = t.length;
    m.inputGain = std::abs(v);
    m.outputGain = 1.0f;
    m.clipKnee = v < 0.0f ? (float) -peak : 0.9959f;
    m.fitLevel = fitLevel;
    return m;
}

bool Improve::measure(const juce::AudioBuffer<float>& render, SpectralFit::Check& c)
{
    poll();
    if (!PhaseFit::measure(t, render, analyser, bands, scratch, c))
        return false;
    const juce::AudioBuffer<float>& x = scratch.trimmed;
    // A second distance, to the fingerprint stored with the reference; PhaseFit::measure has
    // compared the render with the one taken from t.stretch.
    c.referenceDistance = reference.distance.distance(scratch.print);
    c.wholeCorrelation = PhaseFit::correlation(x, t.stretch, 0, length500);
    c.tailError = 0.0;
    if (t.length > length500)
    {
        double rt = 0.0, rr = 1e-20, tt = 1e-20;
        for (int ch = 0; ch < 2; ++ch)
        {
            const float* u = render.getReadPointer(ch);
            const float* v = t.target.getReadPointer(ch);
            for (int i = length500; i < t.length; ++i)
            {
                rt += (double) u[i] * v[i];
                rr += (double) u[i] * u[i];
                tt += (double) v[i] * v[i];
            }
        }
        // The squared difference over the tail, expanded from the three sums: tt = 4, rr = 4 and
        // rt = 3 give 2. Rounding can push a near-perfect match just below zero, hence the max.
        c.tailError = std::max(0.0, tt + rr - 2.0 * rt);
    }
    if (final)
        c.levelError = std::abs(10.0 * std::log10(sumOfSquares(x, 0, length500) / energy));
    c.bassPhase = stretchBass.error(SpectralFit::Bass::bands(x));
    {
        // Correlation of left plus right, which notices channel errors that would cancel or pile
        // up in mono. The 1e-20 starting values keep the division defined for silence.
        double mr = 1e-20, mm = 1e-20, rm = 0.0;
        const float* xl = x.getReadPointer(0);
        const float* xr = x.getReadPointer(1);
        const float* yl = t.stretch.getReadPointer(0);
        const float* yr = t.stretch.getReadPointer(1);
        for (int i = 0; i < length500; ++i)
        {
            const double a = (double) xl[i] + xr[i], b = (double) yl[i] + yr[i];
            rm += a * b;
            mr += a * a;
            mm += b * b;
        }
        c.monoCorrelation = rm / std::sqrt(mr * mm);
    }
    c.preciseBassPhase = 0.0;
    return true;
}

// Renders model at rate, converts the first half second back to 48 kHz and compares it with the
// stretch. It leaves the processor at rate, also when render throws, so the caller has to restore
// 48 kHz. Empty when the render cannot be measured or a candidate clips.
std::optional<SpectralFit::Check> Improve::rateMeasure(const PhaseModel* model, int rate, bool candidate)
{
    const int n = samplesAt(t.length, rate);
    // Half a second at the given rate, matching the 24000 samples of the stretch.
    const int measured = rate == 44100 ? 22050 : 48000;
    poll();
    juce::AudioBuffer<float> at(2, n);
    kick.prepareToPlay(rate, n);
    render(model, at);
    // The incoming model is exempt: it serves as the yardstick even if it clips at this rate.
    if (candidate && PhaseFit::peakOf(at, n) >= PhaseFit::clipPeak)
        return std::nullopt;
    // This buffer refers to the samples of at without copying them, so it must not outlive at.
    const juce::AudioBuffer<float> head(at.getArrayOfWritePointers(), 2, std::min(n, measured));
    juce::AudioBuffer<float> converted;
    ReferenceGuard::convert(head, 2, rate, converted);
    SpectralFit::Check c;
    if (converted.getNumChannels() < 2 || !analyser.measure(converted, scratch.print, &scratch.trimmed))
        return std::nullopt;
    const juce::AudioBuffer<float>& x = scratch.trimmed;
    c.wholeCorrelation = PhaseFit::correlation(x, t.stretch, 0, length500);
    c.clickCorrelation = PhaseFit::correlation(x, t.stretch, 0, PhaseFit::clickEnd);
    c.attackCorrelation = PhaseFit::correlation(x, t.stretch, 0, PhaseFit::attackEnd);
    c.bodyCorrelation = PhaseFit::correlation(x, t.stretch, PhaseFit::bodyStart, length500);
    c.bassPhase = stretchBass.error(SpectralFit::Bass::bands(x));
    if (final)
        c.preciseBassPhase = stretchBass.precise(head, rate);
    return c;
}

// A candidate must be no worse than the incoming model at both rates, with no slack; equal values
// pass. The first failure ends the loop, and the processor returns to 48 kHz on either result.
bool Improve::passes(const PhaseModel& model)
{
    bool pass = true;
    int index = 0;
    for (const int rate : { 44100, 96000 })
    {
        poll();
        std::optional<SpectralFit::Check>& base = baseAt[index++];
        if (!base.has_value())
            base = rateMeasure(incomingModel.get(), rate, false);
        // Without a baseline there is nothing to compare with, so the candidate is not rendered
        // and counts as failed.
        const std::optional<SpectralFit::Check> c = base.has_value() ? rateMeasure(&model, rate, true) : std::nullopt;
        if (!c.has_value() || c->wholeCorrelation < base->wholeCorrelation
            || c->clickCorrelation < base->clickCorrelation || c->attackCorrelation < base->attackCorrelation
            || c->bodyCorrelation < base->bodyCorrelation || c->bassPhase > base->bassPhase
            || c->preciseBassPhase > base->preciseBassPhase)
        {
            pass = false;
            break;
        }
    }
    kick.prepareToPlay(48000.0, length500);
    return pass;
}

bool Improve::accept(const PhaseModel& model, const juce::AudioBuffer<float>& trial, const SpectralFit::Check& c,
                     PhaseFit::Outcome& out)
{
    // The tests that need no render come first, because the rate checks cost up to four more. The
    // score test is negated so that a NaN score is refused.
    if (!c.better(baseCheck) || !(c.score() < bestScore) || PhaseFit::peakOf(trial, t.length) >= PhaseFit::clipPeak
        || !model.readsBack())
        return false;
    // The processor is restored to 48 kHz whether or not the rate checks finish.
    bool pass = false;
    try
    {
        pass = passes(model);
    }
    catch (const Cancelled&)
    {
        kick.prepareToPlay(48000.0, length500);
        throw;
    }
    if (!pass)
        return false;
    bestScore = c.score();
    // A new object is made, so out.model no longer equals incomingModel; run relies on that to
    // skip the limiter entries and supplement.
    out.model = std::make_shared<PhaseModel>(model);
    out.best = c;
    out.render.makeCopyOf(trial);
    return true;
}

// Builds one candidate for gain v and corrects it in stages: first sample, attack block levels,
// low band, then overall drive. The order matters, since each stage works on what the earlier ones
// left and the drive loop makes the render that is finally measured.
void Improve::tryEntry(float v, PhaseFit::Outcome& out)
{
    const bool limiter = v < 0.0f;
    const float kitGain = std::abs(v);
    const int length = t.length;
    poll();

    PhaseModel model = fresh(v);
    juce::AudioBuffer<float> trial(2, length);
    if (!limiter)
        SpectralFit::build(model, t.target, kitRender, final);
    else
    {
        // Samples at the peak are raised by 15 % for the build, so the model pushes past the flat
        // top. The seven passes after it correct against the target without the lift.
        juce::AudioBuffer<float> lifted;
        lifted.makeCopyOf(t.target);
        const float top = (float) (0.9999 * peak);
        for (int c = 0; c < 2; ++c)
        {
            float* y = lifted.getWritePointer(c);
            for (int i = 0; i < length; ++i)
                if (std::abs(y[i]) >= top)
                    y[i] *= 1.15f;
        }
        SpectralFit::build(model, lifted, kitRender, final);
        for (int pass = 0; pass < 7; ++pass)
        {
            render(&model, trial);
            addResidual(model, t.target, trial, length);
        }
    }

    // The first sample: the tones of frame 0 move the model's first output sample to the target's.
    if (!model.spectrum.empty())
    {
        SpectralPhase::Synth synth;
        synth.reset();
        float first[2] {};
        synth.render(model, 0.0, 1.0, first);
        auto& tones = model.spectrum[0];
        double u = 0.0;
        std::vector<double> cs(tones.size());
        for (size_t k = 0; k < tones.size(); ++k)
        {
            cs[k] = std::cos((tones[k].bin + 0.5) * 144.5 * M_PI / 96.0);
            u += cs[k] * cs[k];
        }
        // Exact float comparison is intended: kitGain comes straight from the gain list. For these
        // gains the aim is at least 6.5 % of the peak, so with a peak of 0.8 a first sample of
        // 0.02 is aimed at 0.052, its sign kept.
        const bool raised = kitGain == 0.6f || kitGain == 0.075f || (final && (kitGain == 0.1f || kitGain == 0.02f));
        for (int c = 0; c < 2; ++c)
        {
            const double x = t.target.getSample(c, 0);
            // A channel is left alone when its first sample is below about 2 % of the peak, or
            // sits at the peak and the entry has no limiter.
            if (std::abs(x) < firstThreshold || (!limiter && std::abs(x) > 0.9999 * peak))
                continue;
            const double predicted = kitGain * kitRender.getSample(c, 0) + first[c];
            const double aim = raised ? std::copysign(std::max(std::abs(x), 0.065 * peak), x) : x;
            if (u > 1e-8)
                for (size_t k = 0; k < tones.size(); ++k)
                {
                    // Spreads the gap over the tones in proportion to their weight at this sample,
                    // the smallest change that closes it. Weights 0.6 and 0.8 give u = 1; a gap of
                    // 0.1 gives steps of 0.06 and 0.08, which add 0.036 + 0.064 = 0.1.
                    const float step = (float) (cs[k] * (1.0005 * aim - predicted) / u);
                    (c == 0 ? tones[k].left : tones[k].right) += step;
                }
        }
    }

    const SpectralFit::Table& table = SpectralFit::kernel();
    if (!limiter)
    {
        // The attack's block levels.
        const double limit = final ? 4e-7 : 1e-4;
        for (int pass = 0, passes = final ? 5 : 3; pass < passes; ++pass)
        {
            render(&model, trial);
            // Thirty blocks of 96 samples cover the 2880 samples of the attack.
            double g[30];
            bool any = false;
            for (int b = 0; b < 30; ++b)
            {
                const double s = sumOfSquares(t.stretch, 96 * b, 96 * b + 96);
                const double r = sumOfSquares(trial, 96 * b, 96 * b + 96);
                // The relative level change a block needs, at most 8 % per pass. A target with
                // 1.21 times the render's energy asks for 0.1 and gets 0.08; the next pass takes
                // up the rest.
                g[b] = std::clamp(std::sqrt((s + 1e-10) / (r + 1e-10)) - 1.0, -0.08, 0.08);
                any = any || std::abs(g[b]) > limit;
            }
            if (!any)
                break;
            // Frame b spans blocks b − 1 and b, so frame 30 is still needed for the second half of
            // block 29.
            for (int b = 0; b <= 30 && b < (int) model.spectrum.size(); ++b)
            {
                const int first = 96 * (b - 1);
                for (SpectralPhase::Tone& tone : model.spectrum[(size_t) b])
                    for (int c = 0; c < 2; ++c)
                    {
                        const float* s = t.stretch.getReadPointer(c);
                        double sum = 0.0;
                        for (int n = 0; n < SpectralFit::frameLength; ++n)
                        {
                            const int i = first + n;
                            // Also keeps i / 96 within the thirty entries of g.
                            if (i >= 0 && i < PhaseFit::attackEnd)
                                sum += g[i / 96] * table.row[tone.bin][n] * s[i];
                        }
                        (c == 0 ? tone.left : tone.right) += (float) sum;
                    }
            }
        }

        // The low band of the body, in the final call at small kit gains.
        if (final && kitGain <= 0.1f)
        {
            render(&model, trial);
            std::vector<double> d((size_t) length500);
            for (int c = 0; c < 2; ++c)
            {
                const float* s = t.stretch.getReadPointer(c);
                const float* r = trial.getReadPointer(c);
                const double a = 0.027114553228044458;
                double y = 0.0;
                // A one-pole low-pass over the residual, run forwards here and backwards below.
                // The second run cancels the delay of the first, so the correction stays in time
                // with the sound.
                for (int n = 0; n < length500; ++n)
                {
                    y += a * ((double) s[n] - r[n] - y);
                    d[(size_t) n] = y;
                }
                y = 0.0;
                for (int n = length500 - 1; n >= 0; --n)
                {
                    y += a * (d[(size_t) n] - y);
                    const int j = length500 - 1 - n;
                    // Fades the correction over 480 samples at both ends; at n = 240 the factor is
                    // 0.5. The filter state y stays unfaded.
                    d[(size_t) n] = y * smooth(std::min(1.0, std::min(j, n) / 480.0));
                }
                // Frame 249 ends at sample 96 × 248 + 191 = 23999, the last one of d, so the inner
                // loop needs no bounds test.
                for (int b = 1; b <= 249 && b < (int) model.spectrum.size(); ++b)
                    for (SpectralPhase::Tone& tone : model.spectrum[(size_t) b])
                    {
                        // Relies on tones being sorted by rising bin.
                        if (tone.bin > 3)
                            break;
                        double sum = 0.0;
                        for (int n = 0; n < SpectralFit::frameLength; ++n)
                            sum += table.row[tone.bin][n] * d[(size_t) (96 * (b - 1) + n)];
                        (c == 0 ? tone.left : tone.right) += (float) sum;
                    }
            }
        }
    }

    // The drive that brings the render to the reference's energy.
    double drive = 1.0;
    const double knee = model.clipKnee;
    // Newton steps on the drive, slope being the energy's change per relative change of drive.
    // With energy 1, e = 0.9 and slope 1.8 the factor is 1.056, which brings e to about 1.003.
    for (int pass = 0; pass < 6; ++pass)
    {
        model.outputGain = (float) drive;
        render(&model, trial);
        const int onset = AutoFitSearch::onsetOf(trial);
        double e = 0.0, slope = 1e-12;
        for (int c = 0; c < 2; ++c)
        {
            const float* x = trial.getReadPointer(c);
            for (int i = onset; i < length500; ++i)
            {
                const double a = std::abs(x[i]);
                e += a * a;
                double w = 1.0;
                if (!limiter && a > knee)
                {
                    // Above the knee a sample answers less to more drive, so its share of the
                    // slope falls from 1 at the knee to 0 at 0.997; halfway it is 0.25.
                    const double f = std::max(0.0, (0.997 - a) / (0.997 - knee));
                    w = f * f;
                }
                slope += w * 2.0 * a * a;
            }
        }
        // Leaving before drive changes keeps trial and model.outputGain in step: the render
        // measured below is the one this gain produced.
        if (std::abs(e - energy) < tolerance || pass == 5)
            break;
        drive *= std::clamp(1.0 + (energy - e) / slope, 0.8, 1.2);
    }

    ++out.trials;
    SpectralFit::Check c;
    if (!measure(trial, c))
        return;
    if (limiter)
    {
        c.levelError = std::abs(10.0 * std::log10(sumOfSquares(scratch.trimmed, 0, length500) / energy));
        // The limiter's ceiling after the output gain must stay below full scale: a peak of 0.9
        // driven by 1.2 would reach 1.08 and is dropped.
        if (-model.clipKnee * model.outputGain > 0.99999f)
            return;
    }
    if (!(model.outputGain > 0.0f && model.outputGain <= 12.0f) || !(model.fitLevel > 0.0f && model.fitLevel <= 16.0f)
        || !tonesInRange(model))
        return;
    if (accept(model, trial, c, out) && c.attackCorrelation > 0.9999 && c.bodyCorrelation > 0.9999
        && c.distance < 0.018)
        ended = true;
}

// Keeps the incoming model's tones and gains and fills in tones it lacks, taken from a fresh build
// over the same target. The frame ranges are tried in order and the first accepted one ends the
// search.
void Improve::supplement(PhaseFit::Outcome& out)
{
    const PhaseModel& in = *incomingModel;
    PhaseModel source;
    source.modelEnd = t.length;
    source.inputGain = in.inputGain;
    juce::AudioBuffer<float> divided;
    divided.makeCopyOf(t.target);
    // The copies keep the incoming output gain, so the tones are built for the signal before it: a
    // target of 0.5 with a gain of 2 is built as 0.25. run calls this with a gain above 1e-5,
    // which keeps the division sane.
    divided.applyGain(1.0f / in.outputGain);
    poll();
    SpectralFit::build(source, divided, kitRender, true);

    const int count = (int) in.spectrum.size();
    const std::pair<int, int> ranges[] { { 32, count }, { 32, 245 }, { 77, 245 }, { 7, 72 } };
    juce::AudioBuffer<float> trial(2, t.length);
    for (const auto& [from, to] : ranges)
    {
        poll();
        // Every range starts from the incoming model again, so insertions from a refused range do
        // not carry over.
        PhaseModel copy(in);
        bool inserted = false;
        for (int b = from; b < std::min(to, count); ++b)
        {
            if (b >= (int) source.spectrum.size())
                break;
            auto& tones = copy.spectrum[(size_t) b];
            for (const SpectralPhase::Tone& tone : source.spectrum[(size_t) b])
            {
                // Insertion stops once a frame holds 92 tones; tones out of range or NaN are
                // passed over.
                if (tones.size() > 91 || !(std::abs(tone.left) <= PhaseModelRecord::maxToneValue)
                    || !(std::abs(tone.right) <= PhaseModelRecord::maxToneValue))
                    continue;
                // Finds the place that keeps the frame sorted by bin. If the bin is already
                // present, the existing tone wins.
                auto at = std::lower_bound(tones.begin(), tones.end(), tone.bin,
                                           [](const SpectralPhase::Tone& x, int bin) { return x.bin < bin; });
                if (at != tones.end() && at->bin == tone.bin)
                    continue;
                tones.insert(at, tone);
                inserted = true;
            }
        }
        // With nothing inserted the copy equals the incoming model, so a render could not improve
        // on it.
        if (!inserted)
            continue;
        ++out.trials;
        render(&copy, trial);
        SpectralFit::Check c;
        if (measure(trial, c) && accept(copy, trial, c, out))
            return;
    }
}

PhaseFit::Outcome Improve::run(PhaseFit::Outcome incoming)
{
    // Here a stale job gets its outcome back untouched; once the work below has begun, cancelling
    // returns an empty one.
    if (!isCurrent() || valueOf(kick.kitParts.on) < 0.5f || valueOf(kick.kitParts.detail.percent) <= 0.0f)
        return incoming;

    t.length = std::clamp(reference.full.getNumSamples(), length500, PhaseFit::longest);
    const int length = t.length;
    t.stretch = PhaseFit::stretchOf(reference);
    const float stretchPeak = PhaseFit::peakOf(t.stretch, length500);
    if (!(stretchPeak > 1e-6f) || stretchPeak >= 2.0f)
        return incoming;

    // The target: the reference stretch, then the full reference, cross-faded over the last 48 samples.
    t.target.setSize(2, length);
    t.target.clear();
    // If the full reference has fewer than two channels, the target stays silent after the
    // stretch.
    const bool longer = reference.full.getNumChannels() >= 2 && reference.full.getNumSamples() > length500;
    for (int c = 0; c < 2; ++c)
    {
        float* y = t.target.getWritePointer(c);
        const float* s = t.stretch.getReadPointer(c);
        if (longer)
            std::copy(reference.full.getReadPointer(c), reference.full.getReadPointer(c) + length, y);
        if (length == length500)
            std::copy(s, s + length500, y);
        else
        {
            // The stretch holds up to 23952 and blends into the full reference by 24000, with
            // equal parts at m = 24, so the change of source makes no step.
            std::copy(s, s + 23952, y);
            for (int m = 0; m < 48; ++m)
            {
                const int i = 23952 + m;
                y[i] = (float) (s[i] + (y[i] - s[i]) * smooth(m / 48.0));
            }
        }
    }

    try
    {
        kitRender.setSize(2, length);
        render(nullptr, kitRender);
        poll();
        if (!PhaseFit::measureTargets(t, analyser, bands))
            return incoming;
        stretchBass = SpectralFit::Bass::bands(t.stretch);
        fitLevel = PhaseFit::fitLevelFor(valueOf(kick.output));
        incomingModel = incoming.model;

        juce::AudioBuffer<float> baseRender(2, length);
        render(incomingModel.get(), baseRender);
        // A distance this small leaves nothing to gain, so the incoming outcome is returned as it
        // is.
        if (!measure(baseRender, baseCheck) || baseCheck.distance < 1e-6)
            return incoming;

        // incoming is emptied by this move; from here on out is what must be returned.
        PhaseFit::Outcome out = std::move(incoming);
        out.base = baseCheck;
        out.best = baseCheck;
        bestScore = baseCheck.score();

        energy = sumOfSquares(t.stretch, 0, length500);
        peak = stretchPeak;
        nearPeak = 0;
        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < length500; ++i)
                nearPeak += std::abs(t.stretch.getSample(c, i)) >= 0.9999 * peak;
        tolerance = 2e-7 * energy;
        firstThreshold = 0.01999 * peak;

        for (const float v : SpectralFit::gainList(final, incomingModel.get()))
        {
            // Limiter entries need a clearly flattened stretch, at least 240 samples near a peak
            // below 0.995, and no acceptance so far. The break ends the list, so whatever follows
            // the first refused negative gain is skipped too.
            if (v < 0.0f && (out.model != incomingModel || nearPeak < 240 || peak >= 0.995))
                break;
            tryEntry(v, out);
            if (ended)
                break;
        }

        if (final && isCurrent() && out.model != nullptr && out.model == incomingModel && out.model->modelEnd == length
            && out.model->isSpectral() && out.model->clipKnee > 0.0f && out.model->outputGain > 1e-5f)
            supplement(out);
        return out;
    }
    catch (const Cancelled&)
    {
        // Anything accepted before the cancellation is dropped as well.
        return {};
    }
}
}

// Requires a strict gain in both distances and in correlation, and no loss elsewhere beyond tiny
// slacks for rounding. A check is therefore never better than itself, and a NaN in any compared
// value makes the answer false.
bool SpectralFit::Check::better(const Check& o) const
{
    return distance < o.distance && band <= o.band && referenceDistance < o.referenceDistance
           && correlation > o.correlation && monoCorrelation >= o.monoCorrelation
           && wholeCorrelation >= o.wholeCorrelation && clickCorrelation >= o.clickCorrelation
           && attackCorrelation >= o.attackCorrelation && bodyCorrelation >= o.bodyCorrelation
           && tailCorrelation >= o.tailCorrelation && levelError <= o.levelError + 2.5e-5
           && attackError <= o.attackError && bodyError <= o.bodyError && attackEnvelope <= o.attackEnvelope
           && bodyEnvelope <= o.bodyEnvelope && tailError <= o.tailError + 1e-12
           && tailEnvelope <= o.tailEnvelope + 1e-10 && bassPhase <= o.bassPhase;
}

std::vector<float> SpectralFit::gainList(bool final, const PhaseModel* incoming)
{
    const auto& table = final ? finalGains : firstGains;
    std::vector<float> list(table.begin(), table.end());
    // The incoming gain goes first, as the likeliest to work, and its own entry is removed so it
    // is not tried twice: 0.3 with a list of 0.6, 0.3, 0.1 gives 0.3, 0.6, 0.1. Limiter models,
    // whose knee is negative, leave the list as it is.
    if (final && incoming != nullptr && incoming->inputGain > 0.0f && incoming->clipKnee > 0.0f)
    {
        const float g = incoming->inputGain;
        const auto at = std::find(list.begin(), list.end(), g);
        if (at != list.end())
            list.erase(at);
        list.insert(list.begin(), g);
    }
    return list;
}

PhaseFit::Outcome SpectralFit::improveWith(Rudo& kick, const ReferenceMatch::Result& reference,
                                           MatchDistance::Analyser& analyser, BandBalance& bands,
                                           const std::function<bool()>& isCurrent, PhaseFit::Outcome incoming,
                                           bool final)
{
    Improve call(kick, reference, analyser, bands, isCurrent, final);
    return call.run(std::move(incoming));
}
