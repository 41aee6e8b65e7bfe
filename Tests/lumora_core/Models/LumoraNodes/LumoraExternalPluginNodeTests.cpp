// The node that hosts an external plug-in, run against copies of the fixture
// VST3 (Tests/Fixtures/Plugins): an inverter with a latency parameter and its
// variants, chosen by bundle name.

#include <gtest/gtest.h>

#include "Support/AllocationCounter.h"
#include "Support/GraphTestFakes.h"
#include "Support/LoggingTestHelpers.h"
#include "Support/LumoraTestSupport.h"
#include "Support/NodeTestRunners.h"
#include "Support/SerializerTestFakes.h"
#include "lumora_core/Models/LumoraNodeGraph.h"
#include "lumora_core/utils/LumoraCoreContext.h"
#include "lumora_core/Models/AsyncPluginDeleter.h"
#include "lumora_core/Models/LumoraNodes/LumoraExternalPluginNode.h"
#include "lumora_core/utils/LumoraEnvironment.h"
#include "lumora_core/utils/MessageDispatchWait.h"
#include "lumora_ui_common/Plugins/ScanFixtures.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>
#include <memory>
#include <thread>

namespace
{
using LumoraNodes::LumoraExternalPluginNode;

/** Fixture copies in a folder of their own, an event log the fixtures append
    to, and descriptions the node can load. */
class ExternalPluginNodeTest : public ::testing::Test
{
protected:
    // The log path is set before a test loads its first fixture, and logEnv holds it for the
    // length of the test, so all instances of a test write to one file.
    void SetUp() override
    {
        logFile = folder.get().getChildFile ("events.log");
        logEnv = std::make_unique<lumora::test::ScopedEnv> ("LUMORA_TEST_FIXTURE_LOG", logFile.getFullPathName().toRawUTF8());
    }

    // Copies the bundle on the first call for a stem and reuses that copy afterwards, so a test
    // can call this repeatedly, even while an instance from the bundle is loaded. If the scan
    // finds no type, the result is an empty description, and the failure shows up when a test
    // tries to load it.
    juce::PluginDescription describe (const juce::String& stem)
    {
        const auto bundle = folder.get().getChildFile (stem + ".vst3").exists() ? folder.get().getChildFile (stem + ".vst3")
                                                                                 : folder.copyFixture (stem);
        juce::OwnedArray<juce::PluginDescription> types;
        juce::VST3PluginFormat format;
        format.findAllTypesForFile (types, bundle.getFullPathName());
        return types.isEmpty() ? juce::PluginDescription() : *types[0];
    }

    /** The fixture's event lines that contain word. */
    int countEvents (const juce::String& word) const
    {
        // The file is read again on each call and never cleared, so the counts are totals since
        // the start of the test. The space in front of the word ties the match to the start of a
        // word, and text after it is ignored: "prepare" also counts "prepare 48000 512".
        juce::StringArray lines;
        lines.addLines (logFile.loadFileAsString());
        int n = 0;
        for (const auto& line : lines)
            if (line.contains (" " + word))
                ++n;
        return n;
    }

    /** JUCE's VST3 layer passes a latency that a plug-in sets inside prepareToPlay
        on through the plug-in's own message thread, a moment later. */
    static bool waitForLatency (LumoraExternalPluginNode& node, int samples)
    {
        // The wait has to dispatch messages, because the latency arrives through them; a plain
        // sleep on this thread would hold it back. The result is false if the value has not
        // appeared after 5 seconds.
        return lumora::message_loop::dispatchMessagesUntil (5000, [&] { return node.getLatencySamples() == samples; });
    }

    static void setParameter (LumoraExternalPluginNode& node, const juce::String& id, float value)
    {
        // Writes the raw value in the parameter's own unit, such as -6 for a gain in dB, not a
        // normalised 0 to 1. The id must exist, because the returned pointer is used unchecked.
        node.getRawExternalPluginParameterValue (id)->store (value);
    }

    // The same seed gives the same samples, so a test can create a block twice and compare the
    // two. Values lie between -1 and 1.
    static juce::AudioBuffer<float> noise (int channels, int frames, int seed)
    {
        juce::Random random (seed);
        juce::AudioBuffer<float> buffer (channels, frames);
        for (int ch = 0; ch < channels; ++ch)
            for (int n = 0; n < frames; ++n)
                buffer.setSample (ch, n, random.nextFloat() * 2.0f - 1.0f);
        return buffer;
    }

    /** Runs the block through process() in place and returns the result. */
    static juce::AudioBuffer<float> run (LumoraExternalPluginNode& node, const juce::AudioBuffer<float>& input)
    {
        // The copy keeps the caller's input intact, so it can be compared with the result.
        auto block = input;
        lumora::test::processAsGraphEntry (node, block);
        return block;
    }

    // Returns the largest absolute value of a - scaleOfB * b. A scale of -1 therefore tests for
    // inversion, and a scale of 0 gives the peak of a alone. Only the channels both buffers have
    // are compared. The length comes from a, so b must be at least as long. With from at or past
    // the end nothing is compared and the result is 0.
    static float maxDifference (const juce::AudioBuffer<float>& a, const juce::AudioBuffer<float>& b, float scaleOfB = 1.0f, int from = 0)
    {
        float worst = 0.0f;
        for (int ch = 0; ch < std::min (a.getNumChannels(), b.getNumChannels()); ++ch)
            for (int n = from; n < a.getNumSamples(); ++n)
                worst = std::max (worst, std::abs (a.getSample (ch, n) - scaleOfB * b.getSample (ch, n)));
        return worst;
    }

