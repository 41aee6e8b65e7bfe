/*
 * Plays a node graph inside an engine plugin: the graph is built into playback nodes, and a node
 * player renders them into the engine's buffer. Initialisation, a graph change or a newly set
 * graph leads to initializeUnifiedGraphUnsafe, either directly or through the deferredInit state
 * machine, which posts the work to the message thread. Atomics such as nodeGraph, playerHasNode
 * and unifiedGraphReady tell applyToBuffer whether it may play, and it outputs silence until they
 * agree. The graph itself is saved as JSON text in the plugin's state.
 */
#include "lumora_engine_bridge/Models/LumoraTracktionPlugin.h"

#include "lumora_core/Models/GraphRebuildCoordinator.h"
#include "lumora_core/Models/LumoraNodeGraph.h"
#include "lumora_core/Models/NodeFactories.h"
#include "lumora_core/utils/LumoraEnvironment.h"
#include "lumora_core/utils/LumoraJson.h"
#include "lumora_core/utils/MessageThreadInvoker.h"
#include "lumora_engine/plugins/PluginManager.h"
#include "lumora_engine_bridge/Models/UnifiedGraphPlugin.h"

#include <stdexcept>

// Saving and restoring both use this key. Changing it would leave graphs in already saved states
// unfound.
const juce::Identifier LumoraTracktionPlugin::graphJsonProperty ("lumoraGraphJson");

namespace
{
std::mutex makersLock;

// The function-local static is constructed on first use, whatever the order of static
// initialisation elsewhere. The returned reference may be touched only while makersLock is held.
LumoraTracktionPlugin::NodePlayerMaker& nodePlayerMaker()
{
    static LumoraTracktionPlugin::NodePlayerMaker maker;
    return maker;
}

void clearBuffer (const lumora::engine::PluginRenderContext& context)
{
    // JUCE's cleared flag spares a second wipe of a buffer already known to be silent.
    if (context.destBuffer != nullptr && ! context.destBuffer->hasBeenCleared())
        context.destBuffer->clear();
}

/** Marks this thread as inside some instance's block processing for its scope. */
struct ApplyGuard
{
    // Only the outermost guard on a thread sets and resets the flag. A nested guard has entered ==
    // false and leaves the flag alone, so the outer block stays marked after the inner one
    // returns.
    ApplyGuard() : entered (! inApply) { if (entered) inApply = true; }
    ~ApplyGuard() { if (entered) inApply = false; }

    static thread_local bool inApply;
    const bool entered;
};

thread_local bool ApplyGuard::inApply = false;
} // namespace

void LumoraTracktionPlugin::setNodePlayerMaker (NodePlayerMaker maker)
{
    const std::lock_guard<std::mutex> guard (makersLock);
    nodePlayerMaker() = std::move (maker);
}

void LumoraTracktionPlugin::registerBuiltInTypes (lumora::engine::PluginManager& manager)
{
    manager.createBuiltInType<LumoraTracktionPlugin>();
    manager.createBuiltInType<UnifiedGraphPlugin>();
}

//==============================================================================
LumoraTracktionPlugin::LumoraTracktionPlugin (const lumora::engine::PluginCreationInfo& info)
    : Plugin (info)
{
    if (! info.state.isValid())
        throw std::runtime_error ("Invalid PluginCreationInfo state");

    // Space is reserved up front so that the audio thread need not allocate until a block's MIDI
    // data exceeds 2048 bytes; clearing the buffer keeps this storage.
    midiMessages.ensureSize (2048);
}

LumoraTracktionPlugin::~LumoraTracktionPlugin()
{
    // Detaching comes first, while all members are still alive, because it unregisters from the
    // graph and empties the player. Dropping the token next makes callbacks still in the queue
    // find nothing to run on.
    setLumoraNodeGraph (nullptr);
    lifeToken.reset();

    {
        const std::lock_guard<std::mutex> guard (deferredInit->mutex);
        const auto current = deferredInit->state.load (std::memory_order_acquire);

        // A request still queued or running is closed as Failed, so its state does not stay open
        // after the plugin has gone.
        if (current == static_cast<int> (DeferredState::Queued) || current == static_cast<int> (DeferredState::Running))
            deferredInit->state.store (static_cast<int> (DeferredState::Failed), std::memory_order_release);
    }

    deferredInitPending.store (false, std::memory_order_release);
    unifiedGraphReady.store (false, std::memory_order_release);
    // The player goes before the builder and the held generation, since its nodes point into that
    // generation. The position driver is another view of the builder, so it is nulled before the
    // builder is freed.
    nodePlayer.reset();
    positionDriver = nullptr;
    unifiedBuilder.reset();
    heldGeneration.reset();
}

