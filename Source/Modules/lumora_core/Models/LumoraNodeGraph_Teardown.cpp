/*
 * Takes the graph down in a fixed order and holds the audio callback that teardown has to outlast.
 * The destructor first refuses new work and cuts the pointers back to itself, then stops timers,
 * rebuilds and hosted plug-ins, waits for the callback to leave, and only then releases players,
 * nodes and components. processBlock() and the wait meet through activelyProcessing: one side
 * claims and then rechecks the flags, the other clears the flags and then reads the claim. Most
 * steps run isolated, so an exception ends its own step and the next one still runs.
 */
#include "lumora_core/Models/LumoraNodeGraph.h"

#include "lumora_core/Models/GraphSerializer.h"
#include "lumora_core/Models/IGraphFeedingSession.h"
#include "lumora_core/Models/LumoraGraphRebuildUpdater.h"
#include "lumora_core/Models/LumoraNodes/IExternalPluginProcessingNode.h"
#include "lumora_core/Models/LumoraNodes/LumoraAudioNode.h"
#include "lumora_core/Models/LumoraNodes/LumoraInputNode.h"
#include "lumora_core/Models/LumoraNodes/LumoraParameterAdapter.h"
#include "lumora_core/Models/NodeRegistry.h"
#include "lumora_core/utils/HeadlessMessageThread.h"
#include "lumora_core/utils/IUndoHost.h"
#include "lumora_core/utils/LumoraLogging.h"
#include "lumora_core/utils/MessageLoopGate.h"
#include "lumora_core/utils/MessageThreadInvoker.h"

#include <chrono>
#include <cstdio>
#include <optional>
#include <thread>

namespace
{
bool onJuceMessageThread()
{
    // Asks without creating, so teardown does not bring a message manager into being. False
    // therefore means either another thread or no manager at all, and callers that care test for
    // the second case themselves.
    auto* mm = juce::MessageManager::getInstanceWithoutCreating();
    return mm != nullptr && mm->isThisTheMessageThread();
}

void dtorTrace (const char* text)
{
    if (lumora::dtorTraceEnabled())
        std::fprintf (stderr, "%s\n", text);
}

/** Runs one teardown step; nothing may escape the destructor. */
template <typename Fn>
void runTeardownStep (Fn&& step) noexcept
{
    // An exception that left the destructor would terminate the process. The rest of the failed
    // step is skipped, so later steps repeat the essential stops instead of relying on it.
    try
    {
        step();
    }
    catch (...)
    {
        lumora::logging::write (lumora::logging::Severity::Warn, "LumoraNodeGraph",
                                "exception during graph teardown ignored");
    }
}

/** Shared between the destructor and the plug-in stop tasks, which may run
    after the destructor stopped waiting for them. */
struct PluginShutdownState
{
    // Manual reset: once signalled it stays signalled, so a wait that starts after the last task
    // has finished returns at once.
    juce::WaitableEvent done { true };
    std::atomic<std::int32_t> remaining { 0 };
};

constexpr int timerStopLimitMs = 1000;
constexpr int pluginStopLimitMs = 2000;
// With a 1 ms sleep per check, about 200 ms pass before the warning is logged; it does not limit
// the wait itself.
constexpr int quiesceChecks = 200;
} // namespace

