#pragma once

#include "lumora_core/utils/BatchErrorCollector.h"
#include "lumora_core/utils/TypedCallbackList.h"
#include "lumora_core/utils/WeakRefDispatchHelper.h"
#include "lumora_engine/engine/BackgroundJobManager.h"
#include "lumora_engine_bridge/Models/AudioFileModel.h"

#include <juce_core/juce_core.h>
#include <juce_events/juce_events.h>

#include <atomic>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

namespace lumora
{
class ISettingsStore;
namespace engine
{
class Engine;
}
} // namespace lumora

namespace RAIIGuards
{
class BatchOperationScope;
}

/** The audio files the user has gathered, in the user's order (actual indices),
    a filtered and sorted view of them (visible indices), the selection (kept in
    actual indices, so filtering never changes it) and a path index that finds
    an entry by its file or its processed copy.

    Files are added in the background: a "Loading..." placeholder enters the
    list at once and a job on the engine's pool reads the file; the outcome is
    copied into the placeholder (the same object) on the message thread, or the
    placeholder leaves the list. Listeners hear of changes through one
    asynchronous update on the message thread (at once on the changing thread
    when there is no message manager).

    Held by std::shared_ptr; posted work holds a juce::WeakReference. Every
    member may be called from any thread. Lock order: filesLock before
    pathIndexLock and before stateLock; stateLock before trackersLock, that
    before a tracker's own lock. The destructor may run on any thread; each of
    its waits is bounded. */
class AudioFileCollectionModel : public juce::AsyncUpdater
{
public:
    enum class RefreshScope
    {
        Full = 0,
        FiltersOnly = 1
    };

    enum class MutationHint
    {
        Removal = 0,
        Enqueue = 1
    };

    enum class SelectionIntent
    {
        UserAction = 0,
        Automatic = 1,
        AfterRemoval = 2
    };

    enum class AsyncEnqueuePreflight
    {
        Required = 0,
        AlreadyDone = 1
    };

    /** Files above this size ask before they load (on the message thread). */
    static constexpr juce::int64 largeFileThresholdBytes = 2147483648LL;

    /** The text of the question asked before such a file loads. */
    static juce::String makeLargeFileWarningMessage (const juce::File& file, juce::int64 size);

    class AudioFileLoadJob;

    /** The outcome of one background load. */
    class AudioFileLoadTracker : public juce::ReferenceCountedObject
    {
    public:
        using Ptr = juce::ReferenceCountedObjectPtr<AudioFileLoadTracker>;

        AudioFileLoadTracker (const juce::File& f, int i, AudioFileModel::Ptr p)
            : file (f), index (i), placeholder (std::move (p)) {}

        void markCompleted (bool succeeded, AudioFileModel::Ptr model);
        void markCancelled();

        const juce::File file;
        const int index;
        AudioFileModel::Ptr placeholder;
        std::atomic<bool> completed { false };
        bool success = false;
        bool cancelled = false;
        AudioFileModel::Ptr loadedModel;
        AudioFileLoadJob* job = nullptr;
        juce::CriticalSection lock;
    };

    /** Reads one file into a fresh model on a worker of the engine's pool. */
    class AudioFileLoadJob : public lumora::engine::ThreadPoolJobWithProgress
    {
    public:
        AudioFileLoadJob (AudioFileCollectionModel* owner, lumora::engine::Engine& engine,
                          const juce::File& file, AudioFileLoadTracker::Ptr tracker);
        ~AudioFileLoadJob() override;

        JobStatus runJob() override;
        float getCurrentTaskProgress() override { return progress.load(); }

        /** Hands the tracker to the owner (unless it let go of this job) and leaves its job list. */
        void dispatchTrackerCompletion();

        std::atomic<AudioFileCollectionModel*> owner;
        lumora::engine::Engine& engine;
        const juce::File file;
        AudioFileLoadTracker::Ptr tracker;
        std::atomic<float> progress { 0.0f };
        bool loadSucceeded = false;
        AudioFileModel::Ptr loadedModel;

