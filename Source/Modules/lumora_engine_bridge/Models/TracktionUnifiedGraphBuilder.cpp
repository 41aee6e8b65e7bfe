/*
 * Turns a snapshot of the node graph into a playable tree of nodes with a LumoraUnifiedOutputNode
 * at its root. Builds pass through one locked dispatch, which picks insert mode, fed by a buffer
 * handed in from outside, or the edit source path, fed by the edit's content. Both set
 * currentSourceNode first, because the chain step and the tap routing read it, then make a
 * generation, build the chain under it and wrap the result with the tap fan-out. The generation is
 * published once its build scope has ended, or travels in the handle when publication is deferred.
 */
#include "lumora_engine_bridge/Models/TracktionUnifiedGraphBuilder.h"

#include "lumora_core/Models/DynamicEditSource.h"
#include "lumora_core/Models/GraphGenerationManager.h"
#include "lumora_core/Models/GraphRebuildCoordinator.h"
#include "lumora_core/Models/IAudioSession.h"
#include "lumora_core/Models/LumoraNodeGraph.h"
#include "lumora_core/Models/LumoraNodes/LumoraAudioNode.h"
#include "lumora_core/Models/NodeTypeUtils.h"
#include "lumora_core/Models/TracktionGraphBuildPayload.h"
#include "lumora_core/Models/UnifiedGraph/TapFanoutNode.h"
#include "lumora_core/utils/LumoraEnvironment.h"
#include "lumora_core/utils/LumoraLogging.h"
#include "lumora_engine/devices/DeviceManager.h"
#include "lumora_engine/engine/Engine.h"
#include "lumora_engine/playback/CreateNodeParams.h"
#include "lumora_engine_bridge/Models/LumoraUnifiedOutputNode.h"
#include "lumora_engine_bridge/Models/UnifiedGraphSourceNodes.h"

#include <cmath>
#include <deque>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>

using lumora::GraphBuildStatus;
using lumora::PreparedGraphHandle;
using lumora::engine_bridge::internal::BufferSourceNode;
using Node = lumora::graph::Node;

namespace
{
bool isTypeNamed (const juce::String& type, const char* name)
{
    return Lumora::Utils::NodeTypeUtils::areEquivalentNodeTypes (type, name);
}

// Any one of the three environment flags is enough, and so is a debug level of 3 or more.
bool isTracingEnabled()
{
    return LumoraDebug::debugLevel.load() > 2
        || lumora::environment::isTruthyEnvFlag ("LUMORA_GRAPH_TRACE")
        || lumora::environment::isTruthyEnvFlag ("LUMORA_TRACE_LOGS")
        || lumora::environment::isTruthyEnvFlag ("LUMORA_VERBOSE_LOGS");
}

/** Owns the edit source and the chain together; its output is the chain's
    (or, without a chain, the source's). */
class SeriesConnectionNode final : public Node
{
public:
    SeriesConnectionNode (std::unique_ptr<Node> sourceToOwn, std::unique_ptr<Node> chainToOwn, size_t id)
        : source (std::move (sourceToOwn)), chain (std::move (chainToOwn)), nodeId (id)
    {
    }

    // The output is forwarded rather than copied, which is why prepareToPlay and process below
    // have nothing to do.
    AudioAndMidiBuffer getProcessedOutput() override { return top()->getProcessedOutput(); }
    // With a chain present only the chain is listed. The source is not named here, although this
    // node owns it and waits for it in isReadyToProcess.
    std::vector<Node*> getDirectInputNodes() override { return { top() }; }

    lumora::graph::NodeProperties getNodeProperties() override
    {
        // Works on a copy of the top node's properties and replaces just the id, so this wrapper
        // and the node it wraps stay distinguishable in the graph.
        auto props = top()->getCachedNodeProperties();
        props.nodeID = nodeId;
        return props;
    }

    bool isReadyToProcess() override
    {
        // A missing child counts as ready, so a node holding only one of the two waits for that
        // one alone.
        return (source == nullptr || source->isReadyToProcess()) && (chain == nullptr || chain->isReadyToProcess());
    }

    void prepareToPlay (const lumora::graph::PlaybackInitialisationInfo&) override {}
    void process (ProcessContext&) override {}

private:
    // At least one child must exist, since the callers dereference the result unchecked.
    // combineChains ensures this by refusing a null source or chain.
    Node* top() const noexcept { return chain != nullptr ? chain.get() : source.get(); }

    // The order of declaration matters: members are destroyed in reverse, so the chain goes before
    // the source whose raw pointer it was given while being built.
    std::unique_ptr<Node> source, chain;
    size_t nodeId = 0;
};
} // namespace

