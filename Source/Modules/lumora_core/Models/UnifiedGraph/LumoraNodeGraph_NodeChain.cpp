/*
 * Builds a separate chain of nodes that ends at one requested output. It first secures a
 * generation that knows the output, publishing a pending or freshly built one if necessary, and
 * then hands that generation and a connection list to the build context. The caller gets the
 * finished chain in an adapter, a bridge that forwards the source node when there is nothing to
 * build from, or null when the chain cannot be used.
 */
#include "lumora_core/Models/LumoraNodeGraph.h"

#include "lumora_core/Models/LumoraNodes/LumoraOutputNode.h"
#include "lumora_core/Models/UnifiedGraph/UnifiedChainBuild.h"
#include "lumora_core/Models/UnifiedGraph/UnifiedGraphNodes.h"

using Generation = GraphGenerationManager::Generation;

// An override generation wins over the manager and needs no reader, so the reader is released.
// Otherwise the pointer comes from the new reader, which the caller keeps for as long as it uses
// the generation.
Generation* LumoraNodeGraph::refreshBuildGeneration (std::unique_ptr<GraphGenerationManager::AudioThreadReader>& reader)
{
    if (auto* override = buildGenerationOverride.load (std::memory_order_acquire))
    {
        reader.reset();
        return override;
    }

    auto* manager = getGenerationManager();

    if (manager == nullptr)
    {
        reader.reset();
        return nullptr;
    }

    reader = std::make_unique<GraphGenerationManager::AudioThreadReader> (*manager);
    return reader->getGeneration();
}

std::unique_ptr<lumora::graph::Node> LumoraNodeGraph::buildNodeChainForUnifiedGraph (unsigned int outputNodeId, lumora::graph::Node* sourceNode)
{
    clearChainRetryRequest();
    const int channels = getOutputChannelCount() < 1 ? 2 : getOutputChannelCount();

    auto passThrough = [&]() -> std::unique_ptr<lumora::graph::Node>
    {
        if (sourceNode == nullptr)
            return {};

        return std::make_unique<lumora::unified::RobustForwardingBridgeNode> (
            std::make_unique<lumora::unified::ForwardingAdapter> (sourceNode, false), channels, (int) outputNodeId);
    };

    std::unique_ptr<GraphGenerationManager::AudioThreadReader> reader;
    auto* generation = refreshBuildGeneration (reader);

    // A generation built but not yet published is published now and read.
    if (auto* manager = getGenerationManager(); generation == nullptr && manager != nullptr
                                                && manager->getPendingGenerationShared() != nullptr)
    {
        // The active path goes to the registry only if the swap succeeded and the graph is not
        // being destroyed.
        if (manager->swapGenerationsImpl (false) && ! isNodeGraphBeingDestroyed())
            getNodeRegistry().publishActivePathNodes (manager->getCurrentActivePathNodes());

        generation = refreshBuildGeneration (reader);
    }

    if (generation == nullptr)
        return passThrough();

    // Asked for an output the generation does not know: build and publish a
    // generation for it on the spot, then read again.
    if (auto* manager = getGenerationManager(); manager != nullptr
                                                && buildGenerationOverride.load (std::memory_order_acquire) == nullptr
                                                && generation->coresByNodeId.count (outputNodeId) == 0
                                                && generation->graphNodesById.count (outputNodeId) == 0)
    {
        if (auto fresh = buildGraphGeneration (outputNodeId, createGraphBuildSnapshot(), isPreparedToPlay(),
                                               isForceUnifiedInputPassthrough(), getAudioSession()))
        {
            // The reader on the old generation is dropped before the swap, so generation must not
            // be used again until it has been refreshed.
            reader.reset();
            manager->setPendingGeneration (std::move (fresh));

            if (manager->swapGenerationsImpl (false) && ! isNodeGraphBeingDestroyed())
                getNodeRegistry().publishActivePathNodes (manager->getCurrentActivePathNodes());

            generation = refreshBuildGeneration (reader);

            if (generation == nullptr)
                return passThrough();
        }
    }

    if (generation->orderedCores.empty() && generation->coresByNodeId.empty() && generation->graphNodes.empty())
        return passThrough();

    std::vector<ConnectionManager::NodeConnection> connections;
    {
        const Lock::ScopedLockType sl (graphLock);
        connections = generation->connections.empty() ? connectionManager->copyConnections() : generation->connections;
    }

    lumora::unified::ChainBuildContext context (*this, *generation);
    context.sourceNode = sourceNode;
    context.offlineInput = &getOfflineInputStaging();
    context.setConnections (std::move (connections));
    lumora::unified::UnifiedChainBuilder builder (context);

    auto top = context.self (outputNodeId);

    if (top == nullptr)
        return {};

    // A top without inputs is accepted only for an output node; for any other node the build ends
    // in null.
    if (top->getDirectInputNodes().empty() && dynamic_cast<LumoraNodes::LumoraOutputNode*> (getNode (outputNodeId)) == nullptr)
        return {};

    // These conditions arise while self builds the chain, so they are tested afterwards; one of
    // them is enough to discard the result.
    if (isChainRetryRequested() || context.depthLimitHit || context.inputSourceMissing)
        return {};

    // The top goes into the adapter on its own, so its entry has to leave builtNodes before the
    // rest is handed over.
    context.builtNodes.erase (outputNodeId);
    return std::make_unique<lumora::unified::UnifiedLumoraChainAdapter> (std::move (top), std::move (context.builtNodes),
                                                                         getNodeRegistry().drawSyntheticNodeId());
}