// Without a message manager the answer is false, so a program that has none builds directly on the
// calling thread instead of posting to a queue.
bool LumoraTracktionPlugin::isOffMessageThread()
{
    auto* mm = juce::MessageManager::getInstanceWithoutCreating();
    return mm != nullptr && ! mm->isThisTheMessageThread();
}

//==============================================================================
double LumoraTracktionPlugin::getLatencySeconds()
{
    auto* graph = nodeGraph.load (std::memory_order_acquire);

    if (graph == nullptr)
        return 0.0;

    const auto latency = graph->getLatencySamples();
    const auto stored = sampleRate.load (std::memory_order_relaxed);
    // The fallback rate serves calls made before initialise has stored one. A latency of 8192
    // samples at 48000 Hz gives about 0.171 seconds.
    const auto rate = stored > 0.0 ? stored : 48000.0;
    return latency >= 1 ? static_cast<double> (latency) / rate : 0.0;
}

// Expects room for two peaks and writes both each time. A missing second channel or an empty
// buffer stores 0, so no old peak lingers.
void LumoraTracktionPlugin::scanMasterPeaks (const juce::AudioBuffer<float>& buffer, std::atomic<float>* peaks)
{
    for (int channel = 0; channel < 2; ++channel)
    {
        float peak = 0.0f;

        if (channel < buffer.getNumChannels() && buffer.getNumSamples() > 0)
        {
            const auto range = juce::FloatVectorOperations::findMinAndMax (buffer.getReadPointer (channel), buffer.getNumSamples());
            // The peak is the larger magnitude of the two extremes: a block ranging from -0.8 to
            // 0.5 gives 0.8.
            peak = juce::jmax (std::abs (range.getStart()), std::abs (range.getEnd()));
        }

        peaks[channel].store (peak, std::memory_order_relaxed);
    }
}

void LumoraTracktionPlugin::applyToBuffer (const lumora::engine::PluginRenderContext& context)
{
    const ApplyGuard guard;

    // A nested call on the same thread and a disabled plugin both leave the buffer as it came,
    // whereas the later exits clear it.
    if (! guard.entered || ! isEnabled())
        return;

    auto* graph = nodeGraph.load (std::memory_order_acquire);

    if (graph == nullptr || graph->isNodeGraphBeingDestroyed())
        return clearBuffer (context);

    // A pending rebuild does not by itself silence a graph that already plays. Output is cleared
    // only when the attempt has failed or no built graph is ready.
    if (deferredInitPending.load (std::memory_order_acquire))
    {
        if (deferredInit->state.load (std::memory_order_acquire) == static_cast<int> (DeferredState::Failed)
            || ! unifiedGraphReady.load (std::memory_order_acquire))
            return clearBuffer (context);
    }

    if (! graph->isGraphReady())
        return clearBuffer (context);

    auto* buffer = context.destBuffer;

    if (buffer == nullptr || buffer->getNumSamples() == 0)
        return;

    if (unifiedBuilder == nullptr || nodePlayer == nullptr || ! playerHasNode.load (std::memory_order_acquire)
        || ! graphAttached.load (std::memory_order_relaxed) || ! unifiedGraphReady.load (std::memory_order_acquire))
        return clearBuffer (context);

    const auto stored = sampleRate.load (std::memory_order_relaxed);
    const auto rate = stored > 0.0 ? stored : 44100.0;
    const auto editStart = context.editTime.getStart();
    // Negative edit times are clamped to sample 0 and fractions are cut off. At 48000 Hz an edit
    // start of 1.5 s with 512 samples gives the range 72000 to 72512.
    const auto start = static_cast<std::int64_t> (juce::jmax (0.0, editStart * rate));
    const auto end = juce::jmax (start, start + static_cast<std::int64_t> (context.bufferNumSamples));

    // This happens before the transport check below, so the driver also learns the position and
    // the stopped state while nothing plays.
    if (positionDriver != nullptr)
        positionDriver->updateUnifiedPosition (editStart, context.isPlaying, rate, { start, end });

    // When stopped, the builder's insert buffer is reset to null and the output is silent. An
    // offline render goes on even if the transport does not report playing.
    if (! context.isPlaying && ! context.isRendering)
    {
        unifiedBuilder->setInsertModeBuffer (nullptr, 0, 0.0);
        return clearBuffer (context);
    }

    // The builder is given the buffer while it still holds the incoming audio; the next line wipes
    // it so that the player starts from silence.
    unifiedBuilder->setInsertModeBuffer (buffer, context.bufferNumSamples, editStart);
    buffer->clear();
    // Resets the flag that clear() has just set, as the buffer is about to be filled. Left on, it
    // could make code that tests hasBeenCleared() take the output for silence.
    buffer->setNotClear();

    const auto n = buffer->getNumSamples();
    const auto position = referencePosition.load (std::memory_order_acquire);
    midiMessages.clear();
    nodePlayer->process (*buffer, midiMessages);

    if (masterPeakScanEnabled.load (std::memory_order_relaxed))
        scanMasterPeaks (*buffer, masterPeaks);

    // Advances only for blocks the player has rendered: starting from 0, two blocks of 512 samples
    // lead to 1024.
    referencePosition.store (position + n, std::memory_order_release);
}

