/*
 * Exercises LumoraNodeGraph through its public calls, from construction and id assignment to
 * connections, batches, lookups, change messages and a run with concurrent readers. Many tests
 * begin with the fixture's makeDefaultGraph, which gives the same two nodes with or without a
 * display, so the ids asserted afterwards can be fixed numbers. A graph sends change messages in a
 * windowed run but not in a headless one, and tests that expect a message therefore skip without a
 * display. The test body acts as the message thread: whatever another thread queues arrives when
 * the test pumps messages, and checks made before and after a pump mean different things.
 */
#include <gtest/gtest.h>

#include "Support/DisplayConnectionHold.h"
#include "lumora_core/Models/LumoraNodeGraph.h"
#include "lumora_core/Models/LumoraNodes/LumoraAudioNode.h"
#include "lumora_core/Models/LumoraNodes/LumoraChannelConverterNode.h"
#include "lumora_core/Models/LumoraNodes/LumoraChannelConverterProcessingCore.h"
#include "lumora_core/Models/LumoraNodes/LumoraGainNode.h"
#include "lumora_core/Models/LumoraNodes/LumoraInputNode.h"
#include "lumora_core/Models/LumoraNodes/LumoraNormalizationNode.h"
#include "lumora_core/Models/LumoraNodes/LumoraPannerNode.h"
#include "lumora_core/Models/LumoraNodes/LumoraVisualNode.h"
#include "lumora_core/Models/LumoraNodes/LumoraFilterNode.h"
#include "lumora_core/Models/LumoraNodes/LumoraTiltEQNode.h"
#include "lumora_core/Models/LumoraNodes/LumoraConvolutionReverbNode.h"
#include "lumora_core/Models/LumoraNodes/LumoraDelayNode.h"
#include "lumora_core/Models/LumoraNodes/LumoraGateNode.h"
#include "lumora_core/Models/LumoraNodes/LumoraDistortionNode.h"
#include "lumora_core/Models/LumoraNodes/LumoraParametricEQNode.h"
#include "lumora_core/Models/LumoraNodes/LumoraAlgorithmicReverbNode.h"
#include "lumora_core/Models/LumoraNodes/LumoraCompressorNode.h"
#include "lumora_core/Models/LumoraNodes/LumoraExpanderNode.h"
#include "lumora_core/Models/LumoraNodes/LumoraLimiterNode.h"
#include "lumora_core/Models/NodeFactories.h"
#include "lumora_core/Models/NodeRegistry.h"
#include "lumora_core/Models/NodeTypeUtils.h"
#include "Support/LumoraTestSupport.h"
#include "Support/ProcessingCoreTestHelpers.h"
#include "Support/ThreadBlockWait.h"
#include "lumora_core/utils/IUndoHost.h"
#include "lumora_core/utils/LumoraEnvironment.h"

#include <atomic>
#include <future>
#include <cmath>
#include <limits>
#include <thread>

using lumora::test::pumpMessagesFor;
using lumora::test::pumpMessagesUntil;
using lumora::test::ScopedEnv;

namespace
{
/** Makes plain annotation nodes, as the canvas's factory does. */
class AnnotationFactory final : public lumora::INodeFactory
{
public:
    std::shared_ptr<LumoraNodes::LumoraNode> createVisualNode (const juce::String& type, NodeID id) override
    {
        // An empty pointer tells the caller that this factory makes no node of that type. The
        // check uses the same helper as isVisualNodeType below, so the two answers cannot drift
        // apart.
        if (! lumora::isVisualNodeType (type))
            return {};

        return std::make_shared<LumoraNodes::LumoraVisualNode> (id, type);
    }

    bool isVisualNodeType (const juce::String& type) const override { return lumora::isVisualNodeType (type); }
};

/** A graph that keeps the messages of refused connections. */
class RecordingGraph : public LumoraNodeGraph
{
public:
    RecordingGraph() : LumoraNodeGraph (lumora::sharedNullUndoHost(), nullptr) {}

    // Each refusal overwrites the previous text, so a test has to read lastError straight after
    // the call it is interested in.
    void recordConnectionError (const GraphResult& result) const override { lastError = result.message; }

    // Mutable because the hook that writes it is a const member function.
    mutable juce::String lastError;
};

// Counts what render graph listeners hear, with topology and parameter changes kept apart. The
// counters are atomic, but lastParameterId is a plain string written after the parameter count
// rises, so read it on the thread that delivers the callback.
class CountingListener final : public lumora::IRenderGraphChangeListener
{
public:
    void onRenderGraphTopologyChanged() override { ++topology; }
    void onRenderGraphParameterChanged (unsigned int, const juce::String& id) override
    {
        ++parameter;
        lastParameterId = id;
        // Recorded inside the callback, because the thread that made the call can no longer be
        // found out afterwards.
        onMessageThread = juce::MessageManager::getInstance()->isThisTheMessageThread();
    }

    std::atomic<int> topology { 0 };
    std::atomic<int> parameter { 0 };
    juce::String lastParameterId;
    std::atomic<bool> onMessageThread { false };
};

// A session without an edit or playback context. Its two fields are the whole interface to a test:
// offline is what the graph is told about rendering mode, and lastSpeed holds the latest speed
// passed in.
class FakeAudioSession final : public lumora::IAudioSession
{
public:
    bool isOfflineRenderingMode() const override { return offline; }
    bool hasEdit() const override { return false; }
    bool isPlaybackContextReady() const override { return false; }
    bool hasNonZeroEditLength() const override { return false; }
    void removeChangedCallback (std::uint64_t) override {}
    bool setPlaybackSpeed (double speed) override { lastSpeed = speed; return true; }

    bool offline = false;
    // Zero is a speed no test here sends, so a value that arrived can be told from the initial
    // one.
    double lastSpeed = 0.0;
};

// GoogleTest builds a new fixture object for each test, so nothing kept in its members carries
// over from one test to the next.
class LumoraNodeGraphTest : public ::testing::Test
{
protected:
    /** Change messages flow only in a windowed run: no headless switch and a display. */
    static bool windowed()
    {
        return ! lumora::environment::isHeadlessProcess();
    }

    /** A graph holding Input 1 and Output 2 (active) whether or not the run has a display. */
    static std::unique_ptr<LumoraNodeGraph> makeDefaultGraph()
    {
        auto graph = std::make_unique<LumoraNodeGraph> (lumora::sharedNullUndoHost(), nullptr);

        // A windowed graph already has its two nodes, while a headless one starts empty and is
        // filled by hand with the same names and positions. The checks are EXPECT and not ASSERT
        // because a fatal assertion returns without a value, which a function returning a pointer
        // cannot do.
        if (graph->getAllNodeIds().isEmpty())
        {
            EXPECT_EQ (graph->addNode ("Input", "Input", { 1300.0, 1500.0 }), 1u);
            EXPECT_EQ (graph->addNode ("Output", "Output", { 1700.0, 1500.0 }), 2u);
        }

        return graph;
    }

    // Counts the topology callbacks that arrive while the action runs. The callback is gone when
    // this returns, so a message that is queued and delivered by a later pump is not in the
    // result.
    static int countTopologyMessages (LumoraNodeGraph& graph, const std::function<void()>& action)
    {
        int count = 0;
        const auto id = graph.changeCallbacks.add ([&count] (ChangeType type)
        {
            if (type == ChangeType::Topology)
                ++count;
        });
        action();
        // The callback refers to the local count, so it has to be removed before this function
        // returns.
        graph.changeCallbacks.remove (id);
        return count;
    }

    lumora::test::DisplayConnectionHold display;
    // Being a fixture member, it is destroyed after the graphs that are local to a test body and
    // were given it through setNodeFactory.
    AnnotationFactory annotations;
};
} // namespace

//==============================================================================
// Construction

TEST_F (LumoraNodeGraphTest, WindowedGraphStartsWithInputAndActiveOutput)
{
    if (! windowed())
        GTEST_SKIP() << "needs a display; run under xvfb-run";

    // Constructed directly and not through makeDefaultGraph, so the nodes found below can have
    // come from nowhere but the constructor.
    LumoraNodeGraph graph (lumora::sharedNullUndoHost(), nullptr);

    const auto ids = graph.getAllNodeIds();
    // Fatal on purpose, since the next lines index into the array.
    ASSERT_EQ (ids.size(), 2);
    EXPECT_EQ (ids[0], 1u);
    EXPECT_EQ (ids[1], 2u);

    const auto input = graph.getNodeInfo (1);
    const auto output = graph.getNodeInfo (2);
    ASSERT_TRUE (input.has_value());
    ASSERT_TRUE (output.has_value());
    EXPECT_EQ (input->type, "Input");
    EXPECT_EQ (input->position, juce::Point<double> (1300.0, 1500.0));
    EXPECT_EQ (output->type, "Output");
    EXPECT_EQ (output->position, juce::Point<double> (1700.0, 1500.0));
    EXPECT_EQ (graph.getActiveOutputNode(), 2u);
    EXPECT_TRUE (graph.isDeferredOperationTimerRunning());
    EXPECT_FALSE (graph.isMessageLoopUnavailable());
    EXPECT_NE (graph.getInputNode(), nullptr);
}

