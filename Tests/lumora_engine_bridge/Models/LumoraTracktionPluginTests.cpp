/*
 * Runs the graph plug-in and the plain unified plug-in inside a real engine and edit. Attaching a
 * graph or initialising makes the graph plug-in ask a builder for a root and a generation;
 * applyToBuffer then hands playing blocks to that builder and to the node player. The first
 * fixture replaces builder and player with fakes that count calls in the fixture's members, while
 * the second uses the project's own ones to rebuild under a playing audio thread. In both, the
 * player maker is a static hook, set before the plug-in is made and reset afterwards.
 */
#include <gtest/gtest.h>

#include "Support/FixedOutputNode.h"
#include "Support/SerializerTestFakes.h"
#include "lumora_core/Models/LumoraNodeGraph.h"
#include "lumora_core/Models/NodeFactories.h"
#include "lumora_core/utils/LumoraEnvironment.h"
#include "lumora_engine_bridge/Models/EngineBridgeTestFakes.h"
#include "lumora_engine_bridge/Models/LumoraTracktionPlugin.h"
#include "lumora_engine_bridge/Models/TracktionUnifiedGraphBuilder.h"
#include "lumora_engine_bridge/Models/UnifiedGraphPlugin.h"
#include "lumora_core/utils/MessageDispatchWait.h"
#include "lumora_engine/devices/AudioDeviceThreadMark.h"

#include <thread>

namespace
{
namespace te = lumora::engine;
using Generation = GraphGenerationManager::Generation;

/** Records what the plug-in hands it; builds a fixed root and a fresh generation. */
class FakeInsertBuilder final : public lumora::IUnifiedGraphBuilder,
                                public lumora::IUnifiedPlayPositionDriver
{
public:
    // Lives outside the builder, so the counts outlast it and every builder the test factory makes
    // adds to the same ones. failBuilds is set by a test to steer the builder; the rest records
    // what the builder was told.
    struct Log
    {
        int builds = 0, positions = 0, buffersGiven = 0, buffersCleared = 0;
        bool insertMode = false;
        bool failBuilds = false;
        double lastEditTime = -1.0, lastRate = 0.0;
        juce::Range<std::int64_t> lastRange;
    };

    explicit FakeInsertBuilder (Log& logToUse) : log (logToUse) {}

    bool isInsertMode() const override { return log.insertMode; }
    juce::AudioBuffer<float>* getInsertModeBuffer() const override { return buffer; }
    void setInsertMode (bool shouldBeInsertMode) override { log.insertMode = shouldBeInsertMode; }

    lumora::PreparedGraphHandle buildUnifiedGraph (std::optional<NodeID> outputNodeId, lumora::graph::Node* externalSource,
                                                   bool deferPublication) override
    {
        // The plug-in is expected to name no output node, pass no outside source and ask for
        // deferred publication, so a build with other arguments fails the test that caused it.
        EXPECT_FALSE (outputNodeId.has_value());
        EXPECT_EQ (externalSource, nullptr);
        ++log.builds;
        EXPECT_TRUE (deferPublication);

        // An empty handle, without root or generation, stands for a failed build; the attempt has
        // already been counted.
        if (log.failBuilds)
            return {};

        // The root is silent, so a rendered value can only come from ConstantPlayer. Each
        // successful build returns a Generation object of its own.
        juce::AudioBuffer<float> content (2, 8);
        content.clear();
        return { std::make_unique<lumora::test::FixedOutputNode> (std::move (content)), std::make_shared<Generation>() };
    }

    void updateUnifiedPosition (double editTime, bool, double sampleRate, juce::Range<std::int64_t> range) override
    {
        ++log.positions;
        log.lastEditTime = editTime;
        log.lastRate = sampleRate;
        log.lastRange = range;
    }

    void setInsertModeBuffer (juce::AudioBuffer<float>* newBuffer, int, double) override
    {
        buffer = newBuffer;
        // Both operands are int members, so the conditional yields the counter itself and the
        // increment lands in the log. A null buffer counts as taking the buffer away.
        ++(newBuffer != nullptr ? log.buffersGiven : log.buffersCleared);
    }

private:
    Log& log;
    // Borrowed from the caller of setInsertModeBuffer, not owned.
    juce::AudioBuffer<float>* buffer = nullptr;
};

/** Writes a constant into every block it renders. */
class ConstantPlayer final : public SafeNodePlayer
{
public:
    explicit ConstantPlayer (int& processedToUse) : processed (processedToUse) {}

    // Takes ownership of the root and ignores rate and block size; process never plays the root.
    void setNode (std::unique_ptr<lumora::graph::Node> newNode, double, int) override { node = std::move (newNode); }

    void process (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&) override
    {
        ++processed;

        // The two values differ in size, so peaks tell the channels apart, and a mono block holds
        // only 0.25.
        for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
            juce::FloatVectorOperations::fill (buffer.getWritePointer (ch), ch == 0 ? 0.25f : -0.75f, buffer.getNumSamples());
    }

