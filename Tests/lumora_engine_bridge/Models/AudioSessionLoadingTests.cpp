/*
 * Drives AudioSession, alone or through an AudioSystemManager, with short generated WAV files and
 * checks the clip, the transport and the session's own figures after each step. Sessions built by
 * the fixture share one recorder of successful state transitions, so a test clears the records
 * before the step whose transitions it checks. Sessions owned by a manager matter where the
 * duration cache decides the clip's length; those made by the fixture read it from the file. Two
 * tests use a second thread, one to show that a processed load is refused there, the other to run
 * a teardown against a busy message thread.
 */
#include <gtest/gtest.h>

#include "Support/EngineTestSupport.h"
#include "Support/LumoraTestSupport.h"
#include "lumora_core/Models/LumoraNodeGraph.h"
#include "lumora_core/utils/IUndoHost.h"
#include "lumora_core/utils/LumoraLogging.h"
#include "lumora_engine/edit/Clip.h"
#include "lumora_engine/playback/TransportControl.h"
#include "lumora_engine_bridge/Models/AudioFileModel.h"
#include "lumora_engine_bridge/Models/AudioSession.h"
#include "lumora_engine_bridge/Models/AudioSystemManager.h"
#include "lumora_engine_bridge/Models/EngineBridgeTestFakes.h"

#include <cmath>
#include <limits>
#include <thread>

// Loading files into the preview session, its playback speed, the clip's
// widening to the measured duration and the session's teardown, on an engine
// without audio hardware. The test thread is the message thread, so a load's
// completion and the state machine's reports run before each call returns.
namespace
{
namespace te = lumora::engine;
using S = TransportState;

struct Recorder : StateChangeListener
{
    /** Only the transitions made: refused requests are reported too. */
    void transportStateChanged (const TransportStateChangeInfo& info) override
    {
        if (info.wasSuccessful)
            records.push_back (info);
    }

    std::vector<S> states() const
    {
        std::vector<S> result;
        for (auto& r : records)
            result.push_back (r.newState);
        return result;
    }

    std::vector<TransportStateChangeInfo> records;
};

struct LoadingFixture : public ::testing::Test
{
    // JUCE's message manager must exist before the engine is made and go after it, so this member
    // stands first. The adapter takes the engine and therefore follows setup.
    juce::ScopedJuceInitialiser_GUI juce;
    lumora::test::EngineWithEdit setup;
    TracktionDeviceAdapter adapter { *setup.engine, nullptr };
    Recorder recorder;

    /** A mono 8 kHz WAV of the given length. */
    juce::File wav (const juce::String& name, double seconds) const
    {
        auto file = setup.folder.getChildFile (name);
        // Seconds become whole frames, 2.0 s giving 16000. EXPECT_TRUE is used because ASSERT_TRUE
        // can't stand in a function that returns a value.
        EXPECT_TRUE (lumora::test::writeTestWav (file, 8000.0, 1, (int) std::llround (seconds * 8000.0), 16));
        return file;
    }

    // With defer set the session starts without an Edit. The recorder is a fixture member and
    // outlives the sessions that tests hold as locals.
    std::unique_ptr<AudioSession> makeSession (bool offline = false, bool defer = false)
    {
        auto s = std::make_unique<AudioSession> (*setup.engine, adapter, offline, defer);
        s->addStateChangeListener (&recorder);
        return s;
    }

    static std::vector<te::Clip*> clipsOf (AudioSession& s) { return s.getEdit()->getAudioTracks().front()->getClips(); }

    // Callers must have loaded a file, since a clip has to be there to dereference. A count other
    // than 1 is recorded as a failure without stopping the test.
    static te::AudioClipBase& onlyClip (AudioSession& s)
    {
        auto clips = clipsOf (s);
        EXPECT_EQ (clips.size(), 1u);
        return *dynamic_cast<te::AudioClipBase*> (clips.front());
    }

    std::unique_ptr<LumoraNodeGraph> makeGraph() const
    {
        return std::make_unique<LumoraNodeGraph> (lumora::sharedNullUndoHost(), nullptr);
    }
};
} // namespace

