/*
 * Exercises a LumoraNodeGraph through the narrow interfaces that preset code works with:
 * snapshots, loads and saves, lookups, macro safety codes, batch edits, change messages, load
 * notifications and the closing of plug-in editors. A test fills a graph by direct edits or from
 * JSON text turned into a value tree, calls the interface, then compares what the graph's own
 * getters report. Fake nodes enter through factories set on the graph before nodes of their type
 * are added or loaded. Factories, controllers and undo hosts are declared ahead of the graph that
 * uses them, so they outlive it.
 */
#include <gtest/gtest.h>

#include "Support/DisplayConnectionHold.h"
#include "Support/GraphTestFakes.h"
#include "lumora_core/Models/LoadResult.h"
#include "lumora_core/Models/LumoraNodeGraph.h"
#include "lumora_core/Models/NodeFactories.h"
#include "lumora_core/Models/RenderLifecycleController.h"
#include "Support/SerializerTestFakes.h"
#include "Support/LumoraTestSupport.h"
#include "lumora_core/utils/IUndoHost.h"
#include "lumora_core/utils/LumoraEnvironment.h"
#include "lumora_core/utils/ValueTreeJson.h"

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

using lumora::test::EmptyGraph;
using lumora::test::FakeExternalPluginNode;
using lumora::test::parseJson;
using LumoraNodes::MacroBindability;
using LumoraNodes::MacroSafety;
using Intent = RenderLifecycleController::PresetLoadIntent;

namespace
{
/** An audio node whose parameters classify as the macro tests need. */
class MacroScriptNode final : public LumoraNodes::LumoraAudioNode
{
public:
    // The base is given the type name "PitchShift", the same name the macro test passes to
    // addNode.
    explicit MacroScriptNode (unsigned int nodeIdToUse) : LumoraAudioNode (nodeIdToUse, "PitchShift", createLayout(), false) {}

    // Answers by id alone and does not look at the parameter list. That lets it claim ids that
    // createLayout never makes, so the graph has to check for the parameter itself.
    LumoraNodes::MacroParamClass classifyParameter (const juce::String& id) const override
    {
        if (id == "speed")
            return { MacroBindability::Bindable, MacroSafety::RtSafe };
        if (id == "quality")
            return { MacroBindability::Bindable, MacroSafety::RenderOnly };
        if (id == "latch")
            return { MacroBindability::NotBindable, MacroSafety::Blocked };
        // JUCE string comparison is case-sensitive, so "Speed" reaches this line and not the first
        // one. Both ids claim to be bindable; a safety code of 0 for them can only come from the
        // graph finding no such parameter.
        if (id == "ghost" || id == "Speed")
            return { MacroBindability::Bindable, MacroSafety::RtSafe }; // no such parameter
        // Reached by "plain". It is unbindable like "latch" but not Blocked, which is what
        // separates code 0 from code 3 in the macro test.
        return { MacroBindability::NotBindable, MacroSafety::RenderOnly };
    }

private:
    // Static because it runs as an argument of the base constructor, before this object's own part
    // exists.
    static juce::AudioProcessorValueTreeState::ParameterLayout createLayout()
    {
        juce::AudioProcessorValueTreeState::ParameterLayout layout;
        for (auto* id : { "speed", "quality", "latch", "plain" })
            layout.add (LumoraNodes::LumoraParameterAdapter::createFloatParameter (id, id, 0.0f, 1.0f, 0.5f, {}));
        return layout;
    }
};

/** A plug-in node whose editor cannot be closed, and which notes where it was asked. */
class StubbornPluginNode final : public FakeExternalPluginNode
{
public:
    using FakeExternalPluginNode::FakeExternalPluginNode;

    // Counts the request and notes the thread before deciding whether to hide. A stubborn node
    // therefore still shows that it was asked, while editorVisible stays true.
    void hideEditor() override
    {
        ++hideEditorCalls;
        calledOnMessageThread.store (juce::MessageManager::getInstance()->isThisTheMessageThread());
        if (! stubborn)
            editorVisible.store (false);
    }

