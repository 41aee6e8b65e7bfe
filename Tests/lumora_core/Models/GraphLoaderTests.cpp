/*
 * Loads graphs from value trees, parsed JSON, snapshots and complete preset states, and checks
 * what the graph holds afterwards. Small helpers build the documents as JSON text, and a graph is
 * turned into text before a load so that a refused one can be shown to have changed nothing. What
 * a load could not make or connect is read from its LoadResult, and the reasons for a refusal from
 * a capturing logger, which has to exist before the load it listens to. Later tests also save a
 * loaded graph, read the saved form back and compare the two.
 */
#include <gtest/gtest.h>

#include "Support/GraphTestFakes.h"
#include "Support/HangWatchdog.h"
#include "lumora_core/Models/GraphSerializer.h"
#include "lumora_core/Models/LoadResult.h"
#include "lumora_core/Models/LumoraNodeGraph.h"
#include "lumora_core/Models/LumoraNodes/LumoraExternalPluginNode.h"
#include "lumora_core/Models/NodeRegistry.h"
#include "Support/SerializerTestFakes.h"
#include "lumora_core/utils/LumoraCoreContext.h"
#include "lumora_core/utils/LumoraJson.h"
#include "lumora_core/utils/ValueTreeJson.h"
#include "lumora_core/utils/ValueTreeXml.h"

#include <functional>
#include <map>
#include <utility>

using lumora::test::EmptyGraph;
using lumora::test::parseJson;
using lumora::test::ScopedCapturingLogger;

namespace
{
// Kept as text so that the tests pass it through the reader of outside text first. It has no node
// 100, so a Gain left over from an earlier graph would be noticed.
const char* const exampleDocument = R"({
  "$$type$$": "graph",
  "nodes": [
    { "$$type$$": "LumoraNode", "id": 1, "type": "Input", "name": "Input",
      "x": 100.0, "y": 200.0, "isVisualNode": false, "zOrder": 100 },
    { "$$type$$": "LumoraNode", "id": 2, "type": "Output", "name": "Output",
      "x": 500.0, "y": 200.0, "isVisualNode": false, "zOrder": 100 }
  ],
  "connections": [
    { "$$type$$": "connection", "sourceNodeId": 1, "sourceChannel": 0,
      "destNodeId": 2, "destChannel": 0 }
  ],
  "activeOutputNode": 2,
  "graphVersion": "2.0"
})";

/** A graph document of the given node objects and connection objects (JSON text). */
juce::var makeDocument (const juce::String& nodes, const juce::String& connections)
{
    // Both arguments go between the brackets as they stand: several entries need their own commas,
    // and an empty string gives an empty array.
    return parseJson (R"({"$$type$$":"graph","nodes":[)" + nodes + R"(],"connections":[)" + connections
                      + R"(],"graphVersion":"2.0"})");
}

// The id is passed as JSON text, not as a number, so that a test can write one that does not fit
// an int, such as 4294967296. An empty text leaves the key out, which is a different case from
// "0". Type and name are not escaped, so they must not contain quotes.
juce::String nodeJson (const juce::String& idText, const juce::String& type, const juce::String& name = "n")
{
    const auto idPart = idText.isEmpty() ? juce::String() : (R"("id":)" + idText + ",");
    return R"({"$$type$$":"LumoraNode",)" + idPart + R"("type":")" + type + R"(","name":")" + name + R"("})";
}

// An empty endpoint leaves its key out of the object. Both channels are 0, so two connections
// between the same nodes would be repeats of each other.
juce::String connectionJson (const juce::String& source, const juce::String& dest)
{
    juce::String text (R"({"$$type$$":"connection")");

    if (source.isNotEmpty())
        text << R"(,"sourceNodeId":)" << source;

    text << R"(,"sourceChannel":0)";

    if (dest.isNotEmpty())
        text << R"(,"destNodeId":)" << dest;

    return text + R"(,"destChannel":0})";
}

/** A graph holding Input 1 -> Gain 100 -> Output 2. */
void fillSmallGraph (LumoraNodeGraph& graph)
{
    // The tests rely on these ids: Input gets 1, Output 2 and the first Gain 100. A failed ASSERT
    // leaves only this helper, not the test that called it.
    ASSERT_EQ (graph.addNode ("Input", "Input", {}), 1u);
    ASSERT_EQ (graph.addNode ("Output", "Output", {}), 2u);
    ASSERT_EQ (graph.addNode ("Gain", "Gain", {}), 100u);
    ASSERT_TRUE (graph.connectNodes (1, 0, 100, 0, -1));
    ASSERT_TRUE (graph.connectNodes (100, 0, 2, 0, -1));
}

// Includes the names, so a node replaced by another of the same id and type still changes the
// text. Channels, positions and other properties are not covered.
juce::String describe (const LumoraNodeGraph& graph)
{
    juce::String text;

    for (const auto& info : graph.getAllNodeInfo())
        text << (int) info.id << ":" << info.type << ":" << info.name << " ";

    for (const auto& c : graph.getAllConnections())
        text << (int) c.sourceNodeId << ">" << (int) c.destNodeId << " ";

    return text;
}

int countNodesOfType (const LumoraNodeGraph& graph, const juce::String& type)
{
    int count = 0;

    for (const auto& info : graph.getAllNodeInfo())
        count += info.type == type ? 1 : 0;

    return count;
}
} // namespace

//==============================================================================
// Reading entries