//==============================================================================
TEST_F (LoadingFixture, RefusedLoadsKeepOrClearTheSessionAsTheirCaseSays)
{
    const auto take = wav ("take.wav", 2.0);
    const auto missing = setup.folder.getChildFile ("missing.wav");
    const auto folder = setup.folder.getChildFile ("a folder.wav");
    folder.createDirectory();

    struct Case
    {
        const char* name;
        juce::File file;
        bool loadRunning;
        S state;
        juce::String error;
        bool keepsFile;
    };

    const Case cases[] = {
        { "a load running", take, true, S::Stopped, "File load already in progress", true },
        { "a missing path", missing, false, S::Stopped, "File does not exist: " + missing.getFullPathName(), false },
        { "a folder", folder, false, S::Stopped, "File does not exist: " + folder.getFullPathName(), false },
    };

    for (const auto& c : cases)
    {
        auto s = makeSession();
        ASSERT_TRUE (s->loadFileForPlayback (take)) << c.name;
        ASSERT_EQ (s->getCurrentFile(), take);
        // The flag is set by hand to stand for a load in progress, since loads complete before
        // they return and none could still be running here.
        s->setFileLoadInProgress (c.loadRunning);
        recorder.records.clear();

        // A load refused because another runs leaves the take loaded and makes no transition. A
        // bad path instead clears the session, clip included, and ends in Stopped with the message
        // set, not in Error.
        EXPECT_FALSE (s->loadFileForPlayback (c.file)) << c.name;
        EXPECT_EQ (s->getTransportState(), c.state) << c.name;
        EXPECT_EQ (s->getLastErrorMessage(), c.error) << c.name;
        EXPECT_EQ (s->getCurrentFile(), c.keepsFile ? take : juce::File()) << c.name;
        EXPECT_EQ (s->hasLoadedAudioFile(), c.keepsFile) << c.name;

        if (c.loadRunning)
            EXPECT_TRUE (recorder.records.empty()) << c.name;
        else
            EXPECT_TRUE (clipsOf (*s).empty()) << c.name;

        s->removeStateChangeListener (&recorder);
    }
}

TEST_F (LoadingFixture, RefusedProcessedLoadsNameTheirReason)
{
    const auto take = wav ("take.wav", 2.0);
    const auto missing = setup.folder.getChildFile ("processed-missing.wav");
    const auto empty = setup.folder.getChildFile ("processed-empty.wav");
    empty.create();

    for (const auto& [file, error] : { std::pair { missing, "Processed file does not exist: " + missing.getFullPathName() },
                                       std::pair { empty, "Processed file is empty: " + empty.getFullPathName() } })
    {
        auto s = makeSession();
        EXPECT_FALSE (s->loadProcessedAudio (file));
        EXPECT_EQ (s->getTransportState(), S::Error);
        EXPECT_EQ (s->getLastErrorMessage(), error);
        s->removeStateChangeListener (&recorder);
    }

    auto s = makeSession();
    const int assertionsBefore = lumora::logging::getFailedAssertionCount();
    bool result = true;
    // The load is refused because of its calling thread, although the file itself exists and has
    // audio, and it counts one failed assertion. The join comes before result is read, which makes
    // the plain bool visible to this thread.
    std::thread other ([&] { result = s->loadProcessedAudio (take); });
    other.join();

    EXPECT_FALSE (result);
    EXPECT_EQ (s->getLastErrorMessage(), "loadProcessedAudio called from non-message thread");
    EXPECT_EQ (lumora::logging::getFailedAssertionCount(), assertionsBefore + 1);
    EXPECT_EQ (s->getTransportState(), S::Stopped);
    EXPECT_EQ (s->getCurrentFile(), juce::File());
}

