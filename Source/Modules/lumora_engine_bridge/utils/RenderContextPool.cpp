/*
 * Lends render contexts to workers, one holder at a time, and loads a node graph into a context
 * before its render. acquireContext marks a listed context as in use, or builds another while
 * there is room, and the lease's release gives it back and wakes a waiter. Pool and leases share a
 * LeaseControl whose mutex guards the context list, and whose alive flag tells a late lease that
 * the pool has gone. A leased context gets its graph from preset data through initializeContext,
 * or from a running graph through initializeFromLiveGraph. After a successful render
 * markRenderCompleted makes the preset's graph reusable for the next file.
 */
#include "lumora_engine_bridge/utils/RenderContextPool.h"

#include "lumora_core/Models/GraphSerializer.h"
#include "lumora_core/Models/MessageThreadWatchdogCounter.h"
#include "lumora_core/utils/IUndoHost.h"
#include "lumora_core/utils/LumoraJson.h"
#include "lumora_core/utils/LumoraLogging.h"
#include "lumora_core/utils/ValueTreeJson.h"

#include <chrono>
#include <mutex>

using namespace render_context_detail;

//==============================================================================
RenderContextPool::ContextLease::ContextLease (std::shared_ptr<LeaseControl> control, std::shared_ptr<RenderContext> context)
    : m_control (std::move (control)), m_context (std::move (context))
{
}

// Moving empties the other lease's two pointers, so its destructor finds no context and gives
// nothing back. One lease at a time therefore answers for a context.
RenderContextPool::ContextLease::ContextLease (ContextLease&& other) noexcept
    : m_control (std::move (other.m_control)), m_context (std::move (other.m_context))
{
}

RenderContextPool::ContextLease& RenderContextPool::ContextLease::operator= (ContextLease&& other) noexcept
{
    // On self-assignment, release would give back the very context this lease is meant to keep.
    if (this != &other)
    {
        // The context held so far goes back first. Overwriting the pointer alone would leave its
        // inUse flag set, and the pool would count it as leased from then on.
        release();
        m_control = std::move (other.m_control);
        m_context = std::move (other.m_context);
    }

    return *this;
}

RenderContextPool::ContextLease::~ContextLease()
{
    release();
}

void RenderContextPool::ContextLease::release()
{
    if (m_context != nullptr)
    {
        auto control = m_control;

        if (control != nullptr)
        {
            // The alive flag is tested and the context handed back under one lock. shutdown clears
            // that flag under the same mutex, so the pool cannot give up its list between the test
            // and the hand-back.
            const std::lock_guard lock (control->mutex);

            if (control->poolAlive.load (std::memory_order_acquire) && control->pool != nullptr)
            {
                // The paths are emptied before the context is marked free, so the next holder does
                // not start with this render's files.
                m_context->processingInputFile = {};
                m_context->processingOutputFile = {};
                // Cleared before the notification, so that a woken waiter testing the flags finds
                // this context free. shutdown waits on the same condition for the last lease to
                // come back.
                m_context->inUse.store (false, std::memory_order_release);
                control->condition.notify_one();
                m_context.reset();
            }
            else
            {
                // The pool is gone: the context cannot be torn down safely here,
                // so this share is abandoned and the context stays alive.
                keepAliveForever (std::move (m_context));
            }
        }
        else
        {
            keepAliveForever (std::move (m_context));
        }
    }

    // Runs after the guard's scope has ended, since this may drop the last share of the control
    // block and with it the mutex. With both pointers empty, a second release does nothing.
    m_control.reset();
}

void RenderContextPool::ContextLease::setProcessingFiles (const juce::String& inputPath, const juce::String& outputPath)
{
    if (m_context == nullptr || m_control == nullptr)
        return;

    // The mutex that release holds while it empties the paths; without it, two threads could touch
    // the same strings at once.
    const std::lock_guard lock (m_control->mutex);

    // After shutdown the paths are no longer recorded and the call has no effect.
    if (m_control->poolAlive.load (std::memory_order_acquire))
    {
        m_context->processingInputFile = inputPath;
        m_context->processingOutputFile = outputPath;
    }
}

//==============================================================================
RenderContextPool::RenderContextPool (lumora::engine::Engine& engine, PresetManager& presetManager,
                                      size_t initialContexts, size_t maxContexts, lumora::LumoraCoreContext* coreContext)
    : m_engine (engine), m_presetManager (&presetManager), m_coreContext (coreContext), m_maxContexts (maxContexts)
{
    // Leases share this block and may outlive the pool. They reach the mutex and the alive flag
    // through it, not through the pool's own memory.
    m_leaseControl = std::make_shared<LeaseControl>();
    m_leaseControl->pool = this;

    const std::lock_guard lock (m_leaseControl->mutex);

    // A context that could not be built is left out, so the pool may start with fewer than asked
    // for. acquireContext builds more on demand while there is room.
    for (size_t i = 0; i < initialContexts; ++i)
        if (auto context = createNewContext())
            m_contexts.push_back (std::move (context));
}

