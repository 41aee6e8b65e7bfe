#include "lumora_engine_bridge/Models/AudioSession.h"

#include "lumora_core/Models/ITransportContextManager.h"
#include "lumora_core/Models/IUnifiedGraphBuilder.h"
#include "lumora_core/Models/LumoraNodeGraph.h"
#include "lumora_core/utils/HeadlessMessageThread.h"
#include "lumora_core/utils/LumoraEnvironment.h"
#include "lumora_core/utils/MessageLoopGate.h"
#include "lumora_core/utils/MessageThreadInvoker.h"
#include "lumora_engine/devices/DeviceManager.h"
#include "lumora_engine/devices/WaveDevices.h"
#include "lumora_engine/edit/Clip.h"
#include "lumora_engine/edit/ProjectItemID.h"
#include "lumora_engine/engine/AudioFile.h"
#include "lumora_engine/playback/EditPlaybackContext.h"
#include "lumora_engine_bridge/Models/AudioSystemManager.h"
#include "lumora_engine_bridge/Models/LumoraTracktionPlugin.h"
#include "lumora_engine_bridge/Models/TracktionUnifiedGraphBuilder.h"

#include <cmath>
#include <thread>

namespace
{
constexpr std::uint32_t contextChangedRebuildReason = 256;

/** The text for the exception being handled: the prefix and a standard
    exception's message, or the text for any other thrown object. */
juce::String describeCurrentException (const char* prefix, const char* unknownText)
{
    try
    {
        throw;
    }
    catch (const std::exception& e)
    {
        return prefix + juce::String (e.what());
    }
    catch (...)
    {
        return unknownText;
    }
}
} // namespace

//==============================================================================
void AudioSession::TracktionTransportAdapter::play()
{
    if (transport != nullptr)
        transport->play (false);
}

void AudioSession::TracktionTransportAdapter::playForce()
{
    if (transport != nullptr)
        transport->play (true);
}

void AudioSession::TracktionTransportAdapter::stop()
{
    if (transport != nullptr)
        transport->stop (false, false, true);
}

bool AudioSession::TracktionTransportAdapter::isPlaying() const
{
    return transport != nullptr && transport->isPlaying();
}

void AudioSession::TracktionTransportAdapter::seekToSeconds (double seconds)
{
    if (transport != nullptr)
        transport->setPosition (seconds);
}

//==============================================================================
AudioSession::AudioSession (lumora::engine::Engine& e, TracktionDeviceAdapter& adapter,
                            bool offlineMode, bool deferEditCreation)
    : engine (e), deviceAdapter (adapter),
      quiesceState (std::make_shared<lumora::threading::WeakRefDispatchHelper::QuiesceState>())
{
    if (offlineMode)
        offlineRenderingMode.store (true, std::memory_order_release);

    // A session without an Edit is valid: it makes one when it is needed.
    if (! deferEditCreation)
        ensureEditExists (false);
}

AudioSession::~AudioSession()
{
    shuttingDown.store (true, std::memory_order_release);
    teardownForShutdown (false);
    masterReference.clear();
}

//==============================================================================
bool AudioSession::ensureEditExists (bool force)
{
    if (edit != nullptr)
        return true;

    const bool offline = isOfflineRenderingMode();

    // Outside offline rendering a headless run keeps no Edit until one is forced:
    // it would only route a transport nobody listens to.
    if (! force && ! offline && lumora::environment::isHeadlessProcess())
        return true;

    bool created = false;
    auto create = [this, &created] { created = createEditOnMessageThread(); };

    const auto headless = lumora::threading::HeadlessMessageThread::getActive();

    if (headless.isWorkerRunning() && ! headless.isCallerWorker())
        MessageThreadInvoker::invokeBlocking (create, 20000, "AudioSession::ensureEditExists");
    else if (headless.isCallerWorker() || lumora::environment::isHeadlessProcess()
             || lumora::message_loop::isCurrentThreadAllowed() || lumora::message_loop::detail::t_exclusiveAccessThread)
        create(); // the calling thread stands for the message thread
    else
        MessageThreadInvoker::invokeBlocking (create, 20000, "AudioSession::ensureEditExists");

    return created && edit != nullptr;
}

