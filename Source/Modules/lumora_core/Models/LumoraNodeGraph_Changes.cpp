// Batches of edits, change messages, and tasks posted to the message thread.

#include "lumora_core/Models/LumoraNodeGraph.h"

#include "lumora_core/utils/LumoraEnvironment.h"
#include "lumora_core/utils/LumoraLogging.h"
#include "lumora_core/utils/MessageLoopGate.h"
#include "lumora_core/utils/MessageThreadInvoker.h"

#include <algorithm>

//==============================================================================
// Batches

void LumoraNodeGraph::beginBatchOperation()
{
    const Lock::ScopedLockType sl (graphLock);
    // Batches nest, so each begin needs its own end. After two begins the first end takes the
    // depth from 2 to 1 and returns at once; the second does the work.
    ++batchDepth;
    batchOperationActive.store (true, std::memory_order_release);
    rebuildCoordinator->advanceGuardGeneration();
    rebuildCoordinator->stopDebounceTimer();

    // The stopped debounce would leave its request pending for ever (and keep
    // refused rebuilds waiting for it): it becomes work for the batch's end.
    if (rebuildCoordinator->debounceRequest.take().pending)
        markRebuildOwed();
}

bool LumoraNodeGraph::canRebuildOnCallingThread() const
{
    // One of these is enough. Without a MessageManager there is no message thread to hand the
    // rebuild to, so the calling thread does it.
    return juce::MessageManager::getInstanceWithoutCreating() == nullptr
        || lumora::message_loop::isJuceMessageThread()
        || lumora::message_loop::detail::t_allowOffThreadGraphBuild
        || isOfflineRenderClone.load (std::memory_order_acquire);
}

std::vector<LumoraNodeGraph::NodeConnection> LumoraNodeGraph::endBatchOperation()
{
    std::vector<NodeConnection> removed;
    {
        // The lock covers the depth, the cycle removal and the flag, and is released before the
        // rebuild. Waiting for the message thread with graphLock held could block a task there
        // that needs the same lock.
        const Lock::ScopedLockType sl (graphLock);

        // An end without a begin changes nothing and sends no message, and the depth never drops
        // below zero.
        if (batchDepth == 0)
            return removed;

        if (--batchDepth > 0)
            return removed;

        latencyCalculator->invalidateCache();

        // Connections made inside the batch skipped the cycle check: remove the
        // ones that close a cycle, and only those.
        removed = connectionManager->removeCycleClosingConnections();

        // Taking connections out is itself a topology change, even if the edits in the batch left
        // no rebuild pending.
        if (! removed.empty())
            markTopologyChanged();

        batchOperationActive.store (false, std::memory_order_release);
    }

    // The connection manager logs each removed connection.
    if (rebuildCoordinator->pendingTopologyRebuild.load (std::memory_order_acquire) || ! removed.empty())
    {
        if (canRebuildOnCallingThread())
        {
            rebuildGraphTopologyWithValidation (GraphRebuildCoordinator::GraphTopologyChanged, ChangeOrigin::External);
        }
        else
        {
            // The flags are shared because the task can still run after the wait has timed out and
            // this method has returned; references to locals would dangle by then.
            auto ran = std::make_shared<std::atomic<bool>> (false);
            auto graphGone = std::make_shared<std::atomic<bool>> (false);
            juce::WeakReference<LumoraNodeGraph> weak (this);

            MessageThreadInvoker::invokeBlocking ([weak, ran, graphGone]
            {
                // Set before the graph is checked, so the caller can tell a task that never
                // started from one that found the graph gone.
                ran->store (true, std::memory_order_release);
                auto* graph = weak.get();

                if (graph == nullptr || graph->isNodeGraphBeingDestroyed())
                {
                    graphGone->store (true, std::memory_order_release);
                    return false;
                }

                return graph->rebuildGraphTopologyWithValidation (GraphRebuildCoordinator::GraphTopologyChanged,
                                                                  ChangeOrigin::External).ok();
            },
            liveEditRebuildDispatchTimeoutMs, "LumoraNodeGraph::endBatchOperation.liveEditRebuild");

            // The batch's rebuild is owed either way: it is asked for again.
            const bool timedOut = ! ran->load (std::memory_order_acquire);

            if (timedOut || graphGone->load (std::memory_order_acquire))
            {
                markRebuildOwed();
                lumora::logging::write (lumora::logging::Severity::Warn, "LumoraNodeGraph",
                                        timedOut ? "Timed out dispatching live Edit graph rebuild to message thread"
                                                 : "Graph destroyed before live Edit batch rebuild");

                if (! isNodeGraphBeingDestroyed())
                    scheduleUnifiedRebuild (GraphRebuildCoordinator::ForcedRebuild, ChangeOrigin::Internal);
            }
        }
    }

    publishPendingGenerationAfterBatch();

    // Listeners hear of the topology at the end of each outermost batch, even one that changed
    // nothing, unless notifications are suppressed.
    if (! changeNotificationsSuppressed)
        sendChangeMessage (ChangeType::Topology, ChangeOrigin::External);

    return removed;
}