//==============================================================================
TracktionGraphBuildResult::TracktionGraphBuildResult (GraphBuildStatus status, std::string message, std::unique_ptr<Node> root)
    : buildStatus (status), diagnostic (std::move (message)), rootNode (std::move (root))
{
}

bool isSnapshotOutputNode (const NodeRegistry::GraphBuildNodeSnapshot& node)
{
    return isTypeNamed (node.type, "Output");
}

//==============================================================================
TracktionUnifiedGraphBuilder::TracktionUnifiedGraphBuilder (LumoraNodeGraph& g)
    : TracktionUnifiedGraphBuilder (g, makeGraphSteps (g))
{
}

// Takes the steps from the caller, so parts of the build can be replaced. A step may be left
// empty: the builds test each function before calling it and carry on as if it had produced
// nothing.
TracktionUnifiedGraphBuilder::TracktionUnifiedGraphBuilder (LumoraNodeGraph& g, GraphSteps stepsToRun)
    : graph (g), steps (std::move (stepsToRun))
{
    if (isTracingEnabled())
        lumora::logging::write (lumora::logging::Severity::Trace, "TracktionUnifiedGraphBuilder", "Created");
}

TracktionUnifiedGraphBuilder::~TracktionUnifiedGraphBuilder()
{
    // Held so that releasing the node cannot overlap with a setPendingEditNode or
    // hasPendingEditNode call on another thread.
    const juce::ScopedLock sl (pendingEditNodeLock);
    pendingEditNode.reset();
}

TracktionUnifiedGraphBuilder::GraphSteps TracktionUnifiedGraphBuilder::makeGraphSteps (LumoraNodeGraph& g)
{
    // The lambdas capture the graph by reference, so it must outlive the steps and this builder.
    // State such as isPreparedToPlay and the audio session is read when a step runs, not when it
    // is made.
    GraphSteps steps;
    steps.buildGeneration = [&g] (NodeID output, const NodeRegistry::GraphBuildSnapshot& snapshot, bool forcePassthrough) {
        return std::shared_ptr<lumora::GraphGeneration> (
            g.buildGraphGeneration (output, snapshot, g.isPreparedToPlay(), forcePassthrough, g.getAudioSession()));
    };
    steps.buildChain = [&g] (NodeID output, Node* source, TapSourceResolution& resolution) {
        return g.buildNodeChainForUnifiedGraph ((unsigned int) output, source, &resolution);
    };
    steps.isChainRetryRequested = [&g] { return g.isChainRetryRequested(); };
    steps.stagePassthroughInput = [&g] (const juce::AudioBuffer<float>& block, int numSamples) {
        // Never stages more frames than the block holds: a request for 512 samples from a block of
        // 256 stages 256.
        const auto frames = std::min (numSamples, block.getNumSamples());
        g.getOfflineInputStaging().stage (
            lumora::graph::ConstAudioView (block.getArrayOfReadPointers(), (size_t) block.getNumChannels(), 0, (size_t) frames));
    };
    return steps;
}

//==============================================================================
std::unique_ptr<lumora::GraphBuildResult> TracktionUnifiedGraphBuilder::build (const lumora::IUnifiedGraphBuildSource& source)
{
    if (source.getUnifiedGraphNodes().empty())
        return std::make_unique<TracktionGraphBuildResult> (GraphBuildStatus::EmptyGraph, "graph build source has no nodes");

    const auto activeOutput = source.getUnifiedGraphActiveOutputNode();
    // An id of 0 means that no output is active. It becomes an empty optional, which lets
    // buildLumoraChainFromSnapshot fall back to the first output instead of insisting on a
    // particular one.
    const auto requestedOutput = activeOutput != 0 ? std::optional<NodeID> (activeOutput) : std::nullopt;
    // The cast gives null both for an absent payload and for one of another type, so the two cases
    // share the failure below.
    const auto payload = std::dynamic_pointer_cast<const TracktionGraphBuildPayload> (source.getUnifiedGraphBuildPayload());

    if (payload == nullptr)
        return std::make_unique<TracktionGraphBuildResult> (GraphBuildStatus::BuildFailed,
                                                            "graph build source did not provide Tracktion materialization payload");

    // Publication is not deferred, because the result returned here carries only the root and has
    // no place for a generation.
    auto handle = buildUnifiedGraphFromSnapshot (payload->snapshot, requestedOutput, nullptr, false);

    // An empty handle has many causes, among them a host being torn down, an active batch
    // operation or a chain that could not be built. They are all reported as BuildFailed; a silent
    // graph has a root and counts as a success.
    if (handle.root == nullptr)
        return std::make_unique<TracktionGraphBuildResult> (GraphBuildStatus::BuildFailed,
                                                            "TracktionUnifiedGraphBuilder returned no root node");

    return std::make_unique<TracktionGraphBuildResult> (GraphBuildStatus::Success, std::string(), std::move (handle.root));
}

