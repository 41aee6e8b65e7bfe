#pragma once

#include "lumora_core/Models/LumoraNodes/LumoraDelegatingProcessingCore.h"
#include "lumora_core/Models/LumoraNodes/LumoraGateNode.h"

/** The processing core of the gate (core type "Gate"). Keeps its own copy of the
    gate's seven main parameters ("threshold", "range", "attack", "hold",
    "release", "hysteresis", "mix"), limits every change and mirrors it into the
    node, and asks the node for 16 channels before each preparation.

    With the node's side-chain on and a source id set, every block looks the
    source up among the node's inputs (processed this cycle, node id equal to the
    source id), copies its output into the core's side-chain buffer and hands
    both to processAudioBufferWithSidechain; otherwise the node is keyed by its
    own input through the template's path.

    Threads: as the delegating core's. */
class LumoraGateProcessingCore : public LumoraDelegatingProcessingCore<LumoraNodes::LumoraGateNode>
{
public:
    explicit LumoraGateProcessingCore (unsigned int nodeId, float unusedInitialThreshold = -40.0f);
    ~LumoraGateProcessingCore() override;

    static juce::AudioProcessorValueTreeState::ParameterLayout createLayout();

    bool prepareProcessing (double sampleRate, int blockSize) override;
    using LumoraDelegatingProcessingCore<LumoraNodes::LumoraGateNode>::prepareProcessing;
    void processBuffer (const BufferView& block) override;

    /** Clamps the seven ids to their ranges (others pass as given), writes the
        core's parameter and the connected node's. */
    void setParameterImpl (const juce::String& parameterId, float value) override;
    /** The seven ids from the core's parameters; 0 for every other id. */
    float getParameter (const juce::String& parameterId) const override;

    int getNumInputChannels() const override { return -1; }
    int getNumOutputChannels() const override { return -1; }
    /** The connected node's source id (acquire); 0 without a node. */
    uint32_t getSidechainNodeId() const override;
    juce::String getCoreType() const override { return "Gate"; }

    void replayParametersToNode() override;
    void processWithNode (const BufferView& block, int numChannels, LumoraNodes::LumoraGateNode* node) override;
    void configureNodeBeforePrepare (LumoraNodes::LumoraGateNode* node) override;
    std::shared_ptr<LumoraNodes::LumoraGateNode> createInternalNode() override;

    const juce::AudioBuffer<float>& getSidechainBuffer() const noexcept { return sidechainBuffer; }

private:
    juce::AudioBuffer<float> sidechainBuffer;
};