    std::unique_ptr<lumora::graph::Node> node;
    int& processed;
};

/** A node with a latency of its own, made for every "PitchShift" the graph adds. */
class LatencyNode final : public LumoraNodes::LumoraAudioNode
{
public:
    explicit LatencyNode (unsigned int id) : LumoraAudioNode (id, "PitchShift", makeLayout(), false) {}
    // 480 samples are exactly 0.01 s at 48000 Hz, the figure the latency test expects.
    int getLatencySamples() const override { return 480; }

private:
    // Static because it runs as an argument of the base constructor, before the object exists.
    static juce::AudioProcessorValueTreeState::ParameterLayout makeLayout()
    {
        juce::AudioProcessorValueTreeState::ParameterLayout layout;
        layout.add (LumoraNodes::LumoraParameterAdapter::createFloatParameter ("gain", "Gain", -60.0f, 12.0f, 0.0f, "dB"));
        return layout;
    }
};

/** Makes the plug-in's builder, and a latency node for every "PitchShift". */
class TestEngineFactory final : public lumora::IEngineNodeFactory
{
public:
    explicit TestEngineFactory (FakeInsertBuilder::Log& logToUse) : log (logToUse) {}

    std::shared_ptr<LumoraNodes::LumoraNode> createExternalPluginNode (NodeID, const lumora::PluginIdentifierDTO&,
                                                                        const lumora::IKnownPluginList*) override { return {}; }
    std::shared_ptr<LumoraNodes::LumoraNode> createPitchShiftNode (NodeID id) override { return std::make_shared<LatencyNode> (id); }
    std::unique_ptr<lumora::IUnifiedGraphBuilder> createUnifiedGraphBuilder (LumoraNodeGraph&) override
    {
        return std::make_unique<FakeInsertBuilder> (log);
    }

    FakeInsertBuilder::Log& log;
};

// Holds an engine, a graph with the test factory, and at most one plug-in. The player maker
// captures this fixture, so it may not stay installed after the fixture has gone.
struct PluginFixture : public ::testing::Test
{
    PluginFixture()
    {
        graph->setEngineNodeFactory (engineFactory);
        LumoraTracktionPlugin::setNodePlayerMaker ([this] { return std::make_unique<ConstantPlayer> (processedBlocks); });
        LumoraTracktionPlugin::registerBuiltInTypes (setup.engine->getPluginManager());
    }

    ~PluginFixture() override
    {
        // The plug-in goes first, while graph, log and engine are still alive; only then is the
        // maker that points at this fixture removed.
        plugin = nullptr;
        LumoraTracktionPlugin::setNodePlayerMaker ({});
    }

    te::Plugin::Ptr create (const juce::String& type)
    {
        return setup.engine->getPluginManager().createPlugin ({ *setup.edit, te::PluginManager::createPluginState (type, {}) });
    }

    LumoraTracktionPlugin& makeGraphPlugin()
    {
        // The member keeps the plug-in alive for the returned reference, so that reference is good
        // only until the member is reset or this is called again.
        plugin = create (LumoraTracktionPlugin::xmlTypeName);
        EXPECT_NE (plugin, nullptr);
        return *dynamic_cast<LumoraTracktionPlugin*> (plugin.get());
    }

    /** Prepared, with a usable published generation and its player enabled. */
    void makeGraphReady()
    {
        // Publishes, enables the player and prepares, and only then asks for readiness. Tests that
        // play call this before attaching the graph, as attaching may build at once.
        ASSERT_TRUE (graph->publishCandidateAndSwap (std::make_shared<Generation>()));
        graph->getNodePlayerSwapManager().setPlayerEnabled (true);
        graph->prepareToPlay (48000.0, 512);
        ASSERT_TRUE (graph->isGraphReady());
    }

    static te::PluginRenderContext contextFor (juce::AudioBuffer<float>& buffer, double editStart, bool playing)
    {
        te::PluginRenderContext context;
        context.destBuffer = &buffer;
        context.bufferNumSamples = buffer.getNumSamples();
        // The time range is always 0.01 s long, whatever the block size. The plug-in takes the
        // length from the sample count: 512 samples from 1.0 s are expected as 48000 to 48512,
        // while 0.01 s would end at 48480.
        context.editTime = { editStart, editStart + 0.01 };
        context.isPlaying = playing;
        return context;
    }

    static juce::AudioBuffer<float> filledBuffer (int channels, int samples, float value = 1.0f)
    {
        juce::AudioBuffer<float> buffer (channels, samples);

        // Filled with 1 by default, so silence afterwards has to come from the plug-in. Taking a
        // write pointer also drops JUCE's cleared flag, which makes hasBeenCleared a sign of a
        // later clear.
        for (int ch = 0; ch < channels; ++ch)
            juce::FloatVectorOperations::fill (buffer.getWritePointer (ch), value, samples);

        return buffer;
    }

