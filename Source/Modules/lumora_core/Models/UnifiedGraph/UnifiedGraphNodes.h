#pragma once

// Small processing-graph nodes of the unified graph that stand between other
// nodes: the chain adapter that owns a built chain, the channel-masking
// forwarder of a channel-splitter pin, and the forwarding and bridge nodes
// that pass another node's output on.

#include "lumora_engine/graph/Node.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

namespace LumoraNodes
{
class LumoraInputNode;
}

namespace lumora::unified
{
using Node = lumora::graph::Node;

/** Copies a node's processed output into the block a node is asked to fill.

    The smaller channel count is copied for the smaller frame count n; context
    channels the source lacks are silent, and so is every frame from n to the end
    of the block. A source with no channel or no frame gives a silent block. With
    monoToStereo, a mono source under an exactly stereo block fills both channels.
    The context's MIDI is cleared, then (with copyMidi) the source's merged in.
    Copies between the same memory are skipped. Real-time safe apart from the
    MIDI merge. */
void copyNodeOutputToContext (const Node::AudioAndMidiBuffer& source, Node::ProcessContext& context,
                              bool copyMidi, bool monoToStereo);

//==============================================================================
/** What a successful chain build returns: it owns the chain root and every node
    the build kept by id, reports the root's properties under its own id and
    copies the root's output (MIDI passed, mono spread to stereo).

    The owned nodes are destroyed before the root. */
class UnifiedLumoraChainAdapter final : public Node
{
public:
    UnifiedLumoraChainAdapter (std::unique_ptr<Node> root,
                               std::map<uint32_t, std::unique_ptr<Node>> ownedNodes,
                               uint64_t nodeId);
    ~UnifiedLumoraChainAdapter() override;

    std::vector<Node*> getDirectInputNodes() override;
    lumora::graph::NodeProperties getNodeProperties() override;
    bool isReadyToProcess() override;
    void prepareToPlay (const lumora::graph::PlaybackInitialisationInfo&) override {}
    void process (ProcessContext& context) override;

    Node* getRoot() const noexcept { return root.get(); }
    size_t getNumOwnedNodes() const noexcept { return ownedNodes.size(); }

private:
    std::unique_ptr<Node> root;
    std::map<uint32_t, std::unique_ptr<Node>> ownedNodes;
    uint64_t nodeId = 0;
};

//==============================================================================
/** One output pin of a channel splitter: passes one channel of its input on its
    channel 0 and silences every other channel. It passes no MIDI. The input is
    not owned. */
class ChannelMaskingForwarder final : public Node
{
public:
    ChannelMaskingForwarder (Node* input, int channel, uint64_t nodeId);

    std::vector<Node*> getDirectInputNodes() override;
    lumora::graph::NodeProperties getNodeProperties() override;
    bool isReadyToProcess() override;
    void prepareToPlay (const lumora::graph::PlaybackInitialisationInfo&) override {}
    void process (ProcessContext& context) override;

    int getChannel() const noexcept { return channel; }
    Node* getInput() const noexcept { return input; }

private:
    Node* input = nullptr;
    int channel = 0;
    uint64_t nodeId = 0;
};

//==============================================================================
/** Process-wide counter from which every ForwardingAdapter id is drawn. */
struct ForwardingAdapterID
{
    static std::atomic<uint64_t> g_sharedCounter;
};

/** A non-owning proxy for a node owned elsewhere in the processing graph, so that
    it can appear as the input of a further node. It reports the source's
    properties under a fresh id on every query (0xAFAD in bits 63..48, the
    counter's low 32 bits below) and a silent stereo block without a source. */
class ForwardingAdapter final : public Node
{
public:
    ForwardingAdapter (Node* source, bool forwardMidi);

    std::vector<Node*> getDirectInputNodes() override;
    lumora::graph::NodeProperties getNodeProperties() override;
    bool isReadyToProcess() override;
    void prepareToPlay (const lumora::graph::PlaybackInitialisationInfo& info) override;
    AudioAndMidiBuffer getProcessedOutput() override;
    void process (ProcessContext& context) override;

