/*
 * Keeps a graph's live node objects, their descriptive records and their processing cores, and
 * delays the destruction of removed nodes. Records and objects are separate maps under graphLock,
 * which is supplied at construction, so an id can have one without the other. Cores have their own
 * mutex and retired nodes their own lock; where graphLock and retiredLock nest, graphLock is taken
 * first. A removed node moves into a tracker pinned by the generations that may still reach it.
 * releaseGenerationPins drops those pins, and a later cleanupRetiredNodes lets the node go once
 * nothing holds it back.
 */
#include "lumora_core/Models/NodeRegistry.h"

#include <juce_events/juce_events.h>

#include "lumora_core/Models/LumoraNodes/IExternalPluginProcessingNode.h"
#include "lumora_core/Models/LumoraNodes/LumoraAudioNode.h"
#include "lumora_core/Models/LumoraNodes/LumoraBandSplitterNode.h"
#include "lumora_core/Models/LumoraNodes/LumoraChannelMixerNode.h"
#include "lumora_core/Models/LumoraNodes/LumoraChannelSplitterNode.h"
#include "lumora_core/Models/LumoraNodes/LumoraInputNode.h"
#include "lumora_core/Models/LumoraNodes/LumoraNode.h"
#include "lumora_core/Models/LumoraNodes/LumoraProcessingCore.h"
#include "lumora_core/Models/LumoraNodes/LumoraSummingNode.h"
#include "lumora_core/Models/LumoraNodes/LumoraVisualNode.h"
#include "lumora_core/utils/LumoraLogging.h"
#include "lumora_core/utils/MessageLoopGate.h"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace
{
// Node ages are differences between two readings, so the clock has to be monotonic: a change of
// the system's wall time must not make a retired node look older or younger.
std::int64_t steadyMilliseconds()
{
    using namespace std::chrono;
    return duration_cast<milliseconds> (steady_clock::now().time_since_epoch()).count();
}

/** Stops a core reading its node's parameters through the atomic bridge. */
void disconnectBridge (LumoraProcessingCore& core)
{
    core.wireSourceParameters (nullptr);
}
} // namespace

//==============================================================================
NodeRegistry::NodeRegistry (const Lock& graphLockToUse, MillisecondClock clockToUse)
    : graphLock (graphLockToUse),
      clock (clockToUse ? std::move (clockToUse) : MillisecondClock (steadyMilliseconds))
{
    cores.max_load_factor (1.0f);
    processedModeBypassStates.max_load_factor (1.0f);
}

NodeRegistry::~NodeRegistry()
{
    // Set in the body, before any member is destroyed, so the flag already reads true while the
    // destructors of the nodes and cores run.
    registryDestroying.store (true, std::memory_order_release);

    // Members go in reverse order of declaration: the retired nodes (pinned or
    // not) are released before the cores, the records and the live nodes.
}

// The registry stores the pointer without owning it, so the source must stay alive while it is
// set. Null switches off the second pass of disconnectAllAtomicBridges.
void NodeRegistry::setGenerationCoreSource (const lumora::IGenerationCoreSource* source) noexcept
{
    generationCoreSource.store (source, std::memory_order_release);
}

// Decides between trying and waiting for graphLock in getAllNodeIds and findInputNode, so that
// those two do not stall the message thread behind another holder.
bool NodeRegistry::isCallerTheMessageThread() noexcept
{
    return lumora::message_loop::isJuceMessageThread();
}

std::int64_t NodeRegistry::nowMs() const
{
    return clock();
}

// Requires graphLock to be held by the caller. The returned handle shares ownership, so the node
// outlives the lock for as long as the handle is kept.
NodeRegistry::NodePtr NodeRegistry::findNodeLocked (NodeID id) const
{
    if (auto it = nodes.find (id); it != nodes.end())
        return it->second;

    return {};
}

// Requires graphLock. With records {1, 2, 5} and objects {2, 3, 5, 6} the count starts at 3, then
// 3 and 6 have no matching record and raise it to 5, the size of the union.
int NodeRegistry::countHeldIdsLocked() const
{
    // Ids held = records plus objects without a record. Both maps are ordered
    // by id, so one merged walk counts the objects without a record.
    auto count = (int) nodeInfos.size();
    auto record = nodeInfos.begin();

    for (const auto& entry : nodes)
    {
        // The record iterator moves only forward, which is enough because the ids in both maps
        // rise. Restarting it for each object would make the walk quadratic.
        while (record != nodeInfos.end() && record->first < entry.first)
            ++record;

        if (record == nodeInfos.end() || record->first != entry.first)
            ++count;
    }

    return count;
}

