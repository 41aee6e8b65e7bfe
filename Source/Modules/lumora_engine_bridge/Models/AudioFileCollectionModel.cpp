/*
 * Keeps an ordered list of audio files along with the selection, the filtered visible list and an
 * index from path to position. Removing, moving and clearing entries end in
 * refreshCollectionState, which rebuilds the path index, reapplies the filters and reports to
 * listeners. filesLock covers the list and selection, stateLock the visible list and the batch and
 * notification flags, pathIndexLock the index. pathIndexLock nests inside filesLock and
 * trackersLock inside stateLock; stateLock must not be requested while filesLock is held. During a
 * batch, refreshes are deferred until BatchOperationScope has ended and its loads are done.
 */
#include "lumora_engine_bridge/Models/AudioFileCollectionModel.h"

#include "lumora_core/utils/LumoraLogging.h"
#include "lumora_core/utils/MessageLoopGate.h"
#include "lumora_core/utils/MessageThreadInvoker.h"

#include <algorithm>

namespace
{
constexpr const char* logCategory = "AudioFileCollectionModel";
constexpr const char* traceSwitch = "LUMORA_AUDIO_PROCESSING_TRACE";

/** Set while selectFile runs on this thread: a listener that selects again from
    inside the notifications is ignored. */
thread_local bool isSelectingFile = false;

// Asks without creating a manager, since getInstance() would make one as a side effect. A false
// result makes reportChange call listeners directly instead of posting to a message loop.
bool hasMessageManager()
{
    return juce::MessageManager::getInstanceWithoutCreating() != nullptr;
}
} // namespace

AudioFileCollectionModel::AudioFileCollectionModel (lumora::engine::Engine& e, lumora::ISettingsStore* store,
                                                    BatchErrorCollector::AlertSink loadErrorAlertSink)
    : settingsStore (store),
      engine (e),
      dispatchQuiesceState (std::make_shared<lumora::threading::WeakRefDispatchHelper::QuiesceState>()),
      loadErrors (std::move (loadErrorAlertSink))
{
}

//==============================================================================
void AudioFileCollectionModel::refreshCollectionState (RefreshScope scope, MutationHint)
{
    // Decided under the locks but acted on after they are released, so the batch completion does
    // not run with stateLock or trackersLock held.
    bool finishStaleBatch = false;

    {
        const juce::ScopedLock sl (stateLock);

        if (batchOperationActive || asyncBatchActive)
        {
            // Remembers that a refresh was asked for while the list was frozen, because the early
            // return below skips the filters and the report.
            pendingNotification = true;

            // A batch whose last load ended in the reduced completion would
            // otherwise keep the list frozen for good: finish it here.
            if (asyncBatchActive && ! batchOperationActive
                && (lumora::threading::WeakRefDispatchHelper::isCurrentThreadAsyncDispatchTarget() || ! hasMessageManager()))
            {
                const juce::ScopedLock tl (trackersLock);
                // With no tracker left there is no load to wait for, so this call may end the
                // batch itself. If one remains, the refresh stays deferred.
                finishStaleBatch = loadTrackers.isEmpty();
            }

            if (! finishStaleBatch)
                return;
        }
        else if (shuttingDown.load())
        {
            return;
        }
    }

    if (finishStaleBatch)
    {
        checkAndFireAsyncBatchCompletion();
        return;
    }

    // Callers that shift positions must pass Full: the index stores positions, so after a removal
    // or a move the old numbers would point at other entries.
    if (scope == RefreshScope::Full)
        rebuildPathIndexCache();

    applyFilters();
    reportChange();
}

void AudioFileCollectionModel::safelySendChangeMessage()
{
    reportChange();
}

// Passes a change on to listeners, or holds it back. Suspended notifications leave
// pendingNotification set, while disabled ones are dropped without a trace. The flags are read
// under stateLock, but delivery happens after it is released, so a listener called directly can
// query the model without running inside that lock.
void AudioFileCollectionModel::reportChange()
{
    bool enabled = false;

    {
        const juce::ScopedLock sl (stateLock);

        if (shuttingDown.load())
            return;

        if (notificationsSuspended)
        {
            pendingNotification = true;
            return;
        }

        enabled = notificationsEnabled;
    }

    if (! enabled)
        return;

    // With a message manager, several reports made before the message is delivered collapse into
    // one handleAsyncUpdate call. Without one, listeners run synchronously on the calling thread.
    if (hasMessageManager())
        triggerAsyncUpdate();
    else if (! shuttingDown.load())
        changeCallbacks.call();
}