//==============================================================================
void LumoraTracktionPlugin::initialise (const lumora::engine::PluginInitialisationInfo& info)
{
    // Rate and block size are stored even without a graph, because setLumoraNodeGraph needs them
    // to build one attached later.
    sampleRate.store (info.sampleRate, std::memory_order_relaxed);
    blockSize = info.blockSizeSamples;

    auto* graph = nodeGraph.load (std::memory_order_acquire);

    if (graph == nullptr)
        return;

    graph->prepareToPlay (info.sampleRate, blockSize);

    if (isOffMessageThread())
        return scheduleDeferredInitialization();

    initializeUnifiedGraphUnsafe();
}

void LumoraTracktionPlugin::deinitialise()
{
    // A call from another thread returns at once and leaves the player's node in place.
    if (isOffMessageThread())
        return;

    unifiedGraphReady.store (false, std::memory_order_release);
    emptyNodePlayer();
}

void LumoraTracktionPlugin::emptyNodePlayer()
{
    if (nodePlayer == nullptr)
        return;

    // The flag falls before the node is taken away, so a block that sees it cleared outputs
    // silence and does not enter the player.
    playerHasNode.store (false, std::memory_order_release);
    nodePlayer->setNode (nullptr, sampleRate, blockSize);
}

void LumoraTracktionPlugin::initializeUnifiedGraphUnsafe()
{
    auto* graph = nodeGraph.load (std::memory_order_acquire);

    // Building needs the message thread, a graph and a usable format. Writing the rate test as a
    // negated comparison also rejects NaN.
    if (isOffMessageThread() || graph == nullptr || ! (sampleRate > 0.0) || blockSize < 1)
    {
        unifiedGraphReady.store (false, std::memory_order_release);
        return;
    }

    lumora::PreparedGraphHandle result;

    {
        // The graph's own order is its rebuild coordinator's lock, then the graph
        // lock (preparation and the builder take them so). Both are tried in that
        // order: holding the graph lock while waiting for the other could deadlock
        // with a preparation on another thread.
        std::unique_lock<const lumora::threading::PriorityInheritingRecursiveMutex> rebuildLock;

        if (auto* coordinator = graph->getGraphRebuildCoordinator())
        {
            // Trying instead of waiting keeps the message thread from being held up by a
            // preparation elsewhere. A graph without a coordinator goes straight to the graph
            // lock.
            rebuildLock = std::unique_lock<const lumora::threading::PriorityInheritingRecursiveMutex> (coordinator->ownerLock,
                                                                                                     std::try_to_lock);

            // A busy lock turns into a later attempt, and unifiedGraphReady keeps its value, so a
            // graph already built can play on. If this is itself a deferred run, the state is
            // Running and the request merely asks for a rerun.
            if (! rebuildLock.owns_lock())
                return requestDeferredInitialization();
        }

        std::unique_lock<const LumoraNodeGraph::Lock> graphLock (graph->getGraphLock(), std::try_to_lock);

        if (! graphLock.owns_lock())
            return requestDeferredInitialization();

        // The builder is created once and reused by later builds. The driver stays null when the
        // builder does not implement that interface, which applyToBuffer allows for.
        if (unifiedBuilder == nullptr)
        {
            unifiedBuilder = graph->getEngineNodeFactory().createUnifiedGraphBuilder (*graph);
            positionDriver = dynamic_cast<lumora::IUnifiedPlayPositionDriver*> (unifiedBuilder.get());
        }

        if (unifiedBuilder != nullptr)
        {
            unifiedBuilder->setInsertMode (true);
            result = unifiedBuilder->buildUnifiedGraph (std::nullopt, nullptr, true);
        }
    }

    // Both locks are released by now. A build without a root or generation lowers the ready flag,
    // which makes applyToBuffer output silence.
    if (result.root == nullptr || result.generation == nullptr)
    {
        unifiedGraphReady.store (false, std::memory_order_release);
        return;
    }

    if (nodePlayer == nullptr)
    {
        NodePlayerMaker maker;
        {
            const std::lock_guard<std::mutex> guard (makersLock);
            // The maker is copied under the lock and called outside it. A maker that itself called
            // setNodePlayerMaker would otherwise block on this non-recursive mutex.
            maker = nodePlayerMaker();
        }

        if (maker)
            nodePlayer = maker();
    }

    if (nodePlayer == nullptr)
    {
        unifiedGraphReady.store (false, std::memory_order_release);
        return;
    }

    // The root's nodes point into the generation (its nodes, reader counter and
    // flags), and the player this build replaces may still be inside a block on
    // the audio thread. So each player is handed its own generation and keeps it
    // until that player itself is freed, which the player's retirement does only
    // once no block is inside it: dropping the previous generation here is then
    // never the last reference while the audio thread plays it.
    auto previous = std::exchange (heldGeneration, result.generation);
    nodePlayer->setNode (std::move (result.root), sampleRate, blockSize, result.generation);
    playerHasNode.store (true, std::memory_order_release);
    previous.reset();

    referencePosition.store (0, std::memory_order_release);
    // Raised last, once the node, its flag and the reset position are in place.
    unifiedGraphReady.store (true, std::memory_order_release);

    if (auto* manager = graph->getGenerationManager())
    {
        const auto id = manager->getCurrentGenerationId();

        // Remembering the generation lets handleGraphChange skip a notification for what has just
        // been built. Negative ids are not stored, as -1 stands for none seen.
        if (id >= 0)
            lastSeenGenerationId.store (id, std::memory_order_release);
    }
}

