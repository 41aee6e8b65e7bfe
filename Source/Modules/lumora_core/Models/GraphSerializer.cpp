/*
 * Converts a node graph to and from two stored shapes, a value tree and a JSON-style var. Both
 * shapes come back through one loader: it checks the element counts, announces and clears the old
 * nodes, makes the new ones inside a batch operation, then restores connections and the active
 * output. Connections name their nodes by saved id, which can differ from the live id, so nodes
 * have to be made first to fill the map in LoadSession. A node that cannot be made live can
 * survive as a record holding its stored state, which the next save writes back.
 */
#include "lumora_core/Models/GraphSerializer.h"

#include "lumora_core/Models/ConnectionManager.h"
#include "lumora_core/Models/LumoraNodes/IExternalPluginProcessingNode.h"
#include "lumora_core/Models/LumoraNodes/LumoraAudioNode.h"
#include "lumora_core/Models/LumoraNodes/LumoraInputNode.h"
#include "lumora_core/Models/LumoraNodes/LumoraNode.h"
#include "lumora_core/Models/LumoraNodes/LumoraOutputNode.h"
#include "lumora_core/Models/LumoraPresetSchema.h"
#include "lumora_core/Models/NodeRegistry.h"
#include "lumora_core/Models/NodeTypeUtils.h"
#include "lumora_core/utils/IKnownPluginList.h"
#include "lumora_core/utils/LumoraCoreContext.h"
#include "lumora_core/utils/UntrustedText.h"
#include "lumora_core/utils/ValueTreeJson.h"
#include "lumora_core/utils/ValueTreeStorage.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <cstdio>
#include <exception>
#include <map>
#include <optional>
#include <set>
#include <vector>

