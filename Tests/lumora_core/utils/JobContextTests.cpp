/*
 * Checks how running jobs are counted against a shared context. A ScopedJob registers when it is
 * built and leaves when it is destroyed, waitForJobs reports whether the count reached zero within
 * a number of milliseconds, and cancel turns new jobs away without ending those already running.
 * Jobs that must end in mid-test sit in a unique_ptr, so that reset() marks the exact moment.
 */
#include <gtest/gtest.h>

#include "lumora_core/utils/JobContext.h"

#include <chrono>
#include <future>
#include <memory>
#include <thread>

using lumora::JobContext;

TEST (JobContext, FreshContextIsIdleAndUncancelled)
{
    JobContext context;
    EXPECT_FALSE (context.isCancelled());
    EXPECT_EQ (context.outstandingJobs(), 0);
    // -1 waits without limit, so this pass would hang if an idle context did not return at once.
    for (const int timeout : { -1, 0, 50 })
        EXPECT_TRUE (context.waitForJobs (timeout)) << timeout;
}

TEST (JobContext, ScopedJobCountsWhileAlive)
{
    auto context = std::make_shared<JobContext>();
    {
        JobContext::ScopedJob job (context);
        EXPECT_TRUE (job.valid());
        EXPECT_EQ (context->outstandingJobs(), 1);
        EXPECT_FALSE (context->waitForJobs (0));
    }
    EXPECT_EQ (context->outstandingJobs(), 0);
    EXPECT_TRUE (context->waitForJobs (0));
}

TEST (JobContext, BoundedWaitGivesUpWhileAJobIsInFlight)
{
    auto context = std::make_shared<JobContext>();
    auto job = std::make_unique<JobContext::ScopedJob> (context);

    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE (context->waitForJobs (50));
    EXPECT_GE (std::chrono::steady_clock::now() - start, std::chrono::milliseconds (50));
    EXPECT_EQ (context->outstandingJobs(), 1);

    job.reset();
    EXPECT_TRUE (context->waitForJobs (50));
}

TEST (JobContext, UnboundedWaitReturnsWhenTheLastJobEnds)
{
    auto context = std::make_shared<JobContext>();
    auto job = std::make_unique<JobContext::ScopedJob> (context);
    std::promise<void> waiting;
    // The lambda borrows the locals by reference. The future is declared last and so destroyed
    // first, and its destructor waits for the thread before they go.
    auto waiter = std::async (std::launch::async, [&] {
        waiting.set_value();
        return context->waitForJobs (-1);
    });
    // This proves only that the thread is about to wait; the 20 ms below give it time to get
    // there.
    waiting.get_future().wait();
    // The waiter cannot have returned: the job is still registered.
    EXPECT_EQ (waiter.wait_for (std::chrono::milliseconds (20)), std::future_status::timeout);
    job.reset();
    EXPECT_TRUE (waiter.get());
}

TEST (JobContext, CancelRefusesNewJobsButDoesNotShortenWaits)
{
    auto context = std::make_shared<JobContext>();
    auto running = std::make_unique<JobContext::ScopedJob> (context);
    context->cancel();

    EXPECT_TRUE (context->isCancelled());
    EXPECT_FALSE (context->beginJob());
    {
        JobContext::ScopedJob late (context);
        EXPECT_FALSE (late.valid());
        // A refused job must neither add to the count nor subtract from it when it ends. An
        // unmatched decrement would let the wait succeed while the first job still runs.
        EXPECT_EQ (context->outstandingJobs(), 1);
    }
    EXPECT_EQ (context->outstandingJobs(), 1);
    EXPECT_FALSE (context->waitForJobs (10));

    running.reset();
    EXPECT_EQ (context->outstandingJobs(), 0);
    EXPECT_TRUE (context->waitForJobs (0));
}

TEST (JobContext, CancelIsSeenOnAnotherThread)
{
    auto context = std::make_shared<JobContext>();
    auto watcher = std::async (std::launch::async, [context] {
        while (! context->isCancelled())
            std::this_thread::yield();
        return true;
    });
    context->cancel();
    EXPECT_EQ (watcher.wait_for (std::chrono::milliseconds (100)), std::future_status::ready);
}

TEST (JobContext, AJobKeepsItsContextAliveAfterTheOwnerLetsGo)
{
    auto context = std::make_shared<JobContext>();
    std::weak_ptr<JobContext> watch = context;
    auto job = std::make_unique<JobContext::ScopedJob> (context);
    context.reset();
    ASSERT_FALSE (watch.expired());
    // The pointer from lock() dies with this statement, which leaves the job as the last owner.
    EXPECT_EQ (watch.lock()->outstandingJobs(), 1);
    job.reset();
    EXPECT_TRUE (watch.expired());
}

TEST (JobContext, ScopedJobWithoutContextIsInvalid)
{
    JobContext::ScopedJob job (nullptr);
    EXPECT_FALSE (job.valid());
}
