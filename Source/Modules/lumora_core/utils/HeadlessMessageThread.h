#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

namespace lumora::threading
{
/** A worker thread with a first-in, first-out task queue that stands in for the
    JUCE message loop when no window runs.

    The first instance whose worker starts becomes the process-wide active
    instance; MessageThreadInvoker and WeakRefDispatchHelper consult it anew on
    every call. Later instances serve only the callers that hold them.

    Tasks run one at a time in the order queued. A blocking caller whose time
    limit runs out abandons its task only while the task has not started; once
    the worker has begun running it, the caller waits for it to finish, so a
    task never outlives the caller that handed it over (it may write into the
    caller's stack frame).

    The queue and the worker's state are shared with the worker thread, so an
    instance may be destroyed on any thread, its own worker included, and a
    handle obtained from getActive() stays safe to use while the instance is
    destroyed elsewhere (it then refuses work). */
class HeadlessMessageThread
{
public:
    /** Receives the worker body and returns the started thread that runs it. */
    using ThreadFactory = std::function<std::thread (std::function<void()> workerBody)>;

    static constexpr std::chrono::milliseconds defaultStartupWait { 5000 };

    /** Starts the worker (through the factory, or a plain std::thread when the
        factory is empty) and waits up to startupWait for it to start serving.
        Only an instance whose worker started within that time can become the
        active instance. An exception from the factory leaves the constructor. */
    explicit HeadlessMessageThread (ThreadFactory threadFactory = {},
                                    std::chrono::milliseconds startupWait = defaultStartupWait);

    /** Stops the worker after the task it is running, fulfils every task still
        queued with false, waits for the worker to end (or lets it finish on its
        own when destroyed on that very worker) and withdraws the active instance. */
    ~HeadlessMessageThread();

    HeadlessMessageThread (const HeadlessMessageThread&) = delete;
    HeadlessMessageThread& operator= (const HeadlessMessageThread&) = delete;

    /** Runs fn at once when the caller is this instance's worker (an exception
        is reported as a failed assertion), otherwise queues it. False when fn
        is empty or the instance is stopping. */
    bool invokeAsync (std::function<void()> fn);

    /** Always queues fn, also when called on the worker. */
    bool invokeAsyncQueued (std::function<void()> fn);

    /** Runs fn on the worker and returns its result. An empty fn counts as
        success; a stopping instance gives false. On the worker itself fn runs
        inline (an exception gives false and a failed assertion). A timeoutMs
        below 1 waits without limit. When the limit passes before the worker has
        started fn, fn is abandoned (it will never run) and the result is false;
        when fn is already running, the call waits for it and returns its result. */
    bool invokeBlocking (std::function<bool()> fn, int timeoutMs);

    /** Waits up to timeoutMs until no task is queued or running; then, on the
        JUCE message thread, runs the JUCE dispatch loop for timeoutMs. */
    void drain (int timeoutMs);

    /** As drain, but on the JUCE message thread it then dispatches only the
        messages already queued there, without waiting for more. */
    void drainPending (int timeoutMs);

    /** No task waits in the queue (a task being run does not count). */
    bool isQueueEmpty() const;

    /** Accepts work (cleared when destruction starts). */
    bool isRunning() const noexcept;

    /** The worker has started serving and not yet finished. */
    bool isWorkerRunning() const noexcept;

    /** The caller is this instance's worker thread. */
    bool isCallerWorker() const noexcept;

    /** The worker's thread id once recorded, else a default id. */
    std::thread::id getWorkerId() const noexcept;

    /** The caller is the worker of the active instance. */
    static bool isCurrentThreadTheWorker() noexcept;

    /** The active instance, or null. Set by the first instance whose worker
        started; cleared by that instance's destructor. Reading the pointer is
        fine; to use the instance from a thread that does not own it, use
        getActive(), which cannot be destroyed under the caller. */
    static std::atomic<HeadlessMessageThread*> activeInstance;

    /** A counted reference to the active instance's queue. */
    class ActiveHandle
    {
    public:
        ActiveHandle() = default;

        /** An active instance existed when the handle was taken. */
        explicit operator bool() const noexcept { return core != nullptr; }

        /** The instance accepts work and its worker is serving. */
        bool isWorkerRunning() const noexcept;

        /** The caller is the active instance's worker. */
        bool isCallerWorker() const noexcept;

        /** As the instance's own members; false when there is no instance. */
        bool invokeAsync (std::function<void()> fn) const;
        bool invokeAsyncQueued (std::function<void()> fn) const;
        bool invokeBlocking (std::function<bool()> fn, int timeoutMs) const;

    private:
        friend class HeadlessMessageThread;
        struct Core;
        std::shared_ptr<Core> core;
    };

    /** The active instance's queue, or an empty handle. */
    static ActiveHandle getActive();

    /** Makes sure an active instance with a running worker exists: when none
        does, creates one in a slot of its own for the rest of the process
        (default factory, 5000 ms start-up wait). Returns it, or null. */
    static HeadlessMessageThread* ensureActive();

    /** The same with a caller-supplied slot, factory and start-up wait. An
        instance made here that does not become active (its worker did not start
        in time) is destroyed and the slot left empty; the result is then the
        already active instance, or null. */
    static HeadlessMessageThread* ensureActiveInSlot (std::unique_ptr<HeadlessMessageThread>& slot,
                                                      ThreadFactory threadFactory,
                                                      std::chrono::milliseconds startupWait);

private:
    void waitUntilIdle (int timeoutMs);

    using Core = ActiveHandle::Core;
    std::shared_ptr<Core> core;
    std::thread worker;
};
} // namespace lumora::threading