    bool stubborn = false;
    // Holds the thread of the latest hideEditor call only. It stays false if the editor was never
    // asked to close, so a true value proves both the call and its thread.
    std::atomic<bool> calledOnMessageThread { false };
};

/** Makes the engine-backed nodes of the tests: plug-in nodes from a queue, and
    the macro node for "PitchShift". */
class TestEngineFactory final : public lumora::IEngineNodeFactory
{
public:
    // The identifier and the plug-in list are ignored. Each node starts with its editor marked
    // visible, so there is something to close without opening a window, and it takes over the
    // current value of nextIsStubborn.
    std::shared_ptr<LumoraNodes::LumoraNode> createExternalPluginNode (NodeID id, const lumora::PluginIdentifierDTO&,
                                                                        const lumora::IKnownPluginList*) override
    {
        auto node = std::make_shared<StubbornPluginNode> (id, "Plug " + juce::String (id));
        node->editorVisible.store (true);
        node->stubborn = nextIsStubborn;
        made.push_back (node);
        return node;
    }

    std::shared_ptr<LumoraNodes::LumoraNode> createPitchShiftNode (NodeID id) override
    {
        return std::make_shared<MacroScriptNode> (id);
    }

    // The empty pointer means this factory offers no builder; the tests here need only its nodes.
    std::unique_ptr<lumora::IUnifiedGraphBuilder> createUnifiedGraphBuilder (LumoraNodeGraph&) override { return {}; }

    // Read when a node is made and not reset afterwards. A test that wants a single stubborn node
    // has to set it back to false before adding the next one.
    bool nextIsStubborn = false;
    // Shares ownership with whoever receives the node, in order of creation, so made[0] is the
    // first plug-in added and can be inspected after addNode, which returns only an id.
    std::vector<std::shared_ptr<StubbornPluginNode>> made;
};

/** A graph document of the given node objects and connection objects (JSON text). */
juce::ValueTree makeTree (const juce::String& nodes, const juce::String& connections)
{
    // Both arguments are spliced between the array brackets as they are, so a caller with several
    // objects must join them with commas.
    return LumoraSerialization::ValueTreeJsonConverter::fromJson (
        parseJson (R"({"$$type$$":"graph","nodes":[)" + nodes + R"(],"connections":[)" + connections
                   + R"(],"graphVersion":"2.0"})"));
}

// The type is used as the name too, and no position is written. The text is not escaped, so a type
// containing quotes would break the JSON.
juce::String nodeJson (int id, const juce::String& type)
{
    return R"({"$$type$$":"LumoraNode","id":)" + juce::String (id) + R"(,"type":")" + type + R"(","name":")" + type + R"("})";
}

// Joins channel 0 to channel 0 and does not check that either id exists. The failed-load test
// relies on that to name a node that is not in the document.
juce::String connectionJson (int source, int dest)
{
    return R"({"$$type$$":"connection","sourceNodeId":)" + juce::String (source)
         + R"(,"sourceChannel":0,"destNodeId":)" + juce::String (dest) + R"(,"destChannel":0})";
}

/** Input 1 -> Gain 100 -> Output 2, Output active, the gain at (40, 60). */
void fillSmallGraph (lumora::IPresetGraphStructureEditor& editor)
{
    // Input and Output receive the fixed ids 1 and 2, and the first other node gets 100. A failing
    // ASSERT leaves only this helper, not the test that called it, which then carries on with a
    // partly filled graph.
    ASSERT_EQ (editor.addPresetNode ("Input", "Input", { 0.0, 0.0 }), 1u);
    ASSERT_EQ (editor.addPresetNode ("Output", "Output", { 300.0, 0.0 }), 2u);
    ASSERT_EQ (editor.addPresetNode ("Gain", "Trim", { 40.0, 60.0 }), 100u);
    ASSERT_TRUE (editor.connectPresetNodes (1, 0, 100, 0));
    ASSERT_TRUE (editor.connectPresetNodes (100, 0, 2, 0));
    ASSERT_TRUE (editor.setPresetActiveOutputNode (2));
}

// Flattens nodes, connections and the active output into one string, so two states can be compared
// with a single check and a failure prints both. The link from Input to Gain in the small graph
// reads "1.0>100.0". The order reported by the graph counts as well, while parameter values do not
// appear, so equal text does not prove equal parameters.
juce::String describe (const LumoraNodeGraph& graph)
{
    juce::String text;

    for (const auto& info : graph.getAllNodeInfo())
        text << (int) info.id << ":" << info.type << ":" << info.name << "@" << info.position.toString() << " ";

    for (const auto& c : graph.getAllConnections())
        text << (int) c.sourceNodeId << "." << c.sourceChannel << ">" << (int) c.destNodeId << "." << c.destChannel << " ";

    return text << "active " << (int) graph.getActiveOutputNode();
}
} // namespace