//==============================================================================
void LumoraTracktionPlugin::scheduleDeferredInitialization()
{
    // Folds a new reason to build into work already under way. A queued run has yet to read the
    // graph and will see the change, while a running one may have read the older graph and is
    // asked to go again.
    const auto current = deferredInit->state.load (std::memory_order_acquire);

    if (current == static_cast<int> (DeferredState::Queued))
    {
        deferredInitPending.store (true, std::memory_order_release);
    }
    else if (current == static_cast<int> (DeferredState::Running))
    {
        deferredInit->rerunRequested.store (true, std::memory_order_release);
        deferredInitPending.store (true, std::memory_order_release);
    }
    else
    {
        const std::lock_guard<std::mutex> guard (deferredInit->mutex);

        // Tested again under the mutex, because a run may have started since the first look, and
        // resetting it to Idle would let a second one be queued.
        if (deferredInit->state.load (std::memory_order_acquire) != static_cast<int> (DeferredState::Running))
        {
            deferredInit->state.store (static_cast<int> (DeferredState::Idle), std::memory_order_release);
            deferredInit->rerunRequested.store (false, std::memory_order_release);
        }
    }

    requestDeferredInitialization();
}

void LumoraTracktionPlugin::requestDeferredInitialization()
{
    auto& record = *deferredInit;

    // Each pass either settles the request or brings a finished state back to Idle and tries
    // again. After a failure, for instance, the first pass goes from Failed to Idle and the second
    // from Idle to Queued, posts the callback and returns.
    for (;;)
    {
        auto current = record.state.load (std::memory_order_acquire);

        switch (static_cast<DeferredState> (current))
        {
            case DeferredState::Idle:
            {
                // Of several threads that see Idle, one wins the exchange and posts. The others
                // read the state again and find the request already queued, so a burst leads to
                // one callback.
                if (! record.state.compare_exchange_strong (current, static_cast<int> (DeferredState::Queued), std::memory_order_release,
                                                            std::memory_order_relaxed))
                    continue;

                deferredInitPending.store (true, std::memory_order_release);

                // A refused post ends as Failed and not Queued; otherwise later requests would
                // wait for a callback that never comes.
                if (! postDeferredInitializationCallback (false))
                {
                    record.state.store (static_cast<int> (DeferredState::Failed), std::memory_order_release);
                    deferredInitPending.store (false, std::memory_order_release);
                }

                return;
            }

            case DeferredState::Queued:
                deferredInitPending.store (true, std::memory_order_release);
                return;

            case DeferredState::Running:
                record.rerunRequested.store (true, std::memory_order_release);
                deferredInitPending.store (true, std::memory_order_release);
                return;

            case DeferredState::Succeeded:
            case DeferredState::Failed:
            default:
            {
                const std::lock_guard<std::mutex> guard (record.mutex);
                const auto now = record.state.load (std::memory_order_acquire);

                // Another thread may have reset or restarted the state before the mutex was taken,
                // so only a state that is still finished is moved.
                if (now == static_cast<int> (DeferredState::Succeeded) || now == static_cast<int> (DeferredState::Failed))
                {
                    record.state.store (static_cast<int> (DeferredState::Idle), std::memory_order_release);
                    record.rerunRequested.store (false, std::memory_order_release);
                }

                continue;
            }
        }
    }
}

