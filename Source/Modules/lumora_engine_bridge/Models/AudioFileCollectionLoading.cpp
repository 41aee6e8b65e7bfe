// Background loading of the file list: enqueueing behind placeholders, the load
// job, completion on the message thread, cancellation and the model's teardown.
#include "lumora_engine_bridge/Models/AudioFileCollectionModel.h"

#include "lumora_core/utils/HeadlessMessageThread.h"
#include "lumora_core/utils/ISettingsStore.h"
#include "lumora_core/utils/MessageLoopGate.h"
#include "lumora_core/utils/MessageThreadInvoker.h"
#include "lumora_engine/engine/Engine.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <chrono>
#include <thread>

using Helper = lumora::threading::WeakRefDispatchHelper;

namespace
{
// Asks without creating a MessageManager, so that the check itself doesn't change which route a
// completion takes.
bool hasMessageManager()
{
    return juce::MessageManager::getInstanceWithoutCreating() != nullptr;
}

bool isUsableFile (const juce::File& f)
{
    return f.getFullPathName().isNotEmpty() && f.existsAsFile();
}
} // namespace

//==============================================================================
void AudioFileCollectionModel::AudioFileLoadTracker::markCompleted (bool succeeded, AudioFileModel::Ptr model)
{
    // The outcome is written before completed is set, so a handler that sees the flag and then
    // takes this lock finds the outcome in place.
    const juce::ScopedLock sl (lock);
    success = succeeded;
    loadedModel = std::move (model);
    completed.store (true);
}

void AudioFileCollectionModel::AudioFileLoadTracker::markCancelled()
{
    const juce::ScopedLock sl (lock);
    success = false;
    // Tells a cancelled load from a failed one: both remove the placeholder, but
    // handleTrackerCompletion records no load error for a cancelled one.
    cancelled = true;
    completed.store (true);
}

//==============================================================================
AudioFileCollectionModel::AudioFileLoadJob::AudioFileLoadJob (AudioFileCollectionModel* o, lumora::engine::Engine& e,
                                                              const juce::File& f, AudioFileLoadTracker::Ptr t)
    : ThreadPoolJobWithProgress ("Loading audio file"), owner (o), engine (e), file (f), tracker (std::move (t))
{
}

AudioFileCollectionModel::AudioFileLoadJob::~AudioFileLoadJob()
{
    // The job's own reference to the model goes before the tracker's job pointer is emptied, so
    // whoever sees that pointer become null knows that this reference is gone too.
    loadedModel = nullptr;

    if (tracker != nullptr)
    {
        const juce::ScopedLock sl (tracker->lock);

        // cancelAllBackgroundJobs polls this pointer to learn that the job has ended, so it has to
        // be cleared under the tracker's lock.
        if (tracker->job == this)
            tracker->job = nullptr;
    }

    tracker = nullptr;
    owner.store (nullptr, std::memory_order_release);
}

void AudioFileCollectionModel::AudioFileLoadJob::setProgress (float p)
{
    progress.store (p);

    if (onProgress != nullptr)
        onProgress (p);
}

void AudioFileCollectionModel::AudioFileLoadJob::cancelTracker()
{
    if (tracker != nullptr)
        tracker->markCancelled();

    dispatchTrackerCompletion();
}