    Node* getSource() const noexcept { return source; }

    static uint64_t makeId (uint64_t counterValue) noexcept { return (uint64_t { 0xAFAD } << 48) | (counterValue & 0xffffffffull); }

private:
    Node* source = nullptr;
    bool forwardMidi = false;
    lumora::graph::AudioStorage silence;
    lumora::graph::MidiMessageArray emptyMidi;
};

//==============================================================================
/** Owns one source and delivers it with at least the target channel count: a
    mono source is doubled to left and right, missing channels are silent and
    channels beyond the output are dropped. Copies through a staging buffer sized
    at preparation, so processing never allocates. */
class RobustForwardingBridgeNode final : public Node
{
public:
    RobustForwardingBridgeNode (std::unique_ptr<Node> source, int targetChannelCount, int ownerId);

    std::vector<Node*> getDirectInputNodes() override;
    lumora::graph::NodeProperties getNodeProperties() override;
    bool isReadyToProcess() override;
    void prepareToPlay (const lumora::graph::PlaybackInitialisationInfo& info) override;
    void process (ProcessContext& context) override;

    uint64_t getNodeId() const noexcept { return nodeId; }
    int getTargetChannelCount() const noexcept { return targetChannelCount; }
    int getStagingChannels() const noexcept { return staging.getNumChannels(); }
    int getStagingFrames() const noexcept { return staging.getNumSamples(); }

    /** 0xBF1D6E in bits 63..32, the owner's low 16 bits, then the low 16 bits of a
        process-wide counter that advances once per call. */
    static uint64_t computeUniqueNodeId (int ownerId) noexcept;

private:
    std::unique_ptr<Node> source;
    int targetChannelCount = 2;
    int ownerId = 0;
    int blockSize = 512;
    uint64_t nodeId = 0;
    lumora::graph::AudioStorage staging;
};

//==============================================================================
/** A non-owning pass-through over an engine node, under an id of its own. */
class TENodeWrapper final : public Node
{
public:
    TENodeWrapper (Node* wrapped, uint64_t nodeId);

    std::vector<Node*> getDirectInputNodes() override;
    lumora::graph::NodeProperties getNodeProperties() override;
    bool isReadyToProcess() override;
    void prepareToPlay (const lumora::graph::PlaybackInitialisationInfo&) override {}
    void process (ProcessContext& context) override;

private:
    Node* wrapped = nullptr;
    uint64_t nodeId = 0;
};

//==============================================================================
/** The Input node's place when the builder has an internal input node: forwards
    that node's output and applies the Input node's fades, normalisation gain and
    EQ matching. Without an internal node the block is silent. */
class InputNodeForwarder final : public Node
{
public:
    InputNodeForwarder (std::shared_ptr<LumoraNodes::LumoraInputNode> inputNode, Node* internalNode, uint64_t nodeId);

    std::vector<Node*> getDirectInputNodes() override;
    lumora::graph::NodeProperties getNodeProperties() override;
    bool isReadyToProcess() override;
    void prepareToPlay (const lumora::graph::PlaybackInitialisationInfo& info) override;
    void process (ProcessContext& context) override;

private:
    std::shared_ptr<LumoraNodes::LumoraInputNode> inputNode;
    Node* internalNode = nullptr;
    uint64_t nodeId = 0;
};

//==============================================================================
/** The set of nodes from which `start` can be reached along the connections,
    `start` included. Visited ids are skipped, so cycles end. */
template <typename ConnectionList, typename IdSet>
void walkUpstream (uint32_t start, const ConnectionList& connections, IdSet& visited)
{
    std::vector<uint32_t> pending { start };

    while (! pending.empty())
    {
        const auto id = pending.back();
        pending.pop_back();

        if (! visited.insert (id).second)
            continue;

        // Pushed in reverse so that sources are visited in connection order.
        std::vector<uint32_t> sources;

        for (const auto& c : connections)
            if (c.destNodeId == id)
                sources.push_back (c.sourceNodeId);

        for (auto it = sources.rbegin(); it != sources.rend(); ++it)
            pending.push_back (*it);
    }
}
} // namespace lumora::unified
