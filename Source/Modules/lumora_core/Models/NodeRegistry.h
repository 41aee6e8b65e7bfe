#pragma once

#include <juce_core/juce_core.h>

#include "lumora_core/Models/ConnectionManager.h"
#include "lumora_core/Models/GraphGenerationPublication.h"
#include "lumora_core/Models/IConnectionNodeStore.h"
#include "lumora_core/Models/NodeGraphTypes.h"
#include "lumora_core/utils/PriorityInheritingRecursiveMutex.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

class LumoraProcessingCore;

namespace LumoraNodes
{
class LumoraNode;
class LumoraAudioNode;
class LumoraVisualNode;
class LumoraInputNode;
} // namespace LumoraNodes

namespace lumora
{
/** Where the registry finds the processing cores of the generation the audio
    side currently plays. The graph supplies it once its generation manager
    exists; until then the registry works without it. */
class IGenerationCoreSource
{
public:
    virtual ~IGenerationCoreSource() = default;

    /** The (node id, core) pairs of the current generation; empty when none. */
    virtual std::vector<std::pair<NodeID, std::shared_ptr<LumoraProcessingCore>>> snapshotCurrentGenerationCores() const = 0;
};
} // namespace lumora

/** The node objects of one graph and the NodeInfo record of every node.

    The registry owns the node objects (shared pointers keyed by id) and one record
    per node id, a record possibly without an object (an unavailable node). It
    keeps the id counter, the active output id and the processing cores the build
    creates per node, and it retires removed nodes: a removed node waits on the
    retired list until no generation can still use it and is deleted by
    cleanupRetiredNodes on the message thread.

    Pins. A node removed while a generation still references it is pinned once per
    such generation (identified by its generation number, never 0). When the
    generation manager retires a generation it calls releaseGenerationPins with its
    number; a node whose last pin is dropped is deleted by the next cleanup, like a
    node that was never pinned (at least 2000 ms after its removal, unless audio is
    being processed). A node still pinned after 30 s is reported once and kept.

    Locks. Every node-map operation takes the graph's lock (recursive, priority-
    inheriting; the registry only refers to it). The processing cores have a mutex
    of their own and the retired list a lock of its own; the order is always the
    graph lock first. On the message thread getAllNodeIds and findInputNode only try
    the graph lock and answer empty when another thread holds it.

    Limits. At most maxNodes ids (records and node objects together) are held;
    assigned ids lie in 1..maxAssignableNodeId, and the id counter never wraps. */
class NodeRegistry : public lumora::IConnectionNodeStore
{
public:
    using Lock = lumora::threading::PriorityInheritingRecursiveMutex;
    using NodePtr = std::shared_ptr<LumoraNodes::LumoraNode>;
    using CorePtr = std::shared_ptr<LumoraProcessingCore>;

    /** Returns a monotonic time in milliseconds. */
    using MillisecondClock = std::function<std::int64_t()>;

    static constexpr NodeID firstOrdinaryNodeId = 100;
    static constexpr NodeID firstAnnotationNodeId = 10000;
    static constexpr NodeID maxAssignableNodeId = 0x7fffffffu;
    static constexpr int maxNodes = 10000;

    static constexpr std::int64_t retirementGraceMs = 2000;
    static constexpr std::int64_t forcedCleanupAgeMs = 30001;

    /** True for the ids a node may have: 1 .. 2^31 - 1. */
    static constexpr bool isAssignableNodeId (NodeID id) noexcept { return id >= 1 && id <= maxAssignableNodeId; }

    /** One retired node waiting for deletion. */
    struct NodeLifecycleTracker
    {
        NodePtr node;
        std::atomic<std::int32_t> pinCount { 0 };   // generations that may still reference the node
        std::int64_t retiredAtMs = 0;
        std::vector<std::uint64_t> pinnedGenerations; // guarded by the retired lock
        bool stillPinnedWarningLogged = false;        // guarded by the retired lock
    };

    /** The registry shares the graph's lock. The clock defaults to a steady
        millisecond clock; tests hand in their own. */
    explicit NodeRegistry (const Lock& graphLockToUse, MillisecondClock clock = {});

    /** Releases every node, retired ones included. No other thread may use the
        registry meanwhile. */
    ~NodeRegistry() override;

    /** The cores of the current generation, consulted by disconnectAllAtomicBridges;
        null (the default) means there is no generation manager. */
    void setGenerationCoreSource (const lumora::IGenerationCoreSource* source) noexcept;

    const Lock& getGraphLock() const noexcept { return graphLock; }

    //==============================================================================
    // Queries

