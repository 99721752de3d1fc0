#pragma once
#include "core/PhasePool.h"

#include <juce_core/juce_core.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

// The pool of attack clips ("Synth WAV slot") and phase models ("Fit phase model") of a processor, shared
// through a shared pointer with the preview worker. Its slots are only ever filled, by compare-and-swap from
// null, and never emptied or changed while the pool lives: the audio thread and the workers load a slot and
// use its content read-only without a lock. The pool owns every stored clip and model.
class AttackPool
{
public:
    static constexpr int clipSlotCount = 257; // slots 1 .. 256 are usable; 0 means no clip

    static constexpr int maxFrames = 160000;
    static constexpr double minRate = 1000.0;
    static constexpr double maxRate = 384000.0;
    static constexpr float maxMagnitude = 1024.0f;
    static constexpr int maxImportName = 128;      // characters of the file name an import keeps
    static constexpr double importSeconds = 0.411; // an import keeps the first 411 ms and three samples

    // A short stereo recording played as the attack of a hit.
    struct Clip
    {
        juce::String name;
        int32_t frames = 0;         // 1 .. 160,000
        double rate = 0.0;          // Hz, 1,000 .. 384,000
        std::vector<float> samples; // interleaved left/right, 2 * frames finite values of magnitude <= 1,024

        // Same rate, same name and exactly the same samples.
        bool identical(const Clip& other) const;
    };

    AttackPool();
    ~AttackPool();

    // Answers the slot (1 .. 256) that now holds a clip identical to `clip`, or 0 when the clip breaks a
    // limit or every slot holds a different clip. The name is first made one the clip record holds
    // (ClipRecord::recordName: well-formed UTF-8 of at most 1,023 bytes). The pool keeps the clip only when it stores it in a free
    // slot; otherwise it is destroyed here.
    int insert(std::unique_ptr<Clip> clip);

    // Reads one clip record that must end the stream exactly and inserts its clip; the slot, or 0 when the
    // record is refused (nothing is read past the stream's end) or the insert answers 0.
    int read(juce::MemoryInputStream& stream);

    // Makes an attack clip of the opening of a WAV file (the first int(rate * 0.411) + 3 frames, or the
    // whole file when it is shorter; mono doubled to both channels, otherwise the first two channels) named
    // after the file name (bytes that are not UTF-8 become U+FFFD) cut to 128 characters, and inserts it;
    // the slot, or 0, also for a file that cannot be opened for reading.
    int importFile(const juce::File& file);

    // The clip in a slot, or null for an empty slot or a slot outside 1 .. 256. One atomic load.
    const Clip* clip(int slot) const noexcept
    {
        if (slot < 1 || slot >= clipSlotCount)
            return nullptr;
        return clips[slot].load(std::memory_order_acquire);
    }

    bool filled(int slot) const noexcept { return clip(slot) != nullptr; }

    PhasePool phasePool;

private:
    std::atomic<Clip*> clips[clipSlotCount];

    JUCE_DECLARE_NON_COPYABLE(AttackPool)
};
