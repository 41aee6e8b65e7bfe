#pragma once

#include "lumora_core/Models/LumoraNodes/IExternalPluginProcessingNode.h"
#include "lumora_core/Models/LumoraNodes/LumoraProcessingCore.h"

#include <atomic>
#include <cstdint>
#include <memory>

/** The core of an external plug-in node in the unified graph.

    It owns no plug-in: it links to its node through
    lumora::IExternalPluginProcessingNode and hands each block to the node's
    processAudioBuffer. Around that hand-over it applies its input gain, keeps a
    dry copy delayed by the plug-in's latency, mixes dry and wet linearly and
    applies its output gain last. Unlinked or bypassed, a block passes through
    untouched; linked but unable to run the plug-in, a block still gets the gains
    (and, when a dry copy was taken, the delayed dry copy as both shares, so the
    output keeps the latency the core reports instead of combing).

    Link: a lock-free pointer plus a generation pair (linkGeneration, linkCounter);
    a link is current while the pointer is set and the two numbers agree.
    Unlinking (also before a relink to another node) waits up to 500 ms for a
    block in flight.

    Threads: processBuffer on the graph's processing thread, never locking or
    allocating (up to 16 channels reach the plug-in; pointer tables live on the
    stack); prepareProcessing inside the base's prepare scope; linking and
    unlinking on the thread that builds or edits the graph. */
class ExternalPluginProcessingCore : public LumoraProcessingCore
{
public:
    /** Channels the buffers hold; a wider block gets the gains only. */
    static constexpr int maximumChannels = 16;

    explicit ExternalPluginProcessingCore (uint32_t nodeId);
    ~ExternalPluginProcessingCore() override;

    static juce::AudioProcessorValueTreeState::ParameterLayout createLayout();

    /** Links the core to the node, or unlinks it for null. Never on the audio thread. */
    void setUnifiedNode (lumora::IExternalPluginProcessingNode* node);

    bool prepareProcessing (double sampleRate, int blockSize) override;
    void processBuffer (const lumora::graph::AudioView& block) override;

    void setParameterImpl (const juce::String& parameterId, float value) override;
    float getParameter (const juce::String& parameterId) const override;

    int getNumInputChannels() const override;
    int getNumOutputChannels() const override;
    int getLatencySamples() const override;
    uint32_t getSidechainNodeId() const override;
    bool isBypassed() const override;

    juce::ValueTree saveState() const override;
    bool loadState (const juce::ValueTree& state) override;

    juce::String getCoreType() const override { return "ExternalPlugin"; }

    void onConnectedToUnifiedNode (std::shared_ptr<LumoraNodes::LumoraNode> node) override;
    void disconnectFromUnifiedNode() override;

private:
    using Ramp = juce::SmoothedValue<float, juce::ValueSmoothingTypes::Linear>;

    /** The linked node while the link is current, else null. */
    lumora::IExternalPluginProcessingNode* currentNode() const noexcept;
    void unlink();
    void cacheParameterPointers();
    bool getParametersFromUnifiedNode (float& inputGain, float& outputGain, float& mix) const;

    void processNoPluginPath (const lumora::graph::AudioView& block, float outputGain, float mix, bool useDryPath) noexcept;
    void processPluginSuccessPath (const lumora::graph::AudioView& block, float outputGain, float mix, bool useDryPath) noexcept;
    void crossfadeWithDry (const lumora::graph::AudioView& block, float mix) noexcept;
    void takeDryCopy (const lumora::graph::AudioView& block, float inputGain, int latency) noexcept;

    std::shared_ptr<lumora::IExternalPluginProcessingNode> nodeKeepAlive;
    std::atomic<lumora::IExternalPluginProcessingNode*> unifiedNode { nullptr };
    std::atomic<uint64_t> linkGeneration { 0 };
    std::atomic<uint64_t> linkCounter { 0 };
    mutable std::atomic<int32_t> cachedInputChannels { 2 };
    mutable std::atomic<int32_t> cachedOutputChannels { 2 };
    std::atomic<float> inputGainLinear { 1.0f };
    std::atomic<float> outputGainLinear { 1.0f };
    std::atomic<float> mixAmount { 1.0f };
    std::atomic<std::atomic<float>*> rawInputGain { nullptr };
    std::atomic<std::atomic<float>*> rawOutputGain { nullptr };
    std::atomic<std::atomic<float>*> rawMix { nullptr };
    std::atomic<bool> rawPointersValid { false };
    std::atomic<float>* ownInputGain = nullptr;
    std::atomic<float>* ownOutputGain = nullptr;

    juce::AudioBuffer<float> handoverBuffer;
    juce::MidiBuffer handoverMidi;
    lumora::graph::AudioStorage dryCopyBuffer;
    std::atomic<bool> buffersReady { false };
    lumora::graph::AudioStorage latencyDelayBuffer;
    int delayWritePosition = 0;
    int delayLatency = 0;
    std::atomic<bool> processingActive { false };
    Ramp mixRamp, inputGainRamp, outputGainRamp;
};
