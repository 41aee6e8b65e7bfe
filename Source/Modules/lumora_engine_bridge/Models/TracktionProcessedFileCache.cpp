/*
 * Keeps processed copies of audio files in one shared folder and re-renders them when the edit or
 * its node graph changes. A look-up builds a file name from the source's identity, the edit hash
 * and the output id, then trusts the file only if its JSON sidecar stores the same hash; otherwise
 * it hands back the source and queues a render. The message thread publishes snapshots of the edit
 * from which workers take the hash. Render requests pass through a key set, a limited number of
 * slots and a waiting list before a worker thread renders through a pooled graph context.
 * Cancelling raises an epoch number that renders compare with the one they started under.
 */
#include "lumora_engine_bridge/Models/TracktionProcessedFileCache.h"

#include "lumora_core/Models/LumoraNodeGraph.h"
#include "lumora_core/Models/AsyncPluginDeleter.h"
#include "lumora_core/Models/LumoraNodes/LumoraOutputNode.h"
#include "lumora_core/Models/RenderClonePayload.h"
#include "lumora_core/render/AtomicAudioFileWriter.h"
#include "lumora_core/render/OutputPathPolicy.h"
#include "lumora_core/render/RenderOutputSwapGuard.h"
#include "lumora_core/render/RenderPipelineBuilder.h"
#include "lumora_core/render/OsAdvisoryLock.h"
#include "lumora_core/utils/FileIdentity.h"
#include "lumora_core/utils/HeadlessMessageThread.h"
#include "lumora_core/utils/LumoraEnvironment.h"
#include "lumora_core/utils/LumoraJson.h"
#include "lumora_core/utils/LameBitrateIndex.h"
#include "lumora_core/utils/LumoraFormatManager.h"
#include "lumora_core/utils/LumoraLogging.h"
#include "lumora_core/utils/MessageLoopGate.h"
#include "lumora_core/utils/MessageThreadInvoker.h"
#include "lumora_core/utils/MetadataPreservationUtility.h"
#include "lumora_core/utils/PendingTaskQueue.h"
#include "lumora_engine_bridge/Models/LumoraTracktionPlugin.h"
#include "lumora_engine_bridge/utils/RenderContextPool.h"
#include "lumora_engine/playback/TransportControl.h"

#include <algorithm>
#include <chrono>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
// Upper limit for a sidecar that is read at all. A file of exactly this size is still read; one
// byte more and its hash counts as empty, which the look-up treats as stale.
constexpr std::int64_t maxSidecarBytes = 1048576;
const juce::String sidecarSuffix (".metadata.json");

// A running headless worker counts as the message thread here, so code on it takes the direct path
// instead of posting to a loop and waiting. onJuceMessageThread further down leaves that case out.
bool onMessageThread()
{
    if (lumora::threading::HeadlessMessageThread::getActive().isCallerWorker())
        return true;

    auto* mm = juce::MessageManager::getInstanceWithoutCreating();
    return mm != nullptr && mm->isThisTheMessageThread();
}

// Replaces the last extension, so "x_processed.wav" gives "x_processed.metadata.json". Two files
// that differ in nothing but their extension therefore share one sidecar.
juce::File sidecarOf (const juce::File& file)
{
    return file.withFileExtension (sidecarSuffix);
}

// Needed before calling sidecarOf on an unknown folder entry: applied to a sidecar it would yield
// "x_processed.metadata.metadata.json", a name that belongs to no audio file.
bool namesASidecar (const juce::File& file)
{
    return file.getFileName().endsWithIgnoreCase (sidecarSuffix);
}

/** "parameterHash" of a sidecar no larger than the limit, else empty. */
juce::String readStoredHash (const juce::File& sidecar)
{
    // Every failure in this function ends in an empty string. Callers must treat empty as "no
    // match" and not compare it with another empty hash.
    if (! sidecar.existsAsFile() || sidecar.getSize() > maxSidecarBytes)
        return {};

    const auto text = sidecar.loadFileAsString();
    if (text.isEmpty())
        return {};

    juce::var parsed;
    if (! lumora::json::parseUntrusted (text, parsed)
        || ! parsed.isObject())
        return {};

    return parsed.getProperty ("parameterHash", {}).toString();
}

/** Files directly in the folder, hidden ones included, never descending. */
juce::Array<juce::File> listFolderFiles (const juce::File& folder)
{
    return folder.findChildFiles (juce::File::findFiles, false, "*");
}

// A format number without a word of its own falls back to "wav", so a file name built from this
// has an extension in every case.
juce::String extensionForFormat (int fileFormat)
{
    const auto word = LumoraNodes::RenderSettings::fileFormatWord (fileFormat);
    return word.isEmpty() ? juce::String ("wav") : word;
}

struct MetadataPresetState
{
    std::mutex mutex;
    juce::String name;
};

// One preset name for the whole process, shared by all caches. Being a function-local static, it
// is built at first use and so does not depend on the order in which other statics are set up.
MetadataPresetState& metadataPreset()
{
    static MetadataPresetState state;
    return state;
}
} // namespace

//==============================================================================
class TracktionProcessedFileCache::OpportunisticCleanupThread final : public juce::Thread
{
public:
    explicit OpportunisticCleanupThread (TracktionProcessedFileCache& ownerToUse)
        : juce::Thread ("LumoraCacheCleanup"), owner (ownerToUse)
    {
    }

    void run() override
    {
        // The flag cleanupInProgress is already set by the trigger when this starts. The pass
        // itself runs without cleanupMutex, so a trigger on another thread is not held up for its
        // whole length.
        owner.performCacheCleanup();

        // Under the same mutex as the trigger: a trigger either sees the flag
        // still set (this pass has not ended) or finds it clear and waits for
        // this thread's last instructions.
        const std::lock_guard lock (owner.cleanupMutex);
        owner.cleanupInProgress.store (false, std::memory_order_release);
    }

private:
    TracktionProcessedFileCache& owner;
};

//==============================================================================
TracktionProcessedFileCache::TracktionProcessedFileCache (ConstructionKey, lumora::engine::Engine& engineToUse,
                                                          lumora::engine::Edit& editToUse,
                                                          lumora::LumoraCoreContext* coreContextToUse)
    : engine (engineToUse), edit (editToUse), coreContext (coreContextToUse), editWeakRef (&editToUse)
{
}

// Creation goes through here because the object must be owned by a shared_ptr: weak_from_this and
// shared_from_this are used throughout for posted tasks and worker threads, and they need such an
// owner.
std::shared_ptr<TracktionProcessedFileCache> TracktionProcessedFileCache::create (lumora::engine::Engine& engine,
                                                                                  lumora::engine::Edit& edit,
                                                                                  lumora::LumoraCoreContext* coreContext)
{
    auto cache = std::make_shared<TracktionProcessedFileCache> (ConstructionKey {}, engine, edit, coreContext);
    // Runs before the cache can be looked up, so that files named under the other scheme are gone
    // from the folder before sizes or entries are read.
    cache->purgeFilesOfOtherSchemes();

    {
        const std::lock_guard lock (cache->renderContextPoolMutex);
        cache->renderContextPool = std::make_shared<RenderContextPool> (engine, 0, 4, true, coreContext);
    }

    // The refresh holds a weak reference, so a posted task neither prolongs the cache's life nor
    // touches it after its end; it simply does nothing if the cache has gone.
    std::weak_ptr<TracktionProcessedFileCache> weak = cache;
    const auto refresh = [weak]
    {
        if (auto strong = weak.lock())
            strong->updateCachedEditData();
        return true;
    };

    const auto headless = lumora::threading::HeadlessMessageThread::getActive();
    const bool headlessRun = lumora::environment::isHeadlessProcess();

    // Three routes to the first snapshot: a running headless worker builds it, else the calling
    // thread does so directly, and with a normal message loop it is posted. In the posted case
    // create can return before a snapshot exists, and getCurrentEditHash fills the gap on demand.
    if (juce::MessageManager::getInstanceWithoutCreating() == nullptr || headlessRun)
    {
        // Without a message loop to post to, the first snapshot is built before
        // create returns, so that the first look-up does not wait for it.
        if (headless.isWorkerRunning())
            headless.invokeBlocking (refresh, 100);
        else
            refresh();
    }
    else
    {
        MessageThreadInvoker::invokeAsync ([refresh] { refresh(); });
    }

    return cache;
}

// By now the last shared owner has gone, so weak references to this object can no longer be
// locked. Tasks posted from here on find nothing, which is why listener removal is repeated
// directly below.
TracktionProcessedFileCache::~TracktionProcessedFileCache()
{
    if (! shutdownStarted.load (std::memory_order_acquire))
        gracefulShutdown();

    // The exchange gives the pointer to one caller, so the listener is removed once even if a
    // disconnect or the graph's own farewell got there first and left null behind.
    if (auto* source = registeredChangeSource.exchange (nullptr))
        source->removeRenderGraphChangeListener (this);

    // Declared outside the locked block so that the string, if this was its last owner, is freed
    // after renderSettingsLock has been released.
    std::shared_ptr<const juce::String> format;
    {
        const juce::ScopedLock lock (renderSettingsLock);
        format = std::move (persistentFormat);
    }
}

// Both the folder's creation and the sweep happen under the folder mutex. A file is taken when its
// name contains "_2_" as well as "processed"; deletion goes through deleteCacheFolderEntry, so an
// entry whose lock is held stays.
void TracktionProcessedFileCache::purgeFilesOfOtherSchemes()
{
    const auto folder = getProcessedAudioCacheDirectory();
    const std::lock_guard lock (getProcessedAudioCacheDirectoryMutex());
    folder.createDirectory();

    for (const auto& file : listFolderFiles (folder))
    {
        const auto name = file.getFileName();
        if (name.contains ("_2_") && name.contains ("processed"))
            deleteCacheFolderEntry (file);
    }
}

// Returns a shared copy taken under the mutex. The caller's copy keeps the pool object in
// existence even if shutdown moves the member out, but the pool may then already be shutting down.
std::shared_ptr<RenderContextPool> TracktionProcessedFileCache::getRenderContextPool() const
{
    const std::lock_guard lock (renderContextPoolMutex);
    return renderContextPool;
}

void TracktionProcessedFileCache::cancelAllProcessing()
{
    requestCancelProcessing();
}

//==============================================================================
// Look-ups
TracktionProcessedFileCache::AudioFile TracktionProcessedFileCache::getProcessedFile (const AudioFile& source, bool forceReprocess,
                                                                                      std::uint32_t outputNodeId)
{
    // Once the cache has been disconnected or shut down, look-ups pass the source through and
    // start no work.
    if (! isValid.load (std::memory_order_acquire))
        return source;

    const auto path = getProcessedFilePath (source, outputNodeId);
    const bool exists = path != juce::File() && path.existsAsFile();
    const bool changed = hasParametersChanged (source, outputNodeId);

    if (! forceReprocess && ! changed && exists)
        return AudioFile (engine, path);

    // A changed entry is passed on as forced. Without that, processFileAsyncNoLocks would see a
    // file at the expected path and report it as complete, although its sidecar is missing or
    // holds another hash.
    processFileAsyncNoLocks (source, forceReprocess || changed, outputNodeId);
    return source;
}

// Asks the same questions as getProcessedFile but starts no render. When the file is missing the
// default state is left in place, with the expected path filled in.
ProcessedFileStatus TracktionProcessedFileCache::checkProcessedFileStatus (const AudioFile& source, std::uint32_t outputNodeId)
{
    ProcessedFileStatus status;
    status.path = getProcessedFilePath (source, outputNodeId);

    if (status.path == juce::File() || ! status.path.existsAsFile())
        return status;

    if (hasParametersChanged (source, outputNodeId))
    {
        status.state = ProcessedFileStatus::State::Stale;
        return status;
    }

    status.state = ProcessedFileStatus::State::UpToDate;
    status.processedFile = AudioFile (engine, status.path);
    return status;
}

// The edit hash is part of the file name too, so a new hash normally leads to a new path with no
// sidecar. An empty stored hash, or no path at all, counts as changed.
bool TracktionProcessedFileCache::hasParametersChanged (const AudioFile& source, std::uint32_t outputNodeId) const
{
    // The path look-up is not const because it may create the folder or refresh the render
    // settings; the cast allows this query to reuse it instead of building the name a second way.
    const auto path = const_cast<TracktionProcessedFileCache*> (this)->getProcessedFilePath (source, outputNodeId);
    if (path == juce::File())
        return true;

    // Read as the deferred invalidation reads it: a sidecar too large to be
    // ours counts as changed rather than being read whole.
    const auto stored = readStoredHash (sidecarOf (path));
    return stored.isEmpty() || stored != getCurrentEditHash();
}

