/*
 * Exercises the audio file list model end to end: files are enqueued, loaded by background jobs,
 * filled into placeholder entries, then selected, sorted, filtered, moved and removed. The fixture
 * builds an engine and writes small WAV files, while a gate hooked into the jobs' progress
 * callbacks can freeze loads at a known step so that in-between states can be checked. Change
 * reports and completions normally arrive through the message loop, so tests pump it before they
 * read counters. Teardown opens the gate first, since a job blocked there could not finish.
 * Several tests destroy the model in mid-load.
 */
#include <gtest/gtest.h>

#include "Support/LumoraTestSupport.h"
#include "Support/MetadataTestFiles.h"
#include "Support/RecordingAlertSink.h"
#include "Support/SandboxedChildProcess.h"
#include "lumora_core/utils/DefaultSettingsStore.h"
#include "lumora_core/utils/HeadlessMessageThread.h"
#include "lumora_engine/engine/Engine.h"
#include "lumora_engine_bridge/Models/AudioFileCollectionModel.h"
#include "lumora_engine_bridge/Models/EngineBridgeTestFakes.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <unistd.h>

#include <atomic>
#include <fcntl.h>
#include <thread>

namespace
{
using Model = AudioFileCollectionModel;
using Preflight = AudioFileCollectionModel::AsyncEnqueuePreflight;

// Keeps the large-file setting in memory and counts each store call, even one that writes the
// value already held, so a test can tell a stored choice from one left alone.
struct RecordingSettings : lumora::DefaultSettingsStore
{
    bool getSuppressLargeFileWarnings() const override { return suppress; }
    void setSuppressLargeFileWarnings (bool s) override
    {
        suppress = s;
        ++writes;
    }

    bool suppress = false;
    int writes = 0;
};

/** Holds every load job at the given progress value until released. */
struct JobGate
{
    explicit JobGate (float at) : holdAt (at) {}
    ~JobGate() { release(); }

    // Takes over the model's job hook, so assigning onLoadJobCreated afterwards replaces the gate.
    // The callbacks keep a pointer to this gate, which must therefore outlive the jobs it was
    // attached to.
    void attach (Model& m)
    {
        m.onLoadJobCreated = [this] (Model::AudioFileLoadJob& job)
        {
            job.onProgress = [this] (float p)
            {
                // The exact float comparison works because jobs report fixed steps (0.1, 0.3, 0.5,
                // 0.8, 1.0) and the gate is built from the same literal.
                if (p == holdAt)
                {
                    ++held;
                    open.wait (-1);
                }
            };
        };
    }

    void release() { open.signal(); }

    const float holdAt;
    std::atomic<int> held { 0 };
    // Manual reset: one signal lets through the jobs waiting now and those that arrive later, so a
    // second release changes nothing.
    juce::WaitableEvent open { true };
};

class AudioFileCollectionModelTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        model = std::make_shared<Model> (*setup.engine, &settings, alerts.sink());
        model->addChangeCallback ([this] { ++changes; });
    }

    void TearDown() override
    {
        // The order matters: held jobs wait without a timeout, so the gate must open before the
        // model goes and before the wait for the engine's job count to reach zero. The engine and
        // the temporary folders are destroyed only after this method, once the jobs that use them
        // have ended.
        gate.release();
        model.reset();
        EXPECT_TRUE (lumora::test::pumpMessagesUntil ([this]
                                                      {
                                                          return AudioFileModel::s_activeAsyncAnalysisJobs.load() == 0
                                                                 && setup.engine->getBackgroundJobManager().getNumJobs() == 0;
                                                      },
                                                      30000));
        lumora::test::pumpMessagesUntilPostedAreDelivered();
    }

    juce::File wav (const juce::String& name, double rate = 44100.0, int channels = 1, double seconds = 0.01)
    {
        const auto f = work.child (name);
        // At least one frame is written however short the duration; by default 44100 * 0.01 gives
        // 441 silent frames.
        EXPECT_TRUE (lumora::test::writeTestWav (f, rate, channels, 16, juce::jmax (1, (int) (rate * seconds)),
                                                 [] (int, int) { return 0.0f; }));
        return f;
    }

    // The file is not empty: it holds the single byte x, which cannot be read as audio. A load of
    // it therefore fails, unless the gate holds it as a placeholder first.
    juce::File emptyFile (const juce::String& name)
    {
        const auto f = work.child (name);
        EXPECT_TRUE (f.replaceWithText ("x"));
        return f;
    }

    // Waits for both the trackers and the batch, since a batch can outlive its last tracker, then
    // delivers posted reports so that counters are up to date.
    bool waitIdle()
    {
        const bool idle = lumora::test::pumpMessagesUntil ([this] { return model->getNumLoadTrackers() == 0 && ! model->isAsyncBatchActive(); }, 20000);
        lumora::test::pumpMessagesUntilPostedAreDelivered();
        return idle;
    }

    // Expects an empty collection, because the final count is compared with the number of names
    // alone. A failed ASSERT leaves only this helper, not the test that called it.
    void addLoaded (const juce::StringArray& names)
    {
        for (const auto& n : names)
            model->performAsyncEnqueue (wav (n), Preflight::Required);

        ASSERT_TRUE (waitIdle());
        ASSERT_EQ (model->getTotalFileCount(), names.size());
    }

    juce::StringArray visibleNames() const
    {
        juce::StringArray names;

        for (int i = 0; i < model->getVisibleFileCount(); ++i)
            names.add (model->getVisibleFile (i)->file.getFileName());

        return names;
    }

    // Declaration order matters: the folder must exist before the environment variable points at
    // it, and both before the engine is built. The model comes after the settings, alerts and gate
    // it refers to, so it is destroyed before them.
    lumora::test::TempFolder config;
    lumora::test::ScopedEnv xdg { "XDG_CONFIG_HOME", config.get().getFullPathName().toRawUTF8() };
    lumora::test::TempFolder work;
    lumora::test::EngineWithEdit setup;
    RecordingSettings settings;
    lumora::test::RecordingAlertSink alerts;
    JobGate gate { 0.1f };
    std::shared_ptr<Model> model;
    int changes = 0;
};
} // namespace

