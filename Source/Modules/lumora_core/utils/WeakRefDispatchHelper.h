#pragma once

#include "lumora_core/utils/HeadlessMessageThread.h"
#include "lumora_core/utils/LumoraLogging.h"
#include "lumora_core/utils/MessageThreadInvoker.h"

#include <juce_events/juce_events.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <utility>

namespace lumora::threading
{
/** Posting work to the message thread for objects that may be destroyed while
    that work is queued or running.

    Every posted call holds only a juce::WeakReference to its target and runs
    only if the target still exists and is not being destroyed. A shared
    QuiesceState counts the posted calls still alive and the owner's detached
    worker threads, so that the owner's destructor can refuse new posts and
    wait, with a time limit, until both have drained:

      1. state->isBeingDestroyed = true;
      2. stop whatever of its own still posts;
      3. with detached workers: cvWaitUntilWorkersZero (state, 60000 ms);
      4. unless isCurrentThreadAsyncDispatchTarget(): cvWaitUntilZero (state, limit);
      5. clear the weak-reference master (under a ScopedMessageThreadLock when
         not on the message thread).

    T must be weak-referenceable the JUCE way (JUCE_DECLARE_WEAK_REFERENCEABLE
    or a juce::WeakReference<T>::Master member). */
class WeakRefDispatchHelper
{
public:
    WeakRefDispatchHelper() = delete;

    struct QuiesceState
    {
        /** Set once by the owner when its destruction starts; new posts are then
            refused and posted calls that still arrive do nothing. */
        std::atomic<bool> isBeingDestroyed { false };
        /** Posted calls accepted and not yet destroyed (queued, running, or dropped but not yet freed). */
        std::atomic<int> pendingCallbacks { 0 };
        /** Detached worker threads of the owner that are still alive. */
        std::atomic<int> pendingDetachedWorkers { 0 };
        std::mutex mutex;
        std::condition_variable condition;

        /** Notifies every waiter while holding the mutex, so no wake-up is lost. */
        void notifyWaiters()
        {
            const std::lock_guard<std::mutex> lock (mutex);
            condition.notify_all();
        }
    };

    /** Gives one pendingCallbacks count back when destroyed. Created by a post
        after it has incremented the counter; lives inside the posted closure, so
        the count drops exactly when the closure is destroyed, run or not. */
    class SharedCounterGuard
    {
    public:
        explicit SharedCounterGuard (std::shared_ptr<QuiesceState> s) noexcept : state (std::move (s)) {}

        SharedCounterGuard (SharedCounterGuard&& other) noexcept : state (std::move (other.state)) {}
        SharedCounterGuard& operator= (SharedCounterGuard&&) = delete;
        SharedCounterGuard (const SharedCounterGuard&) = delete;
        SharedCounterGuard& operator= (const SharedCounterGuard&) = delete;

        ~SharedCounterGuard()
        {
            if (auto s = std::move (state))
            {
                s->pendingCallbacks.fetch_sub (1, std::memory_order_acq_rel);
                s->notifyWaiters();
            }
        }

    private:
        std::shared_ptr<QuiesceState> state;
    };

    /** Gives one pendingDetachedWorkers count back, once. The owner increments
        the counter itself before it launches the worker and hands the worker a
        guard; release() (or the destructor) decrements it, later calls do nothing. */
    class SharedWorkerGuard
    {
    public:
        explicit SharedWorkerGuard (std::shared_ptr<QuiesceState> s) noexcept : state (std::move (s)) {}

        SharedWorkerGuard (SharedWorkerGuard&& other) noexcept
        {
            const std::lock_guard<std::mutex> lock (other.guardMutex);
            state = std::move (other.state);
        }

        SharedWorkerGuard& operator= (SharedWorkerGuard&&) = delete;
        SharedWorkerGuard (const SharedWorkerGuard&) = delete;
        SharedWorkerGuard& operator= (const SharedWorkerGuard&) = delete;

        ~SharedWorkerGuard() { release(); }

        void release()
        {
            std::shared_ptr<QuiesceState> s;
            {
                const std::lock_guard<std::mutex> lock (guardMutex);
                s = std::move (state);
            }

            if (s != nullptr)
            {
                s->pendingDetachedWorkers.fetch_sub (1, std::memory_order_acq_rel);
                s->notifyWaiters();
            }
        }

    private:
        std::mutex guardMutex; // release() may race with the destructor of a shared guard
        std::shared_ptr<QuiesceState> state;
    };