TEST (GraphLoaderTest, ValueTreeEntryAcceptsOnlyGraphRoots)
{
    // Root names are matched by exact case: "graph" loads, while "Graph" and "lumoranodegraph" are
    // refused.
    const struct { const char* root; bool loads; } cases[] = {
        { "LumoraNodeGraph", true }, { "graph", true }, { "Graph", false }, { "preset", false }, { "lumoranodegraph", false },
    };

    for (const auto& c : cases)
    {
        EmptyGraph graph;
        fillSmallGraph (*graph);
        const auto before = describe (*graph);

        juce::ValueTree tree (c.root);
        juce::ValueTree nodes ("nodes");
        juce::ValueTree node ("node");
        node.setProperty ("id", 5, nullptr).setProperty ("type", "Gain", nullptr).setProperty ("name", "Loaded", nullptr);
        nodes.appendChild (node, nullptr);
        tree.appendChild (nodes, nullptr);

        // Id 5 is not used in the small graph, so the outcome is clear: a load that succeeds
        // leaves node 5 alone, and a refused one leaves nodes 1, 2 and 100 with their connections.
        EXPECT_EQ (graph->loadGraphState (tree), c.loads) << c.root;

        if (c.loads)
            EXPECT_EQ (graph->getAllNodeIds(), (juce::Array<NodeID> { 5 })) << c.root;
        else
            EXPECT_EQ (describe (*graph), before) << c.root;
    }

    EmptyGraph graph;
    // A default-constructed ValueTree is invalid. It is refused, not taken for an empty graph.
    EXPECT_FALSE (graph->loadGraphState (juce::ValueTree()));
}

TEST (GraphLoaderTest, JsonEntryRefusesValuesWithoutTypeMarkerAndSaysWhy)
{
    // A text, an array, an object without the marker and a void value: all four end in the same
    // message, because the conversion to a tree fails before anything looks at the nodes.
    const juce::var cases[] = { juce::var ("x"), parseJson ("[1, 2]"), parseJson (R"({"nodes":[]})"), juce::var() };

    for (const auto& document : cases)
    {
        EmptyGraph graph;
        fillSmallGraph (*graph);
        const auto before = describe (*graph);

        ScopedCapturingLogger logger;
        EXPECT_FALSE (graph->loadGraphFromVar (document)) << juce::JSON::toString (document);
        EXPECT_TRUE (logger.getLines().contains (
            "GraphSerializer::loadGraphFromVar - fromJson() returned invalid ValueTree (missing $$type$$ markers?)"));
        EXPECT_EQ (describe (*graph), before);
    }
}

TEST (GraphLoaderTest, ExampleDocumentLoadsTwoNodesAndOneConnection)
{
    EmptyGraph graph;
    // The old node has id 100, which the example document does not use, so its removal can be told
    // apart from the nodes being loaded.
    ASSERT_EQ (graph->addNode ("Gain", "Old", {}), 100u);

    int announced = 0;
    // Counts node 100 only; the expected 1 means that the load announced the old node exactly once
    // before replacing it.
    graph->onNodeAboutToBeRemoved.add ([&] (unsigned int id) { announced += id == 100 ? 1 : 0; });

    lumora::LoadResult result;
    ASSERT_TRUE (graph->loadGraphFromVar (lumora::json::parseUntrusted (exampleDocument), false, &result));

    EXPECT_EQ (announced, 1);
    EXPECT_EQ (graph->getAllNodeIds(), (juce::Array<NodeID> { 1, 2 }));
    ASSERT_EQ (graph->getAllConnections().size(), 1);
    EXPECT_EQ (graph->getAllConnections()[0], (ConnectionManager::NodeConnection { 1, 0, 2, 0, -1 }));
    EXPECT_EQ (graph->getActiveOutputNode(), 2u);
    EXPECT_EQ (graph->getNodeInfo (2)->position, juce::Point<double> (500.0, 200.0));
    EXPECT_TRUE (result.unavailable.empty());
    EXPECT_TRUE (result.failedNodes.empty());
}

// Covers the flat layout, without "nodes" and "connections" containers. The elements are also
// spelled "Node" and "Connection" here, where other trees in these tests use lower case.
TEST (GraphLoaderTest, NodesAndConnectionsDirectlyUnderTheRootLoadAsInContainers)
{
    juce::ValueTree root ("LumoraNodeGraph");

    for (int id : { 1, 2 })
    {
        juce::ValueTree node ("Node");
        node.setProperty ("id", id, nullptr).setProperty ("type", id == 1 ? "Input" : "Output", nullptr);
        root.appendChild (node, nullptr);
    }

    juce::ValueTree connection ("Connection");
    // No channels are given, and the connection still loads.
    connection.setProperty ("sourceNodeId", 1, nullptr).setProperty ("destNodeId", 2, nullptr);
    root.appendChild (connection, nullptr);

    EmptyGraph graph;
    ASSERT_TRUE (graph->loadGraphState (root));
    EXPECT_EQ (graph->getAllNodeIds(), (juce::Array<NodeID> { 1, 2 }));
    EXPECT_EQ (graph->getAllConnections().size(), 1);
    EXPECT_EQ (graph->getActiveOutputNode(), 2u); // found, as none was saved
}

//==============================================================================
// Rollback

