#pragma once

#include "lumora_core/Models/IRenderGraphChangeListener.h"
#include "lumora_core/Models/LumoraNodes/RenderSettings.h"
#include "lumora_core/utils/LumoraCoreContext.h"
#include "lumora_core/utils/ProcessedFileCacheListener.h"
#include "lumora_engine/edit/Edit.h"
#include "lumora_engine/engine/AudioFile.h"
#include "lumora_engine/engine/Engine.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

class RenderContextPool;
class LumoraTracktionPlugin;
class LumoraNodeGraph;

namespace lumora
{
class IRenderPipelineGraph;
struct RenderClonePayload;
} // namespace lumora

namespace LumoraNodes
{
class LumoraOutputNode;
} // namespace LumoraNodes

/** What checkProcessedFileStatus found for one source and output. */
struct ProcessedFileStatus
{
    enum class State : std::int32_t
    {
        UpToDate = 0, ///< the processed file exists and matches the current edit hash
        Stale = 1,    ///< it exists but does not match
        Missing = 2   ///< no such file, or no path
    };

    State state = State::Missing;
    std::optional<lumora::engine::AudioFile> processedFile; // only with UpToDate
    juce::File path;                                        // empty when the source has none
};

/** Whole source files rendered through the current graph, kept in one cache
    folder shared by every cache of the process, and looked up by a name that
    carries everything that produced them: the source's identity, the edit hash
    (the graph's fingerprint), the output node and the output format.

    A cache lives only in the shared pointer that create() makes; work handed to
    another thread holds it weakly. Its owner connects it to a graph:
    disconnect an old source, store the new one in registeredChangeSource, add
    the cache as its listener, updateCachedRenderSettings(), then set isValid
    unless isShuttingDown. Nothing here runs on the audio thread. */