RenderContextPool::RenderContextPool (lumora::engine::Engine& engine, size_t initialContexts, size_t maxContexts,
                                      bool cacheOwned, lumora::LumoraCoreContext* coreContext)
    : m_engine (engine), m_coreContext (coreContext), m_maxContexts (maxContexts), m_cacheOwned (cacheOwned)
{
    m_leaseControl = std::make_shared<LeaseControl>();
    m_leaseControl->pool = this;

    const std::lock_guard lock (m_leaseControl->mutex);

    // The cache's pool makes at most two contexts up front. A batch's pool makes
    // its whole initial count now, one after another, before any worker starts:
    // made on demand, they would be made all at once by the workers' first
    // acquisitions, fighting over the same locks as those workers' graph builds.
    const auto upFront = m_cacheOwned ? std::min<size_t> (initialContexts, 2) : initialContexts;
    // With an initial count of 8, the cache's pool builds 2 here and a batch's pool builds 8.
    // Failed ones are skipped, not retried.
    for (size_t i = 0; i < upFront; ++i)
        if (auto context = createNewContext())
            m_contexts.push_back (std::move (context));
}

RenderContextPool::~RenderContextPool()
{
    // Waits up to 15 seconds for outstanding leases. After an earlier explicit shutdown the list
    // is already empty, so this call has no lease to wait for.
    shutdown (15000);
    m_contexts.clear();
}

void RenderContextPool::setContextFactoryForTesting (std::function<std::shared_ptr<RenderContext>()> factory)
{
    // Replaces the building of real contexts from the next createNewContext on. The constructors
    // have run by then, so a test that wants only its own contexts starts with an initial count of
    // 0.
    m_testFactory = std::move (factory);
}

size_t RenderContextPool::getNumContexts() const
{
    const std::lock_guard lock (m_leaseControl->mutex);
    return m_contexts.size();
}

bool RenderContextPool::anyFree() const
{
    // Reads the list without locking, so the caller must hold the control mutex. acquireContext's
    // wait condition does, as the condition variable takes the mutex again before testing it.
    for (const auto& context : m_contexts)
        if (! context->inUse.load (std::memory_order_acquire))
            return true;

    return false;
}

bool RenderContextPool::hasRoom() const
{
    // A maximum of 0 means no limit. The caller must hold the control mutex here too, and the
    // answer is out of date as soon as that mutex is let go.
    return m_maxContexts == 0 || m_contexts.size() < m_maxContexts;
}

std::shared_ptr<RenderContext> RenderContextPool::createNewContext()
{
    if (m_testFactory)
        return m_testFactory();

    // The cache's pool asks for contexts without an Edit of their own; loadPresetGraph skips its
    // Edit step by the same flag.
    return RenderContext::create (m_engine, m_coreContext, ! m_cacheOwned);
}

RenderContextPool::ContextLease RenderContextPool::acquireContext (int timeoutMs)
{
    if (m_shuttingDown.load (std::memory_order_acquire))
        return {};

    std::unique_lock lock (m_leaseControl->mutex);
    // One deadline for the whole call, so going round the loop again does not extend the wait. A
    // negative time limit counts as 0.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds (std::max (0, timeoutMs));

    for (;;)
    {
        // The condition is tested before any waiting and once more at the deadline. With a time
        // limit of 0 the call still succeeds when a context is free or there is room for one.
        const bool ready = m_leaseControl->condition.wait_until (lock, deadline, [this]
        {
            return m_shuttingDown.load (std::memory_order_acquire) || anyFree() || hasRoom();
        });

        // A time-out and a shutdown both give an empty lease, so the caller must check the lease
        // before using it.
        if (m_shuttingDown.load (std::memory_order_acquire) || ! ready)
            return {};

        // Free contexts are taken in list order, oldest first, and before a new one is built. The
        // flag is tested and set under the mutex, so two threads cannot take the same context.
        for (auto& context : m_contexts)
        {
            if (! context->inUse.load (std::memory_order_acquire))
            {
                context->inUse.store (true, std::memory_order_release);
                return ContextLease (m_leaseControl, context);
            }
        }

        if (! hasRoom())
            continue;

        // Building may wait for the message thread. Done under the mutex it would hold up every
        // release and every other acquisition, so the lock is dropped, and whatever was known
        // about the pool must be checked again afterwards.
        lock.unlock();
        auto created = createNewContext();
        lock.lock();

        // A failed build ends the acquisition with an empty lease, even when time is left on the
        // deadline.
        if (created == nullptr)
            return {};

        if (m_shuttingDown.load (std::memory_order_acquire) || ! m_leaseControl->poolAlive.load (std::memory_order_acquire))
        {
            // The pool shut down meanwhile: the new context never joins it and is
            // destroyed where engine objects may be destroyed.
            lock.unlock();
            destroyRenderContextOnDispatchThread (created, 5000);
            return {};
        }

        // Several threads can find room at the same moment. With a maximum of 4 and 3 contexts
        // listed, two threads may both build one; the first to lock again makes it 4, and the
        // second finds no room, discards its own and waits for a free one.
        if (! hasRoom())
        {
            // The surplus context is destroyed without the mutex, because its destructor may have
            // to wait for the message-manager lock.
            lock.unlock();
            created.reset();
            lock.lock();
            m_leaseControl->condition.notify_one();
            continue;
        }

        // enableSharedCounter reaches just the contexts listed at that moment. One built later
        // gets the counter here, so that its names are numbered in the same sequence.
        if (m_sharedCounterEnabled.load (std::memory_order_acquire) && created->fileNaming != nullptr)
            created->fileNaming->setSharedCounter (&m_sharedCounter);

        m_contexts.push_back (created);
        // The mutex is still held, so the new context is already taken when other threads first
        // see it in the list.
        created->inUse.store (true, std::memory_order_release);
        m_leaseControl->condition.notify_one();
        return ContextLease (m_leaseControl, std::move (created));
    }
}