    // Members are destroyed from the bottom up: the plug-in's reference, then the graph, then the
    // factory and the log it uses, and the engine last.
    lumora::test::EngineWithEdit setup;
    FakeInsertBuilder::Log builderLog;
    TestEngineFactory engineFactory { builderLog }; // outlives the graph
    lumora::test::EmptyGraph graph;
    int processedBlocks = 0;
    te::Plugin::Ptr plugin;
};
} // namespace

TEST_F (PluginFixture, TypesAreRegisteredUnderTheirNamesOnce)
{
    auto& manager = setup.engine->getPluginManager();
    EXPECT_TRUE (manager.isBuiltInType ("lumoraNodeGraph"));
    EXPECT_TRUE (manager.isBuiltInType ("unifiedGraph"));
    EXPECT_FALSE (manager.createBuiltInType<LumoraTracktionPlugin>()); // the first registration stays

    struct Case
    {
        const char* type;
        const char* name;
        const char* description;
    };

    for (const auto& c : { Case { "lumoraNodeGraph", "Lumora Node Graph", "Lumora Node Graph" },
                           Case { "unifiedGraph", "Unified Graph", "Unified Graph Processing Plugin" } })
    {
        auto made = create (c.type);
        ASSERT_NE (made, nullptr) << c.type;
        EXPECT_EQ (made->getPluginType(), juce::String (c.type));
        EXPECT_EQ (made->getName(), juce::String (c.name));
        EXPECT_EQ (made->getSelectableDescription(), juce::String (c.description));
        EXPECT_EQ (made->getLatencySeconds(), 0.0);
    }
}

TEST_F (PluginFixture, AnInvalidStateTreeIsRefused)
{
    const te::PluginCreationInfo info { *setup.edit, juce::ValueTree() };

    try
    {
        // The constructor throws, so no object reaches the pointer; FAIL runs only if it does not,
        // and leaves the test at once.
        te::Plugin::Ptr made = new LumoraTracktionPlugin (info);
        FAIL() << "no exception";
    }
    catch (const std::runtime_error& e)
    {
        EXPECT_STREQ (e.what(), "Invalid PluginCreationInfo state");
    }

    EXPECT_THROW ({ te::Plugin::Ptr made = new UnifiedGraphPlugin (info); }, std::runtime_error);
}

TEST_F (PluginFixture, LatencyIsTheGraphsInSecondsAtTheEnginesRate)
{
    ASSERT_EQ (graph->addNode ("Input", "Input", {}), 1u);
    const auto delay = graph->addNode ("PitchShift", "Delay", {});
    const auto output = graph->addNode ("Output", "Output", {});
    ASSERT_TRUE (graph->connectNodes (1, 0, delay, 0));
    ASSERT_TRUE (graph->connectNodes (delay, 0, output, 0));
    // The only node with a latency on the path from Input to Output is the fake pitch node, so the
    // total is its 480 samples.
    ASSERT_EQ (graph->getLatencySamples(), 480);

    auto& graphPlugin = makeGraphPlugin();
    EXPECT_EQ (graphPlugin.getLatencySeconds(), 0.0); // no graph attached

    graphPlugin.setLumoraNodeGraph (&*graph);
    graphPlugin.initialise ({ 48000.0, 512, 0.0 });
    EXPECT_DOUBLE_EQ (graphPlugin.getLatencySeconds(), 0.01);

    graphPlugin.initialise ({ 0.0, 512, 0.0 }); // no rate: latency at 48000 Hz
    EXPECT_DOUBLE_EQ (graphPlugin.getLatencySeconds(), 0.01);
    graphPlugin.setLumoraNodeGraph (nullptr);
}

TEST_F (PluginFixture, PeaksComeFromTheFirstTwoChannelsOnly)
{
    // Starting at 9 shows whether both slots are written in each scan, also when the buffer has no
    // such channel.
    std::atomic<float> peaks[2] { 9.0f, 9.0f };

    auto stereo = filledBuffer (3, 16, 0.1f);
    stereo.setSample (0, 3, -0.8f);
    stereo.setSample (1, 5, 0.6f);
    stereo.setSample (2, 7, 1.0f); // a third channel never counts
    LumoraTracktionPlugin::scanMasterPeaks (stereo, peaks);
    // Peaks are absolute values, so -0.8 counts as 0.8.
    EXPECT_FLOAT_EQ (peaks[0].load(), 0.8f);
    EXPECT_FLOAT_EQ (peaks[1].load(), 0.6f);

    auto mono = filledBuffer (1, 16, -0.5f);
    LumoraTracktionPlugin::scanMasterPeaks (mono, peaks);
    EXPECT_FLOAT_EQ (peaks[0].load(), 0.5f);
    EXPECT_EQ (peaks[1].load(), 0.0f);

    juce::AudioBuffer<float> none;
    LumoraTracktionPlugin::scanMasterPeaks (none, peaks);
    EXPECT_EQ (peaks[0].load(), 0.0f);
    EXPECT_EQ (peaks[1].load(), 0.0f);
}

