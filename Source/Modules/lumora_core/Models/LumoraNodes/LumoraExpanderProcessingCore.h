#pragma once

#include "lumora_core/Models/LumoraNodes/LumoraDelegatingProcessingCore.h"
#include "lumora_core/Models/LumoraNodes/LumoraExpanderNode.h"

/** The processing core of the downward expander (core type "Expander"): runs the
    expander node's own DSP through the delegating core. Its six parameters
    ("threshold", "ratio", "attack", "release", "range", "mix") are limited to
    their ranges on every change and mirrored into the connected node.

    Threads: as the delegating core's. */
class LumoraExpanderProcessingCore : public LumoraDelegatingProcessingCore<LumoraNodes::LumoraExpanderNode>
{
public:
    static constexpr float initialThresholdDb = -20.0f;

    explicit LumoraExpanderProcessingCore (unsigned int nodeId);
    ~LumoraExpanderProcessingCore() override;

    static juce::AudioProcessorValueTreeState::ParameterLayout createLayout();

    void processBuffer (const lumora::graph::AudioView& block) override;

    /** Limits the value to the id's range (a NaN passes unchanged; other ids keep
        their value), stores it and hands it to the connected node. */
    void setParameterImpl (const juce::String& parameterId, float value) override;

    /** The stored value for the six ids; 0 for any other id. */
    float getParameter (const juce::String& parameterId) const override;

    int getNumInputChannels() const override { return -1; }
    int getNumOutputChannels() const override { return -1; }
    juce::String getCoreType() const override { return "Expander"; }

    /** The six finite values, in layout order, through setParameterImpl. */
    void replayParametersToNode() override;

    void configureNodeBeforePrepare (LumoraNodes::LumoraExpanderNode* node) override;
    std::shared_ptr<LumoraNodes::LumoraExpanderNode> createInternalNode() override;

    static float limitToRange (const juce::String& parameterId, float value) noexcept;
};
