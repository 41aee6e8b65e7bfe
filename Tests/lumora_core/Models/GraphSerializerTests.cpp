/*
 * Checks how a node graph is saved and loaded again as a value tree, a JSON document, the state of
 * one node and a complete preset. A typical round trip builds a graph in memory, turns the saved
 * form into text as a stored file would hold it, reads that into a second graph and compares the
 * two. Node data lives in two places, the graph's record (getNodeInfo) and the live node object
 * (getNode), so many checks look at both. The helpers at the top find a node inside a saved form,
 * build JSON-like objects and compare values byte for byte. The tests share no graph: state is set
 * up inside the test, and a node factory, where one is used, is installed before nodes are added
 * or loaded.
 */
#include <gtest/gtest.h>

#include "lumora_core/Models/GraphSerializer.h"
#include "lumora_core/Models/LumoraNodeGraph.h"
#include "lumora_core/Models/LumoraNodes/LumoraNode.h"
#include "lumora_core/Models/NodeRegistry.h"
#include "Support/DisplayConnectionHold.h"
#include "Support/SerializerTestFakes.h"
#include "lumora_core/Models/LumoraNodes/LumoraAudioNode.h"
#include "lumora_core/utils/IUndoHost.h"
#include "lumora_core/utils/LumoraEnvironment.h"
#include "lumora_core/utils/LumoraJson.h"

#include <functional>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

using lumora::test::deepEquals;
using lumora::test::EmptyGraph;
using lumora::test::parseJson;
using lumora::test::ScopedCapturingLogger;
using Format = LumoraNodeGraph::SerializationFormat;

namespace
{
// Marks a "customData" property whose remaining text is JSON. Some tests expect it in saved trees,
// others put it in front of hand-written JSON to imitate a stored file.
const juce::String customPrefix ("__lumora_custom_json__:");

// Searches the children of "nodes" one by one for a matching "id". The result is a handle on the
// same data as root, so editing it edits root as well. An unknown id, or a root without "nodes",
// gives an invalid tree.
juce::ValueTree findNodeElement (const juce::ValueTree& root, int id)
{
    const auto nodes = root.getChildWithName ("nodes");

    for (int i = 0; i < nodes.getNumChildren(); ++i)
        if (static_cast<int> (nodes.getChild (i).getProperty ("id")) == id)
            return nodes.getChild (i);

    return {};
}

// The JSON counterpart of findNodeElement. The document must hold a "nodes" array, because the
// result of getArray() is dereferenced at once. An unknown id gives a void value, on which
// getProperty() returns the caller's default.
juce::var findNodeObject (const juce::var& document, int id)
{
    for (const auto& node : *document.getProperty ("nodes", {}).getArray())
        if (static_cast<int> (node.getProperty ("id", 0)) == id)
            return node;

    return {};
}

// Builds an object from name and value pairs. A name given twice keeps its last value, since
// setProperty replaces. Nested objects are held by reference, not copied.
juce::var makeObject (std::initializer_list<std::pair<const char*, juce::var>> properties)
{
    // The object is reference counted: the var returned at the end takes the first reference, and
    // the last var to let go deletes it.
    auto* object = new juce::DynamicObject();

    for (const auto& [name, value] : properties)
        object->setProperty (name, value);

    return juce::var (object);
}

/** Like deepEquals, but a block of bytes equals only a block with the same bytes
    (deepEquals compares it by its text, which a string could match). */
bool sameValue (const juce::var& a, const juce::var& b)
{
    // This test has to come before the others: a block paired with a string must fail here instead
    // of reaching the text comparison at the end.
    if (a.isBinaryData() || b.isBinaryData())
        return a.isBinaryData() && b.isBinaryData() && *a.getBinaryData() == *b.getBinaryData();

    // Arrays are compared element by element through this function, so that a block of bytes deep
    // inside one still gets the strict rule. Order matters.
    if (a.isArray() && b.isArray())
    {
        if (a.size() != b.size())
            return false;

        for (int i = 0; i < a.size(); ++i)
            if (! sameValue (a[i], b[i]))
                return false;

        return true;
    }

    // Null for a value that is not an object, so the branch below is taken when both sides are
    // objects.
    auto* objectA = a.getDynamicObject();
    auto* objectB = b.getDynamicObject();

    if (objectA != nullptr && objectB != nullptr)
    {
        const auto& propsA = objectA->getProperties();
        const auto& propsB = objectB->getProperties();

        // With equal counts, finding each name of A in B is enough to prove that both have the
        // same names, because a name occurs once per object. The order of the properties does not
        // matter.
        if (propsA.size() != propsB.size())
            return false;

        // contains() is asked first because getVarPointer() returns null for a missing name and
        // its result is dereferenced.
        for (int i = 0; i < propsA.size(); ++i)
            if (! propsB.contains (propsA.getName (i)) || ! sameValue (propsA.getValueAt (i), *propsB.getVarPointer (propsA.getName (i))))
                return false;

        return true;
    }

    // Plain values arrive here, and so do pairs of different kinds, such as an array against a
    // number.
    return deepEquals (a, b);
}

/** Custom data holding blocks of bytes at the top level of the object, in a nested
    object and in a nested array, next to plain values. */
juce::var makeCustomDataWithBinary()
{
    // The lengths are given explicitly because both blocks contain a zero byte, where a C string
    // would end. "binary\0payload" is 6 + 1 + 7 = 14 bytes.
    const juce::MemoryBlock top ("\x00\x01\x02\xff", 4);
    const juce::MemoryBlock inner ("binary\0payload", 14);
    juce::Array<juce::var> list { 1, juce::var (juce::MemoryBlock ("\x7f", 1)), "x" };

    return makeObject ({ { "label", "pad" },
                         { "blob", juce::var (top) },
                         { "nested", makeObject ({ { "inner", juce::var (inner) }, { "list", juce::var (list) }, { "level", 2.5 } }) },
                         { "count", 3 } });
}

/** Input 1 -> Gain 100 -> Output 2, a sticky note 10000 of 300 by 200. */
struct SampleGraph
{
    // Uses EXPECT and not ASSERT throughout, because a fatal assertion returns from the function
    // with a value and so cannot be used in a constructor.
    explicit SampleGraph (lumora::INodeFactory& factory)
    {
        graph->setNodeFactory (factory);
        // The ids are part of what the tests rely on: Input gets 1, Output 2, the first Gain 100
        // and the first annotation node 10000. Later checks use these numbers as literals.
        EXPECT_EQ (graph->addNode ("Input", "Input", { 100.0, 200.0 }), 1u);
        EXPECT_EQ (graph->addNode ("Output", "Main Out", { 500.0, 200.0 }), 2u);
        EXPECT_EQ (graph->addNode ("Gain", "Trim", { 300.5, 210.25 }), 100u);
        EXPECT_EQ (graph->addNode ("StickyNote", "Note", { 40.0, 50.0 }), 10000u);

        // The -1 at the end means no pin, which is why the saved connection has no "sourcePin".
        EXPECT_TRUE (graph->connectNodes (1, 0, 100, 0, -1));
        EXPECT_TRUE (graph->connectNodes (100, 0, 2, 0, -1));
        EXPECT_TRUE (graph->connectNodes (100, 1, 2, 1, -1));
        EXPECT_TRUE (graph->setActiveOutputNode (2));

        EXPECT_TRUE (graph->setNodeProperty (100, "zOrder", 7));
        // The record and the node carry the custom data, as after a load.
        const auto custom = makeObject ({ { "colour", "red" }, { "level", 3 } });
        EXPECT_TRUE (graph->setNodeProperty (100, "customData", custom));
        // The clone gives the node an object of its own, separate from the one handed to the
        // record, so a change to one would not show up in the other.
        graph->getNode (100)->setCustomData (custom.clone());
        EXPECT_TRUE (graph->setNodeProperty (10000, "zOrder", 300));
        // Sets the size on the registry's record, which is where saving takes an annotation node's
        // size from.
        graph->getNodeRegistry().updateNodeSize (10000, { 300.0, 200.0 });
    }