void AudioFileCollectionModel::handleAsyncUpdate()
{
    {
        const juce::ScopedLock sl (stateLock);

        // Checked again because shutdown, a disable or a new batch may have come between the
        // posting of the update and its delivery.
        if (shuttingDown.load() || ! notificationsEnabled || notificationsSuspended)
            return;
    }

    if (! shuttingDown.load())
        changeCallbacks.call();
}

std::uint64_t AudioFileCollectionModel::addChangeCallback (std::function<void()> callback)
{
    const auto id = changeCallbacks.add (std::move (callback));

    // An id of 0 means nothing was registered, so it is returned to the caller but not recorded.
    if (id != 0)
    {
        const juce::ScopedLock sl (stateLock);
        callbackRegistrations.add (id);
    }

    return id;
}

//==============================================================================
int AudioFileCollectionModel::getActualIndexForVisibleIndex (int visibleIndex) const
{
    if (visibleIndex < 0)
        return -1;

    // A counted reference keeps the entry alive between the two locks, even if another thread
    // removes it from the list meanwhile.
    AudioFileModel::Ptr model;

    {
        const juce::ScopedLock sl (stateLock);

        if (const auto it = visibleToActual.find (visibleIndex); it != visibleToActual.end())
            return it->second;

        if (visibleIndex < (int) visibleFiles.size())
            model = visibleFiles[(size_t) visibleIndex];
    }

    const juce::ScopedReadLock rl (filesLock);

    // Matches by object identity, so the answer holds even when entries have moved since the
    // visible list was built.
    if (model != nullptr)
        if (const int i = files.indexOf (model.get()); i >= 0)
            return i;

    return visibleIndex < files.size() ? visibleIndex : -1;
}

// The reverse translation, with the same order of fallbacks. The locks are taken one after the
// other, stateLock, filesLock, stateLock again, rather than nested, because holding filesLock
// while waiting for stateLock would invert the order used when filters are applied.
int AudioFileCollectionModel::getVisibleIndexForActualIndex (int actualIndex) const
{
    if (actualIndex < 0)
        return -1;

    int visibleCount = 0;

    {
        const juce::ScopedLock sl (stateLock);

        if (const auto it = actualToVisible.find (actualIndex); it != actualToVisible.end())
            return it->second;

        visibleCount = (int) visibleFiles.size();
    }

    AudioFileModel::Ptr model;
    int fileCount = 0;

    {
        const juce::ScopedReadLock rl (filesLock);
        fileCount = files.size();

        if (actualIndex < fileCount)
            model = files[actualIndex];
    }

    if (model != nullptr)
    {
        const juce::ScopedLock sl (stateLock);
        const auto it = std::find (visibleFiles.begin(), visibleFiles.end(), model);

        if (it != visibleFiles.end())
            return (int) std::distance (visibleFiles.begin(), it);
    }

    // Falls back to the number unchanged if it fits either list. With 3 files, no map entry and an
    // empty visible list, actual index 2 gives 2 and actual index 5 gives -1.
    return (actualIndex < fileCount || actualIndex < visibleCount) ? actualIndex : -1;
}