TEST_F (LoadingFixture, LoadingWhilePlayingStopsFirstAndEndsStoppedAtTheStart)
{
    const auto first = wav ("first.wav", 3.0);
    const auto take = wav ("take.wav", 2.0);
    auto s = makeSession();
    auto graph = makeGraph(); // goes first: it lets go of the session itself
    s->setLumoraNodeGraph (graph.get());
    ASSERT_TRUE (s->loadFileForPlayback (first));

    s->transitionToState (S::Playing, "test");
    // A playhead at 1.5 s lies inside both files, so its return to 0 must come from the load and
    // not from clamping to a shorter file.
    s->getEdit()->getTransport().setPosition (1.5);
    recorder.records.clear();

    ASSERT_TRUE (s->loadFileForPlayback (take));
    // Stopping and Stopped come from the forced stop, Preparing opens the load, and the last
    // Stopped marks it ready.
    EXPECT_EQ (recorder.states(), (std::vector<S> { S::Stopping, S::Stopped, S::Preparing, S::Stopped }));
    ASSERT_EQ (recorder.records.size(), 4u);
    EXPECT_EQ (recorder.records[2].reason, "Loading audio file (after forced stop): take.wav");
    EXPECT_EQ (recorder.records[3].reason, "File loaded successfully - ready for playback");
    EXPECT_EQ (s->getTransportState(), S::Stopped);
    EXPECT_DOUBLE_EQ (s->getTransportPositionSeconds(), 0.0);
    EXPECT_EQ (s->getCurrentFile(), take);
    EXPECT_FALSE (s->isFileLoadInProgress());

    // From an error the load first recovers.
    s->transitionToState (S::Error, "test");
    recorder.records.clear();
    ASSERT_TRUE (s->loadFileForPlayback (first));
    ASSERT_FALSE (recorder.records.empty());
    EXPECT_EQ (recorder.records.front().newState, S::Stopped);
    EXPECT_EQ (recorder.records.front().reason, "Recovering from Error state for new file load");
    EXPECT_EQ (s->getTransportState(), S::Stopped);

    s->setLumoraNodeGraph (nullptr);
    s->removeStateChangeListener (&recorder);
}

TEST_F (LoadingFixture, ReloadingTheSameFileKeepsOneClipAlsoAfterItWasWidened)
{
    const auto take = wav ("take.wav", 2.0);
    AudioSystemManager manager (*setup.engine, adapter, nullptr, false, false, nullptr);
    auto& s = *manager.getAudioSession();
    manager.setCachedDurationSeconds (take, 2.0);

    ASSERT_TRUE (s.loadFileForPlayback (take));
    ASSERT_TRUE (s.loadFileForPlayback (take));
    EXPECT_EQ (clipsOf (s).size(), 1u);
    EXPECT_EQ (s.getCurrentFile(), take);

    // The count names the load that the duration was measured for; a newer load would make it
    // stale. The widened clip may be far longer than the 2 s file.
    ASSERT_TRUE (s.expandLoadedClipLength (1200.0, s.getLoadRequestCount()));
    EXPECT_DOUBLE_EQ (onlyClip (s).getPosition().getEnd(), 1200.0);
    // A reload looks up the length in the cache, so the widened figure has to be stored there for
    // the clip to stay at 1200 s.
    manager.setCachedDurationSeconds (take, 1200.0);

    ASSERT_TRUE (s.loadFileForPlayback (take));
    const auto position = onlyClip (s).getPosition();
    EXPECT_DOUBLE_EQ (position.getStart(), 0.0);
    EXPECT_DOUBLE_EQ (position.getEnd(), 1200.0);
    EXPECT_DOUBLE_EQ (s.getLoadedDuration(), 1200.0);
}

// Three sources of the length, on one 2 s file: a manager without a cached duration gives a
// provisional 10 s and queues one request for the real one, a cached duration of 3.5 s wins over
// the file and queues nothing, and a session without a manager reads the 2 s from the file.
TEST_F (LoadingFixture, TheClipLengthComesFromTheDurationCacheOrTheFile)
{
    const auto take = wav ("take.wav", 2.0);

    {
        AudioSystemManager manager (*setup.engine, adapter, nullptr, false, false, nullptr);
        auto& s = *manager.getAudioSession();
        ASSERT_TRUE (s.loadFileForPlayback (take));
        EXPECT_DOUBLE_EQ (onlyClip (s).getPosition().getLength(), 10.0);
        EXPECT_DOUBLE_EQ (s.getLoadedDuration(), 10.0);
        ASSERT_EQ (manager.getPendingDurationRequests().size(), 1u);
        EXPECT_EQ (manager.getPendingDurationRequests().front(), take);
    }
    {
        AudioSystemManager manager (*setup.engine, adapter, nullptr, false, false, nullptr);
        manager.setCachedDurationSeconds (take, 3.5);
        auto& s = *manager.getAudioSession();
        ASSERT_TRUE (s.loadFileForPlayback (take));
        EXPECT_DOUBLE_EQ (onlyClip (s).getPosition().getLength(), 3.5);
        EXPECT_TRUE (manager.getPendingDurationRequests().empty());
    }

    auto s = makeSession();
    ASSERT_TRUE (s->loadFileForPlayback (take));
    EXPECT_NEAR (onlyClip (*s).getPosition().getLength(), 2.0, 1.0e-9);
    EXPECT_NEAR (s->getSourceDuration(), 2.0, 1.0e-9);
    s->removeStateChangeListener (&recorder);
}