    EmptyGraph graph;
};
} // namespace

//==============================================================================
// Empty graph

TEST (GraphSerializerTest, EmptyGraphJsonFormIsTheMinimalDocument)
{
    EmptyGraph graph;
    // The raw string keeps the quotes readable. Both containers are present although empty, and
    // there is no "activeOutputNode".
    const auto expected = parseJson (R"({"$$type$$":"graph","nodes":[],"connections":[],"graphVersion":"2.0"})");

    const auto document = graph->saveGraphToJSON();
    EXPECT_TRUE (deepEquals (document, expected)) << juce::JSON::toString (document);

    // The text JUCE writes reads back to the same values, whatever its layout.
    const auto reparsed = lumora::json::parseUntrusted (juce::JSON::toString (document));
    EXPECT_TRUE (deepEquals (reparsed, expected));
}

TEST (GraphSerializerTest, EmptyGraphValueTreeFormHasBothContainersAndNoActiveOutput)
{
    EmptyGraph graph;

    for (auto format : { Format::XML, Format::JSON })
    {
        const auto tree = graph->saveGraphState (format);
        ASSERT_TRUE (tree.hasType ("LumoraNodeGraph"));
        // Exactly two containers in a fixed order, nodes before connections; the checks below take
        // them by index.
        ASSERT_EQ (tree.getNumChildren(), 2);
        EXPECT_TRUE (tree.getChild (0).hasType ("nodes"));
        EXPECT_TRUE (tree.getChild (1).hasType ("connections"));
        EXPECT_EQ (tree.getChild (0).getNumChildren(), 0);
        EXPECT_EQ (tree.getChild (1).getNumChildren(), 0);
        // With no active output the property is left out, not written with a placeholder id.
        EXPECT_FALSE (tree.hasProperty ("activeOutputNode"));
    }
}

//==============================================================================
// Value-tree form

TEST (GraphSerializerTest, ValueTreeFormWritesNodesConnectionsAndActiveOutput)
{
    lumora::test::ScriptedAnnotationFactory factory;
    SampleGraph sample (factory);
    auto& graph = *sample.graph;

    const auto tree = graph.saveGraphState (Format::JSON);
    ASSERT_TRUE (tree.isValid());
    EXPECT_EQ (static_cast<int> (tree.getProperty ("activeOutputNode")), 2);

    const auto nodes = tree.getChildWithName ("nodes");
    ASSERT_EQ (nodes.getNumChildren(), 4);
    EXPECT_EQ (static_cast<int> (nodes.getChild (0).getProperty ("id")), 1); // ascending ids
    EXPECT_EQ (static_cast<int> (nodes.getChild (3).getProperty ("id")), 10000);

    const auto output = findNodeElement (tree, 2);
    // An output node has one child more than the gain: "RenderSettings" comes before the node's
    // own state. Code that wants the state must therefore look it up by type and not take the
    // first child.
    ASSERT_EQ (output.getNumChildren(), 2);
    EXPECT_TRUE (output.getChild (0).hasType ("RenderSettings"));
    EXPECT_TRUE (output.getChild (1).hasType ("LumoraNode"));
    EXPECT_EQ (output.getProperty ("name").toString(), "Main Out");

    const auto gain = findNodeElement (tree, 100);
    ASSERT_EQ (gain.getNumChildren(), 1);
    EXPECT_TRUE (gain.getChild (0).hasType ("LumoraNode"));
    EXPECT_EQ (gain.getProperty ("type").toString(), "Gain");
    // A position with a fraction shows that coordinates are not cut down to whole numbers.
    EXPECT_DOUBLE_EQ (static_cast<double> (gain.getProperty ("x")), 300.5);
    EXPECT_EQ (static_cast<int> (gain.getProperty ("zOrder")), 7);
    // In the value tree an audio node leaves the annotation properties out altogether. The JSON
    // form differs: there "isVisualNode" is written as false.
    EXPECT_FALSE (gain.hasProperty ("isVisualNode"));
    EXPECT_FALSE (gain.hasProperty ("sizeX"));
    // An object is stored as prefixed JSON text even in the JSON flavour of the tree.
    EXPECT_TRUE (gain.getProperty ("customData").toString().startsWith (customPrefix));

    const auto note = findNodeElement (tree, 10000);
    EXPECT_TRUE (static_cast<bool> (note.getProperty ("isVisualNode")));
    EXPECT_DOUBLE_EQ (static_cast<double> (note.getProperty ("sizeX")), 300.0);
    EXPECT_DOUBLE_EQ (static_cast<double> (note.getProperty ("sizeY")), 200.0);
    const auto noteState = note.getChildWithName ("LumoraNode");
    ASSERT_TRUE (noteState.isValid());

    // The size belongs to the element alone. A second copy in the state child could disagree with
    // it, so none of the four names may appear there.
    for (const auto* property : { "sizeX", "sizeY", "width", "height" })
        EXPECT_FALSE (noteState.hasProperty (property)) << property;

    const auto connections = tree.getChildWithName ("connections");
    ASSERT_EQ (connections.getNumChildren(), 3);
    const auto first = connections.getChild (0);
    // The count catches an extra property of whatever name; the ids are checked separately.
    EXPECT_EQ (first.getNumProperties(), 4); // no pin, no "sourcePin"
    EXPECT_EQ (static_cast<int> (first.getProperty ("sourceNodeId")), 1);
    EXPECT_EQ (static_cast<int> (first.getProperty ("destNodeId")), 100);
}

