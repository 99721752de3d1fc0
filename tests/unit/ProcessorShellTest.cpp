// The processor shell: instance kinds, the framework overrides and their answers, the bank folder, the
// editor window and block processing at every size and rate.
#include "core/FactoryBank.h"
#include "core/Rudo.h"
#include "editor/Panel.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace
{
using Set = juce::AudioChannelSet;

juce::AudioProcessor::BusesLayout layoutWithOutput(const Set& out, const Set* in = nullptr)
{
    juce::AudioProcessor::BusesLayout l;
    if (in != nullptr)
        l.inputBuses.add(*in);
    l.outputBuses.add(out);
    return l;
}

// Sets a few parameters away from their defaults through the framework's plain setter.
void moveAwayFromDefaults(Rudo& r)
{
    for (auto* p : r.getParameters())
        p->setValue(p->getDefaultValue() > 0.5f ? 0.0f : 1.0f);
}

bool allAtDefaults(Rudo& r, int except = -1)
{
    const auto& ps = r.getParameters();
    for (int i = 0; i < ps.size(); ++i)
        if (i != except && std::abs(ps[i]->getValue() - ps[i]->getDefaultValue()) > 1e-6f)
            return false;
    return true;
}
}

TEST(ProcessorShell, Answers)
{
    Rudo r(nullptr, false, false);
    EXPECT_EQ(r.getName(), "Zozo Devorarod");
    EXPECT_EQ(r.getTailLengthSeconds(), 16.0);
    EXPECT_TRUE(r.acceptsMidi());
    EXPECT_FALSE(r.producesMidi());
    EXPECT_TRUE(r.hasEditor());
    EXPECT_EQ(r.getNumPrograms(), 1);
    EXPECT_EQ(r.getCurrentProgram(), 0);
    r.setCurrentProgram(3);
    EXPECT_EQ(r.getCurrentProgram(), 0);
    EXPECT_EQ(r.getProgramName(0), "Default");
    EXPECT_EQ(r.getProgramName(5), "");
    r.changeProgramName(0, "renamed");
    EXPECT_EQ(r.getProgramName(0), "Default");

    EXPECT_EQ(r.getBusCount(true), 0);
    ASSERT_EQ(r.getBusCount(false), 1);
    EXPECT_EQ(r.getBus(false, 0)->getName(), "Out");
    EXPECT_EQ(r.getBus(false, 0)->getCurrentLayout(), Set::stereo());
    EXPECT_TRUE(r.getBus(false, 0)->isEnabledByDefault());
}

TEST(ProcessorShell, BusLayouts)
{
    Rudo r(nullptr, false, false);
    const Set mono = Set::mono(), stereo = Set::stereo();
    EXPECT_TRUE(r.isBusesLayoutSupported(layoutWithOutput(stereo)));
    EXPECT_TRUE(r.isBusesLayoutSupported(layoutWithOutput(stereo, &mono)));
    EXPECT_TRUE(r.isBusesLayoutSupported(layoutWithOutput(stereo, &stereo)));
    EXPECT_FALSE(r.isBusesLayoutSupported(layoutWithOutput(mono)));
    EXPECT_FALSE(r.isBusesLayoutSupported(layoutWithOutput(Set::create5point1())));
    EXPECT_FALSE(r.isBusesLayoutSupported(layoutWithOutput(Set::disabled())));
    EXPECT_FALSE(r.isBusesLayoutSupported(juce::AudioProcessor::BusesLayout {}));
}

TEST(ProcessorShell, FoldersFollowTheUserSettings)
{
    Rudo r(nullptr, false, false);
    const juce::String dataHome = juce::String::fromUTF8(getenv("XDG_DATA_HOME"));
    EXPECT_EQ(r.dataDir.getFullPathName(), dataHome + "/Zozo Zazodur");
    EXPECT_FALSE(r.dataDir.exists()); // only computed; favourites and exports create their folders
}

