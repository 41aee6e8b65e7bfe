/*
 * Checks when a node graph replaces its player, how it stages input, and how it clears and unlinks
 * from a session. Each test builds a real LumoraNodeGraph on a null undo host and drives it by
 * direct calls. The usual order is to wire nodes, choose the pass-through mode, prepare at 48000
 * Hz with 512-frame blocks, then rebuild and look at the player, the generation or the rendered
 * samples. SpeedSession stands in for the audio session: a test writes its speed and then fires
 * the stored callback by hand, and the graph does the work once its deferred operations are
 * processed.
 */
#include "lumora_core/Models/LumoraNodeGraph.h"

#include "Support/LumoraTestSupport.h"
#include "lumora_core/Models/IGraphFeedingSession.h"
#include "lumora_core/Models/SilentGraphNodes.h"
#include "lumora_core/utils/IUndoHost.h"

#include <gtest/gtest.h>

#include <cmath>
#include <algorithm>
#include <functional>
#include <vector>

namespace
{
/** A preview session with an edit whose playback speed the test sets, and
    which keeps the changed callback the graph registers. */
class SpeedSession final : public lumora::IAudioSession, public lumora::IGraphFeedingSession
{
public:
    bool isOfflineRenderingMode() const override { return false; }
    bool hasEdit() const override { return true; }
    bool isPlaybackContextReady() const override { return true; }
    bool hasNonZeroEditLength() const override { return true; }
    // There is one slot and one fixed token, so a second registration would replace the first.
    // That is enough for a session followed by a single graph.
    std::uint64_t addChangedCallback (std::function<void()> callback) override
    {
        changed = std::move (callback);
        return 7;
    }
    void removeChangedCallback (std::uint64_t token) override
    {
        // Only the token handed out above clears the slot, so a test that finds the callback null
        // knows the graph gave back the right token.
        if (token == 7)
            changed = nullptr;
    }
    // Reports success but leaves the speed alone; only a test's write to the field changes what
    // the getter returns.
    bool setPlaybackSpeed (double) override { return true; }
    double getCurrentPlaybackSpeed() const override { return speed; }
    // Counts calls instead of allocating, so a test can tell whether the graph came to the session
    // for its context.
    void ensurePlaybackContextAllocated() override { ++contextRequests; }
    int contextRequests = 0;

    // Hands out the atomic itself, so whoever calls this can reset the session's link to a graph
    // in place.
    std::atomic<LumoraNodeGraph*>& getGraphPointer() noexcept override { return graph; }

    std::function<void()> changed;
    double speed = 1.0;
    std::atomic<LumoraNodeGraph*> graph { nullptr };
};

class GraphPlayerRefreshTest : public ::testing::Test
{
protected:
    // A fixture member is constructed before the test body runs, so the variable is set before any
    // graph in the test exists.
    lumora::test::ScopedEnv headless { "LUMORA_HEADLESS", "1" };

    struct Chain
    {
        // Gain stays 0 when the chain is built without one, so use it only after asking for the
        // gain node.
        NodeID input = 0, gain = 0, output = 0;
    };

    /** Input -> (Gain ->) Output on both channels. */
    static Chain addChain (LumoraNodeGraph& graph, bool withGain)
    {
        Chain chain;
        chain.input = graph.addNode ("Input", "Input");
        chain.output = graph.addNode ("Output", "Output");
        // Feed is whichever node drives the output: the input by default, or the gain once it has
        // been inserted. The final wiring loop then serves both shapes.
        NodeID feed = chain.input;

        if (withGain)
        {
            chain.gain = graph.addNode ("Gain", "Gain");

            for (int ch = 0; ch < 2; ++ch)
                EXPECT_TRUE (graph.connectNodes (chain.input, ch, chain.gain, ch));

            feed = chain.gain;
        }

        for (int ch = 0; ch < 2; ++ch)
            EXPECT_TRUE (graph.connectNodes (feed, ch, chain.output, ch));

        return chain;
    }

