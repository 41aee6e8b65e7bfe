/*
 * Checks the cache of processed audio files against a real headless engine: how it names entries,
 * decides whether they are current, deletes them and refreshes its copies of edit and graph data.
 * CacheFixture builds the engine, the Edit and a private cache folder; a test then adds the graph
 * plug-in if it needs one, and creates the cache last so that creation already sees that state.
 * Many tests turn on which thread may read the graph: a worker runs while the message thread is
 * blocked in a join, and serveMessages later delivers what was posted meanwhile. File tests write
 * entries and JSON sidecars by hand, so a status or deletion can be traced to one file's content,
 * age or size.
 */
#include <gtest/gtest.h>

#include "Support/EngineTestSupport.h"
#include "Support/LumoraTestSupport.h"
#include "lumora_core/Models/LumoraNodeGraph.h"
#include "lumora_core/Models/LumoraNodes/LumoraOutputNode.h"
#include "lumora_core/render/OsAdvisoryLock.h"
#include "lumora_core/utils/FileIdentity.h"
#include "lumora_core/utils/IUndoHost.h"
#include "lumora_core/utils/LumoraJson.h"
#include "lumora_engine_bridge/Models/LumoraTracktionPlugin.h"
#include "lumora_engine_bridge/Models/TracktionProcessedFileCache.h"
#include "lumora_engine/plugins/PluginManager.h"

#include <thread>
#include <unistd.h>

namespace
{
namespace te = lumora::engine;
using Cache = TracktionProcessedFileCache;
using State = ProcessedFileStatus::State;

// Asks for the manager without creating one, because JUCE makes the thread that creates it the
// message thread, and a mere query must not do that. Null means that the caller cannot run a
// dispatch loop; tests that depend on posted work skip themselves then.
juce::MessageManager* messageThread()
{
    auto* mm = juce::MessageManager::getInstanceWithoutCreating();
    return mm != nullptr && mm->isThisTheMessageThread() ? mm : nullptr;
}

/** An engine, an Edit with one audio track and an empty cache folder; the
    graph plug-in and a graph when asked for. */
struct CacheFixture : public ::testing::Test
{
    // The members below are already initialised when this body runs, so the environment and the
    // working directory point into the temporary folder before the engine or the cache folder is
    // touched. The plug-in type is registered here because addGraphPlugin later creates the
    // plug-in by its type name.
    CacheFixture()
    {
        engine = lumora::test::makeHeadlessEngine (folder.get());
        te::Edit::Options options { *engine, te::createEmptyEdit (*engine), te::ProjectItemID (0, 7) };
        options.numUndoLevelsToStore = 0;
        edit = te::Edit::createEdit (std::move (options));
        LumoraTracktionPlugin::registerBuiltInTypes (engine->getPluginManager());
        emptyCacheFolder();
    }

    // Takes things down against the direction of use: the plug-in lets go of its raw graph pointer
    // before the graph dies, and the cache goes before the Edit and the engine it was created
    // with. The folder is emptied here, while the scoped environment still leads to this test's
    // own cache; the members restore it only after this body.
    ~CacheFixture() override
    {
        if (plugin != nullptr)
            dynamic_cast<LumoraTracktionPlugin&> (*plugin).setLumoraNodeGraph (nullptr);
        cache.reset();
        graph.reset();
        edit.reset();
        engine.reset();
        emptyCacheFolder();
    }

    static juce::File cacheFolder() { return Cache::getProcessedAudioCacheDirectory(); }

    // Looks at direct children only and at files only, so subfolders and the folder itself stay.
    static void emptyCacheFolder()
    {
        for (const auto& f : cacheFolder().findChildFiles (juce::File::findFiles, false, "*"))
            f.deleteFile();
    }

    // A failed ASSERT leaves only this helper, not the calling test, so a test would go on with a
    // null plug-in. Index -1 appends to the track's plug-in list. Call this before makeCache when
    // creation is to see the plug-in or its graph.
    void addGraphPlugin (bool withGraph)
    {
        plugin = engine->getPluginManager().createPlugin (
            { *edit, te::PluginManager::createPluginState (LumoraTracktionPlugin::xmlTypeName, {}) });
        ASSERT_NE (plugin, nullptr);
        edit->getAudioTracks().front()->pluginList.insertPlugin (plugin, -1);

        if (withGraph)
        {
            graph = std::make_unique<LumoraNodeGraph> (lumora::sharedNullUndoHost(), nullptr);
            dynamic_cast<LumoraTracktionPlugin&> (*plugin).setLumoraNodeGraph (graph.get());
        }
    }

    // The fixture keeps an owner of its own beside the returned pointer, so dropping the result
    // does not end the cache; cache.reset() drops the fixture's share.
    std::shared_ptr<Cache> makeCache()
    {
        cache = Cache::create (*engine, *edit, nullptr);
        return cache;
    }

    // Writes mono audio at 44100 Hz, so the default 0.1 s gives 4410 samples and 1.5 s gives
    // 66150. It uses EXPECT since gtest's ASSERT macros work only in functions that return void.
    te::AudioFile writeSource (const juce::String& name, double seconds = 0.1)
    {
        const auto file = folder.child (name);
        EXPECT_TRUE (lumora::test::writeTestWav (file, 44100.0, 1, (int) (44100 * seconds)));
        return te::AudioFile (*engine, file);
    }