bool AudioSession::createEditOnMessageThread()
{
    if (edit != nullptr)
        return true;

    // The session's own random source: several render workers create sessions
    // at once, and the shared system generator is not thread-safe.
    juce::Random random;
    lumora::engine::Edit::Options options { engine };
    options.editState = lumora::engine::createEmptyEdit (engine);
    options.editProjectItemID = lumora::engine::ProjectItemID (0, random.nextInt (0x3ffffff));
    options.numUndoLevelsToStore = 0;
    edit = lumora::engine::Edit::createEdit (std::move (options));

    if (edit == nullptr)
        return false;

    if (edit->getTempoSequence().getNumTempos() == 0)
        edit->getTempoSequence().insertTempo (0.0, 120.0);

    stateMachine.resetState (TransportState::Stopped);
    edit->ensureNumberOfAudioTracks (1);

    auto& transport = edit->getTransport();
    const bool offline = isOfflineRenderingMode();

    if (! offline)
    {
        ensureContextForPlayback ("Initial Edit creation", false);

        if (auto* out = engine.getDeviceManager().getDefaultWaveOutDevice(); out != nullptr && out->isEnabled())
            for (auto* track : edit->getAudioTracks())
                track->getOutput().setOutputToDeviceID (out->getDeviceID());
    }

    if (edit->getLength() <= 0.0)
        transport.setPosition (0.0);

    transport.addListener (this);

    if (! offline && lumora::environment::isInteractiveRun())
    {
        transport.addChangeListener (this);
        listeningToTransport = true;
    }

    transportPlayingPublished.store (transport.isPlaying(), std::memory_order_release);
    return true;
}

lumora::engine::Edit* AudioSession::getEdit() const
{
    if (edit == nullptr && ! shuttingDown.load (std::memory_order_acquire))
    {
        const juce::ScopedLock sl (editCreationMutex);

        if (edit == nullptr && ! shuttingDown.load (std::memory_order_acquire))
            const_cast<AudioSession*> (this)->ensureEditExists (false);
    }

    return edit.get();
}

lumora::engine::WaveAudioClip* AudioSession::getCurrentWaveClip() const
{
    auto* e = getEdit();

    if (e == nullptr)
        return nullptr;

    for (auto* track : e->getAudioTracks())
        for (auto* clip : track->getClips())
            if (auto* wave = dynamic_cast<lumora::engine::WaveAudioClip*> (clip))
                return wave;

    return nullptr;
}

//==============================================================================
bool AudioSession::isPlaybackContextReady() const
{
    if (isOfflineRenderingMode())
        return true;

    return edit != nullptr && edit->getTransport().getCurrentPlaybackContext() != nullptr;
}

bool AudioSession::hasNonZeroEditLength() const
{
    if (isOfflineRenderingMode())
        return true;

    return edit != nullptr && edit->getLength() > 0.0;
}

void AudioSession::ensurePlaybackContextAllocated()
{
    if (edit != nullptr)
        edit->getTransport().ensureContextAllocated (false);
}

bool AudioSession::isTransportPlaying() const
{
    return edit != nullptr && edit->getTransport().isPlaying();
}

bool AudioSession::isTransportStopping() const
{
    return edit != nullptr && edit->getTransport().isStopping();
}

double AudioSession::getTransportPositionSeconds() const
{
    return edit != nullptr ? edit->getTransport().getPosition() : 0.0;
}

lumora::ITransport* AudioSession::getTransportInterface()
{
    transportAdapter.transport = edit != nullptr ? &edit->getTransport() : nullptr;
    return &transportAdapter;
}

void AudioSession::seekTransportToSeconds (double seconds)
{
    getTransportInterface()->seekToSeconds (seconds);
}

void AudioSession::playTransportForce()
{
    getTransportInterface()->playForce();
}

std::uint64_t AudioSession::addChangedCallback (std::function<void()> callback)
{
    if (callback == nullptr)
        return 0;

    return changedCallbacks.add (std::move (callback));
}

void AudioSession::removeChangedCallback (std::uint64_t id)
{
    changedCallbacks.remove (id);
}

