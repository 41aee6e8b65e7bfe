/*
 * Checks the path from a live node graph to an offline render: the graph is packed into a payload,
 * the payload is built into a separate clone, and a graph is then enabled, primed and prepared at
 * a sample rate and block size. Stub build steps stand in for the real graph build, so a test can
 * decide whether a rebuild fails, succeeds without publishing, or publishes a generation. Failures
 * are read from return values, error text, captured log lines and the rebuild guard counter. The
 * thread on which a build runs matters too: two tests keep the message thread busy and expect the
 * waiting work to be given up.
 */
#include <gtest/gtest.h>

#include "Support/ImpulseResponseFixtures.h"
#include "Support/LumoraTestSupport.h"
#include "lumora_core/Models/LumoraNodeGraph.h"
#include "lumora_core/Models/LumoraNodes/LumoraAudioNode.h"
#include "lumora_core/Models/MessageThreadWatchdogCounter.h"
#include "lumora_core/Models/RenderClonePayload.h"
#include "Support/SerializerTestFakes.h"
#include "lumora_core/utils/HeadlessMessageThread.h"
#include "lumora_core/utils/LumoraEnvironment.h"

#include <atomic>
#include <cmath>
#include <limits>
#include <thread>

using lumora::test::EmptyGraph;
using lumora::test::ScopedCapturingLogger;
using lumora::test::ScriptedAnnotationFactory;
using Result = GraphResult;

using lumora::test::ScopedEnv;
using lumora::test::pumpMessagesFor;

namespace
{
/** Input 1 -> Gain 100 -> Output 2, and a sticky note. */
void fillSourceGraph (LumoraNodeGraph& graph, ScriptedAnnotationFactory& factory)
{
    // The factory is set before the nodes are added, because the sticky note below relies on it.
    // Callers declare the factory ahead of the graph, so it is destroyed after the graph that was
    // given it.
    graph.setNodeFactory (factory);
    // The exact ids matter, since later tests compare the clone's nodes with 1, 2 and 100. A
    // failed ASSERT leaves only this helper; the calling test carries on with a partly filled
    // graph.
    ASSERT_EQ (graph.addNode ("Input", "Input", { 100.0, 200.0 }), 1u);
    ASSERT_EQ (graph.addNode ("Output", "Main Out", { 500.0, 200.0 }), 2u);
    ASSERT_EQ (graph.addNode ("Gain", "Trim", { 300.0, 200.0 }), 100u);
    // The note's id is only required to be non-zero, which is how a successful add is told from a
    // failed one. It makes four nodes in the source against three in a clone.
    ASSERT_NE (graph.addNode ("StickyNote", "Note", { 50.0, 50.0 }), 0u);
    ASSERT_TRUE (graph.connectNodes (1, 0, 100, 0));
    ASSERT_TRUE (graph.connectNodes (100, 0, 2, 0));
    ASSERT_TRUE (graph.setActiveOutputNode (2));
}

juce::var makeArray (std::initializer_list<juce::var> items)
{
    juce::Array<juce::var> array;
    for (const auto& item : items)
        array.add (item);
    return juce::var (array);
}
} // namespace

//==============================================================================
// Preparation input checks

TEST (RenderCloneTest, InvalidPlaybackSettingsFailAndLeaveTheFlagsAlone)
{
    // Each row breaks one setting and keeps the other valid, so a failure points to a single
    // check.
    struct Case
    {
        double rate;
        int block;
    };

    // NaN has its own row because a comparison such as rate <= 0 is false for NaN and would let it
    // through. Zero and negative values are tried for both settings.
    const Case cases[] = { { std::numeric_limits<double>::quiet_NaN(), 512 }, { 0.0, 512 }, { -44100.0, 512 },
                           { 44100.0, 0 }, { 44100.0, -1 } };

    for (const auto& c : cases)
    {
        EmptyGraph graph;
        // Starts with old text, so the test also shows that a failure replaces the message instead
        // of leaving or extending it.
        juce::String error ("previous text");

        EXPECT_FALSE (graph->prepareOfflineRenderClone (c.rate, c.block, error)) << c.rate << " / " << c.block;
        EXPECT_EQ (error, "Invalid playback settings (sampleRate/blockSize)");
        // The settings are checked before the graph is enabled for rendering, so a refused call
        // leaves no render flag behind. A failed rebuild, by contrast, does leave the flags set,
        // as the next test shows.
        EXPECT_FALSE (graph->isOfflineRenderCloneGraph());
        EXPECT_FALSE (graph->isPreparedToPlay());
    }
}