    // The sidecar takes the place of the audio extension: "x_processed.wav" gets
    // "x_processed.metadata.json" next to it.
    static void writeSidecarFor (const juce::File& processed, const juce::String& content)
    {
        ASSERT_TRUE (processed.withFileExtension (".metadata.json").replaceWithText (content));
    }

    /** A file directly in the cache folder holding the text. */
    static juce::File cacheFile (const juce::String& name, const juce::String& text)
    {
        const auto file = cacheFolder().getChildFile (name);
        EXPECT_TRUE (file.replaceWithText (text)) << name;
        return file;
    }

    // Sets the length with truncate instead of writing data, so a file of over a gigabyte is made
    // at once and, where the file system supports sparse files, takes hardly any disk space. An
    // existing file is resized in place, which lets a test call this again on the same path.
    static void writeBytes (const juce::File& file, std::int64_t size)
    {
        ASSERT_TRUE (file.create().wasOk());
        ASSERT_EQ (::truncate (file.getFullPathName().toRawUTF8(), (off_t) size), 0);
    }

    // Keeps a LUMORA_HEADLESS value from the calling shell out of these tests; the one headless
    // test sets its own value in an inner scope.
    lumora::test::ScopedEnv noHeadless { "LUMORA_HEADLESS", nullptr };
    // Must stay declared before the cache and workspace members below: both are initialised from
    // this folder, and the reverse order of destruction restores them before the folder goes.
    lumora::test::TempFolder folder;
    // Caches of this test's own (the user's and the workspace's alike): ctest
    // runs these tests side by side, and several of them empty the cache folder.
    lumora::test::ScopedEnv ownUserCaches { "XDG_CACHE_HOME", folder.child ("caches").getFullPathName().toRawUTF8() };
    lumora::test::ScopedWorkingDirectory ownWorkspace { folder.get() };
    std::unique_ptr<te::Engine> engine;
    std::unique_ptr<te::Edit> edit;
    te::Plugin::Ptr plugin;
    std::unique_ptr<LumoraNodeGraph> graph;
    std::shared_ptr<Cache> cache;
};

/** Runs the job on a worker while this thread, the message thread, is held. */
template <typename Job>
void runOnWorkerWhileMessageThreadHeld (Job&& job)
{
    // The join blocks the caller, so whatever the job posts to the message thread cannot run
    // before this function returns. A job that waited for such a message without a time limit
    // would hang here.
    std::thread worker (std::forward<Job> (job));
    worker.join();
}

// Runs posted messages for the given time, and does nothing when the caller is not the message
// thread.
void serveMessages (int ms)
{
    if (auto* mm = messageThread())
        mm->runDispatchLoopUntil (ms);
}
} // namespace

//==============================================================================
TEST (ProcessedFileCacheHashTest, TextHashesAreLowerCaseHexOfTheCodePointSum)
{
    // The hash multiplies by 101 before it adds each code point: "abc" gives (97 * 101 + 98) * 101
    // + 99 = 999494, which is f4046 in hex. There is no padding with zeros, so the empty text
    // gives "0". The long text overflows and keeps the low 64 bits. These values end up in file
    // names, so a changed algorithm would orphan existing entries.
    struct Case { const char* text; const char* hex; };
    for (const auto& c : { Case { "fallback:v4:msgthread:length:1500ms;audio:1;master:false;plugins:1;", "ef2a1323af7d83cc" },
                           Case { "abc", "f4046" }, Case { "", "0" } })
        EXPECT_EQ (Cache::toHex (Cache::hashText (c.text)), juce::String (c.hex)) << c.text;
}

TEST_F (CacheFixture, TheEditHashOfAnEditWithTheGraphPluginNamesLengthTracksAndPlugins)
{
    addGraphPlugin (false);
    // A clip of 1.5 s on the single audio track, which carries one plug-in, yields
    // "length:1500ms;audio:1;master:false;plugins:1;". That is the long text of the hash test
    // above, hence the same literal below.
    const auto clipSource = writeSource ("clip.wav", 1.5);
    ASSERT_NE (te::insertWaveClip (*edit->getAudioTracks().front(), "clip", clipSource.getFile(), { { 0.0, 1.5 }, 0.0 }), nullptr);
    makeCache();
    ASSERT_TRUE (cache->hasPublishedSnapshot());
    EXPECT_EQ (cache->createDeterministicFallbackHashThreadSafe(), "ef2a1323af7d83cc");
    EXPECT_EQ (cache->getCurrentEditHash(), "ef2a1323af7d83cc"); // plug-in without graph: the edit-data hash
}

TEST_F (CacheFixture, AnEditWithoutTheGraphPluginScansTheMasterTrack)
{
    makeCache();
    // Without the graph plug-in the text says master:true and counts the plug-ins of the master
    // track. The count is read from the Edit because the engine decides what a new master track
    // holds. With no clip the length is 0ms.
    const auto masterPlugins = edit->getMasterTrack()->pluginList.size();
    const auto text = "fallback:v4:msgthread:length:0ms;audio:1;master:true;plugins:" + juce::String (masterPlugins) + ";";
    EXPECT_EQ (cache->getCurrentEditHash(), Cache::toHex (Cache::hashText (text)));
}