PreparedGraphHandle TracktionUnifiedGraphBuilder::buildUnifiedGraph (std::optional<NodeID> outputNodeId, Node* externalSource,
                                                                     bool deferPublication)
{
    const auto source = graph.createUnifiedGraphBuildSource (outputNodeId);

    if (source == nullptr || source->payload == nullptr)
        return {};

    return buildUnifiedGraphFromSnapshot (source->payload->snapshot, outputNodeId, externalSource, deferPublication);
}

PreparedGraphHandle TracktionUnifiedGraphBuilder::buildUnifiedGraphFromSnapshot (const NodeRegistry::GraphBuildSnapshot& snapshot,
                                                                                 std::optional<NodeID> outputNodeId,
                                                                                 Node* externalSource, bool deferPublication)
{
    // Tested before the coordinator is touched, and again once the lock is held, because teardown
    // may have begun while this thread was waiting.
    if (graph.isGraphRebuildHostBeingDestroyed())
        return {};

    auto* coordinator = graph.getGraphRebuildCoordinator();

    if (coordinator == nullptr)
        return {};

    // Serialises builds against other holders of the owner lock. The mutex is recursive, so a
    // thread that already holds it can enter here without blocking itself.
    const std::lock_guard<lumora::threading::PriorityInheritingRecursiveMutex> lock (coordinator->ownerLock);

    if (graph.isGraphRebuildHostBeingDestroyed())
        return {};

    // Drops the pointer left by the previous build, whose source may have been destroyed with its
    // tree.
    currentSourceNode = nullptr;
    graph.assertMessageThreadOrExclusiveAccess();

    // No build happens in the middle of a batch of changes; the caller gets an empty handle.
    if (graph.isBatchOperationActive())
        return {};

    if (isInsertMode())
        return buildInsertModeGraph (snapshot, outputNodeId, externalSource, deferPublication);

    return buildEditSourceGraph (snapshot, outputNodeId, externalSource, deferPublication);
}

//==============================================================================
namespace
{
/** Publishes a generation as it goes out of scope, when the build succeeded. */
struct CandidatePublisher
{
    LumoraNodeGraph& graph;
    // A reference to the caller's pointer, not a share of its own. The publisher must therefore be
    // declared after that pointer, so that it is destroyed first.
    std::shared_ptr<lumora::GraphGeneration>& generation;
    bool succeeded = false;
    bool deferPublication = false;

    // Runs on every way out of the build. An early return leaves succeeded false, and the
    // generation is then dropped unpublished when the caller's pointer goes out of scope.
    ~CandidatePublisher()
    {
        if (succeeded && ! deferPublication && generation != nullptr)
            graph.publishCandidateAndSwap (std::move (generation));
    }
};

/** For the life of a build: the generation being built is the graph's
    generation under construction (the one found there is put back at the end),
    inside the generation manager's build scope. */
struct GenerationBuildScope
{
    // Keeps only a raw pointer to the generation, so the caller's shared pointer must outlive this
    // scope. A null generation, or one of another type, sets the override to null and opens no
    // manager scope.
    GenerationBuildScope (LumoraNodeGraph& g, const std::shared_ptr<lumora::GraphGeneration>& generation)
        : graph (g), saved (g.getBuildGenerationOverride())
    {
        auto* typed = dynamic_cast<GraphGenerationManager::Generation*> (generation.get());
        graph.assertMessageThreadOrExclusiveAccess();
        graph.setBuildGenerationOverride (typed);

        if (auto* manager = graph.getGenerationManager(); manager != nullptr && typed != nullptr)
            scope = std::make_unique<GraphGenerationManager::BuildScope> (*manager, typed);
    }

    ~GenerationBuildScope()
    {
        // Undoes the constructor in reverse: the manager's scope closes while the override is
        // still in place, then the earlier override returns. Restoring the saved value rather than
        // null lets such scopes nest.
        scope.reset();
        graph.setBuildGenerationOverride (saved);
    }

    LumoraNodeGraph& graph;
    GraphGenerationManager::Generation* saved = nullptr;
    std::unique_ptr<GraphGenerationManager::BuildScope> scope;
};
} // namespace