//==============================================================================
// Queries

juce::Array<NodeID> NodeRegistry::getAllNodeIds() const
{
    // The ids come from the records, so a record without an object is listed and an object without
    // a record is not.
    juce::Array<NodeID> ids;

    const auto collect = [&]
    {
        ids.ensureStorageAllocated ((int) nodeInfos.size());

        for (const auto& entry : nodeInfos)
            ids.add (entry.first);
    };

    if (isCallerTheMessageThread())
    {
        // On the message thread a busy lock gives an empty array, which the caller cannot tell
        // from an empty graph.
        const ScopedTryLock lock (graphLock);

        if (lock.isLocked())
            collect();

        return ids;
    }

    const ScopedLock lock (graphLock);
    collect();
    return ids;
}

// Never waits. An empty handle means either that the id has no object or that graphLock was busy,
// so it does not prove the node is gone.
NodeRegistry::NodePtr NodeRegistry::tryGetNodeHandle (NodeID id) const
{
    const ScopedTryLock lock (graphLock);

    if (! lock.isLocked())
        return {};

    return findNodeLocked (id);
}

NodeRegistry::NodePtr NodeRegistry::getNodeHandle (NodeID id) const
{
    const ScopedLock lock (graphLock);
    return findNodeLocked (id);
}

// The raw pointer keeps nothing alive once the lock is released. Code that must hold on to the
// node across a possible removal needs getNodeHandle instead.
LumoraNodes::LumoraNode* NodeRegistry::getNode (NodeID id) const
{
    const ScopedLock lock (graphLock);
    return findNodeLocked (id).get();
}

LumoraNodes::LumoraAudioNode* NodeRegistry::getAudioNode (NodeID id) const
{
    const ScopedLock lock (graphLock);
    return dynamic_cast<LumoraNodes::LumoraAudioNode*> (findNodeLocked (id).get());
}

// Needs both halves of the node: a record flagged as visual and an object of the matching type. An
// object without a record gives null even if its type fits.
LumoraNodes::LumoraVisualNode* NodeRegistry::getVisualNode (NodeID id) const
{
    const ScopedLock lock (graphLock);
    const auto info = nodeInfos.find (id);

    if (info == nodeInfos.end() || ! info->second.isVisualNode)
        return nullptr;

    return dynamic_cast<LumoraNodes::LumoraVisualNode*> (findNodeLocked (id).get());
}

bool NodeRegistry::hasNodeObject (NodeID id) const
{
    const ScopedLock lock (graphLock);
    return findNodeLocked (id) != nullptr;
}

bool NodeRegistry::hasNodeInfo (NodeID id) const
{
    const ScopedLock lock (graphLock);
    return nodeInfos.find (id) != nodeInfos.end();
}

// Returns a snapshot, so later changes to the record do not show in it and edits to it do not
// reach the registry.
std::optional<NodeInfo> NodeRegistry::getNodeInfoCopy (NodeID id) const
{
    const ScopedLock lock (graphLock);

    if (auto it = nodeInfos.find (id); it != nodeInfos.end())
        return it->second;

    return std::nullopt;
}

// Lists one name per failed node, so two failed instances of the same plugin give two equal
// entries.
juce::StringArray NodeRegistry::getExternalPluginPreparationErrors() const
{
    juce::StringArray errors;
    const ScopedLock lock (graphLock);

    for (const auto& [id, node] : nodes)
        if (auto* plugin = dynamic_cast<lumora::IExternalPluginProcessingNode*> (node.get()))
            if (plugin->isPreparationFailed())
                errors.add (plugin->getPluginName());

    return errors;
}

NodeID NodeRegistry::getActiveOutputNode() const
{
    const ScopedLock lock (graphLock);
    return activeOutputNodeId;
}

std::map<NodeID, NodeInfo> NodeRegistry::copyNodeInfoMap() const
{
    const ScopedLock lock (graphLock);
    return nodeInfos;
}

