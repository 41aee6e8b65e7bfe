#include "lumora_core/utils/HeadlessMessageThread.h"
#include "lumora_core/utils/MessageDispatchWait.h"

#include "lumora_core/utils/CrashHandler.h"
#include "lumora_core/utils/LumoraLogging.h"

#include <juce_events/juce_events.h>

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <vector>

namespace lumora::threading
{
//==============================================================================
// Everything the worker touches lives here, shared between the owning object,
// the worker body and any ActiveHandle, so that none of them can outlive it.
struct HeadlessMessageThread::ActiveHandle::Core
{
    enum Phase : int
    {
        Pending = 0,
        Running = 1,
        Cancelled = 2
    };

    struct QueuedTask
    {
        std::function<bool()> task;   // empty counts as success
        std::promise<bool> promise;   // fulfilled exactly once
        std::atomic<int> phase { Pending };
    };

    using TaskPtr = std::shared_ptr<QueuedTask>;

    std::atomic<bool> running { false };
    std::atomic<bool> workerRunning { false };
    std::atomic<bool> workerIdValid { false };
    std::thread::id workerId;
    std::atomic<int> pendingCount { 0 };

    mutable std::mutex queueMutex;
    std::condition_variable queueCondition;  // wakes the worker
    std::condition_variable stateCondition;  // worker started / finished
    std::deque<TaskPtr> queue;
    bool workerFinished = false;             // guarded by queueMutex

    static thread_local const Core* t_workerCore;

    // The active instance's core, kept beside the raw instance pointer so that
    // a dispatcher can hold it while the instance is destroyed elsewhere.
    struct Registry
    {
        std::mutex mutex;
        std::shared_ptr<Core> core;
        std::atomic<const Core*> raw { nullptr };
    };

    // Never destroyed: instances kept in static slots are destroyed at exit
    // and still withdraw themselves here.
    static Registry& registry()
    {
        static Registry* const instance = new Registry();
        return *instance;
    }

    bool isCallerWorker() const noexcept { return t_workerCore == this; }

    //==========================================================================
    void runWorker()
    {
        CrashHandler::prepareThreadForCrashes();
        t_workerCore = this;
        workerId = std::this_thread::get_id();
        workerIdValid.store (true, std::memory_order_release);

        {
            const std::lock_guard<std::mutex> lock (queueMutex);
            // A worker that starts only after destruction began never reports
            // itself as serving.
            if (running.load (std::memory_order_acquire))
                workerRunning.store (true, std::memory_order_release);
            stateCondition.notify_all();
        }

        for (;;)
        {
            TaskPtr next;

            {
                std::unique_lock<std::mutex> lock (queueMutex);

                if (! running.load (std::memory_order_acquire))
                    break;

                if (queue.empty())
                {
                    queueCondition.wait_for (lock, std::chrono::milliseconds (5), [this]
                    {
                        return ! queue.empty() || ! running.load (std::memory_order_acquire);
                    });
                    continue;
                }

                next = std::move (queue.front());
                queue.pop_front();
            }

            runTask (*next);
        }

        failLeftoverTasks (true);
        t_workerCore = nullptr;
    }

    void runTask (QueuedTask& queued)
    {
        bool outcome = false;
        int expected = Pending;

        // The function is moved out so that it is destroyed here, on the
        // worker, before the waiting caller is released.
        auto fn = std::move (queued.task);

        if (queued.phase.compare_exchange_strong (expected, Running, std::memory_order_acq_rel))
        {
            if (! fn)
                outcome = true;
            else
            {
                try
                {
                    outcome = fn();
                }
                catch (...)
                {
                    outcome = false;
                }
            }
        }

        fn = nullptr;
        queued.promise.set_value (outcome);
        pendingCount.fetch_sub (1, std::memory_order_acq_rel);
    }