TEST (GraphSerializerTest, CustomDataIsWrittenOnlyWhenSetAndPlainValuesStayAsTheyAre)
{
    EmptyGraph graph;
    ASSERT_EQ (graph->addNode ("Gain", "A", {}), 100u);
    ASSERT_EQ (graph->addNode ("Gain", "B", {}), 101u);
    ASSERT_TRUE (graph->setNodeProperty (100, "customData", 5));
    // Setting a void value succeeds, and it makes the save leave the property out.
    ASSERT_TRUE (graph->setNodeProperty (101, "customData", juce::var()));

    const auto tree = graph->saveGraphState (Format::XML);
    // A plain number goes into the tree without the prefix, so it can be read back with a simple
    // cast.
    EXPECT_EQ (static_cast<int> (findNodeElement (tree, 100).getProperty ("customData")), 5);
    EXPECT_FALSE (findNodeElement (tree, 101).hasProperty ("customData"));
}

TEST (GraphSerializerTest, XmlAndJsonFlavoursDifferOnlyInsideLiveNodeStates)
{
    lumora::test::ScriptedAnnotationFactory factory;
    // Makes the state of "Shape" nodes carry an array property, "points", which the two flavours
    // store differently.
    factory.arrayStateTypes.insert ("Shape");

    EmptyGraph graph;
    graph->setNodeFactory (factory);
    ASSERT_EQ (graph->addNode ("Shape", "Box", {}), 10000u);

    const auto xml = graph->saveGraphState (Format::XML);
    const auto json = graph->saveGraphState (Format::JSON);

    const auto xmlPoints = findNodeElement (xml, 10000).getChildWithName ("LumoraNode").getProperty ("points");
    const auto jsonPoints = findNodeElement (json, 10000).getChildWithName ("LumoraNode").getProperty ("points");
    // XML attributes hold text, so the XML flavour packs the array into one prefixed string. The
    // JSON flavour keeps a real array with its 3 entries.
    EXPECT_TRUE (xmlPoints.toString().startsWith ("__lumora_json_array__:")) << xmlPoints.toString();
    ASSERT_TRUE (jsonPoints.isArray());
    EXPECT_EQ (jsonPoints.size(), 3);

    // Outside the state child both are the same.
    auto xmlElement = findNodeElement (xml, 10000).createCopy();
    auto jsonElement = findNodeElement (json, 10000).createCopy();
    // Works on copies because a ValueTree is a shared handle: removing children from the found
    // elements would strip the saved trees too.
    xmlElement.removeAllChildren (nullptr);
    jsonElement.removeAllChildren (nullptr);
    EXPECT_TRUE (xmlElement.isEquivalentTo (jsonElement));
}

TEST (GraphSerializerTest, NodeWhoseStateThrowsFailsTheSaveAndIsNamed)
{
    lumora::test::ScriptedAnnotationFactory factory;
    // Reading the state of a "Label" node will throw, while the Gain node next to it saves
    // normally.
    factory.throwingTypes.insert ("Label");

    EmptyGraph graph;
    graph->setNodeFactory (factory);
    ASSERT_EQ (graph->addNode ("Gain", "Gain", {}), 100u);
    ASSERT_EQ (graph->addNode ("Label", "Broken", {}), 10000u);

    // In place before the first save, so that the message logged by the failing save is captured.
    ScopedCapturingLogger logger;
    juce::String error;
    const auto tree = graph->getGraphSerializer().saveGraphState (Format::XML, &error);

    // One failing node fails the whole save. The healthy Gain node does not lead to a partial
    // tree, which could later be loaded as if it were complete.
    EXPECT_FALSE (tree.isValid());
    EXPECT_TRUE (error.contains ("node id=10000")) << error;
    EXPECT_TRUE (error.contains ("state unavailable")) << error;
    EXPECT_TRUE (logger.contains ("Failed to save the state of node id=10000"));
    // The error argument may be left out; the caller then sees the failure as an invalid tree.
    EXPECT_FALSE (graph->saveGraphState().isValid());

    // The JSON writers pass the failure on as well: never a document without the node.
    EXPECT_THROW (graph->saveGraphToJSON(), std::runtime_error);
    // Failure takes a different shape per entry point: an invalid tree from saveGraphState, an
    // exception from saveGraphToJSON and a void value from the snapshot. Callers have to check for
    // the one that applies.
    EXPECT_TRUE (graph->createGraphStateSnapshot().isVoid());
}

//==============================================================================
// JSON form

