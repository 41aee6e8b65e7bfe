#pragma once

#include <juce_events/juce_events.h>

#include "lumora_core/Models/AudioPathValidation.h"
#include "lumora_core/Models/ConnectionManager.h"
#include "lumora_core/Models/GraphGenerationManager.h"
#include "lumora_core/Models/GraphRebuildCoordinator.h"
#include "lumora_core/Models/IAudioSession.h"
#include "lumora_core/Models/ITransportContextManager.h"
#include "lumora_core/Models/LatencyCalculator.h"
#include "lumora_core/Models/MacroRecords.h"
#include "lumora_core/Models/ILumoraGraphInterfaces.h"
#include "lumora_core/Models/NodeGraphTypes.h"
#include "lumora_core/Models/NodePlayerSwapManager.h"
#include "lumora_core/Models/NodeRegistry.h"
#include "lumora_core/Models/RenderClonePayload.h"
#include "lumora_core/Models/TracktionGraphBuildPayload.h"
#include "lumora_core/Models/UnifiedGraph/OfflineInputStaging.h"
#include "lumora_core/render/ThreadSafeGraphMode.h"
#include "lumora_engine/graph/Node.h"
#include "lumora_core/utils/PriorityInheritingRecursiveMutex.h"
#include "lumora_core/utils/TypedCallbackList.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

struct TapSourceResolution;
class NodeRegistry;
class LumoraGraphRebuildUpdater;
class GraphSerializer;

namespace lumora
{
class INodeFactory;
class IEngineNodeFactory;
class IUndoHost;
struct LumoraCoreContext;
struct LoadResult;
class IPresetStateObserver;
namespace threading
{
class HeadlessMessageThread;
}
} // namespace lumora

namespace LumoraNodes
{
class LumoraAudioNode;
}

/** The model of one processing graph: nodes under numeric ids with a NodeInfo
    record each, the connections between their channels, the active output node,
    the change messages and tasks it sends to the message thread, and the
    components that turn the model into audio.

    Ids: the Input node is 1 and unique; an Output node takes 2 whenever it is
    free; every other node takes the next value of a counter that starts at 100
    and never goes down; the first annotation node raises that counter to 10000.
    At most 10000 node objects exist in one graph.

    Threads: edits (adding, removing, connecting) run on the message thread, or
    on the headless message thread that stands in for it. Readers on other
    threads take graphLock; the message thread never waits for it in getNode and
    getAllNodeIds. Where both are taken, the rebuild owner lock comes first and
    graphLock second. The generation publisher and the audio session are
    optional and absent until the audio side exists; rebuild requests are
    coalesced by the graph's rebuild updater into one drain on the message
    thread, which announces the topology change.

    The public blocks below follow the base list, one per interface; the graph's
    own operations follow them. */
