#pragma once

#include "lumora_engine/graph/Node.h"

#include <juce_core/juce_core.h>

#include <array>
#include <atomic>
#include <memory>

namespace lumora::engine_bridge::internal
{
/** The source of an insert-mode graph: plays the blocks a caller hands in.

    One producer (the caller's audio callback, through publish) and one consumer
    (process, on the thread that runs the graph) share three slots: the producer
    fills its own slot and swaps it into the middle, the consumer swaps the
    middle slot out before every block. Neither side waits and neither touches
    the other's slot. Everything is allocated at construction (8192 frames per
    slot); process allocates nothing. */
class BufferSourceNode final : public graph::Node
{
public:
    static constexpr int maxFramesPerSlot = 8192;

    /** The channel count is clamped to 2..16. */
    BufferSourceNode (int numChannels, size_t nodeId);

    /** Producer side: copies a block into the producer's slot and publishes it.
        A null buffer or a sample count outside 1..8192 publishes a slot marked
        not valid, so the next processed block is silent. */
    void publish (const juce::AudioBuffer<float>* buffer, int numSamples, double blockTime) noexcept;

    int getNumChannels() const noexcept { return numChannels; }
    int getMaxBlockSize() const noexcept { return maxBlockSize; }

    graph::NodeProperties getNodeProperties() override;
    bool isReadyToProcess() override { return true; }
    void prepareToPlay (const graph::PlaybackInitialisationInfo&) override;
    void process (ProcessContext&) override;

private:
    struct BlockSlot
    {
        juce::AudioBuffer<float> audio;
        int numSamples = 0;
        double blockTime = 0.0;
        std::atomic<bool> valid { false };
    };

    void copyBufferData (const BlockSlot& slot, int count) noexcept;

    const int numChannels;
    const size_t nodeId;
    int maxBlockSize = 512;
    juce::AudioBuffer<float> scratch;
    int scratchUsedFrames = 0; // scratch frames from here on are known to be silent
    std::array<BlockSlot, 3> slots;
    int writeIndex = 0;
    std::atomic<int> publishedIndex { 1 };
    int readIndex = 2;
};
} // namespace lumora::engine_bridge::internal

namespace lumora::engine_bridge
{
/** Forwards a source node the caller owns, under an id of its own. */
class NonOwningEditSourceNode final : public graph::Node
{
public:
    NonOwningEditSourceNode (graph::Node* wrappedNode, size_t nodeId);

    std::vector<graph::Node*> getDirectInputNodes() override;
    graph::NodeProperties getNodeProperties() override;
    bool isReadyToProcess() override;
    void prepareToPlay (const graph::PlaybackInitialisationInfo&) override {}
    void process (ProcessContext&) override;

private:
    graph::Node* wrapped = nullptr;
    size_t nodeId = 0;
};

/** Owns a node made from an Edit's content and forwards it under an id of its
    own, keeping alive the read-ahead thread that node's file readers use (or
    none) until the node itself has gone. */
class EditContentSourceNode final : public graph::Node
{
public:
    EditContentSourceNode (std::unique_ptr<graph::Node> content, std::shared_ptr<juce::TimeSliceThread> readAheadThread,
                           size_t nodeId);
    ~EditContentSourceNode() override;

    graph::Node* getContentNode() const noexcept { return content.get(); }

    std::vector<graph::Node*> getDirectInputNodes() override { return forward.getDirectInputNodes(); }
    graph::NodeProperties getNodeProperties() override { return forward.getNodeProperties(); }
    bool isReadyToProcess() override { return forward.isReadyToProcess(); }
    void prepareToPlay (const graph::PlaybackInitialisationInfo&) override {}
    void process (ProcessContext& context) override { forward.process (context); }

private:
    // The thread is declared first so that it outlives the readers of the content.
    std::shared_ptr<juce::TimeSliceThread> readAheadThread;
    std::unique_ptr<graph::Node> content;
    NonOwningEditSourceNode forward;
};

/** Produces silence on a fixed channel count (2..16). */
class SilentNode final : public graph::Node
{
public:
    SilentNode (int numChannels, size_t nodeId);

    graph::NodeProperties getNodeProperties() override;
    bool isReadyToProcess() override { return true; }
    void prepareToPlay (const graph::PlaybackInitialisationInfo&) override {}
    void process (ProcessContext&) override;

private:
    int numChannels = 2;
    size_t nodeId = 0;
};
} // namespace lumora::engine_bridge
