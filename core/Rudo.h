#pragma once
#include "core/AttackPool.h"
#include "core/Kit.h"
#include "core/Layer.h"
#include "core/Param.h"
#include "core/VariantSet.h"
#include "engine/DriveLab.h"
#include "engine/Generator.h"
#include "engine/KickMorph.h"
#include "engine/KitParts.h"
#include "engine/LayerAmp.h"
#include "engine/Motion.h"
#include "engine/PhaseVoice.h"

#include <atomic>
#include <memory>
#include <vector>

// The processor: one monophonic kick voice built from the factory bank and shaped by 585 parameters.
// One class serves five kinds of instance, chosen by the constructor's arguments:
//   host            Rudo(nullptr, false, false)  built by the plug-in's factory entry
//   companion       Rudo(owner,   false, false)  the morph companion, built by its owner's prepareToPlay
//   preview         Rudo(nullptr, false, false)  a preview worker's private instance
//   analysis worker Rudo(nullptr, true,  false)  reference matching and Auto Fit
//   cache builder   Rudo(nullptr, true,  true)   renders the parts and sustain caches
class Rudo : public juce::AudioProcessor
{
public:
    static constexpr int parameterCount = 585;
    static constexpr int layerSlots = 12;

    // The twelve parameter pointers of one layer slot, in suffix order; "Stretch" belongs here although
    // the twelve "Stretch" parameters are registered after the other 132 layer parameters.
    struct LayerParams
    {
        Param* sample = nullptr;
        Param* gainDb = nullptr;
        Param* tuneSt = nullptr;
        Param* shiftMs = nullptr;
        Param* inMs = nullptr;
        Param* outMs = nullptr;
        Param* phase = nullptr;
        Param* mute = nullptr;
        Param* solo = nullptr;
        Param* track = nullptr;
        Param* drive = nullptr;
        Param* stretch = nullptr;
    };

    Rudo(Rudo* source, bool worker, bool bare);
    ~Rudo() override;

    const juce::String getName() const override;
    void prepareToPlay(double sampleRate, int maximumExpectedSamplesPerBlock) override;
    void releaseResources() override;
    void processBlock(juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;
    using juce::AudioProcessor::processBlock;
    double getTailLengthSeconds() const override;
    bool acceptsMidi() const override;
    bool producesMidi() const override;
    void reset() override;
    juce::AudioProcessorEditor* createEditor() override;
    bool hasEditor() const override;
    int getNumPrograms() override;
    int getCurrentProgram() override;
    void setCurrentProgram(int index) override;
    const juce::String getProgramName(int index) override;
    void changeProgramName(int index, const juce::String& newName) override;
    void getStateInformation(juce::MemoryBlock& destData) override;
    void setStateInformation(const void* data, int sizeInBytes) override;
    bool isBusesLayoutSupported(const BusesLayout& layouts) const override;

    // Reads a saved state (host state or favourite file), validating all of it before anything changes.
    // True when it was accepted and applied; false when refused, with every parameter and the pad set
    // untouched (clips and models read before the refusal stay in the pool, which is only ever filled).
    bool readProject(const void* data, int sizeInBytes);

    // The factory bank folder inside the bundle ("Contents/Resources/Zozo Factory"), found from the path
    // of the module that holds this code; an empty File when the module path cannot be named.
    static juce::File bundledBank();

    // Tests link the system statically, so the module path names the test program rather than a bundle:
    // this points every processor built afterwards at a fixture bank folder instead (an empty File
    // restores the bundled bank). It is reachable from code only.
    static void useBankFolder(const juce::File& folder);

    // The effective layer of a slot 0..11: the current kit's own layer, a bank layer with neutral
    // shaping, or the empty layer.
    Layer layer(int slot) const;

    // The variation group of one of this processor's parameters (0..11 layers, 12 Body, 13 Sub), or -1
    // for a parameter that never varies between pads.
    int variantGroup(const juce::AudioProcessorParameter* parameter) const;
    // Replaces the pad set under setLock and answers the incremented setVersion.
    int storeSet(const VariantSet& set);
    // A copy of the pad set, taken under setLock.
    VariantSet copySet() const;

    // Index of the current kit: forcedKit when it is 0 or more, else "Kit" minus one, limited to the kits.
    int currentKit() const;

    // --- members, in declaration order ---
    juce::File dataDir;
    juce::File bankDir;
    std::unique_ptr<juce::MemoryMappedFile> samplesMap;
    std::vector<Kit> kits;
    std::vector<Layer> bankLayers { Layer {} };
    juce::StringArray kitNames;

    Param* kit = nullptr;
    Param* output = nullptr;
    Param* heat = nullptr;
    Param* tone = nullptr;
    Param* root = nullptr;
    Param* snap = nullptr;
    Param* fall = nullptr;
    Param* width = nullptr;
    Param* kitFx = nullptr;
    LayerParams layerParams[layerSlots];
    Param* fullTail = nullptr;

    Motion motion;
    Generator generator;
    std::shared_ptr<AttackPool> attackPool = std::make_shared<AttackPool>();
    Param* synthWavSlot = nullptr;
    DriveLab driveLab;
    Param* fineUs[layerSlots] {};

    double sampleRate = 48000.0;
    std::atomic<double> publishedRate { 48000.0 };

    const juce::StringArray layerSuffixes { "Sample", "Gain dB", "Tune st", "Shift ms", "In ms",   "Out ms",
                                            "Phase",  "Mute",    "Solo",    "Track",    "Drive", "Stretch" };
    LayerAmp layerAmp;
    KitParts kitParts;
    PhaseVoice phaseVoice;
    KickMorph kickMorph;

    Rudo* const source;
    std::unique_ptr<Rudo> companion;
    const bool isWorker;
    int forcedKit = -1;

    Param* legacyRoomRounding = nullptr;
    Param* kitFxModel = nullptr;
    Param* legacyAutoFx = nullptr;
    Param* legacyRackInput = nullptr;
    Param* legacyDynamics = nullptr;

    std::atomic<bool> missingRenderTag { false };
    juce::CriticalSection setLock;
    std::atomic<int> setVersion { 0 };
    VariantSet variantSet;

private:
    // Prepares every stage's impulse responses for the rate and grows the room's histories to fit them.
    void prepareRooms(double rate);
    // Plays the audition record over the rendered block until its end or the block's first note event.
    void playAudition(juce::AudioBuffer<float>& buffer, const juce::MidiBuffer& midi);
    void loadBank();
    void registerParameters();
    void migrateValues(std::vector<float>& values, int version, int stored) const;
    bool differsFromDefaults(const std::vector<float>& values, int stored) const;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(Rudo)
};