bool LumoraTracktionPlugin::postDeferredInitializationCallback (bool isRerun)
{
    // The callback holds only a weak reference to the token and reaches the plugin through it.
    // Once the destructor has dropped the token, lock() fails and the task does nothing.
    std::weak_ptr<LumoraTracktionPlugin*> weak = lifeToken;

    auto task = [weak]
    {
        if (auto alive = weak.lock())
        {
            auto* self = *alive;

            // Drops a callback whose request has meanwhile been handled or closed.
            if (self->deferredInit->state.load (std::memory_order_acquire) == static_cast<int> (DeferredState::Queued))
                self->performDeferredInitialization();
        }
    };

    // An interactive rerun waits a millisecond on a timer, which gives the holder of a busy lock
    // time to finish instead of retrying at once. This path reports success unconditionally; the
    // queue below reports whether it took the task.
    if (isRerun && lumora::environment::isInteractiveRun())
    {
        juce::Timer::callAfterDelay (1, task);
        return true;
    }

    return MessageThreadInvoker::invokeAsyncQueued (std::move (task));
}

void LumoraTracktionPlugin::performDeferredInitialization()
{
    auto& record = *deferredInit;
    auto expected = static_cast<int> (DeferredState::Queued);

    // Claims the queued request, so a second callback for the same request cannot build again.
    if (! record.state.compare_exchange_strong (expected, static_cast<int> (DeferredState::Running), std::memory_order_acq_rel))
    {
        deferredInitPending.store (false, std::memory_order_release);
        return;
    }

    initializeUnifiedGraphUnsafe();

    // The build returns nothing, so its outcome is read from the ready flag. After a busy lock
    // that flag still describes the earlier build, and the rerun request handled below leads to
    // the next attempt.
    record.state.store (static_cast<int> (unifiedGraphReady.load (std::memory_order_acquire) ? DeferredState::Succeeded
                                                                                              : DeferredState::Failed),
                        std::memory_order_release);

    // Set when a request arrived during the build or the build met a busy lock. Exchanging reads
    // and clears the flag in one step.
    if (! record.rerunRequested.exchange (false, std::memory_order_acq_rel))
    {
        deferredInitPending.store (false, std::memory_order_release);
        return;
    }

    {
        const std::lock_guard<std::mutex> guard (record.mutex);
        // The state must be Queued before posting, because the callback does nothing in any other
        // state.
        record.state.store (static_cast<int> (DeferredState::Queued), std::memory_order_release);
        record.rerunRequested.store (false, std::memory_order_release);
        deferredInitPending.store (true, std::memory_order_release);
    }

    if (! postDeferredInitializationCallback (true))
    {
        record.state.store (static_cast<int> (DeferredState::Failed), std::memory_order_release);
        deferredInitPending.store (false, std::memory_order_release);
    }
}

//==============================================================================
void LumoraTracktionPlugin::handleGraphChange()
{
    auto* graph = nodeGraph.load (std::memory_order_acquire);

    if (graph == nullptr)
        return;

    if (auto* manager = graph->getGenerationManager())
    {
        const auto id = manager->getCurrentGenerationId();

        // A generation already built needs no second build. A negative id never matches here, and
        // a graph without a manager is rebuilt on each change.
        if (id >= 0 && id == lastSeenGenerationId.load (std::memory_order_acquire))
            return;
    }

    if (isOffMessageThread())
        scheduleDeferredInitialization();
    else
        initializeUnifiedGraphUnsafe();
}