        /** Every progress value the job sets, in order (tests and diagnostics). */
        std::function<void (float)> onProgress;

    private:
        void setProgress (float p);
        void cancelTracker();
    };

    /** loadErrorAlertSink receives the summary of failed loads (the toolkit's box when empty). */
    AudioFileCollectionModel (lumora::engine::Engine& engine, lumora::ISettingsStore* settingsStore,
                              BatchErrorCollector::AlertSink loadErrorAlertSink = {});
    ~AudioFileCollectionModel() override;

    lumora::engine::Engine& getEngine() const noexcept { return engine; }
    lumora::ISettingsStore* getSettingsStore() const noexcept { return settingsStore; }

    //==============================================================================
    // Refresh and notification
    void refreshCollectionState (RefreshScope scope, MutationHint hint);
    void safelySendChangeMessage();
    void handleAsyncUpdate() override;

    /** Adds a change callback that the destructor removes again. */
    std::uint64_t addChangeCallback (std::function<void()> callback);

    //==============================================================================
    // Index spaces
    int getActualIndexForVisibleIndex (int visibleIndex) const;
    int getVisibleIndexForActualIndex (int actualIndex) const;

    //==============================================================================
    // Selection
    void selectFile (int actualIndex, bool notify);
    void selectFileWithIntent (int actualIndex, SelectionIntent intent, bool notify);
    bool setSelectedActualIndices (const std::vector<int>& indices, int primaryIndex, SelectionIntent intent);
    std::vector<int> getSelectedActualIndices() const;
    juce::ReferenceCountedArray<AudioFileModel> getSelectedFiles() const;
    AudioFileModel::Ptr getSelectedFile() const;
    int getPrimarySelectedIndex() const;
    int getIndexOfFile (const AudioFileModel* model) const;
    void setFileSelectedCallback (std::function<void (AudioFileModel::Ptr)> callback);

    //==============================================================================
    // Changing the list
    void removeFile (const AudioFileModel* model);
    void removeFileByActualIndex (int actualIndex);
    void moveFile (int sourceVisibleIndex, int destinationVisibleIndex);
    void clear();

    //==============================================================================
    // Path index
    /** The key of the path index: backslashes made slashes, letter case kept
        (file systems here tell "Take.wav" from "take.wav"); "" for an empty path. */
    static std::string normalizePath (const juce::File& file);
    void addToPathCache (AudioFileModel* model, int actualIndex);
    void removeFromPathCache (AudioFileModel* model);
    void rebuildPathIndexCache() const;
    int findFileIndex (const juce::File& file) const;

    //==============================================================================
    // Background loading
    void addFileAsync (const juce::File& file);
    void performAsyncEnqueue (const juce::File& file, AsyncEnqueuePreflight preflight);
    void scheduleTrackerCompletion (AudioFileLoadTracker::Ptr tracker);
    void handleTrackerCompletion (AudioFileLoadTracker::Ptr tracker);
    void handleTrackerCompletionThreadSafe (AudioFileLoadTracker::Ptr tracker);
    void checkAndFireAsyncBatchCompletion();
    void forceCompleteStuckTrackers();
    int getNumLoadTrackers() const;

    /** Called with each job as it is made, before it is queued (tests and diagnostics). */
    std::function<void (AudioFileLoadJob&)> onLoadJobCreated;

    //==============================================================================
    // Filter, search and sort (the sort mode and direction are the panel's
    // SortBy 0..6 and SortDirection 0..1 values)
    void setFilterCriteria (const juce::StringArray& formats, const juce::Array<int>& sampleRates,
                            const juce::Array<int>& bitDepths, int channelCount, const juce::String& searchText);
    void setSearchText (const juce::String& searchText);
    void setSortModeAndDirection (int sortMode, int sortDirection);
    int getSortMode() const noexcept { return sortMode; }
    int getSortDirection() const noexcept { return sortDirection; }
    void applyFilters();
    bool shouldSkipFiltersForBatchMode() const;

