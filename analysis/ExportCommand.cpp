#include "analysis/ExportCommand.h"

#include "analysis/PreviewWorker.h"
#include "core/Rudo.h"

#include <juce_gui_basics/juce_gui_basics.h>

namespace
{
// The part of a kit name after its last " / ".
juce::String shortName(const juce::String& name)
{
    const int cut = name.lastIndexOf(" / ");
    return cut >= 0 ? name.substring(cut + 3) : name;
}

// The sound's title as the editor makes it: the synthesiser or the kit, and the morph kit when the morph is
// on, made a legal file name.
juce::String soundTitle(Rudo& r)
{
    juce::String title =
        valueOf(r.generator.synthMode) == 1.0f ? juce::String("Synth") : shortName(r.kitNames[r.currentKit()]);
    if (valueOf(r.kickMorph.on) != 0.0f)
    {
        const int k = (int) valueOf(r.kickMorph.kit);
        title << " + " << shortName(r.kitNames[k <= 0 ? 0 : std::min(k, r.kitNames.size()) - 1]);
    }
    return juce::File::createLegalFileName(title);
}
}

int zozoExportSound(const float* values, int count, int note, double rate, const char* folder,
                    void (*report)(const char* json, void* context), void* context)
{
    const juce::ScopedJuceInitialiser_GUI framework;
    auto answer = std::make_unique<juce::DynamicObject>();
    answer->setProperty("file", "");
    answer->setProperty("frames", 0);
    answer->setProperty("rate", rate);
    answer->setProperty("bits", 24);
    answer->setProperty("message", "");

    Rudo sound(nullptr, true, false);
    const int parameters = sound.getParameters().size();
    juce::File written;
    // A caller outside the bundle hands these over unchecked: a value that is not a finite normalised
    // value, or a rate no host runs at, is refused before it reaches a processor.
    bool usable =
        values != nullptr && count >= parameters && note >= 0 && note <= 127 && rate >= 8000.0 && rate <= 384000.0;
    for (int i = 0; usable && i < parameters; ++i)
        usable = values[i] >= 0.0f && values[i] <= 1.0f;
    if (!usable)
        answer->setProperty("message", "The sound's values, note or rate are out of range.");
    else
    {
        const ParamValues params(values, values + parameters);
        Bounce::apply(sound, params);

        std::shared_ptr<Preview> preview;
        {
            PreviewWorker worker;
            worker.request(params, note, 0.0, sound.attackPool, rate);
            while (preview == nullptr)
            {
                juce::Thread::sleep(2);
                const juce::ScopedLock hold(worker.lock);
                preview = std::move(worker.done);
                worker.done.reset();
            }
        }
        const juce::String title =
            "Zozo - " + soundTitle(sound) + " - " + juce::MidiMessage::getMidiNoteName(note, true, true, 3);
        written = preview->bounce.save(juce::File(juce::String::fromUTF8(folder != nullptr ? folder : "")), title);
        answer->setProperty("frames", preview->bounce.audio.getNumSamples());
        answer->setProperty("rate", preview->bounce.rate);
    }
    if (usable && written == juce::File())
        answer->setProperty("message", "Could not write the WAV. Check the export folder.");
    else
        answer->setProperty("file", written.getFullPathName());

    const juce::String json = juce::JSON::toString(juce::var(answer.release()), true);
    if (report != nullptr)
        report(json.toRawUTF8(), context);
    return written == juce::File() ? 1 : 0;
}