TEST_F (CacheFixture, AWorkersEditHashFallsBackToTheEmergencyFormWhenTheMessageThreadIsHeld)
{
    if (messageThread() == nullptr)
        GTEST_SKIP() << "needs the test's message thread";

    addGraphPlugin (true);
    makeCache();
    juce::String hash;
    runOnWorkerWhileMessageThreadHeld ([&]
    {
        // The order matters: once the snapshot is withdrawn, the hash has neither published data
        // nor a message thread to ask, which leaves only the emergency form. The call must still
        // return, since the join would otherwise never end.
        cache->triggerCacheUpdate(); // withdraws the snapshot; the refresh waits for this thread
        hash = cache->getCurrentEditHash();
    });
    EXPECT_TRUE (hash.startsWith ("emergencyfallback")) << hash;
    serveMessages (50);
    EXPECT_TRUE (cache->hasPublishedSnapshot());
}

TEST_F (CacheFixture, AWorkerStopsAskingADestroyedGraphAndFallsBack)
{
    addGraphPlugin (true);
    graph->addNode ("Input", "Input", {});
    makeCache();
    // With a live graph the edit hash is the graph's own fingerprint in hex. Checking this first
    // shows that the emergency form further down comes from the loss of the graph.
    const auto live = cache->getCurrentEditHash();
    ASSERT_EQ (live, Cache::toHex (graph->computeGraphFingerprint().hash));

    // The cache hears of the destruction while the graph still exists, and the plug-in is detached
    // next. Only then is the graph freed, so neither is left holding a dangling pointer when the
    // worker asks.
    cache->onRenderGraphChangeSourceDestroyed (graph.get());
    dynamic_cast<LumoraTracktionPlugin&> (*plugin).setLumoraNodeGraph (nullptr);
    graph.reset();

    juce::String hash;
    std::thread worker ([&] { hash = cache->getCurrentEditHash(); });
    worker.join();
    EXPECT_TRUE (hash.startsWith ("emergencyfallback")) << hash; // nothing published, message thread held
}

//==============================================================================
TEST_F (CacheFixture, ProcessedFileNamesCarryIdentityEditHashOutputAndFormat)
{
    addGraphPlugin (true);
    graph->addNode ("Input", "Input", {});
    const auto output = graph->addNode ("Output", "Out", {});
    makeCache();
    const auto source = writeSource ("a.wav");
    const auto hash = cache->getCurrentEditHash();
    const auto identity = lumora::FileIdentity::of (source.getFile(), false).toCacheKey();
    ASSERT_EQ (identity.length(), 16);

    // Id 0 adds no output part to the name, while another id adds "_out" and the number, as in
    // "_out12". The edit hash is part of the name, so a changed edit leads to a different path
    // instead of overwriting the old entry.
    EXPECT_EQ (cache->getProcessedFilePath (source, 0), cacheFolder().getChildFile ("v2_" + identity + "_" + hash + "_processed.wav"));
    EXPECT_EQ (cache->getProcessedFilePath (source, 12).getFileName(), "v2_" + identity + "_" + hash + "_out12_processed.wav");

    auto* node = dynamic_cast<LumoraNodes::LumoraOutputNode*> (graph->getNode (output));
    ASSERT_NE (node, nullptr);
    auto settings = node->getRenderSettings();
    settings.fileFormat = LumoraNodes::RenderSettings::FLAC;
    node->setRenderSettings (settings);
    EXPECT_TRUE (cache->getProcessedFilePath (source, output, graph.get(), "h").getFileName().endsWith (
        "_h_out" + juce::String (output) + "_processed.flac"));
    // Id 0: the look-up and the render name the same file (the active output, else the lowest id).
    cache->updateCachedRenderSettings();
    // The first call works from the cached settings, the second reads the graph it is given. The
    // names can agree only if the empty hash in the second call stands for the current edit hash
    // and both pick the same output and format. If they differed, a finished render would never be
    // found.
    EXPECT_EQ (cache->getProcessedFilePath (source, 0), cache->getProcessedFilePath (source, 0, graph.get(), {}));
}

TEST_F (CacheFixture, IdZeroNamesTheLowestOutputWhenNoneIsActiveInLookUpAndRenderAlike)
{
    addGraphPlugin (true);
    graph->addNode ("Output", "B", {});
    graph->addNode ("Output", "C", {});
    ASSERT_TRUE (graph->clearActiveOutputSelection());
    ASSERT_EQ (graph->getActiveOutputNode(), 0u);

    // Searches all output nodes, because a fresh graph brings an output of its own and "B" need
    // not have the lowest id. Zero serves as "none found yet", as it is also the value for no
    // active output.
    std::uint32_t lowest = 0;
    for (const auto id : graph->getOutputNodes())
        lowest = lowest == 0 ? (std::uint32_t) id : std::min (lowest, (std::uint32_t) id);
    ASSERT_NE (lowest, 0u);
    auto* node = dynamic_cast<LumoraNodes::LumoraOutputNode*> (graph->getNode (lowest));
    auto settings = node->getRenderSettings();
    // Only the lowest output is switched to FLAC here, so the extension of the resulting path
    // tells which output was chosen.
    settings.fileFormat = LumoraNodes::RenderSettings::FLAC;
    node->setRenderSettings (settings);
    makeCache();

    EXPECT_EQ (Cache::resolveDefaultOutputNodeId (*graph), lowest);
    const auto source = writeSource ("b.wav");
    const auto lookUp = cache->getProcessedFilePath (source, 0);
    EXPECT_EQ (lookUp.getFileExtension(), ".flac");
    EXPECT_EQ (lookUp, cache->getProcessedFilePath (source, 0, graph.get(), {}));
}

