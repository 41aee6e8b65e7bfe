#include "lumora_core/Models/LumoraNodeGraph.h"

#include "lumora_core/Models/GraphTeardown.h"
#include "lumora_core/Models/LoudnessConsumer.h"
#include "lumora_core/Models/LumoraGraphRebuildUpdater.h"
#include "lumora_core/Models/LumoraNodes/IExternalPluginProcessingNode.h"
#include "lumora_core/Models/LumoraNodes/LumoraAudioNode.h"
#include "lumora_core/Models/LumoraNodes/LumoraInputNode.h"
#include "lumora_core/Models/LumoraNodes/LumoraProcessingCore.h"
#include "lumora_core/Models/NodeFactories.h"
#include "lumora_core/Models/NodeRegistry.h"
#include "lumora_core/Models/NodeTypeUtils.h"
#include "lumora_core/utils/HeadlessMessageThread.h"
#include "lumora_core/utils/IUndoHost.h"
#include "lumora_core/utils/LumoraEnvironment.h"
#include "lumora_core/utils/LumoraLogging.h"
#include "lumora_core/utils/MessageLoopGate.h"
#include "lumora_core/utils/MessageThreadInvoker.h"

#include <cmath>
#include <unordered_set>

namespace
{
bool isThisTheMessageThread()
{
    auto* mm = juce::MessageManager::getInstanceWithoutCreating();
    return mm != nullptr && mm->isThisTheMessageThread();
}

bool headlessSwitchOn()
{
    return lumora::environment::isTruthyEnvFlag ("LUMORA_HEADLESS")
        || lumora::environment::isTruthyEnvFlag ("LUMORA_HEADLESS_REQUESTED");
}

/** The coordinate as the nearest single-precision value (canvas coordinates are
    stored at that precision). The store keeps the compiler from folding the
    round trip away. */
double toSinglePrecision (double value)
{
    volatile float narrowed = static_cast<float> (value);
    return static_cast<double> (narrowed);
}

void traceGraph (const juce::String& text)
{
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

    connectionManager = std::make_unique<ConnectionManager> (graphLock, static_cast<lumora::IConnectionGraphHost&> (*this));
    nodeRegistry = std::make_unique<NodeRegistry> (graphLock);
    rebuildCoordinator = std::make_unique<GraphRebuildCoordinator> (static_cast<lumora::IGraphRebuildHost*> (this));
    rebuildCoordinator->setSchedulingTarget (&rebuildSchedulingTarget);

    processingEnabled.store (true, std::memory_order_release);
    nodeFactory = &lumora::StubNodeFactory::getShared();
    engineNodeFactory = &lumora::BridgeNodeFactory::getShared();

    connectionManager->setNodeStore (nodeRegistry.get());

    auto* mm = juce::MessageManager::getInstanceWithoutCreating();

    if (mm == nullptr
        && ! lumora::threading::HeadlessMessageThread::getActive().isWorkerRunning()
        && lumora::environment::isHeadlessProcess())
    {
        ownHeadlessThread = std::make_unique<lumora::threading::HeadlessMessageThread> (
            lumora::threading::HeadlessMessageThread::ThreadFactory {}, std::chrono::milliseconds (5000));
    }

    messageLoopUnavailable.store (mm == nullptr, std::memory_order_release);

    traceGraph ("LumoraNodeGraph: Constructor initialized with mode: Unified");

    unifiedGraphBuilder = engineNodeFactory->createUnifiedGraphBuilder (*this);

    traceGraph ("LumoraNodeGraph: Created unified graph builder in constructor");
    traceGraph ("LumoraNodeGraph: UNIFIED MODE - Will rebuild when AudioSession is ready");

    preparationGraph = std::make_unique<lumora::graph::NodeGraph>();

    rebuildUpdater = std::make_unique<LumoraGraphRebuildUpdater> ([this] (std::uint32_t, ChangeOrigin origin)
    {
        if (isNodeGraphBeingDestroyed())
            return;

        rebuildGraphTopology (nullptr, GraphRebuildCoordinator::GraphTopologyChanged, origin);
        sendChangeMessage (ChangeType::Topology, origin);
    });

    const bool withDefaultNodes = ! headlessSwitchOn()
                               && lumora::environment::detail::hasDisplaySession()
                               && mm != nullptr
                               && mm->isThisTheMessageThread();

    if (withDefaultNodes)
    {
        addNode ("Input", "Input", { 1300.0, 1500.0 });

        if (const auto outputId = addNode ("Output", "Output", { 1700.0, 1500.0 }); outputId != 0)
            setActiveOutputNode (outputId);
    }

    rebuildCoordinator->createDeferredOperationTimer ([this] { onDeferredOperationTimer(); });

    if (withDefaultNodes)
        rebuildCoordinator->startDeferredOperationTimer (100);
}

LumoraNodeGraph::~LumoraNodeGraph()
{
    GraphTeardown (*this).run();
}

//==============================================================================
// Node accessors

std::optional<NodeInfo> LumoraNodeGraph::getNodeInfo (NodeID nodeId) const
{
    const Lock::ScopedLockType sl (graphLock);
    return nodeRegistry->getNodeInfoCopy (nodeId);
}

LumoraNodes::LumoraNode* LumoraNodeGraph::getNode (NodeID nodeId) const
{
    if (isThisTheMessageThread())
    {
        const Lock::ScopedTryLockType tl (graphLock);

        if (! tl.isLocked())
            return nullptr;

        return nodeRegistry->tryGetNodeHandle (nodeId).get();
    }

    const Lock::ScopedLockType sl (graphLock);
    return nodeRegistry->tryGetNodeHandle (nodeId).get();
}

LumoraNodes::LumoraNode* LumoraNodeGraph::getUnifiedNode (NodeID nodeId) const
{
    const Lock::ScopedLockType sl (graphLock);
    return nodeRegistry->tryGetNodeHandle (nodeId).get();
}

LumoraNodes::LumoraNode* LumoraNodeGraph::tryGetNode (NodeID nodeId) const noexcept
{
    const Lock::ScopedTryLockType tl (graphLock);

    if (! tl.isLocked())
        return nullptr;

    return nodeRegistry->tryGetNodeHandle (nodeId).get();
}

LumoraNodes::LumoraVisualNode* LumoraNodeGraph::getVisualNodeForUndo (NodeID)
{
    return nullptr;
}

juce::Array<NodeID> LumoraNodeGraph::getAllNodeIds() const
{
    return nodeRegistry->getAllNodeIds();
}

std::vector<NodeInfo> LumoraNodeGraph::getAllNodeInfo() const
{
    std::vector<NodeInfo> result;
    const Lock::ScopedLockType sl (graphLock);

    for (const auto& entry : nodeRegistry->copyNodeInfoMap())
        result.push_back (entry.second);

    return result;
}

juce::Array<NodeID> LumoraNodeGraph::getOutputNodes() const
{
    static const juce::String outputType ("Output");
    const auto normalisedOutput = Lumora::Utils::NodeTypeUtils::getNormalizedNodeType (outputType);

    std::unordered_set<NodeID> found;
    {
        const Lock::ScopedLockType sl (graphLock);

        for (const auto& entry : nodeRegistry->copyNodeInfoMap())
        {
            const auto& type = entry.second.type;

            if (type == outputType || Lumora::Utils::NodeTypeUtils::getNormalizedNodeType (type) == normalisedOutput)
                found.insert (entry.first);
        }
    }

    juce::Array<NodeID> result;
    for (auto id : found)
        result.add (id);

    return result;
}

NodeID LumoraNodeGraph::findOutputNodeId() const
{
    return nodeRegistry->findFirstNodeIdByExactType ("Output").value_or (0);
}

juce::StringArray LumoraNodeGraph::getExternalPluginPreparationErrors() const
{
    return nodeRegistry->getExternalPluginPreparationErrors();
}

LumoraNodes::LumoraInputNode* LumoraNodeGraph::getInputNode() const
{
    if (isNodeGraphBeingDestroyed())
        return nullptr;

    return nodeRegistry->findInputNode();
}

juce::Array<NodeID> LumoraNodeGraph::getInputNodeIds (NodeID nodeId) const
{
    juce::Array<NodeID> result;
    const Lock::ScopedLockType sl (graphLock);

    for (const auto& c : connectionManager->copyConnections())
        if (c.destNodeId == nodeId)
            result.addIfNotAlreadyThere (c.sourceNodeId);

    return result;
}

std::shared_ptr<LumoraProcessingCore> LumoraNodeGraph::getProcessingCore (NodeID) const
{
    // Cores of a generation exist only once the generation manager does.
    return {};
}

void LumoraNodeGraph::feedLoudnessToConsumers (float peak, float rms, float lufs)
{
    for (auto id : getAllNodeIds())
        if (auto* consumer = dynamic_cast<LoudnessConsumer*> (getNode (id)))
            if (consumer->needsLoudnessData())
                consumer->setSourceLoudness (peak, rms, lufs);
}

void LumoraNodeGraph::setNodePosition (NodeID nodeId, juce::Point<double> position)
{
    nodeRegistry->updateNodePosition (nodeId, position);

    if (! changeNotificationsSuppressed)
        sendChangeMessage (ChangeType::Visual, ChangeOrigin::External);
}

void LumoraNodeGraph::updateNodeDisplayName (NodeID nodeId, const juce::String& name)
{
    auto newName = name;
    bool changed = false;

    {
        const Lock::ScopedLockType sl (graphLock);

        if (newName.isEmpty())
            if (auto node = nodeRegistry->tryGetNodeHandle (nodeId))
                newName = node->getDisplayName();

        changed = nodeRegistry->updateNodeDisplayName (nodeId, newName);
    }

    if (changed)
        sendChangeMessage (ChangeType::Visual, ChangeOrigin::External);
}

bool LumoraNodeGraph::setNodeProperty (NodeID nodeId, const juce::Identifier& property, const juce::var& value)
{
    const auto record = getNodeInfo (nodeId);

    if (! record.has_value())
        return false;

    if (property == juce::Identifier ("zOrder"))
    {
        applyNodeZOrder (nodeId, static_cast<int> (value));
    }
    else if (property == juce::Identifier ("customData"))
    {
        nodeRegistry->updateNodeInfoCustomData (nodeId, value);
    }
    else if (property == juce::Identifier ("x") || property == juce::Identifier ("y"))
    {
        auto position = record->position;

        if (property == juce::Identifier ("x"))
            position.x = static_cast<double> (value);
        else
            position.y = static_cast<double> (value);

        setNodePosition (nodeId, { toSinglePrecision (position.x), toSinglePrecision (position.y) });
        return true;
    }
    else
    {
        return false;
    }

    if (! changeNotificationsSuppressed)
        sendChangeMessage (ChangeType::Visual, ChangeOrigin::External);

    return true;
}

void LumoraNodeGraph::applyNodeZOrder (NodeID nodeId, int zOrder)
{
    std::shared_ptr<LumoraNodes::LumoraNode> retained;
    {
        const Lock::ScopedLockType sl (graphLock);
        retained = nodeRegistry->updateNodeZOrderAndRetain (nodeId, zOrder);
    }

    // Outside the lock; setZOrder exchanges the value and notifies only on a change.
    if (retained != nullptr)
        retained->setZOrder (zOrder);
}

bool LumoraNodeGraph::setNodeParameter (NodeID nodeId, const juce::String& parameterId, float value)
{
    {
        const Lock::ScopedLockType sl (graphLock);

        auto* audioNode = nodeRegistry->getAudioNode (nodeId);

        if (audioNode == nullptr)
            return false;

        // A value that is not finite is written nowhere, and is not reported as written.
        if (! std::isfinite (value))
            return false;

        if (auto* adapter = audioNode->getParameterAdapter())
            adapter->setParameterValue (parameterId, value);

        invalidateNodeCache (nodeId);
    }

    sendParameterNotification();
    return true;
}

float LumoraNodeGraph::getNodeParameter (NodeID nodeId, const juce::String& parameterId) const
{
    const Lock::ScopedLockType sl (graphLock);

    if (auto* audioNode = nodeRegistry->getAudioNode (nodeId))
        if (auto* adapter = audioNode->getParameterAdapter())
            return adapter->getParameterValue (parameterId);

    return 0.0f;
}

void LumoraNodeGraph::sendParameterNotification()
{
    if (changeNotificationsSuppressed || isBatchOperationActive())
        return;

    if (! nodeRegistry->beginParameterNotification())
        return;

    sendChangeMessage (ChangeType::Parameter, ChangeOrigin::External);
    nodeRegistry->endParameterNotification();
}

//==============================================================================
// Active output

NodeID LumoraNodeGraph::getActiveOutputNode() const
{
    return nodeRegistry->getActiveOutputNode();
}

bool LumoraNodeGraph::setActiveOutputNode (NodeID nodeId)
{
    bool changed = false;
    {
        const Lock::ScopedLockType sl (graphLock);

        if (nodeId != 0)
        {
            const auto record = nodeRegistry->getNodeInfoCopy (nodeId);

            if (nodeRegistry->tryGetNodeHandle (nodeId) == nullptr || ! record.has_value()
                || (record->type != "Output"
                    && Lumora::Utils::NodeTypeUtils::getNormalizedNodeType (record->type) != "Output"))
                return false;
        }

        if (nodeRegistry->getActiveOutputNode() != nodeId)
        {
            nodeRegistry->setActiveOutputNode (nodeId);
            markTopologyChanged();
            changed = true;
        }
    }

    if (changed)
    {
        if (! isNodeGraphBeingDestroyed())
            recomputeAndPublishActivePath();

        if (! isReadyForImmediateRebuild())
            rebuildCoordinator->pendingTopologyRebuild.store (true, std::memory_order_release);
        else if (rebuildUpdater != nullptr)
            rebuildUpdater->trigger (LumoraGraphRebuildUpdater::activeOutputChanged, ChangeOrigin::External);
        else
            rebuildGraphTopology();

        if (! changeNotificationsSuppressed)
            sendChangeMessage (ChangeType::Topology, ChangeOrigin::External);
    }

    return true;
}

//==============================================================================
// Connections

bool LumoraNodeGraph::connectNodes (NodeID sourceId, int sourceChannel, NodeID destId, int destChannel, int sourcePin)
{
    return connectionManager->connectNodes (sourceId, sourceChannel, destId, destChannel, sourcePin);
}

bool LumoraNodeGraph::disconnectNodes (NodeID sourceId, int sourceChannel, NodeID destId, int destChannel, int sourcePin)
{
    return connectionManager->disconnectNodes (sourceId, sourceChannel, destId, destChannel, sourcePin);
}

juce::Array<LumoraNodeGraph::NodeConnection> LumoraNodeGraph::getAllConnections() const
{
    return connectionManager->getAllConnections();
}

//==============================================================================
// Change messages and tasks

void LumoraNodeGraph::sendChangeMessage (ChangeType change, ChangeOrigin)
{
    if (messageLoopUnavailable.load (std::memory_order_acquire))
        return;

    if (lumora::environment::isHeadlessProcess())
        return;

    auto* mm = juce::MessageManager::getInstanceWithoutCreating();

    if (mm == nullptr || beingDestroyed.load (std::memory_order_acquire))
        return;

    changeCallbacks.call (change);

    if (mm->isThisTheMessageThread())
    {
        notifyRenderGraphChangeListeners (change);
        return;
    }

    juce::WeakReference<LumoraNodeGraph> weak (this);
    MessageThreadInvoker::invokeAsyncQueued ([weak, change]
    {
        if (auto* graph = weak.get())
            graph->notifyRenderGraphChangeListeners (change);
    });
}

void LumoraNodeGraph::postTask (ChangeOrigin, std::function<void()> task, bool forceAsync)
{
    if (beingDestroyed.load (std::memory_order_acquire) || task == nullptr)
        return;

    juce::WeakReference<LumoraNodeGraph> weak (this);
    auto wrapper = [weak, work = std::move (task)]
    {
        auto* graph = weak.get();

        if (graph != nullptr && ! graph->beingDestroyed.load (std::memory_order_seq_cst))
            work();
    };

    auto* mm = juce::MessageManager::getInstanceWithoutCreating();

    if (mm == nullptr)
    {
        wrapper();
        return;
    }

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

void LumoraNodeGraph::addRenderGraphChangeListener (lumora::IRenderGraphChangeListener* listener)
{
    if (listener == nullptr)
        return;

    const std::lock_guard<std::recursive_mutex> sl (renderListenerLock);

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
    std::vector<lumora::IRenderGraphChangeListener*> listeners;
    {
        const std::lock_guard<std::recursive_mutex> sl (renderListenerLock);
        listeners = renderListeners;
    }

    for (auto* listener : listeners)
    {
        if (listener == nullptr)
            continue;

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
// Services for nodes, the latency calculator and the player

bool LumoraNodeGraph::isOfflineRenderingMode() const
{
    auto* session = getAudioSession();
    return session != nullptr && session->isOfflineRenderingMode();
}

void LumoraNodeGraph::notifyNodeMetadataChanged()
{
    sendChangeMessage (ChangeType::Metadata, ChangeOrigin::External);
}

juce::Array<NodeID> LumoraNodeGraph::getLatencyOutputNodes() const
{
    return getOutputNodes();
}

juce::Array<NodeID> LumoraNodeGraph::getLatencyInputNodes (NodeID nodeId) const
{
    return getInputNodeIds (nodeId);
}

int LumoraNodeGraph::getLatencySamplesForNode (NodeID nodeId) const
{
    const Lock::ScopedLockType sl (graphLock);

    if (auto* audioNode = nodeRegistry->getAudioNode (nodeId))
        return audioNode->getLatencySamples();

    return 0;
}

void LumoraNodeGraph::connectToAudioSession (lumora::IAudioSession* session)
{
    audioSession.store (session, std::memory_order_release);

    if (unifiedGraphBuilder == nullptr)
        unifiedGraphBuilder = engineNodeFactory->createUnifiedGraphBuilder (*this);

    if (session != nullptr && areDependenciesReadyForUnifiedRebuild())
        scheduleUnifiedRebuild (GraphRebuildCoordinator::EditStateChanged, ChangeOrigin::Internal);
}

//==============================================================================
// Rebuilds

bool LumoraNodeGraph::isReadyForImmediateRebuild() const
{
    const Lock::ScopedLockType sl (graphLock);

    if (isBatchOperationActive() || ! hasGenerationManager() || ! preparedToPlay.load (std::memory_order_acquire))
        return false;

    if (isOfflineRenderClone.load (std::memory_order_acquire))
        return true;

    auto* session = getAudioSession();
    return session != nullptr
        && ((session->isOfflineRenderingMode() && forceUnifiedInputPassthrough.load (std::memory_order_acquire))
            || session->hasEdit());
}

void LumoraNodeGraph::markTopologyChanged()
{
    rebuildCoordinator->topologyDirty.store (true, std::memory_order_release);
    latencyTopologyVersion.fetch_add (1, std::memory_order_acq_rel);
}

void LumoraNodeGraph::invalidateNodeCache (NodeID)
{
    // Cached node properties live with the generations; nothing is cached before they exist.
}

bool LumoraNodeGraph::rebuildGraphTopology()
{
    bool result = false;
    rebuildGraphTopology ([&result] (bool ok) { result = ok; },
                          GraphRebuildCoordinator::GraphTopologyChanged, ChangeOrigin::External);
    return result;
}

void LumoraNodeGraph::assertMessageThreadOrExclusiveAccess() const
{
    // Evaluated for its trace value only: the check enforces nothing.
    juce::ignoreUnused (canBypassMessageThreadCheck());
}

bool LumoraNodeGraph::canBypassMessageThreadCheck() const
{
    return lumora::message_loop::detail::t_allowOffThreadGraphBuild
        || lumora::environment::isHeadlessProcess()
        || isBatchOperationActive()
        || isOfflineRenderClone.load (std::memory_order_acquire);
}

//==============================================================================
// lumora::IConnectionGraphHost

bool LumoraNodeGraph::shouldDeferConnectionGraphOperations() const
{
    // Processed playback mode and the graph's other deferral switches arrive
    // with the preview session; until then nothing defers.
    return false;
}

void LumoraNodeGraph::deferConnectionRebuild (unsigned int reasonBits, ChangeOrigin origin)
{
    rebuildCoordinator->deferredRebuild.add (reasonBits, origin);
}

void LumoraNodeGraph::postConnectionTask (std::function<void()> task)
{
    postTask (ChangeOrigin::Internal, std::move (task), true);
}

void LumoraNodeGraph::rebuildConnectionTopology (GraphRebuildCoordinator::RebuildReason reason, ChangeOrigin origin)
{
    if (rebuildUpdater != nullptr)
        rebuildUpdater->trigger (LumoraGraphRebuildUpdater::connectionTopology, origin);
    else
        rebuildGraphTopology (nullptr, reason, origin);
}

void LumoraNodeGraph::sendConnectionChangeMessage (ChangeType type, ChangeOrigin origin)
{
    // The updater's drain announces the topology after its rebuild.
    if (type == ChangeType::Topology && rebuildUpdater != nullptr)
        return;

    sendChangeMessage (type, origin);
}