//==============================================================================
void AudioFileCollectionModel::selectFile (int actualIndex, bool notify)
{
    // Counts calls, not changes: it rises even when the call is ignored as re-entrant or turns out
    // to change nothing.
    selectionGeneration.fetch_add (1);

    if (isSelectingFile)
        return;

    if (actualIndex < 0)
    {
        {
            const juce::ScopedWriteLock wl (filesLock);
            isSelectingFile = true;
            primarySelectedIndex = -1;
            selectedActualIndices.clear();
            selectedFile = nullptr;
            isSelectingFile = false;
        }

        // Reported after the write lock is released: the report takes stateLock,
        // under which applyFilters reads the list.
        if (notify)
            reportChange();

        return;
    }

    // Reads the selection fields, so it must be called with filesLock held. An index that is
    // primary within a larger selection does not count: with {1, 2} selected and 2 primary,
    // selecting 2 still reduces the list to {2}.
    const auto isSoleSelection = [this, actualIndex]
    {
        return primarySelectedIndex == actualIndex && selectedActualIndices == std::vector<int> { actualIndex };
    };

    {
        // A cheap first test under the read lock, so that selecting the current file again does
        // not block other readers.
        const juce::ScopedReadLock rl (filesLock);

        if (actualIndex >= files.size() || isSoleSelection())
            return;
    }

    isSelectingFile = true;

    {
        const juce::ScopedWriteLock wl (filesLock);

        // Repeated under the write lock because the list or selection may have changed after the
        // read lock was released.
        if (actualIndex >= files.size() || isSoleSelection())
        {
            isSelectingFile = false;
            return;
        }

        primarySelectedIndex = actualIndex;
        selectedActualIndices = { actualIndex };
        auto* entry = files.getObjectPointerUnchecked (actualIndex);

        if (entry == nullptr)
        {
            selectedFile = nullptr;
            isSelectingFile = false;
            return;
        }

        if (selectedFile.get() != entry)
            selectedFile = entry;
    }

    if (notify)
    {
        bool inBatch = false;
        std::function<void (AudioFileModel::Ptr)> callback;

        {
            const juce::ScopedLock sl (stateLock);
            inBatch = batchOperationActive;
            // Copied under stateLock and called later without it, so setFileSelectedCallback can
            // replace the original at the same time.
            callback = onFileSelected;
        }

        // Inside a BatchOperationScope the selection still changes, but neither the change report
        // nor the file callback goes out. The later phase, where asyncBatchActive alone is set,
        // does not suppress them.
        if (! inBatch)
        {
            reportChange();

            // Read again rather than taken from the entry above, so the callback receives the
            // selection as it stands now, and is skipped if the selection was cleared in between.
            const auto selected = getSelectedFile();

            if (callback != nullptr && selected != nullptr)
                callback (selected);
        }
    }

    // Cleared after the notifications, not before them; clearing it earlier would let a listener
    // called from here start a nested selection.
    isSelectingFile = false;
}

void AudioFileCollectionModel::selectFileWithIntent (int actualIndex, SelectionIntent intent, bool notify)
{
    // While files are still loading, selections made by the program are ignored so that they
    // cannot displace what the user picked. User actions go through.
    if (intent != SelectionIntent::UserAction && isAsyncBatchActive())
        return;

    selectFile (actualIndex, notify);
}

// The caller must hold filesLock for writing. Out-of-range and duplicate indices are dropped and
// the remaining order is kept. A primary missing from the result is replaced by the last index
// kept: with 5 files, {3, 9, 3, 1} and primary 4 become {3, 1} with primary 1. An empty result
// sets the primary to -1 and the selected file to null.
void AudioFileCollectionModel::replaceSelectedActualIndicesLocked (const std::vector<int>& indices, int primaryIndex)
{
    std::vector<int> list;

    for (const int i : indices)
        if (i >= 0 && i < files.size() && std::find (list.begin(), list.end(), i) == list.end())
            list.push_back (i);

    int primary = primaryIndex;

    if (list.empty())
        primary = -1;
    else if (std::find (list.begin(), list.end(), primary) == list.end())
        primary = list.back();

    selectedActualIndices = std::move (list);
    primarySelectedIndex = primary;
    selectedFile = (primary >= 0 && primary < files.size()) ? files.getUnchecked (primary) : nullptr;
}

// Returns whether the stored selection differs afterwards, comparing the cleaned list rather than
// the input. It sends no notification itself, so a caller that wants listeners told must use the
// return value. The order of indices counts as a difference.
bool AudioFileCollectionModel::setSelectedActualIndices (const std::vector<int>& indices, int primaryIndex, SelectionIntent)
{
    bool changed = false;

    {
        const juce::ScopedWriteLock wl (filesLock);
        const auto oldPrimary = primarySelectedIndex;
        const auto oldList = selectedActualIndices;
        replaceSelectedActualIndicesLocked (indices, primaryIndex);
        changed = oldPrimary != primarySelectedIndex || oldList != selectedActualIndices;
    }

    if (changed)
        selectionGeneration.fetch_add (1);

    return changed;
}