bool RenderContextPool::shutdown (int timeoutMs)
{
    dtorTrace ("[POOL_SHUTDOWN] shutdown() entry, timeout=" + juce::String (timeoutMs) + "ms");
    // Set before the waiters are woken, so that a waiting acquireContext sees it and returns an
    // empty lease instead of taking a context the pool is about to give up.
    m_shuttingDown.store (true, std::memory_order_release);
    m_leaseControl->condition.notify_all();
    // This deadline covers the wait for leases alone. The destruction further down gets timeoutMs
    // afresh, so the whole call can take longer than timeoutMs.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds (std::max (0, timeoutMs));

    std::vector<std::shared_ptr<RenderContext>> moved;
    bool allAvailable = true;

    {
        dtorTrace ("[POOL_SHUTDOWN] About to acquire pool mutex");
        std::unique_lock lock (m_leaseControl->mutex);
        dtorTrace ("[POOL_SHUTDOWN] Acquired lock, m_contexts.size()=" + juce::String ((int) m_contexts.size()));

        auto noneInUse = [this]
        {
            for (const auto& context : m_contexts)
                if (context->inUse.load (std::memory_order_acquire))
                    return false;
            return true;
        };

        if (lumora::dtorTraceEnabled())
        {
            int inUse = 0;
            for (const auto& context : m_contexts)
                inUse += context->inUse.load() ? 1 : 0;
            dtorTrace ("[POOL_SHUTDOWN] Before wait: " + juce::String (inUse) + " contexts unavailable");
        }

        // The wait lets go of the mutex, which release needs in order to hand a context back.
        // False means a lease was still out at the deadline; the shutdown goes on regardless.
        allAvailable = m_leaseControl->condition.wait_until (lock, deadline, noneInUse);
        dtorTrace (juce::String ("[POOL_SHUTDOWN] wait_until returned, allAvailable=") + (allAvailable ? "true" : "false"));

        if (! allAvailable)
            logLine ("RenderContextPool: Shutdown timeout - forcing cleanup");

        dtorTrace ("[POOL_SHUTDOWN] About to move m_contexts for dispatch-thread destruction");
        // All of this happens in one locked step. A lease released before it hands its context
        // back as usual; one released after it finds the pool dead and keeps its context alive for
        // good.
        m_leaseControl->poolAlive.store (false, std::memory_order_release);
        m_leaseControl->pool = nullptr;
        moved = std::move (m_contexts);
        m_contexts.clear();

        // The file-naming utilities hold the address of a counter that is a member of this pool. A
        // context can outlive the pool, through a late lease or because it could not be destroyed,
        // so the address is taken out of each one first.
        if (m_sharedCounterEnabled.load (std::memory_order_acquire))
        {
            for (auto& context : moved)
                if (context->fileNaming != nullptr)
                    context->fileNaming->clearSharedCounter();

            m_sharedCounterEnabled.store (false, std::memory_order_release);
        }

        if (! allAvailable)
            logLine ("RenderContextPool: leases outstanding at shutdown; late ContextLease release will leak its context safely");
    }

    // Runs after the mutex is free, since destroying contexts waits for another thread and a late
    // lease needs the mutex to find out that the pool is dead.
    const bool allDestroyed = destroyContextsOnDispatchThread (moved, timeoutMs);

    dtorTrace ("[POOL_SHUTDOWN] m_contexts cleared");
    // True needs both: every lease came back in time and every context was destroyed.
    const bool result = allAvailable && allDestroyed;
    dtorTrace (juce::String ("[POOL_SHUTDOWN] shutdown() returning ") + (result ? "true" : "false"));
    return result;
}

