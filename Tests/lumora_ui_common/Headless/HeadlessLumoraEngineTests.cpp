/*
 * Builds a headless engine on parts it only borrows and checks its initialisation, status text,
 * trace lines and shutdown; one further test covers the audio file collection alone. EngineFixture
 * owns the borrowed parts, so each test declares it before the HeadlessLumoraEngine that refers to
 * them. Tests of shutdown put the engine in an inner scope and look at the log or a listener's
 * record once that scope has ended. The plug-in manager and the debug level are shared by the
 * whole process, so tests that change them put them back.
 */
#include <gtest/gtest.h>

#include "Support/EngineTestSupport.h"
#include "Support/LumoraTestSupport.h"
#include "Support/MetadataTestFiles.h"

#include "lumora_core/Models/LumoraNodeGraph.h"
#include "lumora_core/utils/LumoraCoreContext.h"
#include "lumora_core/utils/LumoraLogging.h"
#include "lumora_engine_bridge/Models/AudioFileCollectionModel.h"
#include "lumora_engine_bridge/Models/AudioSystemManager.h"
#include "lumora_ui_common/Headless/HeadlessLumoraEngine.h"
#include "lumora_ui_common/Plugins/PluginManager.h"
#include "lumora_ui_common/Plugins/AudioPluginWrapper.h"

using namespace lumora::test;
using Result = HeadlessLumoraEngine::InitializationResult;

namespace
{
// Members are built in declaration order, whatever the initialiser list says: the folder and the
// environment variable exist before the engine is made, and the adapter after the engine it refers
// to. Destruction runs in reverse, so the folder goes after the engine whose settings lie in it.
// Reordering the fields would break this.
struct EngineFixture
{
    EngineFixture() : headless ("LUMORA_HEADLESS", "1"), engine (makeHeadlessEngine (temp.child ("settings"))),
                      adapter (*engine, nullptr)
    {
        adapter.initializeOffline();
    }

    TempFolder temp;
    ScopedEnv headless;
    std::unique_ptr<lumora::engine::Engine> engine;
    TracktionDeviceAdapter adapter;
    lumora::LumoraCoreContext context;
    AudioPluginWrapper pluginWrapper;
};
} // namespace

TEST (HeadlessLumoraEngineTest, ANeverInitialisedEngineReportsTwoLinesAndAnErrorAsAThird)
{
    EngineFixture f;
    HeadlessLumoraEngine headlessEngine (f.pluginWrapper, *f.engine, f.adapter, f.context);
    EXPECT_EQ (headlessEngine.getInitializationStatus(), "HeadlessLumoraEngine Status:\n  Initialized: NO\n");
    // With an empty error text the status has no "Last Error" line at all; setting one adds a
    // third line and leaves the first two as they were.
    headlessEngine.setLastError ("disk gone");
    EXPECT_EQ (headlessEngine.getInitializationStatus(),
               "HeadlessLumoraEngine Status:\n  Initialized: NO\n  Last Error: disk gone\n");
}

TEST (HeadlessLumoraEngineTest, KeepsTheLentPluginWrapperAndLeavesItEmpty)
{
    EngineFixture f;
    HeadlessLumoraEngine headlessEngine (f.pluginWrapper, *f.engine, f.adapter, f.context);
    // Addresses are compared, before and after initialize(), to show that the engine refers to the
    // caller's wrapper and neither copies nor replaces it.
    EXPECT_EQ (&headlessEngine.getPluginWrapper(), &f.pluginWrapper);
    ASSERT_EQ (headlessEngine.initialize(), Result::success) << headlessEngine.getLastError();
    EXPECT_EQ (&headlessEngine.getPluginWrapper(), &f.pluginWrapper);
    EXPECT_EQ (f.pluginWrapper.getName(), "Unknown Plugin");
    EXPECT_EQ (f.pluginWrapper.getHostedInstance(), nullptr);
    EXPECT_FALSE (f.pluginWrapper.isBuiltIn());
}