    /** Ids of all records, ascending (unavailable ones included). On the message
        thread the lock is only tried: empty when it is busy. */
    juce::Array<NodeID> getAllNodeIds() const;

    /** Never blocks: empty when the lock is busy or the id has no object. */
    NodePtr tryGetNodeHandle (NodeID id) const;

    /** An id for a processing-graph node that stands for no graph node:
        0xBFC00000 with the low 20 bits taken from a counter (they repeat after
        1,048,576 ids). Graph node ids never reach that range. */
    uint32_t drawSyntheticNodeId() noexcept
    {
        return 0xBFC00000u | (syntheticIdCounter.fetch_add (1, std::memory_order_relaxed) & 0xFFFFFu);
    }

    /** A strong reference to the object, waiting for the lock; empty when none. */
    NodePtr getNodeHandle (NodeID id) const;

    LumoraNodes::LumoraNode* getNode (NodeID id) const;
    LumoraNodes::LumoraAudioNode* getAudioNode (NodeID id) const;

    /** The object when its record says isVisualNode, else null. */
    LumoraNodes::LumoraVisualNode* getVisualNode (NodeID id) const;

    bool hasNodeObject (NodeID id) const;
    bool hasNodeInfo (NodeID id) const;

    /** A copy of the record. */
    std::optional<NodeInfo> getNodeInfoCopy (NodeID id) const;

    /** Names of the external plug-ins that failed to prepare, in id order. */
    juce::StringArray getExternalPluginPreparationErrors() const;

    NodeID getActiveOutputNode() const;
    std::map<NodeID, NodeInfo> copyNodeInfoMap() const;

    /** The lowest id whose record's type equals the name exactly. */
    std::optional<NodeID> findFirstNodeIdByExactType (const juce::String& typeName) const;
    bool hasNodeOfType (const juce::String& typeName) const;

    /** The lowest-id Input node object. On the message thread the lock is only
        tried: null when it is busy. */
    LumoraNodes::LumoraInputNode* findInputNode() const;

    /** Calls the function for every audio node in id order, holding the graph lock. */
    void forEachAudioNode (const std::function<void (NodeID, LumoraNodes::LumoraAudioNode&)>& function) const;

    std::vector<std::weak_ptr<LumoraNodes::LumoraNode>> collectExternalPluginNodes() const;

    /** Number of records (unavailable ones included). */
    int getNumNodes() const;

    /** Number of node objects. */
    int getNumNodeObjects() const;

    /** True when no further id can be added (maxNodes ids are held). */
    bool isAtNodeLimit() const;

    //==============================================================================
    // Changes

    /** Stores the object and its record (replacing an existing record, such as an
        unavailable one). False for a null node, an id outside 1..2^31-1, an id
        that already has an object, or a new id while maxNodes ids are held. */
    bool registerNode (NodePtr node, NodeInfo info);

    /** Inserts a record without an object (an unavailable node, or an annotation
        node no factory makes). False when the id is outside 1..2^31-1, when an
        object or a record holds it, or while maxNodes ids are held. */
    bool addRecordOnlyNode (NodeInfo info);

    /** Removes the record; nothing when absent. The object is not touched, so a
        record-only node is removed by this alone. */
    void eraseNodeInfo (NodeID id);

    /** Takes the object off the node map onto the retired list. The generation
        numbers (0 = none) name the generations that may still reference the node:
        the one the audio thread plays and a pending one not yet swapped in; each
        pins the node until releaseGenerationPins is called with its number. False
        when the id has no object. */
    bool retireNodeForRemoval (NodeID id,
                               std::uint64_t referencingGeneration,
                               std::uint64_t pendingGeneration,
                               bool& wasActiveOutput);

    void setActiveOutputIfUnset (NodeID id);

    /** Stores the id as it is (the graph checks it first). */
    void setActiveOutputNode (NodeID id);

    void updateNodePosition (NodeID id, juce::Point<double> position);
    void updateNodeSize (NodeID id, juce::Point<double> size);

    /** Writes the record's z-order and returns the object (empty when none) so that
        the caller can tell it after the lock is released. */
    NodePtr updateNodeZOrderAndRetain (NodeID id, int zOrder);

    void updateNodeInfoCustomData (NodeID id, const juce::var& customData);

    /** True when the record exists and its name differed (case-sensitive). */
    bool updateNodeDisplayName (NodeID id, const juce::String& name);

    /** Never blocks: false when the graph lock is busy. Re-applies saved bypass
        states when some wait; true. */
    bool tryRestoreProcessedModeBypass();

