#pragma once

// The offline render input: the graph's audio side stages each block of source
// audio, and the processing graph pulls it from there, either through
// OfflineRenderInputNode (which also runs the Input node's fades, normalisation
// gain and EQ matching) or through OfflineRenderInputCore (a plain copy).

#include "lumora_core/Models/LumoraNodes/LumoraProcessingCore.h"
#include "lumora_core/Models/UnifiedGraph/OfflineInputStaging.h"
#include "lumora_engine/graph/Node.h"

#include <atomic>
#include <cstdint>
#include <memory>

namespace LumoraNodes
{
class LumoraInputNode;
}


/** The Input node's block processing, in place: fades at the given file
    position, then the normalisation gain, then EQ matching. At most the first
    32 channels are touched. Does nothing without a node or for an empty block. */
struct InputNodeProcessing
{
    static void applyFadesNormalizeAndEQMatch (LumoraNodes::LumoraInputNode* inputNode,
                                               const lumora::graph::AudioView& block,
                                               std::int64_t filePosition);
};

namespace lumora::unified
{
/** Puts the staged block in the Input node's place (offline input mode without an
    internal input node). It is a source and reports the Input node's id. */
class OfflineRenderInputNode final : public lumora::graph::Node
{
public:
    OfflineRenderInputNode (lumora::graph::AudioStorage& stagedBuffer,
                            std::atomic<int>& stagedFrames,
                            std::atomic<bool>& stagedReady,
                            int channels,
                            uint64_t id,
                            std::shared_ptr<LumoraNodes::LumoraInputNode> input);

    OfflineRenderInputNode (OfflineInputStaging& staging, int channels, uint64_t id,
                            std::shared_ptr<LumoraNodes::LumoraInputNode> input)
        : OfflineRenderInputNode (staging.buffer, staging.framesAvailable, staging.sourceReady,
                                  channels, id, std::move (input)) {}

    std::vector<lumora::graph::Node*> getDirectInputNodes() override { return {}; }
    lumora::graph::NodeProperties getNodeProperties() override;
    bool isReadyToProcess() override { return true; }
    void prepareToPlay (const lumora::graph::PlaybackInitialisationInfo& info) override;
    void process (ProcessContext& context) override;

private:
    lumora::graph::AudioStorage& offlineInputBuffer;
    std::atomic<int>& framesAvailable;
    std::atomic<bool>& sourceReady;
    int channelCount = 2;
    uint64_t nodeId = 0;
    std::shared_ptr<LumoraNodes::LumoraInputNode> inputNode;
};
} // namespace lumora::unified

/** The Input node's core in a generation built for offline rendering: copies the
    staged block into the view, nothing more. Core type "InputSource". */
class OfflineRenderInputCore final : public LumoraProcessingCore
{
public:
    OfflineRenderInputCore (uint32_t id,
                            lumora::graph::AudioStorage& stagedBuffer,
                            std::atomic<int>& stagedFrames,
                            std::atomic<bool>& stagedReady);

    OfflineRenderInputCore (uint32_t id, lumora::OfflineInputStaging& staging)
        : OfflineRenderInputCore (id, staging.buffer, staging.framesAvailable, staging.sourceReady) {}

    ~OfflineRenderInputCore() override;

    bool prepareProcessing (double, int) override { return true; }
    void processBuffer (const lumora::graph::AudioView& view) override;
    void setParameterImpl (const juce::String&, float) override {}
    float getParameter (const juce::String&) const override { return 0.0f; }
    int getNumInputChannels() const override { return 0; }
    int getNumOutputChannels() const override { return offlineInputBuffer.getNumChannels(); }
    bool isBypassed() const override { return false; }
    void setBypassed (bool) override {}
    juce::ValueTree saveState() const override { return juce::ValueTree ("OfflineRenderInputCore"); }
    bool loadState (const juce::ValueTree&) override { return true; }
    juce::String getCoreType() const override { return "InputSource"; }

private:
    lumora::graph::AudioStorage& offlineInputBuffer;
    std::atomic<int>& framesAvailable;
    std::atomic<bool>& sourceReady;
};