//==============================================================================
// Snapshots and loads

TEST (PresetGraphInterfaceTest, FailedLoadIsUndoneByRollbackToTheSnapshot)
{
    EmptyGraph graph;
    lumora::IPresetUndoableGraph& preset = *graph;
    fillSmallGraph (preset);

    // Both records must be taken before the load, because the failing load changes the graph.
    const auto before = describe (*graph);
    const auto snapshot = preset.createPresetGraphSnapshot();
    ASSERT_TRUE (snapshot.isObject());

    // The connection to node 77 cannot be restored: the load fails part-way.
    lumora::LoadResult result;
    EXPECT_FALSE (preset.loadPresetGraphFromValueTree (makeTree (nodeJson (5, "Gain"), connectionJson (5, 77)), &result));
    // The load does not restore the old content by itself when it fails. A caller that wants the
    // earlier graph back must have taken a snapshot and roll back to it.
    EXPECT_NE (describe (*graph), before);

    EXPECT_TRUE (preset.rollbackToPresetGraphSnapshot (snapshot));
    EXPECT_EQ (describe (*graph), before);

    juce::Point<double> position;
    EXPECT_TRUE (preset.getPresetNodePosition (100, position));
    EXPECT_EQ (position, juce::Point<double> (40.0, 60.0));
}

// Rejection has to come before anything is cleared, or the description would change. The last bad
// value is an object with a nodes array, so checking merely for an object or for that array would
// not be enough.
TEST (PresetGraphInterfaceTest, RollbackToSomethingNotASnapshotKeepsTheGraph)
{
    EmptyGraph graph;
    lumora::IPresetUndoableGraph& preset = *graph;
    fillSmallGraph (preset);
    const auto before = describe (*graph);

    for (const auto& bad : { juce::var(), juce::var ("graph"), parseJson (R"({"nodes":[]})") })
    {
        EXPECT_FALSE (preset.rollbackToPresetGraphSnapshot (bad)) << juce::JSON::toString (bad);
        EXPECT_EQ (describe (*graph), before);
    }
}

TEST (PresetGraphInterfaceTest, ValueTreeLoadsKeepAnnotationNodesAndStateLoadsCheckTheRoot)
{
    // The factory is set before the load so that the StickyNote entry can be turned into a node.
    lumora::test::ScriptedAnnotationFactory annotations;
    EmptyGraph graph;
    graph->setNodeFactory (annotations);
    lumora::IPresetUndoableGraph& preset = *graph;

    lumora::LoadResult result;
    ASSERT_TRUE (preset.loadPresetGraphFromValueTree (
        makeTree (nodeJson (1, "Input") + "," + nodeJson (2, "Output") + "," + nodeJson (10001, "StickyNote"),
                  connectionJson (1, 2)),
        &result));

    // The note keeps the id 10001 from the document and is flagged as a visual node. The single
    // connection is the one between Input and Output.
    const auto note = graph->getNodeInfo (10001);
    ASSERT_TRUE (note.has_value()) << describe (*graph);
    EXPECT_TRUE (note->isVisualNode);
    EXPECT_EQ (graph->getAllConnections().size(), 1);

    // loadPresetGraphState takes the value-tree form and refuses other roots.
    const auto saved = preset.savePresetGraphState (lumora::PresetGraphStateFormat::Xml);
    EmptyGraph other;
    // The refused tree must leave no nodes behind. The same graph then accepts the saved state, so
    // a refusal does not spoil it for a later load. It is given no annotation factory here, yet
    // all three ids must come back.
    EXPECT_FALSE (other->loadPresetGraphState (juce::ValueTree ("preset")));
    EXPECT_TRUE (other->getAllNodeIds().isEmpty());
    EXPECT_TRUE (other->loadPresetGraphState (saved));
    EXPECT_EQ (other->getAllNodeIds().size(), 3);
}