namespace
{
namespace TypeUtils = Lumora::Utils::NodeTypeUtils;
using LumoraSerialization::ValueTreeJsonConverter;
using NodePtr = std::shared_ptr<LumoraNodes::LumoraNode>;

// The property that names an object's tree type in the JSON form. Objects without it are not
// handed to the converter: varToValueTree adds it, and the document loaders refuse a root that
// lacks it.
const char* const typeMarker = LumoraSerialization::kTypeMarker;
// The tree type of a node's own state. The value-tree form nests such a child inside the node
// element; in the JSON form the state object is the node element itself, and readNodeElement
// accepts both.
const char* const nodeStateType = "LumoraNode";

namespace Props
{
// The keys of the stored format, shared by the save and load code. Changing the text of one makes
// documents saved before lose that value on load.
const juce::Identifier id ("id");
const juce::Identifier type ("type");
const juce::Identifier name ("name");
const juce::Identifier x ("x");
const juce::Identifier y ("y");
const juce::Identifier isVisualNode ("isVisualNode");
const juce::Identifier sizeX ("sizeX");
const juce::Identifier sizeY ("sizeY");
const juce::Identifier width ("width");
const juce::Identifier height ("height");
const juce::Identifier zOrder ("zOrder");
const juce::Identifier customData ("customData");
const juce::Identifier activeOutputNode ("activeOutputNode");
const juce::Identifier graphVersion ("graphVersion");
const juce::Identifier sourceNodeId ("sourceNodeId");
const juce::Identifier sourceChannel ("sourceChannel");
const juce::Identifier destNodeId ("destNodeId");
const juce::Identifier destChannel ("destChannel");
const juce::Identifier sourcePin ("sourcePin");
const juce::Identifier nodeId ("nodeId");
const juce::Identifier nodeType ("nodeType");
const juce::Identifier displayName ("displayName");
} // namespace Props

/** Raised while a rollback reloads: the rollback has announced the old nodes already. */
thread_local int g_loadGraphRemovalAnnouncementSuppressionDepth = 0;

/** Raises this thread's suppression depth for its lifetime, on every way out. */
class ScopedRemovalAnnouncementSuppression
{
public:
    // The depth is a count and not a flag, so that nested scopes on one thread keep the
    // suppression up until the outermost one ends.
    ScopedRemovalAnnouncementSuppression() noexcept { ++g_loadGraphRemovalAnnouncementSuppressionDepth; }
    ~ScopedRemovalAnnouncementSuppression() { --g_loadGraphRemovalAnnouncementSuppressionDepth; }

private:
    // A copy would lower the depth a second time without having raised it.
    JUCE_DECLARE_NON_COPYABLE (ScopedRemovalAnnouncementSuppression)
};

/** To the current JUCE logger, or to standard error when there is none. */
void writeLog (const juce::String& message)
{
    if (juce::Logger::getCurrentLogger() != nullptr)
    {
        juce::Logger::writeToLog (message);
        return;
    }

    std::fprintf (stderr, "%s\n", message.toRawUTF8());
    std::fflush (stderr);
}

/** A deep copy of objects and arrays, so that shared data is never changed in place. */
juce::var cloneVar (const juce::var& value)
{
    // A juce::var refers to its object or array by reference count, so a plain copy would share
    // it. Other values are copied with the var.
    return (value.isObject() || value.isArray()) ? value.clone() : value;
}

/** Stored custom data back into a value; objects lose a top-level "$$type$$". */
juce::var decodeCustomDataVar (const juce::var& value)
{
    // Void stays void, so a caller that asks for an object, array or string finds nothing to
    // apply.
    if (value.isVoid())
        return {};

    // The decoder gets its own copy, so nothing it does to nested data reaches the stored value.
    auto decoded = LumoraNodes::LumoraNode::deserializeCustomDataFromStorage (cloneVar (value));

    if (auto* object = decoded.getDynamicObject())
    {
        if (decoded.isObject() && object->hasProperty (typeMarker))
        {
            // The marker is taken off a fresh clone, because the decoded object may still have
            // another holder. The object is fetched again through `decoded`: the pointer from the
            // test above still refers to the one before the clone. Markers on nested objects stay.
            decoded = decoded.clone();
            decoded.getDynamicObject()->removeProperty (typeMarker);
        }
    }

    return decoded;
}

// The condition for each fromJson call here. The object test comes first, so void, text and arrays
// count as unmarked.
bool isObjectWithTypeMarker (const juce::var& value)
{
    return value.getDynamicObject() != nullptr && value.hasProperty (typeMarker);
}

/** Stored JSON-shaped state back into a tree of the given type; invalid when the
    value is no object, nests too deeply or does not convert. */
juce::ValueTree varToValueTree (const juce::String& typeName, const juce::var& value)
{
    auto copy = value;

    // An unmarked object takes its type from `typeName`; one that has a marker keeps it for the
    // conversion, and the tree is renamed further down if the two differ.
    if (auto* object = copy.getDynamicObject(); object != nullptr && ! copy.hasProperty (typeMarker))
    {
        // The marker goes on a copy of the top-level property set, so the value passed in, often a
        // record's retained state, stays as it was. Nested values are still shared.
        auto* typed = new juce::DynamicObject (*object);
        typed->setProperty (typeMarker, typeName);
        copy = juce::var (typed);
    }

    if (! isObjectWithTypeMarker (copy))
        return {};

    auto tree = ValueTreeJsonConverter::fromJson (copy);

    if (! tree.isValid() || tree.getType().toString() == typeName)
        return tree;

    // The type of a ValueTree is fixed when it is made, so another type means a new tree that
    // takes over the properties and children.
    juce::ValueTree renamed { juce::Identifier (typeName) };

    for (int i = 0; i < tree.getNumProperties(); ++i)
    {
        const auto property = tree.getPropertyName (i);
        renamed.setProperty (property, tree.getProperty (property), nullptr);
    }

    while (tree.getNumChildren() > 0)
    {
        // A child has one parent at a time, so it leaves the old tree before it joins the new one;
        // the local handle keeps it alive in between. Taking index 0 each time preserves the
        // order.
        auto child = tree.getChild (0);
        tree.removeChild (0, nullptr);
        renamed.appendChild (child, nullptr);
    }

    return renamed;
}

/** A tree of type "LumoraNode" holding the properties and children of `tree`. */
juce::ValueTree asNodeStateTree (juce::ValueTree tree)
{
    // A tree that already has the type is returned as the same shared data. Otherwise the children
    // are moved out of the tree passed in, since a ValueTree is a handle and not a copy. A caller
    // that needs its tree intact passes createCopy(), as applyElementToNode does.
    if (tree.hasType (nodeStateType))
        return tree;

    juce::ValueTree renamed { nodeStateType };
    renamed.copyPropertiesFrom (tree, nullptr);

    while (tree.getNumChildren() > 0)
    {
        auto child = tree.getChild (0);
        tree.removeChild (0, nullptr);
        renamed.appendChild (child, nullptr);
    }

    return renamed;
}

// A missing property gives 0, which the loader takes as "no id". A finite fraction loses its
// decimals, so 3.7 reads as 3.
std::int64_t readInt64 (const juce::ValueTree& tree, const juce::Identifier& property)
{
    if (! tree.hasProperty (property))
        return 0;

    const auto& value = tree.getProperty (property);

    if (value.isDouble())
    {
        // Casting a double that does not fit into 64 bits is undefined behaviour. The bound of
        // 9.0e18 lies below 2^63, about 9.22e18, so whatever passes the check can be cast.
        const auto d = static_cast<double> (value);

        // Out-of-range or non-finite numbers become an id no graph holds.
        if (! std::isfinite (d) || d >= 9.0e18 || d <= -9.0e18)
            return -1;
    }

    return static_cast<juce::int64> (value);
}

// Reads through 64 bits first, so that a large value is noticed instead of being cut down:
// 3000000000 is above the int maximum of 2147483647 and gives the default.
int readInt (const juce::ValueTree& tree, const juce::Identifier& property, int defaultValue)
{
    if (! tree.hasProperty (property))
        return defaultValue;

    const auto wide = readInt64 (tree, property);

    if (wide < std::numeric_limits<int>::min() || wide > std::numeric_limits<int>::max())
        return defaultValue;

    return static_cast<int> (wide);
}

/** readInt64 and readInt over a value as stored (null when the property is
    absent): a tree property holds the document's value unchanged, so both forms
    read alike. */
std::int64_t readInt64Value (const juce::var* value)
{
    // A connection has to read the same whether its document took the direct path or the tree
    // path, so a change to the bounds or to the 0 for a missing value belongs in readInt64 as
    // well.
    if (value == nullptr)
        return 0;

    if (value->isDouble())
    {
        const auto d = static_cast<double> (*value);

        if (! std::isfinite (d) || d >= 9.0e18 || d <= -9.0e18)
            return -1;
    }

    return static_cast<juce::int64> (*value);
}

// The counterpart of readInt. The default carries meaning for the caller: a missing channel reads
// as 0 and a missing source pin as -1, which stands for "no pin".
int readIntValue (const juce::var* value, int defaultValue)
{
    if (value == nullptr)
        return defaultValue;

    const auto wide = readInt64Value (value);

    if (wide < std::numeric_limits<int>::min() || wide > std::numeric_limits<int>::max())
        return defaultValue;

    return static_cast<int> (wide);
}

/** A coordinate, size or z-order of a node element, checked where it enters the
    graph: a value that is no finite number or lies beyond the limits gives the
    fallback, and the load log says so. */
double checkedLayoutNumber (const juce::ValueTree& element, const juce::Identifier& property, double low, double high,
                            double fallback, std::int64_t nodeId)
{
    // Precondition: the callers have checked that the property exists. Reaching the log line
    // therefore means a value is present but unusable, not that it is missing.
    const auto& value = element.getProperty (property);

    if (const auto d = lumora::untrusted::numberWithin (value, low, high))
        return *d;

    // At most 40 characters of the value are quoted, so that a long text in a document does not
    // fill the log.
    writeLog ("GraphSerializer - WARNING: node id=" + juce::String (nodeId) + " has an unusable \"" + property.toString()
              + "\" (" + value.toString().substring (0, 40) + "); using " + juce::String (fallback) + ".");
    return fallback;
}

// A missing coordinate gives the fallback without a log line; only a present but unusable one is
// reported. The range is symmetric, as a canvas position may be negative.
double checkedCoordinate (const juce::ValueTree& element, const juce::Identifier& property, double fallback, std::int64_t nodeId)
{
    if (! element.hasProperty (property))
        return fallback;

    return checkedLayoutNumber (element, property, -lumora::untrusted::kMaxCanvasCoordinate,
                                lumora::untrusted::kMaxCanvasCoordinate, fallback, nodeId);
}

// As checkedCoordinate, but the range starts at 0.0, so a width of -5 is logged and replaced by
// the fallback.
double checkedSize (const juce::ValueTree& element, const juce::Identifier& property, double fallback, std::int64_t nodeId)
{
    if (! element.hasProperty (property))
        return fallback;

    return checkedLayoutNumber (element, property, 0.0, lumora::untrusted::kMaxCanvasCoordinate, fallback, nodeId);
}

// The z-order is a whole number and has its own check instead of the layout range. The fallback
// differs by caller: 100 while a graph loads, the node's present z-order in loadNodeState.
int checkedZOrder (const juce::ValueTree& element, int fallback, std::int64_t nodeId)
{
    if (! element.hasProperty (Props::zOrder))
        return fallback;

    const auto& value = element.getProperty (Props::zOrder);

    if (const auto z = lumora::untrusted::intWithinRange (value))
        return *z;

    writeLog ("GraphSerializer - WARNING: node id=" + juce::String (nodeId) + " has an unusable \"zOrder\" ("
              + value.toString().substring (0, 40) + "); using " + juce::String (fallback) + ".");
    return fallback;
}

// Writes the node's present size to `liveSize` whatever the answer. Each axis may be off by up to
// half a unit: with a preferred width of 200, a live width of 200.4 still counts as default and
// 200.6 does not.
bool isAtDefaultSize (const LumoraNodes::LumoraNode& node, juce::Point<double>& liveSize)
{
    liveSize = node.getSize();
    const auto preferred = node.getPreferredSize();
    return std::abs (liveSize.x - preferred.x) <= 0.5 && std::abs (liveSize.y - preferred.y) <= 0.5;
}

/** The size an annotation node's element carries; empty when it carries none. */
std::optional<juce::Point<double>> storedAnnotationSize (const NodeInfo& info, const NodePtr& node)
{
    // The record's size comes first, and only when both sides are above zero; a record of 300 x 0
    // falls through to the live node.
    if (info.size.x > 0.0 && info.size.y > 0.0)
        return info.size;

    if (node == nullptr)
        return std::nullopt;

    juce::Point<double> live;

    // A node at its preferred size is stored without one, so the document does not pin a default.
    if (isAtDefaultSize (*node, live))
        return std::nullopt;

    if (live.x > 0.0 && live.y > 0.0)
        return live;

    return std::nullopt;
}

// A plug-in type is stored either with the prefix "Plugin:" or as a name that normalises to
// "ExternalPlugin". reportLoadResult uses this to tell a missing plug-in from an unknown node
// type.
bool isPluginTypeName (const juce::String& type)
{
    return type.startsWith ("Plugin:") || TypeUtils::getNormalizedNodeType (type) == "ExternalPlugin";
}

/** The plug-in name a placeholder of a plug-in node was saved with. */
juce::String savedPluginName (const NodeInfo& info)
{
    if (auto* object = info.retainedSubtree.getDynamicObject())
    {
        // "PluginState" can be a single object or a list, of which the first entry is read. When
        // it has neither form, the property lookup yields an empty name and the record's own name
        // is used.
        auto pluginState = object->getProperty ("PluginState");

        if (pluginState.isArray() && pluginState.size() > 0)
            pluginState = pluginState[0];

        const auto name = pluginState.getProperty ("pluginName", {}).toString();

        if (name.isNotEmpty())
            return name;
    }

    return info.name;
}

juce::String nodeKindName (LumoraNodes::LumoraNode::NodeType type)
{
    // There is no default case, so a compiler that warns about unhandled enumerators points here
    // when a kind is added. createNodeForElement compares the result with an element's type name.
    switch (type)
    {
        case LumoraNodes::LumoraNode::NodeType::Audio: return "Audio";
        case LumoraNodes::LumoraNode::NodeType::Visual: return "Visual";
    }

    return "Unknown";
}

/** Announces every node as about to be removed; returns the announced ids. */
std::set<NodeID> announceAllNodesAboutToBeRemoved (LumoraNodeGraph& graph)
{
    // The ids are collected before the first callback runs, so a listener that adds or removes
    // nodes does not disturb the loop. The returned set is what announceLateNodes later compares
    // the graph with.
    std::set<NodeID> announced;

    for (auto id : graph.getAllNodeIds())
        announced.insert (id);

    for (auto id : announced)
        graph.onNodeAboutToBeRemoved.call (id);

    return announced;
}

// Looks only for ids that are in the graph now; an id that was announced and has since gone is no
// concern here.
std::set<NodeID> findUnannouncedNodeIds (LumoraNodeGraph& graph, const std::set<NodeID>& announced)
{
    std::set<NodeID> missing;

    for (auto id : graph.getAllNodeIds())
        if (announced.count (id) == 0)
            missing.insert (id);

    return missing;
}

/** Announces the nodes that appeared while the first announcement ran. The caller
    holds `lock` once; it is released around the callbacks. */
void announceLateNodes (LumoraNodeGraph& graph, const GraphSerializer::Lock& lock, const std::set<NodeID>& announced)
{
    const auto late = findUnannouncedNodeIds (graph, announced);

    // With nothing new, the lock is not let go at all, so no other thread gets in between the
    // caller's steps.
    if (late.empty())
        return;

    // One unlock undoes one hold. The lock can be taken repeatedly by its thread, so if the caller
    // held it twice it would stay locked throughout the callbacks.
    lock.unlock();

    for (auto id : late)
        graph.onNodeAboutToBeRemoved.call (id);

    lock.lock();
}

/** Ends the graph's batch operation exactly once on every way out. */
class ScopedGraphBatchOperation
{
public:
    explicit ScopedGraphBatchOperation (LumoraNodeGraph& g) : graph (g) { graph.beginBatchOperation(); }
    ~ScopedGraphBatchOperation() { end(); }

