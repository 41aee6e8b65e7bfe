/*
 * Takes a graph apart while other threads may still be using it. run() drives the steps in a fixed
 * order: flags and detachments close the ways in, then timers, plug-ins and the audio callback
 * come to a stop, and only then are players, model and components freed. The steps pass nothing to
 * each other and work directly on the graph's members. Many of them go through the rebuild
 * coordinator, the player swap manager or the node registry, so these must stay alive until
 * destroyComponents().
 */
#include "lumora_core/Models/GraphTeardown.h"

#include "lumora_core/Models/GraphSerializer.h"
#include "lumora_core/Models/IGraphFeedingSession.h"
#include "lumora_core/Models/LumoraGraphRebuildUpdater.h"
#include "lumora_core/Models/LumoraNodeGraph.h"
#include "lumora_core/Models/LumoraNodes/IExternalPluginProcessingNode.h"
#include "lumora_core/Models/LumoraNodes/LumoraAudioNode.h"
#include "lumora_core/Models/LumoraNodes/LumoraInputNode.h"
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
using Lock = LumoraNodeGraph::Lock;

void dtorTrace (const char* text)
{
    if (lumora::dtorTraceEnabled())
        std::fprintf (stderr, "%s\n", text);
}

/** Runs one teardown step; nothing may escape the destructor. */
template <typename Fn>
void runTeardownStep (Fn&& step) noexcept
{
    // run() is noexcept, so an exception leaving a step would end the process. Caught here, it
    // costs only the rest of that one step.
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

/** Shared between the teardown and the plug-in stop tasks, which may run after
    the teardown stopped waiting for them. */
struct PluginShutdownState
{
    // Manual reset: once signalled it stays signalled, so a last task that finishes before the
    // teardown begins to wait still lets the wait return at once.
    juce::WaitableEvent done { true };
    std::atomic<std::int32_t> remaining { 0 };
};
} // namespace

//==============================================================================
void GraphTeardown::run() noexcept
{
    // Refuse new work.
    runTeardownStep ([this] { refuseNewWork(); });
    runTeardownStep ([this] { detachFromFeedingSession(); });
    runTeardownStep ([this] { tellRenderListeners(); });
    runTeardownStep ([this] { dropWeakReferencesAndUndoHistory(); });

    // Kept in optionals so that run() can end both by hand before its last step, instead of at the
    // closing brace.
    std::optional<lumora::message_loop::ScopedAllowOffThreadGraphBuild> allowOffThread;
    std::optional<lumora::message_loop::ScopedExclusiveAccessThread> exclusiveAccess;
    allowOffThread.emplace (true);
    exclusiveAccess.emplace (true);

    // Stop timers and rebuild requests.
    runTeardownStep ([this] { stopTimers(); });
    runTeardownStep ([this] { resetRebuildCoordinator(); });

    // Detach from the audio side.
    runTeardownStep ([this] { detachFromAudioSide(); });

    // Stop hosted plug-ins.
    runTeardownStep ([this] { stopHostedPlugins(); });

    // Quiesce the audio callback.
    runTeardownStep ([this] { closeRebuildEntry(); });

    // Never skipped: nothing the audio callback can touch is freed before it left.
    waitForAudioCallbackToLeave();

    runTeardownStep ([this] { releasePlaybackState(); });

    // Release the players and the model.
    runTeardownStep ([this] { releasePlayers(); });
    // The players no longer run any generation's nodes.
    runTeardownStep ([this] { releaseGenerationManager(); });
    // beginDestructiveReset() has been called twice by now, in refuseNewWork() and
    // closeRebuildEntry(). This is the first of the two matching ends; releaseRebuildUpdater()
    // makes the second.
    runTeardownStep ([this] { endDestructiveReset(); });
    runTeardownStep ([this] { clearModel(); });

    dtorTrace ("[LNG_DTOR] After clearGraphNoLock(), about to reset headless thread");
    runTeardownStep ([this] { graph.ownHeadlessThread.reset(); });
    dtorTrace ("[LNG_DTOR] After headless thread reset");
    dtorTrace ("[LNG_DTOR] Timer already stopped, continuing cleanup");

    // Destroy the components.
    runTeardownStep ([this] { destroyComponents(); });
    dtorTrace ("[LNG_DTOR] JUCE-asserting members explicitly reset under lock");
    dtorTrace ("[LNG_DTOR] destructor body done");

    exclusiveAccess.reset();
    allowOffThread.reset();

    runTeardownStep ([this] { releaseRebuildUpdater(); });
}

