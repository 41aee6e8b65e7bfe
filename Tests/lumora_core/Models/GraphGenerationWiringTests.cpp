/*
 * Checks how a LumoraNodeGraph works with the generation manager it owns. Generations are
 * published through the graph, which then answers core lookups from the published one, links cores
 * to their nodes and reports whether it is ready to play. Small fake cores record or mirror what
 * the graph passes on, and the tests keep shared pointers to them so they can be inspected
 * afterwards. The trace line is checked in a child process because its switch is read once per
 * process.
 */
#include <gtest/gtest.h>

#include "Support/LumoraTestSupport.h"
#include "Support/ProcessingCoreTestHelpers.h"
#include "Support/SandboxedChildProcess.h"
#include "Support/SerializerTestFakes.h"
#include "lumora_core/Models/GraphGenerationManager.h"
#include "lumora_core/Models/LumoraNodeGraph.h"
#include "lumora_core/Models/LumoraNodes/LumoraAudioNode.h"
#include "lumora_core/utils/LumoraLogging.h"

#include <memory>

using lumora::test::EmptyGraph;
using lumora::test::ScopedCapturingLogger;
using Generation = GraphGenerationManager::Generation;

namespace
{
/** A core that records what its graph tells it. */
class RecordingCore : public lumora::test::TestCore
{
public:
    explicit RecordingCore (uint32_t id) : TestCore ("Probe", 2, -1, id) {}

    // Keeps the node alive for as long as the core exists, and a later call replaces the earlier
    // node.
    void onConnectedToUnifiedNode (std::shared_ptr<LumoraNodes::LumoraNode> node) override { connectedTo = std::move (node); }
    // Counts the call and leaves connectedTo as it was, so a test can tell one disconnect from
    // several.
    void disconnectFromUnifiedNode() override { ++disconnects; }

    std::shared_ptr<LumoraNodes::LumoraNode> connectedTo;
    int disconnects = 0;
};

/** A core with the gain node's "gainDb" parameter and nothing else. */
class GainDbCore : public LumoraProcessingCore
{
public:
    explicit GainDbCore (uint32_t id) : LumoraProcessingCore (id, makeLayout()) {}
    // Called from the most derived destructor, while the overrides of this class are still in
    // force. By the time the base destructor runs, virtual calls no longer reach them.
    ~GainDbCore() override { beginDestruction(); }

    // Static because the constructor needs the layout for its base class, before the object itself
    // exists.
    static juce::AudioProcessorValueTreeState::ParameterLayout makeLayout()
    {
        juce::AudioProcessorValueTreeState::ParameterLayout layout;
        // The range runs from -60 to 24 dB with a default of 0. The test values 6 and -12 lie
        // inside it and differ from the default, so clamping or a missed update cannot go
        // unnoticed.
        layout.add (LumoraNodes::LumoraParameterAdapter::createFloatParameter ("gainDb", "Gain", -60.0f, 24.0f, 0.0f, "dB"));
        return layout;
    }

    bool prepareProcessing (double sampleRate, int blockSize) override { markPrepared (sampleRate, blockSize); return true; }
    void processBuffer (const lumora::graph::AudioView&) override {}
    int getNumInputChannels() const override { return 2; }
    int getNumOutputChannels() const override { return -1; }
    juce::String getCoreType() const override { return "Gain"; }
};

bool publishThrough (LumoraNodeGraph& graph, std::shared_ptr<Generation> generation)
{
    return graph.publishCandidateAndSwap (std::move (generation));
}
} // namespace

TEST (GraphGenerationWiringTest, TheGraphOwnsAManagerThatAnswersItsCores)
{
    EmptyGraph graph;
    auto* manager = graph->getGenerationManager();
    ASSERT_NE (manager, nullptr);
    // Nothing has been published yet, so the lookup returns null although the manager exists.
    EXPECT_EQ (graph->getProcessingCore (5), nullptr);

    auto generation = std::make_shared<Generation>();
    auto core = std::make_shared<RecordingCore> (5);
    generation->coresByNodeId[5] = core;
    ASSERT_TRUE (publishThrough (*graph, generation));

    EXPECT_EQ (generation->id, 1u); // the graph's number and the manager's id are one
    EXPECT_EQ (manager->getCurrentGenerationId(), 1);
    EXPECT_EQ (graph->getProcessingCore (5), core);
    EXPECT_EQ (graph->getProcessingCore (6), nullptr);

    // The test still holds the core and its generation, so the null lookup below shows that the
    // graph finds cores through its manager and keeps no path of its own.
    graph->setGenerationPublisher (nullptr);
    EXPECT_EQ (graph->getGenerationManager(), nullptr);
    EXPECT_EQ (graph->getProcessingCore (5), nullptr);
}