TEST_F (LumoraNodeGraphTest, HeadlessGraphIsEmptyAndSendsNothing)
{
    // The first three rows show that the value is accepted in several spellings and in upper or
    // lower case. Each row must lead to the same silent, empty graph.
    const std::pair<const char*, const char*> switches[] = {
        { "LUMORA_HEADLESS", "1" },
        { "LUMORA_HEADLESS", "true" },
        { "LUMORA_HEADLESS", "YES" },
        { "LUMORA_HEADLESS_REQUESTED", "1" },
        { "DISPLAY", nullptr }, // no switch, but nobody to show the nodes to
    };

    for (const auto& [name, value] : switches)
    {
        // Declared before the graph and so destroyed after it: construction, edits and destruction
        // all happen while the switch is in force.
        const ScopedEnv headless (name, value);
        LumoraNodeGraph graph (lumora::sharedNullUndoHost(), nullptr);

        EXPECT_TRUE (graph.getAllNodeIds().isEmpty()) << name;
        EXPECT_FALSE (graph.isDeferredOperationTimerRunning()) << name;

        CountingListener listener;
        graph.addRenderGraphChangeListener (&listener);
        int callbacks = 0;
        graph.changeCallbacks.add ([&callbacks] (ChangeType) { ++callbacks; });

        // An empty headless graph still works as a graph. Ids come out as in a windowed run, with
        // 1 for the Input and 100 for the first ordinary node.
        EXPECT_EQ (graph.addNode ("Input", "Input", {}), 1u);
        EXPECT_EQ (graph.addNode ("Gain", "", {}), 100u);
        EXPECT_TRUE (graph.connectNodes (1, 0, 100, 0, -1));
        // A message sent by hand must be swallowed as well, not just those that come from adding,
        // connecting and removing.
        graph.sendChangeMessage (ChangeType::Parameter, ChangeOrigin::External);
        EXPECT_TRUE (graph.removeNode (100));
        // Gives queued deliveries time to arrive. Without the pump, the zero counts below would
        // show only that nothing was sent synchronously.
        pumpMessagesFor (50);

        EXPECT_EQ (callbacks, 0) << value;
        EXPECT_EQ (listener.topology.load() + listener.parameter.load(), 0) << value;
        // The listener was declared after the graph and is destroyed first, so it has to be
        // unregistered before the loop pass ends.
        graph.removeRenderGraphChangeListener (&listener);
    }
}

TEST_F (LumoraNodeGraphTest, AConvolutionReverbIsToldWhetherTheRunIsInteractive)
{
    // The graph tells the node; the node reads no environment variable, so a
    // switch set after its creation changes nothing for it.
    struct Case
    {
        const char* name;
        const char* value;
        bool interactive;
    };

    const Case cases[] = {
        { "LUMORA_HEADLESS", "1", false },
        { "LUMORA_HEADLESS_REQUESTED", "yes", false },
        { "DISPLAY", nullptr, false },
        { "LUMORA_TEST_UNUSED_SWITCH", "1", true }, // an interactive run: needs a display
    };

    for (const auto& c : cases)
    {
        // Uses continue and not GTEST_SKIP, which would leave the test and report it as skipped
        // although the other rows have been checked.
        if (c.interactive && ! windowed())
            continue;

        // Graph and id live outside the block that changes the environment. The node is questioned
        // after the old environment is back, so its answer has to be the one fixed when it was
        // created.
        std::unique_ptr<LumoraNodeGraph> graph;
        NodeID id = 0;
        {
            const ScopedEnv env (c.name, c.value);
            graph = std::make_unique<LumoraNodeGraph> (lumora::sharedNullUndoHost(), nullptr);
            id = graph->addNode ("ConvolutionReverb", "Room", {});
        }

        ASSERT_NE (id, 0u) << c.name;
        auto* reverb = dynamic_cast<LumoraNodes::LumoraConvolutionReverbNode*> (graph->getUnifiedNode (id));
        ASSERT_NE (reverb, nullptr) << c.name;
        EXPECT_EQ (reverb->servesInteractiveRun(), c.interactive) << c.name;
    }
}

TEST_F (LumoraNodeGraphTest, GraphBuiltOnWorkerThreadIsEmpty)
{
    std::unique_ptr<LumoraNodeGraph> graph;
    // The join below finishes the worker's write to the pointer before this thread reads it. The
    // emptiness checks hold with a display too, since the constructing thread is what matters
    // here.
    std::thread worker ([&graph] { graph = std::make_unique<LumoraNodeGraph> (lumora::sharedNullUndoHost(), nullptr); });
    worker.join();

    ASSERT_NE (graph, nullptr);
    EXPECT_TRUE (graph->getAllNodeIds().isEmpty());
    EXPECT_FALSE (graph->isDeferredOperationTimerRunning());
    EXPECT_FALSE (graph->hasPendingUnifiedRebuild());
}

//==============================================================================
// Ids

TEST_F (LumoraNodeGraphTest, IdsFollowTheCounterAndTheAnnotationRange)
{
    // Three sources of ids meet in this test: the fixed ids 1 and 2, the counter that starts at
    // 100, and the annotation range that starts at 10000.
    auto graph = makeDefaultGraph();
    // The default factory makes no annotation nodes, and addNode would return 0 for the StickyNote
    // below.
    graph->setNodeFactory (annotations);

    EXPECT_EQ (graph->addNode ("Gain", "", {}), 100u);
    // An empty name falls back to one taken from the type, and the record and the node object must
    // agree on it.
    EXPECT_EQ (graph->getNodeInfo (100)->name, "Gain");
    EXPECT_EQ (graph->getNode (100)->getDisplayName(), "Gain");
    EXPECT_EQ (graph->addNode ("Compressor", "Comp", {}), 101u);

    EXPECT_EQ (graph->addNode ("StickyNote", "", {}), 10000u);
    EXPECT_TRUE (graph->getNodeInfo (10000)->isVisualNode);
    // The annotation's id moved the shared counter, so the next ordinary node gets 10001 and not
    // 102.
    EXPECT_EQ (graph->addNode ("Gain", "", {}), 10001u);

    // Starts at a count that cannot occur, so the expected 0 has to come from the measurement.
    int messages = -1;
    NodeID inputId = 0;
    // Asking for a second Input hands back the id of the existing one and changes nothing. That
    // leaves six nodes: 1, 2, 100, 101, 10000 and 10001.
    messages = countTopologyMessages (*graph, [&] { inputId = graph->addNode ("Input", "", {}); });
    EXPECT_EQ (inputId, 1u);
    EXPECT_EQ (messages, 0);
    EXPECT_EQ (graph->getAllNodeIds().size(), 6);
}

TEST_F (LumoraNodeGraphTest, AddingSendsOneTopologyMessageInAWindowedRun)
{
    if (! windowed())
        GTEST_SKIP() << "needs a display; run under xvfb-run";

    auto graph = makeDefaultGraph();
    // The message is sent inside addNode itself, since countTopologyMessages does not pump.
    EXPECT_EQ (countTopologyMessages (*graph, [&] { graph->addNode ("Gain", "", {}); }), 1);

    graph->setChangeNotificationsSuppressed (true);
    EXPECT_EQ (countTopologyMessages (*graph, [&] { graph->addNode ("Gain", "", {}); }), 0);
}

TEST_F (LumoraNodeGraphTest, OutputTakesIdTwoWhenFreeAndFirstOutputBecomesActive)
{
    auto graph = makeDefaultGraph();

    // Id 2 is taken, so this output gets its id from the counter. It does not displace the active
    // output.
    const auto second = graph->addNode ("Output", "", {});
    EXPECT_EQ (second, 100u);
    EXPECT_EQ (graph->getActiveOutputNode(), 2u);

    // Removing the active output does not promote the remaining one. The active id falls to 0
    // although node 100 is still an Output.
    EXPECT_TRUE (graph->removeNode (2));
    EXPECT_EQ (graph->getActiveOutputNode(), 0u);

    // Two rules apply at once here: id 2 is free again, and an output added while none is active
    // becomes the active one.
    EXPECT_EQ (graph->addNode ("Output", "", {}), 2u);
    EXPECT_EQ (graph->getActiveOutputNode(), 2u);

    const auto outputs = graph->getOutputNodes();
    EXPECT_EQ (outputs.size(), 2);
    EXPECT_TRUE (outputs.contains (2u));
    EXPECT_TRUE (outputs.contains (100u));
    EXPECT_EQ (graph->findOutputNodeId(), 2u);
}