    AudioFileModel::Ptr getVisibleFile (int visibleIndex) const;
    int getVisibleFileCount() const;
    AudioFileModel::Ptr getUnfilteredFile (int actualIndex) const;
    int getTotalFileCount() const;

    bool isAsyncBatchActive() const;
    bool isBatchOperationActive() const;
    BatchErrorCollector& getLoadErrors() noexcept { return loadErrors; }

    TypedCallbackList<> changeCallbacks;

private:
    friend class RAIIGuards::BatchOperationScope;
    friend class juce::WeakReference<AudioFileCollectionModel>;

    void reportChange();
    void sortVisibleFiles();
    void cancelAllBackgroundJobs();
    void failTrackersAndScheduleCompletion (bool onlyThoseWithoutOutcome);
    void replaceSelectedActualIndicesLocked (const std::vector<int>& indices, int primaryIndex);
    void adjustSelectedActualIndicesAfterRemovalLocked (int removedIndex);
    void dropTracker (const AudioFileLoadTracker::Ptr& tracker);
    void removePlaceholderLocked (AudioFileModel* placeholder);
    void showLargeFileWarning (const juce::File& file, juce::int64 size);
    int rebuildAndLookUp (const std::string& key, int sizeBefore, const char* label) const;

    lumora::ISettingsStore* settingsStore;
    lumora::engine::Engine& engine;
    juce::ReferenceCountedArray<AudioFileLoadTracker> loadTrackers;
    mutable juce::CriticalSection trackersLock;
    juce::CriticalSection completionLock;
    bool notificationsSuspended = false;
    bool pendingNotification = false;
    bool notificationsEnabled = true;
    bool batchOperationActive = false;
    bool asyncBatchActive = false;
    std::function<void()> asyncBatchCompletionCallback;
    std::atomic<bool> shuttingDown { false };
    std::atomic<bool> cancellingJobs { false };
    std::shared_ptr<lumora::threading::WeakRefDispatchHelper::QuiesceState> dispatchQuiesceState;
    int primarySelectedIndex = -1;
    std::vector<int> selectedActualIndices;
    AudioFileModel::Ptr selectedFile;

public:
    std::atomic<juce::int64> selectionGeneration { 0 };

private:
    std::function<void (AudioFileModel::Ptr)> onFileSelected;
    juce::ReferenceCountedArray<AudioFileModel> files;
    juce::Array<std::uint64_t> callbackRegistrations;
    juce::Array<AudioFileLoadJob*> activeLoadJobs;
    juce::CriticalSection activeJobsLock;

    int sortMode = 0;
    int sortDirection = 0;
    juce::StringArray formatFilter;
    juce::Array<int> sampleRateFilter;
    juce::Array<int> bitDepthFilter;
    int channelCountFilter = 0;
    juce::String searchText;

    std::vector<AudioFileModel::Ptr> visibleFiles;
    std::unordered_map<int, int> visibleToActual;
    std::unordered_map<int, int> actualToVisible;
    mutable juce::CriticalSection stateLock;
    mutable juce::ReadWriteLock filesLock;
    mutable std::unordered_map<std::string, int> pathIndex;
    mutable juce::ReadWriteLock pathIndexLock;
    mutable std::atomic<bool> pathIndexValid { false };
    BatchErrorCollector loadErrors;
    juce::WeakReference<AudioFileCollectionModel>::Master masterReference;

    JUCE_DECLARE_NON_COPYABLE (AudioFileCollectionModel)
};

namespace RAIIGuards
{
/** Holds a batch of adds or removals together: no per-file refresh or report
    while open; one refresh and one report when it closes, or, when loads are
    still in flight then, when the last of them has been handled. */
class BatchOperationScope
{
public:
    explicit BatchOperationScope (AudioFileCollectionModel* model);
    ~BatchOperationScope();

    void endEarly();

    std::function<void()> onBatchComplete;

private:
    AudioFileCollectionModel* model = nullptr;
    bool ended = false;

    JUCE_DECLARE_NON_COPYABLE (BatchOperationScope)
};
} // namespace RAIIGuards