TEST (RenderCloneTest, PreparationWithoutAnAudioSideFailsWithTheRebuildsReason)
{
    EmptyGraph graph;
    // An output node is present, so the failure below comes from the missing build step and not
    // from a missing output.
    ASSERT_NE (graph->addNode ("Output", "Out", {}), 0u);

    ScopedCapturingLogger log;
    juce::String error;
    EXPECT_FALSE (graph->prepareOfflineRenderClone (44100.0, 512, error));
    EXPECT_TRUE (error.startsWith ("Topology rebuild failed: ")) << error;
    EXPECT_TRUE (log.contains ("LumoraNodeGraph::prepareOfflineRenderClone - FAILED: Topology rebuild failed: "));

    // Enabled for rendering on the way.
    EXPECT_TRUE (graph->isOfflineRenderCloneGraph());
    EXPECT_TRUE (graph->isForceUnifiedInputPassthrough());
    EXPECT_TRUE (graph->isProcessingEnabled());
    // No active output was set by the test; enabling picked the only output node, whose id is 2.
    EXPECT_EQ (graph->getActiveOutputNode(), 2u);

    // A build step that succeeds but publishes nothing gets past the rebuild
    // and fails the generation check.
    int builds = 0;
    // Counting starts here, so the earlier failed preparation adds nothing to the total of 3. A
    // default Result counts as success, which carries the preparation on to its generation check.
    graph->setUnifiedBuildStep ([&builds] { ++builds; return Result {}; });
    EXPECT_FALSE (graph->prepareOfflineRenderClone (44100.0, 512, error));
    EXPECT_EQ (error, "No current generation after sync");
    EXPECT_EQ (builds, 3); // the preparation's owed rebuild, the priming rebuild and the validated one

    // Without a generation manager the sync cannot be checked at all.
    graph->setGenerationPublisher (nullptr);
    // The successful build step is still installed, so the rebuild passes again and the missing
    // publisher is what stops this call.
    EXPECT_FALSE (graph->prepareOfflineRenderClone (44100.0, 512, error));
    EXPECT_EQ (error, "Generation manager unavailable after sync");
}

TEST (RenderCloneTest, PreparationSucceedsOnceABuildPublishesAGeneration)
{
    EmptyGraph graph;
    ASSERT_NE (graph->addNode ("Output", "Out", {}), 0u);

    // The build step is stored in the graph it works on, so it captures a plain pointer to that
    // graph.
    auto* rawGraph = &*graph;
    graph->setUnifiedBuildStep ([rawGraph]
    {
        // Publishing is the one difference from the step that only returned success: it gives the
        // graph a current generation, and so an id above 0 for the check after the sync.
        rawGraph->publishCandidateAndSwap (std::make_shared<GraphGenerationManager::Generation>());
        return Result {};
    });

    juce::String error = "stale";
    EXPECT_TRUE (graph->prepareOfflineRenderClone (44100.0, 512, error)) << error;
    // Success clears the caller's string, so old text is not mistaken for a new error.
    EXPECT_TRUE (error.isEmpty());
    ASSERT_NE (graph->getGenerationManager(), nullptr);
    EXPECT_GT (graph->getGenerationManager()->getCurrentGenerationId(), 0);
}