//==============================================================================
TEST_F (AudioFileCollectionModelTest, RemovalRenumbersTheSelection)
{
    addLoaded ({ "A.wav", "B.wav", "C.wav", "D.wav" });
    const auto d = model->getUnfilteredFile (3);

    // With 1 and 3 selected, removing 1 drops it from the selection and shifts 3 down to 2, so the
    // same file D stays primary.
    EXPECT_TRUE (model->setSelectedActualIndices ({ 1, 3 }, 3, Model::SelectionIntent::UserAction));
    model->removeFileByActualIndex (1);
    EXPECT_EQ (model->getSelectedActualIndices(), std::vector<int> { 2 });
    EXPECT_EQ (model->getPrimarySelectedIndex(), 2);
    EXPECT_EQ (model->getSelectedFile(), d);
}

TEST_F (AudioFileCollectionModelTest, RemovingThePrimarySelectsItsNeighbourWithOneReport)
{
    addLoaded ({ "A.wav", "B.wav", "C.wav", "D.wav" });
    model->selectFile (2, false);
    lumora::test::pumpMessagesUntilPostedAreDelivered();
    changes = 0;

    // The primary C at 2 goes and B at 1 takes over. Removal and reselection must reach listeners
    // as one report, which is why the counter was cleared after the first selection was delivered.
    model->removeFileByActualIndex (2);
    lumora::test::pumpMessagesUntilPostedAreDelivered();
    EXPECT_EQ (model->getPrimarySelectedIndex(), 1);
    EXPECT_EQ (model->getSelectedFile()->file.getFileName(), "B.wav");
    EXPECT_EQ (changes, 1);

    model->clear();
    addLoaded ({ "only.wav" });
    model->selectFile (0, false);
    model->removeFileByActualIndex (0);
    EXPECT_EQ (model->getPrimarySelectedIndex(), -1);
    EXPECT_EQ (model->getSelectedFile(), nullptr);
}

TEST_F (AudioFileCollectionModelTest, SelectFileReportsOnlyChanges)
{
    addLoaded ({ "A.wav", "B.wav" });
    model->selectFile (1, false);
    lumora::test::pumpMessagesUntilPostedAreDelivered();
    changes = 0;

    // Selecting the file that is already the sole selection is no change, so nothing is reported.
    // Selecting -1 clears the selection and counts as one change.
    model->selectFile (1, true);
    lumora::test::pumpMessagesUntilPostedAreDelivered();
    EXPECT_EQ (changes, 0);

    model->selectFile (-1, true);
    lumora::test::pumpMessagesUntilPostedAreDelivered();
    EXPECT_EQ (changes, 1);
    EXPECT_TRUE (model->getSelectedActualIndices().empty());
    EXPECT_EQ (model->getPrimarySelectedIndex(), -1);
}

TEST_F (AudioFileCollectionModelTest, SetSelectedActualIndicesKeepsValidUniqueIndices)
{
    addLoaded ({ "0.wav", "1.wav", "2.wav", "3.wav", "4.wav", "5.wav" });
    // The second 2 is a duplicate and 9 is past the last index 5, so both are dropped and the
    // order given is kept. The requested primary 7 is not selected, so 2 becomes primary.
    // Repeating the call returns false because nothing changes.
    EXPECT_TRUE (model->setSelectedActualIndices ({ 5, 2, 2, 9 }, 7, Model::SelectionIntent::UserAction));
    EXPECT_EQ (model->getSelectedActualIndices(), (std::vector<int> { 5, 2 }));
    EXPECT_EQ (model->getPrimarySelectedIndex(), 2);
    EXPECT_FALSE (model->setSelectedActualIndices ({ 5, 2, 2, 9 }, 7, Model::SelectionIntent::UserAction));
}

TEST_F (AudioFileCollectionModelTest, AutomaticSelectionWaitsForAClosedBatchThatStillLoads)
{
    gate.attach (*model);

    {
        RAIIGuards::BatchOperationScope scope (model.get());
        model->performAsyncEnqueue (wav ("a.wav"), Preflight::Required);
        model->performAsyncEnqueue (wav ("b.wav"), Preflight::Required);
    }

    // The scope has closed but both loads are held at the gate, so the batch is still active. In
    // that state an automatic selection is ignored while a user's own selection is applied.
    ASSERT_TRUE (model->isAsyncBatchActive());
    model->selectFileWithIntent (1, Model::SelectionIntent::Automatic, true);
    EXPECT_EQ (model->getPrimarySelectedIndex(), -1);
    model->selectFileWithIntent (1, Model::SelectionIntent::UserAction, true);
    EXPECT_EQ (model->getPrimarySelectedIndex(), 1);

    // Removing the primary while the batch loads leaves no primary naming the next file.
    model->removeFileByActualIndex (0);
    model->selectFileWithIntent (0, Model::SelectionIntent::UserAction, true);
    model->removeFileByActualIndex (0);
    EXPECT_EQ (model->getPrimarySelectedIndex(), -1);
    EXPECT_EQ (model->getSelectedFile(), nullptr);
    gate.release();
    EXPECT_TRUE (waitIdle());
}

