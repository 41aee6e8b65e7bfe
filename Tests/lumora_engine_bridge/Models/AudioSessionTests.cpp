/*
 * Checks how a preview session creates its Edit, moves its transport state machine, seeks, loops
 * and reports errors. The fixture supplies an engine, a factory for sessions and a recorder that
 * listens to them, and each test compares the recorded reports with the state the session ends in.
 * The state machine and the Edit's transport are separate things here: driveTo moves only the
 * former, so tests that need a running transport start it themselves. Tests of the delayed check
 * after a start must pump the message loop, because its result arrives only after startPlayback
 * has returned.
 */
#include <gtest/gtest.h>

#include "Support/ImpulseResponseFixtures.h"
#include "Support/LumoraTestSupport.h"
#include "lumora_core/Models/LumoraNodeGraph.h"
#include "lumora_core/utils/IUndoHost.h"
#include "lumora_core/utils/LumoraEnvironment.h"
#include "lumora_engine/edit/Clip.h"
#include "lumora_engine/playback/TransportControl.h"
#include "lumora_engine_bridge/Models/AudioSession.h"
#include "lumora_engine_bridge/Models/AudioSystemManager.h"
#include "lumora_engine_bridge/Models/EngineBridgeTestFakes.h"
#include "lumora_engine_bridge/Models/LumoraTracktionPlugin.h"

#include <cmath>
#include <limits>

// The preview session on an engine without audio hardware (so no playback
// context can be made). The test thread is the message thread, so the state
// machine's reports reach the listeners before each transition returns.
namespace
{
namespace te = lumora::engine;
using S = TransportState;

// Keeps a copy of each report in order of arrival, so a test can check the path through the states
// and not just the last one. The sessions of a test share one recorder, so records must be cleared
// before the step under test if earlier steps have reported.
struct Recorder : StateChangeListener
{
    void transportStateChanged (const TransportStateChangeInfo& info) override { records.push_back (info); }
    std::vector<TransportStateChangeInfo> records;
};

struct SessionFixture : public ::testing::Test
{
    // Member order matters: JUCE is initialised before the engine is built and shut down after it
    // is gone, and the adapter and clip file below are built from setup.
    juce::ScopedJuceInitialiser_GUI juce;
    lumora::test::EngineWithEdit setup;
    TracktionDeviceAdapter adapter { *setup.engine, nullptr };
    juce::File clipFile = setup.folder.getChildFile ("clip.wav");

    // The file exists but holds no real audio. The tests depend on a clip's place on the timeline,
    // not on its sound.
    SessionFixture() { clipFile.replaceWithText ("x"); }

    // The listener is attached after construction, so reports made inside the constructor would
    // not be recorded. With defer set the session starts without an Edit, so addClip needs defer
    // to be false.
    std::unique_ptr<AudioSession> makeSession (bool offline, bool defer)
    {
        auto s = std::make_unique<AudioSession> (*setup.engine, adapter, offline, defer);
        s->addStateChangeListener (&recorder);
        return s;
    }

    // The clip's end sets the length of the Edit that the seek and loop tests rely on: a clip from
    // 0.0 to 3.0 gives an Edit of 3 seconds.
    te::WaveAudioClip* addClip (AudioSession& s, double start, double end)
    {
        auto* track = s.getEdit()->getAudioTracks().front();
        return te::insertWaveClip (*track, "clip", clipFile, te::ClipPosition { { start, end }, 0.0 });
    }

    /** Puts the session's state machine into a state through accepted steps. */
    static void driveTo (AudioSession& s, S target)
    {
        switch (target)
        {
            case S::Stopped:   break;
            case S::Preparing: s.transitionToState (S::Preparing, "test"); break;
            case S::Playing:   s.transitionToState (S::Playing, "test"); break;
            case S::Pausing:   s.transitionToState (S::Playing, "test"); s.transitionToState (S::Pausing, "test"); break;
            case S::Paused:    driveTo (s, S::Pausing); s.transitionToState (S::Paused, "test"); break;
            case S::Stopping:  s.transitionToState (S::Playing, "test"); s.transitionToState (S::Stopping, "test"); break;
            case S::Error:     s.transitionToState (S::Error, "test"); break;
        }
        ASSERT_EQ (s.getTransportState(), target);
    }

