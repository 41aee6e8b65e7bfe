#pragma once

#include "lumora_core/Models/NodeGraphTypes.h"
#include "lumora_core/utils/PriorityInheritingRecursiveMutex.h"

#include <juce_events/juce_events.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

/** Coalesces the graph's rebuild requests into one drain on the message thread.

    Requests from any thread are collected as request bits (which part of the
    graph asked; not rebuild reasons) and an origin. The drain hands the
    collected bits and the origin (External when any collected request was
    External) to the drain handler, which rebuilds the graph's topology and
    announces it.

    One drain runs at a time. It repeats while requests arrive during a batch,
    so a request made from inside a rebuild is taken as the drain's next batch
    rather than starting a nested drain. On the message thread the drain first
    try-locks the host lock (the graph's rebuild owner lock) and then the graph
    lock; when another thread holds either, the drain posts itself again instead
    of blocking. A batch that
    throws is logged ("LumoraGraphRebuildUpdater: rebuild drain threw: ...") and
    not retried; requests latched meanwhile are dispatched again.

    A destructive-reset section (graph clearing or reloading) drops every
    request made while it lasts. */
class LumoraGraphRebuildUpdater : public juce::AsyncUpdater
{
public:
    /** The request bits the graph sends. */
    enum RequestBits : std::uint32_t
    {
        activeOutputChanged = 1,      // the active output node changed
        nodeAdded = 2,                // addNode
        nodeRemoved = 4,              // removeNode
        connectionTopology = 8,       // a connection topology rebuild
        topologyRebuildRequested = 16, // a node asked for a rebuild without a completion function
        debounceTimerFired = 32,      // the reason-aware debounce timer fired with dependencies ready
        deferredOperationTimer = 64,  // the deferred-operation timer with dependencies ready
        pendingUnifiedRebuild = 128,  // an owed rebuild is triggered
        noMessageManager = 256        // a debounced request taken at once without a message manager
    };

    /** Called by the drain with the collected bits and origin. */
    using DrainHandler = std::function<void (std::uint32_t requestBits, ChangeOrigin origin)>;

    explicit LumoraGraphRebuildUpdater (DrainHandler drainHandler);

    /** Cancels a posted drain. Destroy it on the message thread or after
        a destructive reset, so no drain runs elsewhere meanwhile. */
    ~LumoraGraphRebuildUpdater() override;

    /** Records a request (any thread) and arranges the drain: at once on a thread
        allowed to build off the message thread or when no message manager exists,
        else posted once to the message thread (nothing is posted while the message
        loop is quitting). Dropped during a destructive reset. */
    void trigger (std::uint32_t requestBits, ChangeOrigin origin);

    /** Enters the destructive-reset section for the calling thread (nesting
        allowed on that thread). Blocks while another thread owns it. On first
        entry drops the collected requests, cancels a posted drain and waits until
        a drain running on another thread has finished. */
    void beginDestructiveReset();

    /** Leaves one nesting level when called by the owning thread; the outermost
        one ends the section and wakes threads waiting to enter it. */
    void endDestructiveReset();

    bool isDestructiveResetActive() const;

    /** The lock the drain holds on the message thread (try-locked; null for none).
        Set it before requests arrive; it must outlive the updater. */
    void setHostLock (const lumora::threading::PriorityInheritingRecursiveMutex* lock) noexcept { hostLock = lock; }

    /** The graph's node lock, which the drain on the message thread try-locks
        after the host lock and holds with it (null for none). A thread holding
        it may wait for the message thread, so the drain posts itself again
        instead of blocking. Set it before requests arrive; it must outlive the
        updater. */
    void setGraphLock (const lumora::threading::PriorityInheritingRecursiveMutex* lock) noexcept { graphLock = lock; }

    /** Drains now: on a thread allowed to build off the message thread always
        (cancelling a posted drain), on the message thread when a drain was
        posted; elsewhere it does nothing. */
    void flushIfPending();

    /** True while requests are latched and not yet drained. */
    bool hasLatchedWork() const;

    /** The drain: takes the collected requests and hands them to the drain
        handler. Does nothing when nothing was collected. */
    void handleAsyncUpdate() override;

private:
    void removeRunningDrain (std::thread::id id);
    /** Starts another drain after a failed one: at once where trigger would
        drain at once, else posted. */
    void redispatchLatchedWork();
    void drainLatchedBatches (std::thread::id self);

    DrainHandler handler;
    const lumora::threading::PriorityInheritingRecursiveMutex* hostLock = nullptr;
    const lumora::threading::PriorityInheritingRecursiveMutex* graphLock = nullptr;

    mutable std::mutex mutex;
    std::condition_variable stateChanged;
    std::uint32_t pendingRequestBits = 0;
    bool externalOriginPending = false;
    bool destructiveResetActive = false;
    std::thread::id resetOwner;
    int resetDepth = 0;
    std::vector<std::thread::id> runningDrains;

    JUCE_DECLARE_NON_COPYABLE (LumoraGraphRebuildUpdater)
    JUCE_DECLARE_NON_MOVEABLE (LumoraGraphRebuildUpdater)
};
