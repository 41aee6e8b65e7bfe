#pragma once

#include "lumora_core/Models/IUnifiedGraphBuilder.h"
#include "lumora_core/Models/NodeRegistry.h"
#include "lumora_core/Models/UnifiedGraph/TapResolution.h"
#include "lumora_engine/graph/Node.h"
#include "lumora_engine_bridge/Models/EngineBridgeInterfaces.h"
#include "lumora_engine_bridge/Models/UnifiedPlayPosition.h"

#include <juce_core/juce_core.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

class LumoraNodeGraph;

namespace lumora::engine_bridge::internal
{
class BufferSourceNode;
}

/** The result record of TracktionUnifiedGraphBuilder::build. */
class TracktionGraphBuildResult final : public lumora::GraphBuildResult
{
public:
    TracktionGraphBuildResult (lumora::GraphBuildStatus status, std::string diagnostic,
                               std::unique_ptr<lumora::graph::Node> root = {});

    lumora::GraphBuildStatus status() const override { return buildStatus; }
    std::string diagnosticMessage() const override { return diagnostic; }
    std::unique_ptr<lumora::graph::Node> takeRootNode() override { return std::move (rootNode); }

    lumora::GraphBuildStatus buildStatus;
    std::string diagnostic;
    std::unique_ptr<lumora::graph::Node> rootNode;
};

/** True when the record's type is "Output", directly or after normalisation. */
bool isSnapshotOutputNode (const NodeRegistry::GraphBuildNodeSnapshot& node);

/** Turns a frozen snapshot of a node graph into one rooted processing graph.

    The graph is fed from the preview edit (the edit source) or, in insert mode,
    from the blocks a caller hands in through setInsertModeBuffer (a buffer
    source owned by the root). Between source and root stand the chain of the
    graph's processing cores, a tap fan-out node for the taps off the primary
    output path, and a LumoraUnifiedOutputNode as root. A graph without a route
    from its input to an output renders silence on the graph's output channels.

    Builds run on the message thread or a thread with exclusive access to the
    graph, under the graph's rebuild-coordinator lock; the audio thread only
    touches what the builder publishes through atomics. */