TEST_F (AudioFileCollectionModelTest, RemovingThePrimaryDuringALoadingBatchClearsIt)
{
    gate.attach (*model);

    {
        RAIIGuards::BatchOperationScope scope (model.get());

        for (const auto* n : { "a.wav", "b.wav", "c.wav" })
            model->performAsyncEnqueue (wav (n), Preflight::Required);
    }

    // Outside a batch a neighbour would take over. Here the loads are still held, so the primary
    // is cleared instead, although a.wav and c.wav remain.
    model->selectFile (1, false);
    model->removeFileByActualIndex (1);
    EXPECT_EQ (model->getPrimarySelectedIndex(), -1);
    EXPECT_EQ (model->getSelectedFile(), nullptr);
    EXPECT_TRUE (model->getSelectedActualIndices().empty());
    gate.release();
    EXPECT_TRUE (waitIdle());
}

//==============================================================================
TEST_F (AudioFileCollectionModelTest, IndexTranslations)
{
    EXPECT_EQ (model->getActualIndexForVisibleIndex (-1), -1);
    EXPECT_EQ (model->getVisibleIndexForActualIndex (-1), -1);

    addLoaded ({ "e.wav", "c.wav", "a.wav", "d.wav", "b.wav" });

    // Files are added out of order, so the two index spaces differ: visible 0 is a.wav, which sits
    // at actual index 2.
    for (int i = 0; i < model->getVisibleFileCount(); ++i)
        EXPECT_EQ (model->getActualIndexForVisibleIndex (i), model->getIndexOfFile (model->getVisibleFile (i).get()));

    EXPECT_EQ (visibleNames(), (juce::StringArray { "a.wav", "b.wav", "c.wav", "d.wav", "e.wav" }));
}

TEST_F (AudioFileCollectionModelTest, TranslationsAreTheIdentityBeforeAnyRefresh)
{
    gate.attach (*model);
    // The open scope stops the visible list from being built. With no mapping yet, indices inside
    // the five entries translate to themselves, and 5, one past the end, gives -1.
    RAIIGuards::BatchOperationScope scope (model.get());

    for (const auto* n : { "a.wav", "b.wav", "c.wav", "d.wav", "e.wav" })
        model->performAsyncEnqueue (emptyFile (n), Preflight::Required);

    EXPECT_EQ (model->getVisibleFileCount(), 0);
    EXPECT_EQ (model->getActualIndexForVisibleIndex (2), 2);
    EXPECT_EQ (model->getVisibleIndexForActualIndex (2), 2);
    EXPECT_EQ (model->getActualIndexForVisibleIndex (5), -1);
    gate.release();
}

TEST_F (AudioFileCollectionModelTest, MoveFile)
{
    addLoaded ({ "a.wav", "b.wav", "c.wav", "d.wav" });
    const auto first = model->getVisibleFile (0);

    // The target may equal the visible count, here 4, which means the end: the file lands at
    // actual index 3.
    model->moveFile (0, model->getVisibleFileCount());
    EXPECT_EQ (model->getUnfilteredFile (3), first);

    lumora::test::pumpMessagesUntilPostedAreDelivered();
    changes = 0;
    model->moveFile (3, 3);
    lumora::test::pumpMessagesUntilPostedAreDelivered();
    EXPECT_EQ (changes, 0);
}

TEST_F (AudioFileCollectionModelTest, FindFileIndexByPathAndProcessedCopy)
{
    // Names differing only in case are separate entries, which needs a case-sensitive file system;
    // TAKE.wav matches neither of them.
    addLoaded ({ "Take.wav", "take.wav", "other.wav" });
    EXPECT_EQ (model->getTotalFileCount(), 3);

    const auto take = work.child ("Take.wav");
    EXPECT_EQ (model->findFileIndex (take), model->getIndexOfFile (model->getUnfilteredFile (0).get()));
    EXPECT_EQ (model->findFileIndex (work.child ("take.wav")), 1);
    EXPECT_EQ (model->findFileIndex (work.child ("TAKE.wav")), -1);
    // Turns the separators into backslashes but keeps the leading slash so the path stays
    // absolute: /tmp/x/Take.wav becomes /tmp\x\Take.wav. The lookup must still find entry 0.
    EXPECT_EQ (model->findFileIndex (juce::File (take.getFullPathName().replace ("/", "\\").replaceSection (0, 1, "/"))), 0);

    auto other = model->getUnfilteredFile (2);
    // The lookup also matches an entry's processed copy. Only the stored path and the flag are
    // set; no file is created at that path.
    other->processedFile = work.child ("cache/other_processed.wav");
    other->hasProcessedFile = true;
    EXPECT_EQ (model->findFileIndex (work.child ("cache/other_processed.wav")), 2);
}

//==============================================================================
TEST_F (AudioFileCollectionModelTest, OneEntryPerFileAndNothingForFoldersOrMissingPaths)
{
    const auto a = wav ("a.wav");
    int jobs = 0;
    model->onLoadJobCreated = [&jobs] (Model::AudioFileLoadJob&) { ++jobs; };

    model->performAsyncEnqueue (a, Preflight::Required);
    // The second enqueue comes while the first load may still be running, and must find the
    // existing entry instead of starting another job.
    model->performAsyncEnqueue (a, Preflight::Required);
    EXPECT_EQ (model->getTotalFileCount(), 1);
    EXPECT_EQ (jobs, 1);
    ASSERT_TRUE (waitIdle());

    // Removing the entry also frees its path, so the same file can be enqueued again and gets a
    // second job.
    model->removeFileByActualIndex (0);
    model->performAsyncEnqueue (a, Preflight::Required);
    EXPECT_EQ (jobs, 2);
    ASSERT_TRUE (waitIdle());
    EXPECT_EQ (model->getTotalFileCount(), 1);

    const auto folder = work.child ("folder");
    ASSERT_TRUE (folder.createDirectory());
    model->addFileAsync (folder);
    model->addFileAsync (work.child ("missing.wav"));
    model->performAsyncEnqueue (folder, Preflight::Required);
    EXPECT_EQ (model->getTotalFileCount(), 1);
}

