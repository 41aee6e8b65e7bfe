/*
 * Plays one audio file at a time through an engine Edit and keeps the transport, the node graph
 * and the state machine in step with it. A load puts the file on the first track as a wave clip,
 * sets speed, loop and lengths, and then finishes at once or posts a completion that asks the
 * graph for a rebuild. Play, stop, pause and seek drive the Edit's transport while the state
 * machine records the step. Speed, load and unload calls made elsewhere hand themselves to the
 * message thread. Counters for loads, inhibitors and transport restores let late callbacks see
 * that they are out of date.
 */
#include "lumora_engine_bridge/Models/AudioSession.h"

#include "lumora_core/Models/LumoraNodes/LumoraInputNode.h"
#include "lumora_core/utils/LumoraFormatManager.h"
#include "lumora_core/utils/LumoraLogging.h"
#include "lumora_engine/plugins/VolumeAndPanPlugin.h"
#include "lumora_engine_bridge/Models/AudioFileModel.h"

#include "lumora_core/Models/ITransportContextManager.h"
#include "lumora_core/Models/IUnifiedGraphBuilder.h"
#include "lumora_core/Models/LumoraNodeGraph.h"
#include "lumora_core/spectrum/SpectrumCacheManager.h"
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
#include <iostream>
#include <thread>

namespace
{
// The reason passed with a rebuild that the session itself asks for. It also replaces an empty set
// of reasons (0) taken from the coordinator, so that a rebuild request is not made without one.
constexpr std::uint32_t contextChangedRebuildReason = 256;
// A requested speed outside this range is refused, not clamped. The clamps further down use the
// same limits on values that were accepted earlier.
constexpr double minimumPlaybackSpeed = 0.25, maximumPlaybackSpeed = 4.0;
/** The latest end a clip may have (48 hours, the Edit's limit). */
constexpr double maximumClipEnd = 172800.0;
/** Every clear of the track spans this; the engine removes overlapping clips whole. */
constexpr juce::Range<double> wholeTrackRange { 0.0, 1000.0 };

/** Edits that teardowns keep for the rest of the process (never freed). */
struct EditQuarantine
{
    // Guards the list below, which teardowns append to and getNumQuarantinedEdits reads.
    juce::CriticalSection lock;
    std::vector<lumora::engine::Edit*> edits;
};

// Gives the process-wide list, made on first use. It lives on the heap and is not deleted, so it
// is still there for a teardown that runs while static objects are being destroyed.
EditQuarantine& editQuarantine()
{
    static auto* quarantine = new EditQuarantine();
    return *quarantine;
}

/** The fader position in dB as the engine maps it. */
double faderPositionToDecibels (double position)
{
    // The logarithm is the natural one, so the scale is not 20 dB per decade: position 1.0 gives 6
    // dB, 0.5 gives 20 * -0.693 + 6 = about -7.9 dB, and 0.01 gives about -86 dB. Zero and below
    // have no logarithm and give -100.
    return position > 0.0 ? 20.0 * std::log (position) + 6.0 : -100.0;
}

/** The value with the given decimals; a value that rounds to zero is written without a sign. */
juce::String withDecimals (double value, int decimals)
{
    // Rounding comes before the sign test. With two decimals, -0.001 becomes -0.1 when scaled and
    // rounds to -0.0, which compares equal to 0.0 and is therefore written as "0.00" and not
    // "-0.00".
    const double scale = std::pow (10.0, decimals);
    const double rounded = std::round (value * scale) / scale;
    return juce::String (rounded == 0.0 ? 0.0 : rounded, decimals);
}

/** The text for the exception being handled: the prefix and a standard
    exception's message, or the text for any other thrown object. */
juce::String describeCurrentException (const char* prefix, const char* unknownText)
{
    // Throws the current exception again to find its type, so one helper serves every catch (...)
    // block. It must be called while an exception is being handled; without one, a bare throw ends
    // the process.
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
    // The transport pointer is null until getTransportInterface binds it, and again when that call
    // finds no Edit. The adapter's commands then do nothing and isPlaying answers false, so
    // callers need no null test of their own.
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
    // Set before the Edit can be created below, because createEditOnMessageThread reads this flag
    // to decide whether to allocate a playback context, choose an output device and listen for
    // transport changes.
    if (offlineMode)
        offlineRenderingMode.store (true, std::memory_order_release);

    // A session without an Edit is valid: it makes one when it is needed.
    if (! deferEditCreation)
        ensureEditExists (false);
}

// The order matters: callbacks are refused first, those already posted are waited for, then the
// timer, the transport and the Edit go, and the weak references are cleared last. It also works
// after teardownForShutdown, as the steps below skip an Edit that has already gone.
AudioSession::~AudioSession()
{
    // Set before the wait below, so that no new callback can be accepted while the posted ones
    // drain. The shuttingDown flag additionally keeps getEdit from making a fresh Edit during
    // destruction.
    quiesceState->isBeingDestroyed.store (true, std::memory_order_release);
    shuttingDown.store (true, std::memory_order_release);
    clearLoadedLengths();

    // Waits up to 2 s for posted callbacks that may be using this session. The thread that runs
    // those callbacks must not wait, since they could not finish until it returned.
    if (! lumora::threading::WeakRefDispatchHelper::isCurrentThreadAsyncDispatchTarget())
        lumora::threading::WeakRefDispatchHelper::cvWaitUntilZero (quiesceState, std::chrono::milliseconds (2000));

    auto* mm = juce::MessageManager::getInstanceWithoutCreating();
    const bool offMessageThread = mm != nullptr && ! mm->isThisTheMessageThread();

    // The timer's callback uses the session and its Edit, so it is stopped before either is taken
    // apart. Off the message thread the stop is handed over, because the callback could otherwise
    // be running at that moment.
    if (startVerificationTimer != nullptr)
    {
        if (offMessageThread)
            MessageThreadInvoker::invokeBlocking ([this] { startVerificationTimer->stopTimer(); }, 1000,
                                                  "AudioSession::~AudioSession transportVerificationTimer stop");
        else
            startVerificationTimer->stopTimer();
    }

    // Tries for up to 5 s to do the engine work on the message thread. If that thread does not
    // take the step, it runs here through runFallbackStep, so the Edit is not left behind.
    if (! MessageThreadInvoker::invokeBlocking ([this] { destructorStep(); }, 5000, "AudioSession::~AudioSession"))
        runFallbackStep ([this] { destructorStep(); });

    // Other threads hand work to the message thread with weak references that are resolved there.
    // Off that thread the references are therefore cleared under the message-thread lock, so that
    // a callback does not resolve one halfway through.
    if (offMessageThread)
    {
        const lumora::message_loop::ScopedMessageThreadLock lock (lumora::message_loop::Interruptibility::Interruptible);
        masterReference.clear();
    }
    else
    {
        masterReference.clear();
    }
}

//==============================================================================
bool AudioSession::ensureEditExists (bool force)
{
    // Creates the Edit if there is none and returns whether the session may go on. True does not
    // prove that an Edit exists: an unforced call in a headless run that is not offline returns
    // true without one, so callers test the pointer themselves.
    if (edit != nullptr)
        return true;

    const bool offline = isOfflineRenderingMode();

    // Outside offline rendering a headless run keeps no Edit until one is forced:
    // it would only route a transport nobody listens to.
    if (! force && ! offline && lumora::environment::isHeadlessProcess())
        return true;

    bool created = false;
    auto create = [this, &created] { created = createEditOnMessageThread(); };

    // Decides which thread may create the Edit. A running headless worker is asked first, because
    // in such a process the isHeadlessProcess test below would let the calling thread create the
    // Edit although a worker already stands for the message thread.
    const auto headless = lumora::threading::HeadlessMessageThread::getActive();

    if (headless.isWorkerRunning() && ! headless.isCallerWorker())
        MessageThreadInvoker::invokeBlocking (create, 20000, "AudioSession::ensureEditExists");
    else if (headless.isCallerWorker() || lumora::environment::isHeadlessProcess()
             || lumora::message_loop::isCurrentThreadAllowed() || lumora::message_loop::detail::t_exclusiveAccessThread)
        create(); // the calling thread stands for the message thread
    else
        MessageThreadInvoker::invokeBlocking (create, 20000, "AudioSession::ensureEditExists");

    // The blocking calls may give up after 20 s without running the step. Created then stays false
    // and the caller is told that there is no Edit.
    return created && edit != nullptr;
}

bool AudioSession::createEditOnMessageThread()
{
    if (edit != nullptr)
        return true;

    // The session's own random source: several render workers create sessions
    // at once, and the shared system generator is not thread-safe.
    juce::Random random;
    // The Edit starts from an empty state with a random item number below 0x3ffffff and no undo
    // levels, as the session rebuilds its content on every load and has no undo of its own here.
    lumora::engine::Edit::Options options { engine };
    options.editState = lumora::engine::createEmptyEdit (engine);
    options.editProjectItemID = lumora::engine::ProjectItemID (0, random.nextInt (0x3ffffff));
    options.numUndoLevelsToStore = 0;
    edit = lumora::engine::Edit::createEdit (std::move (options));

    if (edit == nullptr)
        return false;

    // A tempo is inserted only when the sequence has none, so one that came with the empty state
    // is kept.
    if (edit->getTempoSequence().getNumTempos() == 0)
        edit->getTempoSequence().insertTempo (0.0, 120.0);

    stateMachine.resetState (TransportState::Stopped);
    edit->ensureNumberOfAudioTracks (1);

    auto& transport = edit->getTransport();
    const bool offline = isOfflineRenderingMode();

    // Offline sessions skip the context and the output device, since ensureContextForPlayback and
    // the readiness queries also treat them as needing neither. Otherwise the tracks are sent to
    // the default output, provided that it is enabled.
    if (! offline)
    {
        ensureContextForPlayback ("Initial Edit creation", false);

        if (auto* out = engine.getDeviceManager().getDefaultWaveOutDevice(); out != nullptr && out->isEnabled())
            for (auto* track : edit->getAudioTracks())
                track->getOutput().setOutputToDeviceID (out->getDeviceID());
    }

    if (edit->getLength() <= 0.0)
        transport.setPosition (0.0);

    // The session registers only after the first context and the outputs are in place. The Edit's
    // own set-up therefore does not arrive as a change to react to.
    transport.addListener (this);

    if (! offline && lumora::environment::isInteractiveRun())
    {
        // Only an interactive run listens for change messages. The flag records that this was
        // done, so that removeTransportListeners takes away exactly what was added.
        transport.addChangeListener (this);
        listeningToTransport = true;
    }

    transportPlayingPublished.store (transport.isPlaying(), std::memory_order_release);
    return true;
}

// Returns the Edit, creating it on first need even though the method is const. The result can be
// null: in a headless run without a forced Edit, after a failed creation, and once shutdown has
// begun.
lumora::engine::Edit* AudioSession::getEdit() const
{
    if (edit == nullptr && ! shuttingDown.load (std::memory_order_acquire))
    {
        const juce::ScopedLock sl (editCreationMutex);

        // Tested again under the lock, because another caller may have made the Edit, or shutdown
        // may have begun, while this one was waiting for the mutex.
        if (edit == nullptr && ! shuttingDown.load (std::memory_order_acquire))
            const_cast<AudioSession*> (this)->ensureEditExists (false);
    }

    return edit.get();
}

// Finds the first wave clip in track and clip order, skipping clips of other kinds. The session
// loads one file at a time, so the first is the loaded one. It may create an Edit through getEdit,
// which then has no clip.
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
    // Offline rendering runs without a playback context, so waiting for one would never end; this
    // answer and hasNonZeroEditLength report ready at once in that mode.
    if (isOfflineRenderingMode())
        return true;

