/*
 * Provides a device adapter that can be put in an offline state and a session that owns one engine
 * Edit. The adapter changes its flags and cached description under a lock, then tells its
 * listeners outside it. The session makes its Edit at construction or on a later ensureEditExists,
 * on a thread that may stand for the message thread. Teardown stops the transport and drops the
 * graph pointer before the Edit goes.
 */
#include "lumora_engine_bridge/utils/AudioSession.h"

#include "lumora_core/utils/HeadlessMessageThread.h"
#include "lumora_core/utils/LumoraEnvironment.h"
#include "lumora_core/utils/MessageLoopGate.h"
#include "lumora_core/utils/MessageThreadInvoker.h"
#include "lumora_engine/devices/DeviceManager.h"
#include "lumora_engine/edit/ProjectItemID.h"
#include "lumora_engine/playback/TransportControl.h"

TracktionDeviceAdapter::TracktionDeviceAdapter (lumora::engine::Engine& e, lumora::ISettingsStore* store)
    : engine (e), settingsStore (store)
{
}

TracktionDeviceAdapter::~TracktionDeviceAdapter()
{
    // Shutting down calls the listeners, so whatever they refer to must still be alive at this
    // point.
    if (initialised.load())
        shutdown();
}

juce::String TracktionDeviceAdapter::errorCodeToString (ErrorCode code)
{
    switch (code)
    {
        case Success:                   return "Success";
        case DeviceNotFound:            return "Device Not Found";
        case UnsupportedConfiguration:  return "Unsupported Configuration";
        case InitializationFailed:      return "Initialization Failed";
        case TracktionEngineError:      return "Tracktion Engine Error";
        case InvalidParameter:          return "Invalid Parameter";
    }

    return "Unknown";
}

TracktionDeviceAdapter::ErrorCode TracktionDeviceAdapter::initialize (int, int)
{
    if (initialised.load() && ! offline.load())
        return Success;

    // A second initialisation starts over from the uninitialised state.
    initialised.store (false);
    // With initialised cleared, initializeOffline takes its full path through enterState, which
    // also resets the cached description and notifies the listeners.
    offline.store (false);

    const bool headless = lumora::environment::isHeadlessProcess();
    initializeOffline();

    if (! headless && engine.getDeviceManager().getAudioDeviceManager() == nullptr)
        return Success;

    return DeviceNotFound;
}

void TracktionDeviceAdapter::shutdown()
{
    if (initialised.load())
        enterState (false, false);
}

void TracktionDeviceAdapter::initializeOffline()
{
    // An adapter already initialised only has its flag changed; no listener is called and the
    // cached description stays.
    if (initialised.load())
    {
        offline.store (true);
        return;
    }

    enterState (true, true);
}

void TracktionDeviceAdapter::enterState (bool isInitialised, bool isOffline)
{
    {
        const std::lock_guard lock (stateLock);
        cachedDeviceDescription = {};
        initialised.store (isInitialised);
        offline.store (isOffline);
    }

    // Called after the lock is released, because broadcastChange takes stateLock itself.
    broadcastChange();
}

void TracktionDeviceAdapter::broadcastChange()
{
    std::vector<std::function<void()>> toNotify;

    {
        // Listeners run from a copy without the lock, so one may call addListener or
        // getCachedDeviceDescription. A listener added during a round is first called in the next
        // one.
        const std::lock_guard lock (stateLock);
        toNotify = listeners;
    }

    for (auto& listener : toNotify)
        if (listener)
            listener();
}

juce::String TracktionDeviceAdapter::getCachedDeviceDescription() const
{
    const std::lock_guard lock (stateLock);
    return cachedDeviceDescription;
}

void TracktionDeviceAdapter::addListener (std::function<void()> listener)
{
    const std::lock_guard lock (stateLock);
    listeners.push_back (std::move (listener));
}

//==============================================================================
AudioSession::AudioSession (lumora::engine::Engine& e, TracktionDeviceAdapter& adapter,
                            bool offlineRenderingMode, bool deferEditCreation)
    : engine (e), deviceAdapter (adapter)
{
    if (offlineRenderingMode)
        offlineRendering.store (true, std::memory_order_release);

    // The result is not checked, so edit can still be null after construction; with deferral it
    // stays null until ensureEditExists is called.
    if (! deferEditCreation)
        ensureEditExists (false);
}

AudioSession::~AudioSession()
{
    teardownForShutdown (false);
}

bool AudioSession::ensureEditExists (bool)
{
    if (edit != nullptr)
        return true;

    auto create = [this]
    {
        // Checked again because this may run on another thread, after the check above was made.
        if (edit != nullptr)
            return;

        // The session's own random source: several render workers create
        // sessions at once, and the shared system generator is not thread-safe.
        juce::Random random;
        lumora::engine::Edit::Options options { engine };
        options.editState = lumora::engine::createEmptyEdit (engine);
        // nextInt excludes its limit, so the item number lies between 0 and 67108862.
        options.editProjectItemID = lumora::engine::ProjectItemID (0, random.nextInt (0x3ffffff));
        options.numUndoLevelsToStore = 0;
        edit = lumora::engine::Edit::createEdit (std::move (options));
    };

    const auto headless = lumora::threading::HeadlessMessageThread::getActive();

    // The running worker is tested first: a headless process with a worker hands the job to it,
    // although being headless would otherwise be enough to create the Edit right here.
    if (headless.isWorkerRunning() && ! headless.isCallerWorker())
        MessageThreadInvoker::invokeBlocking (create, 20000, "AudioSession::ensureEditExists");
    else if (headless.isCallerWorker() || lumora::environment::isHeadlessProcess()
             || lumora::message_loop::isCurrentThreadAllowed() || lumora::message_loop::detail::t_exclusiveAccessThread)
        create(); // the calling thread stands for the message thread
    else
        MessageThreadInvoker::invokeBlocking (create, 20000, "AudioSession::ensureEditExists");

    // Judged by the Edit itself, which covers both a hand-over that did not run and a creation
    // that gave nothing.
    return edit != nullptr;
}

void AudioSession::teardownForShutdown (bool)
{
    // Only the first call does the work. RenderContext's destructor tears the session down
    // explicitly, and the session's own destructor then returns here.
    if (tornDown.exchange (true))
        return;

    if (edit != nullptr)
        edit->getTransport().stop (false, false, false);

    // Cleared before the Edit is destroyed, so a later load of the pointer no longer finds the
    // graph.
    connectedGraph.store (nullptr, std::memory_order_release);
    edit.reset();
}
