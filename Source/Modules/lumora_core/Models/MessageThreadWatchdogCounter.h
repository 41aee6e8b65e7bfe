#pragma once

#include <atomic>

/** The process-wide counter that keeps the message-thread watchdog from taking
    its abort path: while it is above zero an unresponsive message thread is
    tolerated. Work that may keep the message thread busy for long (building a
    render clone) raises it for its duration. */
class GlobalMessageThreadWatchdog
{
public:
    GlobalMessageThreadWatchdog() = delete;

    static std::atomic<int>& getBreaksSuppressed() noexcept
    {
        static std::atomic<int> breaksSuppressed { 0 };
        return breaksSuppressed;
    }

    /** Raises the counter for the life of the object. */
    class ScopedSuppression
    {
    public:
        ScopedSuppression() noexcept { getBreaksSuppressed().fetch_add (1, std::memory_order_relaxed); }
        ~ScopedSuppression() { getBreaksSuppressed().fetch_sub (1, std::memory_order_relaxed); }

        ScopedSuppression (const ScopedSuppression&) = delete;
        ScopedSuppression& operator= (const ScopedSuppression&) = delete;
    };
};