// Looks first among admitted renders, by key, then among held-back requests, by output id and path
// without regard to case. The two locks are taken one after the other, not nested. A render
// admitted under an earlier edit hash has a different key and is not found by the first test.
bool TracktionProcessedFileCache::hasRenderWorkFor (const AudioFile& source, std::uint32_t outputNodeId) const
{
    if (source.getFile() == juce::File())
        return false;

    const auto key = getCacheKeyForEditHash (source, outputNodeId, getCurrentEditHash());
    {
        const juce::ScopedLock lock (activeRenderLock);
        if (activeRenderSet.count (key) > 0)
            return true;
    }

    const juce::ScopedLock lock (pendingRequestsLock);
    for (const auto& request : pendingRequests)
        if (request.outputNodeId == outputNodeId
            && request.audioFile.getFile().getFullPathName().equalsIgnoreCase (source.getFile().getFullPathName()))
            return true;

    return false;
}

bool TracktionProcessedFileCache::cacheEntryMatchesCurrentHash (const juce::File& file, const juce::String& editHash)
{
    // Without this test an empty hash would equal the empty result of a missing or unreadable
    // sidecar, and such an entry would pass as current.
    if (editHash.isEmpty())
        return false;

    const auto sidecar = namesASidecar (file) ? file : sidecarOf (file);
    return readStoredHash (sidecar) == editHash;
}

// Tests presence alone; the sidecar's content is not read. A sidecar passed in counts as having
// one, so that audio file and sidecar are judged alike when the folder is swept.
bool TracktionProcessedFileCache::cacheEntryHasMetadataSidecar (const juce::File& file)
{
    if (namesASidecar (file))
        return true;

    const auto sidecar = sidecarOf (file);
    return sidecar.exists() && ! sidecar.isDirectory();
}

void TracktionProcessedFileCache::setMetadataPresetName (const juce::String& name)
{
    auto& state = metadataPreset();
    const std::lock_guard lock (state.mutex);
    state.name = name;
}

juce::String TracktionProcessedFileCache::getMetadataPresetName()
{
    auto& state = metadataPreset();
    const std::lock_guard lock (state.mutex);
    return state.name;
}

// Polls until the last shared owner has let go or the time is up. On the message thread it runs
// the dispatch loop between tests, because tasks posted there can be what still holds or uses the
// cache; a plain sleep would keep them from running.
bool TracktionProcessedFileCache::waitForAllReferencesReleased (std::weak_ptr<TracktionProcessedFileCache> weakCache, int limitMs)
{
    if (weakCache.expired())
        return true;

    const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32) limitMs;

    while (! weakCache.expired())
    {
        // The signed difference survives the wrap of the 32-bit counter: with a deadline of
        // 4294967290 and a counter that has wrapped to 5, the difference is 11, so the time is up.
        // Comparing the raw values would say the opposite.
        if ((juce::int32) (juce::Time::getMillisecondCounter() - deadline) >= 0)
            return false;

        if (auto* mm = juce::MessageManager::getInstanceWithoutCreating(); mm != nullptr && mm->isThisTheMessageThread())
            mm->runDispatchLoopUntil (10);
        else
            juce::Thread::sleep (10);
    }

    return true;
}

//==============================================================================
// Identity and names
std::uint64_t TracktionProcessedFileCache::hashText (const juce::String& text) noexcept
{
    std::uint64_t hash = 0;
    for (auto p = text.getCharPointer(); ! p.isEmpty(); ++p)
        hash = hash * 101u + (std::uint64_t) (juce::uint32) *p;
    return hash;
}

// Fills the buffer from its end towards the front and returns the part in use, so there are no
// leading zeros: 9895 becomes "26a7". Index 16 stays zero as the terminator, and 16 digits are
// enough for 64 bits.
juce::String TracktionProcessedFileCache::toHex (std::uint64_t value)
{
    // The loop below writes no digit for zero, which would give an empty string, and callers read
    // an empty hash as "none".
    if (value == 0)
        return "0";

    char digits[17] {};
    int start = 16;
    while (value != 0)
    {
        digits[--start] = "0123456789abcdef"[value & 0xf];
        value >>= 4;
    }
    return juce::String (digits + start);
}

// The text hashed for edits without a graph plug-in. Two seconds, two audio tracks and three
// plug-ins give "fallback:v4:msgthread:length:2000ms;audio:2;master:false;plugins:3;". Any change
// to this wording changes the resulting hash and with it the names of cached files.
juce::String TracktionProcessedFileCache::makeEditDataText (const CachedEditDataSnapshot& s)
{
    return "fallback:v4:msgthread:length:" + juce::String (s.editLengthMs) + "ms;audio:" + juce::String (s.audioTrackCount)
         + ";master:" + (s.hasMasterTrack ? "true" : "false") + ";plugins:" + juce::String (s.pluginCount) + ";";
}

namespace
{
// Turns an address into a key that holds within this process alone. It is compared with the
// addresses of plug-ins currently in the edit, so a key of a deleted plug-in is not followed as a
// pointer.
juce::String addressHex (const void* p)
{
    return TracktionProcessedFileCache::toHex ((std::uint64_t) reinterpret_cast<std::uintptr_t> (p));
}

// Adds the length of the whole plug-in list to the count before searching, so the count does not
// depend on where in the list the graph plug-in sits.
LumoraTracktionPlugin* firstGraphPluginOf (const lumora::engine::Track& track, int& pluginCount)
{
    const auto& plugins = track.pluginList.getPlugins();
    pluginCount += plugins.size();

    for (auto* plugin : plugins)
        if (auto* graphPlugin = dynamic_cast<LumoraTracktionPlugin*> (plugin))
            return graphPlugin;

    return nullptr;
}
} // namespace

// Reads the edit and the graph directly, so it has to run where they may be touched, which here
// means the message thread or the headless worker. The snapshot is filled completely before
// publishing and is const afterwards, so readers need no lock for its content.
void TracktionProcessedFileCache::updateCachedEditData() const
{
    auto snapshot = std::make_shared<CachedEditDataSnapshot>();
    const auto tracks = edit.getAudioTracks();
    snapshot->audioTrackCount = (int) tracks.size();

    for (auto* track : tracks)
    {
        if (track == nullptr)
            continue;

        if (auto* plugin = firstGraphPluginOf (*track, snapshot->pluginCount))
        {
            snapshot->hasLumoraPlugin = true;
            snapshot->pluginHash = addressHex (plugin);
            // The search stops at the first graph plug-in, so later tracks do not add to
            // pluginCount. The count is then a partial one, but with a graph plug-in present the
            // graph's fingerprint normally takes the place of this data.
            break;
        }
    }

    // The master track is consulted after the audio tracks have yielded nothing. As a result
    // hasMasterTrack stays false when an audio track holds the graph plug-in, even if the edit has
    // a master track.
    if (! snapshot->hasLumoraPlugin)
        if (auto* master = edit.getMasterTrack())
        {
            snapshot->hasMasterTrack = true;
            if (auto* plugin = firstGraphPluginOf (*master, snapshot->pluginCount))
            {
                snapshot->hasLumoraPlugin = true;
                snapshot->pluginHash = addressHex (plugin);
            }
        }

    // Rounds to the nearest millisecond: a length of 2.0006 s gives 2000.6 + 0.5 = 2001.1, cut to
    // 2001. Differences below that resolution do not alter the hash.
    snapshot->editLengthMs = (int) (edit.getLength() * 1000.0 + 0.5);
    snapshot->editHash = toHex (hashText (makeEditDataText (*snapshot)));

    if (snapshot->hasLumoraPlugin && snapshot->pluginHash.isNotEmpty())
        if (auto* plugin = findLumoraPluginByHash (snapshot->pluginHash))
            if (auto* graph = plugin->getLumoraNodeGraph())
            {
                snapshot->renderGraph = graph;
                // The fingerprint is recorded as well as the graph pointer, so that a worker still
                // has a usable hash when it may no longer call the graph.
                snapshot->graphFingerprint = toHex (graph->computeGraphFingerprint().hash);
            }

    editDataUpdateCount.fetch_add (1);
    // Publishing comes before the settings update, because updateCachedRenderSettings looks up the
    // plug-in through the published snapshot and would otherwise work from the previous one or
    // from none.
    publishSnapshot (std::move (snapshot));
    updateCachedRenderSettings();
}

// The snapshot is put into the retained list before its address becomes visible. In the other
// order a reader could load an address that the list does not hold yet and conclude that there is
// no snapshot.
void TracktionProcessedFileCache::publishSnapshot (std::shared_ptr<const CachedEditDataSnapshot> snapshot) const
{
    const auto* address = snapshot.get();
    const bool withGraph = snapshot->renderGraph != nullptr;
    {
        const std::lock_guard lock (snapshotMutex);
        retainedSnapshots.push_back (std::move (snapshot));
        // Built on the message thread from the plug-in's current graph: that
        // graph is alive now, and tells us before it goes.
        graphAlive = withGraph;
    }

    publishedSnapshot.exchange (address);

    // Trims the list to the four newest, oldest first. A reader that already holds a shared_ptr
    // keeps its snapshot; one that has loaded the address but not yet found the entry gets an
    // empty result and takes the path for a missing snapshot.
    const std::lock_guard lock (snapshotMutex);
    while (retainedSnapshots.size() > 4)
        retainedSnapshots.erase (retainedSnapshots.begin());
}

// Takes the address out of circulation but leaves the retained list alone, so readers in the
// middle of using a snapshot are not disturbed.
void TracktionProcessedFileCache::withdrawPublishedSnapshot() const
{
    publishedSnapshot.store (nullptr, std::memory_order_release);
}

// Turns the raw address into an owning pointer by looking it up in the retained list under the
// mutex. The address itself is not dereferenced, so an entry trimmed in the meantime leads to an
// empty result and not to a stale access.
std::shared_ptr<const TracktionProcessedFileCache::CachedEditDataSnapshot> TracktionProcessedFileCache::readPublishedSnapshot() const
{
    const auto* address = publishedSnapshot.load (std::memory_order_acquire);
    if (address == nullptr)
        return {};

    const std::lock_guard lock (snapshotMutex);
    for (const auto& retained : retainedSnapshots)
        if (retained.get() == address)
            return retained;

    return {};
}

// Lets a worker call the live graph while its destruction is held off. The reader count is raised
// under the same mutex under which onRenderGraphChangeSourceDestroyed clears graphAlive, so that
// call either sees this reader and waits, or this reader sees the flag and gives up.
std::optional<juce::String> TracktionProcessedFileCache::readGraphFingerprint (const CachedEditDataSnapshot& snapshot) const
{
    if (snapshot.renderGraph == nullptr)
        return std::nullopt;

    {
        const std::lock_guard lock (snapshotMutex);
        // Only the published snapshot's graph is known alive: a withdrawn one
        // may point at a graph that has gone.
        if (! graphAlive || publishedSnapshot.load (std::memory_order_acquire) != &snapshot)
            return std::nullopt;
        ++graphReaders;
    }

    // Computed outside the mutex, since a fingerprint can take time and other threads need
    // snapshotMutex for ordinary look-ups. The raised reader count protects the graph meanwhile.
    const auto fingerprint = toHex (snapshot.renderGraph->computeGraphFingerprint().hash);

    {
        const std::lock_guard lock (snapshotMutex);
        --graphReaders;
    }
    graphReadersDone.notify_all();
    return fingerprint;
}

// Order of preference with a graph plug-in: on the message thread the live fingerprint; on a
// worker the live one if the graph may be called, then the recorded one, then edit hash plus
// plug-in address. Without a plug-in it is the hash of the edit's basic data. On a worker this can
// block, so do not hold a lock that the message thread might need.
juce::String TracktionProcessedFileCache::getCurrentEditHash() const
{
    auto snapshot = readPublishedSnapshot();
    const bool messageThread = onMessageThread();

    if (snapshot == nullptr)
    {
        if (messageThread)
        {
            updateCachedEditData();
        }
        else
        {
            bool expected = false;
            // Marks whether this call set the in-flight flag. If another refresh already holds it,
            // this one still runs, but it leaves clearing the flag to the owner.
            const bool ownsRefresh = editDataRefreshInFlight.compare_exchange_strong (expected, true);
            std::weak_ptr<const TracktionProcessedFileCache> weak = weak_from_this();
            const bool ran = MessageThreadInvoker::invokeBlocking (
                [weak, ownsRefresh]
                {
                    if (auto strong = weak.lock())
                    {
                        strong->updateCachedEditData();
                        if (ownsRefresh)
                            strong->editDataRefreshInFlight.store (false, std::memory_order_release);
                    }
                    return true;
                },
                500, "TracktionProcessedFileCache::getCurrentEditHash::populate");

            // If the hand-over did not run, the flag is given back here. Left set, it would make
            // every later triggerCacheUpdate return without scheduling a refresh.
            if (! ran && ownsRefresh)
                editDataRefreshInFlight.store (false, std::memory_order_release);
        }

        snapshot = readPublishedSnapshot();
    }

    // Last resort when no snapshot could be had: a text with the edit's address, which stays the
    // same for this edit and is not empty. An empty hash would be read elsewhere as "no hash".
    if (snapshot == nullptr)
        return "emergencyfallback" + addressHex (&edit);

    if (snapshot->hasLumoraPlugin && snapshot->pluginHash.isNotEmpty())
    {
        if (messageThread)
        {
            auto* plugin = findLumoraPluginByHash (snapshot->pluginHash);
            auto* graph = plugin != nullptr ? plugin->getLumoraNodeGraph() : nullptr;
            // The snapshot may name a plug-in that has since left the edit. In that case the hash
            // of the edit's basic data serves, with no attempt to use the old graph.
            if (graph == nullptr)
                return createDeterministicFallbackHashThreadSafe();
            return toHex (graph->computeGraphFingerprint().hash);
        }

        if (const auto live = readGraphFingerprint (*snapshot))
            return *live;
        if (snapshot->graphFingerprint.isNotEmpty())
            return snapshot->graphFingerprint;
        return snapshot->editHash + "+plugin:" + snapshot->pluginHash;
    }

    return createDeterministicFallbackHashThreadSafe();
}