    // Can be called before the scope ends, as the loader does to finish the batch ahead of its
    // report; the destructor then finds nothing left to do.
    void end()
    {
        if (active)
        {
            // Cleared before the call, so that if ending the batch throws, the destructor does not
            // end it a second time.
            active = false;
            graph.endBatchOperation();
        }
    }

private:
    LumoraNodeGraph& graph;
    bool active = true;

    JUCE_DECLARE_NON_COPYABLE (ScopedGraphBatchOperation)
};

/** The elements of a container (first child of one of the container types), or
    the root's own children of the element types when there is no container. */
std::vector<juce::ValueTree> collectElements (const juce::ValueTree& root,
                                              std::initializer_list<const char*> containerTypes,
                                              std::initializer_list<const char*> elementTypes)
{
    // The first container type found wins, even when that container is empty: a root with an empty
    // "nodes" child yields no elements, and node elements lying directly under the root are then
    // not looked at.
    juce::ValueTree container;

    for (auto* type : containerTypes)
    {
        container = root.getChildWithName (type);

        if (container.isValid())
            break;
    }

    // The type names become identifiers once: making one from text looks it up in
    // JUCE's shared string pool under its lock, which per child dominated the load
    // of a large document.
    std::vector<juce::Identifier> types;
    types.reserve (elementTypes.size());

    for (auto* type : elementTypes)
        types.emplace_back (type);

    const auto& source = container.isValid() ? container : root;
    // Holds handles onto the document's own trees, in document order, not copies. The order
    // matters to the loader: of two node elements with the same saved id, the later one can
    // replace the earlier.
    std::vector<juce::ValueTree> elements;
    elements.reserve ((std::size_t) source.getNumChildren());

    for (const auto& child : source)
    {
        const auto childType = child.getType();

        if (std::find (types.begin(), types.end(), childType) != types.end())
            elements.push_back (child);
    }

    return elements;
}

// The form used in log lines: channel 1 of node 7 reads "7:1".
juce::String endpointText (std::int64_t id, int channel)
{
    return juce::String (id) + ":" + juce::String (channel);
}
/** A graph holds at most ConnectionManager::MAX_CONNECTIONS connections, so a
    document with more connection elements cannot load whole: it is refused before
    the graph is touched, instead of after every node and connection up to the
    limit has been made. */
bool isWithinConnectionLimit (std::size_t connectionCount)
{
    if (connectionCount <= (std::size_t) ConnectionManager::MAX_CONNECTIONS)
        return true;

    writeLog ("GraphSerializer::loadGraphFromValueTree - ERROR: " + juce::String ((juce::int64) connectionCount)
              + " connection elements, more than a graph holds (" + juce::String (ConnectionManager::MAX_CONNECTIONS)
              + "); rejecting preset load.");
    return false;
}
} // namespace

//==============================================================================
GraphSerializer::GraphSerializer (LumoraNodeGraph& owner)
    : graphLock (owner.getGraphLock()),
      graph (owner)
{
}

//==============================================================================
// Value-tree form

juce::ValueTree GraphSerializer::saveGraphState (SerializationFormat format, juce::String* error) const
{
    // The internal form takes no lock itself. It reads the records, the nodes and the connections
    // in separate steps, and holding the lock across them keeps the parts in agreement.
    const Lock::ScopedLockType sl (graphLock);
    return saveGraphStateInternal (format, error);
}

// Builds the node list, then the connections, then the active output. If the state of one or more
// nodes cannot be saved, the result is an invalid tree and `error`, when given, receives one line
// for each of them.
juce::ValueTree GraphSerializer::saveGraphStateInternal (SerializationFormat format, juce::String* error) const
{
    // The format with the value 0 is the XML one; only for it are node states passed through
    // sanitizeValueTreeForXml.
    const bool forXml = static_cast<int> (format) == 0;

    juce::ValueTree root ("LumoraNodeGraph");
    juce::ValueTree nodes (LumoraPresetSchema::NODES);
    juce::StringArray failures;

    for (const auto& [id, info] : registry().copyNodeInfoMap())
    {
        // Null for a record that has no live node. The record's name is then used in place of the
        // node's, and its retained state in place of a fresh one.
        const auto node = registry().getNodeHandle (id);

        juce::ValueTree element (LumoraPresetSchema::NODE);
        // Ids are written as int. This matches the load, which keeps a saved id only within 1 ..
        // 2^31 - 1.
        element.setProperty (Props::id, static_cast<int> (id), nullptr);
        element.setProperty (Props::type, TypeUtils::getNormalizedNodeType (info.type), nullptr);
        element.setProperty (Props::name, node != nullptr ? node->getDisplayName() : info.name, nullptr);
        element.setProperty (Props::x, info.position.x, nullptr);
        element.setProperty (Props::y, info.position.y, nullptr);

        // Needs both the exact record type "Output" and a live output node; a missing node makes
        // the cast give null, and no render settings are written.
        if (info.type == "Output")
            if (auto* output = dynamic_cast<LumoraNodes::LumoraOutputNode*> (node.get()))
                element.appendChild (output->getRenderSettings().toValueTree(), nullptr);

        if (info.isVisualNode)
        {
            element.setProperty (Props::isVisualNode, true, nullptr);

            // Without a result the size properties are left out, which is how an annotation at its
            // default size is stored.
            if (const auto size = storedAnnotationSize (info, node))
            {
                element.setProperty (Props::sizeX, size->x, nullptr);
                element.setProperty (Props::sizeY, size->y, nullptr);
            }
        }

        element.setProperty (Props::zOrder, info.zOrder, nullptr);

        // The record's value is cloned before it is serialised, so saving does not alter the
        // record.
        if (! info.customData.isVoid())
            element.setProperty (Props::customData,
                                 LumoraNodes::LumoraNode::serializeCustomDataForStorage (cloneVar (info.customData)),
                                 nullptr);

        if (node != nullptr)
        {
            try
            {
                auto state = node->saveState();

                if (forXml)
                    LumoraSerialization::sanitizeValueTreeForXml (state);

                // The element alone carries an annotation's size. Were the state to keep its own
                // size properties, an annotation stored without a size would still bring one
                // along.
                if (info.isVisualNode)
                    for (const auto& property : { Props::sizeX, Props::sizeY, Props::width, Props::height })
                        state.removeProperty (property, nullptr);

                element.appendChild (state, nullptr);
            }
            catch (const std::exception& e)
            {
                // Writing the node without its state would lose its parameters
                // while the save looks complete: the save fails instead.
                const auto message = "GraphSerializer::saveGraphState - ERROR: Failed to save the state of node id="
                                   + juce::String (id) + " type='" + info.type + "': " + e.what();
                writeLog (message);
                // The loop goes on after a failure, so that the message names each node that could
                // not be saved and not just the first.
                failures.add (message);
            }
        }
        else if (! info.retainedSubtree.isVoid())
        {
            // Puts the state that a record without a node came with back under the node state
            // type, where the next load looks for it.
            auto retained = varToValueTree (nodeStateType, info.retainedSubtree);

            if (retained.isValid())
                element.appendChild (retained, nullptr);
        }

        nodes.appendChild (element, nullptr);
    }

    if (! failures.isEmpty())
    {
        // The caller may pass null when it only needs to know that the save failed, which the
        // invalid tree already tells.
        if (error != nullptr)
            *error = failures.joinIntoString ("\n");

        return {};
    }

    root.appendChild (nodes, nullptr);

    juce::ValueTree connectionsTree (LumoraPresetSchema::CONNECTIONS);

    for (const auto& c : connections().copyConnections())
    {
        juce::ValueTree element (LumoraPresetSchema::CONNECTION);
        element.setProperty (Props::sourceNodeId, static_cast<int> (c.sourceNodeId), nullptr);
        element.setProperty (Props::sourceChannel, c.sourceChannel, nullptr);
        element.setProperty (Props::destNodeId, static_cast<int> (c.destNodeId), nullptr);
        element.setProperty (Props::destChannel, c.destChannel, nullptr);

        // A pin below zero means none is set. It is left out, and the load reads a missing pin as
        // -1 again.
        if (c.sourcePin >= 0)
            element.setProperty (Props::sourcePin, c.sourcePin, nullptr);

        connectionsTree.appendChild (element, nullptr);
    }

    root.appendChild (connectionsTree, nullptr);

    // Id 0 stands for no active output. With the property absent, the load looks for an output
    // node itself.
    if (const auto active = registry().getActiveOutputNode(); active != 0)
        root.setProperty (Props::activeOutputNode, static_cast<int> (active), nullptr);

    return root;
}