TEST_F (PluginFixture, WithoutAGraphBlocksAreSilentAndADisabledPluginLeavesThem)
{
    auto& graphPlugin = makeGraphPlugin();
    auto buffer = filledBuffer (2, 64);
    graphPlugin.applyToBuffer (contextFor (buffer, 0.0, true));
    EXPECT_EQ (buffer.getMagnitude (0, 64), 0.0f);
    EXPECT_TRUE (buffer.hasBeenCleared());

    // Disabling differs from having no graph: the block passes through with its ones instead of
    // being cleared.
    graphPlugin.setEnabled (false);
    auto untouched = filledBuffer (2, 64);
    graphPlugin.applyToBuffer (contextFor (untouched, 0.0, true));
    EXPECT_EQ (untouched.getMagnitude (0, 64), 1.0f);
}

TEST_F (PluginFixture, AReadyPluginPlaysWhileTheTransportRunsAndIsSilentWhileItStands)
{
    makeGraphReady();
    auto& graphPlugin = makeGraphPlugin();
    graphPlugin.setLumoraNodeGraph (&*graph);
    graphPlugin.initialise ({ 48000.0, 512, 0.0 });
    ASSERT_TRUE (graphPlugin.isUnifiedGraphReady());
    EXPECT_TRUE (builderLog.insertMode);
    EXPECT_EQ (builderLog.builds, 2); // on attach (default rate and block size), then on initialise
    ASSERT_NE (graphPlugin.getHeldGeneration(), nullptr);

    // Stopped: silent, positioned, and the builder is handed no buffer.
    for (int block = 0; block < 3; ++block)
    {
        // Each stopped block takes the builder's buffer away and moves the position once, which
        // gives the counts of 3 below; the player is not called.
        auto buffer = filledBuffer (2, 512);
        graphPlugin.applyToBuffer (contextFor (buffer, 0.5, false));
        EXPECT_EQ (buffer.getMagnitude (0, 512), 0.0f);
    }

    EXPECT_EQ (builderLog.buffersGiven, 0);
    EXPECT_EQ (builderLog.buffersCleared, 3);
    EXPECT_EQ (builderLog.positions, 3);
    EXPECT_EQ (processedBlocks, 0);

    // Playing at 1.0 s: the builder gets the block and its position, the player renders.
    graphPlugin.setMasterPeakScanEnabled (true);
    auto mono = filledBuffer (1, 512);
    graphPlugin.applyToBuffer (contextFor (mono, 1.0, true));
    EXPECT_EQ (builderLog.buffersGiven, 1);
    EXPECT_EQ (processedBlocks, 1);
    EXPECT_EQ (builderLog.lastRange, (juce::Range<std::int64_t> (48000, 48512)));
    EXPECT_DOUBLE_EQ (builderLog.lastRate, 48000.0);
    EXPECT_FLOAT_EQ (mono.getSample (0, 100), 0.25f);
    // The scan runs on the block the player wrote: channel 0 holds 0.25, and the absent channel 1
    // reports 0.
    EXPECT_FLOAT_EQ (graphPlugin.getMasterPeak (0), 0.25f);
    EXPECT_EQ (graphPlugin.getMasterPeak (1), 0.0f); // a mono block

    auto empty = filledBuffer (2, 0);
    graphPlugin.applyToBuffer (contextFor (empty, 1.0, true));
    EXPECT_EQ (processedBlocks, 1); // a block of no samples is left alone
}

TEST_F (PluginFixture, AFailedBuildLeavesThePluginSilent)
{
    makeGraphReady();
    // Set before the graph is attached, because attaching already builds.
    builderLog.failBuilds = true;
    auto& graphPlugin = makeGraphPlugin();
    graphPlugin.setLumoraNodeGraph (&*graph);
    EXPECT_EQ (builderLog.builds, 1); // the default rate and block size allow a build at once
    EXPECT_FALSE (graphPlugin.isUnifiedGraphReady());

    auto buffer = filledBuffer (2, 128);
    graphPlugin.applyToBuffer (contextFor (buffer, 0.0, true));
    EXPECT_EQ (buffer.getMagnitude (0, 128), 0.0f);
    EXPECT_EQ (processedBlocks, 0);
}