TEST (PresetGraphInterfaceTest, SaveFormatOneIsJsonEverythingElseXml)
{
    lumora::test::ScriptedAnnotationFactory annotations;
    // The Shape node is there to make the two saved forms differ. If they were equivalent, the
    // comparisons below would pass whichever format had been chosen, hence the ASSERT on the
    // difference.
    annotations.arrayStateTypes.insert ("Shape");
    EmptyGraph graph;
    graph->setNodeFactory (annotations);
    ASSERT_NE (graph->addNode ("Shape", "Box", {}), 0u);

    const auto xml = graph->saveGraphState (LumoraNodeGraph::SerializationFormat::XML);
    const auto json = graph->saveGraphState (LumoraNodeGraph::SerializationFormat::JSON);
    ASSERT_FALSE (xml.isEquivalentTo (json)); // the flavours can be told apart

    // Plain integers are cast to the enum so that values beyond the expected ones can be tried
    // too. Only 1 selects JSON; 2 and -1 must fall back to XML and not fail.
    const struct
    {
        int format;
        bool expectJson;
    } cases[] = { { 1, true }, { 0, false }, { 2, false }, { -1, false } };

    for (const auto& c : cases)
    {
        const auto tree = graph->savePresetGraphState (static_cast<lumora::PresetGraphStateFormat> (c.format));
        EXPECT_TRUE (tree.isEquivalentTo (c.expectJson ? json : xml)) << "format " << c.format;
    }
}

//==============================================================================
// Lookups

TEST (PresetGraphInterfaceTest, DisplayNameAndPositionOfKnownAndUnknownIds)
{
    EmptyGraph graph;
    lumora::IPresetUndoableGraph& preset = *graph;
    fillSmallGraph (preset);

    EXPECT_EQ (preset.getPresetNodeDisplayName (100), "Trim");
    EXPECT_EQ (preset.getPresetNodeDisplayName (555), juce::String());

    // Starts with values that no node in the graph has, to show that a failed lookup leaves the
    // caller's point untouched. The return value is therefore the only sign that the position is
    // valid.
    juce::Point<double> position { -7.0, -9.0 };
    EXPECT_FALSE (preset.getPresetNodePosition (555, position));
    EXPECT_EQ (position, juce::Point<double> (-7.0, -9.0));

    EXPECT_TRUE (preset.getPresetNodePosition (2, position));
    EXPECT_EQ (position, juce::Point<double> (300.0, 0.0));
}

