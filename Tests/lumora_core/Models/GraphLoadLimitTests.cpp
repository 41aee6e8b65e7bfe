/*
 * Checks how many connections a graph load accepts, and that a JSON document loads the same as its
 * value-tree form. One helper builds trees with a chosen number of connections, the other turns a
 * graph into text so that a test can compare it before and after a load. The limit tests load one
 * connection too many, then exactly the limit with a repeat in it, then exactly the limit without
 * one. The last test feeds each document to two empty graphs, directly and through the tree
 * converter, and compares return values and contents.
 */
#include <gtest/gtest.h>

#include "lumora_core/Models/ConnectionManager.h"
#include "lumora_core/Models/LumoraNodeGraph.h"
#include "lumora_core/utils/LumoraJson.h"
#include "lumora_core/utils/ValueTreeJson.h"
#include "Support/SerializerTestFakes.h"

using lumora::test::EmptyGraph;
using lumora::test::ScopedCapturingLogger;

namespace
{
/** A graph tree of Input 1, Gain 100 and Output 2 with the given number of
    connections, 1 -> 100 first and then 100 -> 2, every one on its own pair of
    channels. With repeatFirstAtTheEnd the last connection is the first again. */
juce::ValueTree makeGraphTree (int connectionCount, bool repeatFirstAtTheEnd = false)
{
    juce::ValueTree root ("LumoraNodeGraph");
    juce::ValueTree nodes ("nodes");

    for (const auto& [id, type] : { std::pair<int, const char*> { 1, "Input" }, { 100, "Gain" }, { 2, "Output" } })
        nodes.appendChild (juce::ValueTree ("node", { { "id", id }, { "type", juce::String (type) }, { "name", juce::String (type) } }), nullptr);

    juce::ValueTree connections ("connections");

    for (int i = 0; i < connectionCount; ++i)
    {
        // With a repeat asked for, the last index maps back to pair 0 and gives 1:0 -> 100:0
        // again, so the total stays connectionCount but one fewer is distinct.
        const auto pair = (repeatFirstAtTheEnd && i + 1 == connectionCount) ? 0 : i;
        // Two nodes offer 256 * 256 = 65536 channel pairs, so index 65536 moves on to the second
        // pair of nodes as 100:0 -> 2:0. Both pairs together give 131072 distinct connections,
        // enough for the 100001 asked for below; a larger count would start to repeat.
        const bool fromInput = pair < 256 * 256;
        // The source channel runs fastest: index 300 gives source channel 300 % 256 = 44 and
        // destination channel 300 / 256 = 1.
        const auto channels = pair % (256 * 256);

        connections.appendChild (juce::ValueTree ("connection", { { "sourceNodeId", fromInput ? 1 : 100 },
                                                                  { "sourceChannel", channels % 256 },
                                                                  { "destNodeId", fromInput ? 100 : 2 },
                                                                  { "destChannel", channels / 256 } }),
                                 nullptr);
    }

    root.appendChild (nodes, nullptr);
    root.appendChild (connections, nullptr);
    return root;
}

// Lists ids, types and connected node pairs but no channels, so graphs that differ only in a
// channel give the same text.
juce::String describe (const LumoraNodeGraph& graph)
{
    juce::String text;

    for (const auto& info : graph.getAllNodeInfo())
        text << (int) info.id << ":" << info.type << " ";

    for (const auto& c : graph.getAllConnections())
        text << (int) c.sourceNodeId << ">" << (int) c.destNodeId << " ";

    return text;
}
} // namespace

TEST (GraphLoadLimitTest, MoreConnectionsThanAGraphHoldsAreRefusedBeforeTheGraphIsTouched)
{
    EmptyGraph graph;
    ASSERT_EQ (graph->addNode ("Input", "Input", {}), 1u);
    ASSERT_EQ (graph->addNode ("Gain", "Kept", {}), 100u);
    // The tree below also has an Output node, so a load that had begun to change this graph would
    // show up in the text.
    ASSERT_TRUE (graph->connectNodes (1, 0, 100, 0, -1));
    const auto before = describe (*graph);

    ScopedCapturingLogger logger;
    // All 100001 connections are distinct and valid, so the count alone can cause the refusal.
    EXPECT_FALSE (graph->loadGraphState (makeGraphTree (ConnectionManager::MAX_CONNECTIONS + 1)));
    EXPECT_TRUE (logger.contains ("GraphSerializer::loadGraphFromValueTree - ERROR: 100001 connection elements, "
                                  "more than a graph holds (100000); rejecting preset load."))
        << logger.getLines().joinIntoString ("\n");
    EXPECT_EQ (describe (*graph), before);
}

