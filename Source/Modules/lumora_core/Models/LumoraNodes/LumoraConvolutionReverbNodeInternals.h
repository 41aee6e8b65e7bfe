#pragma once

// The nested helpers of LumoraConvolutionReverbNode: its worker thread, its
// debounce timer, its request-drain updater and the restore point of a
// background load. Only the node's own source files include this header.

#include "lumora_core/Models/LumoraNodes/LumoraConvolutionReverbNode.h"

#include "lumora_core/utils/HeadlessMessageThread.h"
#include "lumora_core/utils/MessageLoopGate.h"

#include <functional>

namespace LumoraNodes
{
namespace detail
{
/** Whether a load may go to the worker: only on the interactive message thread
    (a message manager whose thread this is, no exclusive-access marker, a node
    told that it serves an interactive run, not the worker of a running
    headless message thread). */
inline bool shouldUseAsyncIRProcessingOnCurrentThread (bool nodeServesInteractiveRun)
{
    if (! lumora::message_loop::isJuceMessageThread())
        return false;

    if (lumora::message_loop::detail::t_exclusiveAccessThread)
        return false;

    if (! nodeServesInteractiveRun)
        return false;

    if (auto* headless = lumora::threading::HeadlessMessageThread::activeInstance.load())
        if (headless->isRunning() && lumora::threading::HeadlessMessageThread::isCurrentThreadTheWorker())
            return false;

    return true;
}
} // namespace detail

/** What a background load replaced, put back when that load fails. */
struct LumoraConvolutionReverbNode::PendingRestore
{
    juce::MemoryBlock sourceData;
    juce::String name;
    lumora::FileIdentity identity;
    std::uint64_t sourceHash = 0;
};

/** Restarted by the request drain; its expiry asks for one background reprocess. */
class LumoraConvolutionReverbNode::IRReprocessDebounceTimer : public juce::Timer
{
public:
    explicit IRReprocessDebounceTimer (LumoraConvolutionReverbNode& n) : node (n) {}

    void timerCallback() override
    {
        stopTimer();
        node.requestBackgroundIRReprocess();
    }

private:
    LumoraConvolutionReverbNode& node;
};

/** Carries the audio thread's requests to the message thread, where they are drained. */
class LumoraConvolutionReverbNode::MessageThreadInvoker : public juce::AsyncUpdater
{
public:
    explicit MessageThreadInvoker (LumoraConvolutionReverbNode& n) : node (n) {}

    void handleAsyncUpdate() override
    {
        if (! node.nodeBeingDestroyed.load (std::memory_order_acquire))
            node.applyQueuedParameterChanges();
    }

private:
    LumoraConvolutionReverbNode& node;
};

/** The node's "IR Processing" worker: decodes, edits and resamples one request at
    a time and posts the outcome to the message thread, where it reaches the node
    only through a weak reference. A new request replaces a waiting one and asks
    a running job to stop. Its own locks are never held while it works, and it
    never touches the node's state. */
class LumoraConvolutionReverbNode::IRProcessingThread : public juce::Thread
{
public:
    explicit IRProcessingThread (LumoraConvolutionReverbNode& owner);
    ~IRProcessingThread() override;

    void postRequest (juce::MemoryBlock bytes, double targetSampleRate, const juce::String& name, const IRModParams& params);
    void cancel();

    /** Raises the cancel flag, signals the exit, wakes the thread and waits for it. */
    void shutDown (int timeoutMs);

    void run() override;

    int getRequestGeneration() const noexcept { return requestGeneration.load (std::memory_order_acquire); }
    int getCompletedJobCount() const noexcept { return completedJobs.load (std::memory_order_acquire); }

    /** Resamples every channel to the target rate with a fresh windowed-sinc
        interpolator; N / ratio rounded to the nearest (ties to even), at least 1. */
    static juce::AudioBuffer<float> resample (const juce::AudioBuffer<float>& input, double fromRate, double toRate);

    /** Runs in every job after the request is taken, before the decode (tests). */
    static void setJobStartHookForTesting (std::function<void (juce::MemoryBlock&)> hook);

    /** Posted outcomes that found their node gone. */
    static int getOrphanedDeliveryCount() noexcept;

private:
    void wake();

    std::atomic<int> requestGeneration { 0 };
    std::atomic<bool> cancelRequested { false };

    juce::CriticalSection requestLock;
    juce::MemoryBlock pendingBytes;
    double pendingTargetRate = 0.0;
    juce::String pendingName;
    IRModParams pendingParams;
    bool hasPendingRequest = false;

    std::mutex wakeMutex;
    std::condition_variable wakeCondition;
    std::atomic<bool> wakeRequested { false };

    juce::WeakReference<LumoraConvolutionReverbNode> nodeReference;
    std::atomic<int> completedJobs { 0 };
};
} // namespace LumoraNodes