// The records are walked in id order, so among several matches the lowest id wins. The comparison
// is case-sensitive and covers records that have no object.
std::optional<NodeID> NodeRegistry::findFirstNodeIdByExactType (const juce::String& typeName) const
{
    const ScopedLock lock (graphLock);

    for (const auto& [id, info] : nodeInfos)
        if (info.type == typeName)
            return id;

    return std::nullopt;
}

bool NodeRegistry::hasNodeOfType (const juce::String& typeName) const
{
    return findFirstNodeIdByExactType (typeName).has_value();
}

// On the message thread null can also mean that graphLock was busy, not just that the graph has no
// input node.
LumoraNodes::LumoraInputNode* NodeRegistry::findInputNode() const
{
    const auto find = [this]() -> LumoraNodes::LumoraInputNode*
    {
        for (const auto& entry : nodes)
            if (auto* input = dynamic_cast<LumoraNodes::LumoraInputNode*> (entry.second.get()))
                return input;

        return nullptr;
    };

    if (isCallerTheMessageThread())
    {
        const ScopedTryLock lock (graphLock);
        return lock.isLocked() ? find() : nullptr;
    }

    const ScopedLock lock (graphLock);
    return find();
}

// The callback runs with graphLock held, so it must not wait for another thread that needs that
// lock. Nodes it adds are not visited in this walk.
void NodeRegistry::forEachAudioNode (const std::function<void (NodeID, LumoraNodes::LumoraAudioNode&)>& function) const
{
    jassert (function != nullptr);

    if (function == nullptr)
        return;

    const ScopedLock lock (graphLock);

    // Walk a copy of the references, so that a callback that edits the graph
    // cannot invalidate the walk; a node it removed is skipped.
    const std::vector<std::pair<NodeID, NodePtr>> snapshot (nodes.begin(), nodes.end());

    for (const auto& [id, node] : snapshot)
    {
        // Comparing the pointer as well as the id also skips a node whose id was given to a
        // different object during the walk. The snapshot keeps the old object alive until the walk
        // ends.
        const auto current = nodes.find (id);

        if (current == nodes.end() || current->second != node)
            continue;

        if (auto* audio = dynamic_cast<LumoraNodes::LumoraAudioNode*> (node.get()))
            function (id, *audio);
    }
}

// Weak references let the caller work on the plugins later without delaying their destruction.
// Each one must be locked and checked before use.
std::vector<std::weak_ptr<LumoraNodes::LumoraNode>> NodeRegistry::collectExternalPluginNodes() const
{
    std::vector<std::weak_ptr<LumoraNodes::LumoraNode>> result;
    const ScopedLock lock (graphLock);

    for (const auto& [id, node] : nodes)
        if (dynamic_cast<lumora::IExternalPluginProcessingNode*> (node.get()) != nullptr)
            result.push_back (node);

    return result;
}

// Counts records, while getNumNodeObjects counts live objects and countHeldIdsLocked counts the
// union. The three differ as soon as an id has only one half.
int NodeRegistry::getNumNodes() const
{
    const ScopedLock lock (graphLock);
    return (int) nodeInfos.size();
}

int NodeRegistry::getNumNodeObjects() const
{
    const ScopedLock lock (graphLock);
    return (int) nodes.size();
}

bool NodeRegistry::isAtNodeLimit() const
{
    const ScopedLock lock (graphLock);
    return countHeldIdsLocked() >= maxNodes;
}

//==============================================================================
// Changes

bool NodeRegistry::registerNode (NodePtr node, NodeInfo info)
{
    if (node == nullptr || ! isAssignableNodeId (info.id))
        return false;

    const ScopedLock lock (graphLock);
    // Copied out first because info is moved from below while its id still serves as the key for
    // both maps.
    const auto id = info.id;

    if (nodes.find (id) != nodes.end())
        return false;

    // An id that already has a record is counted already, so giving it an object is allowed even
    // at the limit. Only a wholly new id needs a free place.
    if (nodeInfos.find (id) == nodeInfos.end() && countHeldIdsLocked() >= maxNodes)
        return false;

    nodes.emplace (id, std::move (node));
    // Assignment, not emplace, because a record-only entry may exist and has to be replaced by the
    // new record.
    nodeInfos[id] = std::move (info);
    return true;
}