// Call with filesLock held for writing, after the entry has left the list and primarySelectedIndex
// has been adjusted, since both are used here. Selected indices above the gap drop by one: with
// {1, 3, 5} selected among 6 files, removing 3 leaves {1, 4}.
void AudioFileCollectionModel::adjustSelectedActualIndicesAfterRemovalLocked (int removedIndex)
{
    std::vector<int> list;

    for (const int i : selectedActualIndices)
    {
        if (i == removedIndex)
            continue;

        const int adjusted = i > removedIndex ? i - 1 : i;

        if (adjusted >= 0 && adjusted < files.size())
            list.push_back (adjusted);
    }

    selectedActualIndices = std::move (list);
    // Derived again from the primary index so that the file and the number agree. A primary of -1,
    // or one now past the end, gives null.
    selectedFile = (primarySelectedIndex >= 0 && primarySelectedIndex < files.size())
                       ? files.getUnchecked (primarySelectedIndex)
                       : nullptr;
}

std::vector<int> AudioFileCollectionModel::getSelectedActualIndices() const
{
    const juce::ScopedReadLock rl (filesLock);
    return selectedActualIndices;
}

juce::ReferenceCountedArray<AudioFileModel> AudioFileCollectionModel::getSelectedFiles() const
{
    juce::ReferenceCountedArray<AudioFileModel> result;
    const juce::ScopedReadLock rl (filesLock);

    // Results follow the selection order, not the list order. The range test skips an index that
    // no longer fits the list.
    for (const int i : selectedActualIndices)
        if (i >= 0 && i < files.size())
            if (auto* m = files.getObjectPointerUnchecked (i))
                result.add (m);

    return result;
}

AudioFileModel::Ptr AudioFileCollectionModel::getSelectedFile() const
{
    const juce::ScopedReadLock rl (filesLock);
    return selectedFile;
}

int AudioFileCollectionModel::getPrimarySelectedIndex() const
{
    const juce::ScopedReadLock rl (filesLock);
    return primarySelectedIndex;
}

int AudioFileCollectionModel::getIndexOfFile (const AudioFileModel* model) const
{
    if (model == nullptr)
        return -1;

    const juce::ScopedReadLock rl (filesLock);
    return files.indexOf (model);
}

void AudioFileCollectionModel::setFileSelectedCallback (std::function<void (AudioFileModel::Ptr)> callback)
{
    const juce::ScopedLock sl (stateLock);
    onFileSelected = std::move (callback);
}

//==============================================================================
void AudioFileCollectionModel::removeFile (const AudioFileModel* model)
{
    const int index = getIndexOfFile (model);

    if (index >= 0)
        removeFileByActualIndex (index);
}

// Removes one entry and repairs the selection around it. The lock covers the list, the path keys
// and the index shifts as one step, so readers under filesLock do not see a shortened list with
// old selection numbers. Selecting a neighbour and refreshing come after it is released, as both
// may take stateLock.
void AudioFileCollectionModel::removeFileByActualIndex (int actualIndex)
{
    int neighbour = -1;
    // Asked before filesLock is taken, because the query needs stateLock.
    const bool inAsyncBatch = isAsyncBatchActive();
    AudioFileModel::Ptr removed;

    {
        const juce::ScopedWriteLock wl (filesLock);

        if (actualIndex < 0 || actualIndex >= files.size())
            return;

        // Declared outside the locked block, so this reference keeps the entry alive past the
        // removal and is let go after the write lock has been released.
        removed = files.getUnchecked (actualIndex);
        removeFromPathCache (removed.get());
        files.remove (actualIndex);

        if (actualIndex == primarySelectedIndex)
        {
            if (files.isEmpty())
            {
                primarySelectedIndex = -1;
                selectedFile = nullptr;
            }
            else if (inAsyncBatch)
            {
                // No neighbour is chosen while a batch still loads, and the old
                // number would now name a file the user did not select.
                primarySelectedIndex = -1;
                selectedFile = nullptr;
            }
            else
            {
                // Prefers the entry before the removed one: removing 4 selects 3. Removing 0
                // selects 0 again, which is now the entry that used to be at 1.
                neighbour = actualIndex > 0 ? actualIndex - 1 : 0;
            }
        }
        else if (actualIndex < primarySelectedIndex)
        {
            // The primary file itself stays selected; its position moved down by one. With primary
            // 5, removing 2 makes it 4.
            --primarySelectedIndex;
        }

        adjustSelectedActualIndicesAfterRemovalLocked (actualIndex);
    }

    // Tested again because a batch may have begun since the first query. Notification is off here,
    // as the refresh below reports the removal and the new selection together.
    if (neighbour >= 0 && ! isAsyncBatchActive())
        selectFileWithIntent (neighbour, SelectionIntent::AfterRemoval, false);

    refreshCollectionState (RefreshScope::Full, MutationHint::Removal);
}