    /** Fulfils every queued task with false without running it. The tasks are
        taken out under the lock and released outside it, so a task whose
        destruction posts work again cannot deadlock on the queue. */
    void failLeftoverTasks (bool workerEnds)
    {
        std::deque<TaskPtr> leftovers;

        {
            const std::lock_guard<std::mutex> lock (queueMutex);
            leftovers.swap (queue);

            if (workerEnds)
            {
                workerRunning.store (false, std::memory_order_release);
                workerFinished = true;
                stateCondition.notify_all();
            }
        }

        for (auto& leftover : leftovers)
        {
            leftover->task = nullptr;
            leftover->promise.set_value (false);
            pendingCount.fetch_sub (1, std::memory_order_acq_rel);
        }
    }

    //==========================================================================
    bool enqueue (const TaskPtr& task)
    {
        const std::lock_guard<std::mutex> lock (queueMutex);

        // Checked under the lock: once running is cleared the worker's final
        // sweep may already have happened, and a task queued after it would
        // never be fulfilled.
        if (! running.load (std::memory_order_acquire))
            return false;

        pendingCount.fetch_add (1, std::memory_order_acq_rel);
        queue.push_back (task);
        queueCondition.notify_one();
        return true;
    }

    bool invokeAsyncQueued (std::function<void()> fn)
    {
        if (! fn || ! running.load (std::memory_order_acquire))
            return false;

        auto task = std::make_shared<QueuedTask>();
        task->task = [f = std::move (fn)]
        {
            f();
            return true;
        };

        return enqueue (task);
    }

    bool invokeAsync (std::function<void()> fn)
    {
        if (! fn || ! running.load (std::memory_order_acquire))
            return false;

        if (isCallerWorker())
        {
            try
            {
                fn();
            }
            catch (...)
            {
                lumora_logCurrentAssertion (__FILE__, __LINE__);
            }
            return true;
        }

        return invokeAsyncQueued (std::move (fn));
    }

    bool invokeBlocking (std::function<bool()> fn, int timeoutMs)
    {
        if (! fn)
            return true;

        if (! running.load (std::memory_order_acquire))
            return false;

        if (isCallerWorker())
        {
            try
            {
                return fn();
            }
            catch (...)
            {
                lumora_logCurrentAssertion (__FILE__, __LINE__);
                return false;
            }
        }

        auto task = std::make_shared<QueuedTask>();
        task->task = std::move (fn);
        auto outcome = task->promise.get_future();

        if (! enqueue (task))
            return false;

        // From here on only the task and its future are touched: the instance
        // may be destroyed while this caller waits (its tasks are then
        // fulfilled with false).
        const auto result = [&outcome]
        {
            try
            {
                return outcome.get();
            }
            catch (const std::future_error&)
            {
                return false;
            }
        };

        if (timeoutMs < 1)
            return result();

        if (outcome.wait_for (std::chrono::milliseconds (timeoutMs)) == std::future_status::ready)
            return result();

        int expected = Pending;
        if (task->phase.compare_exchange_strong (expected, Cancelled, std::memory_order_acq_rel))
            return false; // never started, and now never will

        // The worker is already running the task; returning now would let it
        // write into a caller that is gone, so wait for it to finish.
        logging::warningRateLimited ("HeadlessMessageThread", "blockingOverrun",
                                     "Blocking task still running after its " + juce::String (timeoutMs)
                                         + " ms time limit; waiting for it to finish",
                                     5000);
        return result();
    }