TEST_F (PluginFixture, ABusyGraphLockDefersTheBuildToTheMessageThread)
{
    makeGraphReady();
    auto& graphPlugin = makeGraphPlugin();

    std::atomic<bool> held { false }, release { false };
    std::thread holder ([&]
    {
        // The lock is held by a second thread until release is set, so the attach below is sure to
        // find it taken and has to defer the build.
        const LumoraNodeGraph::Lock::ScopedLockType sl (graph->getGraphLock());
        held = true;

        while (! release)
            std::this_thread::yield();
    });

    // Without this wait the attach could run before the holder has the lock and build at once.
    while (! held)
        std::this_thread::yield();

    graphPlugin.setLumoraNodeGraph (&*graph);
    EXPECT_EQ (builderLog.builds, 0);
    EXPECT_EQ (graphPlugin.getDeferredState(), LumoraTracktionPlugin::DeferredState::Queued);
    EXPECT_TRUE (graphPlugin.isDeferredInitPending());

    graphPlugin.requestDeferredInitialization(); // a second request while queued posts nothing more
    // The lock has to be free before messages are pumped, or the deferred build would meet it
    // taken again.
    release = true;
    holder.join();

    EXPECT_TRUE (lumora::test::pumpMessagesUntil ([&] { return graphPlugin.isUnifiedGraphReady(); }, 5000));
    // Delivers whatever else was posted, so a second queued build would show as a count of 2.
    EXPECT_TRUE (lumora::test::pumpMessagesUntilPostedAreDelivered());
    EXPECT_EQ (builderLog.builds, 1);
    EXPECT_EQ (graphPlugin.getDeferredState(), LumoraTracktionPlugin::DeferredState::Succeeded);
    EXPECT_FALSE (graphPlugin.isDeferredInitPending());
}

TEST_F (PluginFixture, AQueuedTaskOfADestroyedPluginDoesNothing)
{
    makeGraphReady();
    auto& graphPlugin = makeGraphPlugin();
    graphPlugin.setLumoraNodeGraph (&*graph);
    const auto buildsBefore = builderLog.builds;

    // Builds once itself, here on the test's thread, and the request after it leaves a task in the
    // queue for a plug-in that is about to go.
    graphPlugin.initialise ({ 44100.0, 256, 0.0 });
    graphPlugin.requestDeferredInitialization();
    EXPECT_EQ (graphPlugin.getDeferredState(), LumoraTracktionPlugin::DeferredState::Queued);

    plugin = nullptr;
    EXPECT_TRUE (lumora::test::pumpMessagesUntilPostedAreDelivered());
    EXPECT_EQ (builderLog.builds, buildsBefore + 1); // only the initialise's own build
}

TEST_F (PluginFixture, AFlushedGraphIsRestoredFromItsJson)
{
    ASSERT_EQ (graph->addNode ("Input", "Input", {}), 1u);
    const auto output = graph->addNode ("Output", "Output", {});
    ASSERT_TRUE (graph->connectNodes (1, 0, output, 0));

    auto& graphPlugin = makeGraphPlugin();
    graphPlugin.setLumoraNodeGraph (&*graph);
    graphPlugin.flushPluginStateToValueTree();
    const auto text = graphPlugin.state.getProperty (LumoraTracktionPlugin::graphJsonProperty).toString();
    ASSERT_TRUE (text.contains ("Output"));

    graph->removeAllNodesAndConnections();
    ASSERT_TRUE (graph->getAllNodeIds().isEmpty());

    // Text that cannot be parsed leaves the graph as it was, here empty, and throws nothing.
    juce::ValueTree notJson ("PLUGIN");
    notJson.setProperty (LumoraTracktionPlugin::graphJsonProperty, "{ not json", nullptr);
    graphPlugin.restorePluginStateFromValueTree (notJson);
    EXPECT_TRUE (graph->getAllNodeIds().isEmpty());

    // The flush stored the JSON in the plug-in's own state, so restoring from that same tree
    // brings back two nodes and one connection.
    graphPlugin.restorePluginStateFromValueTree (graphPlugin.state);
    EXPECT_EQ (graph->getAllNodeIds().size(), 2u);
    EXPECT_EQ (graph->getAllConnections().size(), 1u);
    graphPlugin.setLumoraNodeGraph (nullptr);
}

TEST_F (PluginFixture, AGraphDestroyedFirstLeavesThePluginSilentAndSafe)
{
    auto& graphPlugin = makeGraphPlugin();

    {
        // This graph goes at the end of the block while still attached, so the plug-in has to
        // learn of it and drop its pointer and its readiness.
        lumora::test::EmptyGraph shortLived;
        shortLived->setEngineNodeFactory (engineFactory);
        ASSERT_TRUE (shortLived->publishCandidateAndSwap (std::make_shared<Generation>()));
        shortLived->getNodePlayerSwapManager().setPlayerEnabled (true);
        shortLived->prepareToPlay (48000.0, 512);
        graphPlugin.setLumoraNodeGraph (&*shortLived);
        ASSERT_TRUE (graphPlugin.isUnifiedGraphReady());
    }

    EXPECT_EQ (graphPlugin.getLumoraNodeGraph(), nullptr);
    EXPECT_FALSE (graphPlugin.isUnifiedGraphReady());

    auto buffer = filledBuffer (2, 64);
    graphPlugin.applyToBuffer (contextFor (buffer, 0.0, true));
    EXPECT_EQ (buffer.getMagnitude (0, 64), 0.0f);
    EXPECT_EQ (graphPlugin.getLatencySeconds(), 0.0);
    // Released after the graph, the reverse of the usual order, to cover a teardown with no graph
    // left.
    plugin = nullptr;
}