TEST (HeadlessLumoraEngineTest, InitialisesOnceAndAnswersAlreadyInitialisedAfterwards)
{
    EngineFixture f;
    HeadlessLumoraEngine headlessEngine (f.pluginWrapper, *f.engine, f.adapter, f.context);
    ASSERT_EQ (headlessEngine.initialize(), Result::success) << headlessEngine.getLastError();
    EXPECT_TRUE (headlessEngine.isInitialized());
    ASSERT_NE (headlessEngine.getAudioSystemManager(), nullptr);
    ASSERT_NE (headlessEngine.getNodeGraph(), nullptr);
    ASSERT_NE (headlessEngine.getAudioFileCollection(), nullptr);
    // The manager and the engine must hand out the same collection object, or files added through
    // one would not show in the other.
    EXPECT_EQ (headlessEngine.getAudioSystemManager()->getFileCollection(), headlessEngine.getAudioFileCollection());
    EXPECT_FALSE (headlessEngine.getAudioSystemManager()->isOfflineMode());
    // Kept so that the second initialize() can be shown to leave the same graph in place.
    auto* graph = headlessEngine.getNodeGraph();

    // A repeated call is harmless but not silent: it has a result of its own and also overwrites
    // the last error, although nothing failed.
    EXPECT_EQ (headlessEngine.initialize(), Result::already_initialized);
    EXPECT_STREQ (HeadlessLumoraEngine::getResultName (Result::already_initialized), "already_initialized");
    EXPECT_EQ (headlessEngine.getLastError(), "Engine already initialized");
    EXPECT_EQ (headlessEngine.getNodeGraph(), graph); // nothing was rebuilt
}

TEST (HeadlessLumoraEngineTest, StatusOfAnInitialisedEngineListsItsComponents)
{
    EngineFixture f;
    HeadlessLumoraEngine headlessEngine (f.pluginWrapper, *f.engine, f.adapter, f.context);
    ASSERT_EQ (headlessEngine.initialize(), Result::success);
    headlessEngine.setCurrentAudioFile (f.temp.get()); // a folder is no audio file
    const auto status = headlessEngine.getInitializationStatus();
    EXPECT_TRUE (status.startsWith ("HeadlessLumoraEngine Status:\n  Initialized: YES\n"
                                    "  TracktionDeviceAdapter: OK (managed by app)\n"
                                    "  AudioFileCollection: OK\n  AudioSystemManager: OK\n  AudioSession: OK\n"
                                    "  PluginManager: OK\n  PresetManager: OK\n"))
        << status;
    // The middle of the report is matched in pieces with contains(), so lines added between these
    // blocks do not break the test.
    EXPECT_TRUE (status.contains ("  LumoraNodeGraph: OK\n  Node Count: 0\n")) << status;
    EXPECT_TRUE (status.contains ("  Current Preset: (none)\n  Current Audio File: (none)\n  Playing: NO\n")) << status;

    const auto take = f.temp.child ("take.wav");
    // The setter that ignored the folder takes this path because a real file now stands there; the
    // status then shows the file name without its folder.
    writeTestWav (take, 48000.0, 1, 16);
    headlessEngine.setCurrentAudioFile (take);
    headlessEngine.setCurrentPresetName ("Warm");
    EXPECT_TRUE (headlessEngine.getInitializationStatus().contains ("  Current Preset: Warm\n  Current Audio File: take.wav\n"));
}