    bool isQueueEmpty() const
    {
        const std::lock_guard<std::mutex> lock (queueMutex);
        return queue.empty();
    }
};

thread_local const HeadlessMessageThread::ActiveHandle::Core* HeadlessMessageThread::ActiveHandle::Core::t_workerCore = nullptr;

std::atomic<HeadlessMessageThread*> HeadlessMessageThread::activeInstance { nullptr };

namespace
{
std::mutex& ensureMutex()
{
    static std::mutex* const mutex = new std::mutex();
    return *mutex;
}
} // namespace

//==============================================================================
bool HeadlessMessageThread::ActiveHandle::isWorkerRunning() const noexcept
{
    return core != nullptr && core->running.load (std::memory_order_acquire)
        && core->workerRunning.load (std::memory_order_acquire);
}

bool HeadlessMessageThread::ActiveHandle::isCallerWorker() const noexcept
{
    return core != nullptr && core->workerIdValid.load (std::memory_order_acquire) && core->isCallerWorker();
}

bool HeadlessMessageThread::ActiveHandle::invokeAsync (std::function<void()> fn) const
{
    return core != nullptr && core->invokeAsync (std::move (fn));
}

bool HeadlessMessageThread::ActiveHandle::invokeAsyncQueued (std::function<void()> fn) const
{
    return core != nullptr && core->invokeAsyncQueued (std::move (fn));
}

bool HeadlessMessageThread::ActiveHandle::invokeBlocking (std::function<bool()> fn, int timeoutMs) const
{
    return core != nullptr && core->invokeBlocking (std::move (fn), timeoutMs);
}

HeadlessMessageThread::ActiveHandle HeadlessMessageThread::getActive()
{
    auto& registry = Core::registry();
    const std::lock_guard<std::mutex> lock (registry.mutex);

    ActiveHandle handle;
    handle.core = registry.core;
    return handle;
}

//==============================================================================
HeadlessMessageThread::HeadlessMessageThread (ThreadFactory threadFactory, std::chrono::milliseconds startupWait)
    : core (std::make_shared<Core>())
{
    core->running.store (true, std::memory_order_release);

    if (! threadFactory)
        threadFactory = [] (std::function<void()> body) { return std::thread (std::move (body)); };

    try
    {
        worker = threadFactory ([sharedCore = core] { sharedCore->runWorker(); });
    }
    catch (...)
    {
        // A body that got started all the same must not serve forever.
        const std::lock_guard<std::mutex> lock (core->queueMutex);
        core->running.store (false, std::memory_order_release);
        core->queueCondition.notify_all();
        throw;
    }

    bool started = false;
    {
        std::unique_lock<std::mutex> lock (core->queueMutex);
        started = core->stateCondition.wait_for (lock, std::max (startupWait, std::chrono::milliseconds (0)), [this]
        {
            return core->workerRunning.load (std::memory_order_acquire);
        });
    }

    if (started)
    {
        auto& registry = Core::registry();
        const std::lock_guard<std::mutex> lock (registry.mutex);

        HeadlessMessageThread* expected = nullptr;
        if (activeInstance.compare_exchange_strong (expected, this, std::memory_order_acq_rel))
        {
            registry.core = core;
            registry.raw.store (core.get(), std::memory_order_release);
        }
    }
}

HeadlessMessageThread::~HeadlessMessageThread()
{
    {
        const std::lock_guard<std::mutex> lock (core->queueMutex);
        core->running.store (false, std::memory_order_release);
        core->workerRunning.store (false, std::memory_order_release);
        core->queueCondition.notify_all();
    }

    if (worker.joinable())
    {
        if (worker.get_id() == std::this_thread::get_id())
        {
            // Destroyed by a task on its own worker: the worker ends by itself
            // once that task returns, and keeps the shared state alive until then.
            worker.detach();
        }
        else
        {
            {
                std::unique_lock<std::mutex> lock (core->queueMutex);
                if (! core->stateCondition.wait_for (lock, std::chrono::seconds (2), [this] { return core->workerFinished; }))
                    logging::write (logging::Severity::Warn, "HeadlessMessageThread",
                                    "Worker still busy 2000 ms after stop was requested; waiting for it to finish");
            }

            try
            {
                worker.join();
            }
            catch (...)
            {
                try
                {
                    worker.detach();
                }
                catch (...)
                {
                }
            }
        }
    }

    {
        auto& registry = Core::registry();
        const std::lock_guard<std::mutex> lock (registry.mutex);

        HeadlessMessageThread* expected = this;
        if (activeInstance.compare_exchange_strong (expected, nullptr, std::memory_order_acq_rel))
        {
            registry.raw.store (nullptr, std::memory_order_release);
            registry.core.reset();
        }
    }

    // A worker body that never ran (or a detached worker that will not get to
    // it) leaves tasks behind; nobody may be left waiting for them.
    core->failLeftoverTasks (false);
}

//==============================================================================
bool HeadlessMessageThread::invokeAsync (std::function<void()> fn)
{
    return core->invokeAsync (std::move (fn));
}

bool HeadlessMessageThread::invokeAsyncQueued (std::function<void()> fn)
{
    return core->invokeAsyncQueued (std::move (fn));
}

bool HeadlessMessageThread::invokeBlocking (std::function<bool()> fn, int timeoutMs)
{
    return core->invokeBlocking (std::move (fn), timeoutMs);
}

void HeadlessMessageThread::waitUntilIdle (int timeoutMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds (timeoutMs);

    while (std::chrono::steady_clock::now() < deadline)
    {
        if (core->pendingCount.load (std::memory_order_acquire) == 0 && core->isQueueEmpty())
            break;

        std::this_thread::sleep_for (std::chrono::milliseconds (1));
    }
}

void HeadlessMessageThread::drain (int timeoutMs)
{
    if (! core->running.load (std::memory_order_acquire))
        return;

    waitUntilIdle (timeoutMs);

    if (auto* mm = juce::MessageManager::getInstanceWithoutCreating(); mm != nullptr && mm->isThisTheMessageThread())
        mm->runDispatchLoopUntil (timeoutMs);
}

void HeadlessMessageThread::drainPending (int timeoutMs)
{
    if (! core->running.load (std::memory_order_acquire))
        return;

    waitUntilIdle (timeoutMs);
    message_loop::dispatchPendingMessages (timeoutMs);
}

bool HeadlessMessageThread::isQueueEmpty() const
{
    return core->isQueueEmpty();
}

bool HeadlessMessageThread::isRunning() const noexcept
{
    return core->running.load (std::memory_order_acquire);
}

bool HeadlessMessageThread::isWorkerRunning() const noexcept
{
    return core->workerRunning.load (std::memory_order_acquire);
}

bool HeadlessMessageThread::isCallerWorker() const noexcept
{
    return core->isCallerWorker();
}

std::thread::id HeadlessMessageThread::getWorkerId() const noexcept
{
    return core->workerIdValid.load (std::memory_order_acquire) ? core->workerId : std::thread::id {};
}

bool HeadlessMessageThread::isCurrentThreadTheWorker() noexcept
{
    // Lock-free: the worker marks itself in a thread-local, so comparing it with
    // the active instance's core needs no access to an instance that might be
    // going away.
    const auto* mine = Core::t_workerCore;
    if (mine == nullptr)
        return false;

    return Core::registry().raw.load (std::memory_order_acquire) == mine;
}

//==============================================================================
HeadlessMessageThread* HeadlessMessageThread::ensureActiveInSlot (std::unique_ptr<HeadlessMessageThread>& slot,
                                                                  ThreadFactory threadFactory,
                                                                  std::chrono::milliseconds startupWait)
{
    // An active instance with a running worker, or null.
    const auto runningActive = []() -> HeadlessMessageThread*
    {
        auto& registry = Core::registry();
        const std::lock_guard<std::mutex> lock (registry.mutex);

        if (registry.core != nullptr && registry.core->running.load (std::memory_order_acquire)
            && registry.core->workerRunning.load (std::memory_order_acquire))
            return activeInstance.load (std::memory_order_acquire);

        return nullptr;
    };

    // Instances given up here are destroyed after the lock is released: their
    // destruction waits for a worker that might itself be calling in here.
    std::vector<std::unique_ptr<HeadlessMessageThread>> discarded;
    HeadlessMessageThread* result = nullptr;

    {
        const std::lock_guard<std::mutex> lock (ensureMutex());

        if (auto* active = runningActive())
            return active;

        if (slot != nullptr && slot->isWorkerRunning())
            return slot.get();

        discarded.push_back (std::move (slot));
        slot = std::make_unique<HeadlessMessageThread> (std::move (threadFactory), startupWait);

        result = runningActive();

        if (result != slot.get())
        {
            // Its worker did not start in time, or another instance won the race.
            discarded.push_back (std::move (slot));
        }
    }

    return result;
}

HeadlessMessageThread* HeadlessMessageThread::ensureActive()
{
    static std::unique_ptr<HeadlessMessageThread> ownedInstance;
    return ensureActiveInSlot (ownedInstance, {}, defaultStartupWait);
}
} // namespace lumora::threading