    return edit != nullptr && edit->getTransport().getCurrentPlaybackContext() != nullptr;
}

bool AudioSession::hasNonZeroEditLength() const
{
    if (isOfflineRenderingMode())
        return true;

    // Reads the Edit directly and not through getEdit, so asking about the length does not create
    // an Edit as a side effect.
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

// Hands out the session's one adapter after pointing it at the current Edit's transport. The
// pointer is renewed only here, so fetch the adapter again after the Edit was made or deleted
// instead of keeping it.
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
    // An empty callback is refused with id 0 and never stored, so sendChangeMessage does not have
    // to test for one.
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
    // Outside an interactive run the callbacks are not called at all, so code that must also work
    // headless cannot depend on them.
    if (lumora::environment::isInteractiveRun())
        changedCallbacks.call();
}

// True when the caller may touch the Edit directly: it is the headless worker, it is allowed to
// act as the message thread, or the process has no message manager that the work could be handed
// to.
bool AudioSession::isOnMessageThreadTarget()
{
    const auto headless = lumora::threading::HeadlessMessageThread::getActive();
    return headless.isCallerWorker() || lumora::message_loop::isCurrentThreadAllowed()
        || juce::MessageManager::getInstanceWithoutCreating() == nullptr;
}

bool AudioSession::setPlaybackSpeed (double speed)
{
    if (isOnMessageThreadTarget())
        return setPlaybackSpeedOnMessageThread (speed);

    bool result = false;
    // The posted step resolves the session through a weak reference, since it may have gone by the
    // time the message thread gets there. In that case result keeps its initial false.
    juce::WeakReference<AudioSession> weak (this);
    const bool ran = MessageThreadInvoker::invokeBlocking ([weak, speed, &result]
    {
        if (auto* self = weak.get())
            result = self->setPlaybackSpeedOnMessageThread (speed);
    }, 5000, "AudioSession::setPlaybackSpeed");

    // Both parts are needed: ran tells whether the message thread took the step in time, result
    // whether the speed was accepted.
    return ran && result;
}

// Moves only the end of a clip, held between its own start and the 48-hour limit. A clip starting
// at 0 that is asked to end at 200000 s ends at 172800 s. One that starts beyond the limit gets
// length 0, because the upper bound is raised to its start.
void AudioSession::setClipEnd (lumora::engine::Clip& clip, double end)
{
    auto position = clip.getPosition();
    const double start = position.getStart();
    position.time = { start, juce::jlimit (start, std::max (start, maximumClipEnd), end) };
    clip.setPosition (position);
}

// Applies a speed to the loaded clip by resampling, so a faster clip is a shorter one on the
// timeline. Clip end, loop range, stored lengths and position are all moved to the new scale.
// False means a speed that is not finite or out of range; having no clip is still a success, as
// the next load uses the stored request.
bool AudioSession::setPlaybackSpeedOnMessageThread (double speed)
{
    if (! std::isfinite (speed) || speed < minimumPlaybackSpeed || speed > maximumPlaybackSpeed)
        return false;

    // The request is kept apart from the effective speed. A rendered copy already contains the
    // speed and plays at 1.0, yet the request must survive for the next unprocessed load. With a
    // request of 2.0 on a rendered copy, requestedPlaybackSpeed is 2.0 and currentPlaybackSpeed is
    // 1.0.
    requestedPlaybackSpeed = speed;
    const double previous = currentPlaybackSpeed.load (std::memory_order_acquire);
    const double effective = playingProcessedAudio ? 1.0 : speed;
    currentPlaybackSpeed.store (juce::jlimit (minimumPlaybackSpeed, maximumPlaybackSpeed, effective), std::memory_order_release);

    // The shared value shows the requested speed. It is written only on a real difference, so a
    // change that came from that value is not sent back to it.
    if (std::abs ((double) sharedSpeedValue.getValue() - speed) > 0.0001)
        sharedSpeedValue = speed;

    if (edit == nullptr)
    {
        sendChangeMessage();
        return true;
    }

    auto& transport = edit->getTransport();
    // Read before the clip changes, because the position is in timeline seconds of the old speed
    // and is converted with previous further down.
    const double position = transport.getPosition();
    reallocationInhibitor.reset();

    auto* clip = getCurrentWaveClip();

    if (clip == nullptr)
    {
        sendChangeMessage();
        return true;
    }

    // Proxy, tempo and pitch following and time stretching are switched off first, so the speed
    // ratio alone decides how fast the source is read, and the length worked out below holds.
    clip->setUsesProxy (false);
    clip->setAutoTempo (false);
    clip->setAutoPitch (false);
    clip->setTimeStretchMode (lumora::engine::TimeStretcher::disabled);
    clip->setResamplingQuality (resamplingQuality);
    const double sourceLength = clip->getSourceLength();
    clip->setSpeedRatio (effective);

    if (sourceLength > 0.0)
    {
        // Timeline length is source length divided by speed: a 60 s file at speed 2 fills 30 s, at
        // 0.5 it fills 120 s. The clip's end and the loop have to follow, or playback would run
        // past the material or stop short of its end.
        const double newLength = sourceLength / effective;
        setClipEnd (*clip, clip->getPosition().getStart() + newLength);

        // The Edit measures its clips at every getLength(): nothing cached to clear.
        loopOverWholeClip (clip->getPosition().getEnd());
        storeLoadedLengths (newLength, sourceLength);

        if (previous > 0.0 && std::abs (effective - previous) > 0.001)
        {
            // Keeps the same spot in the recording. At speed 2 a position of 10 s is second 20 of
            // the source; after a change to 0.5 that spot lies at 20 / 0.5 = 40 s. Both steps are
            // clamped to the source and the new length.
            const double sourcePosition = juce::jlimit (0.0, sourceLength, position * previous);
            transport.setPosition (juce::jlimit (0.0, newLength, sourcePosition / effective));
        }
    }

    sendChangeMessage();
    return true;
}

bool AudioSession::hasPlaybackSpeedTarget() const
{
    // Goes through getEdit, so the question itself may create the Edit that the speed would apply
    // to.
    return getEdit() != nullptr;
}

// Null when no graph is attached. Callers then allocate the context on the transport themselves.
lumora::ITransportContextManager* AudioSession::getContextManager() const
{
    auto* graph = nodeGraph.load (std::memory_order_acquire);
    return graph != nullptr ? graph->getTransportContextManager() : nullptr;
}

// True only when the builder is in insert mode and also has its buffer. While it is true, the
// session does not allocate a context on the transport and startPlayback does not demand one.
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
    // The listeners are copied now and told later, so one added after this change does not hear of
    // it. The posted step goes through the state machine again, which can leave out those removed
    // in the meantime.
    auto snapshot = stateMachine.getListenersSnapshot();

    postWeakRefAsync ([snapshot = std::move (snapshot), info] (AudioSession* self)
                      {
                          self->stateMachine.forEachListenerStillRegistered (snapshot, info);
                      });
}

