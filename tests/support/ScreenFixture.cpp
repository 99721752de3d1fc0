/*
 * Shares one fixture bank across a test suite and gives each test a processor that loads it, with
 * helpers to find parameters and keys, wait for previews and build saved states. The bank is
 * written once before the suite's first test and freed after its last.
 */
#include "support/ScreenFixture.h"

FixtureBank* ScreenFixture::bank = nullptr;
juce::File* ScreenFixture::folder = nullptr;

void ScreenFixture::SetUpTestSuite()
{
    bank = new FixtureBank;
    FixtureBank::LayerSpec body;
    body.frames = FixtureBank::kick(48000.0, 0.3);
    // The order of these calls sets the kit indices the tests rely on.
    for (const char* name :
         { "Acoustic / Deep / Round", "Acoustic / Tight / Punch", "Electronic / Hard / Round", "Plain" })
        bank->addKit({ name, { body } });
    FixtureBank::LayerSpec fourth = body;
    // Layer slots count from 0, so this is the fourth.
    fourth.slot = 3;
    bank->addKit({ "Lo-fi / Dusty / Thump", { fourth } });
    bank->addKit({ "A / B / C", { body } });
    folder = new juce::File(bank->write());
}

void ScreenFixture::TearDownTestSuite()
{
    delete folder;
    delete bank;
    folder = nullptr;
    bank = nullptr;
}

// The use member is declared before the processor, so the bank is already selected when the
// processor is built. The folder must exist by then.
ScreenFixture::ScreenFixture() : use(*folder) {}

Param* ScreenFixture::find(const juce::String& name)
{
    for (auto* p : processor.getParameters())
        if (p->getName(256) == name)
            return dynamic_cast<Param*>(p);
    ADD_FAILURE() << "no parameter " << name;
    return nullptr;
}

zazodur::Key* ScreenFixture::keyAt(zazodur::Screen& s, juce::Rectangle<int> r)
{
    for (auto* k : s.keyList)
        if (k->getBounds() == r)
            return k;
    return nullptr;
}

bool ScreenFixture::waitForCurrentPreview(zazodur::Screen& s)
{
    // 2000 tries with 5 ms sleeps give about 10 s. The timer is called by hand, and a preview
    // counts only when its parameters, note, tempo and rate match the request.
    for (int i = 0; i < 2000; ++i)
    {
        s.timerCallback();
        if (s.preview != nullptr && s.preview->params == s.requested && s.preview->note == s.requestedNote
            && s.preview->tempo == s.requestedTempo && s.preview->bounce.rate == s.requestedRate)
            return true;
        juce::Thread::sleep(5);
    }
    return false;
}

juce::MemoryBlock ScreenFixture::stateWithPads(float kit, float outputDb, int activePad, ParamValues* base)
{
    Rudo source(nullptr, false, false);
    zazodur::put(source.kit, kit);
    zazodur::put(source.output, outputDb);
    VariantSet set;
    for (auto* p : source.getParameters())
        set.base.push_back(p->getValue());
    // Each pad starts equal to the base, so switching pads changes no value.
    for (auto& pad : set.pads)
        pad = set.base;
    set.variables.push_back({ source.layerParams[0].gainDb, 0 });
    set.activePad = activePad;
    source.storeSet(set);
    if (base != nullptr)
        *base = set.base;
    juce::MemoryBlock state;
    source.getStateInformation(state);
    return state;
}