size_t RenderContextPool::retireFreeContexts (size_t rendersStillToCome)
{
    if (m_shuttingDown.load (std::memory_order_acquire))
        return 0;

    std::vector<std::shared_ptr<RenderContext>> retired;
    {
        const std::lock_guard lock (m_leaseControl->mutex);
        size_t leased = 0;
        for (const auto& context : m_contexts)
            leased += context->inUse.load (std::memory_order_acquire) ? 1 : 0;

        // A leased context is taken to serve one of the renders still to come. With 6 contexts, 2
        // of them leased, and 3 renders to come, 1 free context is kept and 3 of the 4 free ones
        // are retired. The comparison comes first because the unsigned subtraction would wrap
        // round.
        const size_t keepFree = rendersStillToCome > leased ? rendersStillToCome - leased : 0;
        size_t free = m_contexts.size() - leased;

        // Newest first: the oldest contexts are the ones an acquisition tries first.
        for (auto it = m_contexts.end(); free > keepFree && it != m_contexts.begin();)
        {
            // The loop starts at the end and steps back before each look. erase returns the
            // position after the removed context, so the next step back lands on the one before it
            // and none is skipped.
            --it;
            if ((*it)->inUse.load (std::memory_order_acquire))
                continue;
            retired.push_back (std::move (*it));
            it = m_contexts.erase (it);
            --free;
        }

        // A retired context that cannot be destroyed stays alive, perhaps longer than the pool
        // that owns the counter, so it must not keep the counter's address.
        if (m_sharedCounterEnabled.load (std::memory_order_acquire))
            for (auto& context : retired)
                if (context->fileNaming != nullptr)
                    context->fileNaming->clearSharedCounter();
    }

    // Taken now because the destruction empties the list.
    const auto count = retired.size();
    // The retired contexts have left the pool's list, so no acquisition can find them, and the
    // mutex is free while they are destroyed.
    destroyContextsOnDispatchThread (retired, 15000);

    if (count > 0)
        appendInstrumentationLog ("RenderContextPool: retired " + juce::String ((int) count) + " free context(s) no coming render needs");
    return count;
}

void RenderContextPool::forceReleaseAllContexts()
{
    {
        const std::lock_guard lock (m_leaseControl->mutex);

        for (auto& context : m_contexts)
        {
            context->processingInputFile = {};
            context->processingOutputFile = {};
            context->inUse.store (false, std::memory_order_release);
        }
    }

    // Several contexts may have become free at once, so all waiters are woken, acquisitions and a
    // waiting shutdown alike.
    m_leaseControl->condition.notify_all();
}

void RenderContextPool::enableSharedCounter (int startValue)
{
    const std::lock_guard lock (m_leaseControl->mutex);
    // The start value is in place before the flag and the utilities make the counter reachable.
    // Contexts built later are connected in acquireContext, as long as the flag is set.
    m_sharedCounter.store (startValue);
    m_sharedCounterEnabled.store (true, std::memory_order_release);

    for (auto& context : m_contexts)
        if (context->fileNaming != nullptr)
            context->fileNaming->setSharedCounter (&m_sharedCounter);
}

void RenderContextPool::disableSharedCounter()
{
    const std::lock_guard lock (m_leaseControl->mutex);
    // Flag and utilities change under one lock, so a context that joins the list afterwards does
    // not pick the counter up again.
    m_sharedCounterEnabled.store (false, std::memory_order_release);

    for (auto& context : m_contexts)
        if (context->fileNaming != nullptr)
            context->fileNaming->clearSharedCounter();
}

//==============================================================================
namespace
{
/** The same preset data: the same object, or equal JSON text. */
bool samePresetData (const juce::var& a, const juce::var& b)
{
    // Objects are compared by identity, which costs nothing for a large preset. Two objects with
    // equal content count as different, and an object next to a string never matches; either costs
    // a fresh load and nothing more.
    if (a.isObject() || b.isObject())
        return a.isObject() && b.isObject() && a.getDynamicObject() == b.getDynamicObject();

    // Text must match character for character, so the same JSON with other spacing counts as
    // different. Two void values are not the same preset either.
    return a.isString() && b.isString() && a.toString() == b.toString();
}

bool isCancelled (const std::function<bool()>& cancel)
{
    // An empty callback means that the work cannot be cancelled. It is tested first because
    // calling an empty std::function throws.
    return cancel && cancel();
}

// The prefixes of the preparation's log lines. The reason a step gives to its
// caller is the line without its prefix.
constexpr const char* poolPrefix = "RenderContextPool: ";
constexpr const char* initPrefix = "RenderContextPool::initializeContext - ";
constexpr const char* livePrefix = "[RenderContextPool] initializeFromLiveGraph: ";
constexpr const char* payloadPrefix = "[RenderContextPool] initializeFromPayload: ";

/** Logs a failed preparation step and gives its reason as the result. */
juce::Result failStep (const char* prefix, const juce::String& reason)
{
    // For example, with the payload prefix the log reads "[RenderContextPool]
    // initializeFromPayload: invalid clone payload", while the caller receives "invalid clone
    // payload".
    logLine (prefix + reason);
    return juce::Result::fail (reason);
}
} // namespace