TEST_F (LumoraNodeGraphTest, TypeArgumentsResolveToNodeTypesAndRecordTypes)
{
    struct Case
    {
        const char* argument;
        const char* nodeName;   // the node's name when no name is given
        const char* recordType;
        const char* nodeTypeName = nullptr; // the node object's own type name, when it differs
    };

    // One argument leads to separate names. "Level Meter" gives a node named "LevelMeterTap" whose
    // record says "Level Meter Tap". "Tilt EQ" is the row where the node object's own type name
    // differs from the default node name, so it fills the fourth column.
    const Case cases[] = {
        { "Level Meter", "LevelMeterTap", "Level Meter Tap" },
        { "LevelMeter", "LevelMeterTap", "Level Meter Tap" },
        { "Spectrum Analyzer", "SpectrumTap", "Spectrum Analyzer Tap" },
        { "Vector Scope Tap", "VectorScopeTap", "Vector Scope Tap" },
        { "RadioDistortion", "RadioDistortion", "Radio Distortion" },
        { "Tilt EQ", "TiltEQ", "Tilt EQ", "Tilt EQ" },
        { "Gain", "Gain", "Gain" },
    };

    auto graph = makeDefaultGraph();

    for (const auto& c : cases)
    {
        const auto id = graph->addNode (c.argument, "", {});
        ASSERT_NE (id, 0u) << c.argument;

        const auto info = graph->getNodeInfo (id);
        ASSERT_TRUE (info.has_value()) << c.argument;
        EXPECT_EQ (info->name, c.nodeName) << c.argument;
        EXPECT_EQ (info->type, c.recordType) << c.argument;

        auto* audio = dynamic_cast<LumoraNodes::LumoraAudioNode*> (graph->getNode (id));
        ASSERT_NE (audio, nullptr) << c.argument;
        // A row without a fourth column expects the node object's type name to equal its default
        // name.
        EXPECT_EQ (audio->getNodeTypeName(), c.nodeTypeName != nullptr ? c.nodeTypeName : c.nodeName) << c.argument;
        // A node must be connected to the graph that made it, and not merely be of the right type.
        // The cast makes both sides pointers to the same base class.
        EXPECT_EQ (audio->getNodeGraphServices(), static_cast<lumora::INodeGraphServices*> (graph.get())) << c.argument;
    }
}

TEST_F (LumoraNodeGraphTest, ChannelConverterTypesMakeTheConverterNodeItsCoreBindsTo)
{
    auto graph = makeDefaultGraph();

    // Covers both spellings through addNode as well as the path that takes a given id, since a
    // converter made by either path must be usable by its core.
    const NodeID ids[] = { graph->addNode ("ChannelConverter", "", {}),
                           graph->addNode ("Channel Converter", "", {}),
                           graph->addNodeWithId ("ChannelConverter", "Loaded", {}, 500) };

    for (const auto id : ids)
    {
        ASSERT_NE (id, 0u);
        EXPECT_EQ (graph->getNodeInfo (id)->type, "Channel Converter") << id;

        // The core takes shared ownership, so the handle comes from the registry and not from
        // getNode, which returns a raw pointer.
        const auto handle = graph->getNodeRegistry().tryGetNodeHandle (id);
        auto converter = std::dynamic_pointer_cast<LumoraNodes::LumoraChannelConverterNode> (handle);
        ASSERT_NE (converter, nullptr) << id;
        EXPECT_EQ (converter->getNodeGraphServices(), static_cast<lumora::INodeGraphServices*> (graph.get()));

        // Set on the node before the core exists. The core is expected to report 6 because it asks
        // the node it was bound to.
        converter->setOutputChannels (6);
        LumoraChannelConverterProcessingCore core (id);
        core.onConnectedToUnifiedNode (handle);
        EXPECT_EQ (core.getConnectedNode(), converter) << id;
        EXPECT_EQ (core.getNumOutputChannels(), 6) << id;
    }
}

TEST_F (LumoraNodeGraphTest, LevelAndPanningTypesMakeTheirNodeClasses)
{
    auto graph = makeDefaultGraph();

    // Both panner type names lead to one class, so a change to the type mapping has to keep the
    // two rows together.
    const struct
    {
        const char* type;
        std::function<bool (LumoraNodes::LumoraNode*)> isExpectedClass;
    } cases[] = {
        { "Gain", [] (LumoraNodes::LumoraNode* n) { return dynamic_cast<LumoraNodes::LumoraGainNode*> (n) != nullptr; } },
        { "Normalization", [] (LumoraNodes::LumoraNode* n) { return dynamic_cast<LumoraNodes::LumoraNormalizationNode*> (n) != nullptr; } },
        { "Panner", [] (LumoraNodes::LumoraNode* n) { return dynamic_cast<LumoraNodes::LumoraPannerNode*> (n) != nullptr; } },
        { "2DPanner", [] (LumoraNodes::LumoraNode* n) { return dynamic_cast<LumoraNodes::LumoraPannerNode*> (n) != nullptr; } },
    };

    for (const auto& c : cases)
    {
        // Adds the type to the message of a failure in this pass, which the bare assertions below
        // would not name.
        SCOPED_TRACE (c.type);
        const auto id = graph->addNode (c.type, "", {});
        ASSERT_NE (id, 0u);
        EXPECT_TRUE (c.isExpectedClass (graph->getNode (id)));
        // A type that cannot be made may still leave a record behind, so the record has to be
        // checked as well as the node's class.
        EXPECT_FALSE (graph->getNodeInfo (id)->isUnavailable);
    }
}

// Each instantiation is an ordinary function, so a table can store it as a plain function pointer.
// A null node gives false, because dynamic_cast of a null pointer is null, and a derived class
// also counts as a match.
template <typename NodeClass>
bool isNodeOfClass (LumoraNodes::LumoraNode* node)
{
    return dynamic_cast<NodeClass*> (node) != nullptr;
}

TEST_F (LumoraNodeGraphTest, EffectTypesMakeTheirNodeClasses)
{
    auto graph = makeDefaultGraph();

    // Several rows are aliases that must end at one class: Maximizer makes a limiter node,
    // SimpleFilter a filter node, SimpleParametricEQ a parametric EQ node, and names with a space
    // match those without.
    const struct
    {
        const char* type;
        bool (*isExpectedClass) (LumoraNodes::LumoraNode*);
    } cases[] = {
        { "Filter", isNodeOfClass<LumoraNodes::LumoraFilterNode> },
        { "SimpleFilter", isNodeOfClass<LumoraNodes::LumoraFilterNode> },
        { "TiltEQ", isNodeOfClass<LumoraNodes::LumoraTiltEQNode> },
        { "Compressor", isNodeOfClass<LumoraNodes::LumoraCompressorNode> },
        { "Expander", isNodeOfClass<LumoraNodes::LumoraExpanderNode> },
        { "Limiter", isNodeOfClass<LumoraNodes::LumoraLimiterNode> },
        { "Maximizer", isNodeOfClass<LumoraNodes::LumoraLimiterNode> },
        { "AlgorithmicReverb", isNodeOfClass<LumoraNodes::LumoraAlgorithmicReverbNode> },
        { "Algorithmic Reverb", isNodeOfClass<LumoraNodes::LumoraAlgorithmicReverbNode> },
        { "Gate", isNodeOfClass<LumoraNodes::LumoraGateNode> },
        { "Noise Gate", isNodeOfClass<LumoraNodes::LumoraGateNode> },
        { "Distortion", isNodeOfClass<LumoraNodes::LumoraDistortionNode> },
        { "Delay", isNodeOfClass<LumoraNodes::LumoraDelayNode> },
        { "ConvolutionReverb", isNodeOfClass<LumoraNodes::LumoraConvolutionReverbNode> },
        { "Convolution Reverb", isNodeOfClass<LumoraNodes::LumoraConvolutionReverbNode> },
        { "ParametricEQ", isNodeOfClass<LumoraNodes::LumoraParametricEQNode> },
        { "SimpleParametricEQ", isNodeOfClass<LumoraNodes::LumoraParametricEQNode> },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.type);
        const auto id = graph->addNode (c.type, "", {});
        ASSERT_NE (id, 0u);
        EXPECT_TRUE (c.isExpectedClass (graph->getNode (id)));
        EXPECT_FALSE (graph->getNodeInfo (id)->isUnavailable);
    }
}

TEST_F (LumoraNodeGraphTest, AddNodeWithIdKeepsUnknownTypesAsUnavailableRecords)
{
    auto graph = makeDefaultGraph();

    // Adding with a given id succeeds even for a type nobody can make. The requested id is
    // returned, and the record keeps the node's place and name.
    EXPECT_EQ (graph->addNodeWithId ("NoSuchEffect", "Lost", { 10.0, 20.0 }, 250), 250u);

    const auto info = graph->getNodeInfo (250);
    ASSERT_TRUE (info.has_value());
    EXPECT_TRUE (info->isUnavailable);
    EXPECT_EQ (info->name, "Lost");
    // There is a record but no node object, so both lookups return null while the id is still
    // listed below. Code that walks getAllNodeIds has to expect a null node.
    EXPECT_EQ (graph->getNode (250), nullptr);
    EXPECT_EQ (graph->getUnifiedNode (250), nullptr);
    EXPECT_TRUE (graph->getAllNodeIds().contains (250u));

    // A record alone occupies its id just as a node object does, so the second request is refused
    // with 0.
    EXPECT_EQ (graph->addNodeWithId ("NoSuchEffect", "Again", {}, 250), 0u);
    // The given id 250 lay above the counter, which moved past it.
    EXPECT_EQ (graph->addNode ("Gain", "", {}), 251u);

    // A record-only node can be removed like any other.
    int announced = 0;
    // The callback counts this id alone, so the check is that a node without an object is
    // announced exactly once.
    graph->onNodeAboutToBeRemoved.add ([&announced] (unsigned int id) { if (id == 250) ++announced; });
    EXPECT_TRUE (graph->removeNode (250));
    EXPECT_EQ (announced, 1);
    EXPECT_FALSE (graph->getNodeInfo (250).has_value());
    EXPECT_FALSE (graph->getAllNodeIds().contains (250u));
    EXPECT_FALSE (graph->removeNode (250));
}

