/*
 * Runs the analysis manager on short sine files and records what its listeners get. Requests go to
 * a worker thread and results come back as posted messages, so a test has to pump the message
 * queue before it counts completions. The tones differ in frequency within a test that compares
 * results, which lets the dominant frequency tell whose result arrived.
 */
#include <gtest/gtest.h>

#include "Support/EQMatcherTestSignals.h"
#include "Support/EngineTestSupport.h"
#include "Support/LumoraTestSupport.h"
#include "lumora_engine_bridge/Models/FrequencyAnalysisManager.h"

#include <chrono>
#include <memory>
#include <thread>

namespace eq = lumora::test::eqmatch;
using Results = std::vector<FrequencyAnalyzer::FrequencyData>;

namespace
{
// Waits for a result or a posted message: only a guard against a hang, sized
// for a sanitizer build on a loaded machine.
constexpr int hangGuardMs = 60000;

// Plain counters are enough because the callbacks arrive while the test itself pumps messages.
struct RecordingListener : FrequencyAnalysisManager::Listener
{
    void onFrequencyAnalysisComplete (Results r) override
    {
        ++completions;
        last = std::move (r);
    }
    void onFrequencyAnalysisFailed (const juce::String&) override { ++failures; }

    int completions = 0, failures = 0;
    Results last;
};

struct FrequencyAnalysisManagerTest : ::testing::Test
{
    lumora::test::TempFolder folder;
    // Initialised from folder, so it has to stay declared after it.
    std::unique_ptr<lumora::engine::Engine> engine = lumora::test::makeHeadlessEngine (folder.child ("settings"));

    // Writes one second of mono sound at 48 kHz. Names differ within a test so that a waiting
    // analysis keeps its own file.
    lumora::engine::AudioFile sineFile (const juce::String& name, double frequency)
    {
        return { *engine, eq::writeWav (folder.child (name), eq::sine (1, 48000, frequency, 48000.0), 48000.0) };
    }

    // The middle window stands for the file, away from its start and end. An empty result gives 0,
    // which fails the closeness checks instead of indexing nothing.
    static double dominant (const Results& r) { return r.empty() ? 0.0 : (double) r[r.size() / 2].dominantFrequency; }
};
} // namespace

TEST_F (FrequencyAnalysisManagerTest, QuickRequestsDeliverOnlyTheNewest)
{
    FrequencyAnalysisManager manager;
    RecordingListener listener;
    manager.addListener (&listener);
    manager.addListener (&listener); // once only

    manager.performAnalysis (sineFile ("a.wav", 300.0), 0.025);
    manager.performAnalysis (sineFile ("b.wav", 1000.0), 0.025);
    manager.performAnalysis (sineFile ("c.wav", 5000.0), 0.025);
    EXPECT_TRUE (manager.isCurrentlyAnalyzing());

    ASSERT_TRUE (lumora::test::pumpMessagesUntil ([&] { return listener.completions > 0; }, hangGuardMs));
    // The first completion need not be the last, so whatever is still queued is delivered before
    // counting.
    ASSERT_TRUE (lumora::test::pumpMessagesUntilPostedAreDelivered (hangGuardMs));
    // One completion also shows that registering the listener twice did not double the callback.
    EXPECT_EQ (listener.completions, 1);
    EXPECT_NEAR (dominant (listener.last), 5000.0, 50.0);
    EXPECT_TRUE (manager.isDataReady());
    EXPECT_FALSE (manager.isCurrentlyAnalyzing());
    EXPECT_EQ (manager.getFrequencyData().size(), listener.last.size());
}

TEST_F (FrequencyAnalysisManagerTest, MissingFileChangesNothing)
{
    FrequencyAnalysisManager manager;
    manager.performAnalysis ({ *engine, folder.child ("missing.wav") }, 0.025);
    // A folder exists but is no audio file, so it must be turned down too. The state is read at
    // once, without pumping: neither call may even start an analysis.
    manager.performAnalysis ({ *engine, folder.get() }, 0.025);
    EXPECT_FALSE (manager.isCurrentlyAnalyzing());
    EXPECT_FALSE (manager.isDataReady());
}