// Notices a transport that stopped without the session asking, for instance at the end of the
// material. The published flag is swapped for the real state, and only a step from playing to not
// playing counts. Repeated change messages therefore do nothing.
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

        // Tests the state read before the step above, not the present one, so a session that was
        // Playing passes through Stopping and then also takes this step to Stopped.
        if (state == TransportState::Preparing || state == TransportState::Playing)
            stateMachine.transitionToState (TransportState::Stopped, reason);
    }
}

// Looks for two moments: the Edit gaining length, and the playback context appearing. Only such a
// change, seen against the values stored by the previous call, leads to graph work; a repeated
// call with an Edit that was already long and ready just reports the change.
void AudioSession::playbackContextChanged()
{
    const double length = edit != nullptr ? edit->getLength() : 0.0;
    const bool ready = edit != nullptr && edit->getTransport().getCurrentPlaybackContext() != nullptr;

    if ((length > 0.0 && lastContextEditLength <= 0.0) || (ready && ! lastContextReady))
    {
        auto* graph = nodeGraph.load (std::memory_order_acquire);

        if (ready && length > 0.0 && graph != nullptr)
        {
            // The builder gets its new source node before the rebuild is scheduled, so that the
            // rebuild finds the present content of the Edit and not the earlier one.
            if (auto* builder = dynamic_cast<TracktionUnifiedGraphBuilder*> (graph->getUnifiedGraphBuilder()))
            {
                builder->setPendingEditNode (builder->createEditSourceFromCurrentContent());
                graph->scheduleUnifiedRebuild (static_cast<GraphRebuildCoordinator::RebuildReason> (contextChangedRebuildReason),
                                               ChangeOrigin::Internal);
            }
        }

        if (graph != nullptr && graph->hasPendingUnifiedRebuild() && graph->areDependenciesReadyForUnifiedRebuild())
        {
            // Taking the request empties it, so the pending reasons are not served a second time.
            // If nothing was recorded (0), the session's own reason is used in its place.
            const auto taken = graph->getGraphRebuildCoordinator()->debounceRequest.take();
            const auto reason = taken.reasons != 0 ? taken.reasons : contextChangedRebuildReason;
            graph->scheduleUnifiedRebuild (static_cast<GraphRebuildCoordinator::RebuildReason> (reason), taken.origin);
        }
    }

    // Stored after the comparison and on every call. If the context goes away, ready is remembered
    // as false and its return counts as a new change.
    lastContextEditLength = length;
    lastContextReady = ready;
    sendChangeMessage();
}

//==============================================================================
void AudioSession::ensureContextForPlayback (const juce::String& reason, bool force)
{
    if (isOfflineRenderingMode() || edit == nullptr)
        return;

    // The graph's context manager takes precedence over the transport. Without a manager the
    // transport allocates its own context, except in insert mode.
    if (auto* manager = getContextManager())
        manager->ensureContextAllocated (reason, force);
    else if (! isInsertModeActive())
        edit->getTransport().ensureContextAllocated (force);
}

// A context alone is not enough to play: its playback graph must have been built as well.
bool AudioSession::isContextReadyToPlay() const
{
    auto* context = edit != nullptr ? edit->getTransport().getCurrentPlaybackContext() : nullptr;
    return context != nullptr && context->isPlaybackGraphCreated();
}

// Stops the transport without telling the state machine; that is left to the caller. An Edit must
// exist.
void AudioSession::stopTransport()
{
    // Cleared before the transport's change message arrives, so a stop made
    // here is not taken for the transport stopping by itself.
    edit->getTransport().getTransportState().stop (false, false, true);
    transportPlayingPublished.store (false, std::memory_order_release);
}

// Records that playback has really begun and resets the end-of-file figures. Otherwise a stall
// count or position left from the last run could be held against the new one. A last position of
// -1 cannot equal a real position.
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

// Starts the transport and returns true also when the start is not confirmed yet; a timer then
// checks 100 ms later and moves to Error if nothing plays. It refuses in Pausing, Stopping and
// Error, and without an Edit of some length.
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

        // Checked before any state change to Playing, so a missing playback graph is reported as
        // an Error and not as a start that makes no sound. Insert mode is exempt, as no context is
        // allocated for it.
        if (! isInsertModeActive() && ! isContextReadyToPlay())
        {
            stateMachine.transitionToState (TransportState::Error, "PlaybackContext not ready");
            return false;
        }
    }

    auto& transport = edit->getTransport();

    if (fromStart)
        transport.setPosition (0.0);

    // The Edit is tested again after the transition, because listeners of the state machine may
    // have acted on the session in between.
    if (! stateMachine.transitionToState (TransportState::Playing, "Starting playback") || edit == nullptr)
        return false;

    {
        const juce::ScopedLock sl (sessionMutex);
        lastErrorMessage.clear();
    }

    bool createdInhibitor = false;

    try
    {
        // The inhibitor is kept for as long as playback lasts. One left from an earlier start, for
        // example across a pause, is used again. Its generation rises only with a new one, so the
        // timer can tell whether it is still looking at the same inhibitor.
        if (reallocationInhibitor == nullptr)
        {
            reallocationInhibitor = std::make_unique<lumora::engine::TransportControl::ReallocationInhibitor> (transport);
            ++startInhibitorGeneration;
            createdInhibitor = true;
        }

        const auto generation = startInhibitorGeneration;

        // Asked for again right before the start, since the state change above may have altered
        // the context.
        ensureContextForPlayback ("Before transport start", true);
        transport.getTransportState().play (false);

        if (transport.isPlaying())
        {
            confirmStart();
            return true;
        }

        if (startVerificationTimer == nullptr)
            startVerificationTimer = std::make_unique<TransportStartVerificationTimer> (*this);

        // The one timer is stopped before its fields are rewritten, so a check still due from an
        // earlier start cannot use a mixture of old and new values.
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

        // Only an inhibitor made by this call is dropped. One that was there before belongs to an
        // earlier start and stays.
        if (createdInhibitor)
            reallocationInhibitor.reset();

        stateMachine.transitionToState (TransportState::Error,
                                        describeCurrentException ("Exception: ", "Unknown exception during transport start"));
        return false;
    }
}

// Runs once, about 100 ms after a start that was not confirmed at once. If the transport plays by
// now, the start is confirmed. If not, the error is recorded, and the inhibitor that this start
// made is released.
void AudioSession::TransportStartVerificationTimer::timerCallback()
{
    // A juce::Timer repeats until it is stopped, so this comes before anything that may return
    // early.
    stopTimer();
    auto& s = *owner;

    if (s.shuttingDown.load (std::memory_order_acquire))
        return;

    const bool interactive = lumora::environment::isInteractiveRun();

    // Without a message manager a run that is not interactive has nothing to report to, so the
    // check ends here.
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

    // The remaining lines handle a start that failed. The clip search only sharpens the message: a
    // clip that begins at or before 0 and ends after it should have been audible at once, so its
    // absence is named as a likely cause.
    s.transportPlayingPublished.store (false, std::memory_order_release);

    bool clipAtStart = false;

    for (auto* track : s.edit->getAudioTracks())
        for (auto* clip : track->getClips())
            if (const auto pos = clip->getPosition(); pos.getStart() <= 0.0 && pos.getEnd() > 0.0)
                clipAtStart = true;

    const juce::String message = juce::String ("Transport failed to start")
                               + (clipAtStart ? "" : " (no clips at timeline start)");

    // Only a session still in Playing becomes an Error. If the user has stopped or paused within
    // the 100 ms, the transport is silent for a good reason.
    if (interactive && s.stateMachine.getCurrentState() == TransportState::Playing)
    {
        {
            const juce::ScopedLock sl (s.sessionMutex);
            s.lastErrorMessage = message;
        }

        s.stateMachine.transitionToState (TransportState::Error, message);
    }

    // The generation must match the one noted at the start. If the start noted 3 and a later start
    // has made inhibitor 4, that newer one must not be released here.
    if (releaseInhibitorOnFailure && s.reallocationInhibitor != nullptr
        && s.startInhibitorGeneration == inhibitorGenerationAtStart)
        s.reallocationInhibitor.reset();
}

