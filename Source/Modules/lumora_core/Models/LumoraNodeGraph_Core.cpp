// Construction and destruction of the graph, and its connection to an audio session.

#include "lumora_core/Models/LumoraNodeGraph.h"

#include "lumora_core/Models/GraphTeardown.h"
#include "lumora_core/Models/LumoraGraphRebuildUpdater.h"
#include "lumora_core/Models/NodeFactories.h"
#include "lumora_core/Models/NodeRegistry.h"
#include "lumora_core/utils/HeadlessMessageThread.h"
#include "lumora_core/utils/LumoraEnvironment.h"
#include "lumora_core/utils/LumoraLogging.h"

#include <cstdio>

namespace
{
void traceGraph (const juce::String& text)
{
    // Checked first so that tracing costs little when it is off. Without an installed logger the
    // text goes to stderr.
    if (! lumora::graphTraceEnabled())
        return;

    if (juce::Logger::getCurrentLogger() != nullptr)
        juce::Logger::writeToLog (text);
    else
        std::fprintf (stderr, "%s\n", text.toRawUTF8());
}
} // namespace

//==============================================================================
LumoraNodeGraph::LumoraNodeGraph (lumora::IUndoHost& undoHostToUse, lumora::LumoraCoreContext* coreContextToUse)
    : undoHost (undoHostToUse),
      coreContext (coreContextToUse)
{
    // Created now, on the constructing thread, so that weak references taken
    // later from other threads never race to create it.
    { const juce::WeakReference<LumoraNodeGraph> first (this); }
    { const juce::WeakReference<lumora::IConnectionGraphHost> first (static_cast<lumora::IConnectionGraphHost*> (this)); }

    // The connection manager and the node registry share the graph's own lock, so edits to
    // connections and to nodes exclude each other.
    connectionManager = std::make_unique<ConnectionManager> (graphLock, static_cast<lumora::IConnectionGraphHost&> (*this));
    nodeRegistry = std::make_unique<NodeRegistry> (graphLock);
    generationManager = std::make_unique<GraphGenerationManager>();
    generationManager->setNodeRegistry (nodeRegistry.get());
    // This also gives the registry the manager as its source of cores, so the registry has to
    // exist by now.
    setGenerationPublisher (generationManager.get());
    rebuildCoordinator = std::make_unique<GraphRebuildCoordinator> (static_cast<lumora::IGraphRebuildHost*> (this));
    rebuildCoordinator->setSchedulingTarget (&rebuildSchedulingTarget);

    // The builder factory asks the current engine node factory each time.
    graphMode = std::make_unique<ThreadSafeGraphMode> ([this]() -> std::shared_ptr<lumora::IUnifiedGraphBuilder>
    {
        if (engineNodeFactory == nullptr)
            return {};

        return std::shared_ptr<lumora::IUnifiedGraphBuilder> (engineNodeFactory->createUnifiedGraphBuilder (*this));
    });
    graphMode->setMode (ThreadSafeGraphMode::unifiedMode);

    processingEnabled.store (true, std::memory_order_release);
    // Both factories are shared objects that the graph points to and does not own.
    nodeFactory = &lumora::StubNodeFactory::getShared();
    engineNodeFactory = &lumora::BridgeNodeFactory::getShared();

    // The connection manager was built before the registry, so it gets its node store only now.
    connectionManager->setNodeStore (nodeRegistry.get());

    auto* mm = juce::MessageManager::getInstanceWithoutCreating();

    // A graph starts its own headless thread only if there is no message manager, no worker is
    // already running and the process is headless. A later graph finds the running worker and
    // starts none.
    if (mm == nullptr
        && ! lumora::threading::HeadlessMessageThread::getActive().isWorkerRunning()
        && lumora::environment::isHeadlessProcess())
    {
        ownHeadlessThread = std::make_unique<lumora::threading::HeadlessMessageThread> (
            lumora::threading::HeadlessMessageThread::ThreadFactory {}, std::chrono::milliseconds (5000));
    }

    // Judged by the message manager found above, so starting the headless thread does not clear
    // the flag. While it is set, sendChangeMessage drops its messages and connectToAudioSession
    // registers no callback.
    messageLoopUnavailable.store (mm == nullptr, std::memory_order_release);

    traceGraph ("LumoraNodeGraph: Constructor initialized with mode: Unified");

    // Needs engineNodeFactory, which is assigned just above.
    unifiedGraphBuilder = engineNodeFactory->createUnifiedGraphBuilder (*this);
    transportContextManager = lumora::ITransportContextManager::make();

    traceGraph ("LumoraNodeGraph: Created unified graph builder in constructor");
    traceGraph ("LumoraNodeGraph: UNIFIED MODE - Will rebuild when AudioSession is ready");

    preparationGraph = std::make_unique<lumora::graph::NodeGraph>();

    // Rebuilds first and announces afterwards, so listeners see the finished topology.
    // sendConnectionChangeMessage relies on this and sends no topology message of its own while
    // the updater exists. The reason bits are not used: each drain rebuilds for a topology change.
    rebuildUpdater = std::make_unique<LumoraGraphRebuildUpdater> ([this] (std::uint32_t, ChangeOrigin origin)
    {
        if (isNodeGraphBeingDestroyed())
            return;

        rebuildGraphTopology (nullptr, GraphRebuildCoordinator::GraphTopologyChanged, origin);
        sendChangeMessage (ChangeType::Topology, origin);
    });
    // The updater keeps pointers to both locks, so the coordinator and the graph must outlive its
    // use of them.
    rebuildUpdater->setHostLock (&rebuildCoordinator->ownerLock);
    rebuildUpdater->setGraphLock (&graphLock);

    // Default nodes are for the user who will see them: only in an interactive
    // run, and only for a graph the message thread builds (graphs built on
    // other threads are render clones and other working copies).
    const bool withDefaultNodes = lumora::environment::isInteractiveRun()
                               && mm != nullptr && mm->isThisTheMessageThread();

    // Comes after the managers, factories and updater are in place, because adding a node goes
    // through the graph's normal edit path.
    if (withDefaultNodes)
    {
        addNode ("Input", "Input", { 1300.0, 1500.0 });

        // An id of 0 means that no node was added, so there is nothing to make active.
        if (const auto outputId = addNode ("Output", "Output", { 1700.0, 1500.0 }); outputId != 0)
            setActiveOutputNode (outputId);
    }

    // The timer exists for each graph, but is started here only when the default nodes were added.
    rebuildCoordinator->createDeferredOperationTimer ([this] { onDeferredOperationTimer(); });

    if (withDefaultNodes)
        rebuildCoordinator->startDeferredOperationTimer (100);
}