    // Gives a bare pointer for comparing identity. It holds no share in the player, so it does not
    // keep a replaced one alive.
    static SafeNodePlayer* currentPlayer (LumoraNodeGraph& graph)
    {
        return graph.getNodePlayerSwapManager().getCurrentPlayer().get();
    }

    /** A test signal: a sine on channel 0, a slower one on channel 1. */
    static float signalAt (int channel, int frame)
    {
        // Different pitches per channel make swapped or duplicated channels visible. At 48000 Hz
        // one cycle lasts about 109 frames on channel 0 and about 218 on channel 1.
        const double hz = channel == 0 ? 440.0 : 220.0;
        return (float) (0.8 * std::sin (2.0 * juce::MathConstants<double>::pi * hz * frame / 48000.0));
    }

    static void waitForMillisecondCounterToPass (std::uint32_t target)
    {
        // The loop leaves only when the counter is strictly past the target, so passing now plus
        // an interval waits for at least that whole interval.
        while (juce::Time::getMillisecondCounter() <= target)
            juce::Thread::yield();
    }
};
} // namespace

// Walks the speed through 1.0, 1.5 and 1.6 and compares player pointers. Crossing away from unity
// must give a new player, while a move between two non-unity speeds must keep it.
TEST_F (GraphPlayerRefreshTest, ASpeedChangeAwayFromUnityRefreshesTheNodePlayerALaterOneDoesNot)
{
    LumoraNodeGraph graph (lumora::sharedNullUndoHost(), nullptr);
    addChain (graph, false);
    graph.setForceUnifiedInputPassthrough (true);

    SpeedSession session;
    graph.connectToAudioSession (&session);
    ASSERT_TRUE (session.changed != nullptr) << "the graph follows the session's changes";

    graph.prepareToPlay (48000.0, 512);
    ASSERT_TRUE (graph.rebuildGraphTopology());
    auto* before = currentPlayer (graph);
    ASSERT_NE (before, nullptr);

    // The callback carries no value, so the new speed has to be in the session before it fires.
    session.speed = 1.5;
    session.changed();
    // Firing the callback only queues one operation; the player changes when the queue is
    // processed below.
    EXPECT_EQ (graph.getNumQueuedDeferredOperations(), 1);
    graph.processDeferredOperations();
    EXPECT_EQ (graph.getNumQueuedDeferredOperations(), 0);
    EXPECT_DOUBLE_EQ (graph.getLastHandledSpeed(), 1.5);
    auto* refreshed = currentPlayer (graph);
    EXPECT_NE (refreshed, before) << "unity to non-unity refreshes the player";
    EXPECT_TRUE (graph.getNodePlayerSwapManager().isGraphReady());

    // Past the minimum interval between handled changes, 1.5 -> 1.6 stays non-unity.
    waitForMillisecondCounterToPass (juce::Time::getMillisecondCounter() + (std::uint32_t) LumoraNodeGraph::speedChangeMinIntervalMs);
    session.speed = 1.6;
    session.changed();
    graph.processDeferredOperations();
    // Checked before the player, because an unchanged pointer would prove nothing if the change
    // had simply been dropped.
    EXPECT_DOUBLE_EQ (graph.getLastHandledSpeed(), 1.6) << "the change was handled";
    EXPECT_EQ (currentPlayer (graph), refreshed) << "non-unity to non-unity keeps the player";

    // A callback without a real change queues nothing.
    session.changed();
    // The session still reports 1.6, which equals the last handled speed, so there is nothing to
    // do.
    EXPECT_EQ (graph.getNumQueuedDeferredOperations(), 0);

    // The session is declared after the graph and is destroyed first, so the graph must let go of
    // it while it still exists.
    graph.connectToAudioSession (nullptr);
    EXPECT_TRUE (session.changed == nullptr) << "unlinking removes the callback";
}