TEST (GraphSerializerTest, JsonFormMergesBookkeepingIntoTheNodeState)
{
    lumora::test::ScriptedAnnotationFactory factory;
    SampleGraph sample (factory);

    const auto document = sample.graph->saveGraphToJSON();
    EXPECT_EQ (document.getProperty ("graphVersion", {}).toString(), "2.0");
    EXPECT_EQ (static_cast<int> (document.getProperty ("activeOutputNode", 0)), 2);

    // There is no child for the state here: bookkeeping and the node's own state share one flat
    // object, so a name used by both can hold just one value.
    const auto gain = findNodeObject (document, 100);
    EXPECT_EQ (gain.getProperty ("$$type$$", {}).toString(), "LumoraNode");
    EXPECT_EQ (gain.getProperty ("type", {}).toString(), "Gain");
    // The default is the opposite of the expected value, here and for the note below, so a missing
    // property fails the check instead of passing by accident.
    EXPECT_FALSE (static_cast<bool> (gain.getProperty ("isVisualNode", true)));
    EXPECT_TRUE (gain.hasProperty ("displayName")); // the node's own state is there too

    const auto note = findNodeObject (document, 10000);
    EXPECT_TRUE (static_cast<bool> (note.getProperty ("isVisualNode", false)));
    EXPECT_DOUBLE_EQ (static_cast<double> (note.getProperty ("sizeX", 0.0)), 300.0);

    const auto connections = document.getProperty ("connections", {});
    ASSERT_EQ (connections.size(), 3);
    EXPECT_EQ (connections[0].getProperty ("$$type$$", {}).toString(), "connection");
    EXPECT_FALSE (connections[0].hasProperty ("sourcePin"));
}

TEST (GraphSerializerTest, RoundTripThroughJsonTextKeepsTheGraph)
{
    lumora::test::ScriptedAnnotationFactory factory;
    SampleGraph sample (factory);
    // Going through text matters: handing the var over directly would skip number formatting and
    // string escaping, and could leave both graphs sharing the same objects.
    const auto text = juce::JSON::toString (sample.graph->saveGraphToJSON());

    EmptyGraph restored;
    // Set before loading, because loading is what creates the nodes.
    restored->setNodeFactory (factory);
    ASSERT_TRUE (restored->loadGraphFromVar (lumora::json::parseUntrusted (text)));

    const auto before = sample.graph->getAllNodeInfo();
    const auto after = restored->getAllNodeInfo();
    // A fatal check, since the loop indexes both lists with the same i.
    ASSERT_EQ (after.size(), before.size());

    for (size_t i = 0; i < before.size(); ++i)
    {
        SCOPED_TRACE (before[i].id);
        EXPECT_EQ (after[i].id, before[i].id);
        EXPECT_EQ (after[i].type, before[i].type);
        EXPECT_EQ (after[i].name, before[i].name);
        EXPECT_EQ (after[i].position, before[i].position);
        // The JSON form stores the z-order the node itself shows.
        EXPECT_EQ (after[i].zOrder, sample.graph->getNode (before[i].id)->getZOrder());
        // The live node must agree with the record compared above; a load that updated just one of
        // them would fail here.
        EXPECT_EQ (restored->getNode (after[i].id)->getZOrder(), sample.graph->getNode (before[i].id)->getZOrder());
        EXPECT_EQ (after[i].size, before[i].size);
        EXPECT_TRUE (deepEquals (after[i].customData, before[i].customData))
            << juce::JSON::toString (after[i].customData) << " vs " << juce::JSON::toString (before[i].customData);
    }

    // Compares the complete lists, so the order of the connections has to survive as well.
    EXPECT_EQ (restored->getAllConnections(), sample.graph->getAllConnections());
    EXPECT_EQ (restored->getActiveOutputNode(), 2u);
    // Literal values catch an error that a comparison between the two graphs would miss, such as a
    // z-order already lost in the sample.
    EXPECT_EQ (restored->getNode (100)->getZOrder(), 7);
    EXPECT_EQ (restored->getNode (2)->getDisplayName(), "Main Out");
}

TEST (GraphSerializerTest, RoundTripThroughXmlValueTreeKeepsTheGraph)
{
    lumora::test::ScriptedAnnotationFactory factory;
    SampleGraph sample (factory);

    // After the XML text stage the properties come back as strings, so loading has to convert ids,
    // positions and sizes from text.
    const auto xml = sample.graph->saveGraphState (Format::XML).toXmlString();
    const auto tree = juce::ValueTree::fromXml (xml);

    EmptyGraph restored;
    restored->setNodeFactory (factory);
    ASSERT_TRUE (restored->loadGraphState (tree));

    const auto before = sample.graph->getAllNodeInfo();
    const auto after = restored->getAllNodeInfo();
    ASSERT_EQ (after.size(), before.size());

    for (size_t i = 0; i < before.size(); ++i)
    {
        EXPECT_EQ (after[i].id, before[i].id);
        EXPECT_EQ (after[i].position, before[i].position);
        // Here the record's own z-order comes back. The JSON round trip above compares with the
        // live node's z-order instead.
        EXPECT_EQ (after[i].zOrder, before[i].zOrder);
        EXPECT_EQ (after[i].size, before[i].size);
        EXPECT_TRUE (deepEquals (after[i].customData, before[i].customData));
    }

    EXPECT_EQ (restored->getAllConnections(), sample.graph->getAllConnections());
    EXPECT_EQ (restored->getActiveOutputNode(), 2u);
}

TEST (GraphSerializerTest, PlaceholderOfUnknownTypeIsWrittenBackWithItsState)
{
    EmptyGraph graph;
    // "Frobnicator" is a type the graph cannot create, and "flavour" is a property that means
    // nothing to it. Both have to survive loading and saving.
    const auto document = parseJson (R"({"$$type$$":"graph","nodes":[
        {"$$type$$":"LumoraNode","id":7,"type":"Frobnicator","name":"Old","x":1.0,"y":2.0,"flavour":"strange"}],
        "connections":[],"graphVersion":"2.0"})");

    ASSERT_TRUE (graph->loadGraphFromVar (document));
    const auto info = graph->getNodeInfo (7);
    ASSERT_TRUE (info.has_value());
    // A placeholder has a record but no live node, so code that walks over the node ids must
    // expect null from getNode().
    EXPECT_TRUE (info->isUnavailable);
    EXPECT_EQ (graph->getNode (7), nullptr);

    const auto tree = graph->saveGraphState (Format::XML);
    const auto state = findNodeElement (tree, 7).getChildWithName ("LumoraNode");
    ASSERT_TRUE (state.isValid());
    // The state is handed back as it was read, so opening and saving a file does not destroy the
    // data of a node type that is missing here.
    EXPECT_EQ (state.getProperty ("flavour").toString(), "strange");

    // The JSON form must keep the unknown state too, and under the original type name, so that the
    // node can be created where its type exists.
    const auto again = findNodeObject (graph->saveGraphToJSON(), 7);
    EXPECT_EQ (again.getProperty ("flavour", {}).toString(), "strange");
    EXPECT_EQ (again.getProperty ("type", {}).toString(), "Frobnicator");
}