    /** Posts fn(target) to the message thread through MessageThreadInvoker::invokeAsync
        (runs at once when the caller already is the target thread). False when
        target or state is null, the state is being destroyed, or the dispatch
        refused; nothing runs then. fn runs only while the target exists and the
        state is not being destroyed. */
    template <typename T, typename F>
    static bool postWeakRefAsync (T* target, const std::shared_ptr<QuiesceState>& state, F&& fn)
    {
        return post (target, state, std::forward<F> (fn), false);
    }

    /** The same through MessageThreadInvoker::invokeAsyncQueued: never runs inside the call. */
    template <typename T, typename F>
    static bool postWeakRefAsyncQueued (T* target, const std::shared_ptr<QuiesceState>& state, F&& fn)
    {
        return post (target, state, std::forward<F> (fn), true);
    }

    /** Waits until pendingCallbacks is zero or the time limit passes (a failed
        assertion is reported then). Returns at once for a null state. */
    static void cvWaitUntilZero (const std::shared_ptr<QuiesceState>& state, std::chrono::milliseconds timeout)
    {
        waitUntilZero (state, timeout, &QuiesceState::pendingCallbacks);
    }

    /** The same for pendingDetachedWorkers. */
    static void cvWaitUntilWorkersZero (const std::shared_ptr<QuiesceState>& state, std::chrono::milliseconds timeout)
    {
        waitUntilZero (state, timeout, &QuiesceState::pendingDetachedWorkers);
    }

    /** The caller is a thread on which posted calls run (or that keeps them from
        running), so an owner's destructor must not wait for them here: the active
        headless worker; the JUCE message thread unless posts go to a running
        headless worker; a holder of the JUCE message-manager lock. */
    static bool isCurrentThreadAsyncDispatchTarget()
    {
        const auto headless = HeadlessMessageThread::getActive();

        if (headless.isCallerWorker())
            return true;

        auto* mm = juce::MessageManager::getInstanceWithoutCreating();
        if (mm == nullptr)
            return false;

        // While a headless worker runs, posted calls go to it, also from the
        // JUCE message thread, so that thread can safely wait for them.
        if (headless.isWorkerRunning() && ! MessageThreadInvoker::isGuiMode())
            return false;

        return mm->currentThreadHasLockedMessageManager() || mm->isThisTheMessageThread();
    }

private:
    template <typename T, typename F>
    static bool post (T* target, const std::shared_ptr<QuiesceState>& state, F&& fn, bool queued)
    {
        if (target == nullptr || state == nullptr)
            return false;

        // Counted before the flag is read: an owner that has set the flag and
        // then sees a zero count can rely on no post slipping in between.
        state->pendingCallbacks.fetch_add (1, std::memory_order_seq_cst);

        if (state->isBeingDestroyed.load (std::memory_order_seq_cst))
        {
            state->pendingCallbacks.fetch_sub (1, std::memory_order_acq_rel);
            state->notifyWaiters();
            return false;
        }

        auto call = [weak = makeWeakReference (target),
                     quiesce = state,
                     guard = SharedCounterGuard (state),
                     f = std::forward<F> (fn)]() mutable
        {
            if (quiesce->isBeingDestroyed.load (std::memory_order_acquire))
                return;

            if (auto* alive = weak.get())
                static_cast<void> (f (alive));
        };

        return queued ? MessageThreadInvoker::invokeAsyncQueued (std::move (call))
                      : MessageThreadInvoker::invokeAsync (std::move (call));
    }

    /** JUCE creates an object's weak-reference master lazily and without
        synchronisation; posts from several threads must not race on it. */
    template <typename T>
    static juce::WeakReference<T> makeWeakReference (T* target)
    {
        static std::mutex creationMutex;
        const std::lock_guard<std::mutex> lock (creationMutex);
        return juce::WeakReference<T> (target);
    }

    static void waitUntilZero (const std::shared_ptr<QuiesceState>& state,
                               std::chrono::milliseconds timeout,
                               std::atomic<int> QuiesceState::*counter)
    {
        if (state == nullptr)
            return;

        std::unique_lock<std::mutex> lock (state->mutex);
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        auto& value = (*state).*counter;

        // Sequentially consistent, pairing with post(): a post either sees the
        // destruction flag or is seen here.
        while (value.load() != 0)
        {
            if (state->condition.wait_until (lock, deadline) == std::cv_status::timeout && value.load() != 0)
            {
                lumora_logCurrentAssertion (__FILE__, __LINE__);
                break;
            }
        }
    }
};
} // namespace lumora::threading