//==============================================================================
// Change messages and listeners

void LumoraNodeGraph::sendChangeMessage (ChangeType change, ChangeOrigin)
{
    // A change raised without a message loop, in a headless process or during destruction is
    // dropped, not kept for later.
    if (messageLoopUnavailable.load (std::memory_order_acquire))
        return;

    if (lumora::environment::isHeadlessProcess())
        return;

    auto* mm = juce::MessageManager::getInstanceWithoutCreating();

    if (mm == nullptr || beingDestroyed.load (std::memory_order_acquire))
        return;

    // These callbacks run at once on whichever thread made the change, while the render graph
    // listeners below are called on the message thread.
    changeCallbacks.call (change);

    if (mm->isThisTheMessageThread())
    {
        notifyRenderGraphChangeListeners (change);
        return;
    }

    // The queued call may outlive the graph; the weak reference then turns it into nothing.
    juce::WeakReference<LumoraNodeGraph> weak (this);
    MessageThreadInvoker::invokeAsyncQueued ([weak, change]
    {
        if (auto* graph = weak.get())
            graph->notifyRenderGraphChangeListeners (change);
    });
}

void LumoraNodeGraph::notifyNodeMetadataChanged()
{
    // Metadata changes reach changeCallbacks, but notifyRenderGraphChangeListeners passes them
    // over.
    sendChangeMessage (ChangeType::Metadata, ChangeOrigin::External);
}

void LumoraNodeGraph::addRenderGraphChangeListener (lumora::IRenderGraphChangeListener* listener)
{
    if (listener == nullptr)
        return;

    const std::lock_guard<std::recursive_mutex> sl (renderListenerLock);

    // A listener is stored once however often it is added, so it gets one call for each change and
    // one removal is enough.
    if (std::find (renderListeners.begin(), renderListeners.end(), listener) == renderListeners.end())
        renderListeners.push_back (listener);
}

void LumoraNodeGraph::removeRenderGraphChangeListener (lumora::IRenderGraphChangeListener* listener)
{
    const std::lock_guard<std::recursive_mutex> sl (renderListenerLock);
    renderListeners.erase (std::remove (renderListeners.begin(), renderListeners.end(), listener), renderListeners.end());
}

void LumoraNodeGraph::notifyRenderGraphChangeListeners (ChangeType change)
{
    // Listeners are called from a copy, without the lock, so a callback may add or remove
    // listeners without upsetting the loop. One added meanwhile first hears of the next change.
    std::vector<lumora::IRenderGraphChangeListener*> listeners;
    {
        const std::lock_guard<std::recursive_mutex> sl (renderListenerLock);
        listeners = renderListeners;
    }

    for (auto* listener : listeners)
    {
        if (listener == nullptr)
            continue;

        // Parameter messages carry node id 0 because the change type does not say which node
        // changed; the name "renderSettings" marks the render settings apart from other
        // parameters.
        switch (change)
        {
            case ChangeType::Topology:       listener->onRenderGraphTopologyChanged(); break;
            case ChangeType::Parameter:      listener->onRenderGraphParameterChanged (0, {}); break;
            case ChangeType::RenderSettings: listener->onRenderGraphParameterChanged (0, "renderSettings"); break;
            case ChangeType::Visual:
            case ChangeType::Metadata:       break;
        }
    }
}

//==============================================================================
// Tasks

void LumoraNodeGraph::postTask (ChangeOrigin, std::function<void()> task, bool forceAsync)
{
    if (beingDestroyed.load (std::memory_order_acquire) || task == nullptr)
        return;

    juce::WeakReference<LumoraNodeGraph> weak (this);
    // The wrapper owns the task and checks the graph again when it runs, since the graph may be
    // destroyed between posting and running.
    auto wrapper = [weak, work = std::move (task)]
    {
        auto* graph = weak.get();

        if (graph != nullptr && ! graph->beingDestroyed.load (std::memory_order_seq_cst))
            work();
    };

    auto* mm = juce::MessageManager::getInstanceWithoutCreating();

    // Without a MessageManager the task runs inside this call even if forceAsync is set, so a
    // caller must be ready for it to finish before postTask returns.
    if (mm == nullptr)
    {
        wrapper();
        return;
    }

    // With forceAsync a task posted from the message thread is still queued, and so runs after the
    // current call has unwound.
    if (! forceAsync && mm->isThisTheMessageThread())
    {
        wrapper();
        return;
    }

    MessageThreadInvoker::invokeAsync (std::move (wrapper));
}

void LumoraNodeGraph::postInternalTask (std::function<void()> task)
{
    postTask (ChangeOrigin::Internal, std::move (task), true);
}