    /** Saves every audio node's bypass state for processed playback (which may
        change them) and marks them to be restored when it ends. Takes the graph
        lock; a save while states still wait keeps the first ones. */
    void saveProcessedModeBypassStates();

    /** Marks an id whose removal has started. */
    void markNodeBeingRemoved (NodeID id);
    bool isNodeBeingRemoved (NodeID id) const;

    //==============================================================================
    // Id counter

    /** Takes the next counter id (for an annotation node the counter is first
        raised to 10000) and advances the counter. 0 when the ids are used up; the
        counter never wraps. */
    NodeID allocateNodeId (bool forAnnotationNode);

    /** Raises the counter to id + 1 when it is lower (never past 2^31). */
    void raiseNextNodeIdPast (NodeID id);

    NodeID getNextNodeId() const;

    //==============================================================================
    // Parameter notification flag: one announcement at a time

    /** Sets the flag; true when it was clear (the caller then announces and ends). */
    bool beginParameterNotification() noexcept { return ! parameterNotificationActive.exchange (true, std::memory_order_acq_rel); }
    void endParameterNotification() noexcept { parameterNotificationActive.store (false, std::memory_order_release); }

    //==============================================================================
    // Processing cores (core mutex only)

    CorePtr getCore (NodeID id) const;
    void setCore (NodeID id, CorePtr core);

    /** The node's core when it exists with the requested type; otherwise one made
        outside the mutex and stored (checking again under the mutex). */
    template <typename CoreType, typename... ConstructorArgs>
    std::shared_ptr<CoreType> getOrCreateCore (NodeID id, ConstructorArgs&&... constructorArgs)
    {
        {
            const std::lock_guard<std::mutex> guard (coresMutex);

            if (auto it = cores.find (id); it != cores.end())
                if (auto typed = std::dynamic_pointer_cast<CoreType> (it->second))
                    return typed;
        }

        auto created = std::make_shared<CoreType> (id, std::forward<ConstructorArgs> (constructorArgs)...);

        const std::lock_guard<std::mutex> guard (coresMutex);
        auto& slot = cores[id];

        if (auto typed = std::dynamic_pointer_cast<CoreType> (slot))
            return typed;

        slot = created;
        return created;
    }

    void clearAllCores();

    /** Stops the id's core reading its node's parameters; the core stays. */
    void disconnectCoreAtomicBridge (NodeID id);

    /** The same for every stored core and every core of the current generation. */
    void disconnectAllAtomicBridges();

    //==============================================================================
    // Retired nodes

    /** Every object goes onto the retired list unpinned; the node map is emptied.
        The caller holds the graph lock. */
    void retireAllNodes();

    /** Deletes the retired nodes nothing can use any more: unpinned and at least
        2000 ms old, while audio is not being processed; an unpinned node at least
        30001 ms old is deleted even while audio runs. Returns the number of
        entries removed. */
    int cleanupRetiredNodes (bool audioProcessingActive);

    /** Drops the pins that the given generation holds on retired nodes. The
        generation manager calls it when it retires that generation. */
    void releaseGenerationPins (std::uint64_t generationNumber);

    /** Makes every unpinned retired node old enough for the next cleanup. */
    void makeRetiredNodesImmediatelyEligible();

    int getNumRetiredNodes() const;

    /** The pin count of the retired node with this id; empty when none is retired. */
    std::optional<int> getRetiredNodePinCount (NodeID id) const;

    /** Empties records, the being-removed set and the bypass states. The caller
        holds the graph lock. */
    void clearMaps();

    //==============================================================================
    // lumora::IConnectionNodeStore

    bool hasConnectionNode (NodeID id) const override;
    bool isConnectionVisualNode (NodeID id) const override;
    lumora::ConnectionAutoInputPolicy getConnectionAutoInputPolicy (NodeID id) const override;
    std::optional<int> getConnectionSourcePinCount (NodeID id) const override;
    std::optional<int> getConnectionSourcePinChannelsPerPin (NodeID id) const override;
    juce::Array<NodeID> getConnectionNodeIds() const override;
    void growAutoInputVisibleCount (NodeID id, int channel) override;

    //==============================================================================
    // Build snapshot and active path

    /** The facts of one node that a build needs, copied out of its record and
        its node object. The fields after retainedSubtree keep their defaults for
        a record without a node object; the channel and latency fields also for
        node objects that are not audio nodes. */
    struct GraphBuildNodeSnapshot
    {
        NodeID id = 0;
        juce::String type;                 // the record's type, unchanged
        juce::String name;
        juce::Point<double> position;
        juce::Point<double> size;
        int zOrder = 100;
        bool isVisualNode = false;
        juce::var customData;
        bool isUnavailable = false;
        juce::var retainedSubtree;
        juce::String normalizedType;       // "InputSource" for the input node
        int numInputChannels = 0;
        int numOutputChannels = 0;         // the larger of the node's count and its node properties' count
        int latencySamples = 0;
        NodeID inputNodeId = 0;            // of an InputProvider
        NodeID sidechainNodeId = 0;        // of an external plug-in node
        bool isInputProvider = false;
        bool isInputSource = false;
    };