TEST_F (LumoraNodeGraphTest, NodesNoFactoryMakesStayRecordsOfTheirKind)
{
    struct Case
    {
        juce::String type;
        NodeID id;
        bool unavailable;
        bool annotation;
    };

    // Builds a well-formed description, so the "Plugin:" row below is not turned down merely
    // because its XML cannot be parsed.
    juce::PluginDescription description;
    description.name = "Elsewhere";
    description.pluginFormatName = "VST3";
    description.fileOrIdentifier = "/tmp/not-a-plugin.vst3";
    const auto xml = description.createXml()->toString();

    // The flags separate two cases. An annotation without a factory is a record marked as visual
    // and not as unavailable, whereas a plug-in that was not loaded is marked unavailable.
    const Case cases[] = {
        { "StickyNote", 10005, false, true },          // the stub factory makes no annotation nodes
        { "ExternalPlugin", 300, true, false },         // no known-plug-in list: nothing is loaded
        { "Plugin:" + xml, 301, true, false },          // a path from a preset is never loaded
    };

    // The fixture's annotation factory is deliberately not installed in this test.
    auto graph = makeDefaultGraph();

    for (const auto& c : cases)
    {
        EXPECT_EQ (graph->addNodeWithId (c.type, "", {}, c.id), c.id) << c.type;
        const auto info = graph->getNodeInfo (c.id);
        ASSERT_TRUE (info.has_value()) << c.type;
        EXPECT_EQ (info->isUnavailable, c.unavailable) << c.type;
        EXPECT_EQ (info->isVisualNode, c.annotation) << c.type;
        EXPECT_EQ (graph->getNode (c.id), nullptr) << c.type;
    }

    // Here the two add calls differ: addNodeWithId kept a record for this type, while addNode
    // gives up and returns 0.
    EXPECT_EQ (graph->addNode ("StickyNote", "", {}), 0u);
}

TEST_F (LumoraNodeGraphTest, AddNodeWithIdRulesForCounterInputAndIdRange)
{
    auto graph = makeDefaultGraph();

    // An id below the counter's start is accepted as given, provided nothing holds it.
    EXPECT_EQ (graph->addNodeWithId ("Gain", "", {}, 5), 5u);
    EXPECT_EQ (graph->addNode ("Gain", "", {}), 100u); // an id below the counter leaves it alone

    EXPECT_EQ (graph->addNodeWithId ("Gain", "", {}, 0), 101u); // id 0 is addNode
    EXPECT_EQ (graph->addNodeWithId ("Gain", "", {}, 5), 0u);   // held by a node object

    // One Input node on every path.
    EXPECT_EQ (graph->addNodeWithId ("Input", "", {}, 7), 0u);
    // The refused Input must not leave a record behind under the requested id. Compared with
    // addNode, which returns the existing Input's id, this path answers 0.
    EXPECT_EQ (graph->getNodeInfo (7), std::nullopt);

    // Ids above 2^31 - 1 are refused; the largest one uses the counter up, after
    // which new nodes take the lowest free id of their range.
    EXPECT_EQ (graph->addNodeWithId ("Gain", "", {}, 0x80000000u), 0u);
    EXPECT_EQ (graph->addNodeWithId ("Gain", "", {}, 0x7fffffffu), 0x7fffffffu);
    // Ids 100 and 101 are held, so the lowest free one is 102. Ids such as 3 and 4 are free too
    // but are not used, which shows that the range for ordinary nodes begins at 100.
    EXPECT_EQ (graph->addNode ("Gain", "", {}), 102u);
    EXPECT_EQ (graph->addNode ("Output", "", {}), 103u); // id 2 is held
}

TEST_F (LumoraNodeGraphTest, NodeLimitHoldsOnEveryAddPath)
{
    auto graph = makeDefaultGraph();
    graph->setNodeFactory (annotations);

    // Annotation nodes are cheap to make; they fill the graph to its limit.
    for (int i = 2; i < LumoraNodeGraph::maxNodes; ++i)
        ASSERT_NE (graph->addNode ("Label", "", {}), 0u) << i;

    // The loop started at 2 because Input and Output count towards the limit, so maxNodes - 2
    // labels fill the graph.
    EXPECT_EQ (graph->getAllNodeIds().size(), LumoraNodeGraph::maxNodes);
    EXPECT_EQ (graph->addNode ("Gain", "", {}), 0u);
    EXPECT_EQ (graph->addNodeWithId ("Gain", "", {}, 50), 0u);
    // A record without a node object needs a place as well, so an unknown type is refused in a
    // full graph.
    EXPECT_EQ (graph->addNodeWithId ("NoSuchEffect", "", {}, 51), 0u);

    // 10000 is the first label's id. Removing that one node frees exactly the place the next call
    // needs, and the id 50 refused above is now accepted.
    EXPECT_TRUE (graph->removeNode (10000));
    EXPECT_EQ (graph->addNodeWithId ("Gain", "", {}, 50), 50u);
}

//==============================================================================
// Removing

TEST_F (LumoraNodeGraphTest, RemovingDropsConnectionsRecordAndActiveOutput)
{
    // Three connections are made, two of which touch the gain. The direct one from 1 to 2 on
    // channel 1 must survive the gain's removal.
    auto graph = makeDefaultGraph();
    const auto gain = graph->addNode ("Gain", "", {});
    ASSERT_TRUE (graph->connectNodes (1, 0, gain, 0, -1));
    ASSERT_TRUE (graph->connectNodes (gain, 0, 2, 0, -1));
    ASSERT_TRUE (graph->connectNodes (1, 1, 2, 1, -1));

    EXPECT_TRUE (graph->removeNode (gain));
    EXPECT_EQ (graph->getNode (gain), nullptr);
    EXPECT_FALSE (graph->getNodeInfo (gain).has_value());

    const auto remaining = graph->getAllConnections();
    // Fatal, because an empty list would make the element accesses below invalid.
    ASSERT_EQ (remaining.size(), 1);
    EXPECT_EQ (remaining[0].sourceNodeId, 1u);
    EXPECT_EQ (remaining[0].destNodeId, 2u);

    // Removing the output takes the last connection along and clears the active output.
    EXPECT_TRUE (graph->removeNode (2));
    EXPECT_EQ (graph->getActiveOutputNode(), 0u);
    EXPECT_TRUE (graph->getAllConnections().isEmpty());
    // A node that is already gone and an id that never existed get the same answer, false, and
    // neither is treated as an error.
    EXPECT_FALSE (graph->removeNode (2));
    EXPECT_FALSE (graph->removeNode (12345));
}

namespace
{
/** A core that keeps the node it is connected to, as the delegating cores do. */
class NodeHoldingCore final : public lumora::test::TestCore
{
public:
    // Refers to a flag owned by the caller, which therefore has to outlive the core.
    explicit NodeHoldingCore (bool& destroyedFlag) : TestCore ("Gain"), destroyed (destroyedFlag) {}
    ~NodeHoldingCore() override { destroyed = true; }

    void onConnectedToUnifiedNode (std::shared_ptr<LumoraNodes::LumoraNode> node) override { held = std::move (node); }

private:
    bool& destroyed;
    // A strong reference: as long as this core lives, its node cannot be freed. If the registry
    // held on to the core of a removed node, the node would stay in memory with it.
    std::shared_ptr<LumoraNodes::LumoraNode> held;
};
} // namespace

TEST_F (LumoraNodeGraphTest, ARemovedNodesCoreGoesWithItAndTheNodeIsDestroyed)
{
    auto graph = makeDefaultGraph();
    auto& registry = graph->getNodeRegistry();
    const auto gain = graph->addNode ("Gain", "", {});
    ASSERT_NE (gain, 0u);

    bool coreDestroyed = false;
    // Observes the node without keeping it alive, which a shared handle held by the test would do.
    std::weak_ptr<LumoraNodes::LumoraNode> node = registry.getNodeHandle (gain);
    {
        // The block ends the test's own ownership of the core. After it the registry's reference
        // is the one that counts.
        auto core = std::make_shared<NodeHoldingCore> (coreDestroyed);
        core->onConnectedToUnifiedNode (registry.getNodeHandle (gain));
        registry.setCore (gain, core);
    }
    // Makes sure the node is alive first, otherwise its expiry further down would prove nothing.
    ASSERT_FALSE (node.expired());

    ASSERT_TRUE (graph->removeNode (gain));
    EXPECT_EQ (registry.getCore (gain), nullptr);
    // The core has to go during removeNode itself. This is checked before the retired nodes are
    // released, so that step cannot hide a core left behind.
    EXPECT_TRUE (coreDestroyed) << "the registry kept the removed node's core";

    // The registry's own retirement of the node ends with its clean-up.
    graph->releaseRetiredNodesNow();
    EXPECT_TRUE (node.expired()) << "the removed node was never freed";
    EXPECT_EQ (registry.getNumRetiredNodes(), 0);
}