// Unlike registerNode, this refuses an id that already has either half, so it never overwrites a
// record.
bool NodeRegistry::addRecordOnlyNode (NodeInfo info)
{
    if (! isAssignableNodeId (info.id))
        return false;

    const ScopedLock lock (graphLock);
    const auto id = info.id;

    if (nodes.find (id) != nodes.end() || nodeInfos.find (id) != nodeInfos.end())
        return false;

    if (countHeldIdsLocked() >= maxNodes)
        return false;

    nodeInfos.emplace (id, std::move (info));
    return true;
}

// Leaves a live object in place. Removing a node completely also takes retireNodeForRemoval, which
// in turn leaves the record.
void NodeRegistry::eraseNodeInfo (NodeID id)
{
    const ScopedLock lock (graphLock);
    nodeInfos.erase (id);
}

// Takes the object out of the live map and parks it with one pin for each distinct generation that
// may still use it. Generation 0 stands for none. For example, 7 and 7 give one pin, 7 and 8 give
// two, and 0 and 8 give one. The result is false if there was no object to park, and
// wasActiveOutput tells the caller whether the active output was cleared.
bool NodeRegistry::retireNodeForRemoval (NodeID id,
                                         std::uint64_t referencingGeneration,
                                         std::uint64_t pendingGeneration,
                                         bool& wasActiveOutput)
{
    wasActiveOutput = false;
    auto tracker = std::make_shared<NodeLifecycleTracker>();

    {
        const ScopedLock lock (graphLock);
        const auto it = nodes.find (id);

        if (it == nodes.end())
            return false;

        tracker->node = std::move (it->second);
        tracker->retiredAtMs = nowMs();
        nodes.erase (it);

        if (id == activeOutputNodeId)
        {
            activeOutputNodeId = 0;
            wasActiveOutput = true;
        }

        nodesBeingRemoved.erase (id);
    }

    if (tracker->node == nullptr)
        return false;

    // A node waiting out its retirement runs nothing of its own.
    tracker->node->stopOwnTimers();

    // Checking for retired generations and adding the tracker share one hold of this lock.
    // Otherwise releaseGenerationPins could run in between, miss the new tracker and leave a pin
    // that no later call removes.
    const ScopedLock lock (retiredLock);

    // A generation that was retired before this call can no longer reach the
    // node: pinning for it would keep the node for good.
    for (const auto generation : { referencingGeneration, pendingGeneration })
    {
        if (generation == 0 || wasGenerationRetiredLocked (generation))
            continue;

        // Each generation is pinned once, because releaseGenerationPins erases a single entry per
        // tracker.
        if (std::find (tracker->pinnedGenerations.begin(), tracker->pinnedGenerations.end(), generation)
            == tracker->pinnedGenerations.end())
        {
            tracker->pinnedGenerations.push_back (generation);
        }
    }

    // The count mirrors the size of the pin list and is stored again whenever the list changes,
    // here and in releaseGenerationPins.
    tracker->pinCount.store ((std::int32_t) tracker->pinnedGenerations.size(), std::memory_order_release);
    retiredNodes.push_back (std::move (tracker));
    return true;
}

// Id 0 means that no output is active. Test and write happen under one lock, so of two competing
// callers with non-zero ids the first one wins.
void NodeRegistry::setActiveOutputIfUnset (NodeID id)
{
    const ScopedLock lock (graphLock);

    if (activeOutputNodeId == 0)
        activeOutputNodeId = id;
}

void NodeRegistry::setActiveOutputNode (NodeID id)
{
    const ScopedLock lock (graphLock);
    activeOutputNodeId = id;
}

// Keeps the record and the live object in step. Either may be missing, and the other is still
// updated.
void NodeRegistry::updateNodePosition (NodeID id, juce::Point<double> position)
{
    const ScopedLock lock (graphLock);

    if (auto it = nodeInfos.find (id); it != nodeInfos.end())
        it->second.position = position;

    if (auto node = findNodeLocked (id))
        node->storePositionWithoutNotification (position);
}

void NodeRegistry::updateNodeSize (NodeID id, juce::Point<double> size)
{
    const ScopedLock lock (graphLock);

    if (auto it = nodeInfos.find (id); it != nodeInfos.end())
        it->second.size = size;

    if (auto node = findNodeLocked (id))
        node->storeSizeWithoutNotification (size);
}

// Only the record gets the new order here. The handle is returned so that the caller can go on
// with the object after graphLock is released; it is empty if there is no object.
NodeRegistry::NodePtr NodeRegistry::updateNodeZOrderAndRetain (NodeID id, int zOrder)
{
    const ScopedLock lock (graphLock);

    if (auto it = nodeInfos.find (id); it != nodeInfos.end())
        it->second.zOrder = zOrder;

    return findNodeLocked (id);
}

