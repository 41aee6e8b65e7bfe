/*
 * Runs real renders through the processed-file cache and checks the written audio, the error
 * texts, the listener notifications and the bookkeeping of render slots and held-back requests.
 * The fixture builds an engine, an Edit and a small gain graph; a test then registers a Recorder
 * if it needs notifications, calls makeCache, writes sources and requests renders. A render needs
 * the message thread for its graph clone, so tests wait by polling through serveUntil, which keeps
 * the message loop turning, and calls that would block that thread go to a worker. Plain tests
 * beside these cover the writer's quality index and the pending task queue, and a child process
 * covers a format registry without the MP3 encoder.
 */
#include <gtest/gtest.h>

#include "Support/EngineTestSupport.h"
#include "Support/LumoraTestSupport.h"
#include "Support/MetadataTestFiles.h"
#include "Support/SandboxedChildProcess.h"
#include "lumora_core/Models/AsyncPluginDeleter.h"
#include "lumora_core/Models/LumoraNodeGraph.h"
#include "lumora_core/Models/LumoraNodes/LumoraGainNode.h"
#include "lumora_core/Models/LumoraNodes/LumoraOutputNode.h"
#include "lumora_core/Models/NodeFactories.h"
#include "lumora_core/Models/NodePlayerSwapManager.h"
#include "lumora_core/utils/IUndoHost.h"
#include "lumora_core/utils/LameBitrateIndex.h"
#include "lumora_core/utils/LumoraFormatManager.h"
#include "lumora_core/utils/LumoraJson.h"
#include "lumora_core/utils/PendingTaskQueue.h"
#include "lumora_engine_bridge/Models/EngineBridgeTestFakes.h"
#include "lumora_engine_bridge/Models/LumoraTracktionPlugin.h"
#include "lumora_engine_bridge/Models/TracktionProcessedFileCache.h"
#include "lumora_engine_bridge/Models/TracktionUnifiedGraphBuilder.h"
#include "lumora_engine_bridge/utils/RenderContextPool.h"
#include "lumora_engine/plugins/PluginManager.h"

#include <cmath>
#include <set>
#include <thread>

namespace
{
namespace te = lumora::engine;
using Cache = TracktionProcessedFileCache;

// Linear factor for the fixture's gain: 10^(-6/20) = 0.50119.
constexpr float minus6dB = 0.5011872f;

float sineSample (int channel, int i)
{
    // The second channel advances twice as fast as the first (0.02 against 0.01 radians per
    // sample), so swapped or merged channels would fail a comparison. The 0.25 peak keeps the
    // signal far from clipping.
    return 0.25f * std::sin ((float) i * 0.01f * (float) (channel + 1));
}

/** Every notification of the cache's listeners, with whether it arrived on the
    message thread. */
struct Recorder : public Cache::Listener
{
    // The listener list is static, so a recorder hears whichever cache is running. Tests declare
    // it before makeCache and it leaves scope with the test body, so it is already unregistered
    // when the fixture's destructor shuts the cache down.
    Recorder() { Cache::getListeners().add (this); }
    ~Recorder() override { Cache::getListeners().remove (this); }

    void processingStarted (const AudioFile&) override { ++started; offMessageThread += onMessage() ? 0 : 1; }
    void processingProgressDetailed (const AudioFile& source, const juce::File&, float) override
    {
        ++progress;
        // A set of full paths, so repeated reports from one source count once and its size tells
        // how many different renders have got as far as reporting.
        progressed.insert (source.getFile().getFullPathName());
    }
    void processingCompleted (const AudioFile&, const AudioFile& processed) override
    {
        // Keeps the rendered file, not the source, so a test can compare it with the path it
        // expected.
        completed.push_back (processed.getFile());
        offMessageThread += onMessage() ? 0 : 1;
    }
    void processingFailedForOutput (const AudioFile&, unsigned int, const juce::String& error) override
    {
        // The same lock guards the count in countFailures, so a failure may be reported from a
        // thread other than the one that is counting.
        const juce::ScopedLock lock (failureLock);
        failures.add (error);
    }

    static bool onMessage()
    {
        // Asks without creating a message manager, so the check has no side effect; with no
        // manager the answer is false.
        auto* mm = juce::MessageManager::getInstanceWithoutCreating();
        return mm != nullptr && mm->isThisTheMessageThread();
    }

    int countFailures (const juce::String& text) const
    {
        const juce::ScopedLock lock (failureLock);
        int n = 0;
        // Whole-string match, which keeps similar texts apart: "Too many concurrent operations"
        // does not count the longer form ending in "(per-cache limit reached)".
        for (const auto& f : failures)
            n += f == text ? 1 : 0;
        return n;
    }