TEST (HeadlessLumoraEngineTest, StatusLinesAreWrittenOnlyWhenTracingIsOn)
{
    // All three switches are forced to "0" so that the debug level alone decides, whatever the
    // environment of the test run holds.
    const ScopedEnv a ("LUMORA_HEADLESS_TRACE", "0"), b ("LUMORA_TRACE_LOGS", "0"), c ("LUMORA_VERBOSE_LOGS", "0");
    const auto previousLevel = LumoraDebug::debugLevel.load();
    ScopedCapturingLogger log;

    // Level 2 is just below the threshold and level 3 just on it, so the pair fixes where tracing
    // begins.
    LumoraDebug::debugLevel.store (2);
    HeadlessLumoraEngine::logStatus ("HeadlessLumoraEngine: Plugin scan started");
    EXPECT_EQ (log.count ("[TRACE] [HeadlessLumoraEngine] Plugin scan started"), 0);

    LumoraDebug::debugLevel.store (3);
    HeadlessLumoraEngine::logStatus ("HeadlessLumoraEngine: Plugin scan started");
    // Leading spaces and the class prefix, with one colon or two, are replaced by the tag: this
    // text comes out as "[TRACE] [HeadlessLumoraEngine] Destructor - Starting cleanup".
    HeadlessLumoraEngine::logStatus ("  HeadlessLumoraEngine::Destructor - Starting cleanup");
    LumoraDebug::debugLevel.store (previousLevel);
    EXPECT_EQ (log.count ("[TRACE] [HeadlessLumoraEngine] Plugin scan started"), 1);
    EXPECT_EQ (log.count ("[TRACE] [HeadlessLumoraEngine] Destructor - Starting cleanup"), 1);
}

TEST (HeadlessLumoraEngineTest, LogsTheManagersScanEventsUntilItIsDestroyed)
{
    // Declared first and so destroyed last: tracing is still on when the engine's destructor
    // writes its line.
    const ScopedEnv trace ("LUMORA_HEADLESS_TRACE", "1");
    ScopedCapturingLogger log;
    EngineFixture f;
    auto* manager = PluginManager::getInstance();
    const auto target = f.temp.child ("NoPlugin");
    target.createDirectory();
    {
        HeadlessLumoraEngine headlessEngine (f.pluginWrapper, *f.engine, f.adapter, f.context);
        ASSERT_EQ (headlessEngine.initialize(), Result::success) << headlessEngine.getLastError();

        // A single scan of a folder holding no plug-in: started, failed, cancelled.
        EXPECT_FALSE (manager->scanSinglePlugin (target.getFullPathName()));
        EXPECT_EQ (log.count ("[TRACE] [HeadlessLumoraEngine] Plugin scan started"), 1);
        EXPECT_EQ (log.count ("[TRACE] [HeadlessLumoraEngine] Plugin scan cancelled"), 1);

        // The listener callbacks are called directly here, without a scan. The fraction is logged
        // as a percentage with one decimal, so 0.5 gives "50.0%".
        headlessEngine.pluginScanProgress (0.5f);
        headlessEngine.pluginScanCompleted();
        headlessEngine.pluginScanFailed ("x", "y");
        headlessEngine.pluginListChanged();
        EXPECT_EQ (log.count ("[TRACE] [HeadlessLumoraEngine] Plugin scan progress: 50.0%"), 1);
        EXPECT_EQ (log.count ("[TRACE] [HeadlessLumoraEngine] Plugin scan completed"), 1);
        // Zero here and one after the scope shows that this line comes from the destructor.
        EXPECT_EQ (log.count ("[TRACE] [HeadlessLumoraEngine] Cleaning up preset manager"), 0);
    }
    EXPECT_EQ (log.count ("[TRACE] [HeadlessLumoraEngine] Cleaning up preset manager"), 1);

    // The failed scan put the folder on the block list. Without this removal the next scan would
    // be refused before it starts, and the unchanged count would prove nothing about the listener.
    manager->removeFromBlacklist (target.getFullPathName());
    EXPECT_FALSE (manager->scanSinglePlugin (target.getFullPathName()));
    // Still one: the second scan started, but the destroyed engine no longer listens to the
    // manager, which outlives it.
    EXPECT_EQ (log.count ("[TRACE] [HeadlessLumoraEngine] Plugin scan started"), 1);
    manager->removeFromBlacklist (target.getFullPathName());
}

