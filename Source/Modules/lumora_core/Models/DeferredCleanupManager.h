#pragma once

#include <juce_events/juce_events.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

/** Runs cleanup functions later, on the message thread, once nobody reads the
    data they clean.

    Each task is guarded by a reader counter it only observes (a weak pointer):
    the function runs on the 100 ms poll once the counter reads zero; a task whose
    counter has gone is dropped without running; a task whose readers never
    leave is forced after 100 polls or 10 s. In a process that is not
    interactive, or while a headless message thread runs, functions run at once
    on the calling thread. The manager is one per process; the application's
    shutdown ends it early with shutdownInstance(). */
class DeferredCleanupManager : private juce::Timer
{
public:
    struct CleanupTask
    {
        std::weak_ptr<std::atomic<int32_t>> readerCount;
        std::function<void()> cleanup;
        std::int64_t queuedAtMs = 0;
        int32_t attempts = 0;
        std::uint64_t generationId = 0; // diagnostics only
    };

    static constexpr int pollIntervalMs = 100;
    static constexpr int maxAttempts = 99;        // forced on the attempt after this many
    static constexpr std::int64_t maxWaitMs = 9999; // forced once this much has passed

    ~DeferredCleanupManager() override;

    /** The single instance, created on first use. */
    static DeferredCleanupManager& getInstance();

    /** Stops the instance the way the application's shutdown does: refuses new
        requests, stops the poll, forces every waiting task and destroys the
        instance; a later getInstance() makes a fresh one. */
    static void shutdownInstance();

    void queueCleanup (std::weak_ptr<std::atomic<int32_t>> readerCount, std::function<void()> cleanup,
                       std::uint64_t generationId);

    /** One attempt at a task; true when it is finished and is to be removed. */
    bool processCleanupTask (CleanupTask& task, bool force);

    /** Runs the task's function if its counter still exists, whatever it counts. */
    void forceCleanupTask (CleanupTask& task);

    void forceCleanupAll();

    void beginShutdown() noexcept { isShuttingDown.store (true, std::memory_order_release); }
    bool isShutdownStarted() const noexcept { return isShuttingDown.load (std::memory_order_acquire); }

    int getNumPendingTasks() const;
    bool isPolling() const { return isTimerRunning(); }

    /** Whether the process has an interactive message loop: a message manager, a
        display session and neither headless switch on. */
    static bool isInteractive();

private:
    DeferredCleanupManager() = default;

    void timerCallback() override;
    static std::int64_t nowMs();

    std::vector<CleanupTask> tasks;
    std::vector<CleanupTask> queuedDuringWalk;
    bool walking = false;
    mutable std::recursive_mutex lock;
    std::atomic<bool> isShuttingDown { false };
};