TEST (ProcessedFileCacheNamesTest, PreservingTheOriginalFormatTakesAKnownSourceExtension)
{
    lumora::test::TempFolder folder;
    // The content is a single letter, so the result can come only from the name and from the
    // file's existence. "Ogg" comes back in lower case; a folder, a missing file or a preserve
    // flag of false leaves the given "flac" in place.
    const auto ogg = folder.child ("x.Ogg");
    ASSERT_TRUE (ogg.replaceWithText ("x"));
    struct Case { bool preserve; juce::File source; const char* expected; };
    for (const auto& c : { Case { true, ogg, "ogg" }, Case { true, folder.get(), "flac" },
                           Case { true, folder.child ("missing.ogg"), "flac" }, Case { false, ogg, "flac" } })
        EXPECT_EQ (LumoraNodes::RenderSettings::applyPreserveOriginalFormat ("flac", c.preserve, c.source), c.expected)
            << c.source.getFullPathName();
}

TEST_F (CacheFixture, PersistentFormatKeepsValidExtensionsAsGiven)
{
    makeCache();
    // Upper case is accepted and returned unchanged. The refused values that follow must leave
    // this earlier format standing instead of clearing it.
    cache->storePersistentFormat ("FLAC");
    EXPECT_EQ (cache->getPersistentFormat(), "FLAC");
    for (const auto* refused : { "m4a", "" })
    {
        cache->storePersistentFormat (refused);
        EXPECT_EQ (cache->getPersistentFormat(), "FLAC") << refused;
    }
}

TEST_F (CacheFixture, AWorkersLookUpWithoutRenderSettingsAnswersAtOnceAndPostsOneRefresh)
{
    if (messageThread() == nullptr)
        GTEST_SKIP() << "needs the test's message thread";

    addGraphPlugin (true);
    const auto output = (std::uint32_t) graph->getActiveOutputNode(); // the fresh graph's own output
    ASSERT_NE (output, 0u);
    auto* node = dynamic_cast<LumoraNodes::LumoraOutputNode*> (graph->getNode (output));
    auto settings = node->getRenderSettings();
    settings.fileFormat = LumoraNodes::RenderSettings::FLAC;
    makeCache();
    // Set after creation, so the cache has not read FLAC yet. An answer of "wav" on the worker
    // therefore shows that it took the default without waiting for the graph, and "flac" later
    // shows that the posted refresh has run.
    node->setRenderSettings (settings);

    juce::String onWorker;
    runOnWorkerWhileMessageThreadHeld ([&]
    {
        cache->handleGraphChanged(); // empties the settings; refreshes are posted
        onWorker = cache->getFileExtensionForOutputNode (0);
    });
    EXPECT_EQ (onWorker, "wav");
    serveMessages (50);
    EXPECT_EQ (cache->getPersistentFormat(), "flac");
    EXPECT_EQ (cache->getFileExtensionForOutputNode (0), "flac"); // refreshed since

    // On the message thread the same look-up refreshes before it answers.
    auto& graphPlugin = dynamic_cast<LumoraTracktionPlugin&> (*plugin);
    // Detaching the graph first lets handleGraphChanged empty the settings with nothing to refill
    // them from. Once the graph is attached again, no message loop runs before the look-up, so
    // "flac" can come only from a refresh inside that call.
    graphPlugin.setLumoraNodeGraph (nullptr);
    cache->handleGraphChanged(); // no graph to read: the settings stay empty, the format is forgotten
    ASSERT_EQ (cache->getPersistentFormat(), "");
    graphPlugin.setLumoraNodeGraph (graph.get());
    EXPECT_EQ (cache->getFileExtensionForOutputNode (0), "flac");
}

//==============================================================================
TEST_F (CacheFixture, StatusFollowsTheSidecarsParameterHash)
{
    addGraphPlugin (true);
    makeCache();
    const auto source = writeSource ("s.wav");
    const auto path = cache->getProcessedFilePath (source, 0);
    EXPECT_EQ (cache->checkProcessedFileStatus (source, 0).state, State::Missing);
    ASSERT_TRUE (path.replaceWithText ("audio"));

    // The file name already holds the current hash, yet that does not make an entry current: only
    // a JSON object whose parameterHash equals the hash does. The array case contains the right
    // text in the wrong structure and must stay stale.
    struct Case { const char* label; juce::String sidecar; State expected; };
    const auto hash = cache->getCurrentEditHash();
    for (const auto& c : { Case { "none", {}, State::Stale }, Case { "empty hash", "{\"parameterHash\":\"\"}", State::Stale },
                           Case { "array", "[\"" + hash + "\"]", State::Stale },
                           Case { "other", "{\"parameterHash\":\"x\"}", State::Stale },
                           Case { "matching", "{\"parameterHash\":\"" + hash + "\"}", State::UpToDate } })
    {
        path.withFileExtension (".metadata.json").deleteFile();
        if (c.sidecar.isNotEmpty())
            writeSidecarFor (path, c.sidecar);
        const auto status = cache->checkProcessedFileStatus (source, 0);
        EXPECT_EQ (status.state, c.expected) << c.label;
        // The processed file is handed out only for an up-to-date entry, while the path is filled
        // in for stale ones too.
        EXPECT_EQ (status.processedFile.has_value(), c.expected == State::UpToDate) << c.label;
        EXPECT_EQ (status.path, path);
    }
}

