#pragma once

#include "lumora_core/Models/LumoraNodes/LumoraDelegatingProcessingCore.h"
#include "lumora_core/Models/LumoraNodes/LumoraDistortionNode.h"

/** The processing core of the distortion node (core type "Distortion"): the
    node's parameter layout plus "mix", every id handed to the node's typed
    setter ("type" is a second name for "mode"), and up to 36 channels through
    the node, handed over as a block of channel pointers (a juce::AudioBuffer
    would allocate its pointer table from 32 channels).

    Threads: as the delegating core's. */
class LumoraDistortionProcessingCore : public LumoraDelegatingProcessingCore<LumoraNodes::LumoraDistortionNode>
{
public:
    static constexpr int maxChannels = LumoraNodes::LumoraDistortionNode::maxChannels;

    explicit LumoraDistortionProcessingCore (unsigned int nodeId);
    ~LumoraDistortionProcessingCore() override;

    static juce::AudioProcessorValueTreeState::ParameterLayout createLayout();

    void setParameterImpl (const juce::String& parameterId, float value) override;
    float getParameter (const juce::String& parameterId) const override;
    int getNumInputChannels() const override { return -1; }
    int getNumOutputChannels() const override { return -1; }
    juce::String getCoreType() const override { return "Distortion"; }
    int getMaxProcessingChannels() const override { return maxChannels; }

    void processWithNode (const BufferView& block, int numChannels, LumoraNodes::LumoraDistortionNode* node) override;
    std::shared_ptr<LumoraNodes::LumoraDistortionNode> createInternalNode() override;
};