TEST (RenderCloneTest, EnablingWithoutAnOutputWarnsAndStillEnables)
{
    EmptyGraph graph;
    ScopedCapturingLogger log;

    // A missing output is only a warning at this stage. The enabling runs to its end, including
    // the player swap manager, and a problem would show up later in the build.
    graph->enableForOfflineRendering();

    EXPECT_TRUE (log.contains ("WARNING: LumoraNodeGraph::enableForOfflineRendering - No output node found! Graph may fail to build."));
    EXPECT_TRUE (graph->isProcessingEnabled());
    EXPECT_TRUE (graph->getNodePlayerSwapManager().isPlayerEnabled());
    EXPECT_TRUE (graph->isOfflineRenderCloneGraph());
}

//==============================================================================
// Payloads and clones

TEST (RenderCloneTest, PayloadFlagsAndTree)
{
    // A default payload is already marked as an offline clone but does not force input
    // passthrough; one made from a graph sets both. Its tree is invalid until a graph fills it.
    const lumora::RenderClonePayload defaults;
    EXPECT_FALSE (defaults.forceUnifiedInputPassthrough);
    EXPECT_TRUE (defaults.isOfflineRenderClone);
    EXPECT_FALSE (defaults.tree.isValid());

    EmptyGraph graph;
    const auto payload = graph->createRenderClonePayload();
    EXPECT_TRUE (payload.forceUnifiedInputPassthrough);
    EXPECT_TRUE (payload.isOfflineRenderClone);
    ASSERT_TRUE (payload.tree.hasType ("RenderClonePayload"));
    // Even an empty graph yields a complete preset object with its type tag, so the clone builder
    // finds a presetVar to load.
    EXPECT_EQ (payload.tree.getProperty ("presetVar").getProperty ("$$type$$", {}).toString(), "preset");
}

TEST (RenderCloneTest, PayloadWithoutPresetVarYieldsNoClone)
{
    ScopedEnv headless ("LUMORA_HEADLESS", "1");
    const juce::String message ("buildOfflineRenderClone: payload missing or empty presetVar");

    {
        ScopedCapturingLogger log;
        lumora::RenderClonePayload payload;
        payload.tree = juce::ValueTree ("RenderClonePayload");
        EXPECT_EQ (LumoraNodeGraph::buildOfflineRenderClone (payload, nullptr), nullptr);
        EXPECT_TRUE (log.contains (message));
    }

    {
        ScopedCapturingLogger log;
        lumora::RenderClonePayload payload;
        payload.tree = juce::ValueTree ("RenderClonePayload");
        // The property exists but holds a string, so it is not enough for presetVar to be present:
        // a value that is not an object is refused with the same message as a missing one.
        payload.tree.setProperty ("presetVar", "not an object", nullptr);
        EXPECT_EQ (LumoraNodeGraph::buildOfflineRenderClone (payload, nullptr), nullptr);
        EXPECT_TRUE (log.contains (message));
    }

    {
        ScopedCapturingLogger log;
        EXPECT_EQ (LumoraNodeGraph::buildOfflineRenderClone (lumora::RenderClonePayload {}, nullptr), nullptr);
        EXPECT_FALSE (log.contains (message)); // an invalid tree is refused silently
    }
}