//==============================================================================
LumoraNodeGraph::~LumoraNodeGraph()
{
    // Refuse new work.
    runTeardownStep ([this]
    {
        rebuildCoordinator->advanceGuardGeneration();
        beingDestroyed.store (true, std::memory_order_seq_cst);

        if (rebuildUpdater != nullptr)
            rebuildUpdater->beginDestructiveReset();

        // Nodes may outlive the graph through other holders: none of them may
        // call back into it once it is gone.
        nodeRegistry->forEachAudioNode ([] (NodeID, LumoraNodes::LumoraAudioNode& node)
        {
            node.setNodeGraphServices (nullptr);
            releaseNodeCallbacks (node);
        });
    });

    runTeardownStep ([this]
    {
        if (auto* feeding = dynamic_cast<lumora::IGraphFeedingSession*> (audioSession.load (std::memory_order_acquire)))
        {
            LumoraNodeGraph* expected = this;
            // Clears the session's pointer only if it still names this graph. If another graph has
            // been published there meanwhile, the exchange fails and leaves that one in place.
            feeding->getGraphPointer().compare_exchange_strong (expected, nullptr, std::memory_order_acq_rel);
        }
    });

    runTeardownStep ([this]
    {
        std::vector<lumora::IRenderGraphChangeListener*> listeners;
        {
            const std::lock_guard<std::recursive_mutex> sl (renderListenerLock);
            // The list is emptied under the lock and walked outside it, so a listener that
            // unregisters during its callback alters the member and not the vector being iterated.
            listeners.swap (renderListeners);
        }

        auto* source = static_cast<lumora::IRenderGraphChangeSource*> (this);

        for (auto* listener : listeners)
            if (listener != nullptr)
                listener->onRenderGraphChangeSourceDestroyed (source);
    });

    runTeardownStep ([this]
    {
        {
            // Clearing both masters turns existing weak references to the graph, through either
            // type, into null. The inner braces give the message thread lock back before the undo
            // history is cleared.
            const lumora::message_loop::ScopedMessageThreadLock mtl;
            masterReference.clear();
            lumora::IConnectionGraphHost::masterReference.clear();
        }

        undoHost.clearUndoHistory();
    });

    // Optionals, so that both scopes can be ended by hand in reverse order before the last step
    // destroys rebuildUpdater.
    std::optional<lumora::message_loop::ScopedAllowOffThreadGraphBuild> allowOffThread;
    std::optional<lumora::message_loop::ScopedExclusiveAccessThread> exclusiveAccess;
    allowOffThread.emplace (true);
    exclusiveAccess.emplace (true);

    // Stop timers and rebuild requests.
    runTeardownStep ([this] { stopTimersForTeardown(); });
    runTeardownStep ([this] { resetRebuildCoordinatorForTeardown(); });

    // Detach from the audio side.
    runTeardownStep ([this]
    {
        audioSession.store (nullptr, std::memory_order_release);
        playerSwapManager->shutdownPlayer();
    });

    // Stop hosted plug-ins.
    runTeardownStep ([this] { stopHostedPluginsForTeardown(); });

    // Quiesce the audio callback.
    runTeardownStep ([this]
    {
        // Repeated because the first step may have thrown before it got this far. Taking and
        // dropping ownerLock below then waits out a holder that was already inside when the flag
        // was set.
        beingDestroyed.store (true, std::memory_order_seq_cst);

        if (rebuildUpdater != nullptr)
            rebuildUpdater->beginDestructiveReset();

        { const Lock::ScopedLockType wait (rebuildCoordinator->ownerLock); }

        // Catches the case where the blocking stop on the message thread was abandoned at its time
        // limit.
        if (deferredOperationTimer != nullptr)
            deferredOperationTimer->stopTimer();
    });

    // Never skipped: nothing the audio callback can touch is freed before it left.
    waitForAudioCallbackToLeave();

    runTeardownStep ([this]
    {
        const Lock::ScopedLockType sl (graphLock);
        // From here shouldProcessAudioNow() fails on its first test and does not go on to read
        // playerSwapManager.
        preparedToPlay.store (false, std::memory_order_release);
        preparedSampleRate.store (0.0);
        preparedBlockSize.store (0);

        nodeRegistry->forEachAudioNode ([] (NodeID, LumoraNodes::LumoraAudioNode& node)
        {
            if (auto* input = dynamic_cast<LumoraNodes::LumoraInputNode*> (&node))
                input->releaseWorkBuffers();
        });
    });

    // Release the players and the model.
    runTeardownStep ([this] { releasePlayersForTeardown(); });

    runTeardownStep ([this]
    {
        if (rebuildUpdater != nullptr)
            rebuildUpdater->endDestructiveReset();
    });

    runTeardownStep ([this]
    {
        // Players were released in an earlier step, so the current one has let go of its node
        // before the model is emptied.
        const Lock::ScopedLockType sl (graphLock);
        clearNodesAndConnectionsUnderLock (nullptr);
    });

    dtorTrace ("[LNG_DTOR] After clearGraphNoLock(), about to reset headless thread");
    runTeardownStep ([this] { ownHeadlessThread.reset(); });
    dtorTrace ("[LNG_DTOR] After headless thread reset");
    dtorTrace ("[LNG_DTOR] Timer already stopped, continuing cleanup");

    // Destroy the components.
    runTeardownStep ([this] { destroyComponentsForTeardown(); });
    dtorTrace ("[LNG_DTOR] JUCE-asserting members explicitly reset under lock");
    dtorTrace ("[LNG_DTOR] destructor body done");

    exclusiveAccess.reset();
    allowOffThread.reset();

    runTeardownStep ([this]
    {
        if (rebuildUpdater != nullptr)
        {
            rebuildUpdater->endDestructiveReset();
            rebuildUpdater.reset();
        }
    });
}