TEST_F (AudioFileCollectionModelTest, PlaceholderBecomesTheLoadedEntry)
{
    gate.attach (*model);
    std::vector<float> progress;
    std::mutex progressLock;
    model->onLoadJobCreated = [&] (Model::AudioFileLoadJob& job)
    {
        job.onProgress = [&] (float p)
        {
            // Progress is reported from the job's worker, so the vector is locked here. The test
            // reads it without the lock only after the load has ended.
            const std::lock_guard<std::mutex> sl (progressLock);
            progress.push_back (p);
        };
    };

    model->performAsyncEnqueue (wav ("a.wav", 48000.0, 2, 0.05), Preflight::Required);
    const auto placeholder = model->getUnfilteredFile (0);
    ASSERT_NE (placeholder, nullptr);
    // This holds even if the worker has already finished, since the result is applied on the
    // message thread, which is not pumped until waitIdle.
    EXPECT_EQ (placeholder->infoString, "Loading...");
    EXPECT_EQ (placeholder->sampleRate, 0.0);

    ASSERT_TRUE (waitIdle());
    EXPECT_EQ (model->getUnfilteredFile (0), placeholder);
    EXPECT_EQ (placeholder->sampleRate, 48000.0);
    EXPECT_EQ (placeholder->numChannels, 2);
    EXPECT_NE (placeholder->infoString, "Loading...");
    EXPECT_EQ (progress, (std::vector<float> { 0.1f, 0.3f, 0.5f, 0.8f, 1.0f }));
}

TEST_F (AudioFileCollectionModelTest, FileDeletedBeforeItsJobStartsLeavesOneError)
{
    const auto gone = wav ("gone.wav");
    std::vector<float> progress;
    juce::WaitableEvent deleted;
    model->onLoadJobCreated = [&] (Model::AudioFileLoadJob& job)
    {
        job.onProgress = [&] (float p)
        {
            // Holds the job at its first step until the file is gone, so the open that follows is
            // sure to fail and 0.1 is the only step reported. The time limit keeps a failing test
            // from blocking the worker for good.
            if (p == 0.1f)
                deleted.wait (10000);

            progress.push_back (p);
        };
    };

    model->performAsyncEnqueue (gone, Preflight::Required);
    ASSERT_TRUE (gone.deleteFile());
    deleted.signal();
    ASSERT_TRUE (waitIdle());

    EXPECT_EQ (model->getTotalFileCount(), 0);
    EXPECT_EQ (progress, std::vector<float> { 0.1f });
    const auto errors = model->getLoadErrors().getErrors();
    ASSERT_EQ (errors.size(), 1);
    EXPECT_EQ (errors[0].fileName, "gone.wav");
    EXPECT_EQ (errors[0].reason, "Failed to load");
}

TEST_F (AudioFileCollectionModelTest, StoppedJobLeavesNoEntryAndNoError)
{
    model->onLoadJobCreated = [] (Model::AudioFileLoadJob& job)
    {
        job.onProgress = [&job] (float p)
        {
            // Asks the job to stop from inside its own callback, where the job reference is sure
            // to be alive. A stopped load counts as cancelled, not failed: its placeholder goes
            // and no error is kept.
            if (p == 0.1f)
                job.signalJobShouldExit();
        };
    };

    model->performAsyncEnqueue (wav ("stopped.wav"), Preflight::Required);
    ASSERT_TRUE (waitIdle());
    EXPECT_EQ (model->getTotalFileCount(), 0);
    EXPECT_TRUE (model->getLoadErrors().getErrors().isEmpty());
}

TEST_F (AudioFileCollectionModelTest, LoadsCompleteOnTheHeadlessMessageThread)
{
    lumora::threading::HeadlessMessageThread headless;
    ASSERT_EQ (lumora::threading::HeadlessMessageThread::activeInstance.load(), &headless);

    model->performAsyncEnqueue (wav ("a.wav", 48000.0), Preflight::Required);
    model->performAsyncEnqueue (emptyFile ("bad.wav"), Preflight::Required);

    // The JUCE loop still serves the message-thread locks that models released
    // off that thread take; the completions themselves run on the headless worker.
    ASSERT_TRUE (lumora::test::pumpMessagesUntil ([this] { return model->getNumLoadTrackers() == 0; }, 10000));

    // A completion can still be releasing its file model on the worker, which
    // takes the message-thread lock: the loop keeps serving until the worker
    // has run everything queued before this marker.
    auto drained = std::make_shared<std::atomic<bool>> (false);
    // The flag has shared ownership so that the queued lambda can still set it if the test has
    // already given up waiting.
    ASSERT_TRUE (headless.invokeAsyncQueued ([drained] { drained->store (true); }));
    ASSERT_TRUE (lumora::test::pumpMessagesUntil ([drained] { return drained->load(); }, 60000));

    ASSERT_EQ (model->getTotalFileCount(), 1);
    EXPECT_EQ (model->getUnfilteredFile (0)->sampleRate, 48000.0);
    EXPECT_EQ (model->getLoadErrors().getErrors().size(), 1);
}