TEST_F (CacheFixture, SidecarMatchingRefusesEmptyHashesAndOversizedSidecars)
{
    const auto entry = folder.child ("x_processed.wav");
    // Both sides are empty and thus equal, but an unknown hash must not pass as a match.
    writeSidecarFor (entry, "{\"parameterHash\":\"\"}");
    EXPECT_FALSE (Cache::cacheEntryMatchesCurrentHash (entry, ""));

    // The sidecar itself may be passed in place of the audio file, and its extension is recognised
    // regardless of case.
    const auto upper = folder.child ("x.METADATA.JSON");
    ASSERT_TRUE (upper.replaceWithText ("{\"parameterHash\":\"abc\"}"));
    EXPECT_TRUE (Cache::cacheEntryMatchesCurrentHash (upper, "abc"));
    EXPECT_TRUE (Cache::cacheEntryHasMetadataSidecar (upper));

    juce::String big ("{\"parameterHash\":\"abc\",\"pad\":\"");
    const auto closing = juce::String ("\"}");
    // Pads valid JSON with a matching hash to 1048577 characters, one more than 1 MiB. All of them
    // are ASCII, so characters equal bytes, and the size alone can cause the refusal.
    big << juce::String::repeatedString ("p", 1048577 - big.length() - closing.length()) << closing;
    ASSERT_EQ (big.length(), 1048577);
    writeSidecarFor (entry, big);
    EXPECT_FALSE (Cache::cacheEntryMatchesCurrentHash (entry, "abc"));
}

TEST_F (CacheFixture, AnInvalidCacheReturnsTheSourceAndStartsNothingButStillReports)
{
    addGraphPlugin (true);
    makeCache();
    const auto source = writeSource ("v.wav");
    // While invalid, the cache still gives callers something playable, the source itself, and
    // holds no render request. The second half makes a request with the flag set again: the source
    // is returned as before, but now work is held for it.
    cache->isValid = false;
    EXPECT_EQ (cache->getProcessedFile (source, true, 0), source);
    EXPECT_FALSE (cache->hasRenderWorkFor (source, 0));
    EXPECT_EQ (cache->checkProcessedFileStatus (source, 0).state, State::Missing);

    cache->isValid = true;
    EXPECT_EQ (cache->getProcessedFile (source, false, 0), source);
    EXPECT_TRUE (cache->hasRenderWorkFor (source, 0)); // the request is held
}

//==============================================================================
TEST_F (CacheFixture, TheSidecarOfASilentOutputHoldsExactlyTheBaseMembersInOrder)
{
    makeCache();
    const auto output = folder.child ("out_processed.wav");
    ASSERT_TRUE (output.replaceWithText ("x"));
    // Zero and -70 are exact in both float and double, so the comparisons further down need no
    // tolerance. The empty arguments must add no members, which the joined list of names checks
    // together with the order.
    cache->storeLoudnessData (te::AudioFile (*engine, output), 0.0f, 0.0f, -70.0f, {}, {}, "feed");

    const auto text = output.withFileExtension (".metadata.json").loadFileAsString();
    // Trailing white space is trimmed first, so a final line break is allowed but a sidecar spread
    // over several lines is not.
    EXPECT_EQ (juce::StringArray::fromLines (text.trimEnd()).size(), 1);
    juce::var parsed;
    ASSERT_TRUE (lumora::json::parseUntrusted (text, parsed));
    auto* object = parsed.getDynamicObject();
    ASSERT_NE (object, nullptr);
    juce::StringArray names;
    for (const auto& p : object->getProperties())
        names.add (p.name.toString());
    EXPECT_EQ (names.joinIntoString (","), "version,timestamp,peak,rms,lufs,parameterHash");
    EXPECT_EQ ((int) parsed["version"], 1);
    EXPECT_EQ ((double) parsed["peak"], 0.0);
    EXPECT_EQ ((double) parsed["rms"], 0.0);
    EXPECT_EQ ((double) parsed["lufs"], -70.0);
    EXPECT_EQ (parsed["parameterHash"].toString(), "feed");
}

namespace
{
// Records what arrives without a lock: the callbacks run on the message thread, which is also the
// thread that reads the results.
struct PlainListener final : public Cache::Listener
{
    void processingProgress (const AudioFile&, float p) override { progress.push_back (p); }
    void processingFailed (const AudioFile&, const juce::String& m) override { failures.add (m); }
    std::vector<float> progress;
    juce::StringArray failures;
};
} // namespace

