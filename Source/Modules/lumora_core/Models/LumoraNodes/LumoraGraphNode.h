#pragma once

#include "lumora_engine/graph/Node.h"
#include "lumora_core/Models/LumoraNodes/LumoraProcessingCore.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

/** The graph node that runs one processing core.

    Resolves its channel counts from its inputs and the core, fills its block from
    its first input (clearing whatever that input does not cover), admits the call
    into the core and lets the core process the block in place. A node stamped
    with a generation's call counter stops touching anything once that generation
    sets `destroying`: it then reports no inputs, is never ready and outputs
    silence. process() allocates nothing and takes no lock. */
class LumoraGraphNode : public lumora::graph::Node
{
public:
    /** Throws std::invalid_argument for a null core, a core without an owner, or a
        core whose type cannot be asked. */
    LumoraGraphNode (std::shared_ptr<LumoraProcessingCore> core, uint32_t nodeId);
    ~LumoraGraphNode() override;

    void setInputNodes (const std::vector<lumora::graph::Node*>& nodes);
    void addExtraResolvedInputNode (lumora::graph::Node* node);

    std::vector<lumora::graph::Node*> getDirectInputNodes() override;
    lumora::graph::NodeProperties getNodeProperties() override;
    bool isReadyToProcess() override;
    void prepareToPlay (const lumora::graph::PlaybackInitialisationInfo& info) override;
    void process (ProcessContext& context) override;

    //==============================================================================
    /** Generation bookkeeping (stamped by the generation code). */
    void setGenerationId (uint64_t id) noexcept                              { generationId = id; }
    uint64_t getGenerationId() const noexcept                                { return generationId; }
    void setGenerationCallCounter (std::atomic<int32_t>* counter) noexcept   { generationCallCounter.store (counter, std::memory_order_release); }
    void markDestroying() noexcept                                           { destroying.store (true, std::memory_order_release); }
    bool isDestroying() const noexcept                                       { return destroying.load (std::memory_order_acquire); }

    const std::shared_ptr<LumoraProcessingCore>& getCore() const noexcept    { return core; }
    uint32_t getNodeId() const noexcept                                      { return nodeId; }
    int getMaxChannels() const noexcept                                      { return maxChannels; }
    int getResolvedInputChannels() const noexcept                            { return resolvedInputChannels.load (std::memory_order_acquire); }
    int getResolvedOutputChannels() const noexcept                           { return resolvedOutputChannels.load (std::memory_order_acquire); }
    bool areChannelsResolved() const noexcept                                { return channelsResolved.load (std::memory_order_acquire); }

    /** The channel ceiling of a core type. */
    static int channelCeilingForCoreType (const juce::String& coreType);

private:
    class GenerationGuard;

    std::shared_ptr<LumoraProcessingCore> core;
    uint32_t nodeId = 0;
    std::vector<lumora::graph::Node*> inputNodes;
    std::vector<lumora::graph::Node*> extraResolvedInputs;
    uint64_t generationId = 0;
    std::atomic<int32_t> resolvedInputChannels { 0 };
    std::atomic<int32_t> resolvedOutputChannels { 0 };
    std::atomic<bool> channelsResolved { false };
    int32_t maxChannels = 64;
    std::atomic<bool> destroying { false };
    std::atomic<std::atomic<int32_t>*> generationCallCounter { nullptr };
    std::mutex inputsMutex;

    JUCE_DECLARE_WEAK_REFERENCEABLE (LumoraGraphNode)
};

namespace lumora::graph
{
/** Stamps a graph node with its generation: a LumoraGraphNode receives the id and
    the address of the generation's call counter (null once it has expired);
    null and other nodes are left alone. */
void applyGenerationIdToNode (Node* node, uint64_t generationId,
                              const std::weak_ptr<std::atomic<int32_t>>& callCounter,
                              const std::weak_ptr<std::atomic<bool>>& destroyingFlag);
} // namespace lumora::graph