TEST (GraphLoaderTest, RollbackWithoutTypeMarkerLeavesTheGraphUnchanged)
{
    EmptyGraph graph;
    fillSmallGraph (*graph);
    const auto before = describe (*graph);

    int announcements = 0;
    // Nothing is removed in this test, yet the listener is called: it hears about nodes 1, 2 and
    // 100 on each of three refused rollbacks, 3 * 3 = 9. A listener must therefore cope with being
    // told about a node that stays.
    graph->onNodeAboutToBeRemoved.add ([&] (unsigned int) { ++announcements; });

    for (const auto& snapshot : { parseJson (R"({"nodes":[],"connections":[]})"), juce::var ("graph"), juce::var() })
    {
        EXPECT_FALSE (graph->rollbackToSnapshot (snapshot));
        EXPECT_EQ (describe (*graph), before);
    }

    EXPECT_EQ (announcements, 9); // the rollback announces before it looks at the snapshot
}

TEST (GraphLoaderTest, RollbackPutsTheSnapshotBackAndAnnouncesOnce)
{
    EmptyGraph graph;
    fillSmallGraph (*graph);
    const auto before = describe (*graph);
    // Has to be taken before the load below, which replaces all three nodes.
    const auto snapshot = graph->createGraphStateSnapshot();
    ASSERT_TRUE (snapshot.isObject());

    ASSERT_TRUE (graph->loadGraphFromVar (lumora::json::parseUntrusted (exampleDocument)));
    // Makes sure that the load really changed the graph; otherwise the comparison after the
    // rollback would prove nothing.
    ASSERT_NE (describe (*graph), before);

    int announcements = 0;
    // Added after the load, so that the removals the load itself announced are not counted.
    graph->onNodeAboutToBeRemoved.add ([&] (unsigned int) { ++announcements; });

    EXPECT_TRUE (graph->rollbackToSnapshot (snapshot));
    EXPECT_EQ (describe (*graph), before);
    EXPECT_EQ (announcements, 2); // the two nodes of the failed load, once each
}

//==============================================================================
// Hostile documents

TEST (GraphLoaderTest, DeeplyNestedDocumentsAreRefusedWithoutCrashing)
{
    juce::String nested;

    // The opening and closing brackets match, so the text is well-formed JSON and only its depth
    // gives a reason to refuse it.
    for (int i = 0; i < 200; ++i)
        nested << "[";

    for (int i = 0; i < 200; ++i)
        nested << "]";

    EmptyGraph graph;
    fillSmallGraph (*graph);
    const auto before = describe (*graph);

    // As text: refused before any parsing.
    const auto text = R"({"$$type$$":"graph","nodes":[{"$$type$$":"LumoraNode","id":5,"type":"Gain","deep":)" + nested
                    + R"(}],"connections":[]})";
    juce::var parsed;
    EXPECT_FALSE (lumora::json::parseUntrusted (text, parsed));
    // Whatever a refused parse leaves in the variable must not load as a graph either.
    EXPECT_FALSE (graph->loadGraphFromVar (parsed));

    // As an already-built value: the converter's depth check refuses it.
    juce::var deep = juce::Array<juce::var>();

    // One empty array wrapped 199 times gives 200 levels, the same depth as the text above.
    for (int i = 0; i < 199; ++i)
        deep = juce::Array<juce::var> { deep };

    auto document = makeDocument (nodeJson ("5", "Gain"), "");
    // A var holds its object by reference, so setting the property on the element read here
    // changes the document itself.
    document.getProperty ("nodes", {})[0].getDynamicObject()->setProperty ("deep", deep);

    EXPECT_FALSE (graph->loadGraphFromVar (document));
    EXPECT_FALSE (graph->rollbackToSnapshot (document));
    EXPECT_EQ (describe (*graph), before);

    // The same graph inside a preset, to show that the depth check also holds on the preset path.
    auto preset = parseJson (R"({"$$type$$":"preset"})");
    preset.getDynamicObject()->setProperty ("graph", document);
    EXPECT_FALSE (graph->loadCompletePresetState (preset, true));
    EXPECT_EQ (describe (*graph), before);
}

TEST (GraphLoaderTest, NodeCountIsCappedOnEveryLoadPath)
{
    // Builds the document from values, not from text. The nodes have distinct ids from 100 up and
    // no connections, so the number of nodes is the only thing that can be refused.
    const auto makeMany = [] (int count)
    {
        juce::Array<juce::var> nodes;

        for (int i = 0; i < count; ++i)
        {
            auto* node = new juce::DynamicObject();
            node->setProperty ("$$type$$", "LumoraNode");
            node->setProperty ("id", 100 + i);
            node->setProperty ("type", "Gain");
            // The var takes a reference to the new object and frees it with the last one, so there
            // is no delete for the raw pointer.
            nodes.add (juce::var (node));
        }

        auto document = parseJson (R"({"$$type$$":"graph","connections":[],"graphVersion":"2.0"})");
        document.getDynamicObject()->setProperty ("nodes", nodes);
        return document;
    };

    EmptyGraph graph;
    fillSmallGraph (*graph);
    const auto before = describe (*graph);

    ScopedCapturingLogger logger;
    const auto tooMany = makeMany (LumoraNodeGraph::maxNodes + 1);
    // The three refused calls are the three ways in: a document, the tree made from it, and a
    // rollback. They share one graph, so a single comparison afterwards covers them all.
    EXPECT_FALSE (graph->loadGraphFromVar (tooMany));
    EXPECT_FALSE (graph->loadGraphState (LumoraSerialization::ValueTreeJsonConverter::fromJson (tooMany)));
    EXPECT_FALSE (graph->rollbackToSnapshot (tooMany));
    EXPECT_TRUE (logger.contains ("10001 node elements, more than a graph holds (10000)"));
    EXPECT_EQ (describe (*graph), before);

    // Exactly the cap loads.
    ASSERT_TRUE (graph->loadGraphFromVar (makeMany (LumoraNodeGraph::maxNodes)));
    // Equal to the cap, not three more: the nodes of the small graph were replaced and do not
    // count towards it.
    EXPECT_EQ (graph->getAllNodeIds().size(), LumoraNodeGraph::maxNodes);
}