PreparedGraphHandle TracktionUnifiedGraphBuilder::buildInsertModeGraph (const NodeRegistry::GraphBuildSnapshot& snapshot,
                                                                        std::optional<NodeID> requestedOutput,
                                                                        Node* externalSource, bool deferPublication)
{
    currentSourceNode = nullptr;
    // From here until the new tree is complete, setInsertModeBuffer finds no source to publish to.
    // With an external source it stays that way after the build.
    activeBufferSource.store (nullptr, std::memory_order_release);

    std::unique_ptr<BufferSourceNode> ownedSource;

    if (externalSource != nullptr)
    {
        currentSourceNode = externalSource;
    }
    else
    {
        // Owned by this function until the root adopts it. On an early return it is destroyed
        // after the chain, because the chain lives in the inner block below.
        ownedSource = std::make_unique<BufferSourceNode> (calculateRequiredBufferSourceChannels(), takeNodeId());
        currentSourceNode = ownedSource.get();
    }

    const auto resolvedOutput = snapshot.resolveOutputNodeId (requestedOutput);
    std::shared_ptr<lumora::GraphGeneration> generation;

    if (steps.buildGeneration)
        generation = steps.buildGeneration (resolvedOutput, snapshot, graph.isForceUnifiedInputPassthrough());

    PreparedGraphHandle handle;
    // Declared outside the inner block on purpose: the build scope closes at the end of that
    // block, so the generation is no longer under construction when the publisher swaps it in.
    CandidatePublisher publisher { graph, generation, false, deferPublication };

    {
        const GenerationBuildScope buildScope (graph, generation);
        // Filled by the chain step and read by prepareTapResolutionRouting, so the chain has to be
        // built before the routing.
        TapSourceResolution resolution;
        auto chain = buildLumoraChainFromSnapshot (snapshot, requestedOutput, resolution);
        const auto primaryPath = lumora::graph::collectPrimaryOutputPathNodes (resolvedOutput, snapshot.connections);

        // A graph without connections gets silence even if a chain was built. The success flag
        // stays false, so its generation is not published.
        if (snapshot.connections.empty())
        {
            handle.root = createSilentGraph ("Insert mode graph has no user-defined routing");
            return handle;
        }

        configureTapChannelCounts (snapshot);
        const auto routing = lumora::graph::prepareTapResolutionRouting (graph, snapshot, resolution, currentSourceNode);

        if (chain == nullptr)
        {
            // A requested retry returns no root, which tells the caller that there is nothing to
            // swap in yet. Without such a request, a missing chain becomes a valid but silent
            // graph.
            if (steps.isChainRetryRequested && steps.isChainRetryRequested())
                return {};

            auto silent = std::make_unique<lumora::engine_bridge::SilentNode> (clampedOutputChannelCount(), takeNodeId());
            handle.root = std::make_unique<LumoraUnifiedOutputNode> (std::move (silent), takeNodeId());
            return handle;
        }

        // Taps in ascending id order.
        std::vector<lumora::graph::TapNodeDescriptor> taps;
        {
            // The map supplies the order, and emplace keeps the first record when an id occurs
            // twice. A node counts as a tap if either its type or its name matches.
            std::map<NodeID, const NodeRegistry::GraphBuildNodeSnapshot*> byId;

            for (const auto& record : snapshot.nodes)
                if (Lumora::Utils::NodeTypeUtils::isTapNodeAnyVariant (record.type)
                    || Lumora::Utils::NodeTypeUtils::isTapNodeAnyVariant (record.name))
                    byId.emplace (record.id, &record);

            for (const auto& [id, record] : byId)
                taps.push_back ({ id, record->type, record->name });
        }

        if (! taps.empty())
            chain = wrapWithTapFanout (std::move (chain),
                                       lumora::graph::collectTapFanoutEntries (graph, taps, routing, primaryPath));

        auto root = std::make_unique<LumoraUnifiedOutputNode> (std::move (chain), takeNodeId());

        if (ownedSource != nullptr)
        {
            // The address has to be taken before the move on the next line empties ownedSource.
            // The node itself does not move, so the pointer stays good for as long as the root
            // lives.
            activeBufferSource.store (ownedSource.get(), std::memory_order_release);
            root->addOwnedNode (std::move (ownedSource));
        }

        handle.root = std::move (root);
        // Set only when the root is complete, as this flag is what allows the destructor to
        // publish.
        publisher.succeeded = true;

        // A copy is enough here: with publication deferred the publisher does nothing, and the
        // handle keeps the generation alive for the caller.
        if (deferPublication)
            handle.generation = generation;
    }

    return handle;
}

