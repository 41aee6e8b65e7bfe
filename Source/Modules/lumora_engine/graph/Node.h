#pragma once

#include "lumora_engine/graph/AudioViews.h"
#include "lumora_engine/graph/MidiMessageArray.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace lumora::graph
{
class Node;

/** What a node tells the framework about its output. The node id is only a
    label: several nodes may report the same value and a node may report a
    different value on every call, so the framework identifies nodes by address. */
struct NodeProperties
{
    bool hasAudio = false;
    bool hasMidi = false;
    int numberOfChannels = 0;
    int latencyNumSamples = 0;
    size_t nodeID = 0;
};

/** The graph a player has built: the root it owns and every node reachable from
    it, inputs before their consumers (the root last). A default-constructed
    graph is empty and may be handed to nodes that are prepared outside a player. */
class NodeGraph
{
public:
    NodeGraph() = default;

    std::unique_ptr<Node> rootNode;
    std::vector<Node*> orderedNodes;
};

/** Handed to every node when a player prepares it. */
struct PlaybackInitialisationInfo
{
    double sampleRate = 0.0;
    int blockSize = 0;
    NodeGraph& nodeGraph;
};

/** A processing-graph node with one audio and MIDI output.

    The framework (SimpleNodePlayer) asks each node for its direct inputs, orders
    the nodes so that inputs are processed before their consumers, asks every
    node once for its properties (inputs first, so a node that derives its
    properties from its inputs finds theirs already known through
    getCachedNodeProperties()), prepares every node once and gives it an output
    buffer of numberOfChannels (at least 1) channels by the block size. For every block it resets each
    node's processed flag and calls process() once per node, on a cleared view of
    the node's own buffer cut to the block length.

    Inputs may or may not be owned by the node; a node may feed several consumers.
    A node may be destroyed on any thread, but never while it is being processed.
    process() runs on an audio or render thread and must neither allocate nor lock. */
class Node
{
public:
    /** A node's processed output, or the destination of a block. */
    struct AudioAndMidiBuffer
    {
        AudioView audio;
        MidiMessageArray& midi;
    };

    /** One block: its length, its sample range on the player's timeline, and the
        buffers to fill. */
    struct ProcessContext
    {
        int numSamples = 0;
        juce::Range<int64_t> referenceSampleRange {};
        AudioAndMidiBuffer buffers;
    };

    Node();
    virtual ~Node();

    Node (const Node&) = delete;
    Node& operator= (const Node&) = delete;

    //==============================================================================
    /** The output of the last processed block: the node's own buffer cut to the
        block length. A node that passes another node's output on may return that
        one instead. */
    virtual AudioAndMidiBuffer getProcessedOutput();

    /** The nodes whose output this node reads in process(). */
    virtual std::vector<Node*> getDirectInputNodes();

    /** Nodes the node owns and runs itself; the framework does not process them. */
    virtual std::vector<Node*> getInternalNodes();

    virtual NodeProperties getNodeProperties() = 0;

    /** The node's properties as the player building it has recorded them, or,
        when no build is under way, a fresh getNodeProperties(). A node that
        derives its properties from its inputs asks them through this, so that a
        build asks every node once however often sub-graphs are shared. */
    NodeProperties getCachedNodeProperties();

    /** Whether the node could process now. The player processes in graph order and
        does not wait for this. */
    virtual bool isReadyToProcess();

    /** Bytes held by the node's output buffer. */
    virtual size_t getAllocatedBytes() const;

    /** Called once by the player before the first block, after the node's inputs
        have been prepared. May allocate. */
    virtual void prepareToPlay (const PlaybackInitialisationInfo&);

    /** Called before a block is processed; does nothing unless overridden. */
    virtual void prefetchBlock (juce::Range<int64_t> referenceSampleRange);

    /** Fills the context's buffers, which start cleared. */
    virtual void process (ProcessContext&) = 0;

    /** Called before process() in the same block; does nothing unless overridden. */
    virtual void preProcess (int numSamples, juce::Range<int64_t> referenceSampleRange);

    //==============================================================================
    /** True once the node has processed the current block (acquire load). */
    bool hasProcessed() const noexcept          { return processed.load (std::memory_order_acquire); }

    /** Processes this node alone on its own output buffer for one block. Does
        nothing when the node has already processed the current block. */
    void process (int numSamples, juce::Range<int64_t> referenceSampleRange);

    //==============================================================================
    /** Framework side: prepares the node and allocates its output buffer. */
    void initialise (const PlaybackInitialisationInfo&);

    /** Framework side: records getNodeProperties() for the build under way. */
    void cacheNodeProperties();

    /** Framework side: forgets the recorded properties (the build has ended). */
    void clearCachedNodeProperties() noexcept      { hasCachedProperties = false; }

    /** How often, since preparation, the node met an input that had not processed
        the current block (that block then lacks the input). Counted on the audio
        thread without allocating or locking. */
    uint32_t getNumUnprocessedInputs() const noexcept   { return unprocessedInputs.load (std::memory_order_relaxed); }

    /** Framework side: marks the node as not yet processed for the coming block. */
    void prepareForNextBlock() noexcept         { processed.store (false, std::memory_order_relaxed); }

    /** The number of frames the output buffer can take (the prepared block size). */
    int getOutputCapacity() const noexcept      { return outputAudio.getNumSamples(); }
    int getOutputNumChannels() const noexcept   { return outputAudio.getNumChannels(); }

protected:
    /** Called from process() by a node that finds an input which has not processed
        the current block; real-time safe. */
    void reportUnprocessedInput() noexcept     { unprocessedInputs.fetch_add (1, std::memory_order_relaxed); }

private:
    AudioStorage outputAudio;
    MidiMessageArray outputMidi;
    int numSamplesProcessed = 0;
    std::atomic<bool> processed { false };
    std::atomic<uint32_t> unprocessedInputs { 0 };
    NodeProperties cachedProperties;
    bool hasCachedProperties = false;
};
} // namespace lumora::graph
