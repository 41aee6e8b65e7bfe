#pragma once

#include "lumora_core/Models/LumoraNodes/LumoraConvolutionReverbNode.h"
#include "lumora_core/Models/LumoraNodes/LumoraDelegatingProcessingCore.h"

/** The processing core of the convolution reverb (core type "ConvolutionReverb").

    The node holds the impulse response and the convolution; the core declares the
    node's layout plus "mix", hands every value to the node's setters with the
    node's clamps ("bypass" bypasses the node itself), saves the node's whole
    state (impulse response included) as the last child of its own tree and keeps
    the last state it loaded, so that a node connected later still receives its
    saved response. A mono input is spread over both channels of a stereo block.

    Threads: as the delegating core's. */
class LumoraConvolutionReverbProcessingCore
    : public LumoraDelegatingProcessingCore<LumoraNodes::LumoraConvolutionReverbNode>
{
public:
    explicit LumoraConvolutionReverbProcessingCore (unsigned int nodeId);
    ~LumoraConvolutionReverbProcessingCore() override;

    static juce::AudioProcessorValueTreeState::ParameterLayout createLayout();

    void setParameterImpl (const juce::String& parameterId, float value) override;

    int getNumInputChannels() const override { return -1; }
    int getNumOutputChannels() const override { return -1; }

    juce::ValueTree saveState() const override;
    bool loadState (const juce::ValueTree& state) override;

    juce::String getCoreType() const override { return "ConvolutionReverb"; }
    int getMinimumOutputChannels() const override { return 2; }

    /** Keeps the core's parameters following the node's and hands the node the
        node part of the last loaded state. */
    bool onNodeConnected (const std::shared_ptr<LumoraNodes::LumoraConvolutionReverbNode>& node) override;

    std::shared_ptr<LumoraNodes::LumoraConvolutionReverbNode> createInternalNode() override;

    const juce::ValueTree& getLastLoadedState() const noexcept { return lastLoadedState; }

private:
    juce::ValueTree lastLoadedState;
};
