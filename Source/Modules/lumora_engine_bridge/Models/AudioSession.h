#pragma once

#include "lumora_core/Models/IAudioSession.h"
#include "lumora_core/Models/IGraphFeedingSession.h"
#include "lumora_core/Models/IPlaybackSpeedSession.h"
#include "lumora_core/Models/ITransport.h"
#include "lumora_core/spectrum/SpectrumCacheManager.h"
#include "lumora_core/utils/TypedCallbackList.h"
#include "lumora_core/utils/WeakRefDispatchHelper.h"
#include "lumora_engine/edit/Edit.h"
#include "lumora_engine/engine/Engine.h"
#include "lumora_engine/plugins/Plugin.h"
#include "lumora_engine/timestretch/ResamplingQuality.h"
#include "lumora_engine/playback/TransportControl.h"
#include "lumora_engine_bridge/Models/EngineBridgeInterfaces.h"
#include "lumora_engine_bridge/Models/TracktionDeviceAdapter.h"
#include "lumora_engine_bridge/Models/TransportStateMachine.h"

#include <juce_events/juce_events.h>

#include <atomic>
#include <functional>
#include <memory>

class AudioFileModel;
class AudioSystemManager;
class LumoraNodeGraph;
class LumoraTracktionPlugin;

namespace lumora
{
class ITransportContextManager;
}

namespace lumora::engine
{
class WaveAudioClip;
}

/** What the transport bar, the waveform viewer and the end-of-file monitor read. */
struct AudioSessionInfo
{
    double position = 0.0;
    double duration = 0.0;
    bool isPlaying = false;
    bool isLooping = false;
    double loopStart = 0.0;
    double loopEnd = 0.0;
    juce::File currentFile;
    juce::File sourceFile;
    juce::String errorMessage;
};

/** The preview session: one engine Edit with one audio track, its transport and
    the transport's logical state. The same class serves the preview (devices,
    change messages, start verification) and each offline render context
    (offlineRenderingMode: the Edit is bookkeeping, no context, no device).

    Playback control runs on the message thread; queries may be asked anywhere. */
