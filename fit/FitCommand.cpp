/*
 * Runs a reference analysis and then one fit on worker objects, waits for each by polling, and
 * hands the outcome to a callback as JSON. The analysis feeds the fit: it supplies the number of
 * kits, the closest kit and the reference itself. Every way out of zozoFitSound goes through
 * answer, which adds the message, reports and turns an empty message into 0. The JSON object is
 * filled along the way, so a late failure still reports the fields set before it.
 */
#include "fit/FitCommand.h"

#include "analysis/ReferenceMatch.h"
#include "core/Rudo.h"
#include "fit/AutoFit.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <cmath>

namespace
{
int answer(juce::DynamicObject* json, const juce::String& message, void (*report)(const char*, void*), void* context)
{
    // The var shares ownership of json and frees it on return, so the caller must pass an object
    // that nothing else owns and must not touch it afterwards.
    const juce::var holder(json);
    json->setProperty("message", message);
    const juce::String text = juce::JSON::toString(holder, true);
    if (report != nullptr)
        report(text.toRawUTF8(), context);
    return message.isEmpty() ? 0 : 1;
}

juce::var stage(const char* name, double distance)
{
    auto s = std::make_unique<juce::DynamicObject>();
    s->setProperty("stage", name);
    s->setProperty("distance", distance);
    return juce::var(s.release());
}
}

int zozoFitSound(const char* wavPath, int note, int kit, int mask, double level,
                 void (*report)(const char* json, void* context), void* context)
{
    const juce::ScopedJuceInitialiser_GUI framework;
    auto* json = new juce::DynamicObject();
    // The finite test is needed because NaN would slip through both range comparisons.
    if (wavPath == nullptr || note < 0 || note > 127 || kit < 0 || mask < 0 || mask > AutoFit::allGroups
        || !std::isfinite(level) || level < -48.0 || level > 12.0)
        return answer(json, "The note, kit, option mask or level is out of range.", report, context);

    const double started = juce::Time::getMillisecondCounterHiRes();
    std::shared_ptr<const ReferenceMatch::Result> reference;
    {
        // The match worker lives only in this block, so it is destroyed before the fit starts; the
        // shared result outlives it.
        ReferenceMatch match;
        match.request(juce::File(juce::String::fromUTF8(wavPath)), note);
        while (reference == nullptr)
        {
            juce::Thread::sleep(2);
            const juce::ScopedLock hold(match.lock);
            reference = std::move(match.done);
            match.done.reset();
        }
    }
    if (reference->message.isNotEmpty())
        return answer(json, reference->message, report, context);
    const int kits = (int) reference->kitProfiles.size();
    if (kit > kits || (kit == 0 && reference->bySound.empty()))
        return answer(json, "The note, kit, option mask or level is out of range.", report, context);
    // Kit 3 becomes index 2; kit 0 takes the front entry of bySound, which the check above has
    // shown to exist.
    const int candidate = kit > 0 ? kit - 1 : reference->bySound.front().kit;

    std::shared_ptr<const AutoFit::Result> result;
    {
        AutoFit fit;
        fit.request(reference, candidate, mask, (float) level);
        while (result == nullptr)
        {
            juce::Thread::sleep(5);
            const juce::ScopedLock hold(fit.lock);
            result = std::move(fit.done);
            fit.done.reset();
        }
    }
    // Taken before the Rudo below is built, so the time covers the analysis and the fit but not
    // that construction.
    const double ms = juce::Time::getMillisecondCounterHiRes() - started;

    const Rudo names(nullptr, true, false);
    json->setProperty("kit", candidate + 1);
    json->setProperty("name", names.kitNames[candidate]);
    json->setProperty("ms", juce::roundToInt(ms));
    json->setProperty("lengthMs", reference->lengthMs);
    // Empty values mean that the fit failed; the distances are then left out, while kit, name and
    // times are already set.
    if (result->values.empty())
        return answer(json, "The fit could not measure this kit.", report, context);

    const AutoFit::Result& r = *result;
    json->setProperty("startDistance", r.startDistance);
    json->setProperty("bestDistance", r.bestDistance);
    juce::Array<juce::var> stages { stage("global", r.globalDistance), stage("layers", r.layerDistance),
                                    stage("parts", r.partsDistance),   stage("detail", r.releaseDistance),
                                    stage("polish", r.polishDistance), stage("moves", r.movesDistance),
                                    stage("final", r.bestDistance) };
    json->setProperty("stages", stages);
    json->setProperty("trials", r.trials);
    json->setProperty("moves", r.moves);
    json->setProperty("steps", r.steps);
    json->setProperty("pitchHz", r.pitchHz);
    json->setProperty("renderGain", r.renderGain);
    juce::Array<juce::var> values;
    for (float v : r.values)
        values.add(v);
    json->setProperty("values", values);
    return answer(json, {}, report, context);
}
