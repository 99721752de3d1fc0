// Donor parts, the detail envelope and the phase voice through the built bundle: other kits' parts and a
// phase model restored with the state change the hit, a neutral detail envelope does not, and the output
// stays finite and the same at every block size.
#include "HostRun.h"
#include "ProcessorParams.h"

#include "core/Rudo.h"
#include "tests/support/PoolFixtures.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <gtest/gtest.h>

#include <cmath>

namespace
{
juce::File factoryBank() { return builtBundle().getChildFile("Contents/Resources/Zozo Factory"); }

// "--set" arguments by parameter name, with plain values.
struct Settings
{
    std::vector<ProcessorParam> list = processorParams(factoryBank());
    juce::StringArray args;

    Settings& set(const juce::String& name, float plain, float minimum, float maximum)
    {
        for (size_t i = 0; i < list.size(); ++i)
            if (list[i].name == name)
            {
                args.addArray({ "--set", juce::String((int) i) + "="
                                             + juce::String((plain - minimum) / (maximum - minimum), 9) });
                return *this;
            }
        ADD_FAILURE() << "no parameter named " << name;
        return *this;
    }
};

double difference(const juce::AudioBuffer<float>& a, const juce::AudioBuffer<float>& b)
{
    double e = 0.0;
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < std::min(a.getNumSamples(), b.getNumSamples()); ++i)
            e += std::pow((double) a.getSample(c, i) - b.getSample(c, i), 2.0);
    return std::sqrt(e / std::max(1, a.getNumSamples()));
}
}

TEST(HostDonors, OtherKitsPartsChangeTheHit)
{
    TestFolder temp;
    const auto plain = renderHit(temp, "kit", {});
    const int kits = (int) processorParams(factoryBank())[0].textAt1.getIntValue();
    ASSERT_GT(kits, 20);

    // A neutral detail envelope takes the donor path without changing a sample.
    Settings neutral;
    neutral.set("Parts on", 1, 0, 1).set("Fit detail %", 100, 0, 100);
    EXPECT_TRUE(identical(renderHit(temp, "neutral", neutral.args), plain));

    Settings donors;
    donors.set("Parts on", 1, 0, 1)
        .set("Attack donor kit", 7, 0, (float) kits)
        .set("Body donor kit", 12, 0, (float) kits)
        .set("Sub donor kit", 20, 0, (float) kits)
        .set("Sub donor pitch st", -3, -24, 24)
        .set("Body donor stretch", 1.4f, 0.25f, 4);
    const auto changed = renderHit(temp, "donors", donors.args);
    EXPECT_GT(difference(changed, plain), 0.01);
    EXPECT_TRUE(identical(renderHit(temp, "donors-64", donors.args, 64), changed));
    EXPECT_TRUE(identical(renderHit(temp, "donors-1", donors.args, 1), changed));

    // The cached 500 ms parts, and a release from another kit's tail.
    Settings native;
    native.set("Parts on", 1, 0, 1)
        .set("Body donor kit", 30, 0, (float) kits)
        .set("Donor end ms", 500, 0, 16000)
        .set("Fit release kit", 3, 0, (float) kits)
        .set("Fit release end ms", 900, 500, 5000);
    EXPECT_GT(difference(renderHit(temp, "native", native.args), plain), 0.01);
}

TEST(HostDonors, APhaseModelRestoredWithTheStateChangesTheHit)
{
    TestFolder temp;
    const juce::String bundle = builtBundle().getFullPathName();

    // A state whose pool holds a model in slot 5 and whose "Fit phase model" names it, written by a
    // processor of this build (bare, so that it does not join the parts cache).
    juce::MemoryBlock chunk;
    for (const bool spectral : { false, true })
    {
        SCOPED_TRACE(spectral ? "spectral" : "partials");
        Rudo::useBankFolder(factoryBank());
        {
            Rudo writer(nullptr, true, true);
            auto set = [](Param* p, float v)
            { static_cast<juce::AudioProcessorParameter*>(p)->setValue(p->convertTo0to1(v)); };
            set(writer.kitFxModel, 0.0f);
            set(writer.kitParts.on, 1.0f);
            set(writer.kitParts.detail.percent, 100.0f);
            PhaseModel model = spectral ? pools::spectralModel(24000, 30, 4) : pools::partialModel(8, 24000, 4);
            model.modelStart = 0;
            ASSERT_EQ(writer.attackPool->phasePool.add(model, 5), 5);
            set(writer.phaseVoice.model, 5.0f);
            writer.getStateInformation(chunk);
        }
        Rudo::useBankFolder({});

        // Wrapped into a host state the way zozo-host saves one.
        const juce::File base = temp.file("base.state"), withModel = temp.file("model.state");
        const HostRun save = HostRun::run({ "state", bundle, "--out", base.getFullPathName() });
        ASSERT_EQ(save.exitCode, 0) << save.output;
        juce::MemoryBlock bytes;
        ASSERT_TRUE(base.loadFileAsData(bytes));
        auto xml = juce::AudioProcessor::getXmlFromBinary(bytes.getData(), (int) bytes.getSize());
        ASSERT_NE(xml, nullptr);
        auto* component = xml->getChildByName("IComponent");
        ASSERT_NE(component, nullptr);
        component->deleteAllTextElements();
        component->addTextElement(chunk.toBase64Encoding());
        juce::MemoryBlock out;
        juce::AudioProcessor::copyXmlToBinary(*xml, out);
        ASSERT_TRUE(withModel.replaceWithData(out.getData(), out.getSize()));

        Settings flat;
        flat.set("Parts on", 1, 0, 1).set("Fit detail %", 100, 0, 100);
        const auto without = renderHit(temp, "flat", flat.args);
        const auto played = renderHit(temp, "model", { "--state", withModel.getFullPathName() });
        EXPECT_GT(difference(played, without), 0.005);
        EXPECT_TRUE(identical(renderHit(temp, "model-64", { "--state", withModel.getFullPathName() }, 64), played));

        // The slot's shares at 0: the model is dropped and the flat detail render comes back.
        Settings noShares;
        noShares.args = { "--state", withModel.getFullPathName() };
        noShares.set("Fit phase Attack %", 0, 0, 100)
            .set("Fit phase Body %", 0, 0, 100)
            .set("Fit phase Tail %", 0, 0, 100);
        EXPECT_TRUE(identical(renderHit(temp, "no-shares", noShares.args), without));
    }
}
