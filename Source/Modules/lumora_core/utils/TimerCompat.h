#pragma once

#include <juce_core/juce_core.h>
#include <juce_events/juce_events.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>
#include <vector>

// Shared one-shot delayed calls on the message thread, and a member object that
// ties delayed calls to the lifetime of their owner.

namespace TimerCompat
{
/** One process-wide registry of one-shot delayed calls on the JUCE message
    thread. Every call gets an int id (counting up from 1, never reused) by which
    it can be cancelled before it fires. There are no repeating timers.

    registerTimer and cancelTimerById may be called from any thread; the calls
    themselves always run on the message thread, never under the registry's lock,
    so a delayed call may register or cancel delayed calls (its own included).
*/
class GlobalTimerManager
{
public:
    /** The single instance, created on first use. */
    static GlobalTimerManager& getInstance();

    /** Calls fn (no arguments) once on the message thread at least delayMs
        milliseconds from now, unless it is cancelled first. Returns its id. */
    template <typename F>
    int registerTimer (int delayMs, F&& fn)
    {
        // Held by pointer so that move-only callables are accepted too.
        auto callable = std::make_shared<std::decay_t<F>> (std::forward<F> (fn));
        return registerCallback (delayMs, [callable] { (*callable)(); });
    }

    /** Cancels the pending call with this id, if there is one, and drops stale
        entries. An id that has fired or never existed cancels nothing. */
    void cancelTimerById (int id);

    /** True while the call with this id is registered and has neither fired,
        been cancelled nor been dropped as stale. */
    bool isTimerPending (int id) const;

    GlobalTimerManager (const GlobalTimerManager&) = delete;
    GlobalTimerManager& operator= (const GlobalTimerManager&) = delete;

private:
    GlobalTimerManager() = default;
    ~GlobalTimerManager() = default;

    struct TimerEntry
    {
        int id = 0;
        std::shared_ptr<std::atomic<bool>> cancelFlag;
        std::chrono::steady_clock::time_point registeredAt;
    };

    int registerCallback (int delayMs, std::function<void()> fn);
    void timerFired (int id, const std::shared_ptr<std::atomic<bool>>& cancelFlag,
                     const std::function<void()>& fn);
    void removeEntries (int id);

    mutable std::mutex entriesMutex;
    std::vector<TimerEntry> entries;
    std::atomic<int> nextId { 1 };
};

/** Schedules delayed calls that run only while their owner still exists, and
    cancels all of them when it is destroyed. Keep one as a member of the owner.
    Used from one thread at a time (in practice the message thread). */
class TimerTracker
{
public:
    TimerTracker() = default;

    ~TimerTracker()
    {
        auto& manager = GlobalTimerManager::getInstance();
        for (const auto id : timerIds)
            manager.cancelTimerById (id);
    }

    /** Registers fn so that, when it fires, it runs only if owner still yields
        its object at that moment. Returns the id, which this tracker remembers. */
    template <typename OwnerType, typename F>
    int callAfterDelay (int delayMs, juce::WeakReference<OwnerType> owner, F&& fn)
    {
        const int id = GlobalTimerManager::getInstance().registerTimer (
            delayMs,
            [owner, callable = std::decay_t<F> (std::forward<F> (fn))]() mutable
            {
                if (owner.get() != nullptr)
                    callable();
            });

        timerIds.push_back (id);
        return id;
    }

    TimerTracker (const TimerTracker&) = delete;
    TimerTracker& operator= (const TimerTracker&) = delete;

private:
    std::vector<int> timerIds;
};
} // namespace TimerCompat

using TimerTracker = TimerCompat::TimerTracker;
