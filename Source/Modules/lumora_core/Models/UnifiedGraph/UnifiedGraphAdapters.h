#pragma once

// The processing-graph nodes that stand in for the channel mixer and the summing
// node: each gathers its inputs, lines up their latencies and adds them into its
// output with per-sample gain smoothing.

#include "lumora_engine/graph/LatencyProcessor.h"
#include "lumora_engine/graph/Node.h"

#include <array>
#include <memory>
#include <optional>
#include <vector>

namespace LumoraNodes
{
class LumoraChannelMixerNode;
class LumoraSummingNode;
}

namespace lumora::unified
{
/** What the two adapters share: their inputs' latency alignment. One slot per
    input; a slot may hold no processor (the input is not delayed). */
class LatencyAlignment
{
public:
    /** Discards every processor and buffer; gives each input whose latency is
        below the largest a processor that delays it by the difference. */
    void prepare (const std::vector<lumora::graph::Node*>& inputs, double sampleRate, int blockSize);

    /** Writes each delayed input's processed block through its processor. */
    void alignBlock (const std::vector<lumora::graph::Node*>& inputs, int blockLength) noexcept;

    /** The audio an input contributes this block: its delayed block, or its own
        processed output when it is not delayed. */
    lumora::graph::AudioView audioFor (size_t index, lumora::graph::Node& input, int blockLength) noexcept;

    bool isDelayed (size_t index) const noexcept { return index < processors.size() && processors[index] != nullptr; }
    int getDelay (size_t index) const noexcept { return isDelayed (index) ? processors[index]->getLatencyNumSamples() : 0; }

private:
    std::vector<std::unique_ptr<lumora::graph::LatencyProcessor>> processors;
    std::vector<lumora::graph::AudioStorage> alignedBuffers;
    std::vector<uint32_t> alignedFrames;
};

//==============================================================================
/** Stands for a channel mixer: 16 pins, each with its own gain ("gain_0" to
    "gain_15"); a bypassed mixer passes every pin at unity. */
class ChannelMixerDSPAdapter final : public lumora::graph::Node
{
public:
    struct PinnedInput
    {
        int pin = 0;
        std::vector<lumora::graph::Node*> sources;
    };

    ChannelMixerDSPAdapter (std::vector<PinnedInput> pinnedInputs,
                            std::shared_ptr<LumoraNodes::LumoraChannelMixerNode> mixerNode);
    ~ChannelMixerDSPAdapter() override;

    std::vector<lumora::graph::Node*> getDirectInputNodes() override { return uniqueInputs; }
    lumora::graph::NodeProperties getNodeProperties() override;
    bool isReadyToProcess() override;
    void prepareToPlay (const lumora::graph::PlaybackInitialisationInfo& info) override;
    void process (ProcessContext& context) override;

    static constexpr int numPins = 16;

private:
    float targetGainFor (int pin, bool bypassed) const noexcept;
    void warnUnprocessed (int pin);

    std::vector<PinnedInput> pinnedInputs;
    std::vector<lumora::graph::Node*> uniqueInputs;
    std::shared_ptr<LumoraNodes::LumoraChannelMixerNode> mixerNode;
    std::array<juce::SmoothedValue<float, juce::ValueSmoothingTypes::Linear>, numPins> pinGainSmoothers;
    LatencyAlignment alignment;
    std::array<bool, numPins> warnedPins {};
};

//==============================================================================
/** Stands for a summing node: up to 16 inputs with gain, pan, mute and solo each,
    an output gain and an automatic gain of 1/sqrt(active inputs). */
class SummingDSPAdapter final : public lumora::graph::Node
{
public:
    /** inputs are indexed by input number; a slot may be null. */
    SummingDSPAdapter (std::vector<lumora::graph::Node*> inputs,
                       std::shared_ptr<LumoraNodes::LumoraSummingNode> summingNode);
    ~SummingDSPAdapter() override;

    std::vector<lumora::graph::Node*> getDirectInputNodes() override;
    lumora::graph::NodeProperties getNodeProperties() override;
    bool isReadyToProcess() override;
    void prepareToPlay (const lumora::graph::PlaybackInitialisationInfo& info) override;
    void process (ProcessContext& context) override;

    static constexpr int maxInputs = 16;

private:
    using Smoother = juce::SmoothedValue<float, juce::ValueSmoothingTypes::Linear>;

    std::vector<lumora::graph::Node*> inputs;
    std::shared_ptr<LumoraNodes::LumoraSummingNode> summingNode;
    std::array<Smoother, maxInputs> inputGainSmoothers;
    std::array<Smoother, maxInputs> leftPanSmoothers;
    std::array<Smoother, maxInputs> rightPanSmoothers;
    Smoother autoGainSmoother;
    Smoother outputGainSmoother;
    LatencyAlignment alignment;
};
} // namespace lumora::unified
