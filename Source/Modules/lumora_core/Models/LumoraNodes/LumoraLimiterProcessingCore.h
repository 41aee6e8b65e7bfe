#pragma once

#include "lumora_core/Models/LumoraNodes/LumoraDelegatingProcessingCore.h"
#include "lumora_core/Models/LumoraNodes/LumoraLimiterNode.h"

/** The processing core of the look-ahead limiter (core type "Limiter"): keeps its
    own copy of the seven limiter parameters, mirrors every change into the
    connected node, drives the node's limiting and reports the node's latency,
    so that the delegating core delays the dry signal by the same amount.

    Threads: as the delegating core's. */
class LumoraLimiterProcessingCore : public LumoraDelegatingProcessingCore<LumoraNodes::LumoraLimiterNode>
{
public:
    explicit LumoraLimiterProcessingCore (unsigned int nodeId);
    ~LumoraLimiterProcessingCore() override;

    static juce::AudioProcessorValueTreeState::ParameterLayout createLayout();

    /** Stores the value and hands it to the connected node; the parameter states
        validate it. */
    void setParameterImpl (const juce::String& parameterId, float value) override;

    int getNumInputChannels() const override { return -1; }
    int getNumOutputChannels() const override { return -1; }
    juce::String getCoreType() const override { return "Limiter"; }

    /** The seven values in layout order, limited to their ranges, the switches as
        0 or 1; a value that is not finite is skipped. */
    void replayParametersToNode() override;

    /** Configures the node for the resolved input channel count (1 to 16), so that
        it prepares its true-peak path for the channels it will be given: 1 to 8
        get true-peak detection, more get sample-peak limiting. */
    void configureNodeBeforePrepare (LumoraNodes::LumoraLimiterNode* node) override;

    /** Limits the block through the node only while it is prepared; otherwise the
        block passes unchanged. */
    void processWithNode (const BufferView& block, int numChannels, LumoraNodes::LumoraLimiterNode* node) override;
};