TEST (GraphSerializerTest, CustomDataWithNestedBinarySurvivesEveryStoredForm)
{
    using Road = std::function<bool (LumoraNodeGraph& source, LumoraNodeGraph& target)>;

    // A road saves the source in one stored form, loads that into the target and returns whether
    // the load succeeded. Its name goes into the trace to show which form failed.
    const std::vector<std::pair<const char*, Road>> roads {
        { "value tree as XML text", [] (LumoraNodeGraph& source, LumoraNodeGraph& target)
          {
              return target.loadGraphState (juce::ValueTree::fromXml (source.saveGraphState (Format::XML).toXmlString()));
          } },
        { "value tree, JSON flavour", [] (LumoraNodeGraph& source, LumoraNodeGraph& target)
          {
              // The tree is passed on directly with no text stage, so its values keep their types.
              return target.loadGraphState (source.saveGraphState (Format::JSON));
          } },
        { "JSON text", [] (LumoraNodeGraph& source, LumoraNodeGraph& target)
          {
              const auto text = juce::JSON::toString (source.saveGraphToJSON());
              return target.loadGraphFromVar (lumora::json::parseUntrusted (text));
          } },
        { "complete preset state as JSON text", [] (LumoraNodeGraph& source, LumoraNodeGraph& target)
          {
              const auto text = juce::JSON::toString (source.saveCompletePresetState());
              // False keeps the annotation nodes; true would drop them on loading.
              return target.loadCompletePresetState (lumora::json::parseUntrusted (text), false);
          } },
        { "node state as XML text", [] (LumoraNodeGraph& source, LumoraNodeGraph& target)
          {
              // loadNodeState fills a node that already exists, so the target first needs one with
              // id 100. If adding it fails, && skips the load and the road reports failure.
              return target.addNode ("Gain", "Other", {}) == 100u
                  && target.loadNodeState (100, juce::ValueTree::fromXml (source.saveNodeState (100).toXmlString()));
          } },
    };

    for (const auto& [roadName, road] : roads)
    {
        SCOPED_TRACE (roadName);

        EmptyGraph source;
        ASSERT_EQ (source->addNode ("Gain", "Trim", {}), 100u);
        const auto custom = makeCustomDataWithBinary();
        ASSERT_TRUE (source->setNodeProperty (100, "customData", custom));
        source->getNode (100)->setCustomData (custom.clone());

        EmptyGraph target;
        // A failed ASSERT returns from the test, so the remaining roads are then not run.
        ASSERT_TRUE (road (*source, *target));

        const auto info = target->getNodeInfo (100);
        ASSERT_TRUE (info.has_value());
        // Uses sameValue because deepEquals would accept a block that came back as its text.
        EXPECT_TRUE (sameValue (info->customData, custom)) << info->customData.toString();

        auto* node = target->getNode (100);
        ASSERT_NE (node, nullptr);
        EXPECT_TRUE (sameValue (node->getCustomData(), custom)) << node->getCustomData().toString();
        // Reads one entry by key and checks its kind directly: the nested block must be bytes
        // again and not the encoded string.
        EXPECT_TRUE (node->getCustomData ("nested")["inner"].isBinaryData());
    }
}

TEST (GraphSerializerTest, PlaceholderCustomDataWithBinaryKeepsTheJsonDocumentReadable)
{
    // A placeholder whose state child has no custom data of its own: the JSON form
    // takes the record's custom data, which holds a block of bytes.
    const juce::MemoryBlock block ("\x01\x02\x03", 3);
    juce::ValueTree root ("LumoraNodeGraph");
    juce::ValueTree nodes ("nodes");
    juce::ValueTree element ("node");
    element.setProperty ("id", 7, nullptr).setProperty ("type", "Frobnicator", nullptr).setProperty ("name", "Old", nullptr);
    // The stored form by hand: the prefix, then JSON in which the block is a marked string.
    // toBase64Encoding() writes JUCE's own encoding with the size in front, so these 3 bytes start
    // with "3." and standard Base64 would not match.
    element.setProperty ("customData", customPrefix + R"({"blob": "__lumora_binary__:)" + block.toBase64Encoding() + R"("})", nullptr);
    element.appendChild (juce::ValueTree ("LumoraNode").setProperty ("flavour", "strange", nullptr), nullptr);
    nodes.appendChild (element, nullptr);
    // The root has no "connections" child and no active output, and loading still succeeds.
    root.appendChild (nodes, nullptr);

    EmptyGraph graph;
    ASSERT_TRUE (graph->loadGraphState (root));
    // The marked string is already turned back into bytes while loading, so the following save
    // starts from real binary data.
    ASSERT_TRUE (graph->getNodeInfo (7)->customData["blob"].isBinaryData());

    const auto reparsed = lumora::json::parseUntrusted (juce::JSON::toString (graph->saveGraphToJSON()));
    // JSON has no type for raw bytes. The block must be encoded before the document is printed, or
    // the text could not be parsed again.
    ASSERT_TRUE (reparsed.isObject());

    EmptyGraph restored;
    ASSERT_TRUE (restored->loadGraphFromVar (reparsed));
    const auto blob = restored->getNodeInfo (7)->customData["blob"];
    ASSERT_TRUE (blob.isBinaryData()) << blob.toString();
    // Compares content and length, so a cut or padded block fails too.
    EXPECT_EQ (*blob.getBinaryData(), block);
}