bool GraphSerializer::loadGraphState (const juce::ValueTree& tree)
{
    // Both root names are accepted: "LumoraNodeGraph" is written by the value-tree save, "graph"
    // is the type of a converted JSON document. Any other root is refused before the graph is
    // touched.
    if (! tree.isValid())
        return false;

    if (tree.getType().toString() != "LumoraNodeGraph" && tree.getType().toString() != "graph")
        return false;

    return loadGraphFromValueTree (tree, false, nullptr);
}

//==============================================================================
// JSON form

juce::var GraphSerializer::saveGraphToJSONInternal() const
{
    // The var takes ownership of the raw object at once, so the early return below, or an
    // exception from a node, frees it. `root` is only a shortcut for adding properties.
    auto* root = new juce::DynamicObject();
    juce::var document (root);
    root->setProperty (typeMarker, "graph");

    juce::Array<juce::var> nodes;

    for (const auto& [id, info] : registry().copyNodeInfoMap())
    {
        const auto node = registry().getNodeHandle (id);
        juce::var base;

        if (node != nullptr)
        {
            // Here the node's state object becomes the node element, unlike the tree form where it
            // is a child. The properties set below are written over those of the same name in the
            // state.
            base = ValueTreeJsonConverter::toJson (node->saveState());

            if (base.getDynamicObject() == nullptr)
            {
                // A node written as null would vanish on the next load.
                writeLog ("GraphSerializer::saveGraphToJSON - ERROR: The state of node id=" + juce::String (id)
                          + " type='" + info.type + "' cannot be written as JSON; the graph is not saved.");
                // The void result marks the whole save as failed; saveCompletePresetStateInternal
                // checks for it and builds no preset around it.
                return {};
            }
        }
        else if (info.retainedSubtree.isVoid())
        {
            // A record with neither a node nor a retained state still gets an element with its
            // type marker, so that its id, type, name and position are saved.
            auto* bare = new juce::DynamicObject();
            bare->setProperty (typeMarker, nodeStateType);
            base = juce::var (bare);
        }
        else
        {
            base = ValueTreeJsonConverter::toJson (varToValueTree (nodeStateType, info.retainedSubtree));
        }

        if (auto* object = base.getDynamicObject())
        {
            object->setProperty (Props::id, static_cast<int> (id));
            object->setProperty (Props::type, TypeUtils::getNormalizedNodeType (info.type));
            object->setProperty (Props::name, node != nullptr ? node->getDisplayName() : info.name);
            object->setProperty (Props::x, info.position.x);
            object->setProperty (Props::y, info.position.y);
            object->setProperty (Props::isVisualNode, info.isVisualNode);

            if (info.isVisualNode)
            {
                const auto size = storedAnnotationSize (info, node);

                // A default-size annotation must end up without a size. The state may have brought
                // its own values, so they are removed and not merely left unwritten.
                if (size.has_value())
                {
                    object->setProperty (Props::sizeX, size->x);
                    object->setProperty (Props::sizeY, size->y);
                }
                else
                {
                    object->removeProperty (Props::sizeX);
                    object->removeProperty (Props::sizeY);
                }
            }

            object->setProperty (Props::zOrder, node != nullptr ? node->getZOrder() : info.zOrder);

            // Custom data that the node's own state already wrote takes precedence and is not
            // replaced.
            if (! object->hasProperty (Props::customData))
            {
                const auto decoded = node != nullptr ? decodeCustomDataVar (node->getCustomData())
                                                     : decodeCustomDataVar (decodeCustomDataVar (info.customData));

                // Blocks of bytes go in as the stored text carries them, so that the
                // document stays writable as JSON text.
                if (decoded.isObject() || decoded.isArray() || decoded.isString())
                    object->setProperty (Props::customData, LumoraNodes::LumoraNode::customDataForJson (decoded));
            }
        }

        nodes.add (base);
    }

    root->setProperty ("nodes", nodes);

    juce::Array<juce::var> connectionList;

    for (const auto& c : connections().copyConnections())
    {
        auto* object = new juce::DynamicObject();
        object->setProperty (typeMarker, "connection");
        object->setProperty (Props::sourceNodeId, static_cast<int> (c.sourceNodeId));
        object->setProperty (Props::sourceChannel, c.sourceChannel);
        object->setProperty (Props::destNodeId, static_cast<int> (c.destNodeId));
        object->setProperty (Props::destChannel, c.destChannel);

        if (c.sourcePin >= 0)
            object->setProperty (Props::sourcePin, c.sourcePin);

        connectionList.add (juce::var (object));
    }

    root->setProperty ("connections", connectionList);

    // As in the tree form, 0 means that no output is active and the property is left out.
    if (const auto active = registry().getActiveOutputNode(); active != 0)
        root->setProperty (Props::activeOutputNode, static_cast<int> (active));

    root->setProperty (Props::graphVersion, "2.0");
    return document;
}

juce::var GraphSerializer::createGraphStateSnapshot() const
{
    // Held for the whole save, so the snapshot describes the graph at one moment.
    const Lock::ScopedLockType sl (graphLock);

    try
    {
        return saveGraphToJSONInternal();
    }
    catch (...)
    {
        // An exception gives a void snapshot. rollbackToSnapshot refuses that for its missing type
        // marker and leaves the graph's contents in place.
        return {};
    }
}

namespace
{
/** The type marker as an identifier, made once (one made from text per object
    is a look-up in JUCE's shared string pool under its lock). */
const juce::Identifier typeMarkerId (LumoraSerialization::kTypeMarker);

// Has to accept the same spellings as the connection element types listed in
// loadGraphFromValueTree; otherwise the direct path and the tree path would disagree about what a
// connection is.
bool isConnectionTypeName (const juce::String& type)
{
    return type == "connection" || type == "Connection";
}

/** True when a root property would give the tree a connection element or a
    connection container, which decides where the loader finds connections. */
bool holdsConnectionTrees (const juce::var& value)
{
    const auto isConnectionTree = [] (const juce::var& v)
    {
        auto* object = v.getDynamicObject();

        if (object == nullptr || ! object->hasProperty (typeMarkerId))
            return false;

        const auto type = object->getProperty (typeMarkerId).toString();
        return isConnectionTypeName (type) || type == "connections" || type == "Connections";
    };

    if (isConnectionTree (value))
        return true;

    // An array counts only when its first entry is a marked object; then one connection at any
    // position is enough. An array of a node followed by a connection gives true, one that starts
    // with a number gives false.
    if (auto* array = value.getArray())
        if (! array->isEmpty() && isObjectWithTypeMarker (array->getReference (0)))
            return std::any_of (array->begin(), array->end(), isConnectionTree);

    return false;
}

/** The common document shape, read without building a tree per connection: the
    root's "connections" array holds only flat "connection" objects, and no other
    root property gives the tree a connection or a connection container. Then the
    connections are read straight from the document (as the tree would hold them)
    and `withoutConnections` is the root without that array. False, with nothing
    read, for any other shape: the tree load handles it. */
bool readPlainConnections (const juce::var& document, juce::var& withoutConnections,
                           std::vector<GraphSerializer::SavedConnection>& connections)
{
    static const juce::Identifier connectionsId ("connections");
    auto* root = document.getDynamicObject();

    if (root == nullptr)
        return false;

    const auto* list = root->getProperties().getVarPointer (connectionsId);
    const auto* array = list != nullptr ? list->getArray() : nullptr;

    // A missing or empty list goes to the tree path too, where collectElements decides what the
    // document holds.
    if (array == nullptr || array->isEmpty())
        return false;

    // A connection or container elsewhere under the root could change which elements the tree path
    // picks, so such a document is left to that path.
    for (const auto& entry : root->getProperties())
        if (entry.name != connectionsId && holdsConnectionTrees (entry.value))
            return false;

    // Filled locally and handed over only at the end: when a later element turns out not to be
    // flat, the caller's variables are still untouched.
    std::vector<GraphSerializer::SavedConnection> read;
    read.reserve ((std::size_t) array->size());

    for (const auto& element : *array)
    {
        auto* object = element.getDynamicObject();

        if (object == nullptr || ! object->hasProperty (typeMarkerId)
            || ! isConnectionTypeName (object->getProperty (typeMarkerId).toString()))
            return false;

        // Anything nested (or binary) is converted by the tree path's own rules.
        for (const auto& property : object->getProperties())
            if (property.value.isObject() || property.value.isArray() || property.value.isBinaryData())
                return false;

        const auto& properties = object->getProperties();
        GraphSerializer::SavedConnection c;
        // The property names and defaults have to match those loadGraphFromValueTree uses for tree
        // elements: 0 for a missing id or channel, -1 for a missing pin.
        c.source = readInt64Value (properties.getVarPointer (Props::sourceNodeId));
        c.dest = readInt64Value (properties.getVarPointer (Props::destNodeId));
        c.sourceChannel = readIntValue (properties.getVarPointer (Props::sourceChannel), 0);
        c.destChannel = readIntValue (properties.getVarPointer (Props::destChannel), 0);
        c.sourcePin = readIntValue (properties.getVarPointer (Props::sourcePin), -1);
        read.push_back (c);
    }

    // The list is removed from a copy of the root's property set, so the caller's document keeps
    // its connections. The copy is shallow, so large node data is shared and not duplicated.
    auto* copy = new juce::DynamicObject (*root);
    withoutConnections = juce::var (copy);
    copy->removeProperty (connectionsId);
    connections = std::move (read);
    return true;
}
} // namespace