//==============================================================================
void GraphTeardown::refuseNewWork()
{
    graph.rebuildCoordinator->advanceGuardGeneration();
    graph.beingDestroyed.store (true, std::memory_order_seq_cst);

    if (graph.rebuildUpdater != nullptr)
        graph.rebuildUpdater->beginDestructiveReset();

    // Nodes may outlive the graph through other holders: none of them may call
    // back into it once it is gone.
    graph.nodeRegistry->forEachAudioNode ([] (NodeID, LumoraNodes::LumoraAudioNode& node)
    {
        node.setNodeGraphServices (nullptr);
        LumoraNodeGraph::releaseNodeCallbacks (node);
    });
}

void GraphTeardown::detachFromFeedingSession()
{
    // The cast gives null both for no session and for one that feeds no graph, and the step then
    // does nothing. It must run before detachFromAudioSide(), which clears the session pointer
    // read here.
    if (auto* feeding = dynamic_cast<lumora::IGraphFeedingSession*> (graph.audioSession.load (std::memory_order_acquire)))
    {
        // Clears the session's pointer only while it still names this graph. If the session has
        // already moved on to graph B, the exchange fails and B stays in place.
        LumoraNodeGraph* expected = &graph;
        feeding->getGraphPointer().compare_exchange_strong (expected, nullptr, std::memory_order_acq_rel);
    }
}

void GraphTeardown::tellRenderListeners()
{
    // The list is swapped out under the lock and walked without it, so a listener that unregisters
    // itself from its callback cannot change the vector being iterated.
    std::vector<lumora::IRenderGraphChangeListener*> listeners;
    {
        const std::lock_guard<std::recursive_mutex> sl (graph.renderListenerLock);
        listeners.swap (graph.renderListeners);
    }

    auto* source = static_cast<lumora::IRenderGraphChangeSource*> (&graph);

    for (auto* listener : listeners)
        if (listener != nullptr)
            listener->onRenderGraphChangeSourceDestroyed (source);
}

void GraphTeardown::dropWeakReferencesAndUndoHistory()
{
    {
        // There are two masters to clear, the graph's own and the one inherited from
        // IConnectionGraphHost. The message-thread lock covers just these clears and is released
        // before the undo history goes.
        const lumora::message_loop::ScopedMessageThreadLock mtl;
        graph.masterReference.clear();
        graph.lumora::IConnectionGraphHost::masterReference.clear();
    }

    graph.undoHost.clearUndoHistory();
}

void GraphTeardown::stopTimers()
{
    auto stop = [this]
    {
        graph.rebuildCoordinator->stopDeferredOperationTimer();
        graph.rebuildCoordinator->stopDebounceTimer();
    };

    // The stop is handed over only when a message thread exists, this is not it, and there is a
    // deferred-operation timer. Otherwise it runs right here.
    auto* mm = juce::MessageManager::getInstanceWithoutCreating();

    // A stop that has not begun within the limit is abandoned; the timer is
    // stopped directly later on.
    if (mm != nullptr && ! mm->isThisTheMessageThread() && graph.rebuildCoordinator->hasDeferredOperationTimer())
        MessageThreadInvoker::invokeBlocking (stop, timerStopLimitMs, "LumoraNodeGraph::~LumoraNodeGraph timer stop");
    else
        stop();
}