    // offMessageThread is fed by the started and completed callbacks; progress and failure
    // callbacks leave it alone.
    int started = 0, progress = 0, offMessageThread = 0;
    std::vector<juce::File> completed;
    std::set<juce::String> progressed; // sources whose pipeline has reported
    juce::StringArray failures;
    juce::CriticalSection failureLock;
};

/** Runs the message loop until the condition holds or the hang guard passes. */
bool serveUntil (const std::function<bool()>& done, int limitMs = 20000)
{
    // The condition is tested before the clock, so one that already holds returns true without
    // serving the loop. Passing a condition that stays false turns the call into a fixed delay
    // that still delivers posted messages, as in serveUntil ([] { return false; }, 30).
    auto* mm = juce::MessageManager::getInstanceWithoutCreating();
    const auto start = juce::Time::getMillisecondCounter();
    while (! done())
    {
        // Unsigned subtraction stays right when the millisecond counter wraps: a start of
        // 4294967290 and a reading of 4 give 10 elapsed.
        if (juce::Time::getMillisecondCounter() - start > (juce::uint32) limitMs)
            return false;
        // On the message thread a plain sleep would starve the renders and callbacks that need it,
        // so the loop is run in 5 ms slices. On another thread sleeping is enough.
        if (mm != nullptr && mm->isThisTheMessageThread())
            mm->runDispatchLoopUntil (5);
        else
            juce::Thread::sleep (5);
    }
    return true;
}

/** A bookkeeping Edit whose graph plug-in holds Input 1 -> Gain 3 (-6 dB) ->
    Output 2; the sources are written by the test. */
struct RenderFixture : public ::testing::Test
{
    // The makers are set before the plug-in is created and initialised, so both are in place for
    // it. They are shared beyond this fixture, which is why the destructor clears them again.
    RenderFixture()
    {
        lumora::BridgeNodeFactory::getShared().setUnifiedGraphBuilderMaker (
            [] (LumoraNodeGraph& g) { return std::make_unique<TracktionUnifiedGraphBuilder> (g); });
        LumoraTracktionPlugin::setNodePlayerMaker ([] { return std::make_unique<SafeNodePlayer>(); });

        LumoraTracktionPlugin::registerBuiltInTypes (engine->getPluginManager());
        emptyCacheFolder();

        graph = std::make_unique<LumoraNodeGraph> (lumora::sharedNullUndoHost(), nullptr);
        // A new graph may already hold its input and output. If it does not, they are added in
        // this order to get the ids 1 and 2, which the connections below and the output argument
        // of the render calls are written against.
        if (graph->getAllNodeIds().isEmpty())
        {
            EXPECT_EQ (graph->addNode ("Input", "Input", { 10.0, 20.0 }), 1u);
            EXPECT_EQ (graph->addNode ("Output", "Output", { 300.0, 20.0 }), 2u);
        }
        EXPECT_EQ (graph->addNodeWithId ("Gain", "Gain", { 150.0, 20.0 }, 3), 3u);
        if (auto* gain = dynamic_cast<LumoraNodes::LumoraGainNode*> (graph->getNode (3)))
            gain->setGainDb (-6.0f);
        // Both channels run straight through, Input 1 to Gain 3 to Output 2, so each output
        // channel should be its own input channel times the gain.
        for (int ch = 0; ch < 2; ++ch)
        {
            EXPECT_TRUE (graph->connectNodes (1, ch, 3, ch));
            EXPECT_TRUE (graph->connectNodes (3, ch, 2, ch));
        }
        EXPECT_TRUE (graph->setActiveOutputNode (2));

        pluginPtr = engine->getPluginManager().createPlugin (
            { *edit, te::PluginManager::createPluginState (LumoraTracktionPlugin::xmlTypeName, {}) });
        edit->getAudioTracks().front()->pluginList.insertPlugin (pluginPtr, -1);
        // The plug-in gets a raw pointer while the fixture keeps ownership, so it has to be told
        // to let go before the graph is freed.
        plugin().setLumoraNodeGraph (graph.get());
        plugin().initialise ({ 48000.0, 512 });
    }

    ~RenderFixture() override
    {
        // The order matters: the cache is stopped and released before the plug-in, graph, Edit and
        // engine its renders use. The pointer is null when a test did not call makeCache, and a
        // test that has already shut the cache down can go through here again because a second
        // shutdown returns at once.
        if (cache != nullptr)
            cache->gracefulShutdown();
        cache.reset();
        plugin().deinitialise();
        // Detaches the graph before graph.reset() below, so the plug-in is not left holding a
        // dangling pointer.
        plugin().setLumoraNodeGraph (nullptr);
        pluginPtr = nullptr;
        graph.reset();
        edit.reset();
        engine.reset();
        emptyCacheFolder();
        LumoraTracktionPlugin::setNodePlayerMaker ({});
        lumora::BridgeNodeFactory::getShared().setUnifiedGraphBuilderMaker ({});
    }

    // The reference cast throws std::bad_cast on a plug-in of another type. pluginPtr must not be
    // null here.
    LumoraTracktionPlugin& plugin() { return dynamic_cast<LumoraTracktionPlugin&> (*pluginPtr); }

    static void emptyCacheFolder()
    {
        // Files directly in the cache folder go; subfolders are not searched.
        for (const auto& f : Cache::getProcessedAudioCacheDirectory().findChildFiles (juce::File::findFiles, false, "*"))
            f.deleteFile();
    }

    std::shared_ptr<Cache> makeCache()
    {
        cache = Cache::create (*engine, *edit, nullptr);
        // Gives the new cache up to two seconds to publish its first snapshot while the loop is
        // served. The result is not checked, so a timeout shows up later in the test rather than
        // here.
        serveUntil ([this] { return cache->hasPublishedSnapshot(); }, 2000);
        return cache;
    }

    te::AudioFile writeSource (const juce::String& name, double seconds = 2.0, int bits = 24, double rate = 48000.0)
    {
        const auto file = folder.child (name);
        // The length is rate times seconds: the defaults give 48000 * 2.0 = 96000 frames in each
        // of two channels.
        EXPECT_TRUE (lumora::test::writeTestWav (file, rate, 2, bits, (int) (rate * seconds), sineSample));
        return te::AudioFile (*engine, file);
    }

    /** Sources named stem + index, each requested with force for output 2
        when asked to. */
    std::vector<te::AudioFile> writeSources (const juce::String& stem, int count, double seconds, bool request)
    {
        std::vector<te::AudioFile> sources;
        // The files are all written before the first request goes out, so the requests then follow
        // one another without file writing in between. The stem "long" with a count of 4 gives
        // long0.wav to long3.wav.
        for (int i = 0; i < count; ++i)
            sources.push_back (writeSource (stem + juce::String (i) + ".wav", seconds));
        if (request)
            for (const auto& s : sources)
                cache->getProcessedFile (s, true, 2);
        return sources;
    }