void NodeRegistry::updateNodeInfoCustomData (NodeID id, const juce::var& customData)
{
    const ScopedLock lock (graphLock);

    if (auto it = nodeInfos.find (id); it != nodeInfos.end())
        it->second.customData = customData;
}

// True means the stored name really changed. An unknown id and an unchanged name both give false.
bool NodeRegistry::updateNodeDisplayName (NodeID id, const juce::String& name)
{
    const ScopedLock lock (graphLock);
    const auto it = nodeInfos.find (id);

    if (it == nodeInfos.end() || it->second.name == name)
        return false;

    it->second.name = name;
    return true;
}

// False means only that graphLock was busy and the call should be repeated. True covers both a
// finished restore and nothing to restore.
bool NodeRegistry::tryRestoreProcessedModeBypass()
{
    const ScopedTryLock lock (graphLock);

    if (! lock.isLocked())
        return false;

    if (processedModeBypassRestorePending.load (std::memory_order_acquire))
    {
        for (const auto& [id, node] : nodes)
        {
            auto* audio = dynamic_cast<LumoraNodes::LumoraAudioNode*> (node.get());
            // A node added after the save has no entry here and keeps its current bypass state.
            const auto saved = processedModeBypassStates.find (id);

            if (audio != nullptr && saved != processedModeBypassStates.end())
                audio->setBypass (saved->second);
        }

        processedModeBypassStates.clear();
        processedModeBypassRestorePending.store (false, std::memory_order_release);
    }

    return true;
}

void NodeRegistry::saveProcessedModeBypassStates()
{
    const ScopedLock lock (graphLock);

    // A save that has not been restored yet is kept. Saving again would replace the original
    // states with whatever has been set since, and the restore would bring back the wrong ones.
    if (processedModeBypassRestorePending.load (std::memory_order_acquire))
        return;

    processedModeBypassStates.clear();

    for (const auto& [id, node] : nodes)
        if (auto* audio = dynamic_cast<LumoraNodes::LumoraAudioNode*> (node.get()))
            processedModeBypassStates[id] = audio->isBypassed();

    processedModeBypassRestorePending.store (true, std::memory_order_release);
}

// The mark lasts until retireNodeForRemoval takes the object out or clearMaps empties the set.
void NodeRegistry::markNodeBeingRemoved (NodeID id)
{
    const ScopedLock lock (graphLock);
    nodesBeingRemoved.insert (id);
}

bool NodeRegistry::isNodeBeingRemoved (NodeID id) const
{
    const ScopedLock lock (graphLock);
    return nodesBeingRemoved.count (id) > 0;
}

//==============================================================================
// Id counter

NodeID NodeRegistry::allocateNodeId (bool forAnnotationNode)
{
    const ScopedLock lock (graphLock);

    if (forAnnotationNode && nextNodeId < firstAnnotationNodeId)
        nextNodeId = firstAnnotationNodeId;

    if (isAssignableNodeId (nextNodeId))
        return nextNodeId++;

    // The counter is used up (a stored graph held an id near the top of the
    // range): hand out the lowest free id of the node's range instead, so the
    // graph stays editable. The node limit guarantees a free id close above it.
    const NodeID lowest = forAnnotationNode ? firstAnnotationNodeId : 100u;

    // Nothing is reserved on this path: until the returned id gets a record or an object, another
    // call finds the same one.
    for (NodeID candidate = lowest; isAssignableNodeId (candidate); ++candidate)
        if (nodeInfos.find (candidate) == nodeInfos.end() && nodes.find (candidate) == nodes.end())
            return candidate;

    return 0;
}

// Only raises the counter. With the counter at 120, id 250 moves it to 251 and id 50 leaves it
// alone. The cap keeps the increment from going further than one past the highest assignable id.
void NodeRegistry::raiseNextNodeIdPast (NodeID id)
{
    const ScopedLock lock (graphLock);
    const auto capped = std::min (id, maxAssignableNodeId);

    if (nextNodeId <= capped)
        nextNodeId = capped + 1;
}

NodeID NodeRegistry::getNextNodeId() const
{
    const ScopedLock lock (graphLock);
    return nextNodeId;
}

//==============================================================================
// Processing cores