PreparedGraphHandle TracktionUnifiedGraphBuilder::buildEditSourceGraph (const NodeRegistry::GraphBuildSnapshot& snapshot,
                                                                        std::optional<NodeID> requestedOutput,
                                                                        Node* externalSource, bool deferPublication)
{
    // Used by the checks that come before any generation is made, so a silent result has nothing
    // to publish.
    const auto silentGraph = [this]
    {
        PreparedGraphHandle handle;
        handle.root = createSilentGraph ("Unified graph has no route from input to output");
        return handle;
    };

    // The input node and the outputs.
    NodeID inputId = 0;
    bool haveInput = false;

    for (const auto& record : snapshot.nodes)
    {
        // The first matching record wins, and further input nodes are ignored for the reachability
        // test.
        if (record.isInputSource || isTypeNamed (record.type, "Input"))
        {
            inputId = record.id;
            haveInput = true;
            break;
        }
    }

    std::vector<NodeID> outputs;

    for (const auto& record : snapshot.nodes)
        if (isSnapshotOutputNode (record))
            outputs.push_back (record.id);

    if (! haveInput || outputs.empty() || snapshot.connections.empty())
        return silentGraph();

    // Is the input reachable from some output, walking towards the sources?
    std::unordered_map<NodeID, std::vector<NodeID>> sourcesOf;

    // Stores the connections backwards, by destination. With 1 to 2 and 2 to 3, sourcesOf[3] holds
    // 2 and sourcesOf[2] holds 1, so a walk from output 3 reaches input 1 in two steps.
    for (const auto& c : snapshot.connections)
        sourcesOf[c.destNodeId].push_back (c.sourceNodeId);

    bool routed = false;

    for (const auto output : outputs)
    {
        std::deque<NodeID> queue { output };
        std::unordered_set<NodeID> visited;

        while (! queue.empty() && ! routed)
        {
            const auto id = queue.front();
            queue.pop_front();

            // A node reached by two paths can be queued twice; the second visit is skipped. This
            // also ends the walk when the connections form a loop.
            if (! visited.insert (id).second)
                continue;

            if (id == inputId)
            {
                routed = true;
                break;
            }

            if (auto it = sourcesOf.find (id); it != sourcesOf.end())
                queue.insert (queue.end(), it->second.begin(), it->second.end());
        }

        if (routed)
            break;
    }

    if (! routed)
        return silentGraph();

    std::unique_ptr<Node> source;

    // The wrapper is owned by the new tree but the external source is not, so the caller must keep
    // that source alive while the tree is in use.
    if (externalSource != nullptr)
        source = std::make_unique<lumora::engine_bridge::NonOwningEditSourceNode> (externalSource, takeNodeId());
    else
        source = buildTracktionChain();

    // buildTracktionChain gives null when there is no session or no edit. A pending edit node has
    // then not been consumed, so another rebuild is scheduled to pick it up.
    if (source == nullptr)
    {
        if (hasPendingEditNode())
            graph.scheduleUnifiedRebuild (GraphRebuildCoordinator::EditStateChanged, ChangeOrigin::Internal);

        return {};
    }

    // Remains valid after source is moved into the series node, because moving the owner leaves
    // the object where it is. The chain step and combineChains both depend on it.
    currentSourceNode = source.get();

    const auto resolvedOutput = snapshot.resolveOutputNodeId (requestedOutput);
    std::shared_ptr<lumora::GraphGeneration> generation;

    if (steps.buildGeneration)
        generation = steps.buildGeneration (resolvedOutput, snapshot, graph.isForceUnifiedInputPassthrough());

    std::unique_ptr<Node> root;

    {
        // Confined to this block so that the override is restored before the generation is
        // published further down.
        const GenerationBuildScope buildScope (graph, generation);
        TapSourceResolution resolution;
        auto chain = buildLumoraChainFromSnapshot (snapshot, requestedOutput, resolution);

        if (chain != nullptr)
            root = combineChains (snapshot, std::move (source), std::move (chain), resolution, requestedOutput);
    }

    // No root means no publication: the new generation is dropped here, and the source has already
    // been released or goes with this return.
    if (root == nullptr)
        return {};

    PreparedGraphHandle handle;
    handle.root = std::move (root);

    if (deferPublication)
        handle.generation = std::move (generation);
    else if (generation != nullptr)
        graph.publishCandidateAndSwap (std::move (generation));

    return handle;
}