void AudioSession::sendChangeMessage()
{
    if (lumora::environment::isInteractiveRun())
        changedCallbacks.call();
}

bool AudioSession::setPlaybackSpeed (double speed)
{
    if (! std::isfinite (speed) || speed <= 0.0)
        return false;

    requestedPlaybackSpeed = speed;
    currentPlaybackSpeed.store (speed, std::memory_order_release);
    return true;
}

bool AudioSession::hasPlaybackSpeedTarget() const
{
    return getCurrentWaveClip() != nullptr;
}

lumora::ITransportContextManager* AudioSession::getContextManager() const
{
    auto* graph = nodeGraph.load (std::memory_order_acquire);
    return graph != nullptr ? graph->getTransportContextManager() : nullptr;
}

bool AudioSession::isInsertModeActive() const
{
    auto* graph = nodeGraph.load (std::memory_order_acquire);

    if (graph == nullptr)
        return false;

    auto* builder = graph->getUnifiedGraphBuilder();
    return builder != nullptr && builder->isInsertMode() && builder->getInsertModeBuffer() != nullptr;
}

//==============================================================================
void AudioSession::notifyStateChange (const TransportStateChangeInfo& info)
{
    auto snapshot = stateMachine.getListenersSnapshot();

    postWeakRefAsync ([snapshot = std::move (snapshot), info] (AudioSession* self)
                      {
                          self->stateMachine.forEachListenerStillRegistered (snapshot, info);
                      });
}

void AudioSession::changeListenerCallback (juce::ChangeBroadcaster*)
{
    if (edit == nullptr)
        return;

    const bool playing = edit->getTransport().isPlaying();
    const bool was = transportPlayingPublished.exchange (playing, std::memory_order_acq_rel);

    if (was && ! playing)
    {
        const juce::String reason ("Transport stopped (change event)");
        const auto state = stateMachine.getCurrentState();

        // The table has no Playing -> Stopped step: a playing transport that
        // stops by itself goes through Stopping, as a stop the user asks for does.
        if (state == TransportState::Playing)
            stateMachine.transitionToState (TransportState::Stopping, reason);

        if (state == TransportState::Preparing || state == TransportState::Playing)
            stateMachine.transitionToState (TransportState::Stopped, reason);
    }
}

void AudioSession::playbackContextChanged()
{
    const double length = edit != nullptr ? edit->getLength() : 0.0;
    const bool ready = edit != nullptr && edit->getTransport().getCurrentPlaybackContext() != nullptr;

    if ((length > 0.0 && lastContextEditLength <= 0.0) || (ready && ! lastContextReady))
    {
        auto* graph = nodeGraph.load (std::memory_order_acquire);

        if (ready && length > 0.0 && graph != nullptr)
        {
            if (auto* builder = dynamic_cast<TracktionUnifiedGraphBuilder*> (graph->getUnifiedGraphBuilder()))
            {
                builder->setPendingEditNode (builder->createEditSourceFromCurrentContent());
                graph->scheduleUnifiedRebuild (static_cast<GraphRebuildCoordinator::RebuildReason> (contextChangedRebuildReason),
                                               ChangeOrigin::Internal);
            }
        }

        if (graph != nullptr && graph->hasPendingUnifiedRebuild() && graph->areDependenciesReadyForUnifiedRebuild())
        {
            const auto taken = graph->getGraphRebuildCoordinator()->debounceRequest.take();
            const auto reason = taken.reasons != 0 ? taken.reasons : contextChangedRebuildReason;
            graph->scheduleUnifiedRebuild (static_cast<GraphRebuildCoordinator::RebuildReason> (reason), taken.origin);
        }
    }

    lastContextEditLength = length;
    lastContextReady = ready;
    sendChangeMessage();
}

//==============================================================================
void AudioSession::ensureContextForPlayback (const juce::String& reason, bool force)
{
    if (isOfflineRenderingMode() || edit == nullptr)
        return;

    if (auto* manager = getContextManager())
        manager->ensureContextAllocated (reason, force);
    else if (! isInsertModeActive())
        edit->getTransport().ensureContextAllocated (force);
}

