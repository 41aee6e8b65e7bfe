/*
 * Caches file spectra in memory and in an XML file, and starts an analysis for whatever is not
 * there. A request is answered at once from the current map; otherwise its callback joins the
 * in-flight entry for its key, and the job's completion updates the map and then calls everyone
 * waiting. Maps are never changed after publication: an update copies the current one, edits the
 * copy and swaps it in, while the old one is kept for a delay for readers with a bare pointer. The
 * dirty flag links updates to the periodic save. Call initialize before relying on the disk file,
 * and shutdown before the object goes.
 */
#include "lumora_core/spectrum/SpectrumCacheManager.h"

#include "lumora_core/spectrum/SpectrumAnalysisJob.h"
#include "lumora_core/utils/AtomicFileReplace.h"
#include "lumora_core/utils/LumoraEnvironment.h"
#include "lumora_core/utils/ValueTreeStorage.h"
#include "lumora_core/utils/ValueTreeXml.h"
#include "lumora_engine/engine/AudioFile.h"

#include <cstdio>
#include <mutex>
#include <utility>
#include <sys/stat.h>

namespace
{
constexpr const char* cacheFileName = "spectrum_cache.xml";
constexpr int saveIntervalMs = 30000;
// Must be longer than the message thread can hold a pointer from loadCurrentMap, since nothing
// else keeps a replaced map alive for it.
constexpr int oldMapReleaseDelayMs = 2000;
constexpr int stopWaitMs = 1000;
constexpr int fileVersion = 2;
constexpr int analysisThreads = 2;

// The largest analysis has 16385 bins; a larger count is not ours.
constexpr int maxSpectrumSize = 16385;

// Both users of the slot call this first, so the mutex is built before the slot and destroyed
// after it at exit.
std::mutex& instanceLock()
{
    static std::mutex lock;
    return lock;
}

std::unique_ptr<SpectrumCacheManager>& instanceSlot()
{
    static std::unique_ptr<SpectrumCacheManager> slot;
    return slot;
}

/** Numbers in the C locale's form, whatever LC_NUMERIC the process has. */
juce::String formatNumber (const char* format, double value)
{
    char text[64] {};
    std::snprintf (text, sizeof (text), format, value);
    return juce::String (text);
}

// Packs the floats' raw bytes in the machine's own byte order with zlib, then turns them into
// text. The value count is not part of the packed data, so it has to be stored beside the text for
// decodeSpectrum.
juce::String encodeSpectrum (const std::vector<float>& values)
{
    juce::MemoryOutputStream compressed;
    {
        // The inner scope ends the compressor before the buffer is read, so its last bytes are
        // included.
        juce::GZIPCompressorOutputStream zip (compressed, 9, 0);
        zip.write (values.data(), values.size() * sizeof (float));
        zip.flush();
    }
    return compressed.getMemoryBlock().toBase64Encoding();
}

/** The floats of an entry's text, or null when the text, the stream or its
    length is not that of `size` values. At most 4 * size + 1 bytes are
    inflated, so a small entry cannot expand without bound. */
std::shared_ptr<const std::vector<float>> decodeSpectrum (const juce::String& text, int size)
{
    // Checked before anything is allocated, as the count comes from the file. The largest count
    // accepted needs 65540 bytes.
    if (size < 1 || size > maxSpectrumSize)
        return nullptr;

    juce::MemoryBlock block;

    if (! LumoraSerialization::readMemoryBlockText (text, block) || block.getSize() == 0)
        return nullptr;

    juce::MemoryInputStream input (block, false);
    juce::GZIPDecompressorInputStream unzip (&input, false, juce::GZIPDecompressorInputStream::zlibFormat);

    const auto wanted = (size_t) size * sizeof (float);
    // The spare byte exposes a stream that is too long. For 1025 values 4100 bytes are wanted and
    // 4101 asked for: a correct stream stops at 4100, a longer one reaches 4101 and is refused
    // below.
    std::vector<char> bytes (wanted + 1);
    size_t got = 0;

    // One read may deliver less than asked for, so reading goes on until the buffer is full or the
    // stream ends or fails.
    while (got < bytes.size())
    {
        const auto n = unzip.read (bytes.data() + got, (int) (bytes.size() - got));

        if (n <= 0)
            break;

        got += (size_t) n;
    }

    if (got != wanted)
        return nullptr;

    auto values = std::make_shared<std::vector<float>> ((size_t) size);
    std::memcpy (values->data(), bytes.data(), wanted);
    return values;
}
/** Puts the record under its key, replacing an entry there, with the byte total kept. */
void putEntry (SpectrumCacheManager::CacheMap& map, const SpectrumCacheManager::SpectrumData& data)
{
    if (const auto existing = map.entries.find (data.cacheKey); existing != map.entries.end())
    {
        // The old entry's size has to be subtracted before it is overwritten. Replacing 1025
        // values by 513 in a total of 10000 gives 10000 - 4180 + 2132 = 7952.
        map.totalBytes -= SpectrumCacheManager::entrySize (existing->second);
        existing->second = data;
    }
    else
    {
        map.entries.emplace (data.cacheKey, data);
    }

    map.totalBytes += SpectrumCacheManager::entrySize (data);
}
} // namespace