    /** A node with the stem loaded synchronously and prepared at 48 kHz, 512. */
    std::unique_ptr<LumoraExternalPluginNode> loaded (const juce::String& stem, bool prepare = true)
    {
        // The node starts with an empty description so that its constructor queues no creation of
        // its own, and loadPlugin is then the sole source of the instance. Tests pass prepare =
        // false when they need to set parameters first or to observe the unprepared state.
        auto node = std::make_unique<LumoraExternalPluginNode> (7u, juce::PluginDescription());
        // This is EXPECT and not ASSERT because a fatal assertion can only be used in a function
        // that returns void.
        EXPECT_TRUE (node->loadPlugin (describe (stem))) << stem;
        if (prepare)
            node->prepareForPlaybackWithSettings (48000.0, 512);
        return node;
    }

    // Members are destroyed in reverse order, so the log variable goes before the folder that
    // holds the log file.
    lumora::test::ScanFixtureFolder folder;
    juce::File logFile;
    std::unique_ptr<lumora::test::ScopedEnv> logEnv;
};

//==============================================================================
TEST_F (ExternalPluginNodeTest, AnEmptyNodeStartsNothingAndPassesItsInputThrough)
{
    LumoraExternalPluginNode node (7u, juce::PluginDescription());
    // A creation queued by the constructor would run here, so the load generation of 0 below shows
    // that none was started.
    lumora::test::pumpMessagesUntilPostedAreDelivered();

    EXPECT_EQ (node.getLoadGeneration(), 0u);
    EXPECT_EQ (node.getNumInputChannels(), 2);
    EXPECT_EQ (node.getNumOutputChannels(), 2);
    EXPECT_EQ (node.getLatencySamples(), 0);
    EXPECT_TRUE (node.isReadyToProcess());
    EXPECT_FALSE (node.acceptsMidiInput());
    EXPECT_FALSE (node.producesMidiOutput());
    EXPECT_EQ (node.getNodeProperties().numberOfChannels, 2);
    EXPECT_EQ (node.getDescription(), juce::String ("External Plugin Node (Empty, ID: 7)"));
    EXPECT_EQ (node.getPluginName(), juce::String ("No Plugin"));
    EXPECT_FALSE (node.isPreparationFailed());

    node.prepareForPlaybackWithSettings (48000.0, 512);
    const auto input = noise (2, 512, 1);
    // The comparison is exact: without a plug-in the samples must not pass through any gain or mix
    // arithmetic.
    EXPECT_EQ (maxDifference (run (node, input), input), 0.0f);
}

TEST_F (ExternalPluginNodeTest, WhileAnotherThreadHoldsTheLockQueriesAnswerAtOnceAndProcessIsSilent)
{
    auto node = loaded ("Inverter");
    ASSERT_EQ (node->getNumInputChannels(), 2); // fills the cache

    // Two flags make the overlap certain: holding is set once the other thread is inside the
    // instance lock, and release lets it leave.
    std::atomic<bool> holding { false }, release { false };
    std::thread holder ([&]
    {
        node->withPluginInstance ([&] (juce::AudioPluginInstance*)
        {
            holding = true;
            while (! release)
                std::this_thread::sleep_for (std::chrono::milliseconds (1));
        });
    });

    while (! holding)
        std::this_thread::sleep_for (std::chrono::milliseconds (1));

    // The answers must come from cached values. A query that waited for the lock would hang the
    // test here, since release is only set further down.
    EXPECT_EQ (node->getNumInputChannels(), 2);
    EXPECT_EQ (node->getNumOutputChannels(), 2);
    EXPECT_EQ (node->getLatencySamples(), 0);
    EXPECT_TRUE (node->isReadyToProcess());
    EXPECT_FALSE (node->acceptsMidiInput());

    // A block that cannot get the lock comes out silent, unlike the empty node, which passes its
    // input through.
    const auto out = run (*node, noise (2, 512, 2));
    EXPECT_EQ (out.getMagnitude (0, 512), 0.0f);

    // The holder loops until this flag is set, so it must come before the join.
    release = true;
    holder.join();
}

//==============================================================================
TEST (ExternalPluginFormats, OnlyTheVst3FormatIsFoundByItsExactName)
{
    struct Case { const char* name; bool found; };
    // The match is case sensitive and needs the whole name: "vst3" and "VST" both find nothing.
    for (const auto& c : { Case { "VST3", true }, Case { "vst3", false }, Case { "AudioUnit", false }, Case { "VST", false },
                           Case { "", false }, Case { "LV2", false } })
        EXPECT_EQ (LumoraNodes::findPluginFormat (c.name) != nullptr, c.found) << c.name;

    // Both calls must return the same object, so there is one format manager and not one per call.
    EXPECT_EQ (&LumoraNodes::getStaticFormatManager(), &LumoraNodes::getStaticFormatManager());
}

TEST (ExternalPluginPlayHead, TheStubIsOneStoppedTransportAt120In44)
{
    auto& stub = LumoraNodes::PlayHeadStub::get();
    EXPECT_EQ (&stub, &LumoraNodes::PlayHeadStub::get());

    const auto position = stub.getPosition();
    // The optional values are asserted before they are read, because reading an empty one is not
    // allowed.
    ASSERT_TRUE (position.hasValue());
    ASSERT_TRUE (position->getTimeSignature().hasValue());
    EXPECT_EQ (position->getTimeSignature()->numerator, 4);
    EXPECT_EQ (position->getTimeSignature()->denominator, 4);
    EXPECT_EQ (*position->getBpm(), 120.0);
    EXPECT_EQ (*position->getTimeInSamples(), 0);
    EXPECT_EQ (*position->getTimeInSeconds(), 0.0);
    EXPECT_FALSE (position->getIsPlaying());
    EXPECT_FALSE (position->getIsRecording());
    EXPECT_FALSE (position->getIsLooping());
    // Musical position and loop points are left unset instead of being reported as zero, so a
    // reader can tell "not known" from "at the start".
    EXPECT_FALSE (position->getPpqPosition().hasValue());
    EXPECT_FALSE (position->getLoopPoints().hasValue());
}

TEST (ExternalPluginDenyList, NameAndMakerMatchAnywhereInAnyCase)
{
    struct Case { const char* name; const char* maker; bool denied; };
    // Both parts must match: "BitterSweet" by another maker is allowed, and so is another product
    // by Flux. The match is a substring search, so "FreqAnalyst Pro" by "Flux Audio" is denied,
    // and the spelling with a space, "Bitter Sweet", counts too.
    const Case cases[] = {
        { "BitterSweet Pro", "Flux:: Sound and Picture Development", true },
        { "Bitter Sweet v3", "Flux", true },
        { "StereoTool v3", "Flux", true },
        { "FreqAnalyst Pro", "Flux Audio", true },
        { "Alchemist", "Flux", true },
        { "bittersweet", "flux", true },
        { "BITTERSWEET", "FLUX", true },
        { "BiTtErSwEeT Pro", "FlUx Audio", true },
        { "BitterSweet", "Someone Else", false },
        { "Compressor", "Flux", false },
        { "", "", false },
    };

    for (const auto& c : cases)
    {
        juce::PluginDescription d;
        d.name = c.name;
        d.manufacturerName = c.maker;
        EXPECT_EQ (LumoraExternalPluginNode::isPluginBlacklisted (d), c.denied) << c.name << " by " << c.maker;
    }
}

//==============================================================================
TEST (ExternalPluginMarks, AutomaticBypassIsLiftedOnlyWhenTheNodeSetIt)
{
    LumoraExternalPluginNode node (3u, juce::PluginDescription());
    EXPECT_FALSE (node.isPluginUnavailable());
    EXPECT_TRUE (node.getUnavailablePluginName().isEmpty());
    EXPECT_FALSE (node.isBypassed());

    node.markPluginUnavailable (true, "A");
    // The second mark finds the node already bypassed by the first. It must not take that for the
    // user's bypass, or lifting the mark below would leave the node bypassed. Only the name is
    // replaced.
    node.markPluginUnavailable (true, "B");
    EXPECT_TRUE (node.isPluginUnavailable());
    EXPECT_EQ (node.getUnavailablePluginName(), juce::String ("B"));
    EXPECT_TRUE (node.isBypassed());
    // The saved state records the user's choice alone, so an automatic bypass does not come back
    // as a user bypass when the state is loaded.
    EXPECT_FALSE (node.saveState()["userBypassed"]);

    node.markPluginUnavailable (false, {});
    EXPECT_FALSE (node.isPluginUnavailable());
    EXPECT_FALSE (node.isBypassed());

    // A bypass the user set before the mark stays theirs.
    node.setBypass (true);
    node.markPluginUnavailable (true, "C");
    node.markPluginUnavailable (false, {});
    EXPECT_TRUE (node.isBypassed());
}

TEST_F (ExternalPluginNodeTest, LoadingAnUnknownFormatFailsAndMarksTheNode)
{
    LumoraExternalPluginNode node (3u, juce::PluginDescription());
    auto description = describe ("Inverter");
    // Everything except the format name stays valid, so the unknown format is the only reason for
    // the load to fail.
    description.pluginFormatName = "VST";

    EXPECT_FALSE (node.loadPlugin (description));
    EXPECT_TRUE (node.isPluginUnavailable());
    EXPECT_EQ (node.getUnavailablePluginName(), description.name);
    EXPECT_TRUE (node.isBypassed());
    EXPECT_FALSE (node.saveState()["userBypassed"]);

    // A later successful installation lifts the mark and the automatic bypass.
    EXPECT_TRUE (node.loadPlugin (describe ("Inverter")));
    EXPECT_FALSE (node.isPluginUnavailable());
    EXPECT_FALSE (node.isBypassed());
    EXPECT_EQ (node.getDisplayName(), describe ("Inverter").name);
}

TEST_F (ExternalPluginNodeTest, ADeniedPluginMakesNoInstanceAndLeavesTheNodeUnavailable)
{
    // Only the name and the maker are changed. The bundle behind the description would load, so
    // the missing instance must come from the deny list.
    auto description = describe ("Inverter");
    description.name = "BitterSweet Pro";
    description.manufacturerName = "Flux";

    LumoraExternalPluginNode node (9u, description);
    // Lets queued work run first. Without this, the missing instance could simply mean that its
    // creation was still waiting.
    lumora::test::pumpMessagesUntilPostedAreDelivered();

    EXPECT_FALSE (node.hasPluginInstance());
    EXPECT_TRUE (node.isPluginUnavailable());
    EXPECT_TRUE (node.isBypassed());
    EXPECT_EQ (node.getDisplayName(), juce::String ("BitterSweet Pro"));
    EXPECT_FALSE (node.saveState()["userBypassed"]);
    EXPECT_EQ (countEvents ("prepare"), 0);
    EXPECT_EQ (LumoraExternalPluginNode::makeDeniedPluginMessage (description),
               juce::String ("The plugin 'BitterSweet Pro' by Flux is currently disabled due to known compatibility issues.\n\n"
                             "This helps prevent crashes and hangs in the application."));

    // With a display the refusal is an alert; it is closed again here.
    bool alertShown = false;
    // The loop runs backwards because closing an alert can remove it from the desktop's list,
    // which would shift the components after it.
    for (int i = juce::Desktop::getInstance().getNumComponents(); --i >= 0;)
        if (auto* alert = dynamic_cast<juce::AlertWindow*> (juce::Desktop::getInstance().getComponent (i)))
            if (alert->getName() == "Plugin Unavailable")
            {
                alertShown = true;
                alert->exitModalState (0);
            }

    // Equality checks both directions: an alert must appear when there is a display and the
    // process is not headless, and must not appear otherwise.
    EXPECT_EQ (alertShown, ! lumora::environment::isHeadlessProcess() && juce::Desktop::getInstance().getDisplays().getPrimaryDisplay() != nullptr);
    // Gives the closed alert time to finish its modal exit, so that it does not linger into the
    // next test.
    lumora::test::pumpMessagesFor (50);
}

TEST_F (ExternalPluginNodeTest, WithoutAWindowADeniedPluginIsOneWarningAndNoAlert)
{
    // Must be set before the node is constructed, since the constructor is where the refusal is
    // reported.
    const lumora::test::ScopedEnv headless ("LUMORA_HEADLESS", "1");
    lumora::test::CapturingLogger logger;
    const lumora::test::ScopedCurrentLogger installed (&logger);

    auto description = describe ("Inverter");
    description.name = "StereoTool v3";
    description.manufacturerName = "Flux";
    LumoraExternalPluginNode node (9u, description);
    lumora::test::pumpMessagesUntilPostedAreDelivered();

    int warnings = 0;
    for (const auto& line : logger.getLines())
        if (line.startsWith ("[WARN]") && line.contains ("The plugin 'StereoTool v3' by Flux is currently disabled"))
            ++warnings;

    // Exactly one line is expected, so a refusal reported by two code paths would fail here.
    EXPECT_EQ (warnings, 1);
    for (int i = juce::Desktop::getInstance().getNumComponents(); --i >= 0;)
        EXPECT_EQ (dynamic_cast<juce::AlertWindow*> (juce::Desktop::getInstance().getComponent (i)), nullptr);
    EXPECT_TRUE (node.isPluginUnavailable());
    EXPECT_FALSE (node.hasPluginInstance());
}

//==============================================================================
TEST_F (ExternalPluginNodeTest, CreationOnTheMessageThreadIsQueuedAndInstalledThere)
{
    // Without a display the creation takes the worker path, which the next test covers, and the
    // states checked here would not apply.
    if (lumora::environment::isHeadlessProcess() || ! lumora::environment::detail::hasDisplaySession())
        GTEST_SKIP() << "needs a display";

    LumoraExternalPluginNode node (7u, describe ("Inverter"));
    // The creation is queued: the constructor's dispatch returned before it ran.
    EXPECT_FALSE (node.hasPluginInstance());
    // While the creation is pending the editor counts as loading. Once the instance is installed
    // this changes to withheld, so the two cases can be told apart.
    EXPECT_EQ (node.getEditorAvailability(), LumoraExternalPluginNode::EditorAvailability::loading);

    EXPECT_TRUE (lumora::message_loop::dispatchMessagesUntil (10000, [&] { return node.hasPluginInstance(); }));
    EXPECT_EQ (node.getPluginName(), describe ("Inverter").name);
    EXPECT_EQ (node.getEditorAvailability(), LumoraExternalPluginNode::EditorAvailability::withheld);
    // Never prepared: created for 44100 Hz and 512, left unprepared.
    EXPECT_TRUE (node.isPreparationFailed());
    EXPECT_EQ (countEvents ("prepare"), 0);
}

TEST_F (ExternalPluginNodeTest, HeadlessCreationRunsOnAWorker)
{
    // Sends the creation to a worker even on a machine that has a display.
    const lumora::test::ScopedEnv headless ("LUMORA_HEADLESS", "1");
    LumoraExternalPluginNode node (7u, describe ("Inverter"));
    // Messages are dispatched during the wait, so the test thread does not block anything the
    // worker posts to it.
    EXPECT_TRUE (lumora::message_loop::dispatchMessagesUntil (10000, [&] { return node.hasPluginInstance(); }));
    EXPECT_EQ (node.getPluginName(), describe ("Inverter").name);
    EXPECT_FALSE (node.isPluginUnavailable());
}

TEST_F (ExternalPluginNodeTest, AnUnknownFormatLeavesTheNodeUnavailable)
{
    for (const char* formatName : { "AudioUnit", "VST", "Nonsense" })
    {
        auto description = describe ("Inverter");
        description.pluginFormatName = formatName;
        LumoraExternalPluginNode node (7u, description);
        // The failure is reported asynchronously, so the test waits for the mark instead of
        // checking it right after construction.
        EXPECT_TRUE (lumora::message_loop::dispatchMessagesUntil (10000, [&] { return node.isPluginUnavailable(); })) << formatName;
        EXPECT_FALSE (node.hasPluginInstance());
        EXPECT_TRUE (node.isBypassed());
    }
}

TEST_F (ExternalPluginNodeTest, ASynchronousLoadDuringAnAsynchronousCreationStaysInstalled)
{
    // The constructor starts an asynchronous creation of the mono-input variant, and the
    // synchronous load on the next line overtakes it. The late result must be dropped and must not
    // replace the newer instance.
    LumoraExternalPluginNode node (7u, describe ("InverterMonoIn"));
    ASSERT_TRUE (node.loadPlugin (describe ("Inverter")));
    // Gives the overtaken creation time to finish and deliver its result. The channel count then
    // tells which instance is installed: 2 for the inverter, 1 for the variant.
    lumora::test::pumpMessagesFor (300);
    EXPECT_TRUE (lumora::test::pumpMessagesUntilPostedAreDelivered());
    EXPECT_EQ (node.getNumInputChannels(), 2); // the inverter, not the mono-input one
    EXPECT_FALSE (node.isPluginUnavailable());
}

TEST_F (ExternalPluginNodeTest, RepeatedCreateLoadDestroyCyclesDestroyEveryInstance)
{
    for (int i = 0; i < 20; ++i)
    {
        // Each round has two instances in play, one from the constructor's pending creation and
        // one from loadPlugin, and then destroys the node without waiting for either.
        auto node = std::make_unique<LumoraExternalPluginNode> ((unsigned) i + 1, describe ("Inverter"));
        node->loadPlugin (describe ("Inverter"));
        node.reset();
    }

    auto* deleter = lumora::AsyncPluginDeleter::getInstance();
    ASSERT_NE (deleter, nullptr);
    // Instances are handed to the deleter and destroyed later, so the loop must keep dispatching
    // until none is pending. The long limit leaves room for a slow machine.
    EXPECT_TRUE (lumora::message_loop::dispatchMessagesUntil (60000, [&] { return deleter->getNumPendingPlugins() == 0; }));
}

//==============================================================================
TEST_F (ExternalPluginNodeTest, ReplacingAnInstanceDestroysTheOldOneWithItsPreparedFlag)
{
    auto node = loaded ("Inverter");
    // Fixes the starting count: one preparation, for the instance that is about to be replaced.
    ASSERT_EQ (countEvents ("prepare"), 1);

    ASSERT_TRUE (node->loadPlugin (describe ("InverterMonoIn")));
    EXPECT_EQ (node->getNumInputChannels(), 1);

    // The old, prepared one is released on its way out; the new one is
    // prepared for the node's settings.
    EXPECT_TRUE (lumora::message_loop::dispatchMessagesUntil (5000, [&] { return countEvents ("release") == 1; }));
    // The count is a total: one preparation for the old instance and one for the new. The new one
    // is prepared inside loadPlugin, with no further call from the test.
    EXPECT_EQ (countEvents ("prepare"), 2);
    EXPECT_FALSE (node->isPreparationFailed());
}

TEST_F (ExternalPluginNodeTest, PreparationSeesTheSidechainBusAndAPlayHeadAndReportsTheNewLatency)
{
    // Loaded without preparation, so the latency can be read before and after it.
    auto node = loaded ("InverterSidechain", false);
    EXPECT_EQ (node->getLatencySamples(), 0);
    node->prepareForPlaybackWithSettings (48000.0, 512);
    // The fixture logs what it finds during its preparation, so the play head and the side-chain
    // bus must be in place before the node prepares the instance. Setting them afterwards would
    // log a 0 here.
    EXPECT_EQ (countEvents ("prepare 48000 512 playhead=1 sidechain=1"), 1) << logFile.loadFileAsString();

    // The fixture sets its latency inside prepareToPlay.
    auto inverter = loaded ("InverterL97", false);
    EXPECT_EQ (inverter->getLatencySamples(), 0);
    inverter->prepareForPlaybackWithSettings (48000.0, 512);
    EXPECT_TRUE (waitForLatency (*inverter, 97));
}

//==============================================================================
class ExternalPluginMixTest : public ExternalPluginNodeTest,
                              public ::testing::WithParamInterface<std::tuple<int, float>>
{
};

TEST_P (ExternalPluginMixTest, HalfMixCancelsOnceTheLatencyHasPassed)
{
    // Each case pairs a latency in samples with an input gain in dB. The latency selects the
    // fixture, so 97 loads InverterL97.
    const auto [latency, inputDb] = GetParam();
    auto node = loaded ("InverterL" + juce::String (latency), false);
    // At half mix the output is 0.5 * x - 0.5 * x = 0, provided the dry signal is delayed by
    // exactly the plug-in's latency. An input gain that reached only one of the two paths would
    // also leave a remainder.
    setParameter (*node, "mix", 0.5f);
    setParameter (*node, "inputGain", inputDb);
    node->prepareForPlaybackWithSettings (48000.0, 512);
    // The dry delay depends on the reported latency, which arrives a moment after preparation, so
    // no audio may run before it is there.
    ASSERT_TRUE (waitForLatency (*node, latency));

    const auto first = run (*node, noise (2, 512, 3));
    const auto second = run (*node, noise (2, 512, 4));
    // The samples before the latency has passed are left out. At 97 the check covers samples 97 to
    // 511. At 512 nothing in this block is compared, and the second block carries the whole test.
    EXPECT_LT (maxDifference (first, juce::AudioBuffer<float> (2, 512), 0.0f, std::min (latency, 512)), 1.0e-6f);
    EXPECT_LT (second.getMagnitude (0, 512), 1.0e-6f);
}

// Three latencies times two gains make six cases: the smallest delay, one inside a block, and one
// as long as the block itself.
INSTANTIATE_TEST_SUITE_P (LatenciesAndGains, ExternalPluginMixTest,
                          ::testing::Combine (::testing::Values (1, 97, 512), ::testing::Values (0.0f, -12.0f)));

TEST_F (ExternalPluginNodeTest, FullMixIsTheInvertedInputTimesTheOutputGain)
{
    auto node = loaded ("Inverter", false);
    // -6 dB is a factor of about 0.501, so an input sample of 0.5 must come out near -0.25.
    setParameter (*node, "outputGain", -6.0f);
    node->prepareForPlaybackWithSettings (48000.0, 512);

    const auto input = noise (2, 512, 5);
    EXPECT_LT (maxDifference (run (*node, input), input, -juce::Decibels::decibelsToGain (-6.0f)), 1.0e-6f);
}

TEST_F (ExternalPluginNodeTest, SwitchedOffOrBypassedTheInputPassesUnchanged)
{
    auto node = loaded ("Inverter");
    const auto input = noise (2, 512, 6);

    setParameter (*node, "pluginEnabled", 0.0f);
    // The input gain would show up in the result if it were still applied while the plug-in is
    // switched off. It stays at -12 dB for the bypass check too, and both comparisons are exact.
    setParameter (*node, "inputGain", -12.0f);
    EXPECT_EQ (maxDifference (run (*node, input), input), 0.0f);

    setParameter (*node, "pluginEnabled", 1.0f);
    node->setBypass (true);
    EXPECT_EQ (maxDifference (run (*node, input), input), 0.0f);
}

TEST_F (ExternalPluginNodeTest, BlocksReachTheInstanceAtTheirOwnLengthUpToTheCapacity)
{
    // The probe fills its output with the length of the block it was given. A node prepared for
    // 512 must hand on 256 frames as 256, not padded to the prepared size.
    auto node = loaded ("BlockProbe");
    const auto small = run (*node, noise (2, 256, 7));
    EXPECT_EQ (small.getSample (0, 0), 256.0f);
    EXPECT_EQ (small.getSample (1, 255), 256.0f);

    // A block above the node's capacity skips the plug-in and returns unchanged. Had the probe
    // run, the samples would hold a block length, which noise below 1 cannot equal.
    const auto big = noise (2, 2049, 8);
    EXPECT_EQ (maxDifference (run (*node, big), big), 0.0f);

    // With this variant the result is silence, not the input passed through.
    auto silent = loaded ("InverterNoOut");
    EXPECT_EQ (run (*silent, noise (2, 512, 9)).getMagnitude (0, 512), 0.0f);
}

TEST_F (ExternalPluginNodeTest, AMonoBlockFeedsOneInputInProcessAndBothInTheCoreEntry)
{
    // The fixture returns the negated sum of its two inputs, so the factor in the result shows how
    // many of them received the mono channel.
    auto node = loaded ("InverterMonoOut");
    const auto input = noise (1, 512, 10);

    // process: the second plug-in input stays silent, so the negated sum is -x.
    EXPECT_LT (maxDifference (run (*node, input), input, -1.0f), 1.0e-6f);

    // processAudioBuffer repeats the channel: -(x + x).
    auto block = input;
    juce::MidiBuffer midi;
    // This entry reports through its return value whether it processed the block, so the result is
    // asserted before the samples are compared.
    ASSERT_TRUE (node->processAudioBuffer (block, midi));
    EXPECT_LT (maxDifference (block, input, -2.0f), 1.0e-6f);
}

TEST_F (ExternalPluginNodeTest, ProcessingAllocatesNothingOfItsOwn)
{
    auto node = loaded ("InverterL64", false);
    // Half mix together with a latency brings the delayed dry path into the measurement, so its
    // buffers must have been allocated during preparation.
    setParameter (*node, "mix", 0.5f);
    node->prepareForPlaybackWithSettings (48000.0, 512);
    auto block = noise (2, 512, 11);
    auto mono = noise (1, 512, 12);
    juce::MidiBuffer midi;

    // What JUCE's VST3 layer itself allocates per call, on both sides of the
    // plug-in boundary, is the reference: the node must add nothing to it.
    const auto countDirect = [&]
    {
        // Counts from here to the read below. The buffers and the context are created outside the
        // counted scopes, so their allocations do not enter the totals.
        const lumora::test::ScopedAllocationCounter counter;
        node->withPluginInstance ([&] (juce::AudioPluginInstance* instance)
        {
            for (int i = 0; i < 8; ++i)
                instance->processBlock (block, midi);
        });
        return counter.getCount();
    };

    lumora::graph::MidiMessageArray graphMidi;
    // The context only refers to block and graphMidi, so both must outlive it. The block is
    // processed in place again and again; its contents do not matter here.
    lumora::graph::Node::ProcessContext context { 512, { 0, 512 }, { lumora::graph::AudioView (block), graphMidi } };

    const auto countNode = [&]
    {
        const lumora::test::ScopedAllocationCounter counter;
        for (int i = 0; i < 8; ++i)
            node->process (context);
        return counter.getCount();
    };

    const auto countCoreEntry = [&]
    {
        const lumora::test::ScopedAllocationCounter counter;
        for (int i = 0; i < 8; ++i)
            node->processAudioBuffer (mono, midi);
        return counter.getCount();
    };

    // The first round of each path is thrown away, so one-time allocations on a first call do not
    // distort the comparison.
    countDirect();
    countNode();
    countCoreEntry();
    const auto direct = countDirect();
    // Each path makes 8 calls, so the totals compare directly. The direct count is an upper limit,
    // not an exact figure.
    EXPECT_LE (countNode(), direct);
    EXPECT_LE (countCoreEntry(), direct);
}

/** A graph audio node whose output is a fixed buffer: the side-chain source. */
struct FixedAudioNode : LumoraNodes::LumoraAudioNode
{
    // Takes over the content, which then serves as the output of every block.
    FixedAudioNode (unsigned int id, juce::AudioBuffer<float> content)
        : LumoraAudioNode (id, "Gain", {}, false), storage (std::move (content))
    {
    }

