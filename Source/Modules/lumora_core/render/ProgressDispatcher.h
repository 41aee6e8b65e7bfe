#pragma once

#include "lumora_core/utils/WeakRefDispatchHelper.h"

#include <juce_core/juce_core.h>
#include <juce_events/juce_events.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

/** Hands progress records from producer threads (render workers, batch jobs) to
    the code that shows them. Producers never wait for output: a thread of the
    dispatcher's own takes the records from a bounded queue, throttles plain
    progress records to the configured rate, passes each kept record to the
    progress callback (on its own thread, or posted to the message thread) and,
    when asked, writes a console line for it.

    Error and complete records are never throttled away or dropped: they are
    always delivered, in the order they were sent. Only plain progress records
    are put back by the throttle, discarded behind it, or dropped from a full
    queue. */
class ProgressDispatcher
{
public:
    struct DispatchConfig
    {
        double updatesPerSecond = 10.0;
        bool coalesceUpdates = true;
        bool useMessageThread = false;
        bool enableConsoleOutput = true;
        bool verboseConsole = false;
        int maxQueueSize = 100;
    };

    struct ProgressInfo
    {
        juce::String taskName;
        juce::String currentFile;
        juce::String message;
        double progress = 0.0;
        int completedItems = 0;
        int totalItems = 0;
        double etaSeconds = 0.0;
        bool isComplete = false;
        bool isError = false;
        juce::String errorMessage;

        /** Error and complete records are always delivered. */
        bool mustBeDelivered() const noexcept { return isError || isComplete; }
    };

    using ProgressCallback = std::function<void (const ProgressInfo&)>;

    /** The configuration used in place of an invalid one. */
    static DispatchConfig fallbackConfig() noexcept;

    /** Keeps the configuration when updatesPerSecond lies in (0, 100] and
        maxQueueSize is at least 1, else uses fallbackConfig() as a whole. No
        thread runs yet. */
    explicit ProgressDispatcher (const DispatchConfig& config);
    ~ProgressDispatcher();

    ProgressDispatcher (const ProgressDispatcher&) = delete;
    ProgressDispatcher& operator= (const ProgressDispatcher&) = delete;

    /** Starts the dispatcher thread with the callback; false while running or for
        an empty callback. */
    bool start (ProgressCallback callback);

    /** Stops and joins the dispatcher thread; after timeoutMs of waiting the
        running flag is forced off, but the join still waits for a callback under
        way. Records left in the queue stay there for a later start. */
    void stop (int timeoutMs);

    /** Queues a copy of the record; ignored unless running. */
    void updateProgress (const ProgressInfo& info);

    /** Queues a fraction-only record. */
    void updateProgress (const juce::String& taskName, double progress, const juce::String& message);

    bool isRunning() const noexcept { return running.load (std::memory_order_acquire); }
    const DispatchConfig& getConfig() const noexcept { return config; }
    std::int64_t getDispatchIntervalMs() const noexcept { return dispatchIntervalMs; }

    int getUpdatesReceived() const noexcept    { return updatesReceived.load(); }
    int getUpdatesDispatched() const noexcept  { return updatesDispatched.load(); }
    int getUpdatesDropped() const noexcept     { return updatesDropped.load(); }
    int getCallbackExceptions() const noexcept { return callbackExceptions.load(); }
    /** How many times the dispatcher thread has woken to look at the queue. */
    int getDispatchPasses() const noexcept     { return dispatchPasses.load(); }
    size_t getQueuedCount() const;

    /** The text of a record's console line, without its "[ERROR] " or
        "[PROGRESS] " prefix. */
    static juce::String formatConsoleText (const ProgressInfo& info);

    /** The remaining-time part: "HH:MM:SS" from one hour, else "MM:SS". */
    static juce::String formatEta (double etaSeconds);

private:
    void dispatchLoop();
    void processQueuedUpdates();
    void dispatchOnMessageThread (const ProgressInfo& info);
    void invokeCallback (const ProgressInfo& info);
    void writeConsoleLine (const ProgressInfo& info) const;
    void deliver (const ProgressInfo& info);
    bool hasRecordToDeliverLocked() const;

    /** Appends under queueMutex; a full queue first loses its oldest plain
        progress record (counted as dropped). A plain record arriving at a queue
        full of records that must be delivered is itself dropped. */
    void enqueueLocked (const ProgressInfo& info);

    DispatchConfig config;
    ProgressCallback callback;
    std::unique_ptr<std::thread> dispatcherThread;
    std::atomic<bool> running { false };
    std::atomic<bool> shouldStop { false };
    mutable std::mutex queueMutex;
    std::condition_variable queueCondition;
    std::deque<ProgressInfo> queue;
    std::atomic<int> updatesReceived { 0 };
    std::atomic<int> updatesDispatched { 0 };
    std::atomic<int> updatesDropped { 0 };
    std::atomic<int> callbackExceptions { 0 };
    std::atomic<int> dispatchPasses { 0 };
    std::int64_t lastDispatchTime = 0;
    std::int64_t dispatchIntervalMs = 100;
    std::shared_ptr<lumora::threading::WeakRefDispatchHelper::QuiesceState> quiesceState;

    JUCE_DECLARE_WEAK_REFERENCEABLE (ProgressDispatcher)
};
