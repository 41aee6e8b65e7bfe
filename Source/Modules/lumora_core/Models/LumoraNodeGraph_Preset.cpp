// The graph as the presets see it: the operations of lumora::IPresetUndoableGraph
// and its parts.

#include "lumora_core/Models/LumoraNodeGraph.h"

#include "lumora_core/Models/GraphSerializer.h"
#include "lumora_core/Models/LumoraNodes/IExternalPluginProcessingNode.h"
#include "lumora_core/Models/LumoraNodes/LumoraAudioNode.h"
#include "lumora_core/Models/LumoraNodes/LumoraInputNode.h"
#include "lumora_core/Models/LumoraNodes/LumoraParameterAdapter.h"
#include "lumora_core/Models/NodeRegistry.h"
#include "lumora_core/Models/RenderLifecycleController.h"
#include "lumora_core/utils/IUndoHost.h"
#include "lumora_core/utils/LumoraLogging.h"
#include "lumora_core/utils/MessageThreadInvoker.h"

#include <memory>
#include <vector>

namespace
{
/** How long a caller off the message thread waits for the plug-in editors to close. */
constexpr int closeEditorsTimeoutMs = 5000;

using WeakNodeList = std::vector<std::weak_ptr<LumoraNodes::LumoraNode>>;

/** Hides every editor of the nodes still alive; false when one stays visible.
    The other editors are closed all the same. Message thread only. */
bool closeEditors (const WeakNodeList& nodes)
{
    // Starts as true, so a list whose nodes have all gone, or have no editor open, counts as
    // closed.
    bool allClosed = true;

    for (const auto& weak : nodes)
    {
        // The locked pointer keeps the node alive for the whole pass. A node deleted since the
        // list was collected gives null here and does not count against the result.
        const auto node = weak.lock();

        if (node == nullptr)
            continue;

        auto* plugin = dynamic_cast<lumora::IExternalPluginProcessingNode*> (node.get());

        if (plugin == nullptr)
            continue;

        if (plugin->isEditorVisible())
            plugin->hideEditor();

        // Visibility is asked a second time because the editor's state after hideEditor decides,
        // not the fact that it was called. A refusal only clears the flag, so the loop still
        // reaches the nodes that follow.
        if (plugin->isEditorVisible())
            allClosed = false;
    }

    return allClosed;
}
} // namespace

//==============================================================================
// lumora::IPresetGraphStateSource

juce::ValueTree LumoraNodeGraph::savePresetGraphState (lumora::PresetGraphStateFormat format) const
{
    // Json is the only format tested for; every other value is saved as XML.
    return saveGraphState (format == lumora::PresetGraphStateFormat::Json ? SerializationFormat::JSON
                                                                          : SerializationFormat::XML);
}

// The graph's record of the node is preferred, then the live node is asked. An id known to neither
// gives an empty string, so callers must be ready for a nameless node.
juce::String LumoraNodeGraph::getPresetNodeDisplayName (NodeID nodeId) const
{
    if (const auto record = getNodeInfo (nodeId))
        return record->name;

    // getDisplayName reads under the node's own lock.
    if (auto* node = getUnifiedNode (nodeId))
        return node->getDisplayName();

    return {};
}

// On false the caller's position is left as it was; it is written only when a record exists.
bool LumoraNodeGraph::getPresetNodePosition (NodeID nodeId, juce::Point<double>& position) const
{
    const auto record = getNodeInfo (nodeId);

    if (! record.has_value())
        return false;

    position = record->position;
    return true;
}

// Returns 0 when the parameter cannot be offered as a macro target, otherwise the safety value
// plus one. The shift keeps a safety value of 0 apart from "no target": 0 becomes 1 and 2 becomes
// 3, while a negative value or 3 gives 0.
int LumoraNodeGraph::getPresetMacroTargetSafetyCode (NodeID nodeId, const juce::String& parameterId) const
{
    // The raw node and adapter pointers obtained below are looked up and used under this one hold
    // of graphLock; neither may be kept past the return.
    const Lock::ScopedLockType sl (graphLock);

    const auto* audioNode = nodeRegistry->getAudioNode (nodeId);

    if (audioNode == nullptr)
        return 0;

    const auto* adapter = audioNode->getParameterAdapter();

    // An id the node does not know as a parameter ends here, before it is classified.
    if (adapter == nullptr || adapter->valueTreeState.getParameter (parameterId) == nullptr)
        return 0;

    const auto classification = audioNode->classifyParameter (parameterId);
    const auto safety = static_cast<int> (classification.safety);

    // A blocked parameter is let through although it may not be bindable, so the caller receives
    // its own code and can tell it from a parameter that does not exist, which gives 0.
    const bool usable = classification.bindability == LumoraNodes::MacroBindability::Bindable
                     || classification.safety == LumoraNodes::MacroSafety::Blocked;

    if (! usable || safety < 0 || safety >= 3)
        return 0;

    return safety + 1;
}

//==============================================================================
// lumora::IPresetGraphStateTarget

bool LumoraNodeGraph::loadPresetGraphState (const juce::ValueTree& tree)
{
    return getGraphSerializer().loadGraphState (tree);
}

bool LumoraNodeGraph::loadPresetGraphFromValueTree (const juce::ValueTree& tree, lumora::LoadResult* result)
{
    return getGraphSerializer().loadGraphFromValueTree (tree, false, result);
}

juce::var LumoraNodeGraph::createPresetGraphSnapshot() const
{
    return getGraphSerializer().createGraphStateSnapshot();
}