// A code of 0 covers an unknown node, a missing parameter and one that cannot be bound, so a
// caller cannot tell these apart. The codes 1, 2 and 3 match the worstSafety values that
// PresetInfo shows as RT, RENDER and BLOCKED.
TEST (PresetGraphInterfaceTest, MacroTargetSafetyCodes)
{
    TestEngineFactory engine;
    lumora::test::ScriptedAnnotationFactory annotations;
    EmptyGraph graph;
    graph->setEngineNodeFactory (engine);
    graph->setNodeFactory (annotations);

    const auto macroNode = graph->addNode ("PitchShift", "Pitch", {});
    const auto gain = graph->addNode ("Gain", "Gain", {});
    const auto note = graph->addNode ("StickyNote", "Note", {});
    // addNode returns 0 when it cannot make a node. Without these checks a failed add would look
    // like the unknown-id case and also yield code 0.
    ASSERT_NE (macroNode, 0u);
    ASSERT_NE (gain, 0u);
    ASSERT_NE (note, 0u);

    const struct
    {
        NodeID id;
        const char* parameter;
        int expected;
    } cases[] = {
        { macroNode, "speed", 1 },   // bindable, real-time safe
        { macroNode, "quality", 2 }, // bindable, render-only
        { macroNode, "latch", 3 },   // blocked, not bindable
        { macroNode, "plain", 0 },   // neither bindable nor blocked
        { macroNode, "ghost", 0 },   // classified, but no such parameter
        { macroNode, "Speed", 0 },   // parameter ids match exactly
        { gain, "gainDb", 1 },       // the gain node's one bindable control
        { gain, "gain", 0 },
        { note, "mix", 0 },          // annotation node
        { 4242, "mix", 0 },          // unknown id
    };

    for (const auto& c : cases)
        EXPECT_EQ (graph->getPresetMacroTargetSafetyCode (c.id, c.parameter), c.expected)
            << (int) c.id << " " << c.parameter;
}

//==============================================================================
// Structure edits

TEST (PresetGraphInterfaceTest, BatchClearAddConnectAndActiveOutputThroughTheInterface)
{
    EmptyGraph graph;
    lumora::IPresetGraphStructureEditor& editor = *graph;
    fillSmallGraph (editor);

    int announcements = 0;
    // Registered after the graph is filled, so the count starts with three nodes present.
    graph->onNodeAboutToBeRemoved.add ([&announcements] (unsigned int) { ++announcements; });

    // Batch mode lasts until the matching end call. It changes how clearPresetGraph behaves, which
    // the two clears in this test compare.
    editor.beginPresetBatchOperation();
    EXPECT_TRUE (graph->isBatchOperationActive());

    editor.clearPresetGraph();
    EXPECT_TRUE (graph->getAllNodeIds().isEmpty());
    EXPECT_TRUE (graph->getAllConnections().isEmpty());
    // Clearing also drops the active output, and 0 stands for none.
    EXPECT_EQ (graph->getActiveOutputNode(), 0u);
    EXPECT_EQ (announcements, 0); // a batch clear does not announce

    // The point is overwritten right after the call. The node must still report (10, 20) later,
    // which shows that the graph keeps its own copy.
    juce::Point<double> where { 10.0, 20.0 };
    const auto input = editor.addPresetNode ("Input", "In", where);
    where = { 999.0, 999.0 };
    const auto output = editor.addPresetNode ("Output", "Out", { 200.0, 20.0 });
    const auto gain = editor.addPresetNode ("Gain", "Level", { 100.0, 20.0 });
    // Input and Output get 1 and 2 again after a clear, but other nodes draw from a counter that
    // is not reset. The exact id of the new gain is therefore left open and only its lower bound
    // is checked.
    EXPECT_EQ (input, 1u);
    EXPECT_EQ (output, 2u);
    EXPECT_GE (gain, 100u); // the counter never goes down
    EXPECT_EQ (editor.addPresetNode ("NoSuchType", "x", {}), 0u);

    EXPECT_TRUE (editor.connectPresetNodes (input, 0, gain, 0));
    EXPECT_TRUE (editor.connectPresetNodes (gain, 0, output, 0));
    // An unknown destination is refused and adds no connection; the count taken after the batch
    // must still be two.
    EXPECT_FALSE (editor.connectPresetNodes (gain, 0, 4242, 0));

    EXPECT_FALSE (editor.setPresetActiveOutputNode (gain)); // not an output node
    EXPECT_TRUE (editor.setPresetActiveOutputNode (output));

    editor.endPresetBatchOperation();
    EXPECT_FALSE (graph->isBatchOperationActive());

    EXPECT_EQ (graph->getNodeInfo (input)->position, juce::Point<double> (10.0, 20.0));
    EXPECT_EQ (graph->getActiveOutputNode(), output);
    const auto connections = graph->getAllConnections();
    ASSERT_EQ (connections.size(), 2);
    // connectPresetNodes takes channels but no pins, and a connection made this way carries -1 as
    // its source pin.
    EXPECT_EQ (connections[0].sourcePin, -1);

    // Outside a batch every node is announced before it goes.
    editor.clearPresetGraph();
    // One announcement each for Input, Output and Gain.
    EXPECT_EQ (announcements, 3);
    EXPECT_TRUE (graph->getAllNodeIds().isEmpty());
}

