#pragma once

#include "lumora_engine/engine/AudioFile.h"
#include "lumora_engine_bridge/Models/FrequencyAnalyzer.h"

#include <juce_events/juce_events.h>

#include <atomic>
#include <deque>
#include <memory>
#include <vector>

/** Runs the frequency analysis of one audio file at a time on the background
    thread "FrequencyAnalysis" and hands the results to listeners on the
    message thread. Only the newest request matters: a new one cancels the one
    in progress and replaces any that wait. Results that arrive after the
    manager is gone, after clearData cancelled them or after shutdown are
    dropped. */
class FrequencyAnalysisManager
{
public:
    struct CancellationToken
    {
        std::atomic<bool> cancelled { false };
    };

    class Listener
    {
    public:
        virtual ~Listener() = default;
        virtual void onFrequencyAnalysisComplete (std::vector<FrequencyAnalyzer::FrequencyData> results) = 0;
        virtual void onFrequencyAnalysisFailed (const juce::String& message) { juce::ignoreUnused (message); }
    };

    class BackgroundAnalysisThread : public juce::Thread
    {
    public:
        struct AnalysisRequest
        {
            lumora::engine::AudioFile file;
            std::shared_ptr<CancellationToken> token;
            double windowSeconds = 0.025;
        };

        explicit BackgroundAnalysisThread (FrequencyAnalysisManager& owner);
        void run() override;

        /** Replaces any waiting request by this one and starts the thread when idle. */
        void submit (AnalysisRequest request);

        /** Asks the loop to end and drops waiting requests. */
        void requestStop();

    private:
        juce::WeakReference<FrequencyAnalysisManager> manager;
        juce::CriticalSection queueLock;
        juce::WaitableEvent wakeEvent;
        std::deque<AnalysisRequest> requests;
        std::atomic<bool> stopping { false };
    };

    FrequencyAnalysisManager() = default;
    ~FrequencyAnalysisManager();

    void performAnalysis (const lumora::engine::AudioFile& file, double windowSeconds);
    void clearData();
    void addListener (Listener* listener);
    void removeListener (Listener* listener);

    bool isDataReady() const noexcept { return dataReady; }
    bool isCurrentlyAnalyzing() const noexcept { return analysing.load(); }
    const std::vector<FrequencyAnalyzer::FrequencyData>& getFrequencyData() const noexcept { return frequencyData; }

    /** Stops everything (waits for the thread 5000, then 2000, then 500 ms);
        safe to call more than once. */
    void shutdown();

    void handleAnalysisComplete (std::vector<FrequencyAnalyzer::FrequencyData> results);
    void handleAnalysisFailed (const juce::String& message);

private:
    static bool isUsableFile (const juce::File& file);

    std::unique_ptr<BackgroundAnalysisThread> analysisThread;
    std::shared_ptr<CancellationToken> currentToken;
    std::vector<FrequencyAnalyzer::FrequencyData> frequencyData;
    bool dataReady = false;
    std::atomic<bool> analysing { false };
    juce::CriticalSection stateLock;
    juce::ListenerList<Listener, juce::Array<Listener*, juce::CriticalSection>> listeners;
    std::atomic<bool> shuttingDown { false };

    JUCE_DECLARE_WEAK_REFERENCEABLE (FrequencyAnalysisManager)
    JUCE_DECLARE_NON_COPYABLE (FrequencyAnalysisManager)
};
