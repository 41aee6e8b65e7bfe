/*
 * Hosts one third-party plug-in inside a graph node. A load request draws a generation number,
 * creates the instance on the message thread or on a detached worker, and installs it if no newer
 * request has come in between. pluginLock guards the instance, its prepared settings and the
 * scratch buffers, and the audio thread merely tries that lock unless an offline render was
 * announced. Instances leave through safeDestroyPlugin, outside pluginLock. Where both locks are
 * needed, the message-thread lock comes first. The cached atomics mirror the instance's properties
 * for readers.
 */
#include "lumora_core/Models/LumoraNodes/LumoraExternalPluginNode.h"

#include "lumora_core/Models/AsyncPluginDeleter.h"
#include "lumora_core/Models/LumoraNodes/EffectParameterTable.h"
#include "lumora_core/Models/INodeGraphServices.h"
#include "lumora_core/utils/HeadlessMessageThread.h"
#include "lumora_core/utils/LumoraEnvironment.h"
#include "lumora_core/utils/LumoraLogging.h"
#include "lumora_core/utils/MessageLoopGate.h"
#include "lumora_core/utils/MessageThreadInvoker.h"

#include <algorithm>
#include <cmath>
#include <system_error>
#include <thread>

namespace LumoraNodes
{
std::atomic<int> LumoraExternalPluginNode::s_vst3EditorLeakCount { 0 };

namespace
{
using Dispatch = lumora::threading::WeakRefDispatchHelper;

// Width of the scratch buffers. A block that needs more channels than this is not sent through
// them.
constexpr int maxScratchChannels = 16;
// Lower bound for the length of the dry delay line, so latencies of up to 192000 samples, 4 s at
// 48000 Hz, can be matched whatever the block size.
constexpr int minimumDryDelaySamples = 192000;
constexpr int preparationTimeoutMs = 5000;
// Upper bound for the time prepareForRemoval waits for a running block.
constexpr int removalWaitMs = 500;
// Rate and block size for creating an instance while the node has no usable settings of its own.
constexpr double defaultCreationRate = 44100.0;
constexpr int defaultCreationBlock = 512;

/** The thread on which hosted instances are installed, released and destroyed:
    the JUCE message thread, or the headless message thread that stands in for it. */
bool isOnPluginMessageThread()
{
    // Asked first, because the headless worker is not the thread that JUCE regards as its message
    // thread.
    if (lumora::threading::HeadlessMessageThread::isCurrentThreadTheWorker())
        return true;

    // A plain getInstance would create a manager and make the calling thread its message thread.
    auto* mm = juce::MessageManager::getInstanceWithoutCreating();
    return mm != nullptr && mm->isThisTheMessageThread();
}

// Leaves out the headless worker. This matters where JUCE's own dispatch loop or message-manager
// lock is concerned, since both go by JUCE's notion of the thread.
bool isOnJuceMessageThread()
{
    auto* mm = juce::MessageManager::getInstanceWithoutCreating();
    return mm != nullptr && mm->isThisTheMessageThread();
}

// The factor 0.05 is 1/20: 6 dB gives about 1.995 and 0 dB gives 1. Values of -100 dB and below
// become true silence, and a missing parameter means unity gain.
float decibelsToGain (const std::atomic<float>* value) noexcept
{
    if (value == nullptr)
        return 1.0f;

    const auto db = value->load (std::memory_order_relaxed);
    return db > -100.0f ? std::pow (10.0f, db * 0.05f) : 0.0f;
}

// The caller chooses the answer for a missing parameter: the plug-in counts as enabled, the
// sidechain as off.
bool switchIsOn (const std::atomic<float>* value, bool whenAbsent) noexcept
{
    return value == nullptr ? whenAbsent : value->load (std::memory_order_relaxed) >= 0.5f;
}

int mainBusChannels (const juce::AudioProcessor& processor, bool isInput)
{
    return processor.getBusCount (isInput) > 0 ? processor.getChannelCountOfBus (isInput, 0) : 0;
}

//==============================================================================
/** Release and destruction of one instance on the plug-in message thread. */
void destroyOnPluginMessageThread (std::unique_ptr<juce::AudioPluginInstance> instance, bool wasPrepared)
{
    if (instance == nullptr)
        return;

    try
    {
        // Asked before the release: the answer may depend on the instance's state.
        const bool quarantine = lumora::shouldQuarantinePluginDestructorAfterRelease (*instance);

        if (wasPrepared)
        {
            // Has a try block of its own, so that a plug-in that throws while releasing is still
            // disposed of below.
            try
            {
                instance->releaseResources();
            }
            catch (...)
            {
                juce::Logger::writeToLog ("safeDestroyPlugin: plugin releaseResources threw");
            }
        }

        if (quarantine)
        {
            lumora::quarantinePluginForLeak (std::move (instance));
            return;
        }

        // With no deleter left, the instance is quarantined rather than destroyed on the spot.
        if (auto* deleter = lumora::AsyncPluginDeleter::getInstance())
            deleter->deletePlugin (std::move (instance));
        else
            lumora::quarantinePluginForLeak (std::move (instance));
    }
    catch (...)
    {
        // The instance may have been moved on before the exception came; then nothing is left to
        // do.
        if (instance != nullptr)
            lumora::quarantinePluginForLeak (std::move (instance));
    }
}

/** Carries an instance to the message thread; one that never got there is
    quarantined, never destroyed on the wrong thread. */
struct InstanceHolder
{
    std::unique_ptr<juce::AudioPluginInstance> instance;

    // Covers a queued call that is discarded without running.
    ~InstanceHolder()
    {
        if (instance != nullptr)
            lumora::quarantinePluginForLeak (std::move (instance));
    }
};

/** The one way an instance leaves a node: released (if it was prepared) and
    handed to the deferred deleter on the message thread, or quarantined. Never
    waits for the message thread. */
void safeDestroyPlugin (std::unique_ptr<juce::AudioPluginInstance> instance, bool wasPrepared)
{
    if (instance == nullptr)
        return;

    // Without a message manager there is no thread on which the destructor may run.
    if (juce::MessageManager::getInstanceWithoutCreating() == nullptr)
    {
        lumora::quarantinePluginForLeak (std::move (instance));
        return;
    }

    if (isOnPluginMessageThread())
    {
        destroyOnPluginMessageThread (std::move (instance), wasPrepared);
        return;
    }

    // The holder is shared because a lambda that owned the unique_ptr itself could not be copied.
    auto holder = std::make_shared<InstanceHolder>();
    holder->instance = std::move (instance);

    const bool handedOn = MessageThreadInvoker::invokeAsync ([holder, wasPrepared]
                                                             { destroyOnPluginMessageThread (std::move (holder->instance), wasPrepared); });

    // A refused call leaves the instance in the holder, so it is quarantined here.
    if (! handedOn && holder->instance != nullptr)
        lumora::quarantinePluginForLeak (std::move (holder->instance));
}

/** Brings an instance that is being dropped to safeDestroyPlugin on every way out. */
struct PluginDropGuard
{
    PluginDropGuard (std::unique_ptr<juce::AudioPluginInstance> i, bool prepared) : instance (std::move (i)), wasPrepared (prepared) {}
    ~PluginDropGuard() { safeDestroyPlugin (std::move (instance), wasPrepared); }

    PluginDropGuard (const PluginDropGuard&) = delete;
    PluginDropGuard& operator= (const PluginDropGuard&) = delete;

    // Both fields can be filled after construction, as unloadPlugin does. A guard left empty does
    // nothing.
    std::unique_ptr<juce::AudioPluginInstance> instance;
    bool wasPrepared = false;
};

/** Shared holder of an instance on its way from a worker to the message thread. */
struct PluginCarrier
{
    std::unique_ptr<juce::AudioPluginInstance> instance;
    // An instance in transit has not been prepared yet, hence false. This takes effect when the
    // posted hand-over never ran.
    ~PluginCarrier() { safeDestroyPlugin (std::move (instance), false); }
};

/** One queued message-thread creation's hold on the node's continuation count. */
template <typename State>
struct ContinuationGuard
{
    explicit ContinuationGuard (std::shared_ptr<State> s) : state (std::move (s)) {}
    ~ContinuationGuard() { release(); }

    // Can run more than once: moving the state out leaves the member null, so the count drops a
    // single time.
    void release()
    {
        if (auto s = std::move (state))
        {
            // Decrementing under the mutex keeps the destructor's wait from missing the
            // notification between its test and its sleep. The local pointer keeps the mutex alive
            // until the lock is gone.
            const std::lock_guard<std::mutex> lock (s->mutex);
            s->count.fetch_sub (1, std::memory_order_acq_rel);
            s->condition.notify_all();
        }
    }