TEST (GraphLoaderTest, IdsOutsideTheAcceptedRangeAreRenumbered)
{
    // Saved ids -1, 4294967296 and 2147483648 get fresh ids; 2147483647 is kept; a
    // node without a usable id (0) gets a fresh id but is never a connection endpoint.
    const auto document = makeDocument (nodeJson ("-1", "Gain", "minus") + "," + nodeJson ("4294967296", "Gain", "wide") + ","
                                            + nodeJson ("2147483648", "Gain", "past") + "," + nodeJson ("0", "Gain", "zero")
                                            + "," + nodeJson ("2147483647", "Gain", "max"),
                                        connectionJson ("-1", "4294967296") + "," + connectionJson ("4294967296", "2147483648")
                                            + "," + connectionJson ("2147483648", "2147483647"));

    EmptyGraph graph;
    ASSERT_TRUE (graph->loadGraphFromVar (document));

    // Four of the five nodes get ids that the document does not tell, so the names are used to
    // find them again.
    std::map<juce::String, NodeID> idsByName;

    for (const auto& info : graph->getAllNodeInfo())
    {
        EXPECT_TRUE (NodeRegistry::isAssignableNodeId (info.id)) << (int) info.id;
        idsByName[info.name] = info.id;
    }

    ASSERT_EQ (idsByName.size(), 5u) << describe (*graph);
    // 0x7fffffff is 2147483647, the largest id that is kept; the saved id one above it,
    // 2147483648, is already renumbered.
    EXPECT_EQ (idsByName["max"], 0x7fffffffu);

    const auto connections = graph->getAllConnections();
    ASSERT_EQ (connections.size(), 3);
    // Connections name the saved ids and have to follow the nodes to their new ones: -1 ->
    // 4294967296 becomes "minus" -> "wide". The saved ids must be compared in full width, as
    // 4294967296 cut to 32 bits would be 0 and match the node named "zero".
    EXPECT_EQ (connections[0].sourceNodeId, idsByName["minus"]);
    EXPECT_EQ (connections[0].destNodeId, idsByName["wide"]);
    EXPECT_EQ (connections[1].destNodeId, idsByName["past"]);
    EXPECT_EQ (connections[2].destNodeId, idsByName["max"]);
}

TEST (GraphLoaderTest, ConnectionWithEndpointZeroOrMissingIsRefused)
{
    // Two nodes have no usable saved id. If 0 were looked up like any other id, the connection
    // from "0" would find one of them.
    const juce::String nodes = nodeJson ("", "Gain", "no id") + "," + nodeJson ("0", "Gain", "zero") + "," + nodeJson ("5", "Gain");

    for (const auto& connection : { connectionJson ("", "5"), connectionJson ("5", ""), connectionJson ("0", "5"), connectionJson ("5", "77") })
    {
        EmptyGraph graph;
        ScopedCapturingLogger logger;
        lumora::LoadResult result;

        // A bad endpoint fails the whole load; the connection is not just dropped. That differs
        // from an endpoint whose node is in the document but could not be made, which the next
        // test covers.
        EXPECT_FALSE (graph->loadGraphFromVar (makeDocument (nodes, connection), false, &result)) << connection;
        EXPECT_TRUE (logger.contains ("ERROR: Missing connection endpoint")) << connection;
        EXPECT_TRUE (logger.contains ("NOT FOUND")) << connection;
        EXPECT_TRUE (graph->getAllConnections().isEmpty());
        EXPECT_TRUE (result.skippedConnections.empty()); // a failed load reports nothing
    }
}

//==============================================================================
// Nodes that cannot be made

TEST (GraphLoaderTest, ConnectionsOfNodesThatWereNotCreatedAreSkippedAndReported)
{
    // A second Input node is refused: one Input per graph, on every path.
    const auto document = makeDocument (nodeJson ("1", "Input") + "," + nodeJson ("5", "Input", "second") + ","
                                            + nodeJson ("", "Input", "third") + "," + nodeJson ("2", "Output"),
                                        connectionJson ("1", "2") + "," + connectionJson ("5", "2"));

    EmptyGraph graph;
    ScopedCapturingLogger logger;
    lumora::LoadResult result;
    // The load succeeds although two nodes are refused: a node that cannot be made is reported,
    // and the rest of the document still loads.
    ASSERT_TRUE (graph->loadGraphFromVar (document, false, &result));

    EXPECT_EQ (countNodesOfType (*graph, "Input"), 1);
    // The first Input element wins. "n" is the default name of the helper, so this is not the
    // refused node named "second".
    EXPECT_EQ (graph->getNodeInfo (1)->name, "n");
    EXPECT_EQ (graph->getAllConnections().size(), 1);

    ASSERT_EQ (result.failedNodes.size(), 2u);
    EXPECT_EQ (result.failedNodes[0].savedId, 5);
    EXPECT_EQ (result.failedNodes[0].name, "second");
    // The node named "third" has no id in the document, which is reported as 0.
    EXPECT_EQ (result.failedNodes[1].savedId, 0);
    // Only 5 -> 2 is skipped, as its source was never created; 1 -> 2 is not affected.
    ASSERT_EQ (result.skippedConnections.size(), 1u);
    EXPECT_EQ (result.skippedConnections[0].sourceNodeId, 5);
    EXPECT_EQ (result.skippedConnections[0].destNodeId, 2);
    EXPECT_TRUE (logger.contains ("Failed to create node id=5 type='Input' name='second'. Connections referencing this node will be skipped."));
}