    // Returns a view of storage, not a copy, so this node must stay alive while another node reads
    // its output.
    AudioAndMidiBuffer getProcessedOutput() override { return { lumora::graph::AudioView (storage), midi }; }
    // Does nothing, so storage keeps its samples. The using declaration below brings back the base
    // class's other process overloads, which this override would otherwise hide.
    void process (lumora::graph::Node::ProcessContext&) override {}
    using LumoraAudioNode::process;

    juce::AudioBuffer<float> storage;
    lumora::graph::MidiMessageArray midi;
};

TEST_F (ExternalPluginNodeTest, TheSidechainCarriesTheSidechainNodesChannelsTimesTheInputGain)
{
    auto node = loaded ("InverterSidechain", false);
    setParameter (*node, "inputGain", -6.0f);
    node->prepareForPlaybackWithSettings (48000.0, 512);
    // Must equal the id of the FixedAudioNode below; this is how the node tells the side-chain
    // source from its main input.
    node->setSidechainNodeId (5);

    // The main input and the side chain use different seeds, so the output shows which of the two
    // it came from.
    lumora::test::PreparedGraphSource<lumora::test::RunnableFixedSource> main (512, noise (2, 512, 20));
    lumora::graph::NodeGraph graph;
    FixedAudioNode side (5, noise (2, 512, 21));
    lumora::graph::PlaybackInitialisationInfo info { 48000.0, 512, graph };
    side.initialise (info);
    node->setResolvedInputs ({ &main.source, &side }, 1);

    // Both sources must process their block before the node runs, because it reads their output.
    // The output buffer is cleared first, so it holds only what the node writes.
    const auto runBlock = [&]
    {
        main.processBlock (512);
        side.prepareForNextBlock();
        side.lumora::graph::Node::process (512, { 0, 512 });
        juce::AudioBuffer<float> out (2, 512);
        out.clear();
        lumora::test::processAsGraphEntry (*node, out);
        return out;
    };

    setParameter (*node, "sidechainEnabled", 1.0f);
    // The fixture's output carries its side-chain signal, so the result must be that noise times
    // about 0.501, with nothing of the main input in it.
    EXPECT_LT (maxDifference (runBlock(), side.storage, juce::Decibels::decibelsToGain (-6.0f)), 1.0e-6f);

    setParameter (*node, "sidechainEnabled", 0.0f);
    // With the side chain switched off its bus receives silence, and not the samples left from the
    // previous block.
    EXPECT_EQ (runBlock().getMagnitude (0, 512), 0.0f);
}

TEST_F (ExternalPluginNodeTest, AnOfflineRenderWaitsForTheLockInsteadOfDroppingThePlugin)
{
    auto node = loaded ("Inverter");
    // Switches the node to offline behaviour. Without it the block below would be silent while the
    // lock is held, as in the real-time test above.
    node->runOfflineRenderPreparation ({});

    std::atomic<bool> holding { false };
    std::thread holder ([&]
    {
        node->withPluginInstance ([&] (juce::AudioPluginInstance*)
        {
            holding = true;
            // The holder lets go by itself after 50 ms. It cannot wait for a flag here, because
            // the test thread is blocked inside run until the lock is free.
            std::this_thread::sleep_for (std::chrono::milliseconds (50));
        });
    });

    while (! holding)
        std::this_thread::sleep_for (std::chrono::milliseconds (1));

    const auto input = noise (2, 512, 22);
    const auto out = run (*node, input);
    holder.join();
    // Inverted noise shows that the plug-in processed the block; a dropped block would be silent
    // or unchanged.
    EXPECT_LT (maxDifference (out, input, -1.0f), 1.0e-6f);

    auto block = input;
    juce::MidiBuffer midi;
    EXPECT_TRUE (node->processAudioBuffer (block, midi));
}

//==============================================================================
TEST_F (ExternalPluginNodeTest, PreparationRunsOncePerSettings)
{
    auto node = loaded ("Inverter", false);
    EXPECT_TRUE (node->isPreparationFailed());
    // Both calls use seed 12 and so produce the same noise, and the exact match shows that the
    // input passed through untouched.
    EXPECT_EQ (maxDifference (run (*node, noise (2, 512, 12)), noise (2, 512, 12)), 0.0f); // not called while unprepared

    struct Step { double rate; int block; int prepares; };
    // The last number is the total so far. Repeating 48000 and 512 adds nothing, while a new rate
    // or a new block size adds one each. A rate or block size of 0 is ignored, so the count stays
    // at 3.
    for (const auto& step : { Step { 48000.0, 512, 1 }, Step { 48000.0, 512, 1 }, Step { 44100.0, 512, 2 },
                              Step { 44100.0, 256, 3 }, Step { 0.0, 256, 3 }, Step { 44100.0, 0, 3 } })
    {
        node->prepareForPlaybackWithSettings (step.rate, step.block);
        EXPECT_EQ (countEvents ("prepare"), step.prepares) << step.rate << " " << step.block;
    }

    // The ignored settings must not undo the last valid preparation.
    EXPECT_FALSE (node->isPreparationFailed());
}

TEST_F (ExternalPluginNodeTest, AThrowingPreparationLeavesThePluginOutAndIsReported)
{
    auto node = loaded ("InverterThrow");
    // The exception stays inside the node: the instance remains loaded but counts as failed, and
    // the input passes through below.
    EXPECT_TRUE (node->isPreparationFailed());
    EXPECT_FALSE (node->isReadyToProcess());

    const auto input = noise (2, 512, 13);
    EXPECT_EQ (maxDifference (run (*node, input), input), 0.0f);
}

TEST_F (ExternalPluginNodeTest, AnOfflineCloneRefusesAPluginThatFailedToPrepare)
{
    const auto throwing = describe ("InverterThrow");
    lumora::test::FakeKnownPluginList list;
    // The graph is given this list through its context, so the description must be in it before
    // the document is loaded.
    list.descriptions.push_back (throwing);
    lumora::LumoraCoreContext context;
    context.knownPluginList = &list;
    lumora::test::EmptyGraph graph (&context); // a run without a window: the worker path

    // Builds the smallest document the graph accepts here: one plug-in node and no connections.
    // The type carries the whole plug-in description as XML on a single line. The var objects take
    // ownership of the raw pointers.
    auto* plugin = new juce::DynamicObject();
    plugin->setProperty ("$$type$$", "LumoraNode");
    plugin->setProperty ("id", 100);
    plugin->setProperty ("type", "Plugin:" + throwing.createXml()->toString (juce::XmlElement::TextFormat().singleLine()));
    plugin->setProperty ("name", throwing.name);
    auto* document = new juce::DynamicObject();
    document->setProperty ("$$type$$", "graph");
    document->setProperty ("nodes", juce::Array<juce::var> { juce::var (plugin) });
    document->setProperty ("connections", juce::Array<juce::var>());
    document->setProperty ("graphVersion", "2.0");
    ASSERT_TRUE (graph->loadGraphFromVar (juce::var (document)));

    auto* node = dynamic_cast<LumoraExternalPluginNode*> (graph->getNode (100));
    ASSERT_NE (node, nullptr);
    // Loading the document only starts the creation. The instance has to be there first, or the
    // preparation below would have nothing that can fail.
    ASSERT_TRUE (lumora::message_loop::dispatchMessagesUntil (10000, [&] { return node->hasPluginInstance(); }));

    juce::String error;
    // The failure reaches the caller as a false result and a message that names the plug-in.
    EXPECT_FALSE (graph->prepareOfflineRenderClone (48000.0, 512, error));
    EXPECT_EQ (error, "External plugin(s) failed to prepare: " + throwing.name);
}

//==============================================================================
TEST_F (ExternalPluginNodeTest, UnloadingANeverPreparedInstanceSkipsItsRelease)
{
    // The instance is loaded but never prepared, so a release would have no preparation to match.
    auto node = loaded ("Inverter", false);
    node->unloadPlugin();
    EXPECT_FALSE (node->hasPluginInstance());
    // An empty node has nothing to prepare, so unloading also clears the failed state an
    // unprepared instance reports.
    EXPECT_FALSE (node->isPreparationFailed());
    // The instance is destroyed through posted messages. Without this the count of 0 could just
    // mean that the destruction had not happened yet.
    EXPECT_TRUE (lumora::test::pumpMessagesUntilPostedAreDelivered());
    EXPECT_EQ (countEvents ("release"), 0);
}

TEST_F (ExternalPluginNodeTest, AnUnloadOnAWorkerDoesNotWaitForASlowRelease)
{
    auto node = loaded ("InverterSlowRelease");
    // The worker only detaches the instance and leaves the release to the message thread. Joining
    // at once, without dispatching, would hang if unloadPlugin waited for that thread.
    std::thread worker ([&] { node->unloadPlugin(); });
    worker.join();

    // The message thread (this one) has not run since: the release is still to come.
    EXPECT_EQ (countEvents ("release"), 0);
    EXPECT_FALSE (node->hasPluginInstance());
    EXPECT_TRUE (lumora::message_loop::dispatchMessagesUntil (5000, [&] { return countEvents ("release") == 1; }));
}

TEST_F (ExternalPluginNodeTest, RemovalLetsTheRunningBlockFinishAndSilencesLaterOnes)
{
    auto node = loaded ("InverterSlowProcess");
    const auto input = noise (2, 512, 14);
    juce::AudioBuffer<float> running;

    // Plays the part of the audio thread. The test thread must not touch running until the join.
    std::thread audio ([&] { running = run (*node, input); });

    // Waits for the fixture's log line, so the removal is sure to arrive while the plug-in is
    // inside its block.
    EXPECT_TRUE (lumora::message_loop::dispatchMessagesUntil (5000, [&] { return countEvents ("process-start") == 1; }));
    node->prepareForRemoval();
    audio.join();

    // The running block must be complete and inverted, not cut off halfway. After the removal the
    // node gives silence, not its input.
    EXPECT_LT (maxDifference (running, input, -1.0f), 1.0e-6f);
    EXPECT_EQ (run (*node, input).getMagnitude (0, 512), 0.0f);
}

TEST_F (ExternalPluginNodeTest, ManyLoadUnloadCyclesEndWithEveryInstanceDestroyed)
{
    auto node = loaded ("Inverter");
    // Each round loads and unloads without dispatching in between, so the instances can pile up in
    // the deleter before the wait below clears them.
    for (int i = 0; i < 50; ++i)
    {
        node->loadPlugin (describe ("Inverter"));
        node->unloadPlugin();
    }

    auto* deleter = lumora::AsyncPluginDeleter::getInstance();
    ASSERT_NE (deleter, nullptr);
    EXPECT_TRUE (lumora::message_loop::dispatchMessagesUntil (60000, [&] { return deleter->getNumPendingPlugins() == 0; }));
}

TEST_F (ExternalPluginNodeTest, ANodeDestroyedDuringAWorkerCreationInstallsNothing)
{
    const lumora::test::ScopedEnv headless ("LUMORA_HEADLESS", "1");
    for (int i = 0; i < 5; ++i)
    {
        // The node is destroyed while its creation may still be running on the worker, so the
        // result arrives with no node left to take it.
        auto node = std::make_unique<LumoraExternalPluginNode> (7u, describe ("Inverter"));
        node.reset();
    }

    // Delivers whatever the workers posted, so a callback that still used a destroyed node would
    // run inside this test and not in a later one.
    EXPECT_TRUE (lumora::test::pumpMessagesUntilPostedAreDelivered());
}
} // namespace
