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
/** Mix-in of a processing-graph node that guards its audio-thread sections with
    its generation's reader counter and destroying flag.

    Around each processing call the node opens a ReaderScope: with a counter
    set and the flag clear it counts itself in, fences and checks the flag again
    (backing out when it has been raised); a scope that did not enter tells the
    node to output silence. A node without a flag pointer falls back on a flag
    of its own. The counter and flag belong to the generation; the node keeps
    only their addresses. */
class GenerationGuardedNode
{
public:
    virtual ~GenerationGuardedNode() = default;

    /** The reader protocol for one processing call. */
    class ReaderScope
    {
    public:
        explicit ReaderScope (GenerationGuardedNode& node) noexcept
            : counter (node.generationReaderCount.load (std::memory_order_acquire))
        {
            if (counter == nullptr)
            {
                entered = ! node.isGenerationDestroying();
                return;
            }

            if (node.isGenerationDestroying())
                return;

            counter->fetch_add (1, std::memory_order_seq_cst);
            std::atomic_thread_fence (std::memory_order_seq_cst);

            if (node.isGenerationDestroying())
                counter->fetch_sub (1, std::memory_order_seq_cst);
            else
                counted = entered = true;
        }

        ~ReaderScope()
        {
            if (counted)
                counter->fetch_sub (1, std::memory_order_seq_cst);
        }

        /** False when the node must output silence for this call. */
        bool hasEntered() const noexcept { return entered; }

        ReaderScope (const ReaderScope&) = delete;
        ReaderScope& operator= (const ReaderScope&) = delete;

    private:
        std::atomic<int32_t>* counter = nullptr;
        bool counted = false;
        bool entered = false;
    };

    /** The flag in use (the generation's, else the node's own) is raised. */
    bool isGenerationDestroying() const noexcept
    {
        if (const auto* flag = generationRetiredFlag.load (std::memory_order_acquire))
            if (flag->load (std::memory_order_acquire))
                return true;

        return ownDestroyingFlag.load (std::memory_order_acquire);
    }

    /** Raises the node's own flag (used when no generation flag is stamped). */
    void markGenerationDestroying() noexcept { ownDestroyingFlag.store (true, std::memory_order_release); }

    std::atomic<int32_t>* getGenerationReaderCount() const noexcept { return generationReaderCount.load (std::memory_order_acquire); }
    std::atomic<bool>* getGenerationRetiredFlag() const noexcept { return generationRetiredFlag.load (std::memory_order_acquire); }

    /** Stamped by applyGenerationIdToNode and registerPlayerOwnedGuardedNode. */
    std::atomic<std::atomic<int32_t>*> generationReaderCount { nullptr };
    std::atomic<std::atomic<bool>*> generationRetiredFlag { nullptr };

private:
    std::atomic<bool> ownDestroyingFlag { false };
};

/** Stamps a graph node with its generation: a LumoraGraphNode receives the id and
    the address of the generation's call counter (null once it has expired); a
    GenerationGuardedNode receives the addresses of the counter and the
    destroying flag (each null once expired); null and other nodes are left alone. */
void applyGenerationIdToNode (Node* node, uint64_t generationId,
                              const std::weak_ptr<std::atomic<int32_t>>& callCounter,
                              const std::weak_ptr<std::atomic<bool>>& destroyingFlag);
} // namespace lumora::graph
