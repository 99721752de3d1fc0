/*
 * Builds a processor instance, registers its parameters and resolves which layer each slot plays.
 * Construction runs in a fixed order: locate the bank, map its samples, load the kits, then
 * register parameters whose ranges depend on what was loaded. Afterwards the lookups read plain
 * parameter values and answer from the loaded lists. An instance with a source copies that
 * source's lists instead of loading the bank.
 */
#include "core/Rudo.h"

#include "core/FactoryBank.h"
#include "editor/Panel.h"
#include "platform/Folders.h"

#include <dlfcn.h>

namespace
{
// Lives as long as the program, so slotSource can hand out its address.
const Layer emptyLayer;

juce::File& bankFolderForTests()
{
    static juce::File folder;
    return folder;
}
}

Rudo::Rudo(Rudo* sourceInstance, bool worker, bool bare)
    : juce::AudioProcessor(BusesProperties().withOutput("Out", juce::AudioChannelSet::stereo(), true)),
      dataDir(Folders::dataHome().getChildFile("Zozo Zazodur")), bankDir(bundledBank()), source(sourceInstance),
      isWorker(sourceInstance != nullptr || worker)
{
    if (source == nullptr)
    {
        const juce::File samplesFile = bankDir.getChildFile("samples.bin");
        if (bankDir != juce::File() && samplesFile.existsAsFile())
        {
            samplesMap = std::make_unique<juce::MemoryMappedFile>(samplesFile, juce::MemoryMappedFile::readOnly, false);
            // A failed mapping has null data; dropping it makes loadBank pass a null map rather
            // than an unusable one.
            if (samplesMap->getData() == nullptr)
                samplesMap.reset();
        }
    }

    // The bank comes first, because registerParameters takes the upper ends of "Kit" and the
    // "Sample" parameters from the loaded lists.
    loadBank();
    registerParameters();

    // Instances that are neither bare nor companions join the process-wide parts cache when the bank has a
    // layer; the first of them builds it.
    if (!bare && source == nullptr && bankLayers.size() >= 2)
        kitParts.cache = &sharedParts(bankDir, (int) kits.size());

    // isWorker is also true for companions, so they are set to defaults here too. setValue takes
    // normalised values and, unlike setValueNotifyingHost, does not report the change to a host.
    if (isWorker)
        for (auto* p : getParameters())
            p->setValue(p->getDefaultValue());

    // Normalised 1 is the top of the range 0 to 2, so the model becomes 2. This has to follow the
    // loop above, which would otherwise put the default back.
    if (bare)
        static_cast<juce::AudioProcessorParameter*>(kitFxModel)->setValue(1.0f);
}

// Members are destroyed in reverse order of declaration, so the companion goes before the bank
// lists and the sample map.
Rudo::~Rudo() = default;

void Rudo::loadBank()
{
    // The lists are copied once, at construction; later changes to the source's lists do not reach
    // this instance.
    if (source != nullptr)
    {
        kits = source->kits;
        bankLayers = source->bankLayers;
        kitNames = source->kitNames;
        return;
    }
    FactoryBank::load(bankDir, samplesMap.get(), kits, bankLayers, kitNames);
}

