#pragma once
#include "core/AttackPool.h"
#include "core/Kit.h"
#include "core/KitPartsSample.h"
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
#include "engine/PitchAhead.h"
#include "engine/PlaybackRequest.h"
#include "engine/ReferencePlayback.h"
#include "engine/Room.h"
#include "engine/Unit.h"
#include "engine/Voice.h"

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
    static constexpr int maxUnits = 12;

    // Level match of grain-read layers within one hit.
    struct GrainMatch
    {
        float energy[2] {};
        float coef = 0.0f;
        bool on = false;
        float amount = 0.0f;
    };

    // The owner's crossfade state for its morph companion: attack, punch, body and tail shares, the
    // companion's trim, the samples since the companion's hit (-1: the companion renders nothing) and the
    // blend time in ms.
    struct MorphDuck
    {
        float weights[4] {};
        float trimGain = 1.0f;
        int counter = -1;
        double blendMs = 20.0;
    };

    // The twelve parameters of one layer slot, in suffix order; "Stretch" belongs here although
    // the twelve "Stretch" parameters are registered after the other 132 layer parameters.
    struct LayerParams
    {
        ParamRef sample;
        ParamRef gainDb;
        ParamRef tuneSt;
        ParamRef shiftMs;
        ParamRef inMs;
        ParamRef outMs;
        ParamRef phase;
        ParamRef mute;
        ParamRef solo;
        ParamRef track;
        ParamRef drive;
        ParamRef stretch;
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
    // of the module that holds this code, resolved once at first use; an empty File when the module path
    // cannot be named.
    static juce::File bundledBank();

    // Tests link the system statically, so the module path names the test program rather than a bundle:
    // this points every processor built afterwards at a fixture bank folder instead (an empty File
    // restores the bundled bank). It is reachable from code only.
    static void useBankFolder(const juce::File& folder);

    // The parts cache: every kit of the bank split into attack, body and sub (core/KitPartsSample.h), one
    // entry per kit in kit order, built by the first call in the process from the bank folder and kit
    // count it is given, and returned unchanged, whatever the arguments, by every later call. The first
    // call reads the parts and sustain files in cacheDir() or renders and writes them; a call made on
    // another thread while it runs waits for it. Called by the constructor of every instance that is
    // neither bare nor built from a source, when the bank holds at least one layer.
    static const std::vector<KitParts::Sample>& sharedParts(const juce::File& bankDir, int kitCount);
    // The build behind sharedParts, into a cache folder: reads "Parts-22-<hash>.bin" when it is valid,
    // else renders every kit for 500 ms with a bare processor and rewrites the file, then fills the
    // sustain parts with loadSustain. threads: processors rendering kits at once (0: one per core, at most
    // 8); the result and the files do not depend on it.
    static std::vector<KitParts::Sample> buildParts(const juce::File& bankDir, int kitCount,
                                                    const juce::File& cacheFolder, int threads = 0);
    // Fills the three sustain vectors of every entry from "Sustain-22-<hash>.bin" in the cache folder or,
    // when that file is missing or invalid, from full-length renders of every kit, written to that file.
    // True when the file was read.
    static bool loadSustain(std::vector<KitParts::Sample>& samples, const juce::File& cacheFolder,
                            juce::uint64 bankHash, int threads = 0);
    // The bank's identity in the cache file names: the framework's 64-bit hash of the "rack.json" text,
    // XOR the modification time of "samples.bin" in ms, XOR its size in bytes.
    static juce::uint64 bankHash(const juce::File& bankDir);
    // The folder of the cache files: "Zozo Devorarod" in the user's cache folder.
    static juce::File cacheDir();
    // Kits rendered by the cache builders in this process (parts and sustain renders each count one).
    static std::atomic<int> cacheRenders;

    // The effective layer of a slot 0..11: the current kit's own layer, a bank layer with neutral
    // shaping, or the empty layer.
    Layer layer(int slot) const;
    // The same layer without its name (Layer::unnamed), as a hit reads it.
    Layer layerSound(int slot) const;

    // The variation group of one of this processor's parameters (0..11 layers, 12 Body, 13 Sub), or -1
    // for a parameter that never varies between pads.
    int variantGroup(const juce::AudioProcessorParameter* parameter) const;
    // Replaces the pad set under setLock and answers the incremented setVersion.
    int storeSet(const VariantSet& set);
    // A copy of the pad set, taken under setLock.
    VariantSet copySet() const;

    // Index of the current kit: forcedKit when it is 0 or more, else "Kit" minus one, limited to the kits.
    int currentKit() const;

    // Starts a hit of the single voice: note 0..127, velocity 0..1; withoutPhaseVoice leaves the phase
    // voice out of it. Audio thread only.
    void hit(int note, float velocity, bool withoutPhaseVoice);
    // Renders one block of the voice into channels 0 and 1 sample by sample, starting a hit at the first
    // sample when trigger (a note, bit 7 = without the phase voice) is 0 or more and at every note-on.
    void processRack(juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi, int trigger);

    // --- members, in declaration order ---
    juce::File dataDir;
    juce::File bankDir;
    std::unique_ptr<juce::MemoryMappedFile> samplesMap;
    std::vector<Kit> kits;
    std::vector<Layer> bankLayers { Layer {} };
    juce::StringArray kitNames;

    // The plain value of every parameter by index, written through by the parameter on every change
    // (Param): the engine reads its values here, in one block of memory.
    alignas(64) std::atomic<float> plainValues[parameterCount] {};

    ParamRef kit;
    ParamRef output;
    ParamRef heat;
    ParamRef tone;
    ParamRef root;
    ParamRef snap;
    ParamRef fall;
    ParamRef width;
    ParamRef kitFx;
    LayerParams layerParams[layerSlots];
    ParamRef fullTail;

    Motion motion;
    Generator generator;
    std::shared_ptr<AttackPool> attackPool = std::make_shared<AttackPool>();
    const AttackPool::Clip* attackClip = nullptr; // the attack clip of the current hit
    float velocityScale = 0.0f;                   // velocity / (115/127) of the current hit
    ParamRef synthWavSlot;
    DriveLab driveLab;
    ParamRef fineUs[layerSlots];

    std::atomic<int> pendingTrigger { -1 };               // a posted note for the next block; -1 = none
    juce::AudioBuffer<float>* layerPositionTap = nullptr; // render tap: 12 channels of source positions
    juce::AudioBuffer<float>* layerTap = nullptr;         // render tap: 24 channels of layer stems
    Room room;
    Voice voices[layerSlots];
    GrainMatch grainMatch;
    PitchAhead pitchAhead;       // the pitch ratios of the hit's coming samples
    int searchWait = 0;          // samples until the next grain search ahead of its switch
    Grains::AheadScan aheadScan; // the search ahead that runs a share at a time, if one is pending
    bool sideBySide = true;      // the layer loop runs voices side by side where the processor can (VoiceLanes)

    double sampleRate = 48000.0;
    std::atomic<double> publishedRate { 48000.0 };
    int voicePosition = -1; // samples since the current hit started; -1 = silent

    const juce::StringArray layerSuffixes { "Sample", "Gain dB", "Tune st", "Shift ms", "In ms", "Out ms",
                                            "Phase",  "Mute",    "Solo",    "Track",    "Drive", "Stretch" };
    LayerAmp layerAmp;
    LayerAmp::Curve layerCurves[layerSlots];
    KitParts kitParts;
    PhaseVoice phaseVoice;
    KickMorph kickMorph;
    MorphDuck morphDuck;

    Rudo* const source;
    std::unique_ptr<Rudo> companion;
    const bool isWorker;
    int forcedKit = -1;

    juce::AudioBuffer<float>* outputTap = nullptr;    // render tap: a copy of each processed block
    juce::AudioBuffer<float>* companionTap = nullptr; // render tap: the companion's sample before the mix
    ReferencePlayback referencePlayback[3];           // the three audition records
    int playingSlot = 0;                              // the record the audio thread holds
    int playbackSlot = 2;                             // the record the editor fills next
    PlaybackRequest playbackRequest;                  // the record handed over between the two
    const ReferencePlayback* playing = nullptr;       // the record being auditioned; null = none
    int playPosition = 0;                             // output samples already auditioned

    Unit units[maxUnits];
    Unit::Scratch unitScratch[maxUnits] {};
    int unitCount = 0;
    int extraTail = 0;
    // With "Full tail" on: the samples the effect units ring on after the hit's last layer has ended (the
    // look-ahead of the linear dynamics and the length of each response the reverb units play), and the
    // hit's position where that layer ended (-1 until it has).
    int ringTail = 0;
    int dryEnd = -1;
    bool useRackInput = false;
    bool dryClip = false;
    bool rackMix = false;
    bool rackSoft = false;
    bool rackCrossfade = false;
    float driveOffsetDb = 0.0f;
    float fxHighpassState[2] {};
    float fxHighpassCoef = 0.0f;
    float toneState[2] {};
    float presenceState[2] {};
    float presenceCoef = 0.0f;
    float rackHeadroom = 1.0f;
    bool anySolo = false;

    ParamRef legacyRoomRounding;
    ParamRef kitFxModel;
    ParamRef legacyAutoFx;
    ParamRef legacyRackInput;
    ParamRef legacyDynamics;

    std::atomic<bool> missingRenderTag { false };
    juce::CriticalSection setLock;
    std::atomic<int> setVersion { 0 };
    VariantSet variantSet;

private:
    // The layer record a slot plays from, and whether it plays with neutral shaping (a bank layer chosen
    // by "L<n> Sample").
    struct SlotSource
    {
        const Layer* layer;
        bool neutral;

        // The layer as the slot plays it, without its name.
        Layer sound() const;
    };
    // The one selection behind layer and layerSound: the current kit's own layer, a bank layer or the
    // empty layer, by the slot's "Sample".
    SlotSource slotSource(int slot) const;

    // Plays the audition record over the rendered block until its end or the block's first note event.
    void playAudition(juce::AudioBuffer<float>& buffer, const juce::MidiBuffer& midi);
    void loadBank();
    void registerParameters();
    void migrateValues(std::vector<float>& values, int version, int stored) const;
    bool differsFromDefaults(const std::vector<float>& values, int stored) const;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(Rudo)
};
