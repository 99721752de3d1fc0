#pragma once
#include <juce_core/juce_core.h>

// Seeded damage to a plug-in's component state chunk, for checking that a host can load damaged
// projects safely. The chunk is the one inside a host state written by PluginSession::saveState (a
// binary XML document whose "IComponent" element holds the chunk in the framework's base-64 form); the
// framework's VST3 wrapper ends it with its private trailer:
//   [plug-in chunk] [int64 0] [private data, n bytes] [int64 n] "JUCEPrivateData"
struct StateFuzz
{
    struct Mutant
    {
        juce::MemoryBlock bytes;
        bool trailer = false;     // some edit was aimed at the trailer
        bool privateData = false; // some edit was aimed inside the trailer's private data
    };

    // The component chunk of a host state; false when the bytes are not such a state.
    static bool componentOf(const juce::MemoryBlock& hostState, juce::MemoryBlock& component);
    // The host state with its component chunk replaced (the controller's chunk is kept).
    static juce::MemoryBlock withComponent(const juce::MemoryBlock& hostState, const juce::MemoryBlock& component);

    // One damaged copy of a chunk: one to four edits (bit flips, byte overwrites, truncations, insertions,
    // deletions, rewrites of the trailer's size field, overwrites inside the private data that the size
    // field delimits, such as a large count), about half of them aimed at the trailer's end.
    static Mutant mutate(const juce::MemoryBlock& chunk, juce::Random& random);
};