// Unlike an id outside the accepted range, a repeated one is not renumbered: the later node takes
// the place of the earlier one under the same id. The connection 1 -> 7 names only the id and so
// ends at the node named "second".
TEST (GraphLoaderTest, LaterElementWithTheSameSavedIdReplacesTheEarlierNode)
{
    const auto document = makeDocument (nodeJson ("1", "Input") + "," + nodeJson ("7", "Gain", "first") + ","
                                            + nodeJson ("7", "Gain", "second"),
                                        connectionJson ("1", "7"));

    EmptyGraph graph;
    ASSERT_TRUE (graph->loadGraphFromVar (document));
    EXPECT_EQ (graph->getAllNodeIds(), (juce::Array<NodeID> { 1, 7 }));
    EXPECT_EQ (graph->getNode (7)->getDisplayName(), "second");
    EXPECT_EQ (graph->getAllConnections().size(), 1);
}

// An unknown type does not count as a failed node. Its placeholder keeps the saved id 9, which is
// what lets the connection 1 -> 9 load, and the type is reported as written, space included.
TEST (GraphLoaderTest, UnknownTypesBecomePlaceholdersReportedVerbatim)
{
    const auto document = makeDocument (nodeJson ("1", "Input") + "," + nodeJson ("9", "Quantum Flux"), connectionJson ("1", "9"));

    EmptyGraph graph;
    lumora::LoadResult result;
    // Put in before the load to show that a successful load adds to the result without clearing
    // notes the caller already had.
    result.notes.add ("kept");
    ASSERT_TRUE (graph->loadGraphFromVar (document, false, &result));

    ASSERT_EQ (result.unavailable.size(), 1u);
    EXPECT_EQ (result.unavailable[0].nodeId, 9u);
    EXPECT_EQ (result.unavailable[0].originalType, "Quantum Flux");
    EXPECT_EQ (result.unavailable[0].reason, lumora::UnavailableNode::Reason::UnknownType);
    EXPECT_EQ (result.notes, juce::StringArray ("kept"));
    EXPECT_EQ (graph->getAllConnections().size(), 1); // a placeholder keeps its connections
}

// A preset may name a plug-in but not decide which file is loaded. The description in the document
// has to match an entry of the known list, and a node is made only then; otherwise the node is
// reported as a missing plug-in and the load still succeeds.
TEST (GraphLoaderTest, PluginNodesAreMadeOnlyForKnownPluginsFromTheListsOwnDescription)
{
    const auto known = lumora::test::makeFakePluginDescription ("Squasher", "/opt/plugins/Squasher.vst3", 4242);
    auto spoofed = known;
    // Only the path differs from the known description, so a match by name alone would let this
    // one through.
    spoofed.fileOrIdentifier = "/tmp/elsewhere/Squasher.vst3";

    lumora::test::FakeKnownPluginList list;
    list.descriptions.push_back (known);
    lumora::LumoraCoreContext context;
    // The context holds just the address, so the list is declared first and outlives both the
    // context and the graphs made with it.
    context.knownPluginList = &list;

    const auto pluginNode = [] (int id, const juce::PluginDescription& description)
    {
        auto* node = new juce::DynamicObject();
        node->setProperty ("$$type$$", "LumoraNode");
        node->setProperty ("id", id);
        // A plug-in node carries its whole description inside the type: the prefix "Plugin:"
        // followed by the XML on a single line.
        node->setProperty ("type", "Plugin:" + description.createXml()->toString (juce::XmlElement::TextFormat().singleLine()));
        node->setProperty ("name", description.name);
        return juce::var (node);
    };

    const auto makePluginDocument = [&]
    {
        auto document = makeDocument ("", "");
        document.getDynamicObject()->setProperty ("nodes", juce::Array<juce::var> { pluginNode (100, known), pluginNode (101, spoofed) });
        return document;
    };

    {
        EmptyGraph graph (&context);
        lumora::LoadResult result;
        ASSERT_TRUE (graph->loadGraphFromVar (makePluginDocument(), false, &result));

        // The node has to be a real plug-in node; a placeholder would fail the cast.
        auto* made = dynamic_cast<LumoraNodes::LumoraExternalPluginNode*> (graph->getNode (100));
        ASSERT_NE (made, nullptr);
        EXPECT_EQ (made->getPluginDescription().fileOrIdentifier, "/opt/plugins/Squasher.vst3");

        EXPECT_EQ (graph->getNode (101), nullptr); // another path is another plug-in
        ASSERT_EQ (result.unavailable.size(), 1u);
        EXPECT_EQ (result.unavailable[0].nodeId, 101u);
        EXPECT_EQ (result.unavailable[0].reason, lumora::UnavailableNode::Reason::MissingPlugin);
        // The plug-in's name is reported here, not the long type text with the XML in it.
        EXPECT_EQ (result.unavailable[0].originalType, "Squasher");
    }

    // No known-plug-in list, with no context or with one built with its defaults:
    // nothing is loaded from a preset's path.
    lumora::LumoraCoreContext defaults;

    // The cast gives both entries of the list the same pointer type, without which the loop would
    // not compile.
    for (auto* noList : { static_cast<lumora::LumoraCoreContext*> (nullptr), &defaults })
    {
        EmptyGraph graph (noList);
        lumora::LoadResult result;
        ASSERT_TRUE (graph->loadGraphFromVar (makePluginDocument(), false, &result));
        // Even the plug-in whose description was accepted above is not made now, as there is no
        // list to find it in.
        EXPECT_EQ (graph->getNode (100), nullptr);
        EXPECT_EQ (graph->getNode (101), nullptr);
        EXPECT_EQ (result.unavailable.size(), 2u);
    }
}