void GraphTeardown::resetRebuildCoordinator()
{
    auto& coordinator = *graph.rebuildCoordinator;
    std::unique_ptr<juce::Timer> timer;

    {
        const Lock::ScopedLockType sl (coordinator.ownerLock);
        coordinator.stopDebounceTimer();
        timer = std::move (coordinator.debounceTimer);
    }

    // The timer's callback runs on the message thread: destroy it there or under
    // its lock, never while holding the owner lock (a rebuild on the message
    // thread may be waiting for it).
    if (timer != nullptr)
    {
        // Without a message manager no timer callback can be running, so the timer may be
        // destroyed directly, as on the message thread itself.
        if (lumora::message_loop::isJuceMessageThread() || juce::MessageManager::getInstanceWithoutCreating() == nullptr)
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

    // Takes out whatever rebuild was still waiting and drops it; the flag and counters below
    // return to zero to match.
    juce::ignoreUnused (coordinator.debounceRequest.take(), coordinator.deferredRebuild.take());
    coordinator.pendingTopologyRebuild.store (false, std::memory_order_release);
    coordinator.deferredRebuildCount.store (0);
    coordinator.consecutiveDeferrals.store (0);
    coordinator.lastForcedRequestMs.store (0);
}

void GraphTeardown::detachFromAudioSide()
{
    graph.audioSession.store (nullptr, std::memory_order_release);
    graph.playerSwapManager->shutdownPlayer();
}

void GraphTeardown::stopHostedPlugins()
{
    // Collected under the graph lock but stopped after its release, so this thread never waits for
    // the message thread while holding a lock that thread may want. Weak pointers let a node die
    // in between.
    std::vector<std::weak_ptr<LumoraNodes::LumoraNode>> plugins;
    {
        const Lock::ScopedLockType sl (graph.graphLock);
        plugins = graph.nodeRegistry->collectExternalPluginNodes();
    }

    // Needed for more than speed: with no plug-ins nothing would ever signal the event, and the
    // wait below would run its full 2000 ms.
    if (plugins.empty())
        return;

    auto stopOne = [] (const std::weak_ptr<LumoraNodes::LumoraNode>& weak)
    {
        if (auto node = weak.lock())
            if (auto* plugin = dynamic_cast<lumora::IExternalPluginProcessingNode*> (node.get()))
                plugin->stopPluginOnMessageThread();
    };

    // Tasks posted from the message thread could not run while that same thread waits for them, so
    // here the plug-ins are stopped in place.
    if (lumora::message_loop::isJuceMessageThread())
    {
        for (const auto& weak : plugins)
            stopOne (weak);

        return;
    }

    auto state = std::make_shared<PluginShutdownState>();
    // The full count is set before the first task is posted; counting up while posting could let
    // an early task reach zero too soon.
    state->remaining.store (static_cast<std::int32_t> (plugins.size()));

    auto finishOne = [] (PluginShutdownState& s)
    {
        // fetch_sub returns the old value, so whoever reads 1 is the last. With three plug-ins,
        // two finished and one refused, the count goes 3, 2, 1, 0 and the third call signals.
        if (s.remaining.fetch_sub (1, std::memory_order_acq_rel) == 1)
            s.done.signal();
    };

    const bool haveMessageManager = juce::MessageManager::getInstanceWithoutCreating() != nullptr;

    for (const auto& weak : plugins)
    {
        // The task holds the node weakly and the state strongly, so it is safe
        // to run after the teardown stopped waiting, or after the graph is gone.
        auto task = [weak, state, stopOne, finishOne]
        {
            // Does nothing for a node that is already gone, but the task is still counted as
            // finished afterwards.
            stopOne (weak);
            finishOne (*state);
        };

        if (! haveMessageManager)
            task();
        else if (! MessageThreadInvoker::invokeAsync (task))
            finishOne (*state); // refused: it will never run
    }

    // The result is not checked: after the limit the teardown goes on, and late tasks keep the
    // shared state alive themselves.
    state->done.wait (pluginStopLimitMs);
}

void GraphTeardown::closeRebuildEntry()
{
    graph.beingDestroyed.store (true, std::memory_order_seq_cst);

    if (graph.rebuildUpdater != nullptr)
        graph.rebuildUpdater->beginDestructiveReset();

    // A rebuild that owns the coordinator finishes before the teardown goes on.
    { const Lock::ScopedLockType wait (graph.rebuildCoordinator->ownerLock); }

    // Comes after the wait for the owner lock, so it also catches a timer started while that last
    // rebuild was running, and one whose stop was abandoned in stopTimers().
    graph.rebuildCoordinator->stopDeferredOperationTimer();
}

void GraphTeardown::waitForAudioCallbackToLeave()
{
    graph.processingEnabled.store (false, std::memory_order_seq_cst);
    graph.playerSwapManager->setPlayerEnabled (false);
    // The flags must be cleared before the busy state is read. With a weaker order the read could
    // come first and miss a callback that is just entering.
    std::atomic_thread_fence (std::memory_order_seq_cst);

    auto busy = [this]
    {
        return graph.activelyProcessing.load (std::memory_order_seq_cst)
            || graph.playerSwapManager->getInFlightCount() != 0;
    };

    // Sleeps at least 1 ms per check, so a busy callback gets 200 ms or more before the warning;
    // the loop ends as soon as it has left.
    for (int check = 0; check < quiesceChecks && busy(); ++check)
        std::this_thread::sleep_for (std::chrono::milliseconds (1));

    if (! busy())
        return;

    // The callback is still inside the graph: everything it may touch stays
    // until it has left (it sees the cleared flags and never enters again).
    lumora::logging::write (lumora::logging::Severity::Warn, "LumoraNodeGraph",
                            "teardown: the audio callback is still processing; waiting for it to leave before releasing graph state");

    // Unlike the waits for timers and plug-ins this one has no time limit, because the following
    // steps free what the callback uses.
    while (busy())
        std::this_thread::sleep_for (std::chrono::milliseconds (1));
}

void GraphTeardown::releasePlaybackState()
{
    const Lock::ScopedLockType sl (graph.graphLock);
    graph.preparedToPlay.store (false, std::memory_order_release);
    graph.preparedSampleRate.store (0.0);
    graph.preparedBlockSize.store (0);

    graph.nodeRegistry->forEachAudioNode ([] (NodeID, LumoraNodes::LumoraAudioNode& node)
    {
        if (auto* input = dynamic_cast<LumoraNodes::LumoraInputNode*> (&node))
            input->releaseWorkBuffers();
    });
}

void GraphTeardown::releasePlayers()
{
    auto& swapManager = *graph.playerSwapManager;
    // Declared outside the locked scope so that, if this is the last reference, the player is
    // destroyed after the player lock is released.
    std::shared_ptr<SafeNodePlayer> current;
    {
        const std::lock_guard<std::mutex> guard (swapManager.getPlayerLock());

        if (auto* player = swapManager.getCurrentPlayerUnlocked())
            player->setNode (nullptr, 44100.0, 512);

        current = swapManager.takeCurrentPlayerUnlocked();
    }

    current.reset();
    swapManager.takeRetiredPlayers();
}

void GraphTeardown::releaseGenerationManager()
{
    // The publisher is cleared first, so the graph does not keep pointing at the manager destroyed
    // on the next line.
    graph.setGenerationPublisher (nullptr);
    graph.generationManager.reset();
}

void GraphTeardown::endDestructiveReset()
{
    if (graph.rebuildUpdater != nullptr)
        graph.rebuildUpdater->endDestructiveReset();
}

void GraphTeardown::clearModel()
{
    const Lock::ScopedLockType sl (graph.graphLock);
    graph.clearNodesAndConnectionsUnderLock (nullptr);
}

void GraphTeardown::destroyComponents()
{
    const lumora::message_loop::ScopedMessageThreadLock mtl;

    // Repeats the release for players retired since releasePlayers(); the debounce timer below is
    // likewise stopped and reset again before its coordinator goes.
    graph.playerSwapManager->takeRetiredPlayers();
    graph.unifiedGraphBuilder.reset();
    graph.rebuildCoordinator->stopDebounceTimer();
    graph.rebuildCoordinator->debounceTimer.reset();
    graph.rebuildCoordinator.reset();
    graph.playerSwapManager.reset();
    // The serializer reaches the registry and the connection manager through the graph, so it is
    // destroyed before both.
    graph.graphSerializer.reset();
    graph.nodeRegistry.reset();
    graph.connectionManager.reset();
}

void GraphTeardown::releaseRebuildUpdater()
{
    if (graph.rebuildUpdater != nullptr)
    {
        graph.rebuildUpdater->endDestructiveReset();
        graph.rebuildUpdater.reset();
    }
}
