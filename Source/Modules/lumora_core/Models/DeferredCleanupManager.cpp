/*
 * Holds cleanup functions until the reader counter tied to each one reads zero, then runs them
 * from a JUCE timer. queueCleanup adds a task and starts the timer; timerCallback passes the
 * waiting tasks to processCleanupTask and stops the timer once the list is empty. The lists and
 * the walking flag share one recursive mutex, which the poll keeps while functions run, so a
 * function may queue more work from the same thread. Shutdown refuses new requests first, then
 * stops the timer, then forces what is left.
 */
#include "lumora_core/Models/DeferredCleanupManager.h"

#include "lumora_core/utils/HeadlessMessageThread.h"
#include "lumora_core/utils/LumoraEnvironment.h"

#include <sys/time.h>

namespace
{
std::unique_ptr<DeferredCleanupManager>& instanceSlot()
{
    static std::unique_ptr<DeferredCleanupManager> slot;
    return slot;
}
} // namespace

DeferredCleanupManager::~DeferredCleanupManager()
{
    beginShutdown();

    if (isTimerRunning())
        stopTimer();

    forceCleanupAll();
}

DeferredCleanupManager& DeferredCleanupManager::getInstance()
{
    auto& slot = instanceSlot();

    if (slot == nullptr)
        slot.reset (new DeferredCleanupManager());

    return *slot;
}

void DeferredCleanupManager::shutdownInstance()
{
    auto& slot = instanceSlot();

    if (slot == nullptr)
        return;

    slot->beginShutdown();

    if (slot->isTimerRunning())
        slot->stopTimer();

    slot->forceCleanupAll();
    slot.reset();
}

std::int64_t DeferredCleanupManager::nowMs()
{
    timeval now {};
    gettimeofday (&now, nullptr);
    // Microseconds are truncated to whole milliseconds: 5 s and 250999 us give 5250.
    return (std::int64_t) now.tv_sec * 1000 + (std::int64_t) now.tv_usec / 1000;
}

bool DeferredCleanupManager::isInteractive()
{
    return juce::MessageManager::getInstanceWithoutCreating() != nullptr
        && ! lumora::environment::isHeadlessProcess();
}

void DeferredCleanupManager::queueCleanup (std::weak_ptr<std::atomic<int32_t>> readerCount,
                                           std::function<void()> cleanup, std::uint64_t generationId)
{
    if (isShutdownStarted())
        return;

    if (lumora::threading::HeadlessMessageThread::getActive().isWorkerRunning() || ! isInteractive())
    {
        if (cleanup)
            cleanup();
        return;
    }

    const std::lock_guard<std::recursive_mutex> guard (lock);

    CleanupTask task { std::move (readerCount), std::move (cleanup), nowMs(), 0, generationId };

    // A function that queues while the poll walks the list waits aside until the walk ends.
    if (walking)
    {
        // Appending to tasks here could reallocate the vector and invalidate the iterator and task
        // reference that timerCallback is still using.
        queuedDuringWalk.push_back (std::move (task));
        return;
    }

    tasks.push_back (std::move (task));

    if (! isInteractive())
    {
        auto all = std::move (tasks);
        tasks.clear();

        for (auto& each : all)
            processCleanupTask (each, true);

        return;
    }

    if (! isTimerRunning())
        startTimer (pollIntervalMs);
}

bool DeferredCleanupManager::processCleanupTask (CleanupTask& task, bool force)
{
    const auto counter = task.readerCount.lock();

    // An expired counter counts as finished, so the caller erases the task without its function
    // having run.
    if (counter == nullptr)
        return true;

    if (force || ! isInteractive() || counter->load (std::memory_order_acquire) == 0)
    {
        if (task.cleanup)
            task.cleanup();
        return true;
    }

    ++task.attempts;
    const auto elapsed = nowMs() - task.queuedAtMs;

    // Both limits are exclusive: the 99th attempt still waits and the 100th forces, just as 9999
    // ms waits and 10000 ms forces.
    if (task.attempts > maxAttempts || elapsed > maxWaitMs)
    {
        forceCleanupTask (task);
        return true;
    }

    return false;
}

void DeferredCleanupManager::forceCleanupTask (CleanupTask& task)
{
    if (const auto counter = task.readerCount.lock(); counter != nullptr && task.cleanup)
        task.cleanup();
}

void DeferredCleanupManager::forceCleanupAll()
{
    const std::lock_guard<std::recursive_mutex> guard (lock);

    // The list is moved out before the walk, and with walking set, nothing a function queues can
    // reach the vector being iterated.
    auto all = std::move (tasks);
    tasks.clear();
    walking = true;

    for (auto& task : all)
        forceCleanupTask (task);

    walking = false;
    all.clear();

    // Whatever the functions queued is dropped: shutdown has begun or is beginning.
    queuedDuringWalk.clear();
}

int DeferredCleanupManager::getNumPendingTasks() const
{
    const std::lock_guard<std::recursive_mutex> guard (lock);
    return (int) tasks.size();
}

void DeferredCleanupManager::timerCallback()
{
    const std::lock_guard<std::recursive_mutex> guard (lock);

    walking = true;

    for (auto it = tasks.begin(); it != tasks.end();)
    {
        if (processCleanupTask (*it, false))
            it = tasks.erase (it);
        else
            ++it;
    }

    walking = false;

    // Tasks set aside join before the emptiness test below, so the timer keeps running for them;
    // their first attempt comes with the next poll.
    for (auto& task : queuedDuringWalk)
        tasks.push_back (std::move (task));

    queuedDuringWalk.clear();

    if (tasks.empty())
        stopTimer();
}