juce::String TracktionProcessedFileCache::createDeterministicFallbackHashThreadSafe() const
{
    if (const auto snapshot = readPublishedSnapshot())
        return snapshot->editHash;
    return "emergencyfallback" + addressHex (&edit);
}

// Searches the audio tracks and then the master track for a plug-in whose present address matches.
// Null is a normal result and means that the plug-in has been removed since the snapshot was
// built.
LumoraTracktionPlugin* TracktionProcessedFileCache::findLumoraPluginByHash (const juce::String& pluginHash) const
{
    const auto matching = [&pluginHash] (const lumora::engine::Track& track) -> LumoraTracktionPlugin*
    {
        for (auto* plugin : track.pluginList.getPlugins())
            if (auto* graphPlugin = dynamic_cast<LumoraTracktionPlugin*> (plugin))
                if (addressHex (graphPlugin) == pluginHash)
                    return graphPlugin;
        return nullptr;
    };

    for (auto* track : edit.getAudioTracks())
        if (track != nullptr)
            if (auto* found = matching (*track))
                return found;

    if (auto* master = edit.getMasterTrack())
        return matching (*master);

    return nullptr;
}

// The key serves both as the entry in activeRenderSet and as the stem of the file name. Output 3
// gives "v2_", the file identity, "_", the hash and "_out3"; id 0 adds no suffix, so a request for
// the default output and one naming that output's id use different keys.
juce::String TracktionProcessedFileCache::getCacheKeyForEditHash (const AudioFile& source, std::uint32_t outputNodeId,
                                                                  const juce::String& editHash) const
{
    auto key = "v2_" + lumora::FileIdentity::of (source.getFile(), false).toCacheKey() + "_" + editHash;
    if (outputNodeId != 0)
        key << "_out" << juce::String (outputNodeId);
    return key;
}

namespace
{
// Without a readable sample rate there is no point in naming a processed file; the callers then
// return an empty File, which look-ups treat as changed and not existing.
bool hasProcessedPath (const lumora::engine::AudioFile& source)
{
    return ! source.isNull() && source.getSampleRate() > 0.0;
}

// The folder is created on demand at each path look-up, because it may have been removed while the
// program runs.
juce::File ensuredCacheFolder()
{
    const auto folder = TracktionProcessedFileCache::getProcessedAudioCacheDirectory();
    const std::lock_guard lock (TracktionProcessedFileCache::getProcessedAudioCacheDirectoryMutex());
    if (! folder.isDirectory())
        folder.createDirectory();
    return folder;
}
} // namespace

// Takes extension and format settings from the cached render settings, so a worker can build a
// path without touching the graph. The overload with a graph reads the output node directly.
juce::File TracktionProcessedFileCache::getProcessedFilePath (const AudioFile& source, std::uint32_t outputNodeId)
{
    if (! hasProcessedPath (source))
        return {};

    const auto folder = ensuredCacheFolder();
    const auto key = getCacheKeyForEditHash (source, outputNodeId, getCurrentEditHash());
    const auto extension = getFileExtensionForOutputNode (outputNodeId);

    CachedRenderSettings entry;
    const bool preserve = resolveCachedEntry (outputNodeId, entry) && entry.settings.preserveOriginalFormat;
    return folder.getChildFile (key + "_processed."
                                + LumoraNodes::RenderSettings::applyPreserveOriginalFormat (extension, preserve, source.getFile()));
}

// Prefers the graph's active output and otherwise takes the lowest non-zero id: outputs 7, 3 and 5
// with none active give 3. It returns 0 when there is no output. resolveCachedEntry follows the
// same order, which lets look-up and render agree on the default.
std::uint32_t TracktionProcessedFileCache::resolveDefaultOutputNodeId (const lumora::IRenderPipelineGraph& graph)
{
    if (const auto* nodeGraph = dynamic_cast<const LumoraNodeGraph*> (&graph))
        if (const auto active = (std::uint32_t) nodeGraph->getActiveOutputNode(); active != 0)
            return active;

    std::uint32_t lowest = 0;
    for (const auto id : graph.getOutputNodes())
        if (id != 0 && (lowest == 0 || (std::uint32_t) id < lowest))
            lowest = (std::uint32_t) id;
    return lowest;
}

juce::File TracktionProcessedFileCache::getProcessedFilePath (const AudioFile& source, std::uint32_t outputNodeId,
                                                              lumora::IRenderPipelineGraph* graph, const juce::String& editHash)
{
    if (graph == nullptr)
        return getProcessedFilePath (source, outputNodeId);

    if (! hasProcessedPath (source))
        return {};

    const auto folder = ensuredCacheFolder();
    // A render passes the hash under which it was admitted, so its file gets the name belonging to
    // that request even if the edit changes while it runs. An empty hash means the current one.
    const auto key = getCacheKeyForEditHash (source, outputNodeId, editHash.isNotEmpty() ? editHash : getCurrentEditHash());

    // Stays "wav" when the id resolves to no output node.
    juce::String extension ("wav");
    const auto id = outputNodeId != 0 ? outputNodeId : resolveDefaultOutputNodeId (*graph);

    if (id != 0)
        if (auto* output = dynamic_cast<LumoraNodes::LumoraOutputNode*> (graph->getNode (id)))
        {
            const auto settings = output->getRenderSettings();
            extension = LumoraNodes::RenderSettings::applyPreserveOriginalFormat (extensionForFormat (settings.fileFormat),
                                                                                  settings.preserveOriginalFormat, source.getFile());
        }

    return folder.getChildFile (key + "_processed." + extension);
}

// An explicit id that is not in the map fails and does not fall back to another output, since that
// output may use a different format. Id 0 tries the active output and then the first entry. The
// result is copied out so that the caller works without the lock.
bool TracktionProcessedFileCache::resolveCachedEntry (std::uint32_t outputNodeId, CachedRenderSettings& out) const
{
    const juce::ScopedLock lock (renderSettingsLock);

    if (outputNodeId != 0)
    {
        const auto found = cachedRenderSettings.find (outputNodeId);
        if (found == cachedRenderSettings.end())
            return false;
        out = found->second;
        return true;
    }

    if (const auto active = cachedActiveOutputNodeId.load(); active != 0)
        if (const auto found = cachedRenderSettings.find (active); found != cachedRenderSettings.end())
        {
            out = found->second;
            return true;
        }

    if (cachedRenderSettings.empty())
        return false;

    out = cachedRenderSettings.begin()->second; // the lowest id
    return true;
}

// Tries the cached settings, then a refresh if nothing is cached, then the last known format, and
// "wav" at the end. The refresh is attempted for id 0 alone.
juce::String TracktionProcessedFileCache::getFileExtensionForOutputNode (std::uint32_t outputNodeId)
{
    CachedRenderSettings entry;
    if (resolveCachedEntry (outputNodeId, entry))
        return extensionForFormat (entry.settings.fileFormat);

    bool empty = false;
    {
        const juce::ScopedLock lock (renderSettingsLock);
        empty = cachedRenderSettings.empty();
    }

    if (outputNodeId == 0 && empty)
    {
        if (onMessageThread())
        {
            updateCachedRenderSettings();
            if (resolveCachedEntry (outputNodeId, entry))
                return extensionForFormat (entry.settings.fileFormat);
        }
        else
        {
            // A worker does not wait for the refresh it posts. This call answers with the last
            // known format, and later calls profit from the refreshed settings.
            std::weak_ptr<TracktionProcessedFileCache> weak = weak_from_this();
            MessageThreadInvoker::invokeAsync ([weak]
            {
                if (auto strong = weak.lock())
                    strong->updateCachedRenderSettings();
            });
        }
    }

    const auto persistent = getPersistentFormat();
    return persistent.isNotEmpty() ? persistent : juce::String ("wav");
}

// Rebuilds the map from the graph. The map is cleared first, so on an early return it is empty and
// no entry of an old graph survives; the stored format is left as it was in that case.
// renderSettingsLock is held while snapshotMutex is taken inside, so code holding snapshotMutex
// must not ask for renderSettingsLock.
void TracktionProcessedFileCache::updateCachedRenderSettings() const
{
    juce::String toStore;
    {
        const juce::ScopedLock lock (renderSettingsLock);
        cachedRenderSettings.clear();

        const auto snapshot = readPublishedSnapshot();
        if (snapshot == nullptr || ! snapshot->hasLumoraPlugin || snapshot->pluginHash.isEmpty())
            return;

        auto* plugin = findLumoraPluginByHash (snapshot->pluginHash);
        auto* graph = plugin != nullptr ? plugin->getLumoraNodeGraph() : nullptr;
        if (graph == nullptr)
            return;

        for (const auto id : graph->getOutputNodes())
            if (auto* output = dynamic_cast<LumoraNodes::LumoraOutputNode*> (graph->getNode (id)))
                cachedRenderSettings[(std::uint32_t) id] = CachedRenderSettings { output->getRenderSettings() };

        const auto active = (std::uint32_t) graph->getActiveOutputNode();
        cachedActiveOutputNodeId.store (active);

        // An active output that is missing from the map stores nothing, so the earlier format
        // stays. The lowest entry is used when the graph names no active output.
        if (active != 0)
        {
            if (const auto found = cachedRenderSettings.find (active); found != cachedRenderSettings.end())
                toStore = extensionForFormat (found->second.settings.fileFormat);
        }
        else if (! cachedRenderSettings.empty())
        {
            toStore = extensionForFormat (cachedRenderSettings.begin()->second.settings.fileFormat);
        }
    }

    if (toStore.isNotEmpty())
        storePersistentFormat (toStore);
}

// Copies the shared pointer under the lock and reads the text after it, which is possible because
// the stored string is const and is replaced as a whole.
juce::String TracktionProcessedFileCache::getPersistentFormat() const
{
    std::shared_ptr<const juce::String> format;
    {
        const juce::ScopedLock lock (renderSettingsLock);
        format = persistentFormat;
    }
    return format != nullptr ? *format : juce::String();
}

void TracktionProcessedFileCache::storePersistentFormat (const juce::String& extension) const
{
    // Refuses empty or unknown extensions, so getFileExtensionForOutputNode can use the stored
    // text without testing it again.
    if (extension.isEmpty() || ! isValidFormat (extension))
        return;

    auto copy = std::make_shared<const juce::String> (extension);
    const juce::ScopedLock lock (renderSettingsLock);
    persistentFormat = std::move (copy);
}

bool TracktionProcessedFileCache::isValidFormat (const juce::String& extension)
{
    const auto lower = extension.toLowerCase();
    for (const auto* valid : { "wav", "aiff", "flac", "mp3", "ogg" })
        if (lower == valid)
            return true;
    return false;
}

//==============================================================================
// Sidecar and listeners
void TracktionProcessedFileCache::storeLoudnessData (const AudioFile& processed, float peak, float rms, float lufs,
                                                     const juce::String& presetName, const juce::StringPairArray& customMetadata,
                                                     const juce::String& parameterHash)
{
    lumora::MetadataPreservationUtility::SidecarIdentity identity;
    identity.parameterHash = parameterHash.isNotEmpty() ? parameterHash : getCurrentEditHash();
    identity.presetName = presetName;
    identity.customMetadata = customMetadata;

    lumora::MetadataPreservationUtility::SidecarLoudness levels;
    levels.peak = peak;
    levels.rms = rms;
    levels.lufs = lufs;

    // Its result is not acted on: a missing sidecar only makes the file stale.
    if (! lumora::MetadataPreservationUtility::writeLoudnessSidecar (processed.getFile(), levels, identity))
        lumora::logging::write (lumora::logging::Severity::Warn, "ProcessedFileCache",
                                "Could not write the sidecar of " + processed.getFile().getFullPathName());
}