TEST (PresetGraphInterfaceTest, ProcessedPlaybackModeAsPresetsSeeIt)
{
    EmptyGraph graph;
    lumora::IPresetPlaybackModeTarget& mode = *graph;

    // The mode is off in a new graph, and the getter follows each change at once.
    EXPECT_FALSE (mode.isPresetProcessedPlaybackActive());
    mode.setPresetProcessedPlaybackMode (true);
    EXPECT_TRUE (mode.isPresetProcessedPlaybackActive());
    mode.setPresetProcessedPlaybackMode (false);
    EXPECT_FALSE (mode.isPresetProcessedPlaybackActive());
}

//==============================================================================
// Change notifications

TEST (PresetGraphInterfaceTest, LoadSendsNothingWhileSuppressedAndOneTopologyChangeAfter)
{
    lumora::test::DisplayConnectionHold display;

    // The test is skipped, not failed, where change messages cannot be sent.
    if (lumora::environment::isHeadlessProcess())
        GTEST_SKIP() << "change messages need a display; run under xvfb-run";

    // Built directly and not through EmptyGraph, with the shared null undo host.
    LumoraNodeGraph graph (lumora::sharedNullUndoHost(), nullptr);
    lumora::IPresetUndoableGraph& preset = graph;

    std::vector<ChangeType> messages;
    graph.changeCallbacks.add ([&messages] (ChangeType type) { messages.push_back (type); });

    const auto document = makeTree (nodeJson (1, "Input") + "," + nodeJson (2, "Output") + "," + nodeJson (7, "Gain"),
                                    connectionJson (1, 7) + "," + connectionJson (7, 2));

    // Without suppression the same load is heard.
    ASSERT_TRUE (preset.loadPresetGraphFromValueTree (document, nullptr));
    // Messages caused by the load may arrive later, so the loop is pumped before looking. The list
    // is then cleared to keep them out of the counts that follow.
    lumora::test::pumpMessagesFor (50);
    EXPECT_FALSE (messages.empty());
    messages.clear();

    // Suppression must be on before the load starts. It covers single edits as well: the move and
    // the property change still take effect but are not reported.
    preset.setPresetChangeNotificationsSuppressed (true);
    ASSERT_TRUE (preset.loadPresetGraphFromValueTree (document, nullptr));
    graph.setNodePosition (7, { 5.0, 5.0 });
    EXPECT_TRUE (graph.setNodeProperty (7, "zOrder", 3));
    // front() is not called on an empty list, because gtest evaluates the streamed text only when
    // the check fails.
    EXPECT_TRUE (messages.empty()) << messages.size() << " messages, first " << (int) messages.front();

    // The one announcement after the load goes out even while suppressed.
    preset.sendPresetTopologyChanged();
    // No pumping happens between the call and this check, so listeners must have been called
    // before sendPresetTopologyChanged returned.
    ASSERT_EQ (messages.size(), 1u);
    EXPECT_EQ (messages[0], ChangeType::Topology);
    preset.setPresetChangeNotificationsSuppressed (false);

    // Once lifted, edits are heard again.
    lumora::test::pumpMessagesFor (50);
    // Whatever was still queued from the suppressed phase is pumped out and dropped, so the next
    // count belongs to the one move alone.
    messages.clear();
    graph.setNodePosition (7, { 6.0, 6.0 });
    ASSERT_EQ (messages.size(), 1u);
    // Moving a node is reported as Visual, not as Topology.
    EXPECT_EQ (messages[0], ChangeType::Visual);
}