    Recorder recorder;
};
} // namespace

// Readiness doesn't imply an Edit: an offline session answers ready with none, while a preview
// session in the same condition does not.
TEST_F (SessionFixture, DeferredCreationLeavesNoEditAndOfflineAnswersReady)
{
    auto deferred = makeSession (false, true);
    EXPECT_FALSE (deferred->hasEdit());
    EXPECT_FALSE (deferred->isPlaybackContextReady());
    EXPECT_EQ (deferred->getTransportPositionSeconds(), 0.0);

    auto deferredOffline = makeSession (true, true);
    EXPECT_FALSE (deferredOffline->hasEdit());
    EXPECT_TRUE (deferredOffline->isPlaybackContextReady());
}

TEST_F (SessionFixture, AnOfflineSessionHasItsEditAtOnceEvenHeadlessWithoutADisplay)
{
    // Declared before the session, so the variables are still in force while it is built and
    // destroyed.
    lumora::test::ScopedEnvironmentVariable headless ("LUMORA_HEADLESS", "1");
    lumora::test::ScopedEnvironmentVariable noDisplay ("DISPLAY", "");
    auto s = makeSession (true, false);
    EXPECT_TRUE (s->hasEdit());
    EXPECT_TRUE (s->isPlaybackContextReady());
    // Holds with no clip added, unlike the preview session in the next test, whose new Edit counts
    // as having no length.
    EXPECT_TRUE (s->hasNonZeroEditLength());
}

TEST_F (SessionFixture, AHeadlessPreviewSessionMakesItsEditOnlyWhenForced)
{
    lumora::test::ScopedEnvironmentVariable headless ("LUMORA_HEADLESS", "1");
    auto s = makeSession (false, true);
    // The unforced call returns true although no Edit was made, so callers must ask hasEdit before
    // using one.
    EXPECT_TRUE (s->ensureEditExists (false));
    EXPECT_FALSE (s->hasEdit());
    EXPECT_TRUE (s->ensureEditExists (true));
    ASSERT_TRUE (s->hasEdit());

    auto* edit = s->getEdit();
    EXPECT_EQ (s->getTransportState(), S::Stopped);
    EXPECT_EQ (edit->getTransport().getPosition(), 0.0);
    EXPECT_GE (edit->getAudioTracks().size(), 1u);
    ASSERT_GE (edit->getTempoSequence().getNumTempos(), 1);
    EXPECT_FALSE (s->isPlaybackContextReady()); // no hardware: no context
    EXPECT_FALSE (s->hasNonZeroEditLength());
}

// After setShuttingDown, getEdit returns null instead of creating the deferred Edit. openSession
// and withSession both refuse, the callback isn't run and the generation stays 0.
TEST_F (SessionFixture, ShuttingDownStopsLazyCreationAndTheSessionCallsAreInert)
{
    auto s = makeSession (true, true);
    s->setShuttingDown();
    EXPECT_EQ (s->getEdit(), nullptr);
    EXPECT_FALSE (s->hasEdit());

    bool called = false;
    EXPECT_FALSE (s->openSession());
    EXPECT_EQ (s->currentGeneration(), 0u);
    EXPECT_FALSE (s->withSession ([&] { called = true; }));
    EXPECT_FALSE (called);
}

