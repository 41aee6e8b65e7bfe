#pragma once

#include "lumora_core/Models/LumoraNodes/LumoraDelegatingProcessingCore.h"
#include "lumora_core/Models/LumoraNodes/LumoraPannerNode.h"

/** The processing core of the panner node (core type "Panner"): runs the panner
    node's DSP through the delegating core. Parameter values are normalised
    before they are stored and handed to the node, the older state type
    "2DPannerCore" is accepted, and the block may widen from the input channels
    to the output layout's channels (at most 12).

    Threads: as the delegating core's; processWithNode is the only user of
    panBuffer, which is sized at preparation for 12 channels of
    max(block size, 8192) frames, so steady blocks never allocate. */
class LumoraPannerProcessingCore : public LumoraDelegatingProcessingCore<LumoraNodes::LumoraPannerNode>
{
public:
    static constexpr int maxChannels = LumoraNodes::maxPannerChannels;

    explicit LumoraPannerProcessingCore (unsigned int nodeId);
    ~LumoraPannerProcessingCore() override;

    /** With numChannels of 1 or more the resolved input count is set first. */
    bool prepareProcessing (double sampleRate, int blockSize, int numChannels) override;
    bool prepareProcessing (double sampleRate, int blockSize) override;

    /** Normalises by id (positions and amounts 0..1; variant and law truncated to
        0..3; mode 0 or 1; layout truncated to 0..5), stores the value and sets the
        active node's parameter of the same id as a host change. Other ids are
        only stored. */
    void setParameterImpl (const juce::String& parameterId, float value) override;

    /** The stored value; 0 without a parameter state. */
    float getParameter (const juce::String& parameterId) const override;

    int getNumInputChannels() const override { return -1; }
    int getNumOutputChannels() const override { return -1; }

    /** Also takes the older type "2DPannerCore", read as a "PannerCore" tree. */
    bool loadState (const juce::ValueTree& state) override;

    juce::String getCoreType() const override { return "Panner"; }

    /** Pans the first min(N, numChannels) block channels into min(N, 12) channels;
        block channels from 12 on come out silent. */
    void processWithNode (const BufferView& block, int numChannels, LumoraNodes::LumoraPannerNode* node) override;

    int getMaxProcessingChannels() const override { return maxChannels; }

    const juce::AudioBuffer<float>& getPanBuffer() const noexcept { return panBuffer; }

private:
    juce::AudioBuffer<float> panBuffer;
};