//==============================================================================
// Lifecycle and undo notifications

TEST (PresetGraphInterfaceTest, WithoutControllerNothingIsSignalled)
{
    // Begin returns false because there is no controller to mark as loading. The other three calls
    // must simply do nothing, so callers need not check for a controller first.
    EmptyGraph graph;
    EXPECT_FALSE (graph->beginPresetLoadLifecycleNotification());
    graph->endPresetLoadLifecycleNotification();
    graph->notifyPresetLoadStartedForUndo();
    graph->notifyPresetLoadCompletedForUndo();
    EXPECT_EQ (graph->getRenderLifecycleController(), nullptr);
}

TEST (PresetGraphInterfaceTest, LifecycleFlagAndIntentsReachTheControllerInOrder)
{
    RenderLifecycleController controller;
    EmptyGraph graph;
    graph->setRenderLifecycleController (&controller);
    lumora::IPresetUndoableGraph& preset = *graph;

    // The steps share one controller and each builds on the state left by the one before, so they
    // cannot be reordered or run singly. The flag is not a nesting count: a second begin returns
    // false, and one end or undo end clears it whoever set it. A refused begin also leaves the
    // intent alone, as "begin during undo load" shows with UndoRedo. End sets the intent back to
    // Load even when the flag is already clear.
    const struct
    {
        const char* step;
        std::function<bool()> action; // the step's result where it has one
        bool expectedResult;
        bool expectedInProgress;
        Intent expectedIntent;
    } steps[] = {
        { "begin", [&] { return preset.beginPresetLoadLifecycleNotification(); }, true, true, Intent::Load },
        { "begin again", [&] { return preset.beginPresetLoadLifecycleNotification(); }, false, true, Intent::Load },
        { "undo start during load", [&] { preset.notifyPresetLoadStartedForUndo(); return true; }, true, true, Intent::UndoRedo },
        { "undo end", [&] { preset.notifyPresetLoadCompletedForUndo(); return true; }, true, false, Intent::UndoRedo },
        { "end", [&] { preset.endPresetLoadLifecycleNotification(); return true; }, true, false, Intent::Load },
        { "begin after end", [&] { return preset.beginPresetLoadLifecycleNotification(); }, true, true, Intent::Load },
        { "end", [&] { preset.endPresetLoadLifecycleNotification(); return true; }, true, false, Intent::Load },
        { "undo start", [&] { preset.notifyPresetLoadStartedForUndo(); return true; }, true, true, Intent::UndoRedo },
        { "begin during undo load", [&] { return preset.beginPresetLoadLifecycleNotification(); }, false, true, Intent::UndoRedo },
        { "end without test", [&] { preset.endPresetLoadLifecycleNotification(); return true; }, true, false, Intent::Load },
    };

    for (const auto& s : steps)
    {
        // The action has to run first, since the two checks after it read the state it leaves in
        // the controller.
        EXPECT_EQ (s.action(), s.expectedResult) << s.step;
        EXPECT_EQ (controller.isPresetLoadInProgress(), s.expectedInProgress) << s.step;
        EXPECT_EQ (controller.getLastPresetLoadIntent(), s.expectedIntent) << s.step;
    }

    // Detaches the controller so that the graph no longer refers to it when both go out of scope.
    graph->setRenderLifecycleController (nullptr);
}