// Asks for a player update directly, without forcing pass-through, and expects the same pointer
// afterwards.
TEST_F (GraphPlayerRefreshTest, ALiveGraphWithoutForcedPassThroughKeepsItsPlayer)
{
    LumoraNodeGraph graph (lumora::sharedNullUndoHost(), nullptr);
    addChain (graph, false);
    SpeedSession session;
    graph.connectToAudioSession (&session);
    graph.prepareToPlay (48000.0, 512);
    auto* before = currentPlayer (graph);

    graph.updateNodePlayerFromGeneration();
    EXPECT_EQ (currentPlayer (graph), before);
    graph.connectToAudioSession (nullptr);
}

TEST_F (GraphPlayerRefreshTest, APreparedHeadlessGraphRebuildsThroughTheGenerationPathWithoutABuilder)
{
    LumoraNodeGraph graph (lumora::sharedNullUndoHost(), nullptr);
    addChain (graph, false);
    graph.setForceUnifiedInputPassthrough (true);
    graph.prepareToPlay (48000.0, 512);

    // The count is taken after preparation and compared as a difference, so builds made up to this
    // point do not matter.
    const auto builds = graph.getCompletedUnifiedBuildCount();
    ASSERT_TRUE (graph.rebuildGraphTopology());
    EXPECT_EQ (graph.getCompletedUnifiedBuildCount(), builds + 1);

    auto generation = graph.getGenerationManager()->getCurrentGenerationShared();
    ASSERT_NE (generation, nullptr);
    EXPECT_FALSE (generation->orderedCores.empty()) << "built from the nodes' cores";
    ASSERT_NE (generation->rootNode, nullptr);
    // Two channels, because the chain connects channels 0 and 1 all the way to the output.
    EXPECT_EQ (generation->rootNode->getNodeProperties().numberOfChannels, 2);
    EXPECT_NE (currentPlayer (graph), nullptr);
    EXPECT_TRUE (graph.getNodePlayerSwapManager().isGraphReady());
}

// Renders half a second from a WAV file through the gain node and compares the output sample by
// sample with the input multiplied by the linear gain.
TEST_F (GraphPlayerRefreshTest, InputThroughGainAtMinusSixDecibelsToOutputRendersTheInputScaled)
{
    // The source: a synthesised two-channel file.
    lumora::test::TempFolder folder;
    const auto file = folder.child ("source.wav");
    constexpr int totalFrames = 48000 / 2;
    {
        // The inner scope destroys the writer at its end, which finishes the file and closes its
        // stream before the reader opens it below.
        juce::AudioBuffer<float> source (2, totalFrames);

        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < totalFrames; ++i)
                source.setSample (ch, i, signalAt (ch, i));

        juce::WavAudioFormat wav;
        std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (new juce::FileOutputStream (file), 48000.0, 2, 32, {}, 0));
        ASSERT_NE (writer, nullptr);
        ASSERT_TRUE (writer->writeFromAudioSampleBuffer (source, 0, totalFrames));
    }

    LumoraNodeGraph graph (lumora::sharedNullUndoHost(), nullptr);
    const auto chain = addChain (graph, true);
    ASSERT_TRUE (graph.setNodeParameter (chain.gain, "gainDb", -6.0f));
    graph.setForceUnifiedInputPassthrough (true);
    graph.enableForOfflineRendering();
    graph.prepareToPlay (48000.0, 512);
    ASSERT_TRUE (graph.rebuildGraphTopology());
    ASSERT_NE (currentPlayer (graph), nullptr);

    juce::WavAudioFormat wav;
    // The reader takes over the stream, and the last argument has the stream deleted if opening
    // fails, so neither path leaks it.
    std::unique_ptr<juce::AudioFormatReader> reader (wav.createReaderFor (new juce::FileInputStream (file), true));
    ASSERT_NE (reader, nullptr);

    juce::AudioBuffer<float> input (2, 512), output (2, 512);
    juce::MidiBuffer midi;
    int checked = 0;

    // 24000 frames make 46 full blocks and a last one of 448, so the loop also covers a block
    // shorter than the prepared size.
    for (int start = 0; start < totalFrames; start += 512)
    {
        const int frames = juce::jmin (512, totalFrames - start);
        // Resizes without keeping the old samples and without reallocating when the memory
        // suffices. The read below fills the input again for each block.
        input.setSize (2, frames, false, false, true);
        output.setSize (2, frames, false, false, true);
        ASSERT_TRUE (reader->read (&input, 0, frames, start, true, true));

        graph.processBlock (input, output, midi);

        for (int ch = 0; ch < 2; ++ch)
        {
            for (int i = 0; i < frames; ++i)
            {
                // Skips the first 2400 frames, which is 50 ms, so start-up behaviour is not
                // compared. Checking begins in the fifth block, at offset 352.
                if (start + i < 2400)
                    continue;

                // A gain of -6 dB is 10^(-6/20), about 0.5011872, so an input sample of 0.8 should
                // come out near 0.40095.
                ASSERT_NEAR (output.getSample (ch, i), input.getSample (ch, i) * 0.5011872f, 1.0e-5f)
                    << "channel " << ch << ", frame " << (start + i);
                ++checked;
            }
        }
    }

    // Two channels of 21600 frames give 43200 comparisons. The count shows that the loop really
    // compared samples and skipped no more than intended.
    EXPECT_EQ (checked, 2 * (totalFrames - 2400));
}