TEST (GraphLoaderTest, VisualNodesCanBeLeftOut)
{
    const auto document = makeDocument (nodeJson ("1", "Input") + ","
                                            + R"({"$$type$$":"LumoraNode","id":10000,"type":"StickyNote","isVisualNode":true})",
                                        "");

    EmptyGraph graph;
    // The second argument decides whether annotations are left out. The same document is loaded
    // twice into one graph, and the second load replaces the first, so no old state hides a
    // difference.
    ASSERT_TRUE (graph->loadGraphFromVar (document, true, nullptr));
    EXPECT_EQ (graph->getAllNodeIds(), (juce::Array<NodeID> { 1 }));

    ASSERT_TRUE (graph->loadGraphFromVar (document, false, nullptr));
    EXPECT_EQ (graph->getAllNodeIds(), (juce::Array<NodeID> { 1, 10000 }));
}

// The flag and size of an annotation that cannot be made have to survive a full round trip, since
// the type name alone does not tell that it was an annotation. Each way of saving is followed by a
// load into a second graph, and the same expectations are applied to both graphs.
TEST (GraphLoaderTest, UnavailableAnnotationKeepsItsFlagAndSizeThroughLoadAndSave)
{
    // "HoloNote" is an annotation type this build does not make; "Frobnicator" an
    // unknown audio type, whose record stays an audio record.
    const auto document = makeDocument (
        nodeJson ("1", "Input") + ","
            + R"({"$$type$$":"LumoraNode","id":7,"type":"Frobnicator","name":"Box","isVisualNode":false})" + ","
            + R"({"$$type$$":"LumoraNode","id":10000,"type":"HoloNote","name":"Note","isVisualNode":true,"sizeX":320.0,"sizeY":140.0})",
        connectionJson ("1", "7"));

    using Road = std::function<juce::var (LumoraNodeGraph&)>;
    // The two ways give different kinds of value: the JSON form an object, the XML form a text.
    // The reload below tells them apart by that and picks the matching entry.
    const std::pair<const char*, Road> saves[] = {
        { "JSON form", [] (LumoraNodeGraph& g) { return g.saveGraphToJSON(); } },
        { "value tree as XML text", [] (LumoraNodeGraph& g)
          {
              // Handed back through the value-tree entry below.
              return juce::var (g.saveGraphState (LumoraNodeGraph::SerializationFormat::XML).toXmlString());
          } },
    };

    for (const auto& [road, save] : saves)
    {
        SCOPED_TRACE (road);
        EmptyGraph graph;
        ASSERT_TRUE (graph->loadGraphFromVar (document));

        // Used before saving and after reloading. A failed ASSERT ends only this lambda, so the
        // checks that follow it still run.
        const auto expectRecords = [] (const LumoraNodeGraph& g)
        {
            const auto note = g.getNodeInfo (10000);
            ASSERT_TRUE (note.has_value());
            EXPECT_TRUE (note->isUnavailable);
            EXPECT_TRUE (note->isVisualNode);
            EXPECT_EQ (note->size, juce::Point<double> (320.0, 140.0));

            const auto box = g.getNodeInfo (7);
            ASSERT_TRUE (box.has_value());
            EXPECT_TRUE (box->isUnavailable);
            EXPECT_FALSE (box->isVisualNode);
        };

        expectRecords (*graph);

        const auto saved = save (*graph);
        EmptyGraph reloaded;

        if (saved.isString())
        {
            const auto tree = juce::ValueTree::fromXml (saved.toString());
            ASSERT_TRUE (reloaded->loadGraphState (tree));

            const auto nodes = tree.getChildWithName ("nodes");
            const auto element = nodes.getChildWithProperty ("id", 10000);
            // Values read from XML are text, so they are converted before being compared.
            EXPECT_TRUE (static_cast<bool> (element.getProperty ("isVisualNode")));
            EXPECT_DOUBLE_EQ (static_cast<double> (element.getProperty ("sizeX")), 320.0);
            // In the tree form an ordinary node has no such key at all, so a reader must take a
            // missing flag to mean false.
            EXPECT_FALSE (nodes.getChildWithProperty ("id", 7).hasProperty ("isVisualNode"));
        }
        else
        {
            ASSERT_TRUE (reloaded->loadGraphFromVar (lumora::json::parseUntrusted (juce::JSON::toString (saved))));

            for (const auto& node : *saved.getProperty ("nodes", {}).getArray())
            {
                // In the JSON form both kinds of node carry the flag. The fallback is the opposite
                // of the expected value, so a missing key fails the check and cannot pass by
                // chance.
                const bool expected = static_cast<int> (node.getProperty ("id", 0)) == 10000;
                EXPECT_EQ (static_cast<bool> (node.getProperty ("isVisualNode", ! expected)), expected);
            }
        }

        expectRecords (*reloaded);
        // The connection 1 -> 7 ends at a placeholder and must still be there after the second
        // load.
        EXPECT_EQ (reloaded->getAllConnections().size(), 1);
    }
}

