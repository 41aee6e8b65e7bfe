#pragma once

#include <juce_core/juce_core.h>
#include <juce_data_structures/juce_data_structures.h>
#include <juce_events/juce_events.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

/** A process-wide store of spectrum analyses of audio files, kept in memory
    under limits of count and size and written to "spectrum_cache.xml" in the
    cache folder so that a later run finds them again.

    The current map is published as an immutable generation behind an atomic
    pointer: a lookup takes no lock and copies no map. Writers (updateCache on
    the message thread, loading in initialize) build a new map and exchange it
    in; the cache keeps the previous one and releases it 2000 ms later on the
    message thread, so a reader there that loaded the old pointer can still use
    it. shutdown and destruction (on the message thread) release every map
    still kept, so nothing of the cache outlives it. A reader on another thread
    holds the map through the counted reference of getMap().

    Without initialize the store works in memory only. The store logs nothing. */
class SpectrumCacheManager : private juce::Timer,
                             private juce::Thread
{
public:
    struct SpectrumData
    {
        std::shared_ptr<const std::vector<float>> spectrum; ///< null when there is none
        juce::int64 cacheKey = 0;
        juce::String filePath;
        juce::int64 fileSize = 0;        ///< bytes; 0 when the file could not be examined
        juce::int64 lastModified = 0;    ///< ms since 1970; 0 when the file could not be examined
        juce::int64 analysisTime = 0;    ///< ms since 1970; eviction removes the smallest first
        double sampleRate = 0.0;
        int fftSize = 2048;
        int analyzerVersion = 3;
        float noiseFloorDB = -60.0f;
        float silenceThresholdDB = -50.0f;
    };

    struct AnalysisParams
    {
        double sampleRate = 44100.0;
        int fftSize = 2048;
        int windowType = 0;
        int analyzerVersion = 3;
        float noiseFloorDB = -60.0f;
        float silenceThresholdDB = -50.0f;

        /** "<lower-case path>_size=.._mtime=.._sr=%g_fft=.._win=.._v=.._nf=%.1f_st=%.1f"
            for the file as it is now (size and time 0 when it cannot be examined). */
        juce::String toKeyText (const juce::File& file) const;

        /** The hash of toKeyText (the engine's path-hash rule). */
        juce::int64 toKey (const juce::File& file) const;
    };

    struct CacheMap
    {
        std::unordered_map<juce::int64, SpectrumData> entries;
        juce::int64 totalBytes = 0;
    };

    struct InFlightJob
    {
        std::vector<std::function<void (const SpectrumData&)>> callbacks;
    };

    struct DispatchGuard
    {
        std::atomic<bool> alive { true };
    };

    using Callback = std::function<void (const SpectrumData&)>;

    /** The file's modification time in whole milliseconds since 1970 (JUCE's
        own query drops the sub-second part); 0 when it cannot be examined. */
    static juce::int64 modificationTimeMs (const juce::File& file);

    /** Entry size for the byte limit: 80 plus 4 per spectrum value. */
    static juce::int64 entrySize (const SpectrumData& data) noexcept;

    static SpectrumCacheManager& getInstance();
    static void destroyInstance();

    SpectrumCacheManager();
    ~SpectrumCacheManager() override;

    /** Installs a new live dispatch guard, makes the folder (a failure is
        ignored), loads its "spectrum_cache.xml" when asked and starts the save
        timer (30 s). */
    void initialize (const juce::File& folder, bool loadExisting);

    /** Drops running results and waiting callbacks, saves when dirty and
        empties the store, replaced maps still kept for readers included.
        Message thread; safe to call more than once. */
    void shutdown();

    /** Replaces the analysis pool (always 2 threads); the old pool's jobs end. */
    void setAnalysisThreadCount (int threadCount);

    /** Inserts a result, evicts down to the limits and marks the store dirty;
        does nothing after shutdown. Message thread. */
    void updateCache (const SpectrumData& data);

    /** Writes the file when forced or dirty; a failure leaves the store dirty. */
    void saveToDisk (bool force);

    juce::ValueTree cacheToValueTree() const;
    void valueTreeToCache (const juce::ValueTree& tree);

    /** Calls back once with the spectrum for the file: at once when the store
        holds an entry for the file as it is now, else on the message thread
        when the analysis has finished. A null or empty spectrum is a failure.
        After shutdown waiting callbacks are never called. */
    void requestAnalysis (const juce::File& file, const AnalysisParams& params, Callback callback);

    /** The current map held by a counted reference (null after shutdown): the
        form for a reader off the message thread, where the delayed release
        of a replaced map gives no guarantee. */
    std::shared_ptr<const CacheMap> getMap() const;

    bool isDirty() const noexcept { return dirty.load(); }
    juce::File getCacheFile() const { return cacheFile; }

    /** Jobs queued or running in the analysis pool. */
    int getNumPendingJobs() const;

    juce::int64 maxEntries = 1000;
    juce::int64 maxMemoryMB = 50;

private:
    friend class SpectrumAnalysisJob;

    using MapHolder = std::shared_ptr<const CacheMap>;

    /** The maps that publish replaced, each kept for a delay after its
        replacement and then released on the message thread by this timer
        (retire may be called from any thread). The cache owns them: releaseAll,
        which shutdown and destruction call, drops whatever is still kept, so
        no pending callback outlives the cache holding a map. */
    class RetiredMaps : private juce::Timer
    {
    public:
        RetiredMaps() = default;
        ~RetiredMaps() override;

        void retire (std::unique_ptr<MapHolder> holder);
        void releaseAll();

    private:
        using Clock = std::chrono::steady_clock;

        struct Retired
        {
            Clock::time_point releaseAt;
            std::unique_ptr<MapHolder> holder;
        };

        void timerCallback() override;

        std::mutex lock;
        std::vector<Retired> retired; ///< in order of retirement, so releaseAt ascends
        bool armed = false;           ///< the timer runs; changed under lock only

        JUCE_DECLARE_NON_COPYABLE (RetiredMaps)
    };

    void timerCallback() override;
    void run() override;

    const CacheMap* loadCurrentMap() const noexcept;
    void publish (std::shared_ptr<const CacheMap> map);
    void complete (juce::int64 key, bool success, const SpectrumData& record);
    static std::unique_ptr<juce::ThreadPool> makePool();

    std::atomic<MapHolder*> currentMap { nullptr };
    std::shared_ptr<const CacheMap> sharedMap; ///< the same map for getMap(), read and written with std::atomic_load/store
    std::map<juce::int64, InFlightJob> inFlightJobs;
    juce::CriticalSection inFlightLock;
    std::shared_ptr<DispatchGuard> dispatchGuard;
    std::unique_ptr<juce::ThreadPool> analysisPool;
    juce::String cacheDirectory;
    juce::File cacheFile;
    std::atomic<bool> dirty { false };
    RetiredMaps retiredMaps;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (SpectrumCacheManager)
};