std::unique_ptr<Node> TracktionUnifiedGraphBuilder::combineChains (const NodeRegistry::GraphBuildSnapshot& snapshot,
                                                                   std::unique_ptr<Node> source, std::unique_ptr<Node> chain,
                                                                   const TapSourceResolution& resolution,
                                                                   std::optional<NodeID> requestedOutput)
{
    // Nests the tree from the inside out: source and chain in series, the tap fan-out around them
    // if there are entries, and the output node on top. currentSourceNode must still point at the
    // source passed in, since the routing uses it.
    if (source == nullptr || chain == nullptr)
        return {};

    std::unique_ptr<Node> top = std::make_unique<SeriesConnectionNode> (std::move (source), std::move (chain), takeNodeId());

    const auto primaryPath = lumora::graph::collectPrimaryOutputPathNodes (snapshot.resolveOutputNodeId (requestedOutput),
                                                                           snapshot.connections);
    const auto routing = lumora::graph::prepareTapResolutionRouting (graph, snapshot, resolution, currentSourceNode);
    const auto taps = lumora::graph::collectTapDescriptors (snapshot);
    top = wrapWithTapFanout (std::move (top), lumora::graph::collectTapFanoutEntries (graph, taps, routing, primaryPath));

    return std::make_unique<LumoraUnifiedOutputNode> (std::move (top), takeNodeId());
}

std::unique_ptr<Node> TracktionUnifiedGraphBuilder::wrapWithTapFanout (std::unique_ptr<Node> top,
                                                                      std::vector<lumora::graph::TapFanoutEntry> entries)
{
    // Without entries the node passes through unchanged, so the tree gains no extra layer and no
    // id is taken.
    if (entries.empty())
        return top;

    auto fanout = std::make_unique<lumora::graph::TapFanoutNode> (std::move (top), std::move (entries), takeNodeId());

    // The manager receives a raw pointer; ownership stays with the returned tree.
    if (auto* manager = graph.getGenerationManager())
        manager->registerPlayerOwnedGuardedNode (fanout.get());

    return fanout;
}

std::unique_ptr<Node> TracktionUnifiedGraphBuilder::buildLumoraChainFromSnapshot (const NodeRegistry::GraphBuildSnapshot& snapshot,
                                                                                  std::optional<NodeID> requestedOutput,
                                                                                  TapSourceResolution& resolution)
{
    // Chooses the output to build for, then runs the chain step with currentSourceNode, which the
    // caller must have set. Null means that the request was invalid, no output was found, or the
    // step was absent or failed.
    const auto resolved = snapshot.resolveOutputNodeId (requestedOutput);
    const auto findRecord = [&snapshot] (NodeID id) -> const NodeRegistry::GraphBuildNodeSnapshot*
    {
        for (const auto& record : snapshot.nodes)
            if (record.id == id)
                return &record;

        return nullptr;
    };

    // An explicit request is strict: the id must exist in the snapshot and be an output node, and
    // no other output is tried in its place.
    if (requestedOutput.has_value() && *requestedOutput != 0)
    {
        const auto* record = findRecord (*requestedOutput);

        if (record == nullptr || ! isSnapshotOutputNode (*record))
            return {};
    }

    std::vector<NodeID> outputs;

    for (const auto& record : snapshot.nodes)
        if (isSnapshotOutputNode (record))
            outputs.push_back (record.id);

    NodeID chainOutput = resolved;

    // Without a request, a resolved id that is not an output gives way to the first one. With
    // outputs 7 and 9, a resolved 4 becomes 7 while 9 is kept. If the snapshot lists no outputs, a
    // resolved id other than 0 is used as it is.
    if (! requestedOutput.has_value())
    {
        if (resolved == 0)
        {
            if (outputs.empty())
                return {};

            chainOutput = outputs.front();
        }
        else if (! outputs.empty() && std::find (outputs.begin(), outputs.end(), resolved) == outputs.end())
        {
            chainOutput = outputs.front();
        }
    }

    if (! steps.buildChain)
        return {};

    return steps.buildChain (chainOutput, currentSourceNode, resolution);
}