// Linked statically, the module that holds the processor is the test program itself, so the bank folder
// is reached from its path and holds no bank: every parameter is still there, on the placeholder kit.
TEST(ProcessorShell, NoBankGivesThePlaceholderKit)
{
    const juce::File bank = Rudo::bundledBank();
    const juce::File exe = juce::File::getSpecialLocation(juce::File::currentExecutableFile);
    EXPECT_EQ(bank, exe.getParentDirectory().getParentDirectory().getChildFile("Resources/Zozo Factory"));

    Rudo::useBankFolder(juce::File("/nonexistent/zozo/bank"));
    Rudo r(nullptr, false, false);
    Rudo::useBankFolder({});
    EXPECT_EQ(r.bankDir, juce::File("/nonexistent/zozo/bank"));
    EXPECT_EQ(r.samplesMap, nullptr);
    ASSERT_EQ(r.kits.size(), 1u);
    EXPECT_EQ(r.kitNames, juce::StringArray { FactoryBank::placeholderName });
    EXPECT_EQ(r.kits[0].layerCount, 0);
    EXPECT_EQ(r.bankLayers.size(), 1u);
    EXPECT_EQ(r.getParameters().size(), Rudo::parameterCount);

    // "Kit" at its top value 2 still plays the one kit; every slot is empty.
    r.kit->setValueNotifyingHost(1.0f);
    EXPECT_EQ(r.currentKit(), 0);
    for (int slot = 0; slot < 12; ++slot)
        EXPECT_EQ(r.layer(slot).data, nullptr);
    r.layerParams[0].sample->setValueNotifyingHost(1.0f); // top of 0..L: the empty layer
    EXPECT_EQ(r.layer(0).frames, 0);
    EXPECT_EQ(r.layer(0).endFraction, 1.0f);
}