// Takes positions in the visible list and moves the entry within the full list. A destination
// equal to the visible count means the end of the full list: with 4 unfiltered files, moving 1 to
// 4 puts the entry at 3. Positions that cannot be translated, or that would leave the entry in
// place, are ignored without a refresh.
void AudioFileCollectionModel::moveFile (int sourceVisibleIndex, int destinationVisibleIndex)
{
    int visibleCount = 0;

    {
        const juce::ScopedLock sl (stateLock);
        visibleCount = (int) visibleFiles.size();
    }

    const int from = getActualIndexForVisibleIndex (sourceVisibleIndex);
    const bool toEnd = destinationVisibleIndex == visibleCount;
    const int to = toEnd ? -1 : getActualIndexForVisibleIndex (destinationVisibleIndex);
    const int count = getTotalFileCount();
    const int target = toEnd ? count : to;

    if (from < 0 || target < 0 || target > count || from >= count || from == target)
        return;

    {
        const juce::ScopedWriteLock wl (filesLock);
        // The size is read again under the write lock, since the earlier count may be out of date.
        // This check also catches an entry that is already last and is sent to the end: from and
        // destination are then equal.
        const int n = files.size();
        const int destination = toEnd ? n - 1 : to;

        if (from >= n || destination < 0 || destination >= n || from == destination)
            return;

        files.move (from, destination);
    }

    refreshCollectionState (RefreshScope::Full, MutationHint::Removal);
}

void AudioFileCollectionModel::clear()
{
    juce::ReferenceCountedArray<AudioFileModel> taken;

    {
        const juce::ScopedWriteLock wl (filesLock);
        // Swapping empties the list in one short step under the lock, leaving the entries to be
        // released later.
        taken.swapWith (files);
    }

    {
        const juce::ScopedWriteLock pl (pathIndexLock);
        pathIndex.clear();
        // Makes a miss in findFileIndex trigger a rebuild instead of counting as final. This
        // matters during a batch, when the refresh below returns before it rebuilds the index.
        pathIndexValid.store (false, std::memory_order_release);
    }

    {
        const juce::ScopedWriteLock wl (filesLock);
        primarySelectedIndex = -1;
        selectedActualIndices.clear();
        selectedFile = nullptr;
    }

    refreshCollectionState (RefreshScope::Full, MutationHint::Removal);

    // Releases the entries one by one from the back, with no lock of this function held, after
    // listeners have been notified or their update posted.
    while (! taken.isEmpty())
        taken.removeLast();
}

//==============================================================================
std::string AudioFileCollectionModel::normalizePath (const juce::File& file)
{
    const auto path = file.getFullPathName();

    if (path.isEmpty())
        return {};

    return path.replaceCharacter ('\\', '/').toStdString();
}

namespace
{
std::string entryKey (const AudioFileModel& model)
{
    // Keyed on the file itself rather than the model's lower-cased
    // normalizedPath, which would merge names that differ only in case.
    return AudioFileCollectionModel::normalizePath (model.file);
}

// Empty when the entry has no processed file, so callers can skip the second key.
std::string processedKey (const AudioFileModel& model)
{
    return model.hasProcessedFile ? AudioFileCollectionModel::normalizePath (model.processedFile) : std::string();
}
} // namespace

// Files an entry under its own path and, if present, its processed file's path, both leading to
// the same position. A key that already exists is overwritten, so the latest addition wins. Other
// positions are not shifted.
void AudioFileCollectionModel::addToPathCache (AudioFileModel* model, int actualIndex)
{
    if (model == nullptr || actualIndex < 0)
        return;

    const auto key = entryKey (*model);
    const auto processed = processedKey (*model);
    const juce::ScopedWriteLock pl (pathIndexLock);

    if (! key.empty())
        pathIndex[key] = actualIndex;

    if (! processed.empty())
        pathIndex[processed] = actualIndex;
}

// Erases both keys of the entry but leaves the positions of later entries as they were, so a
// removal also needs the full rebuild that follows it.
void AudioFileCollectionModel::removeFromPathCache (AudioFileModel* model)
{
    if (model == nullptr)
        return;

    const auto key = entryKey (*model);
    const auto processed = processedKey (*model);
    const juce::ScopedWriteLock pl (pathIndexLock);

    if (! key.empty())
        pathIndex.erase (key);

    if (! processed.empty())
        pathIndex.erase (processed);
}