TEST_F (CacheFixture, NotificationsReachPlainListenersAndOutliveTheirCache)
{
    if (messageThread() == nullptr)
        GTEST_SKIP() << "needs the test's message thread";

    PlainListener listener;
    Cache::getListeners().add (&listener);
    // The file is never written; the notifications only carry it along.
    const te::AudioFile source (*engine, folder.child ("n.wav"));
    makeCache();
    std::thread worker ([&]
    {
        Cache::notifyProcessingProgressOnMessageThread (source, {}, 0.5f);
        Cache::notifyProcessingFailedOnMessageThread (source, 3, "broken");
    });
    worker.join();
    cache.reset(); // gone before the loop runs the notifications
    // Still empty although the worker has finished: the calls only post, and delivery waits for
    // the dispatch loop.
    EXPECT_TRUE (listener.progress.empty());
    serveMessages (50);
    // Removed before the ASSERT that follows, because a failure there returns at once and would
    // leave a pointer to this stack object in the shared list.
    Cache::getListeners().remove (&listener);
    ASSERT_EQ (listener.progress.size(), 1u);
    EXPECT_EQ (listener.progress[0], 0.5f);
    EXPECT_EQ (listener.failures, juce::StringArray ("broken"));
}

//==============================================================================
TEST_F (CacheFixture, TwelveFilesOverTheCapLoseTheTwoOldest)
{
    makeCache();
    // Twelve files of 100 MiB make 1200 MiB. Removing the two oldest leaves 1000 MiB, the
    // 1048576000 bytes expected below. File i is given an age of 12 - i hours, so f0 and f1 are
    // the oldest and f2 is the first to survive.
    constexpr std::int64_t mib100 = 100 * 1024 * 1024;
    const auto now = juce::Time::getCurrentTime();
    for (int i = 0; i < 12; ++i)
    {
        const auto file = cacheFolder().getChildFile ("f" + juce::String (i) + ".bin");
        writeBytes (file, mib100);
        ASSERT_TRUE (file.setLastModificationTime (now - juce::RelativeTime::hours (12 - i)));
    }

    cache->triggerOpportunisticCleanupIfNeeded();
    ASSERT_TRUE (cache->waitForCleanupToFinish (5000));
    EXPECT_EQ (cache->getCleanupPassesStarted(), 1);
    EXPECT_EQ (cache->getCurrentCacheSize(), 1048576000);
    EXPECT_FALSE (cacheFolder().getChildFile ("f0.bin").exists());
    EXPECT_FALSE (cacheFolder().getChildFile ("f1.bin").exists());
    EXPECT_TRUE (cacheFolder().getChildFile ("f2.bin").exists());
}

TEST_F (CacheFixture, APassStartsOnlyAboveTheThresholdAndEveryLaterTriggerCanStartOne)
{
    makeCache();
    const auto file = cacheFolder().getChildFile ("big.bin");
    // The two sizes enclose 1.1 times 1 GiB, which is 1181116006.4 bytes: 1181116006 starts no
    // pass, and one byte more does.
    writeBytes (file, 1181116006);
    cache->triggerOpportunisticCleanupIfNeeded();
    EXPECT_EQ (cache->getCleanupPassesStarted(), 0);

    writeBytes (file, 1181116007);
    cache->triggerOpportunisticCleanupIfNeeded();
    ASSERT_TRUE (cache->waitForCleanupToFinish (5000));
    EXPECT_EQ (cache->getCleanupPassesStarted(), 1);

    // Back-to-back passes each start: a trigger never finds the flag of an ended pass.
    for (int i = 0; i < 20; ++i)
    {
        // Sets the size again each time, since the pass before may have removed the file. One pass
        // ran before the loop, so round i = 0 ends at a count of 2 and i = 19 at 21.
        writeBytes (file, 1181116007);
        cache->triggerOpportunisticCleanupIfNeeded();
        ASSERT_TRUE (cache->waitForCleanupToFinish (5000));
        EXPECT_EQ (cache->getCleanupPassesStarted(), 2 + i);
    }
}

TEST_F (CacheFixture, AMissingFolderMeasuresZeroAndIsNotCreated)
{
    makeCache();
    emptyCacheFolder();
    // Neither measuring nor cleaning may bring the folder back, so its absence is checked after
    // both calls.
    ASSERT_TRUE (cacheFolder().deleteRecursively());
    EXPECT_EQ (cache->getCurrentCacheSize(), 0);
    cache->performCacheCleanup();
    EXPECT_FALSE (cacheFolder().exists());
    cacheFolder().createDirectory();
}

//==============================================================================
TEST_F (CacheFixture, AnImmediateGraphChangeEmptiesTheFolderButKeepsFilesOfRendersStillWriting)
{
    makeCache();
    const auto plain = cacheFile ("v2_a_b_processed.wav", "a");
    const auto staging = cacheFile ("x.rtmp-1.wav", "b");
    lumora::OsAdvisoryLock held;
    // The lock file is the staging file's full name plus ".lock", and holding it marks the write
    // as still running. It stays held until the test ends, so both files must outlast the
    // emptying, while the key of the active render is dropped all the same.
    ASSERT_TRUE (held.tryAcquire (juce::File (staging.getFullPathName() + ".lock")));
    cache->markRenderActive ("key");

    cache->onRenderGraphParameterChanged (1, "gain");
    EXPECT_FALSE (plain.exists());
    EXPECT_TRUE (staging.exists());
    EXPECT_TRUE (juce::File (staging.getFullPathName() + ".lock").exists());
    EXPECT_TRUE (cache->getActiveRenderKeys().empty());
    EXPECT_TRUE (cacheFolder().isDirectory());
}

