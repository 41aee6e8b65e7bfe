#pragma once

#include <unordered_map>

// The interface family through which the rest of the program sees a node graph.
// LumoraNodeGraph is the sum of these interfaces.

#include <juce_core/juce_core.h>
#include <juce_data_structures/juce_data_structures.h>
#include <juce_graphics/juce_graphics.h>

#include "lumora_core/Models/ConnectionManager.h"
#include "lumora_core/Models/GraphFingerprint.h"
#include "lumora_core/Models/IConnectionGraphHost.h"
#include "lumora_core/Models/IGraphRebuildHost.h"
#include "lumora_core/Models/INodeGraphServices.h"
#include "lumora_core/Models/INodePlayerSwapHost.h"
#include "lumora_core/Models/IRenderGraphChangeListener.h"
#include "lumora_core/Models/IUnifiedGraphBuilder.h"
#include "lumora_core/Models/LumoraNodes/OfflineRenderPreparation.h"
#include "lumora_core/Models/NodeGraphTypes.h"
#include "lumora_core/Models/OutputRenderSettings.h"
#include "lumora_core/Models/RenderClonePayload.h"

#include <memory>
#include <optional>

class LumoraProcessingCore;
class RenderLifecycleController;

namespace LumoraNodes
{
class LumoraNode;
class LumoraInputNode;
class LumoraVisualNode;
} // namespace LumoraNodes

namespace lumora
{
class IUndoHost;

//==============================================================================
// Preset graph interface
//
// The presets never see the graph itself: they save, load, snapshot and edit it
// through this family of small interfaces, all implemented by the graph.

struct LoadResult;

/** The format argument of savePresetGraphState: Json (1) selects the JSON flavour
    of the graph value tree, every other value the XML flavour. */
enum class PresetGraphStateFormat : int
{
    Xml = 0,
    Json = 1
};

/** What the preset layer reads from the graph. */
class IPresetGraphStateSource
{
public:
    virtual ~IPresetGraphStateSource() = default;

    /** The graph's value-tree form in the chosen flavour. */
    virtual juce::ValueTree savePresetGraphState (PresetGraphStateFormat format) const = 0;
    /** The record's name, else the node object's display name, else empty. */
    virtual juce::String getPresetNodeDisplayName (NodeID nodeId) const = 0;
    /** Copies the record's position into `position`; false (and `position`
        untouched) for an id without record. */
    virtual bool getPresetNodePosition (NodeID nodeId, juce::Point<double>& position) const = 0;
    /** 0 no usable macro target, 1 real-time safe, 2 render-only, 3 blocked. */
    virtual int getPresetMacroTargetSafetyCode (NodeID nodeId, const juce::String& parameterId) const
    {
        juce::ignoreUnused (nodeId, parameterId);
        return 0;
    }
};

/** Loading a preset's graph state and rolling a failed load back. */
class IPresetGraphStateTarget
{
public:
    virtual ~IPresetGraphStateTarget() = default;

    virtual bool loadPresetGraphState (const juce::ValueTree& tree) = 0;
    /** `result` may be null. Annotation nodes are loaded too. */
    virtual bool loadPresetGraphFromValueTree (const juce::ValueTree& tree, LoadResult* result) = 0;
    /** The graph's JSON form to roll back to; void when it could not be written. */
    virtual juce::var createPresetGraphSnapshot() const = 0;
    virtual bool rollbackToPresetGraphSnapshot (const juce::var& snapshot) = 0;
};

/** The processed-playback mode as presets see it. */
class IPresetPlaybackModeTarget
{
public:
    virtual ~IPresetPlaybackModeTarget() = default;

    virtual bool isPresetProcessedPlaybackActive() const = 0;
    virtual void setPresetProcessedPlaybackMode (bool shouldBeActive) = 0;
};

/** The structural edits a preset load makes. */
class IPresetGraphStructureEditor
{
public:
    virtual ~IPresetGraphStructureEditor() = default;

