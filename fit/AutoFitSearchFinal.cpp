// The last step of a fit: the best settings written into the worker, the parameter values of the fitted
// sound, and the fitted render as an audition clip with its playback gain, body pitch and display envelope.
#include "analysis/BodyPitch.h"
#include "analysis/ReferenceMatch.h"
#include "core/Rudo.h"
#include "fit/AutoFitSearch.h"
#include "fit/LayerFit.h"
#include "fit/PhaseFit.h"
#include "fit/SpectralFit.h"

#include <algorithm>
#include <cmath>

void AutoFitSearch::finalStage()
{
    (*writeSettings)(r->best);
    if (job.mask == AutoFit::allGroups && isCurrent())
        resynthesis();

    r->values.clear();
    for (const juce::AudioProcessorParameter* p : worker.getParameters())
        r->values.push_back(p->getValue());

    finish(*r, tryTrial->bestRender);
}

void AutoFitSearch::finish(AutoFit::Result& result, const juce::AudioBuffer<float>& render)
{
    const float trim = result.best.matchTrimDb;
    const double trimGain = trim <= -100.0f ? 0.0 : std::pow(10.0, trim / 20.0);
    float peak = 0.0f;
    if (render.getNumSamples() > 0 && !render.hasBeenCleared())
        for (int c = 0; c < render.getNumChannels(); ++c)
            peak = std::max(peak, render.getMagnitude(c, 0, render.getNumSamples()));
    result.renderGain = (float) (peak * trimGain);

    // The clip starts at the render's onset at peak 1 (a silent render stays as it is), at its own length.
    juce::AudioBuffer<float> clip;
    clip.makeCopyOf(render, true);
    if (clip.getNumChannels() >= 2 && clip.getNumSamples() > 0)
        ReferenceMatch::align(clip, nullptr, clip.getNumSamples());
    result.pitchHz = 0.0;
    if (clip.getNumChannels() >= 2 && clip.getNumSamples() >= length)
    {
        BodyPitch pitch;
        pitch.analyse(clip, 0);
        result.pitchHz = pitch.pitch;
    }

    const int frames = clip.getNumChannels() >= 2 ? clip.getNumSamples() : 0;
    AttackPool::Clip& out = result.render;
    out.name = {};
    out.rate = 48000.0;
    out.frames = frames;
    out.samples.assign((size_t) (2 * frames), 0.0f);
    result.displayEnvelope.fill(0.0f);
    const bool silent = clip.hasBeenCleared();
    for (int i = 0; i < frames && !silent; ++i)
    {
        const float left = clip.getSample(0, i), right = clip.getSample(1, i);
        float& bin = result.displayEnvelope[(size_t) ((256LL * i) / frames)];
        bin = std::max(bin, std::max(std::abs(left), std::abs(right)));
        // A linear fade over the last 96 frames.
        const float fade = std::min(1.0f, (float) (frames - 1 - i) / 96.0f);
        out.samples[(size_t) (2 * i)] = left * fade;
        out.samples[(size_t) (2 * i + 1)] = right * fade;
    }
}

void AutoFitSearch::resynthesis()
{
    // The phase fit, then the two spectral passes on its outcome; a job that stops being current gets an
    // empty outcome from the pass it is in (and the second spectral pass is skipped).
    const auto current = [this] { return isCurrent(); };
    PhaseFit::Outcome outcome;
    {
        PhaseFit fitter;
        outcome = fitter.refine(worker, reference, analyser, balance, current);
    }
    stage("phase fit");
    outcome = SpectralFit::improve(worker, reference, analyser, balance, current, std::move(outcome), false);
    stage("spectral fit");
    if (isCurrent())
    {
        outcome = SpectralFit::improve(worker, reference, analyser, balance, current, std::move(outcome), true);
        stage("spectral final");
    }
    r->trials += outcome.trials;
    published.exchange(r->trials);
    keepModel(outcome);
    stage("resynthesis");
}

void AutoFitSearch::keepModel(const PhaseFit::Outcome& outcome)
{
    // The model is kept only when its render measures closer than the search's best.
    if (outcome.model == nullptr || outcome.render.getNumChannels() < 2 || outcome.render.getNumSamples() < length)
        return;
    const juce::AudioBuffer<float> first(const_cast<float* const*>(outcome.render.getArrayOfReadPointers()), 2, length);
    MatchDistance print;
    juce::AudioBuffer<float> aligned;
    if (!analyser.measure(first, print, &aligned))
        return;
    const double d = reference.distance.distance(print);
    if (!(d < r->bestDistance))
        return;
    r->bestDistance = d;
    r->bestCorrelation = outcome.best.correlation;
    r->finalRmsDb = LayerFit::rmsDB(aligned);
    r->model = outcome.model;
    const float trim = r->best.matchTrimDb;
    tryTrial->bestRender.makeCopyOf(outcome.render);
    tryTrial->bestRender.applyGain(trim <= -100.0f ? 0.0f : (float) std::pow(10.0, -trim / 20.0));
}