class TracktionUnifiedGraphBuilder final : public lumora::IUnifiedGraphBuilder,
                                           public lumora::IUnifiedPlayPositionDriver
{
public:
    /** The graph-side steps a build runs: the generation of processing cores
        for an output, the chain of those cores fed from a source node (filling
        the tap resolution), whether the chain build met a node it cannot build
        yet (it is retried later), and the staging of the caller's block for a graph
        that forces input pass-through (audio thread). An empty step builds
        nothing. */
    struct GraphSteps
    {
        std::function<std::shared_ptr<lumora::GraphGeneration> (NodeID output, const NodeRegistry::GraphBuildSnapshot&, bool forcePassthrough)> buildGeneration;
        std::function<std::unique_ptr<lumora::graph::Node> (NodeID output, lumora::graph::Node* source, TapSourceResolution&)> buildChain;
        std::function<bool()> isChainRetryRequested;
        std::function<void (const juce::AudioBuffer<float>&, int numSamples)> stagePassthroughInput;
    };

    /** Every node the builder makes gets its counter value with these bits set. */
    static constexpr uint32_t nodeIdBits = 0xFFF00000u;

    explicit TracktionUnifiedGraphBuilder (LumoraNodeGraph& graph);
    TracktionUnifiedGraphBuilder (LumoraNodeGraph& graph, GraphSteps steps);
    ~TracktionUnifiedGraphBuilder() override;

    /** The steps the graph itself provides. */
    static GraphSteps makeGraphSteps (LumoraNodeGraph& graph);

    //==============================================================================
    std::unique_ptr<lumora::GraphBuildResult> build (const lumora::IUnifiedGraphBuildSource& source) override;

    lumora::PreparedGraphHandle buildUnifiedGraph (std::optional<NodeID> outputNodeId,
                                                   lumora::graph::Node* externalSource,
                                                   bool deferPublication) override;

    lumora::PreparedGraphHandle buildUnifiedGraphFromSnapshot (const NodeRegistry::GraphBuildSnapshot& snapshot,
                                                               std::optional<NodeID> outputNodeId,
                                                               lumora::graph::Node* externalSource,
                                                               bool deferPublication);

    /** A unified output node over a silent node on the graph's output channel
        count (2 when below 1, at most 16). */
    std::unique_ptr<lumora::graph::Node> createSilentGraph (const juce::String& reason);

    //==============================================================================
    bool isInsertMode() const override { return insertMode.load (std::memory_order_acquire); }
    void setInsertMode (bool shouldBeOn) override { insertMode.store (shouldBeOn, std::memory_order_release); }
    juce::AudioBuffer<float>* getInsertModeBuffer() const override { return insertModeBuffer.load (std::memory_order_acquire); }
    void setInsertModeBuffer (juce::AudioBuffer<float>* buffer, int numSamples, double blockTime) override;

    /** The graph's output channel count (2..16), raised to the largest output
        channel count of the graph's nodes, at most 16. */
    int calculateRequiredBufferSourceChannels() const;

    /** True when the graph has an audio session with an Edit. */
    bool canBuildUnifiedGraph() const override;

    //==============================================================================
    /** The edit source of a build: a DynamicEditSource (2 channels) over the
        waiting pending edit node when there is one, else over the edit's current
        content (headless or offline), else (insert mode) over a new buffer
        source, else over nothing; null without a session that has an Edit. */
    std::unique_ptr<lumora::graph::Node> buildTracktionChain();

    /** A node that plays the wave clips of the session's Edit at this builder's
        play position (an EditContentSourceNode over createNodeForEdit), or null:
        without a session that has an Edit, outside offline rendering while the
        session's playback context is not ready, and when the Edit has nothing
        to play. Preview sessions read their files ahead on a thread of the
        builder's; offline sessions and headless runs, whose graphs run on render
        threads, read them directly. Message thread. */
    std::unique_ptr<lumora::graph::Node> createEditSourceFromCurrentContent();

    /** Stores an edit node made ahead of a build (the one waiting before is
        destroyed); the next edit-source build takes it. */
    void setPendingEditNode (std::unique_ptr<lumora::graph::Node> node);
    bool hasPendingEditNode() const;

    /** The buffer source of the latest successful insert-mode build (or null). */
    lumora::engine_bridge::internal::BufferSourceNode* getActiveBufferSource() const noexcept { return activeBufferSource.load (std::memory_order_acquire); }

    /** A fresh id: the counter's value with nodeIdBits set. */
    size_t takeNodeId() noexcept { return (size_t) (nextNodeId.fetch_add (1, std::memory_order_relaxed) | nodeIdBits); }

    //==============================================================================
    // The play position of the graph it builds (see UnifiedPlayPosition): the
    // edit-source build makes the audible-time cell and the process state over
    // the session's Edit; the node-graph plug-in moves it once per block.

    void updateUnifiedPosition (double editTime, bool isPlaying, double sampleRate,
                                juce::Range<std::int64_t> referenceRange) override
    {
        playPosition.updateUnifiedPosition (editTime, isPlaying, sampleRate, referenceRange);
    }
    double getAudibleTime() const noexcept { return playPosition.getAudibleTime(); }
    void refreshLoopStateSnapshot() { playPosition.refreshLoopStateSnapshot(); }
    UnifiedPlayPosition& getPlayPosition() noexcept { return playPosition; }

private:
    /** The session's Edit, or null; real-time safe. */
    lumora::engine::Edit* getSessionEdit() const noexcept;
    /** Edit-source builds: the audible-time cell and the process state over the
        session's Edit (with its continuity callback) once, the loop state each time. */
    void preparePlayPosition();

    lumora::PreparedGraphHandle buildInsertModeGraph (const NodeRegistry::GraphBuildSnapshot&, std::optional<NodeID>,
                                                      lumora::graph::Node* externalSource, bool deferPublication);
    lumora::PreparedGraphHandle buildEditSourceGraph (const NodeRegistry::GraphBuildSnapshot&, std::optional<NodeID>,
                                                      lumora::graph::Node* externalSource, bool deferPublication);
    std::unique_ptr<lumora::graph::Node> buildLumoraChainFromSnapshot (const NodeRegistry::GraphBuildSnapshot&,
                                                                       std::optional<NodeID> requestedOutput,
                                                                       TapSourceResolution& resolution);
    std::unique_ptr<lumora::graph::Node> combineChains (const NodeRegistry::GraphBuildSnapshot&,
                                                        std::unique_ptr<lumora::graph::Node> source,
                                                        std::unique_ptr<lumora::graph::Node> chain,
                                                        const TapSourceResolution& resolution,
                                                        std::optional<NodeID> requestedOutput);
    std::unique_ptr<lumora::graph::Node> wrapWithTapFanout (std::unique_ptr<lumora::graph::Node> top,
                                                           std::vector<lumora::graph::TapFanoutEntry> entries);
    void configureTapChannelCounts (const NodeRegistry::GraphBuildSnapshot&);
    int clampedOutputChannelCount() const;

    LumoraNodeGraph& graph;
    GraphSteps steps;
    std::atomic<uint32_t> nextNodeId { 0 };
    lumora::graph::Node* currentSourceNode = nullptr;

    std::atomic<bool> insertMode { false };
    std::atomic<juce::AudioBuffer<float>*> insertModeBuffer { nullptr };
    int insertModeNumSamples = 0;
    double insertModeBlockTime = 0.0;
    std::atomic<lumora::engine_bridge::internal::BufferSourceNode*> activeBufferSource { nullptr };

    // Shared with the edit-content nodes that read through it, so that it stops
    // only once the last of them (possibly inside a published graph) has gone.
    std::shared_ptr<juce::TimeSliceThread> editReadAheadThread;

    std::unique_ptr<lumora::graph::Node> pendingEditNode;
    juce::CriticalSection pendingEditNodeLock;

    // Declared last: its destructor clears the continuity callback first.
    UnifiedPlayPosition playPosition { [this] { return getSessionEdit(); } };
};