//==============================================================================
juce::String SpectrumCacheManager::AnalysisParams::toKeyText (const juce::File& file) const
{
    // Size and time are part of the key, so an edited file gets a new key and its old entry stays
    // until evicted. Keys are saved with the cache, so any change to this text makes the saved
    // entries unreachable.
    const bool examinable = file.existsAsFile();
    const juce::int64 size = examinable ? file.getSize() : 0;
    const juce::int64 modified = examinable ? modificationTimeMs (file) : 0;

    // Paths that differ only in letter case give the same text. The thresholds count to one
    // decimal, so -60.04 and -60.0 share an entry.
    return file.getFullPathName().toLowerCase() + "_size=" + juce::String (size) + "_mtime=" + juce::String (modified)
           + "_sr=" + formatNumber ("%g", sampleRate) + "_fft=" + juce::String (fftSize) + "_win=" + juce::String (windowType)
           + "_v=" + juce::String (analyzerVersion) + "_nf=" + formatNumber ("%.1f", (double) noiseFloorDB)
           + "_st=" + formatNumber ("%.1f", (double) silenceThresholdDB);
}

juce::int64 SpectrumCacheManager::AnalysisParams::toKey (const juce::File& file) const
{
    // Different texts could hash alike, which is one reason requestAnalysis compares size and time
    // again on a hit.
    return (juce::int64) lumora::engine::AudioFile::hashPath (toKeyText (file));
}

juce::int64 SpectrumCacheManager::modificationTimeMs (const juce::File& file)
{
    struct stat info {};

    if (::stat (file.getFullPathName().toRawUTF8(), &info) != 0)
        return 0;

    // Whole milliseconds, the rest cut off: 12 s and 345678901 ns give 12345. Stored and fresh
    // times are compared for equality, so both must come from this method.
    return (juce::int64) info.st_mtim.tv_sec * 1000 + (juce::int64) info.st_mtim.tv_nsec / 1000000;
}

juce::int64 SpectrumCacheManager::entrySize (const SpectrumData& data) noexcept
{
    // A flat 80 bytes for the entry plus 4 per value, so 2049 values count as 8276. It is an
    // estimate, but every addition and removal must use it or totalBytes drifts.
    return 80 + (data.spectrum != nullptr ? 4 * (juce::int64) data.spectrum->size() : 0);
}

//==============================================================================
SpectrumCacheManager& SpectrumCacheManager::getInstance()
{
    // Held during construction too, so two first callers cannot create two managers. The returned
    // reference is good only until destroyInstance.
    const std::lock_guard<std::mutex> guard (instanceLock());
    auto& slot = instanceSlot();

    if (slot == nullptr)
        slot = std::make_unique<SpectrumCacheManager>();

    return *slot;
}

void SpectrumCacheManager::destroyInstance()
{
    // The mutex is not recursive and stays locked during shutdown, so nothing running there may
    // call getInstance.
    const std::lock_guard<std::mutex> guard (instanceLock());
    auto& slot = instanceSlot();

    if (slot != nullptr)
    {
        slot->shutdown();
        slot.reset();
    }
}