    static juce::AudioBuffer<float> readAll (const juce::File& file, int& bits)
    {
        juce::WavAudioFormat wav;
        // The reader takes over the released stream, and the true argument deletes it if no reader
        // can be made.
        std::unique_ptr<juce::AudioFormatReader> reader (wav.createReaderFor (file.createInputStream().release(), true));
        // An unreadable file yields an empty buffer and leaves bits untouched, so callers start
        // bits at 0 to tell this case apart.
        if (reader == nullptr)
            return {};
        bits = (int) reader->bitsPerSample;
        juce::AudioBuffer<float> buffer ((int) reader->numChannels, (int) reader->lengthInSamples);
        reader->read (&buffer, 0, buffer.getNumSamples(), 0, true, true);
        return buffer;
    }

    // Members are built in declaration order: the environment variables, the folder and the
    // working directory are in place before setup creates the engine, and are restored after it is
    // gone. Moving setup above them would build the engine in the surrounding environment.
    lumora::test::ScopedEnv noHeadless { "LUMORA_HEADLESS", nullptr };
    lumora::test::TempFolder folder;
    // Caches of this test's own: ctest runs these tests side by side, and each
    // empties the cache folder.
    lumora::test::ScopedEnv ownUserCaches { "XDG_CACHE_HOME", folder.child ("caches").getFullPathName().toRawUTF8() };
    lumora::test::ScopedWorkingDirectory ownWorkspace { folder.get() };
    lumora::test::EngineWithEdit setup;
    // References to the pointers inside setup, so resetting them in the destructor empties setup
    // itself and nothing is destroyed twice.
    std::unique_ptr<te::Engine>& engine { setup.engine };
    std::unique_ptr<te::Edit>& edit { setup.edit };
    std::unique_ptr<LumoraNodeGraph> graph;
    te::Plugin::Ptr pluginPtr;
    std::shared_ptr<Cache> cache;
};
} // namespace

//==============================================================================
TEST_F (RenderFixture, ARequestedRenderWritesTheGainedSignalItsSidecarAndIsThenUpToDate)
{
    // Registered before the cache exists, so no notification of the render can be missed.
    Recorder recorder;
    makeCache();
    const auto source = writeSource ("sine.wav");

    const auto answered = cache->getProcessedFile (source, true, 2);
    EXPECT_EQ (answered.getFile(), source.getFile()); // the render is under way
    // Launched from here, so the launch step has run; the render waits for this
    // thread to clone the graph.
    EXPECT_TRUE (plugin().isLivePlaybackSuspended());
    // Ends on a failure as well as on success, so a failed render reports its text at once instead
    // of running into the 20 second guard.
    ASSERT_TRUE (serveUntil ([&] { return ! recorder.completed.empty() || ! recorder.failures.isEmpty(); }))
        << "no outcome";
    ASSERT_TRUE (recorder.failures.isEmpty()) << recorder.failures.joinIntoString ("; ");
    // Polled with a zero wait: the render needs this thread, so a long blocking wait here could
    // hold up the very work it waits for.
    ASSERT_TRUE (serveUntil ([&] { return cache->waitForProcessingToStop (0); }));
    // The resume may come after the completion notice, so it gets its own short wait; the check is
    // made further down.
    serveUntil ([&] { return ! plugin().isLivePlaybackSuspended(); }, 2000);

    ASSERT_EQ (recorder.completed.size(), 1u);
    const auto expectedPath = cache->getProcessedFilePath (source, 2);
    EXPECT_EQ (recorder.completed.front(), expectedPath);
    EXPECT_EQ (recorder.started, 1);
    EXPECT_GT (recorder.progress, 0);
    EXPECT_EQ (recorder.offMessageThread, 0);
    EXPECT_FALSE (plugin().isLivePlaybackSuspended());

    int inBits = 0, outBits = 0;
    const auto input = readAll (source.getFile(), inBits);
    const auto output = readAll (expectedPath, outBits);
    ASSERT_EQ (output.getNumChannels(), 2);
    ASSERT_EQ (output.getNumSamples(), input.getNumSamples());
    // Leaves the first 2400 frames, 50 ms at 48 kHz, out of the comparison. The tolerance of
    // 1.0e-5 is well above one 24-bit step of about 1.2e-7, so rounding in the file cannot fail
    // it.
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 2400; i < output.getNumSamples(); ++i)
            ASSERT_NEAR (output.getSample (ch, i), input.getSample (ch, i) * minus6dB, 1.0e-5f) << ch << ", " << i;

    juce::var sidecar;
    // The sidecar sits beside the audio with its extension swapped, so name.wav has
    // name.metadata.json. Its stored hash must equal the Edit's current one, the state in which
    // the file is reported as up to date.
    ASSERT_TRUE (lumora::json::parseUntrusted (expectedPath.withFileExtension (".metadata.json").loadFileAsString(), sidecar));
    EXPECT_EQ (sidecar.getProperty ("parameterHash", {}).toString(), cache->getCurrentEditHash());
    EXPECT_EQ (cache->checkProcessedFileStatus (source, 2).state, ProcessedFileStatus::State::UpToDate);
}