// Loads the file into a model of its own and passes it on through the tracker. Stop requests are
// looked at between the steps, so one that arrives during loadFile takes effect here after that
// call returns. Each way out records an outcome in the tracker first and dispatches it afterwards.
juce::ThreadPoolJob::JobStatus AudioFileCollectionModel::AudioFileLoadJob::runJob()
{
    if (shouldExit())
    {
        cancelTracker();
        return jobHasFinished;
    }

    setProgress (0.1f);

    if (! isUsableFile (file))
    {
        loadSucceeded = false;

        if (tracker != nullptr)
            tracker->markCompleted (false, nullptr);

        dispatchTrackerCompletion();
        return jobHasFinished;
    }

    setProgress (0.3f);

    if (shouldExit())
    {
        cancelTracker();
        return jobHasFinished;
    }

    AudioFileModel::Ptr model (new AudioFileModel (engine));
    setProgress (0.5f);

    if (shouldExit())
    {
        // The half-built model is released before the dispatch, because the collection may be gone
        // once that call has been made.
        model = nullptr;
        cancelTracker();
        return jobHasFinished;
    }

    loadSucceeded = model->loadFile (file);
    setProgress (0.8f);

    if (shouldExit())
    {
        model = nullptr;
        cancelTracker();
        return jobHasFinished;
    }

    // After a failed load loadedModel stays null, so the tracker receives no model along with the
    // false result.
    if (loadSucceeded)
        loadedModel = model;

    model = nullptr;
    setProgress (1.0f);

    if (tracker != nullptr)
        tracker->markCompleted (loadSucceeded, loadedModel);

    dispatchTrackerCompletion();
    // The tracker has its own reference by now, so the job doesn't keep the model alive until the
    // pool deletes it.
    loadedModel = nullptr;
    return jobHasFinished;
}

// Takes the job off the active list and hands its tracker to the collection. A null owner means
// cancelAllBackgroundJobs has cut the job loose; the outcome then stays in the tracker and that
// method finishes it.
void AudioFileCollectionModel::AudioFileLoadJob::dispatchTrackerCompletion()
{
    auto* o = owner.load (std::memory_order_acquire);

    if (tracker == nullptr || o == nullptr)
        return;

    {
        const juce::ScopedLock sl (o->activeJobsLock);
        o->activeLoadJobs.removeAllInstancesOf (this);
    }

    // Last: once the completion is posted the model may be destroyed at any
    // moment, so nothing may touch it after this call.
    if (! o->shuttingDown.load())
        o->scheduleTrackerCompletion (tracker);
}

//==============================================================================
void AudioFileCollectionModel::addFileAsync (const juce::File& file)
{
    if (shuttingDown.load())
        return;

    if (! isUsableFile (file))
        return;

    // The question about large files needs the message thread, so calls from other threads enqueue
    // the file without asking.
    if (! juce::MessageManager::existsAndIsCurrentThread())
    {
        performAsyncEnqueue (file, AsyncEnqueuePreflight::Required);
        return;
    }

    const auto size = file.getSize();
    const bool suppressed = settingsStore != nullptr && settingsStore->getSuppressLargeFileWarnings();

    if (size <= largeFileThresholdBytes || suppressed)
    {
        performAsyncEnqueue (file, AsyncEnqueuePreflight::Required);
        return;
    }

    // Nothing has been added to the list at this point; the file is enqueued from the window's
    // callback if the user continues.
    showLargeFileWarning (file, size);
}

juce::String AudioFileCollectionModel::makeLargeFileWarningMessage (const juce::File& file, juce::int64 size)
{
    // The divisor is 1024 cubed, so 1610612736 bytes are shown as 1.50 GB.
    return juce::String ("Warning: \"") + file.getFileName() + "\" ("
           + juce::String ((double) size / 1073741824.0, 2)
           + " GB) is a very large file and may degrade performance.\n\nContinue loading?";
}

void AudioFileCollectionModel::showLargeFileWarning (const juce::File& file, juce::int64 size)
{
    const auto message = makeLargeFileWarningMessage (file, size);

    // Window and toggle are shared pointers because this function returns while the window is
    // still open; the modal callback's captures keep them alive.
    auto window = std::make_shared<juce::AlertWindow> ("Large File Warning", message,
                                                       juce::MessageBoxIconType::WarningIcon, nullptr);
    window->addButton ("Continue", 1, juce::KeyPress (juce::KeyPress::returnKey));
    window->addButton ("Cancel", 0, juce::KeyPress (juce::KeyPress::escapeKey));

    auto toggle = std::make_shared<juce::ToggleButton> ("Don't show this warning again");
    toggle->setSize (320, 24);
    // The window doesn't take ownership of a custom component, so toggle has to live as long as
    // the window does.
    window->addCustomComponent (toggle.get());

    // The model may be destroyed while the window is open; the callback then gets null from weak
    // and loads nothing.
    juce::WeakReference<AudioFileCollectionModel> weak (this);

    auto answer = [window, toggle, weak, file] (int result)
    {
        if (result == 1)
        {
            if (auto* model = weak.get())
            {
                // The choice is stored on Continue alone; ticking the box and then cancelling
                // leaves the setting as it was.
                if (toggle->getToggleState() && model->settingsStore != nullptr)
                    model->settingsStore->setSuppressLargeFileWarnings (true);

                model->performAsyncEnqueue (file, AsyncEnqueuePreflight::Required);
            }
        }

        // The window is still being taken off the modal stack here; it goes
        // with this later message instead.
        juce::MessageManager::callAsync ([window, toggle] {});
    };

    // The last argument stops JUCE from deleting the window on dismissal, which would clash with
    // the shared pointer that owns it.
    window->enterModalState (true, juce::ModalCallbackFunction::create (std::move (answer)), false);
}