TEST_F (LoadingFixture, TheRequestedSpeedShapesTheNewClipUnlessTheFileIsProcessed)
{
    const auto take = wav ("take.wav", 4.0);

    struct Case { double requested; bool processed; double ratio; double length; double current; };

    // A ratio as close to 1 as 1.0004 leaves the clip unstretched at 4 s, though the session still
    // reports 1.0004. At 2.0 the 4 s source fills 4 / 2 = 2 s. A processed file ignores the
    // request and plays at 1.0.
    for (const auto c : { Case { 1.0004, false, 1.0, 4.0, 1.0004 },
                          Case { 2.0, false, 2.0, 2.0, 2.0 },
                          Case { 2.0, true, 1.0, 4.0, 1.0 } })
    {
        auto s = makeSession();
        ASSERT_TRUE (s->setPlaybackSpeed (c.requested));
        ASSERT_TRUE (s->loadFileForPlayback (take, false, c.processed));
        auto& clip = onlyClip (*s);
        EXPECT_DOUBLE_EQ (clip.getSpeedRatio(), c.ratio) << c.requested;
        EXPECT_NEAR (clip.getPosition().getLength(), c.length, 1.0e-9) << c.requested;
        EXPECT_DOUBLE_EQ (s->getCurrentPlaybackSpeed(), c.current) << c.requested;
        EXPECT_EQ (s->isPlayingProcessedAudio(), c.processed);
        s->removeStateChangeListener (&recorder);
    }
}

TEST_F (LoadingFixture, APreservedLoopRangeIsFittedToTheNewClip)
{
    const auto first = wav ("first.wav", 10.0);
    const auto take = wav ("take.wav", 4.0);

    struct Case { double start, end; double newStart, newEnd; bool looping; };

    // The new clip ends at 4 s. The loop 2 to 5 is cut to 2 to 4. The loop 5 to 8 lies wholly
    // beyond the end and becomes the whole clip, 0 to 4. The loop 3.95 to 6 keeps only 0.05 s, and
    // looping is switched off.
    for (const auto c : { Case { 2.0, 5.0, 2.0, 4.0, true },
                          Case { 5.0, 8.0, 0.0, 4.0, true },
                          Case { 3.95, 6.0, 3.95, 4.0, false } })
    {
        auto s = makeSession();
        ASSERT_TRUE (s->loadFileForPlayback (first));
        // The reference is read again after the next load, so this relies on the session keeping
        // the same Edit from one load to the next.
        auto& transport = s->getEdit()->getTransport();
        transport.setLoopRange ({ c.start, c.end });
        transport.looping = true;

        ASSERT_TRUE (s->loadFileForPlayback (take, true, false));
        const auto loop = transport.getLoopRange();
        EXPECT_NEAR (loop.getStart(), c.newStart, 1.0e-9) << c.start;
        EXPECT_NEAR (loop.getEnd(), c.newEnd, 1.0e-9) << c.start;
        EXPECT_EQ (transport.looping.get(), c.looping) << c.start;
        s->removeStateChangeListener (&recorder);
    }

    // A processed copy plays in place of the source, which stays named.
    auto s = makeSession();
    ASSERT_TRUE (s->loadFileForPlayback (first));
    ASSERT_TRUE (s->loadProcessedAudio (take));
    EXPECT_EQ (s->getCurrentFile(), take);
    EXPECT_EQ (s->getCurrentSourceFile(), first);
    EXPECT_TRUE (s->isPlayingProcessedAudio());
    s->removeStateChangeListener (&recorder);
}