NodeRegistry::CorePtr NodeRegistry::getCore (NodeID id) const
{
    const std::lock_guard<std::mutex> guard (coresMutex);

    if (auto it = cores.find (id); it != cores.end())
        return it->second;

    return {};
}

// Stores the core for the id, or removes the entry if the core is null, so this method leaves no
// empty slot behind.
void NodeRegistry::setCore (NodeID id, CorePtr core)
{
    // Declared before the guard so that it is destroyed after it: if this is the last reference,
    // the old core's destructor runs with the mutex already free.
    CorePtr previous;
    const std::lock_guard<std::mutex> guard (coresMutex);

    if (core == nullptr)
    {
        if (auto it = cores.find (id); it != cores.end())
        {
            previous = std::move (it->second);
            cores.erase (it);
        }

        return;
    }

    auto& slot = cores[id];
    previous = std::move (slot);
    slot = std::move (core);
}

void NodeRegistry::clearAllCores()
{
    std::unordered_map<NodeID, CorePtr> dropped;
    {
        const std::lock_guard<std::mutex> guard (coresMutex);
        dropped.swap (cores);
    }
    // The registry's references go here, outside the mutex.
}

void NodeRegistry::disconnectCoreAtomicBridge (NodeID id)
{
    if (auto core = getCore (id))
        disconnectBridge (*core);
}

// Works in two passes, because the current generation may hold cores that are no longer the ones
// stored here. A core found in both is disconnected twice, which only sets null again.
void NodeRegistry::disconnectAllAtomicBridges()
{
    // The references are copied under the mutex and used after it is released, so no core is
    // called while the mutex is held and none can vanish meanwhile.
    std::vector<CorePtr> stored;
    {
        const std::lock_guard<std::mutex> guard (coresMutex);
        stored.reserve (cores.size());

        for (const auto& entry : cores)
            if (entry.second != nullptr)
                stored.push_back (entry.second);
    }

    for (const auto& core : stored)
        disconnectBridge (*core);

    if (const auto* source = generationCoreSource.load (std::memory_order_acquire))
        for (const auto& [id, core] : source->snapshotCurrentGenerationCores())
            if (core != nullptr)
                disconnectBridge (*core);
}

//==============================================================================
// Retired nodes

void NodeRegistry::retireAllNodes()
{
    const ScopedLock lock (graphLock);
    const auto now = nowMs();
    std::vector<std::shared_ptr<NodeLifecycleTracker>> trackers;

    for (auto& [id, node] : nodes)
    {
        if (node == nullptr)
            continue;

        node->stopOwnTimers();

        auto tracker = std::make_shared<NodeLifecycleTracker>();
        tracker->node = std::move (node);
        tracker->retiredAtMs = now;
        trackers.push_back (std::move (tracker));
    }

    // The entries hold only empty handles by now, since their objects were moved into the trackers
    // under this same hold of graphLock.
    nodes.clear();

    const ScopedLock retired (retiredLock);

    for (auto& tracker : trackers)
        retiredNodes.push_back (std::move (tracker));
}

// Lets go of retired nodes that nothing holds back and returns how many trackers were dropped,
// including ones that were already empty. Another owner of a handle can still keep a node alive
// after this.
int NodeRegistry::cleanupRetiredNodes (bool audioProcessingActive)
{
    std::vector<NodePtr> toRelease;
    int removed = 0;

    {
        const ScopedLock lock (retiredLock);

        if (retiredNodes.empty())
            return 0;

        const auto now = nowMs();

        for (auto it = retiredNodes.begin(); it != retiredNodes.end();)
        {
            auto& tracker = *it;

            if (tracker == nullptr || tracker->node == nullptr)
            {
                it = retiredNodes.erase (it);
                ++removed;
                continue;
            }

            const auto age = now - tracker->retiredAtMs;
            const auto pins = tracker->pinCount.load (std::memory_order_acquire);
            // Any one of the three reasons is enough to keep the node: audio is running, a
            // generation pins it, or its grace period is not over.
            auto stays = audioProcessingActive || pins > 0 || age < retirementGraceMs;

            // Past the forced age, running audio no longer keeps an unpinned node. A pinned one
            // stays however old it is and can still go in a later call, once its pins are
            // released.
            if (stays && age >= forcedCleanupAgeMs)
            {
                if (pins < 1)
                {
                    stays = false;
                }
                else if (! tracker->stillPinnedWarningLogged)
                {
                    // Limits the warning to one per node, since cleanup meets the same tracker
                    // again on each call.
                    tracker->stillPinnedWarningLogged = true;
                    lumora::logging::write (lumora::logging::Severity::Warn, "NodeRegistry",
                                            "Retired node still referenced after " + juce::String ((double) age / 1000.0, 1)
                                                + juce::String::fromUTF8 ("s \xe2\x80\x94 leaking instead of force-deleting to avoid use-after-free (refs=")
                                                + juce::String (pins) + ")");
                }
            }

            if (stays)
            {
                ++it;
                continue;
            }

            toRelease.push_back (std::move (tracker->node));
            it = retiredNodes.erase (it);
            ++removed;
        }
    }

    // The nodes are destroyed here, outside the retired lock.
    toRelease.clear();
    return removed;
}