TEST (GraphSerializerTest, CustomDataStoredAsPlainJsonStillLoads)
{
    // The stored form of files written before blocks of bytes were kept.
    juce::ValueTree root ("LumoraNodeGraph");
    juce::ValueTree nodes ("nodes");
    juce::ValueTree element ("node");
    // Position, z-order and state child are missing on purpose; the node must still load.
    element.setProperty ("id", 100, nullptr).setProperty ("type", "Gain", nullptr).setProperty ("name", "Trim", nullptr);
    element.setProperty ("customData", customPrefix + R"({"colour": "red", "tags": ["a", "b"], "deep": {"n": 1}})", nullptr);
    nodes.appendChild (element, nullptr);
    root.appendChild (nodes, nullptr);

    EmptyGraph graph;
    ASSERT_TRUE (graph->loadGraphState (juce::ValueTree::fromXml (root.toXmlString())));

    const auto expected = parseJson (R"({"colour": "red", "tags": ["a", "b"], "deep": {"n": 1}})");
    EXPECT_TRUE (deepEquals (graph->getNodeInfo (100)->customData, expected));
    // The element has no state child, so the live node can have its custom data from the element's
    // property alone.
    EXPECT_TRUE (deepEquals (graph->getNode (100)->getCustomData(), expected));
}

//==============================================================================
// Node state

TEST (GraphSerializerTest, NodeStateRoundTripsCustomDataAndZOrder)
{
    EmptyGraph graph;
    ASSERT_EQ (graph->addNode ("Gain", "Trim", { 10.0, 20.0 }), 100u);
    // The "$$type$$" entry is there to show that this marker is not kept as custom data:
    // {"$$type$$": "x", "a": 1} comes back as {"a": 1}.
    ASSERT_TRUE (graph->setNodeProperty (100, "customData", makeObject ({ { "$$type$$", "x" }, { "a", 1 } })));
    ASSERT_TRUE (graph->setNodeProperty (100, "zOrder", 9));

    const auto saved = graph->saveNodeState (100);
    ASSERT_TRUE (saved.hasType ("node"));
    ASSERT_TRUE (saved.getChildWithName ("LumoraNode").isValid());

    // Changes both values after the save, so that a load which did nothing would be noticed.
    ASSERT_TRUE (graph->setNodeProperty (100, "customData", makeObject ({ { "b", 2 } })));
    ASSERT_TRUE (graph->setNodeProperty (100, "zOrder", 55));

    ASSERT_TRUE (graph->loadNodeState (100, saved));

    const auto info = graph->getNodeInfo (100);
    // Loading replaces the custom data as a whole. Merging would have left "b" from the later edit
    // next to "a".
    EXPECT_TRUE (deepEquals (info->customData, parseJson (R"({"a":1})"))) << juce::JSON::toString (info->customData);
    EXPECT_EQ (info->zOrder, 9);
    EXPECT_EQ (graph->getNode (100)->getZOrder(), 9);

    // An unknown id gives an invalid tree on saving and false on loading. An invalid tree is
    // refused as well, unlike a valid "node" tree without properties, which is accepted.
    EXPECT_FALSE (graph->saveNodeState (4242).isValid());
    EXPECT_FALSE (graph->loadNodeState (4242, saved));
    EXPECT_FALSE (graph->loadNodeState (100, juce::ValueTree()));
}

TEST (GraphSerializerTest, NodeStateUndoPutsBackParametersBypassNameAndPosition)
{
    using Keep = std::function<juce::ValueTree (const juce::ValueTree&)>;
    // An undo step may hold the state in either way. The XML text turns numbers and flags into
    // strings, so the second case checks that they are converted back.
    const std::pair<const char*, Keep> keeps[] = {
        { "kept as a tree", [] (const juce::ValueTree& tree) { return tree.createCopy(); } },
        { "kept as XML text", [] (const juce::ValueTree& tree) { return juce::ValueTree::fromXml (tree.toXmlString()); } },
    };

    for (const auto& [how, keep] : keeps)
    {
        SCOPED_TRACE (how);
        EmptyGraph graph;
        ASSERT_EQ (graph->addNode ("Gain", "Trim", { 10.0, 20.0 }), 100u);
        // The bypass methods are called through the audio node type, so the pointer from getNode()
        // has to be cast.
        auto* node = dynamic_cast<LumoraNodes::LumoraAudioNode*> (graph->getNode (100));
        ASSERT_NE (node, nullptr);

        ASSERT_TRUE (graph->setNodeParameter (100, "gainDb", -6.0f));
        node->setBypass (true);
        // Saved before the edit and kept apart from the graph, so the edit below cannot reach into
        // it.
        const auto saved = keep (graph->saveNodeState (100));

        // The edit that the undo takes back.
        ASSERT_TRUE (graph->setNodeParameter (100, "gainDb", 3.0f));
        node->setBypass (false);
        graph->setNodePosition (100, { 300.0, 400.0 });
        // The name is held twice, on the node and in the record. The edit changes both, and the
        // load must put both back.
        node->setDisplayName ("Renamed");
        graph->updateNodeDisplayName (100, "Renamed");
        // Proves that the edit took hold. Without this, the checks after the load could pass
        // although nothing was restored.
        ASSERT_FLOAT_EQ (graph->getNodeParameter (100, "gainDb"), 3.0f);
        ASSERT_FALSE (node->isBypassed());

        ASSERT_TRUE (graph->loadNodeState (100, saved));

        EXPECT_FLOAT_EQ (graph->getNodeParameter (100, "gainDb"), -6.0f);
        EXPECT_TRUE (node->isBypassed());
        EXPECT_EQ (node->getDisplayName(), "Trim");
        EXPECT_EQ (graph->getNodeInfo (100)->name, "Trim");
        EXPECT_EQ (graph->getNodeInfo (100)->position, juce::Point<double> (10.0, 20.0));
        EXPECT_EQ (node->getPosition(), juce::Point<double> (10.0, 20.0)); // from the node's own state
        // Loading works in place. Code that holds a pointer to the node, as this test does, can go
        // on using it after an undo.
        EXPECT_EQ (graph->getNode (100), node); // the same node object, not a new one
    }
}