SpectrumCacheManager::SpectrumCacheManager()
    : juce::Thread ("SpectrumCacheManager"),
      dispatchGuard (std::make_shared<DispatchGuard>()),
      analysisPool (makePool())
{
    // An empty map is published at once, so lookups work before initialize. A null map is the sign
    // that shutdown has run.
    sharedMap = std::make_shared<const CacheMap>();
    currentMap.store (new MapHolder (sharedMap), std::memory_order_release);
}

SpectrumCacheManager::~SpectrumCacheManager()
{
    shutdown();
    analysisPool.reset();
}

std::unique_ptr<juce::ThreadPool> SpectrumCacheManager::makePool()
{
    // The count passed to setAnalysisThreadCount is ignored: each pool gets analysisThreads
    // threads.
    return std::make_unique<juce::ThreadPool> (analysisThreads, 0, juce::Thread::Priority::normal);
}

void SpectrumCacheManager::setAnalysisThreadCount (int)
{
    auto previous = std::exchange (analysisPool, makePool());
    previous.reset();
}

int SpectrumCacheManager::getNumPendingJobs() const
{
    return analysisPool->getNumJobs();
}

//==============================================================================
void SpectrumCacheManager::initialize (const juce::File& folder, bool loadExisting)
{
    // Shutdown leaves its guard switched off for good, so a new start needs a new one. Completions
    // still queued from before keep the old guard and stay dropped.
    dispatchGuard = std::make_shared<DispatchGuard>();
    cacheDirectory = folder.getFullPathName();

    if (! folder.isDirectory())
        folder.createDirectory();

    cacheFile = folder.getChildFile (cacheFileName);

    // Loading comes before the timer and the thread start. It does not set the dirty flag, so an
    // unchanged cache is not written back.
    if (loadExisting && cacheFile.existsAsFile())
    {
        lumora::untrusted::ReadOptions options;
        options.subject = "Spectrum cache";
        options.sourceName = cacheFile.getFullPathName();
        const auto tree = LumoraSerialization::valueTreeFromUntrustedXml (cacheFile.loadFileAsString(), options);

        if (tree.hasType ("SpectrumCache"))
            valueTreeToCache (tree);
    }

    startTimer (saveIntervalMs);
    startThread (juce::Thread::Priority::normal);
}

void SpectrumCacheManager::shutdown()
{
    // Switched off first, so completions already queued on the message thread do nothing when they
    // arrive.
    dispatchGuard->alive.store (false, std::memory_order_release);
    stopTimer();
    stopThread (stopWaitMs);
    // Running jobs are asked to stop and waited for, up to one second.
    analysisPool->removeAllJobs (true, stopWaitMs);

    {
        const juce::ScopedLock lock (inFlightLock);
        // The waiting callbacks are dropped without being called.
        inFlightJobs.clear();
    }

    // Has to come before the maps are released: without a current map the saved tree would have no
    // entries.
    if (dirty.load())
        saveToDisk (true);

    std::atomic_store (&sharedMap, std::shared_ptr<const CacheMap>());
    delete currentMap.exchange (nullptr, std::memory_order_acq_rel);
    // Releases without regard to the delay, so no reader may still hold a bare map pointer.
    retiredMaps.releaseAll();
}

void SpectrumCacheManager::run()
{
    // The thread does no work of its own; stopThread wakes the wait, so stopping does not take the
    // full ten seconds.
    while (! threadShouldExit())
        wait (10000);
}

void SpectrumCacheManager::timerCallback()
{
    if (dirty.load())
        saveToDisk (false);
}

//==============================================================================
const SpectrumCacheManager::CacheMap* SpectrumCacheManager::loadCurrentMap() const noexcept
{
    // The pointer carries no ownership. Use it briefly on the message thread, where the release
    // delay covers it, and take getMap elsewhere.
    const auto* holder = currentMap.load (std::memory_order_acquire);
    return holder != nullptr ? holder->get() : nullptr;
}