//==============================================================================
void LumoraNodeGraph::stopTimersForTeardown()
{
    auto stop = [this]
    {
        if (deferredOperationTimer != nullptr)
            deferredOperationTimer->stopTimer();

        rebuildCoordinator->stopDebounceTimer();
    };

    // The stop is handed to the message thread only when there is one, this is not it, and a
    // deferred timer exists; in the other cases it runs right here.
    auto* mm = juce::MessageManager::getInstanceWithoutCreating();

    // A stop that has not begun within the limit is abandoned; the timer is
    // stopped directly later on.
    if (mm != nullptr && ! mm->isThisTheMessageThread() && deferredOperationTimer != nullptr)
        MessageThreadInvoker::invokeBlocking (stop, timerStopLimitMs, "LumoraNodeGraph::~LumoraNodeGraph timer stop");
    else
        stop();
}

void LumoraNodeGraph::resetRebuildCoordinatorForTeardown()
{
    auto& coordinator = *rebuildCoordinator;
    std::unique_ptr<juce::Timer> timer;

    {
        const Lock::ScopedLockType sl (coordinator.ownerLock);
        coordinator.stopDebounceTimer();
        // Moving the timer out leaves the coordinator with a null pointer, so once ownerLock is
        // released no one can reach the timer through it.
        timer = std::move (coordinator.debounceTimer);
    }

    // The timer's callback runs on the message thread: destroy it there or under
    // its lock, never while holding the owner lock (a rebuild on the message
    // thread may be waiting for it).
    if (timer != nullptr)
    {
        // Without a message manager there is no message thread to exclude, so the timer is
        // destroyed directly, as it is on the message thread itself.
        if (onJuceMessageThread() || juce::MessageManager::getInstanceWithoutCreating() == nullptr)
        {
            timer.reset();
        }
        else
        {
            const lumora::message_loop::ScopedMessageThreadLock mtl;
            timer.reset();
        }
    }

    {
        const Lock::ScopedLockType sl (coordinator.ownerLock);
        coordinator.currentRebuildLabel = {};
    }

    // Requests still waiting are taken out and dropped, and the counters return to zero, so no
    // rebuild is left pending for a graph that is going away.
    juce::ignoreUnused (coordinator.debounceRequest.take(), coordinator.deferredRebuild.take());
    coordinator.pendingTopologyRebuild.store (false, std::memory_order_release);
    coordinator.deferredRebuildCount.store (0);
    coordinator.consecutiveDeferrals.store (0);
    coordinator.lastForcedRequestMs.store (0);
}

void LumoraNodeGraph::stopHostedPluginsForTeardown()
{
    std::vector<std::weak_ptr<LumoraNodes::LumoraNode>> plugins;
    {
        const Lock::ScopedLockType sl (graphLock);
        // Only weak references are collected under graphLock; the plug-ins are stopped after it is
        // released, so a stop that needs the lock on another thread can get it.
        plugins = nodeRegistry->collectExternalPluginNodes();
    }

    if (plugins.empty())
        return;

    auto stopOne = [] (const std::weak_ptr<LumoraNodes::LumoraNode>& weak)
    {
        if (auto node = weak.lock())
            if (auto* plugin = dynamic_cast<lumora::IExternalPluginProcessingNode*> (node.get()))
                plugin->stopPluginOnMessageThread();
    };

    // Posting and waiting from the message thread would block the very thread that has to run the
    // tasks, until the limit expired.
    if (onJuceMessageThread())
    {
        for (const auto& weak : plugins)
            stopOne (weak);

        return;
    }

    auto state = std::make_shared<PluginShutdownState>();
    // The full count is set before the first task is posted. Counting up per task could reach zero
    // early, when one finished before the next was posted.
    state->remaining.store (static_cast<std::int32_t> (plugins.size()));

    auto finishOne = [] (PluginShutdownState& s)
    {
        // fetch_sub returns the value before the subtraction, so 1 marks the last one. With three
        // plug-ins and one refused task, the refusal takes 3 to 2 and the two tasks take it to 1
        // and then 0, which signals.
        if (s.remaining.fetch_sub (1, std::memory_order_acq_rel) == 1)
            s.done.signal();
    };

    const bool haveMessageManager = juce::MessageManager::getInstanceWithoutCreating() != nullptr;

    for (const auto& weak : plugins)
    {
        // The task holds the node weakly and the state strongly, so it is safe
        // to run after the destructor stopped waiting, or after the graph is gone.
        auto task = [weak, state, stopOne, finishOne]
        {
            stopOne (weak);
            finishOne (*state);
        };

        if (! haveMessageManager)
            task();
        else if (! MessageThreadInvoker::invokeAsync (task))
            finishOne (*state); // refused: it will never run
    }

    // One limit for all plug-ins together, not for each. Teardown goes on even if it expires;
    // tasks run inline have already signalled, so then there is no wait.
    state->done.wait (pluginStopLimitMs);
}