// Registration order fixes each parameter's index in plainValues and its place in saved states, so
// inserting or reordering calls would shift stored values onto other parameters. The first nine
// take 0 to 8, and "L1 Sample" is 9.
void Rudo::registerParameters()
{
    // Each parameter writes its plain value through to the slot of its index in plainValues.
    auto makeParam = [this](const juce::String& name, float minimum, float maximum, float defaultValue,
                            float step) -> Param*
    {
        // The size before adding is the index the new parameter will get. The assertion acts in
        // debug builds only, so an index beyond the array gets a null slot instead of an address
        // past its end.
        const int index = getParameters().size();
        jassert(index < parameterCount);
        auto* p = new Param(juce::ParameterID { name, 1 }, name, juce::NormalisableRange<float>(minimum, maximum, step),
                            defaultValue, index < parameterCount ? &plainValues[index] : nullptr);
        // The processor takes ownership of p; the returned pointer is only a reference to it.
        addParameter(p);
        return p;
    };

    // kitTop is at least 2 because a range from 1 to 1 would be empty. With a single kit, "Kit"
    // can therefore read 2, which currentKit limits to index 0.
    const int K = kitNames.size();
    const float L = (float) bankLayers.size();
    const float kitTop = (float) juce::jmax(K, 2);

    kit = makeParam("Kit", 1, kitTop, 1, 1);
    output = makeParam("Output", -48, 12, -9, 0.1f);
    heat = makeParam("Heat", 0, 30, 0, 0.1f);
    tone = makeParam("Tone", -12, 12, 0, 0.1f);
    root = makeParam("Root", -1, 127, -1, 1);
    snap = makeParam("Snap", 0, 36, 0, 0.1f);
    fall = makeParam("Fall", 1, 150, 20, 0.1f);
    kitFx = makeParam("Kit FX", 0, 1, 1, 0.01f);
    width = makeParam("Width", 0, 2, 1, 0.01f);

    // Eleven parameters per slot: item j of slot n has index 9 + 11n + j, so "L12 Drive" is 140.
    // The Stretch loop below then fills 141 to 152.
    for (int n = 0; n < layerSlots; ++n)
    {
        const juce::String prefix = "L" + juce::String(n + 1) + " ";
        LayerParams& lp = layerParams[n];
        lp.sample = makeParam(prefix + layerSuffixes[0], 0, L, 0, 1);
        lp.gainDb = makeParam(prefix + layerSuffixes[1], -60, 24, 0, 0.1f);
        lp.tuneSt = makeParam(prefix + layerSuffixes[2], -36, 36, 0, 0.1f);
        lp.shiftMs = makeParam(prefix + layerSuffixes[3], -500, 500, 0, 0.1f);
        lp.inMs = makeParam(prefix + layerSuffixes[4], -1500, 1500, 0, 0.1f);
        lp.outMs = makeParam(prefix + layerSuffixes[5], -1500, 1500, 0, 0.1f);
        lp.phase = makeParam(prefix + layerSuffixes[6], 0, 1, 0, 1);
        lp.mute = makeParam(prefix + layerSuffixes[7], 0, 1, 0, 1);
        lp.solo = makeParam(prefix + layerSuffixes[8], 0, 1, 0, 1);
        lp.track = makeParam(prefix + layerSuffixes[9], 0, 1, 0, 1);
        lp.drive = makeParam(prefix + layerSuffixes[10], 0, 30, 0, 0.1f);
    }
    for (int n = 0; n < layerSlots; ++n)
        layerParams[n].stretch = makeParam("L" + juce::String(n + 1) + " " + layerSuffixes[11], 0.25f, 8, 1, 0.001f);
    fullTail = makeParam("Full tail", 0, 1, 0, 1);
    for (int n = 0; n < layerSlots; ++n)
        fineUs[n] = makeParam("L" + juce::String(n + 1) + " Fine us", -100, 100, 0, 1);

    // Each of these groups registers its parameters through the same lambda, so the order of the
    // calls is part of the index layout as well.
    driveLab.add(makeParam);
    motion.add(makeParam);
    generator.add(makeParam);
    synthWavSlot = makeParam("Synth WAV slot", 0, 256, 0, 1);
    kickMorph.add(makeParam, K);
    layerAmp.add(makeParam);
    kitParts.add(makeParam, K);
    kitParts.addTiming(makeParam);
    kitParts.detail.add(makeParam, K);
    legacyRoomRounding = makeParam("Legacy room rounding", 0, 1, 0, 1);
    phaseVoice.add(makeParam);
    kitFxModel = makeParam("Kit FX model", 0, 2, 0, 1);
    legacyAutoFx = makeParam("Legacy auto FX", 0, 1, 0, 1);
    legacyRackInput = makeParam("Legacy rack input", 0, 1, 0, 1);
    legacyDynamics = makeParam("Legacy dynamics", 0, 1, 0, 1);

    jassert(getParameters().size() == parameterCount);
}

