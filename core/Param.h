#pragma once
#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>

// Every processor parameter is a framework float parameter with a linear range; the engine reads its
// plain value directly. Each parameter also writes its plain value through to a copy: a slot of its
// processor's contiguous value table (Rudo::plainValues), or a slot inside the parameter itself when it
// is built on its own. The engine reads the table, so that a note-on's few hundred reads fall on a few
// dozen cache lines rather than on one framework object each.
class Param : public juce::AudioParameterFloat
{
public:
    // copy: the slot the plain value is written through to; null keeps it inside this parameter.
    Param(const juce::ParameterID& id, const juce::String& name, juce::NormalisableRange<float> range,
          float defaultValue, std::atomic<float>* copy = nullptr);

    // Sets the plain value as the framework's assignment does, notifying the host.
    Param& operator=(float plainValue)
    {
        juce::AudioParameterFloat::operator=(plainValue);
        return *this;
    }

    // The slot that holds the same plain value as get().
    const std::atomic<float>& plainCopy() const { return *copy; }

private:
    // Runs after every change of the value, on the thread that made it (the host's, the editor's or a
    // worker's; the audio thread for the host's automation).
    void valueChanged(float) override;

    std::atomic<float> own { 0.0f };
    std::atomic<float>* const copy;
};

// A parameter as the engine holds it: the framework object, reached through ->, for everything but the
// value, and the slot of the value's copy. Built from the parameter's pointer and turned back into it
// where a pointer is wanted; empty (no parameter) by default.
class ParamRef
{
public:
    ParamRef() = default;
    ParamRef(Param* p) : param(p), plain(p != nullptr ? &p->plainCopy() : nullptr) {}

    operator Param*() const { return param; }
    Param* operator->() const { return param; }

    // The plain value: the same float as param->get().
    float value() const { return plain->load(); }

private:
    Param* param = nullptr;
    const std::atomic<float>* plain = nullptr;
};

// Plain value of a parameter as the engine reads it.
inline float valueOf(const Param* p) { return p->get(); }
inline float valueOf(ParamRef p) { return p.value(); }