// A single list for the process, not one per cache, so a listener hears about the renders of every
// cache.
juce::ListenerList<TracktionProcessedFileCache::Listener>& TracktionProcessedFileCache::getListeners()
{
    static juce::ListenerList<Listener> listeners;
    return listeners;
}

void TracktionProcessedFileCache::dispatchListenerNotification (std::function<void()> notification)
{
    // Shared, so that whichever path runs it runs it once.
    auto shared = std::make_shared<std::function<void()>> (std::move (notification));
    auto once = std::make_shared<std::atomic<bool>> (false);
    const auto run = [shared, once]
    {
        if (! once->exchange (true) && *shared)
            (*shared)();
    };

    // If the message thread accepts no task, the notification runs on the calling thread.
    // Listeners must therefore expect, in that situation, to be called from a render thread.
    if (! MessageThreadInvoker::invokeAsync (run))
        run();
}

// Source and other arguments are captured by value in all four notifications, because the call can
// take place after the render's own objects have gone. They also work without a cache object,
// which lets launch code report after the cache has expired.
void TracktionProcessedFileCache::notifyProcessingStartedOnMessageThread (const AudioFile& source)
{
    dispatchListenerNotification ([source] { getListeners().call ([&] (Listener& l) { l.processingStarted (source); }); });
}

void TracktionProcessedFileCache::notifyProcessingProgressOnMessageThread (const AudioFile& source, const juce::File& outputFile,
                                                                          float progress)
{
    dispatchListenerNotification ([source, outputFile, progress]
    {
        getListeners().call ([&] (Listener& l) { l.processingProgressDetailed (source, outputFile, progress); });
    });
}

void TracktionProcessedFileCache::notifyProcessingCompletedOnMessageThread (const AudioFile& source, const AudioFile& processed)
{
    dispatchListenerNotification ([source, processed]
    {
        getListeners().call ([&] (Listener& l) { l.processingCompleted (source, processed); });
    });
}

void TracktionProcessedFileCache::notifyProcessingFailedOnMessageThread (const AudioFile& source, std::uint32_t outputNodeId,
                                                                        const juce::String& message)
{
    dispatchListenerNotification ([source, outputNodeId, message]
    {
        getListeners().call ([&] (Listener& l) { l.processingFailedForOutput (source, outputNodeId, message); });
    });
}

//==============================================================================
// Cache folder and its size cap
juce::File TracktionProcessedFileCache::getProcessedAudioCacheDirectory()
{
    return lumora::paths::getAppCachesFolder().getChildFile ("LumoraProcessedAudio");
}

std::mutex& TracktionProcessedFileCache::getProcessedAudioCacheDirectoryMutex()
{
    static std::mutex mutex;
    return mutex;
}

// Returns false both for an entry in use and for a failed unlink, so callers must not count its
// size as freed on false. The folder mutex is taken by the callers, not here.
bool TracktionProcessedFileCache::deleteCacheFolderEntry (const juce::File& file)
{
    lumora::OsAdvisoryLock probe;
    const auto path = file.getFullPathName();

    // A render still writing holds the lock of its staging file's ".lock"
    // sidecar: both stay until it is done.
    if (path.endsWith (".lock") && probe.probe (file) == lumora::LockProbe::Held)
        return false;
    if (juce::File (path + ".lock").existsAsFile() && probe.probe (juce::File (path + ".lock")) == lumora::LockProbe::Held)
        return false;

    // unlink removes a link itself, never what it points to, and never a folder.
    return ::unlink (path.toRawUTF8()) == 0;
}

// Measures the folder afresh at each call, so it includes files written by other caches. It takes
// the folder mutex, which callers therefore must not hold already.
std::int64_t TracktionProcessedFileCache::getCurrentCacheSize() const
{
    const auto folder = getProcessedAudioCacheDirectory();
    const std::lock_guard lock (getProcessedAudioCacheDirectoryMutex());

    std::int64_t total = 0;
    if (folder.getFullPathName().isNotEmpty() && folder.isDirectory())
        for (const auto& file : listFolderFiles (folder))
            total += std::max<std::int64_t> (0, file.getSize());
    return total;
}

void TracktionProcessedFileCache::triggerOpportunisticCleanupIfNeeded()
{
    if (isShuttingDown.load (std::memory_order_acquire))
        return;

    // Cleaning starts above 110 % of the cap and then goes down to the cap itself. With a cap of
    // 1000 bytes a folder of 1050 is left alone, while one of 1150 is reduced to 1000 or less; the
    // gap keeps each new render from starting a pass.
    const auto threshold = (std::int64_t) ((double) maxCacheSizeBytes * 1.1);
    if (getCurrentCacheSize() <= threshold)
        return;

    // From here to the end the flag, the thread pointer and the start belong together. The mutex
    // keeps two triggers, or a trigger and a shutdown, from replacing or taking the thread at the
    // same time.
    const std::lock_guard lock (cleanupMutex);
    bool expected = false;
    if (! cleanupInProgress.compare_exchange_strong (expected, true))
        return;

    // The flag was clear, so an earlier pass has given it back and its thread
    // is at most finishing: wait for that, then start a fresh thread.
    if (cleanupThread != nullptr)
    {
        cleanupThread->waitForThreadToExit (2000);
        // If the old thread still has not ended, the flag is given back and this trigger does
        // without a pass. Destroying a Thread object that is still running is not permitted.
        if (cleanupThread->isThreadRunning())
        {
            cleanupInProgress.store (false, std::memory_order_release);
            return;
        }
        cleanupThread.reset();
    }

    cleanupThread = std::make_unique<OpportunisticCleanupThread> (*this);
    cleanupPassesStarted.fetch_add (1);
    // A thread that did not start will not clear the flag in run, so it is cleared here; otherwise
    // no further pass could begin.
    if (! cleanupThread->startThread (juce::Thread::Priority::background))
        cleanupInProgress.store (false, std::memory_order_release);
}

// Watches the flag and not the thread, so on return the thread may still be executing its last
// instructions. The time test uses the same wrap-proof difference as waitForAllReferencesReleased.
bool TracktionProcessedFileCache::waitForCleanupToFinish (int timeoutMs)
{
    const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;
    while (cleanupInProgress.load (std::memory_order_acquire))
    {
        if ((juce::int32) (juce::Time::getMillisecondCounter() - deadline) >= 0)
            return false;
        juce::Thread::sleep (2);
    }
    return true;
}

// Removes the oldest files until the total fits the cap. The folder mutex is held from listing to
// last deletion, so that the total and the list stay in step with the other users of the mutex in
// this process.
void TracktionProcessedFileCache::performCacheCleanup()
{
    const auto folder = getProcessedAudioCacheDirectory();
    const std::lock_guard lock (getProcessedAudioCacheDirectoryMutex());

    if (folder.getFullPathName().isEmpty() || ! folder.isDirectory())
        return;

    struct Record
    {
        juce::File file;
        std::int64_t modifiedMs = 0;
        std::int64_t size = 0;
    };

    std::vector<Record> records;
    std::int64_t total = 0;

    // Audio files and sidecars are separate records and are judged by their own times. If a
    // sidecar goes before its audio file, the look-up finds no hash and treats the audio as stale.
    for (const auto& file : listFolderFiles (folder))
    {
        Record record { file, 0, 0 };
        struct stat info {};
        // lstat describes a link itself, which fits deletion by unlink: removing a link frees
        // nothing of its target, so it counts as 0. If the call fails, time and size stay 0 and
        // the entry sorts to the front.
        if (::lstat (file.getFullPathName().toRawUTF8(), &info) == 0)
        {
            record.modifiedMs = (std::int64_t) info.st_mtim.tv_sec * 1000 + info.st_mtim.tv_nsec / 1000000;
            record.size = S_ISLNK (info.st_mode) ? 0 : (std::int64_t) info.st_size;
        }
        total += record.size;
        records.push_back (std::move (record));
    }

    std::sort (records.begin(), records.end(), [] (const Record& a, const Record& b) { return a.modifiedMs < b.modifiedMs; });

    for (const auto& record : records)
    {
        if (total <= maxCacheSizeBytes)
            break;
        // The total drops only by what was really removed. An entry that is in use is passed over
        // and the next oldest one is tried, so the pass can end above the cap when too much is
        // locked.
        if (deleteCacheFolderEntry (record.file))
            total -= record.size;
    }
}

//==============================================================================
// Graph changes and the connection
void TracktionProcessedFileCache::onRenderGraphTopologyChanged()
{
    handleGraphChanged();
}

void TracktionProcessedFileCache::onRenderGraphParameterChanged (unsigned int, const juce::String&)
{
    handleGraphChanged();
}

void TracktionProcessedFileCache::onRenderGraphChangeSourceDestroyed (lumora::IRenderGraphChangeSource* source)
{
    // Clears the registration only if it still names this source. If another graph has been
    // registered in the meantime, its registration remains.
    auto expected = source;
    registeredChangeSource.compare_exchange_strong (expected, nullptr);

    // The graph is still whole while it tells us; after this returns no worker
    // calls it, and workers that come later fall back to the recorded hash.
    std::unique_lock lock (snapshotMutex);
    graphAlive = false;
    publishedSnapshot.store (nullptr, std::memory_order_release);
    graphReadersDone.wait (lock, [this] { return graphReaders == 0; });
}

// Either throws away all that was derived from the old graph at once, or, while the predicate asks
// for a delay, merely notes which files have become stale.
// flushDeferredGraphInvalidationPreserving does the rest later.
void TracktionProcessedFileCache::handleGraphChanged()
{
    bool defer = false;
    {
        // The predicate is called with its mutex held, so it must not try to replace itself or
        // trigger another graph change on this thread.
        const std::lock_guard lock (deferralPredicateMutex);
        defer = shouldDeferGraphInvalidation && shouldDeferGraphInvalidation();
    }

    if (defer)
    {
        const auto folder = getProcessedAudioCacheDirectory();
        // Lock order here is deferredInvalidationMutex, then the folder mutex. Elsewhere the two
        // are taken one after the other; taking them nested in the reverse order would allow a
        // deadlock.
        const std::lock_guard lock (deferredInvalidationMutex);
        if (folder.isDirectory())
        {
            const std::lock_guard folderLock (getProcessedAudioCacheDirectoryMutex());
            // Notes the files present at this moment. Repeated changes add to the set, and a set
            // absorbs duplicates, so several changes in a row still lead to one flush.
            for (const auto& file : listFolderFiles (folder))
                deferredStaleFiles.insert (file.getFullPathName());
        }
        deferredInvalidationPending.store (true, std::memory_order_release);
        return;
    }

    {
        const juce::ScopedLock lock (renderSettingsLock);
        // Settings and snapshot are dropped before the files. A look-up that comes in between then
        // has to work out hash and extension anew and cannot describe the graph as it was before
        // the change.
        cachedRenderSettings.clear();
        persistentFormat.reset();
    }
    withdrawPublishedSnapshot();
    clearCache();
    triggerCacheUpdate();
    updateCachedRenderSettings();
    triggerCacheUpdate();
}

// Each lock is released before the next one is taken, which keeps this function out of any lock
// order. The list of deferred files is emptied too, since everything that can be deleted is about
// to go.
void TracktionProcessedFileCache::clearCache()
{
    {
        const std::lock_guard lock (deferredInvalidationMutex);
        deferredStaleFiles.clear();
        deferredInvalidationPending.store (false, std::memory_order_release);
    }
    {
        const juce::ScopedLock lock (activeRenderLock);
        activeRenderSet.clear();
    }

    // The folder is shared with every cache and every instance of the program:
    // its files go one by one, and those of renders still writing stay.
    const auto folder = getProcessedAudioCacheDirectory();
    const std::lock_guard lock (getProcessedAudioCacheDirectoryMutex());
    if (folder.getFullPathName().isEmpty() || ! folder.isDirectory())
        return;

    for (const auto& file : listFolderFiles (folder))
        deleteCacheFolderEntry (file);
}

// Withdraws the snapshot at once and has a new one built on the message thread. The in-flight flag
// merges bursts: further calls still withdraw the snapshot, but they post no second refresh while
// one is pending.
void TracktionProcessedFileCache::triggerCacheUpdate()
{
    withdrawPublishedSnapshot();

    bool expected = false;
    if (! editDataRefreshInFlight.compare_exchange_strong (expected, true))
        return;

    std::weak_ptr<TracktionProcessedFileCache> weak = weak_from_this();
    const bool handed = MessageThreadInvoker::invokeAsync ([weak]
    {
        if (auto strong = weak.lock())
        {
            strong->updateCachedEditData();
            strong->editDataRefreshInFlight.store (false, std::memory_order_release);
        }
    });

    // No task will run to clear the flag, so it is released here and the next call can try again.
    if (! handed)
        editDataRefreshInFlight.store (false, std::memory_order_release);
}