juce::String RenderContextPool::formatKeyOf (const juce::AudioFormatReader& reader)
{
    // A 16-bit stereo WAV file at 44.1 kHz gives "WAV file|44100.000|2|16i". The last letter keeps
    // 32-bit float and 32-bit integer files apart, which agree in all the other parts.
    return reader.getFormatName() + "|" + juce::String (reader.sampleRate, 3) + "|" + juce::String ((int) reader.numChannels)
         + "|" + juce::String ((int) reader.bitsPerSample) + (reader.usesFloatingPointData ? "f" : "i");
}

void RenderContextPool::markRenderCompleted (RenderContext& ctx, const juce::String& sourceFormat)
{
    // Call this after a successful render only. After a failed one the graph stays marked as not
    // clean, and the next initializeContext loads the preset again.
    if (ctx.nodeGraph == nullptr)
        return;

    // The generations the render's rebuilds displaced die with the render: a kept
    // graph would otherwise carry them into the next file, up to the grace window
    // of every context.
    ctx.nodeGraph->releaseUnreadGenerations();
    ctx.nodeGraph->releaseRetiredNodesNow();

    // Without a source format, or without preset data on record, there is nothing a later request
    // could be matched against, so the graph is not offered for reuse.
    if (sourceFormat.isEmpty() || ctx.prepared.presetData.isVoid())
        return;

    ctx.prepared.renderedSourceFormat = sourceFormat;
    ctx.prepared.clean = true;
}

juce::Result RenderContextPool::initializeContext (RenderContext& ctx, const juce::var& presetData, std::uint32_t outputNodeId)
{
    return initializeContext (ctx, presetData, outputNodeId, GraphRequest {});
}

juce::Result RenderContextPool::initializeContext (RenderContext& ctx, const juce::var& presetData, std::uint32_t outputNodeId,
                                                   const GraphRequest& request)
{
    // Tried first, because a kept graph saves parsing, building and connecting every node.
    if (reusePreparedGraph (ctx, presetData, outputNodeId, request))
        return juce::Result::ok();

    // Forgotten before the load begins. If the load fails half-way, the record holds no preset
    // data and is not clean, so a half-built graph cannot pass for a prepared one.
    ctx.prepared = {};

    if (const auto loaded = loadPresetGraph (ctx, presetData, outputNodeId); loaded.failed())
        return loaded;

    m_graphLoads.fetch_add (1, std::memory_order_relaxed);

    // A fresh graph is clean until a render starts on it.
    auto& prepared = ctx.prepared;
    // Holding the preset data keeps its object alive, which the comparison by identity in
    // samePresetData depends on.
    prepared.presetData = presetData;
    prepared.activeOutputNodeId = (std::uint32_t) ctx.nodeGraph->getActiveOutputNode();
    // Taken after the output was chosen and the graph prepared, which is the state a later request
    // compares against.
    prepared.fingerprint = ctx.nodeGraph->computeGraphFingerprint();
    // A graph loaded for reading can be reused at once, even for a first render. One loaded for a
    // render has to wait for markRenderCompleted.
    prepared.clean = request.readOnly;
    return juce::Result::ok();
}