// Stops, returns to position 0 and lets go of the inhibitor. Already being Stopped is a success.
// In Preparing there is no playback to stop, so the load is cancelled instead. Error or a missing
// Edit gives false.
bool AudioSession::stopPlayback()
{
    const auto state = stateMachine.getCurrentState();

    if (state == TransportState::Stopped)
        return true;

    if (state == TransportState::Preparing)
    {
        // Raising the generation is what cancels: a completion that was posted for the old number
        // sees the difference and returns without touching the transport. The flag is cleared here
        // because that completion will no longer do it.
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

        // The rewind is skipped if the transport still reports playing, so a running transport is
        // not made to jump.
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

                // The lambda shares ownership of the holder, so the inhibitor stays alive until
                // the message arrives. If playback runs again by then it goes back to the session,
                // otherwise it is released there.
                const bool posted = postWeakRefAsync ([held] (AudioSession* self)
                {
                    if (self->edit == nullptr || self->edit->getTransport().isPlaying())
                        self->reallocationInhibitor = std::move (*held);
                    else
                        held->reset();
                });

                // A refused post would destroy the inhibitor together with the holder as soon as
                // this block ends. It is given back to the session, which releases it later.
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

// Like a stop, but the position stays where it is and the inhibitor is kept for the next start.
// Already being Paused is a success; states other than Playing and Pausing are refused.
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
    // Clamped to the Edit, so a seek to 500 s in a 60 s Edit lands at 60 s and a negative one at
    // 0. Not-a-number and infinite targets were refused above.
    const double target = juce::jlimit (0.0, std::max (edit->getLength(), 0.0), seconds);

    // Jumps under a quarter of a second are made while the transport runs. From 10.0 s a seek to
    // 10.2 s is set directly, while one to 12 s takes the longer way below.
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
        // The calling thread is held for these 35 ms, so a long seek is not free. The transport is
        // restarted only if it was playing before.
        std::this_thread::sleep_for (std::chrono::milliseconds (35));

        if (wasPlaying)
        {
            transport.getTransportState().play (false);
            transportPlayingPublished.store (true, std::memory_order_release);
        }
    }
    catch (...)
    {
        // If stopping or restarting throws, the position is still set, and the seek counts as
        // done.
        transport.setPosition (target);
    }

    return true;
}

bool AudioSession::setLooping (bool shouldLoop)
{
    if (edit == nullptr)
        return false;

    // A loop of 0.1 s or less is refused. restoreLoopRangeAfterLoad applies the same limit when it
    // brings a loop back.
    if (shouldLoop && edit->getLength() <= 0.1)
        return false;

    edit->getTransport().looping = shouldLoop;

    refreshBuilderLoopState();
    return true;
}

// Turns looping off and spreads the range over the whole Edit, so no earlier loop points come back
// when looping is next turned on.
void AudioSession::clearLoopPoints()
{
    if (edit == nullptr)
        return;

    auto& transport = edit->getTransport();
    transport.looping = false;
    transport.setLoopRange ({ 0.0, edit->getLength() });
    refreshBuilderLoopState();
}

// The builder works from its own copy of the loop state. Each method here that changes looping or
// the loop range must call this afterwards, or the graph would go on with the old loop.
void AudioSession::refreshBuilderLoopState()
{
    if (auto* graph = nodeGraph.load (std::memory_order_acquire))
        if (auto* builder = dynamic_cast<TracktionUnifiedGraphBuilder*> (graph->getUnifiedGraphBuilder()))
            builder->refreshLoopStateSnapshot();
}