juce::File Rudo::bundledBank()
{
    // Tested on every call, ahead of the cached path, so setting or clearing the test folder takes
    // effect at once and leaves the cached path alone.
    if (bankFolderForTests() != juce::File())
        return bankFolderForTests();

    // The loader names the main program as it was started, possibly relative to the working folder of that
    // moment, so the name is resolved once, at first use: a host that changes its working folder later
    // still finds the same bank.
    static const juce::File bank = []
    {
        // Looking up an address inside this function names the module that contains it, even when
        // a host program loaded that module.
        Dl_info info {};
        if (dladdr(reinterpret_cast<const void*>(&Rudo::bundledBank), &info) == 0 || info.dli_fname == nullptr
            || info.dli_fname[0] == 0)
            return juce::File();

        // getChildFile returns an absolute path as it is, so the working folder matters only for a
        // relative name.
        const juce::File module =
            juce::File::getCurrentWorkingDirectory().getChildFile(juce::String::fromUTF8(info.dli_fname));

        // The module sits in "Contents/<architecture>-linux"; two folders up is the bundle's "Contents".
        return module.getParentDirectory().getParentDirectory().getChildFile("Resources/Zozo Factory");
    }();
    return bank;
}

void Rudo::useBankFolder(const juce::File& folder) { bankFolderForTests() = folder; }

// A forced kit is returned without a limit, so whoever sets it must keep it below the kit count.
// "Kit" counts from 1: with 40 kits, 3 gives index 2 and 45 gives 39.
int Rudo::currentKit() const
{
    if (forcedKit >= 0)
        return forcedKit;
    const int k = (int) valueOf(kit);
    return k > 0 ? juce::jmin(k - 1, (int) kits.size() - 1) : 0;
}

// The result points into kits or bankLayers, so it must not be kept across a change to those
// lists. Sample 0 means the kit's own layer. With five bank layers, 1 to 4 select one, while 5
// gives the empty layer.
Rudo::SlotSource Rudo::slotSource(int slot) const
{
    const int s = (int) valueOf(layerParams[slot].sample);
    if (s == 0)
        return { &kits[(size_t) currentKit()].layers[(size_t) slot], false };
    if (s > 0 && s < (int) bankLayers.size())
        return { &bankLayers[(size_t) s], true };
    return { &emptyLayer, false };
}

Layer Rudo::SlotSource::sound() const { return neutral ? layer->neutralShaping() : layer->unnamed(); }

Layer Rudo::layer(int slot) const
{
    const SlotSource from = slotSource(slot);
    Layer l = from.sound();
    // sound() leaves the name out, so it is taken from the source record again.
    l.name = from.layer->name;
    return l;
}

Layer Rudo::layerSound(int slot) const { return slotSource(slot).sound(); }

const juce::String Rudo::getName() const { return "Zozo Devorarod"; }

juce::AudioProcessorEditor* Rudo::createEditor() { return new Panel(*this); }

bool Rudo::hasEditor() const { return true; }

int Rudo::getNumPrograms() { return 1; }

int Rudo::getCurrentProgram() { return 0; }

void Rudo::setCurrentProgram(int) {}

// The one program is named, so that hosts list a named preset rather than a blank one.
const juce::String Rudo::getProgramName(int index) { return index == 0 ? juce::String("Default") : juce::String(); }

void Rudo::changeProgramName(int, const juce::String&) {}

// The voice is rendered into channels 0 and 1, so a layout with a mono or wider main output is
// refused.
bool Rudo::isBusesLayoutSupported(const BusesLayout& layouts) const
{
    return layouts.getMainOutputChannelSet() == juce::AudioChannelSet::stereo();
}

juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter() { return new Rudo(nullptr, false, false); }