// Carries out a postponed invalidation while sparing one file and its sidecar, for instance a
// result still in use. What cannot be settled now goes back into the deferred set, and the pending
// flag is raised again for the next flush.
void TracktionProcessedFileCache::flushDeferredGraphInvalidationPreserving (const juce::File& preserve)
{
    if (! deferredInvalidationPending.load (std::memory_order_acquire))
        return;

    std::set<juce::String> stale;
    {
        const std::lock_guard lock (deferredInvalidationMutex);
        // The set is taken over by a swap and the flag lowered under the same lock. Changes noted
        // while this runs go into the emptied set and raise the flag anew, so they are not lost.
        stale.swap (deferredStaleFiles);
        deferredInvalidationPending.store (false, std::memory_order_release);
    }

    const auto folder = getProcessedAudioCacheDirectory();
    if (folder.getFullPathName().isEmpty() || ! folder.isDirectory())
    {
        // With no folder to sweep, the notes are put back by merging, because new ones may have
        // arrived since the swap.
        const std::lock_guard lock (deferredInvalidationMutex);
        deferredStaleFiles.insert (stale.begin(), stale.end());
        deferredInvalidationPending.store (true, std::memory_order_release);
        return;
    }

    const bool keepSomething = preserve.existsAsFile();
    const auto keepFile = keepSomething ? preserve.getFullPathName() : juce::String();
    const auto keepSidecar = keepSomething ? sidecarOf (preserve).getFullPathName() : juce::String();
    // Obtained before the folder mutex is taken. On a worker this call can wait for the message
    // thread, which itself takes that mutex during look-ups and sweeps.
    const auto editHash = getCurrentEditHash();

    // The counter covers renders that are running, and the key set also covers requests admitted
    // but not yet started. Either one is reason enough to be careful with audio that has no
    // sidecar.
    bool rendersActive = activeRenderCount.load() > 0;
    if (! rendersActive)
    {
        const juce::ScopedLock lock (activeRenderLock);
        rendersActive = ! activeRenderSet.empty();
    }

    std::vector<juce::String> requeue;
    {
        const std::lock_guard lock (getProcessedAudioCacheDirectoryMutex());
        for (const auto& file : listFolderFiles (folder))
        {
            const auto path = file.getFullPathName();
            const bool matches = cacheEntryMatchesCurrentHash (file, editHash);

            // The spared file stays in any case. If its hash is outdated it is noted again, so
            // that a later flush that no longer spares it can remove it.
            if (keepSomething && (path == keepFile || path == keepSidecar))
            {
                if (! matches)
                    requeue.push_back (path);
                continue;
            }

            if (matches)
                continue;

            // Files not noted at the time of the change appeared later. Those with this cache's
            // name pattern and a sidecar are finished results, possibly from another cache with
            // its own hash, and are kept although they do not match here.
            if (stale.count (path) == 0)
            {
                const auto name = file.getFileName();
                if (name.startsWith ("v2_") && name.contains ("_processed.") && cacheEntryHasMetadataSidecar (file))
                    continue;
            }

            // A render writes its audio first and the sidecar after measuring it. While one is
            // active, audio without a sidecar may be such a fresh result, so the decision is put
            // off.
            if (rendersActive && ! cacheEntryHasMetadataSidecar (file))
            {
                requeue.push_back (path);
                continue;
            }

            // Noted again only if the file is still there. A deletion that failed because someone
            // else had already removed the entry needs no second attempt.
            if (! deleteCacheFolderEntry (file) && file.existsAsFile())
                requeue.push_back (path);
        }
    }

    if (! requeue.empty())
    {
        const std::lock_guard lock (deferredInvalidationMutex);
        deferredStaleFiles.insert (requeue.begin(), requeue.end());
        deferredInvalidationPending.store (true, std::memory_order_release);
    }
}

// The listener has to be removed where the graph lives. A worker hands the job over and waits, but
// no longer than 2000 ms; after that it goes on while the posted step may still be outstanding.
void TracktionProcessedFileCache::disconnectFromGraphChanges()
{
    if (juce::MessageManager::getInstanceWithoutCreating() == nullptr || onMessageThread())
    {
        disconnectFromGraphChangesMessageThread();
        return;
    }

    auto done = std::make_shared<juce::WaitableEvent>();
    std::weak_ptr<TracktionProcessedFileCache> weak = weak_from_this();
    MessageThreadInvoker::invokeAsync ([weak, done]
    {
        if (auto strong = weak.lock())
            strong->disconnectFromGraphChangesMessageThread();
        // Signalled even if the cache could not be locked, so that the waiting thread does not sit
        // out the full time for nothing. The event is shared because the step may run after the
        // waiter has given up.
        done->signal();
    });

    done->wait (2000);
}

void TracktionProcessedFileCache::disconnectFromGraphChangesMessageThread()
{
    if (auto* old = registeredChangeSource.exchange (nullptr))
        old->removeRenderGraphChangeListener (this);

    // A cache cut off from its graph would not learn of changes, so it stops serving processed
    // files: look-ups return the source and new renders are refused.
    isValid.store (false, std::memory_order_release);
}

void TracktionProcessedFileCache::markRenderActive (const juce::String& cacheKey)
{
    const juce::ScopedLock lock (activeRenderLock);
    activeRenderSet.insert (cacheKey);
}

void TracktionProcessedFileCache::markRenderFinished (const juce::String& cacheKey)
{
    const juce::ScopedLock lock (activeRenderLock);
    activeRenderSet.erase (cacheKey);
}

std::vector<juce::String> TracktionProcessedFileCache::getActiveRenderKeys() const
{
    const juce::ScopedLock lock (activeRenderLock);
    return { activeRenderSet.begin(), activeRenderSet.end() };
}

std::vector<juce::String> TracktionProcessedFileCache::getDeferredStaleFiles() const
{
    const std::lock_guard lock (deferredInvalidationMutex);
    return { deferredStaleFiles.begin(), deferredStaleFiles.end() };
}

//==============================================================================
// Renders
namespace
{
constexpr int maxRendersPerCache = 4;
const juce::String processingCancelled ("Processing cancelled");

// Names the caches for which this thread currently holds a counted place. It lets nested code on
// one thread recognise that its caller has already been counted.
thread_local std::set<const void*> guardedOwnersOfThisThread;

/** Runs its action once on every way out of the scope that armed it. */
struct ScopeExit
{
    explicit ScopeExit (std::function<void()> actionToRun) : action (std::move (actionToRun)) {}
    ~ScopeExit()
    {
        if (action)
        {
            try
            {
                action();
            }
            catch (...)
            {
                // An exit action must not turn a finished render into a crash.
            }
        }
    }

    std::function<void()> action;
};

/** Lowers a counter by one, never below 0. */
void decrementFloorZero (std::atomic<std::int32_t>& counter)
{
    // The exchange reloads value when another thread was faster, so the test for being above 0 is
    // repeated with the fresh number. A plain subtraction could take the counter to -1, and the
    // busy tests and limits would then miscount.
    auto value = counter.load (std::memory_order_acquire);
    while (value > 0 && ! counter.compare_exchange_weak (value, value - 1, std::memory_order_acq_rel))
    {
    }
}

bool onJuceMessageThread()
{
    auto* mm = juce::MessageManager::getInstanceWithoutCreating();
    return mm != nullptr && mm->isThisTheMessageThread();
}

bool hasExtension (const juce::File& file, const char* extension)
{
    return file.getFileExtension().equalsIgnoreCase (extension);
}

/** The file must exist, hold audio with channels, samples and a rate; the
    reader is closed before returning. */
bool validateReadableSourceAudio (const juce::String& path, juce::String& errorOut)
{
    // Relative paths are turned into an empty File and rejected, since their meaning would depend
    // on the working directory.
    const juce::File file (path.isNotEmpty() && juce::File::isAbsolutePath (path) ? juce::File (path) : juce::File());
    if (path.isEmpty() || file == juce::File() || ! file.exists() || file.isDirectory())
    {
        errorOut = "Source file is invalid or does not exist";
        return false;
    }

    // Tested before opening a reader, which gives an empty file its own message instead of the
    // general one.
    if (file.getSize() <= 0)
    {
        errorOut = "Input file is empty: " + path;
        return false;
    }

    const auto reader = lumora::LumoraFormatManager::createReaderFor (file);
    if (reader == nullptr)
    {
        errorOut = "Source file is invalid or does not exist";
        return false;
    }
    if (reader->numChannels == 0)
    {
        errorOut = "Input file has 0 audio channels: " + path;
        return false;
    }
    // A file can have a valid header and yet hold no samples; a render of it would produce
    // nothing.
    if (reader->lengthInSamples < 1)
    {
        errorOut = "Input file is empty: " + path;
        return false;
    }
    if (reader->sampleRate <= 0.0)
    {
        errorOut = "Input file has invalid sample rate: " + path;
        return false;
    }
    return true;
}
} // namespace

// Takes one place in a counter up to a limit, without waiting. A thread that already holds a place
// for the same owner is not counted again and gets acquired == false, so a caller that allows
// nesting must also ask heldByThisThread.
TracktionProcessedFileCache::ConcurrencyGuard::ConcurrencyGuard (std::atomic<std::int32_t>& counterToUse, int limit,
                                                                const void* owner)
    : counter (counterToUse), ownerKey (owner != nullptr ? owner : static_cast<const void*> (&counterToUse))
{
    if (guardedOwnersOfThisThread.count (ownerKey) > 0)
        return;

    auto value = counter.load (std::memory_order_acquire);
    while (value < limit)
    {
        // The limit is tested against the very value that the exchange replaces. With a limit of 4
        // and a count of 3, two threads may both try 3 to 4; one succeeds, the other reloads 4 and
        // leaves the loop.
        if (counter.compare_exchange_weak (value, value + 1, std::memory_order_acq_rel))
        {
            acquired = true;
            guardedOwnersOfThisThread.insert (ownerKey);
            return;
        }
    }
}

TracktionProcessedFileCache::ConcurrencyGuard::~ConcurrencyGuard()
{
    // Nothing was counted, so nothing is given back. This also keeps a nested guard from erasing
    // the entry that belongs to the outer one. The guard has to be destroyed on the thread that
    // built it, as the set is per thread.
    if (! acquired)
        return;

    counter.fetch_sub (1, std::memory_order_acq_rel);
    guardedOwnersOfThisThread.erase (ownerKey);
}

bool TracktionProcessedFileCache::ConcurrencyGuard::heldByThisThread (const void* ownerKey)
{
    return guardedOwnersOfThisThread.count (ownerKey) > 0;
}

// Audio tracks first, then the master track, the same order as in updateCachedEditData, so render
// and snapshot settle on the same plug-in.
LumoraTracktionPlugin* TracktionProcessedFileCache::findLumoraPluginInEdit() const
{
    int ignored = 0;
    for (auto* track : edit.getAudioTracks())
        if (track != nullptr)
            if (auto* plugin = firstGraphPluginOf (*track, ignored))
                return plugin;

    if (auto* master = edit.getMasterTrack())
        return firstGraphPluginOf (*master, ignored);

    return nullptr;
}

void TracktionProcessedFileCache::notifyProcessingState()
{
    {
        // Taken so that a waiter between its test and its wait cannot miss this.
        const std::lock_guard lock (processingStateMutex);
    }
    processingStateChanged.notify_all();
}

// Posts the step instead of calling it, so the next request is started from a fresh call and not
// from inside the clean-up of the render that is just ending.
void TracktionProcessedFileCache::scheduleNextRequest()
{
    std::weak_ptr<TracktionProcessedFileCache> weak = weak_from_this();
    MessageThreadInvoker::invokeAsync ([weak]
    {
        if (auto strong = weak.lock())
            strong->processNextFromQueue();
    });
}

// True when the edit has moved on since the request was admitted, which makes its result useless
// for look-ups. An empty hash switches the test off; renders to a chosen file pass none.
bool TracktionProcessedFileCache::shouldAbortSupersededRender (const juce::String& expectedEditHash) const
{
    return expectedEditHash.isNotEmpty() && getCurrentEditHash() != expectedEditHash;
}

// Keeping the original format, or an option that yields 0 bits, leads to the source's depth: a
// 16-bit source then gives 16. If the source cannot be read or states no depth, 24 is used.
int TracktionProcessedFileCache::bitDepthFor (const RenderSettings& settings, const juce::File& source)
{
    int sourceDepth = 24;
    if (const auto reader = lumora::LumoraFormatManager::createReaderFor (source))
        if (reader->bitsPerSample > 0)
            sourceDepth = (int) reader->bitsPerSample;

    if (settings.preserveOriginalFormat)
        return sourceDepth;

    const auto chosen = RenderSettings::bitsForOption (settings.bitDepth);
    return chosen > 0 ? chosen : sourceDepth;
}