std::shared_ptr<const SpectrumCacheManager::CacheMap> SpectrumCacheManager::getMap() const
{
    return std::atomic_load (&sharedMap);
}

void SpectrumCacheManager::publish (std::shared_ptr<const CacheMap> map)
{
    // The counted and the bare pointer are swapped in two steps, so for a moment readers of one
    // can see a newer map than readers of the other. The map must not be changed after this call.
    std::atomic_store (&sharedMap, map);
    auto* previous = currentMap.exchange (new MapHolder (std::move (map)), std::memory_order_acq_rel);

    // Readers that loaded the old pointer just before the exchange keep using it.
    if (previous != nullptr)
        retiredMaps.retire (std::unique_ptr<MapHolder> (previous));
}

//==============================================================================
SpectrumCacheManager::RetiredMaps::~RetiredMaps()
{
    releaseAll();
}

void SpectrumCacheManager::RetiredMaps::retire (std::unique_ptr<MapHolder> holder)
{
    const std::lock_guard<std::mutex> guard (lock);
    retired.push_back ({ Clock::now() + std::chrono::milliseconds (oldMapReleaseDelayMs), std::move (holder) });

    // Only the first map starts the timer. Restarting it for each new one would put off the
    // release for as long as updates keep coming.
    if (! armed)
    {
        armed = true;
        startTimer (oldMapReleaseDelayMs);
    }
}

void SpectrumCacheManager::RetiredMaps::releaseAll()
{
    // Declared outside the lock's scope, so freeing large maps does not block a thread that is
    // retiring another.
    std::vector<Retired> released;
    {
        const std::lock_guard<std::mutex> guard (lock);
        stopTimer();
        armed = false;
        released.swap (retired);
    }
    // The maps go here, outside the lock.
}

void SpectrumCacheManager::RetiredMaps::timerCallback()
{
    std::vector<Retired> released;
    {
        const std::lock_guard<std::mutex> guard (lock);
        const auto now = Clock::now();
        // Entries are appended with the same delay, so the due ones form a run at the front and
        // the search can stop at the first that is not.
        auto due = retired.begin();

        // A timer can fire a little early: a map goes only once its own time has come.
        while (due != retired.end() && due->releaseAt <= now)
            ++due;

        released.assign (std::make_move_iterator (retired.begin()), std::make_move_iterator (due));
        retired.erase (retired.begin(), due);

        if (retired.empty())
        {
            stopTimer();
            armed = false;
        }
        else
        {
            // Rounded up so the timer does not fire before the map is due. With maps retired at 0
            // and 500 ms, the call at 2000 ms frees the first and sets the timer to 500 ms for the
            // second.
            const auto wait = std::chrono::ceil<std::chrono::milliseconds> (retired.front().releaseAt - now).count();
            startTimer ((int) juce::jlimit<juce::int64> (1, oldMapReleaseDelayMs, (juce::int64) wait));
        }
    }
    // The maps go here, outside the lock.
}

void SpectrumCacheManager::updateCache (const SpectrumData& data)
{
    // Copy, edit and publish are not one atomic step: two threads here at once would each start
    // from the same map and one result would be lost. In this code the call comes from complete,
    // on the message thread.
    const auto* current = loadCurrentMap();

    if (current == nullptr)
        return;

    // Copies the entries but not the spectra, which the old and new maps share.
    auto map = std::make_shared<CacheMap> (*current);

    putEntry (*map, data);

    const auto byteLimit = maxMemoryMB * 1048576;

    // Evicts until both limits hold. With 1 MB, or 1048576 bytes, and entries of 8276 bytes, 126
    // fit and the 127th forces one out. A single entry over the limit is evicted as well, leaving
    // the map empty.
    while (! map->entries.empty() && ((juce::int64) map->entries.size() > maxEntries || map->totalBytes > byteLimit))
    {
        auto oldest = map->entries.begin();

        // Goes by time of analysis, not of use: a cache hit does not renew an entry. On equal
        // times the first one met is taken.
        for (auto it = map->entries.begin(); it != map->entries.end(); ++it)
            if (it->second.analysisTime < oldest->second.analysisTime)
                oldest = it;

        // Subtracted before the erase, which invalidates the iterator.
        map->totalBytes -= entrySize (oldest->second);
        map->entries.erase (oldest);
    }

    publish (std::move (map));
    // Set after publishing; the other way round, a save in between could write the old map and
    // clear the flag.
    dirty.store (true);
}

