#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

namespace lumora
{
/** Counts the jobs of a batch run that still use the run's resources and
    refuses new ones once the run is cancelled. Shared by the processor and
    every job, so a job that outlives the processor's reference still ends on a
    live context. */
class JobContext
{
public:
    JobContext() = default;
    JobContext (const JobContext&) = delete;
    JobContext& operator= (const JobContext&) = delete;

    /** Admits one job; false (count unchanged) once the context is cancelled. */
    bool beginJob();

    /** Ends one admitted job; waiters are woken when the last one ends. */
    void endJob();

    /** Marks the context cancelled for good and wakes every waiter. */
    void cancel();

    bool isCancelled() const noexcept { return cancelled.load (std::memory_order_acquire); }
    std::int32_t outstandingJobs() const noexcept { return outstanding.load (std::memory_order_acquire); }

    /** True when no job is outstanding on return. 0 only looks, a negative
        limit waits without bound; cancellation does not shorten the wait. */
    bool waitForJobs (std::int32_t timeoutMs);

    /** One job's registration, from its creation until it has run or is
        discarded. Not valid when the context was cancelled (or absent) when it
        was made; then it changes nothing. */
    class ScopedJob
    {
    public:
        explicit ScopedJob (std::shared_ptr<JobContext> context);
        ~ScopedJob();

        ScopedJob (const ScopedJob&) = delete;
        ScopedJob& operator= (const ScopedJob&) = delete;

        bool valid() const noexcept { return admitted; }

    private:
        std::shared_ptr<JobContext> context;
        bool admitted = false;
    };

private:
    std::atomic<bool> cancelled { false };
    std::atomic<std::int32_t> outstanding { 0 };
    std::mutex mutex;
    std::condition_variable condition;
};
} // namespace lumora