bool LumoraNodeGraph::rollbackToPresetGraphSnapshot (const juce::var& snapshot)
{
    return getGraphSerializer().rollbackToSnapshot (snapshot);
}

//==============================================================================
// lumora::IPresetPlaybackModeTarget

bool LumoraNodeGraph::isPresetProcessedPlaybackActive() const
{
    return isProcessedPlaybackActive();
}

void LumoraNodeGraph::setPresetProcessedPlaybackMode (bool shouldBeActive)
{
    setProcessedPlaybackMode (shouldBeActive);
}

//==============================================================================
// lumora::IPresetGraphStructureEditor

void LumoraNodeGraph::beginPresetBatchOperation()
{
    beginBatchOperation();
}

void LumoraNodeGraph::endPresetBatchOperation()
{
    endBatchOperation();
}

void LumoraNodeGraph::clearPresetGraph()
{
    clearGraph();
}

NodeID LumoraNodeGraph::addPresetNode (const juce::String& type, const juce::String& name, juce::Point<double> position)
{
    return addNode (type, name, position);
}

bool LumoraNodeGraph::connectPresetNodes (NodeID sourceId, int sourceChannel, NodeID destId, int destChannel)
{
    return connectNodes (sourceId, sourceChannel, destId, destChannel, -1);
}

bool LumoraNodeGraph::setPresetActiveOutputNode (NodeID nodeId)
{
    return setActiveOutputNode (nodeId);
}

//==============================================================================
// lumora::IPresetGraphChangeNotifier

void LumoraNodeGraph::setPresetChangeNotificationsSuppressed (bool shouldSuppress)
{
    setChangeNotificationsSuppressed (shouldSuppress);
}

void LumoraNodeGraph::sendPresetTopologyChanged()
{
    sendChangeMessage (ChangeType::Topology, ChangeOrigin::External);
}

//==============================================================================
// Notifications around a load (lumora::IPresetGraphLoadContext)

bool LumoraNodeGraph::beginPresetLoadLifecycleNotification()
{
    auto* controller = getRenderLifecycleController();

    // False tells the caller that it did not open the notification: there is no controller, or
    // another load is already running. Only a caller that got true should send the matching end,
    // because endPresetLoadLifecycleNotification reports completion without checking who started
    // the load.
    if (controller == nullptr || controller->isPresetLoadInProgress())
        return false;

    controller->handlePresetLoadStarted (RenderLifecycleController::PresetLoadIntent::Load);
    return true;
}

void LumoraNodeGraph::endPresetLoadLifecycleNotification()
{
    if (auto* controller = getRenderLifecycleController())
        controller->handlePresetLoadCompleted (RenderLifecycleController::PresetLoadIntent::Load);
}

// True means no plug-in editor is left visible, which includes having no registry or no plug-in
// nodes. The editors are closed directly on the message thread; any other thread waits for the
// message thread for at most closeEditorsTimeoutMs.
bool LumoraNodeGraph::closePresetPluginEditorsForGraphReload()
{
    if (nodeRegistry == nullptr)
        return true;

    // Shared rather than local, since the work handed to the message thread uses the list and the
    // wait for it can end first.
    auto nodes = std::make_shared<WeakNodeList> (nodeRegistry->collectExternalPluginNodes());

    if (nodes->empty())
        return true;

    auto* mm = juce::MessageManager::getInstanceWithoutCreating();

    // Without a message manager there is no thread to hand the work to, so it is done on the
    // calling thread.
    if (mm == nullptr || mm->isThisTheMessageThread())
    {
        // An exception from a plug-in is logged and reported as an editor that did not close, so
        // it cannot unwind through the preset load.
        try
        {
            return closeEditors (*nodes);
        }
        catch (...)
        {
            lumora_logCurrentAssertion (__FILE__, __LINE__);
            return false;
        }
    }

    // The result lives beside the work: a work that never started (time-out,
    // refused post) leaves it false.
    auto allClosed = std::make_shared<std::atomic<bool>> (false);

    // Both shared pointers are captured by value and nothing refers to this stack frame, so work
    // that outlasts the time-out still finds its list and its flag.
    const bool ran = MessageThreadInvoker::invokeBlocking ([nodes, allClosed]
                                                           {
                                                               allClosed->store (closeEditors (*nodes));
                                                           },
                                                           closeEditorsTimeoutMs,
                                                           "LumoraNodeGraph::closePresetPluginEditorsForGraphReload");

    // Both parts are needed: the work must have run within the time limit, and it must have found
    // no editor still visible.
    return ran && allClosed->load();
}

//==============================================================================
// lumora::IPresetUndoTarget

lumora::IUndoHost& LumoraNodeGraph::getPresetUndoHost()
{
    return getUndoHost();
}

// Unlike beginPresetLoadLifecycleNotification, this does not ask whether a load is in progress and
// returns nothing. The caller has to pair it with notifyPresetLoadCompletedForUndo, which passes
// the same UndoRedo intent.
void LumoraNodeGraph::notifyPresetLoadStartedForUndo()
{
    if (auto* controller = getRenderLifecycleController())
        controller->handlePresetLoadStarted (RenderLifecycleController::PresetLoadIntent::UndoRedo);
}

void LumoraNodeGraph::notifyPresetLoadCompletedForUndo()
{
    if (auto* controller = getRenderLifecycleController())
        controller->handlePresetLoadCompleted (RenderLifecycleController::PresetLoadIntent::UndoRedo);
}