TEST_F (RenderFixture, RefusalsOfARenderNameTheirCause)
{
    Recorder recorder;
    makeCache();
    const auto source = writeSource ("short.wav", 0.1);
    const auto epoch = std::uint64_t { 0 };

    struct Case
    {
        const char* name;
        std::function<void()> arrange;
        // The text handed back through the error pointer, kept apart from the one sent to
        // listeners because the first case sets an error and notifies nobody.
        juce::String stored;
        juce::String notified; // empty: nothing sent
    };

    // The cases build on each other: only isValid is put back after each one. The last case
    // therefore has neither plug-in nor graph, and its message shows that the missing plug-in is
    // reported ahead of the missing graph.
    const std::vector<Case> cases {
        { "invalid", [this] { cache->isValid.store (false); }, "Cache invalidated before render started", {} },
        { "no graph", [this] { plugin().setLumoraNodeGraph (nullptr); }, "Lumora node graph not available",
          "Lumora node graph not available" },
        { "no plug-in", [this] { edit->getAudioTracks().front()->pluginList.removePlugin (pluginPtr.get()); },
          "Lumora plugin not found in edit", "Lumora plugin not found in edit" },
    };

    for (const auto& c : cases)
    {
        c.arrange();
        juce::String error;
        const auto before = recorder.failures.size();
        EXPECT_FALSE (cache->processFileSimple (source, 2, {}, std::nullopt, &error, nullptr, std::nullopt, {}, epoch, {}));
        // Serves the loop for 30 ms so that a posted notification can arrive, and so that one
        // which should not be sent would be noticed.
        serveUntil ([] { return false; }, 30);
        EXPECT_EQ (error, c.stored) << c.name;
        if (c.notified.isEmpty())
            EXPECT_EQ (recorder.failures.size(), before) << c.name;
        else
            EXPECT_EQ (recorder.countFailures (c.notified), 1) << c.name;
        cache->isValid.store (true);
    }
}

TEST_F (RenderFixture, AnOlderEditHashEndsQuietlyAndAShutPoolLeasesNothing)
{
    Recorder recorder;
    makeCache();
    const auto source = writeSource ("short.wav", 0.1);

    juce::String error;
    // The hash passed in differs from the Edit's current one, so the render is out of date before
    // it begins. It returns false with no error text and no notification, which callers must not
    // mistake for a failure with a cause.
    EXPECT_FALSE (cache->processFileSimple (source, 2, {}, std::nullopt, &error, nullptr, std::nullopt, "0ld", 0, {}));
    serveUntil ([] { return false; }, 30);
    EXPECT_TRUE (error.isEmpty()) << error;
    EXPECT_TRUE (recorder.failures.isEmpty());
    EXPECT_TRUE (recorder.completed.empty());

    // With the pool shut, the direct call below must fail with its own text and leave no context
    // behind.
    cache->getRenderContextPool()->shutdown (1000);
    juce::String poolError;
    EXPECT_FALSE (cache->renderWithPoolContext (graph.get(), source, folder.child ("x.wav"), 2, {}, 24, poolError, nullptr, 0, {}));
    EXPECT_EQ (poolError, "Render pool already shut down");
    EXPECT_EQ (cache->getRenderContextPool()->getNumContexts(), 0u);
}

TEST_F (RenderFixture, AFifthRenderOnAnotherThreadIsRefusedButTheGuardsOwnThreadGoesAhead)
{
    Recorder recorder;
    makeCache();
    const auto source = writeSource ("short.wav", 0.1);
    std::atomic<std::int32_t> counter { 0 };

    // Four guards held on this thread's behalf: taken on four workers that wait.
    std::atomic<int> holding { 0 };
    std::atomic<bool> releaseAll { false };
    std::vector<std::thread> holders;
    for (int i = 0; i < 4; ++i)
        holders.emplace_back ([&]
        {
            // The guard lives until the worker's lambda ends, so the slot stays taken while the
            // loop below waits.
            Cache::ConcurrencyGuard guard (counter, 4, cache.get());
            holding += guard.isAcquired() ? 1 : 0;
            while (! releaseAll.load())
                std::this_thread::sleep_for (std::chrono::milliseconds (1));
        });
    // All four slots must be taken before the fifth guard is tried, or it could get one of them.
    ASSERT_TRUE (serveUntil ([&] { return holding.load() == 4; }, 5000));

    Cache::ConcurrencyGuard fifth (counter, 4, cache.get());
    EXPECT_FALSE (fifth.isAcquired());
    // Holding is tracked per thread: the owner is busy on four workers, yet this thread holds
    // nothing.
    EXPECT_FALSE (Cache::ConcurrencyGuard::heldByThisThread (cache.get()));
    // The workers are joined before the next guards are made, so their four slots are back by
    // then.
    releaseAll = true;
    for (auto& t : holders)
        t.join();

    // A nested guard of the same owner on one thread counts once.
    Cache::ConcurrencyGuard outer (counter, 4, cache.get());
    Cache::ConcurrencyGuard inner (counter, 4, cache.get());
    EXPECT_TRUE (outer.isAcquired());
    EXPECT_FALSE (inner.isAcquired());
    EXPECT_TRUE (Cache::ConcurrencyGuard::heldByThisThread (cache.get()));
    // A count of 1 shows that the four workers gave their slots back and that neither the refused
    // fifth guard nor the nested one added to it.
    EXPECT_EQ (counter.load(), 1);
}