// Publishes generations straight through the manager so that the player is left behind on an old
// one, then checks through weak pointers which generations survive retirement.
TEST_F (GraphPlayerRefreshTest, TheRefreshedPlayerKeepsItsGenerationAliveAfterItIsDisplaced)
{
    LumoraNodeGraph graph (lumora::sharedNullUndoHost(), nullptr);
    addChain (graph, false);
    graph.setForceUnifiedInputPassthrough (true);
    graph.prepareToPlay (48000.0, 512);
    ASSERT_TRUE (graph.rebuildGraphTopology());

    juce::AudioBuffer<float> block (2, 512);
    juce::MidiBuffer midi;
    // Processing works in place and overwrites the block, so the signal has to be written again
    // before each call.
    const auto fillBlock = [&block]
    {
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < 512; ++i)
                block.setSample (ch, i, signalAt (ch, i));
    };

    fillBlock();
    graph.processBlock (block, midi);
    EXPECT_NEAR (block.getSample (0, 100), signalAt (0, 100), 1.0e-6f) << "the player plays the staged input";

    auto* manager = graph.getGenerationManager();
    auto* player = currentPlayer (graph);
    // A weak pointer watches the generation without owning it; a shared one held here would keep
    // it alive and make the later check meaningless.
    std::weak_ptr<GraphGenerationManager::Generation> played = manager->getCurrentGenerationShared();
    ASSERT_FALSE (played.expired());

    // Newer generations displace it while the player stays; one of them is
    // displaced in turn without any player holding it.
    std::weak_ptr<GraphGenerationManager::Generation> unheld;

    for (int i = 0; i < 14; ++i)
    {
        auto generation = std::make_shared<GraphGenerationManager::Generation>();
        auto root = std::make_unique<lumora::EmptyNode>();
        // The root pointer is taken before the node moves into the list that owns it; after the
        // move, root would be null.
        generation->rootNode = root.get();
        generation->graphNodes.push_back (std::move (root));

        // Remembers the first new generation, which the second one displaces. This has to happen
        // before the move below empties the shared pointer.
        if (i == 0)
            unheld = generation;

        manager->setPendingGeneration (std::move (generation));
        // Publishes the pending generation directly, with no player update requested, which is how
        // the player comes to lag behind.
        ASSERT_TRUE (manager->swapGenerationsImpl (false));
    }

    for (int pass = 0; pass < 4; ++pass)
        manager->processRetirementQueueOnMessageThread();

    EXPECT_TRUE (unheld.expired()) << "displaced generations are released";
    EXPECT_FALSE (played.expired()) << "the one a player still plays is not";

    // The player still runs the displaced root (which has gone quiet) without
    // touching freed nodes.
    ASSERT_EQ (currentPlayer (graph), player);
    fillBlock();
    graph.processBlock (block, midi);

    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < 512; ++i)
            ASSERT_TRUE (std::isfinite (block.getSample (ch, i)));
}