TEST_F (FrequencyAnalysisManagerTest, ClearedOrUnlistenedAnalysesDeliverNothing)
{
    FrequencyAnalysisManager manager;
    RecordingListener kept, removed;
    manager.addListener (&kept);
    manager.addListener (&removed);

    manager.performAnalysis (sineFile ("a.wav", 440.0), 0.025);
    manager.clearData();
    EXPECT_FALSE (manager.isCurrentlyAnalyzing());
    // Gives the cleared analysis time to finish and post, so that a result that slipped through
    // would be counted below.
    lumora::test::pumpMessagesFor (500);
    ASSERT_TRUE (lumora::test::pumpMessagesUntilPostedAreDelivered (hangGuardMs));
    EXPECT_EQ (kept.completions, 0);
    EXPECT_FALSE (manager.isDataReady());

    // The one thread runs the requests in turn and posts in order, so once the
    // second result is in, anything the cleared analysis posted was handled
    // before it, however slowly the first ran: one completion, the second's.
    manager.removeListener (&removed);
    manager.performAnalysis (sineFile ("b.wav", 3000.0), 0.025);
    ASSERT_TRUE (lumora::test::pumpMessagesUntil ([&] { return kept.completions > 0; }, hangGuardMs));
    ASSERT_TRUE (lumora::test::pumpMessagesUntilPostedAreDelivered (hangGuardMs));
    EXPECT_EQ (kept.completions, 1);
    EXPECT_NEAR (dominant (kept.last), 3000.0, 50.0);
    // Covers both requests: the first was cleared, the second began after the removal.
    EXPECT_EQ (removed.completions, 0);
}

TEST_F (FrequencyAnalysisManagerTest, AnalysisWithoutDataReportsAnEmptyResult)
{
    const auto text = folder.child ("text.wav");
    ASSERT_TRUE (text.replaceWithText ("not audio"));
    FrequencyAnalysisManager manager;
    RecordingListener listener;
    manager.addListener (&listener);
    // The file exists, so the request is accepted. Its unreadable content ends as a completion
    // without windows, and that does not count as ready data.
    manager.performAnalysis ({ *engine, text }, 0.025);
    ASSERT_TRUE (lumora::test::pumpMessagesUntil ([&] { return listener.completions == 1; }, hangGuardMs));
    EXPECT_TRUE (listener.last.empty());
    EXPECT_FALSE (manager.isDataReady());
    EXPECT_FALSE (manager.isCurrentlyAnalyzing());
}

TEST_F (FrequencyAnalysisManagerTest, ShutdownAndDestructionDropResults)
{
    // Outlives both managers, so its count can still be checked after the second one is gone.
    RecordingListener listener;
    {
        FrequencyAnalysisManager manager;
        manager.addListener (&listener);
        manager.performAnalysis (sineFile ("long.wav", 440.0), 0.025);
        const auto start = std::chrono::steady_clock::now();
        manager.shutdown();
        // A repeated shutdown has to return as well.
        manager.shutdown();
        // The stop limits add up to 7.5 s; this only catches a shutdown that hangs.
        EXPECT_LT (std::chrono::steady_clock::now() - start, std::chrono::milliseconds (hangGuardMs)) << "hang guard";
        // After shutdown a request is ignored.
        manager.performAnalysis (sineFile ("later.wav", 440.0), 0.025);
        lumora::test::pumpMessagesFor (300);
        ASSERT_TRUE (lumora::test::pumpMessagesUntilPostedAreDelivered (hangGuardMs));
    }

    {
        auto manager = std::make_unique<FrequencyAnalysisManager>();
        manager->addListener (&listener);
        manager->performAnalysis (sineFile ("a.wav", 440.0), 0.025);
        // The result is posted while the message thread sleeps, then the manager goes.
        std::this_thread::sleep_for (std::chrono::milliseconds (300));
        // Destroys the manager while its message may still be queued. The pump below then handles
        // that message, which must not reach the listener.
        manager.reset();
    }
    ASSERT_TRUE (lumora::test::pumpMessagesUntilPostedAreDelivered (hangGuardMs));
    EXPECT_EQ (listener.completions, 0);
}