// Removes all clips, makes the engine let go of the file and forgets what was loaded. Called from
// another thread, it repeats itself on the message thread and waits for up to 10 s.
// currentFileModel is left as it is.
void AudioSession::unloadCurrentFile()
{
    if (! isOnMessageThreadTarget())
    {
        MessageThreadInvoker::invokeBlocking ([this] { unloadCurrentFile(); }, 10000, "AudioSession::unloadCurrentFile");
        return;
    }

    // The path is copied under the lock and the lock released, so the engine calls below do not
    // hold up threads that only ask for the current file.
    juce::File kept;

    {
        const juce::ScopedLock sl (sessionMutex);
        kept = currentFile;
    }

    if (edit != nullptr)
    {
        const double length = edit->getLength();
        // An Edit that reports no length may still hold clips of zero length, so a very wide span
        // is cleared in that case.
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

    // The flag that says a file is loaded is cleared before the lengths, so a reader is less
    // likely to combine a loaded file with a length of 0.
    hasLoadedFile.store (false, std::memory_order_release);
    loadedDuration.store (0.0, std::memory_order_release);
    sourceDuration.store (0.0, std::memory_order_release);
    playingProcessedAudio = false;
}

//==============================================================================
namespace
{
/** For the life of a load: the scoped-loading flag, the load's reallocation
    inhibitor, and (unless disarmed or a newer load began) fileLoadInProgress. */
struct LoadScope
{
    // Keeps references to the flags and to the live generation counter, but its own load's number
    // by value. The session must therefore outlive it, as it does for a local object in one of its
    // methods.
    LoadScope (std::atomic<bool>& inProgressFlag, std::atomic<bool>& scopedLoadingFlag,
               const std::uint64_t& currentGeneration, std::uint64_t loadGeneration)
        : inProgress (inProgressFlag), scopedLoading (scopedLoadingFlag), current (currentGeneration), generation (loadGeneration)
    {
    }

    ~LoadScope()
    {
        // The inhibitor goes first, so the load is not reported as over while it still holds one.
        inhibitor.reset();
        scopedLoading.store (false, std::memory_order_release);

        // Example: this load is number 5, stopPlayback cancels it by raising the counter to 6, and
        // a new load becomes 7. The flag now belongs to 7, and 5 must leave it set.
        if (armed && current == generation)
            inProgress.store (false, std::memory_order_release);
    }

    std::atomic<bool>& inProgress;
    std::atomic<bool>& scopedLoading;
    const std::uint64_t& current;
    const std::uint64_t generation;
    // Set to false when a posted completion takes over the duty of clearing fileLoadInProgress.
    bool armed = true;
    std::unique_ptr<lumora::engine::TransportControl::ReallocationInhibitor> inhibitor;
};
} // namespace

juce::File AudioSession::getCurrentFile() const
{
    const juce::ScopedLock sl (sessionMutex);
    return currentFile;
}

juce::File AudioSession::getCurrentSourceFile() const
{
    const juce::ScopedLock sl (sessionMutex);
    return currentSourceFile;
}

// Loads at once when the caller may touch the Edit, otherwise on the message thread with a wait of
// up to 10 s. False covers a refused or failed load, a wait that ran out and a session that has
// gone; getLastErrorMessage tells more where a load was tried.
bool AudioSession::loadFileForPlayback (const juce::File& file, bool preserveTransportState, bool isProcessedAudio)
{
    if (isOnMessageThreadTarget())
        return loadFileOnMessageThread (file, preserveTransportState, isProcessedAudio);

    bool result = false;
    juce::WeakReference<AudioSession> weak (this);
    const bool ran = MessageThreadInvoker::invokeBlocking ([weak, file, preserveTransportState, isProcessedAudio, &result]
    {
        if (auto* self = weak.get())
            result = self->loadFileOnMessageThread (file, preserveTransportState, isProcessedAudio);
    }, 10000, "AudioSession::loadFileForPlayback");

    return ran && result;
}

bool AudioSession::loadFileModel (juce::ReferenceCountedObjectPtr<AudioFileModel> model)
{
    if (model == nullptr)
        return false;

    // The model is kept before the load runs, so it is also set when the load fails later. A
    // missing file is the case that clears it again.
    if (model != currentFileModel)
        currentFileModel = model;

    return loadFileForPlayback (model->file, false, false);
}

// Stops, rewinds and turns looping off without going through the state machine. The callers choose
// the state themselves, and they swallow exceptions from here because the load's outcome does not
// depend on this clean-up.
void AudioSession::resetTransportForLoad()
{
    if (edit == nullptr)
        return;

    auto& transport = edit->getTransport();
    transport.getTransportState().stop (false, false, true);
    transportPlayingPublished.store (false, std::memory_order_release);
    transport.setPosition (0.0);
    transport.looping = false;
    refreshBuilderLoopState();
}

void AudioSession::ensureContextForLoad (const juce::String& reason)
{
    if (edit == nullptr || isOfflineRenderingMode())
        return;

    if (auto* manager = getContextManager())
        manager->ensureContextAllocated (reason, false);
    else if (! isInsertModeActive())
        edit->getTransport().ensureContextAllocated (false);
}

// Replaces what is loaded with the given file, in the ten numbered steps below. LoadScope undoes
// the load's flags on every return. On true the clip is in place, but with a graph attached the
// resumed playback and the end of the load may still follow in completeLoadAfterGraphRebuild.
bool AudioSession::loadFileOnMessageThread (const juce::File& file, bool preserveTransportState, bool isProcessedAudio)
{
    // Sets the flag and tests its old value in one step, so two loads cannot both get past. The
    // refusal returns before LoadScope exists, which leaves the running load's flag alone.
    if (fileLoadInProgress.exchange (true, std::memory_order_acq_rel))
    {
        const juce::ScopedLock sl (sessionMutex);
        lastErrorMessage = "File load already in progress";
        return false;
    }

    // Two counters with different uses: loadGeneration is also raised by stopPlayback to cancel a
    // load, while loadRequestCount counts loads alone and is what the spectrum analysis and
    // expandLoadedClipLength compare.
    const auto generation = ++loadGeneration;
    loadRequestCount.fetch_add (1, std::memory_order_acq_rel);
    LoadScope scope (fileLoadInProgress, inScopedLoading, loadGeneration, generation);

    const auto fail = [this] (const juce::String& message)
    {
        {
            const juce::ScopedLock sl (sessionMutex);
            lastErrorMessage = message;
        }

        clearLoadedLengths();
        return false;
    };

    // 1. Leave an error behind.
    if (stateMachine.getCurrentState() == TransportState::Error)
    {
        if (! stateMachine.transitionToState (TransportState::Stopped, "Recovering from Error state for new file load"))
        {
            const juce::ScopedLock sl (sessionMutex);
            lastErrorMessage = "Cannot recover from Error state to load new file";
            return false;
        }

        try
        {
            resetTransportForLoad();
        }
        catch (...)
        {
        }
    }

    // 2. Preparing, stopping first where the table asks for it.
    bool forcedStop = false, forcedWasPlaying = false;
    // Noted before the forced stop below, because stopPlayback rewinds to 0 and ends playback.
    // Asking the transport afterwards would always give a stopped one at the start.
    double forcedPosition = 0.0;
    const auto name = file.getFileName();
    const auto state = stateMachine.getCurrentState();

    // A session already in Preparing needs no step. The forced stop is tried only when the state
    // machine refuses the direct step, and only from the four states in which there is something
    // to stop.
    if (state != TransportState::Preparing
        && ! stateMachine.transitionToState (TransportState::Preparing, "Loading audio file: " + name))
    {
        bool prepared = false;

        if (state == TransportState::Playing || state == TransportState::Pausing
            || state == TransportState::Paused || state == TransportState::Stopping)
        {
            forcedStop = edit != nullptr;

            if (forcedStop)
            {
                forcedWasPlaying = edit->getTransport().isPlaying();
                forcedPosition = edit->getTransport().getPosition();
            }

            if (stopPlayback() && stateMachine.getCurrentState() == TransportState::Stopped)
                prepared = stateMachine.transitionToState (TransportState::Preparing, "Loading audio file (after forced stop): " + name);
        }

        if (! prepared)
        {
            const juce::ScopedLock sl (sessionMutex);
            lastErrorMessage = "Cannot load file - invalid transport state";
            return false;
        }
    }

    // 3. A missing file (or a folder) leaves nothing loaded.
    if (! file.existsAsFile())
    {
        // The old content is removed as well, so the session does not go on playing a file that it
        // no longer names. File, model and lengths are cleared together for the same reason.
        const auto message = "File does not exist: " + file.getFullPathName();

        {
            const juce::ScopedLock sl (sessionMutex);
            lastErrorMessage = message;
        }

        stateMachine.transitionToState (TransportState::Stopped, message);

        if (edit != nullptr)
        {
            try
            {
                resetTransportForLoad();
            }
            catch (...)
            {
            }

            if (auto tracks = edit->getAudioTracks(); ! tracks.empty())
                lumora::engine::deleteRegion (*tracks.front(), wholeTrackRange);
        }

        {
            const juce::ScopedLock sl (sessionMutex);
            currentFile = juce::File();
            currentFileModel = nullptr;
        }

        clearLoadedLengths();
        return false;
    }

    // Cleared again by LoadScope, whichever way this method returns.
    inScopedLoading.store (true, std::memory_order_release);
    ensureEditExists (false);

    // Needed even after ensureEditExists, which leaves the Edit null in a headless run without a
    // forced one.
    if (edit == nullptr)
        return fail ("No Edit available");

    auto& transport = edit->getTransport();

    if (! isOfflineRenderingMode())
        scope.inhibitor = std::make_unique<lumora::engine::TransportControl::ReallocationInhibitor> (transport);

    // 4. What comes back after the load.
    const bool storedFlag = preserveTransportState && storedWasPlaying.load();
    const double storedPos = preserveTransportState ? storedPosition.load() : 0.0;
    bool wasPlaying = transport.isPlaying();
    double resumePosition = transport.getPosition();

    // The transport's own answer is no longer usable after a forced stop. A stored playing state
    // has priority over it: stored playing at 42 s gives 42 s, whatever position the forced stop
    // had noted.
    if (forcedStop || storedFlag)
    {
        wasPlaying = storedFlag || forcedWasPlaying;
        resumePosition = storedFlag ? storedPos : forcedPosition;
    }

    PreservedLoopState loopState;

    if (preserveTransportState)
    {
        // Saved with the smaller value as start, so a range that was set backwards is still usable
        // for restoreLoopRangeAfterLoad.
        const auto loop = transport.getLoopRange();
        loopState.valid = true;
        loopState.looping = transport.looping.get();
        loopState.start = std::min (loop.getStart(), loop.getEnd());
        loopState.end = std::max (loop.getStart(), loop.getEnd());
    }

    stopTransport();

    // 5. The target track, cleared.
    auto tracks = edit->getAudioTracks();

    if (tracks.empty())
    {
        edit->ensureNumberOfAudioTracks (1);
        tracks = edit->getAudioTracks();
    }

    if (tracks.empty())
        return fail ("No audio tracks available");

    auto* track = tracks.front();
    // Decides how the track is cleared. Another file is unloaded in full, so the engine releases
    // it; the same path has only its clips removed, as its file is about to be used again.
    const auto previousFile = getCurrentFile();

    // Linux file names are case-sensitive: only the same path is the same file.
    if (previousFile != juce::File() && previousFile.getFullPathName() != file.getFullPathName())
        unloadCurrentFile();
    else
        lumora::engine::deleteRegion (*track, wholeTrackRange);

    // 6. The file's length: the manager's cache (the worker measures it when it
    // is not there yet), else the file's own reader.
    double fileDuration = 0.0;

    if (audioSystemManager != nullptr)
    {
        fileDuration = audioSystemManager->getCachedDurationSeconds (file);

        // Written as a negation so that a not-a-number length is caught as well as 0.
        if (! (fileDuration > 0.0))
        {
            // A provisional 10 s lets the load go on without waiting for the measurement. Once the
            // true length is known, expandLoadedClipLength can correct the clip, provided that no
            // other load has begun.
            fileDuration = 10.0;
            audioSystemManager->enqueueDurationComputation (file);
        }
    }
    else
    {
        auto reader = lumora::LumoraFormatManager::createReaderFor (file);
        // The same 10 s is used when the file has no reader or its rate is not above 0, which also
        // avoids a division by zero.
        fileDuration = reader != nullptr && reader->sampleRate > 0.0 ? (double) reader->lengthInSamples / reader->sampleRate : 10.0;
    }

    auto* clip = lumora::engine::insertWaveClip (*track, "Audio Clip", file, { { 0.0, fileDuration }, 0.0 }, false);

    if (clip == nullptr)
        return fail ("Failed to insert wave clip");

    // 7. Speed: a rendered copy already holds it.
    playingProcessedAudio = isProcessedAudio;
    // A processed file plays at 1.0 whatever was requested, otherwise the speed would be applied
    // twice.
    const double speed = isProcessedAudio ? 1.0 : requestedPlaybackSpeed;

    if (std::isfinite (speed))
        currentPlaybackSpeed.store (juce::jlimit (minimumPlaybackSpeed, maximumPlaybackSpeed, speed), std::memory_order_release);

    // At normal speed the clip keeps its defaults. Otherwise it is set up as in
    // setPlaybackSpeedOnMessageThread, and its end is moved: 60 s of file at speed 1.5 end at 40
    // s.
    if (std::abs (speed - 1.0) > 0.001)
    {
        clip->setUsesProxy (false);
        clip->setAutoTempo (false);
        clip->setAutoPitch (false);
        clip->setTimeStretchMode (lumora::engine::TimeStretcher::disabled);
        clip->setResamplingQuality (resamplingQuality);
        clip->setSpeedRatio (speed);

        if (speed > 0.0 && fileDuration > 0.0)
            setClipEnd (*clip, clip->getPosition().getStart() + fileDuration / speed);
    }

    if (! isOfflineRenderingMode())
        if (auto* out = engine.getDeviceManager().getDefaultWaveOutDevice(); out != nullptr && out->isEnabled())
            track->getOutput().setOutputToDeviceID (out->getDeviceID());

    // 8. Loop range, position, file and lengths.
    const double clipEnd = clip->getPosition().getEnd();

    if (clipEnd + 0.5 > 0.0)
    {
        restoreLoopRangeAfterLoad (clipEnd, loopState);
    }
    else
    {
        transport.looping = false;
        refreshBuilderLoopState();
    }

    transport.setPosition (0.0);

    {
        // Both paths name the loaded file here. loadProcessedAudio puts the original source back
        // afterwards.
        const juce::ScopedLock sl (sessionMutex);
        currentFile = file;
        currentSourceFile = file;
    }

    // The clip's end on the timeline and the file's own length are stored separately, as they
    // differ at any speed other than 1.
    storeLoadedLengths (clipEnd, fileDuration);

    // 9. Completion: after the graph has the new content, or at once.
    auto* graph = nodeGraph.load (std::memory_order_acquire);

    if (graph != nullptr && edit->getLength() > 0.0)
    {
        // Everything that the later step needs is copied into this value, since the locals are
        // gone by then and the transport has been rewound. The generation lets that step notice a
        // cancelled load.
        LoadCompletion completion { wasPlaying, resumePosition, preserveTransportState, clipEnd, generation, loopState };
        scope.armed = false;

        // Without a message manager nothing could deliver the post, so the completion runs here. A
        // refused post will never clear the flag, so it is cleared at once, unless another load
        // owns it by now.
        if (juce::MessageManager::getInstanceWithoutCreating() == nullptr)
            completeLoadAfterGraphRebuild (completion);
        else if (! postWeakRefAsync ([completion] (AudioSession* self) { self->completeLoadAfterGraphRebuild (completion); })
                 && loadGeneration == generation)
            fileLoadInProgress.store (false, std::memory_order_release);
    }
    else
    {
        // Released ahead of the scope's end, so that the context is requested while this load
        // holds no inhibitor.
        scope.inhibitor.reset();
        ensureContextForLoad ("No graph rebuild needed");

        if (resumePosition > 0.0 && resumePosition < edit->getLength())
            transport.setPosition (resumePosition);

        if (wasPlaying && ! startPlayback (false))
            stateMachine.transitionToState (TransportState::Stopped, "Failed to restore playback after load");
    }

    // 10. Levels for the graph and the spectrum analysis.
    double noiseFloorDb = -60.0, silenceThresholdDb = -50.0;

    // The two levels above stay as defaults if there is no input node. Loudness is passed on only
    // when the disk cache has it; nothing is measured here.
    if (graph != nullptr)
    {
        if (auto* input = graph->getInputNode())
        {
            noiseFloorDb = input->getEQMatcher().getNoiseFloor();
            silenceThresholdDb = input->getEQMatcher().getSilenceThreshold();
        }

        float peak = 0.0f, rms = 0.0f, lufs = -70.0f;

        if (AudioFileModel::loadCachedLoudnessData (file, peak, rms, lufs))
            graph->feedLoudnessToConsumers (peak, rms, lufs);
    }

    triggerSpectrumAnalysis (file, noiseFloorDb, silenceThresholdDb);

    if (edit == nullptr)
        return true;

    ensureContextForLoad ("DeviceManager audio processing");

    // The graph's plugin is placed on the master bus after the clip is in, and its peak scan is
    // switched on only when that worked and a plugin is bound.
    if (graph != nullptr && setupMasterBusProcessing (graph))
        if (auto* plugin = getMasterPlugin())
            plugin->setMasterPeakScanEnabled (true);

    if (preserveTransportState)
        restoreStoredState();

    sendChangeMessage();

    // Playback resumed above must not be overwritten. In the other cases the session leaves
    // Preparing here, so that a later start is possible.
    if (stateMachine.getCurrentState() != TransportState::Playing)
        stateMachine.transitionToState (TransportState::Stopped, "File loaded successfully - ready for playback");

    return true;
}

// Fits a saved loop into the new clip. With a clip of 60 s, a loop of 20 to 90 becomes 20 to 60.
// One of 70 to 90 has both ends moved to 60, is empty, and becomes 0 to 60. Looping comes back
// only if it was on and the range is longer than 0.1 s. With nothing saved, looping is off over
// the whole clip.
void AudioSession::restoreLoopRangeAfterLoad (double clipEnd, const PreservedLoopState& loopState)
{
    auto& transport = edit->getTransport();

    if (loopState.valid && clipEnd > 0.0)
    {
        double start = std::isfinite (loopState.start) ? juce::jlimit (0.0, clipEnd, loopState.start) : 0.0;
        double end = std::isfinite (loopState.end) ? loopState.end : clipEnd;

        if (end > clipEnd || end <= start)
            end = clipEnd;

        if (start >= end)
        {
            start = 0.0;
            end = clipEnd;
        }

        transport.setLoopRange ({ start, end });
        transport.looping = loopState.looping && (end - start > 0.1);
        refreshBuilderLoopState();
        return;
    }

    transport.looping = false;
    loopOverWholeClip (clipEnd);
}

// The second half of a load, normally run as its own message. It asks for the graph rebuild,
// allocates the context and restores the loop; position and playback return only when the load was
// asked to keep the transport's state.
void AudioSession::completeLoadAfterGraphRebuild (const LoadCompletion& completion)
{
    // A cancelled or replaced load ends here without clearing the flag, which belongs to whoever
    // raised the generation.
    if (loadGeneration != completion.generation)
        return;

    if (auto* graph = nodeGraph.load (std::memory_order_acquire))
    {
        if (auto* builder = dynamic_cast<TracktionUnifiedGraphBuilder*> (graph->getUnifiedGraphBuilder()))
        {
            // The rebuild must see the new clip, so the source node is made from the present
            // content before the rebuild is scheduled.
            builder->setPendingEditNode (builder->createEditSourceFromCurrentContent());
            graph->scheduleUnifiedRebuild (static_cast<GraphRebuildCoordinator::RebuildReason> (contextChangedRebuildReason),
                                           ChangeOrigin::Internal);
        }

        if (edit != nullptr)
        {
            if (! isOfflineRenderingMode())
            {
                if (auto* manager = getContextManager())
                    manager->ensureContextAllocated ("After async rebuild completion", false);
                else if (! isInsertModeActive())
                    edit->getTransport().ensureContextAllocated (false);
            }

            restoreLoopRangeAfterLoad (completion.clipEnd, completion.loopState);
        }

        if (completion.preserveTransportState && edit != nullptr)
        {
            if (completion.resumePosition > 0.0 && completion.resumePosition < edit->getLength())
                edit->getTransport().setPosition (completion.resumePosition);

            if (completion.wasPlaying && ! startPlayback (false))
                stateMachine.transitionToState (TransportState::Stopped, "Failed to restore playback after load");
        }
    }

    // Compared again, because starting playback and changing states call out to other code that
    // may have begun or cancelled a load.
    if (loadGeneration == completion.generation)
        fileLoadInProgress.store (false, std::memory_order_release);
}

// Plays a rendered copy while the session goes on naming the original as its source. A missing or
// empty copy puts the state machine into Error; the other failures leave only a message and keep
// the state as it is.
bool AudioSession::loadProcessedAudio (const juce::File& processedFile)
{
    const auto failWith = [this] (const juce::String& message, bool toError)
    {
        {
            const juce::ScopedLock sl (sessionMutex);
            lastErrorMessage = message;
        }

        if (toError)
            stateMachine.transitionToState (TransportState::Error, message);

        return false;
    };

    if (! processedFile.existsAsFile())
        return failWith ("Processed file does not exist: " + processedFile.getFullPathName(), true);

    if (processedFile.getSize() <= 0)
        return failWith ("Processed file is empty: " + processedFile.getFullPathName(), true);

    if (! isOnMessageThreadTarget())
    {
        lumora_logCurrentAssertion (__FILE__, __LINE__);
        return failWith ("loadProcessedAudio called from non-message thread", false);
    }

    if (getEdit() == nullptr)
        return failWith ("No edit available for loading processed audio", false);

    // Taken before the load, which overwrites currentSourceFile with the rendered copy.
    const auto source = getCurrentSourceFile();

    if (! loadFileForPlayback (processedFile, true, true))
        return failWith ("Failed to load processed file: " + processedFile.getFileName(), false);

    {
        const juce::ScopedLock sl (sessionMutex);
        currentSourceFile = source;
    }

    return true;
}

//==============================================================================
// The spectrum of a loaded file for the input node's EQ matching.

void applySpectrumAnalysisResultToGraph (SpectrumGraphRef graph, juce::String fileName, juce::String filePath,
                                         double sampleRate, SpectrumCacheManager::SpectrumData data, int attempt)
{
    // With the 20 ms delay of each retry this gives the graph about a second to finish its batch
    // of connections and to have an input node. After that the result is dropped.
    constexpr int maximumRetries = 50;
    auto* target = graph.get();

    // The graph is held through a reference that can turn null, so a graph that went away between
    // two attempts ends the retries here.
    if (target == nullptr || data.spectrum == nullptr || data.spectrum->empty())
        return;

    auto* input = target->isConnectionBatchOperationActive() ? nullptr : target->getInputNode();

    if (input == nullptr)
    {
        if (attempt < maximumRetries)
            scheduleSpectrumAnalysisGraphApply (std::move (graph), std::move (fileName), std::move (filePath),
                                                sampleRate, std::move (data), attempt + 1);
        return;
    }

    // The rate that came with the spectrum is preferred, as the bins refer to it; the rate of the
    // request is used only when the data names none.
    const double rate = data.sampleRate > 0.0 ? data.sampleRate : sampleRate;
    input->getEQMatcher().setInputContourSpectrum (*data.spectrum, rate, LumoraAudio::EQMatchUpdatePolicy::AsyncAllowed);
    input->enableEQMatchingWhenReady();

    float peak = 0.0f, rms = 0.0f, lufs = -70.0f;

    // The batch test is repeated because enabling the matching above may have started new work on
    // the graph's connections.
    if (AudioFileModel::loadCachedLoudnessData (lumora::paths::detail::fileFromPossiblyPortablePath (filePath), peak, rms, lufs)
        && ! target->isConnectionBatchOperationActive())
        target->feedLoudnessToConsumers (peak, rms, lufs);
}

void scheduleSpectrumAnalysisGraphApply (SpectrumGraphRef graph, juce::String fileName, juce::String filePath,
                                         double sampleRate, SpectrumCacheManager::SpectrumData data, int attempt)
{
    // The lambda owns copies of all it needs, so neither the caller nor the session has to be
    // alive when the delay has passed.
    juce::Timer::callAfterDelay (20, [graph, fileName, filePath, sampleRate, data = std::move (data), attempt]
    {
        applySpectrumAnalysisResultToGraph (graph, fileName, filePath, sampleRate, data, attempt);
    });
}

void AudioSession::triggerSpectrumAnalysis (const juce::File& file, double noiseFloorDb, double silenceThresholdDb)
{
    if (! file.existsAsFile())
        return;

    // The rate of the open device, else 44100 Hz (also for a rate the device does not know).
    double rate = deviceAdapter.isInitialized() ? deviceAdapter.getCurrentSampleRate() : 44100.0;

    if (! (rate > 0.0))
        rate = 44100.0;

    SpectrumCacheManager::AnalysisParams params;
    params.sampleRate = rate;
    params.fftSize = 2048;
    params.windowType = 0;
    params.analyzerVersion = 3;
    params.noiseFloorDB = (float) noiseFloorDb;
    params.silenceThresholdDB = (float) silenceThresholdDb;

    // A newer load supersedes this analysis: a result that arrives after the
    // session has loaded another file would give the input node the spectrum of
    // a file no longer heard. A session that has gone leaves nothing to compare
    // with; its result still goes to the graph while that exists.
    SpectrumGraphRef graph (nodeGraph.load (std::memory_order_acquire));
    juce::WeakReference<AudioSession> weakSession (this);
    // Read after the load has raised the count, so the number belongs to this file. A later load
    // makes the two differ, and the result is then discarded.
    const auto loadCount = loadRequestCount.load (std::memory_order_acquire);
    const auto fileName = file.getFileName();
    const auto filePath = file.getFullPathName();

    SpectrumCacheManager::getInstance().requestAnalysis (file, params,
        [graph, weakSession, loadCount, fileName, filePath, rate] (const SpectrumCacheManager::SpectrumData& data)
        {
            if (data.spectrum == nullptr || data.spectrum->empty())
                return;

            if (auto* session = weakSession.get())
                if (session->getLoadRequestCount() != loadCount)
                    return;

            applySpectrumAnalysisResultToGraph (graph, fileName, filePath, rate, data, 0);
        });
}

// Gives the loaded clip its true length once that is known. The caller passes the load count from
// when it asked, so a length that arrives after another load is refused. A length of 0, below 0 or
// not a number is refused as well.
bool AudioSession::expandLoadedClipLength (double durationSeconds, unsigned long long expectedLoadRequestCount)
{
    if (! (durationSeconds > 0.0) || expectedLoadRequestCount != loadRequestCount.load (std::memory_order_acquire))
        return false;

    if (edit == nullptr)
        return false;

    auto tracks = edit->getAudioTracks();

    if (tracks.empty() || tracks.front()->getClips().empty())
        return false;

    auto* clip = tracks.front()->getClips().front();
    // The same rule as in the load. A clip put in with 10 s whose file turns out to be 180 s long
    // ends at 180 s at normal speed, and at 90 s at speed 2. The stored source length is 180 s in
    // both cases.
    const double speed = playingProcessedAudio ? 1.0 : requestedPlaybackSpeed;
    const double start = clip->getPosition().getStart();
    setClipEnd (*clip, start + (speed > 0.0 ? durationSeconds / speed : durationSeconds));
    const double clipEnd = clip->getPosition().getEnd();
    loopOverWholeClip (clipEnd);
    storeLoadedLengths (clipEnd, durationSeconds);

    auto& transport = edit->getTransport();

    // A playing transport is left alone; a stopped one beyond the new end is brought back to it.
    if (! transport.isPlaying() && transport.getPosition() > clipEnd)
        transport.setPosition (clipEnd);

    return true;
}

//==============================================================================
LumoraTracktionPlugin* AudioSession::getMasterPlugin() const noexcept
{
    // Resolved from the stored reference and not from the raw masterPlugin pointer, and checked
    // for its type. Null when no plugin has been bound.
    return dynamic_cast<LumoraTracktionPlugin*> (masterPluginRef.get());
}

// Makes sure that the master track carries one plugin tied to this graph. A plugin already there
// is bound again, so repeated calls do not add more. False means that there is no Edit, graph or
// master track, or that the plugin could not be made.
bool AudioSession::setupMasterBusProcessing (LumoraNodeGraph* graph)
{
    const juce::ScopedLock sl (sessionMutex);

    if (! ensureEditExists (true) || graph == nullptr || edit == nullptr)
        return false;

    // While preset-processed playback is active the bus is left untouched and the call still
    // counts as a success, even if no plugin is bound.
    if (graph->isPresetProcessedPlaybackActive())
        return true;

    auto* master = edit->getMasterTrack();

    if (master == nullptr)
        return false;

    auto& list = master->pluginList;

    const auto bind = [this, graph] (LumoraTracktionPlugin& plugin)
    {
        plugin.setLumoraNodeGraph (graph);

        // A bypassed session binds the plugin but does not enable it, so a new load does not end
        // the bypass.
        if (! bypassed)
            plugin.setEnabled (true);

        masterPlugin = &plugin;
        masterPluginRef = &plugin;
    };

    LumoraTracktionPlugin* existing = nullptr;

    for (auto* plugin : list)
        if ((existing = dynamic_cast<LumoraTracktionPlugin*> (plugin)) != nullptr)
            break;

    if (existing != nullptr)
    {
        bind (*existing);
    }
    else
    {
        auto created = edit->getPluginCache().createNewPlugin (LumoraTracktionPlugin::xmlTypeName, juce::PluginDescription());

        if (created == nullptr)
            return false;

        // Looks for the first plugin whose name contains "Limiter", in any case, and inserts ahead
        // of it, so that the limiter also acts on what the graph produces. The index stays -1 when
        // there is none.
        int index = -1;

        for (int i = 0; i < list.size(); ++i)
        {
            if (list.getPlugins().getObjectPointer (i)->getName().containsIgnoreCase ("Limiter"))
            {
                index = i;
                break;
            }
        }

        list.insertPlugin (created->state, index);
        auto* graphPlugin = dynamic_cast<LumoraTracktionPlugin*> (created.get());

        if (graphPlugin == nullptr)
            return false;

        bind (*graphPlugin);
    }

    constexpr const char* traceSwitch = "LUMORA_AUDIO_PROCESSING_TRACE";

    if (lumora::logging::isTraceEnabled (traceSwitch))
    {
        const auto trace = [] (const juce::String& line) { lumora::logging::write (lumora::logging::Severity::Trace, "AudioSession", line); };
        trace ("Master bus plugins (in order)");

        for (int i = 0; i < list.size(); ++i)
        {
            auto* plugin = list.getPlugins().getObjectPointer (i);
            trace ("Master bus plugin[" + juce::String (i) + "] " + plugin->getName()
                   + " enabled=" + (plugin->isEnabled() ? "true" : "false"));
        }

        for (auto* plugin : list)
            if (auto* volume = dynamic_cast<lumora::engine::VolumeAndPanPlugin*> (plugin))
                trace ("Master VolumeAndPanPlugin: volumeDb=" + withDecimals (faderPositionToDecibels (volume->getSliderPos()), 2)
                       + ", pan=" + withDecimals (volume->getPan(), 3));
    }

    // A master left (nearly) silent would make the preview look broken: raise it
    // to the top of the fader, as the device is there to be heard.
    if (auto* out = engine.getDeviceManager().getDefaultWaveOutDevice(); out != nullptr && out->isEnabled())
        if (auto* volume = edit->getMasterVolumePlugin(); volume != nullptr && volume->getSliderPos() < 0.01f)
            volume->setSliderPos (1.0f);

    return true;
}

// Brings back the stored position and playing state, limited to the Edit's present length: 90 s
// stored in a 60 s Edit becomes 60 s. The stored values are then cleared, so they serve a single
// load. Without an Edit they are kept.
void AudioSession::restoreStoredState()
{
    if (edit == nullptr)
        return;

    const double position = storedPosition.load();
    const bool wasPlaying = storedWasPlaying.load();
    auto& transport = edit->getTransport();
    transport.setPosition (position < 0.0 ? 0.0 : std::min (position, std::max (0.0, edit->getLength())));

    if (wasPlaying && ! transport.isPlaying())
        startPlayback (false);

    storedPosition.store (0.0);
    storedWasPlaying.store (false);
}

// File names and the error are copied under the lock. Without an Edit the transport's fields keep
// their defaults. The duration is the clip's length on the timeline, so it already reflects the
// speed.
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

// Switches the graph's plugin off or on. The wish is remembered in bypassed first, so that
// setupMasterBusProcessing follows it for a plugin that is bound later.
void AudioSession::setBypass (bool bypass)
{
    // While a bypass is being requested elsewhere, a call to end it is ignored; switching the
    // bypass on always goes through.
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

        // The remembered plugin did not take the new state, so it is given up and the master list
        // is searched for one that does.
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
    // The plugin's own state is reported where there is one, as it decides what is heard. The
    // remembered wish is the answer only when no plugin is found.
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
        // The plugins lose their graph pointer before the session does, so none is left pointing
        // at a graph that its owner is about to take away.
        detachLumoraPluginsFromGraph();
        nodeGraph.store (nullptr, std::memory_order_release);
        return;
    }

    // Stored before the graph is told about the session, so anything the graph calls back from
    // there already finds it.
    nodeGraph.store (graph, std::memory_order_release);
    graph->connectToAudioSession (this);

    // A rebuild that was put off for lack of content can run now, but only if the Edit has some
    // length.
    if (edit != nullptr && edit->getLength() > 0.0 && graph->hasPendingUnifiedRebuild())
        graph->triggerPendingUnifiedRebuild();
}

