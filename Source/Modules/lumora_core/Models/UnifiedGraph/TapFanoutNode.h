#pragma once

#include "lumora_core/Models/LumoraNodes/LumoraGraphNode.h"
#include "lumora_core/Models/UnifiedGraph/TapResolution.h"
#include "lumora_engine/graph/Node.h"

#include <atomic>
#include <memory>
#include <vector>

class LumoraNodeGraph;

namespace lumora::graph
{
/** Sits on top of a whole processing chain: passes the chain's output through
    and, in the same block, feeds the tap cores the chain does not process in
    line. A slot-routed tap gets, channel by channel, the processed outputs of
    its slot sources (every distinct source is a direct input of this node, so
    the player processes it first); a tap without a resolved source is fed
    silence and only publishes its channel count.

    process() never locks or allocates for audio or taps. Each call counts
    itself in inFlightProcessCount and in the reader count of the generation it
    is registered with; once the destroying flag (its own or the generation's)
    is raised it outputs silence and feeds nothing. */
class TapFanoutNode final : public Node,
                            public GenerationGuardedNode
{
public:
    TapFanoutNode (std::unique_ptr<Node> input, std::vector<TapFanoutEntry> entries, size_t nodeId);

    /** Raises the destroying flags and waits for every process() call inside to
        leave (logging once when that takes longer than 500 ms), then releases
        the entries and the chain. */
    ~TapFanoutNode() override;

    std::vector<Node*> getDirectInputNodes() override { return directInputs; }
    NodeProperties getNodeProperties() override;
    bool isReadyToProcess() override;
    void prepareToPlay (const PlaybackInitialisationInfo&) override;
    void process (ProcessContext&) override;

    const std::vector<TapFanoutEntry>& getEntries() const noexcept { return entries; }
    int getInFlightProcessCount() const noexcept { return inFlightProcessCount.load (std::memory_order_acquire); }

private:
    void feedSlotRoutedEntry (const TapFanoutEntry& entry, int numFrames) noexcept;
    void feedSilence (const TapFanoutEntry& entry, int numChannels, int numFrames) noexcept;
    static void outputSilence (ProcessContext&) noexcept;

    std::unique_ptr<Node> input;
    std::vector<TapFanoutEntry> entries;
    size_t nodeId = 0;
    AudioStorage silenceBuffer;
    AudioStorage slotScratch;
    std::vector<Node*> directInputs;
    bool hasSlotRoutedEntries = false;

    std::atomic<bool> destroying { false };
    std::atomic<int> inFlightProcessCount { 0 };
};

/** Puts an offline render chain under a TapFanoutNode that feeds the taps the
    chain does not process in line. Null for a null chain; the chain itself when
    the snapshot has no taps or none of them needs feeding. Each wrapper gets the
    id 0xBFAD000000000000 with the next value of a process-wide counter in its
    low 32 bits, and is registered with the graph's generation manager. */
std::unique_ptr<Node> wrapOfflineChainWithTapFanout (LumoraNodeGraph& graph, std::unique_ptr<Node> chain,
                                                     const TapSourceResolution& resolution,
                                                     const NodeRegistry::GraphBuildSnapshot& snapshot);
} // namespace lumora::graph