//==============================================================================
TEST_F (LoadingFixture, RefusedSpeedsChangeNothing)
{
    auto s = makeSession();
    const auto file = wav ("take.wav", 10.0);
    ASSERT_TRUE (s->loadFileForPlayback (file));

    // The range is 0.25 to 4.0 with both ends allowed. The first two values lie just outside it,
    // and NaN and infinity have to be refused as well; a NaN compares as neither below nor above a
    // limit.
    for (const double speed : { 0.2499, 4.0001, std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity() })
    {
        EXPECT_FALSE (s->setPlaybackSpeed (speed)) << speed;
        EXPECT_DOUBLE_EQ (s->getRequestedPlaybackSpeed(), 1.0);
        EXPECT_DOUBLE_EQ (s->getCurrentPlaybackSpeed(), 1.0);
        EXPECT_DOUBLE_EQ ((double) s->getSharedSpeedValue().getValue(), 1.0);
        EXPECT_DOUBLE_EQ (onlyClip (*s).getPosition().getLength(), 10.0);
    }

    for (const double speed : { 0.25, 4.0 })
    {
        EXPECT_TRUE (s->setPlaybackSpeed (speed));
        EXPECT_DOUBLE_EQ (s->getCurrentPlaybackSpeed(), speed);
    }

    s->removeStateChangeListener (&recorder);
}

// Length in the Edit is source length divided by speed: 10 s become 20 s at 0.5 and 5 s at 2.0.
// The playhead keeps its place in the source, so 4 s at speed 1 becomes 2 s at speed 2, and 4 s
// again on the way back. The source duration stays 10 s at speed 2.
TEST_F (LoadingFixture, ASpeedChangeRetimesTheClipTheLoopAndThePlayhead)
{
    auto s = makeSession();
    ASSERT_TRUE (s->loadFileForPlayback (wav ("take.wav", 10.0)));
    auto& transport = s->getEdit()->getTransport();

    ASSERT_TRUE (s->setPlaybackSpeed (0.5));
    EXPECT_NEAR (onlyClip (*s).getPosition().getLength(), 20.0, 1.0e-9);
    ASSERT_TRUE (s->setPlaybackSpeed (1.0));
    transport.setPosition (4.0);

    ASSERT_TRUE (s->setPlaybackSpeed (2.0));
    EXPECT_NEAR (onlyClip (*s).getPosition().getLength(), 5.0, 1.0e-9);
    EXPECT_DOUBLE_EQ (onlyClip (*s).getSpeedRatio(), 2.0);
    EXPECT_NEAR (s->getLoadedDuration(), 5.0, 1.0e-9);
    EXPECT_NEAR (s->getSourceDuration(), 10.0, 1.0e-9);
    EXPECT_NEAR (transport.getLoopRange().getStart(), 0.0, 1.0e-9);
    EXPECT_NEAR (transport.getLoopRange().getEnd(), 5.0, 1.0e-9);
    EXPECT_NEAR (transport.getPosition(), 2.0, 1.0e-9);
    EXPECT_DOUBLE_EQ ((double) s->getSharedSpeedValue().getValue(), 2.0);

    ASSERT_TRUE (s->setPlaybackSpeed (1.0));
    EXPECT_NEAR (transport.getPosition(), 4.0, 1.0e-9);
    s->removeStateChangeListener (&recorder);
}

TEST_F (LoadingFixture, ProcessedAudioAndAMissingEditTakeOnlyTheRequest)
{
    {
        auto s = makeSession();
        ASSERT_TRUE (s->loadFileForPlayback (wav ("take.wav", 4.0), false, true));
        // The call succeeds and records the request, but the clip isn't retimed: the session goes
        // on at 1.0.
        EXPECT_TRUE (s->setPlaybackSpeed (2.0));
        EXPECT_DOUBLE_EQ (s->getRequestedPlaybackSpeed(), 2.0);
        EXPECT_DOUBLE_EQ ((double) s->getSharedSpeedValue().getValue(), 2.0);
        EXPECT_DOUBLE_EQ (s->getCurrentPlaybackSpeed(), 1.0);
        EXPECT_DOUBLE_EQ (onlyClip (*s).getSpeedRatio(), 1.0);
        EXPECT_NEAR (onlyClip (*s).getPosition().getLength(), 4.0, 1.0e-9);
        s->removeStateChangeListener (&recorder);
    }

    // Setting a speed must not create the deferred Edit. With no processed file in the way, the
    // current speed follows the request at once.
    auto s = makeSession (false, true);
    EXPECT_TRUE (s->setPlaybackSpeed (1.5));
    EXPECT_FALSE (s->hasEdit());
    EXPECT_DOUBLE_EQ (s->getRequestedPlaybackSpeed(), 1.5);
    EXPECT_DOUBLE_EQ (s->getCurrentPlaybackSpeed(), 1.5);
    EXPECT_DOUBLE_EQ ((double) s->getSharedSpeedValue().getValue(), 1.5);
    s->removeStateChangeListener (&recorder);
}