    virtual void beginPresetBatchOperation() = 0;
    virtual void endPresetBatchOperation() = 0;
    virtual void clearPresetGraph() = 0;
    /** The new node's id, 0 on failure. */
    virtual NodeID addPresetNode (const juce::String& type, const juce::String& name, juce::Point<double> position) = 0;
    virtual bool connectPresetNodes (NodeID sourceId, int sourceChannel, NodeID destId, int destChannel) = 0;
    virtual bool setPresetActiveOutputNode (NodeID nodeId) = 0;
};

/** Silencing change notifications during a load and announcing its end. */
class IPresetGraphChangeNotifier
{
public:
    virtual ~IPresetGraphChangeNotifier() = default;

    virtual void setPresetChangeNotificationsSuppressed (bool shouldSuppress) = 0;
    /** Sends one topology change, whether or not notifications are suppressed. */
    virtual void sendPresetTopologyChanged() = 0;
};

/** Everything a preset load builds through. */
class IPresetGraphBuildTarget : public IPresetPlaybackModeTarget,
                                public IPresetGraphStructureEditor,
                                public IPresetGraphChangeNotifier
{
};

/** The whole preset load context: state target, then build target, then the
    notifications around a load. */
class IPresetGraphLoadContext : public IPresetGraphStateTarget,
                                public IPresetGraphBuildTarget
{
public:
    /** True when a preset-load start was signalled to the render lifecycle
        controller; false without one or while a load is already signalled. */
    virtual bool beginPresetLoadLifecycleNotification() = 0;
    /** Signals the end of a preset load whenever a controller exists. */
    virtual void endPresetLoadLifecycleNotification() = 0;
    /** Closes every hosted plug-in editor (on the message thread); true when
        none is left open. Never throws. */
    virtual bool closePresetPluginEditorsForGraphReload() = 0;
};

/** The undo host and the undo notifications around a preset load. */
class IPresetUndoTarget
{
public:
    virtual ~IPresetUndoTarget() = default;

    virtual IUndoHost& getPresetUndoHost() = 0;
    /** Signal a load made by undo or redo, also while a load is in progress. */
    virtual void notifyPresetLoadStartedForUndo() = 0;
    virtual void notifyPresetLoadCompletedForUndo() = 0;
};

/** The graph as the preset manager sees it. */
class IPresetUndoableGraph : public IPresetGraphStateSource,
                             public IPresetGraphLoadContext,
                             public IPresetUndoTarget
{
};
// End of preset graph interface

//==============================================================================
/** The graph as the latency calculator sees it. */
class ILatencyGraphSource
{
public:
    virtual ~ILatencyGraphSource() = default;

    /** Advances on every topology change (acquire load). */
    virtual std::uint64_t getLatencyTopologyVersion() const = 0;
    /** The ids of all output nodes. */
    virtual juce::Array<NodeID> getLatencyOutputNodes() const = 0;
    /** The distinct sources feeding the node, in connection order. */
    virtual juce::Array<NodeID> getLatencyInputNodes (NodeID nodeId) const = 0;
    /** The audio node's processing latency; 0 for an unknown id or an annotation node. */
    virtual int getLatencySamplesForNode (NodeID nodeId) const = 0;
};

//==============================================================================
/** What preview, the render pipeline and render orchestration need of a graph.
    The offline-render preparation, fingerprint, loudness-consumer and
    parameter-snapshot operations join it with the render orchestration. */
class IRenderPipelineGraph : public ILatencyGraphSource
{
public:
    /** No effect. */
    virtual void setBypassSwapThrottling (bool shouldBypass) = 0;
    /** Stores the pass-through flag (release store); nothing else. */
    virtual void setForceUnifiedInputPassthrough (bool shouldForce) = 0;

