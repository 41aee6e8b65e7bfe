#pragma once

#include "lumora_core/Models/LumoraNodes/DynamicsNodeHelpers.h"
#include "lumora_core/Models/LumoraNodes/InputProvider.h"
#include "lumora_core/Models/LumoraNodes/LumoraAudioNode.h"

#include <atomic>

namespace LumoraNodes
{
/** What the compressor and expander nodes share around their own DSP: the
    input, output and gain-reduction meters, the started flag and the id of the
    node feeding them. They add no latency and take no MIDI. Once bypassed, the
    gain reduction reads 0 and the output meter silence; a bypassed block
    counts as processed.

    Threads: the meters and the started flag may be read from any thread. */
class DynamicsNodeBase : public LumoraAudioNode,
                         public InputProvider
{
public:
    using LumoraAudioNode::LumoraAudioNode;

    void onBypassChanged (bool isNowBypassed) override
    {
        DynamicsHelpers::clearMetersOnBypass (isNowBypassed, gainReductionDb, outputLevelDb);
    }

    void onBypassedProcess() override { processingStarted.store (true, std::memory_order_release); }
    int getLatencySamples() const override { return 0; }

    lumora::graph::NodeProperties getNodeProperties() override
    {
        auto props = LumoraAudioNode::getNodeProperties();
        props.hasMidi = false;
        return props;
    }

    NodeID getInputNodeId() const override { return inputNodeId.load(); }
    void setInputNodeId (NodeID id) noexcept { inputNodeId.store (id); }
    void clearInput() noexcept { inputNodeId.store (0); }

    float getGainReductionDb() const noexcept  { return gainReductionDb.load (std::memory_order_relaxed); }
    float getInputLevelDb() const noexcept     { return inputLevelDb.load (std::memory_order_relaxed); }
    float getOutputLevelDb() const noexcept    { return outputLevelDb.load (std::memory_order_relaxed); }
    bool hasProcessingStarted() const noexcept { return processingStarted.load (std::memory_order_acquire); }

protected:
    /** The meters and the started flag, for the metered stages of the dynamics helpers. */
    DynamicsHelpers::NodeMeters meters() noexcept { return { inputLevelDb, outputLevelDb, processingStarted }; }

    std::atomic<NodeID> inputNodeId { 0 };
    std::atomic<float> gainReductionDb { 0.0f };
    std::atomic<float> inputLevelDb { DynamicsHelpers::meterSilenceDb };
    std::atomic<float> outputLevelDb { DynamicsHelpers::meterSilenceDb };
    std::atomic<bool> processingStarted { false };
};
} // namespace LumoraNodes
