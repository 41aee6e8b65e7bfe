#include "lumora_engine_bridge/utils/RenderContextPool.h"

#include "lumora_core/Models/GraphSerializer.h"
#include "lumora_core/Models/MessageThreadWatchdogCounter.h"
#include "lumora_core/utils/DefaultSettingsStore.h"
#include "lumora_core/utils/HeadlessMessageThread.h"
#include "lumora_core/utils/IUndoHost.h"
#include "lumora_core/utils/LumoraJson.h"
#include "lumora_core/utils/LumoraEnvironment.h"
#include "lumora_core/utils/LumoraLogging.h"
#include "lumora_core/utils/MessageDispatchWait.h"
#include "lumora_core/utils/MessageLoopGate.h"
#include "lumora_core/utils/MessageThreadInvoker.h"
#include "lumora_core/utils/TokenRegistry.h"
#include "lumora_core/utils/ValueTreeJson.h"
#include "lumora_engine/edit/ProjectItemID.h"
#include "lumora_engine/playback/TransportControl.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

using RenderContext = RenderContextPool::RenderContext;

namespace
{
/** Objects that cannot be destroyed safely stay here, reachable, for the rest
    of the process; the list itself is never destroyed either. */
void keepAliveForever (std::shared_ptr<void> object)
{
    static std::mutex lock;
    static auto* kept = new std::vector<std::shared_ptr<void>>();
    const std::lock_guard guard (lock);
    kept->push_back (std::move (object));
}

template <typename T>
void keepAliveForever (std::unique_ptr<T>& owner)
{
    keepAliveForever (std::shared_ptr<void> (owner.release(), [] (void*) {}));
}

void logLine (const juce::String& text)
{
    if (juce::Logger::getCurrentLogger() != nullptr)
        juce::Logger::writeToLog (text);
    else
        std::fprintf (stderr, "%s\n", text.toRawUTF8());
}

void dtorTrace (const char* text)
{
    if (! lumora::dtorTraceEnabled())
        return;

    std::fprintf (stderr, "%s\n", text);
    std::fflush (stderr);
}

void poolTrace (const juce::String& text)
{
    if (! lumora::dtorTraceEnabled())
        return;

    std::fprintf (stderr, "%s\n", text.toRawUTF8());
    std::fflush (stderr);
}

bool isHeadlessMode()
{
    return lumora::environment::isHeadlessProcess();
}

bool headlessThreadRuns()
{
    return lumora::threading::HeadlessMessageThread::getActive().isWorkerRunning();
}

bool onMessageThread()
{
    auto* mm = juce::MessageManager::getInstanceWithoutCreating();
    return mm != nullptr && mm->isThisTheMessageThread();
}

/** Runs the job on this thread as if it were the message thread. */
bool runInPlaceOfMessageThread (const std::function<bool()>& job)
{
    const lumora::message_loop::ScopedAllowOffThreadGraphBuild allow;
    const lumora::message_loop::ScopedExclusiveAccessThread exclusive;
    return job();
}

lumora::ISettingsStore& settingsStoreOf (lumora::LumoraCoreContext* core)
{
    if (core != nullptr && core->settingsStore != nullptr)
        return *core->settingsStore;

    return lumora::DefaultSettingsStore::shared();
}

const TokenRegistry& tokenRegistryOf (lumora::LumoraCoreContext* core)
{
    if (core != nullptr && core->tokenRegistry != nullptr)
        return *core->tokenRegistry;

    return TokenRegistry::shared();
}

/** Disconnects the graph from the session it feeds: the session's pointer is
    cleared only when it still names this graph. */
void disconnectGraph (LumoraNodeGraph& graph, AudioSession* session)
{
    if (session != nullptr)
    {
        auto* expected = &graph;
        session->getGraphPointer().compare_exchange_strong (expected, nullptr, std::memory_order_acq_rel);
    }

    graph.connectToAudioSession (nullptr);
}

/** Destroys a graph under the message-manager lock off the message thread;
    when the lock cannot be had the graph is left alive for good. */
void destroyGraphSafely (std::unique_ptr<LumoraNodeGraph>& graph, const char* leakMessage)
{
    if (graph == nullptr)
        return;

    auto* mm = juce::MessageManager::getInstanceWithoutCreating();

    if (mm == nullptr || mm->isThisTheMessageThread())
    {
        graph.reset();
        return;
    }

    const lumora::message_loop::ScopedMessageThreadLock lock;

    if (lock.lockWasGained())
    {
        graph.reset();
        return;
    }

    lumora_logCurrentAssertion (__FILE__, __LINE__);
    logLine (leakMessage);
    keepAliveForever (graph);
}

bool isCancelled (const std::function<bool()>& cancel)
{
    return cancel && cancel();
}
} // namespace