bool AudioSession::isContextReadyToPlay() const
{
    auto* context = edit != nullptr ? edit->getTransport().getCurrentPlaybackContext() : nullptr;
    return context != nullptr && context->isPlaybackGraphCreated();
}

void AudioSession::stopTransport()
{
    // Cleared before the transport's change message arrives, so a stop made
    // here is not taken for the transport stopping by itself.
    edit->getTransport().getTransportState().stop (false, false, true);
    transportPlayingPublished.store (false, std::memory_order_release);
}

void AudioSession::confirmStart()
{
    transportPlayingPublished.store (true, std::memory_order_release);

    if (audioSystemManager != nullptr)
    {
        audioSystemManager->eofLatched = false;
        audioSystemManager->eofStallTicks = 0;
        audioSystemManager->eofLastPosition = -1.0;
    }
}

bool AudioSession::startPlayback (bool fromStart)
{
    const auto state = stateMachine.getCurrentState();

    if (state == TransportState::Pausing || state == TransportState::Stopping || state == TransportState::Error)
        return false;

    if (edit == nullptr || edit->getLength() <= 0.0)
        return false;

    if (! isOfflineRenderingMode())
    {
        auto* manager = getContextManager();

        if (manager != nullptr)
            manager->ensureContextAllocated ("Before starting playback", true);
        else if (! isInsertModeActive())
            edit->getTransport().ensureContextAllocated (false);

        if (! isInsertModeActive() && ! isContextReadyToPlay())
        {
            stateMachine.transitionToState (TransportState::Error, "PlaybackContext not ready");
            return false;
        }
    }

    auto& transport = edit->getTransport();

    if (fromStart)
        transport.setPosition (0.0);

    if (! stateMachine.transitionToState (TransportState::Playing, "Starting playback") || edit == nullptr)
        return false;

    {
        const juce::ScopedLock sl (sessionMutex);
        lastErrorMessage.clear();
    }

    bool createdInhibitor = false;

    try
    {
        if (reallocationInhibitor == nullptr)
        {
            reallocationInhibitor = std::make_unique<lumora::engine::TransportControl::ReallocationInhibitor> (transport);
            ++startInhibitorGeneration;
            createdInhibitor = true;
        }

        const auto generation = startInhibitorGeneration;

        ensureContextForPlayback ("Before transport start", true);
        transport.getTransportState().play (false);

        if (transport.isPlaying())
        {
            confirmStart();
            return true;
        }

        if (startVerificationTimer == nullptr)
            startVerificationTimer = std::make_unique<TransportStartVerificationTimer> (*this);

        startVerificationTimer->stopTimer();
        startVerificationTimer->releaseInhibitorOnFailure = createdInhibitor;
        startVerificationTimer->inhibitorGenerationAtStart = generation;
        startVerificationTimer->restoreCountAtStart = transportRestoreCount;
        startVerificationTimer->startTimer (100);
        return true;
    }
    catch (...)
    {
        transportPlayingPublished.store (false, std::memory_order_release);

        if (createdInhibitor)
            reallocationInhibitor.reset();

        stateMachine.transitionToState (TransportState::Error,
                                        describeCurrentException ("Exception: ", "Unknown exception during transport start"));
        return false;
    }
}

void AudioSession::TransportStartVerificationTimer::timerCallback()
{
    stopTimer();
    auto& s = *owner;

    if (s.shuttingDown.load (std::memory_order_acquire))
        return;

    const bool interactive = lumora::environment::isInteractiveRun();

    if (! interactive && juce::MessageManager::getInstanceWithoutCreating() == nullptr)
        return;

    if (s.edit == nullptr)
        return;

    if (s.edit->getTransport().isPlaying())
    {
        s.transportPlayingPublished.store (true, std::memory_order_release);

        // A graph swap that restored the transport meanwhile has re-armed the
        // end-of-file monitor itself.
        if (restoreCountAtStart == s.transportRestoreCount)
            s.confirmStart();

        return;
    }

    s.transportPlayingPublished.store (false, std::memory_order_release);

    bool clipAtStart = false;

    for (auto* track : s.edit->getAudioTracks())
        for (auto* clip : track->getClips())
            if (const auto pos = clip->getPosition(); pos.getStart() <= 0.0 && pos.getEnd() > 0.0)
                clipAtStart = true;

    const juce::String message = juce::String ("Transport failed to start")
                               + (clipAtStart ? "" : " (no clips at timeline start)");

    if (interactive && s.stateMachine.getCurrentState() == TransportState::Playing)
    {
        {
            const juce::ScopedLock sl (s.sessionMutex);
            s.lastErrorMessage = message;
        }

        s.stateMachine.transitionToState (TransportState::Error, message);
    }

    if (releaseInhibitorOnFailure && s.reallocationInhibitor != nullptr
        && s.startInhibitorGeneration == inhibitorGenerationAtStart)
        s.reallocationInhibitor.reset();
}

