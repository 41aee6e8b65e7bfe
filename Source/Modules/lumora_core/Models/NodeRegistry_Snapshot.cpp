/*
 * Copies the graph's records, node facts and connections into plain values, works out which nodes
 * feed the output, and shares that set with other threads. The two halves lock differently: the
 * snapshot runs under the graph lock, while publishing and reading the active path use an atomic
 * pointer and a small mutex of their own. A set from computeActivePath is fit to hand to
 * publishActivePathNodes, whose history owns it while the pointer names it. Readers go through
 * getPublishedActivePathNodes, which turns that pointer back into a strong reference.
 */
#include "lumora_core/Models/NodeRegistry.h"

#include "lumora_core/Models/LumoraNodes/IExternalPluginProcessingNode.h"
#include "lumora_core/Models/LumoraNodes/LumoraGateNode.h"
#include "lumora_core/Models/LumoraNodes/InputProvider.h"
#include "lumora_core/Models/LumoraNodes/LumoraAudioNode.h"
#include "lumora_core/Models/LumoraNodes/LumoraNode.h"
#include "lumora_core/Models/NodeTypeUtils.h"

#include <algorithm>
#include <set>
#include <unordered_map>

namespace
{
namespace TypeUtils = Lumora::Utils::NodeTypeUtils;

// The exact spelling is tested first, which skips normalising in the plain case; other spellings
// match when both sides normalise to the same text.
bool isOutputType (const juce::String& type)
{
    return type == "Output" || TypeUtils::getNormalizedNodeType (type) == TypeUtils::getNormalizedNodeType ("Output");
}

bool isInputType (const juce::String& type)
{
    return type == "Input" || TypeUtils::getNormalizedNodeType (type) == TypeUtils::getNormalizedNodeType ("Input");
}
} // namespace

//==============================================================================
NodeID NodeRegistry::GraphBuildSnapshot::resolveOutputNodeId (std::optional<NodeID> requestedOutputNodeId) const
{
    if (requestedOutputNodeId.has_value() && *requestedOutputNodeId != 0)
        return *requestedOutputNodeId;

    if (activeOutputNodeId != 0)
        return activeOutputNodeId;

    // The minimum is searched for rather than taken from the first match, so the answer does not
    // depend on the order of the public nodes vector: Output entries 120 and 105 give 105. Id 0 is
    // skipped because it means "none" here.
    std::optional<NodeID> lowest;

    for (const auto& node : nodes)
        if (node.id != 0 && isOutputType (node.type) && (! lowest.has_value() || node.id < *lowest))
            lowest = node.id;

    return lowest.value_or (0);
}

NodeRegistry::GraphBuildSnapshot NodeRegistry::createGraphBuildSnapshot (const ConnectionManager& connectionSource) const
{
    // Held until the return, so records, connections and the active output belong to the same
    // moment. The lock is recursive, so a node object called below may take it again on this
    // thread.
    const ScopedLock sl (graphLock);

    GraphBuildSnapshot snapshot;
    snapshot.nodes.reserve (nodeInfos.size());

    for (const auto& [id, info] : nodeInfos)
    {
        GraphBuildNodeSnapshot entry;
        entry.id = info.id;
        entry.type = info.type;
        entry.name = info.name;
        entry.position = info.position;
        entry.size = info.size;
        entry.zOrder = info.zOrder;
        entry.isVisualNode = info.isVisualNode;
        entry.customData = info.customData;
        entry.isUnavailable = info.isUnavailable;
        entry.retainedSubtree = info.retainedSubtree;
        entry.normalizedType = TypeUtils::getNormalizedNodeType (info.type);

        if (isInputType (info.type))
        {
            // Replaces the normalised name set above, so every spelling of the input type ends up
            // as the same text in the snapshot.
            entry.normalizedType = "InputSource";
            entry.isInputSource = true;
        }

        if (const auto node = findNodeLocked (id))
        {
            if (auto* audioNode = dynamic_cast<LumoraNodes::LumoraAudioNode*> (node.get()))
            {
                entry.numInputChannels = audioNode->getNumInputChannels();
                entry.numOutputChannels = audioNode->getNumOutputChannels();
                entry.latencySamples = audioNode->getLatencySamples();
                // A node reporting 2 outputs whose properties say 6 is recorded with 6.
                entry.numOutputChannels = std::max (entry.numOutputChannels, audioNode->getNodeProperties().numberOfChannels);
            }

            // Tested apart from the audio cast, not as its alternative, because one object may be
            // both.
            if (auto* provider = dynamic_cast<const LumoraNodes::InputProvider*> (node.get()))
            {
                entry.isInputProvider = true;
                entry.inputNodeId = provider->getInputNodeId();
            }

            // The gate is asked first; the plug-in interface is consulted only for objects that
            // are not gates.
            if (auto* gate = dynamic_cast<const LumoraNodes::LumoraGateNode*> (node.get()))
                entry.sidechainNodeId = gate->getSidechainNodeId();
            else if (auto* plugin = dynamic_cast<const lumora::IExternalPluginProcessingNode*> (node.get()))
                entry.sidechainNodeId = plugin->getSidechainNodeId();
        }

        snapshot.nodes.push_back (std::move (entry));
    }

    auto connections = connectionSource.copyConnections();
    snapshot.connections.reserve (connections.size());
    snapshot.connections.assign (connections.begin(), connections.end());

    snapshot.activeOutputNodeId = activeOutputNodeId;
    return snapshot;
}

