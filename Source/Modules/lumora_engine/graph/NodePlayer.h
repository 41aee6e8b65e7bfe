#pragma once

#include "lumora_engine/graph/Node.h"

namespace lumora::graph
{
/** Plays a graph of nodes from its root.

    Construction collects every node reachable from the root through
    getDirectInputNodes() (each node once, by address), orders them so that every
    input comes before its consumers, asks each node once for its properties (in
    that order; see Node::getCachedNodeProperties), prepares each node once in
    that order and gives it its output buffer. The build's cost is linear in the
    number of nodes and edges, however deeply sub-graphs are shared. Construction allocates and may take long: build a
    player on the configuring thread, never on the audio thread.

    process() renders one block: it marks every node unprocessed, processes them
    in order and then adds the root's output into the context's audio (over the
    smaller channel count) and merges the root's MIDI into the context's MIDI. The
    caller clears the context beforehand. Blocks longer than the prepared block
    size are rendered in pieces of at most that size. process() neither allocates
    nor locks; it has one caller at a time.

    A graph in which a node is (through others) its own input is refused: the
    player prepares nothing, isValid() is false, getErrorMessage() says why and
    process() renders nothing.

    The player owns the root (and through it whatever the root owns). Nodes
    that point into storage the root does not own (another object's nodes,
    counters or flags) are kept safe by handing that storage's owner to the
    constructor: the player holds it and lets go of it only after the whole
    graph has been destroyed. The player may be destroyed on any thread that is
    not processing it. */
class SimpleNodePlayer
{
public:
    SimpleNodePlayer (std::unique_ptr<Node> rootNode, double sampleRate, int blockSize,
                      std::shared_ptr<const void> storageOwner = {});
    ~SimpleNodePlayer();

    SimpleNodePlayer (const SimpleNodePlayer&) = delete;
    SimpleNodePlayer& operator= (const SimpleNodePlayer&) = delete;

    /** False when the graph was refused (see getErrorMessage()). A player over no
        root is valid and renders nothing. */
    bool isValid() const noexcept                           { return errorMessage.isEmpty(); }

    /** Why the graph was refused, or empty. */
    const juce::String& getErrorMessage() const noexcept    { return errorMessage; }

    /** How often, summed over the graph's nodes, a node met an input that had not
        processed the block it was processing (see Node::getNumUnprocessedInputs).
        Non-zero means the graph misdeclares its inputs and blocks lacked audio.
        Safe to call while another thread processes (it reads atomic counters). */
    uint64_t getNumUnprocessedInputs() const noexcept;

    /** Renders one block into the context's buffers (adding to what is there). */
    void process (const Node::ProcessContext& context);

    Node* getNode() const noexcept                          { return graph.rootNode.get(); }
    double getSampleRate() const noexcept                   { return sampleRate; }
    int getBlockSize() const noexcept                       { return blockSize; }

    /** Every node of the graph, inputs first, the root last. */
    const std::vector<Node*>& getOrderedNodes() const noexcept { return graph.orderedNodes; }
    NodeGraph& getNodeGraph() noexcept                      { return graph; }

    /** The nodes reachable from root, each once, inputs before consumers. A node
        met again while its own inputs are still being visited (a cycle) is not
        followed a second time; when cycleLength is given it receives the number
        of nodes on the first cycle met, or 0 when there is none. */
    static std::vector<Node*> createOrderedNodeList (Node& root, int* cycleLength = nullptr);

private:
    std::shared_ptr<const void> storageOwner; // declared first: released after the graph
    NodeGraph graph;
    juce::String errorMessage;
    double sampleRate = 44100.0;
    int blockSize = 512;
};
} // namespace lumora::graph