// A stop that didn't come through the session is judged by the current state. Playing passes
// through Stopping to Stopped, Preparing goes straight to Stopped, and Paused stays without a
// report, since a still transport is what a pause expects. The published playing flag is cleared
// in all three cases.
TEST_F (SessionFixture, TheTransportStoppingByItselfEndsPlayingButNotPaused)
{
    struct Case { S state; S expected; std::vector<S> reported; };

    for (const auto& c : { Case { S::Playing, S::Stopped, { S::Stopping, S::Stopped } },
                           Case { S::Preparing, S::Stopped, { S::Stopped } },
                           Case { S::Paused, S::Paused, {} } })
    {
        auto s = makeSession (false, false);
        ASSERT_TRUE (s->hasEdit());
        addClip (*s, 0.0, 2.0);
        driveTo (*s, c.state);

        auto& transport = s->getEdit()->getTransport();
        transport.play (false);
        s->publishTransportPlayingForEof (true);
        // Drops the reports made by driveTo, so only those caused by the stop are counted.
        recorder.records.clear();

        transport.stop (false, false, true);
        // Called by hand so that the event is handled here and now, without pumping the message
        // loop.
        s->changeListenerCallback (&transport);

        EXPECT_EQ (s->getTransportState(), c.expected);
        ASSERT_EQ (recorder.records.size(), c.reported.size());
        for (size_t i = 0; i < c.reported.size(); ++i)
        {
            EXPECT_EQ (recorder.records[i].newState, c.reported[i]);
            EXPECT_TRUE (recorder.records[i].wasSuccessful);
            EXPECT_EQ (recorder.records[i].reason, "Transport stopped (change event)");
        }
        EXPECT_FALSE (s->isTransportPlayingPublished());
        s->removeStateChangeListener (&recorder);
    }
}

// Stopping when already Stopped succeeds silently. Error is not left by a stop, which returns
// false. From Preparing, the stop also cancels the file load and reports a single step.
TEST_F (SessionFixture, StopFromEachStateFollowsItsRule)
{
    {
        auto s = makeSession (false, false);
        EXPECT_TRUE (s->stopPlayback());
        EXPECT_TRUE (recorder.records.empty());
    }
    {
        auto s = makeSession (false, false);
        driveTo (*s, S::Error);
        EXPECT_FALSE (s->stopPlayback());
        EXPECT_EQ (s->getTransportState(), S::Error);
    }
    {
        auto s = makeSession (false, false);
        driveTo (*s, S::Preparing);
        s->setFileLoadInProgress (true);
        recorder.records.clear();
        EXPECT_TRUE (s->stopPlayback());
        EXPECT_EQ (s->getTransportState(), S::Stopped);
        EXPECT_FALSE (s->isFileLoadInProgress());
        ASSERT_EQ (recorder.records.size(), 1u);
        EXPECT_EQ (recorder.records[0].reason, "Stopped from Preparing (load cancelled)");
    }
}

TEST_F (SessionFixture, StopRewindsAndPauseKeepsThePosition)
{
    auto s = makeSession (false, false);
    addClip (*s, 0.0, 4.0);
    auto& transport = s->getEdit()->getTransport();

    // Both steps are needed: driveTo sets the session's state, and play starts the transport that
    // the pause must then halt.
    driveTo (*s, S::Playing);
    transport.play (false);
    transport.setPosition (1.5);
    EXPECT_TRUE (s->pausePlayback());
    EXPECT_EQ (s->getTransportState(), S::Paused);
    EXPECT_FALSE (transport.isPlaying());
    EXPECT_DOUBLE_EQ (transport.getPosition(), 1.5);

    EXPECT_TRUE (s->pausePlayback()); // already paused
    EXPECT_EQ (s->getTransportState(), S::Paused);

    EXPECT_TRUE (s->stopPlayback());
    EXPECT_EQ (s->getTransportState(), S::Stopped);
    EXPECT_EQ (transport.getPosition(), 0.0);
    EXPECT_FALSE (s->pausePlayback()); // nothing to pause
}

// An empty Edit is refused before any transition, so the session stays Stopped and nothing is
// recorded. With a clip the start gets further and fails on the missing playback context, which
// ends in Error. Only the last report is checked, as earlier steps may have been reported too.
TEST_F (SessionFixture, StartRefusesAnEmptyEditAndWithoutAContextEntersError)
{
    auto s = makeSession (false, false);
    EXPECT_FALSE (s->startPlayback (true));
    EXPECT_EQ (s->getTransportState(), S::Stopped);
    EXPECT_TRUE (recorder.records.empty());

    addClip (*s, 0.0, 2.0);
    EXPECT_FALSE (s->startPlayback (true));
    EXPECT_EQ (s->getTransportState(), S::Error);
    ASSERT_FALSE (recorder.records.empty());
    EXPECT_EQ (recorder.records.back().reason, "PlaybackContext not ready");
}