void AudioFileCollectionModel::rebuildPathIndexCache() const
{
    // Held for the whole loop so that the stored positions belong to one state of the list. Taking
    // the locks in the opposite order could deadlock with a removal, which takes pathIndexLock
    // inside filesLock.
    const juce::ScopedReadLock rl (filesLock);
    const juce::ScopedWriteLock pl (pathIndexLock);
    pathIndex.clear();

    for (int i = 0; i < files.size(); ++i)
    {
        auto* m = files.getObjectPointerUnchecked (i);

        // An empty slot gets no key, but it still uses up its number, so later positions remain
        // correct.
        if (m == nullptr)
            continue;

        if (const auto key = entryKey (*m); ! key.empty())
            pathIndex[key] = i;

        if (const auto processed = processedKey (*m); ! processed.empty())
            pathIndex[processed] = i;
    }

    // From here on a miss is trusted as an answer until clear() resets the flag.
    pathIndexValid.store (true, std::memory_order_release);
}

// Rebuilds the index and then looks the key up under both read locks, so the position is checked
// against the current size. The list can change between the two steps; sizeBefore serves to
// recognise that case for the trace message, and the result is then simply -1.
int AudioFileCollectionModel::rebuildAndLookUp (const std::string& key, int sizeBefore, const char* label) const
{
    rebuildPathIndexCache();

    int m = 0;
    int index = -1;

    {
        const juce::ScopedReadLock rl (filesLock);
        m = files.size();
        const juce::ScopedReadLock pl (pathIndexLock);

        if (const auto it = pathIndex.find (key); it != pathIndex.end())
            index = it->second;
    }

    if (index >= 0 && index < m)
        return index;

    if (m != sizeBefore && lumora::logging::isTraceEnabled (traceSwitch))
        lumora::logging::trace (traceSwitch, logCategory,
                                juce::String (label) + " - collection size changed during cache rebuild; will retry on next lookup");

    return -1;
}

// Finds a file by its own path or its processed file's path, trying cheap steps first: the index,
// a scan of processed files, then a rebuild on the message thread, and last a rebuild on this
// thread. Returns -1 for an empty path or when no step finds it. The caller must not hold
// stateLock, because the wait for the message thread could then block on that same lock.
int AudioFileCollectionModel::findFileIndex (const juce::File& file) const
{
    const auto key = normalizePath (file);

    if (key.empty())
        return -1;

    int n = 0;

    {
        const juce::ScopedReadLock rl (filesLock);
        n = files.size();
    }

    {
        const juce::ScopedReadLock pl (pathIndexLock);

        // The range test discards a position left over from a longer list and lets the slower
        // steps decide.
        if (const auto it = pathIndex.find (key); it != pathIndex.end() && it->second >= 0 && it->second < n)
            return it->second;
    }

    {
        // Covers entries whose processed file was set after the index was built and so has no key
        // yet. A match is stored, which spares the next lookup this scan.
        const juce::ScopedReadLock rl (filesLock);

        for (int i = 0; i < files.size(); ++i)
        {
            auto* m = files.getObjectPointerUnchecked (i);

            if (m != nullptr && m->hasProcessedFile && processedKey (*m) == key)
            {
                const juce::ScopedWriteLock pl (pathIndexLock);
                pathIndex[key] = i;
                return i;
            }
        }
    }

    // A complete index makes the miss final, so repeated lookups of unknown files do not cause a
    // rebuild each time.
    if (pathIndexValid.load (std::memory_order_acquire))
        return -1;

    lumora::logging::trace (traceSwitch, logCategory, "Path index cache miss; rebuilding");

    int result = -1;
    const bool invoked = MessageThreadInvoker::invokeBlocking ([this, &result, &key, n]
                                                               {
                                                                   result = rebuildAndLookUp (key, n, "AudioFileCollectionModel::findFileIndex - Message thread rebuild");
                                                                   return true;
                                                               },
                                                               2000, "AudioFileCollectionModel::findFileIndex::rebuildCache");

    if (! invoked)
        lumora::logging::warningRateLimited (logCategory, "find-file-index-cache-rebuild-invoke-failed",
                                             "Path index cache rebuild invocation failed; attempting inline rebuild", 60000);

    // A result of -1 falls through to the inline rebuild, whether the call could not be made or
    // the key was not found there.
    if (result >= 0)
        return result;

    return rebuildAndLookUp (key, n, "AudioFileCollectionModel::findFileIndex - Inline rebuild");
}

