/*
 * Checks how a LumoraNodeGraph reacts to prepareToPlay and to being linked with an audio session.
 * Results are read from three places: the coordinator's debounceRequest and deferredRebuild
 * records, the nodes' prepared flags, and the published generation with its player. Taking a
 * record returns what was collected and empties it, so a test drains a record before the step it
 * wants to measure. The sessions are stubs that answer the graph's readiness questions with fixed
 * or switchable values.
 */
#include "lumora_core/Models/LumoraNodeGraph.h"

#include "Support/LumoraTestSupport.h"
#include "lumora_core/Models/LumoraNodes/LumoraAudioNode.h"
#include "lumora_core/utils/IUndoHost.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace
{
/** A preview session with an edit and a ready playback context. */
class ReadySession final : public lumora::IAudioSession
{
public:
    bool isOfflineRenderingMode() const override { return false; }
    bool hasEdit() const override { return true; }
    bool isPlaybackContextReady() const override { return true; }
    bool hasNonZeroEditLength() const override { return true; }
    void removeChangedCallback (std::uint64_t) override {}
    bool setPlaybackSpeed (double) override { return true; }
};

class GraphPreparationTest : public ::testing::Test
{
protected:
    // A fixture member is constructed before the test body and destroyed after it, so the setting
    // is in place before a test creates its graph.
    lumora::test::ScopedEnv headless { "LUMORA_HEADLESS", "1" };

    static int countPreparedAudioNodes (LumoraNodeGraph& graph)
    {
        int prepared = 0;
        graph.getNodeRegistry().forEachAudioNode ([&prepared] (NodeID, LumoraNodes::LumoraAudioNode& node)
        {
            if (node.isProcessingPrepared())
                ++prepared;
        });
        return prepared;
    }
};
} // namespace

TEST_F (GraphPreparationTest, SamePreparationTwiceSchedulesOneRebuild)
{
    LumoraNodeGraph graph (lumora::sharedNullUndoHost(), nullptr);
    ReadySession session;
    graph.connectToAudioSession (&session);
    auto& requests = graph.getGraphRebuildCoordinator()->debounceRequest;
    // Drops whatever linking the session may have scheduled, so that the next take() shows what
    // prepareToPlay added.
    requests.take();

    graph.prepareToPlay (48000.0, 512);
    const auto first = requests.take();
    EXPECT_TRUE (first.pending);
    // Tests the one bit, because the mask may carry other reasons as well.
    EXPECT_NE (first.reasons & GraphRebuildCoordinator::GraphTopologyChanged, 0u);

    graph.prepareToPlay (48000.0, 512);
    EXPECT_FALSE (requests.take().pending);

    // A new format schedules again.
    graph.prepareToPlay (44100.0, 512);
    EXPECT_TRUE (requests.take().pending);

    // The session was declared after the graph and is therefore destroyed first; unlinking keeps
    // the graph from staying connected to a dead object.
    graph.connectToAudioSession (nullptr);
}

TEST_F (GraphPreparationTest, OutOfRangeFormatsAreRecordedButPrepareNoNode)
{
    // Each row spoils one value and leaves the other at 48000 Hz or 512 samples, the pair that
    // works at the end of the loop. NaN needs its own row because it compares false with every
    // limit, so a check of the form "below minimum or above maximum" would let it through.
    const std::pair<double, int> formats[] = {
        { 48000.0, 16 }, { std::numeric_limits<double>::quiet_NaN(), 512 }, { 200000.0, 512 }, { 48000.0, 8193 }
    };

    for (const auto& [rate, block] : formats)
    {
        SCOPED_TRACE (juce::String (rate) + " Hz, block " + juce::String (block));
        LumoraNodeGraph graph (lumora::sharedNullUndoHost(), nullptr);
        graph.addNode ("Output", "Output");
        graph.addNode ("Gain", "Gain");

        graph.prepareToPlay (rate, block);
        // The graph reports itself prepared although no node is and no player exists, so
        // isPreparedToPlay() alone does not tell that audio can run.
        EXPECT_TRUE (graph.isPreparedToPlay());
        EXPECT_EQ (countPreparedAudioNodes (graph), 0);
        EXPECT_EQ (graph.getNodePlayerSwapManager().getCurrentPlayer(), nullptr);

        // The same graph is used again to show that a rejected format does not block a later valid
        // one.
        graph.prepareToPlay (48000.0, 512);
        EXPECT_GE (countPreparedAudioNodes (graph), 1) << "a valid format prepares the nodes";
    }
}

