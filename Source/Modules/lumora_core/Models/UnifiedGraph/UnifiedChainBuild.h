#pragma once

// The per-node build of the unified graph's chain: turns one node of a graph
// generation into the processing-graph node that stands for it, building its
// upstream sources first, and the resolvers that turn one output of a source
// (a channel of a channel splitter, a band of a band splitter) into a node.

#include "lumora_core/Models/ConnectionManager.h"
#include "lumora_core/Models/GraphGenerationManager.h"
#include "lumora_engine/graph/Node.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

class LumoraNodeGraph;
class LumoraBandSplitterProcessingCore;

namespace lumora
{
struct OfflineInputStaging;
}

namespace lumora::unified
{
/** A connection seen from its destination. */
struct ChannelConnection
{
    uint32_t sourceNodeId = 0;
    int sourceChannel = 0;
    int destChannel = 0;
    int sourcePin = -1;
};

/** Everything one chain build shares between its recursive calls. Nodes the
    build keeps live in builtNodes (under their graph node id, or a synthetic
    id for nodes that stand for no graph node); they reference each other by
    plain pointers, and the chain adapter takes them over at the end. */
struct ChainBuildContext
{
    ChainBuildContext (LumoraNodeGraph& graphToRead, GraphGenerationManager::Generation& generation)
        : graph (graphToRead), buildGeneration (&generation) {}

    /** Fills the per-destination tables from a connection list (in its order). */
    void setConnections (std::vector<ConnectionManager::NodeConnection> connections);

    static constexpr int maxBuildDepth = 64;

    int buildDepth = 0;
    bool depthLimitHit = false;
    bool inputSourceMissing = false;
    std::map<uint32_t, std::unique_ptr<lumora::graph::Node>> builtNodes;
    std::unordered_set<uint32_t> nodesInProgress;
    LumoraNodeGraph& graph;
    std::unordered_map<uint32_t, std::vector<uint32_t>> sourcesByDestination;
    std::unordered_map<uint32_t, std::vector<ChannelConnection>> channelConnectionsByDestination;
    std::vector<ConnectionManager::NodeConnection> connectionList;
    std::map<std::pair<uint32_t, int>, lumora::graph::Node*> pinForwarders;
    lumora::graph::Node* sourceNode = nullptr;
    GraphGenerationManager::Generation* buildGeneration = nullptr;
    /** The graph's staged offline input; without it offline input mode has no source. */
    lumora::OfflineInputStaging* offlineInput = nullptr;
    std::function<std::unique_ptr<lumora::graph::Node> (unsigned int)> self;

    // Per-build memo of node kinds.
    std::unordered_map<uint32_t, bool> channelSplitterCache;
    std::unordered_map<uint32_t, bool> bandSplitterCache;
};

/** The per-node build and its resolvers over one context. Runs on the chain
    build's thread (message thread or exclusive access to the graph). */
class UnifiedChainBuilder
{
public:
    explicit UnifiedChainBuilder (ChainBuildContext& contextToUse);

    /** The node that stands for nodeId, or none: nothing to build, a failure, or
        already built (then it is in builtNodes). */
    std::unique_ptr<lumora::graph::Node> buildNodeChain (unsigned int nodeId);

    bool isChannelSplitterSource (unsigned int id);
    bool isBandSplitterSource (unsigned int id);
    int channelsPerBand (unsigned int id, LumoraBandSplitterProcessingCore* core);
    lumora::graph::Node* getOrBuildSourceNode (unsigned int id);
    lumora::graph::Node* getChannelMaskForwarder (unsigned int splitterId, int channel);
    lumora::graph::Node* getBandFanOutNode (unsigned int splitterId, int band);
    lumora::graph::Node* resolveSourceOutput (unsigned int sourceId, int outputIndex);

private:
    struct Request
    {
        uint32_t source;
        int outputIndex;
    };

    std::unique_ptr<lumora::graph::Node> buildChecked (unsigned int id);
    std::unique_ptr<lumora::graph::Node> buildUnavailablePassThrough (unsigned int id);
    std::unique_ptr<lumora::graph::Node> buildInputNode (unsigned int id);
    std::unique_ptr<lumora::graph::Node> buildProcessingNode (unsigned int id, const std::shared_ptr<LumoraProcessingCore>& core);
    std::unique_ptr<lumora::graph::Node> buildOutputWithoutCore (unsigned int id);
    std::unique_ptr<lumora::graph::Node> buildSummingOrMixer (unsigned int id);
    std::unique_ptr<lumora::graph::Node> buildSummingAdapter (unsigned int id, const std::vector<lumora::graph::Node*>& inputs);

    std::vector<Request> collectRequests (unsigned int id, bool singleOutBandSplitters);
    std::vector<uint32_t> distinctSources (unsigned int id) const;
    /** Builds a source unless builtNodes has an entry for it. */
    void ensureBuilt (uint32_t source);
    /** "MISSING" without an entry for id in builtNodes, "NULL" with an empty one. */
    const char* builtEntryState (uint32_t id) const;
    LumoraBandSplitterProcessingCore* bandSplitterCoreFor (uint32_t id) const;
    uint32_t drawSyntheticId();

    ChainBuildContext& context;
};
} // namespace lumora::unified