class AudioSession : public juce::ChangeListener,
                     public lumora::engine::TransportControl::Listener,
                     public lumora::IPlaybackSpeedSession,
                     public lumora::IAudioSession,
                     public lumora::IGraphFeedingSession,
                     public lumora::IEngineEditSession
{
public:
    /** With deferEditCreation false the constructor calls ensureEditExists (false). */
    AudioSession (lumora::engine::Engine& engine, TracktionDeviceAdapter& adapter,
                  bool offlineRenderingMode, bool deferEditCreation);
    ~AudioSession() override;

    AudioSession (const AudioSession&) = delete;
    AudioSession& operator= (const AudioSession&) = delete;

    //==============================================================================
    /** The session's ITransport: forwards to the current Edit's transport and
        does nothing without one. Sample positions and loop regions are not
        kept (a graph swap seeks in seconds). */
    class TracktionTransportAdapter : public lumora::ITransport
    {
    public:
        void play() override;
        void stop() override;
        void seekToSample (std::int64_t) override {}
        std::int64_t currentSamplePosition() const override { return 0; }
        bool isPlaying() const override;
        void setLoopRegion (const lumora::TransportLoopRegion&) override {}
        lumora::TransportLoopRegion getLoopRegion() const override { return {}; }
        void addListener (lumora::ITransportListener*) override {}
        void removeListener (lumora::ITransportListener*) override {}
        void seekToSeconds (double seconds) override;
        void playForce() override;

        lumora::engine::TransportControl* transport = nullptr;
    };

    /** Checks, 100 ms after a start the transport did not confirm at once,
        whether it plays; if not, the session reports the failed start. */
    class TransportStartVerificationTimer : public juce::Timer
    {
    public:
        explicit TransportStartVerificationTimer (AudioSession& s) : owner (&s) {}
        ~TransportStartVerificationTimer() override { stopTimer(); }
        void timerCallback() override;

        bool releaseInhibitorOnFailure = false;
        std::uint64_t inhibitorGenerationAtStart = 0;
        std::int32_t restoreCountAtStart = 0;
        AudioSession* owner;
    };

    //==============================================================================
    // juce::ChangeListener: the transport's change messages.
    void changeListenerCallback (juce::ChangeBroadcaster*) override;

    /** True when the Edit exists or may not be made now (it is made later);
        otherwise makes it on the message thread (20000 ms limit) and reports
        whether it exists. force makes it whatever the run. */
    bool ensureEditExists (bool force) override;

    /** Playback speed, 0.25 .. 4 (pitch follows speed): re-times the loaded clip
        (its length becomes the source length divided by the speed), sets the
        loop range to the clip and keeps the playhead at its place in the source.
        A rendered (processed) file keeps playing at 1. Refused speeds return
        false and change nothing; off the message thread the call waits up to
        5000 ms for it. */
    bool setPlaybackSpeed (double speed) override;
    double getCurrentPlaybackSpeed() const override { return currentPlaybackSpeed.load (std::memory_order_acquire); }
    juce::Value& getSharedSpeedValue() override { return sharedSpeedValue; }
    bool hasPlaybackSpeedTarget() const override;

    // lumora::IAudioSession
    bool isOfflineRenderingMode() const override { return offlineRenderingMode.load (std::memory_order_acquire); }
    bool openSession() override { return false; }
    void closeSession() override {}
    bool isOpen() const override { return hasEdit(); }
    std::uint64_t currentGeneration() const override { return 0; }
    bool withSession (const std::function<void()>&) override { return false; }
    bool hasEdit() const override { return edit != nullptr; }
    bool isPlaybackContextReady() const override;
    bool hasNonZeroEditLength() const override;
    void ensurePlaybackContextAllocated() override;
    bool isTransportPlaying() const override;
    bool isTransportStopping() const override;
    double getTransportPositionSeconds() const override;
    lumora::ITransport* getTransportInterface() override;
    void publishTransportPlayingForEof (bool playing) override;
    void rearmEofAfterTransportRestore() override;
    bool isInScopedLoading() const override { return inScopedLoading.load (std::memory_order_acquire); }
    std::uint64_t addChangedCallback (std::function<void()> callback) override;
    void removeChangedCallback (std::uint64_t id) override;
    void seekTransportToSeconds (double seconds) override;
    void playTransportForce() override;

    // lumora::IGraphFeedingSession
    std::atomic<LumoraNodeGraph*>& getGraphPointer() noexcept override { return nodeGraph; }

    // lumora::IEngineEditSession
    lumora::engine::Edit* getEngineEdit() const override { return edit.get(); }

    // The transport's listener: only a changed playback context acts.
    void playbackContextChanged() override;

    //==============================================================================
    /** The Edit, made lazily (not once shutting down); null when it cannot be made. */
    lumora::engine::Edit* getEdit() const;

    /** The first wave clip of the Edit's audio tracks in track order, or null. */
    lumora::engine::WaveAudioClip* getCurrentWaveClip() const;

    void setOfflineRenderingMode (bool shouldBeOffline) noexcept { offlineRenderingMode.store (shouldBeOffline, std::memory_order_release); }

    //==============================================================================
    // Loading (message thread; a call from another thread waits up to 10000 ms for it).

    /** Replaces what the Edit plays by one wave clip "Audio Clip" of the file
        on the first audio track at the requested speed, moving the state
        through Preparing. preserveTransportState carries the position, the loop
        range and the playing state over and applies the stored restore state;
        isProcessedAudio marks a rendered copy that already holds the speed (it
        plays at 1). True when the clip was inserted. */
    bool loadFileForPlayback (const juce::File& file, bool preserveTransportState = false, bool isProcessedAudio = false);

    /** Keeps the model and loads its file; false for a null model. */
    bool loadFileModel (juce::ReferenceCountedObjectPtr<AudioFileModel> model);

    /** Loads a rendered copy of the current file in its place, keeping
        currentSourceFile naming the source. Message thread only. */
    bool loadProcessedAudio (const juce::File& processedFile);

    /** Widens the loaded clip to the file's real duration (divided by the
        requested speed, ending at most at 172800 s) when no newer load began
        since the duration was asked for; true when the clip was changed. */
    bool expandLoadedClipLength (double durationSeconds, unsigned long long expectedLoadRequestCount);

    /** Counts loads; the duration worker compares it to recognise stale results. */
    unsigned long long getLoadRequestCount() const noexcept { return loadRequestCount.load (std::memory_order_acquire); }

    bool hasLoadedAudioFile() const noexcept { return hasLoadedFile.load (std::memory_order_acquire); }
    double getLoadedDuration() const noexcept { return loadedDuration.load (std::memory_order_acquire); }
    double getSourceDuration() const noexcept { return sourceDuration.load (std::memory_order_acquire); }
    juce::File getCurrentFile() const;
    juce::File getCurrentSourceFile() const;
    AudioFileModel* getCurrentFileModel() const noexcept { return currentFileModel.get(); }
    bool isPlayingProcessedAudio() const noexcept { return playingProcessedAudio; }
    double getRequestedPlaybackSpeed() const noexcept { return requestedPlaybackSpeed; }

    /** Has the loaded file's long-term spectrum analysed (at the open device's
        rate, else 44100 Hz) and hands it to the graph's input node as its EQ
        input contour, with the file's cached loudness to the graph. A cached
        result is applied before the call returns; a result that arrives after
        the session has started another load is dropped. Message thread. */
    void triggerSpectrumAnalysis (const juce::File& file, double noiseFloorDb, double silenceThresholdDb);

    //==============================================================================
    // The graph plug-in on the master track (message thread).

    /** Puts one graph plug-in on the master track (before the first plug-in
        whose name contains "Limiter", else at the end; an existing one is not
        moved) and binds it to the graph. True when bound, and when the graph
        plays processed audio (nothing is done then). */
    bool setupMasterBusProcessing (LumoraNodeGraph* graph);

    /** Puts the stored transport position back (within the Edit), restarts
        playback when it was playing, and clears both. */
    void restoreStoredState();

    /** What restoreStoredState puts back (the waveform viewer stores it before
        switching between the source and the processed file). */
    void setStoredTransportState (double position, bool wasPlaying) noexcept
    {
        storedPosition.store (position);
        storedWasPlaying.store (wasPlaying);
    }

    /** The graph plug-in last bound, or null once it has gone. */
    LumoraTracktionPlugin* getMasterPlugin() const noexcept;

    //==============================================================================
    // Playback control (message thread).
    bool startPlayback (bool fromStart);
    bool stopPlayback();
    bool pausePlayback();
    bool seekToPosition (double seconds);
    bool setLooping (bool shouldLoop);
    void clearLoopPoints();
    /** Removes the loaded clip and forgets the file; any thread. */
    void unloadCurrentFile();
    AudioSessionInfo getCurrentSessionInfo() const;
    juce::String getLastErrorMessage() const;
    void setBypass (bool bypass);
    bool isBypassed() const;
    /** Set by the processed view while it loads a rendered result: un-bypassing is ignored then. */
    void setBypassRequested (bool requested) noexcept { bypassRequested.store (requested, std::memory_order_release); }
    void setLumoraNodeGraph (LumoraNodeGraph* graph);
    LumoraNodeGraph* getLumoraNodeGraph() const noexcept { return nodeGraph.load (std::memory_order_acquire); }
    void detachLumoraPluginsFromGraph();
    bool isInsertModeActive() const;

    //==============================================================================
    TransportState getTransportState() const noexcept { return stateMachine.getCurrentState(); }
    /** Mainly for the session's own operations and tests; they go through the table. */
    bool transitionToState (TransportState state, const juce::String& reason) { return stateMachine.transitionToState (state, reason); }
    void addStateChangeListener (StateChangeListener* l)    { stateMachine.addListener (l); }
    void removeStateChangeListener (StateChangeListener* l) { stateMachine.removeListener (l); }

    /** Calls every changed callback on this thread, in an interactive run only. */
    void sendChangeMessage();

    void setAudioSystemManager (AudioSystemManager* manager) noexcept { audioSystemManager = manager; }
    std::int32_t getTransportRestoreCount() const noexcept { return transportRestoreCount; }
    bool isTransportPlayingPublished() const noexcept { return transportPlayingPublished.load (std::memory_order_acquire); }
    bool hasReallocationInhibitor() const noexcept { return reallocationInhibitor != nullptr; }
    bool isFileLoadInProgress() const noexcept { return fileLoadInProgress.load (std::memory_order_acquire); }
    /** Marks a load as running (the loader enters Preparing with it). */
    void setFileLoadInProgress (bool inProgress) noexcept { fileLoadInProgress.store (inProgress, std::memory_order_release); }

    /** Ends the session's use of its Edit and graph, once (later calls return at
        once): the transport stopped, its context freed, the graph plug-ins
        detached, the graph let go and the Edit deleted, on the message thread
        (5000 ms), else on the calling thread under the message-manager lock.
        With quarantineOfflineEdit an offline session's Edit is kept, undeleted,
        for the rest of the process. */
    void teardownForShutdown (bool quarantineOfflineEdit);

    /** How many Edits teardowns have kept for the rest of the process. */
    static int getNumQuarantinedEdits();
    bool hasBeenTornDown() const noexcept { return tornDown.load(); }
    /** After this, nothing makes an Edit (teardown sets it first). */
    void setShuttingDown() noexcept { shuttingDown.store (true, std::memory_order_release); }

    template <typename F>
    bool postWeakRefAsync (F&& fn)
    {
        return lumora::threading::WeakRefDispatchHelper::postWeakRefAsync (this, quiesceState, std::forward<F> (fn));
    }

private:
    struct PreservedLoopState
    {
        bool valid = false, looping = false;
        double start = 0.0, end = 0.0;
    };

    struct LoadCompletion
    {
        bool wasPlaying = false;
        double resumePosition = 0.0;
        bool preserveTransportState = false;
        double clipEnd = 0.0;
        std::uint64_t generation = 0;
        PreservedLoopState loopState;
    };

    /** Whether this thread may act for the message thread now. */
    static bool isOnMessageThreadTarget();
    bool loadFileOnMessageThread (const juce::File& file, bool preserveTransportState, bool isProcessedAudio);
    bool setPlaybackSpeedOnMessageThread (double speed);
    void resetTransportForLoad();
    void clearLoadedLengths();
    /** The loaded length (0 unless finite and above 0), the source's (the loaded
        one unless finite and above 0) and whether a file is loaded. */
    void storeLoadedLengths (double loadedLength, double sourceLength);
    /** The loop range from 0 to the clip's end, told to the builder. */
    void loopOverWholeClip (double clipEnd);
    void restoreLoopRangeAfterLoad (double clipEnd, const PreservedLoopState& loopState);
    void completeLoadAfterGraphRebuild (const LoadCompletion& completion);
    void ensureContextForLoad (const juce::String& reason);
    void setClipEnd (lumora::engine::Clip& clip, double end);
    void teardownStep (bool quarantineOfflineEdit);
    void destructorStep();
    /** Runs a teardown step the message thread did not take on this thread, under
        the message-manager lock when a message manager exists. */
    static void runFallbackStep (const std::function<void()>& step);
    void removeTransportListeners();
    /** In an interactive preview first a stop with pauses (polling while it still
        plays when asked), then the plain stop and the context freed. */
    void stopAndFreeTransport (bool pollWhilePlaying);
    void deleteEditHoldingMessageLock();
    bool createEditOnMessageThread();
    void notifyStateChange (const TransportStateChangeInfo& info);
    void confirmStart();
    void ensureContextForPlayback (const juce::String& reason, bool force);
    bool isContextReadyToPlay() const;
    void stopTransport();
    void refreshBuilderLoopState();
    lumora::ITransportContextManager* getContextManager() const;

    TypedCallbackList<> changedCallbacks;
    TracktionTransportAdapter transportAdapter;
    lumora::engine::Engine& engine;
    TracktionDeviceAdapter& deviceAdapter;
    std::unique_ptr<lumora::engine::Edit> edit;
    LumoraTracktionPlugin* masterPlugin = nullptr;
    juce::WeakReference<lumora::engine::Plugin> masterPluginRef;
    std::atomic<double> storedPosition { 0.0 };
    std::atomic<bool> storedWasPlaying { false };
    juce::ReferenceCountedObjectPtr<AudioFileModel> currentFileModel;
    std::atomic<unsigned long long> loadRequestCount { 0 };
    lumora::engine::ResamplingQuality resamplingQuality = lumora::engine::ResamplingQuality::sincBest;
    bool bypassed = false;
    std::atomic<bool> bypassRequested { false };
    std::unique_ptr<lumora::engine::TransportControl::ReallocationInhibitor> reallocationInhibitor;
    juce::String lastErrorMessage;
    TransportStateMachine stateMachine { [this] (const TransportStateChangeInfo& info) { notifyStateChange (info); } };
    mutable juce::CriticalSection sessionMutex;
    mutable juce::CriticalSection editCreationMutex;
    std::atomic<bool> shuttingDown { false };
    std::shared_ptr<lumora::threading::WeakRefDispatchHelper::QuiesceState> quiesceState;
    std::atomic<bool> fileLoadInProgress { false };
    std::uint64_t loadGeneration = 0;
    std::atomic<bool> hasLoadedFile { false };
    std::atomic<double> loadedDuration { 0.0 }, sourceDuration { 0.0 };
    std::atomic<bool> inScopedLoading { false };
    double lastContextEditLength = 0.0;
    bool lastContextReady = false;
    std::atomic<LumoraNodeGraph*> nodeGraph { nullptr };
    AudioSystemManager* audioSystemManager = nullptr;
    juce::File currentFile, currentSourceFile;
    juce::Value sharedSpeedValue { juce::var (1.0) };
    std::atomic<double> currentPlaybackSpeed { 1.0 };
    double requestedPlaybackSpeed = 1.0;
    bool playingProcessedAudio = false;
    std::atomic<bool> offlineRenderingMode { false };
    std::atomic<bool> transportPlayingPublished { false };
    bool listeningToTransport = false;
    std::uint64_t startInhibitorGeneration = 0;
    std::int32_t transportRestoreCount = 0;
    std::atomic<bool> tornDown { false };
    std::unique_ptr<TransportStartVerificationTimer> startVerificationTimer;

    JUCE_DECLARE_WEAK_REFERENCEABLE (AudioSession)
};

//==============================================================================
// A spectrum analysis result on its way to the graph's input node.

using SpectrumGraphRef = juce::WeakReference<LumoraNodeGraph, juce::ReferenceCountedObject>;

/** Hands one analysis result to the graph's input node as its EQ input contour
    (at the result's rate, else sampleRate), turns matching on when the matcher
    is then ready with a reference, and feeds the file's cached loudness to the
    graph. While the graph is in a batch of edits or has no input node it tries
    again 20 ms later, at most 50 times (attempt counts from 0), then drops the
    result; a graph that has gone, or an empty spectrum, drops it at once.
    Message thread. */
void applySpectrumAnalysisResultToGraph (SpectrumGraphRef graph, juce::String fileName, juce::String filePath,
                                         double sampleRate, SpectrumCacheManager::SpectrumData data, int attempt);

/** Calls applySpectrumAnalysisResultToGraph with the same values 20 ms later on the message thread. */
void scheduleSpectrumAnalysisGraphApply (SpectrumGraphRef graph, juce::String fileName, juce::String filePath,
                                         double sampleRate, SpectrumCacheManager::SpectrumData data, int attempt);