TEST_F (AudioFileCollectionModelTest, PlaceholderMovedDuringItsLoadIsFilledAtItsNewPlace)
{
    addLoaded ({ "a.wav", "b.wav" });
    gate.attach (*model);
    model->performAsyncEnqueue (wav ("c.wav"), Preflight::Required);
    model->performAsyncEnqueue (wav ("d.wav"), Preflight::Required);
    const auto c = model->getUnfilteredFile (2);
    const auto d = model->getUnfilteredFile (3);
    // A load must follow its entry rather than an index: c moves from 2 to 0 and is still filled
    // there, while d is removed and must neither come back nor leave an error.
    model->moveFile (model->getVisibleIndexForActualIndex (2), 0);
    model->removeFile (d.get());

    gate.release();
    ASSERT_TRUE (waitIdle());
    EXPECT_EQ (model->getTotalFileCount(), 3);
    EXPECT_EQ (model->getUnfilteredFile (0), c);
    EXPECT_GT (c->sampleRate, 0.0);
    EXPECT_EQ (d->sampleRate, 0.0);
    EXPECT_TRUE (model->getLoadErrors().getErrors().isEmpty());
}

TEST_F (AudioFileCollectionModelTest, BatchOutlastingItsScopeEndsOnce)
{
    gate.attach (*model);
    int batchEnds = 0;
    int visibleAtEnd = -1;

    {
        RAIIGuards::BatchOperationScope scope (model.get());
        // This can run after the scope is gone, when the last load ends, so what it writes to
        // lives outside the block. It records the visible count to show that the list is rebuilt
        // before the callback: three files, as bad.wav has been dropped.
        scope.onBatchComplete = [&] { ++batchEnds; visibleAtEnd = model->getVisibleFileCount(); };

        for (const auto* n : { "a.wav", "b.wav", "c.wav" })
            model->performAsyncEnqueue (wav (n), Preflight::Required);

        model->performAsyncEnqueue (emptyFile ("bad.wav"), Preflight::Required);
    }

    EXPECT_EQ (model->getVisibleFileCount(), 0);
    EXPECT_EQ (batchEnds, 0);
    gate.release();
    ASSERT_TRUE (waitIdle());
    EXPECT_EQ (batchEnds, 1);
    EXPECT_EQ (visibleAtEnd, 3);
    EXPECT_EQ (model->findFileIndex (work.child ("c.wav")), model->getIndexOfFile (model->getVisibleFile (2).get()));
    ASSERT_TRUE (lumora::test::pumpMessagesUntil ([this] { return alerts.count() == 1; }, 5000));
    EXPECT_TRUE (alerts.alerts[0].message.contains ("bad.wav"));
}

TEST_F (AudioFileCollectionModelTest, ScopeClosedWithNothingInFlightReportsOnce)
{
    addLoaded ({ "a.wav" });
    // Loaded outside the batch, so its stored error is already there when the scope opens. Once
    // the scope has closed, one alert has been shown and the error list is empty.
    model->performAsyncEnqueue (emptyFile ("bad.wav"), Preflight::Required);
    ASSERT_TRUE (waitIdle());
    changes = 0;
    int batchEnds = 0;

    {
        RAIIGuards::BatchOperationScope scope (model.get());
        scope.onBatchComplete = [&] { ++batchEnds; };
        // The removal and the close of the scope are folded into one change report.
        model->removeFileByActualIndex (0);
    }

    lumora::test::pumpMessagesUntilPostedAreDelivered();
    EXPECT_EQ (changes, 1);
    EXPECT_EQ (model->getVisibleFileCount(), 0);
    ASSERT_TRUE (lumora::test::pumpMessagesUntil ([this] { return alerts.count() == 1; }, 5000));
    EXPECT_TRUE (model->getLoadErrors().getErrors().isEmpty());
}

TEST_F (AudioFileCollectionModelTest, BatchWhoseLastLoadEndedInTheReducedCompletionStillEnds)
{
    Model::AudioFileLoadTracker::Ptr tracker;
    juce::WaitableEvent open;
    model->onLoadJobCreated = [&] (Model::AudioFileLoadJob& job)
    {
        tracker = job.tracker;
        job.onProgress = [&open] (float p) { if (p == 0.1f) open.wait (10000); };
    };
    int batchEnds = 0;

    {
        RAIIGuards::BatchOperationScope scope (model.get());
        scope.onBatchComplete = [&] { ++batchEnds; };
        model->performAsyncEnqueue (wav ("a.wav"), Preflight::Required);
    }

    ASSERT_NE (tracker, nullptr);
    // This completion removes the tracker but does not end the batch, so the batch stays active
    // with no load left to end it.
    model->handleTrackerCompletionThreadSafe (tracker);
    EXPECT_EQ (model->getNumLoadTrackers(), 0);
    EXPECT_TRUE (model->isAsyncBatchActive());

    // The next refresh on the message thread finishes the batch instead of
    // leaving the list frozen.
    model->setSearchText ({});
    EXPECT_FALSE (model->isAsyncBatchActive());
    EXPECT_EQ (batchEnds, 1);
    EXPECT_EQ (model->getVisibleFileCount(), 1);

    open.signal();
    EXPECT_TRUE (waitIdle());
}