// Puts a placeholder into the list at once, then creates a tracker and a job that will fill it.
// The order matters: the placeholder must be in files and the tracker registered before the job
// can run, since a completion looks for both. If shutdown starts in between, the steps are undone.
void AudioFileCollectionModel::performAsyncEnqueue (const juce::File& file, AsyncEnqueuePreflight preflight)
{
    if (shuttingDown.load())
        return;

    if (preflight == AsyncEnqueuePreflight::Required && ! isUsableFile (file))
        return;

    const auto key = normalizePath (file);

    if (! key.empty())
    {
        int count = 0;

        {
            // The count is read and filesLock released before pathIndexLock is taken, so the two
            // aren't nested here.
            const juce::ScopedReadLock rl (filesLock);
            count = files.size();
        }

        const juce::ScopedReadLock pl (pathIndexLock);

        // An index outside the list is treated as stale and doesn't block the file: with 3 files,
        // a cached index of 3 or more is ignored.
        if (const auto it = pathIndex.find (key); it != pathIndex.end() && it->second >= 0 && it->second < count)
            return;
    }

    // This object remains the list entry after loading too, as handleTrackerCompletion copies the
    // loaded data into it. The zeros and the info text are what the list shows until then.
    AudioFileModel::Ptr placeholder (new AudioFileModel (engine));
    placeholder->file = file;
    placeholder->normalizedPath = AudioFileModel::normalizePath (file);
    placeholder->numChannels = 0;
    placeholder->sampleRate = 0.0;
    placeholder->lengthInSeconds = 0.0;
    placeholder->bitsPerSample = 0;
    placeholder->waveformBuffer.setSize (0, 0);
    placeholder->waveformBufferPrepared = true;
    placeholder->infoString = "Loading...";

    int index = -1;

    {
        const juce::ScopedWriteLock wl (filesLock);
        files.add (placeholder);
        index = files.size() - 1;
    }

    // Done before the load starts, so that adding the same path again meanwhile can be caught by
    // the check above.
    addToPathCache (placeholder.get(), index);

    // During a batch the view isn't rebuilt for each file; for an asynchronous batch,
    // checkAndFireAsyncBatchCompletion rebuilds it once at the end.
    if (! isBatchOperationActive())
        refreshCollectionState (RefreshScope::Full, MutationHint::Enqueue);

    AudioFileLoadTracker::Ptr tracker (new AudioFileLoadTracker (file, index, placeholder));
    auto job = std::make_unique<AudioFileLoadJob> (this, engine, file, tracker);

    {
        const juce::ScopedLock sl (tracker->lock);
        // A raw pointer, valid until the job's destructor empties it, so it may be used only with
        // the tracker's lock held.
        tracker->job = job.get();
    }

    {
        const juce::ScopedLock sl (activeJobsLock);
        activeLoadJobs.addIfNotAlreadyThere (job.get());
    }

    bool registered = false;

    {
        const juce::ScopedLock tl (trackersLock);

        // Checked again under trackersLock. The destructor sets the flag before it takes this lock
        // to copy the trackers, so a tracker is either in that copy or refused here.
        if (! shuttingDown.load())
        {
            loadTrackers.add (tracker);
            registered = true;
        }
    }

    if (registered)
    {
        // The callback gets the job before the pool does, because afterwards it may run and be
        // deleted at any moment.
        if (onLoadJobCreated != nullptr)
            onLoadJobCreated (*job);

        // Ownership leaves the unique_ptr here, so job must not be touched after this call.
        engine.getBackgroundJobManager().addJob (job.release(), true);
        return;
    }

    {
        const juce::ScopedLock sl (activeJobsLock);
        activeLoadJobs.removeAllInstancesOf (job.get());
    }

    // The job has not run, so destroying it empties the tracker's pointer and reports no
    // completion.
    job.reset();

    const juce::ScopedWriteLock wl (filesLock);
    removePlaceholderLocked (placeholder.get());
}