void LumoraTracktionPlugin::setLumoraNodeGraph (LumoraNodeGraph* graph)
{
    auto* previous = nodeGraph.load (std::memory_order_acquire);

    if (previous != nullptr)
    {
        // Both registrations with the old graph are removed before the pointer changes, so it no
        // longer notifies this plugin.
        previous->removeRenderGraphChangeListener (this);

        if (graphChangeCallbackId != 0)
            previous->changeCallbacks.remove (graphChangeCallbackId);

        graphChangeCallbackId = 0;
    }

    nodeGraph.store (graph, std::memory_order_release);
    // Forgetting the last generation keeps an equal id in the new graph from being mistaken for
    // one already built. The lowered ready flag silences output until a build succeeds.
    lastSeenGenerationId.store (-1, std::memory_order_release);
    unifiedGraphReady.store (false, std::memory_order_release);
    graphAttached.store (graph != nullptr, std::memory_order_release);

    // Setting the same graph again leaves the player's node in place until the rebuild replaces
    // it.
    if (previous != nullptr && previous != graph && ! previous->isNodeGraphBeingDestroyed())
        emptyNodePlayer();

    if (graph == nullptr)
    {
        emptyNodePlayer();
        return;
    }

    graph->addRenderGraphChangeListener (this);

    if (lumora::environment::isInteractiveRun())
    {
        // The callback captures a plain pointer to this plugin, so it must be removed by its id
        // before the plugin goes; the destructor does so by setting a null graph.
        graphChangeCallbackId = graph->changeCallbacks.add ([this] (ChangeType change)
        {
            if (change == ChangeType::Topology)
                handleGraphChange();
        });
    }

    // Before initialise has supplied a rate and block size nothing is built here; initialise then
    // builds the attached graph.
    if (sampleRate > 0.0 && blockSize >= 1)
    {
        if (isOffMessageThread())
            scheduleDeferredInitialization();
        else
            initializeUnifiedGraphUnsafe();
    }
}

void LumoraTracktionPlugin::onRenderGraphChangeSourceDestroyed (lumora::IRenderGraphChangeSource* source)
{
    auto* dying = dynamic_cast<LumoraNodeGraph*> (source);

    if (dying == nullptr)
        return;

    auto* expected = dying;

    // Detaches only if the dying graph is still the current one, so a graph set in the meantime is
    // kept.
    if (nodeGraph.compare_exchange_strong (expected, nullptr, std::memory_order_acq_rel))
    {
        // The id is just forgotten, since the callback list goes away with its graph. The player
        // is left alone here, and applyToBuffer outputs silence once the graph pointer is null.
        graphChangeCallbackId = 0;
        unifiedGraphReady.store (false, std::memory_order_release);
        graphAttached.store (false, std::memory_order_release);
    }
}

//==============================================================================
void LumoraTracktionPlugin::flushPluginStateToValueTree()
{
    Plugin::flushPluginStateToValueTree();

    auto* graph = nodeGraph.load (std::memory_order_acquire);

    if (graph == nullptr)
        return;

    const auto json = graph->saveGraphToJSON();

    // The text is spread over several lines with up to 15 decimal places, and the null undo
    // manager keeps saving out of the undo history. If the graph yields no object, the property
    // stored earlier remains.
    if (json.isObject())
        state.setProperty (graphJsonProperty, juce::JSON::toString (json, false, 15), nullptr);
}

void LumoraTracktionPlugin::restorePluginStateFromValueTree (const juce::ValueTree& tree)
{
    auto* graph = nodeGraph.load (std::memory_order_acquire);

    if (graph == nullptr)
        return;

    const auto text = tree.getProperty (graphJsonProperty);

    // A state without the property yields a void value, which is no string, so the current graph
    // stays as it is. Text that does not parse to an object is likewise ignored.
    if (! text.isString())
        return;

    const auto json = lumora::json::parseUntrusted (text.toString());

    if (json.isObject())
        graph->loadGraphFromVar (json, false, nullptr);
}

bool LumoraTracktionPlugin::suspendLivePlayback() noexcept
{
    // False tells the caller that there was no player to suspend, so nothing has to be resumed
    // later.
    if (nodePlayer == nullptr)
        return false;
    nodePlayer->suspend();
    return true;
}

bool LumoraTracktionPlugin::resumeLivePlayback() noexcept
{
    if (nodePlayer == nullptr)
        return false;
    nodePlayer->resume();
    return true;
}

bool LumoraTracktionPlugin::isLivePlaybackSuspended() const noexcept
{
    // Having no player counts as not suspended.
    return nodePlayer != nullptr && nodePlayer->isSuspended();
}