TEST (PresetGraphInterfaceTest, UndoHostIsTheGraphsOwn)
{
    lumora::NullUndoHost ownHost;
    // Declared before the graph, so the variable is set while the graph is built and until it has
    // been destroyed.
    const lumora::test::ScopedEnv headless ("LUMORA_HEADLESS", "1");
    LumoraNodeGraph graph (ownHost, nullptr);

    lumora::IPresetUndoTarget& undo = graph;
    // Addresses are compared, not contents: the graph must hand back the very host it was given.
    // The casts bring both sides to the same base type, so the pointers can be compared.
    EXPECT_EQ (&undo.getPresetUndoHost(), static_cast<lumora::IUndoHost*> (&ownHost));
    EXPECT_NE (&undo.getPresetUndoHost(), static_cast<lumora::IUndoHost*> (&lumora::sharedNullUndoHost()));
}

//==============================================================================
// Plug-in editors

TEST (PresetGraphInterfaceTest, WithoutPluginsEditorClosingSucceedsWithoutTheMessageThread)
{
    EmptyGraph graph;
    ASSERT_NE (graph->addNode ("Gain", "Gain", {}), 0u);

    // The message thread is blocked in join below: a hand-over would time out and fail.
    bool result = false;
    // A plain bool is enough for the result, because join makes the worker's write visible before
    // it is read.
    std::thread worker ([&] { result = graph->closePresetPluginEditorsForGraphReload(); });
    worker.join();
    EXPECT_TRUE (result);
}

TEST (PresetGraphInterfaceTest, EditorsAreClosedAndOneThatStaysOpenFailsTheCall)
{
    TestEngineFactory engine;
    EmptyGraph graph;
    graph->setEngineNodeFactory (engine);

    ASSERT_NE (graph->addNode ("ExternalPlugin", "A", {}), 0u);
    // The flag is switched between the adds because the factory reads it as each node is made.
    // Only B, the middle one, refuses to close.
    engine.nextIsStubborn = true;
    ASSERT_NE (graph->addNode ("ExternalPlugin", "B", {}), 0u);
    engine.nextIsStubborn = false;
    ASSERT_NE (graph->addNode ("ExternalPlugin", "C", {}), 0u);
    ASSERT_EQ (engine.made.size(), 3u);

    // One editor that stays open makes the whole call fail, but it must not stop the loop: C comes
    // after B and is still closed.
    EXPECT_FALSE (graph->closePresetPluginEditorsForGraphReload());
    EXPECT_FALSE (engine.made[0]->isEditorVisible());
    EXPECT_TRUE (engine.made[1]->isEditorVisible());
    EXPECT_FALSE (engine.made[2]->isEditorVisible()); // closed although an earlier one stayed open

    // Once the stubborn editor gives in, every editor is closed; closed ones are not asked again.
    engine.made[1]->stubborn = false;
    EXPECT_TRUE (graph->closePresetPluginEditorsForGraphReload());
    // A was hidden by the first call and is skipped by the second, so its count stays at 1. B was
    // still visible and is asked twice.
    EXPECT_EQ (engine.made[0]->hideEditorCalls.load(), 1);
    EXPECT_EQ (engine.made[1]->hideEditorCalls.load(), 2);
}

TEST (PresetGraphInterfaceTest, EditorsAreClosedOnTheMessageThreadWhenAskedFromAnother)
{
    TestEngineFactory engine;
    EmptyGraph graph;
    graph->setEngineNodeFactory (engine);
    ASSERT_NE (graph->addNode ("ExternalPlugin", "A", {}), 0u);
    ASSERT_EQ (engine.made.size(), 1u);

    std::atomic<bool> done { false };
    std::atomic<bool> result { false };
    // The result is stored before done, so it is ready once the wait below sees done.
    std::thread worker ([&]
    {
        result.store (graph->closePresetPluginEditorsForGraphReload());
        done.store (true);
    });

    // This thread must keep pumping while the worker waits for the editors to be closed here.
    // Joining first would block the message thread and the hand-over could not run.
    EXPECT_TRUE (lumora::test::pumpMessagesUntil ([&] { return done.load(); }, 10000));
    worker.join();

    EXPECT_TRUE (result.load());
    EXPECT_FALSE (engine.made[0]->isEditorVisible());
    EXPECT_TRUE (engine.made[0]->calledOnMessageThread.load());
}