void TracktionUnifiedGraphBuilder::configureTapChannelCounts (const NodeRegistry::GraphBuildSnapshot& snapshot)
{
    // Collects the ids and channel counts in a first pass, because a connection may name a source
    // that comes later in the node list than the tap it feeds.
    std::set<NodeID> tapIds;
    std::unordered_map<NodeID, int> outputChannelsOf;

    for (const auto& record : snapshot.nodes)
    {
        outputChannelsOf[record.id] = record.numOutputChannels;

        if (Lumora::Utils::NodeTypeUtils::isTapNodeAnyVariant (record.type)
            || Lumora::Utils::NodeTypeUtils::isTapNodeAnyVariant (record.name))
            tapIds.insert (record.id);
    }

    for (const auto tapId : tapIds)
    {
        // Starts below the first channel index so that a tap with no connections ends up with one
        // channel: max(0, -1) + 1 is 1.
        int highest = -1;

        for (const auto& c : snapshot.connections)
        {
            if (c.destNodeId != tapId)
                continue;

            highest = std::max (highest, c.destChannel);

            // Widens the tap to everything its source puts out, not only the connected channel.
            // One connection into channel 0 from a source with 2 outputs gives max(0, 1), so the
            // count becomes 2.
            if (auto it = outputChannelsOf.find (c.sourceNodeId); it != outputChannelsOf.end() && it->second >= 1)
                highest = std::max (highest, it->second - 1);
        }

        const int count = std::max (0, highest) + 1;

        // The snapshot may name a tap that the registry has no audio node for; such a tap is
        // skipped.
        if (auto* node = graph.getNodeRegistry().getAudioNode (tapId))
            node->updateChannelConfiguration (count, count);
    }
}

//==============================================================================
int TracktionUnifiedGraphBuilder::clampedOutputChannelCount() const
{
    const int count = graph.getOutputChannelCount();
    // A count below 1 is treated as unknown and becomes stereo, and the upper limit is 16: 0 gives
    // 2, 6 stays 6 and 24 gives 16.
    return count < 1 ? 2 : std::min (count, 16);
}

std::unique_ptr<Node> TracktionUnifiedGraphBuilder::createSilentGraph (const juce::String&)
{
    // A silent tree reads from no source, so nothing may go on using the previous one.
    currentSourceNode = nullptr;
    auto silent = std::make_unique<lumora::engine_bridge::SilentNode> (clampedOutputChannelCount(), takeNodeId());
    return std::make_unique<LumoraUnifiedOutputNode> (std::move (silent), takeNodeId());
}

int TracktionUnifiedGraphBuilder::calculateRequiredBufferSourceChannels() const
{
    int count = graph.getOutputChannelCount();
    count = count < 1 ? 2 : std::min (count, 16);

    // Widens the buffer to the widest node in a fresh snapshot, so no node up to the limit is
    // short of source channels. With 2 output channels and a node of 6 the result is 6; a node of
    // 20 is cut to 16.
    for (const auto& record : graph.createGraphBuildSnapshot().nodes)
        count = std::max (count, record.numOutputChannels);

    return std::min (count, 16);
}

void TracktionUnifiedGraphBuilder::setInsertModeBuffer (juce::AudioBuffer<float>* buffer, int numSamples, double blockTime)
{
    // Outside insert mode the call has no effect, not even on the stored buffer. The buffer is
    // passed on by pointer and never owned here.
    if (! isInsertMode())
        return;

    insertModeBuffer.store (buffer, std::memory_order_release);
    insertModeNumSamples = numSamples;
    insertModeBlockTime = blockTime;

    // Null while an insert mode build is under way or when an external source feeds the graph. The
    // values stored above are then the only record of this block.
    if (auto* source = activeBufferSource.load (std::memory_order_acquire))
        source->publish (buffer, numSamples, blockTime);

    // A null or empty block is still published above, but it is not staged for passthrough.
    if (graph.isForceUnifiedInputPassthrough() && buffer != nullptr && numSamples >= 1 && steps.stagePassthroughInput)
        steps.stagePassthroughInput (*buffer, numSamples);
}

bool TracktionUnifiedGraphBuilder::canBuildUnifiedGraph() const
{
    const auto* session = graph.getAudioSession();
    return session != nullptr && session->hasEdit();
}

//==============================================================================
std::unique_ptr<Node> TracktionUnifiedGraphBuilder::buildTracktionChain()
{
    // Picks the content in order of preference: the pending edit node, then the edit's current
    // content when headless or rendering offline, then a buffer source in insert mode.
    auto* session = graph.getAudioSession();

    if (session == nullptr || ! session->hasEdit())
        return {};

    session->ensurePlaybackContextAllocated();

    preparePlayPosition();

    auto editSource = createDynamicEditSource (2, takeNodeId());
    std::unique_ptr<Node> node;

    {
        // The lock covers only the move. Taking the node consumes it, so the next build finds none
        // unless setPendingEditNode is called again.
        const juce::ScopedLock sl (pendingEditNodeLock);
        node = std::move (pendingEditNode);
    }

    if (node == nullptr && (lumora::environment::isHeadlessProcess() || session->isOfflineRenderingMode()))
        node = createEditSourceFromCurrentContent();

    if (node == nullptr && isInsertMode())
    {
        auto buffer = std::make_unique<BufferSourceNode> (calculateRequiredBufferSourceChannels(), takeNodeId());
        activeBufferSource.store (buffer.get(), std::memory_order_release);
        node = std::move (buffer);
    }

    // The node may still be null, as in live playback with nothing pending. The edit source is
    // returned all the same, so the build goes on and the caller does not treat this as a failure.
    editSource->setEditSourceNode (std::move (node));
    session->ensurePlaybackContextAllocated();
    return editSource;
}