TEST_F (SessionFixture, SeeksLoopingAndLoopPoints)
{
    auto s = makeSession (false, false);
    // An Edit of 0.1 seconds is too short to loop; the second clip lengthens it to 3 seconds and
    // looping is accepted.
    addClip (*s, 0.0, 0.1);
    EXPECT_FALSE (s->setLooping (true));
    addClip (*s, 0.0, 3.0);
    EXPECT_TRUE (s->setLooping (true));
    EXPECT_TRUE (s->getEdit()->getTransport().looping.get());

    // Values that aren't finite are refused, while finite ones outside the Edit are clamped and
    // succeed: -3.0 becomes 0.0 and 10.0 becomes 3.0, the end of the longer clip.
    EXPECT_FALSE (s->seekToPosition (std::numeric_limits<double>::quiet_NaN()));
    EXPECT_FALSE (s->seekToPosition (std::numeric_limits<double>::infinity()));
    EXPECT_TRUE (s->seekToPosition (-3.0));
    EXPECT_EQ (s->getTransportPositionSeconds(), 0.0);
    EXPECT_TRUE (s->seekToPosition (10.0));
    EXPECT_DOUBLE_EQ (s->getTransportPositionSeconds(), 3.0);

    // Clearing also switches looping off and leaves the loop range spanning the whole Edit, 0.0 to
    // 3.0.
    s->clearLoopPoints();
    const auto info = s->getCurrentSessionInfo();
    EXPECT_FALSE (info.isLooping);
    EXPECT_EQ (info.loopStart, 0.0);
    EXPECT_DOUBLE_EQ (info.loopEnd, 3.0);

    driveTo (*s, S::Error);
    // In Error even a position inside the Edit is refused.
    EXPECT_FALSE (s->seekToPosition (1.0));
}

TEST_F (SessionFixture, BypassAndDetachingTheGraphFromItsPlugins)
{
    auto s = makeSession (false, false);
    auto* master = s->getEdit()->getMasterTrack();
    auto* track = s->getEdit()->getAudioTracks().front();
    // Declared after the session, so it is destroyed first, while the Edit and its plugins still
    // exist. The plugins must have let go of it by then.
    LumoraNodeGraph graph (lumora::sharedNullUndoHost(), nullptr);
    // The type must be registered before makePlugin asks the plugin manager for it by name.
    LumoraTracktionPlugin::registerBuiltInTypes (setup.engine->getPluginManager());

    auto makePlugin = [&]
    {
        return setup.engine->getPluginManager().createPlugin (
            { *s->getEdit(), te::PluginManager::createPluginState (LumoraTracktionPlugin::xmlTypeName, {}) });
    };

    // The plugin list keeps the plugin alive; the raw pointer is only for looking at it while the
    // Edit exists.
    auto* onMaster = dynamic_cast<LumoraTracktionPlugin*> (master->pluginList.insertPlugin (makePlugin(), -1).get());
    auto* onTrack = dynamic_cast<LumoraTracktionPlugin*> (track->pluginList.insertPlugin (makePlugin(), -1).get());
    ASSERT_NE (onMaster, nullptr);
    ASSERT_NE (onTrack, nullptr);
    onMaster->setLumoraNodeGraph (&graph);
    onTrack->setLumoraNodeGraph (&graph);

    s->setBypass (true);
    EXPECT_TRUE (s->isBypassed());
    // A standing request holds the bypass: setBypass (false) has no effect until the request is
    // withdrawn.
    s->setBypassRequested (true);
    s->setBypass (false);
    EXPECT_TRUE (s->isBypassed());
    s->setBypassRequested (false);
    s->setBypass (false);
    EXPECT_FALSE (s->isBypassed());

    s->setLumoraNodeGraph (&graph);
    // Setting null must reach the plugins on the master track as well as those on audio tracks,
    // not just the session's own pointer.
    s->setLumoraNodeGraph (nullptr);
    EXPECT_EQ (s->getLumoraNodeGraph(), nullptr);
    EXPECT_EQ (onMaster->getLumoraNodeGraph(), nullptr);
    EXPECT_EQ (onTrack->getLumoraNodeGraph(), nullptr);
}