class LumoraNodeGraph : public lumora::IPresetUndoableGraph,
                        public lumora::IRenderPipelineGraph,
                        public lumora::IRenderGraphChangeSource,
                        public lumora::IRenderGraphCloneSource,
                        public lumora::IConnectionGraphHost,
                        public lumora::INodeGraphServices,
                        public lumora::IUndoableGraphEditTarget,
                        public lumora::IGraphRebuildHost,
                        public lumora::INodePlayerSwapHost
{
public:
    using Lock = lumora::threading::PriorityInheritingRecursiveMutex;
    using NodeConnection = ConnectionManager::NodeConnection;

    /** At most this many node objects exist in one graph. */
    static constexpr int maxNodes = 10000;
    /** The first id of annotation nodes. */
    static constexpr NodeID firstAnnotationId = 10000;
    /** The largest id the graph hands out or accepts. */
    static constexpr NodeID maxNodeId = 0x7fffffffu;

    /** The two flavours of the value-tree form: XML makes node states safe for
        XML storage, JSON leaves them as the nodes wrote them. */
    enum class SerializationFormat : int
    {
        XML = 0,
        JSON = 1
    };

    /** Builds the processing graph from a snapshot of this graph and publishes
        it as a generation, in place of the default build and publication;
        installed by the audio side (and by tests). Runs under the rebuild guard
        on the rebuilding thread; its result is the rebuild's result. */
    using UnifiedBuildStep = std::function<GraphResult()>;

    /** Builds every component; on the message thread of a windowed process the
        graph starts with Input (1) and Output (2, active). The undo host, the core
        context and the factories must outlive the graph. */
    LumoraNodeGraph (lumora::IUndoHost& undoHost, lumora::LumoraCoreContext* coreContext);
    ~LumoraNodeGraph() override;

    //==============================================================================
    // lumora::IPresetUndoableGraph: what presets read from, load into and undo on the graph.

    juce::ValueTree savePresetGraphState (lumora::PresetGraphStateFormat format) const override;
    juce::String getPresetNodeDisplayName (NodeID nodeId) const override;
    bool getPresetNodePosition (NodeID nodeId, juce::Point<double>& position) const override;
    int getPresetMacroTargetSafetyCode (NodeID nodeId, const juce::String& parameterId) const override;

    bool loadPresetGraphState (const juce::ValueTree& tree) override;
    bool loadPresetGraphFromValueTree (const juce::ValueTree& tree, lumora::LoadResult* result) override;
    juce::var createPresetGraphSnapshot() const override;
    bool rollbackToPresetGraphSnapshot (const juce::var& snapshot) override;

    bool isPresetProcessedPlaybackActive() const override;
    void setPresetProcessedPlaybackMode (bool shouldBeActive) override;

    void beginPresetBatchOperation() override;
    void endPresetBatchOperation() override;
    void clearPresetGraph() override;
    NodeID addPresetNode (const juce::String& type, const juce::String& name, juce::Point<double> position) override;
    bool connectPresetNodes (NodeID sourceId, int sourceChannel, NodeID destId, int destChannel) override;
    bool setPresetActiveOutputNode (NodeID nodeId) override;

    void setPresetChangeNotificationsSuppressed (bool shouldSuppress) override;
    void sendPresetTopologyChanged() override;

    bool beginPresetLoadLifecycleNotification() override;
    void endPresetLoadLifecycleNotification() override;
    bool closePresetPluginEditorsForGraphReload() override;

    lumora::IUndoHost& getPresetUndoHost() override;
    void notifyPresetLoadStartedForUndo() override;
    void notifyPresetLoadCompletedForUndo() override;

    //==============================================================================
    // lumora::IRenderPipelineGraph (with lumora::ILatencyGraphSource): what preview, rendering and latency read and drive.

    std::uint64_t getLatencyTopologyVersion() const override { return latencyTopologyVersion.load (std::memory_order_acquire); }
    juce::Array<NodeID> getLatencyOutputNodes() const override;
    juce::Array<NodeID> getLatencyInputNodes (NodeID nodeId) const override;
    int getLatencySamplesForNode (NodeID nodeId) const override;

    void setBypassSwapThrottling (bool) override {}
    void setForceUnifiedInputPassthrough (bool shouldForce) override { forceUnifiedInputPassthrough.store (shouldForce, std::memory_order_release); }
    juce::Array<NodeID> getOutputNodes() const override;
    NodeID findOutputNodeId() const override;
    juce::Array<NodeID> getAllNodeIds() const override;
    juce::Array<NodeConnection> getAllConnections() const override;
    juce::Array<NodeID> getInputNodeIds (NodeID nodeId) const override;
    /** getNode, getUnifiedNode and tryGetNode find the same node object and differ
        only in how they lock. getNode never waits on the message thread: there it
        returns null while another thread holds graphLock, even for an existing
        node; on any other thread it waits for the lock. */
    LumoraNodes::LumoraNode* getNode (NodeID nodeId) const override;
    /** Waits for graphLock on every thread, the message thread included. */
    LumoraNodes::LumoraNode* getUnifiedNode (NodeID nodeId) const override;
    LumoraNodes::LumoraInputNode* getInputNode() const override;
    std::shared_ptr<LumoraProcessingCore> getProcessingCore (NodeID nodeId) const override;
    void setOutputChannelCount (int numChannels) override { outputChannelCount.store (numChannels); }
    bool rebuildGraphTopology() override;
    void prepareToPlay (double sampleRate, int blockSize) override;
    void feedLoudnessToConsumers (float peak, float rms, float lufs) override;
    juce::StringArray getExternalPluginPreparationErrors() const override;
    lumora::IUnifiedGraphBuilder* getUnifiedGraphBuilder() const override { return unifiedGraphBuilder.get(); }

    lumora::OutputRenderSettings getActiveOutputSettings() const override;
    void setActiveOutputChannelCount (int channels) override;
    void setActiveOutputSourceBitDepth (int bits) override;
    lumora::NodeChannelTraits getNodeChannelTraits (NodeID nodeId) const override;
    bool anyLoudnessConsumerNeedsData() const override;
    bool allLoudnessConsumersHaveValidSourceLoudness() const override;
    /** The active output's core, else that of the lowest Output node with one. A
        core attached to the node comes first; where the node has none, the
        node's core in the current generation is taken. */
    ScopedDitheringSuppressor acquireDitheringSuppressor() override;
    double getMaxUnifiedTailLengthSeconds() const override;
    bool selectOutputForRender (NodeID nodeId) override { return setActiveOutputNode (nodeId); }
    bool clearActiveOutputSelection() override { return setActiveOutputNode (0); }

    /** The tail preview playback adds after the end of a file: the longest enabled
        output tail (0 or less meaning the graph's longest), within 0 to 300 s. */
    double getEffectivePreviewTailLengthSeconds() const;

    /** Stores the settings on the Output node and announces a render-settings
        change; false for an id that is no Output node. */
    bool setOutputRenderSettings (NodeID nodeId, const LumoraNodes::RenderSettings& settings);

    /** Every parameter of every audio node, keyed "<node id>.<parameter id>".
        On the message thread the node list is read with a bounded wait (empty
        when the graph stays busy). */
    std::unordered_map<juce::String, float> snapshotAllParameters() const override;
    /** Nothing when the graph stays busy, rather than an empty snapshot. */
    std::optional<std::unordered_map<juce::String, float>> trySnapshotAllParameters() const override;
    /** Node ids, parameter hashes, retained placeholder states and the sorted
        connections, under the graph lock. */
    GraphFingerprint computeGraphFingerprint() const override;
    LumoraNodes::OfflineRenderCapabilities collectOfflineRenderCapabilities() const override;
    /** Fails, asking no node, when on the message thread the graph stays busy
        for longer than the registry read time-out. */
    LumoraNodes::OfflineRenderAggregateResult prepareNodesForOfflineRender (const LumoraNodes::OfflineRenderPreparationContext& context) override;
    void invalidateNodePropertyCaches() override;

    //==============================================================================
    // lumora::IRenderGraphChangeSource: registration of the listeners told of render-relevant changes.

    void addRenderGraphChangeListener (lumora::IRenderGraphChangeListener* listener) override;
    void removeRenderGraphChangeListener (lumora::IRenderGraphChangeListener* listener) override;

    //==============================================================================
    // lumora::IRenderGraphCloneSource: the payload render clones are built from.

    /** The complete preset state as a clone payload (both flags set); the tree is
        invalid when the state could not be written. */
    lumora::RenderClonePayload createRenderClonePayload() const override;

    //==============================================================================
    // lumora::IConnectionGraphHost: what the connection manager needs from its graph.

    void assertConnectionMutationAllowed() const override { assertMessageThreadOrExclusiveAccess(); }
    void recordConnectionError (const GraphResult&) const override {}
    void markConnectionTopologyDirty() override { markTopologyChanged(); }
    bool shouldSuppressConnectionNotifications() const override { return changeNotificationsSuppressed; }
    bool isConnectionBatchOperationActive() const override { return isBatchOperationActive(); }
    bool shouldDeferConnectionGraphOperations() const override;
    void deferConnectionRebuild (unsigned int reasonBits, ChangeOrigin origin) override;
    void postConnectionTask (std::function<void()> task) override;
    void rebuildConnectionTopology (GraphRebuildCoordinator::RebuildReason reason, ChangeOrigin origin) override;
    void sendConnectionChangeMessage (ChangeType type, ChangeOrigin origin) override;

    //==============================================================================
    // lumora::INodeGraphServices: what a node may ask of its graph.

    bool isNodeGraphBeingDestroyed() const override { return beingDestroyed.load (std::memory_order_acquire); }
    bool isOfflineRenderingMode() const override;
    void requestGraphTopologyRebuild (std::function<void (bool)> onComplete) override;
    void notifyNodeMetadataChanged() override;
    void updateNodeDisplayName (NodeID nodeId, const juce::String& name) override;

    //==============================================================================
    // lumora::IUndoableGraphEditTarget: the edits undoable canvas actions perform and revert.
    // (Its getUnifiedNode and getAllConnections are the render pipeline's, above.)

    NodeID addNode (const juce::String& type, const juce::String& name = {},
                    juce::Point<double> position = {}) override;
    NodeID addNodeWithId (const juce::String& type, const juce::String& name,
                          juce::Point<double> position, NodeID id) override;
    bool removeNode (NodeID nodeId) override;
    std::optional<NodeInfo> getNodeInfo (NodeID nodeId) const override;
    LumoraNodes::LumoraVisualNode* getVisualNodeForUndo (NodeID nodeId) override;
    bool connectNodes (NodeID sourceId, int sourceChannel, NodeID destId, int destChannel, int sourcePin = -1) override;
    bool disconnectNodes (NodeID sourceId, int sourceChannel, NodeID destId, int destChannel, int sourcePin = -1) override;
    void setNodePosition (NodeID nodeId, juce::Point<double> position) override;
    bool setNodeProperty (NodeID nodeId, const juce::Identifier& property, const juce::var& value) override;
    /** The "node" tree of one node (invalid for an unknown id) and its reverse. */
    juce::ValueTree saveNodeState (NodeID nodeId) const override;
    bool loadNodeState (NodeID nodeId, const juce::ValueTree& tree) override;
    void sendChangeMessage (ChangeType change, ChangeOrigin origin = ChangeOrigin::External) override;
    RenderLifecycleController* getRenderLifecycleController() const override { return renderLifecycleController; }
    lumora::IUndoHost& getUndoHost() override { return undoHost; }

    //==============================================================================
    // lumora::IGraphRebuildHost: what the rebuild coordination needs from its host.

    void assertMessageThreadOrExclusiveAccess() const override;
    bool isGraphRebuildHostBeingDestroyed() const override { return isNodeGraphBeingDestroyed(); }
    bool hasPendingUnifiedRebuild() const override;
    void requestForcedUnifiedRebuildAfterDelay (int milliseconds) override;
    GraphRebuildCoordinator* getGraphRebuildCoordinator() override { return rebuildCoordinator.get(); }

    //==============================================================================
    // lumora::INodePlayerSwapHost: what the node player's swap manager needs at shutdown.

    void disableProcessingForPlayerShutdown() override { processingEnabled.store (false, std::memory_order_release); }
    bool isActivelyProcessingForPlayerShutdown() const override { return activelyProcessing.load (std::memory_order_acquire); }

    //==============================================================================
    // Nodes: making them, reading them without waiting, their parameters and callbacks.

    /** Makes the node object for a normalised type name with that id; empty for a
        name it does not make. May throw. */
    std::shared_ptr<LumoraNodes::LumoraNode> createUnifiedNode (const juce::String& normalisedType, NodeID id);
    std::shared_ptr<LumoraNodes::LumoraNode> createAudioWayNode (const juce::String& type, NodeID id);
    std::shared_ptr<LumoraNodes::LumoraNode> createTapNode (const juce::String& type, const juce::String& canonical, NodeID id);

    std::vector<NodeInfo> getAllNodeInfo() const;

    /** Like getNode, but never waits on any thread: null while another thread
        holds graphLock, even for an existing node. */
    LumoraNodes::LumoraNode* tryGetNode (NodeID nodeId) const noexcept;

    /** Stores the z-order like the "zOrder" property but sends no change message. */
    void applyNodeZOrder (NodeID nodeId, int zOrder);

    /** False for an id without core or audio node and for a non-finite value
        (which is written nowhere). */
    bool setNodeParameter (NodeID nodeId, const juce::String& parameterId, float value);
    float getNodeParameter (NodeID nodeId, const juce::String& parameterId) const;

    /** Clears the parameter-change callback the graph installed on the node and,
        for the Input node, its playback-speed callback. */
    static void releaseNodeCallbacks (LumoraNodes::LumoraAudioNode& node);

    /** Called at once on the sender's thread; keep the id to remove the callback. */
    TypedCallbackList<ChangeType> changeCallbacks;
    /** Called with a node id before that node leaves the graph. */
    TypedCallbackList<unsigned int> onNodeAboutToBeRemoved;

    //==============================================================================
    // Clearing: every node, connection and processing core leaves the graph.

    /** Does nothing but record a deferred rebuild while the graph defers its
        operations (nothing is announced then). Otherwise announces every node
        (unless the graph is being destroyed or a batch is active), including
        nodes the announcements add, then removes every node,
        connection and processing core under the rebuild owner lock and graphLock,
        in that order; outside a batch publishes a generation whose root is the
        silent two-channel EmptyPassThroughNode. Outside a batch, and unless change
        notifications are suppressed, sends one Topology change afterwards. */
    void clearGraph();

    /** The removal half of clearGraph, without the announcements: under graphLock
        releases the nodes' callbacks, retires every node and clears records,
        cores, the active output, its published path and the connections, marking
        the topology changed with a rebuild owed; then, outside the lock, closes
        and stops hosted plug-ins. Used by the loader before it fills the graph. */
    void removeAllNodesAndConnections();

    /** For a graph about to be destroyed: asks every node's worker threads to
        end without waiting for them (LumoraAudioNode::signalWorkerThreadsToExit),
        so that the threads of several graphs torn down in a row end together
        instead of one after another in the nodes' destructors. Nothing in the
        graph may render afterwards. Skips the nodes when graphLock stays busy. */
    void signalNodeWorkerThreadsToExit();

    //==============================================================================
    // Active output, build snapshots and the publication of built generations.

    NodeID getActiveOutputNode() const;
    /** Refuses a non-zero id that is no Output node. */
    bool setActiveOutputNode (NodeID nodeId);

    /** The registry's snapshot of this graph (any thread; blocks on graphLock). */
    NodeRegistry::GraphBuildSnapshot createGraphBuildSnapshot() const;

    /** The snapshot, the requested output and a payload holding a copy of the
        snapshot; null when the graph has no unified graph builder. */
    std::shared_ptr<const lumora::UnifiedGraphBuildSource>
        createUnifiedGraphBuildSource (std::optional<NodeID> requestedOutputNodeId = std::nullopt) const;
    std::shared_ptr<const lumora::IUnifiedGraphBuildSource> createRenderGraphBuildSource (std::optional<NodeID> outputNodeId) const override
    {
        return createUnifiedGraphBuildSource (outputNodeId);
    }

    /** Recomputes the active path from the active output and the connections and
        publishes it (null for no active output). Does nothing while the graph is
        being destroyed. The graph runs it whenever the active output changes. */
    void recomputeAndPublishActivePath();

    /** Whether the node feeds the active output, by the published active path.
        Never takes graphLock; false when no path is published. */
    bool isNodeOnActivePath (NodeID nodeId) const;

    /** The generation manager steps a publication runs; null detaches. It must
        outlive its use by the graph. */
    void setGenerationPublisher (lumora::IGraphGenerationPublisher* publisher) noexcept;

    /** The generation manager the graph publishes through: its own unless another
        publisher was installed (then null), null once detached. */
    GraphGenerationManager* getGenerationManager() const noexcept;

    //==============================================================================
    // Readiness and wiring of the graph's audio side.

    /** Whether the node-graph plug-in may play the graph now: prepared, with a
        generation manager whose published generation is usable, a node player
        and processing enabled. Takes graphLock and the manager's mutex. */
    bool isGraphReady() const;

    /** The graph's longest-path latency in samples; 0 when it cannot be
        calculated. Takes graphLock. */
    int getLatencySamples() const;
    /** The graph's own latency calculator (use it under graphLock). */
    LatencyCalculator& getLatencyCalculator() const noexcept { return *latencyCalculator; }

    //==============================================================================
    // Macros and the registry reads of the render-side services.

    /** Writes each target value, snapped to the parameter's legal values, into the
        parameters their nodes classify as bindable and not blocked; parameter
        change messages stay silent meanwhile. Returns the number written. */
    int applyMacroOverlay (const lumora::macro::MacroOverlay& overlay);

    /** How long the render-side services wait on the message thread for a graph
        that another thread holds before they give up. */
    static constexpr int defaultRegistryReadTimeoutMs = 1000;
    void setRegistryReadTimeoutMs (int milliseconds) noexcept { registryReadTimeoutMs.store (milliseconds, std::memory_order_release); }
    /** The number of callers now waiting for a busy graph in those reads. */
    int getRegistryReadWaiterCount() const noexcept { return registryReadWaiters.load (std::memory_order_acquire); }

    /** Under the manager's mutex: the published generation exists, the manager
        holds it and it is not retired. */
    bool hasUsablePublishedGeneration() const;

    /** Links every (node id, core) pair: parameters wired and synced, the bypass
        state copied, and the core told its node. */
    void connectUnifiedNodesToCoreSnapshot (const std::vector<std::pair<uint32_t, std::shared_ptr<LumoraProcessingCore>>>& pairs);
    void connectUnifiedNodesToGenerationCores (GraphGenerationManager::Generation* generation);
    /** Links the cores of the published generation before a render. */
    void syncUnifiedNodesToCoresForRender (const juce::String& context) override;

    /** Hands a built generation to the audio side and publishes its active path.
        False for an empty candidate, for a publication started while another one
        of this graph runs (the candidate is dropped and a forced rebuild asked
        for), without a generation manager, and when a pending ownership transfer
        cannot finish (the candidate is dropped). */
    bool publishCandidateAndSwap (std::shared_ptr<lumora::GraphGeneration> candidate);

    /** Cleans up and retires the generations whose node cleanup publications
        deferred, once the rebuild that displaced them has installed its graph. */
    void drainDeferredGenerationCleanup();

    /** Drains the deferred clean-up and releases at once every displaced
        generation no reader holds (GraphGenerationManager::
        releaseUnreadRetiredGenerations); for a kept render graph after a render. */
    void releaseUnreadGenerations();

    /** Deletes now, without the grace period, the removed nodes that no
        generation pins any more. Only for a graph that no audio runs through at
        the moment (a render context between renders). */
    void releaseRetiredNodesNow();

    //==============================================================================
    // Audio path validation: the "No Audio Path" alert.

    /** True when at least one connection ends at the node. */
    bool validateConnectionsExist (NodeID nodeId) const;

    /** Raises the "No Audio Path" alert unless one was raised since the Output
        node was last seen connected. The context names the caller; it is not shown. */
    void showMissingPathAlertOnce (const juce::String& context) const;

    /** The rule of the node player refresh: with an Output node, a connection into
        it re-arms the alert, none raises it once. */
    void checkAudioPathBeforeNodePlayerRefresh();

    bool isMissingPathAlertShown() const noexcept { return missingPathAlert.isShown(); }

    /** Replaces the alert's sink (JUCE's message box by default; empty restores it).
        Set it before alerts can be raised; it must outlive alerts still queued. */
    void setMissingPathAlertSink (lumora::audio_path::AlertSink sink);

    //==============================================================================
    // Batches, change messages and tasks posted to the message thread.

    void beginBatchOperation();
    /** At the end of the outermost batch, removes the connections that close a
        cycle (returned; empty when none) and runs the work deferred in the batch. */
    std::vector<NodeConnection> endBatchOperation();
    bool isBatchOperationActive() const noexcept { return batchOperationActive.load (std::memory_order_acquire); }

    /** While set, edits send no change messages. */
    void setChangeNotificationsSuppressed (bool shouldSuppress) noexcept { changeNotificationsSuppressed = shouldSuppress; }
    bool areChangeNotificationsSuppressed() const noexcept { return changeNotificationsSuppressed; }

    void postTask (ChangeOrigin origin, std::function<void()> task, bool forceAsync);
    void postInternalTask (std::function<void()> task);
    void notifyRenderGraphChangeListeners (ChangeType change);

    //==============================================================================
    // Rebuild coordination: collecting requests, rebuilding, processed playback.

    /** Debounce of collected rebuild requests, spacing of playback-context
        requests, retry of the bypass restore after processed playback, and the
        limit of the end-of-batch dispatch to the message thread. */
    static constexpr int unifiedRebuildDebounceMs = GraphRebuildCoordinator::debounceIntervalMs;
    static constexpr std::uint32_t playbackContextRequestSpacingMs = GraphRebuildCoordinator::playbackContextRequestSpacingMs;
    static constexpr int processedModeBypassRetryMs = 20;
    static constexpr int processedModeBypassFastRetries = 50;
    static constexpr int processedModeBypassSlowRetryMs = 100;
    static constexpr int liveEditRebuildDispatchTimeoutMs = 5000;

    /** The entry of every topology rebuild. Without the audio side (no generation
        manager or unified builder) nothing can be built: the rebuild stays owed and
        the completion function receives false. */
    void rebuildGraphTopology (std::function<void (bool)> onComplete,
                               GraphRebuildCoordinator::RebuildReason reason, ChangeOrigin origin);

    /** Whether a unified rebuild can run now: never while processed playback is
        on; otherwise from the render-clone flag, the builder's insert mode, the
        audio session's state and (without a session) whether the process is headless. */
    bool areDependenciesReadyForUnifiedRebuild() const;

    /** Collects a rebuild request: held back while processed playback is on,
        debounced by 100 ms with a message manager (reasons OR-ed, External origin
        wins), handed to the updater at once without one or on a render clone. */
    void scheduleUnifiedRebuild (GraphRebuildCoordinator::RebuildReason reason, ChangeOrigin origin);

    /** Status 0 when rebuilt; a deferral (code 4, deferred set) when the
        rebuild is left to a later run because the dependencies are not ready or
        another rebuild owns the coordinator; 7 outside unified graph mode;
        otherwise the unified rebuild's result (8 without an Output node). */
    GraphResult rebuildGraphTopologyWithValidation (GraphRebuildCoordinator::RebuildReason reason, ChangeOrigin origin);

    /** Builds from a build snapshot and publishes the generation, under the
        coordinator's ownerLock and a rebuild guard. Blocked by a concurrent
        operation when the guard is refused; a non-zero status when nothing could
        be built or published (the rebuild then stays owed). */
    GraphResult rebuildUnifiedGraphTopology();

    /** What the unified rebuild reports for a guard it did not acquire: a
        deferral when a forced rebuild was asked for, else "Unified rebuild
        blocked by concurrent operation". */
    static GraphResult resultForUnacquiredGuard (const GraphRebuildCoordinator::RebuildGuard& guard);

    static constexpr const char* dependenciesNotReadyMessage = "Unified rebuild deferred: dependencies not ready";
    static constexpr const char* rebuildDeferredMessage = "Unified rebuild deferred: another rebuild owns the coordinator";

    /** Called by the chain build when a node could not be built yet: a build
        that then produces nothing posts one forced rebuild (once per series of
        failing builds). */
    void requestChainRetry() noexcept;

    /** Hands an owed rebuild to the updater's drain. */
    void triggerPendingUnifiedRebuild();

    bool isProcessedPlaybackActive() const noexcept { return rebuildCoordinator->processedPlaybackActive.load (std::memory_order_acquire); }
    /** While on, rebuild requests are held back; switching on saves every node's
        bypass state, switching off restores them (retried every 20 ms for 50
        tries while the graph is busy, then every 100 ms until it succeeds, logged
        once) and, with a unified builder, requests a rebuild and replays what was
        held back. */
    void setProcessedPlaybackMode (bool shouldBeActive);

    /** True when the graph mode holder exists and its mode is unified (lock-free). */
    bool isUnifiedGraphMode() const noexcept { return graphMode != nullptr && graphMode->isUnified(); }

    /** The graph mode holder; exists from construction until destruction. */
    ThreadSafeGraphMode* getGraphMode() const noexcept { return graphMode.get(); }

    /** True when the message-thread check may be skipped: an off-thread build of
        this thread, a headless process, an active batch or a render clone. */
    bool canBypassMessageThreadCheck() const;

    bool isTopologyDirty() const noexcept { return rebuildCoordinator->topologyDirty.load (std::memory_order_acquire); }
    bool isTopologyRebuildPending() const noexcept { return rebuildCoordinator->pendingTopologyRebuild.load (std::memory_order_acquire); }
    bool isDeferredOperationTimerRunning() const;
    std::uint64_t getRebuildGuardGeneration() const noexcept { return rebuildCoordinator->getGuardGeneration(); }

    /** Installs (or with an empty function removes) the build step. Set it while
        no rebuild runs. */
    void setUnifiedBuildStep (UnifiedBuildStep step);

    /** The number of unified rebuilds that built and published a generation;
        a validated rebuild that succeeded without raising it was deferred. */
    std::uint64_t getCompletedUnifiedBuildCount() const noexcept { return completedUnifiedBuilds.load (std::memory_order_acquire); }

    //==============================================================================
    // Playback: preparing nodes and the audio callback.

    bool isForceUnifiedInputPassthrough() const noexcept { return forceUnifiedInputPassthrough.load (std::memory_order_acquire); }

    /** The block of source audio staged for the graph's offline input. */
    lumora::OfflineInputStaging& getOfflineInputStaging() noexcept { return offlineInputStaging; }

    /** The core that copies the staged block into an offline generation's Input
        node `id`. It holds no state of its own (only the graph's staging), so one
        serves every generation built for that id: a graph rebuilt for each file it
        renders makes it once, not once per build. */
    std::shared_ptr<LumoraProcessingCore> offlineInputCoreFor (NodeID id);

    /** Builds a generation towards one output from a snapshot: the nodes that feed
        it (and every other output, tap and side-chain source), each with its
        processing core and graph node. Null outside unified mode. */
    std::shared_ptr<GraphGenerationManager::Generation> buildGraphGeneration (NodeID outputNodeId,
                                                                             const NodeRegistry::GraphBuildSnapshot& snapshot,
                                                                             bool prepared,
                                                                             bool forceInputPassthrough,
                                                                             lumora::IAudioSession* session);
    int getOutputChannelCount() const noexcept { return outputChannelCount.load(); }
    bool isPreparedToPlay() const noexcept { return preparedToPlay.load (std::memory_order_acquire); }

    /** Prepares every audio node that is not yet prepared, in ascending id order. */
    void prepareAllNodesForPlayback (double sampleRate, int blockSize);
    /** Unhooks the feed of every Input node. */
    void detachInputNodeFeeds();
    /** True while the transport debounce deadline lies in the future. Never blocks. */
    bool isInTransportDebounce() const noexcept;
    /** Sets the node player swap manager's transport debounce deadline. */
    void setTransportDebounceDeadlineMs (std::int64_t deadlineMs) noexcept { playerSwapManager->setTransportDebounceUntilMs (deadlineMs); }

    /** The audio callback: renders through the published player while the graph
        is prepared, enabled and not being destroyed; otherwise clears the buffer.
        While unified input pass-through is forced, the buffer's incoming block is
        first staged as the graph's offline input (the buffer is input and output). */
    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi);
    /** The same with separate input and output: the input (at most the output's
        channels and frames) is staged while pass-through is forced, then the graph
        renders into output. */
    void processBlock (const juce::AudioBuffer<float>& input, juce::AudioBuffer<float>& output, juce::MidiBuffer& midi);

    //==============================================================================
    // The node player's refresh from the published generation, and the speed changes
    // that ask for it.

    /** Refreshes the node player from the published generation when the graph runs
        with forced input pass-through: on the message thread (or a thread that may
        bypass its check) at once, unless a refresh runs or the transport debounce
        is on; from any other thread, later on the message thread. */
    void updateNodePlayerFromGeneration();
    /** Publishes a generation whose root plays silence on 2 channels when the
        manager has no usable generation. */
    void ensureMinimalGeneration();

    /** Makes a player that plays the generation's root and installs it in place of
        the current one. The player holds the generation alive for as long as it
        may play that root. False (nothing changed) without a root, or for a root
        with 0 or more than 64 channels. */
    bool installPlayerForGeneration (std::shared_ptr<GraphGenerationManager::Generation> generation);

    /** What the linked session's changed callback does: follows a new playback
        speed by queueing a speed change for the message thread. */
    void handleAudioSessionChanged();
    /** Handles the queued operations (message thread); entries older than
        deferredOperationMaxAgeMs are dropped. */
    void processDeferredOperations();
    /** Refreshes the node player when the session's speed moves between unity
        and non-unity. */
    void handleSpeedChangeAsync();
    int getNumQueuedDeferredOperations() const noexcept { return deferredOperationFifo.getNumReady(); }
    double getLastHandledSpeed() const noexcept { return lastHandledSpeed; }
    static constexpr int deferredOperationSpeedChange = 1;
    static constexpr int deferredOperationMaxAgeMs = 1000;
    static constexpr int speedChangeMinIntervalMs = 50;

    /** Gets the graph ready for its session to go away: stops the timers, drops the
        pending request, clears the graph regardless of deferrals, destroys the
        unified builder and unlinks the session. */
    void prepareForAudioSessionTeardown (lumora::IAudioSession* session);
    /** Clears the graph even while its operations would be deferred: processed
        playback and batches end, the player is shut down, the offline input's
        staged block is dropped. */
    void forceGraphClear();
    /** A clear made during a batch leaves its empty generation pending; the batch's end publishes it. */
    bool hasPendingGenerationSwap() const noexcept { return pendingGenerationSwap.load (std::memory_order_acquire); }
    bool isProcessingEnabled() const noexcept { return processingEnabled.load (std::memory_order_acquire); }
    NodePlayerSwapManager& getNodePlayerSwapManager() const noexcept { return *playerSwapManager; }

    //==============================================================================
    // The lightweight graph: a playable graph made straight from a generation's cores.

    /** Fills the generation with one graph node per core, fan-out wrappers for
        the splitters' pins, their input lists and a root (`rootNode`); the
        returned pointer is always empty. Does nothing unless unified input
        pass-through is forced. Message thread or exclusive access. */
    std::unique_ptr<lumora::graph::Node> buildLightweightGraphFromCores (GraphGenerationManager::Generation* generation);
    /** Wires the generation's output nodes once more from the connections and
        records whether any of them is fed (isOutputNodeConnected). */
    void ensureOutputNodeConnections (GraphGenerationManager::Generation* generation,
                                      const std::vector<ConnectionManager::NodeConnection>& connections);
    bool isOutputNodeConnected() const noexcept { return outputNodeConnected.load(); }

    /** Raised (requestChainRetry) by a chain build that met a node it could not
        look up yet; the chain is then dropped and the rebuild tries once more. */
    void clearChainRetryRequest() noexcept { chainRetryRequested.store (false, std::memory_order_release); }
    bool isChainRetryRequested() const noexcept { return chainRetryRequested.load (std::memory_order_acquire); }

    /** Builds the processing graph of everything upstream of an output node
        from the generation under construction or the published one, and returns
        its root (a chain adapter that owns every node built), or a pass-through
        of sourceNode without a generation, or null when there is no chain. */
    std::unique_ptr<lumora::graph::Node> buildNodeChainForUnifiedGraph (unsigned int outputNodeId, lumora::graph::Node* sourceNode,
                                                                        TapSourceResolution* tapResolution = nullptr);

    /** The generation path's root: the chain of outputNodeId built from
        generation (the generation under construction for the time of the build,
        inside the manager's build scope; the previous one is put back), put
        under a tap fan-out node when taps off the primary path need feeding.
        Null when no chain came out; a chain build that asked for a retry leaves
        the graph's chain-retry flag set for the rebuild's failure handling. */
    std::unique_ptr<lumora::graph::Node> buildGenerationPathRoot (NodeID outputNodeId,
                                                                  const NodeRegistry::GraphBuildSnapshot& snapshot,
                                                                  const std::shared_ptr<GraphGenerationManager::Generation>& generation);

    /** The generation a build reads: the build-generation override when set
        (the caller's reader is released), else the published generation under
        a fresh reader kept in `reader`; null when none is usable. */
    GraphGenerationManager::Generation* refreshBuildGeneration (std::unique_ptr<GraphGenerationManager::AudioThreadReader>& reader);

    /** The generation under construction, which chain builds read instead of
        the published one (null clears it). */
    void setBuildGenerationOverride (GraphGenerationManager::Generation* generation) noexcept
    {
        buildGenerationOverride.store (generation, std::memory_order_release);
    }
    GraphGenerationManager::Generation* getBuildGenerationOverride() const noexcept
    {
        return buildGenerationOverride.load (std::memory_order_acquire);
    }

    /** The rate and block size of the last preparation (0 before one). */
    double getPreparedSampleRate() const noexcept { return preparedSampleRate.load (std::memory_order_acquire); }
    int getPreparedBlockSize() const noexcept { return preparedBlockSize.load (std::memory_order_acquire); }
    /** Lightweight builds that got past their first check, process-wide. */
    static int getLightweightBuildCallCount() noexcept;

    //==============================================================================
    // Offline rendering: priming the graph and building render clones.

    /** Applies every audio node's pending parameter changes for a render. */
    void flushPendingParameterChangesForRender() override;
    /** Flushes parameters and runs one validated rebuild (on the message thread,
        or on the calling thread for a render clone). True only when the rebuild
        ran and succeeded; a rebuild that failed, timed out, was deferred or went
        stale gives false. */
    bool primeUnifiedGraphForOfflineRender();
    /** Primes the graph for an offline render; fails with the rebuild's own
        message when the rebuild did not succeed. */
    juce::Result primeForOfflineRender();

    /** A new graph made from the payload: annotation nodes left out, cyclic
        connections dropped. Empty on failure. */
    static std::unique_ptr<LumoraNodeGraph> buildOfflineRenderClone (const lumora::RenderClonePayload& payload,
                                                                     lumora::LumoraCoreContext* coreContext);
    /** Prepares this graph as a render clone for the rate and block size, on the
        calling thread. On false `error` holds the reason; on true it is empty. */
    bool prepareOfflineRenderClone (double sampleRate, int blockSize, juce::String& error);
    /** Enables processing, sets pass-through and the render-clone flag, and
        chooses an active output when there is none. */
    void enableForOfflineRendering();
    bool isOfflineRenderCloneGraph() const noexcept { return isOfflineRenderClone.load (std::memory_order_acquire); }

    //==============================================================================
    // Stored forms: the value-tree and JSON forms of the graph and of presets.

    /** The graph's serializer, made on first use. */
    GraphSerializer& getGraphSerializer() const;

    /** The value-tree form; invalid when a node's state could not be written. */
    juce::ValueTree saveGraphState (SerializationFormat format = SerializationFormat::XML) const;
    /** Loads the value-tree form (roots "LumoraNodeGraph" and "graph"). */
    bool loadGraphState (const juce::ValueTree& tree);
    /** The JSON form under the graph lock. */
    juce::var saveGraphToJSON() const;
    /** Loads the JSON form. */
    bool loadGraphFromVar (const juce::var& document, bool skipVisualNodes = false, lumora::LoadResult* result = nullptr);
    /** The JSON form as a rollback snapshot (void when it could not be written). */
    juce::var createGraphStateSnapshot() const;
    bool rollbackToSnapshot (const juce::var& snapshot);
    /** "$$type$$" "preset" with "graph" and "metadata"; void when the graph could
        not be written. */
    juce::var saveCompletePresetState (lumora::IPresetStateObserver* observer = nullptr) const;
    bool loadCompletePresetState (const juce::var& state, bool skipVisualNodes);

    //==============================================================================
    // Components: the audio session, the factories, the controllers and the parts of the graph.

    /** Connects the graph to a preview session (null disconnects). The session must
        outlive the connection. */
    void connectToAudioSession (lumora::IAudioSession* session);
    lumora::IAudioSession* getAudioSession() const noexcept { return audioSession.load (std::memory_order_acquire); }

    /** The graph's transport context manager, made by its constructor (null
        while no maker is installed); bound to each session the graph connects to. */
    lumora::ITransportContextManager* getTransportContextManager() const noexcept { return transportContextManager.get(); }

    /** Replaces the node factory (the canvas installs one that makes annotation
        nodes). Must outlive the graph. */
    void setNodeFactory (lumora::INodeFactory& factory) noexcept { nodeFactory = &factory; }
    lumora::INodeFactory& getNodeFactory() const noexcept { return *nodeFactory; }
    /** Replaces the engine node factory; the unified builder made by the old one is kept. */
    void setEngineNodeFactory (lumora::IEngineNodeFactory& factory) noexcept { engineNodeFactory = &factory; }
    lumora::IEngineNodeFactory& getEngineNodeFactory() const noexcept { return *engineNodeFactory; }

    lumora::LumoraCoreContext* getCoreContext() const noexcept { return coreContext; }

    /** Attaches the render lifecycle controller (null detaches); it must outlive
        the graph or be detached first. */
    void setRenderLifecycleController (RenderLifecycleController* controller) noexcept { renderLifecycleController = controller; }

    bool isMessageLoopUnavailable() const noexcept { return messageLoopUnavailable.load (std::memory_order_acquire); }
    void setMessageLoopUnavailable (bool unavailable) noexcept { messageLoopUnavailable.store (unavailable, std::memory_order_release); }
    bool ownsHeadlessMessageThread() const noexcept { return ownHeadlessThread != nullptr; }

    /** The node registry and connection manager (for the graph's own components). */
    NodeRegistry& getNodeRegistry() const noexcept { return *nodeRegistry; }
    ConnectionManager& getConnectionManager() const noexcept { return *connectionManager; }
    const Lock& getGraphLock() const noexcept { return graphLock; }