TEST_F (LumoraNodeGraphTest, RemovalCallbackThatRemovesTheNodeMakesTheOuterCallFail)
{
    auto graph = makeDefaultGraph();
    const auto gain = graph->addNode ("Gain", "", {});
    bool innerResult = false;
    bool reentered = false;

    graph->onNodeAboutToBeRemoved.add ([&] (unsigned int id)
    {
        // The inner removeNode can announce the same id again. Without the flag the callback would
        // then call itself over and over.
        if (id == gain && ! reentered)
        {
            reentered = true;
            innerResult = graph->removeNode (id);
        }
    });

    // The callback runs before the removal is carried out. By the time the outer call continues,
    // the inner one has removed the node, so the outer call has nothing left to remove and reports
    // false.
    EXPECT_FALSE (graph->removeNode (gain));
    EXPECT_TRUE (innerResult);
    EXPECT_FALSE (graph->getNodeInfo (gain).has_value());
}

TEST_F (LumoraNodeGraphTest, RemovalInsideABatchOwesTheRebuildAndSendsNothing)
{
    auto graph = makeDefaultGraph();
    const auto gain = graph->addNode ("Gain", "", {});

    // Inside a batch a removal does its work but postpones the rebuild, which then stays owed
    // until the batch is over.
    graph->beginBatchOperation();
    const auto messages = countTopologyMessages (*graph, [&] { EXPECT_TRUE (graph->removeNode (gain)); });
    // Even after messages have been handled, the rebuild must still be pending while the batch is
    // open.
    pumpMessagesFor (20);
    EXPECT_EQ (messages, 0);
    EXPECT_TRUE (graph->isTopologyRebuildPending());
    // Every begin needs its end, so the batch is closed before the graph is destroyed.
    graph->endBatchOperation();
}

//==============================================================================
// Connections through the graph

TEST_F (LumoraNodeGraphTest, ClearingSendsOneTopologyMessageOutsideABatch)
{
    if (! windowed())
        GTEST_SKIP() << "needs a display; run under xvfb-run";

    auto graph = makeDefaultGraph();
    graph->addNode ("Gain", "", {});

    // Three nodes vanish with one message, not one each. Input and Output are removed like the
    // rest, so the cleared graph is really empty.
    EXPECT_EQ (countTopologyMessages (*graph, [&] { graph->clearGraph(); }), 1);
    EXPECT_TRUE (graph->getAllNodeIds().isEmpty());

    // Inside a batch the batch's end announces the cleared graph, once.
    graph->addNode ("Gain", "", {});
    // The count covers the whole batch, so clearing and ending it must not each send a message of
    // their own.
    EXPECT_EQ (countTopologyMessages (*graph, [&]
    {
        graph->beginBatchOperation();
        graph->clearGraph();
        graph->endBatchOperation();
    }), 1);

    graph->addNode ("Gain", "", {});
    // Suppression silences the message but does not hold back the clearing, as the next two checks
    // show.
    graph->setChangeNotificationsSuppressed (true);
    EXPECT_EQ (countTopologyMessages (*graph, [&] { graph->clearGraph(); }), 0);
    EXPECT_TRUE (graph->getAllNodeIds().isEmpty());
}

TEST_F (LumoraNodeGraphTest, ClearingAnnouncesLateNodesUnderTheOwnerLockButOutsideTheGraphLock)
{
    auto graph = makeDefaultGraph();
    auto& ownerLock = graph->getGraphRebuildCoordinator()->ownerLock;

    // Whether another thread can take the lock at this moment.
    const auto freeForOthers = [] (const LumoraNodeGraph::Lock& lock)
    {
        // Asks from a new thread, because a re-entrant lock lets in the thread that already holds
        // it and would look free from here. The async policy forces a separate thread, and get()
        // waits for its answer.
        return std::async (std::launch::async, [&lock]
        {
            if (! lock.tryEnter())
                return false;

            // The probe must give the lock back, or the graph could not go on with its clearing.
            lock.exit();
            return true;
        }).get();
    };

    std::vector<NodeID> announced;
    NodeID late = 0;
    // Both flags start at the opposite of what is expected, so the test fails if the callback
    // never runs for the late node.
    bool ownerFreeDuringLateAnnouncement = true;
    bool graphFreeDuringLateAnnouncement = false;

    graph->onNodeAboutToBeRemoved.add ([&] (unsigned int id)
    {
        announced.push_back (id);

        // The first announcement, for id 1, adds a gain in the middle of the clearing. Later
        // announcements find late already set and do not add another.
        if (late == 0)
        {
            late = graph->addNode ("Gain", "", {});
        }
        else if (id == late)
        {
            ownerFreeDuringLateAnnouncement = freeForOthers (ownerLock);
            graphFreeDuringLateAnnouncement = freeForOthers (graph->getGraphLock());
        }
    });

    graph->clearGraph();

    ASSERT_NE (late, 0u);
    // The node added during the clearing is announced too, after the nodes that were there at the
    // start.
    EXPECT_EQ (announced, (std::vector<NodeID> { 1, 2, late }));
    // During the late announcement another thread cannot take the owner lock but can take the
    // graph lock. Callbacks may therefore wait for a thread that needs the graph lock, but not for
    // one that needs the owner lock.
    EXPECT_FALSE (ownerFreeDuringLateAnnouncement);
    EXPECT_TRUE (graphFreeDuringLateAnnouncement);
    EXPECT_TRUE (graph->getAllNodeIds().isEmpty());
    EXPECT_TRUE (freeForOthers (ownerLock));
}

TEST_F (LumoraNodeGraphTest, SelfAndReverseConnectionsAreRefused)
{
    RecordingGraph graph;

    // A windowed run has made its own Input already. This test needs no Output, so
    // makeDefaultGraph is not used.
    if (graph.getAllNodeIds().isEmpty())
        graph.addNode ("Input", "", {});

    const auto a = graph.addNode ("Gain", "", {});
    const auto b = graph.addNode ("Gain", "", {});

    EXPECT_FALSE (graph.connectNodes (a, 0, a, 0, -1));
    // Node 5 does not exist, and a connection from it to itself is refused as well.
    EXPECT_FALSE (graph.connectNodes (5, 0, 5, 0, -1));
    EXPECT_TRUE (graph.connectNodes (a, 0, b, 0, -1));
    // With a to b in place, b to a would close a loop. The recorded message names the refused
    // direction, source first.
    EXPECT_FALSE (graph.connectNodes (b, 0, a, 0, -1));
    EXPECT_EQ (graph.lastError, "Connection from " + juce::String (b) + " to " + juce::String (a) + " not allowed");
    EXPECT_EQ (graph.getAllConnections().size(), 1);
}

TEST_F (LumoraNodeGraphTest, MixerInputsAreChosenAutomaticallyAndSplitterPinsAreChecked)
{
    auto graph = makeDefaultGraph();
    const auto mixer = graph->addNode ("ChannelMixer", "", {});

    std::vector<NodeID> sources;
    // One more source than the mixer can take, so the last one is there to be refused.
    for (int i = 0; i < 17; ++i)
        sources.push_back (graph->addNode ("Gain", "", {}));

    // Each call asks for input 0. The graph ignores the request and hands out the next free input,
    // so the three connections end on 0, 1 and 2.
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE (graph->connectNodes (sources[(size_t) i], 0, mixer, 0, -1));

    const auto connections = graph->getAllConnections();
    ASSERT_EQ (connections.size(), 3);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ (connections[i].destChannel, i);

    for (size_t i = 3; i < 16; ++i)
        ASSERT_TRUE (graph->connectNodes (sources[i], 0, mixer, 0, -1)) << i;

    // Inputs 0 to 15 are taken by now, and a full mixer refuses the connection instead of sharing
    // an input.
    EXPECT_FALSE (graph->connectNodes (sources[16], 0, mixer, 0, -1));

    const auto splitter = graph->addNode ("BandSplitter", "", {});
    ASSERT_NE (splitter, 0u);
    // A new splitter has two bands, so the valid pins are 0 and 1, and pin 3 is refused.
    EXPECT_FALSE (graph->connectNodes (splitter, 0, 2, 0, 3));
    // The source channel 300 is not stored. The graph works out the channel from the pin, as the
    // check in the loop below shows.
    ASSERT_TRUE (graph->connectNodes (splitter, 300, 2, 0, 1));

    // Without this flag the loop would pass silently if the splitter's connection were not in the
    // list.
    bool found = false;
    for (const auto& c : graph->getAllConnections())
    {
        if (c.sourceNodeId == splitter)
        {
            found = true;
            // A new splitter has one input: band 1 (the last of two) starts at channel 1.
            EXPECT_EQ (c.sourceChannel, 1);
            EXPECT_EQ (c.sourcePin, 1);
        }
    }
    EXPECT_TRUE (found);
}