TEST_F (SessionFixture, AStartTheRenderingEditRefusesFailsAfterItsVerification)
{
    // A headless run leaves the state at Playing, as the next test shows, so the wait for Error
    // below would run out.
    if (! lumora::environment::isInteractiveRun())
        GTEST_SKIP() << "needs a display session";

    // The message depends on whether a clip covers the start of the timeline: a clip from 2.0 to
    // 5.0 gives the longer text, one from 0.0 the plain one.
    struct Case { double clipStart; juce::String expected; };

    for (const auto& c : { Case { 2.0, "Transport failed to start (no clips at timeline start)" },
                           Case { 0.0, "Transport failed to start" } })
    {
        // Offline, the start asks for no playback context (this engine has no
        // hardware to make one); the rendering Edit keeps the transport still.
        auto s = makeSession (true, false);
        addClip (*s, c.clipStart, 5.0);
        te::Edit::ScopedRenderStatus rendering (*s->getEdit());

        // True only means the start was accepted. The transport isn't moving yet, and the later
        // verification turns the state to Error and releases the inhibitor.
        EXPECT_TRUE (s->startPlayback (true));
        EXPECT_TRUE (s->hasReallocationInhibitor());
        EXPECT_TRUE (lumora::test::pumpMessagesUntil ([&] { return s->getTransportState() == S::Error; }, 5000));
        EXPECT_EQ (s->getLastErrorMessage(), c.expected);
        EXPECT_FALSE (s->hasReallocationInhibitor());
        s->removeStateChangeListener (&recorder);
    }
}

TEST_F (SessionFixture, AStopBeforeTheVerificationLeavesNoErrorAndHeadlessStaysPlaying)
{
    if (! lumora::environment::isInteractiveRun())
        GTEST_SKIP() << "needs a display session";

    {
        auto s = makeSession (true, false);
            addClip (*s, 0.0, 5.0);
        te::Edit::ScopedRenderStatus rendering (*s->getEdit());
        EXPECT_TRUE (s->startPlayback (true));
        EXPECT_TRUE (s->stopPlayback());
        // The condition is never met, so this pumps for the full time limit and gives a pending
        // verification its chance to run. The result is ignored for that reason.
        lumora::test::pumpMessagesUntil ([] { return false; }, 300);
        EXPECT_EQ (s->getTransportState(), S::Stopped);
        EXPECT_EQ (s->getLastErrorMessage(), "");
        s->removeStateChangeListener (&recorder);
    }
    {
        // Set after the skip check above, which needs an interactive run. The same refused start
        // now keeps Playing, because headless sessions don't fail on an unconfirmed transport.
        lumora::test::ScopedEnvironmentVariable headless ("LUMORA_HEADLESS", "1");
        auto s = makeSession (true, false);
            addClip (*s, 0.0, 5.0);
        te::Edit::ScopedRenderStatus rendering (*s->getEdit());
        EXPECT_TRUE (s->startPlayback (true));
        lumora::test::pumpMessagesUntil ([] { return false; }, 300);
        EXPECT_EQ (s->getTransportState(), S::Playing);
        s->removeStateChangeListener (&recorder);
    }
}

// Two starts overlap here: the first one's verification is still pending when the second start
// takes its own inhibitor. When that verification fires it may report the failure, but it must
// release only the inhibitor of its own start, which the stop has already removed.
TEST_F (SessionFixture, ALaterStartsInhibitorIsNotReleasedByAnEarlierVerification)
{
    if (! lumora::environment::isInteractiveRun())
        GTEST_SKIP() << "needs a display session";

    auto s = makeSession (true, false);
    addClip (*s, 0.0, 5.0);
    // Held by pointer so that rendering can end in mid-test, letting the second start succeed at
    // once.
    auto rendering = std::make_unique<te::Edit::ScopedRenderStatus> (*s->getEdit());

    EXPECT_TRUE (s->startPlayback (true)); // unconfirmed: the verification is armed
    EXPECT_TRUE (s->stopPlayback());       // its inhibitor goes with the stop
    EXPECT_FALSE (s->hasReallocationInhibitor());

    rendering.reset();
    EXPECT_TRUE (s->startPlayback (true)); // confirmed at once, with an inhibitor of its own
    ASSERT_TRUE (s->hasReallocationInhibitor());
    // Stops the transport behind the session's back. stopPlayback would have released the second
    // inhibitor and left nothing to check.
    s->getEdit()->getTransport().stop (false, false, true);

    EXPECT_TRUE (lumora::test::pumpMessagesUntil ([&] { return s->getTransportState() == S::Error; }, 5000));
    EXPECT_EQ (s->getLastErrorMessage(), "Transport failed to start");
    EXPECT_TRUE (s->hasReallocationInhibitor());
}