// Tries the direct reading of connections first and converts the whole document only when its
// shape does not allow that. Either way the load itself is done by loadGraphFromValueTree.
bool GraphSerializer::loadGraphFromVar (const juce::var& document, bool skipVisualNodes, lumora::LoadResult* result)
{
    juce::ValueTree tree;

    if (isObjectWithTypeMarker (document))
    {
        // A large document is mostly connections; reading them straight from the
        // document spares a tree per connection.
        juce::var withoutConnections;
        std::vector<SavedConnection> connectionsRead;

        if (readPlainConnections (document, withoutConnections, connectionsRead))
        {
            // Flat connection objects nest three levels deep, far inside the
            // depth limit, so the rest of the document decides that limit alone.
            tree = ValueTreeJsonConverter::fromJson (withoutConnections);

            // The list is passed by pointer and lives until the load returns. If the rest of the
            // document does not convert, control drops to the log line at the end, without a
            // second try.
            if (tree.isValid())
                return loadGraphFromValueTree (tree, skipVisualNodes, result, &connectionsRead);
        }
        else
        {
            tree = ValueTreeJsonConverter::fromJson (document);
        }
    }

    if (tree.isValid())
        return loadGraphFromValueTree (tree, skipVisualNodes, result);

    // Reached when the root has no type marker or the conversion failed. Nothing has been
    // announced or cleared at this point, so the old graph is still whole.
    writeLog ("GraphSerializer::loadGraphFromVar - fromJson() returned invalid ValueTree (missing $$type$$ markers?)");
    return false;
}

//==============================================================================
// Loader

/** Everything one load keeps between its phases. */
struct GraphSerializer::LoadSession
{
    // An id is in this map or in failedIds but not in both: loadNodeElement and recordFailedNode
    // each take it out of the other. The last element with a given id therefore decides how its
    // connections are treated.
    std::map<std::int64_t, NodeID> idMap;  // saved id -> live id
    std::set<std::int64_t> failedIds;      // saved ids whose node could not be made
    // Kept apart from failedIds because a connection to one of these is dropped without a log line
    // or an entry in the result.
    std::set<std::int64_t> leftOutIds;     // saved ids of annotations a render load leaves out
    std::vector<lumora::FailedNode> failedNodes;
    std::vector<lumora::SkippedConnection> skippedConnections;
};

/** One node element as the loader reads it. */
struct GraphSerializer::NodeElement
{
    juce::ValueTree element;
    // 0 when the element has no id, and -1 when the stored number does not fit. Neither is
    // requested from the graph as a live id.
    std::int64_t savedId = 0;
    juce::String type;
    juce::String name;
    juce::Point<double> position;
    int zOrder = 0;
    juce::var customData;
    // True only when the element carries custom data that decoded to an object, an array or text;
    // otherwise the record and the node keep what they were created with.
    bool applyCustomData = false;
    juce::ValueTree stateSubtree;  // the "LumoraNode" child, else the element itself
    juce::var stateJson;           // its JSON form, kept by a placeholder
};

// With no connections read beforehand, they are collected from the tree.
bool GraphSerializer::loadGraphFromValueTree (const juce::ValueTree& tree, bool skipVisualNodes, lumora::LoadResult* result)
{
    return loadGraphFromValueTree (tree, skipVisualNodes, result, nullptr);
}

// The phases run in a fixed order. A false result from the checks at the top leaves the old graph
// in place; a false result from the connections comes after the old graph has gone and leaves the
// nodes and connections made so far. A caller that wants the former graph back needs a snapshot
// taken before the load, for rollbackToSnapshot.
bool GraphSerializer::loadGraphFromValueTree (const juce::ValueTree& tree, bool skipVisualNodes, lumora::LoadResult* result,
                                              const std::vector<SavedConnection>* connectionsReadFromDocument)
{
    if (! tree.isValid())
        return false;

    const auto nodeElements = collectElements (tree, { "nodes", "Nodes" }, { "node", "Node", "LumoraNode" });
    std::vector<SavedConnection> connectionsFromTree;

    if (connectionsReadFromDocument == nullptr)
    {
        const auto connectionElements = collectElements (tree, { "connections", "Connections" }, { "connection", "Connection" });
        connectionsFromTree.reserve (connectionElements.size());

        for (const auto& element : connectionElements)
        {
            SavedConnection c;
            c.source = readInt64 (element, Props::sourceNodeId);
            c.dest = readInt64 (element, Props::destNodeId);
            c.sourceChannel = readInt (element, Props::sourceChannel, 0);
            c.destChannel = readInt (element, Props::destChannel, 0);
            c.sourcePin = readInt (element, Props::sourcePin, -1);
            connectionsFromTree.push_back (c);
        }
    }

    // Binds to whichever list applies without copying it; both outlive the rest of the function.
    const auto& savedConnections = connectionsReadFromDocument != nullptr ? *connectionsReadFromDocument : connectionsFromTree;

    // Both limits are checked before the removal is announced, so a document that is too large
    // costs the user nothing of the present graph.
    if (! isWithinNodeLimit (nodeElements) || ! isWithinConnectionLimit (savedConnections.size()))
        return false;

    // Listeners hear of the removal while the old nodes still exist, so this has to come before
    // the graph is cleared.
    announceRemovalOfOldNodes();

    // Opened before the clearing, so that the removal and the rebuilding fall into one batch. The
    // early return below ends it too, through the destructor.
    ScopedGraphBatchOperation batch (graph);
    clearForLoad();

    LoadSession session;

    for (const auto& element : nodeElements)
    {
        // The id is noted so that connections to this annotation are dropped quietly later. An
        // element without a type is recorded nowhere, so a connection that names it makes the load
        // fail.
        if (skipVisualNodes && static_cast<bool> (element.getProperty (Props::isVisualNode, false)))
            session.leftOutIds.insert (readInt64 (element, Props::id));
        else if (const auto read = readNodeElement (element, skipVisualNodes))
            loadNodeElement (*read, session);
    }

    if (! restoreConnections (savedConnections, session))
        return false;

    restoreActiveOutput (tree, session);
    // The batch ends before the report, so that the result describes the graph after the rebuild
    // that ends the batch.
    batch.end();

    if (result != nullptr)
        reportLoadResult (session, *result);

    // True does not mean complete: nodes that failed and connections skipped with them are told
    // only through `result`.
    return true;
}

bool GraphSerializer::isWithinNodeLimit (const std::vector<juce::ValueTree>& nodeElements) const
{
    // Exactly the maximum is accepted. Annotations count towards it even when a render load is
    // going to leave them out.
    if (static_cast<int> (nodeElements.size()) <= LumoraNodeGraph::maxNodes)
        return true;

    writeLog ("GraphSerializer::loadGraphFromValueTree - ERROR: " + juce::String (static_cast<int> (nodeElements.size()))
              + " node elements, more than a graph holds (" + juce::String (LumoraNodeGraph::maxNodes)
              + "); rejecting preset load.");
    return false;
}

// Two rounds: the first runs without this function holding the graph lock, the second, under the
// lock, catches nodes that were added while the first one's callbacks ran.
void GraphSerializer::announceRemovalOfOldNodes()
{
    if (g_loadGraphRemovalAnnouncementSuppressionDepth >= 1)
        return;

    const auto announced = announceAllNodesAboutToBeRemoved (graph);
    const Lock::ScopedLockType sl (graphLock);
    announceLateNodes (graph, graphLock, announced);
}

