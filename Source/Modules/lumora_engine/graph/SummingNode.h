#pragma once

#include "lumora_engine/graph/LatencyProcessor.h"
#include "lumora_engine/graph/Node.h"

namespace lumora::graph
{
/** Adds the outputs of its inputs.

    Inputs of unequal latency are aligned: each input is delayed by the
    difference between the largest input latency and its own, and the node
    reports that largest latency. The node reports audio when any input does,
    the largest input channel count and MIDI when any input has MIDI (input MIDI
    is merged). Each input channel is added to the output channel of the same
    number. An input that has not processed the block is left out and counted
    (Node::getNumUnprocessedInputs).

    With double precision on (setDoubleProcessingPrecision, before preparation)
    and at least two inputs, the sum is formed in double precision. */
class SummingNode : public Node
{
public:
    /** Inputs that live elsewhere; they must outlive this node. */
    explicit SummingNode (std::vector<Node*> inputs);

    /** Inputs owned by this node. */
    explicit SummingNode (std::vector<std::unique_ptr<Node>> ownedInputs);

    /** Owned inputs followed by referenced ones. */
    SummingNode (std::vector<std::unique_ptr<Node>> ownedInputs, std::vector<Node*> referencedInputs);

    ~SummingNode() override;

    void setDoubleProcessingPrecision (bool shouldSumInDouble) noexcept   { useDoublePrecision = shouldSumInDouble; }
    bool getDoubleProcessingPrecision() const noexcept                    { return useDoublePrecision; }

    std::vector<Node*> getDirectInputNodes() override;
    NodeProperties getNodeProperties() override;
    bool isReadyToProcess() override;
    void prepareToPlay (const PlaybackInitialisationInfo&) override;
    void process (ProcessContext&) override;

private:
    std::vector<std::unique_ptr<Node>> ownedNodes;
    std::vector<Node*> inputs;
    std::vector<std::unique_ptr<LatencyProcessor>> latencyProcessors;
    AudioStorage alignedScratch;
    juce::AudioBuffer<double> doubleSum;
    bool useDoublePrecision = false;
    bool preparedForDouble = false;
};
} // namespace lumora::graph