//==============================================================================
juce::ValueTree SpectrumCacheManager::cacheToValueTree() const
{
    juce::ValueTree tree ("SpectrumCache");
    tree.setProperty ("version", fileVersion, nullptr);
    tree.setProperty ("savedTime", juce::Time::getCurrentTime().toISO8601 (true), nullptr);

    const auto* map = loadCurrentMap();

    if (map == nullptr)
        return tree;

    for (const auto& [key, data] : map->entries)
    {
        juce::ValueTree entry ("Entry");
        entry.setProperty ("cacheKey", data.cacheKey, nullptr);
        entry.setProperty ("filePath", data.filePath, nullptr);
        entry.setProperty ("fileSize", data.fileSize, nullptr);
        entry.setProperty ("lastModified", data.lastModified, nullptr);
        entry.setProperty ("analysisTime", data.analysisTime, nullptr);
        entry.setProperty ("sampleRate", data.sampleRate, nullptr);
        entry.setProperty ("fftSize", data.fftSize, nullptr);
        entry.setProperty ("analyzerVersion", data.analyzerVersion, nullptr);
        entry.setProperty ("noiseFloorDB", (double) data.noiseFloorDB, nullptr);
        entry.setProperty ("silenceThresholdDB", (double) data.silenceThresholdDB, nullptr);

        // An entry without a spectrum is written without these three properties, and loading then
        // skips it.
        if (data.spectrum != nullptr && ! data.spectrum->empty())
        {
            entry.setProperty ("spectrumData", encodeSpectrum (*data.spectrum), nullptr);
            entry.setProperty ("spectrumSize", (int) data.spectrum->size(), nullptr);
            entry.setProperty ("compressed", true, nullptr);
        }

        tree.appendChild (entry, nullptr);
    }

    return tree;
}

void SpectrumCacheManager::valueTreeToCache (const juce::ValueTree& tree)
{
    // Builds a fresh map that replaces the current one rather than adding to it. Bad entries are
    // skipped one by one, so the rest of the file still loads.
    auto map = std::make_shared<CacheMap>();

    for (const auto& entry : tree)
    {
        if (! entry.hasType ("Entry"))
            continue;

        const auto text = entry.getProperty ("spectrumData").toString();

        // The flag is required: an entry with text but no true "compressed" value is ignored.
        if (text.isEmpty() || ! (bool) entry.getProperty ("compressed", false))
            continue;

        auto spectrum = decodeSpectrum (text, (int) entry.getProperty ("spectrumSize", 0));

        if (spectrum == nullptr)
            continue;

        SpectrumData data;
        data.spectrum = std::move (spectrum);
        data.cacheKey = (juce::int64) entry.getProperty ("cacheKey", 0);
        data.filePath = lumora::paths::detail::fileFromPossiblyPortablePath (entry.getProperty ("filePath", "").toString()).getFullPathName();
        data.fileSize = (juce::int64) entry.getProperty ("fileSize", 0);
        data.lastModified = (juce::int64) entry.getProperty ("lastModified", 0);
        data.analysisTime = (juce::int64) entry.getProperty ("analysisTime", 0);
        data.sampleRate = (double) entry.getProperty ("sampleRate", 44100.0);
        data.fftSize = (int) entry.getProperty ("fftSize", 2048);
        data.analyzerVersion = (int) entry.getProperty ("analyzerVersion", 1);
        data.noiseFloorDB = (float) (double) entry.getProperty ("noiseFloorDB", -60.0);
        data.silenceThresholdDB = (float) (double) entry.getProperty ("silenceThresholdDB", -50.0);

        // If a key occurs twice, the later entry wins. Entry and memory limits are not applied
        // here but at the next updateCache.
        putEntry (*map, data);
    }

    publish (std::move (map));
}