//==============================================================================
namespace render_context_detail
{
juce::File getInstrumentationLogFileForPool()
{
    auto folder = juce::File::getSpecialLocation (juce::File::currentExecutableFile).getParentDirectory();

    for (int i = 0; i < 7; ++i)
    {
        if (folder.getFullPathName().isEmpty() || ! folder.exists())
            break;

        folder = folder.getParentDirectory();
    }

    juce::File traceFolder;

    if (const auto testLogs = folder.getChildFile ("test_logs"); testLogs.isDirectory())
        traceFolder = testLogs;
    else
        traceFolder = lumora::paths::detail::getPrivateTempFolder ("lumora-render").getChildFile ("lumora_headless_logs");

    if (! traceFolder.isDirectory())
        ::mkdir (traceFolder.getFullPathName().toRawUTF8(), 0700);

    return traceFolder.getChildFile ("unified_batch_trace.log");
}

bool appendEntryToFile (const juce::File& file, const juce::String& text)
{
    const int fd = ::open (file.getFullPathName().toRawUTF8(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);

    if (fd < 0)
        return false;

    juce::String entry;
    const auto withNewline = text + "\n";
    juce::juce_wchar previous = 0;

    for (auto p = withNewline.getCharPointer(); ! p.isEmpty(); ++p)
    {
        const auto c = *p;

        if (c == '\n' && previous != '\r')
            entry << "\r\n";
        else
            entry << juce::String::charToString (c);

        previous = c;
    }

    const char* bytes = entry.toRawUTF8();
    size_t remaining = entry.getNumBytesAsUTF8();
    bool ok = true;

    while (remaining > 0)
    {
        const auto written = ::write (fd, bytes, remaining);

        if (written < 0)
        {
            if (errno == EINTR)
                continue;

            ok = false;
            break;
        }

        bytes += written;
        remaining -= (size_t) written;
    }

    ::close (fd);
    return ok;
}

void appendInstrumentationLog (const juce::String& text)
{
    if (! lumora::logging::isDetailedLogEnabled() && ! lumora::logging::shouldKeepCriticalLogMessage (text))
        return;

    static const juce::File traceFile = getInstrumentationLogFileForPool();
    appendEntryToFile (traceFile, text);
}

bool callOnMessageThreadBlocking (const std::function<bool()>& job, int timeoutMs, juce::String& error)
{
    if (! job)
        throw std::bad_function_call();

    if (isHeadlessMode() || headlessThreadRuns())
    {
        appendInstrumentationLog ("RenderContextPool: callOnMessageThreadBlocking direct invoke (headless)");
        return runInPlaceOfMessageThread (job);
    }

    if (juce::MessageManager::getInstanceWithoutCreating() == nullptr)
    {
        appendInstrumentationLog ("RenderContextPool: callOnMessageThreadBlocking direct invoke (no MessageManager)");
        return runInPlaceOfMessageThread (job);
    }

    if (onMessageThread())
        return job();

    // The result lives in shared state: a job that started is always waited for,
    // but the state must not depend on this frame.
    auto result = std::make_shared<std::atomic<bool>> (false);
    const bool ran = MessageThreadInvoker::invokeBlocking ([job, result] { result->store (job()); },
                                                                              timeoutMs, "RenderContextPool job");

    if (! ran)
    {
        error = "Timed out waiting for message thread";
        appendInstrumentationLog ("RenderContextPool: callOnMessageThreadBlocking timeout | context=" + error);
        return false;
    }

    appendInstrumentationLog ("RenderContextPool: callOnMessageThreadBlocking success");
    return result->load();
}

static bool constructEditForContext (RenderContext& context, lumora::engine::Engine& engine, juce::String& error,
                                     lumora::LumoraCoreContext*)
{
    appendInstrumentationLog ("RenderContextPool: constructEditForContext enter");

    if (context.edit != nullptr)
    {
        appendInstrumentationLog ("RenderContextPool: constructEditForContext - Edit already exists, skipping creation");
        error.clear();
        return true;
    }

    try
    {
        // A generator of this call's own: workers create contexts at the same
        // time, and the shared system generator is not safe to share.
        juce::Random random;
        lumora::engine::Edit::Options options { engine };
        options.editState = lumora::engine::createEmptyEdit (engine);
        options.editProjectItemID = lumora::engine::ProjectItemID (0, random.nextInt (0x3ffffff));
        options.role = lumora::engine::Edit::forEditing;
        options.numUndoLevelsToStore = 0;
        appendInstrumentationLog ("RenderContextPool: constructEditForContext creating Edit");

        const bool handToMessageThread = ! isHeadlessMode() && ! headlessThreadRuns()
                                      && juce::MessageManager::getInstanceWithoutCreating() != nullptr && ! onMessageThread();

        if (handToMessageThread)
        {
            struct AsyncEditTask
            {
                std::unique_ptr<lumora::engine::Edit> edit;
                juce::WaitableEvent done;
                std::atomic<bool> abandoned { false };
            };

            auto task = std::make_shared<AsyncEditTask>();
            MessageThreadInvoker::invokeAsync ([task, options]() mutable
            {
                if (! task->abandoned.load())
                    task->edit = lumora::engine::Edit::createEdit (std::move (options));

                task->done.signal();
            });

            if (task->done.wait (10000))
            {
                context.edit = std::move (task->edit);
            }
            else
            {
                task->abandoned.store (true);
                error = "Timeout waiting for Edit creation on message thread";
            }
        }
        else
        {
            context.edit = lumora::engine::Edit::createEdit (std::move (options));
        }

        if (context.edit == nullptr)
            return false;

        appendInstrumentationLog ("RenderContextPool: constructEditForContext edit created");
        // Headless runs have no processed-file cache; a windowed render context
        // does not build one either until that cache exists in this program.
        if (isHeadlessMode())
            appendInstrumentationLog ("RenderContextPool: constructEditForContext skipping TracktionProcessedFileCache (headless)");

        context.fileCache.reset();
        error.clear();
        appendInstrumentationLog ("RenderContextPool: constructEditForContext success");
        return true;
    }
    catch (const std::exception& e)
    {
        error = "Failed to create Edit: " + juce::String (e.what());
        appendInstrumentationLog ("RenderContextPool: constructEditForContext exception | " + error);
    }
    catch (...)
    {
        error = "Failed to create Edit: unknown exception";
        appendInstrumentationLog ("RenderContextPool: constructEditForContext unknown exception");
    }

    return false;
}

bool ensureEditOnMessageThread (RenderContext& context, lumora::engine::Engine& engine, juce::String& error,
                                lumora::LumoraCoreContext* coreContext)
{
    appendInstrumentationLog ("RenderContextPool: ensureEditOnMessageThread begin");

    if (isHeadlessMode() || headlessThreadRuns())
    {
        appendInstrumentationLog ("RenderContextPool: ensureEditOnMessageThread - headless mode, direct invoke");
        juce::String ownError;

        if (constructEditForContext (context, engine, ownError, coreContext))
        {
            error.clear();
            appendInstrumentationLog ("RenderContextPool: ensureEditOnMessageThread headless success");
            return true;
        }

        error = ownError.isNotEmpty() ? ownError : juce::String ("Edit creation failed in headless mode");
        appendInstrumentationLog ("RenderContextPool: ensureEditOnMessageThread headless failed | error=" + error);
        return false;
    }

    auto* mm = juce::MessageManager::getInstanceWithoutCreating();

    if (mm != nullptr)
    {
        bool constructed = false;
        juce::String ownError;
        bool ranInTime = true;

        if (mm->isThisTheMessageThread() || mm->currentThreadHasLockedMessageManager())
        {
            constructed = constructEditForContext (context, engine, ownError, coreContext);
        }
        else
        {
            // Shared state: a construction that started is waited for, so the
            // context is not touched by it after this call returns.
            auto outcome = std::make_shared<std::pair<bool, juce::String>> (false, juce::String());
            ranInTime = MessageThreadInvoker::invokeBlocking ([&context, &engine, coreContext, outcome]
            {
                outcome->first = constructEditForContext (context, engine, outcome->second, coreContext);
            }, 5000, "RenderContextPool Edit construction");
            constructed = outcome->first;
            ownError = outcome->second;
        }

        if (ranInTime)
        {
            if (constructed)
            {
                error.clear();
                appendInstrumentationLog ("RenderContextPool: ensureEditOnMessageThread success");
                return true;
            }

            error = ownError.isNotEmpty() ? ownError : juce::String ("Edit creation failed on message thread");
            appendInstrumentationLog ("RenderContextPool: ensureEditOnMessageThread invoke failed | error=" + error);
            return false;
        }
    }

    logLine ("RenderContextPool: Message thread timeout creating Edit - falling back to headless creation");
    juce::String ownError;

    if (constructEditForContext (context, engine, ownError, coreContext))
    {
        error.clear();
        return true;
    }

    error = ownError.isNotEmpty() ? ownError : juce::String ("Timed out waiting for message thread to create Edit");
    appendInstrumentationLog ("RenderContextPool: ensureEditOnMessageThread fallback failed | error=" + error);
    return false;
}

bool destroyRenderContextOnDispatchThread (std::shared_ptr<RenderContext>& context, int timeoutMs)
{
    if (context == nullptr)
        return true;

    auto holder = std::make_shared<std::shared_ptr<RenderContext>> (std::move (context));
    context.reset();

    const auto headless = lumora::threading::HeadlessMessageThread::getActive();
    const bool headlessRuns = headless.isWorkerRunning();
    auto* mm = juce::MessageManager::getInstanceWithoutCreating();

    if (onMessageThread() || (headlessRuns && headless.isCallerWorker()) || (! headlessRuns && mm == nullptr))
    {
        holder->reset();
        return true;
    }

    const bool ran = MessageThreadInvoker::invokeBlocking ([holder] { holder->reset(); },
                                                                              timeoutMs, "RenderContextPool context destruction");

    if (ran || *holder == nullptr)
        return true;

    logLine ("RenderContextPool: failed to destroy RenderContext on dispatch thread; intentionally leaking context to avoid unsafe Tracktion teardown");
    keepAliveForever (std::move (holder));
    return false;
}

bool destroyContextsOnDispatchThread (std::vector<std::shared_ptr<RenderContext>>& contexts, int timeoutMs)
{
    // Each graph's destructor waits for its nodes' worker threads, in 2 ms
    // naps; asked to end here first, they end together and the waits find
    // them gone. A context still leased may be rendering and is left alone.
    for (const auto& context : contexts)
        if (context != nullptr && context->nodeGraph != nullptr && ! context->inUse.load (std::memory_order_acquire))
            context->nodeGraph->signalNodeWorkerThreadsToExit();

    bool allDestroyed = true;

    while (! contexts.empty())
    {
        auto context = std::move (contexts.back());
        contexts.pop_back();
        allDestroyed = destroyRenderContextOnDispatchThread (context, timeoutMs) && allDestroyed;

        // Whatever the destruction posted is served before the next one; there
        // is nothing to wait for beyond what is queued.
        lumora::message_loop::dispatchPendingMessages (15);
    }

    return allDestroyed;
}
} // namespace render_context_detail

using namespace render_context_detail;

//==============================================================================
RenderContext::~RenderContext()
{
    dtorTrace ("[RC_DTOR] RenderContext destructor entry");

    if (nodeGraph != nullptr && audioSession != nullptr)
    {
        dtorTrace ("[RC_DTOR] About to disconnect nodeGraph from AudioSession");
        disconnectGraph (*nodeGraph, audioSession.get());
        dtorTrace ("[RC_DTOR] nodeGraph disconnected from AudioSession");
    }

    dtorTrace ("[RC_DTOR] About to reset nodeGraph");
    destroyGraphSafely (nodeGraph, "[RC_DTOR] MML scope-1 acquisition failed; intentionally leaking nodeGraph to avoid UB");
    dtorTrace ("[RC_DTOR] nodeGraph reset complete");

    if (audioSession != nullptr)
    {
        dtorTrace ("[RC_DTOR] About to run AudioSession::teardownForShutdown");

        try
        {
            audioSession->teardownForShutdown (false);
        }
        catch (const std::exception& e)
        {
            lumora_logCurrentAssertion (__FILE__, __LINE__);
            logLine ("[RC_DTOR] exception during AudioSession shutdown: " + juce::String (e.what()));
        }
        catch (...)
        {
            lumora_logCurrentAssertion (__FILE__, __LINE__);
            logLine ("[RC_DTOR] unknown exception during AudioSession shutdown");
        }

        dtorTrace ("[RC_DTOR] AudioSession::teardownForShutdown complete");
    }

    dtorTrace ("[RC_DTOR] About to reset fileNaming");
    fileNaming.reset();
    dtorTrace ("[RC_DTOR] fileNaming reset complete");
    dtorTrace ("[RC_DTOR] About to reset fileCache");
    fileCache.reset();
    dtorTrace ("[RC_DTOR] fileCache reset complete");

    auto resetEngineObjects = [this]
    {
        dtorTrace ("[RC_DTOR] About to reset audioSession");
        audioSession.reset();
        dtorTrace ("[RC_DTOR] audioSession reset complete");
        dtorTrace ("[RC_DTOR] About to reset deviceAdapter");
        deviceAdapter.reset();
        dtorTrace ("[RC_DTOR] deviceAdapter reset complete");
        dtorTrace ("[RC_DTOR] About to reset edit");
        edit.reset();
        dtorTrace ("[RC_DTOR] edit reset complete");
    };

    auto* mm = juce::MessageManager::getInstanceWithoutCreating();

    if (mm == nullptr || mm->isThisTheMessageThread())
    {
        resetEngineObjects();
    }
    else
    {
        const lumora::message_loop::ScopedMessageThreadLock lock;

        if (lock.lockWasGained())
        {
            resetEngineObjects();
        }
        else
        {
            lumora_logCurrentAssertion (__FILE__, __LINE__);
            logLine ("[RC_DTOR] MML scope-2 acquisition failed; intentionally leaking audioSession + deviceAdapter + edit to avoid UB");
            keepAliveForever (audioSession);
            keepAliveForever (deviceAdapter);
            keepAliveForever (edit);
        }
    }

    dtorTrace ("[RC_DTOR] destructor completing");
}

//==============================================================================
RenderContextPool::ContextLease::ContextLease (std::shared_ptr<LeaseControl> control, std::shared_ptr<RenderContext> context)
    : m_control (std::move (control)), m_context (std::move (context))
{
}

RenderContextPool::ContextLease::ContextLease (ContextLease&& other) noexcept
    : m_control (std::move (other.m_control)), m_context (std::move (other.m_context))
{
}

RenderContextPool::ContextLease& RenderContextPool::ContextLease::operator= (ContextLease&& other) noexcept
{
    if (this != &other)
    {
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
            const std::lock_guard lock (control->mutex);

            if (control->poolAlive.load (std::memory_order_acquire) && control->pool != nullptr)
            {
                m_context->processingInputFile = {};
                m_context->processingOutputFile = {};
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

    m_control.reset();
}

void RenderContextPool::ContextLease::setProcessingFiles (const juce::String& inputPath, const juce::String& outputPath)
{
    if (m_context == nullptr || m_control == nullptr)
        return;

    const std::lock_guard lock (m_control->mutex);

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
    m_leaseControl = std::make_shared<LeaseControl>();
    m_leaseControl->pool = this;

    const std::lock_guard lock (m_leaseControl->mutex);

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
    for (size_t i = 0; i < upFront; ++i)
        if (auto context = createNewContext())
            m_contexts.push_back (std::move (context));
}

RenderContextPool::~RenderContextPool()
{
    shutdown (15000);
    m_contexts.clear();
}

void RenderContextPool::setContextFactoryForTesting (std::function<std::shared_ptr<RenderContext>()> factory)
{
    m_testFactory = std::move (factory);
}

size_t RenderContextPool::getNumContexts() const
{
    const std::lock_guard lock (m_leaseControl->mutex);
    return m_contexts.size();
}

bool RenderContextPool::anyFree() const
{
    for (const auto& context : m_contexts)
        if (! context->inUse.load (std::memory_order_acquire))
            return true;

    return false;
}

bool RenderContextPool::hasRoom() const
{
    return m_maxContexts == 0 || m_contexts.size() < m_maxContexts;
}

std::shared_ptr<RenderContext> RenderContextPool::createNewContext()
{
    if (m_testFactory)
        return m_testFactory();

    return makeContext();
}

std::shared_ptr<RenderContext> RenderContextPool::makeContext()
{
    try
    {
        auto context = std::make_shared<RenderContext>();
        juce::String error;

        if (m_cacheOwned)
        {
            appendInstrumentationLog ("RenderContextPool: createNewContext skipping unused standalone Edit for cache-owned context");
        }
        else if (! ensureEditOnMessageThread (*context, m_engine, error, m_coreContext))
        {
            logLine ("RenderContextPool: " + error);
            return {};
        }

        context->nodeGraph = std::make_unique<LumoraNodeGraph> (lumora::sharedNullUndoHost(), m_coreContext);
        auto& settings = settingsStoreOf (m_coreContext);
        const auto& tokens = tokenRegistryOf (m_coreContext);

        error.clear();
        if (! callOnMessageThreadBlocking ([&] { context->fileNaming = std::make_unique<FileNamingUtility> (&settings, &tokens);
                                                 return context->fileNaming != nullptr; }, 5000, error))
        {
            logLine ("RenderContextPool: Failed to create FileNamingUtility for new context: " + error);
            return {};
        }

        context->deviceAdapter = std::make_unique<TracktionDeviceAdapter> (m_engine, &settings);
        context->deviceAdapter->initializeOffline();
        context->audioSession = std::make_unique<AudioSession> (m_engine, *context->deviceAdapter, true, false);

        error.clear();
        if (! callOnMessageThreadBlocking ([&]
            {
                auto& session = *context->audioSession;
                session.setOfflineRenderingMode (true);

                if (auto* sessionEdit = session.getEdit())
                {
                    sessionEdit->getTransport().stop (false, false, false);
                    sessionEdit->getTransport().freePlaybackContext();
                }

                return session.ensureEditExists (false);
            }, 5000, error))
        {
            logLine ("RenderContextPool: Failed to prepare AudioSession for new context: " + error);
            return {};
        }

        error.clear();
        if (! callOnMessageThreadBlocking ([&]
            {
                context->nodeGraph->connectToAudioSession (context->audioSession.get());
                context->audioSession->setLumoraNodeGraph (context->nodeGraph.get());
                return true;
            }, 5000, error))
        {
            logLine ("RenderContextPool: Failed to connect LumoraNodeGraph to AudioSession: " + error);
            return {};
        }

        return context;
    }
    catch (const std::exception& e)
    {
        logLine ("RenderContextPool: Failed to create context: " + juce::String (e.what()));
        return {};
    }
}

RenderContextPool::ContextLease RenderContextPool::acquireContext (int timeoutMs)
{
    if (m_shuttingDown.load (std::memory_order_acquire))
        return {};

    std::unique_lock lock (m_leaseControl->mutex);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds (std::max (0, timeoutMs));

    for (;;)
    {
        const bool ready = m_leaseControl->condition.wait_until (lock, deadline, [this]
        {
            return m_shuttingDown.load (std::memory_order_acquire) || anyFree() || hasRoom();
        });

        if (m_shuttingDown.load (std::memory_order_acquire) || ! ready)
            return {};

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

        lock.unlock();
        auto created = createNewContext();
        lock.lock();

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

        if (! hasRoom())
        {
            lock.unlock();
            created.reset();
            lock.lock();
            m_leaseControl->condition.notify_one();
            continue;
        }

        if (m_sharedCounterEnabled.load (std::memory_order_acquire) && created->fileNaming != nullptr)
            created->fileNaming->setSharedCounter (&m_sharedCounter);

        m_contexts.push_back (created);
        created->inUse.store (true, std::memory_order_release);
        m_leaseControl->condition.notify_one();
        return ContextLease (m_leaseControl, std::move (created));
    }
}

bool RenderContextPool::shutdown (int timeoutMs)
{
    poolTrace ("[POOL_SHUTDOWN] shutdown() entry, timeout=" + juce::String (timeoutMs) + "ms");
    m_shuttingDown.store (true, std::memory_order_release);
    m_leaseControl->condition.notify_all();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds (std::max (0, timeoutMs));

    std::vector<std::shared_ptr<RenderContext>> moved;
    bool allAvailable = true;

    {
        poolTrace ("[POOL_SHUTDOWN] About to acquire pool mutex");
        std::unique_lock lock (m_leaseControl->mutex);
        poolTrace ("[POOL_SHUTDOWN] Acquired lock, m_contexts.size()=" + juce::String ((int) m_contexts.size()));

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
            poolTrace ("[POOL_SHUTDOWN] Before wait: " + juce::String (inUse) + " contexts unavailable");
        }

        allAvailable = m_leaseControl->condition.wait_until (lock, deadline, noneInUse);
        poolTrace (juce::String ("[POOL_SHUTDOWN] wait_until returned, allAvailable=") + (allAvailable ? "true" : "false"));

        if (! allAvailable)
            logLine ("RenderContextPool: Shutdown timeout - forcing cleanup");

        poolTrace ("[POOL_SHUTDOWN] About to move m_contexts for dispatch-thread destruction");
        m_leaseControl->poolAlive.store (false, std::memory_order_release);
        m_leaseControl->pool = nullptr;
        moved = std::move (m_contexts);
        m_contexts.clear();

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

    const bool allDestroyed = destroyContextsOnDispatchThread (moved, timeoutMs);

    poolTrace ("[POOL_SHUTDOWN] m_contexts cleared");
    const bool result = allAvailable && allDestroyed;
    poolTrace (juce::String ("[POOL_SHUTDOWN] shutdown() returning ") + (result ? "true" : "false"));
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

        const size_t keepFree = rendersStillToCome > leased ? rendersStillToCome - leased : 0;
        size_t free = m_contexts.size() - leased;

        // Newest first: the oldest contexts are the ones an acquisition tries first.
        for (auto it = m_contexts.end(); free > keepFree && it != m_contexts.begin();)
        {
            --it;
            if ((*it)->inUse.load (std::memory_order_acquire))
                continue;
            retired.push_back (std::move (*it));
            it = m_contexts.erase (it);
            --free;
        }

        if (m_sharedCounterEnabled.load (std::memory_order_acquire))
            for (auto& context : retired)
                if (context->fileNaming != nullptr)
                    context->fileNaming->clearSharedCounter();
    }

    const auto count = retired.size();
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

    m_leaseControl->condition.notify_all();
}

void RenderContextPool::enableSharedCounter (int startValue)
{
    const std::lock_guard lock (m_leaseControl->mutex);
    m_sharedCounter.store (startValue);
    m_sharedCounterEnabled.store (true, std::memory_order_release);

    for (auto& context : m_contexts)
        if (context->fileNaming != nullptr)
            context->fileNaming->setSharedCounter (&m_sharedCounter);
}

void RenderContextPool::disableSharedCounter()
{
    const std::lock_guard lock (m_leaseControl->mutex);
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
    if (a.isObject() || b.isObject())
        return a.isObject() && b.isObject() && a.getDynamicObject() == b.getDynamicObject();

    return a.isString() && b.isString() && a.toString() == b.toString();
}
} // namespace

juce::String RenderContextPool::formatKeyOf (const juce::AudioFormatReader& reader)
{
    return reader.getFormatName() + "|" + juce::String (reader.sampleRate, 3) + "|" + juce::String ((int) reader.numChannels)
         + "|" + juce::String ((int) reader.bitsPerSample) + (reader.usesFloatingPointData ? "f" : "i");
}

void RenderContextPool::markRenderCompleted (RenderContext& ctx, const juce::String& sourceFormat)
{
    if (ctx.nodeGraph == nullptr)
        return;

    // The generations the render's rebuilds displaced die with the render: a kept
    // graph would otherwise carry them into the next file, up to the grace window
    // of every context.
    ctx.nodeGraph->releaseUnreadGenerations();
    ctx.nodeGraph->releaseRetiredNodesNow();

    if (sourceFormat.isEmpty() || ctx.prepared.presetData.isVoid())
        return;

    ctx.prepared.renderedSourceFormat = sourceFormat;
    ctx.prepared.clean = true;
}

bool RenderContextPool::initializeContext (RenderContext& ctx, const juce::var& presetData, std::uint32_t outputNodeId)
{
    return initializeContext (ctx, presetData, outputNodeId, GraphRequest {});
}

bool RenderContextPool::initializeContext (RenderContext& ctx, const juce::var& presetData, std::uint32_t outputNodeId,
                                           const GraphRequest& request)
{
    if (reusePreparedGraph (ctx, presetData, outputNodeId, request))
        return true;

    ctx.prepared = {};

    if (! loadPresetGraph (ctx, presetData, outputNodeId))
        return false;

    m_graphLoads.fetch_add (1, std::memory_order_relaxed);

    // A fresh graph is clean until a render starts on it.
    auto& prepared = ctx.prepared;
    prepared.presetData = presetData;
    prepared.activeOutputNodeId = (std::uint32_t) ctx.nodeGraph->getActiveOutputNode();
    prepared.fingerprint = ctx.nodeGraph->computeGraphFingerprint();
    prepared.clean = request.readOnly;
    return true;
}

bool RenderContextPool::reusePreparedGraph (RenderContext& ctx, const juce::var& presetData, std::uint32_t outputNodeId,
                                            const GraphRequest& request)
{
    auto& prepared = ctx.prepared;

    if (ctx.nodeGraph == nullptr || ctx.audioSession == nullptr || ! prepared.clean || prepared.presetData.isVoid()
        || ! samePresetData (prepared.presetData, presetData))
        return false;

    if (ctx.audioSession->getGraphPointer().load (std::memory_order_acquire) != ctx.nodeGraph.get()
        || ctx.nodeGraph->getAudioSession() != ctx.audioSession.get()
        || (std::uint32_t) ctx.nodeGraph->getActiveOutputNode() != prepared.activeOutputNodeId)
        return false;

    const auto target = outputNodeId != 0 ? outputNodeId : prepared.loadedOutputNodeId;

    if (request.readOnly)
    {
        // Listing outputs reads the graph and changes nothing; any output will do.
        if (outputNodeId != 0 && target != prepared.activeOutputNodeId)
            return false;

        appendInstrumentationLog ("RenderContextPool: kept the prepared graph for reading");
        return true;
    }

    if (request.sourceFormat.isEmpty() || target != prepared.activeOutputNodeId
        || (prepared.renderedSourceFormat.isNotEmpty() && prepared.renderedSourceFormat != request.sourceFormat))
        return false;

    // A render leaves every parameter and connection as it found them; one that
    // did not is not reused. A graph that was busy at the load or is busy now has
    // an unknown fingerprint, which equals nothing: it is loaded afresh.
    if (const auto now = ctx.nodeGraph->computeGraphFingerprint(); ! now.isKnown() || now != prepared.fingerprint)
        return false;

    prepared.clean = false;
    ctx.nodeGraph->setForceUnifiedInputPassthrough (true);

    juce::String prepareError;

    if (! ctx.nodeGraph->prepareOfflineRenderClone (44100.0, 512, prepareError))
    {
        logLine ("RenderContextPool: preparing the kept graph again failed (" + prepareError + "); loading the preset afresh");
        return false;
    }

    appendInstrumentationLog ("RenderContextPool: kept the prepared graph for the next render");
    return true;
}

juce::ValueTree RenderContextPool::graphTreeOf (const juce::var& presetData)
{
    const std::lock_guard lock (m_parsedGraphLock);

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

bool RenderContextPool::loadPresetGraph (RenderContext& ctx, const juce::var& presetData, std::uint32_t outputNodeId)
{
    try
    {
        juce::String error;

        if (ctx.nodeGraph != nullptr)
        {
            appendInstrumentationLog ("RenderContextPool: clearing existing nodeGraph for reuse");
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

        if (ctx.fileNaming == nullptr)
        {
            auto& settings = settingsStoreOf (m_coreContext);
            const auto& tokens = tokenRegistryOf (m_coreContext);

            if (! callOnMessageThreadBlocking ([&] { ctx.fileNaming = std::make_unique<FileNamingUtility> (&settings, &tokens);
                                                     return ctx.fileNaming != nullptr; }, 5000, error))
            {
                logLine ("RenderContextPool: Failed to create FileNamingUtility for context: " + error);
                return false;
            }
        }

        if (ctx.audioSession == nullptr)
        {
            logLine ("RenderContextPool: Context missing AudioSession during initialization");
            return false;
        }

        auto prepareSession = [&ctx]
        {
            auto& session = *ctx.audioSession;
            session.setOfflineRenderingMode (true);

            if (auto* sessionEdit = session.getEdit())
            {
                sessionEdit->getTransport().stop (false, false, false);
                sessionEdit->getTransport().freePlaybackContext();
            }

            return session.ensureEditExists (false);
        };

        if (! callOnMessageThreadBlocking (prepareSession, 5000, error))
        {
            logLine ("RenderContextPool: Failed to prepare AudioSession for context: " + error);
            return false;
        }
        appendInstrumentationLog ("RenderContextPool: audio session ready for context");

        if (! callOnMessageThreadBlocking ([&ctx]
            {
                ctx.nodeGraph->connectToAudioSession (ctx.audioSession.get());
                ctx.audioSession->setLumoraNodeGraph (ctx.nodeGraph.get());
                return true;
            }, 5000, error))
        {
            logLine ("RenderContextPool: Failed to connect LumoraNodeGraph to AudioSession: " + error);
            return false;
        }
        appendInstrumentationLog ("RenderContextPool: node graph connected to audio session");

        appendInstrumentationLog ("RenderContextPool: ensuring isolated Edit for context");
        if (! m_cacheOwned && ! ensureEditOnMessageThread (ctx, m_engine, error, m_coreContext))
        {
            logLine ("RenderContextPool: " + error);
            return false;
        }
        appendInstrumentationLog ("RenderContextPool: ensured edit for context");

        ctx.nodeGraph->setForceUnifiedInputPassthrough (true);

        // The graph tree of the preset data, parsed once for every context.
        const auto graphTree = graphTreeOf (presetData);

        juce::String loadError;
        const bool loaded = callOnMessageThreadBlocking ([&]
        {
            if (! graphTree.isValid())
            {
                loadError = "RenderContextPool: Failed to load preset graph into context";
                return false;
            }

            // Workers build their graphs one at a time: building nodes off the
            // message thread takes the message-manager lock, JUCE's string pool
            // and timer locks again and again, and workers building at once
            // spend most of the time handing those locks to each other. The
            // message thread builds without that lock and never waits here, so
            // a worker holding this one while it waits for the message thread
            // cannot block it.
            std::unique_lock<std::mutex> oneBuildAtATime (m_graphBuildLock, std::defer_lock);
            if (! onMessageThread())
                oneBuildAtATime.lock();

            return ctx.nodeGraph->getGraphSerializer().loadGraphFromValueTree (graphTree.createCopy(), true, nullptr);
        }, 5000, error);

        if (! loaded)
        {
            if (error.isNotEmpty())
                logLine ("RenderContextPool: " + error + " while loading preset graph");

            if (loadError.isNotEmpty())
                logLine (loadError);
            else if (error.isEmpty())
                logLine ("RenderContextPool: Failed to load preset graph into context");

            return false;
        }
        appendInstrumentationLog ("RenderContextPool: loaded preset graph into context");
        ctx.prepared.loadedOutputNodeId = (std::uint32_t) ctx.nodeGraph->getActiveOutputNode();

        if (outputNodeId != 0 && ! ctx.nodeGraph->setActiveOutputNode (outputNodeId))
        {
            logLine ("RenderContextPool::initializeContext - Failed to set active output node " + juce::String (outputNodeId));
            return false;
        }

        juce::String prepareError;
        const bool prepared = ctx.nodeGraph->prepareOfflineRenderClone (44100.0, 512, prepareError);

        if (prepared)
        {
            appendInstrumentationLog ("RenderContextPool: offline clone preparation complete");
        }
        else
        {
            logLine ("RenderContextPool::initializeContext - offline clone preparation failed: " + prepareError);
            appendInstrumentationLog ("RenderContextPool: offline clone preparation failed | error=" + prepareError);
        }

        return prepared;
    }
    catch (const std::exception& e)
    {
        logLine ("RenderContextPool: Failed to initialize context: " + juce::String (e.what()));
        return false;
    }
}

bool RenderContextPool::initializeFromLiveGraph (RenderContext& ctx, lumora::IRenderGraphCloneSource& source,
                                                 std::uint32_t outputNodeId, std::function<bool()> cancel)
{
    const GlobalMessageThreadWatchdog::ScopedSuppression suppress;

    try
    {
        if (isCancelled (cancel))
        {
            logLine ("[RenderContextPool] initializeFromLiveGraph: cancelled before live graph snapshot");
            return false;
        }

        lumora::RenderClonePayload payload;
        juce::String error;

        if (! callOnMessageThreadBlocking ([&]
            {
                if (isCancelled (cancel))
                    return false;

                payload = source.createRenderClonePayload();
                return true;
            }, 5000, error))
        {
            logLine ("[RenderContextPool] initializeFromLiveGraph: createRenderClonePayload MT invocation failed: "
                     + (error.isNotEmpty() ? error : juce::String ("cancelled before snapshot")));
            return false;
        }

        if (isCancelled (cancel))
        {
            logLine ("[RenderContextPool] initializeFromLiveGraph: cancelled after live graph snapshot");
            return false;
        }

        if (! payload.tree.isValid())
        {
            logLine ("[RenderContextPool] initializeFromLiveGraph: source produced invalid clone payload");
            return false;
        }

        return initializeFromPayload (ctx, payload, outputNodeId, std::move (cancel));
    }
    catch (const std::exception& e)
    {
        logLine ("[RenderContextPool] initializeFromLiveGraph exception: " + juce::String (e.what()));
        return false;
    }
}

bool RenderContextPool::initializeFromPayload (RenderContext& ctx, const lumora::RenderClonePayload& payload,
                                               std::uint32_t outputNodeId, std::function<bool()> cancel)
{
    const GlobalMessageThreadWatchdog::ScopedSuppression suppress;

    try
    {
        if (isCancelled (cancel))
        {
            logLine ("[RenderContextPool] initializeFromPayload: cancelled before offline clone build");
            return false;
        }

        if (! payload.tree.isValid())
        {
            logLine ("[RenderContextPool] initializeFromPayload: invalid clone payload");
            return false;
        }

        auto built = LumoraNodeGraph::buildOfflineRenderClone (payload, m_coreContext);

        if (built == nullptr)
        {
            logLine ("[RenderContextPool] initializeFromPayload: buildOfflineRenderClone failed");
            return false;
        }

        if (isCancelled (cancel))
        {
            logLine ("[RenderContextPool] initializeFromPayload: cancelled after offline clone build");
            destroyGraphSafely (built, "[RenderContextPool] initializeFromPayload: message-manager lock refused; leaking the unused clone");
            return false;
        }

        // The old graph is disconnected from the session before it goes, then
        // destroyed as a context destroys its graph.
        if (ctx.nodeGraph != nullptr)
        {
            disconnectGraph (*ctx.nodeGraph, ctx.audioSession.get());
            destroyGraphSafely (ctx.nodeGraph, "[RenderContextPool] initializeFromPayload: message-manager lock refused; leaking the previous graph");
        }

        ctx.nodeGraph = std::move (built);

        if (ctx.audioSession == nullptr)
        {
            logLine ("[RenderContextPool] initializeFromPayload: context has no AudioSession");
            return false;
        }

        juce::String error;

        if (! callOnMessageThreadBlocking ([&]
            {
                if (isCancelled (cancel))
                    return false;

                auto& session = *ctx.audioSession;
                session.setOfflineRenderingMode (true);

                if (auto* sessionEdit = session.getEdit())
                {
                    sessionEdit->getTransport().stop (false, false, false);
                    sessionEdit->getTransport().freePlaybackContext();
                }

                return session.ensureEditExists (false);
            }, 5000, error))
        {
            logLine ("[RenderContextPool] initializeFromPayload: AudioSession MT setup failed: "
                     + (error.isNotEmpty() ? error : juce::String ("cancelled before AudioSession setup")));
            return false;
        }

        if (! callOnMessageThreadBlocking ([&]
            {
                if (isCancelled (cancel))
                    return false;

                ctx.nodeGraph->connectToAudioSession (ctx.audioSession.get());
                ctx.audioSession->setLumoraNodeGraph (ctx.nodeGraph.get());
                return true;
            }, 5000, error))
        {
            logLine ("[RenderContextPool] initializeFromPayload: failed to connect graph to AudioSession: "
                     + (error.isNotEmpty() ? error : juce::String ("cancelled before AudioSession connect")));
            return false;
        }

        if (isCancelled (cancel))
        {
            logLine ("[RenderContextPool] initializeFromPayload: cancelled after AudioSession connect");
            return false;
        }

        ctx.nodeGraph->setForceUnifiedInputPassthrough (true);

        if (outputNodeId != 0 && ! ctx.nodeGraph->setActiveOutputNode (outputNodeId))
        {
            logLine ("[RenderContextPool] initializeFromPayload: failed to set active output node " + juce::String (outputNodeId));
            return false;
        }

        juce::String prepareError;

        if (! ctx.nodeGraph->prepareOfflineRenderClone (44100.0, 512, prepareError))
        {
            logLine ("[RenderContextPool] initializeFromPayload: prepareOfflineRenderClone failed: " + prepareError);
            return false;
        }

        return true;
    }
    catch (const std::exception& e)
    {
        logLine ("[RenderContextPool] initializeFromPayload exception: " + juce::String (e.what()));
        return false;
    }
}
