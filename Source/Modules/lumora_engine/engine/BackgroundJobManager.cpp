/*
 * Runs jobs on a thread pool and keeps a list of those that have not ended. addJob() lists the job
 * and gives the pool a Runner that wraps it; the Runner passes on run calls and stop requests. Its
 * finish() takes the job off the list and deletes it when owned, either after the run or from the
 * Runner's destructor. The list and each Runner's job pointer have separate mutexes.
 */
#include "lumora_engine/engine/BackgroundJobManager.h"
#include "lumora_engine/engine/ThreadPoolEnding.h"
#include "lumora_engine/engine/ThreadStartHook.h"

#include <algorithm>

namespace lumora::engine
{
ThreadPoolJobWithProgress::ThreadPoolJobWithProgress (const juce::String& name)
    : juce::ThreadPoolJob (name)
{
}

ThreadPoolJobWithProgress::~ThreadPoolJobWithProgress()
{
    // The exchange makes the removal happen at most once; after finish() has cleared the manager,
    // nothing is left to do.
    if (auto* m = manager.exchange (nullptr))
        m->removeJob (this);
}

void ThreadPoolJobWithProgress::setManager (BackgroundJobManager* newManager) noexcept
{
    manager.store (newManager);
}

BackgroundJobManager* ThreadPoolJobWithProgress::getManager() const noexcept
{
    return manager.load();
}

//==============================================================================
/** Runs one job on the pool, so that the job leaves the list before it is deleted. */
class BackgroundJobManager::Runner : public juce::ThreadPoolJob,
                                     private juce::Thread::Listener
{
public:
    Runner (BackgroundJobManager& m, ThreadPoolJobWithProgress* j, bool owns)
        : juce::ThreadPoolJob (j->getJobName()), manager (m), job (j), ownsJob (owns)
    {
        // The Runner listens to its own exit signal, because the pool signals the Runner and not
        // the wrapped job.
        addListener (this);
    }

    ~Runner() override
    {
        removeListener (this);
        // Covers a job that the pool dropped before it ran; after a normal end this does nothing.
        finish();
    }

    JobStatus runJob() override
    {
        // Pool threads are the pool's own: each job prepares the thread it runs on.
        runThreadStartHook();

        // Only this thread clears the job while it runs, so it may be used unlocked here.
        if (job == nullptr)
            return jobHasFinished;

        if (shouldExit())
            exitSignalSent();

        const auto status = job->runJob();

        // The job stays listed and alive until the pool calls again.
        if (status == jobNeedsRunningAgain)
            return status;

        finish();
        return jobHasFinished;
    }

private:
    void exitSignalSent() override
    {
        const std::lock_guard<std::mutex> sl (jobLock);

        if (job != nullptr)
            job->signalJobShouldExit();
    }

    void finish()
    {
        ThreadPoolJobWithProgress* finished = nullptr;

        {
            const std::lock_guard<std::mutex> sl (jobLock);
            // Taking the pointer under the lock, before any deletion, means exitSignalSent() finds
            // either a live job or null.
            std::swap (finished, job);
        }

        if (finished == nullptr)
            return;

        // Cleared first so that the job's destructor does not remove it a second time.
        finished->setManager (nullptr);
        manager.removeJob (finished);

        if (ownsJob)
            delete finished;
    }

    BackgroundJobManager& manager;
    std::mutex jobLock;
    ThreadPoolJobWithProgress* job;
    const bool ownsJob;
};

//==============================================================================
BackgroundJobManager::BackgroundJobManager() = default;

BackgroundJobManager::~BackgroundJobManager()
{
    // Ending Runners call removeJob(), so this must come while the list still exists.
    stopAndDeleteAllRunningJobs (10000);

    // The pool's threads end together rather than one 2 ms nap after another.
    if (pool.getNumJobs() == 0)
        endPoolThreadsTogether (pool);

    const std::lock_guard<std::mutex> sl (jobsLock);

    for (auto* job : jobs)
        job->setManager (nullptr);

    jobs.clear();
}

void BackgroundJobManager::addJob (ThreadPoolJobWithProgress* job, bool takeOwnership)
{
    if (job == nullptr)
        return;

    // Manager and list entry are set before the pool gets the Runner, which may finish at once.
    job->setManager (this);

    {
        const std::lock_guard<std::mutex> sl (jobsLock);
        jobs.push_back (job);
    }

    sendChangeMessage();
    pool.addJob (new Runner (*this, job, takeOwnership), true);
}

void BackgroundJobManager::removeJob (ThreadPoolJobWithProgress* job)
{
    {
        const std::lock_guard<std::mutex> sl (jobsLock);
        jobs.erase (std::remove (jobs.begin(), jobs.end(), job), jobs.end());
    }

    sendChangeMessage();
}

std::vector<BackgroundJobManager::JobInfo> BackgroundJobManager::getRunningJobs() const
{
    std::vector<JobInfo> result;
    const std::lock_guard<std::mutex> sl (jobsLock);

    // The lock is held while the jobs are asked, so their overrides must not call back into this
    // list: the mutex is not recursive.
    for (auto* job : jobs)
        result.push_back ({ job->getJobName(), job->getCurrentTaskProgress(), job->canCancel() });

    return result;
}

int BackgroundJobManager::getNumJobs() const
{
    const std::lock_guard<std::mutex> sl (jobsLock);
    return (int) jobs.size();
}

void BackgroundJobManager::stopAndDeleteAllRunningJobs (int timeoutMs)
{
    pool.removeAllJobs (true, timeoutMs);
}
} // namespace lumora::engine