//==============================================================================
TEST (ProcessedCacheWriterChoice, ConstantBitratesMapToTheMp3WritersOptions)
{
    struct Case { int kbps; int index; };
    // Listed bitrates get consecutive indices, so 32 gives 10 and 40 gives 11, up to 320 with 23.
    // 100 is not a standard MP3 bitrate and gets the same index as 192, which is 20.
    for (const auto c : { Case { 32, 10 }, Case { 256, 22 }, Case { 320, 23 }, Case { 100, 20 }, Case { 192, 20 }, Case { 40, 11 } })
        EXPECT_EQ (LumoraUtils::lameCbrIndexForBitrateKbps (c.kbps), c.index) << c.kbps;

    LumoraNodes::RenderSettings mp3;
    mp3.fileFormat = LumoraNodes::RenderSettings::MP3;
    mp3.quality = 0.5f;
    EXPECT_EQ (Cache::writerQualityIndexFor (mp3), 4);
    // Once a bitrate is set it wins over quality, which is still 0.5: the index moves from 4 to
    // 22, the entry for 256 in the table above.
    mp3.hasMp3Bitrate = true;
    mp3.mp3Bitrate = 256;
    EXPECT_EQ (Cache::writerQualityIndexFor (mp3), 22);

    LumoraNodes::RenderSettings ogg;
    ogg.fileFormat = LumoraNodes::RenderSettings::OggVorbis;
    ogg.quality = 0.55f;
    EXPECT_EQ (Cache::writerQualityIndexFor (ogg), 5);

    // The extension is passed with its dot but quoted without it; the encoder test further down
    // passes it bare.
    EXPECT_EQ (LumoraUtils::noWriterRegisteredMessage (".mp3"),
               "Cannot render to 'mp3': no writer registered for that format. On a build without the bundled encoder "
               "(e.g. LAME for MP3), request a lossless format (wav/aiff/flac) instead.");
}

//==============================================================================
TEST (PendingTaskQueue, DrainsInOrderSkipsCancelledAndSurvivesAThrow)
{
    using namespace lumora::environment::pending_task;
    // The queue outlives a single test, so leftovers are drained first; a call on an empty queue
    // returns false.
    while (processPendingTasks()) {}
    EXPECT_FALSE (processPendingTasks());

    std::vector<int> ran;
    // The exception must be contained inside the drain, otherwise the tasks behind this one would
    // not run.
    postPendingTask ([&] { ran.push_back (1); throw std::runtime_error ("x"); });
    auto skipped = postPendingTask ([&] { ran.push_back (2); });
    skipped->cancelled = true;
    // Posts a further task while the drain is running; that task is picked up by the same call,
    // which is why 4 appears after 3.
    auto last = postPendingTask ([&] { ran.push_back (3); postPendingTask ([&] { ran.push_back (4); }); });

    EXPECT_TRUE (processPendingTasks());
    EXPECT_EQ (ran, (std::vector<int> { 1, 3, 4 }));
    // A cancelled task is still marked started and completed although its body did not run, so
    // code waiting on those flags is released.
    EXPECT_TRUE (skipped->started.load());
    EXPECT_TRUE (skipped->completed.load());
    EXPECT_TRUE (last->completed.load());
    EXPECT_FALSE (processPendingTasks());
}

//==============================================================================
namespace
{
/** processFileSimple into a chosen file on a worker, serving the message loop
    meanwhile (the render's graph clone is made there). */
bool renderOnWorker (Cache& cache, const te::AudioFile& source, const juce::File& target,
                     const std::optional<LumoraNodes::RenderSettings>& settings, juce::String& error)
{
    // Set after ok and error are written, so the polling loop below does not have to read either
    // while the worker may still be changing them.
    std::atomic<bool> done { false };
    bool ok = false;
    std::thread worker ([&]
    {
        ok = cache.processFileSimple (source, 2, target, settings, &error, nullptr, std::nullopt, {}, 0, {});
        done = true;
    });
    serveUntil ([&] { return done.load(); });
    // Joining before ok is returned makes the worker's results visible here and ends its use of
    // the references it captured.
    worker.join();
    return ok;
}
} // namespace

TEST_F (RenderFixture, BitDepthFollowsTheSourceTheChoiceAndTheMp3Rule)
{
    makeCache();
    const auto source16 = writeSource ("s16.wav", 0.2, 16);

    struct Case { int choice; int bits; };
    // Keeping the source's depth gives 16 for this 16-bit file, while the explicit choice gives 32
    // whatever the source has.
    for (const auto c : { Case { LumoraNodes::RenderSettings::BitDepthSame, 16 }, Case { LumoraNodes::RenderSettings::BitDepth32Float, 32 } })
    {
        LumoraNodes::RenderSettings settings;
        settings.bitDepth = (LumoraNodes::RenderSettings::BitDepthOption) c.choice;
        // Checks the predicted depth first; the one found in the rendered file is compared below,
        // so the prediction and the writer cannot drift apart.
        EXPECT_EQ (Cache::bitDepthFor (settings, source16.getFile()), c.bits) << c.choice;

        const auto target = folder.child ("depth" + juce::String (c.choice) + ".wav");
        juce::String error;
        ASSERT_TRUE (renderOnWorker (*cache, source16, target, settings, error)) << error;
        int bits = 0;
        readAll (target, bits);
        EXPECT_EQ (bits, c.bits) << c.choice;
    }
}

TEST_F (RenderFixture, ABurstOfTenRequestsRendersAllTenAtMostFourAtATime)
{
    Recorder recorder;
    makeCache();
    const auto sources = writeSources ("burst", 10, 0.5, false);

    int mostReserved = 0;
    for (const auto& s : sources)
    {
        cache->getProcessedFile (s, true, 2);
        // Sampled after each request and again on each pass of the wait, because slots are taken
        // anew as held-back requests move up.
        mostReserved = std::max (mostReserved, (int) cache->getReservedRenderSlots());
    }
    // Ten requests less the four slots leaves six waiting.
    EXPECT_EQ (cache->getPendingRequestCount(), 6); // held back, not launched to fail

    ASSERT_TRUE (serveUntil ([&]
    {
        mostReserved = std::max (mostReserved, (int) cache->getReservedRenderSlots());
        // Counts failures too, so the wait ends after ten outcomes of either kind and the checks
        // below can name what failed.
        return recorder.completed.size() + (size_t) recorder.failures.size() >= 10;
    }, 60000));
    EXPECT_TRUE (recorder.failures.isEmpty()) << recorder.failures.joinIntoString ("; ");
    EXPECT_EQ (recorder.completed.size(), 10u);
    EXPECT_LE (mostReserved, 4);
    ASSERT_TRUE (serveUntil ([&] { return cache->waitForProcessingToStop (0); }));
    EXPECT_EQ (cache->getReservedRenderSlots(), 0);
}

