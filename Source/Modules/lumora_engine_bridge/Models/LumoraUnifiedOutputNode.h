#pragma once

#include "lumora_engine/graph/Node.h"

#include <memory>
#include <vector>

/** The root of every unified processing graph. Forwards its input's audio and
    MIDI unchanged (silence where the input has no channel or frame), reports 2
    channels when its input reports none and never a negative latency, and
    keeps alive nodes the graph needs that are no direct input (the insert-mode
    buffer source). */
class LumoraUnifiedOutputNode final : public lumora::graph::Node
{
public:
    LumoraUnifiedOutputNode (std::unique_ptr<lumora::graph::Node> input, size_t nodeId,
                             std::vector<std::unique_ptr<lumora::graph::Node>> ownedNodes = {});

    /** The owned nodes go first (last first), then the input. */
    ~LumoraUnifiedOutputNode() override;

    void addOwnedNode (std::unique_ptr<lumora::graph::Node> node);
    const std::vector<std::unique_ptr<lumora::graph::Node>>& getOwnedNodes() const noexcept { return ownedNodes; }
    lumora::graph::Node* getInput() const noexcept { return input.get(); }

    std::vector<lumora::graph::Node*> getDirectInputNodes() override;
    lumora::graph::NodeProperties getNodeProperties() override;
    bool isReadyToProcess() override;
    void prepareToPlay (const lumora::graph::PlaybackInitialisationInfo&) override {}
    void process (ProcessContext&) override;

private:
    std::unique_ptr<lumora::graph::Node> input;
    size_t nodeId = 0;
    std::vector<std::unique_ptr<lumora::graph::Node>> ownedNodes;
};