// The loader names a program started by a relative name relative to the working folder it started in. The
// bank folder is resolved from that name once: the test program starts itself as "./zozo_tests" in its
// own folder, and there the bank folder stays the same after the working folder changes.
TEST(ProcessorShell, BankFolderIsResolvedOnceFromTheStartFolder)
{
    const char* const childFlag = "ZOZO_BANK_FOLDER_CHILD";
    const juce::File exe = juce::File::getSpecialLocation(juce::File::currentExecutableFile);
    if (std::getenv(childFlag) != nullptr)
    {
        const juce::File expected =
            exe.getParentDirectory().getParentDirectory().getChildFile("Resources/Zozo Factory");
        EXPECT_EQ(Rudo::bundledBank().getFullPathName(), expected.getFullPathName());
        ASSERT_EQ(chdir("/"), 0);
        Rudo r(nullptr, false, false);
        EXPECT_EQ(r.bankDir.getFullPathName(), expected.getFullPathName());
        EXPECT_EQ(Rudo::bundledBank().getFullPathName(), expected.getFullPathName());
        return;
    }

    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e)
        env.emplace_back(*e);
    env.push_back(std::string(childFlag) + "=1");
    std::vector<char*> envp;
    for (auto& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    std::string program = "./" + exe.getFileName().toStdString();
    std::string filter =
        "--gtest_filter=" + std::string(::testing::UnitTest::GetInstance()->current_test_suite()->name()) + "."
        + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    char* argv[] = { program.data(), filter.data(), nullptr };

    posix_spawn_file_actions_t actions;
    ASSERT_EQ(posix_spawn_file_actions_init(&actions), 0);
    ASSERT_EQ(posix_spawn_file_actions_addchdir_np(&actions, exe.getParentDirectory().getFullPathName().toRawUTF8()),
              0);
    pid_t child = 0;
    const int spawned = posix_spawn(&child, exe.getFullPathName().toRawUTF8(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ASSERT_EQ(spawned, 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child run failed, status " << status;
}

TEST(ProcessorShell, InstanceKindsAndTheirParameters)
{
    // Worker-flagged and bare instances start at defaults; a bare one then has "Kit FX model" at 2.
    Rudo worker(nullptr, true, false);
    EXPECT_TRUE(worker.isWorker);
    EXPECT_TRUE(allAtDefaults(worker));

    Rudo bare(nullptr, true, true);
    EXPECT_TRUE(bare.isWorker);
    EXPECT_EQ(bare.kitFxModel->get(), 2.0f);
    EXPECT_TRUE(allAtDefaults(bare, 581));

    Rudo host(nullptr, false, false);
    EXPECT_FALSE(host.isWorker);
    EXPECT_EQ(host.kitFxModel->get(), 0.0f);

    // A companion copies its owner's bank and starts at defaults whatever the owner's values.
    moveAwayFromDefaults(host);
    Rudo companion(&host, false, false);
    EXPECT_TRUE(companion.isWorker);
    EXPECT_EQ(companion.source, &host);
    EXPECT_EQ(companion.kitNames, host.kitNames);
    EXPECT_EQ(companion.kits.size(), host.kits.size());
    EXPECT_TRUE(allAtDefaults(companion));
}

TEST(ProcessorShell, WhichKindsBuildACompanion)
{
    struct Case
    {
        bool worker, bare, expectCompanion;
    };
    for (const Case c : { Case { false, false, true }, Case { true, false, false }, Case { true, true, false } })
    {
        Rudo r(nullptr, c.worker, c.bare);
        r.prepareToPlay(44100.0, 512);
        EXPECT_EQ(r.companion != nullptr, c.expectCompanion) << c.worker << c.bare;
        EXPECT_EQ(r.sampleRate, 44100.0);
        EXPECT_EQ(r.publishedRate.load(), 44100.0);
        if (r.companion != nullptr)
        {
            Rudo* first = r.companion.get();
            EXPECT_EQ(first->source, &r);
            EXPECT_EQ(first->sampleRate, 44100.0);
            EXPECT_EQ(first->companion, nullptr); // a companion never builds one of its own
            r.prepareToPlay(96000.0, 64);
            EXPECT_EQ(r.companion.get(), first); // built once
            EXPECT_EQ(first->sampleRate, 96000.0);
        }
    }
}

// Blocks of every size at three rates: the output is finite, and whatever the host left in the buffer does
// not reach it (an instance handed buffers full of leftover data plays the same bits as one handed
// silence).
TEST(ProcessorShell, ProcessCallsOfEverySizeAndRateAreFiniteAndIgnoreLeftoverData)
{
    for (double rate : { 44100.0, 48000.0, 96000.0 })
    {
        Rudo clean(nullptr, false, false), dirty(nullptr, false, false);
        clean.prepareToPlay(rate, 4096);
        dirty.prepareToPlay(rate, 4096);
        for (int n : { 0, 1, 17, 64, 512, 4096 })
        {
            juce::AudioBuffer<float> silent(2, n), leftover(2, n);
            silent.clear();
            for (int ch = 0; ch < 2; ++ch)
                for (int i = 0; i < n; ++i)
                    leftover.setSample(ch, i, ch == 0 ? 0.5f : -0.25f);
            juce::MidiBuffer midi;
            midi.addEvent(juce::MidiMessage::noteOn(1, 36, (juce::uint8) 100), 0);
            clean.processBlock(silent, midi);
            dirty.processBlock(leftover, midi);
            for (int ch = 0; ch < 2; ++ch)
                for (int i = 0; i < n; ++i)
                {
                    ASSERT_TRUE(std::isfinite(silent.getSample(ch, i))) << rate << " " << n;
                    ASSERT_EQ(leftover.getSample(ch, i), silent.getSample(ch, i))
                        << rate << " " << n << " " << ch << " " << i;
                }
        }
    }
}

TEST(EditorWindow, SizeLimitsAspectAndScaling)
{
    Rudo r(nullptr, false, false);
    std::unique_ptr<juce::AudioProcessorEditor> editor(r.createEditor());
    auto* panel = dynamic_cast<Panel*>(editor.get());
    ASSERT_NE(panel, nullptr);
    EXPECT_EQ(panel->getWidth(), 1200);
    EXPECT_EQ(panel->getHeight(), 760);
    EXPECT_TRUE(panel->isResizable());
    auto* c = panel->getConstrainer();
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->getMinimumWidth(), 900);
    EXPECT_EQ(c->getMinimumHeight(), 570);
    EXPECT_EQ(c->getMaximumWidth(), 1800);
    EXPECT_EQ(c->getMaximumHeight(), 1140);
    EXPECT_DOUBLE_EQ(c->getFixedAspectRatio(), 1.5789473684210527);
    EXPECT_EQ(panel->getNumChildComponents() >= 1, true);
    EXPECT_EQ(panel->screen.getParentComponent(), panel);
    EXPECT_TRUE(panel->screen.isVisible());

    panel->setSize(1800, 1140);
    EXPECT_EQ(panel->screen.getWidth(), 1200);
    EXPECT_EQ(panel->screen.getHeight(), 760);
    EXPECT_EQ(panel->screen.getTransform(), juce::AffineTransform::scale(1.5f));
    // A point in the window reaches the screen in its own 1200 x 760 coordinates.
    EXPECT_EQ(panel->screen.getLocalPoint(panel, juce::Point<float>(1800.0f, 1140.0f)),
              juce::Point<float>(1200.0f, 760.0f));
    panel->setSize(900, 570);
    EXPECT_EQ(panel->screen.getTransform(), juce::AffineTransform::scale(0.75f));
}