TEST (GraphLoadLimitTest, AGraphOfExactlyTheLimitLoadsAndARepeatAmongThemIsStillFound)
{
    EmptyGraph graph;

    {
        // The same document with its last connection repeating the first: the
        // repeat is refused even among a hundred thousand others.
        ScopedCapturingLogger logger;
        // The count is exactly at the limit here, so the refusal can only come from index 99999
        // repeating pair 0. One repeat fails the whole load.
        EXPECT_FALSE (graph->loadGraphState (makeGraphTree (ConnectionManager::MAX_CONNECTIONS, true)));
        EXPECT_TRUE (logger.contains ("Rejected connection 1:0 -> 100:0 while loading preset state."))
            << logger.getLines().joinIntoString ("\n");
    }

    // The same graph is used again: a refused load must not keep a later one from succeeding.
    ASSERT_TRUE (graph->loadGraphState (makeGraphTree (ConnectionManager::MAX_CONNECTIONS)));
    const auto loaded = graph->getAllConnections();
    ASSERT_EQ (loaded.size(), ConnectionManager::MAX_CONNECTIONS);
    EXPECT_EQ (loaded.getFirst(), (ConnectionManager::NodeConnection { 1, 0, 100, 0, -1 }));
    // Index 99999 lies in the second block: 99999 - 65536 = 34463, which is source channel 159 and
    // destination channel 134. The pair 255/255 tried next would be index 131071, so it is not in
    // the list and its refusal is not that of a repeat.
    EXPECT_EQ (loaded.getLast(), (ConnectionManager::NodeConnection { 100, (99999 - 65536) % 256, 2, (99999 - 65536) / 256, -1 }));

    // The list is full: one more is refused.
    EXPECT_FALSE (graph->connectNodes (100, 255, 2, 255, -1));
}

TEST (GraphLoadLimitTest, ADocumentLoadsTheSameConnectionsAsItsTreeForm)
{
    // The loader reads a plain "connections" array straight from the document;
    // every other shape goes through the tree. Both must agree.
    const char* const nodes = R"("nodes": [ { "$$type$$": "node", "id": 1, "type": "Input" },
                                            { "$$type$$": "node", "id": 100, "type": "Gain" },
                                            { "$$type$$": "node", "id": 2, "type": "Output" } ])";
    // Each text is the rest of a document after its nodes. Not every case has to load; the two
    // ways only have to give the same answer.
    const char* const connections[] = {
        // Plain: a double channel, a missing destination channel, a text id.
        R"("connections": [ { "$$type$$": "connection", "sourceNodeId": 1, "sourceChannel": 1.0, "destNodeId": 100, "destChannel": 1 },
                            { "$$type$$": "Connection", "sourceNodeId": 1, "sourceChannel": 0, "destNodeId": 100 },
                            { "$$type$$": "connection", "sourceNodeId": "100", "sourceChannel": 0, "destNodeId": 2, "destChannel": 0 } ])",
        // A nested value inside a connection.
        R"("connections": [ { "$$type$$": "connection", "sourceNodeId": 1, "sourceChannel": 0, "destNodeId": 100, "destChannel": 0,
                              "meta": { "note": "x" } },
                            { "$$type$$": "connection", "sourceNodeId": 100, "sourceChannel": 1, "destNodeId": 2, "destChannel": 1 } ])",
        // A connection container elsewhere decides where the connections are.
        R"("connections": [ { "$$type$$": "connection", "sourceNodeId": 1, "sourceChannel": 0, "destNodeId": 100, "destChannel": 0 } ],
           "extra": { "$$type$$": "connections",
                      "list": [ { "$$type$$": "connection", "sourceNodeId": 100, "sourceChannel": 1, "destNodeId": 2, "destChannel": 1 } ] })",
        // An element of another type in the array.
        R"("connections": [ { "$$type$$": "connection", "sourceNodeId": 1, "sourceChannel": 0, "destNodeId": 100, "destChannel": 0 },
                            { "$$type$$": "note", "text": "t" } ])",
        // A connection to a node the document does not hold.
        R"("connections": [ { "$$type$$": "connection", "sourceNodeId": 1, "sourceChannel": 0, "destNodeId": 77, "destChannel": 0 } ])",
    };

    for (const auto* connectionText : connections)
    {
        juce::var document;
        const auto text = juce::String ("{ \"$$type$$\": \"LumoraNodeGraph\", ") + nodes + ", " + connectionText + " }";
        ASSERT_TRUE (lumora::json::parseUntrusted (text, document, nullptr)) << text;

        EmptyGraph fromDocument;
        EmptyGraph fromTree;
        // The tree is made from the very value the other graph loads, so a difference can only
        // arise after parsing.
        const auto tree = LumoraSerialization::ValueTreeJsonConverter::fromJson (document);
        ASSERT_TRUE (tree.isValid());

        const auto loadedFromDocument = fromDocument->loadGraphFromVar (document);
        const auto loadedFromTree = fromTree->loadGraphState (tree);

        EXPECT_EQ (loadedFromDocument, loadedFromTree) << connectionText;
        EXPECT_EQ (describe (*fromDocument), describe (*fromTree)) << connectionText;
        // Needed beside the text comparison, which leaves out channels: the first case has a
        // channel written as 1.0 and one missing altogether.
        EXPECT_EQ (fromDocument->getAllConnections(), fromTree->getAllConnections()) << connectionText;
    }
}