TEST (AudioFileCollectionModelTest, HoldsEachFileOnce)
{
    EngineFixture f;
    auto collection = std::make_shared<AudioFileCollectionModel> (*f.engine, nullptr);
    EXPECT_EQ (collection->getTotalFileCount(), 0);
    const auto a = f.temp.child ("a.wav"), b = f.temp.child ("b.wav");
    ASSERT_TRUE (lumora::test::writeTestWav (a, 44100.0, 1, 16, 441, [] (int, int) { return 0.0f; }));
    ASSERT_TRUE (lumora::test::writeTestWav (b, 44100.0, 1, 16, 441, [] (int, int) { return 0.0f; }));
    collection->performAsyncEnqueue (a, AudioFileCollectionModel::AsyncEnqueuePreflight::Required);
    collection->performAsyncEnqueue (a, AudioFileCollectionModel::AsyncEnqueuePreflight::Required);
    collection->performAsyncEnqueue (b, AudioFileCollectionModel::AsyncEnqueuePreflight::Required);
    // Counted before any message is pumped, so an entry must be in the collection by the time the
    // enqueue call returns, and the second request for the same file must add none.
    ASSERT_EQ (collection->getTotalFileCount(), 2);
    EXPECT_EQ (collection->getUnfilteredFile (0)->file, a);
    EXPECT_EQ (collection->getUnfilteredFile (1)->file, b);
    // Loading goes on behind the entries; the test lets it finish before it removes one.
    ASSERT_TRUE (lumora::test::pumpMessagesUntil ([&] { return collection->getNumLoadTrackers() == 0; }, 10000));
    collection->removeFile (collection->getUnfilteredFile (collection->findFileIndex (a)).get());
    EXPECT_EQ (collection->findFileIndex (a), -1);
    EXPECT_EQ (collection->getTotalFileCount(), 1);
}

TEST (HeadlessLumoraEngineTest, DestroyingAPlayingEngineStopsTheSessionAndUnloadsItsFileFirst)
{
    // The test thread is the message thread: the session reports its states at once.
    juce::ScopedJuceInitialiser_GUI juceInit;
    EngineFixture f;

    // Notes, for each reported state, how many clips the track held at that moment, which shows
    // the order of stopping and unloading. The ValueTree is a handle to shared data, so it can
    // still be read after the track and its Edit are gone.
    struct Recorder : StateChangeListener
    {
        void transportStateChanged (const TransportStateChangeInfo& info) override
        {
            states.push_back (info.newState);
            clipsWhenReported.push_back (trackState.getNumChildren());
        }
        std::vector<TransportState> states;
        std::vector<int> clipsWhenReported;
        juce::ValueTree trackState;
    } recorder;

    {
        HeadlessLumoraEngine headlessEngine (f.pluginWrapper, *f.engine, f.adapter, f.context);
        ASSERT_EQ (headlessEngine.initialize(), Result::success) << headlessEngine.getLastError();
        auto* session = headlessEngine.getAudioSystemManager()->getAudioSession();
        ASSERT_NE (session, nullptr);
        ASSERT_TRUE (session->ensureEditExists (true));

        const auto file = f.temp.child ("source.wav");
        ASSERT_TRUE (file.replaceWithText ("x"));
        auto* track = session->getEdit()->getAudioTracks().front();
        ASSERT_NE (lumora::engine::insertWaveClip (*track, "source", file, { { 0.0, 2.0 }, 0.0 }), nullptr);
        recorder.trackState = track->state;
        ASSERT_EQ (recorder.trackState.getNumChildren(), 1);

        // Playing is entered before the listener is added, so the record begins with the shutdown.
        ASSERT_TRUE (session->transitionToState (TransportState::Playing, "test"));
        session->addStateChangeListener (&recorder);
        headlessEngine.setPlaying (true);
    }

    // The recorder is declared outside the scope because the engine's destructor still calls it.
    EXPECT_EQ (recorder.states, (std::vector<TransportState> { TransportState::Stopping, TransportState::Stopped }));
    // One clip at both reports means that the session had fully stopped before the file was
    // unloaded.
    EXPECT_EQ (recorder.clipsWhenReported, (std::vector<int> { 1, 1 }));
    EXPECT_EQ (recorder.trackState.getNumChildren(), 0); // the file was unloaded before the Edit went
}