TEST (RenderCloneTest, CloneKeepsAudioNodesAndConnectionsAndDropsAnnotations)
{
    ScriptedAnnotationFactory factory;
    EmptyGraph source;
    fillSourceGraph (*source, factory);

    const auto payload = source->createRenderClonePayload();
    // Building a clone may suppress watchdog breaks for a while. Comparing the counter before and
    // after shows that each suppression was released again; a leftover would keep the watchdog
    // quiet for the whole process.
    const auto watchdogBefore = GlobalMessageThreadWatchdog::getBreaksSuppressed().load();
    auto clone = LumoraNodeGraph::buildOfflineRenderClone (payload, nullptr);
    ASSERT_NE (clone, nullptr);
    EXPECT_EQ (GlobalMessageThreadWatchdog::getBreaksSuppressed().load(), watchdogBefore);

    for (const auto& info : clone->getAllNodeInfo())
        EXPECT_FALSE (info.isVisualNode) << info.id << " " << info.type;

    const auto ids = clone->getAllNodeIds();
    // Stored ids are kept, not renumbered, so the connections and the active output still point to
    // the right nodes. The comparison is by position, so the order counts as well.
    EXPECT_EQ (ids, (juce::Array<NodeID> { 1, 2, 100 }));
    EXPECT_EQ (clone->getAllConnections().size(), 2);
    EXPECT_EQ (clone->getActiveOutputNode(), 2u);
    EXPECT_TRUE (clone->isOfflineRenderCloneGraph());
    EXPECT_TRUE (clone->isForceUnifiedInputPassthrough());
    // Loading must leave no open batch, no pending timer and no undo step, since the clone should
    // be settled once it is returned.
    EXPECT_FALSE (clone->isBatchOperationActive());
    EXPECT_FALSE (clone->isDeferredOperationTimerRunning());
    EXPECT_FALSE (clone->getUndoHost().canUndo());

    // The source is untouched and shares no node object with the clone.
    EXPECT_EQ (source->getAllNodeIds().size(), 4);
    // Both graphs hold a node with id 100, but the pointers differ, so changing one node cannot
    // affect the other.
    EXPECT_NE (clone->getUnifiedNode (100), source->getUnifiedNode (100));
}

TEST (RenderCloneTest, WithADisplayTheCloneLoadWaitsForTheRunningHeadlessMessageThread)
{
    // Headless (here: no display): the clone is built on the calling thread.
    // With a display, a running headless message thread is the message thread:
    // the preset load waits its turn there, and one it never serves is given
    // up after its time limit instead of running beside that thread's work.
    ScriptedAnnotationFactory factory;
    EmptyGraph source;
    fillSourceGraph (*source, factory);
    // The payload is taken before the second message thread exists, so only the clone build is
    // exposed to it.
    const auto payload = source->createRenderClonePayload();

    lumora::threading::HeadlessMessageThread messageThread;
    // Only one instance is the active one. If another already holds that place, this one would not
    // be used as the message thread and the display row would prove nothing.
    if (lumora::threading::HeadlessMessageThread::activeInstance.load() != &messageThread)
        GTEST_SKIP() << "another headless message thread is active in this process";

    // Both variables are removed for the test, which leaves DISPLAY to decide whether the process
    // counts as headless.
    const ScopedEnv noSwitch ("LUMORA_HEADLESS", nullptr);
    const ScopedEnv noRequest ("LUMORA_HEADLESS_REQUESTED", nullptr);

    for (const bool withDisplay : { false, true })
    {
        // The first row removes DISPLAY until the end of its iteration. The second leaves it as
        // found and is skipped if there is no display session.
        const std::unique_ptr<ScopedEnv> noDisplay = withDisplay ? nullptr : std::make_unique<ScopedEnv> ("DISPLAY", nullptr);
        if (withDisplay && ! lumora::environment::detail::hasDisplaySession())
            continue; // run under xvfb-run to check the row with a display
        ASSERT_EQ (lumora::environment::isHeadlessProcess(), ! withDisplay);

        // With a display the headless message thread is kept busy until the build ends.
        auto release = std::make_shared<juce::WaitableEvent>();
        // Starts as true in the headless row, where no blocker is posted, so the wait at the end
        // returns at once. Both objects are shared with the blocker by value and stay alive for as
        // long as it holds them.
        auto blockerDone = std::make_shared<std::atomic<bool>> (! withDisplay);
        if (withDisplay)
        {
            // The blocker may hold the thread for 30 seconds, longer than the 20 second guard on
            // the build, so it does not let go by itself while the build is still being waited
            // for.
            ASSERT_TRUE (messageThread.invokeAsync ([release, blockerDone] { release->wait (30000); blockerDone->store (true); }));
        }

        const ScopedCapturingLogger log;
        std::atomic<bool> finished { false };
        std::unique_ptr<LumoraNodeGraph> clone;
        std::thread worker ([&] {
            // The clone is stored before finished is set, and the test reads it only after the
            // join, so the plain unique_ptr needs no lock.
            clone = LumoraNodeGraph::buildOfflineRenderClone (payload, nullptr);
            finished.store (true);
        });

        // The message loop keeps running: nodes built off the message thread
        // take the message-manager lock. The time-out is a hang guard only.
        EXPECT_TRUE (lumora::test::pumpUntil ([&] { return finished.load(); }, 20000)) << withDisplay;
        // The join comes before the signal on purpose. Releasing the blocker earlier would let the
        // headless thread serve the waiting load, and the expected time-out would not happen.
        worker.join();
        release->signal();
        // Waits until the blocker has really ended, so that it is not still running when the test
        // moves on.
        EXPECT_TRUE (lumora::test::pumpUntil ([&] { return blockerDone->load(); }, 20000));

        if (withDisplay)
        {
            EXPECT_EQ (clone, nullptr) << "the load never ran on the caller";
            EXPECT_TRUE (log.contains ("buildOfflineRenderClone: message thread invocation timed out"));
        }
        else
        {
            ASSERT_NE (clone, nullptr);
            EXPECT_EQ (clone->getAllNodeIds(), (juce::Array<NodeID> { 1, 2, 100 }));
        }
    }
}