TEST_F (LumoraNodeGraphTest, LongChainsAreNoCycle)
{
    auto graph = makeDefaultGraph();
    std::vector<NodeID> chain;

    // Eighty nodes in a row need 79 connections. Each must be accepted however long the path
    // before it has grown, so a deep search must not be mistaken for a loop.
    for (int i = 0; i < 80; ++i)
        chain.push_back (graph->addNode ("Gain", "", {}));

    for (size_t i = 0; i + 1 < chain.size(); ++i)
        ASSERT_TRUE (graph->connectNodes (chain[i], 0, chain[i + 1], 0, -1)) << i;

    // The same long path must still be followed to its end: joining the last node to the first
    // closes a real loop and is refused.
    EXPECT_FALSE (graph->connectNodes (chain.back(), 0, chain.front(), 0, -1));
    EXPECT_EQ (graph->getAllConnections().size(), 79);
}

TEST_F (LumoraNodeGraphTest, BatchEndRemovesOnlyTheConnectionsThatCloseACycle)
{
    auto graph = makeDefaultGraph();
    const auto a = graph->addNode ("Gain", "", {});
    const auto b = graph->addNode ("Gain", "", {});
    const auto c = graph->addNode ("Gain", "", {});

    // Batches nest. Two begins are made here so that the first end can be seen to leave the outer
    // batch open.
    graph->beginBatchOperation();
    graph->beginBatchOperation();
    ASSERT_TRUE (graph->connectNodes (1, 0, a, 0, -1));
    ASSERT_TRUE (graph->connectNodes (a, 0, b, 0, -1));
    ASSERT_TRUE (graph->connectNodes (b, 0, c, 0, -1));
    // Outside a batch this connection would be refused at once. Inside one it is accepted, and the
    // check waits for the outermost end.
    ASSERT_TRUE (graph->connectNodes (c, 0, a, 1, -1)); // closes a -> b -> c -> a
    ASSERT_TRUE (graph->connectNodes (c, 0, 2, 0, -1));

    EXPECT_TRUE (graph->endBatchOperation().empty()); // the inner batch checks nothing
    // All five connections are still there after the inner end, including the one that closes the
    // loop.
    EXPECT_EQ (graph->getAllConnections().size(), 5);

    // The outer end returns what it took out, so a caller can report it. From the loop a, b, c it
    // removes just the closing connection from c to a, and the other four stay.
    const auto removed = graph->endBatchOperation();
    ASSERT_EQ (removed.size(), 1u);
    EXPECT_EQ (removed[0].sourceNodeId, c);
    EXPECT_EQ (removed[0].destNodeId, a);

    const auto remaining = graph->getAllConnections();
    ASSERT_EQ (remaining.size(), 4);
    for (const auto& connection : remaining)
        EXPECT_FALSE (connection.sourceNodeId == c && connection.destNodeId == a);

    EXPECT_FALSE (graph->isBatchOperationActive());
}

//==============================================================================
// Accessors

TEST_F (LumoraNodeGraphTest, NodeInfoIsACopy)
{
    auto graph = makeDefaultGraph();
    const auto gain = graph->addNode ("Gain", "Mine", { 5.0, 6.0 });

    auto info = graph->getNodeInfo (gain);
    ASSERT_TRUE (info.has_value());
    // These edits change the caller's copy. The graph's record has to be changed through its
    // setters.
    info->name = "Changed";
    info->position = { 0.0, 0.0 };

    EXPECT_EQ (graph->getNodeInfo (gain)->name, "Mine");
    EXPECT_EQ (graph->getNodeInfo (gain)->position, juce::Point<double> (5.0, 6.0));
    // Position is held in both the record and the node object, and the two must agree after an
    // add.
    EXPECT_EQ (graph->getNode (gain)->getPosition(), juce::Point<double> (5.0, 6.0));
    EXPECT_FALSE (graph->getNodeInfo (9999).has_value());
}

TEST_F (LumoraNodeGraphTest, SetNodeParameterRefusesValuesThatAreNotFinite)
{
    auto graph = makeDefaultGraph();
    graph->setNodeFactory (annotations);
    const auto gain = graph->addNode ("Gain", "", {});
    const auto note = graph->addNode ("StickyNote", "", {});

    EXPECT_TRUE (graph->setNodeParameter (gain, "gainDb", -6.0f));
    EXPECT_FLOAT_EQ (graph->getNodeParameter (gain, "gainDb"), -6.0f);

    // NaN and both infinities are turned away, and the earlier value of -6 stays in place after
    // each attempt.
    for (const float bad : { std::numeric_limits<float>::quiet_NaN(),
                             std::numeric_limits<float>::infinity(),
                             -std::numeric_limits<float>::infinity() })
    {
        EXPECT_FALSE (graph->setNodeParameter (gain, "gainDb", bad));
        EXPECT_FLOAT_EQ (graph->getNodeParameter (gain, "gainDb"), -6.0f);
    }

    // An annotation node exists but has no audio parameters, so it is refused just as the unknown
    // id below is.
    EXPECT_FALSE (graph->setNodeParameter (note, "mix", 0.5f));
    EXPECT_FALSE (graph->setNodeParameter (4242, "mix", 0.5f));
    // Reading from an unknown node gives 0 and no error, so a 0 alone does not tell a caller that
    // the node exists.
    EXPECT_FLOAT_EQ (graph->getNodeParameter (4242, "mix"), 0.0f);
}

TEST_F (LumoraNodeGraphTest, SetNodePropertyHandlesItsFourProperties)
{
    auto graph = makeDefaultGraph();
    const auto gain = graph->addNode ("Gain", "", { 1.0, 2.0 });

    // The value passes through a float on its way in. 0.1 as a float is about 0.1000000015, so the
    // stored position equals the widened float and not the double 0.1.
    EXPECT_TRUE (graph->setNodeProperty (gain, "x", 0.1));
    EXPECT_EQ (graph->getNodeInfo (gain)->position.x, static_cast<double> (0.1f));
    EXPECT_EQ (graph->getNodeInfo (gain)->position.y, 2.0);

    // 7.5 has an exact float form, which is why this check can compare with the plain number.
    EXPECT_TRUE (graph->setNodeProperty (gain, "y", 7.5));
    EXPECT_EQ (graph->getNode (gain)->getPosition().y, 7.5);

    EXPECT_TRUE (graph->setNodeProperty (gain, "zOrder", 7));
    EXPECT_EQ (graph->getNodeInfo (gain)->zOrder, 7);
    // The order is kept in the record and in the node object, and one call has to update both.
    EXPECT_EQ (graph->getNode (gain)->getZOrder(), 7);

    // DynamicObject is reference counted and the var takes a reference to it, so it needs no
    // delete here.
    auto* data = new juce::DynamicObject();
    data->setProperty ("colour", "red");
    EXPECT_TRUE (graph->setNodeProperty (gain, "customData", juce::var (data)));
    EXPECT_EQ (graph->getNodeInfo (gain)->customData["colour"].toString(), "red");

    // An unknown property name and an unknown node both give false.
    EXPECT_FALSE (graph->setNodeProperty (gain, "width", 3));
    EXPECT_FALSE (graph->setNodeProperty (4242, "x", 3));
}

TEST_F (LumoraNodeGraphTest, DisplayNameUpdatesOnlyWhenItDiffers)
{
    if (! windowed())
        GTEST_SKIP() << "needs a display; run under xvfb-run";

    auto graph = makeDefaultGraph();
    const auto gain = graph->addNode ("Gain", "First", {});
    int visual = 0;
    graph->changeCallbacks.add ([&visual] (ChangeType t) { if (t == ChangeType::Visual) ++visual; });

    // The name equals the stored one, so no message goes out.
    graph->updateNodeDisplayName (gain, "First");
    EXPECT_EQ (visual, 0);

    graph->getNode (gain)->setDisplayName ("Renamed");
    // An empty name makes the graph take the node object's current display name, which the line
    // above changed behind the record's back.
    graph->updateNodeDisplayName (gain, {});
    EXPECT_EQ (visual, 1);
    EXPECT_EQ (graph->getNodeInfo (gain)->name, "Renamed");

    graph->setChangeNotificationsSuppressed (true);
    // The position is stored although its message is suppressed.
    graph->setNodePosition (gain, { 3.0, 4.0 });
    EXPECT_EQ (visual, 1);
    EXPECT_EQ (graph->getNodeInfo (gain)->position, juce::Point<double> (3.0, 4.0));
}