void SpectrumCacheManager::saveToDisk (bool force)
{
    if (! force && ! dirty.load())
        return;

    // Without a file path there is nowhere to save, so the flag is cleared and the timer does not
    // try again for the same data.
    if (cacheFile.getFullPathName().isEmpty())
    {
        dirty.store (false);
        return;
    }

    const auto folder = cacheFile.getParentDirectory();

    // Failures from here on leave the dirty flag set, so the next timer call tries again.
    if (! folder.isDirectory() && ! folder.createDirectory().wasOk())
        return;

    const auto xml = LumoraSerialization::valueTreeToXml (cacheToValueTree());

    if (xml == nullptr)
        return;

    const auto text = xml->toString();
    // Points into text's own storage, so text has to stay alive and unchanged until the write is
    // done.
    const auto utf8 = text.toRawUTF8();

    // Written whole through a temporary sibling: a kill mid-write leaves the old file.
    if (lumora::atomicfile::replaceFileContent (cacheFile, utf8, std::strlen (utf8)))
        dirty.store (false);
}

//==============================================================================
void SpectrumCacheManager::requestAnalysis (const juce::File& file, const AnalysisParams& params, Callback callback)
{
    // A hit calls back before this method returns, on the caller's thread; a miss calls back later
    // on the message thread. Callers must cope with both.
    const auto key = params.toKey (file);

    // On the message thread the delayed release keeps a loaded map valid; any
    // other caller holds it through the counted reference.
    std::shared_ptr<const CacheMap> held;
    const CacheMap* map = nullptr;

    if (juce::MessageManager::existsAndIsCurrentThread())
    {
        map = loadCurrentMap();
    }
    else
    {
        held = getMap();
        map = held.get();
    }

    if (map != nullptr)
    {
        if (const auto found = map->entries.find (key); found != map->entries.end())
        {
            const auto& entry = found->second;

            // The key already reflects size and time, but this also catches a hash collision, a
            // file changed since the key was made and a missing file.
            if (file.existsAsFile() && file.getSize() == entry.fileSize
                && modificationTimeMs (file) == entry.lastModified)
            {
                // The copy shares the spectrum and takes its identity from this request. The path
                // can differ in letter case from the stored one, because keys ignore case.
                auto copy = entry;
                copy.cacheKey = key;
                copy.filePath = file.getFullPathName();
                copy.fftSize = params.fftSize;
                copy.analyzerVersion = params.analyzerVersion;

                // Written as a negation so that NaN is replaced too, along with zero and negative
                // rates.
                if (! (copy.sampleRate > 0.0))
                    copy.sampleRate = params.sampleRate;

                callback (copy);
                return;
            }
        }
    }

    {
        // Search and insertion share one lock, so of two simultaneous requests for a key only one
        // starts a job and the other just adds its callback.
        const juce::ScopedLock lock (inFlightLock);

        if (const auto running = inFlightJobs.find (key); running != inFlightJobs.end())
        {
            running->second.callbacks.push_back (std::move (callback));
            return;
        }

        inFlightJobs[key].callbacks.push_back (std::move (callback));
    }

    // Added after the lock is released; the true makes the pool delete the job when it is finished
    // with it.
    analysisPool->addJob (new SpectrumAnalysisJob (*this, dispatchGuard, file, params, key), true);
}

void SpectrumCacheManager::complete (juce::int64 key, bool success, const SpectrumData& record)
{
    // The cache is filled before the in-flight entry goes, so a request arriving in between finds
    // the result instead of starting the same analysis again. A failed analysis is not cached, so
    // the next request tries anew.
    if (success)
        updateCache (record);

    std::vector<Callback> callbacks;
    {
        const juce::ScopedLock lock (inFlightLock);
        const auto job = inFlightJobs.find (key);

        if (job == inFlightJobs.end())
            return;

        // Taken out under the lock but called after it, so a callback may request the same key
        // again without meeting its own finished entry.
        callbacks = std::move (job->second.callbacks);
        inFlightJobs.erase (job);
    }

    // Runs after a failure as well, so callbacks must be ready for a record with a null spectrum.
    // They are called in the order of the requests.
    for (auto& callback : callbacks)
        callback (record);
}