bool RenderContextPool::reusePreparedGraph (RenderContext& ctx, const juce::var& presetData, std::uint32_t outputNodeId,
                                            const GraphRequest& request)
{
    auto& prepared = ctx.prepared;

    // The cheap tests come first and the fingerprint last. A refusal is not an error: it makes
    // initializeContext load the preset afresh.
    if (ctx.nodeGraph == nullptr || ctx.audioSession == nullptr || ! prepared.clean || prepared.presetData.isVoid()
        || ! samePresetData (prepared.presetData, presetData))
        return false;

    // Graph and session must still point at each other, and the active output must be the one
    // prepared for. Otherwise something has changed the context since its graph was recorded.
    if (ctx.audioSession->getGraphPointer().load (std::memory_order_acquire) != ctx.nodeGraph.get()
        || ctx.nodeGraph->getAudioSession() != ctx.audioSession.get()
        || (std::uint32_t) ctx.nodeGraph->getActiveOutputNode() != prepared.activeOutputNodeId)
        return false;

    // 0 asks for the preset's own output, not for whichever was used last. If the preset's own is
    // 7 and the graph was prepared for 9, a request for 0 means 7 and the graph is not kept.
    const auto target = outputNodeId != 0 ? outputNodeId : prepared.loadedOutputNodeId;

    if (request.readOnly)
    {
        // Listing outputs reads the graph and changes nothing; any output will do.
        if (outputNodeId != 0 && target != prepared.activeOutputNodeId)
            return false;

        appendInstrumentationLog ("RenderContextPool: kept the prepared graph for reading");
        return true;
    }

    // The first render on a kept graph may bring any source format, as none is recorded yet; later
    // ones must match it. A request that names no format is refused.
    if (request.sourceFormat.isEmpty() || target != prepared.activeOutputNodeId
        || (prepared.renderedSourceFormat.isNotEmpty() && prepared.renderedSourceFormat != request.sourceFormat))
        return false;

    // A render leaves every parameter and connection as it found them; one that
    // did not is not reused. A graph that was busy at the load or is busy now has
    // an unknown fingerprint, which equals nothing: it is loaded afresh.
    if (const auto now = ctx.nodeGraph->computeGraphFingerprint(); ! now.isKnown() || now != prepared.fingerprint)
        return false;

    // Withdrawn before the graph is touched, so a render that fails or is abandoned leaves a graph
    // that will not be reused.
    prepared.clean = false;
    ctx.nodeGraph->setForceUnifiedInputPassthrough (true);

    // The last render left the graph prepared for its own source, so it is put back to the common
    // preparation values. If that fails, the caller falls back on a full load.
    if (const auto again = ctx.prepareForOfflineRender(); again.failed())
    {
        logLine ("RenderContextPool: preparing the kept graph again failed (" + again.getErrorMessage() + "); loading the preset afresh");
        return false;
    }

    appendInstrumentationLog ("RenderContextPool: kept the prepared graph for the next render");
    return true;
}

juce::ValueTree RenderContextPool::graphTreeOf (const juce::var& presetData)
{
    // Held during the parsing as well. Workers that start together on one preset wait here, and
    // the first one's tree then serves them all.
    const std::lock_guard lock (m_parsedGraphLock);

    // Just the latest preset is remembered. The returned tree refers to the same data as the
    // remembered one, so a caller must copy it before anything may change it.
    if (m_parsedGraph.isValid() && samePresetData (m_parsedFrom, presetData))
        return m_parsedGraph;

    juce::ValueTree graphTree;
    juce::var data = presetData;

    // Preset text handed over as a string comes from a file: the bounded reader.
    if (data.isString())
        data = lumora::json::parseUntrusted (data.toString());

    if (data.isObject())
    {
        const auto tree = LumoraSerialization::ValueTreeJsonConverter::fromJson (data);

        if (tree.isValid())
        {
            // The graph may be a "graph" child of the root, a "graph" inside "presetState", the
            // "presetState" itself, or the root when neither child exists. The first match in that
            // order wins.
            if (const auto graph = tree.getChildWithName ("graph"); graph.isValid())
                graphTree = graph;
            else if (const auto presetState = tree.getChildWithName ("presetState"); presetState.isValid())
                graphTree = presetState.getChildWithName ("graph").isValid() ? presetState.getChildWithName ("graph") : presetState;
            else
                graphTree = tree;
        }
    }

    // Only ever read from here on: every load works on a copy of its own.
    m_parsedFrom = graphTree.isValid() ? presetData : juce::var();
    m_parsedGraph = graphTree;
    return graphTree;
}