protected:
    /** One tick of the deferred-operation timer (message thread): hands an owed
        rebuild to the updater once its dependencies are there, and frees retired
        nodes nothing uses any more. */
    void onDeferredOperationTimer();

    /** The build step of the unified rebuild: turns a snapshot into a generation
        for publication. Null when nothing can be built (no builder yet). */
    virtual std::shared_ptr<lumora::GraphGeneration> buildUnifiedGeneration (const NodeRegistry::GraphBuildSnapshot& snapshot);

    void setUnifiedGraphMode (bool isUnified) noexcept
    {
        if (graphMode != nullptr)
            graphMode->setMode (isUnified ? ThreadSafeGraphMode::unifiedMode : 1);
    }

private:
    struct ResolvedType
    {
        juce::String normalised;
        bool annotation = false;
    };

    // Adding and removing nodes.
    ResolvedType resolveType (const juce::String& type) const;
    static juce::String displayTypeFor (const juce::String& normalisedType);
    /** The steps both add paths share after the node object exists. */
    NodeInfo finishNewNode (LumoraNodes::LumoraNode& node, const juce::String& typeArgument,
                            const juce::String& normalisedType, bool annotation,
                            const juce::String& name, juce::Point<double> position, NodeID id);
    void afterNodeAdded (NodeID id, bool annotation, bool typeIsOutput, bool updaterAllowed);
    void installParameterCallback (LumoraNodes::LumoraAudioNode& node);
    void sendParameterNotification();
    void invalidateNodeCache (NodeID nodeId);

    // Clearing.
    /** The clearing steps; the caller holds graphLock. Hosted plug-ins are added
        to the list when one is given, to be stopped once the lock is released. */
    void clearNodesAndConnectionsUnderLock (std::vector<NodeRegistry::NodePtr>* removedPlugins);
    static void stopRemovedPlugins (const std::vector<NodeRegistry::NodePtr>& plugins);
    /** Publishes a generation whose root is the silent EmptyPassThroughNode. */
    void publishEmptyGeneration();
    /** Publishes the empty generation a clear left pending during the batch that just ended. */
    void publishPendingGenerationAfterBatch();

    // Publication.
    void requestForcedRebuildAfterRefusedPublication();
    /** The published generation's cores let go of their nodes (before the nodes leave). */
    void disconnectPublishedCoresFromNodes();

    // Rebuild coordination.
    /** The graph's side of the coordinator's scheduling. */
    class RebuildSchedulingTarget final : public GraphRebuildCoordinator::SchedulingTarget
    {
    public:
        explicit RebuildSchedulingTarget (LumoraNodeGraph& owner) noexcept : graph (owner) {}

        bool areDependenciesReadyForScheduledRebuild() const override;
        bool shouldDebounceScheduledRebuilds() const override;
        void handOnScheduledRebuild (const GraphRebuildCoordinator::CollectedRequest& request,
                                     GraphRebuildCoordinator::HandOnCause cause) override;

    private:
        LumoraNodeGraph& graph;
    };

    bool isReadyForImmediateRebuild() const;
    void markTopologyChanged();
    bool hasGenerationManager() const noexcept;
    bool canRebuildOnCallingThread() const;
    bool isWaitingForPlaybackContext() const;
    void requestPlaybackContextAllocation();
    /** Tries the bypass restore again after a delay (attempt counts from 1). */
    void retryProcessedModeBypassRestore (int attempt);
    void markRebuildOwed() noexcept;
    SafeNodePlayer::RateRange playerRateRange() const noexcept;
    /** Publishes a generation with a silent root when none is usable after a
        rebuild attempt. */
    void publishFallbackGenerationIfNeeded();

    /** The preview transport as a rebuild found it. */
    struct TransportSnapshot
    {
        bool withEdit = false;
        bool playing = false;
        bool offline = false;
        double positionSeconds = 0.0;
    };
    TransportSnapshot captureTransportForRebuild() const;
    void restoreTransportAfterRebuild (const TransportSnapshot& snapshot);
    void handleBuildWithoutRoot (bool retryWasPostedBefore);

    // Playback.
    bool shouldProcessAudioNow() const noexcept;

    // Offline rendering.
    bool runPrimingRebuildWork (std::uint64_t capturedGuardGeneration);

    // Render-side services.
    struct CollectedAudioNodes
    {
        std::vector<std::shared_ptr<LumoraNodes::LumoraAudioNode>> nodes; // ascending id order
        bool registryBusy = false;
    };
    /** The audio nodes in ascending id order with shared references, collected
        under graphLock (taken with a bounded wait on the message thread). */
    CollectedAudioNodes collectAudioNodes() const;
    /** Drops the latency memo under graphLock. */
    void invalidateLatencyCache() const;

    // The destructor runs the teardown's steps on this graph's parts.
    friend class GraphTeardown;

    //==============================================================================
    std::atomic<lumora::IGraphGenerationPublisher*> generationPublisher { nullptr };
    std::atomic<bool> publishInProgress { false };
    lumora::audio_path::MissingPathAlert missingPathAlert;

    lumora::IUndoHost& undoHost;
    lumora::LumoraCoreContext* coreContext = nullptr;

    Lock graphLock;

    std::unique_ptr<ConnectionManager> connectionManager;
    std::unique_ptr<NodeRegistry> nodeRegistry;
    std::unique_ptr<GraphGenerationManager> generationManager; // released by the teardown before the registry
    RebuildSchedulingTarget rebuildSchedulingTarget { *this }; // outlives the coordinator
    std::unique_ptr<GraphRebuildCoordinator> rebuildCoordinator;
    std::unique_ptr<ThreadSafeGraphMode> graphMode;

    lumora::INodeFactory* nodeFactory = nullptr;
    lumora::IEngineNodeFactory* engineNodeFactory = nullptr;

    std::unique_ptr<lumora::threading::HeadlessMessageThread> ownHeadlessThread;
    std::unique_ptr<lumora::IUnifiedGraphBuilder> unifiedGraphBuilder;
    /** Handed to nodes when they are prepared for playback. */
    std::unique_ptr<lumora::graph::NodeGraph> preparationGraph;
    std::unique_ptr<LumoraGraphRebuildUpdater> rebuildUpdater;

    std::atomic<lumora::IAudioSession*> audioSession { nullptr };
    std::unique_ptr<lumora::ITransportContextManager> transportContextManager;
    RenderLifecycleController* renderLifecycleController = nullptr;

    std::atomic<bool> beingDestroyed { false };
    std::atomic<bool> batchOperationActive { false };
    int batchDepth = 0;
    bool changeNotificationsSuppressed = false;
    std::atomic<bool> messageLoopUnavailable { false };
    std::atomic<bool> processingEnabled { true };
    std::atomic<bool> activelyProcessing { false };
    std::atomic<bool> forceUnifiedInputPassthrough { false };
    lumora::OfflineInputStaging offlineInputStaging;
    std::mutex offlineInputCoreMutex;
    std::shared_ptr<LumoraProcessingCore> offlineInputCore; // guarded by offlineInputCoreMutex
    std::atomic<bool> isOfflineRenderClone { false };
    std::atomic<bool> outputNodeConnected { false };
    std::atomic<bool> chainRetryRequested { false };
    std::atomic<GraphGenerationManager::Generation*> buildGenerationOverride { nullptr };
    std::atomic<int> outputChannelCount { 2 };
    std::atomic<bool> preparedToPlay { false };
    std::atomic<double> preparedSampleRate { 0.0 };
    std::atomic<int> preparedBlockSize { 0 };
    std::atomic<std::uint64_t> latencyTopologyVersion { 0 };

    std::unique_ptr<LatencyCalculator> latencyCalculator { std::make_unique<LatencyCalculator>() }; // used under graphLock
    std::atomic<int> registryReadTimeoutMs { defaultRegistryReadTimeoutMs };
    mutable std::atomic<int> registryReadWaiters { 0 };

    mutable std::recursive_mutex renderListenerLock;
    std::vector<lumora::IRenderGraphChangeListener*> renderListeners;


    mutable std::once_flag graphSerializerOnce;
    mutable std::shared_ptr<GraphSerializer> graphSerializer;

    std::unique_ptr<NodePlayerSwapManager> playerSwapManager {
        std::make_unique<NodePlayerSwapManager> (static_cast<lumora::INodePlayerSwapHost&> (*this))
    };
    UnifiedBuildStep unifiedBuildStep;
    std::atomic<std::uint64_t> completedUnifiedBuilds { 0 };
    // The format of the last preparation that scheduled a rebuild (guarded by the rebuild owner lock).
    double lastPreparedSampleRate = 0.0;
    int lastPreparedBlockSize = 0;
    std::atomic<bool> chainRetryPosted { false };

    // The deferred-operation queue: one producer (the session-changed callback), one consumer (the message thread).
    struct DeferredOperation
    {
        int type = 0;
        std::int64_t queuedAtMs = 0;
    };
    juce::AbstractFifo deferredOperationFifo { 32 };
    std::array<DeferredOperation, 32> deferredOperations {};
    bool queueDeferredOperation (int type) noexcept;

    // Speed tracking (message thread).
    double lastObservedSpeed = -1.0;
    double lastHandledSpeed = 1.0;
    std::int64_t lastSpeedChangeMs = 0;
    bool nonUnitySpeed = false;
    std::uint64_t sessionCallbackId = 0;

    std::atomic<bool> pendingGenerationSwap { false };
    void updateNodePlayerFromGenerationWithCores();
    /** The application still has a preset or audio files to load (the player waits for them). */
    bool hasPendingPresetOrFileLoads() const;
    std::mutex primingWorkLock; // one copy of the priming work at a time
    juce::String lastPrimingFailure; // guarded by primingWorkLock

    JUCE_DECLARE_WEAK_REFERENCEABLE (LumoraNodeGraph)
    JUCE_DECLARE_NON_COPYABLE (LumoraNodeGraph)
};