// Requires retiredLock. The list is bounded, so the answer covers only the most recently retired
// generations.
bool NodeRegistry::wasGenerationRetiredLocked (std::uint64_t generationNumber) const
{
    return std::find (recentlyRetiredGenerations.begin(), recentlyRetiredGenerations.end(), generationNumber)
        != recentlyRetiredGenerations.end();
}

void NodeRegistry::releaseGenerationPins (std::uint64_t generationNumber)
{
    if (generationNumber == 0)
        return;

    const ScopedLock lock (retiredLock);

    // The generation is remembered even if no tracker pins it, so that a node retired after this
    // call does not pin a generation that is already gone. The oldest entries drop out once the
    // list exceeds its limit.
    if (! wasGenerationRetiredLocked (generationNumber))
    {
        recentlyRetiredGenerations.push_back (generationNumber);

        while (recentlyRetiredGenerations.size() > recentlyRetiredGenerationsKept)
            recentlyRetiredGenerations.pop_front();
    }

    for (auto& tracker : retiredNodes)
    {
        if (tracker == nullptr)
            continue;

        auto& pinned = tracker->pinnedGenerations;
        const auto it = std::find (pinned.begin(), pinned.end(), generationNumber);

        if (it == pinned.end())
            continue;

        // With pins {7, 8}, releasing 7 leaves {8} and a count of 1. The node itself is not
        // released here; that is left to cleanupRetiredNodes.
        pinned.erase (it);
        tracker->pinCount.store ((std::int32_t) pinned.size(), std::memory_order_release);
    }
}

// Moves retirement times back so that the grace period counts as over. If the time is 10000 and
// the grace period were 2000, a node retired at 9500 is set to 8000, while one retired at 5000
// keeps its greater age. Pinned nodes are left alone, and running audio can still hold the others
// back.
void NodeRegistry::makeRetiredNodesImmediatelyEligible()
{
    const ScopedLock lock (retiredLock);
    const auto eligibleTime = nowMs() - retirementGraceMs;

    for (auto& tracker : retiredNodes)
        if (tracker != nullptr && tracker->pinCount.load (std::memory_order_acquire) == 0)
            tracker->retiredAtMs = std::min (tracker->retiredAtMs, eligibleTime);
}

int NodeRegistry::getNumRetiredNodes() const
{
    const ScopedLock lock (retiredLock);
    return (int) retiredNodes.size();
}

// An empty result means no retired node has this id, which differs from 0, a retired node without
// pins. If several share the id, the one retired first is reported.
std::optional<int> NodeRegistry::getRetiredNodePinCount (NodeID id) const
{
    const ScopedLock lock (retiredLock);

    for (const auto& tracker : retiredNodes)
        if (tracker != nullptr && tracker->node != nullptr && tracker->node->getNodeId() == id)
            return (int) tracker->pinCount.load (std::memory_order_acquire);

    return std::nullopt;
}

// Takes no lock itself. These maps are guarded by graphLock, so the caller has to hold it. Live
// objects are not touched; retireAllNodes handles those.
void NodeRegistry::clearMaps()
{
    nodeInfos.clear();
    nodesBeingRemoved.clear();
    processedModeBypassStates.clear();
    processedModeBypassRestorePending.store (false, std::memory_order_release);
}

//==============================================================================
// Connection queries

bool NodeRegistry::hasConnectionNode (NodeID id) const
{
    const ScopedLock lock (graphLock);

    if (nodes.find (id) != nodes.end())
        return true;

    if (auto it = nodeInfos.find (id); it != nodeInfos.end())
        return it->second.isUnavailable;

    return false;
}

