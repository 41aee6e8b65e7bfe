#pragma once

#include "lumora_core/Models/ConnectionManager.h"
#include "lumora_core/Models/GraphGenerationPublication.h"
#include "lumora_core/Models/HazardPointerManager.h"
#include "lumora_core/Models/NodeRegistry.h"
#include "lumora_core/utils/PriorityInheritingRecursiveMutex.h"
#include "lumora_core/utils/WeakRefDispatchHelper.h"
#include "lumora_engine/graph/Node.h"

#include <juce_events/juce_events.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

class LumoraGraphNode;
class LumoraProcessingCore;

namespace lumora::graph
{
class GenerationGuardedNode;
}

/** Hands generations of the processing graph from the thread that builds them to
    the threads that read them, the audio thread above all, without readers ever
    taking a lock (read-copy-update).

    A builder fills a Generation, hands it over with setPendingGeneration and
    publishes it with swapGenerationsImpl: one atomic exchange makes it what
    readers see, and the displaced generation is retired. Readers take a hazard
    pointer on the published generation (AudioThreadReader) for one use. Shared
    ownership of generations is moved only on the owner thread (the message
    thread, the headless message thread's worker, or a thread allowed to build
    graphs); a swap elsewhere publishes at once and leaves the move to the owner.

    A displaced generation is destroyed only once three things hold: a hazard
    pass found no slot holding it (safeToRelease), its reader count is zero, and
    no hazard slot holds it at the moment of release. Retirement passes run on a
    100 ms message-thread timer in the application and on short-lived background
    threads in a run without windows.

    Lock order: `mutex` is always taken before `swapGuard`; the audio thread takes
    neither. */
