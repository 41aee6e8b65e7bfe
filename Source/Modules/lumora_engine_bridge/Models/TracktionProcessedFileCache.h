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
} // namespace lumora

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

    /** Withdraws every request of this cache; the render queue is not part of
        this cache yet, so only held-back requests are dropped. */
    virtual void cancelAllProcessing();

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
        juce::File sourceFile;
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
    void processFileAsyncNoLocks (const AudioFile& source, bool forceReprocess, std::uint32_t outputNodeId);
    void purgeFilesOfOtherSchemes();

    lumora::engine::Engine& engine;
    lumora::engine::Edit& edit;
    lumora::LumoraCoreContext* coreContext = nullptr;
    juce::WeakReference<lumora::engine::Edit> editWeakRef;

    std::atomic<bool> shutdownStarted { false };
    std::atomic<std::int32_t> concurrentOperationCount { 0 };
    std::atomic<std::int32_t> activeRenderCount { 0 };
    std::atomic<std::int32_t> pendingLaunchCount { 0 };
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