TEST_F (CacheFixture, ADeferredChangeDeletesNothingUntilTheFlushWhichKeepsTheShownFile)
{
    makeCache();
    const auto keep = cacheFolder().getChildFile ("v2_k_h_processed.wav");
    const auto other = cacheFolder().getChildFile ("v2_o_h_processed.wav");
    for (const auto& f : { keep, other })
    {
        ASSERT_TRUE (f.replaceWithText ("x"));
        writeSidecarFor (f, "{\"parameterHash\":\"old\"}");
    }
    // With this callback returning true, a change only lists the files present at that moment as
    // stale and leaves them on disk. The flush later works from that list.
    cache->shouldDeferGraphInvalidation = [] { return true; };
    cache->handleGraphChanged();
    EXPECT_TRUE (other.exists());
    EXPECT_TRUE (cache->isDeferredInvalidationPending());

    // Made after the change, with a sidecar: kept even though it does not match.
    const auto fresh = cacheFolder().getChildFile ("v2_n_h_processed.wav");
    // Also made after the change, but without a sidecar, so unlike the fresh entry nothing vouches
    // for it and the flush deletes it.
    const auto stranger = cacheFolder().getChildFile ("other.wav");
    ASSERT_TRUE (fresh.replaceWithText ("x"));
    writeSidecarFor (fresh, "{\"parameterHash\":\"new\"}");
    ASSERT_TRUE (stranger.replaceWithText ("x"));

    cache->flushDeferredGraphInvalidationPreserving (keep);
    EXPECT_TRUE (keep.exists());
    EXPECT_TRUE (keep.withFileExtension (".metadata.json").exists());
    EXPECT_FALSE (other.exists());
    EXPECT_FALSE (other.withFileExtension (".metadata.json").exists());
    EXPECT_TRUE (fresh.exists());
    EXPECT_FALSE (stranger.exists());
    EXPECT_TRUE (cache->isDeferredInvalidationPending()); // the kept file is stale: listed again

    // With no file to preserve, the entry spared by the first flush goes together with its
    // sidecar, and nothing remains pending.
    cache->flushDeferredGraphInvalidationPreserving ({});
    EXPECT_FALSE (keep.exists());
    EXPECT_FALSE (keep.withFileExtension (".metadata.json").exists());
    EXPECT_FALSE (cache->isDeferredInvalidationPending());
}

TEST_F (CacheFixture, AFlushDuringARenderKeepsStaleFilesWithoutSidecar)
{
    makeCache();
    const auto bare = cacheFile ("v2_b_h_processed.wav", "x");
    const auto sidecar = cacheFile ("v2_s_h_processed.metadata.json", "{\"parameterHash\":\"old\"}");
    cache->shouldDeferGraphInvalidation = [] { return true; };
    cache->handleGraphChanged();
    // An active render makes audio without a sidecar ambiguous, as it could be output not yet
    // finished. The flush therefore keeps it and leaves it on the stale list for a later flush,
    // whereas a stale sidecar standing alone is deleted even now.
    cache->markRenderActive ("running");

    cache->flushDeferredGraphInvalidationPreserving ({});
    EXPECT_TRUE (bare.exists());
    EXPECT_FALSE (sidecar.exists());
    const auto listed = cache->getDeferredStaleFiles();
    EXPECT_NE (std::find (listed.begin(), listed.end(), bare.getFullPathName()), listed.end());
}

TEST_F (CacheFixture, TriggersFromManyWorkersGiveOneRefresh)
{
    if (messageThread() == nullptr)
        GTEST_SKIP() << "needs the test's message thread";

    makeCache();
    // Lets refreshes posted by the creation run first, so they do not count towards the difference
    // measured below.
    serveMessages (20);
    const auto before = cache->getEditDataUpdateCount();
    std::vector<std::thread> workers;
    // Makes 4 * 25 = 100 triggers while this thread sits in the joins. No refresh can run in
    // between, so all of them must merge into the single one that is pending.
    for (int i = 0; i < 4; ++i)
        workers.emplace_back ([this] { for (int n = 0; n < 25; ++n) cache->triggerCacheUpdate(); });
    for (auto& w : workers)
        w.join();
    serveMessages (50);
    EXPECT_EQ (cache->getEditDataUpdateCount(), before + 1);
}

