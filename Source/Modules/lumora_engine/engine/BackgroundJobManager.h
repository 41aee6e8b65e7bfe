#pragma once

#include <juce_events/juce_events.h>

#include <mutex>
#include <vector>

namespace lumora::engine
{
class BackgroundJobManager;

/** A thread-pool job that reports its progress to the engine's job list. */
class ThreadPoolJobWithProgress : public juce::ThreadPoolJob
{
public:
    explicit ThreadPoolJobWithProgress (const juce::String& name);

    /** Leaves the manager's list of running jobs. */
    ~ThreadPoolJobWithProgress() override;

    /** 0 .. 1. */
    virtual float getCurrentTaskProgress() = 0;

    virtual bool canCancel() const      { return false; }

    void setManager (BackgroundJobManager* newManager) noexcept;
    BackgroundJobManager* getManager() const noexcept;

private:
    std::atomic<BackgroundJobManager*> manager { nullptr };
};

/** Runs the engine's background jobs (file loading, analyses) on a pool of 8
    threads and keeps the list of those running, announced by change messages.
    addJob() may be called from any thread. */
class BackgroundJobManager : public juce::ChangeBroadcaster
{
public:
    static constexpr int numThreads = 8;

    BackgroundJobManager();

    /** Stops every job (waiting up to 10 s) and deletes the owned ones. */
    ~BackgroundJobManager() override;

    /** Adds the job to the list and runs it on the pool. The job leaves the list
        when it has finished (or was removed before it ran); with takeOwnership it
        is then deleted. A request to stop the pool's jobs reaches the job's
        shouldExit(). */
    void addJob (ThreadPoolJobWithProgress* job, bool takeOwnership);

    struct JobInfo
    {
        juce::String name;
        float progress = 0.0f;
        bool canCancel = false;
    };

    /** A copy of the list of jobs that have not ended yet. */
    std::vector<JobInfo> getRunningJobs() const;
    int getNumJobs() const;

    /** Stops every job, waiting at most the given time. */
    void stopAndDeleteAllRunningJobs (int timeoutMs = 10000);

    juce::ThreadPool& getPool() noexcept        { return pool; }

    /** Takes a job off the list (a job's destructor calls it). */
    void removeJob (ThreadPoolJobWithProgress*);

private:
    class Runner;

    mutable std::mutex jobsLock;
    std::vector<ThreadPoolJobWithProgress*> jobs;
    juce::ThreadPool pool { numThreads };
};
} // namespace lumora::engine