TEST (GraphSerializerTest, NodeStateSizeRules)
{
    lumora::test::ScriptedAnnotationFactory factory;

    // Saving: an annotation node writes its record's size as stored, zero included;
    // an audio node writes none.
    {
        EmptyGraph graph;
        graph->setNodeFactory (factory);
        const auto note = graph->addNode ("StickyNote", "Note", {});
        const auto gain = graph->addNode ("Gain", "Trim", {});
        ASSERT_NE (note, 0u);
        ASSERT_NE (gain, 0u);

        // Saved before a size is set, so the record still holds 0 by 0.
        const auto zero = graph->saveNodeState (note);
        EXPECT_TRUE (static_cast<bool> (zero.getProperty ("isVisualNode")));
        ASSERT_TRUE (zero.hasProperty ("sizeX") && zero.hasProperty ("sizeY"));
        EXPECT_DOUBLE_EQ (static_cast<double> (zero.getProperty ("sizeX")), 0.0);
        EXPECT_DOUBLE_EQ (static_cast<double> (zero.getProperty ("sizeY")), 0.0);

        graph->getNodeRegistry().updateNodeSize (note, { 300.0, 200.0 });
        const auto sized = graph->saveNodeState (note);
        EXPECT_DOUBLE_EQ (static_cast<double> (sized.getProperty ("sizeX")), 300.0);
        EXPECT_DOUBLE_EQ (static_cast<double> (sized.getProperty ("sizeY")), 200.0);

        const auto audio = graph->saveNodeState (gain);
        for (const auto* property : { "isVisualNode", "sizeX", "sizeY" })
            EXPECT_FALSE (audio.hasProperty (property)) << property;
    }

    // Loading: an annotation node takes "sizeX" and "sizeY", a missing one as 0, on
    // its record and on the node; an audio node keeps its size.
    struct Case
    {
        const char* type;
        // A void value means that the property is left out of the tree, which is not the same
        // input as one written as 0.
        juce::var sizeX, sizeY;
        // The size expected in the graph's record after loading.
        juce::Point<double> record;
        std::optional<juce::Point<double>> node; // none: the node keeps its size
    };

    // In the second case the tree has just "sizeY" = 90, and the result is (0, 90): width and
    // height are taken separately. Position behaves differently, as one coordinate without the
    // other is ignored. The Gain case offers 250 by 90, yet its record stays at (0, 0).
    const Case cases[] = {
        { "StickyNote", 250.0, 90.0, { 250.0, 90.0 }, juce::Point<double> (250.0, 90.0) },
        { "StickyNote", juce::var(), 90.0, { 0.0, 90.0 }, juce::Point<double> (0.0, 90.0) },
        { "StickyNote", juce::var(), juce::var(), { 0.0, 0.0 }, juce::Point<double> (0.0, 0.0) },
        { "Gain", 250.0, 90.0, { 0.0, 0.0 }, std::nullopt },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String (c.type) + " " + c.sizeX.toString() + " x " + c.sizeY.toString());
        EmptyGraph graph;
        graph->setNodeFactory (factory);
        const auto id = graph->addNode (c.type, "n", {});
        ASSERT_NE (id, 0u);
        // Puts the record at 0 by 0 whatever size adding the node gave it, so the expected value
        // of the Gain case is well defined.
        graph->getNodeRegistry().updateNodeSize (id, {});

        juce::ValueTree tree ("node");

        if (! c.sizeX.isVoid())
            tree.setProperty ("sizeX", c.sizeX, nullptr);

        if (! c.sizeY.isVoid())
            tree.setProperty ("sizeY", c.sizeY, nullptr);

        // Taken just before the load, as the expected value for a node that must keep its size.
        const auto sizeBefore = graph->getNode (id)->getSize();
        ASSERT_TRUE (graph->loadNodeState (id, tree));
        EXPECT_EQ (graph->getNodeInfo (id)->size, c.record);
        // value_or picks the given size for the sticky notes and falls back to the size before the
        // load for the Gain.
        EXPECT_EQ (graph->getNode (id)->getSize(), c.node.value_or (sizeBefore));
    }
}

TEST (GraphSerializerTest, NodeStateMissingPropertiesAndZOrderOverTheStateChild)
{
    EmptyGraph graph;
    ASSERT_EQ (graph->addNode ("Gain", "Trim", { 10.0, 20.0 }), 100u);
    auto* node = graph->getNode (100);

    // "x" without "y" leaves the position alone.
    juce::ValueTree onlyX ("node");
    onlyX.setProperty ("x", 500.0, nullptr);
    ASSERT_TRUE (graph->loadNodeState (100, onlyX));
    EXPECT_EQ (graph->getNodeInfo (100)->position, juce::Point<double> (10.0, 20.0));

    // The tree's "zOrder" wins over the one in the node's own state, and each real
    // change is told (the state child's load always tells once).
    struct ZOrderCounter : LumoraNodes::LumoraNode::Listener
    {
        void nodeSizeChanged (LumoraNodes::LumoraNode*) override {}
        // Counts notifications, not distinct values, so going from 9 to 3 and back to 9 adds two.
        void nodeZOrderChanged (LumoraNodes::LumoraNode*) override { ++count; }
        int count = 0;
    } counter;

    // Registered after the node was added, so what happened during creation is not counted.
    node->addListener (&counter);
    const auto before = node->getZOrder();
    // The count below needs a starting value other than 9. Otherwise the first step would be no
    // change and would not be told.
    ASSERT_NE (before, 9);

    auto tree = graph->saveNodeState (100);
    tree.setProperty ("zOrder", 9, nullptr);
    // The two places disagree on purpose, 9 on the element and 3 in the state child. Loading the
    // state puts 3 on the node, so a load that applied 9 just once, before the state, would end
    // with the wrong value.
    tree.getChildWithName ("LumoraNode").setProperty ("zOrder", 3, nullptr);
    ASSERT_TRUE (graph->loadNodeState (100, tree));

    EXPECT_EQ (node->getZOrder(), 9);
    EXPECT_EQ (graph->getNodeInfo (100)->zOrder, 9);
    EXPECT_EQ (counter.count, 3); // before -> 9, the state's 3, 3 -> 9
    // The counter is destroyed before the graph and its node, so it must be taken off the node's
    // list first.
    node->removeListener (&counter);
}

