/*
 * Carries an analysis request from the caller to a worker thread and its result back to the
 * message thread. performAnalysis cancels the previous request's token, makes a new one and
 * submits both file and token; run() takes the request, calls FrequencyAnalyzer and posts the
 * outcome to one of the two handle methods, which update the state and tell the listeners. The
 * token is the link between the sides: whoever cancels it makes the worker stop early and the
 * posted result void. Shutdown has to join the worker before the manager's members go.
 */
#include "lumora_engine_bridge/Models/FrequencyAnalysisManager.h"

#include "lumora_core/utils/MessageThreadInvoker.h"

#include <exception>

namespace
{
// Order 11 gives transforms of 2^11 = 2048 samples.
constexpr int analyserFftOrder = 11;
constexpr int analyserHop = 2048;
constexpr int maxAnalysisThreads = 8;
constexpr int idleWaitMs = 100;
} // namespace

//==============================================================================
FrequencyAnalysisManager::BackgroundAnalysisThread::BackgroundAnalysisThread (FrequencyAnalysisManager& owner)
    : juce::Thread ("FrequencyAnalysis"), manager (&owner)
{
}

void FrequencyAnalysisManager::BackgroundAnalysisThread::submit (AnalysisRequest request)
{
    const juce::ScopedLock lock (queueLock);
    requests.clear(); // only the newest request matters
    requests.push_back (std::move (request));
    wakeEvent.signal();

    if (! isThreadRunning())
    {
        // Cleared before the start: run() leaves at its first pass if it finds an old stop flag
        // still set.
        stopping.store (false);
        startThread (juce::Thread::Priority::normal);
    }
}

void FrequencyAnalysisManager::BackgroundAnalysisThread::requestStop()
{
    {
        // run() reads the flag and takes requests under this same lock, so it cannot pick up a
        // request once the stop is set.
        const juce::ScopedLock lock (queueLock);
        stopping.store (true);
        requests.clear();
    }
    wakeEvent.signal();
}

void FrequencyAnalysisManager::BackgroundAnalysisThread::run()
{
    // One analyser serves every request of this run.
    const FrequencyAnalyzer analyser (analyserFftOrder, analyserHop);

    while (! threadShouldExit())
    {
        std::unique_ptr<AnalysisRequest> request;
        {
            const juce::ScopedLock lock (queueLock);

            if (stopping.load())
                break;

            if (! requests.empty())
            {
                // Moved out under the lock and analysed after it is released, so submit() never
                // waits for a whole analysis.
                request = std::make_unique<AnalysisRequest> (std::move (requests.front()));
                requests.pop_front();
            }
        }

        if (request == nullptr)
        {
            // The event stays signalled until a wait consumes it, so a submit that falls between
            // the queue check and this wait still wakes the loop. The timeout also bounds how long
            // an exit request can go unseen.
            wakeEvent.wait (idleWaitMs);
            continue;
        }

        const auto& token = request->token;

        if (! isUsableFile (request->file.getFile()) || token->cancelled.load() || threadShouldExit())
            continue;

        try
        {
            auto results = analyser.analyzeFile (request->file.getFile(), request->windowSeconds,
                                                 [token] { return token->cancelled.load(); }, maxAnalysisThreads);

            if (! threadShouldExit() && ! token->cancelled.load())
                // The token is asked again on the message thread: a clearData or
                // newer request after the post still drops these results.
                MessageThreadInvoker::invokeAsync ([target = manager, token, r = std::move (results)]() mutable
                                                   {
                                                       // The weak reference is resolved here, on the
                                                       // message thread, and is null once the manager has
                                                       // been destroyed.
                                                       if (auto* m = target.get(); m != nullptr && ! token->cancelled.load())
                                                           m->handleAnalysisComplete (std::move (r));
                                                   });
        }
        catch (const std::exception& e)
        {
            // The text is copied into a String because the exception no longer exists when the
            // message thread runs this.
            MessageThreadInvoker::invokeAsync ([target = manager, message = juce::String (e.what())]
                                               {
                                                   if (auto* m = target.get())
                                                       m->handleAnalysisFailed (message);
                                               });
        }
    }
}

//==============================================================================
FrequencyAnalysisManager::~FrequencyAnalysisManager()
{
    // The worker is joined first; clearing the reference then turns callbacks still waiting in the
    // message queue into no-ops.
    shutdown();
    masterReference.clear();
}

bool FrequencyAnalysisManager::isUsableFile (const juce::File& file)
{
    return file.getFullPathName().isNotEmpty() && file.existsAsFile();
}

void FrequencyAnalysisManager::performAnalysis (const lumora::engine::AudioFile& file, double windowSeconds)
{
    if (shuttingDown.load() || ! isUsableFile (file.getFile()))
        return;

    std::shared_ptr<CancellationToken> token;
    {
        // Cancelling the old token and publishing the new one happen under one lock, so clearData
        // and shutdown cancel whichever token is current.
        const juce::ScopedLock lock (stateLock);

        if (currentToken != nullptr)
            currentToken->cancelled.store (true);

        if (analysisThread == nullptr)
            analysisThread = std::make_unique<BackgroundAnalysisThread> (*this);

        currentToken = std::make_shared<CancellationToken>();
        token = currentToken;
    }

    // Set before the hand-over, so a quick result, which clears the flag, cannot be overwritten by
    // a late true.
    analysing.store (true);
    analysisThread->submit ({ file, token, windowSeconds });
}

void FrequencyAnalysisManager::clearData()
{
    {
        const juce::ScopedLock lock (stateLock);

        if (currentToken != nullptr)
            currentToken->cancelled.store (true);
    }

    // stateLock does not cover the data or dataReady. handleAnalysisComplete writes them on the
    // message thread, so this method belongs there too.
    frequencyData.clear();
    dataReady = false;
    analysing.store (false);
}

void FrequencyAnalysisManager::addListener (Listener* listener)
{
    jassert (listener != nullptr);

    if (listener != nullptr)
        listeners.add (listener);
}

void FrequencyAnalysisManager::removeListener (Listener* listener)
{
    listeners.remove (listener);
}

void FrequencyAnalysisManager::shutdown()
{
    // Raised before anything is cancelled, so performAnalysis takes no new file and late handler
    // calls return without touching the listeners.
    shuttingDown.store (true);
    {
        const juce::ScopedLock lock (stateLock);

        if (currentToken != nullptr)
            currentToken->cancelled.store (true);
    }

    // A second call ends here, since the first one reset the pointer.
    if (analysisThread == nullptr)
        return;

    analysisThread->requestStop();

    for (const int waitMs : { 5000, 2000, 500 })
        if (analysisThread->stopThread (waitMs))
            break;

    analysisThread.reset();
}

void FrequencyAnalysisManager::handleAnalysisComplete (std::vector<FrequencyAnalyzer::FrequencyData> results)
{
    if (shuttingDown.load())
        return;

    frequencyData = std::move (results);
    // An empty result, as from a file no reader could open, still ends the analysis and reaches
    // the listeners, but does not count as data.
    dataReady = ! frequencyData.empty();
    analysing.store (false);
    // The listener takes its vector by value, so each one gets its own copy and cannot alter the
    // stored data.
    listeners.call ([this] (Listener& l) { l.onFrequencyAnalysisComplete (frequencyData); });
}

void FrequencyAnalysisManager::handleAnalysisFailed (const juce::String& message)
{
    if (shuttingDown.load())
        return;

    analysing.store (false);
    listeners.call ([&message] (Listener& l) { l.onFrequencyAnalysisFailed (message); });
}