TEST_F (RenderFixture, TheQueueAnswersFromAnExistingFileAndHoldsBackByPathAndOutput)
{
    Recorder recorder;
    makeCache();
    const auto first = writeSource ("first.wav", 0.3);
    cache->getProcessedFile (first, true, 2);
    cache->getProcessedFile (first, true, 2); // the same render: nothing more
    ASSERT_TRUE (serveUntil ([&] { return recorder.completed.size() + (size_t) recorder.failures.size() >= 1; }));
    ASSERT_TRUE (serveUntil ([&] { return cache->waitForProcessingToStop (0); }));
    // Allows another 50 ms for a second start or completion to show itself before the counts are
    // checked.
    serveUntil ([] { return false; }, 50);
    EXPECT_EQ (recorder.started, 1);
    EXPECT_EQ (recorder.completed.size(), 1u);

    // Without force, an existing cache file is the answer and nothing starts.
    cache->processFileAsyncNoLocks (first, false, 2);
    EXPECT_EQ (cache->getPendingLaunchCount(), 0);
    EXPECT_EQ (cache->getReservedRenderSlots(), 0);
    // The answer from the existing file also arrives as a completion, so the list grows to two
    // while started stays at one.
    ASSERT_TRUE (serveUntil ([&] { return recorder.completed.size() == 2; }));
    EXPECT_EQ (recorder.started, 1);

    // Four long renders take every slot.
    writeSources ("long", 4, 30.0, true);
    EXPECT_EQ (cache->getReservedRenderSlots(), 4);

    const auto held = writeSource ("Held.wav", 0.2);
    cache->processFileAsyncNoLocks (held, true, 2);
    const te::AudioFile otherCase (*engine, held.getFile().getSiblingFile ("HELD.wav"));
    ASSERT_TRUE (held.getFile().copyFileTo (otherCase.getFile()));
    cache->processFileAsyncNoLocks (otherCase, true, 2); // same path but for letter case: not again
    cache->processFileAsyncNoLocks (held, true, 7);      // another output: behind it
    // Two wait: Held.wav for output 2 and Held.wav for output 7. HELD.wav for output 2 counts as
    // the first of these again.
    EXPECT_EQ (cache->getPendingRequestCount(), 2);

    // Cancelling answers every held-back request and every running render.
    cache->requestCancelProcessing();
    EXPECT_EQ (cache->getPendingRequestCount(), 0);
    ASSERT_TRUE (serveUntil ([&] { return cache->waitForProcessingToStop (0); }));
    // Six answers are due, four from running renders and two from held-back requests. The wait
    // accepts more than six so that the exact check after it can catch a surplus.
    serveUntil ([&] { return recorder.countFailures ("Processing cancelled") >= 6; }, 5000);
    EXPECT_EQ (recorder.countFailures ("Processing cancelled"), 6) << recorder.failures.joinIntoString ("; ");
    serveUntil ([&] { return ! plugin().isLivePlaybackSuspended(); }, 2000);
    EXPECT_FALSE (plugin().isLivePlaybackSuspended());

    // A request admitted right after renders normally.
    const auto completedBefore = recorder.completed.size();
    // A cancellation covers what was admitted before it and does not stick to the cache.
    cache->getProcessedFile (held, true, 2);
    ASSERT_TRUE (serveUntil ([&] { return recorder.completed.size() > completedBefore; }));
}

TEST_F (RenderFixture, AShutdownQueueDrainEmptiesTheQueueAndAShutdownHappensOnce)
{
    Recorder recorder;
    makeCache();
    // An idle cache reports itself as stopped at once.
    EXPECT_TRUE (cache->waitForProcessingToStop (0));

    const auto longOne = writeSource ("long.wav", 30.0);
    cache->getProcessedFile (longOne, true, 2);
    // The launch must be under way before the shutdown, so that there is a running render for it
    // to end.
    ASSERT_TRUE (serveUntil ([&] { return cache->getPendingLaunchCount() > 0; }, 60000));
    EXPECT_FALSE (cache->waitForProcessingToStop (0));

    cache->gracefulShutdown();
    EXPECT_TRUE (cache->hasShutdownStarted());
    EXPECT_FALSE (cache->isValid.load());
    // The pool is released by the shutdown, so code that may run afterwards has to cope with a
    // null pointer here.
    EXPECT_EQ (cache->getRenderContextPool(), nullptr);
    cache->gracefulShutdown(); // returns at once: nothing left to do
    EXPECT_TRUE (serveUntil ([&] { return cache->waitForProcessingToStop (0); }, 60000));
    serveUntil ([&] { return recorder.failures.size() >= 1; }, 60000);
    // One interrupted render gives one failure, and the repeated shutdown adds none.
    EXPECT_EQ (recorder.failures.size(), 1);
    EXPECT_TRUE (recorder.completed.empty());

    // Moving the queue on after a shutdown must still be possible and must leave nothing waiting.
    cache->processNextFromQueue();
    EXPECT_EQ (cache->getPendingRequestCount(), 0);
}