TEST (RenderCloneTest, CloneLeavesOutAnnotationsOfTypesThisBuildDoesNotMake)
{
    // A stored annotation of an unknown type stays in the graph as an unavailable
    // record; it is still an annotation and stays out of the clone.
    const auto document = lumora::test::parseJson (R"({"$$type$$":"graph","nodes":[
        {"$$type$$":"LumoraNode","id":1,"type":"Input","name":"Input"},
        {"$$type$$":"LumoraNode","id":2,"type":"Output","name":"Output"},
        {"$$type$$":"LumoraNode","id":10000,"type":"HoloNote","name":"Note","isVisualNode":true}],
        "connections":[{"$$type$$":"connection","sourceNodeId":1,"sourceChannel":0,"destNodeId":2,"destChannel":0}],
        "activeOutputNode":2,"graphVersion":"2.0"})");

    EmptyGraph source;
    ASSERT_TRUE (source->loadGraphFromVar (document));
    // Proves that the unknown note was kept by the source. Without this, its absence from the
    // clone could simply mean that loading had dropped it.
    ASSERT_TRUE (source->getNodeInfo (10000).has_value());

    auto clone = LumoraNodeGraph::buildOfflineRenderClone (source->createRenderClonePayload(), nullptr);
    ASSERT_NE (clone, nullptr);
    EXPECT_EQ (clone->getAllNodeIds(), (juce::Array<NodeID> { 1, 2 }));
    EXPECT_EQ (clone->getAllConnections().size(), 1);
}

TEST (RenderCloneTest, ConnectionsBetweenLeftOutAnnotationsDoNotFailTheClone)
{
    // An arrow tied to a note: both stay out of the clone, and so does the
    // connection between them, while the audio path loads as stored.
    const auto document = lumora::test::parseJson (R"({"$$type$$":"graph","nodes":[
        {"$$type$$":"LumoraNode","id":1,"type":"Input","name":"Input"},
        {"$$type$$":"LumoraNode","id":2,"type":"Output","name":"Output"},
        {"$$type$$":"LumoraNode","id":10000,"type":"HoloNote","name":"Note","isVisualNode":true},
        {"$$type$$":"LumoraNode","id":10001,"type":"HoloArrow","name":"Arrow","isVisualNode":true}],
        "connections":[{"$$type$$":"connection","sourceNodeId":1,"sourceChannel":0,"destNodeId":2,"destChannel":0},
                       {"$$type$$":"connection","sourceNodeId":10001,"sourceChannel":0,"destNodeId":10000,"destChannel":0}],
        "activeOutputNode":2,"graphVersion":"2.0"})");

    EmptyGraph source;
    ASSERT_TRUE (source->loadGraphFromVar (document));
    // Both connections must be in the source first, so that the single one left in the clone shows
    // a choice made while cloning.
    ASSERT_EQ (source->getAllConnections().size(), 2);

    auto clone = LumoraNodeGraph::buildOfflineRenderClone (source->createRenderClonePayload(), nullptr);
    ASSERT_NE (clone, nullptr);
    EXPECT_EQ (clone->getAllNodeIds(), (juce::Array<NodeID> { 1, 2 }));
    // This must be an ASSERT, because the next line reads element 0.
    ASSERT_EQ (clone->getAllConnections().size(), 1);
    EXPECT_EQ (clone->getAllConnections()[0].destNodeId, (NodeID) 2);
}