// Covers the master track and every audio track, so that no plugin keeps a pointer to the graph.
// The plugins themselves stay where they are.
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

// Called after a graph swap has tried to restore the transport. It brings the published flag and
// the state machine into line with what the transport really does.
void AudioSession::rearmEofAfterTransportRestore()
{
    // Raised on every call, also offline. The start timer compares it with the value it noted and
    // leaves the end-of-file figures alone if a restore came in between.
    ++transportRestoreCount;

    if (isOfflineRenderingMode())
        return;

    const juce::String notResumed ("Transport restore did not resume playback");

    if (edit != nullptr && edit->getTransport().isPlaying())
    {
        transportPlayingPublished.store (true, std::memory_order_release);
        const auto state = stateMachine.getCurrentState();

        // Pausing, Stopping and Error are left out: a session on its way to a stop must not be
        // declared Playing because the transport was restored.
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

    // From these states Stopped is asked for directly. Playing, Pausing and Paused go through
    // Stopping first, and the last step is taken only if that one was accepted.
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
void AudioSession::runFallbackStep (const std::function<void()>& step)
{
    // The message thread did not take the step, so it runs here; but never beside
    // the message thread's own work on the Edit (a timer, a repaint, the
    // end-of-file monitor): the whole step holds the message-manager lock.
    auto* mm = juce::MessageManager::getInstanceWithoutCreating();

    // The lock is needed only when another thread could be doing message work. With no message
    // manager, on the message thread itself, or with the lock already held, the step runs
    // directly.
    if (mm != nullptr && ! mm->isThisTheMessageThread() && ! mm->currentThreadHasLockedMessageManager())
    {
        const lumora::message_loop::ScopedMessageThreadLock lock (lumora::message_loop::Interruptibility::Interruptible);

        if (! lock.lockWasGained())
            lumora_logCurrentAssertion (__FILE__, __LINE__);

        step();
        return;
    }

    step();
}

// Stops the transport and frees its playback context. An interactive run that is not offline gets
// time to settle: 50 ms plus up to 20 polls of 10 ms, at most about 250 ms, or just 20 ms without
// polling. An Edit must exist.
void AudioSession::stopAndFreeTransport (bool pollWhilePlaying)
{
    auto& transport = edit->getTransport();

    if (! isOfflineRenderingMode() && lumora::environment::isInteractiveRun())
    {
        transport.getTransportState().stop (false, true, true);
        std::this_thread::sleep_for (std::chrono::milliseconds (pollWhilePlaying ? 50 : 20));

        for (int i = 0; pollWhilePlaying && i < 20 && transport.isPlaying(); ++i)
            std::this_thread::sleep_for (std::chrono::milliseconds (10));
    }

    transport.getTransportState().stop (false, true, false);
    transportPlayingPublished.store (false, std::memory_order_release);

    // The context is not freed while the transport reports a recording.
    if (transport.getCurrentPlaybackContext() != nullptr && ! transport.isRecording())
        transport.freePlaybackContext();
}

void AudioSession::removeTransportListeners()
{
    auto& transport = edit->getTransport();
    transport.removeListener (this);

    if (listeningToTransport)
        transport.removeChangeListener (this);

    listeningToTransport = false;
}

void AudioSession::deleteEditHoldingMessageLock()
{
    // The member is emptied before the Edit is destroyed, so code that looks at the session
    // meanwhile finds no Edit and not one half taken apart. The raw plugin pointer is dropped too,
    // since its plugin goes with the Edit.
    auto doomed = std::move (edit);
    masterPlugin = nullptr;

    if (doomed == nullptr)
        return;

    auto* mm = juce::MessageManager::getInstanceWithoutCreating();

    if (mm != nullptr && ! mm->isThisTheMessageThread() && ! mm->currentThreadHasLockedMessageManager())
    {
        const juce::MessageManagerLock lock;

        if (! lock.lockWasGained())
            lumora_logCurrentAssertion (__FILE__, __LINE__);
    }

    doomed.reset();
}

// Publishes both lengths for readers on other threads. Infinite, not-a-number and negative values
// become 0, and an unusable source length falls back to the loaded one.
void AudioSession::storeLoadedLengths (double loadedLength, double sourceLength)
{
    const double loaded = std::isfinite (loadedLength) && loadedLength > 0.0 ? loadedLength : 0.0;
    loadedDuration.store (loaded, std::memory_order_release);
    sourceDuration.store (std::isfinite (sourceLength) && sourceLength > 0.0 ? sourceLength : loaded, std::memory_order_release);
    // Written last, so a reader that sees the flag set, reading it with acquire order, also sees
    // the lengths stored before it.
    hasLoadedFile.store (loaded > 0.0, std::memory_order_release);
}

void AudioSession::loopOverWholeClip (double clipEnd)
{
    edit->getTransport().setLoopRange ({ 0.0, clipEnd });
    refreshBuilderLoopState();
}

void AudioSession::clearLoadedLengths()
{
    hasLoadedFile.store (false, std::memory_order_release);
    loadedDuration.store (0.0, std::memory_order_release);
    sourceDuration.store (0.0, std::memory_order_release);
    playingProcessedAudio = false;
}

void AudioSession::teardownForShutdown (bool quarantineOfflineEdit)
{
    // Only the first call does the work; later ones return at once.
    if (tornDown.exchange (true))
        return;

    if (! MessageThreadInvoker::invokeBlocking ([this, quarantineOfflineEdit] { teardownStep (quarantineOfflineEdit); }, 5000,
                                                "AudioSession::teardownForShutdown"))
        runFallbackStep ([this, quarantineOfflineEdit] { teardownStep (quarantineOfflineEdit); });
}

// Takes the session apart in a fixed order: listeners off, transport stopped, plugins and graph
// separated, inhibitor released, and the Edit deleted or set aside last. With the listeners gone
// first, the stop does not come back as an event.
void AudioSession::teardownStep (bool quarantineOfflineEdit)
{
    shuttingDown.store (true, std::memory_order_release);
    clearLoadedLengths();

    if (startVerificationTimer != nullptr)
        startVerificationTimer->stopTimer();

    if (edit != nullptr)
    {
        removeTransportListeners();
        stopAndFreeTransport (true);
        detachLumoraPluginsFromGraph();
    }

    if (auto* graph = nodeGraph.load (std::memory_order_acquire))
    {
        // The graph is told while the Edit still exists, and the session forgets the graph
        // directly afterwards.
        graph->prepareForAudioSessionTeardown (this);
        nodeGraph.store (nullptr, std::memory_order_release);
    }

    if (reallocationInhibitor != nullptr)
    {
        // The inhibitor was made on this Edit's transport, so it has to be released before the
        // Edit goes.
        reallocationInhibitor.reset();
        std::this_thread::sleep_for (std::chrono::milliseconds (20));
    }

    if (edit == nullptr)
        return;

    detachLumoraPluginsFromGraph();
    masterPlugin = nullptr;

    if (quarantineOfflineEdit && isOfflineRenderingMode())
    {
        // The Edit is stopped and its context freed even though it is kept, so that it does no
        // more work. release() then gives up ownership to the list, and no destructor runs for it.
        auto kept = std::move (edit);
        kept->getTransport().getTransportState().stop (false, true, false);

        if (kept->getTransport().getCurrentPlaybackContext() != nullptr)
            kept->getTransport().freePlaybackContext();

        {
            auto& quarantine = editQuarantine();
            const juce::ScopedLock sl (quarantine.lock);
            quarantine.edits.push_back (kept.release());
        }

        const juce::String line ("AudioSession: quarantined offline Edit during shutdown (offline render context)");

        // Without a logger the line goes to the error stream, so the event still leaves a trace
        // late in a shutdown.
        if (juce::Logger::getCurrentLogger() != nullptr)
            juce::Logger::writeToLog (line);
        else
            std::cerr << line << std::endl;

        return;
    }

    deleteEditHoldingMessageLock();
}

// A shorter teardown for the destructor: it shares the helpers with teardownStep but does not poll
// for the transport, does not talk to the graph and does not set the Edit aside. After an earlier
// teardown there is no Edit left, and little remains to be done.
void AudioSession::destructorStep()
{
    if (startVerificationTimer != nullptr)
        startVerificationTimer->stopTimer();

    if (edit != nullptr)
    {
        removeTransportListeners();
        stopAndFreeTransport (false);
    }

    if (reallocationInhibitor != nullptr)
    {
        reallocationInhibitor.reset();
        std::this_thread::sleep_for (std::chrono::milliseconds (10));
    }

    deleteEditHoldingMessageLock();
}

int AudioSession::getNumQuarantinedEdits()
{
    auto& quarantine = editQuarantine();
    const juce::ScopedLock sl (quarantine.lock);
    return (int) quarantine.edits.size();
}
