#include "ProcessorParams.h"

#include "core/Rudo.h"

std::vector<ProcessorParam> processorParams(const juce::File& bankFolder)
{
    Rudo::useBankFolder(bankFolder);
    // A bare worker: same parameters, ranges and defaults as the host instance, without joining the
    // parts cache.
    Rudo processor(nullptr, true, true);
    Rudo::useBankFolder({});

    std::vector<ProcessorParam> list;
    for (auto* p : processor.getParameters())
    {
        ProcessorParam entry;
        entry.name = p->getName(1024);
        if (auto* withId = dynamic_cast<juce::AudioProcessorParameterWithID*>(p))
            entry.id = withId->getParameterID();
        entry.defaultValue = p->getDefaultValue();
        entry.textAt0 = p->getText(0.0f, 128);
        entry.textAt1 = p->getText(1.0f, 128);
        // The wrapper gives a host a step count only for discrete parameters; every other parameter
        // reaches the host as continuous.
        const int steps = p->getNumSteps();
        const int continuous = juce::AudioProcessor::getDefaultNumParameterSteps();
        entry.steps = p->isDiscrete() && steps > 1 && steps < continuous ? steps : continuous;
        list.push_back(entry);
    }
    return list;
}

juce::uint32 wrapperParamId(const juce::String& id)
{
    // The wrapper hashes the string ID and clears the top bit (negative IDs upset some hosts).
    return (juce::uint32) id.hashCode() & 0x7fffffffu;
}