TEST_F (PluginFixture, TheUnifiedGraphPluginSilencesAndKeepsTheFirstGraphState)
{
    auto made = create (UnifiedGraphPlugin::xmlTypeName);
    auto& unified = *dynamic_cast<UnifiedGraphPlugin*> (made.get());
    unified.initialise ({ 48000.0, 256, 0.0 });

    auto buffer = filledBuffer (2, 64);
    unified.applyToBuffer (contextFor (buffer, 0.0, true));
    EXPECT_EQ (buffer.getMagnitude (0, 64), 0.0f);

    unified.setEnabled (false);
    auto untouched = filledBuffer (2, 64);
    unified.applyToBuffer (contextFor (untouched, 0.0, true));
    EXPECT_EQ (untouched.getMagnitude (0, 64), 1.0f);

    juce::ValueTree first ("LumoraNodeGraph"), second ("LumoraNodeGraph"), other ("Other");
    first.setProperty ("which", 1, nullptr);
    second.setProperty ("which", 2, nullptr);
    unified.state.appendChild (first, nullptr);
    unified.state.appendChild (other, nullptr);
    unified.state.appendChild (second, nullptr);

    // Of the three children the first LumoraNodeGraph stays and the later one is removed, while
    // the one of another type is left alone: 3 become 2. The kept state is held as pending, and
    // the plug-in is still not ready.
    unified.restorePluginStateFromValueTree (unified.state);
    ASSERT_EQ (unified.state.getNumChildren(), 2);
    EXPECT_EQ ((int) unified.state.getChild (0).getProperty ("which"), 1);
    EXPECT_TRUE (unified.state.getChild (1).hasType ("Other"));
    EXPECT_EQ ((int) unified.getPendingGraphState().getProperty ("which"), 1);
    EXPECT_FALSE (unified.isUnifiedGraphReady());
}

TEST_F (PluginFixture, WithADisplayATopologyChangeRebuildsOnlyForANewGeneration)
{
    makeGraphReady();
    const lumora::test::ScopedEnv windowed ("LUMORA_HEADLESS", nullptr);
    const lumora::test::ScopedEnv notRequested ("LUMORA_HEADLESS_REQUESTED", nullptr);

    // Change callbacks are registered only in a run with a display, so without one there is
    // nothing to check here.
    if (! lumora::environment::detail::hasDisplaySession())
        GTEST_SKIP() << "needs a display";

    auto& graphPlugin = makeGraphPlugin();
    graphPlugin.setLumoraNodeGraph (&*graph);
    ASSERT_EQ (builderLog.builds, 1);

    graph->changeCallbacks.call (ChangeType::Topology); // the same published generation
    graph->changeCallbacks.call (ChangeType::Parameter);
    EXPECT_EQ (builderLog.builds, 1);

    // A generation other than the one last built for makes the same Topology call rebuild.
    ASSERT_TRUE (graph->publishCandidateAndSwap (std::make_shared<Generation>()));
    graph->changeCallbacks.call (ChangeType::Topology);
    EXPECT_EQ (builderLog.builds, 2);

    graphPlugin.setLumoraNodeGraph (nullptr); // removes the callback
    graph->changeCallbacks.call (ChangeType::Topology);
    EXPECT_EQ (builderLog.builds, 2);
}

TEST_F (PluginFixture, WithoutADisplayNoChangeCallbackIsRegistered)
{
    makeGraphReady();

    // A headless switch, or no switch and no display: not an interactive run.
    const bool withoutDisplayVariable[] = { false, true };

    for (const bool noDisplay : withoutDisplayVariable)
    {
        // Held by pointer so that the variables are changed in the second pass only; the objects
        // go at the end of that pass.
        std::unique_ptr<lumora::test::ScopedEnv> env[3];
        if (noDisplay)
        {
            env[0] = std::make_unique<lumora::test::ScopedEnv> ("LUMORA_HEADLESS", nullptr);
            env[1] = std::make_unique<lumora::test::ScopedEnv> ("LUMORA_HEADLESS_REQUESTED", nullptr);
            env[2] = std::make_unique<lumora::test::ScopedEnv> ("DISPLAY", nullptr);
        }

        const auto buildsBefore = builderLog.builds;
        auto& graphPlugin = makeGraphPlugin();
        graphPlugin.setLumoraNodeGraph (&*graph); // the graph's own guard keeps the run headless
        ASSERT_EQ (builderLog.builds, buildsBefore + 1) << noDisplay;

        // With a callback registered this pair would cause a second build, as the test with a
        // display shows; an unchanged count therefore means that none is there.
        ASSERT_TRUE (graph->publishCandidateAndSwap (std::make_shared<Generation>()));
        graph->changeCallbacks.call (ChangeType::Topology);
        EXPECT_EQ (builderLog.builds, buildsBefore + 1) << noDisplay;
        graphPlugin.setLumoraNodeGraph (nullptr);
    }
}