TEST (GraphGenerationWiringTest, LinkedCoresFollowTheirNodesParametersAndBypass)
{
    EmptyGraph graph;
    const auto gainId = graph->addNode ("Gain", "Gain", {});
    ASSERT_NE (gainId, 0u);
    auto* node = graph->getNodeRegistry().getAudioNode (gainId);
    ASSERT_NE (node, nullptr);

    auto core = std::make_shared<GainDbCore> (gainId);
    auto probe = std::make_shared<RecordingCore> (gainId);
    // This generation is not published. Linking takes the generation directly, so the test needs
    // no swap.
    auto generation = std::make_shared<Generation>();
    generation->coresByNodeId[gainId] = core;

    struct Case
    {
        bool bypass;
        float gainDb;
    };

    // The second case reverses the bypass and changes the sign of the gain, so a value left over
    // from the first case would be caught.
    for (const auto& c : { Case { true, 6.0f }, Case { false, -12.0f } })
    {
        node->setBypass (c.bypass);
        // The change has to be applied before the cores are linked, because the check below reads
        // the core's bypass straight after linking.
        node->applyPendingBypassChanges();
        graph->connectUnifiedNodesToGenerationCores (generation.get());
        EXPECT_EQ (core->isBypassed(), c.bypass);

        ASSERT_TRUE (graph->setNodeParameter (gainId, "gainDb", c.gainDb));
        // The parameter was set on the node after linking. The core takes the new value over when
        // it syncs, so the sync must come before the read.
        core->syncFromSourceParameters();
        EXPECT_NEAR (core->getParameter ("gainDb"), c.gainDb, 1.0e-3f);
    }

    // A core is told its node whether or not it has parameters.
    graph->connectUnifiedNodesToCoreSnapshot ({ { gainId, probe } });
    // Handles are compared by address: the core must be given the registry's own node, not a copy
    // of it.
    EXPECT_EQ (probe->connectedTo.get(), graph->getNodeRegistry().tryGetNodeHandle (gainId).get());

    graph->connectUnifiedNodesToGenerationCores (nullptr); // nothing happens
}

TEST (GraphGenerationWiringTest, ClearingForALoadDisconnectsThePublishedCores)
{
    EmptyGraph graph;
    auto core = std::make_shared<RecordingCore> (3);
    auto generation = std::make_shared<Generation>();
    generation->coresByNodeId[3] = core;
    ASSERT_TRUE (publishThrough (*graph, generation));

    graph->removeAllNodesAndConnections();
    // The core sits in the published generation, and clearing the graph must reach it exactly
    // once.
    EXPECT_EQ (core->disconnects, 1);
}

TEST (GraphGenerationWiringTest, ReadinessNeedsPreparationAPublishedGenerationAPlayerAndProcessing)
{
    EmptyGraph graph;
    EXPECT_FALSE (graph->isGraphReady());

    // The generation is empty, and it still counts as usable: readiness asks for a published
    // generation, not for cores in it.
    ASSERT_TRUE (publishThrough (*graph, std::make_shared<Generation>()));
    graph->getNodePlayerSwapManager().setPlayerEnabled (true);
    EXPECT_TRUE (graph->hasUsablePublishedGeneration());
    EXPECT_FALSE (graph->isGraphReady()); // never prepared

    graph->prepareToPlay (48000.0, 512);
    ASSERT_TRUE (graph->isPreparedToPlay());
    EXPECT_TRUE (graph->isGraphReady());

    graph->getNodePlayerSwapManager().setPlayerEnabled (false);
    EXPECT_FALSE (graph->isGraphReady());
    // The player is switched on again so that disabling processing is the one condition that fails
    // in the next check.
    graph->getNodePlayerSwapManager().setPlayerEnabled (true);

    graph->disableProcessingForPlayerShutdown();
    EXPECT_FALSE (graph->isGraphReady());

    EXPECT_EQ (graph->getLatencySamples(), 0);
}

//==============================================================================
// The trace line (the switch is read once per process: a child process).

TEST (GraphGenerationWiringTrace, ChildEntry_SyncForRenderTracesItsContext)
{
    LUMORA_REQUIRE_SANDBOXED_CHILD();
    ASSERT_TRUE (lumora::graphTraceEnabled());

    EmptyGraph graph;
    // The logger is created after the graph, so lines written while the graph was being built are
    // not captured.
    ScopedCapturingLogger log;

    // A published generation without cores: nothing is linked and nothing written.
    ASSERT_TRUE (graph->publishCandidateAndSwap (std::make_shared<Generation>()));
    graph->syncUnifiedNodesToCoresForRender ("clone");
    // This check has to come before the next publication, because the log keeps its lines and
    // would contain the message from then on.
    EXPECT_FALSE (log.contains ("RenderPipelineBuilder: synchronized unified nodes to cores"));

    auto generation = std::make_shared<Generation>();
    // No node with id 4 was added to the graph. The line is still expected, so it depends on the
    // generation having cores and not on a matching node.
    auto core = std::make_shared<RecordingCore> (4);
    generation->coresByNodeId[4] = core;
    ASSERT_TRUE (graph->publishCandidateAndSwap (generation));

    graph->syncUnifiedNodesToCoresForRender ("clone");
    graph->syncUnifiedNodesToCoresForRender ({});

    EXPECT_TRUE (log.getLines().contains ("RenderPipelineBuilder: synchronized unified nodes to cores (clone)"));
    // The whole line is compared, so the line ending in (clone) cannot satisfy this check. An
    // empty context must leave out the brackets as well.
    EXPECT_TRUE (log.getLines().contains ("RenderPipelineBuilder: synchronized unified nodes to cores"));
}

TEST (GraphGenerationWiringTrace, SyncForRenderWritesItsLineWithTheTraceSwitchOn)
{
    lumora::test::UniqueTempFolder folder;
    // The switch is set in the child's environment, so it is in place before the child reads it
    // for the first time.
    LUMORA_EXPECT_CHILD_PASSES ("GraphGenerationWiringTrace.ChildEntry_SyncForRenderTracesItsContext", folder.get(),
                                { { "LUMORA_GRAPH_TRACE", "1" } });
}