bool AudioSession::stopPlayback()
{
    const auto state = stateMachine.getCurrentState();

    if (state == TransportState::Stopped)
        return true;

    if (state == TransportState::Preparing)
    {
        ++loadGeneration;
        fileLoadInProgress.store (false, std::memory_order_release);
        stateMachine.transitionToState (TransportState::Stopped, "Stopped from Preparing (load cancelled)");
        return true;
    }

    if (state == TransportState::Error || edit == nullptr)
        return false;

    try
    {
        if (! stateMachine.transitionToState (TransportState::Stopping, "Stopping playback"))
            return false;

        stopTransport();
        stateMachine.transitionToState (TransportState::Stopped, "Playback stopped successfully");

        if (! edit->getTransport().isPlaying())
            edit->getTransport().setPosition (0.0);

        if (reallocationInhibitor != nullptr)
        {
            if (shuttingDown.load (std::memory_order_acquire))
            {
                reallocationInhibitor.reset();
            }
            else
            {
                // Released on the message thread once the stop has settled; kept
                // when playback has started again by then.
                auto held = std::make_shared<std::unique_ptr<lumora::engine::TransportControl::ReallocationInhibitor>> (std::move (reallocationInhibitor));

                const bool posted = postWeakRefAsync ([held] (AudioSession* self)
                {
                    if (self->edit == nullptr || self->edit->getTransport().isPlaying())
                        self->reallocationInhibitor = std::move (*held);
                    else
                        held->reset();
                });

                if (! posted && *held != nullptr)
                    reallocationInhibitor = std::move (*held);
            }
        }

        return true;
    }
    catch (...)
    {
        stateMachine.transitionToState (TransportState::Error,
                                        describeCurrentException ("Exception during playback stop: ", "Unknown exception during playback stop"));
        return false;
    }
}

bool AudioSession::pausePlayback()
{
    const auto state = stateMachine.getCurrentState();

    if (state == TransportState::Paused)
        return true;

    if ((state != TransportState::Playing && state != TransportState::Pausing) || edit == nullptr)
        return false;

    try
    {
        if (! stateMachine.transitionToState (TransportState::Pausing, "Pausing playback"))
            return false;

        stopTransport();
        stateMachine.transitionToState (TransportState::Paused, "Playback paused successfully");
        return true;
    }
    catch (...)
    {
        stateMachine.transitionToState (TransportState::Error,
                                        describeCurrentException ("Exception during playback pause: ", "Unknown exception during playback pause"));
        return false;
    }
}

bool AudioSession::seekToPosition (double seconds)
{
    if (! std::isfinite (seconds) || edit == nullptr || stateMachine.getCurrentState() == TransportState::Error)
        return false;

    auto& transport = edit->getTransport();
    const double target = juce::jlimit (0.0, std::max (edit->getLength(), 0.0), seconds);

    if (std::abs (target - transport.getPosition()) < 0.25)
    {
        transport.setPosition (target);
        return true;
    }

    try
    {
        // A long jump stops the transport first so that the graph does not
        // render across it, and starts it again once the jump has settled.
        const bool wasPlaying = transport.isPlaying();
        stopTransport();
        transport.setPosition (target);
        std::this_thread::sleep_for (std::chrono::milliseconds (35));

        if (wasPlaying)
        {
            transport.getTransportState().play (false);
            transportPlayingPublished.store (true, std::memory_order_release);
        }
    }
    catch (...)
    {
        transport.setPosition (target);
    }

    return true;
}

