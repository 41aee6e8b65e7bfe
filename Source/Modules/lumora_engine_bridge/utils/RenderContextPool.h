#pragma once

#include "lumora_engine_bridge/utils/RenderContext.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

class PresetManager;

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
    /** The private engine objects of one render worker (RenderContext.h). */
    using RenderContext = ::RenderContext;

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
        or a bare graph tree object). A failure says why (the failing step and its
        reason) and is logged as well. */
    juce::Result initializeContext (RenderContext& context, const juce::var& presetData, std::uint32_t outputNodeId);

    /** As above, keeping the context's graph when the request allows it (see
        GraphRequest). A render request leaves the graph marked unclean until
        markRenderCompleted says the render succeeded. */
    juce::Result initializeContext (RenderContext& context, const juce::var& presetData, std::uint32_t outputNodeId,
                                    const GraphRequest& request);

    /** Marks the context's graph reusable for the next render of a source of
        the same format, and releases the graph generations the render displaced. */
    static void markRenderCompleted (RenderContext& context, const juce::String& sourceFormat);

    /** Prepares a leased context as a render clone of a live graph; a failure
        says why, as initializeContext does. */
    juce::Result initializeFromLiveGraph (RenderContext& context, lumora::IRenderGraphCloneSource& source,
                                          std::uint32_t outputNodeId, std::function<bool()> cancel);

    /** Prepares a leased context as a render clone built from a payload; a
        failure says why, as initializeContext does. */
    juce::Result initializeFromPayload (RenderContext& context, const lumora::RenderClonePayload& payload,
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
    bool anyFree() const;
    bool hasRoom() const;
    bool reusePreparedGraph (RenderContext& context, const juce::var& presetData, std::uint32_t outputNodeId,
                             const GraphRequest& request);
    juce::Result loadPresetGraph (RenderContext& context, const juce::var& presetData, std::uint32_t outputNodeId);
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