lumora::engine::Edit* TracktionUnifiedGraphBuilder::getSessionEdit() const noexcept
{
    // Null when there is no session, and also when the session does not offer an engine edit.
    // Callers must test the result.
    auto* editSession = dynamic_cast<lumora::IEngineEditSession*> (graph.getAudioSession());
    return editSession != nullptr ? editSession->getEngineEdit() : nullptr;
}

void TracktionUnifiedGraphBuilder::preparePlayPosition()
{
    if (! playPosition.hasAudibleTimeCell())
        playPosition.createAudibleTimeCell();

    // Made once: a later build may run while the plug-in moves the position on
    // the audio thread, so the process state it reads is never replaced under it.
    if (auto* edit = getSessionEdit(); edit != nullptr && playPosition.getProcessState() == nullptr)
    {
        playPosition.initializeProcessState (*edit);
        playPosition.setupContinuityCallback();
    }

    // Unlike the steps above, this runs on every call, so each build starts from the current loop
    // state.
    playPosition.refreshLoopStateSnapshot();
}

std::unique_ptr<Node> TracktionUnifiedGraphBuilder::createEditSourceFromCurrentContent()
{
    auto* session = graph.getAudioSession();

    if (session == nullptr || ! session->hasEdit())
        return {};

    const bool offline = session->isOfflineRenderingMode();

    // Live playback needs a playback context that is ready; an offline render goes ahead without
    // one.
    if (! offline && ! session->isPlaybackContextReady())
        return {};

    auto* edit = getSessionEdit();

    if (edit == nullptr)
        return {};

    // Repeated here because this method relies on the process state itself. A second call is
    // cheap, as the cell and the state are created only when absent.
    preparePlayPosition();
    auto* processState = playPosition.getProcessState();

    if (processState == nullptr)
        return {};

    // The rate the clips are read for: the graph's while it is prepared, else the device's.
    const auto& devices = edit->engine.getDeviceManager();
    double rate = graph.getPreparedSampleRate() > 0.0 ? graph.getPreparedSampleRate() : devices.getSampleRate();
    int block = devices.getBlockSize();

    // Written as a negated comparison so that NaN is caught along with zero and negative rates;
    // the second test catches infinity.
    if (! (rate > 0.0) || ! std::isfinite (rate))
        rate = 48000.0;

    if (block < 1)
        block = 512;

    const bool readsDirectly = offline || lumora::environment::isHeadlessProcess();

    // Started the first time live content needs it and then reused by later builds, so rebuilding
    // does not add threads.
    if (! readsDirectly && editReadAheadThread == nullptr)
    {
        editReadAheadThread = std::make_shared<juce::TimeSliceThread> ("Lumora graph read-ahead");
        editReadAheadThread->startThread();
    }

    lumora::engine::CreateNodeParams params { *processState };
    params.sampleRate = rate;
    params.blockSize = block;
    params.readAheadThread = readsDirectly ? nullptr : editReadAheadThread.get();

    auto content = lumora::engine::createNodeForEdit (*edit, params);

    if (content == nullptr)
        return {};

    // The content was given the thread as a raw pointer through params, so the node also receives
    // a share of it. With direct reading both are null.
    return std::make_unique<lumora::engine_bridge::EditContentSourceNode> (std::move (content),
                                                                           readsDirectly ? nullptr : editReadAheadThread,
                                                                           takeNodeId());
}

void TracktionUnifiedGraphBuilder::setPendingEditNode (std::unique_ptr<Node> node)
{
    // Declared before the lock so that it is destroyed after the lock is released. The replaced
    // node's destructor therefore does not run while other threads wait for pendingEditNodeLock.
    std::unique_ptr<Node> previous;
    const juce::ScopedLock sl (pendingEditNodeLock);
    previous = std::move (pendingEditNode);
    pendingEditNode = std::move (node);
}

bool TracktionUnifiedGraphBuilder::hasPendingEditNode() const
{
    // The answer holds only while the lock does; another thread may set or take the node straight
    // after this returns.
    const juce::ScopedLock sl (pendingEditNodeLock);
    return pendingEditNode != nullptr;
}