//==============================================================================
TEST_F (LoadingFixture, WideningNeedsTheCurrentLoadAndAPositiveDuration)
{
    auto s = makeSession();
    ASSERT_TRUE (s->loadFileForPlayback (wav ("take.wav", 2.0)));
    const auto count = s->getLoadRequestCount();

    // A count one behind stands for a duration that arrives after a newer load, which must not
    // touch the present clip; a duration of 0 is refused too.
    EXPECT_FALSE (s->expandLoadedClipLength (12.0, count - 1));
    EXPECT_FALSE (s->expandLoadedClipLength (0.0, count));
    EXPECT_NEAR (onlyClip (*s).getPosition().getEnd(), 2.0, 1.0e-9);

    // 200000 s is cut to the limit of 172800 s, which is 48 hours.
    ASSERT_TRUE (s->expandLoadedClipLength (200000.0, count));
    EXPECT_DOUBLE_EQ (onlyClip (*s).getPosition().getEnd(), 172800.0);

    // At speed 2 the clip ends after half the duration, and a stopped playhead
    // past the new end moves back to it.
    ASSERT_TRUE (s->setPlaybackSpeed (2.0));
    // The clip is 172800 / 2 = 86400 s long at this point, so 9 s is a valid position until the
    // new duration of 12 s puts the end at 12 / 2 = 6 s.
    s->getEdit()->getTransport().setPosition (9.0);
    ASSERT_TRUE (s->expandLoadedClipLength (12.0, count));
    EXPECT_NEAR (onlyClip (*s).getPosition().getEnd(), 6.0, 1.0e-9);
    EXPECT_NEAR (s->getLoadedDuration(), 6.0, 1.0e-9);
    EXPECT_NEAR (s->getSourceDuration(), 12.0, 1.0e-9);
    EXPECT_NEAR (s->getTransportPositionSeconds(), 6.0, 1.0e-9);
    s->removeStateChangeListener (&recorder);
}

//==============================================================================
TEST_F (LoadingFixture, TeardownRunsOnceAndKeepsAnOfflineEditOnlyWhenAsked)
{
    struct Case { bool offline, quarantine; int kept; };

    // Only offline and quarantine together keep the Edit; either one alone lets it go.
    for (const auto c : { Case { true, true, 1 }, Case { true, false, 0 }, Case { false, true, 0 } })
    {
        lumora::test::ScopedCapturingLogger log;
        auto s = makeSession (c.offline, false);
        ASSERT_TRUE (s->hasEdit());
        // The count is static and carries over between rounds, so each round compares with its own
        // starting value.
        const int before = AudioSession::getNumQuarantinedEdits();

        s->teardownForShutdown (c.quarantine);
        EXPECT_FALSE (s->hasEdit());
        EXPECT_TRUE (s->hasBeenTornDown());
        EXPECT_EQ (AudioSession::getNumQuarantinedEdits(), before + c.kept);
        EXPECT_EQ (log.count ("AudioSession: quarantined offline Edit during shutdown (offline render context)"), c.kept);

        // A second teardown does nothing, and nothing makes an Edit again.
        s->teardownForShutdown (true);
        EXPECT_EQ (AudioSession::getNumQuarantinedEdits(), before + c.kept);
        EXPECT_EQ (s->getEdit(), nullptr);
        s->removeStateChangeListener (&recorder);
    }
}