//==============================================================================
TEST_F (AudioFileCollectionModelTest, DestroyedOnTheMessageThreadWhileTenFilesLoad)
{
    gate.attach (*model);
    std::vector<AudioFileModel::Ptr> placeholders;

    for (int i = 0; i < 10; ++i)
    {
        model->performAsyncEnqueue (wav ("f" + juce::String (i) + ".wav"), Preflight::Required);
        placeholders.push_back (model->getUnfilteredFile (i));
    }

    gate.release();
    model.reset();
    const int changesAtEnd = changes;
    lumora::test::pumpMessagesFor (200);
    EXPECT_EQ (changes, changesAtEnd);
    EXPECT_EQ (alerts.count(), 0u);

    // A count of one means only this vector still holds the placeholder: no job, tracker or queued
    // message kept a reference.
    for (const auto& p : placeholders)
        EXPECT_EQ (p->getReferenceCount(), 1);
}

TEST_F (AudioFileCollectionModelTest, DestroyedOnAnotherThreadWhileTheMessageThreadIsHeld)
{
    gate.attach (*model);
    std::vector<AudioFileModel::Ptr> placeholders;

    for (int i = 0; i < 3; ++i)
    {
        model->performAsyncEnqueue (wav ("f" + juce::String (i) + ".wav"), Preflight::Required);
        placeholders.push_back (model->getUnfilteredFile (i));
    }

    std::atomic<bool> destroyed { false };
    // The test keeps off the gate and the model until destroyed is set, since this thread is using
    // both.
    std::thread destroyer ([this, &destroyed]
                           {
                               gate.release();
                               model.reset();
                               destroyed = true;
                           });

    // The message thread answers nothing for a while, then resumes.
    std::this_thread::sleep_for (std::chrono::milliseconds (1500));
    const int changesBefore = changes;
    EXPECT_TRUE (lumora::test::pumpMessagesUntil ([&] { return destroyed.load(); }, 30000));
    destroyer.join();
    lumora::test::pumpMessagesFor (200);

    EXPECT_EQ (changes, changesBefore);

    // No load result reached the placeholders: completions that come up during or after teardown
    // are dropped.
    for (const auto& p : placeholders)
        EXPECT_EQ (p->sampleRate, 0.0);
}

TEST_F (AudioFileCollectionModelTest, StuckJobDoesNotHoldUpTeardown)
{
    JobGate stuck (0.5f);
    stuck.attach (*model);
    model->performAsyncEnqueue (wav ("stuck.wav"), Preflight::Required);
    ASSERT_TRUE (lumora::test::pumpMessagesUntil ([&] { return stuck.held.load() == 1; }, 10000));

    model.reset();
    // Teardown has returned although the job is still held at 0.5, so the job count is still 1.
    // The wait after the release is needed because the job's callback points at the local gate,
    // which must not go first.
    EXPECT_EQ (setup.engine->getBackgroundJobManager().getNumJobs(), 1);
    stuck.release();
    EXPECT_TRUE (lumora::test::pumpMessagesUntil ([this] { return setup.engine->getBackgroundJobManager().getNumJobs() == 0; }, 10000));
}

// Without a message manager, loads complete on their worker and the teardown
// completes what is left on the destroying thread.
TEST (AudioFileCollectionModelChild, ChildEntry_TeardownWithoutMessageManager)
{
    // Deleting the message manager affects the whole process, so this body may run only in the
    // child started by the test below.
    LUMORA_REQUIRE_SANDBOXED_CHILD();
    lumora::test::TempFolder work;
    lumora::test::EngineWithEdit setup;
    juce::MessageManager::deleteInstance();
    ASSERT_EQ (juce::MessageManager::getInstanceWithoutCreating(), nullptr);

    auto model = std::make_shared<Model> (*setup.engine, nullptr);
    std::atomic<int> changes { 0 };
    model->addChangeCallback ([&changes] { ++changes; });
    const auto file = [&work] (const juce::String& name)
    {
        const auto f = work.child (name);
        EXPECT_TRUE (lumora::test::writeTestWav (f, 44100.0, 1, 16, 441, [] (int, int) { return 0.0f; }));
        return f;
    };

    // Loads complete on their worker, listeners are called there at once.
    model->performAsyncEnqueue (file ("a.wav"), Preflight::Required);
    model->performAsyncEnqueue (file ("b.wav"), Preflight::Required);
    // There is no message loop to pump here, so the test polls with sleeps, up to 1000 * 10 ms =
    // 10 s.
    for (int i = 0; i < 1000 && model->getNumLoadTrackers() > 0; ++i)
        std::this_thread::sleep_for (std::chrono::milliseconds (10));
    ASSERT_EQ (model->getNumLoadTrackers(), 0);
    EXPECT_GT (model->getUnfilteredFile (0)->sampleRate, 0.0);
    EXPECT_GT (model->getUnfilteredFile (1)->sampleRate, 0.0);
    EXPECT_GE (changes.load(), 4);

    // Teardown while three loads wait: the destroying thread ends them.
    JobGate gate (0.1f);
    gate.attach (*model);
    std::vector<AudioFileModel::Ptr> placeholders;
    for (int i = 0; i < 3; ++i)
    {
        model->performAsyncEnqueue (file ("f" + juce::String (i) + ".wav"), Preflight::Required);
        // a.wav and b.wav occupy 0 and 1, so the new placeholders start at index 2.
        placeholders.push_back (model->getUnfilteredFile (2 + i));
    }
    ASSERT_EQ (model->getNumLoadTrackers(), 3);

    const int changesBefore = changes.load();
    // The destroying thread is busy in reset, so another thread opens the gate after 100 ms;
    // teardown is meant to begin with all three loads held.
    std::thread opener ([&gate] { std::this_thread::sleep_for (std::chrono::milliseconds (100)); gate.release(); });
    model.reset();
    opener.join();
    EXPECT_EQ (changes.load(), changesBefore);

    for (const auto& p : placeholders)
    {
        EXPECT_EQ (p->sampleRate, 0.0);
        EXPECT_EQ (p->getReferenceCount(), 1);
    }

    for (int i = 0; i < 1000 && setup.engine->getBackgroundJobManager().getNumJobs() > 0; ++i)
        std::this_thread::sleep_for (std::chrono::milliseconds (10));
    EXPECT_EQ (setup.engine->getBackgroundJobManager().getNumJobs(), 0);
}