// The index runs in opposite directions. For Ogg a quality of 0.5 gives 5 and more is better; for
// MP3 without a set bitrate, quality 1.0 gives 0 and quality 0 gives 9. Conversion cuts off, so
// MP3 at 0.5 gives 4.
int TracktionProcessedFileCache::writerQualityIndexFor (const RenderSettings& settings)
{
    switch (settings.fileFormat)
    {
        case RenderSettings::OggVorbis:
            return (int) (settings.quality * 10.0f);
        case RenderSettings::MP3:
            return settings.hasMp3Bitrate ? LumoraUtils::lameCbrIndexForBitrateKbps (settings.mp3Bitrate)
                                          : (int) ((1.0f - settings.quality) * 9.0f);
        default:
            return 0;
    }
}

TracktionProcessedFileCache::ResolvedRenderTarget TracktionProcessedFileCache::resolveRenderTarget (
    lumora::IRenderPipelineGraph* graph, std::uint32_t outputNodeId, const std::optional<RenderSettings>& settingsOverride,
    const AudioFile& source) const
{
    // A result whose outputNode was not set means that no output could be found; settings and
    // depth then keep their defaults, and the caller has to live with these.
    ResolvedRenderTarget resolved;
    auto* nodeGraph = dynamic_cast<LumoraNodeGraph*> (graph);
    if (nodeGraph == nullptr)
        return resolved;

    // Id 0 names the same output as the look-up does, so a render is found again.
    const auto id = outputNodeId != 0 ? outputNodeId : resolveDefaultOutputNodeId (*nodeGraph);
    auto* output = id != 0 ? dynamic_cast<LumoraNodes::LumoraOutputNode*> (nodeGraph->getNode (id)) : nullptr;
    // An explicit id that no longer names an output node falls back to the graph's default output,
    // so a request outlasting its node still gets usable settings.
    if (output == nullptr && outputNodeId != 0)
    {
        const auto fallback = resolveDefaultOutputNodeId (*nodeGraph);
        output = fallback != 0 ? dynamic_cast<LumoraNodes::LumoraOutputNode*> (nodeGraph->getNode (fallback)) : nullptr;
    }
    if (output == nullptr)
        return resolved;

    resolved.outputNode = output;
    // The override replaces the node's settings as a whole; single values are not merged.
    resolved.settings = settingsOverride.has_value() ? *settingsOverride : output->getRenderSettings();
    resolved.writeMetadataFiles = resolved.settings.writeMetadataFiles;
    resolved.bitDepth = bitDepthFor (resolved.settings, source.getFile());
    return resolved;
}

// Renders one file on the calling thread and returns whether it was written. An empty customTarget
// means a render into the cache. Early exits differ: most notify the listeners, but an invalid
// cache, a superseded request or a refused target path end without a notification, and a
// superseded one leaves errorOut untouched too.
bool TracktionProcessedFileCache::processFileSimple (const AudioFile& source, std::uint32_t outputNodeId,
                                                     const juce::File& customTarget,
                                                     const std::optional<RenderSettings>& settingsOverride,
                                                     juce::String* errorOut,
                                                     std::shared_ptr<const lumora::RenderClonePayload> payload,
                                                     const std::optional<RenderSettings>& payloadSettings,
                                                     const juce::String& expectedEditHash, std::uint64_t epoch,
                                                     const juce::String& expectedCanonicalParent)
{
    // Hosted plug-ins queued for deletion stay alive while any render runs.
    const lumora::ScopedDestructionDeferral holdPluginDestruction;
    // Declared before the concurrency guard, therefore destroyed after it: the final signal goes
    // out when concurrentOperationCount has already been lowered.
    const ScopeExit tellWaiters ([this] { notifyProcessingState(); });

    const auto store = [errorOut] (const juce::String& text)
    {
        if (errorOut != nullptr)
            *errorOut = text;
    };
    const auto fail = [&] (const juce::String& notified, const juce::String& stored)
    {
        notifyProcessingFailedOnMessageThread (source, outputNodeId, notified);
        store (stored);
        return false;
    };
    // The epoch is the number valid when the request was made. If that was 7 and someone cancels,
    // the current number becomes 8 and this is true from then on, while a request made afterwards
    // starts with 8 and is unaffected.
    const auto cancelled = [this, epoch]
    {
        return cancellationEpoch.load (std::memory_order_acquire) != epoch || isShuttingDown.load (std::memory_order_acquire);
    };

    if (! isValid.load (std::memory_order_acquire))
    {
        store ("Cache invalidated before render started");
        // On the exits above renderTaskCleanup the next held-back request must be scheduled by
        // hand. Leaving one out could let the queue stand still until something else moves it.
        scheduleNextRequest();
        return false;
    }
    if (cancelled())
    {
        fail (processingCancelled, processingCancelled);
        scheduleNextRequest();
        return false;
    }

    const bool custom = customTarget.getFullPathName().isNotEmpty();
    // A payload is used only together with its settings and a chosen target. In that case the live
    // plug-in and graph are not looked up at all, so the render does not depend on them.
    const bool usePayload = custom && payload != nullptr && payloadSettings.has_value();
    if (! custom && expectedEditHash.isNotEmpty() && getCurrentEditHash() != expectedEditHash)
    {
        scheduleNextRequest();
        return false;
    }

    const ConcurrencyGuard guard (concurrentOperationCount, maxRendersPerCache, this);
    // processFileToCustomPath already holds a place on this thread when it calls in. The second
    // test lets that nested call pass without occupying two of the four places.
    if (! guard.isAcquired() && ! ConcurrencyGuard::heldByThisThread (this))
    {
        fail ("Too many concurrent operations", "Too many concurrent operations (per-cache limit reached)");
        scheduleNextRequest();
        return false;
    }

    lumora::IRenderPipelineGraph* graph = nullptr;
    if (! usePayload)
    {
        auto* plugin = findLumoraPluginInEdit();
        if (plugin == nullptr)
        {
            fail ("Lumora plugin not found in edit", "Lumora plugin not found in edit");
            scheduleNextRequest();
            return false;
        }
        graph = plugin->getLumoraNodeGraph();
        if (graph == nullptr)
        {
            fail ("Lumora node graph not available", "Lumora node graph not available");
            scheduleNextRequest();
            return false;
        }
    }

    activeRenderCount.fetch_add (1, std::memory_order_acq_rel);
    std::weak_ptr<TracktionProcessedFileCache> weak = weak_from_this();
    // From here on this one object lowers the render count, signals and schedules the next request
    // on every exit, exceptions included. It must come directly after the count was raised. The
    // weak reference makes it harmless if the cache should be gone.
    const ScopeExit renderTaskCleanup ([weak]
    {
        if (auto strong = weak.lock())
        {
            decrementFloorZero (strong->activeRenderCount);
            strong->notifyProcessingState();
            strong->scheduleNextRequest();
        }
    });

    if (cancelled())
        return fail (processingCancelled, processingCancelled);

    notifyProcessingStartedOnMessageThread (source);
    const auto presetName = getMetadataPresetName();

    try
    {
        juce::File target;
        if (custom)
        {
            target = customTarget;
            juce::String policyError;
            // The path is judged before the folder is created, and the parent is compared with
            // expectedCanonicalParent again after that, because creating the folder is a step at
            // which the real location can differ from what was judged.
            if (! lumora::output_path_policy::validateBlockedPathAndBudget (target, false, policyError)
                || ! lumora::output_path_policy::revalidateCanonicalParent (target, expectedCanonicalParent, policyError))
            {
                store (policyError);
                return false;
            }
        }
        else
        {
            // Uses the admitted hash, so that the file name agrees with the key in
            // activeRenderSet.
            target = getProcessedFilePath (source, outputNodeId, graph, expectedEditHash);
        }

        RenderSettings settings;
        int bitDepth = 24;
        if (usePayload)
        {
            settings = *payloadSettings;
            bitDepth = bitDepthFor (settings, source.getFile());
        }
        else
        {
            const auto resolved = resolveRenderTarget (graph, outputNodeId, settingsOverride, source);
            settings = resolved.settings;
            bitDepth = resolved.bitDepth;
        }
        // The look-up counts a cache file without its sidecar as stale, so a
        // cache render always writes it; the switch governs custom targets.
        const bool writeSidecar = ! custom || settings.writeMetadataFiles;

        const auto folder = target.getParentDirectory();
        if (folder.getFullPathName().isEmpty() || ! folder.exists())
        {
            if (! folder.createDirectory().wasOk())
                return fail ("Failed to create output directory", "Failed to create output directory: " + folder.getFullPathName());
        }

        if (custom)
        {
            juce::String policyError;
            if (! lumora::output_path_policy::revalidateCanonicalParent (target, expectedCanonicalParent, policyError))
            {
                store (policyError);
                return false;
            }
        }

        // The last test before the costly part. A superseded cache render stops quietly, as the
        // edit change that overtook it leads to a new hash and thus to new requests.
        if (cancelled())
            return fail (processingCancelled, processingCancelled);
        if (! custom && shouldAbortSupersededRender (expectedEditHash))
            return false;

        juce::String renderError;
        const bool rendered = renderWithPoolContext (graph, source, target, outputNodeId, settings, bitDepth, renderError,
                                                     usePayload ? payload.get() : nullptr, epoch, expectedCanonicalParent);

        // A successful result is not enough; the file must also be there, since everything below
        // reads it.
        if (rendered && target.existsAsFile())
        {
            const AudioFile output (engine, target);
            if (writeSidecar)
            {
                using Metadata = lumora::MetadataPreservationUtility;
                try
                {
                    juce::StringPairArray customMetadata;
                    if (settings.customMetadata.isNotEmpty())
                        customMetadata = Metadata::processCustomMetadata (settings.customMetadata, source.getFile(), settings);

                    // Tested before and after the loudness measurement, which reads the whole
                    // file. If cancelled here, no sidecar is written for the audio just rendered,
                    // though the render still counts as complete.
                    if (! cancelled())
                    {
                        const auto levels = Metadata::analyzeRenderedFileLoudness (target);
                        if (! cancelled())
                        {
                            storeLoudnessData (output, levels.peak, levels.rms, levels.lufs, presetName, customMetadata,
                                               expectedEditHash);
                            // Tags go into the audio file after the sidecar and depend on the
                            // setting even for cache renders, whereas the sidecar of a cache
                            // render does not.
                            if (settings.writeMetadataFiles)
                                Metadata::embedLoudnessTagsIfWav (target, levels, presetName);
                        }
                    }
                }
                catch (const std::exception& e)
                {
                    if (settings.customMetadata.isNotEmpty())
                        throw; // the expansion failed: the render fails with it
                    lumora::logging::write (lumora::logging::Severity::Warn, "ProcessedFileCache",
                                            "Metadata of " + target.getFullPathName() + " not written: " + e.what());
                }
                catch (...)
                {
                    lumora::logging::write (lumora::logging::Severity::Warn, "ProcessedFileCache",
                                            "Metadata of " + target.getFullPathName() + " not written");
                }
            }

            // Listeners are told first and the size check follows, so notification does not wait
            // for the folder to be measured.
            notifyProcessingCompletedOnMessageThread (source, output);
            triggerOpportunisticCleanupIfNeeded();
            return true;
        }

        juce::String text ("Render failed");
        if (cancellationEpoch.load (std::memory_order_acquire) != epoch)
            text = processingCancelled;
        else if (renderError.isNotEmpty())
            text = "Render failed: " + renderError;
        return fail (text, text);
    }
    catch (const std::exception& e)
    {
        return fail (juce::String (e.what()), "Exception during render: " + juce::String (e.what()));
    }
    catch (...)
    {
        return fail ("Unknown error", "Unknown exception during render");
    }
}