// The caller must hold filesLock for writing. The path entry goes first, since taking the object
// out of files may drop the last reference to it.
void AudioFileCollectionModel::removePlaceholderLocked (AudioFileModel* placeholder)
{
    removeFromPathCache (placeholder);
    files.removeObject (placeholder);
}

//==============================================================================
void AudioFileCollectionModel::scheduleTrackerCompletion (AudioFileLoadTracker::Ptr tracker)
{
    if (tracker == nullptr)
        return;

    // While jobs are being cancelled, the completion is finished before this call returns:
    // directly if this is the message thread or there is none, otherwise by a blocking call to it.
    if (cancellingJobs.load())
    {
        if (! hasMessageManager() || juce::MessageManager::existsAndIsCurrentThread())
        {
            handleTrackerCompletion (tracker);
            return;
        }

        const bool ran = MessageThreadInvoker::invokeBlocking ([this, tracker]
                                                               {
                                                                   handleTrackerCompletion (tracker);
                                                                   return true;
                                                               },
                                                               100, "AudioFileCollectionModel::scheduleTrackerCompletion cancellation");
        // The message thread didn't run it, so the tracker is merely dropped; the file list is
        // left alone on this thread.
        if (! ran)
            handleTrackerCompletionThreadSafe (tracker);

        return;
    }

    if (hasMessageManager() && juce::MessageManager::existsAndIsCurrentThread())
    {
        handleTrackerCompletion (tracker);
        return;
    }

    // Off the message thread during shutdown, just the tracker is cleaned up, without posting
    // anything that could reach a model being destroyed.
    if (shuttingDown.load())
    {
        handleTrackerCompletionThreadSafe (tracker);
        return;
    }

    // The full completion posted without waiting; only when nothing can be
    // posted at all does the reduced one run.
    const auto postFullCompletion = [this, tracker]
    {
        // The posted lambda captures the tracker alone and gets the model as an argument, so it
        // doesn't rely on this still being valid when it runs.
        const bool posted = Helper::postWeakRefAsync (this, dispatchQuiesceState, [tracker] (AudioFileCollectionModel* model)
                                                      {
                                                          const juce::ScopedLock cl (model->completionLock);
                                                          model->handleTrackerCompletion (tracker);
                                                      });
        if (! posted)
            handleTrackerCompletionThreadSafe (tracker);
    };

    const auto headless = lumora::threading::HeadlessMessageThread::getActive();

    if (headless && headless.isWorkerRunning())
    {
        // The worker can't wait for itself: a blocking call from its own thread would hold up the
        // very work it waits for, so the completion runs in place.
        if (headless.isCallerWorker())
        {
            const juce::ScopedLock cl (completionLock);
            handleTrackerCompletion (tracker);
            return;
        }

        const bool ran = headless.invokeBlocking ([this, tracker]
                                                  {
                                                      const juce::ScopedLock cl (completionLock);
                                                      handleTrackerCompletion (tracker);
                                                      return true;
                                                  },
                                                  5000);
        if (ran)
            return;

        // The blocking call didn't run the completion. The tracker must still be finished, or an
        // asynchronous batch would keep waiting for the list of trackers to become empty.
        if (shuttingDown.load())
            handleTrackerCompletionThreadSafe (tracker);
        else
            postFullCompletion();

        return;
    }

    if (! hasMessageManager())
    {
        // With no message thread to put them in order, loads ending on several pool threads take
        // turns through completionLock.
        const juce::ScopedLock cl (completionLock);
        handleTrackerCompletion (tracker);
        return;
    }

    postFullCompletion();
}

