#pragma once

#include "lumora_core/Models/NodeGraphTypes.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <unordered_set>

namespace lumora
{
class IGraphGenerationPublisher;

/** A set of node ids that feed the active output. A published set is never
    changed afterwards; it is shared between the publisher and its readers. */
using ActivePathSet = std::unordered_set<NodeID>;
using ActivePathSetPtr = std::shared_ptr<const ActivePathSet>;

/** A built processing generation as the graph hands it to the audio side. The
    generation manager extends it with the processing graph and its cores; the
    graph only stamps it and passes it on. */
struct GraphGeneration
{
    virtual ~GraphGeneration() = default;

    /** Stamped by LumoraNodeGraph::publishCandidateAndSwap. */
    const IGraphGenerationPublisher* manager = nullptr;
    std::uint64_t generationNumber = 0; // never 0 once stamped
    std::int64_t createdAtMs = 0;       // wall-clock milliseconds

    /** The ids that feed the active output in this generation (may be null). */
    ActivePathSetPtr activePathNodes;
};

/** The generation numbers of one manager: 1, 2, 3 ... skipping 0 after a wrap. */
class GenerationNumberCounter
{
public:
    explicit GenerationNumberCounter (std::uint64_t first = 1) noexcept : next (first) {}

    std::uint64_t take() noexcept
    {
        for (;;)
            if (const auto number = next.fetch_add (1, std::memory_order_acq_rel); number != 0)
                return number;
    }

private:
    std::atomic<std::uint64_t> next;
};

/** The steps of the generation manager that a publication runs, in the order
    LumoraNodeGraph::publishCandidateAndSwap calls them. The graph's generation
    manager implements it; publication and retirement bookkeeping (counters,
    superseding an earlier pending generation, queuing it for retirement) belong
    to the implementation. */
class IGraphGenerationPublisher
{
public:
    virtual ~IGraphGenerationPublisher() = default;

    /** Starts retirement processing when it has not started yet (any thread). */
    virtual void ensureRetirementProcessingStartedAnyThread() = 0;

    /** The next generation number of this manager; never 0. */
    virtual std::uint64_t takeNextGenerationNumber() = 0;

    /** True while an ownership transfer of an earlier generation is under way. */
    virtual bool isOwnershipTransferPending() const = 0;

    /** Waits for a pending ownership transfer; false when it could not finish. */
    virtual bool drainPendingOwnershipTransfer() = 0;

    /** Installs the stamped candidate as the pending generation and makes it
        visible to the audio thread; an earlier pending one is superseded. */
    virtual void setPendingGeneration (std::shared_ptr<GraphGeneration> candidate) = 0;

    /** Publishes the pending generation; false when none was pending. With
        deferOutgoingCleanup the displaced generation's nodes stay untouched until
        the manager is told to drain its deferred cleanups. */
    virtual bool swapGenerationsImpl (bool deferOutgoingCleanup) = 0;

    /** The active path of the current generation; null when there is none. */
    virtual ActivePathSetPtr getCurrentActivePathNodes() const = 0;
};
} // namespace lumora