//==============================================================================
AudioFileModel::Ptr AudioFileCollectionModel::getVisibleFile (int visibleIndex) const
{
    const juce::ScopedLock sl (stateLock);

    if (visibleIndex < 0 || visibleIndex >= (int) visibleFiles.size())
        return nullptr;

    return visibleFiles[(size_t) visibleIndex];
}

int AudioFileCollectionModel::getVisibleFileCount() const
{
    const juce::ScopedLock sl (stateLock);
    return (int) visibleFiles.size();
}

AudioFileModel::Ptr AudioFileCollectionModel::getUnfilteredFile (int actualIndex) const
{
    const juce::ScopedReadLock rl (filesLock);
    return (actualIndex >= 0 && actualIndex < files.size()) ? files.getUnchecked (actualIndex) : nullptr;
}

int AudioFileCollectionModel::getTotalFileCount() const
{
    const juce::ScopedReadLock rl (filesLock);
    return files.size();
}

// True in both phases of a batch: while the scope is open and while its loads are still running.
bool AudioFileCollectionModel::shouldSkipFiltersForBatchMode() const
{
    const juce::ScopedLock sl (stateLock);
    return batchOperationActive || asyncBatchActive;
}

bool AudioFileCollectionModel::isAsyncBatchActive() const
{
    const juce::ScopedLock sl (stateLock);
    return asyncBatchActive;
}

bool AudioFileCollectionModel::isBatchOperationActive() const
{
    const juce::ScopedLock sl (stateLock);
    return batchOperationActive;
}

//==============================================================================
namespace RAIIGuards
{
// Opens the first phase of a batch: refreshes are deferred and reports are held back until
// endEarly. A null model gives a scope that does nothing. Clearing asyncBatchActive makes this
// batch take over from an earlier one still loading.
BatchOperationScope::BatchOperationScope (AudioFileCollectionModel* m)
    : model (m)
{
    if (model == nullptr)
        return;

    const juce::ScopedLock sl (model->stateLock);
    model->batchOperationActive = true;
    model->notificationsSuspended = true;
    model->asyncBatchActive = false;
}

BatchOperationScope::~BatchOperationScope()
{
    // Destructors are noexcept by default, so an exception escaping from a callback here would
    // terminate the program.
    try
    {
        endEarly();
    }
    catch (...)
    {
        jassertfalse;
    }

    onBatchComplete = nullptr;
}

// Closes the scope, either directly or from the destructor; a second call does nothing. If loads
// are still running, the batch passes into its asynchronous phase and the list stays frozen.
// Otherwise the refresh below goes through at once.
void BatchOperationScope::endEarly()
{
    if (model == nullptr || ended)
        return;

    auto* m = model;
    // The stored completion can outlive the model, so it holds a weak reference. If the model is
    // gone, the error summary is skipped but the caller's own callback still runs.
    juce::WeakReference<AudioFileCollectionModel> weak (m);
    auto completion = [weak, done = std::move (onBatchComplete)]
    {
        if (auto* alive = weak.get())
        {
            alive->loadErrors.showSummaryDialog();
            alive->loadErrors.clear();
        }

        if (done != nullptr)
            done();
    };
    onBatchComplete = nullptr;

    {
        const juce::ScopedLock sl (m->stateLock);
        m->asyncBatchCompletionCallback = std::move (completion);

        bool loadsInFlight = false;

        {
            const juce::ScopedLock tl (m->trackersLock);
            loadsInFlight = ! m->loadTrackers.isEmpty();
        }

        // Set under the same stateLock hold that clears batchOperationActive, so no other thread
        // can find both flags false while loads are running and refresh too soon.
        if (loadsInFlight)
            m->asyncBatchActive = true;

        m->batchOperationActive = false;
        m->notificationsSuspended = false;
        // Deferred requests are covered by the refresh below, which sets the flag again if running
        // loads make it wait.
        m->pendingNotification = false;
    }

    // Called after stateLock is released, because without a message manager it runs the listeners
    // directly.
    m->refreshCollectionState (AudioFileCollectionModel::RefreshScope::Full, AudioFileCollectionModel::MutationHint::Enqueue);

    m->loadErrors.showSummaryDialog();
    m->loadErrors.clear();

    ended = true;
    model = nullptr;
}
} // namespace RAIIGuards