TEST_F (GraphPlayerRefreshTest, ProcessBlockStagesTheInputOnlyWhilePassThroughIsForced)
{
    LumoraNodeGraph graph (lumora::sharedNullUndoHost(), nullptr);
    graph.setForceUnifiedInputPassthrough (true);
    graph.prepareToPlay (48000.0, 512);

    // The reference is taken once and read again after each step, so the checks depend on the
    // graph keeping the same staging object.
    auto& staging = graph.getOfflineInputStaging();
    EXPECT_GE (staging.buffer.getNumChannels(), 2) << "prepared for a whole block";
    EXPECT_GE (staging.buffer.getNumSamples(), 512);

    // The sizes differ on purpose: 300 input frames against 256 output frames must stage 256, and
    // a mono input meets a stereo output.
    juce::AudioBuffer<float> input (1, 300), output (2, 256);
    input.clear();
    input.setSample (0, 10, 0.25f);
    juce::MidiBuffer midi;
    graph.processBlock (input, output, midi);

    EXPECT_TRUE (staging.sourceReady.load());
    EXPECT_EQ (staging.framesAvailable.load(), 256) << "the smaller frame count";
    EXPECT_FLOAT_EQ (staging.buffer.getSample (0, 10), 0.25f);

    // The previous block left the ready flag set, so finding it false below means it was cleared,
    // not merely never set.
    graph.setForceUnifiedInputPassthrough (false);
    graph.processBlock (input, output, midi);
    EXPECT_FALSE (staging.sourceReady.load()) << "outside pass-through nothing is staged";

    graph.setForceUnifiedInputPassthrough (true);
    // Stages a block again so that the forced clear has something to drop.
    graph.processBlock (input, output, midi);
    ASSERT_TRUE (staging.sourceReady.load());
    graph.forceGraphClear();
    EXPECT_FALSE (staging.sourceReady.load()) << "a forced clear drops the staged block";
    EXPECT_EQ (staging.framesAvailable.load(), 0);
}

// Compares generation ids around a batch: the clear inside it only leaves a swap pending, and
// ending the batch publishes it.
TEST_F (GraphPlayerRefreshTest, AClearDuringABatchLeavesAnEmptyGenerationPendingForTheBatchEnd)
{
    LumoraNodeGraph graph (lumora::sharedNullUndoHost(), nullptr);
    addChain (graph, false);
    graph.setForceUnifiedInputPassthrough (true);
    graph.prepareToPlay (48000.0, 512);
    ASSERT_TRUE (graph.rebuildGraphTopology());
    const auto before = graph.getGenerationManager()->getCurrentGenerationId();

    graph.beginBatchOperation();
    graph.clearGraph();
    EXPECT_TRUE (graph.hasPendingGenerationSwap());
    EXPECT_EQ (graph.getGenerationManager()->getCurrentGenerationId(), before) << "nothing is published during the batch";
    graph.endBatchOperation();

    EXPECT_FALSE (graph.hasPendingGenerationSwap());
    auto generation = graph.getGenerationManager()->getCurrentGenerationShared();
    ASSERT_NE (generation, nullptr);
    EXPECT_NE (generation->id, before);
    ASSERT_NE (generation->rootNode, nullptr);
    // A cleared graph still has a root: an empty pass-through node takes the place of a null
    // pointer.
    EXPECT_EQ (generation->rootNode->getNodeProperties().nodeID, lumora::EmptyPassThroughNode::nodeIdValue);
}