TEST_F (GraphPreparationTest, FirstValidPreparationWithNothingBuildablePublishesASilentFallback)
{
    LumoraNodeGraph graph (lumora::sharedNullUndoHost(), nullptr);
    ASSERT_FALSE (graph.hasUsablePublishedGeneration());

    graph.prepareToPlay (48000.0, 512);

    ASSERT_TRUE (graph.hasUsablePublishedGeneration());
    auto generation = graph.getGenerationManager()->getCurrentGenerationShared();
    ASSERT_NE (generation, nullptr);
    ASSERT_NE (generation->rootNode, nullptr);
    EXPECT_TRUE (generation->orderedCores.empty());

    auto* root = generation->rootNode;
    EXPECT_EQ (root->getNodeProperties().numberOfChannels, 2);

    lumora::graph::NodeGraph unused;
    root->prepareToPlay ({ 48000.0, 512, unused });
    juce::AudioBuffer<float> audio (2, 512);
    // Starts from ones, not zeros: a root node that left the buffer untouched would give a
    // magnitude of 1.0 below and fail.
    for (int ch = 0; ch < 2; ++ch)
        juce::FloatVectorOperations::fill (audio.getWritePointer (ch), 1.0f, 512);
    lumora::graph::MidiMessageArray midi;
    lumora::graph::Node::ProcessContext context { 512, { 0, 512 }, { lumora::graph::AudioView (audio), midi } };
    root->process (context);

    EXPECT_EQ (audio.getMagnitude (0, 512), 0.0f);
    EXPECT_NE (graph.getNodePlayerSwapManager().getCurrentPlayer(), nullptr);
}

namespace
{
/** A session whose playback context the test makes ready. */
class SwitchableSession final : public lumora::IAudioSession
{
public:
    bool isOfflineRenderingMode() const override { return false; }
    bool hasEdit() const override { return true; }
    bool isPlaybackContextReady() const override { return contextReady; }
    bool hasNonZeroEditLength() const override { return true; }
    void removeChangedCallback (std::uint64_t) override {}
    bool setPlaybackSpeed (double) override { return true; }

    bool contextReady = false;
};
} // namespace

TEST_F (GraphPreparationTest, LinkingASessionThatCanBuildReplaysWhatWasHeldBack)
{
    LumoraNodeGraph graph (lumora::sharedNullUndoHost(), nullptr);
    auto& coordinator = *graph.getGraphRebuildCoordinator();

    SwitchableSession waiting;
    graph.connectToAudioSession (&waiting);
    coordinator.deferredRebuild.take();
    coordinator.debounceRequest.take();

    // External is chosen because an empty deferred record has the origin Internal, so a replay
    // that lost the origin would be noticed.
    coordinator.deferredRebuild.add (GraphRebuildCoordinator::NodeAdded | GraphRebuildCoordinator::ConnectionAdded,
                                     ChangeOrigin::External);

    // Still not ready: the record stays.
    graph.connectToAudioSession (&waiting);
    EXPECT_TRUE (coordinator.deferredRebuild.isPending());

    SwitchableSession ready;
    ready.contextReady = true;
    graph.connectToAudioSession (&ready);

    EXPECT_FALSE (coordinator.deferredRebuild.isPending());
    const auto scheduled = coordinator.debounceRequest.take();
    EXPECT_TRUE (scheduled.pending);
    // Masks out the two held-back bits, since linking may add reasons of its own to the same
    // request.
    EXPECT_EQ (scheduled.reasons & (GraphRebuildCoordinator::NodeAdded | GraphRebuildCoordinator::ConnectionAdded),
               static_cast<std::uint32_t> (GraphRebuildCoordinator::NodeAdded | GraphRebuildCoordinator::ConnectionAdded));
    EXPECT_EQ (scheduled.origin, ChangeOrigin::External);

    graph.connectToAudioSession (nullptr);
}