class GraphGenerationManager : public lumora::IGraphGenerationPublisher,
                               public lumora::IGenerationCoreSource
{
public:
    enum class GenerationState : int32_t
    {
        Building = 0,
        Live = 1,
        Pending = 2,
        Publishing = 3,
        Retired = 4,
        Parked = 5,
        Releasing = 6
    };

    using CorePairs = std::vector<std::pair<uint32_t, std::shared_ptr<LumoraProcessingCore>>>;

    struct FanOutKeyHash
    {
        size_t operator() (const std::pair<uint32_t, int32_t>& key) const noexcept
        {
            return (size_t) ((std::uint64_t) key.first ^ ((std::uint64_t) (std::int64_t) key.second << 1));
        }
    };

    /** One complete, immutable processing graph with the bookkeeping the audio
        side needs. Its graph nodes are deleted with it. */
    class Generation : public lumora::GraphGeneration,
                       public std::enable_shared_from_this<Generation>
    {
    public:
        explicit Generation (GraphGenerationManager* ownerToUse = nullptr);
        ~Generation() override;

        /** Raises the generation's destroying flag and those of its nodes. */
        void setDestroyingFlagOnAllGraphNodes();
        /** Raises the flags and waits up to 1 s for the reader count to reach zero. */
        void performUnifiedNodeCleanup();
        /** Raises the flags, waits, then performUnifiedNodeCleanup (up to about 2 s). */
        void clearUnifiedNodeConnectionsImmediate();
        /** Raises the flags and arranges the cleanup without blocking the message thread. */
        void clearUnifiedNodeConnections();

        int32_t getReaderCount() const noexcept { return readerCount != nullptr ? readerCount->load (std::memory_order_acquire) : 0; }
        GenerationState getState() const noexcept { return (GenerationState) state.load (std::memory_order_acquire); }
        void setState (GenerationState s) noexcept { state.store ((int32_t) s, std::memory_order_release); }

        std::vector<std::shared_ptr<LumoraProcessingCore>> orderedCores;
        std::unordered_map<uint32_t, std::shared_ptr<LumoraProcessingCore>> coresByNodeId;
        std::vector<std::unique_ptr<lumora::graph::Node>> graphNodes;
        std::unordered_map<uint32_t, lumora::graph::Node*> graphNodesById;
        std::unordered_map<std::pair<uint32_t, int32_t>, lumora::graph::Node*, FanOutKeyHash> fanOutNodes;
        lumora::graph::Node* rootNode = nullptr;
        std::uint64_t id = 0;
        std::atomic<bool> retired { false };
        std::atomic<int32_t> state { (int32_t) GenerationState::Building };
        std::atomic<bool> safeToRelease { true };
        std::atomic<GraphGenerationManager*> owner { nullptr };
        std::shared_ptr<std::atomic<int32_t>> readerCount;
        std::shared_ptr<std::atomic<bool>> destroyingFlag;
        std::vector<std::unique_ptr<lumora::graph::Node>> extraNodes;
        LumoraGraphNode* extraGraphNode = nullptr;
        std::vector<ConnectionManager::NodeConnection> connections;

        JUCE_DECLARE_NON_COPYABLE (Generation)
    };

    using GenerationPtr = std::shared_ptr<Generation>;
    using Hazards = lumora::HazardPointerManager<Generation>;

    /** A stable view of the published generation for as long as it lives. */
    class AudioThreadReader
    {
    public:
        explicit AudioThreadReader (GraphGenerationManager& managerToRead) noexcept
            : manager (managerToRead), guard (managerToRead.hazardPointers, managerToRead.publishedGeneration) {}

        /** The guarded generation; null when none is published or it is retired. */
        Generation* getGeneration() const noexcept
        {
            auto* generation = guard.get();
            return generation != nullptr && ! generation->retired.load (std::memory_order_acquire) ? generation : nullptr;
        }

        GraphGenerationManager& getManager() const noexcept { return manager; }

    private:
        GraphGenerationManager& manager;
        Hazards::HazardPointerGuard guard;
    };

    /** Marks a generation as under construction for the scope; scopes nest. */
    class BuildScope
    {
    public:
        BuildScope (GraphGenerationManager& managerToUse, Generation* generation);
        ~BuildScope();

        BuildScope (const BuildScope&) = delete;
        BuildScope& operator= (const BuildScope&) = delete;

    private:
        GraphGenerationManager& manager;
        Generation* previous = nullptr;
    };

    /** One node cleanup that a thread other than the message thread asked for. */
    struct DeferredUnifiedCleanupData
    {
        std::uint64_t generationId = 0;
        std::vector<juce::WeakReference<LumoraGraphNode>> graphNodeRefs;
    };

    GraphGenerationManager();
    ~GraphGenerationManager() override;

    //==============================================================================
    // Publication

    /** Gives the generation its id and makes it the pending one; the id, or all
        bits set for null or when an outstanding ownership transfer could not be
        completed in time. */
    std::uint64_t setPendingGeneration (GenerationPtr generation);

    /** The same for a generation of a class derived from Generation. */
    template <typename Derived,
              std::enable_if_t<std::is_base_of_v<Generation, Derived> && ! std::is_same_v<Generation, Derived>, int> = 0>
    std::uint64_t setPendingGeneration (std::shared_ptr<Derived> generation)
    {
        return setPendingGeneration (GenerationPtr (std::move (generation)));
    }
    /** Publishes the pending generation; false when none was pending. */
    bool swapGenerationsImpl (bool deferOutgoingCleanup) override;

    std::int64_t getCurrentGenerationId() const noexcept;
    CorePairs snapshotCurrentGenerationCores() const override;
    std::shared_ptr<LumoraProcessingCore> getCurrentGenerationCore (uint32_t nodeId) const;
    lumora::ActivePathSetPtr getCurrentActivePathNodes() const override;
    /** Under the mutex: the published generation exists, is held here and is not retired. */
    bool hasUsablePublishedGeneration() const;

    /** Wires a node a node player owns outside any generation to the generation
        under construction, or else the current one. */
    void registerPlayerOwnedGuardedNode (lumora::graph::GenerationGuardedNode* node);

    /** Completes an outstanding ownership transfer; owner thread only. */
    void syncUniquePointerOwnership();
    /** Makes sure no ownership transfer is outstanding (waits up to 500 ms). */
    bool drainPendingOwnershipTransfer() override { return drainPendingOwnershipTransferWithin (std::chrono::milliseconds (500)); }
    bool drainPendingOwnershipTransferWithin (std::chrono::milliseconds timeout);

    //==============================================================================
    // lumora::IGraphGenerationPublisher (the graph's publication steps)

    void ensureRetirementProcessingStartedAnyThread() override;
    std::uint64_t takeNextGenerationNumber() override;
    bool isOwnershipTransferPending() const override { return ownershipTransferPending.load (std::memory_order_acquire); }
    /** Refuses (with an assertion) a candidate that is not one of this class's generations. */
    void setPendingGeneration (std::shared_ptr<lumora::GraphGeneration> candidate) override;

    //==============================================================================
    // Retirement

    void ensureRetirementProcessingStarted();
    bool isBatchMode() const;
    void scheduleRetirementProcessing();
    void startBackgroundRetirementProcessing();
    /** One retirement pass on the owner thread (posted there from elsewhere). */
    void processRetirementQueueOnMessageThread();
    /** The caller holds `mutex` and drops the result after unlocking. */
    std::vector<GenerationPtr> extractRetiredGenerationsReadyForDestructionNoLock (bool keepNewest);

    /** Cleans up and retires every generation whose node cleanup a swap deferred. */
    void raiseDestroyingFlagAndDrain();

    /** Releases at once, without the grace window of the newest retired
        generations, every retired generation that no reader can reach any more
        (a hazard pass runs first), and drops the queued node clean-ups of
        generations that no longer exist. For the end of a unit of work, such as
        one file's render on a kept render graph: what the work built dies with
        it instead of waiting for later publications. Not on the audio thread.
        Returns the number of generations released. */
    int releaseUnreadRetiredGenerations();
    void processDeferredUnifiedNodeCleanup();

    /** The registry whose generation pins are released when a generation is
        released (may be null). */
    void setNodeRegistry (NodeRegistry* registry) noexcept { nodeRegistry.store (registry, std::memory_order_release); }

    //==============================================================================
    // Inspection (tests and diagnostics)

    Hazards& getHazardPointers() noexcept { return hazardPointers; }
    const std::atomic<Generation*>& getPublishedGenerationPointer() const noexcept { return publishedGeneration; }
    GenerationPtr getCurrentGenerationShared() const;
    GenerationPtr getPendingGenerationShared() const;
    std::vector<GenerationPtr> getRetiredGenerationsCopy() const;
    size_t getNumDeferredCleanupGenerations() const;
    bool isRetirementStarted() const noexcept { return retirementStarted.load (std::memory_order_acquire); }

    /** How many background retirement threads this manager has started. */
    int getBackgroundRetirementThreadStarts() const noexcept { return retirementThreadStarts.load (std::memory_order_acquire); }
    const lumora::threading::PriorityInheritingRecursiveMutex& getMutex() const noexcept { return mutex; }

    /** Generations a teardown could not release because readers stayed inside
        them; they are kept alive and released by a later sweep once their count
        is zero. */
    static int getNumLingeringGenerations();
    static void releaseLingeringGenerationsWithoutReaders();

    static constexpr std::uint64_t invalidId = ~std::uint64_t { 0 };
    static constexpr int retiredGenerationsKept = 10;
    static constexpr int retirementIntervalMs = 100;

private:
    friend class Generation;
    class CleanupTimer;

    using Lock = lumora::threading::PriorityInheritingRecursiveMutex;
    using ScopedLock = Lock::ScopedLockType;

    static bool isOwnerThread();
    static bool mayCompleteOwnershipMove();
    static bool isShuttingDownApp() noexcept;

    std::uint64_t nextId() noexcept;
    Generation* usablePublishedGenerationNoLock() const noexcept;
    void onGenerationPassedHazardCheck (Generation* generation);
    void parkGeneration (Generation* generation);
    void postToOwnerThread (void (GraphGenerationManager::*fn)());
    void releaseGenerations (std::vector<GenerationPtr>& generations);
    bool isReleasable (const Generation& generation) const noexcept;
    void processReleasableIds();
    void processOverflow();
    void performShutdownCleanup();
    void appendRetiredNoLock (const GenerationPtr& generation);
    /** Retires the current or pending generation with this id; true if one matched. */
    bool retireLiveGenerationNoLock (std::uint64_t id);
    /** Moves the retired generation with this id into toRelease when it may be released. */
    void takeReleasableRetiredNoLock (std::uint64_t id, std::vector<GenerationPtr>& toRelease);
    /** Cleans up every generation whose cleanup a swap deferred and moves it to
        the retired list; the caller holds `mutex`. */
    void retireDeferredCleanupGenerationsNoLock();

    juce::WeakReference<GraphGenerationManager>::Master masterReference;
    friend class juce::WeakReference<GraphGenerationManager>;

    GenerationPtr currentGeneration;
    GenerationPtr pendingGeneration;
    std::vector<GenerationPtr> retiredGenerations;
    std::vector<GenerationPtr> deferredCleanupGenerations;
    Generation* buildingGeneration = nullptr;
    std::atomic<std::uint64_t> generationIdCounter { 0 };

    std::shared_ptr<lumora::threading::WeakRefDispatchHelper::QuiesceState> quiesceState;
    std::atomic<bool> isDestroying { false };
    std::unique_ptr<juce::Timer> cleanupTimer;
    std::unique_ptr<juce::Timer> retiredTimer; // replaced from inside its own callback: freed one pass later
    std::unique_ptr<std::thread> retirementThread;
    std::mutex retirementThreadMutex;
    std::atomic<bool> retirementStarted { false };
    std::atomic<bool> schedulingRequested { false };
    std::atomic<bool> retirementThreadActive { false };
    std::atomic<bool> retirementThreadStop { false };
    std::mutex retirementWakeMutex;
    std::condition_variable retirementWake; // cuts the background pass's pause short on stop
    std::atomic<int> retirementThreadStarts { 0 };
    std::array<std::atomic<std::uint64_t>, 8> releasableIds {};
    std::atomic<size_t> releasableWriteIndex { 0 };
    std::atomic<size_t> releasableReadIndex { 0 };
    std::atomic<bool> releasableIdsPending { false };
    std::mutex releasableProducerMutex; // the hazard handler may run on two threads at once
    std::atomic<bool> deferredNodeCleanupPending { false };
    std::atomic<std::uint64_t> overflowGenerationId { 0 };
    std::atomic<bool> overflowPending { false };
    std::array<std::atomic<Generation*>, 4> parkedGenerations {};
    std::vector<DeferredUnifiedCleanupData> deferredNodeCleanups;

    Hazards hazardPointers;
    std::atomic<Generation*> publishedGeneration { nullptr };
    std::atomic<Generation*> pendingPublication { nullptr };
    std::atomic<int32_t> swapGuard { 0 };
    std::uint64_t transferNewId = 0;
    std::uint64_t transferOldId = 0;
    std::atomic<bool> ownershipTransferPending { false };
    std::atomic<NodeRegistry*> nodeRegistry { nullptr };
    mutable Lock mutex;

    JUCE_DECLARE_NON_COPYABLE (GraphGenerationManager)
};