TEST_F (GraphPlayerRefreshTest, TeardownForTheSessionClearsEvenDuringProcessedPlaybackAndUnlinks)
{
    LumoraNodeGraph graph (lumora::sharedNullUndoHost(), nullptr);
    addChain (graph, false);
    SpeedSession session;
    // Links the session back to the graph by hand, so that teardown has a pointer to reset.
    session.graph = &graph;
    graph.connectToAudioSession (&session);
    graph.prepareToPlay (48000.0, 512);
    // With this mode on, an ordinary clear is held back, which sets up the contrast with teardown
    // below.
    graph.setProcessedPlaybackMode (true);
    int announced = 0;
    graph.onNodeAboutToBeRemoved.add ([&announced] (unsigned int) { ++announced; });

    graph.clearGraph();
    EXPECT_EQ (graph.getAllNodeIds().size(), 2) << "an ordinary clear is deferred now";
    EXPECT_EQ (announced, 0) << "and announces nothing";

    graph.prepareForAudioSessionTeardown (&session);
    EXPECT_TRUE (graph.getAllNodeIds().isEmpty());
    EXPECT_EQ (announced, 2) << "every node is announced before it goes";
    EXPECT_FALSE (graph.isProcessedPlaybackActive());
    EXPECT_EQ (graph.getAudioSession(), nullptr);
    EXPECT_EQ (session.graph.load(), nullptr) << "the session forgets this graph";
    EXPECT_TRUE (session.changed == nullptr);

    // A session that names another graph keeps it.
    LumoraNodeGraph other (lumora::sharedNullUndoHost(), nullptr);
    // Teardown runs a second time on the already unlinked graph. The session's pointer may be
    // reset only if it names the graph being torn down, so this one must survive.
    session.graph = &other;
    graph.prepareForAudioSessionTeardown (&session);
    EXPECT_EQ (session.graph.load(), &other);
    EXPECT_FALSE (graph.getNodePlayerSwapManager().hasPublishedPlayer());
}

// Runs the same preparation with and without a context manager and checks which of the two,
// manager or session, is asked for the context.
TEST_F (GraphPlayerRefreshTest, PreparationAsksForThePlaybackContextThroughTheTransportContextManager)
{
    class CountingContextManager final : public lumora::ITransportContextManager
    {
    public:
        explicit CountingContextManager (std::vector<juce::String>& reasonsToFill) : reasons (reasonsToFill) {}
        void configure (LumoraNodeGraph*, lumora::IAudioSession*) override {}
        // Records the reason and reports success, so the test can tell a request made during
        // preparation from one made elsewhere.
        bool ensureContextAllocated (const juce::String& reason, bool) override { reasons.push_back (reason); return true; }
        void setBufferStreamingMode (bool) override {}

    private:
        // A reference to the test's own vector, because the graph holds the manager and the test
        // needs to read the reasons from outside. The vector is declared before the graph and
        // outlives it.
        std::vector<juce::String>& reasons;
    };

    for (const bool withManager : { true, false })
    {
        SCOPED_TRACE (withManager ? "with a manager" : "without a manager");
        std::vector<juce::String> reasons;

        // The maker has to be installed before the graph is constructed, as the graph gets its
        // manager from it.
        if (withManager)
            lumora::ITransportContextManager::setMaker ([&reasons] { return std::make_unique<CountingContextManager> (reasons); });

        LumoraNodeGraph graph (lumora::sharedNullUndoHost(), nullptr);
        // Removed straight after construction, so that later graphs do not pick up a maker that
        // refers to this round's vector.
        lumora::ITransportContextManager::setMaker ({});
        addChain (graph, false);
        SpeedSession session;
        graph.connectToAudioSession (&session);
        // Preparation is tested with a rebuild still waiting, so this state is confirmed first.
        ASSERT_TRUE (graph.isTopologyRebuildPending());

        graph.prepareToPlay (48000.0, 512);

        // Looks for the exact reason text anywhere in the list, since linking the session may have
        // recorded other reasons before preparation.
        const bool askedInPreparation = std::find (reasons.begin(), reasons.end(), juce::String ("prepareToPlay in unified mode")) != reasons.end();
        EXPECT_EQ (askedInPreparation, withManager);
        // With a manager the session's count must be exactly zero; without one, any count above
        // zero will do.
        EXPECT_EQ (session.contextRequests > 0, ! withManager) << "the session is asked only without a manager";
        graph.connectToAudioSession (nullptr);
    }
}
