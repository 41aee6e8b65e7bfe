#pragma once

#include "lumora_core/Models/LumoraNodes/LumoraAlgorithmicReverbNode.h"
#include "lumora_core/Models/LumoraNodes/LumoraDelegatingProcessingCore.h"

#include <vector>

/** The processing core of the algorithmic reverb (core type "AlgorithmicReverb").

    The reverb DSP, dry/wet blend included, lives in the node; the core runs the
    node on the whole block. Its own parameters are camelCase and in normalised
    units ("algorithm" 0..3, "decayTime" s, "damping", "diffusion", "width",
    "modulation" fractions, "preDelay" s, "bassDecay", "mix"); it converts them
    into the node's units when it sets the node (x 100 for percent, x 1000 for
    milliseconds) and takes the node's values back through mapped source
    pairs at the start of every processed block. It needs two output channels,
    hands the node at most eight and switches the node's tail gate off, so that
    the node always runs its DSP.

    Threads: as the delegating core's; parameter changes, replays and
    connections on the message thread, processBuffer on the audio or render
    thread. */
class LumoraAlgorithmicReverbProcessingCore : public LumoraDelegatingProcessingCore<LumoraNodes::LumoraAlgorithmicReverbNode>
{
public:
    using Node = LumoraNodes::LumoraAlgorithmicReverbNode;

    static constexpr int maximumNodeChannels = 8;

    explicit LumoraAlgorithmicReverbProcessingCore (unsigned int nodeId);
    ~LumoraAlgorithmicReverbProcessingCore() override;

    static juce::AudioProcessorValueTreeState::ParameterLayout createLayout();

    /** The node-to-core pairs, in the order they are wired. */
    static std::vector<SourceParameterMapping> createSourceMappings();

    bool prepareProcessing (double sampleRate, int blockSize, int numChannels) override;
    using LumoraDelegatingProcessingCore<Node>::prepareProcessing;

    void processBuffer (const BufferView& block) override;

    /** The nine ids are limited, stored and handed to the active node in its
        units; any other id goes to the parameter state alone. */
    void setParameterImpl (const juce::String& parameterId, float value) override;

    /** The stored value in the core's units; 0 without a parameter state. */
    float getParameter (const juce::String& parameterId) const override;

    int getNumInputChannels() const override { return -1; }
    int getNumOutputChannels() const override { return -1; }
    juce::String getCoreType() const override { return "AlgorithmicReverb"; }
    int getMinimumOutputChannels() const override { return 2; }
    int getMaxProcessingChannels() const override { return maximumNodeChannels; }

    /** The nine ids in layout order, each limited, stored back and handed to the node. */
    void replayParametersToNode() override;

    /** Wires the node's parameters into the core's and prepares the node when
        the core is prepared already (answers true then). */
    bool onNodeConnected (const std::shared_ptr<Node>& node) override;

    /** Sets the node's channels and switches its tail gate off. */
    void configureNodeBeforePrepare (Node* node) override;

    float getPreDelay() const    { return getParameter ("preDelay"); }
    float getModulation() const  { return getParameter ("modulation"); }
    float getBassDecay() const   { return getParameter ("bassDecay"); }
    float getMix() const         { return getParameter (LumoraNodes::ParameterIds::mix); }
    void setPreDelay (float seconds)   { setParameterImpl ("preDelay", seconds); }
    void setModulation (float amount)  { setParameterImpl ("modulation", amount); }
    void setBassDecay (float ratio)    { setParameterImpl ("bassDecay", ratio); }
    void setMix (float mix)            { setParameterImpl (LumoraNodes::ParameterIds::mix, mix); }

private:
    int nodeChannelsFor (int resolved) const noexcept;
};