TEST (GraphSerializerTest, NodeStateLoadSendsOneTopologyMessageOnlyWhenApplied)
{
    // Declared before the graph and therefore destroyed after it.
    lumora::test::DisplayConnectionHold display;

    // In a headless process the messages do not flow and the count would stay at 0, so the test is
    // skipped there instead of failing.
    if (lumora::environment::isHeadlessProcess())
        GTEST_SKIP() << "change messages need a display; run under xvfb-run";

    // A windowed graph: change messages flow.
    LumoraNodeGraph graph (lumora::sharedNullUndoHost(), nullptr);
    const auto gain = graph.addNode ("Gain", "Trim", { 10.0, 20.0 });
    ASSERT_NE (gain, 0u);
    ASSERT_TRUE (graph.setNodeProperty (gain, "customData", makeObject ({ { "a", 1 } })));
    // A copy of the record, to compare with after the load.
    const auto before = *graph.getNodeInfo (gain);

    int topology = 0;
    // Added after the setup, so adding the node and setting its custom data are not counted. Other
    // kinds of change add 0.
    const auto callback = graph.changeCallbacks.add ([&topology] (ChangeType type) { topology += type == ChangeType::Topology ? 1 : 0; });

    EXPECT_FALSE (graph.loadNodeState (4242, juce::ValueTree ("node")));
    EXPECT_FALSE (graph.loadNodeState (gain, juce::ValueTree()));
    // A refused load must be silent, or listeners would rebuild for a change that did not happen.
    EXPECT_EQ (topology, 0);

    // An empty tree changes nothing on an audio node and is still one Topology message.
    EXPECT_TRUE (graph.loadNodeState (gain, juce::ValueTree ("node")));
    EXPECT_EQ (topology, 1);

    const auto after = *graph.getNodeInfo (gain);
    EXPECT_EQ (after.position, before.position);
    EXPECT_EQ (after.zOrder, before.zOrder);
    EXPECT_EQ (after.name, before.name);
    EXPECT_EQ (after.size, before.size);
    EXPECT_TRUE (deepEquals (after.customData, before.customData));

    // The callback refers to the local counter, which goes away before the graph does, so it is
    // removed here.
    graph.changeCallbacks.remove (callback);
}

//==============================================================================
// Complete preset state

TEST (GraphSerializerTest, CompletePresetStateCarriesGraphAndMetadataWithoutViewState)
{
    lumora::test::ScriptedAnnotationFactory factory;
    SampleGraph sample (factory);

    const auto state = sample.graph->saveCompletePresetState();
    EXPECT_EQ (state.getProperty ("$$type$$", {}).toString(), "preset");
    EXPECT_FALSE (state.hasProperty ("viewState"));
    EXPECT_EQ (state.getProperty ("graph", {}).getProperty ("$$type$$", {}).toString(), "graph");

    const auto metadata = state.getProperty ("metadata", {});
    EXPECT_EQ (metadata.getProperty ("$$type$$", {}).toString(), "metadata");
    EXPECT_EQ (metadata.getProperty ("version", {}).toString(), "2.0");
    EXPECT_FALSE (static_cast<bool> (metadata.getProperty ("hasViewState", true)));
    // The cast above would also turn a number 0 into false, so the type is checked separately.
    EXPECT_TRUE (metadata.getProperty ("hasViewState", {}).isBool());
    EXPECT_EQ (static_cast<int> (metadata.getProperty ("nodeCount", -1)), 4); // the annotation node counts
    EXPECT_EQ (static_cast<int> (metadata.getProperty ("connectionCount", -1)), 3);

    // A stamp that is not valid ISO 8601 reads as time zero, which is far more than 60 seconds
    // away, so this checks the format as well as the time.
    const auto stamp = juce::Time::fromISO8601 (metadata.getProperty ("timestamp", {}).toString());
    EXPECT_LT (std::abs ((juce::Time::getCurrentTime() - stamp).inSeconds()), 60.0);

    EmptyGraph empty;
    const auto emptyMetadata = empty->saveCompletePresetState().getProperty ("metadata", {});
    // The default of -1 tells a count written as 0 from one that is missing.
    EXPECT_EQ (static_cast<int> (emptyMetadata.getProperty ("nodeCount", -1)), 0);
    EXPECT_EQ (static_cast<int> (emptyMetadata.getProperty ("connectionCount", -1)), 0);
}

TEST (GraphSerializerTest, CompletePresetStateLoadsWithoutAnnotationsWhenAsked)
{
    lumora::test::ScriptedAnnotationFactory factory;
    SampleGraph sample (factory);
    const auto state = lumora::json::parseUntrusted (juce::JSON::toString (sample.graph->saveCompletePresetState()));

    EmptyGraph clone;
    ASSERT_TRUE (clone->loadCompletePresetState (state, true));
    // The note 10000 is left out. It has no connections, so the three between the audio nodes stay
    // as they were.
    EXPECT_EQ (clone->getAllNodeIds(), (juce::Array<NodeID> { 1, 2, 100 }));
    EXPECT_EQ (clone->getAllConnections().size(), 3);
    EXPECT_EQ (clone->getActiveOutputNode(), 2u);

    // Metadata is not checked on loading.
    juce::DynamicObject::Ptr noMetadata = state.getDynamicObject()->clone();
    // Removed from a clone, so the state loaded above keeps its metadata.
    noMetadata->removeProperty ("metadata");
    EmptyGraph second;
    EXPECT_TRUE (second->loadCompletePresetState (juce::var (noMetadata.get()), true));

    // The rejected inputs are a string in place of an object, a "graph" that is text, a graph
    // whose "nodes" is a number, and a preset with no graph at all.
    for (const auto& bad : { juce::var ("preset"), makeObject ({ { "$$type$$", "preset" }, { "graph", "text" } }),
                             makeObject ({ { "$$type$$", "preset" }, { "graph", makeObject ({ { "nodes", 1 } }) } }),
                             makeObject ({ { "$$type$$", "preset" } }) })
    {
        EmptyGraph target;
        ASSERT_EQ (target->addNode ("Gain", "Keep", {}), 100u);
        EXPECT_FALSE (target->loadCompletePresetState (bad, false)) << juce::JSON::toString (bad);
        // A rejected preset must leave the target as it was, so the input has to be checked before
        // the existing nodes are cleared.
        EXPECT_EQ (target->getAllNodeIds(), (juce::Array<NodeID> { 100 }));
    }
}