TEST (RenderCloneTest, CyclicConnectionsInThePresetAreDropped)
{
    ScriptedAnnotationFactory factory;
    EmptyGraph source;
    fillSourceGraph (*source, factory);
    auto payload = source->createRenderClonePayload();

    // Close a cycle 100 -> 2 -> 100 in the stored graph.
    auto preset = payload.tree.getProperty ("presetVar");
    // Copies of a var share the same object or array, so the connection added below through this
    // local copy ends up in the payload's own preset.
    auto connections = preset.getProperty ("graph", {}).getProperty ("connections", {});
    ASSERT_TRUE (connections.isArray());
    ASSERT_GT (connections.size(), 0);

    // The new link starts as a copy of a stored one, which keeps its type tag and any other fields
    // the loader expects. The var it is wrapped in later takes over ownership through the
    // reference count.
    auto* extra = new juce::DynamicObject();
    for (const auto& property : connections[0].getDynamicObject()->getProperties())
        extra->setProperty (property.name, property.value);

    // Uses whichever key names the stored connections have. Writing the other pair would leave the
    // copied ids in place beside the new ones.
    const auto sourceKey = connections[0].hasProperty ("sourceNodeId") ? "sourceNodeId" : "sourceNode";
    const auto destKey = connections[0].hasProperty ("destNodeId") ? "destNodeId" : "destNode";
    extra->setProperty (sourceKey, 2);
    extra->setProperty (destKey, 100);
    // Channel 1 is used at both ends, as the stored links use channel 0. The new link therefore
    // differs from them in its channels too.
    extra->setProperty ("sourceChannel", 1);
    extra->setProperty ("destChannel", 1);
    connections.getArray()->add (juce::var (extra));

    auto clone = LumoraNodeGraph::buildOfflineRenderClone (payload, nullptr);

    if (clone == nullptr)
        GTEST_SKIP() << "the loader refuses this stored cycle itself";

    EXPECT_EQ (clone->getAllNodeIds(), (juce::Array<NodeID> { 1, 2, 100 }));
    // The whole connection list goes, not just the link that closes the cycle: three are stored
    // and none remain, while all three audio nodes are kept.
    EXPECT_TRUE (clone->getAllConnections().isEmpty());
    juce::ignoreUnused (makeArray);
}

//==============================================================================
// Priming reports the real outcome of its rebuild