// The tracker has to leave the list before the check, because a batch counts as finished when no
// trackers remain.
void AudioFileCollectionModel::dropTracker (const AudioFileLoadTracker::Ptr& tracker)
{
    handleTrackerCompletionThreadSafe (tracker);
    checkAndFireAsyncBatchCompletion();
}

// Finds the tracker's place in the list and either fills the placeholder with the loaded data or
// removes it. Once the tracker has an outcome, each path ends in dropTracker, so a batch can't be
// held up by a result that was discarded.
void AudioFileCollectionModel::handleTrackerCompletion (AudioFileLoadTracker::Ptr tracker)
{
    if (tracker == nullptr || ! tracker->completed.load())
        return;

    bool succeeded = false;
    bool wasCancelled = false;
    AudioFileModel::Ptr loaded, placeholder;
    int index = tracker->index;

    {
        // The outcome is copied out so that the tracker's lock is free again before filesLock is
        // taken.
        const juce::ScopedLock sl (tracker->lock);
        succeeded = tracker->success;
        wasCancelled = tracker->cancelled;
        loaded = tracker->loadedModel;
        placeholder = tracker->placeholder;
    }

    AudioFileModel::Ptr entry;
    bool emptySlot = false;

    {
        const juce::ScopedReadLock rl (filesLock);

        // The list may have been sorted, moved or shortened while the file loaded.
        if (placeholder != nullptr)
            index = files.indexOf (placeholder.get());

        if (index >= 0 && index < files.size())
        {
            entry = files.getUnchecked (index);
            emptySlot = placeholder == nullptr && entry == nullptr;
        }
    }

    // A placeholder added at index 5 is found at 3 once two entries before it are gone; if it was
    // removed itself, the index is -1 and the result is discarded. A second completion of the same
    // tracker finds its placeholder already emptied and stops here too, unless its slot holds
    // null.
    if (index < 0 || (placeholder != nullptr && entry != placeholder) || (placeholder == nullptr && ! emptySlot))
    {
        dropTracker (tracker);
        return;
    }

    if (shuttingDown.load())
    {
        {
            const juce::ScopedWriteLock wl (filesLock);
            removePlaceholderLocked (placeholder.get());
        }

        dropTracker (tracker);
        return;
    }

    if (succeeded && loaded != nullptr)
    {
        if (emptySlot)
        {
            {
                const juce::ScopedWriteLock wl (filesLock);

                // filesLock was released after the slot was found, so the slot is checked again
                // before it is filled.
                if (index < files.size() && files.getUnchecked (index) == nullptr)
                    files.set (index, loaded);
            }

            addToPathCache (loaded.get(), index);

            if (! shouldSkipFiltersForBatchMode())
                refreshCollectionState (RefreshScope::FiltersOnly, MutationHint::Enqueue);
        }
        else
        {
            // The data is copied into the existing object and the object isn't replaced, so its
            // place in files and the references held by visibleFiles remain valid.
            auto& e = *entry;
            e.file = loaded->file;
            e.numChannels = loaded->numChannels;
            e.sampleRate = loaded->sampleRate;
            e.lengthInSeconds = loaded->lengthInSeconds;
            e.bitsPerSample = loaded->bitsPerSample;
            e.lastModifiedTime = loaded->lastModifiedTime;
            e.fileSize = loaded->fileSize;
            e.waveformBuffer = loaded->waveformBuffer;
            e.waveformBufferPrepared = loaded->waveformBufferPrepared;
            e.normalizedPath = loaded->normalizedPath;
            e.audioFile = loaded->audioFile;
            e.infoString = loaded->infoString;
            e.peakLevel = loaded->peakLevel;
            e.rmsLevel = loaded->rmsLevel;
            e.lufsLevel = loaded->lufsLevel;
            e.averageSpectrum = loaded->averageSpectrum;
            loaded = nullptr;

            // Analysis starts if peak, RMS and loudness are all still at their floor, or if the
            // spectrum is missing. A file with a level of -14 but no spectrum is therefore
            // analysed as well.
            const bool unmeasured = e.peakLevel <= 0.0f && e.rmsLevel <= 0.0f && e.lufsLevel <= -70.0f;

            if ((unmeasured || e.averageSpectrum.empty()) && e.file.getFullPathName().isNotEmpty())
                e.startAsyncLoudnessAnalysis();

            if (! e.isBeingDestroyed.load() && ! e.collectionShuttingDown.load())
                e.safelySendChangeMessage();

            // The loaded model has replaced the file and normalizedPath, so the entry is
            // registered again under its current index.
            addToPathCache (entry.get(), index);

            if (! shouldSkipFiltersForBatchMode())
                refreshCollectionState (RefreshScope::FiltersOnly, MutationHint::Enqueue);
        }
    }
    else
    {
        const auto name = entry != nullptr ? entry->file.getFileName() : juce::String ("Unknown file");

        {
            const juce::ScopedWriteLock wl (filesLock);
            // Removing an entry shifts the indices of those behind it, which is why this branch
            // asks for a Full refresh and the successful ones for FiltersOnly.
            removePlaceholderLocked (entry.get());
        }

        if (! shouldSkipFiltersForBatchMode())
            refreshCollectionState (RefreshScope::Full, MutationHint::Removal);

        if (! wasCancelled)
            loadErrors.addError (name, "Failed to load");
    }

    // The change is reported before the tracker is dropped, because dropping the last one may call
    // the batch callback.
    reportChange();
    dropTracker (tracker);
}