// The node has no usable type, so its saved flag is all that can mark it as an annotation. If the
// placeholder lost the flag on the way, the clone would keep node 10000.
TEST (GraphLoaderTest, UnavailableAnnotationIsLeftOutWithTheOtherAnnotations)
{
    const auto document = makeDocument (
        nodeJson ("1", "Input") + ","
            + R"({"$$type$$":"LumoraNode","id":10000,"type":"HoloNote","name":"Note","isVisualNode":true})",
        "");

    EmptyGraph source;
    ASSERT_TRUE (source->loadGraphFromVar (document));
    // Shows that the annotation was in the source, so that its absence from the clone means
    // something.
    ASSERT_EQ (source->getAllNodeIds(), (juce::Array<NodeID> { 1, 10000 }));

    // The path render clones take: the complete preset state, annotations left out.
    const auto state = lumora::json::parseUntrusted (juce::JSON::toString (source->saveCompletePresetState()));
    EmptyGraph clone;
    ASSERT_TRUE (clone->loadCompletePresetState (state, true));
    EXPECT_EQ (clone->getAllNodeIds(), (juce::Array<NodeID> { 1 }));
}

//==============================================================================
// Values from outside are checked where they enter the graph.

TEST (GraphLoaderTest, PluginDescriptionsThatAreHostileXmlLeaveAnUnavailableNode)
{
    // Declared first, so that it covers the parsing and loading of every description below.
    lumora::test::HangWatchdog watchdog ("loading graphs with hostile plug-in descriptions");

    lumora::test::FakeKnownPluginList list;
    list.descriptions.push_back (lumora::test::makeFakePluginDescription ("Squasher", "/opt/plugins/Squasher.vst3", 4242));
    lumora::LumoraCoreContext context;
    context.knownPluginList = &list;

    // A processing instruction inside an element, a character reference cut off in the middle, and
    // a reference to 4202396, which lies beyond 1114111 (0x10FFFF), the last Unicode code point.
    for (const auto* description : { "<a><?x?>b</a>", "<a>&#x", "<a>&#4202396;</a>" })
    {
        // As a preset carries it: JSON text read by the reader of outside text.
        auto node = juce::JSON::toString (juce::String ("Plugin:") + description);
        // The type is already a quoted and escaped JSON string at this point, so it is joined in
        // without quotes of its own.
        const auto text = R"({"$$type$$":"graph","nodes":[{"$$type$$":"LumoraNode","id":100,"type":)" + node
                          + R"(,"name":"p"}],"connections":[],"graphVersion":"2.0"})";

        juce::var document;
        juce::String error;
        // The JSON itself is well formed; the bad XML is only the content of a string and first
        // matters when the graph is loaded.
        ASSERT_TRUE (lumora::json::parseUntrusted (text, document, &error)) << error;

        EmptyGraph graph (&context);
        lumora::LoadResult result;
        // A description that cannot be read matches nothing in the list, so it ends like an
        // unknown plug-in: the load succeeds and the node is reported as missing.
        ASSERT_TRUE (graph->loadGraphFromVar (document, false, &result)) << description;
        EXPECT_EQ (graph->getNode (100), nullptr) << description;
        ASSERT_EQ (result.unavailable.size(), 1u) << description;
        EXPECT_EQ (result.unavailable[0].nodeId, 100u) << description;
        EXPECT_EQ (result.unavailable[0].reason, lumora::UnavailableNode::Reason::MissingPlugin) << description;
    }
}

TEST (GraphLoaderTest, LayoutValuesOutsideTheCanvasBoundsGiveTheDefaults)
{
    // One set of layout keys and what has to come of it. The logged flag tells whether the load
    // must mention an unusable value.
    struct Case
    {
        const char* keys;        // extra keys of a Gain node's object
        juce::Point<double> position;
        int zOrder;
        bool logged;
    };

    // Each value is judged on its own: in the third row x and zOrder fall back to 0 and 100 while
    // y keeps its 5. Numbers written as text are accepted if the whole text is a number, so "12.5"
    // gives 12.5 but "12px" gives the default. 3000000000 is an ordinary double but too large for
    // a 32-bit zOrder.
    const Case cases[] = {
        { R"("x": 10.5, "y": -20, "zOrder": -3)", { 10.5, -20.0 }, -3, false },
        { R"("x": "12.5", "y": "7", "zOrder": "9")", { 12.5, 7.0 }, 9, false },
        { R"("x": 1e300, "y": 5, "zOrder": 1e300)", { 0.0, 5.0 }, 100, true },
        { R"("x": "1e5555555555", "y": "-1e5555555555", "zOrder": "1e5555555555")", { 0.0, 0.0 }, 100, true },
        { R"("x": "nan", "y": "inf", "zOrder": 3000000000)", { 0.0, 0.0 }, 100, true },
        { R"("x": "12px", "y": [1], "zOrder": {})", { 0.0, 0.0 }, 100, true },
    };

    for (const auto& c : cases)
    {
        const auto text = R"({"$$type$$":"graph","nodes":[{"$$type$$":"LumoraNode","id":100,"type":"Gain","name":"g",)"
                          + juce::String (c.keys) + R"(}],"connections":[],"graphVersion":"2.0"})";
        juce::var document;
        juce::String error;
        ASSERT_TRUE (lumora::json::parseUntrusted (text, document, &error)) << c.keys << ": " << error;

        // Created after parsing, so that only lines from the load are searched.
        ScopedCapturingLogger log;
        EmptyGraph graph;
        ASSERT_TRUE (graph->loadGraphFromVar (document, false, nullptr)) << c.keys;

        const auto info = graph->getNodeInfo (100);
        ASSERT_TRUE (info.has_value()) << c.keys;
        EXPECT_EQ (info->position, c.position) << c.keys;
        EXPECT_EQ (info->zOrder, c.zOrder) << c.keys;

        ASSERT_NE (graph->getNode (100), nullptr) << c.keys;
        // The value is held in two places, the node's record and the node itself, and the two must
        // agree.
        EXPECT_EQ (graph->getNode (100)->getZOrder(), c.zOrder) << c.keys;
        // Compared in both directions: the first two rows must load without such a message.
        EXPECT_EQ (log.contains ("unusable"), c.logged) << c.keys;
    }

    // Numbers beyond the range of double never reach the graph: the text is refused.
    juce::var document;
    // The fourth row has the same number in quotes, which parses as text and is sorted out by the
    // loader. As a bare number it already fails here.
    EXPECT_FALSE (lumora::json::parseUntrusted (R"({"$$type$$":"graph","nodes":[{"x": 1e5555555555}]})", document));
}