juce::Result RenderContextPool::loadPresetGraph (RenderContext& ctx, const juce::var& presetData, std::uint32_t outputNodeId)
{
    try
    {
        if (ctx.nodeGraph != nullptr)
        {
            appendInstrumentationLog ("RenderContextPool: clearing existing nodeGraph for reuse");
            // The graph object itself is kept and just its content goes, so a reused context needs
            // no new one.
            ctx.nodeGraph->clearGraph();

            // The cleared graph's generations and nodes go now, not with the
            // batch: no render runs on this context while it is being loaded.
            ctx.nodeGraph->releaseUnreadGenerations();
            ctx.nodeGraph->releaseRetiredNodesNow();
        }
        else
        {
            ctx.nodeGraph = std::make_unique<LumoraNodeGraph> (lumora::sharedNullUndoHost(), m_coreContext);
            appendInstrumentationLog ("RenderContextPool: created node graph for context");
        }

        // The order matters from here on: the session is attached before the preset is loaded, and
        // the output is chosen before the graph is prepared.
        if (const auto named = ctx.ensureFileNaming (m_coreContext); named.failed())
            return failStep (poolPrefix, "Failed to create FileNamingUtility for context: " + named.getErrorMessage());

        // The session is made together with the context, not here, so a context without one cannot
        // be loaded.
        if (ctx.audioSession == nullptr)
            return failStep (poolPrefix, "Context missing AudioSession during initialization");

        RenderContext::AttachStep failedStep {};

        // No cancel callback is passed, so a preset load cannot be cancelled while the graph is
        // being attached.
        if (const auto attached = ctx.attachGraph ({}, failedStep); attached.failed())
            return failStep (poolPrefix, (failedStep == RenderContext::AttachStep::sessionPreparation
                                              ? "Failed to prepare AudioSession for context: "
                                              : "Failed to connect LumoraNodeGraph to AudioSession: ")
                                             + attached.getErrorMessage());

        appendInstrumentationLog ("RenderContextPool: audio session ready for context");
        appendInstrumentationLog ("RenderContextPool: node graph connected to audio session");

        appendInstrumentationLog ("RenderContextPool: ensuring isolated Edit for context");
        if (! m_cacheOwned)
            if (const auto edited = ensureEditOnMessageThread (ctx, m_engine, m_coreContext); edited.failed())
                return failStep (poolPrefix, edited.getErrorMessage());
        appendInstrumentationLog ("RenderContextPool: ensured edit for context");

        ctx.nodeGraph->setForceUnifiedInputPassthrough (true);

        // The graph tree of the preset data, parsed once for every context.
        const auto graphTree = graphTreeOf (presetData);

        // Covers text that is not valid JSON, JSON that is not an object, and an object that does
        // not convert to a tree.
        if (! graphTree.isValid())
            return failStep (poolPrefix, "Failed to load preset graph into context");

        // Tells two failures apart. While it is false the job never ran, so the reason comes from
        // the hand-over and " while loading preset graph" is added; once it is true, the reason is
        // the load's own.
        bool loadStarted = false;
        const auto loaded = callOnMessageThreadBlocking ([&]
        {
            loadStarted = true;

            // Workers build their graphs one at a time: building nodes off the
            // message thread takes the message-manager lock, JUCE's string pool
            // and timer locks again and again, and workers building at once
            // spend most of the time handing those locks to each other. The
            // message thread builds without that lock and never waits here, so
            // a worker holding this one while it waits for the message thread
            // cannot block it.
            std::unique_lock<std::mutex> oneBuildAtATime (m_graphBuildLock, std::defer_lock);
            if (! juce::MessageManager::existsAndIsCurrentThread())
                oneBuildAtATime.lock();

            // Each load gets a copy, because the parsed tree is shared by all contexts and may be
            // read by another worker at this moment.
            return ctx.nodeGraph->getGraphSerializer().loadGraphFromValueTree (graphTree.createCopy(), true, nullptr)
                       ? juce::Result::ok()
                       : juce::Result::fail ("Failed to load preset graph into context");
        }, 5000);

        if (loaded.failed())
            return failStep (poolPrefix, loadStarted ? loaded.getErrorMessage() : loaded.getErrorMessage() + " while loading preset graph");

        appendInstrumentationLog ("RenderContextPool: loaded preset graph into context");
        // Read before the output is changed below. A later request for output 0 is measured
        // against this value, and after setActiveOutputNode the preset's own choice could no
        // longer be read from the graph.
        ctx.prepared.loadedOutputNodeId = (std::uint32_t) ctx.nodeGraph->getActiveOutputNode();

        // 0 leaves the preset's own output active. Any other id must be one the graph accepts, or
        // the load fails.
        if (outputNodeId != 0 && ! ctx.nodeGraph->setActiveOutputNode (outputNodeId))
            return failStep (initPrefix, "Failed to set active output node " + juce::String (outputNodeId));

        if (const auto prepared = ctx.prepareForOfflineRender(); prepared.failed())
        {
            appendInstrumentationLog ("RenderContextPool: offline clone preparation failed | error=" + prepared.getErrorMessage());
            return failStep (initPrefix, "offline clone preparation failed: " + prepared.getErrorMessage());
        }

        appendInstrumentationLog ("RenderContextPool: offline clone preparation complete");
        return juce::Result::ok();
    }
    catch (const std::exception& e)
    {
        // A standard exception thrown by any step becomes a failed result here, so the caller has
        // one way of failing to handle.
        return failStep (poolPrefix, "Failed to initialize context: " + juce::String (e.what()));
    }
}