TEST (AudioFileCollectionModelChild, TeardownWithoutMessageManager)
{
    lumora::test::TempFolder folder;
    // The name must match the child entry test exactly, since it selects what the child process
    // runs and is looked up again in the result.
    const auto run = lumora::test::runSandboxedChild ("AudioFileCollectionModelChild.ChildEntry_TeardownWithoutMessageManager", folder.get());
    EXPECT_TRUE (run.passed ("AudioFileCollectionModelChild.ChildEntry_TeardownWithoutMessageManager")) << run.output;
}

//==============================================================================
TEST_F (AudioFileCollectionModelTest, FormatAndSearchFilters)
{
    // The gate keeps the one-byte files as placeholders; without it their loads would fail and
    // remove the entries. Name filters work on placeholders because they need nothing from the
    // audio.
    gate.attach (*model);

    for (const auto* n : { "take.wav", "TAKE.Wav", "take.aiff", "notes", "kick_01.wav", "BigKick.aif", "drums.wav", "a*b.wav" })
        model->performAsyncEnqueue (emptyFile (n), Preflight::Required);

    ASSERT_EQ (model->getTotalFileCount(), 8);

    struct Case
    {
        juce::StringArray formats;
        juce::String search;
        juce::StringArray expected;
    };

    // Formats are compared with the extension, ignoring case, so notes, which has none, is hidden
    // by a format filter. The search is a case-insensitive match within the name without its
    // extension: wav finds nothing, and * is a plain character rather than a wildcard.
    const Case cases[] = {
        { { "WAV" }, "take", { "take.wav", "TAKE.Wav" } },
        { { "wav" }, "", { "a*b.wav", "drums.wav", "kick_01.wav", "take.wav", "TAKE.Wav" } },
        { { "wav", "aiff", "aif" }, "notes", {} },
        { {}, "notes", { "notes" } },
        { {}, "Kick", { "BigKick.aif", "kick_01.wav" } },
        { {}, "wav", {} },
        { {}, "*", { "a*b.wav" } },
    };

    for (const auto& c : cases)
    {
        model->setFilterCriteria (c.formats, {}, {}, 0, c.search);
        auto names = visibleNames();
        auto expected = c.expected;
        names.sortNatural();
        expected.sortNatural();
        EXPECT_EQ (names, expected) << c.formats.joinIntoString (",") << " / " << c.search;
    }

    // With a rate filter on, placeholders are hidden.
    model->setFilterCriteria ({}, { 44100 }, {}, 0, {});
    EXPECT_EQ (model->getVisibleFileCount(), 0);
    gate.release();
}

TEST_F (AudioFileCollectionModelTest, RateAndChannelFilters)
{
    model->performAsyncEnqueue (wav ("mono44.wav", 44100.0, 1), Preflight::Required);
    model->performAsyncEnqueue (wav ("stereo48.wav", 48000.0, 2), Preflight::Required);
    model->performAsyncEnqueue (wav ("surround48.wav", 48000.0, 6), Preflight::Required);
    ASSERT_TRUE (waitIdle());

    model->setFilterCriteria ({}, { 44100 }, {}, 0, {});
    EXPECT_EQ (visibleNames(), juce::StringArray { "mono44.wav" });
    model->setFilterCriteria ({}, {}, {}, 0, {});
    EXPECT_EQ (model->getVisibleFileCount(), 3);
    // 2 means exactly two channels: the six-channel file is left out as well as the mono one. The
    // 0 passed before switches this filter off.
    model->setFilterCriteria ({}, {}, {}, 2, {});
    EXPECT_EQ (visibleNames(), juce::StringArray { "stereo48.wav" });
}

TEST_F (AudioFileCollectionModelTest, SortModes)
{
    model->performAsyncEnqueue (wav ("b.wav", 44100.0, 1, 0.02), Preflight::Required);
    model->performAsyncEnqueue (wav ("a.wav", 44100.0, 1, 0.05), Preflight::Required);
    model->performAsyncEnqueue (wav ("c.wav", 44100.0, 1, 0.5), Preflight::Required);
    ASSERT_TRUE (waitIdle());
    // Waiting for the analysis count to reach zero means no background analysis is still running
    // when the levels are set by hand further down.
    ASSERT_TRUE (lumora::test::pumpMessagesUntil ([] { return AudioFileModel::s_activeAsyncAnalysisJobs.load() == 0; }, 30000));
    lumora::test::pumpMessagesUntilPostedAreDelivered();

    EXPECT_EQ (visibleNames(), (juce::StringArray { "a.wav", "b.wav", "c.wav" }));
    model->setSortModeAndDirection (0, 1);
    EXPECT_EQ (visibleNames(), (juce::StringArray { "c.wav", "b.wav", "a.wav" }));

    // 0.02 s and 0.05 s both count as 0.1 s: c is last ascending, first descending.
    model->setSortModeAndDirection (3, 0);
    EXPECT_EQ (visibleNames()[2], "c.wav");
    model->setSortModeAndDirection (3, 1);
    EXPECT_EQ (visibleNames()[0], "c.wav");

    // Measured files lead in both directions; -70 counts as not measured.
    model->getUnfilteredFile (0)->lufsLevel = -70.0f;  // b
    model->getUnfilteredFile (1)->lufsLevel = -20.0f;  // a
    model->getUnfilteredFile (2)->lufsLevel = -10.0f;  // c
    // Mode 6 sorts by the levels just written: ascending puts a at -20 before c at -10, descending
    // swaps those two and leaves b last.
    model->setSortModeAndDirection (6, 0);
    EXPECT_EQ (visibleNames(), (juce::StringArray { "a.wav", "c.wav", "b.wav" }));
    model->setSortModeAndDirection (6, 1);
    EXPECT_EQ (visibleNames(), (juce::StringArray { "c.wav", "a.wav", "b.wav" }));
}