    /** A frozen, self-contained copy of the graph taken in one step under the
        graph lock: every record (unavailable ones included) in ascending id
        order, every connection in list order and the active output. It holds no
        references into the graph. */
    struct GraphBuildSnapshot
    {
        std::vector<GraphBuildNodeSnapshot> nodes;
        std::vector<ConnectionManager::NodeConnection> connections;
        NodeID activeOutputNodeId = 0;

        /** The requested id when given and non-zero, else activeOutputNodeId when
            non-zero, else the lowest id whose type is (or normalises to) "Output",
            else 0. A requested or active id is returned even when no entry has it. */
        NodeID resolveOutputNodeId (std::optional<NodeID> requestedOutputNodeId = std::nullopt) const;
    };

    /** Published active-path sets kept alive for readers, oldest first. */
    static constexpr size_t activePathHistoryLimit = 8;

    /** Any thread; holds the graph lock for the whole copy, including the calls
        into the node objects. The connections come from the graph's manager. */
    GraphBuildSnapshot createGraphBuildSnapshot (const ConnectionManager& connectionSource) const;

    /** The ids that feed the output: the output, everything reaching it through
        connections, and the tap nodes (isTap) fed by those, in one pass over the
        connections in list order. Null for output 0. */
    static lumora::ActivePathSetPtr computeActivePath (NodeID activeOutputNodeId,
                                                       const std::vector<ConnectionManager::NodeConnection>& connections,
                                                       const std::function<bool (NodeID)>& isTap);

    /** Stores a new active path; null or empty clears it (the history keeps its
        entries). Nothing happens once the registry is being destroyed. Never
        takes the graph lock. */
    void publishActivePathNodes (lumora::ActivePathSetPtr set);

    /** False when nothing is published, the registry is being destroyed, or the
        published set has already left the history. Never takes the graph lock. */
    bool isNodeOnActivePath (NodeID id) const;

    /** A strong reference to the published set by the same protocol; null when
        isNodeOnActivePath would find no set. */
    lumora::ActivePathSetPtr getPublishedActivePathNodes() const;

private:
    /** The published set and its owners. The destructor (which runs after
        registryDestroying is set) clears the pointer first, then the history
        under the mutex. */
    struct ActivePathState
    {
        ~ActivePathState();

        std::atomic<const lumora::ActivePathSet*> activePathNodes { nullptr };
        std::vector<lumora::ActivePathSetPtr> activePathHistory; // guarded by activePathMutex
        mutable std::mutex activePathMutex;
    };

    ActivePathState activePath;

private:
    using ScopedLock = Lock::ScopedLockType;
    using ScopedTryLock = Lock::ScopedTryLockType;

    static bool isCallerTheMessageThread() noexcept;
    std::int64_t nowMs() const;
    int countHeldIdsLocked() const;
    NodePtr findNodeLocked (NodeID id) const;
    bool wasGenerationRetiredLocked (std::uint64_t generationNumber) const;

    const Lock& graphLock;
    MillisecondClock clock;
    std::atomic<const lumora::IGenerationCoreSource*> generationCoreSource { nullptr };

    std::map<NodeID, NodePtr> nodes;
    std::map<NodeID, NodeInfo> nodeInfos;

    std::unordered_map<NodeID, CorePtr> cores;
    mutable std::mutex coresMutex;

    Lock retiredLock;
    std::vector<std::shared_ptr<NodeLifecycleTracker>> retiredNodes;
    std::deque<std::uint64_t> recentlyRetiredGenerations; // guarded by retiredLock
    static constexpr size_t recentlyRetiredGenerationsKept = 256;

    NodeID nextNodeId = firstOrdinaryNodeId;
    NodeID activeOutputNodeId = 0;
    std::set<NodeID> nodesBeingRemoved;
    std::atomic<bool> registryDestroying { false };
    std::atomic<uint32_t> syntheticIdCounter { 0 };

    std::unordered_map<NodeID, bool> processedModeBypassStates;
    std::atomic<bool> processedModeBypassRestorePending { false };

    std::atomic<bool> parameterNotificationActive { false };

    JUCE_DECLARE_NON_COPYABLE (NodeRegistry)
};