bool AudioSession::setLooping (bool shouldLoop)
{
    if (edit == nullptr)
        return false;

    if (shouldLoop && edit->getLength() <= 0.1)
        return false;

    edit->getTransport().looping = shouldLoop;

    refreshBuilderLoopState();
    return true;
}

void AudioSession::clearLoopPoints()
{
    if (edit == nullptr)
        return;

    auto& transport = edit->getTransport();
    transport.looping = false;
    transport.setLoopRange ({ 0.0, edit->getLength() });
    refreshBuilderLoopState();
}

void AudioSession::refreshBuilderLoopState()
{
    if (auto* graph = nodeGraph.load (std::memory_order_acquire))
        if (auto* builder = dynamic_cast<TracktionUnifiedGraphBuilder*> (graph->getUnifiedGraphBuilder()))
            builder->refreshLoopStateSnapshot();
}

void AudioSession::unloadCurrentFile()
{
    const auto headless = lumora::threading::HeadlessMessageThread::getActive();
    const bool onTarget = headless.isCallerWorker() || lumora::message_loop::isCurrentThreadAllowed()
                          || juce::MessageManager::getInstanceWithoutCreating() == nullptr;

    if (! onTarget)
    {
        MessageThreadInvoker::invokeBlocking ([this] { unloadCurrentFile(); }, 10000, "AudioSession::unloadCurrentFile");
        return;
    }

    juce::File kept;

    {
        const juce::ScopedLock sl (sessionMutex);
        kept = currentFile;
    }

    if (edit != nullptr)
    {
        const double length = edit->getLength();
        const double span = length > 0.0 ? length : 1.0e9;

        for (auto* track : edit->getAudioTracks())
            lumora::engine::deleteRegion (*track, { 0.0, span });

        // No reader may keep the file open once it is no longer loaded.
        if (kept.existsAsFile())
            engine.getAudioFileManager().releaseFile (lumora::engine::AudioFile (engine, kept));
    }

    {
        const juce::ScopedLock sl (sessionMutex);
        currentFile = juce::File();
        currentSourceFile = juce::File();
    }

    hasLoadedFile.store (false, std::memory_order_release);
    loadedDuration.store (0.0, std::memory_order_release);
    sourceDuration.store (0.0, std::memory_order_release);
    playingProcessedAudio = false;
}

AudioSessionInfo AudioSession::getCurrentSessionInfo() const
{
    const juce::ScopedLock sl (sessionMutex);
    AudioSessionInfo info;
    info.currentFile = currentFile;
    info.sourceFile = currentSourceFile;
    info.errorMessage = lastErrorMessage;

    if (edit != nullptr)
    {
        auto& transport = edit->getTransport();
        const auto loop = transport.getLoopRange();
        info.position = transport.getPosition();
        info.isPlaying = transport.isPlaying();
        info.isLooping = transport.looping.get();
        info.loopStart = loop.getStart();
        info.loopEnd = loop.getEnd();
    }

    info.duration = loadedDuration.load (std::memory_order_acquire);
    return info;
}

juce::String AudioSession::getLastErrorMessage() const
{
    const juce::ScopedLock sl (sessionMutex);
    return lastErrorMessage;
}

void AudioSession::setBypass (bool bypass)
{
    if (! bypass && bypassRequested.load (std::memory_order_acquire))
        return;

    bypassed = bypass;
    ensureEditExists (false);

    if (edit == nullptr)
        return;

    if (masterPlugin != nullptr)
    {
        if (masterPlugin->isEnabled() == ! bypass)
            return;

        masterPlugin->setEnabled (! bypass);

        if (masterPlugin->isEnabled() == ! bypass)
            return;

        masterPlugin = nullptr;
    }

    if (auto* master = edit->getMasterTrack())
    {
        for (auto* plugin : master->pluginList)
        {
            if (auto* graphPlugin = dynamic_cast<LumoraTracktionPlugin*> (plugin))
            {
                if (graphPlugin->isEnabled() != ! bypass)
                    graphPlugin->setEnabled (! bypass);

                if (graphPlugin->isEnabled() == ! bypass)
                {
                    masterPlugin = graphPlugin;
                    return;
                }
            }
        }
    }
}