juce::Result RenderContextPool::initializeFromLiveGraph (RenderContext& ctx, lumora::IRenderGraphCloneSource& source,
                                                         std::uint32_t outputNodeId, std::function<bool()> cancel)
{
    const GlobalMessageThreadWatchdog::ScopedSuppression suppress;

    try
    {
        if (isCancelled (cancel))
            return failStep (livePrefix, "cancelled before live graph snapshot");

        // Filled on the message thread and used on this one afterwards, so the clone is built from
        // a snapshot and not from the running graph.
        lumora::RenderClonePayload payload;

        if (const auto snapshot = callOnMessageThreadBlocking ([&]
            {
                // Asked again inside the job, since the hand-over may have waited a while and a
                // snapshot that is no longer wanted would only hold up the message thread.
                if (isCancelled (cancel))
                    return juce::Result::fail ("cancelled before snapshot");

                payload = source.createRenderClonePayload();
                return juce::Result::ok();
            }, 5000);
            snapshot.failed())
            return failStep (livePrefix, "createRenderClonePayload MT invocation failed: " + snapshot.getErrorMessage());

        if (isCancelled (cancel))
            return failStep (livePrefix, "cancelled after live graph snapshot");

        if (! payload.tree.isValid())
            return failStep (livePrefix, "source produced invalid clone payload");

        // The remaining steps are those of a payload supplied directly, and the cancel callback
        // goes along so that it still counts there.
        return initializeFromPayload (ctx, payload, outputNodeId, std::move (cancel));
    }
    catch (const std::exception& e)
    {
        logLine ("[RenderContextPool] initializeFromLiveGraph exception: " + juce::String (e.what()));
        return juce::Result::fail ("exception: " + juce::String (e.what()));
    }
}

juce::Result RenderContextPool::initializeFromPayload (RenderContext& ctx, const lumora::RenderClonePayload& payload,
                                                       std::uint32_t outputNodeId, std::function<bool()> cancel)
{
    const GlobalMessageThreadWatchdog::ScopedSuppression suppress;

    try
    {
        if (isCancelled (cancel))
            return failStep (payloadPrefix, "cancelled before offline clone build");

        if (! payload.tree.isValid())
            return failStep (payloadPrefix, "invalid clone payload");

        // Built before the context is touched. If this fails or is cancelled, the context still
        // has its previous graph.
        auto built = LumoraNodeGraph::buildOfflineRenderClone (payload, m_coreContext);

        if (built == nullptr)
            return failStep (payloadPrefix, "buildOfflineRenderClone failed");

        if (isCancelled (cancel))
        {
            // Letting the pointer go out of scope would destroy the clone on whichever thread this
            // is, so it is handed to destroyGraph, which observes the engine's thread rule.
            RenderContext::destroyGraph (built, "[RenderContextPool] initializeFromPayload: message-manager lock refused; leaking the unused clone");
            return failStep (payloadPrefix, "cancelled after offline clone build");
        }

        // The previous graph is gone from here on. A later failure leaves the new graph in the
        // context without its set-up complete, so the context must be initialized again before it
        // renders.
        ctx.replaceGraph (std::move (built), "[RenderContextPool] initializeFromPayload: message-manager lock refused; leaking the previous graph");

        if (ctx.audioSession == nullptr)
            return failStep (payloadPrefix, "context has no AudioSession");

        RenderContext::AttachStep failedStep {};

        // This time the cancel callback is passed on, so a cancellation can also stop the work
        // between the two message-thread steps.
        if (const auto attached = ctx.attachGraph (cancel, failedStep); attached.failed())
            return failStep (payloadPrefix, (failedStep == RenderContext::AttachStep::sessionPreparation
                                                 ? "AudioSession MT setup failed: "
                                                 : "failed to connect graph to AudioSession: ")
                                                + attached.getErrorMessage());

        if (isCancelled (cancel))
            return failStep (payloadPrefix, "cancelled after AudioSession connect");

        ctx.nodeGraph->setForceUnifiedInputPassthrough (true);

        // The output is chosen before the preparation, so the graph is prepared for the node that
        // will be rendered. 0 keeps the output the clone came with.
        if (outputNodeId != 0 && ! ctx.nodeGraph->setActiveOutputNode (outputNodeId))
            return failStep (payloadPrefix, "failed to set active output node " + juce::String (outputNodeId));

        if (const auto prepared = ctx.prepareForOfflineRender(); prepared.failed())
            return failStep (payloadPrefix, "prepareOfflineRenderClone failed: " + prepared.getErrorMessage());

        return juce::Result::ok();
    }
    catch (const std::exception& e)
    {
        // Logged in full here, while the caller gets the text after "exception: " as its reason.
        logLine ("[RenderContextPool] initializeFromPayload exception: " + juce::String (e.what()));
        return juce::Result::fail ("exception: " + juce::String (e.what()));
    }
}