TEST_F (LumoraNodeGraphTest, MessageThreadLookupsNeverWaitForTheGraphLock)
{
    auto graph = makeDefaultGraph();
    const auto gain = graph->addNode ("Gain", "", {});

    std::atomic<bool> holding { false };
    std::atomic<bool> release { false };
    std::thread holder ([&]
    {
        // Holds the graph lock from another thread until the test sets release, which gives the
        // lookups below a lock they cannot get.
        const LumoraNodeGraph::Lock::ScopedLockType sl (graph->getGraphLock());
        holding = true;
        while (! release)
            std::this_thread::sleep_for (std::chrono::milliseconds (1));
    });

    // Without this wait the lookups could run before the holder has the lock, and would then
    // succeed.
    while (! holding)
        std::this_thread::yield();

    // On the message thread a busy lock produces a null node or an empty list, not a wait. An
    // empty answer there can therefore mean "not now" as well as "no such node".
    EXPECT_EQ (graph->getNode (gain), nullptr);
    EXPECT_EQ (graph->tryGetNode (gain), nullptr);
    EXPECT_TRUE (graph->getAllNodeIds().isEmpty());

    LumoraNodes::LumoraNode* fromWorker = nullptr;
    std::atomic<bool> readerDone { false };
    std::atomic<pid_t> readerId { 0 };
    std::thread reader ([&]
    {
        // Published before the lookup begins, so the test knows which thread to watch when it
        // checks that the reader blocks.
        readerId = lumora::test::currentThreadId();
        fromWorker = graph->getNode (gain);
        readerDone = true;
    });

    while (readerId == 0)
        std::this_thread::yield();

    // A worker's lookup waits for the lock instead.
    EXPECT_TRUE (lumora::test::waitUntilThreadBlocks (readerId, [&] { return readerDone.load(); }));
    // Releasing the lock lets the reader finish. Joining it before this flag is set would wait
    // forever.
    release = true;
    reader.join();
    holder.join();

    // The worker waited and got its node, and with the lock free again the message thread finds it
    // too.
    EXPECT_NE (fromWorker, nullptr);
    EXPECT_NE (graph->getNode (gain), nullptr);
    EXPECT_NE (graph->tryGetNode (gain), nullptr);
}

TEST_F (LumoraNodeGraphTest, SmallServicesAnswerFromTheirState)
{
    auto graph = makeDefaultGraph();
    graph->setNodeFactory (annotations);
    const auto note = graph->addNode ("StickyNote", "", {});
    const auto gain = graph->addNode ("Gain", "", {});
    // Two cables run from the Input to the same gain. The source must still appear once in the id
    // lists checked below.
    ASSERT_TRUE (graph->connectNodes (1, 0, gain, 0, -1));
    ASSERT_TRUE (graph->connectNodes (1, 1, gain, 1, -1));

    EXPECT_EQ (graph->getLatencySamplesForNode (note), 0);
    EXPECT_EQ (graph->getLatencySamplesForNode (4242), 0);
    EXPECT_EQ (graph->getInputNodeIds (gain), juce::Array<NodeID> { 1u });
    EXPECT_EQ (graph->getLatencyInputNodes (gain), juce::Array<NodeID> { 1u });

    // Only growth is checked, not a particular number, so further steps of the version within one
    // edit are allowed.
    const auto before = graph->getLatencyTopologyVersion();
    ASSERT_TRUE (graph->connectNodes (gain, 0, 2, 0, -1));
    EXPECT_GT (graph->getLatencyTopologyVersion(), before);
    EXPECT_TRUE (graph->isTopologyDirty());

    EXPECT_FALSE (graph->isOfflineRenderingMode());
    FakeAudioSession session;
    session.offline = true;
    graph->connectToAudioSession (&session);
    EXPECT_TRUE (graph->isOfflineRenderingMode());
    // The session was declared after the graph and is destroyed first, so the graph is
    // disconnected from it here.
    graph->connectToAudioSession (nullptr);

    EXPECT_FALSE (graph->isActivelyProcessingForPlayerShutdown());
    graph->disableProcessingForPlayerShutdown();

    // Without the audio side a rebuild cannot run: it stays owed and reports false.
    int completions = 0;
    // Starts as true, so that false below has to come from the completion call.
    bool built = true;
    // The completion has been called by the time the request returns, as the count of 1 shows. It
    // must be called on failure as well, or a caller waiting for it would never hear back.
    graph->requestGraphTopologyRebuild ([&] (bool ok) { ++completions; built = ok; });
    EXPECT_EQ (completions, 1);
    EXPECT_FALSE (built);
    EXPECT_TRUE (graph->isTopologyRebuildPending());
    EXPECT_TRUE (graph->getGraphRebuildCoordinator()->deferredRebuild.isPending());

    EXPECT_FALSE (graph->isInTransportDebounce());
    // The counter is widened to 64 bits before the addition, so the sum cannot wrap at 32 bits. A
    // minute ahead leaves enough room for a slow run.
    graph->setTransportDebounceDeadlineMs (static_cast<std::int64_t> (juce::Time::getMillisecondCounter()) + 60000);
    EXPECT_TRUE (graph->isInTransportDebounce());
}

TEST_F (LumoraNodeGraphTest, InputNodeForwardsSpeedChangesToTheSession)
{
    LumoraNodeGraph graph (lumora::sharedNullUndoHost(), nullptr);
    FakeAudioSession session;
    // The session is connected before the Input is added, so the new node has to be tied to a
    // session the graph already knows.
    graph.connectToAudioSession (&session);

    // A graph that already has its Input is refilled from a fresh one.
    if (graph.getInputNode() != nullptr)
        graph.removeNode (1);

    ASSERT_EQ (graph.addNode ("Input", "", {}), 1u);
    auto* input = graph.getInputNode();
    ASSERT_NE (input, nullptr);

    input->notifyPlaybackSpeedChanged (1.5);
    EXPECT_DOUBLE_EQ (session.lastSpeed, 1.5);

    // After the disconnect the node still accepts the call, but the session must keep the 1.5 it
    // received earlier.
    graph.connectToAudioSession (nullptr);
    input->notifyPlaybackSpeedChanged (0.5);
    EXPECT_DOUBLE_EQ (session.lastSpeed, 1.5);
}

TEST_F (LumoraNodeGraphTest, DetachingInputFeedsClearsEveryInputNodesFeedAndNothingElse)
{
    auto graph = makeDefaultGraph();
    auto* input = graph->getInputNode();
    ASSERT_NE (input, nullptr);

    lumora::test::ConstantNode feed (2, 16, 0.5f);
    // The node is handed the address of a local object that is destroyed before the graph, so the
    // feed has to be detached before the test ends.
    input->setInternalInputNode (&feed);
    ASSERT_EQ (input->getInternalInputNode(), &feed);

    const auto gain = graph->addNode ("Gain", "", {});
    graph->detachInputNodeFeeds();

    EXPECT_EQ (input->getInternalInputNode(), nullptr);
    EXPECT_NE (graph->getNode (gain), nullptr);
    EXPECT_EQ (graph->getInputNode(), input) << "the Input node itself stays";
}

TEST_F (LumoraNodeGraphTest, PreparedGraphPreparesNodesAddedLater)
{
    auto graph = makeDefaultGraph();
    // Prepared before the gain exists. The block size of 256 checked below can then reach the gain
    // only as part of being added to a prepared graph.
    graph->prepareToPlay (48000.0, 256);
    EXPECT_TRUE (graph->isPreparedToPlay());

    const auto gain = graph->addNode ("Gain", "", {});
    auto* audio = dynamic_cast<LumoraNodes::LumoraAudioNode*> (graph->getNode (gain));
    ASSERT_NE (audio, nullptr);
    EXPECT_TRUE (audio->isProcessingPrepared());
    EXPECT_EQ (audio->getPreparedBlockSize(), 256);
}

//==============================================================================
// Change messages and tasks

TEST_F (LumoraNodeGraphTest, ChangeFromWorkerCallsCallbacksThereAndListenersOnTheMessageThread)
{
    if (! windowed())
        GTEST_SKIP() << "needs a display; run under xvfb-run";

    auto graph = makeDefaultGraph();
    CountingListener listener;
    graph->addRenderGraphChangeListener (&listener);

    // A default thread id belongs to no running thread, so it cannot match the worker's by
    // accident.
    std::thread::id callbackThread;
    graph->changeCallbacks.add ([&callbackThread] (ChangeType t)
    {
        if (t == ChangeType::RenderSettings)
            callbackThread = std::this_thread::get_id();
    });

    std::thread::id workerId;
    std::thread worker ([&]
    {
        workerId = std::this_thread::get_id();
        graph->sendChangeMessage (ChangeType::RenderSettings, ChangeOrigin::External);
    });
    worker.join();

    // Change callbacks run inside sendChangeMessage, on whichever thread calls it, so a callback
    // must be written to cope with worker threads.
    EXPECT_EQ (callbackThread, workerId);
    // No messages have been handled since the worker sent its change, so the listener cannot have
    // heard it yet.
    EXPECT_EQ (listener.parameter.load(), 0);
    ASSERT_TRUE (pumpMessagesUntil ([&] { return listener.parameter.load() == 1; }, 2000));
    // Listeners have no separate call for render settings. The change reaches them as a parameter
    // change with this id.
    EXPECT_EQ (listener.lastParameterId, "renderSettings");
    EXPECT_TRUE (listener.onMessageThread.load());

    // On the message thread listeners hear at once; Visual and Metadata reach none.
    graph->sendChangeMessage (ChangeType::Topology, ChangeOrigin::External);
    graph->sendChangeMessage (ChangeType::Visual, ChangeOrigin::External);
    graph->notifyNodeMetadataChanged();
    // Checked without a pump, because delivery on the message thread is immediate. The parameter
    // count is still the 1 from before.
    EXPECT_EQ (listener.topology.load(), 1);
    EXPECT_EQ (listener.parameter.load(), 1);
    graph->removeRenderGraphChangeListener (&listener);
}