// The reduced completion: it touches the tracker and the tracker list, but neither files nor the
// view, and so doesn't depend on the message thread.
void AudioFileCollectionModel::handleTrackerCompletionThreadSafe (AudioFileLoadTracker::Ptr tracker)
{
    if (tracker == nullptr)
        return;

    if (shuttingDown.load())
    {
        // Shutdown must not block here, so the lock is only tried. A tracker left behind goes when
        // cancelAllBackgroundJobs clears the list.
        const juce::ScopedTryLock tl (trackersLock);

        if (tl.isLocked())
            loadTrackers.removeObject (tracker.get());
    }
    else
    {
        const juce::ScopedLock tl (trackersLock);
        loadTrackers.removeObject (tracker.get());
    }

    // Taken after trackersLock is released. Emptying the placeholder lets go of the list entry,
    // even if someone else still holds the tracker.
    const juce::ScopedLock sl (tracker->lock);
    tracker->placeholder = nullptr;
}

// Ends an asynchronous batch once the last tracker is gone; while trackers remain or no batch is
// active, it does nothing.
void AudioFileCollectionModel::checkAndFireAsyncBatchCompletion()
{
    std::function<void()> callback;

    {
        const juce::ScopedLock sl (stateLock);

        if (! asyncBatchActive)
            return;

        {
            // trackersLock is taken inside stateLock here, so code holding trackersLock must not
            // wait for stateLock.
            const juce::ScopedLock tl (trackersLock);

            if (! loadTrackers.isEmpty())
                return;
        }

        // Moved out under the lock, so the callback can't be called a second time for the same
        // batch.
        callback = std::move (asyncBatchCompletionCallback);
        asyncBatchCompletionCallback = nullptr;
    }

    // The path index and the view are rebuilt before the callback, which can then rely on the
    // finished list.
    rebuildPathIndexCache();
    applyFilters();
    reportChange();

    {
        const juce::ScopedLock sl (stateLock);
        asyncBatchActive = false;
    }

    // Called after stateLock is released and asyncBatchActive is cleared, so the callback may use
    // the model or start another batch.
    if (callback != nullptr)
        callback();
}

int AudioFileCollectionModel::getNumLoadTrackers() const
{
    const juce::ScopedLock tl (trackersLock);
    return loadTrackers.size();
}

