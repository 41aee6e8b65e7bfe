#pragma once

#include "lumora_core/Models/LumoraNodes/LumoraDelegatingProcessingCore.h"
#include "lumora_core/Models/LumoraNodes/LumoraFilterNode.h"

/** The processing core of the filter node (core type "Filter"): runs the filter
    node's own DSP through the delegating core, which blends dry and wet
    linearly and scrubs non-finite input before the node sees it.

    Its parameters are those of the node: "cutoff" (20..20000 Hz, skew 0.25,
    default 1000), "resonance" (0.3..20, default 0.707), "filterType" (choice
    "Low Pass", "High Pass", "Band Pass") and "mix" (0..1, step 0.01, default 1).
    "frequency" is an older name of the cutoff: a value set under it is stored as
    "cutoff", and an older state that carries only "frequency" loads it as the
    cutoff.

    Threads: as the delegating core's; setParameterImpl calls the node's setters
    on the caller's thread (the message thread). */
class LumoraFilterProcessingCore : public LumoraDelegatingProcessingCore<LumoraNodes::LumoraFilterNode>
{
public:
    explicit LumoraFilterProcessingCore (unsigned int nodeId);
    ~LumoraFilterProcessingCore() override;

    static juce::AudioProcessorValueTreeState::ParameterLayout createLayout();

    /** Stores the value (an alias under its own id) and hands it, limited, to the
        active node: cutoff and resonance to their setters, the filter type
        truncated toward zero, the mix to the node's "mix". A value that is not a
        number changes nothing. */
    void setParameterImpl (const juce::String& parameterId, float value) override;

    int getNumInputChannels() const override { return -1; }
    int getNumOutputChannels() const override { return -1; }
    juce::String getCoreType() const override { return "Filter"; }

    /** A state with "frequency" and without "cutoff" sets the cutoff from it. */
    void migrateLoadedState (const juce::ValueTree& state) override;

    /** A filter node of the core's id with a cutoff of 1000 Hz. */
    std::shared_ptr<LumoraNodes::LumoraFilterNode> createInternalNode() override;
};
