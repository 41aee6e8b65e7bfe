/*
 * Guards a mode flag, two pending handles and a transition history, each with its own mutex, while
 * the mode and the last transition time can also be read as atomics. Pending objects wait in two
 * slots until they are replaced or until the destructor turns them into a final history entry.
 * Recorded transitions are appended in call order, and pruning compacts the list in place. Handles
 * are shared pointers, so dropping an entry can run the destructor of whatever it held last.
 */
#include "lumora_core/render/ThreadSafeGraphMode.h"

#include <chrono>
#include <mutex>

ThreadSafeGraphMode::GraphTransition::GraphTransition (Handle a, Handle b, Handle c, Handle d,
                                                       std::int64_t timestampNs, bool isCompleted) noexcept
    : first (std::move (a)), second (std::move (b)), third (std::move (c)), fourth (std::move (d)),
      timestamp (timestampNs), completed (isCompleted)
{
}

ThreadSafeGraphMode::GraphTransition::GraphTransition (GraphTransition&& other) noexcept
    : first (std::move (other.first)), second (std::move (other.second)),
      third (std::move (other.third)), fourth (std::move (other.fourth)),
      timestamp (other.timestamp), completed (other.completed)
{
}

ThreadSafeGraphMode::GraphTransition& ThreadSafeGraphMode::GraphTransition::operator= (GraphTransition&& other) noexcept
{
    if (this != &other)
    {
        first = std::move (other.first);
        second = std::move (other.second);
        third = std::move (other.third);
        fourth = std::move (other.fourth);
        timestamp = other.timestamp;
        completed = other.completed;
    }

    return *this;
}

//==============================================================================
ThreadSafeGraphMode::ThreadSafeGraphMode (BuilderFactory factory, std::function<void()> callback)
    : builderFactory (std::move (factory)),
      secondCallback (std::move (callback)),
      lastTransitionTime (steadyNowNs())
{
}

ThreadSafeGraphMode::~ThreadSafeGraphMode()
{
    // Held to the end of the destructor, so a setMode call on another thread cannot slip in
    // between the mode changes below.
    const std::lock_guard modeLock (modeMutex);

    if (mode.load (std::memory_order_acquire) == unifiedMode)
    {
        // Any value but 0 means not unified, so lock-free readers see the mode as left while the
        // pending objects are being moved.
        mode.store (1, std::memory_order_release);

        Handle a, b;

        {
            // The handles are moved to locals in a scope of their own, so pendingMutex is free
            // again before historyMutex is taken.
            const std::lock_guard pendingLock (pendingMutex);
            a = std::move (firstPending);
            b = std::move (secondPending);
        }

        if (a != nullptr || b != nullptr)
        {
            const std::lock_guard historyLock (historyMutex);
            // The pending pair goes into the second and fourth handles; the first and third stay
            // empty.
            history.emplace_back (Handle {}, std::move (a), Handle {}, std::move (b), steadyNowNs(), true);
        }
    }

    {
        const std::lock_guard historyLock (historyMutex);

        // Popping from the back fixes the order of destruction as newest first, which clearing the
        // vector would not promise.
        while (! history.empty())
            history.pop_back();
    }

    mode.store (unifiedMode, std::memory_order_release);
}

std::int64_t ThreadSafeGraphMode::steadyNowNs() noexcept
{
    return std::chrono::duration_cast<std::chrono::nanoseconds> (std::chrono::steady_clock::now().time_since_epoch()).count();
}

void ThreadSafeGraphMode::setMode (std::int32_t newMode) noexcept
{
    const std::lock_guard modeLock (modeMutex);
    mode.store (newMode, std::memory_order_release);
}

std::shared_ptr<lumora::IUnifiedGraphBuilder> ThreadSafeGraphMode::createBuilder() const
{
    // Calling an empty std::function would throw, so a missing factory is answered with an empty
    // pointer.
    if (! builderFactory)
        return {};

    return builderFactory();
}

void ThreadSafeGraphMode::setPendingObjects (Handle a, Handle b)
{
    // Declared before the lock's scope so that they outlive it: a destructor run by the last
    // reference then does not hold pendingMutex.
    Handle oldA, oldB;

    {
        const std::lock_guard pendingLock (pendingMutex);
        oldA = std::exchange (firstPending, std::move (a));
        oldB = std::exchange (secondPending, std::move (b));
    }
    // The replaced objects are released here, outside the lock.
}

bool ThreadSafeGraphMode::hasPendingObjects() const
{
    const std::lock_guard pendingLock (pendingMutex);
    return firstPending != nullptr || secondPending != nullptr;
}

void ThreadSafeGraphMode::recordTransition (GraphTransition transition)
{
    // Copied first because the transition is moved away before the time is stored.
    const auto stamp = transition.timestamp;

    {
        const std::lock_guard historyLock (historyMutex);
        history.push_back (std::move (transition));
    }

    // Stored after the append, so a reader that sees the new time can already find the entry,
    // unless a prune has removed it.
    lastTransitionTime.store (stamp, std::memory_order_release);
}

void ThreadSafeGraphMode::pruneHistory (std::int64_t nowNs)
{
    const std::lock_guard historyLock (historyMutex);
    // Next slot to fill and also the number of survivors so far; it never runs ahead of i, so no
    // unread entry is overwritten.
    size_t kept = 0;

    for (size_t i = 0; i < history.size(); ++i)
    {
        auto& transition = history[i];
        // The limit itself still counts as young: an age of 1999999999 ns stays and 2000000000 ns
        // goes. A time later than nowNs gives a negative age and stays.
        const bool tooOld = nowNs - transition.timestamp > historyAgeLimitNs;

        if (! transition.completed || tooOld)
            continue;

        // With completed entries aged 3 s, 1 s and 0.5 s, the second moves to slot 0 and the third
        // to slot 1, leaving kept at 2. Assigning over a dropped entry releases its handles at
        // this point, under the lock.
        if (kept != i)
            history[kept] = std::move (transition);

        ++kept;
    }

    // Cuts off the tail, which holds moved-from entries and dropped ones that nothing has
    // overwritten.
    history.erase (history.begin() + (std::ptrdiff_t) kept, history.end());
}

void ThreadSafeGraphMode::pruneHistory()
{
    pruneHistory (steadyNowNs());
}

size_t ThreadSafeGraphMode::getHistorySize() const
{
    const std::lock_guard historyLock (historyMutex);
    return history.size();
}

std::vector<std::int64_t> ThreadSafeGraphMode::getHistoryTimestamps() const
{
    const std::lock_guard historyLock (historyMutex);
    std::vector<std::int64_t> stamps;
    stamps.reserve (history.size());

    for (const auto& transition : history)
        stamps.push_back (transition.timestamp);

    return stamps;
}
