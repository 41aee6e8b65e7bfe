#pragma once

#include "lumora_core/Models/IUnifiedGraphBuilder.h"
#include "lumora_core/utils/PriorityInheritingRecursiveMutex.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

/** The node graph's holder of its graph mode and of a short history of graph
    transitions.

    The mode is an atomic value that anyone, the audio thread included, reads
    without a lock: 0 is unified graph mode, the only mode the graph builds and
    plays in; any other value is "not unified". Changes of the mode are made
    under modeMutex, the pending handles live under pendingMutex and the history
    under historyMutex. When more than one is needed the order is modeMutex,
    then pendingMutex, then historyMutex, each of the last two released before
    the next is taken. All three are recursive with priority inheritance.

    The graph creates the holder in its constructor with a factory that makes
    unified graph builders, and prunes the history from its deferred-operation
    timer. A transition is recorded when the holder is destroyed while objects of
    a transition are still pending. */
class ThreadSafeGraphMode
{
public:
    using BuilderFactory = std::function<std::shared_ptr<lumora::IUnifiedGraphBuilder>()>;
    using Handle = std::shared_ptr<void>;

    /** The unified graph mode. */
    static constexpr std::int32_t unifiedMode = 0;

    /** Transitions older than this (just under 2 s) are pruned. */
    static constexpr std::int64_t historyAgeLimitNs = 1999999999;

    /** One graph transition: four shared-ownership handles, the steady-clock time
        in nanoseconds when it was recorded and whether it completed. Moving it
        moves the handles and copies the time and the flag. */
    struct GraphTransition
    {
        GraphTransition() = default;
        GraphTransition (Handle first, Handle second, Handle third, Handle fourth,
                         std::int64_t timestampNs, bool isCompleted) noexcept;

        GraphTransition (GraphTransition&& other) noexcept;
        GraphTransition& operator= (GraphTransition&& other) noexcept;
        GraphTransition (const GraphTransition&) = delete;
        GraphTransition& operator= (const GraphTransition&) = delete;

        Handle first, second, third, fourth;
        std::int64_t timestamp = 0;
        bool completed = false;
    };

    /** The mode starts at 0 (unified), without pending objects or history;
        lastTransitionTime is the construction time. */
    explicit ThreadSafeGraphMode (BuilderFactory builderFactory,
                                  std::function<void()> secondCallback = {});

    /** Records the pending objects as a completed transition (only while the mode
        is unified and something is pending), then destroys the history newest
        first and puts the mode back to 0. */
    ~ThreadSafeGraphMode();

    ThreadSafeGraphMode (const ThreadSafeGraphMode&) = delete;
    ThreadSafeGraphMode& operator= (const ThreadSafeGraphMode&) = delete;

    /** The mode value (acquire load, lock-free, real-time safe). */
    std::int32_t getMode() const noexcept { return mode.load (std::memory_order_acquire); }

    /** True when the mode is unified (0). */
    bool isUnified() const noexcept { return getMode() == unifiedMode; }

    /** Changes the mode under modeMutex. */
    void setMode (std::int32_t newMode) noexcept;

    /** Asks the factory for a new unified graph builder; empty without a factory
        or when the factory makes none. */
    std::shared_ptr<lumora::IUnifiedGraphBuilder> createBuilder() const;

    /** Replaces the objects of the transition that has not been recorded yet. */
    void setPendingObjects (Handle firstPending, Handle secondPending);

    /** True when either pending handle holds an object. */
    bool hasPendingObjects() const;

    /** Appends a transition to the history and stamps lastTransitionTime with its
        time. */
    void recordTransition (GraphTransition transition);

    /** Removes every transition that is not completed, or whose time lies more than
        historyAgeLimitNs before nowNs; the others keep their order. */
    void pruneHistory (std::int64_t nowNs);

    /** pruneHistory at the current steady-clock time. */
    void pruneHistory();

    /** The number of transitions held. */
    size_t getHistorySize() const;

    /** The time stamps of the transitions held, oldest first. */
    std::vector<std::int64_t> getHistoryTimestamps() const;

    /** Steady-clock nanoseconds of the last recorded transition, or of
        construction when none was recorded. */
    std::int64_t getLastTransitionTime() const noexcept { return lastTransitionTime.load (std::memory_order_acquire); }

    /** The current steady-clock time in nanoseconds. */
    static std::int64_t steadyNowNs() noexcept;

private:
    using Mutex = lumora::threading::PriorityInheritingRecursiveMutex;

    BuilderFactory builderFactory;
    std::function<void()> secondCallback;
    std::atomic<std::int32_t> mode { unifiedMode };
    Mutex pendingMutex;
    Handle firstPending, secondPending;
    Mutex modeMutex;
    Mutex historyMutex;
    std::vector<GraphTransition> history;
    std::atomic<std::int64_t> lastTransitionTime { 0 };
};