TEST_F (PluginFixture, InitialisingOffTheMessageThreadPreparesNowAndBuildsLater)
{
    makeGraphReady();
    auto& graphPlugin = makeGraphPlugin();
    graphPlugin.setLumoraNodeGraph (&*graph);
    ASSERT_TRUE (graphPlugin.isUnifiedGraphReady());
    const auto buildsBefore = builderLog.builds;

    std::thread engineThread ([&]
    {
        graphPlugin.deinitialise(); // off the message thread: nothing changes
        // Off the message thread the build is left to the message queue, and the root built
        // earlier stays in use until it has run.
        graphPlugin.initialise ({ 96000.0, 128, 0.0 });
    });
    // Joined before the checks, so they read a finished state; no message has been pumped yet, so
    // the build count must be unchanged.
    engineThread.join();

    EXPECT_TRUE (graphPlugin.isUnifiedGraphReady()); // the off-thread deinitialise left it
    EXPECT_EQ (builderLog.builds, buildsBefore);
    EXPECT_TRUE (graphPlugin.isDeferredInitPending());

    EXPECT_TRUE (lumora::test::pumpMessagesUntil ([&] { return ! graphPlugin.isDeferredInitPending(); }, 5000));
    EXPECT_EQ (builderLog.builds, buildsBefore + 1);
    EXPECT_TRUE (graphPlugin.isUnifiedGraphReady());
    EXPECT_EQ (graphPlugin.getDeferredState(), LumoraTracktionPlugin::DeferredState::Succeeded);
}

namespace
{
/** The plug-in over a real Gain -> Output graph, built by the project's
    insert-mode builder and played by the project's node player, as the audio
    side installs them. (The Input node stays out of the path: the audio nodes
    are shared by the generations, and the Input node's preparation for a new
    generation writes state that the block being played reads.) */
struct RealPlaybackFixture : public ::testing::Test
{
    /** Installed before the graph is made (it takes its builder at construction)
        and removed after it has gone. */
    struct BuilderMakerScope
    {
        BuilderMakerScope()
        {
            lumora::BridgeNodeFactory::getShared().setUnifiedGraphBuilderMaker (
                [] (LumoraNodeGraph& g) { return std::make_unique<TracktionUnifiedGraphBuilder> (g); });
            LumoraTracktionPlugin::setNodePlayerMaker ([] { return std::make_unique<SafeNodePlayer>(); });
        }

        ~BuilderMakerScope()
        {
            LumoraTracktionPlugin::setNodePlayerMaker ({});
            lumora::BridgeNodeFactory::getShared().setUnifiedGraphBuilderMaker ({});
        }
    };

    RealPlaybackFixture() { LumoraTracktionPlugin::registerBuiltInTypes (setup.engine->getPluginManager()); }
    ~RealPlaybackFixture() override { plugin = nullptr; }

    void makeGainOutput()
    {
        // The first two nodes get the ids 1 and 2, and the connections below name Output by its 2;
        // a graph that already has nodes keeps them.
        if (graph->getAllNodeIds().isEmpty())
        {
            ASSERT_EQ (graph->addNode ("Input", "Input", { 10.0, 20.0 }), 1u);
            ASSERT_EQ (graph->addNode ("Output", "Output", { 300.0, 20.0 }), 2u);
        }

        ASSERT_EQ (graph->addNodeWithId ("Gain", "Gain", { 150.0, 20.0 }, 3), 3u);

        for (int ch = 0; ch < 2; ++ch)
            ASSERT_TRUE (graph->connectNodes (3, ch, 2, ch));

        ASSERT_TRUE (graph->setActiveOutputNode (2));
        ASSERT_TRUE (graph->publishCandidateAndSwap (std::make_shared<Generation>()));
        graph->getNodePlayerSwapManager().setPlayerEnabled (true);
        graph->prepareToPlay (48000.0, 512);
        ASSERT_TRUE (graph->isGraphReady());
    }

    LumoraTracktionPlugin& makeGraphPlugin()
    {
        plugin = setup.engine->getPluginManager().createPlugin (
            { *setup.edit, te::PluginManager::createPluginState (LumoraTracktionPlugin::xmlTypeName, {}) });
        EXPECT_NE (plugin, nullptr);
        return *dynamic_cast<LumoraTracktionPlugin*> (plugin.get());
    }