TEST_F (AudioFileCollectionModelTest, VisibleListWaitsForTheBatchAndHiddenSelectionStays)
{
    addLoaded ({ "a.wav" });
    model->selectFile (0, false);

    {
        RAIIGuards::BatchOperationScope scope (model.get());
        model->performAsyncEnqueue (wav ("b.wav"), Preflight::Required);
        ASSERT_TRUE (lumora::test::pumpMessagesUntil ([this] { return model->getNumLoadTrackers() == 0; }, 20000));
        EXPECT_EQ (visibleNames(), juce::StringArray { "a.wav" });
    }

    EXPECT_EQ (visibleNames(), (juce::StringArray { "a.wav", "b.wav" }));

    // The search hides a.wav without deselecting it: the selection holds actual indices, so
    // filtering does not disturb it.
    model->setSearchText ("b");
    EXPECT_EQ (visibleNames(), juce::StringArray { "b.wav" });
    EXPECT_EQ (model->getSelectedActualIndices(), std::vector<int> { 0 });
    EXPECT_EQ (model->getSelectedFile()->file.getFileName(), "a.wav");
}

//==============================================================================
namespace
{
// ftruncate sets the length without writing data, so a file of 2 GB takes almost no disk space on
// file systems that support sparse files.
juce::File sparseFile (const juce::File& f, juce::int64 size)
{
    const int fd = ::open (f.getFullPathName().toRawUTF8(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    EXPECT_GE (fd, 0);
    EXPECT_EQ (::ftruncate (fd, size), 0);
    ::close (fd);
    return f;
}

// Returns the frontmost modal component if it is an alert window, and null if there is none or it
// is of another kind.
juce::AlertWindow* openAlert()
{
    auto* mcm = juce::ModalComponentManager::getInstance();
    return mcm->getNumModalComponents() > 0 ? dynamic_cast<juce::AlertWindow*> (mcm->getModalComponent (0)) : nullptr;
}
} // namespace

TEST_F (AudioFileCollectionModelTest, LargeFileQuestion)
{
    // The sparse files hold no audio; keeping their loads at the gate stops them from failing and
    // changing the file counts below.
    gate.attach (*model);
    // 2147483648 bytes is 2 * 1024^3, which is still accepted without a question; one byte more
    // brings it up.
    const auto exact = sparseFile (work.child ("exact.wav"), 2147483648LL);
    const auto big = sparseFile (work.child ("big.wav"), 2147483649LL);

    model->addFileAsync (exact);
    EXPECT_EQ (openAlert(), nullptr);
    EXPECT_EQ (model->getTotalFileCount(), 1);

    // Away from the message thread no window is put up, and the large file is added without
    // asking.
    std::thread other ([this, big] { model->addFileAsync (big); });
    other.join();
    EXPECT_EQ (openAlert(), nullptr);
    EXPECT_EQ (model->getTotalFileCount(), 2);
    model->removeFileByActualIndex (1);

    struct Case
    {
        int result;
        bool tick;
        int expectedFiles;
        bool stored;
    };

    // Dismissing with 0 adds nothing and ignores the tick. Result 1 adds the file, taking the
    // count from 1 to 2, and stores the tick with one write.
    for (const auto& c : { Case { 0, true, 1, false }, Case { 1, true, 2, true } })
    {
        settings.suppress = false;
        settings.writes = 0;
        model->addFileAsync (big);
        auto* alert = openAlert();
        ASSERT_NE (alert, nullptr);
        EXPECT_EQ (alert->getName(), "Large File Warning");
        EXPECT_EQ (Model::makeLargeFileWarningMessage (big, big.getSize()),
                   "Warning: \"big.wav\" (2.00 GB) is a very large file and may degrade performance.\n\nContinue loading?");
        auto* toggle = dynamic_cast<juce::ToggleButton*> (alert->getCustomComponent (0));
        ASSERT_NE (toggle, nullptr);
        toggle->setToggleState (c.tick, juce::dontSendNotification);
        // The window closes and its answer is handled through the message loop, so pumping must
        // come before the counts are read.
        alert->exitModalState (c.result);
        ASSERT_TRUE (lumora::test::pumpMessagesUntil ([] { return openAlert() == nullptr; }, 5000));
        lumora::test::pumpMessagesUntilPostedAreDelivered();
        EXPECT_EQ (model->getTotalFileCount(), c.expectedFiles);
        EXPECT_EQ (settings.writes, c.stored ? 1 : 0);
    }

    // Continue after the model has gone does nothing.
    EXPECT_TRUE (settings.suppress);
    // The last case stored the suppression and added big.wav; both are undone so that the question
    // appears again.
    settings.suppress = false;
    model->removeFileByActualIndex (1);
    model->addFileAsync (big);
    auto* alert = openAlert();
    ASSERT_NE (alert, nullptr);
    gate.release();
    model.reset();
    settings.writes = 0;
    alert->exitModalState (1);
    ASSERT_TRUE (lumora::test::pumpMessagesUntil ([] { return openAlert() == nullptr; }, 5000));
    EXPECT_EQ (settings.writes, 0);
}