bool NodeRegistry::isConnectionVisualNode (NodeID id) const
{
    const ScopedLock lock (graphLock);

    if (auto it = nodeInfos.find (id); it != nodeInfos.end())
        return it->second.isVisualNode;

    return false;
}

// Node types other than the two below get the policy in its default state.
lumora::ConnectionAutoInputPolicy NodeRegistry::getConnectionAutoInputPolicy (NodeID id) const
{
    const ScopedLock lock (graphLock);
    const auto node = findNodeLocked (id);
    lumora::ConnectionAutoInputPolicy policy;

    if (dynamic_cast<LumoraNodes::LumoraChannelMixerNode*> (node.get()) != nullptr)
    {
        policy.enabled = true;
        policy.maxInputs = LumoraNodes::LumoraChannelMixerNode::maxInputs;
        policy.kindName = "ChannelMixer";
    }
    else if (dynamic_cast<LumoraNodes::LumoraSummingNode*> (node.get()) != nullptr)
    {
        policy.enabled = true;
        policy.maxInputs = LumoraNodes::LumoraSummingNode::maxInputs;
        policy.kindName = "Summing";
    }

    return policy;
}

// An empty result means the pin count is unknown or the node is not a splitter; it does not mean
// zero pins.
std::optional<int> NodeRegistry::getConnectionSourcePinCount (NodeID id) const
{
    const ScopedLock lock (graphLock);
    const auto node = findNodeLocked (id);

    if (auto* bands = dynamic_cast<LumoraNodes::LumoraBandSplitterNode*> (node.get()))
    {
        const auto* adapter = bands->getParameterAdapter();

        if (adapter == nullptr)
            return std::nullopt;

        const auto value = adapter->getParameterValue ("numBands");

        // An id the adapter does not know reads as the lowest float; such a
        // value, like a non-finite one, gives no pin information.
        if (! std::isfinite (value) || value < 1.0f || value > 64.0f)
            return std::nullopt;

        // The range check above comes first because converting a float that does not fit an int is
        // undefined. The conversion truncates, so 3.9 gives 3.
        return (int) value;
    }

    if (auto* splitter = dynamic_cast<LumoraNodes::LumoraChannelSplitterNode*> (node.get()))
        return splitter->getNumOutputPins();

    return std::nullopt;
}

// Each band pin carries the full input width, so a two-channel input gives 2 and an input with no
// channels still gives 1. A channel splitter pin carries a single channel.
std::optional<int> NodeRegistry::getConnectionSourcePinChannelsPerPin (NodeID id) const
{
    const ScopedLock lock (graphLock);
    const auto node = findNodeLocked (id);

    if (auto* bands = dynamic_cast<LumoraNodes::LumoraBandSplitterNode*> (node.get()))
        return std::max (1, bands->getNumInputChannels());

    if (dynamic_cast<LumoraNodes::LumoraChannelSplitterNode*> (node.get()) != nullptr)
        return 1;

    return std::nullopt;
}

// Shares the message thread behaviour of getAllNodeIds, including the empty result when graphLock
// is busy.
juce::Array<NodeID> NodeRegistry::getConnectionNodeIds() const
{
    return getAllNodeIds();
}

// Makes sure the given input is visible on a channel mixer and never hides one. Other nodes are
// ignored.
void NodeRegistry::growAutoInputVisibleCount (NodeID id, int channel)
{
    const ScopedLock lock (graphLock);
    const auto node = findNodeLocked (id);
    auto* mixer = dynamic_cast<LumoraNodes::LumoraChannelMixerNode*> (node.get());

    if (mixer == nullptr)
        return;

    // Taken inside graphLock and held over both the comparison and the store, so a concurrent
    // change to the count cannot slip between them.
    const juce::SpinLock::ScopedLockType spin (mixer->getNumInputsLock());
    // Channels are zero-based and counts are not: with 4 visible inputs, channel 5 raises the
    // count to 6, provided the maximum allows it, and channel 2 changes nothing. A negative
    // channel is treated as 0.
    const auto clamped = juce::jlimit (0, LumoraNodes::LumoraChannelMixerNode::maxInputs - 1, channel);

    if (clamped >= mixer->getNumVisibleInputs())
        mixer->storeNumVisibleInputsLocked (clamped + 1);
}