    std::shared_ptr<State> state;
};

/** Creates an instance through the static format manager; null on any failure.
    The error text is not reported: the node shows the plug-in as unavailable. */
std::unique_ptr<juce::AudioPluginInstance> createInstance (juce::AudioPluginFormat& format,
                                                           const juce::PluginDescription& description,
                                                           double rate,
                                                           int block)
{
    // A plug-in's constructor is foreign code and may throw; callers see that as the same null
    // they get for an ordinary failure.
    try
    {
        juce::String error;
        return format.createInstanceFromDescription (description, rate > 0.0 ? rate : defaultCreationRate,
                                                     block > 0 ? block : defaultCreationBlock, error);
    }
    catch (...)
    {
        return {};
    }
}

void markNodeUnavailableOnMessageThread (LumoraExternalPluginNode* node,
                                         const std::shared_ptr<Dispatch::QuiesceState>& state,
                                         const juce::PluginDescription& description);
} // namespace

//==============================================================================
PlayHeadStub& PlayHeadStub::get()
{
    static PlayHeadStub instance;
    return instance;
}

juce::Optional<juce::AudioPlayHead::PositionInfo> PlayHeadStub::getPosition() const
{
    // Answers with a fixed, stopped transport at position zero, so a hosted plug-in that asks for
    // the position gets defined values.
    PositionInfo info;
    info.setTimeSignature (juce::AudioPlayHead::TimeSignature { 4, 4 });
    info.setBpm (120.0);
    info.setTimeInSamples (0);
    info.setTimeInSeconds (0.0);
    info.setIsPlaying (false);
    info.setIsRecording (false);
    info.setIsLooping (false);
    return info;
}

juce::AudioPluginFormatManager& getStaticFormatManager()
{
    // The formats are added in the constructor of a function-local static, so this happens once,
    // even when several threads ask first at the same time.
    struct StaticManager
    {
        StaticManager()
        {
           #if JUCE_PLUGINHOST_VST3
            // The manager takes ownership of the format.
            manager.addFormat (new juce::VST3PluginFormat());
           #endif
           #if JUCE_PLUGINHOST_AU && JUCE_MAC
            manager.addFormat (new juce::AudioUnitPluginFormat());
           #endif
        }

        juce::AudioPluginFormatManager manager;
    };

    static StaticManager instance;
    return instance.manager;
}

juce::AudioPluginFormat* findPluginFormat (const juce::String& formatName)
{
    auto& manager = getStaticFormatManager();

    for (int i = 0; i < manager.getNumFormats(); ++i)
        if (auto* format = manager.getFormat (i); format != nullptr && format->getName() == formatName)
            return format;

    // Reached for an unknown name and for a format that this build does not include.
    return nullptr;
}

//==============================================================================
LumoraExternalPluginNode::ProcessorListenerScope::ProcessorListenerScope (LumoraExternalPluginNode& ownerToUse,
                                                                          juce::AudioPluginInstance& processorToUse)
    : owner (ownerToUse), processor (processorToUse)
{
}

// Uses the processor reference, so the scope has to be destroyed while the instance still exists.
// detachInstanceLocked resets it before it gives the instance away.
LumoraExternalPluginNode::ProcessorListenerScope::~ProcessorListenerScope()
{
    for (auto* parameter : processor.getParameters())
        if (parameter != nullptr)
            parameter->removeListener (&owner);

    processor.removeListener (&owner);
}

//==============================================================================
juce::AudioProcessorValueTreeState::ParameterLayout LumoraExternalPluginNode::createParameterLayout()
{
    juce::AudioProcessorValueTreeState::ParameterLayout layout;
    // The lowest setting of -60 dB is a gain of 0.001, not silence, because decibelsToGain cuts
    // off at -100 dB.
    const juce::NormalisableRange<float> decibels (-60.0f, 12.0f, 0.1f, 1.0f);
    layout.add (LumoraParameterAdapter::createFloatParameter ("inputGain", "Input Gain", decibels, 0.0f, "dB"));
    layout.add (LumoraParameterAdapter::createFloatParameter ("outputGain", "Output Gain", decibels, 0.0f, "dB"));
    layout.add (std::make_unique<juce::AudioParameterBool> (juce::ParameterID { "pluginEnabled", 1 }, "Plugin Enabled", true));
    layout.add (std::make_unique<juce::AudioParameterBool> (juce::ParameterID { "sidechainEnabled", 1 }, "Sidechain Enabled", false));
    return layout;
}

LumoraExternalPluginNode::LumoraExternalPluginNode (unsigned int nodeIdToUse, const juce::PluginDescription& descriptionToUse)
    : LumoraAudioNode (nodeIdToUse, "ExternalPlugin", createParameterLayout(), true),
      vst3CreateContinuation (std::make_shared<MtVST3CreateContinuationState>()),
      quiesceState (std::make_shared<Dispatch::QuiesceState>())
{
    // The wanted plug-in's name stands for the node until its instance is installed.
    setDisplayName (descriptionToUse.name.isNotEmpty() ? descriptionToUse.name : juce::String ("External Plugin"));

    // The raw pointers are fetched once, so process can read its parameters without a search by
    // id. They stay null without an adapter, and the readers have defaults for that.
    if (auto* adapter = getParameterAdapter())
    {
        auto& state = adapter->valueTreeState;
        inputGainValue = state.getRawParameterValue ("inputGain");
        outputGainValue = state.getRawParameterValue ("outputGain");
        mixValueRaw = state.getRawParameterValue (ParameterIds::mix);
        pluginEnabledValue = state.getRawParameterValue ("pluginEnabled");
        sidechainEnabledValue = state.getRawParameterValue ("sidechainEnabled");
    }

    // Kept apart from the installed description, so that getPluginDescription can name the wanted
    // plug-in before it is loaded, or when loading fails.
    requestedDescription = descriptionToUse;

    // An empty name makes an empty node that starts no load.
    if (descriptionToUse.name.isEmpty())
        return;

    // Creation is started from a posted callback that holds the node by weak reference, so the
    // constructor returns without waiting for the plug-in.
    Dispatch::postWeakRefAsync (this, quiesceState, [description = descriptionToUse] (LumoraExternalPluginNode* node)
    {
        const auto generation = node->beginLoadRequest();
        node->launchAsyncPluginInstantiation (description, generation);
    });
}

LumoraExternalPluginNode::~LumoraExternalPluginNode()
{
    // Both flags go up before any waiting starts. Later launches then refuse, and creations in
    // flight stop at their next check.
    quiesceState->isBeingDestroyed.store (true, std::memory_order_seq_cst);
    isShuttingDown.store (true, std::memory_order_seq_cst);

    // A pending asynchronous update must not reach a node that is partly destroyed.
    cancelPendingUpdate();
    dirtyNotificationPending.store (false, std::memory_order_release);

    // Background creations reach the node through a weak reference and read its
    // flags; they must be gone before the members are.
    if (isOnJuceMessageThread())
    {
        // The message thread keeps dispatching while it waits, because a worker may depend on
        // messages being handled. 6000 slices of 10 ms make the same 60 s that other threads wait
        // below.
        for (int slice = 0; slice < 6000 && quiesceState->pendingDetachedWorkers.load() > 0; ++slice)
            juce::MessageManager::getInstance()->runDispatchLoopUntil (10);

        if (quiesceState->pendingDetachedWorkers.load() > 0)
            lumora_logCurrentAssertion (__FILE__, __LINE__);
    }
    else
    {
        Dispatch::cvWaitUntilWorkersZero (quiesceState, std::chrono::milliseconds (60000));
    }

    // A creation queued on the message thread is unbounded on purpose: one that
    // is still running would otherwise touch the freed node.
    if (vst3CreateContinuation->count.load() > 0 && ! isOnJuceMessageThread())
    {
        // Skipped on the JUCE message thread: the queued creation would have to run on that very
        // thread, so waiting there could not end.
        std::unique_lock<std::mutex> lock (vst3CreateContinuation->mutex);
        vst3CreateContinuation->condition.wait (lock, [this] { return vst3CreateContinuation->count.load() <= 0; });
    }

    // The dispatch target thread does not wait for callbacks that it would have to run itself.
    // Others wait for at most 2 s.
    if (! Dispatch::isCurrentThreadAsyncDispatchTarget())
        Dispatch::cvWaitUntilZero (quiesceState, std::chrono::milliseconds (2000));

    {
        // Taken before unloadPlugin takes pluginLock, the same order that runPreparationStep uses.
        // The reverse order could deadlock with a message thread that waits for pluginLock.
        const lumora::message_loop::ScopedMessageThreadLock messageLock (lumora::message_loop::Interruptibility::Interruptible);
        unloadPlugin();
        // From here on weak references yield null, while the members are still intact.
        masterReference.clear();
    }
}

//==============================================================================
std::uint64_t LumoraExternalPluginNode::beginLoadRequest()
{
    // Makes earlier loads stale. If the counter stood at 4, this request gets 5, and a creation
    // that still carries 4 is dropped when it compares. Counter and editor state change under one
    // lock.
    const ScopedLock lock (pluginLock);
    const auto generation = loadGeneration.fetch_add (1, std::memory_order_seq_cst) + 1;
    resetEditorPublicationLocked (EditorAvailability::loading);
    return generation;
}

// The caller holds pluginLock. Zero and -1 stand for no generation in the respective fields.
void LumoraExternalPluginNode::resetEditorPublicationLocked (EditorAvailability availability)
{
    pluginHasEditor.store (false, std::memory_order_release);
    editorReadyGeneration.store (0, std::memory_order_release);
    deferredEditorPublicationGeneration.store (-1, std::memory_order_release);
    editorAvailability.store ((std::uint8_t) availability, std::memory_order_release);

    // A withheld editor keeps its blocked generation; other states forget it.
    if (availability != EditorAvailability::withheld)
        editorBlockedGeneration.store (-1, std::memory_order_release);
}

void LumoraExternalPluginNode::publishEditorAvailabilityLocked (std::uint64_t, bool)
{
    // The editor is published once the editor lifecycle exists; until then an
    // installed instance keeps its editor withheld.
    if (pluginInstance != nullptr)
        editorAvailability.store ((std::uint8_t) EditorAvailability::withheld, std::memory_order_release);
}

//==============================================================================
void LumoraExternalPluginNode::launchAsyncPluginInstantiation (const juce::PluginDescription& description, std::uint64_t generation)
{
    {
        const ScopedLock lock (pluginLock);
        requestedDescription = description;
    }

    // Checked before the format is asked to create anything, so a denied plug-in is not
    // instantiated on this path.
    if (isPluginBlacklisted (description))
    {
        const auto message = makeDeniedPluginMessage (description);

        // Without a window there is nothing to show an alert on (and JUCE must not
        // build one off its message thread): the refusal goes to the log instead.
        if (lumora::environment::isHeadlessProcess() || ! isOnJuceMessageThread())
            lumora::logging::write (lumora::logging::Severity::Warn, "ExternalPlugin", message);
        else
            juce::AlertWindow::showMessageBoxAsync (juce::MessageBoxIconType::WarningIcon, "Plugin Unavailable", message, "OK",
                                                    nullptr, nullptr);

        // Posted, because the name and the bypass are changed on the message thread.
        markNodeUnavailableOnMessageThread (this, quiesceState, description);
        return;
    }

    // VST3 instances are created on the message thread if there is a manager, a display session
    // and no headless request. Other formats and headless runs take the worker path below.
    const bool onMessageThreadPath = description.pluginFormatName == "VST3"
                                  && juce::MessageManager::getInstanceWithoutCreating() != nullptr
                                  && ! lumora::environment::isTruthyEnvFlag ("LUMORA_HEADLESS")
                                  && ! lumora::environment::isTruthyEnvFlag ("LUMORA_HEADLESS_REQUESTED")
                                  && lumora::environment::detail::hasDisplaySession();

    if (onMessageThreadPath)
    {
        auto continuation = vst3CreateContinuation;
        // Raised before the job is posted, so a destructor that starts in between already sees it.
        continuation->count.fetch_add (1, std::memory_order_acq_rel);
        // The job shares the guard, so the count comes back when the job has finished and also
        // when it is discarded unrun.
        auto guard = std::make_shared<ContinuationGuard<MtVST3CreateContinuationState>> (continuation);

        if (quiesceState == nullptr || quiesceState->isBeingDestroyed.load())
            return; // the guard gives the count back

        Dispatch::postWeakRefAsyncQueued (this, quiesceState, [description, generation, guard] (LumoraExternalPluginNode* node)
        {
            // A newer load, or the node's shutdown, may have overtaken this job while it was
            // queued.
            if (node->isShuttingDown.load() || node->loadGeneration.load (std::memory_order_acquire) != generation)
                return;

            auto* format = findPluginFormat (description.pluginFormatName);

            if (format == nullptr)
            {
                node->markUnavailableInFull (description.name);
                return;
            }

            // Read when the instance is created rather than when the load was requested, so a
            // preparation in between is taken into account.
            const auto [rate, block] = node->readNodeSettings();
            auto instance = createInstance (*format, description, rate, block);

            if (instance == nullptr)
            {
                node->markUnavailableInFull (description.name);
                return;
            }

            node->handOverCreatedInstance (std::move (instance), description, generation);
        });
        return;
    }

    // Worker path.
    quiesceState->pendingCallbacks.fetch_add (1, std::memory_order_seq_cst);
    // Both counts go up before the destruction flag is read. The destructor sets the flag first
    // and then reads the counts, so either it sees this worker or the worker's launch sees the
    // flag.
    quiesceState->pendingDetachedWorkers.fetch_add (1, std::memory_order_seq_cst);

    if (quiesceState->isBeingDestroyed.load (std::memory_order_seq_cst))
    {
        quiesceState->pendingCallbacks.fetch_sub (1);
        quiesceState->pendingDetachedWorkers.fetch_sub (1);
        // The destructor may already be waiting on the counts that were just taken back.
        quiesceState->notifyWaiters();
        return;
    }

    // The guards take charge of the two counts raised above and are shared with the thread's job.
    auto counter = std::make_shared<Dispatch::SharedCounterGuard> (quiesceState);
    auto worker = std::make_shared<Dispatch::SharedWorkerGuard> (quiesceState);
    // The thread gets a weak reference and its own hold on the state instead of the bare this
    // pointer.
    juce::WeakReference<LumoraExternalPluginNode> weak (this);
    auto state = quiesceState;

    // A plain detached thread: juce::Thread::launch's thread can end and delete
    // itself while the launching call still holds that thread's start lock,
    // which is what a short job (an unknown format, a node already gone) does.
    // A thread that cannot start drops the guards with the job.
    try
    {
    std::thread ([weak, state, description, generation, counter, worker]() mutable
    {
        auto* format = findPluginFormat (description.pluginFormatName);

        // Safe to read: the node's destructor waits for this worker before its members go.
        auto* node = weak.get();

        // Stale requests leave before the missing-format case, so they cannot mark a node that has
        // moved on to another plug-in.
        if (node == nullptr || node->isShuttingDown.load() || node->loadGeneration.load (std::memory_order_acquire) != generation)
            return;

        if (format == nullptr)
        {
            markNodeUnavailableOnMessageThread (node, state, description);
            return;
        }

        const auto [rate, block] = node->readNodeSettings();
        auto instance = createInstance (*format, description, rate, block);

        if (instance == nullptr)
        {
            // Creating an instance can take long, so the weak reference is asked again instead of
            // reusing the earlier pointer.
            if (auto* alive = weak.get())
                markNodeUnavailableOnMessageThread (alive, state, description);
            return;
        }

        // The posted callback shares the carrier. If it is dropped before it runs, the carrier's
        // destructor disposes of the instance.
        auto carrier = std::make_shared<PluginCarrier>();
        carrier->instance = std::move (instance);

        if (auto* alive = weak.get())
        {
            Dispatch::postWeakRefAsync (alive, state, [carrier, description, generation] (LumoraExternalPluginNode* target)
            {
                target->handOverCreatedInstance (std::move (carrier->instance), description, generation);
            });
        }

        // The worker's own hold on the instance ends before its count does, so a disposal that
        // happens here is finished while the destructor still waits.
        carrier.reset();
        worker->release();
    }).detach();
    }
    catch (const std::system_error&)
    {
        lumora_logCurrentAssertion (__FILE__, __LINE__);
    }
}

// Returns both values from under one lock, so a rate is not paired with the block size of another
// preparation.
std::pair<double, int> LumoraExternalPluginNode::readNodeSettings() const
{
    const ScopedLock lock (pluginLock);
    return { preparedSampleRate, preparedBlockSize };
}

void LumoraExternalPluginNode::handOverCreatedInstance (std::unique_ptr<juce::AudioPluginInstance> instance,
                                                        const juce::PluginDescription& description,
                                                        std::uint64_t generation)
{
    // Last check before installation. The instance has not been prepared, so it is dropped with
    // false.
    if (isShuttingDown.load() || loadGeneration.load (std::memory_order_acquire) != generation)
    {
        safeDestroyPlugin (std::move (instance), false);
        return;
    }

    bool installed = false;

    try
    {
        // Runs inside a posted callback, where an exception must not escape into the message loop.
        // A throw leaves installed at false, and the drop guards have taken care of the instance.
        installed = installAndPreparePluginOnMessageThread (std::move (instance), description, generation);
    }
    catch (...)
    {
    }

    // Only a request that is still current and left the node without an
    // instance makes it unavailable: a refusal that kept a working instance, or a
    // request a newer load superseded, must not bypass the node.
    if (! installed && loadGeneration.load() == generation && ! hasPluginInstance())
        markPluginUnavailable (true, description.name);
}

// The synchronous way to load: creation runs on the calling thread, and the result tells whether
// this very request was installed. It draws a generation too, so it supersedes background
// creations in flight.
bool LumoraExternalPluginNode::loadPlugin (const juce::PluginDescription& description)
{
    const auto generation = beginLoadRequest();

    {
        const ScopedLock lock (pluginLock);
        requestedDescription = description;
    }

    auto* format = findPluginFormat (description.pluginFormatName);

    if (format == nullptr)
    {
        markPluginUnavailable (true, description.name);
        return false;
    }

    const auto [rate, block] = readNodeSettings();
    auto instance = createInstance (*format, description, rate, block);

    if (instance == nullptr)
    {
        markPluginUnavailable (true, description.name);
        return false;
    }

    // False also covers a refusal while an editor is being opened and a request that a newer one
    // overtook.
    return installAndPreparePluginOnMessageThread (std::move (instance), description, generation);
}

//==============================================================================
bool LumoraExternalPluginNode::installAndPreparePluginOnMessageThread (std::unique_ptr<juce::AudioPluginInstance> instance,
                                                                       const juce::PluginDescription& description,
                                                                       std::uint64_t generation)
{
    // The current instance must not be replaced while its editor is being opened, so the new one
    // is given up instead. During shutdown this no longer holds.
    if (editorOpenInProgress.load() && ! isShuttingDown.load())
    {
        safeDestroyPlugin (std::move (instance), false);
        return false;
    }

    // Expects a non-null instance, which the callers have checked. Both guards are declared before
    // the lock below, so their destructors run after it is released and no plug-in is destroyed
    // under pluginLock.
    PluginDropGuard incoming (std::move (instance), false);
    PluginDropGuard previous (nullptr, false);
    juce::AudioPluginInstance* installed = nullptr;

    hideEditor();

    {
        const ScopedLock lock (pluginLock);

        // Old and new instance are exchanged within one hold of the lock, so process finds one of
        // them whole or fails to get the lock.
        if (pluginInstance != nullptr)
            previous.instance = detachInstanceLocked (previous.wasPrepared);

        // Buses are enabled before preparation and before channel counts are read, so that extra
        // inputs such as a sidechain are included.
        incoming.instance->enableAllBuses();
        incoming.instance->setPlayHead (&PlayHeadStub::get());

        if (! (preparedSampleRate > 0.0 && preparedBlockSize > 0))
        {
            pluginPrepared = false;
            pluginPreparedSampleRate = 0.0;
            pluginPreparedBlockSize = 0;
        }

        pluginInstance = std::move (incoming.instance);
        pluginDescription = description;
        requestedDescription = description;

        pluginHasEditor.store (false);
        editorReadyGeneration.store (0);
        deferredEditorPublicationGeneration.store (-1);
        editorAvailability.store ((std::uint8_t) EditorAvailability::withheld);

        try
        {
            registerPluginParameterListeners();
        }
        catch (...)
        {
            // Moves the instance back into the guard, which disposes of it once the lock is gone.
            // The exception then goes on to the caller.
            incoming.instance = detachInstanceLocked (incoming.wasPrepared);
            throw;
        }

        installed = pluginInstance.get();
    }

    // The old instance is released before the new one is prepared, and outside the lock.
    safeDestroyPlugin (std::move (previous.instance), previous.wasPrepared);

    // Read again after the lock was given up, because a preparation may have changed the settings.
    const auto [rate, block] = readNodeSettings();

    if (rate > 0.0 && block > 0)
    {
        preparePluginOnCorrectThread (rate, block);
    }
    else
    {
        bool stashWaiting = false;
        {
            const ScopedLock lock (pluginLock);
            stashWaiting = stashedPluginState.isValid() && stashedStateGeneration.load() == loadGeneration.load();
        }

        // Without settings the instance normally stays unprepared until the node is prepared. A
        // waiting stash for the current generation needs runPreparationStep, so it gets the
        // default rate and block size.
        if (stashWaiting)
            preparePluginOnCorrectThread (defaultCreationRate, defaultCreationBlock);
    }

    {
        const ScopedLock lock (pluginLock);

        // Preparation ran without pluginLock, so another load or an unload may have replaced the
        // instance. In that case its caches must not be overwritten with this request's values.
        if (loadGeneration.load (std::memory_order_acquire) != generation || pluginInstance.get() != installed)
            return false;

        updateCachedChannelCountsLocked();
        publishEditorAvailabilityLocked (generation, true);
        cachedLatencySamples.store (pluginInstance->getLatencySamples(), std::memory_order_relaxed);
    }

    const auto name = description.name;

    // The name and the bypass are changed on the message thread. From another thread the step is
    // posted and may come after this method has returned true.
    if (isOnPluginMessageThread())
        finishPublicationOnMessageThread (name, generation);
    else
        Dispatch::postWeakRefAsync (this, quiesceState, [name, generation] (LumoraExternalPluginNode* node)
                                    { node->finishPublicationOnMessageThread (name, generation); });

    return true;
}

void LumoraExternalPluginNode::finishPublicationOnMessageThread (const juce::String& name, std::uint64_t generation)
{
    // A posted call can arrive after a newer load began; it must not put the old name back or lift
    // that load's bypass.
    if (loadGeneration.load (std::memory_order_acquire) != generation)
        return;

    setDisplayName (name);

    if (auto* services = getNodeGraphServices())
        services->updateNodeDisplayName (getNodeId(), name);

    // Ends the unavailable state, and with it a bypass that the node had set on itself.
    markPluginUnavailable (false, {});
}

void LumoraExternalPluginNode::registerPluginParameterListeners()
{
    if (pluginInstance == nullptr)
        return;

    // Removes earlier registrations before new ones are made.
    processorListenerScope.reset();

    // Created before the first listener is added. If an addListener throws halfway, the scope's
    // destructor removes those already added.
    auto scope = std::make_unique<ProcessorListenerScope> (*this, *pluginInstance);
    pluginInstance->addListener (this);
    cachedLatencySamples.store (pluginInstance->getLatencySamples(), std::memory_order_relaxed);

    for (auto* parameter : pluginInstance->getParameters())
    {
        if (parameter != nullptr)
        {
            // Removing first keeps a parameter from reporting twice to this node.
            parameter->removeListener (this);
            parameter->addListener (this);
        }
    }

    // Handed to the member last, once the registrations are complete.
    processorListenerScope = std::move (scope);
}

// The caller holds pluginLock. Copies what the instance reports into atomics, and has to be called
// again whenever the instance is exchanged.
void LumoraExternalPluginNode::updateCachedChannelCountsLocked()
{
    if (pluginInstance != nullptr)
    {
        // A plug-in without a main bus, such as an instrument without audio input, is cached as
        // one channel rather than none.
        cachedNumInputChannels.store (std::max (1, mainBusChannels (*pluginInstance, true)), std::memory_order_relaxed);
        cachedNumOutputChannels.store (std::max (1, mainBusChannels (*pluginInstance, false)), std::memory_order_relaxed);
        cachedLatencySamples.store (pluginInstance->getLatencySamples(), std::memory_order_relaxed);
        cachedAcceptsMidi.store (pluginInstance->acceptsMidi(), std::memory_order_relaxed);
        cachedProducesMidi.store (pluginInstance->producesMidi(), std::memory_order_relaxed);
        cachedReadyToProcess.store (pluginPrepared, std::memory_order_relaxed);
        return;
    }

    // An empty node presents itself as stereo without latency or MIDI. It counts as ready, so it
    // does not hold up the graph.
    cachedNumInputChannels.store (2, std::memory_order_relaxed);
    cachedNumOutputChannels.store (2, std::memory_order_relaxed);
    cachedLatencySamples.store (0, std::memory_order_relaxed);
    cachedAcceptsMidi.store (false, std::memory_order_relaxed);
    cachedProducesMidi.store (false, std::memory_order_relaxed);
    cachedReadyToProcess.store (true, std::memory_order_relaxed);
}

//==============================================================================
bool LumoraExternalPluginNode::isPluginBlacklisted (const juce::PluginDescription& description)
{
    struct Entry
    {
        const char* name;
        const char* maker;
    };

    static const Entry denied[] = { { "BitterSweet", "Flux" }, { "Bitter Sweet", "Flux" }, { "StereoTool", "Flux" },
                                    { "FreqAnalyst", "Flux" }, { "Alchemist", "Flux" } };

    // The name and the maker must both match as parts of the text, ignoring case. An entry without
    // a maker would match by name alone.
    for (const auto& entry : denied)
        if (description.name.containsIgnoreCase (entry.name)
            && (juce::String (entry.maker).isEmpty() || description.manufacturerName.containsIgnoreCase (entry.maker)))
            return true;

    return false;
}

juce::String LumoraExternalPluginNode::makeDeniedPluginMessage (const juce::PluginDescription& description)
{
    return "The plugin '" + description.name + "' by " + description.manufacturerName
         + " is currently disabled due to known compatibility issues.\n\n"
           "This helps prevent crashes and hangs in the application.";
}

// Expresses a missing plug-in as a bypass, so audio passes, and remembers whether the node set
// that bypass itself.
void LumoraExternalPluginNode::markPluginUnavailable (bool unavailable, const juce::String& pluginName)
{
    if (unavailable)
    {
        pluginUnavailable.store (true, std::memory_order_release);
        {
            const juce::SpinLock::ScopedLockType lock (unavailableNameLock);
            unavailablePluginName = pluginName;
        }

        // Already bypassed, so the flag stays as it is. A bypass chosen by the user is then not
        // lifted when the plug-in arrives later.
        if (isBypassed())
            return;

        setBypass (true);
        autoBypassedForUnavailable.store (true, std::memory_order_release);
        return;
    }

    pluginUnavailable.store (false, std::memory_order_release);
    {
        const juce::SpinLock::ScopedLockType lock (unavailableNameLock);
        unavailablePluginName = {};
    }

    // The exchange reads and clears the flag in one step, so the bypass is taken back once, and
    // only if the node had set it.
    if (autoBypassedForUnavailable.exchange (false))
        setBypass (false);
}

juce::String LumoraExternalPluginNode::getUnavailablePluginName() const
{
    // Returns a copy made under the spin lock, since the name may be replaced by another thread.
    const juce::SpinLock::ScopedLockType lock (unavailableNameLock);
    return unavailablePluginName;
}

// Tells both the node and the graph services the name, so that the two show the same text for the
// missing plug-in.
void LumoraExternalPluginNode::markUnavailableInFull (const juce::String& name)
{
    setDisplayName (name);

    if (auto* services = getNodeGraphServices())
        services->updateNodeDisplayName (getNodeId(), name);

    markPluginUnavailable (true, name);
}

namespace
{
void markNodeUnavailableOnMessageThread (LumoraExternalPluginNode* node,
                                         const std::shared_ptr<Dispatch::QuiesceState>& state,
                                         const juce::PluginDescription& description)
{
    // Captures a copy of the name, because the caller's description may be gone by the time the
    // callback runs.
    Dispatch::postWeakRefAsync (node, state, [name = description.name] (LumoraExternalPluginNode* target)
                                { target->markUnavailableInFull (name); });
}
} // namespace

//==============================================================================
juce::ValueTree LumoraExternalPluginNode::saveState() const
{
    auto tree = LumoraAudioNode::saveState();
    // A juce::var has no unsigned 32-bit type, so the id travels as an int. An id above 2147483647
    // is stored as a negative number, and the casts in loadState turn it back.
    tree.setProperty ("sidechainNodeId", (int) sidechainNodeId.load (std::memory_order_acquire), nullptr);
    return tree;
}

bool LumoraExternalPluginNode::loadState (const juce::ValueTree& tree)
{
    if (! LumoraAudioNode::loadState (tree))
        return false;

    // A tree without this property leaves the current sidechain source in place.
    if (tree.hasProperty ("sidechainNodeId"))
        sidechainNodeId.store ((std::uint32_t) (int) tree["sidechainNodeId"], std::memory_order_release);

    return true;
}

bool LumoraExternalPluginNode::getPersistedBypassState() const
{
    // A bypass the node set itself because its plug-in is missing is not the user's.
    return isBypassed() && ! autoBypassedForUnavailable.load (std::memory_order_acquire);
}

juce::ValueTree LumoraExternalPluginNode::getPluginState() const
{
    const auto description = getPluginDescription();
    juce::ValueTree state ("PluginState");
    // Without a plug-in name the identifier is written as an empty string, not one built from an
    // empty description.
    state.setProperty ("pluginIdentifier", description.name.isNotEmpty() ? description.createIdentifierString() : juce::String(), nullptr);
    state.setProperty ("pluginName", description.name, nullptr);
    return state;
}

juce::PluginDescription LumoraExternalPluginNode::getPluginDescription() const
{
    const ScopedLock lock (pluginLock);
    // Falls back to the wanted plug-in, so a node whose plug-in could not be loaded still reports,
    // through getPluginState, which one it needs.
    return pluginInstance != nullptr ? pluginDescription : requestedDescription;
}

bool LumoraExternalPluginNode::hasPluginDescription() const
{
    return getPluginDescription().name.isNotEmpty();
}

bool LumoraExternalPluginNode::hasPluginInstance() const
{
    const ScopedLock lock (pluginLock);
    return pluginInstance != nullptr;
}

//==============================================================================
lumora::graph::NodeProperties LumoraExternalPluginNode::getNodeProperties()
{
    const ScopedLock lock (pluginLock);
    lumora::graph::NodeProperties properties;
    properties.hasAudio = true;

    if (pluginInstance != nullptr)
    {
        properties.hasMidi = pluginInstance->acceptsMidi() || pluginInstance->producesMidi();
        // The wider of the two main buses counts; a mono-in, stereo-out plug-in gives 2. Sidechain
        // buses are left out.
        properties.numberOfChannels = std::max (mainBusChannels (*pluginInstance, true), mainBusChannels (*pluginInstance, false));
        properties.latencyNumSamples = pluginInstance->getLatencySamples();
    }
    else
    {
        properties.numberOfChannels = 2;
    }

    properties.nodeID = 0;
    return properties;
}

bool LumoraExternalPluginNode::isReadyToProcess()
{
    // A node without an instance counts as ready, since it has nothing to prepare.
    return cachedQuery (cachedReadyToProcess, [this] { return pluginInstance == nullptr || pluginPrepared; });
}

int LumoraExternalPluginNode::getNumInputChannels() const
{
    return cachedQuery (cachedNumInputChannels, [this] { return pluginInstance != nullptr ? mainBusChannels (*pluginInstance, true) : 2; });
}

int LumoraExternalPluginNode::getNumOutputChannels() const
{
    return cachedQuery (cachedNumOutputChannels, [this] { return pluginInstance != nullptr ? mainBusChannels (*pluginInstance, false) : 2; });
}

bool LumoraExternalPluginNode::acceptsMidiInput() const
{
    return cachedQuery (cachedAcceptsMidi, [this] { return pluginInstance != nullptr && pluginInstance->acceptsMidi(); });
}

bool LumoraExternalPluginNode::producesMidiOutput() const
{
    return cachedQuery (cachedProducesMidi, [this] { return pluginInstance != nullptr && pluginInstance->producesMidi(); });
}

int LumoraExternalPluginNode::getLatencySamples() const
{
    return cachedQuery (cachedLatencySamples, [this] { return pluginInstance != nullptr ? pluginInstance->getLatencySamples() : 0; });
}

std::vector<lumora::graph::Node*> LumoraExternalPluginNode::getDirectInputNodes()
{
    return LumoraAudioNode::getDirectInputNodes();
}

juce::String LumoraExternalPluginNode::getDescription() const
{
    const ScopedLock lock (pluginLock);

    if (pluginInstance != nullptr)
        return "External Plugin Node: " + pluginInstance->getName() + " (ID: " + juce::String (getNodeId()) + ")";

    return "External Plugin Node (Empty, ID: " + juce::String (getNodeId()) + ")";
}

juce::String LumoraExternalPluginNode::getPluginName() const
{
    const ScopedLock lock (pluginLock);
    return pluginInstance != nullptr ? pluginInstance->getName() : juce::String ("No Plugin");
}

std::uint64_t LumoraExternalPluginNode::computeParameterHash() const
{
    auto h = LumoraAudioNode::computeParameterHash();

    // The running value enters its own shifts, so the order of the inputs matters as well as their
    // values.
    const auto combine = [&h] (std::uint64_t v) { h ^= v + 0x9e3779b97f4a7c15ULL + (h << 12) + (h >> 4); };
    const auto textHash = [] (const juce::String& text)
    {
        // A polynomial over the characters: "ab" gives 97 * 101 + 98 = 9895. It wraps on overflow,
        // which is well defined for unsigned values.
        std::uint64_t t = 0;
        for (auto p = text.getCharPointer(); ! p.isEmpty();)
            t = t * 101u + (std::uint64_t) p.getAndAdvance();
        return t;
    };

    {
        // Held across the loop, so the instance cannot be exchanged while its parameters are read.
        const ScopedLock lock (pluginLock);

        if (preservedPluginState.isValid())
            if (const auto id = preservedPluginState["pluginIdentifier"].toString(); id.isNotEmpty())
                combine (textHash (id));

        if (pluginInstance != nullptr)
        {
            std::uint64_t index = 0;

            for (auto* parameter : pluginInstance->getParameters())
            {
                // Mixing in the position distinguishes two parameters that have swapped values.
                combine (index++);
                // Values are cut to four decimals: 0.5 becomes 5000, and a change smaller than one
                // ten-thousandth may leave the hash as it is. A null entry counts as 0 and still
                // takes up its index.
                combine ((std::uint64_t) (std::int64_t) (parameter != nullptr ? parameter->getValue() * 10000.0f : 0.0f));
            }
        }

        if (preservedPluginState.isValid())
            if (const auto data = preservedPluginState["stateData"].toString(); data.isNotEmpty())
                combine (textHash (data));
    }

    // The sidechain source affects the sound only while the sidechain is on, so otherwise it stays
    // out of the hash.
    if (switchIsOn (sidechainEnabledValue, false))
        combine (sidechainNodeId.load (std::memory_order_acquire));

    return h;
}

std::atomic<float>* LumoraExternalPluginNode::getRawExternalPluginParameterValue (const juce::String& parameterId)
{
    auto* adapter = getParameterAdapter();
    return adapter != nullptr ? adapter->valueTreeState.getRawParameterValue (parameterId) : nullptr;
}

// Stores the id without checking that such a node exists, and reports success in every case.
bool LumoraExternalPluginNode::setInputNodeId (NodeID id)
{
    inputNodeId.store (id, std::memory_order_release);
    return true;
}

NodeID LumoraExternalPluginNode::getInputNodeId() const
{
    return inputNodeId.load (std::memory_order_acquire);
}

std::uint32_t LumoraExternalPluginNode::getSidechainNodeId() const
{
    return sidechainNodeId.load (std::memory_order_acquire);
}

//==============================================================================
void LumoraExternalPluginNode::parameterValueChanged (int, float) {}
void LumoraExternalPluginNode::parameterGestureChanged (int, bool) {}
void LumoraExternalPluginNode::audioProcessorParameterChanged (juce::AudioProcessor*, int, float) {}

void LumoraExternalPluginNode::audioProcessorChanged (juce::AudioProcessor* processor, const ChangeDetails& details)
{
    // Stores into an atomic without taking pluginLock, so the callback cannot block on it. process
    // reads the value to set the length of the dry delay.
    if (details.latencyChanged && processor != nullptr)
        cachedLatencySamples.store (processor->getLatencySamples(), std::memory_order_relaxed);
}

void LumoraExternalPluginNode::handleAsyncUpdate()
{
    dirtyNotificationPending.store (false, std::memory_order_release);
}

void LumoraExternalPluginNode::hideEditor() {}
bool LumoraExternalPluginNode::isEditorVisible() const { return false; }

//==============================================================================
OfflineRenderPreparationResult LumoraExternalPluginNode::prepareForOfflineRender (const OfflineRenderPreparationContext&)
{
    // Switches process and processAudioBuffer from trying the lock to waiting for it.
    offlineRenderPrepared.store (true, std::memory_order_release);
    return OfflineRenderPreparationResult::make (OfflineRenderPreparationResult::Status::Ok, "offline blocks wait for the plug-in");
}

bool LumoraExternalPluginNode::waitsForPluginLock() const noexcept
{
    return offlineRenderPrepared.load (std::memory_order_acquire);
}

void LumoraExternalPluginNode::writeSilence (lumora::graph::AudioView& view) noexcept
{
    lumora::graph::clearView (view);
}

void LumoraExternalPluginNode::process (lumora::graph::Node::ProcessContext& context)
{
    const juce::ScopedNoDenormals noDenormals;
    auto& view = context.buffers.audio;
    const int K = (int) view.getNumChannels();
    const int N = (int) view.getNumSamples();

    // Set before isShuttingDown is read, while prepareForRemoval writes that flag first and then
    // reads this one. With sequentially consistent order at least one side sees the other, so
    // removal cannot overlook a block that goes on to run the plug-in.
    isProcessing.store (true, std::memory_order_seq_cst);

    // Clears the flag on each of the returns below; a flag left set would make removal wait for
    // its full time limit.
    struct ClearOnExit
    {
        std::atomic<bool>& flag;
        ~ClearOnExit() { flag.store (false, std::memory_order_seq_cst); }
    } clearOnExit { isProcessing };

    if (isShuttingDown.load (std::memory_order_seq_cst))
    {
        writeSilence (view);
        return;
    }

    // An offline render waits: a block rendered without the plug-in would be
    // reported as a success. Everywhere else the audio thread never blocks.
    const bool waitForLock = waitsForPluginLock();
    const bool locked = waitForLock ? (pluginLock.enter(), true) : pluginLock.tryEnter();

    if (! locked)
    {
        // Another thread is exchanging or preparing the instance. Silence is written because the
        // input has not been copied in yet.
        writeSilence (view);
        return;
    }

    struct Unlock
    {
        const Lock& lock;
        ~Unlock() { lock.exit(); }
    } unlock { pluginLock };

    const InputSnapshotReader reader (*this);
    const auto& inputs = reader.get();

    // Without a processed first input the view keeps what it was handed over with.
    if (! inputs.empty() && inputs.front() != nullptr && inputs.front()->hasProcessed())
    {
        const auto upstream = inputs.front()->getProcessedOutput();
        const auto& source = upstream.audio;
        const int copiedChannels = std::min (K, (int) source.getNumChannels());
        const int copiedFrames = std::min (N, (int) source.getNumSamples());

        for (int ch = 0; ch < copiedChannels; ++ch)
            juce::FloatVectorOperations::copy (view.getChannelPointer ((size_t) ch), source.getChannelPointer ((size_t) ch), copiedFrames);

        // Channels that the source does not have are silenced, so they do not carry old content to
        // the plug-in.
        for (int ch = copiedChannels; ch < K; ++ch)
            juce::FloatVectorOperations::clear (view.getChannelPointer ((size_t) ch), N);
    }

    if (N == 0)
        return;

    applyPendingBypassChanges();

    // The view already holds the input at this point, so returning passes it on unchanged.
    if (LumoraAudioNode::isBypassed())
    {
        onBypassedProcess();
        return;
    }

    const float inputTarget = decibelsToGain (inputGainValue);
    const float outputTarget = decibelsToGain (outputGainValue);
    const float m = mixValueRaw != nullptr ? mixValueRaw->load (std::memory_order_relaxed) : 1.0f;
    const bool pluginOn = switchIsOn (pluginEnabledValue, true);
    const bool sidechainOn = switchIsOn (sidechainEnabledValue, false);

    // The targets are set before the returns below, so they are current when the plug-in is
    // switched on again.
    inputGainSmoother.setTargetValue (inputTarget);
    outputGainSmoother.setTargetValue (outputTarget);

    // A plug-in that is switched off, missing or unprepared lets the input pass. The comparison
    // also rejects a NaN sample rate.
    if (! pluginOn || pluginInstance == nullptr || ! (preparedSampleRate > 0.0) || ! pluginPrepared || ! buffersAllocated)
        return;

    auto& instance = *pluginInstance;
    const int I = instance.getTotalNumInputChannels();
    const int O = instance.getTotalNumOutputChannels();
    const int width = std::max ({ I, O, K });

    // Growing the buffers would allocate on the audio thread, so a block that does not fit passes
    // through untouched.
    if (width > bufferCapacityChannels || N > bufferCapacitySamples)
        return;

    // Moves the smoother on by the whole block and uses the value it reaches, so the gain is
    // constant within a block and changes in steps between blocks.
    const float g = inputGainSmoother.skip (N);

    // A mix of 0.999 or more counts as fully wet, and the dry copy is not made.
    if (m < 0.999f)
    {
        const int L = cachedLatencySamples.load (std::memory_order_relaxed);
        const int lineLength = dryDelayBuffer.getNumSamples();

        // With no latency left the delay line is retired, so a later latency starts with a cleared
        // line.
        if (L == 0 && dryDelayLength != 0)
        {
            dryDelayWritePosition = 0;
            dryDelayLength = 0;
        }

        // A changed latency restarts the line from silence. Keeping the old content would play
        // samples at the wrong distance.
        if (L >= 1 && L <= lineLength && L != dryDelayLength)
        {
            dryDelayWritePosition = 0;

            // The line is used as a ring of L samples, so clearing those is enough.
            for (int ch = 0; ch < std::min (maxScratchChannels, K); ++ch)
                juce::FloatVectorOperations::clear (dryDelayBuffer.getWritePointer (ch), L);

            dryDelayLength = L;
        }

        const int D = std::min (L, lineLength);

        for (int j = 0; j < std::min (K, maxScratchChannels); ++j)
        {
            const float* in = view.getChannelPointer ((size_t) j);
            float* dry = pluginDryBuffer.getWritePointer (j);

            // The plug-in's output comes late by its latency, so the dry signal is delayed
            // equally; mixed undelayed, the two would comb-filter.
            if (D >= 1)
            {
                float* line = dryDelayBuffer.getWritePointer (j);
                // Each channel starts from the same position, so the shared one is advanced after
                // the loop over the channels.
                int cursor = dryDelayWritePosition;

                for (int n = 0; n < N; ++n)
                {
                    // Reading before writing gives a delay of exactly D samples. With D = 3 and a
                    // cleared line, the inputs a, b, c, d come out as 0, 0, 0, a.
                    dry[n] = line[cursor];
                    line[cursor] = g * in[n];
                    if (++cursor >= D)
                        cursor = 0;
                }
            }
            else
            {
                juce::FloatVectorOperations::multiply (dry, in, g, N);
            }
        }

        // From position 2, a block of 512 frames in a ring of 100 ends at 514 % 100 = 14, where
        // the cursor of each channel stopped.
        if (D >= 1)
            dryDelayWritePosition = (dryDelayWritePosition + N) % D;
    }

    // Clears output channels as well as inputs, so a plug-in that does not write an output leaves
    // silence rather than the last block.
    for (int ch = 0; ch < width; ++ch)
        juce::FloatVectorOperations::clear (pluginBuffer.getWritePointer (ch), N);

    int filled = 0;

    // A mono plug-in gets the average of the first two channels: 0.8 and 0.4 give 0.6 at unity
    // input gain. The factor of one half keeps two equal channels at their level.
    if (I == 1 && K >= 2)
    {
        float* dest = pluginBuffer.getWritePointer (0);
        juce::FloatVectorOperations::copy (dest, view.getChannelPointer (0), N);
        juce::FloatVectorOperations::add (dest, view.getChannelPointer (1), N);
        juce::FloatVectorOperations::multiply (dest, g * 0.5f, N);
        filled = 1;
    }
    else
    {
        filled = std::min (I, K);

        for (int k = 0; k < filled; ++k)
            juce::FloatVectorOperations::multiply (pluginBuffer.getWritePointer (k), view.getChannelPointer ((size_t) k), g, N);
    }

    // Inputs from the main bus width upwards belong to further buses. With 4 inputs in total and a
    // main bus of 2, channels 2 and 3 carry the sidechain.
    const int M = mainBusChannels (instance, true);
    const auto sidechainId = sidechainNodeId.load (std::memory_order_acquire);

    if (sidechainId != 0 && sidechainOn && M < I)
    {
        // The source has to be among this node's own inputs and must have processed already;
        // otherwise the channels keep what they have.
        for (auto* candidate : inputs)
        {
            auto* audioNode = dynamic_cast<LumoraAudioNode*> (candidate);

            if (audioNode == nullptr || audioNode->getNodeId() != sidechainId || ! audioNode->hasProcessed())
                continue;

            const auto output = audioNode->getProcessedOutput();
            const int S = (int) output.audio.getNumChannels();
            const int F = (int) output.audio.getNumSamples();

            for (int k = 0; k < I - M; ++k)
            {
                float* dest = pluginBuffer.getWritePointer (M + k);

                // Sidechain channels that the source cannot supply are cleared, and so is the rest
                // of a block when the source is shorter.
                if (k < S && F > 0)
                {
                    const int frames = std::min (F, N);
                    juce::FloatVectorOperations::multiply (dest, output.audio.getChannelPointer ((size_t) k), g, frames);

                    if (frames < N)
                        juce::FloatVectorOperations::clear (dest + frames, N - frames);
                }
                else
                {
                    juce::FloatVectorOperations::clear (dest, N);
                }
            }

            break;
        }
    }

    {
        // Refers to the scratch memory without copying. The length is N rather than the capacity,
        // so the plug-in sees the true block size.
        juce::AudioBuffer<float> wrapped (pluginBuffer.getArrayOfWritePointers(), std::max (I, O), N);
        // Cleared each time, so the plug-in gets no MIDI events on this path, and what it wrote in
        // the last block is not fed back to it.
        midiScratch.clear();
        instance.processBlock (wrapped, midiScratch);
    }

    const float h = outputGainSmoother.skip (N);
    const bool dryMix = m < 0.999f;
    int reached = 0;

    // The output gain applies to wet and dry alike. With a gain of 1 and a mix of 0.25, a wet
    // sample of 0.8 and a dry one of 0.4 give 0.2 + 0.3 = 0.5.
    const auto writeOutput = [&] (int j, const float* wet)
    {
        float* out = view.getChannelPointer ((size_t) j);

        if (! dryMix || j >= maxScratchChannels)
        {
            juce::FloatVectorOperations::multiply (out, wet, h, N);
            return;
        }

        const float* dry = pluginDryBuffer.getReadPointer (j);
        const float wetGain = h * m;
        const float dryGain = h * (1.0f - m);

        for (int n = 0; n < N; ++n)
            out[n] = wetGain * wet[n] + dryGain * dry[n];
    };

    // A mono result is written to each channel of the view, not just to the first.
    if (O == 1 && K >= 2)
    {
        for (int j = 0; j < K; ++j)
            writeOutput (j, pluginBuffer.getReadPointer (0));
        reached = K;
    }
    else
    {
        reached = std::min (O, K);

        for (int j = 0; j < reached; ++j)
            writeOutput (j, pluginBuffer.getReadPointer (j));
    }

    // Channels that the plug-in has no output for still hold the input and are silenced.
    for (int j = reached; j < K; ++j)
        juce::FloatVectorOperations::clear (view.getChannelPointer ((size_t) j), N);
}

// Runs the plug-in alone, without gains, mix or bypass, and passes the caller's MIDI on. The
// result tells whether the plug-in ran; on false the buffer is as it was.
bool LumoraExternalPluginNode::processAudioBuffer (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi)
{
    const bool locked = waitsForPluginLock() ? (pluginLock.enter(), true) : pluginLock.tryEnter();

    if (! locked)
        return false;

    struct Unlock
    {
        const Lock& lock;
        ~Unlock() { lock.exit(); }
    } unlock { pluginLock };

    const int K = buffer.getNumChannels();
    const int N = buffer.getNumSamples();

    if (pluginInstance == nullptr || ! pluginPrepared || K == 0 || N == 0 || ! buffersAllocated)
        return false;

    auto& instance = *pluginInstance;
    const int I = instance.getTotalNumInputChannels();
    const int O = instance.getTotalNumOutputChannels();

    // With matching widths the plug-in works directly in the caller's buffer, so the scratch size
    // sets no limit here.
    if (I == K && O == K)
    {
        instance.processBlock (buffer, midi);
        return true;
    }

    const int width = std::max ({ I, O, K });

    if (width > bufferCapacityChannels || N > bufferCapacitySamples)
        return false;

    for (int ch = 0; ch < width; ++ch)
        juce::FloatVectorOperations::clear (pluginBuffer.getWritePointer (ch), N);

    const int copied = std::min (I, K);

    for (int ch = 0; ch < copied; ++ch)
        juce::FloatVectorOperations::copy (pluginBuffer.getWritePointer (ch), buffer.getReadPointer (ch), N);

    // Replaces the plain copy of the first channel with the average of the first two.
    if (K > 1 && I == 1)
    {
        float* dest = pluginBuffer.getWritePointer (0);
        juce::FloatVectorOperations::copy (dest, buffer.getReadPointer (0), N);
        juce::FloatVectorOperations::add (dest, buffer.getReadPointer (1), N);
        juce::FloatVectorOperations::multiply (dest, 0.5f, N);
    }

    // Inputs the caller cannot supply repeat the last one it has: with 2 channels for a plug-in
    // with 4 inputs, inputs 2 and 3 receive channel 1.
    if (K < I && copied > 0)
        for (int ch = copied; ch < I; ++ch)
            juce::FloatVectorOperations::copy (pluginBuffer.getWritePointer (ch), pluginBuffer.getReadPointer (copied - 1), N);

    {
        juce::AudioBuffer<float> wrapped (pluginBuffer.getArrayOfWritePointers(), std::max (I, O), N);
        instance.processBlock (wrapped, midi);
    }

    for (int ch = 0; ch < std::min (O, K); ++ch)
        juce::FloatVectorOperations::copy (buffer.getWritePointer (ch), pluginBuffer.getReadPointer (ch), N);

    // A mono result goes to the second channel too, so a stereo buffer does not end up one-sided.
    if (K > 1 && O == 1)
        juce::FloatVectorOperations::copy (buffer.getWritePointer (1), pluginBuffer.getReadPointer (0), N);

    return true;
}

//==============================================================================
void LumoraExternalPluginNode::prepareToPlay (const lumora::graph::PlaybackInitialisationInfo& info)
{
    // The graph's preparation also rebuilds the cached input nodes, which the direct entry below
    // leaves alone.
    preparePluginWithSettings (info.sampleRate, info.blockSize, true);
}

void LumoraExternalPluginNode::prepareForPlaybackWithSettings (double sampleRate, int blockSize)
{
    // Written as a negated comparison, so a NaN rate is refused as well.
    if (! (sampleRate > 0.0) || blockSize < 1)
        return;

    preparePluginWithSettings (sampleRate, blockSize, false);
}

// The caller must not hold pluginLock already, because the unlock further down gives back just the
// hold taken here.
void LumoraExternalPluginNode::preparePluginWithSettings (double sampleRate, int blockSize, bool fromGraphPreparation)
{
    const ScopedLock lock (pluginLock);

    // Stored even without an instance: a plug-in installed later is prepared with these values.
    preparedSampleRate = sampleRate;
    preparedBlockSize = blockSize;

    // Leaves room for blocks up to four times the announced size: 512 gives 2048 samples. Larger
    // ones are not sent through the scratch buffers.
    const int capacity = 4 * std::max (0, blockSize);
    const auto sizeBuffer = [] (juce::AudioBuffer<float>& buffer, int samples)
    {
        // Memory is reallocated when the size differs and cleared in either case.
        if (buffer.getNumChannels() != maxScratchChannels || buffer.getNumSamples() != samples)
            buffer.setSize (maxScratchChannels, samples, false, false, false);

        buffer.clear();
    };

    sizeBuffer (pluginBuffer, capacity);
    sizeBuffer (pluginDryBuffer, capacity);
    sizeBuffer (dryDelayBuffer, std::max (capacity, minimumDryDelaySamples));
    midiScratch.ensureSize (256);
    dryDelayWritePosition = 0;
    dryDelayLength = 0;
    bufferCapacitySamples = capacity;
    bufferCapacityChannels = maxScratchChannels;
    buffersAllocated = capacity > 0;

    // Gain changes are spread over 20 ms. Current value and target are set together below, so
    // playback does not start with a fade.
    for (auto* smoother : { &inputGainSmoother, &outputGainSmoother })
        smoother->reset (sampleRate > 0.0 ? sampleRate : 44100.0, 0.02);

    inputGainSmoother.setCurrentAndTargetValue (decibelsToGain (inputGainValue));
    outputGainSmoother.setCurrentAndTargetValue (decibelsToGain (outputGainValue));

    if (pluginInstance == nullptr)
    {
        cachedReadyToProcess.store (true, std::memory_order_relaxed);
    }
    else if (pluginPrepared && pluginPreparedSampleRate == sampleRate && pluginPreparedBlockSize == blockSize)
    {
        // Already prepared with these settings, so the plug-in is not prepared again, which could
        // reset its internal state.
        cachedReadyToProcess.store (true, std::memory_order_relaxed);
        cachedLatencySamples.store (pluginInstance->getLatencySamples(), std::memory_order_relaxed);
        publishEditorAvailabilityLocked (loadGeneration.load(), true);
    }
    else if (sampleRate > 0.0 && blockSize > 0)
    {
        // Cleared before the lock is released, so process passes audio through meanwhile instead
        // of calling the plug-in during its preparation.
        pluginPrepared = false;
        const auto request = ++prepareRequestCount;

        {
            // The instance is prepared without pluginLock held (a VST3 instance
            // takes the message-manager lock inside, which must come first).
            const ScopedUnlockType unlock (pluginLock);
            preparePluginOnCorrectThread (sampleRate, blockSize);
        }

        // Another preparation may have started while the lock was open. Then that later one
        // publishes its result, and this one stays quiet.
        if (prepareRequestCount == request)
        {
            // The instance is tested again, since it may have been unloaded during the
            // preparation.
            cachedReadyToProcess.store (pluginInstance == nullptr || pluginPrepared, std::memory_order_relaxed);
            cachedLatencySamples.store (pluginInstance != nullptr ? pluginInstance->getLatencySamples() : 0, std::memory_order_relaxed);
            publishEditorAvailabilityLocked (loadGeneration.load(), true);
        }
    }

    if (fromGraphPreparation)
        rebuildCachedInputNodes();
}

bool LumoraExternalPluginNode::isInstalledVst3Locked() const
{
    return pluginInstance != nullptr && pluginDescription.pluginFormatName == "VST3";
}

void LumoraExternalPluginNode::preparePluginOnCorrectThread (double sampleRate, int blockSize)
{
    bool vst3 = false;
    {
        // Held just for this question. The preparation below needs the message-thread lock before
        // pluginLock.
        const ScopedLock lock (pluginLock);
        vst3 = isInstalledVst3Locked();
    }

    // A thread that is allowed to build graphs may prepare directly, except that a VST3 instance
    // also requires the JUCE message thread.
    if (lumora::message_loop::detail::t_allowOffThreadGraphBuild && (! vst3 || isOnJuceMessageThread()))
    {
        runPreparationStep (sampleRate, blockSize);
        return;
    }

    // Waits for the message thread for a limited time. The caller learns the outcome from
    // pluginPrepared, since the result is not looked at here.
    MessageThreadInvoker::invokeBlocking ([this, sampleRate, blockSize] { return runPreparationStep (sampleRate, blockSize); },
                                          preparationTimeoutMs, "LumoraExternalPluginNode::preparePluginOnCorrectThread");
}

bool LumoraExternalPluginNode::runPreparationStep (double sampleRate, int blockSize)
{
    // JUCE's VST3 host takes the message-manager lock inside prepareToPlay; a
    // thread other than the JUCE message thread takes it before pluginLock, so
    // that it never waits for it while a message thread waits for pluginLock.
    std::unique_ptr<lumora::message_loop::ScopedMessageThreadLock> messageLock;

    if (! isOnJuceMessageThread() && juce::MessageManager::getInstanceWithoutCreating() != nullptr)
        messageLock = std::make_unique<lumora::message_loop::ScopedMessageThreadLock> (lumora::message_loop::Interruptibility::NonInterruptible);

    const ScopedLock lock (pluginLock);

    // The instance can have been unloaded while this thread waited for the locks.
    if (pluginInstance == nullptr || isShuttingDown.load())
        return false;

    try
    {
        pluginInstance->prepareToPlay (sampleRate, blockSize);
    }
    catch (...)
    {
        // A plug-in that throws stays installed but unprepared, so audio passes by it and
        // isPreparationFailed reports true.
        pluginPrepared = false;
        pluginPreparedSampleRate = 0.0;
        pluginPreparedBlockSize = 0;
        return false;
    }

    // The settings are recorded with the flag, so a repeated request with the same values can be
    // recognised.
    pluginPrepared = true;
    pluginPreparedSampleRate = sampleRate;
    pluginPreparedBlockSize = blockSize;
    cachedLatencySamples.store (pluginInstance->getLatencySamples(), std::memory_order_relaxed);

    // A stash for this generation is applied once the state layer exists; until
    // then nothing is ever stashed.
    if (stashedPluginState.isValid() && stashedStateGeneration.load() == loadGeneration.load())
    {
        stashedPluginState = juce::ValueTree();
        stashedStateGeneration.store (0);
    }

    return true;
}

bool LumoraExternalPluginNode::isPreparationFailed() const
{
    const ScopedLock lock (pluginLock);
    // Also true for an instance that was installed before the node had any settings and has not
    // been prepared yet.
    return pluginInstance != nullptr && ! pluginPrepared;
}

//==============================================================================
std::unique_ptr<juce::AudioPluginInstance> LumoraExternalPluginNode::detachInstanceLocked (bool& wasPrepared)
{
    // Listeners go first, so the instance never reports to a node that no longer holds it.
    wasPrepared = pluginPrepared;
    processorListenerScope.reset();
    // The caller holds pluginLock, becomes the owner and has to dispose of the instance after
    // releasing the lock.
    auto instance = std::move (pluginInstance);
    pluginPrepared = false;
    pluginPreparedSampleRate = 0.0;
    pluginPreparedBlockSize = 0;
    pluginDescription = juce::PluginDescription();
    resetEditorPublicationLocked (EditorAvailability::none);
    return instance;
}

void LumoraExternalPluginNode::unloadPlugin()
{
    // An editor that is being opened still uses the instance, so the request is ignored unless the
    // node is shutting down.
    if (editorOpenInProgress.load() && ! isShuttingDown.load())
        return;

    // Declared outside the locked scope, so the instance survives until the lock is released even
    // if something throws.
    PluginDropGuard dropped (nullptr, false);

    {
        const ScopedLock lock (pluginLock);

        if (pluginInstance == nullptr)
            return;

        dropped.instance = detachInstanceLocked (dropped.wasPrepared);
        // Puts the caches back to the values of an empty node within the same hold of the lock.
        updateCachedChannelCountsLocked();
    }

    hideEditor();
    safeDestroyPlugin (std::move (dropped.instance), dropped.wasPrepared);
}

// Silences the instance but keeps it installed; the destructor or unloadPlugin disposes of it
// later. The message-thread lock again comes before pluginLock.
void LumoraExternalPluginNode::stopPluginOnMessageThread()
{
    std::unique_ptr<lumora::message_loop::ScopedMessageThreadLock> messageLock;

    if (! isOnJuceMessageThread() && juce::MessageManager::getInstanceWithoutCreating() != nullptr)
        messageLock = std::make_unique<lumora::message_loop::ScopedMessageThreadLock> (lumora::message_loop::Interruptibility::NonInterruptible);

    const ScopedLock lock (pluginLock);

    if (pluginInstance == nullptr)
        return;

    processorListenerScope.reset();
    pluginInstance->suspendProcessing (true);

    // Released only if it was prepared, so a later disposal, which looks at the same flag, does
    // not release it twice.
    if (pluginPrepared)
        pluginInstance->releaseResources();

    pluginPrepared = false;
    pluginPreparedSampleRate = 0.0;
    pluginPreparedBlockSize = 0;
}

void LumoraExternalPluginNode::prepareForRemoval()
{
    // Set before the wait, so a block that starts from now on writes silence and does not touch
    // the plug-in.
    isShuttingDown.store (true, std::memory_order_seq_cst);

    const auto start = juce::Time::getMillisecondCounter();

    // The unsigned difference stays correct when the millisecond counter wraps. After 500 ms the
    // removal goes on even if a block is still running.
    while (isProcessing.load (std::memory_order_seq_cst) && juce::Time::getMillisecondCounter() - start < (juce::uint32) removalWaitMs)
        std::this_thread::sleep_for (std::chrono::milliseconds (1));

    if (quiesceState != nullptr)
    {
        // The stop is posted before isBeingDestroyed is raised, the flag that makes new plug-in
        // creations give up.
        Dispatch::postWeakRefAsync (this, quiesceState, [] (LumoraExternalPluginNode* node) { node->stopPluginOnMessageThread(); });
        quiesceState->isBeingDestroyed.store (true, std::memory_order_seq_cst);
    }
}
} // namespace LumoraNodes