LumoraNodeGraph::~LumoraNodeGraph()
{
    // Runs in the destructor's body, while the members still exist; they are destroyed only after
    // it returns.
    GraphTeardown (*this).run();
}

//==============================================================================
// The audio session

void LumoraNodeGraph::connectToAudioSession (lumora::IAudioSession* session)
{
    // The old session is left before the new one is stored, so the graph follows one session at a
    // time. The previous session must still be alive here. An id of 0 means that no callback is
    // registered.
    if (auto* previous = getAudioSession(); previous != nullptr && sessionCallbackId != 0)
        previous->removeChangedCallback (sessionCallbackId);

    // Cleared even if no new callback follows, as with a null session, so a later call does not
    // try to remove the old id from another session.
    sessionCallbackId = 0;
    audioSession.store (session, std::memory_order_release);
    // Invalidated after the new session is stored, so latencies worked out under the old one are
    // not reused.
    invalidateLatencyCache();

    if (transportContextManager != nullptr)
        transportContextManager->configure (this, session);

    // The constructor already made a builder; this replaces one that has been released since.
    if (unifiedGraphBuilder == nullptr)
        unifiedGraphBuilder = engineNodeFactory->createUnifiedGraphBuilder (*this);

    // A null session detaches the graph without asking for a rebuild.
    if (session != nullptr && areDependenciesReadyForUnifiedRebuild())
        scheduleUnifiedRebuild (GraphRebuildCoordinator::EditStateChanged, ChangeOrigin::Internal);

    // The session's changes are followed for its playback speed.
    if (session != nullptr && juce::MessageManager::getInstanceWithoutCreating() != nullptr
        && ! messageLoopUnavailable.load (std::memory_order_acquire))
    {
        // The session may call back after the graph is gone, so the callback holds only a weak
        // reference.
        juce::WeakReference<LumoraNodeGraph> weak (this);
        sessionCallbackId = session->addChangedCallback ([weak]
        {
            if (auto* graph = weak.get())
                graph->handleAudioSessionChanged();
        });
    }

    // What was held back while nothing could be built is asked for again, with
    // its own reasons and origin, once the new session lets it run.
    if (session != nullptr && rebuildCoordinator->deferredRebuild.isPending() && areDependenciesReadyForUnifiedRebuild())
    {
        const auto replay = rebuildCoordinator->takeDeferredRebuildForReplay();

        // Checked again because another thread may have taken the request between the test above
        // and the take.
        if (replay.pending)
            scheduleUnifiedRebuild (static_cast<GraphRebuildCoordinator::RebuildReason> (replay.reasons), replay.origin);
    }
}

bool LumoraNodeGraph::isOfflineRenderingMode() const
{
    // Without a session the graph counts as not rendering offline.
    auto* session = getAudioSession();
    return session != nullptr && session->isOfflineRenderingMode();
}