bool AudioSession::isBypassed() const
{
    if (masterPlugin != nullptr)
        return ! masterPlugin->isEnabled();

    if (edit == nullptr)
        return bypassed;

    if (auto* master = edit->getMasterTrack())
        for (auto* plugin : master->pluginList)
            if (auto* graphPlugin = dynamic_cast<LumoraTracktionPlugin*> (plugin))
                return ! graphPlugin->isEnabled();

    return bypassed;
}

void AudioSession::setLumoraNodeGraph (LumoraNodeGraph* graph)
{
    if (graph == nullptr)
    {
        detachLumoraPluginsFromGraph();
        nodeGraph.store (nullptr, std::memory_order_release);
        return;
    }

    nodeGraph.store (graph, std::memory_order_release);
    graph->connectToAudioSession (this);

    if (edit != nullptr && edit->getLength() > 0.0 && graph->hasPendingUnifiedRebuild())
        graph->triggerPendingUnifiedRebuild();
}

void AudioSession::detachLumoraPluginsFromGraph()
{
    if (edit == nullptr)
        return;

    auto detachAll = [] (lumora::engine::PluginList& list)
    {
        for (auto* plugin : list)
            if (auto* graphPlugin = dynamic_cast<LumoraTracktionPlugin*> (plugin))
                graphPlugin->setLumoraNodeGraph (nullptr);
    };

    if (auto* master = edit->getMasterTrack())
        detachAll (master->pluginList);

    for (auto* track : edit->getAudioTracks())
        detachAll (track->pluginList);
}

//==============================================================================
void AudioSession::publishTransportPlayingForEof (bool playing)
{
    if (! isOfflineRenderingMode())
        transportPlayingPublished.store (playing, std::memory_order_release);
}

void AudioSession::rearmEofAfterTransportRestore()
{
    ++transportRestoreCount;

    if (isOfflineRenderingMode())
        return;

    const juce::String notResumed ("Transport restore did not resume playback");

    if (edit != nullptr && edit->getTransport().isPlaying())
    {
        transportPlayingPublished.store (true, std::memory_order_release);
        const auto state = stateMachine.getCurrentState();

        if (state == TransportState::Stopped || state == TransportState::Preparing
            || state == TransportState::Playing || state == TransportState::Paused)
            stateMachine.transitionToState (TransportState::Playing, "Transport restored after graph swap");

        if (audioSystemManager != nullptr)
        {
            audioSystemManager->eofLatched = true;
            audioSystemManager->eofStallTicks = 0;
            audioSystemManager->eofLastPosition = edit->getTransport().getPosition();
        }

        return;
    }

    transportPlayingPublished.store (false, std::memory_order_release);

    auto settlesToStopped = [] (TransportState s)
    {
        return s == TransportState::Stopped || s == TransportState::Preparing
            || s == TransportState::Stopping || s == TransportState::Error;
    };

    const auto state = stateMachine.getCurrentState();

    if (settlesToStopped (state))
    {
        stateMachine.transitionToState (TransportState::Stopped, notResumed);
    }
    else
    {
        stateMachine.transitionToState (TransportState::Stopping, notResumed);

        if (settlesToStopped (stateMachine.getCurrentState()))
            stateMachine.transitionToState (TransportState::Stopped, notResumed);
    }
}

//==============================================================================
void AudioSession::teardownForShutdown (bool)
{
    shuttingDown.store (true, std::memory_order_release);

    if (tornDown.exchange (true))
        return;

    quiesceState->isBeingDestroyed.store (true, std::memory_order_release);
    startVerificationTimer.reset();

    if (edit != nullptr)
    {
        auto& transport = edit->getTransport();
        transport.stop (false, false, false);
        transport.removeListener (this);

        if (listeningToTransport)
            transport.removeChangeListener (this);

        listeningToTransport = false;
    }

    reallocationInhibitor.reset();
    nodeGraph.store (nullptr, std::memory_order_release);
    edit.reset();
}