    /** Every output node id once, in no defined order. */
    virtual juce::Array<NodeID> getOutputNodes() const = 0;
    /** The lowest id whose record type is exactly "Output"; 0 when none. */
    virtual NodeID findOutputNodeId() const = 0;
    /** The ids of all records in ascending order (unavailable records included).
        On the message thread an empty list while another thread holds the graph lock. */
    virtual juce::Array<NodeID> getAllNodeIds() const = 0;
    /** A copy of the connection list. */
    virtual juce::Array<ConnectionManager::NodeConnection> getAllConnections() const = 0;
    /** The distinct source ids of the connections ending at the node. */
    virtual juce::Array<NodeID> getInputNodeIds (NodeID nodeId) const = 0;

    /** The node object or null. On the message thread it never waits for the
        graph lock: null while another thread holds it. */
    virtual LumoraNodes::LumoraNode* getNode (NodeID nodeId) const = 0;
    /** The node object or null, always waiting for the lock. */
    virtual LumoraNodes::LumoraNode* getUnifiedNode (NodeID nodeId) const = 0;
    /** The Input node, or null (also while the graph is being destroyed). */
    virtual LumoraNodes::LumoraInputNode* getInputNode() const = 0;
    /** The current generation's processing core of the node, or empty. */
    virtual std::shared_ptr<LumoraProcessingCore> getProcessingCore (NodeID nodeId) const = 0;

    /** Stores the output channel count unchanged. */
    virtual void setOutputChannelCount (int numChannels) = 0;
    /** Rebuilds the processing topology; false when the rebuild could not run now. */
    virtual bool rebuildGraphTopology() = 0;
    /** Prepares the graph's audio side for a sample rate and block size. */
    virtual void prepareToPlay (double sampleRate, int blockSize) = 0;

    /** Hands source loudness to every node that still needs it. */
    virtual void feedLoudnessToConsumers (float peak, float rms, float lufs) = 0;
    /** Names of hosted plug-ins that failed to prepare. */
    virtual juce::StringArray getExternalPluginPreparationErrors() const = 0;
    /** The graph's unified graph builder, may be null. */
    virtual IUnifiedGraphBuilder* getUnifiedGraphBuilder() const = 0;

    /** The render side of the active output. Graphs without outputs answer neutrally. */
    using ScopedDitheringSuppressor = RenderDitheringSuppressor;

    /** The active output's settings; the defaults when no output is active. */
    virtual OutputRenderSettings getActiveOutputSettings() const { return {}; }
    /** Stores a count of at least 1 as the active output's channel count. */
    virtual void setActiveOutputChannelCount (int) {}
    /** Stores the source word length (1 to 31, else 32) and re-derives the dither. */
    virtual void setActiveOutputSourceBitDepth (int) {}
    virtual NodeChannelTraits getNodeChannelTraits (NodeID) const { return {}; }
    virtual bool anyLoudnessConsumerNeedsData() const { return false; }
    virtual bool allLoudnessConsumersHaveValidSourceLoudness() const { return true; }
    /** Switches off the dither of the Output core a render streams through. */
    virtual ScopedDitheringSuppressor acquireDitheringSuppressor() { return {}; }
    /** The longest tail of the graph's audio nodes, in seconds. */
    virtual double getMaxUnifiedTailLengthSeconds() const { return 0.0; }
    virtual bool selectOutputForRender (NodeID) { return false; }
    virtual bool clearActiveOutputSelection() { return false; }

    /** Every node parameter's current value, keyed "<node id>.<parameter id>"
        (node id in decimal). A graph that reports no parameters answers empty. */
    virtual std::unordered_map<juce::String, float> snapshotAllParameters() const { return {}; }

    /** The same, or nothing when the graph stayed busy: the values are then
        unknown, which an empty map (a graph without parameters) must not stand
        for. */
    virtual std::optional<std::unordered_map<juce::String, float>> trySnapshotAllParameters() const
    {
        return snapshotAllParameters();
    }

