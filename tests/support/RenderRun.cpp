/*
 * Renders a processor block by block into one buffer and offers the small helpers tests need
 * around that: building events, setting parameters, checking the output and finding the factory
 * bank. Event positions count over the whole render and are turned into offsets inside the block
 * that contains them.
 */
#include "tests/support/RenderRun.h"

#include <gtest/gtest.h>

#include <cmath>

juce::AudioBuffer<float> RenderRun::run(Rudo& r, int total, int block, const std::vector<Event>& events, int trigger)
{
    juce::AudioBuffer<float> out(2, total);
    out.clear();
    juce::AudioBuffer<float> buffer(2, block);
    juce::MidiBuffer midi;
    // The default of -1 posts nothing; 0 is a real trigger value.
    if (trigger >= 0)
        r.pendingTrigger.store(trigger);
    for (int at = 0; at < total; at += block)
    {
        // The last block may be short: 1000 samples in blocks of 512 run as 512 and 488. An event
        // at 600 lands in the second at offset 88.
        const int n = std::min(block, total - at);
        buffer.setSize(2, n, false, false, true);
        midi.clear();
        for (const auto& e : events)
            if (e.position >= at && e.position < at + n)
                midi.addEvent(e.message, e.position - at);
        r.processBlock(buffer, midi);
        for (int c = 0; c < 2; ++c)
            out.copyFrom(c, at, buffer, c, 0, n);
    }
    return out;
}

RenderRun::Event RenderRun::noteOn(int position, int note, int velocity, int channel)
{
    return { position, juce::MidiMessage::noteOn(channel, note, (juce::uint8) velocity) };
}

RenderRun::Event RenderRun::controller(int position, int number, int channel)
{
    return { position, juce::MidiMessage::controllerEvent(channel, number, 0) };
}

void RenderRun::set(Param* p, float plainValue)
{
    // The cast reaches the base class's setValue, which takes a normalised value and, unlike
    // setValueNotifyingHost, does not notify the host.
    static_cast<juce::AudioProcessorParameter*>(p)->setValue(p->convertTo0to1(plainValue));
}

bool RenderRun::clean(const juce::AudioBuffer<float>& b)
{
    for (int c = 0; c < b.getNumChannels(); ++c)
        for (int i = 0; i < b.getNumSamples(); ++i)
        {
            const float v = b.getSample(c, i);
            // Zero has its own class, so silence passes.
            if (!std::isfinite(v) || std::fpclassify(v) == FP_SUBNORMAL)
                return false;
        }
    return true;
}

float RenderRun::peak(const juce::AudioBuffer<float>& b)
{
    float m = 0.0f;
    for (int c = 0; c < b.getNumChannels(); ++c)
        m = std::max(m, b.getMagnitude(c, 0, b.getNumSamples()));
    return m;
}

juce::File RenderRun::factoryBank()
{
#ifdef ZOZO_FACTORY_BANK
    const juce::File folder(juce::String::fromUTF8(ZOZO_FACTORY_BANK));
    if (folder.getChildFile("rack.json").existsAsFile() && folder.getChildFile("samples.bin").existsAsFile())
        return folder;
    // The build writes this bank before it runs the tests: a missing bank is a broken build, not a reason
    // to skip every test over the factory kits.
    ADD_FAILURE() << "the factory bank the build writes is missing: " << folder.getFullPathName();
#endif
    return {};
}