// Runs the render on a pooled copy of the graph, so that the live graph is read for cloning but
// not rendered from. Each step that can take long is followed by a cancellation test; error is
// filled on failure, except when the pipeline itself reports a cancellation.
bool TracktionProcessedFileCache::renderWithPoolContext (lumora::IRenderPipelineGraph* graph, const AudioFile& source,
                                                         const juce::File& target, std::uint32_t outputNodeId,
                                                         const RenderSettings& settings, int bitDepth, juce::String& error,
                                                         const lumora::RenderClonePayload* payload, std::uint64_t epoch,
                                                         const juce::String& expectedCanonicalParent)
{
    const auto cancelled = [this, epoch]
    {
        return cancellationEpoch.load (std::memory_order_acquire) != epoch || isShuttingDown.load (std::memory_order_acquire);
    };

    if (cancelled())
    {
        error = processingCancelled;
        return false;
    }

    const lumora::message_loop::ScopedAllowOffThreadGraphBuild allowBuild (true);
    const lumora::message_loop::ScopedExclusiveAccessThread exclusive (true);

    // A shared copy is taken so that the pool object outlives this render even if shutdown moves
    // the member out in the meantime. The mutex is not held during the render.
    std::shared_ptr<RenderContextPool> pool;
    {
        const std::lock_guard lock (renderContextPoolMutex);
        pool = renderContextPool;
    }
    // A pool shut down by its owner but not yet taken out leases nothing either.
    if (pool == nullptr || pool->isShuttingDown())
    {
        error = "Render pool already shut down";
        return false;
    }

    auto lease = pool->acquireContext (10000);
    if (! lease.isValid())
    {
        error = "Failed to acquire render context from pool";
        return false;
    }
    // Gives the context back on every exit. It is declared after the lease and therefore runs
    // while the lease still exists.
    const ScopeExit releaseLease ([&lease] { lease.release(); });

    if (cancelled())
    {
        error = processingCancelled;
        return false;
    }

    // The snapshot goes first if it holds a valid tree. With a payload render graph is null, so an
    // invalid tree ends in the last branch with an error and not in an unnoticed use of the live
    // graph.
    if (payload != nullptr && payload->tree.isValid())
    {
        if (pool->initializeFromPayload (*lease.get(), *payload, outputNodeId, cancelled).failed())
        {
            error = cancelled() ? processingCancelled : juce::String ("Failed to initialize pool context from render graph snapshot");
            return false;
        }
    }
    else if (auto* cloneSource = dynamic_cast<lumora::IRenderGraphCloneSource*> (graph))
    {
        if (pool->initializeFromLiveGraph (*lease.get(), *cloneSource, outputNodeId, cancelled).failed())
        {
            error = cancelled() ? processingCancelled : juce::String ("Failed to initialize pool context from live graph");
            return false;
        }
    }
    else
    {
        error = "Source graph does not implement IRenderGraphCloneSource";
        return false;
    }

    if (cancelled())
    {
        error = processingCancelled;
        return false;
    }
    auto* contextGraph = lease->nodeGraph.get();
    if (contextGraph == nullptr)
    {
        error = "Pool context nodeGraph is null after initialization";
        return false;
    }

    const auto extension = target.getFileExtension();
    auto* writerFormat = lumora::LumoraFormatManager::resolveWriterFormatWithLosslessFallback (extension);
    if (writerFormat == nullptr)
    {
        error = LumoraUtils::noWriterRegisteredMessage (extension);
        return false;
    }

    double sampleRate = 44100.0;
    if (const auto reader = lumora::LumoraFormatManager::createReaderFor (source.getFile()))
        sampleRate = reader->sampleRate;
    // Source rate if the format is to be kept, otherwise the chosen rate if the option has one. A
    // 48000 Hz source with an option of 96000 gives 96000; with an option yielding 0 it stays at
    // 48000. The initial 44100 serves when the source cannot be opened.
    if (sampleRate <= 0.0 || ! settings.preserveOriginalFormat)
        if (const auto chosen = RenderSettings::sampleRateForOption (settings.sampleRate); chosen > 0.0)
            sampleRate = chosen;

    lumora::RenderPipelineInputs inputs;
    inputs.processingGraph = contextGraph;
    inputs.sourceFile = source.getFile();
    inputs.destinationFile = target;
    inputs.expectedCanonicalParent = expectedCanonicalParent;
    inputs.renderSettings = settings;
    inputs.outputNodeId = outputNodeId;
    // For MP3 the depth is set to 16 whatever the settings say. The test looks at the target's
    // extension, not at the format setting.
    inputs.bitDepth = hasExtension (target, ".mp3") ? 16 : bitDepth;
    inputs.sampleRate = sampleRate;
    inputs.outputFormat = writerFormat;
    inputs.qualityOptionIndex = writerQualityIndexFor (settings);
    inputs.metadata = lumora::MetadataPreservationUtility::collectMetadataForWriter (source.getFile(), settings,
                                                                                      settings.preserveSourceMetadata);
    inputs.shouldCancel = cancelled;
    // Both progress callbacks capture source and target by value and not the cache, so they can be
    // called independently of its lifetime. The status text of the second is dropped, as the
    // listeners' call has no place for it.
    inputs.progressCallback = [source, target] (float fraction)
    {
        notifyProcessingProgressOnMessageThread (source, target, fraction);
    };
    inputs.progressWithStatusCallback = [source, target] (float fraction, const juce::String&)
    {
        notifyProcessingProgressOnMessageThread (source, target, fraction);
    };

    lumora::RenderPipelineBuilder pipeline;
    const auto result = pipeline.run (inputs);
    // A cancellation leaves error empty; processFileSimple recognises it by the changed epoch and
    // chooses its own message.
    if (! result.success && ! result.cancelled)
        error = result.errorMessage;
    return result.success;
}

//==============================================================================
// The background queue
namespace
{
/** One admitted request's hold on its key and its render slot: both go, and
    the next held-back request is started, when the last holder lets go (the
    launch step that gave up, or the render task that ended). */
struct AdmissionTicket
{
    std::function<void()> onRelease;
    ~AdmissionTicket()
    {
        if (onRelease)
            onRelease();
    }
};

/** Counts one launch in pendingLaunchCount until its render thread is done. */
struct PendingLaunchGuard
{
    std::weak_ptr<TracktionProcessedFileCache> cache;
    std::function<void()> onRelease;
    ~PendingLaunchGuard()
    {
        if (onRelease)
            onRelease();
    }
};
} // namespace

// Slots count admitted cache requests from admission to the end of their render, including the
// time spent waiting for launch. concurrentOperationCount covers renders that are really running,
// those to chosen files among them; hence two counters with the same limit.
bool TracktionProcessedFileCache::reserveRenderSlot()
{
    auto value = reservedRenderSlots.load (std::memory_order_acquire);
    while (value < maxRendersPerCache)
        if (reservedRenderSlots.compare_exchange_weak (value, value + 1, std::memory_order_acq_rel))
            return true;
    return false;
}

void TracktionProcessedFileCache::releaseRenderSlot()
{
    decrementFloorZero (reservedRenderSlots);
}

// The weak reference shows whether the edit still exists before it is searched, since this runs in
// posted tasks that can arrive after the edit has been closed.
void TracktionProcessedFileCache::resumePreviewPlayer()
{
    if (auto* liveEdit = editWeakRef.get())
        if (liveEdit == &edit)
            if (auto* plugin = findLumoraPluginInEdit())
                plugin->resumeLivePlayback();
}

int TracktionProcessedFileCache::getPendingRequestCount() const
{
    const juce::ScopedLock lock (pendingRequestsLock);
    return pendingRequests.size();
}

// Admits, merges or holds back a request; the render itself is started later by launchRender.
// Listeners hear of a bad source or an existing file at once. A request that is merged with a
// running or waiting one gets no answer of its own.
void TracktionProcessedFileCache::processFileAsyncNoLocks (const AudioFile& source, bool forceReprocess,
                                                            std::uint32_t outputNodeId)
{
    if (! isValid.load (std::memory_order_acquire))
        return;

    // Read before the checks, which take time. A cancellation during them raises the number, and
    // launchRender then notices the difference.
    const auto epoch = cancellationEpoch.load (std::memory_order_acquire);

    juce::String sourceError;
    if (! validateReadableSourceAudio (source.getFile().getFullPathName(), sourceError))
    {
        notifyProcessingFailedOnMessageThread (source, outputNodeId, sourceError);
        return;
    }

    engine.getAudioFileManager().checkFileForChanges (source);

    if (! forceReprocess)
    {
        const auto existing = getProcessedFilePath (source, outputNodeId);
        if (existing.getFullPathName().isNotEmpty() && existing.existsAsFile())
        {
            notifyProcessingCompletedOnMessageThread (source, AudioFile (engine, existing));
            return;
        }
    }

    const auto editHash = getCurrentEditHash();
    const auto key = getCacheKeyForEditHash (source, outputNodeId, editHash);
    {
        // Test and insertion happen under one lock, so of two threads asking for the same key just
        // one goes on.
        const juce::ScopedLock lock (activeRenderLock);
        if (activeRenderSet.count (key) > 0)
            return; // the render under way serves this request too
        activeRenderSet.insert (key);
    }

    if (! reserveRenderSlot())
    {
        // The key has to go again when no slot is free. A waiting request is tracked in
        // pendingRequests, and a key left behind would make the later attempt believe that a
        // render is under way.
        markRenderFinished (key);
        if (isShuttingDown.load (std::memory_order_acquire))
            return;
        {
            const juce::ScopedLock lock (activeRenderLock);
            // While this thread had the key taken out, another may have admitted the same request.
            // The hash is fetched anew, because the edit may have changed as well.
            if (activeRenderSet.count (getCacheKeyForEditHash (source, outputNodeId, getCurrentEditHash())) > 0)
                return;
        }
        // A slot may have come free since the failed attempt, and the release that freed it may
        // have found an empty queue. Putting the request into the queue now could leave it with
        // nobody to start it, so admission is tried again.
        if (reservedRenderSlots.load (std::memory_order_acquire) < maxRendersPerCache)
        {
            processFileAsyncNoLocks (source, forceReprocess, outputNodeId);
            return;
        }

        const juce::ScopedLock lock (pendingRequestsLock);
        // Same output and same path count as one request. The one already waiting stays as it is,
        // including its forceReprocess value and its place in the queue.
        for (const auto& held : pendingRequests)
            if (held.outputNodeId == outputNodeId
                && held.audioFile.getFile().getFullPathName().equalsIgnoreCase (source.getFile().getFullPathName()))
                return;
        pendingRequests.add ({ source, forceReprocess, outputNodeId });
        return;
    }

    std::weak_ptr<TracktionProcessedFileCache> weak = weak_from_this();
    // Shared, because the posted step, launchRender and the render thread hold it in turn. Key and
    // slot are released when the last of them lets go, so no path needs its own clean-up.
    auto ticket = std::make_shared<AdmissionTicket>();
    ticket->onRelease = [weak, key]
    {
        if (auto strong = weak.lock())
        {
            strong->markRenderFinished (key);
            strong->releaseRenderSlot();
            strong->scheduleNextRequest();
        }
    };

    MessageThreadInvoker::invokeAsync ([weak, source, outputNodeId, key, editHash, epoch, ticket]() mutable
    {
        // Moved out of the task object, so the ticket does not depend on how long the invoker
        // keeps that object after the call.
        auto held = std::move (ticket);
        if (auto strong = weak.lock())
            strong->launchRender (source, outputNodeId, key, editHash, epoch, std::move (held));
    });
    // A hand-over that fails destroys the step, and with it the ticket.
}

// Runs on the message thread because it handles the transport and the live plug-in. Returning
// early is enough to undo the admission: the ticket held in the argument releases key and slot.
void TracktionProcessedFileCache::launchRender (const AudioFile& source, std::uint32_t outputNodeId, const juce::String& key,
                                                const juce::String& editHash, std::uint64_t epoch,
                                                std::shared_ptr<void> admission)
{
    juce::ignoreUnused (key);
    if (! isValid.load (std::memory_order_acquire))
        return; // dropping the admission removes the key

    if (cancellationEpoch.load (std::memory_order_acquire) != epoch)
    {
        notifyProcessingFailedOnMessageThread (source, outputNodeId, processingCancelled);
        return;
    }

    try
    {
        // Playback is stopped before the graph is rendered. An exception here is taken to mean
        // that the edit cannot be used, and the request ends with a failure notice.
        auto& transport = edit.getTransport();
        if (transport.isPlaying())
            transport.stop (false, false);
    }
    catch (...)
    {
        notifyProcessingFailedOnMessageThread (source, outputNodeId, "Edit unavailable for processing");
        return;
    }

    // Raised before the thread exists, so there is no moment between launch and the render's own
    // counters at which the cache looks idle.
    pendingLaunchCount.fetch_add (1, std::memory_order_acq_rel);
    notifyProcessingState();
    std::weak_ptr<TracktionProcessedFileCache> weak = weak_from_this();
    auto launchGuard = std::make_shared<PendingLaunchGuard>();
    launchGuard->onRelease = [weak]
    {
        if (auto strong = weak.lock())
        {
            decrementFloorZero (strong->pendingLaunchCount);
            strong->notifyProcessingState();
        }
    };

    {
        const juce::ScopedLock lock (activeRenderLock);
        // Tested a second time now that the launch is counted, which catches a cancellation that
        // arrived after the first test. The launch guard is a local here and lowers the count on
        // return.
        if (cancellationEpoch.load (std::memory_order_acquire) != epoch)
        {
            notifyProcessingFailedOnMessageThread (source, outputNodeId, processingCancelled);
            return;
        }
    }

    // The live output is silenced while the render of the same graph runs.
    if (auto* plugin = findLumoraPluginInEdit())
        plugin->suspendLivePlayback();

    // Admission and launch guard are captured by copy, so this function's own references also
    // count until it returns. If the thread cannot be started, dropping both releases everything.
    auto task = [weak, source, outputNodeId, editHash, epoch, admission, launchGuard]() mutable
    {
        auto heldAdmission = std::move (admission);
        auto heldLaunch = std::move (launchGuard);
        auto strong = weak.lock();
        // With the cache gone there is nobody to render for. Releasing the two guards then has no
        // effect, as their actions lock the same weak reference.
        if (strong == nullptr)
            return;

        try
        {
            if (strong->cancellationEpoch.load (std::memory_order_acquire) != epoch
                || strong->isShuttingDown.load (std::memory_order_acquire))
                notifyProcessingFailedOnMessageThread (source, outputNodeId, processingCancelled);
            else
                strong->processFileSimple (source, outputNodeId, {}, std::nullopt, nullptr, nullptr, std::nullopt, editHash,
                                           epoch, {});
        }
        catch (const std::exception& e)
        {
            notifyProcessingFailedOnMessageThread (source, outputNodeId, juce::String (e.what()));
        }
        catch (...)
        {
            notifyProcessingFailedOnMessageThread (source, outputNodeId, "Unknown processing error");
        }

        std::weak_ptr<TracktionProcessedFileCache> weakAgain = strong;
        // Playback is resumed on the message thread, whatever the outcome of the render. The weak
        // reference keeps the posted step from prolonging the cache's life.
        const auto release = [weakAgain]
        {
            if (auto cache = weakAgain.lock())
                cache->resumePreviewPlayer();
        };
        if (! MessageThreadInvoker::invokeAsync (release))
            strong->resumePreviewPlayer(); // no message thread: the flag is an atomic

        // Key, slot and launch count go before the last strong reference, so a
        // cache destroyed here finds nothing of this render still counted.
        heldAdmission.reset();
        heldLaunch.reset();
    };

    bool started = false;
    try
    {
        started = juce::Thread::launch (std::move (task));
    }
    catch (...)
    {
        started = false;
    }

    if (! started)
    {
        // The render thread that would have undone suspendLivePlayback does not exist, so it is
        // undone here; otherwise the live output would stay silent.
        resumePreviewPlayer();
        notifyProcessingFailedOnMessageThread (source, outputNodeId, "Failed to create processing thread");
    }
}