TEST (RenderCloneTest, PrimingReportsTheRebuildOutcome)
{
    // One row per outcome. Without an installed step, status and message are not used; with one,
    // status 0 makes it succeed and any other value is cast to the error type and returned with
    // the message.
    struct Case
    {
        const char* name;
        bool installStep;
        int status;
        const char* message;
        bool expectOk;
    };

    const Case cases[] = {
        { "no audio side", false, 0, "", false },
        { "rebuild failed", true, 3, "builder exploded", false },
        { "blocked", true, 4, "Unified rebuild blocked by concurrent operation", false },
        { "rebuilt", true, 0, "", true },
    };

    for (const auto& c : cases)
    {
        EmptyGraph graph;
        ASSERT_NE (graph->addNode ("Output", "Out", {}), 0u);
        // Marks the graph as a render clone first, so priming runs the rebuild directly on this
        // thread and the step count can be read straight afterwards.
        graph->enableForOfflineRendering();

        int builds = 0;
        if (c.installStep)
            graph->setUnifiedBuildStep ([&builds, &c] { ++builds; return c.status == 0 ? Result::success() : Result::error (static_cast<Result::ErrorType> (c.status), c.message); });

        // The guard counter is the lasting trace of a failed priming: it rises by exactly one on
        // failure and stays the same on success.
        const auto guardBefore = graph->getRebuildGuardGeneration();
        ScopedCapturingLogger log;
        const auto result = graph->primeForOfflineRender();

        EXPECT_EQ (result.wasOk(), c.expectOk) << c.name;
        // One build per priming, even for the blocked row, so a failure is reported at once and
        // not retried.
        EXPECT_EQ (builds, c.installStep ? 1 : 0) << c.name;

        if (c.expectOk)
        {
            EXPECT_EQ (graph->getRebuildGuardGeneration(), guardBefore) << c.name;
            EXPECT_FALSE (graph->isTopologyDirty()) << c.name;
        }
        else
        {
            EXPECT_TRUE (log.contains ("primeUnifiedGraphForOfflineRender: REBUILD FAILED - Error: ")) << c.name;
            EXPECT_EQ (graph->getRebuildGuardGeneration(), guardBefore + 1) << c.name;

            // A step's own message reaches the caller unchanged. Without a step there is no such
            // text, so priming supplies its own.
            if (c.installStep)
                EXPECT_EQ (result.getErrorMessage(), c.message) << c.name;
            else
                EXPECT_EQ (result.getErrorMessage(), "Unified graph build produced no generation");
        }
    }
}

TEST (RenderCloneTest, PrimingWidensTheOutputToItsHighestConnectedChannel)
{
    EmptyGraph graph;
    ASSERT_EQ (graph->addNode ("Input", "In", {}), 1u);
    ASSERT_EQ (graph->addNode ("Output", "Out", {}), 2u);
    // Channels count from zero, so a link into channel 5 needs 5 + 1 = 6 output channels, although
    // only one of them is connected.
    ASSERT_TRUE (graph->connectNodes (1, 0, 2, 5));
    graph->enableForOfflineRendering();
    graph->setUnifiedBuildStep ([] { return Result {}; });

    EXPECT_TRUE (graph->primeForOfflineRender().wasOk());
    auto* output = dynamic_cast<LumoraNodes::LumoraAudioNode*> (graph->getUnifiedNode (2));
    ASSERT_NE (output, nullptr);
    // The width has to agree in two places: the output node's own properties and the count
    // reported by the graph.
    EXPECT_EQ (output->getNodeProperties().numberOfChannels, 6);
    EXPECT_EQ (graph->getOutputChannelCount(), 6);
}

TEST (RenderCloneTest, PrimingThatTheMessageThreadNeverServesFailsAndNeverRunsLater)
{
    EmptyGraph graph;
    // Atomic because the step could run on a different thread from the one that reads the count.
    std::atomic<int> builds { 0 };
    graph->setUnifiedBuildStep ([&builds] { ++builds; return Result {}; });
    const auto guardBefore = graph->getRebuildGuardGeneration();

    // Not a clone: the rebuild is handed to the message thread, which is busy
    // (this thread does not pump) until the worker has given up.
    juce::Result result = juce::Result::ok();
    std::thread worker ([&] { result = graph->primeForOfflineRender(); });
    // Blocking here is what keeps the message thread busy. Pumping messages while waiting would
    // let the rebuild run and the priming succeed.
    worker.join();

    EXPECT_TRUE (result.failed());
    EXPECT_TRUE (result.getErrorMessage().contains ("did not run")) << result.getErrorMessage();
    EXPECT_EQ (graph->getRebuildGuardGeneration(), guardBefore + 1);

    // Gives a rebuild request still in the queue the chance to run. The count staying at 0 shows
    // that giving up also cancelled the work, so it cannot change the graph after the caller was
    // told it failed.
    pumpMessagesFor (100);
    EXPECT_EQ (builds.load(), 0);
}