//==============================================================================
TEST_F (RenderFixture, ARenderToAChosenFileRefusesUnreadableSourcesBeforeAnyThread)
{
    makeCache();
    const auto empty = folder.child ("empty.wav");
    ASSERT_TRUE (empty.create().wasOk());

    struct Case { juce::File source; juce::String message; };
    // Two different refusals: a file that exists with no bytes in it, and a folder passed where a
    // file is expected.
    for (const auto& c : { Case { empty, "Input file is empty: " + empty.getFullPathName() },
                           Case { folder.get(), "Source file is invalid or does not exist" } })
    {
        // Needs no lock, as the callback runs inside the call on this same thread.
        std::optional<std::pair<bool, juce::String>> outcome;
        cache->processFileToCustomPath (te::AudioFile (*engine, c.source), folder.child ("out.wav"), 2,
                                        [&] (bool ok, const juce::String& message) { outcome = { ok, message }; },
                                        std::nullopt, nullptr, std::nullopt, {});
        ASSERT_TRUE (outcome.has_value()); // on this thread, before returning
        EXPECT_FALSE (outcome->first);
        EXPECT_EQ (outcome->second, c.message);
        EXPECT_EQ (cache->getPendingLaunchCount(), 0);
    }
}

TEST_F (RenderFixture, AFailedRenderOntoAnExistingDestinationFailsAndLeavesItAsItWas)
{
    makeCache();
    const auto source = writeSource ("src.wav", 0.2);
    const auto destination = folder.child ("existing.wav");
    ASSERT_TRUE (destination.replaceWithText ("the older file"));

    // Makes the render fail for a reason that has nothing to do with the destination. pluginPtr
    // still holds a reference, so the fixture can deinitialise the plug-in afterwards.
    edit->getAudioTracks().front()->pluginList.removePlugin (pluginPtr.get());
    std::atomic<int> calls { 0 };
    std::optional<std::pair<bool, juce::String>> outcome;
    // The callback may run on another thread, so outcome is written and read under this lock.
    juce::CriticalSection lock;
    cache->processFileToCustomPath (source, destination, 2,
                                    [&] (bool ok, const juce::String& message)
                                    {
                                        const juce::ScopedLock sl (lock);
                                        ++calls;
                                        outcome = { ok, message };
                                    },
                                    std::nullopt, nullptr, std::nullopt, destination.getParentDirectory().getFullPathName());
    // Waits for the callback as well as for the processing to stop, since one does not show that
    // the other has happened.
    ASSERT_TRUE (serveUntil ([&] { return cache->waitForProcessingToStop (0) && calls.load() > 0; }));
    const juce::ScopedLock sl (lock);
    EXPECT_EQ (calls.load(), 1);
    EXPECT_FALSE (outcome->first);
    EXPECT_EQ (outcome->second, "Lumora plugin not found in edit");
    EXPECT_EQ (destination.loadFileAsString(), "the older file");
}

TEST_F (RenderFixture, ARenderToAChosenFileWithoutCallbackStillRenders)
{
    Recorder recorder;
    makeCache();
    const auto source = writeSource ("src.wav", 0.2);
    const auto destination = folder.child ("rendered.wav");
    // An empty callback is allowed; the outcome then reaches the listeners alone.
    cache->processFileToCustomPath (source, destination, 2, {}, std::nullopt, nullptr, std::nullopt,
                                    destination.getParentDirectory().getFullPathName());
    ASSERT_TRUE (serveUntil ([&] { return cache->waitForProcessingToStop (0) && ! recorder.completed.empty(); }));
    EXPECT_TRUE (destination.existsAsFile());
    // 44 bytes is the size of a plain WAV header, so a larger file holds more than that.
    EXPECT_GT (destination.getSize(), 44);
}

TEST_F (RenderFixture, AFifthRenderWhileFourRunIsRefusedAndAShutdownAloneReportsRenderFailed)
{
    Recorder recorder;
    makeCache();
    writeSources ("long", 4, 30.0, true);
    // Waits until all four have really started, so that the limit is used up before the extra
    // render tries.
    ASSERT_TRUE (serveUntil ([&] { return recorder.started == 4; }));

    const auto extra = writeSource ("extra.wav", 0.1);
    juce::String error;
    // Calls the render directly instead of queueing it, so it meets the limit and is refused
    // rather than held back.
    EXPECT_FALSE (renderOnWorker (*cache, extra, folder.child ("extra_out.wav"), std::nullopt, error));
    // The caller gets the longer text and the listeners the shorter one, which is why the two are
    // checked separately.
    EXPECT_EQ (error, "Too many concurrent operations (per-cache limit reached)");
    serveUntil ([&] { return recorder.countFailures ("Too many concurrent operations") == 1; }, 2000);
    EXPECT_EQ (recorder.countFailures ("Too many concurrent operations"), 1);

    // Once all four are inside the pipeline, each either finishes first or
    // stops at the pipeline's next check; only the epoch makes a stop a
    // cancellation, so a shutdown alone reads "Render failed".
    ASSERT_TRUE (serveUntil ([&] { return recorder.progressed.size() == 4; }));
    // Sets the flag alone, without requestCancelProcessing, to tell a shutdown from a
    // cancellation.
    cache->isShuttingDown.store (true);
    ASSERT_TRUE (serveUntil ([&] { return cache->waitForProcessingToStop (0); }));
    const auto outcomes = [&] { return (int) recorder.completed.size() + recorder.countFailures ("Render failed"); };
    serveUntil ([&] { return outcomes() == 4; }, 5000);
    EXPECT_EQ (outcomes(), 4) << recorder.failures.joinIntoString ("; ");
    EXPECT_EQ (recorder.countFailures ("Processing cancelled"), 0);
}