// Starts at most one request per call, the oldest first. Later ones follow because every released
// admission schedules another call.
void TracktionProcessedFileCache::processNextFromQueue()
{
    if (isShuttingDown.load (std::memory_order_acquire))
    {
        const juce::ScopedLock lock (pendingRequestsLock);
        pendingRequests.clear();
        return;
    }

    // Tested before taking a request out. processFileAsyncNoLocks would put it back if no slot
    // were free, but at the end of the queue.
    if (reservedRenderSlots.load (std::memory_order_acquire) >= maxRendersPerCache)
        return;

    std::optional<PendingRequest> next;
    {
        const juce::ScopedLock lock (pendingRequestsLock);
        if (pendingRequests.isEmpty())
            return;
        next = pendingRequests.getReference (0);
        // Taken out under the lock, processed after it: admission takes pendingRequestsLock itself
        // and can send notifications.
        pendingRequests.remove (0);
    }

    processFileAsyncNoLocks (next->audioFile, next->forceReprocess, next->outputNodeId);
}

// Cancels without waiting. Running renders notice the new epoch at their next test, waiting
// requests are removed and answered here, and requests made after this call proceed normally.
void TracktionProcessedFileCache::requestCancelProcessing()
{
    cancellationEpoch.fetch_add (1);

    std::weak_ptr<TracktionProcessedFileCache> weak = weak_from_this();
    MessageThreadInvoker::invokeAsync ([weak]
    {
        auto strong = weak.lock();
        // The edit may have been closed between posting and running, so its reference is checked
        // before the transport is touched.
        if (strong == nullptr || strong->editWeakRef.get() != &strong->edit)
            return;
        try
        {
            auto& transport = strong->edit.getTransport();
            if (transport.isPlaying())
                transport.stop (false, false);
            strong->resumePreviewPlayer();
        }
        catch (...)
        {
        }
    });

    juce::Array<PendingRequest> dropped;
    {
        const juce::ScopedLock lock (pendingRequestsLock);
        // Swapping empties the queue in one step under the lock, and the notifications are sent
        // afterwards without it, since they can run listener code directly when no message thread
        // accepts them.
        dropped.swapWith (pendingRequests);
    }

    // Every dropped request is answered, so that nobody waits for it for good.
    for (const auto& request : dropped)
        notifyProcessingFailedOnMessageThread (request.audioFile, request.outputNodeId, processingCancelled);

    notifyProcessingState();
}

//==============================================================================
// Renders to a chosen file
void TracktionProcessedFileCache::processFileToCustomPath (const AudioFile& source, const juce::File& destination,
                                                           std::uint32_t outputNodeId, CustomPathCompletion completion,
                                                           std::optional<RenderSettings> settingsOverride,
                                                           std::shared_ptr<const lumora::RenderClonePayload> payload,
                                                           std::optional<RenderSettings> payloadSettings,
                                                           juce::String expectedCanonicalParent)
{
    // Shared by all copies of complete, the one in the job and the one kept here. The first call
    // wins, so a failure after an earlier answer is not reported twice.
    auto ran = std::make_shared<std::atomic<bool>> (false);
    auto complete = [callback = std::move (completion), ran] (bool success, const juce::String& message)
    {
        if (callback && ! ran->exchange (true))
            callback (success, message);
    };

    if (! isValid.load (std::memory_order_acquire))
    {
        complete (false, "Cache is invalid");
        return;
    }

    const auto epoch = cancellationEpoch.load (std::memory_order_acquire);

    juce::String sourceError;
    if (! validateReadableSourceAudio (source.getFile().getFullPathName(), sourceError))
    {
        complete (false, sourceError);
        return;
    }

    engine.getAudioFileManager().checkFileForChanges (source);

    // A strong reference, unlike in launchRender: a caller asking for a file gets an answer even
    // if it lets go of the cache meanwhile. This requires that the cache is owned by a shared_ptr.
    auto self = shared_from_this();
    pendingLaunchCount.fetch_add (1, std::memory_order_acq_rel);

    auto job = [self, complete, source, destination, outputNodeId, settingsOverride, payloadSettings,
                payload = std::move (payload), expectedCanonicalParent, epoch]() mutable
    {
        // Moved into a local so that the moment of release can be chosen. The job may be the last
        // owner, in which case the cache is destroyed on this thread.
        auto cache = std::move (self);
        {
            // Declared before the concurrency guard and so executed after it: when the launch
            // count drops and the signal goes out, the thread has already given back its place.
            const ScopeExit launchEnds ([&cache]
            {
                decrementFloorZero (cache->pendingLaunchCount);
                cache->notifyProcessingState();
            });

            // Tested again on the worker, as shutdown, disconnection or cancellation can happen
            // between the launch and the thread's first instruction. Shutdown comes first because
            // it also makes the cache invalid and changes the epoch, and it has its own message.
            if (cache->shutdownStarted.load (std::memory_order_acquire))
                return complete (false, "Cache shut down before processing");
            if (! cache->isValid.load (std::memory_order_acquire))
                return complete (false, "Cache invalid");
            if (cache->cancellationEpoch.load (std::memory_order_acquire) != epoch)
                return complete (false, processingCancelled);

            const ConcurrencyGuard guard (cache->concurrentOperationCount, maxRendersPerCache, cache.get());
            if (! guard.isAcquired())
                return complete (false, "Too many concurrent operations");

            try
            {
                HeadlessBatchInternal::RenderOutputSwapGuard swap (source.getFile(), destination, expectedCanonicalParent);
                juce::String error;
                if (! swap.prepare (error))
                    return complete (false, error);

                // Judged by the render's own outcome: an older file at the
                // destination must not pass for this render's output.
                const bool rendered = cache->processFileSimple (source, outputNodeId, swap.renderTarget, settingsOverride,
                                                                &error, payload, payloadSettings, {}, epoch,
                                                                expectedCanonicalParent);
                if (! rendered || ! swap.renderTarget.existsAsFile() || swap.renderTarget.getSize() < 1)
                    return complete (false, error.isNotEmpty() ? error
                                                               : juce::String ("Render completed but output file is missing or empty"));

                // The existing destination is left to the swap guard until this point; a render
                // that failed above returns before commit is reached.
                if (! swap.commit (error))
                    return complete (false, error);

                // The sidecar was written beside the render target and has to follow the audio. If
                // it cannot be moved it is deleted, so that none is left under a name without an
                // audio file. When both paths are equal it is already in place.
                if (! swap.renderTarget.getFullPathName().equalsIgnoreCase (destination.getFullPathName()))
                {
                    const auto renderedSidecar = HeadlessBatchInternal::RenderOutputSwapGuard::sidecarOf (swap.renderTarget);
                    if (renderedSidecar.existsAsFile()
                        && ! renderedSidecar.moveFileTo (HeadlessBatchInternal::RenderOutputSwapGuard::sidecarOf (destination)))
                        renderedSidecar.deleteFile();
                }
                complete (true, {});
            }
            catch (const std::exception& e)
            {
                complete (false, juce::String (e.what()));
            }
            catch (...)
            {
                complete (false, "Unknown processing error");
            }
        }
        // The cache reference goes last, after the count that a shutdown waits on.
        cache.reset();
    };

    juce::String launchError;
    bool started = false;
    try
    {
        started = juce::Thread::launch (std::move (job));
    }
    catch (const std::exception& e)
    {
        launchError = e.what();
    }
    catch (...)
    {
    }

    // The job did not run, so its own clean-up did not either; the count raised before the launch
    // is lowered here and the caller gets its answer from this thread.
    if (! started)
    {
        decrementFloorZero (pendingLaunchCount);
        notifyProcessingState();
        complete (false, launchError.isNotEmpty() ? "Failed to launch processing thread: " + launchError
                                                  : juce::String ("Failed to launch processing thread"));
    }
}

//==============================================================================
// Shutdown
void TracktionProcessedFileCache::gracefulShutdown()
{
    bool expected = false;
    if (! shutdownStarted.compare_exchange_strong (expected, true))
        return;

    // Both flags go up before the cancellation. Requests arriving from now on are turned away, so
    // nothing new is queued behind the ones being cancelled.
    isShuttingDown.store (true, std::memory_order_release);
    isValid.store (false, std::memory_order_release);
    requestCancelProcessing();
    waitForProcessingToStop (5000);
    // Nothing registered: there is nothing for the message thread to undo, so
    // a worker dropping the last owner does not wait on the hand-over.
    if (registeredChangeSource.load (std::memory_order_acquire) != nullptr)
        disconnectFromGraphChanges();

    // Stopped outside the mutex: the pass takes it to give its flag back.
    std::unique_ptr<OpportunisticCleanupThread> thread;
    {
        const std::lock_guard lock (cleanupMutex);
        thread = std::move (cleanupThread);
    }
    if (thread != nullptr)
        thread->stopThread (2000);
    thread.reset();
    cleanupInProgress.store (false, std::memory_order_release);

    std::shared_ptr<RenderContextPool> pool;
    {
        // The pool goes after the renders have been told to stop, since they lease their contexts
        // from it. Once the member is empty, a late render gets null and reports that the pool has
        // been shut down.
        const std::lock_guard lock (renderContextPoolMutex);
        pool = std::move (renderContextPool);
    }
    if (pool != nullptr)
        pool->shutdown (15000);
}

bool TracktionProcessedFileCache::waitForProcessingToStop (int timeoutMs)
{
    // Three counters, because each covers a different stretch: launches until their thread is
    // done, places held by running operations, and renders past their first checks. They overlap,
    // so a render does not drop out of sight between stages.
    const auto busy = [this]
    {
        return concurrentOperationCount.load (std::memory_order_acquire) > 0
            || activeRenderCount.load (std::memory_order_acquire) > 0
            || pendingLaunchCount.load (std::memory_order_acquire) > 0;
    };

    if (onJuceMessageThread())
    {
        // The message loop keeps running: launch steps, releases and
        // notifications of the renders arrive while this waits.
        const auto start = std::chrono::steady_clock::now();
        while (busy())
        {
            if (std::chrono::steady_clock::now() - start >= std::chrono::milliseconds (timeoutMs))
                return false;
            lumora::environment::pending_task::processPendingTasks();
            // Runs the loop in short slices so that both the counters and the time limit are
            // tested often. Pending tasks are processed before and after, as a slice can itself
            // add new ones.
            juce::MessageManager::getInstance()->runDispatchLoopUntil (5);
            lumora::environment::pending_task::processPendingTasks();
        }
        return true;
    }

    if (! busy())
        return true;

    std::unique_lock lock (processingStateMutex);
    return processingStateChanged.wait_until (lock, std::chrono::steady_clock::now() + std::chrono::milliseconds (timeoutMs),
                                              busy);
}