// The message thread stays inside a task that reads the session's Edit for
// longer than the teardown waits for it: the teardown then runs its step on its
// own thread, but only once the message thread has left that task.
TEST_F (LoadingFixture, AFallbackTeardownNeverRunsBesideTheMessageThreadsWork)
{
    auto s = makeSession();
    ASSERT_TRUE (s->loadFileForPlayback (wav ("take.wav", 2.0)));
    auto* mm = juce::MessageManager::getInstance();
    ASSERT_TRUE (mm->isThisTheMessageThread());

    // The flags are atomic because both threads touch them. overlapped can be raised from either
    // side: by the reader when the Edit vanishes, or by the tearing thread when teardown returns
    // with the task still running.
    std::atomic<bool> inTask { false }, overlapped { false }, finished { false };
    std::atomic<bool> started { false };
    std::thread tearer ([&]
    {
        started = true;
        s->teardownForShutdown (false);
        overlapped = overlapped.load() || inTask.load();
        finished = true;
    });

    while (! started.load())
        std::this_thread::yield();

    // The busy task: 6 s of reading the Edit, while no message is dispatched.
    inTask = true;
    const auto end = juce::Time::getMillisecondCounterHiRes() + 6000.0;
    int reads = 0;

    while (juce::Time::getMillisecondCounterHiRes() < end)
    {
        if (s->getEngineEdit() != nullptr)
            ++reads;
        else
            overlapped = true; // the Edit went while the task was still inside it

        std::this_thread::sleep_for (std::chrono::milliseconds (1));
    }

    // Cleared before messages are dispatched again: from here on the teardown may run, and
    // finishing now is no overlap.
    inTask = false;

    const auto limit = juce::Time::getMillisecondCounterHiRes() + 20000.0;
    // Dispatching in slices of 20 ms lets work posted to this thread go through and the finished
    // flag be read in between; the 20 s limit ends the loop if the flag is not set in that time.
    while (! finished.load() && juce::Time::getMillisecondCounterHiRes() < limit)
        mm->runDispatchLoopUntil (20);

    // The thread uses this function's locals by reference, so it is joined before the results are
    // checked and before the locals go out of scope.
    tearer.join();
    EXPECT_TRUE (finished.load());
    EXPECT_FALSE (overlapped.load());
    EXPECT_GT (reads, 0);
    EXPECT_FALSE (s->hasEdit());
    s->removeStateChangeListener (&recorder);
}

TEST_F (LoadingFixture, TheStoredStateIsPutBackWithinTheEditAndCleared)
{
    auto s = makeSession();
    ASSERT_TRUE (s->loadFileForPlayback (wav ("take.wav", 5.0)));
    auto& transport = s->getEdit()->getTransport();

    // The clip is 5 s long: 12 is pulled back to 5, -3 is raised to 0 and 2.5 is kept.
    for (const auto& [stored, expected] : { std::pair { 12.0, 5.0 }, std::pair { -3.0, 0.0 }, std::pair { 2.5, 2.5 } })
    {
        // Neither a stored result nor the cleared 0 equals 1.0, so a restore that does nothing
        // would show.
        transport.setPosition (1.0);
        s->setStoredTransportState (stored, false);
        s->restoreStoredState();
        EXPECT_NEAR (transport.getPosition(), expected, 1.0e-9) << stored;

        // Cleared: a second restore puts the playhead at 0.
        s->restoreStoredState();
        EXPECT_DOUBLE_EQ (transport.getPosition(), 0.0) << stored;
    }

    auto withoutEdit = makeSession (false, true);
    // Without an Edit there is no transport to move; restoring must pass quietly and must not
    // create one.
    withoutEdit->setStoredTransportState (3.0, false);
    withoutEdit->restoreStoredState();
    EXPECT_FALSE (withoutEdit->hasEdit());
    s->removeStateChangeListener (&recorder);
    withoutEdit->removeStateChangeListener (&recorder);
}

TEST_F (LoadingFixture, AFileModelIsKeptAndItsFileLoaded)
{
    auto s = makeSession();
    EXPECT_FALSE (s->loadFileModel (nullptr));

    const auto take = wav ("take.wav", 2.0);
    AudioFileModel::Ptr model (new AudioFileModel (*setup.engine));
    ASSERT_TRUE (model->loadFile (take));
    ASSERT_TRUE (s->loadFileModel (model));
    EXPECT_EQ (s->getCurrentFileModel(), model.get());
    EXPECT_EQ (s->getCurrentFile(), take);

    // A missing file lets go of the model.
    EXPECT_FALSE (s->loadFileForPlayback (setup.folder.getChildFile ("gone.wav")));
    EXPECT_EQ (s->getCurrentFileModel(), nullptr);
    s->removeStateChangeListener (&recorder);
}