TEST_F (SessionFixture, RestoringTheTransportAfterASwapResynchronisesTheState)
{
    {
        auto s = makeSession (true, false);
        // An offline session ignores the published flag. Its restore is still counted but changes
        // no state.
        s->publishTransportPlayingForEof (true);
        EXPECT_FALSE (s->isTransportPlayingPublished());
        s->rearmEofAfterTransportRestore();
        EXPECT_EQ (s->getTransportRestoreCount(), 1);
        EXPECT_TRUE (recorder.records.empty());
        s->removeStateChangeListener (&recorder);
    }

    // After a restore the state follows what the transport really does, except during Pausing,
    // where a running transport is expected and the pause is left to finish. The empty reason is
    // not compared, since that case has no reports.
    struct Case { S state; bool playing; S expected; std::vector<S> reported; juce::String reason; };
    const Case cases[] {
        { S::Paused, true, S::Playing, { S::Playing }, "Transport restored after graph swap" },
        { S::Pausing, true, S::Pausing, {}, "" },
        { S::Playing, false, S::Stopped, { S::Stopping, S::Stopped }, "Transport restore did not resume playback" },
    };

    for (const auto& c : cases)
    {
        auto s = makeSession (false, false);
        addClip (*s, 0.0, 5.0);
        driveTo (*s, c.state);
        if (c.playing)
            s->getEdit()->getTransport().play (false);
        recorder.records.clear();

        s->rearmEofAfterTransportRestore();
        EXPECT_EQ (s->getTransportState(), c.expected);
        // The flag follows the transport and not the state: in the Pausing case it is true
        // although the state isn't Playing.
        EXPECT_EQ (s->isTransportPlayingPublished(), c.playing);
        ASSERT_EQ (recorder.records.size(), c.reported.size());
        for (size_t i = 0; i < c.reported.size(); ++i)
        {
            EXPECT_EQ (recorder.records[i].newState, c.reported[i]);
            EXPECT_EQ (recorder.records[i].reason, c.reason);
        }
        s->removeStateChangeListener (&recorder);
    }
}

// Without an Edit the calls must do nothing, null listeners included, and the getters return
// defaults. With one, sample positions and loop regions are still not kept; only seeking in
// seconds moves the transport.
TEST_F (SessionFixture, TheTransportAdapterIsSafeWithoutAnEditAndKeepsNoSamplePosition)
{
    auto s = makeSession (false, true);
    auto* transport = s->getTransportInterface();
    ASSERT_NE (transport, nullptr);
    transport->play();
    transport->playForce();
    transport->seekToSeconds (2.0);
    transport->seekToSample (480);
    transport->setLoopRegion ({ 10, 20 });
    transport->stop();
    transport->addListener (nullptr);
    transport->removeListener (nullptr);
    EXPECT_FALSE (transport->isPlaying());
    EXPECT_EQ (transport->currentSamplePosition(), 0);
    EXPECT_EQ (transport->getLoopRegion(), lumora::TransportLoopRegion {});

    auto withEdit = makeSession (false, false);
    auto* t = withEdit->getTransportInterface();
    t->seekToSample (96000);
    t->setLoopRegion ({ 100, 200 });
    t->seekToSeconds (1.25);
    EXPECT_EQ (t->currentSamplePosition(), 0);
    EXPECT_FALSE (t->getLoopRegion().isEnabled());
    // This Edit has no clips, yet 1.25 is kept, so an empty Edit doesn't clamp the seek to 0.
    EXPECT_DOUBLE_EQ (withEdit->getTransportPositionSeconds(), 1.25);
}