TEST_F (LumoraNodeGraphTest, QueuedNotificationFindsNoGraphAfterDestruction)
{
    if (! windowed())
        GTEST_SKIP() << "needs a display; run under xvfb-run";

    // Declared outside the block so that it outlives the graph. A delivery that still came through
    // would then be counted and not touch a dead object.
    CountingListener listener;
    {
        auto graph = makeDefaultGraph();
        graph->addRenderGraphChangeListener (&listener);
        std::thread worker ([&] { graph->sendChangeMessage (ChangeType::Topology, ChangeOrigin::External); });
        // The worker has finished sending before the graph is destroyed, so what remains is the
        // queued notification alone.
        worker.join();
    }

    pumpMessagesFor (50);
    EXPECT_EQ (listener.topology.load(), 0);
}

TEST_F (LumoraNodeGraphTest, PostedTasksRunByTheDispatchRule)
{
    auto graph = makeDefaultGraph();

    bool ranInline = false;
    // Called on the message thread with true as the last argument, the task has run by the time
    // postTask returns.
    graph->postTask (ChangeOrigin::External, [&] { ranInline = true; }, true);
    EXPECT_TRUE (ranInline);

    std::atomic<bool> ranLater { false };
    std::thread::id ranOn;
    // From a worker the task goes to the message thread. It stores the thread id before it sets
    // ranLater, so the id is ready once the loop below sees the flag.
    std::thread worker ([&] { graph->postTask (ChangeOrigin::External, [&] { ranOn = std::this_thread::get_id(); ranLater = true; }, false); });
    worker.join();
    ASSERT_TRUE (pumpMessagesUntil ([&] { return ranLater.load(); }, 2000));
    EXPECT_EQ (ranOn, std::this_thread::get_id());

    std::atomic<bool> ranAfterDestruction { false };
    std::thread late ([&] { graph->postInternalTask ([&] { ranAfterDestruction = true; }); });
    late.join();
    // The task is queued but has not run yet. Destroying the graph first means the pump below must
    // not run it.
    graph.reset();
    pumpMessagesFor (50);
    EXPECT_FALSE (ranAfterDestruction.load());
}

//==============================================================================
// A render thread reads the graph while the message thread edits it.

TEST_F (LumoraNodeGraphTest, ConcurrentReadersDuringEditsForTenSeconds)
{
    auto graph = makeDefaultGraph();
    std::atomic<bool> stop { false };
    std::atomic<long> reads { 0 };

    std::thread reader ([&]
    {
        while (! stop.load (std::memory_order_acquire))
        {
            // A snapshot: nodes in it may be removed before the loop gets to them.
            const auto ids = graph->getAllNodeIds();

            for (auto id : ids)
            {
                // Null is a normal answer for a node removed meanwhile. The pointer is used after
                // the lookup has returned, so a node must not be freed the moment it is removed
                // from the graph.
                if (auto* node = graph->getNode (id))
                {
                    EXPECT_EQ (node->getNodeId(), id);
                }
            }

            const auto connections = graph->getAllConnections();
            for (const auto& c : connections)
                EXPECT_NE (c.sourceNodeId, c.destNodeId);

            reads.fetch_add (1, std::memory_order_relaxed);
        }
    });

    const auto deadline = juce::Time::getMillisecondCounterHiRes() + 10000.0;
    std::vector<NodeID> live;
    // A fixed seed repeats the same sequence of choices, although the interleaving with the reader
    // still differs from run to run.
    juce::Random random (1234);
    int edits = 0;

    while (juce::Time::getMillisecondCounterHiRes() < deadline)
    {
        const auto choice = random.nextInt (3);

        // Keeping at least four nodes before any other edit also means that the random index below
        // is never drawn from an empty list.
        if (choice == 0 || live.size() < 4)
        {
            // Once the graph is at its node limit the id is 0, and it must not enter the list of
            // live nodes.
            if (const auto id = graph->addNode ("Gain", "", {}); id != 0)
                live.push_back (id);
        }
        else if (choice == 1)
        {
            const auto index = (size_t) random.nextInt ((int) live.size());
            EXPECT_TRUE (graph->removeNode (live[index]));
            live.erase (live.begin() + (long) index);
        }
        else
        {
            const auto a = live[(size_t) random.nextInt ((int) live.size())];
            const auto b = live[(size_t) random.nextInt ((int) live.size())];
            // The result is ignored because refusals are expected: a and b can be the same node,
            // or the link can close a loop.
            graph->connectNodes (a, 0, b, random.nextInt (2), -1);
        }

        // Every 64 edits the queued messages get a turn, so deferred work also runs while the
        // reader is active.
        if (++edits % 64 == 0)
            pumpMessagesFor (1);
    }

    // The reader has to be finished before the final checks, and before the graph it uses is
    // destroyed.
    stop = true;
    reader.join();

    // These two checks guard against a run in which one side hardly did anything and the other
    // assertions passed for want of work.
    EXPECT_GT (reads.load(), 0);
    EXPECT_GT (edits, 100);

    // Whatever happened, the graph is still consistent: every connection joins two live nodes.
    for (const auto& c : graph->getAllConnections())
    {
        EXPECT_TRUE (graph->getNodeInfo (c.sourceNodeId).has_value());
        EXPECT_TRUE (graph->getNodeInfo (c.destNodeId).has_value());
    }
}

TEST_F (LumoraNodeGraphTest, UnifiedBuilderIsMadeByTheEngineFactoryAtConstruction)
{
    // Remembers the graph it was made for, so the test can tell that the maker received the very
    // graph under construction.
    struct FakeBuilder final : lumora::IUnifiedGraphBuilder
    {
        explicit FakeBuilder (LumoraNodeGraph& g) : graph (&g) {}
        bool isInsertMode() const override { return false; }
        LumoraNodeGraph* graph;
    };

    auto& bridge = lumora::BridgeNodeFactory::getShared();
    // The factory is shared by the whole process and is consulted while a graph is constructed, so
    // the maker has to be installed before the graph below.
    bridge.setUnifiedGraphBuilderMaker ([] (LumoraNodeGraph& g) { return std::make_unique<FakeBuilder> (g); });

    {
        LumoraNodeGraph graph (lumora::sharedNullUndoHost(), nullptr);
        auto* builder = dynamic_cast<FakeBuilder*> (graph.getUnifiedGraphBuilder());
        ASSERT_NE (builder, nullptr);
        EXPECT_EQ (builder->graph, &graph);
        EXPECT_FALSE (graph.hasPendingUnifiedRebuild());
    }

    // Removes the maker again. Otherwise graphs built later in the same process, including those
    // of other tests, would get the fake builder.
    bridge.setUnifiedGraphBuilderMaker ({});
    LumoraNodeGraph withoutBuilder (lumora::sharedNullUndoHost(), nullptr);
    EXPECT_EQ (withoutBuilder.getUnifiedGraphBuilder(), nullptr);
}

TEST_F (LumoraNodeGraphTest, RemovalsAndConnectionsAreAnnouncedOnceAfterTheCoalescedRebuild)
{
    if (! windowed())
        GTEST_SKIP() << "needs a display; run under xvfb-run";

    auto graph = makeDefaultGraph();
    const auto a = graph->addNode ("Gain", "", {});
    const auto b = graph->addNode ("Gain", "", {});
    // Lets the messages caused by the two additions run out before counting begins.
    pumpMessagesFor (20);

    int topology = 0;
    graph->changeCallbacks.add ([&topology] (ChangeType t) { if (t == ChangeType::Topology) ++topology; });

    ASSERT_TRUE (graph->connectNodes (1, 0, 2, 0, -1));
    ASSERT_TRUE (graph->removeNode (a));
    ASSERT_TRUE (graph->removeNode (b));
    // Unlike an addition, these edits announce nothing at the moment they are made. Each asks for
    // a rebuild that is carried out later.
    EXPECT_EQ (topology, 0);

    pumpMessagesFor (50);
    // One connection and two removals share one rebuild attempt and one message.
    EXPECT_EQ (topology, 1);
    // The message goes out although the rebuild could not be completed without the audio side, so
    // the rebuild is still owed.
    EXPECT_TRUE (graph->isTopologyRebuildPending());
}