void GraphSerializer::clearForLoad()
{
    graph.removeAllNodesAndConnections();
}

// Reads everything the later steps need from an element without changing the graph. An empty
// result means the element is passed over: it has no type, or it is an annotation in a load that
// leaves those out.
std::optional<GraphSerializer::NodeElement> GraphSerializer::readNodeElement (const juce::ValueTree& element,
                                                                              bool skipVisualNodes) const
{
    NodeElement read;
    read.element = element;
    read.savedId = readInt64 (element, Props::id);
    read.type = element.getProperty (Props::type).toString();

    if (read.type.isEmpty())
        return std::nullopt;

    read.name = element.getProperty (Props::name).toString();
    read.position = { checkedCoordinate (element, Props::x, 0.0, read.savedId),
                      checkedCoordinate (element, Props::y, 0.0, read.savedId) };

    if (skipVisualNodes && static_cast<bool> (element.getProperty (Props::isVisualNode, false)))
        return std::nullopt;

    // A missing z-order depends on the nodes made so far: the graph was cleared before, so the
    // first node gets 0 and those after it get 100. A present but unusable one gives 100 in either
    // case.
    read.zOrder = element.hasProperty (Props::zOrder) ? checkedZOrder (element, 100, read.savedId)
                                                      : (registry().getNumNodes() != 0 ? 100 : 0);

    if (element.hasProperty (Props::customData))
    {
        read.customData = decodeCustomDataVar (element.getProperty (Props::customData));
        // The same three kinds the JSON save writes. A number or a boolean is decoded but not
        // applied.
        read.applyCustomData = read.customData.isObject() || read.customData.isArray() || read.customData.isString();
    }

    read.stateSubtree = element.getChildWithName (nodeStateType);

    // In the JSON form there is no nested child, because the element is the state with the
    // document's properties written into it.
    if (! read.stateSubtree.isValid())
        read.stateSubtree = element;

    read.stateJson = ValueTreeJsonConverter::toJson (read.stateSubtree);
    return read;
}

void GraphSerializer::loadNodeElement (const NodeElement& read, LoadSession& session)
{
    // The order matters: the id is mapped as soon as the node exists, then its record is brought
    // up to date, and the node itself comes last, because applyElementToNode reads the size back
    // from the record.
    const auto live = createNodeForElement (read, session);

    if (live == 0)
    {
        recordFailedNode (read, session);
        return;
    }

    // Saved id 0 stands for "no id" and is never mapped.
    if (read.savedId != 0)
    {
        session.idMap[read.savedId] = live;
        session.failedIds.erase (read.savedId);
    }

    // Without a live node only the record is updated; the state stays with the record for the next
    // save.
    if (const auto node = updateRecordForElement (read, live))
        applyElementToNode (read, live, *node);
}

NodeID GraphSerializer::createNodeForElement (const NodeElement& read, const LoadSession& session)
{
    // Saved ids outside 1 .. 2^31 - 1 are renumbered, and so is a saved id that
    // a renumbered node of this load already took.
    NodeID requestedId = isKeepableSavedId (read.savedId) ? static_cast<NodeID> (read.savedId) : 0;

    // Say an element with the saved id 3000000000 was given live id 1. When an element with saved
    // id 1 follows, id 1 is taken but the map has no entry for saved id 1, so the request becomes
    // 0 and it gets another id. If the map has 1 -> 1, this is a second element with the same
    // saved id, and the request stands.
    if (requestedId != 0 && registry().hasNodeInfo (requestedId))
        if (auto it = session.idMap.find (read.savedId); it == session.idMap.end() || it->second != requestedId)
            requestedId = 0;

    // A graph loads with one input node. A further "Input" element under another id returns 0 and
    // is recorded as failed, which lets the load go on without it and its connections.
    if (TypeUtils::getNormalizedNodeType (read.type) == "Input")
        if (const auto existing = registry().findFirstNodeIdByExactType ("Input"); existing.has_value() && *existing != requestedId)
            return 0;

    const auto live = addNodeWithState (read, requestedId);

    // Only one case goes on from here: no node was made although an id was requested, and a live
    // node holds that id. Otherwise the first attempt's result stands, 0 included.
    if (live != 0 || requestedId == 0 || ! registry().hasNodeObject (requestedId))
        return live;

    const auto existing = registry().getNodeHandle (requestedId);
    const auto elementKind = TypeUtils::getNormalizedNodeType (read.type);
    const auto existingKind = existing != nullptr ? TypeUtils::getNormalizedNodeType (nodeKindName (existing->getNodeType()))
                                                  : juce::String();

    if (existing != nullptr && (elementKind == existingKind || elementKind.equalsIgnoreCase (existingKind)))
        return requestedId;

    // A later element with the same saved id replaces the node of the earlier one.
    retireReplacedNode (requestedId, existing);
    // The second attempt works on an id that retireReplacedNode has just freed; if it gives 0 as
    // well, the element counts as failed.
    return addNodeWithState (read, requestedId);
}

void GraphSerializer::recordFailedNode (const NodeElement& read, LoadSession& session) const
{
    writeLog ("GraphSerializer::loadGraphFromValueTree - ERROR: Failed to create node id=" + juce::String (read.savedId)
              + " type='" + read.type + "' name='" + read.name + "'." + " Connections referencing this node will be skipped.");

    // From here on, a connection to this id is skipped and reported. Without the entry in
    // failedIds it would count as a missing endpoint and make the whole load fail.
    if (read.savedId != 0)
    {
        session.idMap.erase (read.savedId);
        session.failedIds.insert (read.savedId);
    }

    session.failedNodes.push_back ({ read.savedId, read.type, read.name });
}

// Brings the record in line with the element and returns the live node, or null when the record
// stands alone. The caller uses that to decide whether there is a node to load state into.
std::shared_ptr<LumoraNodes::LumoraNode> GraphSerializer::updateRecordForElement (const NodeElement& read, NodeID live)
{
    const auto& element = read.element;
    const auto record = registry().getNodeInfoCopy (live);
    std::optional<juce::Point<double>> size;

    // One of the two properties is enough. An element with only sizeX changes the width and keeps
    // the record's height.
    if (element.hasProperty (Props::sizeX) || element.hasProperty (Props::sizeY))
    {
        auto stored = record.has_value() ? record->size : juce::Point<double>();

        stored.x = checkedSize (element, Props::sizeX, stored.x, read.savedId);
        stored.y = checkedSize (element, Props::sizeY, stored.y, read.savedId);

        size = stored;
    }

    const Lock::ScopedLockType sl (graphLock);

    if (record.has_value())
    {
        // A live node is an annotation node when its type makes one; the record of
        // a type this build does not know keeps what the element says, so that it
        // is saved as it came and stays out of render clones.
        bool isVisual = record->isVisualNode;

        if (record->isUnavailable && element.hasProperty (Props::isVisualNode))
        {
            isVisual = static_cast<bool> (element.getProperty (Props::isVisualNode));

            if (isVisual != record->isVisualNode)
                markPlaceholderAsAnnotation (live, isVisual);
        }

        registry().updateNodeZOrderAndRetain (live, read.zOrder);
        registry().updateNodeDisplayName (live, read.name);

        // Only annotations take their size from the element; for other nodes a stored size is
        // ignored.
        if (size.has_value() && isVisual)
            registry().updateNodeSize (live, *size);

        if (read.applyCustomData)
            registry().updateNodeInfoCustomData (live, read.customData);
    }

    return registry().getNodeHandle (live);
}

void GraphSerializer::applyElementToNode (const NodeElement& read, NodeID live, LumoraNodes::LumoraNode& node)
{
    node.setZOrder (read.zOrder);

    // The record already holds this value, so the node gets a clone; otherwise a change made
    // through one would show in the other.
    if (read.applyCustomData)
        node.setCustomData (cloneVar (read.customData));

    // Worked on as a copy, because the renaming moves children and the lines below set properties,
    // while the document tree has to stay as it was.
    auto state = asNodeStateTree (read.stateSubtree.createCopy());
    // The live id replaces whatever the state holds. After renumbering, say from 3000000000 to 1,
    // the node would otherwise be given the saved id.
    state.setProperty (Props::nodeId, static_cast<int> (live), nullptr);

    // The node type and display name are filled in only where the state lacks them; what the state
    // says comes first.
    if (! state.hasProperty (Props::nodeType))
        state.setProperty (Props::nodeType, static_cast<int> (node.getNodeType()), nullptr);

    if (! state.hasProperty (Props::displayName) || state.getProperty (Props::displayName).toString().isEmpty())
        state.setProperty (Props::displayName, read.name, nullptr);

    // Done for both document forms, and before the node reads the state.
    LumoraSerialization::decodeValueTreeFromXml (state);

    // Loading can change the node's name, so the record takes over the name the node ended up
    // with.
    if (node.loadState (state))
        graph.updateNodeDisplayName (live, node.getDisplayName());

    // Comes after loadState, so that the record's size wins over a size the state may have set. A
    // record without a positive width and height leaves the node's own size alone.
    if (const auto after = registry().getNodeInfoCopy (live);
        after.has_value() && after->isVisualNode && after->size.x > 0.0 && after->size.y > 0.0)
        node.setSize (after->size);
}

