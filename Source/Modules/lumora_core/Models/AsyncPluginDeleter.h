#pragma once

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_events/juce_events.h>

#include <atomic>
#include <memory>

namespace lumora
{
/** Destroys hosted plug-in instances later, one per 100 ms tick, on the message
    thread, so that an instance given up anywhere (its node removed, a graph
    replaced) never runs its destructor on an audio or worker thread, and a burst
    of destructions never freezes the interface.

    Newest first: the instance handed over last is destroyed first. While a
    ScopedDestructionDeferral exists (a render in progress), ticks destroy
    nothing. An instance whose destructor is known to be unsafe is quarantined
    instead of destroyed, and after cleanUpDanglingPlugins every instance is.

    Created on first use and destroyed with JUCE's objects deleted at shutdown;
    a creation that re-enters itself yields no deleter (callers then quarantine). */
class AsyncPluginDeleter : public juce::Timer,
                           public juce::DeletedAtShutdown
{
public:
    ~AsyncPluginDeleter() override;

    JUCE_DECLARE_SINGLETON (AsyncPluginDeleter, false)

    /** Takes the instance over for deferred destruction; any thread. An empty
        pointer does nothing; after shutdown the instance is quarantined at once. */
    void deletePlugin (std::unique_ptr<juce::AudioPluginInstance> instance);

    /** Destroys (or quarantines) the most recently queued instance; message
        thread only. False when nothing was handled: a destruction already runs
        (re-entry from a plug-in's destructor), the queue is empty (the timer then
        stops), or, from the timer, destruction is held back or shut down. */
    bool releaseOneQueuedPlugin (bool fromTimer);

    void timerCallback() override;

    /** Moves every queued instance into the quarantine, newest first. */
    void quarantineRemainingForLeak();

    /** The number of instances waiting; for diagnostics and tests. */
    int getNumPendingPlugins() const;

    /** Whether cleanUpDanglingPlugins has run for this deleter. */
    bool isShutDown() const;

private:
    friend void cleanUpDanglingPlugins();

    AsyncPluginDeleter() = default;

    /** The step deletePlugin posts when it runs off the message thread. */
    static void startTimerOnMessageThread();

    juce::CriticalSection queueLock;
    juce::OwnedArray<juce::AudioPluginInstance> pendingPlugins;
    bool releaseInProgress = false; // message thread only
    bool shutdownRequested = false; // under queueLock; never cleared

    JUCE_DECLARE_NON_COPYABLE (AsyncPluginDeleter)
};

/** Keeps the instance alive, untouched, until the process ends; any thread. An
    empty pointer does nothing. */
void quarantinePluginForLeak (std::unique_ptr<juce::AudioPluginInstance> instance);

/** The number of instances in the quarantine; it only grows. */
int getNumQuarantinedPlugins();

/** True for VST3 instances of the products whose destructors are known to crash
    after their resources were released; they are quarantined instead. */
bool shouldQuarantinePluginDestructorAfterRelease (const juce::AudioPluginInstance& instance);

/** The shutdown step: stops the deleter, marks it shut down for good and
    quarantines every queued instance, so that no plug-in destructor runs while
    the process ends. */
void cleanUpDanglingPlugins();

/** Holds plug-in destruction back while it exists (renders hold one); any thread.
    Nests; ending more guards than were begun leaves the depth at 0. */
class ScopedDestructionDeferral
{
public:
    ScopedDestructionDeferral();
    ~ScopedDestructionDeferral();

    ScopedDestructionDeferral (const ScopedDestructionDeferral&) = delete;
    ScopedDestructionDeferral& operator= (const ScopedDestructionDeferral&) = delete;
};

namespace detail
{
/** The process-wide deferral depth; above 0 while destruction is held back. */
std::atomic<int>& asyncPluginDestructionDeferralDepth();
} // namespace detail
} // namespace lumora