//==============================================================================
void AudioFileCollectionModel::forceCompleteStuckTrackers()
{
    // Trackers that already have an outcome are skipped, so a load that succeeded but is still
    // waiting for its completion isn't turned into a failure.
    failTrackersAndScheduleCompletion (true);
}

void AudioFileCollectionModel::failTrackersAndScheduleCompletion (bool onlyThoseWithoutOutcome)
{
    juce::ReferenceCountedArray<AudioFileLoadTracker> failed;

    {
        const juce::ScopedLock tl (trackersLock);

        for (auto* t : loadTrackers)
        {
            // The order is trackersLock first, then a tracker's own lock; taking them the other
            // way round elsewhere could deadlock with this loop.
            const juce::ScopedLock sl (t->lock);

            if (onlyThoseWithoutOutcome && t->completed.load())
                continue;

            t->success = false;
            t->loadedModel = nullptr;
            t->completed.store (true);
            failed.add (t);
        }
    }

    // Scheduled without trackersLock held: a completion takes it itself.
    for (auto* t : failed)
        scheduleTrackerCompletion (t);
}

// Stops the running loads and empties the tracker list. Jobs are cut off from the model, told to
// stop and waited for, then the remaining trackers are failed and their completions run.
// cancellingJobs is set throughout, so scheduleTrackerCompletion takes its cancellation route.
void AudioFileCollectionModel::cancelAllBackgroundJobs()
{
    cancellingJobs.store (true);

    juce::Array<AudioFileLoadJob*> jobs;

    {
        const juce::ScopedLock sl (activeJobsLock);
        jobs = activeLoadJobs;

        // A job that finds no owner returns early from dispatchTrackerCompletion, so it schedules
        // nothing on this model.
        for (auto* j : jobs)
            j->owner.store (nullptr, std::memory_order_release);
    }

    // A job may be deleted by its pool thread at any moment, so it is reached
    // only through its tracker: the job's destructor empties the tracker's
    // pointer under the tracker's lock.
    juce::ReferenceCountedArray<AudioFileLoadTracker> running;

    {
        const juce::ScopedLock tl (trackersLock);
        // A copy of the references keeps the trackers alive during the wait, and trackersLock
        // stays free for completions that need it.
        running = loadTrackers;
    }

    for (auto* t : running)
    {
        const juce::ScopedLock sl (t->lock);

        if (t->job != nullptr)
            t->job->signalJobShouldExit();
    }

    for (auto* t : running)
    {
        // The five seconds apply to each tracker in turn, so three jobs that don't end can hold
        // this loop for up to 15 seconds.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds (5000);

        for (;;)
        {
            {
                const juce::ScopedLock sl (t->lock);

                if (t->job == nullptr)
                    break;
            }

            // Left to finish on its own, with no owner.
            if (std::chrono::steady_clock::now() >= deadline)
                break;

            // The tracker's lock is released before the pause; the job's destructor needs it to
            // empty the pointer this loop is watching.
            std::this_thread::sleep_for (std::chrono::milliseconds (1));
        }
    }

    running.clear();
    juce::ignoreUnused (jobs);

    // With false, trackers that already have an outcome are failed as well, so models loaded but
    // not yet put into the list are discarded.
    failTrackersAndScheduleCompletion (false);

    if (hasMessageManager())
    {
        if (juce::MessageManager::existsAndIsCurrentThread())
        {
            if (getNumLoadTrackers() > 0)
                forceCompleteStuckTrackers();
        }
        else
        {
            // The posted callback may run after the wait below has given up, so the event is
            // shared and the model is reached through a weak reference.
            auto done = std::make_shared<juce::WaitableEvent>();
            juce::WeakReference<AudioFileCollectionModel> weak (this);
            const auto finish = [weak, done]
            {
                if (auto* model = weak.get())
                    if (model->getNumLoadTrackers() > 0)
                        model->forceCompleteStuckTrackers();

                done->signal();
            };

            const auto headless = lumora::threading::HeadlessMessageThread::getActive();

            if (headless && headless.isWorkerRunning())
                headless.invokeAsync (finish);
            else
                juce::MessageManager::callAsync (finish);

            // If the message thread doesn't answer within 500 ms, the trackers are completed from
            // this thread, followed by up to 10 pauses of 10 ms for the list to empty.
            if (! done->wait (500))
            {
                if (getNumLoadTrackers() > 0)
                    forceCompleteStuckTrackers();

                for (int i = 0; i < 10 && getNumLoadTrackers() > 0; ++i)
                    std::this_thread::sleep_for (std::chrono::milliseconds (10));
            }
        }
    }
    else
    {
        if (getNumLoadTrackers() > 0)
            forceCompleteStuckTrackers();

        const juce::ScopedLock tl (trackersLock);
        loadTrackers.clear();
    }

    {
        const juce::ScopedLock tl (trackersLock);
        loadTrackers.clear();
    }

    {
        const juce::ScopedLock sl (activeJobsLock);
        activeLoadJobs.clear();
    }

    // Reset last, because the completions scheduled above depend on it; afterwards new loads take
    // the normal route again.
    cancellingJobs.store (false);
}

