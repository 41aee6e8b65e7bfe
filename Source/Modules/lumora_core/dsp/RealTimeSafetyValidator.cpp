/*
 * Folds each measured block time into independent relaxed atomics, then passes those over the
 * budget to the reporter.
 */
#include "lumora_core/dsp/RealTimeSafetyValidator.h"

#include <cstdio>

namespace LumoraDSP
{
void RealTimeSafetyValidator::validateProcessingTime (int microseconds) noexcept
{
    int previous = maxTime.load (std::memory_order_relaxed);

    // A failed exchange reloads previous, so the loop ends once the stored maximum is at least
    // microseconds.
    while (previous < microseconds && ! maxTime.compare_exchange_weak (previous, microseconds, std::memory_order_relaxed))
    {
    }

    const int average = averageTime.load (std::memory_order_relaxed);
    // Integer division truncates: from 0, a time of 15 leaves the average at 0, while 160 gives
    // 10.
    averageTime.store ((int) (((long long) microseconds + 15LL * average) / 16LL), std::memory_order_relaxed);

    if (microseconds > budgetMicroseconds)
    {
        overruns.fetch_add (1, std::memory_order_relaxed);
        char message[RTErrorRecord::maxMessageLength + 1] {};
        std::snprintf (message, sizeof (message), "Processing took %dus", microseconds);
        reporter.reportError (RTErrorCode::ProcessingOverrun, message, nullptr, 0);
    }
}
} // namespace LumoraDSP