//==============================================================================
lumora::ActivePathSetPtr NodeRegistry::computeActivePath (NodeID activeOutputNodeId,
                                                          const std::vector<ConnectionManager::NodeConnection>& connections,
                                                          const std::function<bool (NodeID)>& isTap)
{
    if (activeOutputNodeId == 0)
        return {};

    // Everything that reaches the output, walked without recursion so that long
    // chains cannot exhaust the stack; each id is visited once, so cycles end.
    std::unordered_map<NodeID, std::vector<NodeID>> sourcesByDestination;

    // The edges are stored backwards, from destination to sources. Connections 1 to 2 and 2 to 3
    // with output 3 give 3:[2] and 2:[1], so the walk visits 3, 2, 1.
    for (const auto& connection : connections)
        sourcesByDestination[connection.destNodeId].push_back (connection.sourceNodeId);

    std::set<NodeID> reached;
    std::vector<NodeID> toVisit { activeOutputNodeId };

    while (! toVisit.empty())
    {
        const auto id = toVisit.back();
        toVisit.pop_back();

        // An id can be waiting twice when two visited nodes share a source, since it is marked on
        // being taken out, not on being pushed. The second copy is dropped here.
        if (! reached.insert (id).second)
            continue;

        if (const auto it = sourcesByDestination.find (id); it != sourcesByDestination.end())
            for (const auto source : it->second)
                if (reached.count (source) == 0)
                    toVisit.push_back (source);
    }

    // Taps fed from the path count as on it; a tap found here counts for the
    // connections after it.
    if (isTap != nullptr)
        for (const auto& connection : connections)
            if (reached.count (connection.sourceNodeId) != 0 && reached.count (connection.destNodeId) == 0
                && isTap (connection.destNodeId))
                reached.insert (connection.destNodeId);

    // The output itself is always in the set, so a non-zero output without connections still gives
    // a set of one.
    auto set = std::make_shared<lumora::ActivePathSet>();
    set->max_load_factor (1.0f);
    set->reserve (reached.size());
    set->insert (reached.begin(), reached.end());
    return set;
}

void NodeRegistry::publishActivePathNodes (lumora::ActivePathSetPtr set)
{
    if (registryDestroying.load (std::memory_order_acquire))
        return;

    if (set == nullptr || set->empty())
    {
        activePath.activePathNodes.store (nullptr, std::memory_order_seq_cst);
        return;
    }

    const std::lock_guard<std::mutex> guard (activePath.activePathMutex);

    // Checked again because destruction may have begun while this thread waited for the mutex.
    if (registryDestroying.load (std::memory_order_acquire))
        return;

    auto& history = activePath.activePathHistory;
    // Taken before the move below, which leaves the parameter empty.
    const auto* raw = set.get();
    history.push_back (std::move (set));

    // The newest entry sits at the back and survives: with 9 entries, only the first goes. A
    // reader already holding a dropped set keeps it alive through its own reference.
    if (history.size() > activePathHistoryLimit)
        history.erase (history.begin(), history.begin() + (std::ptrdiff_t) (history.size() - activePathHistoryLimit));

    // Stored only after the history owns the set; the other order would let a reader load a
    // pointer that it cannot yet find there.
    activePath.activePathNodes.store (raw, std::memory_order_seq_cst);
}

lumora::ActivePathSetPtr NodeRegistry::getPublishedActivePathNodes() const
{
    if (registryDestroying.load (std::memory_order_acquire))
        return {};

    const auto* loaded = activePath.activePathNodes.load (std::memory_order_acquire);

    if (loaded == nullptr)
        return {};

    // The raw pointer is only trusted once a history entry still owns it.
    const std::lock_guard<std::mutex> guard (activePath.activePathMutex);

    // Only addresses are compared, so the loaded pointer is never dereferenced. If eight newer
    // sets were published between the load and the lock, no entry matches and the caller gets
    // null.
    for (const auto& entry : activePath.activePathHistory)
        if (entry.get() == loaded)
            return entry;

    return {};
}

bool NodeRegistry::isNodeOnActivePath (NodeID id) const
{
    // The local reference keeps the set alive during the lookup, which runs after the mutex has
    // been released.
    const auto set = getPublishedActivePathNodes();
    return set != nullptr && set->count (id) != 0;
}

NodeRegistry::ActivePathState::~ActivePathState()
{
    activePathNodes.store (nullptr, std::memory_order_seq_cst);

    // Waits for a reader still scanning the history before the entries are destroyed.
    const std::lock_guard<std::mutex> guard (activePathMutex);
    activePathHistory.clear();
}