void LumoraNodeGraph::waitForAudioCallbackToLeave()
{
    // The flags must be cleared before busy() reads the claim. Sequential consistency keeps that
    // store from being ordered after the load, which would let both sides miss each other.
    processingEnabled.store (false, std::memory_order_seq_cst);
    playerSwapManager->setPlayerEnabled (false);
    std::atomic_thread_fence (std::memory_order_seq_cst);

    auto busy = [this]
    {
        return activelyProcessing.load (std::memory_order_seq_cst)
            || playerSwapManager->getInFlightCount() != 0;
    };

    for (int check = 0; check < quiesceChecks && busy(); ++check)
        std::this_thread::sleep_for (std::chrono::milliseconds (1));

    if (! busy())
        return;

    // The callback is still inside the graph: everything it may touch stays
    // until it has left (it sees the cleared flags and never enters again).
    lumora::logging::write (lumora::logging::Severity::Warn, "LumoraNodeGraph",
                            "teardown: the audio callback is still processing; waiting for it to leave before releasing graph state");

    // Has no limit on purpose: returning early would let the following steps free buffers and
    // nodes the callback is still using.
    while (busy())
        std::this_thread::sleep_for (std::chrono::milliseconds (1));
}

void LumoraNodeGraph::releasePlayersForTeardown()
{
    std::shared_ptr<SafeNodePlayer> current;
    {
        auto& lock = playerSwapManager->getPlayerLock();
        const std::lock_guard<std::mutex> guard (lock);

        if (auto* player = playerSwapManager->getCurrentPlayerUnlocked())
            player->setNode (nullptr, 44100.0, 512);

        // Ownership is taken under the player lock, but the reference is dropped after it, so a
        // player destroyed here does not run its destructor with the lock held.
        current = playerSwapManager->takeCurrentPlayerUnlocked();
    }

    current.reset();
    playerSwapManager->takeRetiredPlayers();
}

void LumoraNodeGraph::destroyComponentsForTeardown()
{
    // Held for the whole method. The order matters: the swap manager and the coordinator are still
    // dereferenced here, so each is reset only after its last use.
    const lumora::message_loop::ScopedMessageThreadLock mtl;

    playerSwapManager->takeRetiredPlayers();
    unifiedGraphBuilder.reset();
    rebuildCoordinator->stopDebounceTimer();
    rebuildCoordinator->debounceTimer.reset();
    rebuildCoordinator.reset();
    playerSwapManager.reset();
    graphSerializer.reset();
    nodeRegistry.reset();
    connectionManager.reset();
}

//==============================================================================
// The audio callback

bool LumoraNodeGraph::shouldProcessAudioNow() const noexcept
{
    return preparedToPlay.load (std::memory_order_seq_cst)
        && preparedSampleRate.load (std::memory_order_seq_cst) != 0.0
        && processingEnabled.load (std::memory_order_seq_cst)
        && playerSwapManager->isPlayerEnabled()
        && ! beingDestroyed.load (std::memory_order_seq_cst);
}

void LumoraNodeGraph::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi)
{
    bool expected = false;

    // The claim is tried only if the flags allow it, and fails if another call is already inside.
    // Either way the caller gets silence, and the claim is not released because this call does not
    // own it.
    if (! shouldProcessAudioNow()
        || ! activelyProcessing.compare_exchange_strong (expected, true, std::memory_order_seq_cst))
    {
        buffer.clear();
        return;
    }

    // Checked again after claiming the flag: teardown clears the flags before it
    // reads the claim, so either it sees the claim or this sees the cleared flags.
    bool rendered = false;

    if (shouldProcessAudioNow())
        rendered = playerSwapManager->processWithPublishedPlayer (buffer, midi);

    if (! rendered)
        buffer.clear();

    // Must stay the last access to the graph: as soon as teardown reads false here, it may free
    // what the callback was using.
    activelyProcessing.store (false, std::memory_order_seq_cst);
}
