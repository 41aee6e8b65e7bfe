#pragma once

#include "lumora_core/Models/GraphFingerprint.h"
#include "lumora_core/Models/LumoraNodeGraph.h"
#include "lumora_core/utils/FileNamingUtility.h"
#include "lumora_core/utils/LumoraCoreContext.h"
#include "lumora_engine/edit/Edit.h"
#include "lumora_engine/engine/Engine.h"
#include "lumora_engine_bridge/Models/AudioSession.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

class PresetManager;
class TracktionProcessedFileCache;

/** A set of reusable render contexts lent to render workers.

    A worker asks for a context with a time limit and gets a ContextLease; it
    prepares the context for its render (initializeContext, initializeFromPayload
    or initializeFromLiveGraph), renders, and gives the context back by
    releasing the lease. Contexts are created only when none is free and the pool
    may still grow. Shutdown waits a bounded time for leased contexts, then takes
    every context out and destroys it on the dispatch thread; a lease that is
    still out then never destroys its context. */
class RenderContextPool
{
public:
    /** The private engine objects of one render worker. Always made with
        std::make_shared; the pool and at most one lease share it. */
    struct RenderContext
    {
        RenderContext() = default;
        ~RenderContext();

        std::unique_ptr<lumora::engine::Edit> edit;
        std::unique_ptr<TracktionDeviceAdapter> deviceAdapter;
        std::shared_ptr<TracktionProcessedFileCache> fileCache;
        std::unique_ptr<FileNamingUtility> fileNaming;
        std::unique_ptr<AudioSession> audioSession;
        std::unique_ptr<LumoraNodeGraph> nodeGraph;
        std::atomic<bool> inUse { false };
        juce::String processingInputFile, processingOutputFile;

        /** What the node graph was last loaded from, so that the next render of
            the same preset can keep it instead of building every node again. */
        struct PreparedGraph
        {
            juce::var presetData;             // held, so that its object cannot be replaced at the same address
            std::uint32_t loadedOutputNodeId = 0; // the preset's own active output, right after the load
            std::uint32_t activeOutputNodeId = 0; // the output the graph was prepared for
            GraphFingerprint fingerprint;     // node ids, parameter states and connections after the load
            juce::String renderedSourceFormat; // the source format of the renders done since, or empty
            bool clean = false;               // false from the start of a render until it succeeded
        };

        PreparedGraph prepared;

        JUCE_DECLARE_NON_COPYABLE (RenderContext)
    };

    /** What a caller of initializeContext does with the graph: renders a source
        of the given format (see formatKeyOf), or only reads it (lists its
        outputs). A graph left as a completed render of the same preset, output
        and source format left it is kept and prepared again; any other request
        loads the preset afresh. An empty format never reuses a graph. */
    struct GraphRequest
    {
        juce::String sourceFormat;
        bool readOnly = false;
    };

    /** The reader's format as the key a render's GraphRequest names. */
    static juce::String formatKeyOf (const juce::AudioFormatReader& reader);

    /** Shared by the pool and every lease, so that it outlives the pool. */
    struct LeaseControl
    {
        std::mutex mutex;
        std::condition_variable condition;
        std::atomic<bool> poolAlive { true };
        RenderContextPool* pool = nullptr;
    };

    /** Move-only; a moved-from lease is empty. */
    class ContextLease
    {
    public:
        ContextLease() = default;
        ContextLease (std::shared_ptr<LeaseControl> control, std::shared_ptr<RenderContext> context);
        ContextLease (ContextLease&& other) noexcept;
        ContextLease& operator= (ContextLease&& other) noexcept;
        ~ContextLease();

        /** Gives the context back (pool alive) or abandons it without destroying
            it (pool shut down); the lease is empty afterwards. */
        void release();

        /** Records the paths of the current render while the pool is alive. */
        void setProcessingFiles (const juce::String& inputPath, const juce::String& outputPath);

        RenderContext* get() const noexcept { return m_context.get(); }
        RenderContext* operator->() const noexcept { return m_context.get(); }
        bool isValid() const noexcept { return m_context != nullptr; }

    private:
        std::shared_ptr<LeaseControl> m_control;
        std::shared_ptr<RenderContext> m_context;

        JUCE_DECLARE_NON_COPYABLE (ContextLease)
    };

    /** The batch run's pool; initialContexts should be at least 1. */
    RenderContextPool (lumora::engine::Engine& engine, PresetManager& presetManager,
                       size_t initialContexts, size_t maxContexts, lumora::LumoraCoreContext* coreContext);

    /** The processed-file cache's pool (cacheOwned): makes at most 2 contexts up
        front, which hold no Edit of their own. Not cache-owned (a batch run's
        pool), it makes all initialContexts up front, each with its Edit. */
    RenderContextPool (lumora::engine::Engine& engine, size_t initialContexts, size_t maxContexts,
                       bool cacheOwned, lumora::LumoraCoreContext* coreContext);

    /** shutdown (15000 ms), then drops whatever is left. */
    ~RenderContextPool();

    /** A lease on a free or new context, or an empty lease when shutting down,
        when the time limit passes or when no context can be created. */
    ContextLease acquireContext (int timeoutMs);

    /** True when every context was free before the time limit and every context
        was destroyed on the dispatch thread. Later calls return true. */
    bool shutdown (int timeoutMs);

    /** Marks every context free and wakes all waiters (batch clean-up). */
    void forceReleaseAllContexts();