//==============================================================================
// The format registry is built once per process: the registry without the
// encoder is built in a child.
TEST (ProcessedCacheNoEncoder, ChildEntry_AnMp3TargetIsRefusedWithTheBatchsText)
{
    LUMORA_REQUIRE_SANDBOXED_CHILD();
    // Must come before the fixture, whose engine and cache could otherwise be the first to build
    // the registry with an encoder in it.
    ASSERT_TRUE (lumora::LumoraFormatManager::setEncoderPath (juce::File ("/nonexistent/lame")));

    // RenderFixture is abstract without a TestBody, so this empty one lets a plain TEST create the
    // fixture after the encoder path is set.
    struct Direct : public RenderFixture
    {
        void TestBody() override {}
    } fixture;
    fixture.makeCache();
    const auto source = fixture.writeSource ("src.wav", 0.2);
    juce::String error;
    EXPECT_FALSE (renderOnWorker (*fixture.cache, source, fixture.folder.child ("out.mp3"), std::nullopt, error));
    // The writer's message is passed on behind the "Render failed: " prefix, and no output file
    // may be left at the target.
    EXPECT_EQ (error, "Render failed: " + LumoraUtils::noWriterRegisteredMessage ("mp3"));
    EXPECT_FALSE (fixture.folder.child ("out.mp3").exists());
}

TEST (ProcessedCacheNoEncoder, AnMp3TargetWithoutTheEncoderIsRefused)
{
    const lumora::test::TempFolder work;
    // The child is chosen by the test's full name, so renaming the entry above means changing this
    // string too.
    LUMORA_EXPECT_CHILD_PASSES ("ProcessedCacheNoEncoder.ChildEntry_AnMp3TargetIsRefusedWithTheBatchsText", work.get(), {});
}

TEST_F (RenderFixture, ALaunchStepHandedOverBeforeACancellationReportsCancelledAndStartsNothing)
{
    // The test depends on this thread being the one that runs posted steps; elsewhere it could not
    // hold the launch back.
    if (! Recorder::onMessage())
        GTEST_SKIP() << "needs the test's message thread";

    Recorder recorder;
    makeCache();
    const auto source = writeSource ("posted.wav", 0.2);

    // From a worker the launch step is posted; it runs only once this thread
    // serves the loop, after the cancellation.
    std::thread worker ([&] { cache->processFileAsyncNoLocks (source, true, 2); });
    // After the join the step is posted but cannot have run, because this thread has not served
    // the loop.
    worker.join();
    // The slot is reserved when the request is admitted, ahead of the launch, so the cancelled
    // step has to give it back.
    EXPECT_EQ (cache->getReservedRenderSlots(), 1);
    cache->requestCancelProcessing();

    ASSERT_TRUE (serveUntil ([&] { return recorder.countFailures ("Processing cancelled") == 1; }, 5000));
    EXPECT_EQ (recorder.started, 0);
    EXPECT_TRUE (cache->waitForProcessingToStop (0));
    EXPECT_EQ (cache->getReservedRenderSlots(), 0);
    // The render's key must go as well as its slot, or the same source and output could still look
    // busy.
    EXPECT_TRUE (cache->getActiveRenderKeys().empty());
}

TEST_F (RenderFixture, ADrainWhileShuttingDownEmptiesTheQueueWithoutStartingAnything)
{
    Recorder recorder;
    makeCache();
    writeSources ("long", 4, 30.0, true);
    writeSources ("held", 2, 0.2, true);
    // The long renders hold all four slots, so both short requests are waiting when the shutdown
    // flag is set.
    ASSERT_EQ (cache->getPendingRequestCount(), 2);

    cache->isShuttingDown.store (true);
    cache->processNextFromQueue();
    EXPECT_EQ (cache->getPendingRequestCount(), 0);
    ASSERT_TRUE (serveUntil ([&] { return cache->waitForProcessingToStop (0); }));
    serveUntil ([&] { return recorder.failures.size() >= 4; }, 5000);
    // The two held-back requests are dropped without a failure notice, unlike in a cancellation,
    // where such requests are answered.
    EXPECT_EQ (recorder.failures.size(), 4) << recorder.failures.joinIntoString ("; "); // the four running ones only
    EXPECT_TRUE (recorder.completed.empty());
}

TEST_F (RenderFixture, ARunningRenderHoldsOneUnitOfThePluginDestructionDeferral)
{
    if (! Recorder::onMessage())
        GTEST_SKIP() << "needs the test's message thread";

    makeCache();
    const auto source = writeSource ("deferred.wav", 0.5);
    auto& depth = lumora::detail::asyncPluginDestructionDeferralDepth();
    // The counter is not tied to this cache, so the test first makes sure that nothing else is
    // holding it.
    ASSERT_EQ (depth.load(), 0);

    std::atomic<bool> done { false };
    std::thread worker ([&]
    {
        cache->processFileSimple (source, 2, folder.child ("deferred_out.wav"), std::nullopt, nullptr, nullptr, std::nullopt,
                                  {}, 0, {});
        done = true;
    });

    // The render cannot pass its graph clone until this thread serves the loop.
    const auto start = juce::Time::getMillisecondCounter();
    // Sleeps instead of calling serveUntil on purpose: serving the loop would let the render get
    // past its clone and perhaps finish before the depth is read.
    while (depth.load() == 0 && juce::Time::getMillisecondCounter() - start < 5000)
        juce::Thread::sleep (1);
    EXPECT_EQ (depth.load(), 1);
    EXPECT_FALSE (done.load());

    // Serving the loop now lets the clone be made and the render finish, after which the depth
    // must be back at zero.
    ASSERT_TRUE (serveUntil ([&] { return done.load(); }));
    worker.join();
    EXPECT_EQ (depth.load(), 0);
}
