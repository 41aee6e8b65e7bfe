// The graph's generation manager, the readiness of its audio side, and the
// links between the graph's nodes and the processing cores of a generation.

#include "lumora_core/Models/LumoraNodeGraph.h"

#include "lumora_core/Models/LumoraNodes/LumoraAudioNode.h"
#include "lumora_core/Models/LumoraNodes/LumoraParameterAdapter.h"
#include "lumora_core/Models/LumoraNodes/LumoraProcessingCore.h"
#include "lumora_core/Models/NodeRegistry.h"
#include "lumora_core/utils/LumoraLogging.h"

// The registry takes cores only from a GraphGenerationManager. Another kind of publisher, or null,
// clears its source, so the publisher and the registry's source change together here.
void LumoraNodeGraph::setGenerationPublisher (lumora::IGraphGenerationPublisher* publisher) noexcept
{
    generationPublisher.store (publisher, std::memory_order_release);

    if (nodeRegistry != nullptr)
        nodeRegistry->setGenerationCoreSource (dynamic_cast<GraphGenerationManager*> (publisher));
}

// Returns the graph's own manager only while it is also the installed publisher. With another
// publisher the answer is null, and the methods below then act as if there were no generation.
GraphGenerationManager* LumoraNodeGraph::getGenerationManager() const noexcept
{
    auto* publisher = generationPublisher.load (std::memory_order_acquire);
    return publisher != nullptr && publisher == generationManager.get() ? generationManager.get() : nullptr;
}

void LumoraNodeGraph::drainDeferredGenerationCleanup()
{
    if (auto* manager = getGenerationManager())
        manager->raiseDestroyingFlagAndDrain();
}

void LumoraNodeGraph::releaseRetiredNodesNow()
{
    if (nodeRegistry == nullptr)
        return;

    // Eligibility comes first: the cleanup that follows could otherwise leave nodes whose waiting
    // time is not over.
    nodeRegistry->makeRetiredNodesImmediatelyEligible();
    nodeRegistry->cleanupRetiredNodes (false);
}

// Goes one step further than drainDeferredGenerationCleanup: after the drain it also releases
// retired generations that have no reader.
void LumoraNodeGraph::releaseUnreadGenerations()
{
    if (auto* manager = getGenerationManager())
    {
        manager->raiseDestroyingFlagAndDrain();
        manager->releaseUnreadRetiredGenerations();
    }
}

//==============================================================================
bool LumoraNodeGraph::hasUsablePublishedGeneration() const
{
    auto* manager = getGenerationManager();
    return manager != nullptr && manager->hasUsablePublishedGeneration();
}

bool LumoraNodeGraph::isGraphReady() const
{
    // The lock is held across all the checks. Each of them must pass: a prepared graph with a
    // usable generation is still not ready while the player or processing is off.
    const Lock::ScopedLockType sl (graphLock);

    if (! preparedToPlay.load (std::memory_order_acquire) || nodeRegistry == nullptr || getGenerationManager() == nullptr)
        return false;

    if (! hasUsablePublishedGeneration())
        return false;

    return playerSwapManager != nullptr && playerSwapManager->isPlayerEnabled()
        && processingEnabled.load (std::memory_order_acquire);
}

// The shared pointer keeps the core alive for the caller even if a new generation replaces the
// current one meanwhile. Null means that there is no manager or no core for this node.
std::shared_ptr<LumoraProcessingCore> LumoraNodeGraph::getProcessingCore (NodeID nodeId) const
{
    auto* manager = getGenerationManager();
    return manager != nullptr ? manager->getCurrentGenerationCore (nodeId) : nullptr;
}

//==============================================================================
void LumoraNodeGraph::connectUnifiedNodesToCoreSnapshot (
    const std::vector<std::pair<uint32_t, std::shared_ptr<LumoraProcessingCore>>>& pairs)
{
    if (nodeRegistry == nullptr)
        return;

    for (const auto& [nodeId, core] : pairs)
    {
        if (core == nullptr)
            continue;

        // Cores without a parameter adapter skip both the wiring and the bypass state, but are
        // still told of their node below.
        if (core->getParameterAdapter() != nullptr)
        {
            if (auto* audioNode = nodeRegistry->getAudioNode (nodeId))
            {
                if (auto* adapter = audioNode->getParameterAdapter())
                {
                    // The source has to be wired before the sync, which takes no argument and so
                    // depends on the source set here.
                    core->wireSourceParameters (&adapter->valueTreeState);
                    core->syncFromSourceParameters();
                }

                // Outside the adapter check, so the bypass state saved in the node reaches the
                // core even if the node has no adapter.
                core->setBypassed (audioNode->getPersistedBypassState());
            }
        }

        // The registry's lock is held only for the look-up.
        if (auto node = nodeRegistry->tryGetNodeHandle (nodeId))
            core->onConnectedToUnifiedNode (node);
    }
}

void LumoraNodeGraph::connectUnifiedNodesToGenerationCores (GraphGenerationManager::Generation* generation)
{
    if (generation == nullptr)
        return;

    // The cores are copied out first, so the generation's map is not being walked while nodes and
    // cores call each other. The copied pointers also keep the cores alive during the loop.
    std::vector<std::pair<uint32_t, std::shared_ptr<LumoraProcessingCore>>> pairs;
    pairs.reserve (generation->coresByNodeId.size());

    for (const auto& [nodeId, core] : generation->coresByNodeId)
        if (core != nullptr)
            pairs.emplace_back (nodeId, core);

    connectUnifiedNodesToCoreSnapshot (pairs);
}

// Brings the current cores in line with their nodes before a render, by the same steps as for a
// new generation. The context is used only in the trace line, where "export" would be added as "
// (export)".
void LumoraNodeGraph::syncUnifiedNodesToCoresForRender (const juce::String& context)
{
    auto* manager = getGenerationManager();

    if (manager == nullptr)
        return;

    const auto pairs = manager->snapshotCurrentGenerationCores();

    if (pairs.empty())
        return;

    connectUnifiedNodesToCoreSnapshot (pairs);

    if (lumora::graphTraceEnabled())
        juce::Logger::writeToLog ("RenderPipelineBuilder: synchronized unified nodes to cores"
                                  + (context.isNotEmpty() ? " (" + context + ")" : juce::String()));
}

void LumoraNodeGraph::disconnectPublishedCoresFromNodes()
{
    // Works on a snapshot of the current generation, so cores of retired generations are not
    // touched.
    if (auto* manager = getGenerationManager())
        for (const auto& entry : manager->snapshotCurrentGenerationCores())
            entry.second->disconnectFromUnifiedNode();
}