// Saves, reads back and saves again, then compares the two texts. Equal texts mean that order,
// names, positions and zOrder all came through unchanged, including the last digits of the random
// coordinates.
TEST (GraphLoaderTest, LargeGeneratedGraphSurvivesJsonTextAndTheReaderOfOutsideText)
{
    EmptyGraph source;
    // A fixed seed, so that each run builds the same graph and a failure can be repeated.
    juce::Random random (7);
    juce::Array<NodeID> ids;

    for (int i = 0; i < 400; ++i)
    {
        // Quotes, a non-ASCII letter and the characters <&> in the names test the escaping in both
        // directions. The y values run from -100 to just under 2900, so some are negative.
        const auto id = source->addNode ("Gain", "Gain \"" + juce::String (i) + juce::String::fromUTF8 ("\" \xc3\xa4 <&>"),
                                         { random.nextDouble() * 3000.0, random.nextDouble() * 3000.0 - 100.0 });
        ASSERT_NE (id, 0u) << i;
        ids.add (id);
        ASSERT_TRUE (source->setNodeProperty (id, "zOrder", random.nextInt (1000) - 500));
    }

    // The source is picked from the nodes before i, so connections run only from earlier to later
    // nodes and can form no cycle.
    for (int i = 1; i < ids.size(); ++i)
        source->connectNodes (ids[random.nextInt (i)], 0, ids[i], 0, -1);

    const auto first = source->saveGraphToJSON();
    const auto text = juce::JSON::toString (first);

    juce::var document;
    juce::String error;
    ASSERT_TRUE (lumora::json::parseUntrusted (text, document, &error)) << error;

    EmptyGraph loaded;
    ASSERT_TRUE (loaded->loadGraphFromVar (document, false, nullptr));
    EXPECT_EQ (juce::JSON::toString (loaded->saveGraphToJSON()), text);
    // The source graph is the measure here, not a fixed number.
    EXPECT_EQ (loaded->getAllConnections().size(), source->getAllConnections().size());

    // The complete preset state, in its text form, the same way.
    const auto presetText = juce::JSON::toString (source->saveCompletePresetState());
    juce::var preset;
    ASSERT_TRUE (lumora::json::parseUntrusted (presetText, preset, &error)) << error;

    EmptyGraph fromPreset;
    ASSERT_TRUE (fromPreset->loadCompletePresetState (preset, false));
    // The graph out of the preset is saved in the plain form again, so that it can be compared
    // with the same text as before.
    EXPECT_EQ (juce::JSON::toString (fromPreset->saveGraphToJSON()), text);
}

// XML names may contain neither spaces nor dollar signs, so keys such as "my key" and "a$b" cannot
// be written as attributes directly. The test follows them from JSON to tree, XML text, tree and
// JSON again.
TEST (GraphLoaderTest, KeysTheXmlFormCannotHoldStillSaveAndLoadAgain)
{
    // A node of a type this build does not make keeps its whole stored state. (The
    // XML form keeps only text, so the values here are text from the start.)
    const auto document = makeDocument (nodeJson ("1", "Input") + ","
                                            + R"({"$$type$$":"LumoraNode","id":100,"type":"Quantum Flux","name":"q",)"
                                              R"("my key": "1", "a$b": "x", "$$origKeys$$": "mine"})",
                                        "");
    EmptyGraph graph;
    ASSERT_TRUE (graph->loadGraphFromVar (document, false, nullptr));
    const auto before = juce::JSON::toString (graph->saveGraphToJSON());
    // Makes sure that the placeholder kept the odd key in the first place; the final comparison
    // would also hold if both saves had lost it.
    ASSERT_TRUE (before.contains ("my key")) << before;

    const auto tree = graph->saveGraphState (LumoraNodeGraph::SerializationFormat::XML);
    ASSERT_TRUE (tree.isValid());

    const auto text = LumoraSerialization::valueTreeToXml (tree)->toString();
    juce::String error;
    const auto read = LumoraSerialization::valueTreeFromUntrustedXml (text, {}, &error);
    ASSERT_TRUE (read.isValid()) << error;
    // Checks the text step by itself, so that a loss in writing or reading the XML is told apart
    // from one in the load below.
    EXPECT_TRUE (read.isEquivalentTo (tree));

    EmptyGraph again;
    ASSERT_TRUE (again->loadGraphState (read));
    EXPECT_EQ (juce::JSON::toString (again->saveGraphToJSON()), before);
}