// Takes the model down in a fixed order: new work is refused, pending work is waited for or
// cancelled, callbacks are removed, and the files are released last. Moving a step forward could
// let a late completion reach members that are already cleared.
AudioFileCollectionModel::~AudioFileCollectionModel()
{
    shuttingDown.store (true);
    dispatchQuiesceState->isBeingDestroyed.store (true, std::memory_order_release);

    // If posted work runs on this very thread, waiting for it here would block the thread that has
    // to do it, so both waits are skipped.
    const bool onDispatchTarget = Helper::isCurrentThreadAsyncDispatchTarget();

    {
        // The copy keeps the models alive without holding filesLock during the waits, which may
        // take up to 500 ms for each model.
        juce::ReferenceCountedArray<AudioFileModel> snapshot;

        {
            const juce::ScopedReadLock rl (filesLock);
            snapshot = files;
        }

        for (auto* m : snapshot)
            if (m != nullptr)
                m->collectionShuttingDown.store (true);

        if (! onDispatchTarget)
            for (auto* m : snapshot)
                if (m != nullptr)
                    Helper::cvWaitUntilZero (m->quiesceState, std::chrono::milliseconds (500));

        for (auto* m : snapshot)
            if (m != nullptr)
                m->cancelPendingUpdate();
    }

    // shuttingDown is already set, so jobs that end now no longer schedule a completion, and the
    // ones scheduled from here remove placeholders without loading anything into the list.
    cancelAllBackgroundJobs();

    if (! onDispatchTarget)
        Helper::cvWaitUntilZero (dispatchQuiesceState, std::chrono::milliseconds (5000));

    {
        const juce::ScopedLock sl (stateLock);
        notificationsEnabled = false;
        notificationsSuspended = true;
        pendingNotification = false;

        for (const auto id : callbackRegistrations)
            changeCallbacks.remove (id);

        callbackRegistrations.clear();
    }

    // Follows the switching off of notifications, so an update cancelled here isn't meant to be
    // requested again by them.
    cancelPendingUpdate();

    {
        const juce::ScopedLock sl (stateLock);
        onFileSelected = nullptr;
    }

    {
        const juce::ScopedWriteLock wl (filesLock);
        selectedFile = nullptr;
        selectedActualIndices.clear();
        primarySelectedIndex = -1;
    }

    {
        const juce::ScopedWriteLock pl (pathIndexLock);
        pathIndex.clear();
        pathIndexValid.store (false);
    }

    juce::ReferenceCountedArray<AudioFileModel> released;

    {
        const juce::ScopedWriteLock wl (filesLock);
        // The list is swapped out under the lock and cleared after it, so models whose last
        // reference goes here are destroyed without filesLock held.
        released.swapWith (files);
    }

    released.clear();

    {
        const lumora::message_loop::ScopedMessageThreadLock mtl (lumora::message_loop::Interruptibility::Interruptible);
        // From here on the weak references held by the warning window and the cancellation
        // callback return null.
        masterReference.clear();
    }
}
