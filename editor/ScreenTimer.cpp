// The editor's 24 Hz heartbeat: pad-set sync with the processor, collection of the workers' results,
// the controls that follow the sound, and the preview kept current.
#include "core/Rudo.h"
#include "editor/Screen.h"

#include <cmath>

namespace zazodur
{
namespace
{
// Same length and every value equal as a float; a NaN is never equal.
bool sameValues(const ParamValues& a, const ParamValues& b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (!(a[i] == b[i]))
            return false;
    return true;
}

void showIfChanged(juce::Component* c, bool visible)
{
    // Calls setVisible only on a real change, since the timer comes through here many times a
    // second.
    if (c != nullptr && c->isVisible() != visible)
        c->setVisible(visible);
}

const std::vector<ReferenceMatch::Candidate>* ranking(const ReferenceMatch::Result& r, int list)
{
    // List 1 ranks by attack, 2 by body, and other numbers fall back to the overall sound. The
    // pointer belongs to the result, which the caller must keep alive.
    return list == 1 ? &r.byAttack : list == 2 ? &r.byBody : &r.bySound;
}
}

// Besides the timer, actions such as choose, recall and setRoomMode call this directly so their
// change shows at once. It must therefore cope with being entered again from its own polling.
void Screen::timerCallback()
{
    // Comes first so the rest of the pass works with the current pad set.
    syncSet();
    pollMatch();

    // The phase-model controls show while "Fit phase model" names an occupied slot of the phase bank.
    if (!phaseControls.empty())
    {
        const int slot = (int) valueOf(processor.phaseVoice.model);
        const bool shown = slot >= 1 && slot <= 2048 && processor.attackPool->phasePool.model(slot) != nullptr;
        for (auto* c : phaseControls)
            showIfChanged(c, shown);
    }

    pollRoom();

    undoKey->setEnabled(!undo.empty());
    redoKey->setEnabled(!redo.empty());
    const bool fitKeys = fitCurrent();
    for (auto* k : { playFitKey, applyFitKey })
        if (k != nullptr)
            k->setEnabled(fitKeys);

    const ParamValues c = capture();
    // Rounding to a thousandth of a BPM keeps tiny host jitter from starting a new render:
    // 120.0004 counts as 120. The rounded value is also what the finished preview is compared
    // with.
    const double tempo = std::round(processor.motion.hostTempo.load() * 1000.0) * 0.001;
    const double rate = processor.publishedRate.load();
    // The request is sent only when an input differs from the last one sent. On the first pass
    // requested is still empty, so the sizes differ and a preview is ordered.
    if (!sameValues(c, requested) || note != requestedNote || tempo != requestedTempo || requestedRate != rate)
    {
        requestedRate = rate;
        const bool keepAttack = param("Synth mode") != nullptr && valueOf(param("Synth mode")) == 2.0f;
        for (auto* k : attackKeys)
            showIfChanged(k, keepAttack);
        for (auto* v : transientValues)
            showIfChanged(v, !keepAttack);
        requestedTempo = tempo;
        // A change of parameter 0 drops the layer states tied to the previous sound. The first
        // pass is left out, as there is no earlier value to compare.
        if (!requested.empty() && !c.empty() && !(requested[0] == c[0]))
        {
            refLayer = -1;
            tunerLayer = -1;
            layerView = false;
        }
        requested = c;
        requestedNote = note;
        previewWorker.request(c, note, tempo, processor.attackPool, requestedRate);
        repaint();
    }

    std::shared_ptr<Preview> taken;
    {
        // The lock covers just the handover of the pointer, so the worker is not held up by the
        // comparison or the repaint.
        const juce::ScopedLock hold(previewWorker.lock);
        taken = std::move(previewWorker.done);
        previewWorker.done.reset();
    }
    // A preview made for any other inputs belongs to an older request: a newer one is under way.
    if (taken != nullptr && sameValues(taken->params, requested) && taken->note == note && taken->tempo == tempo
        && taken->bounce.rate == requestedRate)
    {
        preview = std::move(taken);
        repaint();
    }
}

void Screen::syncSet()
{
    // Comparing version numbers makes the usual pass cheap; the lock and the copy are needed only
    // after a change.
    if (processor.setVersion.load() == variantsVersion)
        return;
    // The shared copy shows the old pads. Dropping it makes snapshot() build a new one, while
    // history entries keep the old object alive.
    sharedSet.reset();
    int version = 0;
    {
        // Set and version are read under one lock so they belong together.
        const juce::ScopedLock hold(processor.setLock);
        variants = processor.variantSet;
        version = processor.setVersion.load();
    }
    variantsVersion = version;
    // The side is the editor's own state and must not be replaced by the one stored with the set.
    variants.side = side;
    repaint();
}

void Screen::commitSet()
{
    sharedSet.reset();
    // Taking over the returned version keeps the next syncSet from loading back the set this
    // editor has just stored.
    variantsVersion = processor.storeSet(variants);
    processor.updateHostDisplay(juce::AudioProcessor::ChangeDetails().withNonParameterStateChanged(true));
    repaint();
}

void Screen::dropFit()
{
    if (fitRunning)
        autoFit.cancel();
    fitResult.reset();
    fitRunning = false;
    fitUnusable = false;
    // No kit has index -1, so updateFit will see a difference and send a new request.
    fitKit = -1;
}

void Screen::matchFile(const juce::File& file)
{
    dropFit();
    matchPending = true;
    match.reset();
    matchRow = 0;
    referenceMatch.request(file, note);
    status = "Analysing the WAV and rendering the library in the background.";
    repaint();
}

void Screen::pollMatch()
{
    if (match != nullptr && match->note != note && pageIndex == 6)
        matchFile(match->file);
    if (!matchPending)
    {
        // With no analysis under way, the pass goes to the fit, which builds on the finished
        // ranking.
        updateFit();
        return;
    }
    std::shared_ptr<const ReferenceMatch::Result> result;
    {
        const juce::ScopedLock hold(referenceMatch.lock);
        result = std::move(referenceMatch.done);
        referenceMatch.done.reset();
    }
    if (result == nullptr)
    {
        repaint(); // the progress of the worker
        return;
    }
    // Three endings follow: a message is shown as the error, a result for the current note is
    // accepted, and one for another note starts the analysis again with the same file.
    matchPending = false;
    if (result->message.isNotEmpty())
    {
        status = result->message;
        repaint();
    }
    else if (result->note == note)
    {
        match = std::move(result);
        status = "Ranked by sound. Rows audition at matched peak. Load replaces edits on this side. Undo restores "
                 "them.";
        repaint();
    }
    else
        matchFile(result->file);
}

bool Screen::fitCurrent() const
{
    if (fitResult == nullptr || match == nullptr)
        return false;
    const auto* list = ranking(*match, matchList);
    if (matchRow < 0 || matchRow >= (int) list->size() || match->note != note)
        return false;
    // A result counts only for the kit, mask and output level it was made with. Changing one of
    // them disables the play and apply keys until a new fit arrives.
    return fitResult->candidate == (*list)[(size_t) matchRow].kit && fitResult->mask == fitMask
           && fitLevel == valueOf(processor.output);
}

void Screen::updateFit()
{
    const auto* list = match != nullptr ? ranking(*match, matchList) : nullptr;
    const bool fittable = list != nullptr && matchRow >= 0 && matchRow < (int) list->size() && match->note == note
                          && pageIndex == 6 && fitMask != 0;
    if (!fittable)
    {
        if (fitRunning)
            dropFit(); // a kept result survives leaving the page while no fit runs
        return;
    }

    const int kit = (*list)[(size_t) matchRow].kit;
    const float level = valueOf(processor.output);
    if (fitKit != kit || fitRequestMask != fitMask || !(fitLevel == level))
    {
        // dropFit resets fitKit, so the new inputs have to be stored after it.
        dropFit();
        fitKit = kit;
        fitRequestMask = fitMask;
        fitLevel = level;
        autoFit.request(match, fitKit, fitRequestMask, fitLevel);
        fitRunning = true;
        repaint();
    }
    // A finished or unusable fit stays as it is until its inputs change, so a failure is not
    // retried on each pass.
    if (!fitRunning)
        return;

    std::shared_ptr<const AutoFit::Result> taken;
    {
        const juce::ScopedLock hold(autoFit.lock);
        taken = std::move(autoFit.done);
        autoFit.done.reset();
    }
    if (taken != nullptr)
    {
        // The values are usable only if there is one for each parameter of the processor.
        const bool complete = taken->values.size() == (size_t) processor.getParameters().size();
        if (taken->model != nullptr && complete)
        {
            // The fitted model needs a slot in the phase bank before the result can refer to it.
            // Slot 0 means that none was free, and the result is discarded.
            const int slot = processor.attackPool->phasePool.add(*taken->model, 0);
            if (slot == 0)
            {
                fitRunning = false;
                fitUnusable = true;
                status = "Phase bank full. Save and reopen the project.";
                return;
            }
            // The worker's result is const, so the slot number is written into a copy, normalised
            // like the other values.
            auto kept = std::make_shared<AutoFit::Result>(*taken);
            kept->values[(size_t) processor.phaseVoice.model->getParameterIndex()] =
                processor.phaseVoice.model->convertTo0to1((float) slot);
            taken = std::move(kept);
        }
        if (complete)
            fitResult = std::move(taken);
        else
            fitUnusable = true;
        fitRunning = false;
    }
    repaint(20, 277, 1160, 376);
}

void Screen::checkRoom(const juce::File& wav)
{
    // The inputs are stored with the check so that pollRoom can tell whether the sound has changed
    // since.
    auto check = std::make_shared<RoomMatch>();
    check->file = wav;
    check->params = capture();
    check->note = note;
    check->tempo = processor.motion.hostTempo.load();
    roomCheck = check;
    previewWorker.checkRoom(check, processor.attackPool);
    status = "Comparing both Zozo 2.0 renders...";
    repaint();
}

void Screen::pollRoom()
{
    // The exchange clears the flag as it reads it, so the notice appears once.
    if (processor.missingRenderTag.exchange(false))
    {
        status = "Zozo 2.0 has no render tag. Favorites > Zozo 2.0 can check an archived WAV.";
        repaint();
    }
    if (roomCheck == nullptr)
        return;
    std::shared_ptr<RoomMatch> answer;
    {
        const juce::ScopedLock hold(previewWorker.lock);
        answer = std::move(previewWorker.roomDone);
        previewWorker.roomDone.reset();
    }
    // Pointers are compared, so an answer to a check that has since been replaced is ignored.
    if (answer == nullptr || answer != roomCheck)
        return; // nothing yet, or the answer to a forgotten check
    // Cleared before setRoomMode below, which runs timerCallback and so enters this method again;
    // the inner call then stops early.
    roomCheck.reset();
    if (sameValues(answer->params, capture()) && answer->note == note
        && answer->tempo == processor.motion.hostTempo.load())
    {
        // Negative means no match and carries a message, 0 selects the factory version, and a
        // positive value selects Auto Fit.
        const int outcome = answer->outcome.load();
        if (outcome < 0)
            status = answer->message;
        else
        {
            setRoomMode(outcome != 0);
            // Set after setRoomMode, which writes a status of its own.
            status = juce::String("Exact match   /   ") + (outcome == 0 ? "Factory" : "Zozo 2.0 Auto Fit")
                     + "   /   Save to keep it.";
        }
    }
    else
        status = "Sound changed. Run the archive check again.";
    repaint();
}

void Screen::setRoomMode(bool useAutoFit)
{
    Param* rounding = processor.legacyRoomRounding;
    // The history gets an entry only if the mode really changes.
    if ((valueOf(rounding) > 0.5f) != useAutoFit)
    {
        remember();
        put(rounding, useAutoFit ? 1.0f : 0.0f);
    }
    // Cleared before timerCallback, or a waiting notice about the missing tag would replace the
    // status set here.
    processor.missingRenderTag.exchange(false);
    status = useAutoFit ? "Zozo 2.0 Auto Fit selected. Save to keep this version."
                        : "Factory version selected. Save to keep this version.";
    timerCallback();
    repaint();
}
}