// Each connection ends in one of three ways: made, left out because an endpoint is known to be
// absent, or fatal. Ids are translated through the session map, so all node elements have to be
// loaded before this runs.
bool GraphSerializer::restoreConnections (const std::vector<SavedConnection>& savedConnections, LoadSession& session)
{
    for (const auto& saved : savedConnections)
    {
        const auto source = saved.source;
        const auto dest = saved.dest;
        const auto sourceChannel = saved.sourceChannel;
        const auto destChannel = saved.destChannel;
        const auto sourcePin = saved.sourcePin;

        // Saved id 0 is never in the map, so an endpoint without an id cannot be found and later
        // counts as missing.
        const auto sourceIt = session.idMap.find (source);
        const auto destIt = session.idMap.find (dest);
        const bool sourceFound = source != 0 && sourceIt != session.idMap.end();
        const bool destFound = dest != 0 && destIt != session.idMap.end();

        // Annotations left out on purpose take their connections with them.
        if ((! sourceFound && source != 0 && session.leftOutIds.count (source) != 0)
            || (! destFound && dest != 0 && session.leftOutIds.count (dest) != 0))
            continue;

        if (sourceFound && destFound)
        {
            // A connection between two existing nodes that the graph refuses ends the load; it is
            // not dropped, since the sound would then differ from the saved one without notice.
            if (! graph.connectNodes (sourceIt->second, sourceChannel, destIt->second, destChannel, sourcePin))
            {
                writeLog ("GraphSerializer::loadGraphFromValueTree - ERROR: Rejected connection " + endpointText (source, sourceChannel)
                          + " -> " + endpointText (dest, destChannel) + " while loading preset state.");
                return false;
            }

            continue;
        }

        // An endpoint is "failed" only when an element for it was read and its node could not be
        // made. An id that no element mentioned is neither found nor failed and goes on to the
        // error below.
        const bool sourceFailed = ! sourceFound && session.failedIds.count (source) != 0;
        const bool destFailed = ! destFound && session.failedIds.count (dest) != 0;

        if ((sourceFound || sourceFailed) && (destFound || destFailed))
        {
            // An endpoint is a node that could not be created: the connection goes
            // with it, and the result says so.
            writeLog ("GraphSerializer::loadGraphFromValueTree - WARNING: Skipped connection " + endpointText (source, sourceChannel)
                      + " -> " + endpointText (dest, destChannel) + " (its node was not created).");
            session.skippedConnections.push_back ({ source, sourceChannel, dest, destChannel, sourcePin });
            continue;
        }

        writeLog ("GraphSerializer::loadGraphFromValueTree - ERROR: Missing connection endpoint " + endpointText (source, sourceChannel)
                  + " -> " + endpointText (dest, destChannel) + " (source " + juce::String (sourceFound ? "ok" : "NOT FOUND")
                  + ", dest " + juce::String (destFound ? "ok" : "NOT FOUND") + " in idMap); rejecting preset load.");
        // The document contradicts itself here: it names a node that it does not contain.
        return false;
    }

    return true;
}

// The search for an output node is only for documents that name none. A saved id that maps to no
// node of this load sets nothing here.
void GraphSerializer::restoreActiveOutput (const juce::ValueTree& tree, const LoadSession& session)
{
    const auto savedActive = readInt64 (tree, Props::activeOutputNode);

    if (savedActive != 0)
    {
        if (auto it = session.idMap.find (savedActive); it != session.idMap.end())
            graph.setActiveOutputNode (it->second);
    }
    else if (const auto outputId = graph.findOutputNodeId(); outputId != 0)
    {
        graph.setActiveOutputNode (outputId);
    }
}

// Appends to `result` and does not clear it, so a caller that reuses one keeps the earlier
// entries.
void GraphSerializer::reportLoadResult (const LoadSession& session, lumora::LoadResult& result) const
{
    const Lock::ScopedLockType sl (graphLock);
    const auto* context = graph.getCoreContext();
    // Without a context or a plug-in list, live plug-in nodes are not checked; records without a
    // node are still reported.
    const lumora::IKnownPluginList* knownPlugins = context != nullptr ? context->knownPluginList : nullptr;

    for (const auto& [id, info] : registry().copyNodeInfoMap())
    {
        if (info.isUnavailable)
        {
            // A placeholder is named by its saved plug-in name if it is a plug-in, else by the
            // type that is unknown. The last field is false here and true for the live nodes
            // reported below.
            if (isPluginTypeName (info.type))
                result.unavailable.push_back ({ id, savedPluginName (info), lumora::UnavailableNode::Reason::MissingPlugin, false });
            else
                result.unavailable.push_back ({ id, info.type, lumora::UnavailableNode::Reason::UnknownType, false });

            continue;
        }

        if (auto* plugin = dynamic_cast<lumora::IExternalPluginProcessingNode*> (registry().getAudioNode (id)))
        {
            const auto pluginState = plugin->getPluginState();
            const auto identifier = pluginState.getProperty ("pluginIdentifier").toString();
            const auto pluginName = pluginState.getProperty ("pluginName").toString();

            // A live plug-in node is reported when the list has no description for its identifier,
            // which shows as an empty description name. A node without an identifier has nothing
            // to look up and is left out.
            if (identifier.isNotEmpty() && knownPlugins != nullptr
                && knownPlugins->getPluginDescriptionByID (identifier, pluginName).name.isEmpty())
                result.unavailable.push_back ({ id, pluginName, lumora::UnavailableNode::Reason::MissingPlugin, true });
        }
    }

    result.failedNodes.insert (result.failedNodes.end(), session.failedNodes.begin(), session.failedNodes.end());
    result.skippedConnections.insert (result.skippedConnections.end(), session.skippedConnections.begin(),
                                      session.skippedConnections.end());
}

NodeID GraphSerializer::addNodeWithState (const NodeElement& read, NodeID requestedId)
{
    // Holds the state only for the duration of addNodeWithId. It is cleared on both ways out, so
    // that the next node created does not meet the state of this one.
    pendingNodeState = read.stateJson;
    NodeID made = 0;

    try
    {
        made = graph.addNodeWithId (read.type, read.name, read.position, requestedId);
    }
    catch (...)
    {
        pendingNodeState = juce::var();
        throw;
    }

    pendingNodeState = juce::var();

    // Has an effect only when the graph made a record without a live node; for a real node it
    // returns without a change.
    if (made != 0)
        keepRetainedState (made, read.stateJson);

    return made;
}

// Frees an id for a second use: the callbacks are released and the node is taken out before its
// record and core entry go. The caller's handle keeps the node alive throughout. Everything
// happens under one hold of the lock, so that no other holder sees the id half removed.
void GraphSerializer::retireReplacedNode (NodeID id, const std::shared_ptr<LumoraNodes::LumoraNode>& existing)
{
    const Lock::ScopedLockType sl (graphLock);

    if (auto* audio = dynamic_cast<LumoraNodes::LumoraAudioNode*> (existing.get()))
        LumoraNodeGraph::releaseNodeCallbacks (*audio);

    registry().disconnectCoreAtomicBridge (id);
    // Required by the call but not used: the active output is chosen once all nodes and
    // connections are loaded.
    bool wasActiveOutput = false;
    registry().retireNodeForRemoval (id, 0, 0, wasActiveOutput);
    registry().eraseNodeInfo (id);
    registry().setCore (id, nullptr);
}

// `change` edits a copy of the record and returns whether it is to be stored; on false the
// registry is left alone.
template <typename Change>
void GraphSerializer::updatePlaceholderRecord (NodeID id, Change&& change)
{
    const Lock::ScopedLockType sl (graphLock);

    // A record with a live node is off limits here: erasing and adding it back as record-only
    // would not suit a node that exists.
    if (registry().hasNodeObject (id))
        return;

    auto info = registry().getNodeInfoCopy (id);

    // The registry has no setter for these fields: the record is put back whole.
    if (info.has_value() && change (*info))
    {
        // Between these two calls the id has no record, which is why the lock spans both.
        registry().eraseNodeInfo (id);
        registry().addRecordOnlyNode (std::move (*info));
    }
}

