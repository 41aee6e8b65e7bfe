#include "lumora_engine_bridge/utils/RenderContext.h"

#include "lumora_core/utils/DefaultSettingsStore.h"
#include "lumora_core/utils/HeadlessMessageThread.h"
#include "lumora_core/utils/IUndoHost.h"
#include "lumora_core/utils/LumoraEnvironment.h"
#include "lumora_core/utils/LumoraLogging.h"
#include "lumora_core/utils/MessageDispatchWait.h"
#include "lumora_core/utils/MessageLoopGate.h"
#include "lumora_core/utils/MessageThreadInvoker.h"
#include "lumora_core/utils/TokenRegistry.h"
#include "lumora_engine_bridge/Models/TracktionProcessedFileCache.h"
#include "lumora_engine/edit/ProjectItemID.h"
#include "lumora_engine/playback/TransportControl.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

using namespace render_context_detail;

namespace
{
/** In a headless process, and while a headless message thread runs, engine
    work runs on the calling thread rather than being handed over. */
bool engineWorkStaysOnCallingThread()
{
    return lumora::environment::isHeadlessProcess() || lumora::threading::HeadlessMessageThread::getActive().isWorkerRunning();
}

/** Only a windowed process's threads other than the message thread hand engine
    work to the message thread; without a message manager it stays here too. */
bool needsHandOverToMessageThread()
{
    return ! engineWorkStaysOnCallingThread() && juce::MessageManager::getInstanceWithoutCreating() != nullptr
        && ! lumora::message_loop::isJuceMessageThread();
}

/** Runs the job on this thread as if it were the message thread. */
juce::Result runInPlaceOfMessageThread (const std::function<juce::Result()>& job)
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

template <typename T>
void keepAliveForever (std::unique_ptr<T>& owner)
{
    render_context_detail::keepAliveForever (std::shared_ptr<void> (owner.release(), [] (void*) {}));
}

/** Runs `destroy` where engine objects may be destroyed: directly without a
    message manager or on the message thread, else holding the message-manager
    lock. The lock is refused when the calling JUCE thread is asked to stop;
    destroying then could run engine teardown beside the message thread, so
    `keep` hands the objects to keepAliveForever instead and the leak is logged. */
template <typename Destroy, typename Keep>
void destroyUnderMessageManagerLock (Destroy&& destroy, Keep&& keep, const char* leakMessage)
{
    auto* mm = juce::MessageManager::getInstanceWithoutCreating();

    if (mm == nullptr || mm->isThisTheMessageThread())
    {
        destroy();
        return;
    }

    const lumora::message_loop::ScopedMessageThreadLock lock;

    if (lock.lockWasGained())
    {
        destroy();
        return;
    }

    lumora_logCurrentAssertion (__FILE__, __LINE__);
    logLine (leakMessage);
    keep();
}

/** Resets the member between the two destructor trace lines that name it. */
template <typename Pointer>
void resetTraced (const char* name, Pointer& member)
{
    dtorTrace ("[RC_DTOR] About to reset " + juce::String (name));
    member.reset();
    dtorTrace ("[RC_DTOR] " + juce::String (name) + " reset complete");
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
} // namespace

//==============================================================================
namespace render_context_detail
{
void keepAliveForever (std::shared_ptr<void> object)
{
    // The list itself is never destroyed either: what it keeps must outlive
    // every static destructor.
    static std::mutex lock;
    static auto* kept = new std::vector<std::shared_ptr<void>>();
    const std::lock_guard guard (lock);
    kept->push_back (std::move (object));
}

void logLine (const juce::String& text)
{
    if (juce::Logger::getCurrentLogger() != nullptr)
        juce::Logger::writeToLog (text);
    else
        std::fprintf (stderr, "%s\n", text.toRawUTF8());
}

void dtorTrace (const juce::String& text)
{
    if (! lumora::dtorTraceEnabled())
        return;

    std::fprintf (stderr, "%s\n", text.toRawUTF8());
    std::fflush (stderr);
}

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

juce::Result callOnMessageThreadBlocking (const std::function<juce::Result()>& job, int timeoutMs)
{
    if (! job)
        throw std::bad_function_call();

    if (engineWorkStaysOnCallingThread())
    {
        appendInstrumentationLog ("RenderContextPool: callOnMessageThreadBlocking direct invoke (headless)");
        return runInPlaceOfMessageThread (job);
    }

    if (juce::MessageManager::getInstanceWithoutCreating() == nullptr)
    {
        appendInstrumentationLog ("RenderContextPool: callOnMessageThreadBlocking direct invoke (no MessageManager)");
        return runInPlaceOfMessageThread (job);
    }

    if (lumora::message_loop::isJuceMessageThread())
        return job();

    // A job that has started is always waited for, so it may write into this
    // frame; one that has not started when the time runs out never runs.
    auto outcome = juce::Result::ok();
    const auto handedOver = MessageThreadInvoker::invokeBlockingResult ([&] { outcome = job(); }, timeoutMs, "RenderContextPool job");

    if (handedOver.failed())
    {
        appendInstrumentationLog ("RenderContextPool: callOnMessageThreadBlocking timeout | context=" + handedOver.getErrorMessage());
        return handedOver;
    }

    appendInstrumentationLog ("RenderContextPool: callOnMessageThreadBlocking success");
    return outcome;
}

/** Creates the context's Edit when it has none, and outside headless runs the
    processed-file cache bound to it; a failure says why, or gives
    reasonWhenNoEdit when the engine made no Edit without saying why. */
static juce::Result constructEditForContext (RenderContext& context, lumora::engine::Engine& engine, const char* reasonWhenNoEdit,
                                             lumora::LumoraCoreContext* coreContext)
{
    appendInstrumentationLog ("RenderContextPool: constructEditForContext enter");

    if (context.edit != nullptr)
    {
        appendInstrumentationLog ("RenderContextPool: constructEditForContext - Edit already exists, skipping creation");
        return juce::Result::ok();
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

        const auto createEdit = [&context, &options] { context.edit = lumora::engine::Edit::createEdit (std::move (options)); };

        if (needsHandOverToMessageThread())
        {
            // An Edit whose creation has started is waited for; one not started
            // within the limit is never made.
            if (const auto handedOver = MessageThreadInvoker::invokeBlockingResult (createEdit, 10000, "RenderContextPool Edit creation");
                handedOver.failed())
                return handedOver;
        }
        else
        {
            createEdit();
        }

        if (context.edit == nullptr)
            return juce::Result::fail (reasonWhenNoEdit);

        appendInstrumentationLog ("RenderContextPool: constructEditForContext edit created");
        // Headless runs have no processed-file cache; a windowed context has
        // one of its own, bound to its own Edit.
        if (lumora::environment::isHeadlessProcess())
        {
            appendInstrumentationLog ("RenderContextPool: constructEditForContext skipping TracktionProcessedFileCache (headless)");
            context.fileCache.reset();
        }
        else
        {
            appendInstrumentationLog ("RenderContextPool: constructEditForContext creating TracktionProcessedFileCache");
            context.fileCache = TracktionProcessedFileCache::create (engine, *context.edit, coreContext);
            appendInstrumentationLog ("RenderContextPool: constructEditForContext created TracktionProcessedFileCache");
        }

        appendInstrumentationLog ("RenderContextPool: constructEditForContext success");
        return juce::Result::ok();
    }
    catch (const std::exception& e)
    {
        const auto error = "Failed to create Edit: " + juce::String (e.what());
        appendInstrumentationLog ("RenderContextPool: constructEditForContext exception | " + error);
        return juce::Result::fail (error);
    }
    catch (...)
    {
        appendInstrumentationLog ("RenderContextPool: constructEditForContext unknown exception");
        return juce::Result::fail ("Failed to create Edit: unknown exception");
    }
}

juce::Result ensureEditOnMessageThread (RenderContext& context, lumora::engine::Engine& engine, lumora::LumoraCoreContext* coreContext)
{
    appendInstrumentationLog ("RenderContextPool: ensureEditOnMessageThread begin");

    // Every path reports alike: the construction's own reason, else the path's.
    const auto report = [] (const juce::Result& constructed, const char* successTrace, const char* failureTrace)
    {
        if (constructed.wasOk())
        {
            if (successTrace != nullptr)
                appendInstrumentationLog (successTrace);
        }
        else
        {
            appendInstrumentationLog (failureTrace + constructed.getErrorMessage());
        }

        return constructed;
    };

    if (engineWorkStaysOnCallingThread())
    {
        appendInstrumentationLog ("RenderContextPool: ensureEditOnMessageThread - headless mode, direct invoke");
        return report (constructEditForContext (context, engine, "Edit creation failed in headless mode", coreContext),
                       "RenderContextPool: ensureEditOnMessageThread headless success",
                       "RenderContextPool: ensureEditOnMessageThread headless failed | error=");
    }

    // Inline on the message thread and where the message-manager lock is held;
    // a construction that has started is waited for, so it may write here.
    auto constructed = juce::Result::ok();
    const auto handedOver = MessageThreadInvoker::invokeBlockingResult (
        [&] { constructed = constructEditForContext (context, engine, "Edit creation failed on message thread", coreContext); }, 5000,
        "RenderContextPool Edit construction");

    if (handedOver.wasOk())
        return report (constructed, "RenderContextPool: ensureEditOnMessageThread success",
                       "RenderContextPool: ensureEditOnMessageThread invoke failed | error=");

    logLine ("RenderContextPool: Message thread timeout creating Edit - falling back to headless creation");
    return report (constructEditForContext (context, engine, "Timed out waiting for message thread to create Edit", coreContext), nullptr,
                   "RenderContextPool: ensureEditOnMessageThread fallback failed | error=");
}

bool destroyRenderContextOnDispatchThread (std::shared_ptr<RenderContext>& context, int timeoutMs)
{
    if (context == nullptr)
        return true;

    auto holder = std::make_shared<std::shared_ptr<RenderContext>> (std::move (context));
    context.reset();

    // With no thread to hand it to, nothing else can touch the engine objects.
    // The invoker runs it inline on the message thread and the headless worker.
    if (! lumora::threading::HeadlessMessageThread::getActive().isWorkerRunning()
        && juce::MessageManager::getInstanceWithoutCreating() == nullptr)
    {
        holder->reset();
        return true;
    }

    if (MessageThreadInvoker::invokeBlockingResult ([holder] { holder->reset(); }, timeoutMs, "RenderContextPool context destruction").wasOk()
        || *holder == nullptr)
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

//==============================================================================
std::shared_ptr<RenderContext> RenderContext::create (lumora::engine::Engine& engine, lumora::LumoraCoreContext* coreContext,
                                                      bool withOwnEdit)
{
    try
    {
        auto context = std::make_shared<RenderContext>();

        if (! withOwnEdit)
        {
            appendInstrumentationLog ("RenderContextPool: createNewContext skipping unused standalone Edit for cache-owned context");
        }
        else if (const auto edited = ensureEditOnMessageThread (*context, engine, coreContext); edited.failed())
        {
            logLine ("RenderContextPool: " + edited.getErrorMessage());
            return {};
        }

        context->nodeGraph = std::make_unique<LumoraNodeGraph> (lumora::sharedNullUndoHost(), coreContext);

        if (const auto named = context->ensureFileNaming (coreContext); named.failed())
        {
            logLine ("RenderContextPool: Failed to create FileNamingUtility for new context: " + named.getErrorMessage());
            return {};
        }

        context->deviceAdapter = std::make_unique<TracktionDeviceAdapter> (engine, &settingsStoreOf (coreContext));
        context->deviceAdapter->initializeOffline();
        context->audioSession = std::make_unique<AudioSession> (engine, *context->deviceAdapter, true, false);

        AttachStep failedStep {};

        if (const auto attached = context->attachGraph ({}, failedStep); attached.failed())
        {
            logLine ((failedStep == AttachStep::sessionPreparation ? "RenderContextPool: Failed to prepare AudioSession for new context: "
                                                                   : "RenderContextPool: Failed to connect LumoraNodeGraph to AudioSession: ")
                     + attached.getErrorMessage());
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

juce::Result RenderContext::attachGraph (const std::function<bool()>& cancel, AttachStep& failedStep)
{
    jassert (audioSession != nullptr && nodeGraph != nullptr);

    failedStep = AttachStep::sessionPreparation;
    const auto sessionReady = callOnMessageThreadBlocking ([&]
    {
        if (cancel && cancel())
            return juce::Result::fail ("cancelled before AudioSession setup");

        auto& session = *audioSession;
        session.setOfflineRenderingMode (true);

        if (auto* sessionEdit = session.getEdit())
        {
            sessionEdit->getTransport().stop (false, false, false);
            sessionEdit->getTransport().freePlaybackContext();
        }

        return session.ensureEditExists (false) ? juce::Result::ok()
                                                : juce::Result::fail ("the audio session could not create its Edit");
    }, 5000);

    if (sessionReady.failed())
        return sessionReady;

    failedStep = AttachStep::graphConnection;
    return callOnMessageThreadBlocking ([&]
    {
        if (cancel && cancel())
            return juce::Result::fail ("cancelled before AudioSession connect");

        nodeGraph->connectToAudioSession (audioSession.get());
        audioSession->setLumoraNodeGraph (nodeGraph.get());
        return juce::Result::ok();
    }, 5000);
}

juce::Result RenderContext::ensureFileNaming (lumora::LumoraCoreContext* coreContext)
{
    if (fileNaming != nullptr)
        return juce::Result::ok();

    auto& settings = settingsStoreOf (coreContext);
    const auto& tokens = tokenRegistryOf (coreContext);

    return callOnMessageThreadBlocking ([&]
    {
        fileNaming = std::make_unique<FileNamingUtility> (&settings, &tokens);
        return fileNaming != nullptr ? juce::Result::ok() : juce::Result::fail ("no file-naming utility was made");
    }, 5000);
}

juce::Result RenderContext::prepareForOfflineRender()
{
    juce::String error;

    if (nodeGraph->prepareOfflineRenderClone (preparationSampleRate, preparationBlockSize, error))
        return juce::Result::ok();

    return juce::Result::fail (error);
}

void RenderContext::replaceGraph (std::unique_ptr<LumoraNodeGraph> graph, const char* leakMessage)
{
    if (nodeGraph != nullptr)
    {
        disconnectGraph (*nodeGraph, audioSession.get());
        destroyGraph (nodeGraph, leakMessage);
    }

    nodeGraph = std::move (graph);
}

void RenderContext::destroyGraph (std::unique_ptr<LumoraNodeGraph>& graph, const char* leakMessage)
{
    if (graph != nullptr)
        destroyUnderMessageManagerLock ([&graph] { graph.reset(); }, [&graph] { keepAliveForever (graph); }, leakMessage);
}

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

    // The engine objects go in two scopes of the message-manager lock: the graph
    // first, while the session and the Edits its nodes may refer to still exist.
    destroyUnderMessageManagerLock ([this] { resetTraced ("nodeGraph", nodeGraph); },
                                    [this] { keepAliveForever (nodeGraph); },
                                    "[RC_DTOR] MML scope-1 acquisition failed; intentionally leaking nodeGraph to avoid UB");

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

    // The naming utility and the file cache are reset without the lock.
    resetTraced ("fileNaming", fileNaming);
    resetTraced ("fileCache", fileCache);

    destroyUnderMessageManagerLock (
        [this]
        {
            resetTraced ("audioSession", audioSession);
            resetTraced ("deviceAdapter", deviceAdapter);
            resetTraced ("edit", edit);
        },
        [this]
        {
            keepAliveForever (audioSession);
            keepAliveForever (deviceAdapter);
            keepAliveForever (edit);
        },
        "[RC_DTOR] MML scope-2 acquisition failed; intentionally leaking audioSession + deviceAdapter + edit to avoid UB");

    dtorTrace ("[RC_DTOR] destructor completing");
}