class TracktionProcessedFileCache : public lumora::IRenderGraphChangeListener,
                                    public std::enable_shared_from_this<TracktionProcessedFileCache>
{
public:
    using Listener = ProcessedFileCacheListener;
    using AudioFile = lumora::engine::AudioFile;

    /** The edit, read on the message thread and shared with workers. Immutable
        once published. */
    struct CachedEditDataSnapshot
    {
        bool hasLumoraPlugin = false;
        juce::String pluginHash;       // the plug-in's address in hexadecimal, empty when none
        int audioTrackCount = 0;
        int pluginCount = 0;
        int editLengthMs = 0;
        bool hasMasterTrack = false;
        juce::String editHash;         // hash of the edit-data text
        juce::String graphFingerprint; // empty when the graph could not be reached
        lumora::IRenderPipelineGraph* renderGraph = nullptr; // not owned; see readGraphFingerprint
    };

    struct CachedRenderSettings
    {
        LumoraNodes::RenderSettings settings;
    };

    static std::shared_ptr<TracktionProcessedFileCache> create (lumora::engine::Engine& engine, lumora::engine::Edit& edit,
                                                                lumora::LumoraCoreContext* coreContext);

    ~TracktionProcessedFileCache() override;

    //==============================================================================
    // Graph changes (any thread the graph reports on).
    void onRenderGraphTopologyChanged() override;
    void onRenderGraphParameterChanged (unsigned int nodeId, const juce::String& parameterId) override;

    /** Forgets the source when it is still the registered one, and stops every
        worker from reaching the graph: the snapshots are withdrawn, and the call
        returns once no worker is inside the graph any more. */
    void onRenderGraphChangeSourceDestroyed (lumora::IRenderGraphChangeSource* source) override;

    /** requestCancelProcessing. */
    virtual void cancelAllProcessing();

    using RenderSettings = LumoraNodes::RenderSettings;
    using CustomPathCompletion = std::function<void (bool success, const juce::String& message)>;

    /** Renders the source into destination on a thread of its own and returns
        at once. The completion (may be empty) runs at most once: on this thread
        when the cache is invalid or the source cannot be read, else on the
        render thread. A render onto the source itself goes through a temporary
        sibling and a backup; any other destination is replaced only by a
        finished render. */
    virtual void processFileToCustomPath (const AudioFile& source, const juce::File& destination, std::uint32_t outputNodeId,
                                          CustomPathCompletion completion, std::optional<RenderSettings> settingsOverride,
                                          std::shared_ptr<const lumora::RenderClonePayload> payload,
                                          std::optional<RenderSettings> payloadSettings, juce::String expectedCanonicalParent);

    //==============================================================================
    // Renders.
    /** Counts the operations of one cache on one counter, at most `limit` at a
        time. A thread that already holds a guard of the same owner does not
        count again (acquired stays false; see heldByThisThread). */
    class ConcurrencyGuard
    {
    public:
        ConcurrencyGuard (std::atomic<std::int32_t>& counter, int limit, const void* owner);
        ~ConcurrencyGuard();

        bool isAcquired() const noexcept { return acquired; }
        /** True when this thread holds an acquired guard of the owner. */
        static bool heldByThisThread (const void* ownerKey);

    private:
        std::atomic<std::int32_t>& counter;
        const void* ownerKey;
        bool acquired = false;

        JUCE_DECLARE_NON_COPYABLE (ConcurrencyGuard)
    };

    /** The output a render writes and how. */
    struct ResolvedRenderTarget
    {
        LumoraNodes::LumoraOutputNode* outputNode = nullptr;
        RenderSettings settings;
        int bitDepth = 24;
        bool writeMetadataFiles = false;
    };

    /** Renders one whole source synchronously on the calling thread (never the
        message thread): into the cache path when customTarget is empty, else
        into customTarget. True when the target holds the finished render; on
        every failure errorOut (may be null) says why, except for the two quiet
        ends of a cache render (an older edit hash, a superseded graph), which
        return false with nothing stored. A render into the cache path always
        writes its sidecar, so that the look-up finds it up to date. */
    bool processFileSimple (const AudioFile& source, std::uint32_t outputNodeId, const juce::File& customTarget,
                            const std::optional<RenderSettings>& settingsOverride, juce::String* errorOut,
                            std::shared_ptr<const lumora::RenderClonePayload> payload,
                            const std::optional<RenderSettings>& payloadSettings, const juce::String& expectedEditHash,
                            std::uint64_t epoch, const juce::String& expectedCanonicalParent);

    ResolvedRenderTarget resolveRenderTarget (lumora::IRenderPipelineGraph* graph, std::uint32_t outputNodeId,
                                              const std::optional<RenderSettings>& settingsOverride,
                                              const AudioFile& source) const;
    bool shouldAbortSupersededRender (const juce::String& expectedEditHash) const;

    /** The render step: a leased context, its graph from the payload or a clone
        of the live graph, the writer for the target's extension, and the
        render pipeline (staging file, atomic replace). */
    bool renderWithPoolContext (lumora::IRenderPipelineGraph* graph, const AudioFile& source, const juce::File& target,
                                std::uint32_t outputNodeId, const RenderSettings& settings, int bitDepth, juce::String& error,
                                const lumora::RenderClonePayload* payload, std::uint64_t epoch,
                                const juce::String& expectedCanonicalParent);

    /** 16, 24 or 32 by the settings, else the source's depth (24 when unknown). */
    static int bitDepthFor (const RenderSettings& settings, const juce::File& source);
    /** The writer's quality option for the settings' format. */
    static int writerQualityIndexFor (const RenderSettings& settings);

    //==============================================================================
    // The background queue.
    /** Answers from an existing cache file, ignores a request already being
        served, holds it back while four renders are reserved, else launches it
        (a step on the message thread, then a thread of its own). Any thread. */
    void processFileAsyncNoLocks (const AudioFile& source, bool forceReprocess, std::uint32_t outputNodeId);
    /** Starts the oldest held-back request (message thread). */
    void processNextFromQueue();
    /** Cancels every request made so far and drops the held-back ones, each with
        one "Processing cancelled" failure. Never waits. */
    void requestCancelProcessing();

    //==============================================================================
    // Shutdown.
    /** Once: cancel, wait for renders (5000 ms), disconnect (2000), stop the
        cleanup thread (2000) and shut the render pool down (15000). */
    void gracefulShutdown();
    /** True once nothing is counted; on the message thread the loop keeps
        running meanwhile. */
    bool waitForProcessingToStop (int timeoutMs);

    std::int32_t getPendingLaunchCount() const noexcept { return pendingLaunchCount.load (std::memory_order_acquire); }
    std::int32_t getReservedRenderSlots() const noexcept { return reservedRenderSlots.load (std::memory_order_acquire); }
    int getPendingRequestCount() const;
    bool hasShutdownStarted() const noexcept { return shutdownStarted.load (std::memory_order_acquire); }

    //==============================================================================
    // Look-ups.
    /** The processed file when it is ready, else the source (a render is then
        requested). With isValid false: the source, and nothing is started. */
    AudioFile getProcessedFile (const AudioFile& source, bool forceReprocess, std::uint32_t outputNodeId);
    ProcessedFileStatus checkProcessedFileStatus (const AudioFile& source, std::uint32_t outputNodeId);
    bool hasParametersChanged (const AudioFile& source, std::uint32_t outputNodeId) const;
    bool hasRenderWorkFor (const AudioFile& source, std::uint32_t outputNodeId) const;

    /** True when the entry's sidecar (the file itself when it is one) is at
        most 1048576 bytes and its "parameterHash" is editHash; false for an
        empty editHash. */
    static bool cacheEntryMatchesCurrentHash (const juce::File& file, const juce::String& editHash);
    static bool cacheEntryHasMetadataSidecar (const juce::File& file);

    static void setMetadataPresetName (const juce::String& name);
    static juce::String getMetadataPresetName();

    /** True when no strong owner is left, waiting up to limitMs (the message
        loop keeps running meanwhile on the message thread). */
    static bool waitForAllReferencesReleased (std::weak_ptr<TracktionProcessedFileCache> weakCache, int limitMs);

    //==============================================================================
    // Identity and names.
    juce::String getCurrentEditHash() const;
    void updateCachedEditData() const;
    juce::String createDeterministicFallbackHashThreadSafe() const;
    LumoraTracktionPlugin* findLumoraPluginByHash (const juce::String& pluginHash) const;
    juce::String getCacheKeyForEditHash (const AudioFile& source, std::uint32_t outputNodeId, const juce::String& editHash) const;
    juce::File getProcessedFilePath (const AudioFile& source, std::uint32_t outputNodeId);
    juce::File getProcessedFilePath (const AudioFile& source, std::uint32_t outputNodeId, lumora::IRenderPipelineGraph* graph,
                                     const juce::String& editHash);
    juce::String getFileExtensionForOutputNode (std::uint32_t outputNodeId);
    void updateCachedRenderSettings() const;
    juce::String getPersistentFormat() const;
    void storePersistentFormat (const juce::String& extension) const;
    static bool isValidFormat (const juce::String& extension);

    /** The output an id of 0 stands for: the graph's active output node, else
        its lowest output id; 0 when it has none. Look-ups and renders both name
        files by this rule, so that a render for id 0 is found again. */
    static std::uint32_t resolveDefaultOutputNodeId (const lumora::IRenderPipelineGraph& graph);

    /** h = h * 101 + code point over the text, modulo 2^64. */
    static std::uint64_t hashText (const juce::String& text) noexcept;
    /** Lower-case hexadecimal without leading zeros; "0" for zero. */
    static juce::String toHex (std::uint64_t value);
    /** The edit-data text of a snapshot. */
    static juce::String makeEditDataText (const CachedEditDataSnapshot& snapshot);

    bool hasPublishedSnapshot() const noexcept { return publishedSnapshot.load (std::memory_order_acquire) != nullptr; }
    /** Edit-data refreshes run so far (a diagnostic count). */
    int getEditDataUpdateCount() const noexcept { return editDataUpdateCount.load(); }

    //==============================================================================
    // Sidecar and listeners.
    void storeLoudnessData (const AudioFile& processed, float peak, float rms, float lufs, const juce::String& presetName,
                            const juce::StringPairArray& customMetadata, const juce::String& parameterHash);

    static void notifyProcessingStartedOnMessageThread (const AudioFile& source);
    static void notifyProcessingProgressOnMessageThread (const AudioFile& source, const juce::File& outputFile, float progress);
    static void notifyProcessingCompletedOnMessageThread (const AudioFile& source, const AudioFile& processed);
    static void notifyProcessingFailedOnMessageThread (const AudioFile& source, std::uint32_t outputNodeId,
                                                       const juce::String& message);
    /** Runs the notification on the message thread, or on this thread when no
        message thread takes it: it is never dropped. */
    static void dispatchListenerNotification (std::function<void()> notification);
    static juce::ListenerList<Listener>& getListeners();

    //==============================================================================
    // Cache folder and its size cap.
    /** The user's caches folder + the data-folder name + "LumoraProcessedAudio"
        (only the path; nothing is created). */
    static juce::File getProcessedAudioCacheDirectory();
    /** Held for every listing, deletion or creation in the cache folder. */
    static std::mutex& getProcessedAudioCacheDirectoryMutex();

    /** Deletes one file directly in the cache folder, never a folder and never
        what a link points to. A file whose ".lock" sidecar another descriptor
        holds (a render still writing) is kept, and so is that sidecar. True
        when the file is gone. */
    static bool deleteCacheFolderEntry (const juce::File& file);

    std::int64_t getCurrentCacheSize() const;
    void triggerOpportunisticCleanupIfNeeded();
    void performCacheCleanup();
    bool isCleanupInProgress() const noexcept { return cleanupInProgress.load (std::memory_order_acquire); }
    int getCleanupPassesStarted() const noexcept { return cleanupPassesStarted.load(); }
    /** Waits up to timeoutMs for the running pass to end; true when none runs. */
    bool waitForCleanupToFinish (int timeoutMs);

    //==============================================================================
    // Graph changes and the connection.
    void handleGraphChanged();
    void clearCache();
    void triggerCacheUpdate();
    void flushDeferredGraphInvalidationPreserving (const juce::File& preserve);
    void disconnectFromGraphChanges();
    void disconnectFromGraphChangesMessageThread();

    /** The render queue's bookkeeping of the renders it launches or runs (by
        cache key). */
    void markRenderActive (const juce::String& cacheKey);
    void markRenderFinished (const juce::String& cacheKey);
    std::vector<juce::String> getActiveRenderKeys() const;
    std::vector<juce::String> getDeferredStaleFiles() const;
    bool isDeferredInvalidationPending() const noexcept { return deferredInvalidationPending.load (std::memory_order_acquire); }

    lumora::engine::Edit& getEdit() const noexcept { return edit; }
    std::shared_ptr<RenderContextPool> getRenderContextPool() const;

    //==============================================================================
    // Written by the owner (the connection protocol) and by the waveform viewer.
    std::atomic<bool> isValid { true };
    std::atomic<bool> isShuttingDown { false };
    std::atomic<lumora::IRenderGraphChangeSource*> registeredChangeSource { nullptr };
    std::mutex deferralPredicateMutex;
    std::function<bool()> shouldDeferGraphInvalidation;

    /** A render request held back while every render slot is taken. */
    struct PendingRequest
    {
        AudioFile audioFile;
        bool forceReprocess = false;
        std::uint32_t outputNodeId = 0;
    };

    /** Only create() makes caches; public for std::make_shared. */
    struct ConstructionKey
    {
    };

    TracktionProcessedFileCache (ConstructionKey, lumora::engine::Engine& engine, lumora::engine::Edit& edit,
                                 lumora::LumoraCoreContext* coreContext);

private:
    class OpportunisticCleanupThread;

    std::shared_ptr<const CachedEditDataSnapshot> readPublishedSnapshot() const;
    void publishSnapshot (std::shared_ptr<const CachedEditDataSnapshot> snapshot) const;
    void withdrawPublishedSnapshot() const;
    /** The fingerprint of the snapshot's graph, asked only while that graph is
        known to be alive; nothing when it is not. */
    std::optional<juce::String> readGraphFingerprint (const CachedEditDataSnapshot& snapshot) const;
    bool resolveCachedEntry (std::uint32_t outputNodeId, CachedRenderSettings& out) const;
    void purgeFilesOfOtherSchemes();
    LumoraTracktionPlugin* findLumoraPluginInEdit() const;
    void scheduleNextRequest();
    /** The launch step (message thread); admission holds the key and the slot
        until the last holder drops it. */
    void launchRender (const AudioFile& source, std::uint32_t outputNodeId, const juce::String& key,
                       const juce::String& editHash, std::uint64_t epoch, std::shared_ptr<void> admission);
    bool reserveRenderSlot();
    void releaseRenderSlot();
    void resumePreviewPlayer();
    void notifyProcessingState();

    lumora::engine::Engine& engine;
    lumora::engine::Edit& edit;
    lumora::LumoraCoreContext* coreContext = nullptr;
    juce::WeakReference<lumora::engine::Edit> editWeakRef;

    std::atomic<bool> shutdownStarted { false };
    std::atomic<std::int32_t> concurrentOperationCount { 0 };
    std::atomic<std::int32_t> activeRenderCount { 0 };
    std::atomic<std::int32_t> pendingLaunchCount { 0 };
    /** Renders admitted by the queue and not yet ended (at most 4), so that a
        burst is held back instead of launching threads that find no slot. */
    std::atomic<std::int32_t> reservedRenderSlots { 0 };
    std::atomic<std::uint64_t> cancellationEpoch { 0 };
    mutable std::atomic<bool> editDataRefreshInFlight { false };
    std::mutex processingStateMutex;
    std::condition_variable processingStateChanged;

    std::set<juce::String> activeRenderSet;
    mutable juce::CriticalSection activeRenderLock;

    mutable std::mutex deferredInvalidationMutex;
    std::set<juce::String> deferredStaleFiles;
    std::atomic<bool> deferredInvalidationPending { false };

    juce::Array<PendingRequest> pendingRequests;
    mutable juce::CriticalSection pendingRequestsLock;

    std::int64_t maxCacheSizeBytes = 1073741824;
    std::unique_ptr<OpportunisticCleanupThread> cleanupThread;
    std::atomic<bool> cleanupInProgress { false };
    /** Guards cleanupThread, and the moment a pass gives cleanupInProgress back,
        so that a trigger never finds the flag set by a pass that has ended. */
    std::mutex cleanupMutex;
    std::atomic<int> cleanupPassesStarted { 0 };

    mutable std::atomic<const CachedEditDataSnapshot*> publishedSnapshot { nullptr };
    mutable std::vector<std::shared_ptr<const CachedEditDataSnapshot>> retainedSnapshots;
    mutable std::mutex snapshotMutex;
    /** Under snapshotMutex: workers may call the published snapshot's graph, and
        how many are inside it now. */
    mutable bool graphAlive = false;
    mutable int graphReaders = 0;
    mutable std::condition_variable graphReadersDone;
    mutable std::atomic<int> editDataUpdateCount { 0 };

    mutable std::map<std::uint32_t, CachedRenderSettings> cachedRenderSettings;
    mutable juce::CriticalSection renderSettingsLock;
    mutable std::atomic<std::uint32_t> cachedActiveOutputNodeId { 0 };
    mutable std::shared_ptr<const juce::String> persistentFormat;

    mutable std::mutex renderContextPoolMutex;
    std::shared_ptr<RenderContextPool> renderContextPool;

    JUCE_DECLARE_NON_COPYABLE (TracktionProcessedFileCache)
};