    /** Destroys free contexts that no coming render will lease: of the free
        ones, as many are kept as `rendersStillToCome` exceeds the contexts
        leased now. A batch calls it as its last files render, so the contexts
        of workers that have run out of files are torn down beside the renders
        still going instead of after them. Call it where shutdown() may be
        called; does nothing once shutting down. Gives the number destroyed. */
    size_t retireFreeContexts (size_t rendersStillToCome);

    void enableSharedCounter (int startValue);
    void disableSharedCounter();

    /** Prepares a leased context from preset data (a preset object, its JSON text,
        or a bare graph tree object). */
    bool initializeContext (RenderContext& context, const juce::var& presetData, std::uint32_t outputNodeId);

    /** As above, keeping the context's graph when the request allows it (see
        GraphRequest). A render request leaves the graph marked unclean until
        markRenderCompleted says the render succeeded. */
    bool initializeContext (RenderContext& context, const juce::var& presetData, std::uint32_t outputNodeId,
                            const GraphRequest& request);

    /** Marks the context's graph reusable for the next render of a source of
        the same format, and releases the graph generations the render displaced. */
    static void markRenderCompleted (RenderContext& context, const juce::String& sourceFormat);

    /** Prepares a leased context as a render clone of a live graph. */
    bool initializeFromLiveGraph (RenderContext& context, lumora::IRenderGraphCloneSource& source,
                                  std::uint32_t outputNodeId, std::function<bool()> cancel);

    /** Prepares a leased context as a render clone built from a payload. */
    bool initializeFromPayload (RenderContext& context, const lumora::RenderClonePayload& payload,
                                std::uint32_t outputNodeId, std::function<bool()> cancel);

    size_t getNumContexts() const;

    /** How many times a context's graph was loaded from preset data (a kept
        graph does not count). */
    size_t getNumGraphLoads() const noexcept { return m_graphLoads.load (std::memory_order_relaxed); }
    bool isShuttingDown() const noexcept { return m_shuttingDown.load (std::memory_order_acquire); }

    /** Hook for tests: replaces the creation of new contexts. */
    void setContextFactoryForTesting (std::function<std::shared_ptr<RenderContext>()> factory);

private:
    std::shared_ptr<RenderContext> createNewContext();
    std::shared_ptr<RenderContext> makeContext();
    bool anyFree() const;
    bool hasRoom() const;
    bool reusePreparedGraph (RenderContext& context, const juce::var& presetData, std::uint32_t outputNodeId,
                             const GraphRequest& request);
    bool loadPresetGraph (RenderContext& context, const juce::var& presetData, std::uint32_t outputNodeId);
    juce::ValueTree graphTreeOf (const juce::var& presetData);

    lumora::engine::Engine& m_engine;
    PresetManager* m_presetManager = nullptr;
    lumora::LumoraCoreContext* m_coreContext = nullptr;
    size_t m_maxContexts = 0;
    bool m_cacheOwned = false;
    std::atomic<std::int32_t> m_sharedCounter { 1 };
    std::atomic<bool> m_sharedCounterEnabled { false };
    std::shared_ptr<LeaseControl> m_leaseControl;
    std::atomic<bool> m_shuttingDown { false };
    std::atomic<size_t> m_graphLoads { 0 };
    std::mutex m_graphBuildLock;
    std::mutex m_parsedGraphLock;
    juce::var m_parsedFrom;       // held, as a context's prepared graph holds its preset data
    juce::ValueTree m_parsedGraph;
    std::vector<std::shared_ptr<RenderContext>> m_contexts;
    std::function<std::shared_ptr<RenderContext>()> m_testFactory;
};

namespace render_context_detail
{
/** Runs the job where engine objects may be touched: on the calling thread in
    headless mode, with a running headless message thread or without a message
    manager (marked as allowed to build graphs and as holding exclusive access
    for the job's duration); at once on the message thread; else handed to the
    message thread with the time limit. False with "Timed out waiting for
    message thread" when it did not run in time. */
bool callOnMessageThreadBlocking (const std::function<bool()>& job, int timeoutMs, juce::String& error);

/** Destroys the context on the dispatch thread within the time limit, or leaves
    it alive for good (logged) when that cannot be done. Always empties the
    pointer given. */
bool destroyRenderContextOnDispatchThread (std::shared_ptr<RenderContextPool::RenderContext>& context, int timeoutMs);

/** Asks the free contexts' node threads to end, then destroys every context in
    turn as destroyRenderContextOnDispatchThread does, serving what each
    destruction posted before the next. Empties the list; true when every one
    was destroyed. */
bool destroyContextsOnDispatchThread (std::vector<std::shared_ptr<RenderContextPool::RenderContext>>& contexts, int timeoutMs);

/** Makes sure the context has its Edit (created on the message thread in a
    windowed session, here otherwise). */
bool ensureEditOnMessageThread (RenderContextPool::RenderContext& context, lumora::engine::Engine& engine,
                                juce::String& error, lumora::LumoraCoreContext* coreContext);

/** One entry of the render-context trace file, when detailed logging is on or
    the critical filter keeps the text. */
void appendInstrumentationLog (const juce::String& text);

/** "unified_batch_trace.log" in the "test_logs" folder seven levels above the
    executable's folder when that exists, else in a "lumora_headless_logs"
    folder inside this user's private temporary folder. */
juce::File getInstrumentationLogFileForPool();

/** Appends one entry to the file: opened with O_APPEND | O_NOFOLLOW | O_CLOEXEC
    and mode 0600, so a planted link is never followed. False when it cannot be
    opened. Lone line feeds become carriage return and line feed. */
bool appendEntryToFile (const juce::File& file, const juce::String& text);
} // namespace render_context_detail
