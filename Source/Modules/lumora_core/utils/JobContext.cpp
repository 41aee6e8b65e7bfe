/*
 * Counts admitted jobs beside a cancelled flag that is never cleared. beginJob tests the flag and
 * raises the count under one lock, so after cancel returns the count can only fall. endJob lowers
 * it, and waitForJobs sleeps until it is below one.
 */
#include "lumora_core/utils/JobContext.h"

#include <chrono>

namespace lumora
{
bool JobContext::beginJob()
{
    const std::lock_guard<std::mutex> lock (mutex);
    if (cancelled.load (std::memory_order_acquire))
        return false;
    outstanding.fetch_add (1, std::memory_order_acq_rel);
    return true;
}

void JobContext::endJob()
{
    std::int32_t previous = 0;
    {
        // Lowering the count under the mutex keeps it from falling between a waiter's idle test
        // and its sleep, where the wake-up would be lost.
        const std::lock_guard<std::mutex> lock (mutex);
        previous = outstanding.fetch_sub (1, std::memory_order_acq_rel);
    }
    if (previous <= 1)
        condition.notify_all();
}

void JobContext::cancel()
{
    {
        const std::lock_guard<std::mutex> lock (mutex);
        cancelled.store (true, std::memory_order_release);
    }
    condition.notify_all();
}

bool JobContext::waitForJobs (std::int32_t timeoutMs)
{
    std::unique_lock<std::mutex> lock (mutex);
    const auto idle = [this] { return outstanding.load (std::memory_order_acquire) < 1; };
    if (idle() || timeoutMs == 0)
        return idle();
    if (timeoutMs < 0)
    {
        condition.wait (lock, idle);
        return true;
    }
    // One fixed deadline covers the whole wait, so early wake-ups do not lengthen it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds (timeoutMs);
    while (! idle())
        if (condition.wait_until (lock, deadline) == std::cv_status::timeout)
            return idle();
    return true;
}

JobContext::ScopedJob::ScopedJob (std::shared_ptr<JobContext> contextToUse)
    : context (std::move (contextToUse))
{
    if (context != nullptr)
        admitted = context->beginJob();
}

JobContext::ScopedJob::~ScopedJob()
{
    if (admitted && context != nullptr)
        context->endJob();
    context.reset();
}
} // namespace lumora