    BuilderMakerScope makers;
    lumora::test::EngineWithEdit setup;
    lumora::test::EmptyGraph graph;
    te::Plugin::Ptr plugin;
};
} // namespace

// While an audio thread plays block after block through the plug-in, the
// message thread initialises it again and again; every initialisation builds a
// new generation and replaces the player's root. The generation a rebuild
// replaces is still played by the player being retired, so it has to stay alive
// until that player is freed (which the player's retirement does only once no
// block is inside it), and goes with the plug-in at the end.
TEST_F (RealPlaybackFixture, RebuildsWhileTheAudioThreadPlaysNeverFreeTheGenerationItIsPlaying)
{
    makeGainOutput();
    auto& graphPlugin = makeGraphPlugin();
    graphPlugin.setLumoraNodeGraph (&*graph);
    graphPlugin.initialise ({ 48000.0, 512, 0.0 });
    ASSERT_TRUE (graphPlugin.isUnifiedGraphReady());
    ASSERT_NE (dynamic_cast<Generation*> (graphPlugin.getHeldGeneration().get()), nullptr);
    // A weak pointer watches the first generation without keeping it alive, so the test itself
    // cannot delay its expiry at the end.
    const std::weak_ptr<lumora::GraphGeneration> first = graphPlugin.getHeldGeneration();

    std::atomic<bool> stop { false };
    std::atomic<int> blocks { 0 }, playedBlocks { 0 };
    std::thread audio ([&]
    {
        const lumora::engine::ScopedAudioDeviceThreadMark mark;
        double editTime = 0.0;

        while (! stop.load())
        {
            auto buffer = PluginFixture::filledBuffer (2, 256, 0.5f);
            graphPlugin.applyToBuffer (PluginFixture::contextFor (buffer, editTime, true));
            // Moves on by 256 samples, about 5.33 ms, so the blocks follow each other without a
            // gap.
            editTime += 256.0 / 48000.0;

            if (! buffer.hasBeenCleared())
                playedBlocks.fetch_add (1); // handed to the player, not cleared as not ready

            blocks.fetch_add (1);
        }
    });

    // A build finds the graph's lock taken now and then (the audio thread asks
    // the graph whether it is ready) and runs later from the message queue; the
    // loop goes on until 1000 builds have replaced a generation.
    constexpr int rebuilds = 1000;
    int rebuilt = 0, previousOutlivedItsRebuild = 0;

    // At most 50 * 1000 = 50000 attempts, so the loop ends even if builds stop replacing the
    // generation.
    for (int attempt = 0; rebuilt < rebuilds && attempt < 50 * rebuilds; ++attempt)
    {
        // Each rebuild replaces a generation that the audio thread has played.
        const auto before = blocks.load();
        const auto giveUp = juce::Time::getMillisecondCounter() + 5000;

        // The count grows after applyToBuffer returns, so a new value means that a block was
        // finished since it was last read. The five seconds keep a stalled audio thread from
        // hanging the test.
        while (blocks.load() == before && juce::Time::getMillisecondCounter() < giveUp)
            std::this_thread::yield();

        const std::weak_ptr<lumora::GraphGeneration> previous = graphPlugin.getHeldGeneration();
        graphPlugin.initialise ({ 48000.0, 512, 0.0 });

        // An unchanged generation means initialise deferred its build, and dispatching messages
        // gives the queued task a chance to run.
        if (graphPlugin.getHeldGeneration() == previous.lock())
            lumora::message_loop::dispatchPendingMessages (5); // the deferred build

        // If the replaced generation had already been freed, lock gives null, which differs from
        // the held one, so rebuilt still rises while previousOutlivedItsRebuild does not; the
        // comparison of the two counts at the end reveals it.
        if (graphPlugin.getHeldGeneration() != previous.lock())
        {
            ++rebuilt;

            // Its player is retired, not freed yet: the generation must be there.
            if (! previous.expired())
                ++previousOutlivedItsRebuild;
        }
    }

    // The audio thread uses the flag, the counters and the plug-in by reference, so it has to be
    // joined before the plug-in is released.
    stop = true;
    audio.join();

    EXPECT_EQ (rebuilt, rebuilds);
    EXPECT_EQ (previousOutlivedItsRebuild, rebuilt);
    // Guards against a run in which every block was cleared as not ready, which would prove
    // nothing about playback.
    EXPECT_GT (playedBlocks.load(), 0);
    EXPECT_TRUE (graphPlugin.isUnifiedGraphReady());

    const std::weak_ptr<lumora::GraphGeneration> last = graphPlugin.getHeldGeneration();
    plugin = nullptr;
    // Lets work posted around the plug-in's release run, so that retired players and the
    // generations they hold are gone before the check.
    lumora::message_loop::dispatchPendingMessages (100);
    EXPECT_TRUE (first.expired());
    EXPECT_TRUE (last.expired()); // no player keeps one beyond the plug-in's life
}