void GraphSerializer::keepRetainedState (NodeID id, const juce::var& state)
{
    if (state.isVoid())
        return;

    // The record of a node that was not made keeps the state it came with, so
    // that the next save writes it back.
    updatePlaceholderRecord (id, [&state] (NodeInfo& info)
    {
        // A state that is already kept is not overwritten.
        if (! info.retainedSubtree.isVoid())
            return false;

        info.retainedSubtree = state;
        return true;
    });
}

// Stores the record without comparing, as the caller has already found the flag to differ. That
// caller holds the graph lock, which is taken once more inside.
void GraphSerializer::markPlaceholderAsAnnotation (NodeID id, bool isAnnotation)
{
    updatePlaceholderRecord (id, [isAnnotation] (NodeInfo& info)
    {
        info.isVisualNode = isAnnotation;
        return true;
    });
}

// Puts back a graph saved by createGraphStateSnapshot. Unlike an ordinary load, it holds the graph
// lock throughout, so no other holder sees the graph between the failed load and the restored
// state.
bool GraphSerializer::rollbackToSnapshot (const juce::var& snapshot)
{
    const auto announced = announceAllNodesAboutToBeRemoved (graph);

    // The load's batch ends with a rebuild, which takes the rebuild owner lock
    // and then graphLock; holding graphLock across the load therefore needs the
    // owner lock first, in that same order.
    std::unique_lock<lumora::threading::PriorityInheritingRecursiveMutex> ownerScope;

    if (auto* coordinator = graph.getGraphRebuildCoordinator())
        ownerScope = std::unique_lock<lumora::threading::PriorityInheritingRecursiveMutex> (coordinator->ownerLock);

    const Lock::ScopedLockType sl (graphLock);
    announceLateNodes (graph, graphLock, announced);

    // An unusable snapshot is refused before the graph is cleared, although its nodes have been
    // announced by then.
    if (! isObjectWithTypeMarker (snapshot))
        return false;

    auto tree = ValueTreeJsonConverter::fromJson (snapshot);

    if (! tree.isValid())
        return false;

    try
    {
        // The load would announce the same nodes again; the depth is raised on this thread only
        // and falls when the load returns or throws.
        const ScopedRemovalAnnouncementSuppression suppression;
        return loadGraphFromValueTree (tree, false, nullptr);
    }
    catch (...)
    {
        return false;
    }
}

//==============================================================================
// Node state

juce::ValueTree GraphSerializer::saveNodeState (NodeID nodeId) const
{
    // Saves a single node in the element layout of the value-tree form, with the state as a child.
    // An id without a record gives an invalid tree.
    const Lock::ScopedLockType sl (graphLock);
    const auto info = registry().getNodeInfoCopy (nodeId);

    if (! info.has_value())
        return {};

    juce::ValueTree tree (LumoraPresetSchema::NODE);
    tree.setProperty (Props::id, static_cast<int> (nodeId), nullptr);
    tree.setProperty (Props::type, TypeUtils::getNormalizedNodeType (info->type), nullptr);
    tree.setProperty (Props::x, info->position.x, nullptr);
    tree.setProperty (Props::y, info->position.y, nullptr);

    if (info->isVisualNode)
    {
        tree.setProperty (Props::isVisualNode, true, nullptr);
        tree.setProperty (Props::sizeX, info->size.x, nullptr);
        tree.setProperty (Props::sizeY, info->size.y, nullptr);
    }

    const auto node = registry().getNodeHandle (nodeId);

    // Name and z-order come from the live node where there is one, else from the record.
    tree.setProperty (Props::name, node != nullptr ? node->getDisplayName() : info->name, nullptr);
    tree.setProperty (Props::zOrder, node != nullptr ? node->getZOrder() : info->zOrder, nullptr);

    if (! info->customData.isVoid())
        tree.setProperty (Props::customData,
                          LumoraNodes::LumoraNode::serializeCustomDataForStorage (cloneVar (info->customData)),
                          nullptr);

    if (node != nullptr)
    {
        auto state = node->saveState();
        // There is no format to choose here, so the state is always put into the XML form;
        // loadNodeState always decodes it.
        LumoraSerialization::sanitizeValueTreeForXml (state);
        tree.appendChild (state, nullptr);
    }

    return tree;
}

// Applies a tree from saveNodeState to a node that already exists; it never creates one. It
// returns false only when the record or the tree is missing.
bool GraphSerializer::loadNodeState (NodeID nodeId, const juce::ValueTree& tree)
{
    const Lock::ScopedLockType sl (graphLock);
    const auto info = registry().getNodeInfoCopy (nodeId);

    if (! info.has_value() || ! tree.isValid())
        return false;

    auto node = registry().getNodeHandle (nodeId);

    // The position is changed only when both coordinates are present. An unusable one keeps its
    // present value: with x unreadable and y = 50, only y moves.
    if (tree.hasProperty (Props::x) && tree.hasProperty (Props::y))
        registry().updateNodePosition (nodeId, { checkedCoordinate (tree, Props::x, info->position.x, nodeId),
                                                 checkedCoordinate (tree, Props::y, info->position.y, nodeId) });

    const int zOrder = checkedZOrder (tree, info->zOrder, nodeId);
    // Updates the record and gives back the node, which is null for a record without one; the
    // steps on the node below are then passed over.
    node = registry().updateNodeZOrderAndRetain (nodeId, zOrder);

    if (node != nullptr)
        node->setZOrder (zOrder);

    if (info->isVisualNode)
    {
        const juce::Point<double> size (checkedSize (tree, Props::sizeX, 0.0, nodeId),
                                        checkedSize (tree, Props::sizeY, 0.0, nodeId));
        registry().updateNodeSize (nodeId, size);

        if (node != nullptr)
            node->setSize (size);
    }

    const bool hasCustomData = tree.hasProperty (Props::customData);

    if (hasCustomData)
        registry().updateNodeInfoCustomData (nodeId, decodeCustomDataVar (tree.getProperty (Props::customData)));

    if (node != nullptr)
    {
        const auto stateChild = tree.getChildWithName (nodeStateType);

        if (stateChild.isValid())
        {
            auto state = stateChild.createCopy();
            LumoraSerialization::decodeValueTreeFromXml (state);
            node->loadState (state);
        }

        // Set again because loading the state may have changed it. The name and custom data follow
        // for the same reason: the element's values win over those inside the state.
        node->setZOrder (zOrder);

        if (tree.hasProperty (Props::name))
        {
            const auto name = tree.getProperty (Props::name).toString();
            node->setDisplayName (name);
            registry().updateNodeDisplayName (nodeId, name);
        }

        // Decoded anew and not taken from the record, so that the node and the record do not share
        // one object.
        if (hasCustomData)
            node->setCustomData (decodeCustomDataVar (tree.getProperty (Props::customData)));
    }

    // Sent once, after record and node both hold the new values.
    graph.sendChangeMessage (ChangeType::Topology, ChangeOrigin::External);
    return true;
}

//==============================================================================
// Complete preset state

juce::var GraphSerializer::saveCompletePresetStateInternal() const
{
    // Wraps the graph document and some metadata into one object. It takes no lock, so the counts
    // agree with the document only if the caller keeps the graph from changing meanwhile.
    auto graphDocument = saveGraphToJSONInternal();

    // A graph that could not be written makes the whole preset void, so that no preset is stored
    // with its graph missing.
    if (graphDocument.getDynamicObject() == nullptr)
        return {};

    auto* root = new juce::DynamicObject();
    juce::var state (root);
    root->setProperty (typeMarker, "preset");
    root->setProperty ("graph", graphDocument);

    auto* metadata = new juce::DynamicObject();
    metadata->setProperty (typeMarker, "metadata");
    metadata->setProperty ("version", "2.0");
    metadata->setProperty ("timestamp", juce::Time::getCurrentTime().toISO8601 (true));
    metadata->setProperty ("nodeCount", registry().getNumNodes());
    metadata->setProperty ("connectionCount", connections().getNumConnections());
    metadata->setProperty ("hasViewState", false);

    root->setProperty ("metadata", juce::var (metadata));
    return state;
}

// Expects the object built by saveCompletePresetStateInternal, but needs only its "graph" entry;
// the metadata is not read. Each failed check returns before the present graph is touched.
bool GraphSerializer::loadCompletePresetState (const juce::var& state, lumora::IPresetStateObserver*, bool skipVisualNodes)
{
    if (state.getDynamicObject() == nullptr || ! state.hasProperty ("graph"))
        return false;

    const auto graphDocument = state.getProperty ("graph", {});

    if (! isObjectWithTypeMarker (graphDocument))
        return false;

    const auto tree = ValueTreeJsonConverter::fromJson (graphDocument);

    if (! tree.isValid())
        return false;

    // Passes no result object, so nodes that could not be made show only in the log.
    return loadGraphFromValueTree (tree, skipVisualNodes, nullptr);
}