//==============================================================================
TEST_F (CacheFixture, TheConnectionProtocolDeliversChangesAndADisconnectionWaitsAtMostTwoSeconds)
{
    if (messageThread() == nullptr)
        GTEST_SKIP() << "needs the test's message thread";

    addGraphPlugin (true);
    const auto gainNode = graph->addNode ("Gain", "Gain", {});
    makeCache();
    const auto marker = cacheFolder().getChildFile ("v2_m_h_processed.wav");
    ASSERT_TRUE (marker.replaceWithText ("x"));

    // The owner's five steps.
    if (cache->registeredChangeSource.load() != nullptr)
        cache->disconnectFromGraphChanges();
    // The source is registered before the listener is added, and the cache turns valid only at the
    // end, after its render settings are read and only if it is not shutting down. A request can
    // thus not find a valid cache with settings still unread.
    cache->registeredChangeSource.store (graph.get(), std::memory_order_release);
    graph->addRenderGraphChangeListener (cache.get());
    cache->updateCachedRenderSettings();
    if (! cache->isShuttingDown.load())
        cache->isValid.store (true, std::memory_order_release);

    graph->setNodeParameter (gainNode, "gain", 3.0f);
    serveMessages (50);
    EXPECT_FALSE (marker.exists()); // handleGraphChanged emptied the folder

    const auto start = juce::Time::getMillisecondCounter();
    // The worker needs the message thread to disconnect, but that thread is held in the join, so
    // the call must give up after about two seconds. The lower bound proves that it did wait. The
    // loop run afterwards lets the posted part finish, after which no source is registered.
    runOnWorkerWhileMessageThreadHeld ([&] { cache->disconnectFromGraphChanges(); });
    // Unsigned subtraction stays right even if the millisecond counter wraps between the two
    // readings.
    const auto elapsed = juce::Time::getMillisecondCounter() - start;
    EXPECT_GE (elapsed, 1900u);
    EXPECT_LT (elapsed, 5000u); // hang guard
    serveMessages (50);
    EXPECT_EQ (cache->registeredChangeSource.load(), nullptr);
    EXPECT_FALSE (cache->isValid.load());
}

TEST_F (CacheFixture, AnOlderDestroyedSourceLeavesTheNewerRegistered)
{
    makeCache();
    LumoraNodeGraph older (lumora::sharedNullUndoHost(), nullptr), newer (lumora::sharedNullUndoHost(), nullptr);
    // Stored directly, without adding a listener, so only the comparison of pointers is tested: a
    // late notice about a replaced graph must not clear the registration of its successor.
    cache->registeredChangeSource.store (&newer);
    cache->onRenderGraphChangeSourceDestroyed (&older);
    EXPECT_EQ (cache->registeredChangeSource.load(), &newer);
    cache->onRenderGraphChangeSourceDestroyed (&newer);
    EXPECT_EQ (cache->registeredChangeSource.load(), nullptr);
}

TEST_F (CacheFixture, WaitingForReleaseIsTrueWhenExpiredAndFalseWithAnOwnerAndNoTime)
{
    // An empty reference must return at once; waiting out the large limit would stall the test
    // run. With the fixture still owning the cache and no time allowed, the second call reports
    // failure instead of blocking.
    EXPECT_TRUE (Cache::waitForAllReferencesReleased ({}, 100000));
    makeCache();
    EXPECT_FALSE (Cache::waitForAllReferencesReleased (cache, 0));
}

//==============================================================================
TEST_F (CacheFixture, CreationPurgesFilesOfTheOldNamingScheme)
{
    // Only this name has both marks of the old scheme, a number between underscores and the
    // "_processed" ending. Each of the other two has just one of them and must survive. The files
    // have to exist before makeCache, because the purge is part of creation.
    const auto old = cacheFolder().getChildFile ("a_2_processed.wav");
    const auto onlyOne = cacheFolder().getChildFile ("a_2_x.wav");
    const auto other = cacheFolder().getChildFile ("b_processed.wav");
    ASSERT_TRUE (cacheFolder().createDirectory()); // left by an earlier run of the old version
    for (const auto& f : { old, onlyOne, other })
        ASSERT_TRUE (f.replaceWithText ("x"));
    makeCache();
    EXPECT_FALSE (old.exists());
    EXPECT_TRUE (onlyOne.exists());
    EXPECT_TRUE (other.exists());
}

TEST_F (CacheFixture, AHeadlessRunWithoutAHeadlessThreadPublishesBeforeCreateReturns)
{
    const lumora::test::ScopedEnv headless ("LUMORA_HEADLESS", "1");
    bool published = false;
    // Creation runs on a plain worker with the message thread held in the join, so a snapshot that
    // had to be posted there could not be ready. The cache is a temporary that dies at the end of
    // the statement; only the flag is carried out.
    std::thread worker ([&] { published = Cache::create (*engine, *edit, nullptr)->hasPublishedSnapshot(); });
    worker.join();
    EXPECT_TRUE (published);
}

//==============================================================================
TEST (ProcessedFileCacheMetadataTest, ThePresetNameIsProcessWideAndReadOnAnyThread)
{
    // The name is shared by the whole process, so the earlier value is put back at the end for
    // tests that run later in the same binary. EXPECT does not return on failure, so that step is
    // reached either way.
    const auto earlier = Cache::getMetadataPresetName();
    Cache::setMetadataPresetName ("A");
    juce::String seen;
    std::thread reader ([&] { seen = Cache::getMetadataPresetName(); });
    reader.join();
    EXPECT_EQ (seen, "A");
    Cache::setMetadataPresetName (earlier);
}