    /** A digest of node ids, parameter states and connections, independent of
        the order in which connections were made. */
    virtual GraphFingerprint computeGraphFingerprint() const { return {}; }
    /** What the graph's audio nodes need from an offline render, OR-ed together. */
    virtual LumoraNodes::OfflineRenderCapabilities collectOfflineRenderCapabilities() const { return {}; }
    /** Runs every audio node's offline-render preparation in ascending id order,
        stopping at the first Fatal or Cancelled outcome. */
    virtual LumoraNodes::OfflineRenderAggregateResult prepareNodesForOfflineRender (const LumoraNodes::OfflineRenderPreparationContext& context)
    {
        LumoraNodes::OfflineRenderAggregateResult result;
        result.renderId = context.renderId;
        return result;
    }
    /** Drops the node properties the graph derived and cached (the latency memo). */
    virtual void invalidateNodePropertyCaches() {}

    /** Links the published generation's cores to their nodes before a render;
        context names the caller for diagnostics. */
    virtual void syncUnifiedNodesToCoresForRender (const juce::String& /*context*/) {}
    /** Applies every audio node's pending parameter changes for a render. */
    virtual void flushPendingParameterChangesForRender() {}
    /** What the unified builder builds the graph's current state from, for the
        output asked for (none: the active output); null when the graph cannot
        provide one. */
    virtual std::shared_ptr<const IUnifiedGraphBuildSource> createRenderGraphBuildSource (std::optional<NodeID> /*outputNodeId*/) const
    {
        return {};
    }
};

//==============================================================================
/** The payload from which render clones are built; the render clone layer adds
    its operation. */
class IRenderGraphCloneSource
{
public:
    virtual ~IRenderGraphCloneSource() = default;

    /** The complete preset state of the graph as a render clone payload. */
    virtual RenderClonePayload createRenderClonePayload() const = 0;
};

//==============================================================================
/** The edits that undoable canvas actions perform and revert. Node state saving
    and loading join it with the node-state form. */
class IUndoableGraphEditTarget
{
public:
    virtual ~IUndoableGraphEditTarget() = default;

    /** The new node's id, the existing Input node's id, or 0 when nothing was added. */
    virtual NodeID addNode (const juce::String& type, const juce::String& name, juce::Point<double> position) = 0;
    /** The id on success, 0 otherwise; id 0 behaves as addNode. */
    virtual NodeID addNodeWithId (const juce::String& type, const juce::String& name,
                                  juce::Point<double> position, NodeID id) = 0;
    /** True when the node (or the record of an unavailable node) was taken out. */
    virtual bool removeNode (NodeID nodeId) = 0;

    /** A copy of the node's record, empty for an unknown id. */
    virtual std::optional<NodeInfo> getNodeInfo (NodeID nodeId) const = 0;
    virtual LumoraNodes::LumoraNode* getUnifiedNode (NodeID nodeId) const = 0;
    /** Always null here; the canvas subclass answers with its annotation node. */
    virtual LumoraNodes::LumoraVisualNode* getVisualNodeForUndo (NodeID nodeId) = 0;
    virtual juce::Array<ConnectionManager::NodeConnection> getAllConnections() const = 0;

    virtual bool connectNodes (NodeID sourceId, int sourceChannel, NodeID destId, int destChannel, int sourcePin) = 0;
    virtual bool disconnectNodes (NodeID sourceId, int sourceChannel, NodeID destId, int destChannel, int sourcePin) = 0;

    virtual void setNodePosition (NodeID nodeId, juce::Point<double> position) = 0;
    /** "zOrder", "customData", "x" and "y"; false for other properties and unknown ids. */
    virtual bool setNodeProperty (NodeID nodeId, const juce::Identifier& property, const juce::var& value) = 0;

    /** The "node" state tree of one node (invalid for an unknown id), and its reverse. */
    virtual juce::ValueTree saveNodeState (NodeID nodeId) const = 0;
    virtual bool loadNodeState (NodeID nodeId, const juce::ValueTree& tree) = 0;

    virtual void sendChangeMessage (ChangeType change, ChangeOrigin origin) = 0;
    virtual RenderLifecycleController* getRenderLifecycleController() const = 0;
    virtual IUndoHost& getUndoHost() = 0;
};
} // namespace lumora
