#pragma once

#include "lumora_core/Models/LumoraNodes/InputProvider.h"
#include "lumora_core/Models/LumoraNodes/LumoraAudioNode.h"
#include "lumora_core/Models/LumoraNodes/SmoothedParameterManager.h"

#include <juce_dsp/juce_dsp.h>

#include <array>
#include <atomic>
#include <cstdint>

namespace LumoraNodes
{
/** The noise gate (type "Gate"): passes the signal while a detector level is above
    the threshold and attenuates it by "range" while it is below, with separate
    open and close levels (hysteresis), hold, attack and release ballistics, an
    optional look-ahead (reported as latency), a high-pass filter in the detector
    path, peak or RMS detection, linked or per-channel decisions, key listen and
    an optional external key taken from another node of the graph, named by
    sidechainNodeId and used while "sidechainEnabled" is on.

    Two entries run the same gate algorithm (applyGateDSP): the unified graph's
    processing core calls processAudioBuffer / processAudioBufferWithSidechain and
    does bypass and mix itself; the node's own process pulls its input, finds the
    key among its inputs and applies bypass, the dry/wet stage and the dry delay.

    Threads: setters, state and configuration on the message thread (or the thread
    that drives the core); the entries on the audio or render thread, without
    locks. The working values and meters are relaxed atomics, so a value written
    on one thread and read on another is never torn; a change reaches the signal
    at the next block. */
class LumoraGateNode : public LumoraAudioNode,
                       public InputProvider
{
public:
    static constexpr int maxChannels = 16;
    static constexpr int rmsWindowLength = 512;
    static constexpr int initialLookaheadCapacity = 512;

    LumoraGateNode (unsigned int nodeId, float initialThresholdDb);
    ~LumoraGateNode() override;

    static juce::AudioProcessorValueTreeState::ParameterLayout createParameterLayout (float defaultThresholdDb);

    /** 10^(dB × 0.05) above -100 dB, else 0. */
    static float decibelsToLinear (float dB) noexcept;

    //==============================================================================
    float getThreshold() const;
    float getRange() const;
    float getAttack() const;
    float getHold() const;
    float getRelease() const;
    float getHysteresis() const;
    float getDetectorHpfFreq() const;
    float getLookahead() const;
    bool getStereoLink() const;
    bool getDetectorHpfEnabled() const;
    bool getSidechainEnabled() const;

    void setThreshold (float dB);
    void setRange (float dB);
    void setAttack (float ms);
    void setHold (float ms);
    void setRelease (float ms);
    void setHysteresis (float dB);
    void setDetectorHpfFreq (float hz);
    void setStereoLink (bool on);
    void setDetectorHpfEnabled (bool on);
    void setSidechainEnabled (bool on);

    /** Limits to 0..5 ms, writes it and, with a known rate, updates the latency and
        re-arms the dry delay at once. */
    void setLookahead (float ms);
    /** 0 peak, 1 RMS: the working value at once, then the parameter. */
    void setDetectionMode (int mode);
    void setKeyListen (bool on);

    /** Switches the side-chain on and names its source. Always true. */
    bool setSidechainNodeId (unsigned int sourceNodeId);
    unsigned int getSidechainNodeId() const noexcept { return sidechainNodeId.load (std::memory_order_acquire); }

    float getGateState() const noexcept { return gateState.load (std::memory_order_relaxed); }
    float getCurrentGainReduction() const noexcept { return currentGainReductionDb.load (std::memory_order_relaxed); }
    int getHoldSamples() const noexcept { return holdSamples.load (std::memory_order_relaxed); }
    bool hasProcessedABlock() const noexcept { return hasProcessedBlock.load (std::memory_order_acquire); }
    const SmoothedParameterManager& getSmoothedParameters() const noexcept { return smoothedParams; }

    //==============================================================================
    /** The base's tree with "gateVersion" 1 and, when a source is set, "sidechainNodeId". */
    juce::ValueTree saveState() const override;
    /** The base's load; then "sidechainNodeId" (0 when absent). */
    bool loadState (const juce::ValueTree& tree) override;

    lumora::graph::NodeProperties getNodeProperties() override;
    void process (lumora::graph::Node::ProcessContext& context) override;
    void flushPendingParameterChangesForRender() override;
    void onParametersUpdatedForRender() override;
    /** The base's hash; with the side-chain on, the source id folded in. */
    std::uint64_t computeParameterHash() const override;
    MacroParamClass classifyParameter (const juce::String& parameterId) const override;
    void onBypassChanged (bool isNowBypassed) override;
    int getLatencySamples() const override { return latencySamples.load (std::memory_order_relaxed); }
    /** "Noise Gate (ID: <id>)". */
    juce::String getDescription() const override;
    bool prepareProcessing (double sampleRate, int blockSize) override;
    void updateChannelConfiguration (int numInputChannels, int numOutputChannels) override;

    bool setInputNodeId (NodeID id) noexcept { inputNodeId.store (id, std::memory_order_release); return true; }
    NodeID getInputNodeId() const override { return inputNodeId.load (std::memory_order_acquire); }
    void clearInput() noexcept { setInputNodeId (0); }

    //==============================================================================
    /** The core's entry without a key: gates the first 16 channels while prepared. */
    void processAudioBuffer (juce::AudioBuffer<float>& buffer) noexcept;
    /** The core's entry with a key (may be null or empty: then self-keyed). */
    void processAudioBufferWithSidechain (juce::AudioBuffer<float>& main, const juce::AudioBuffer<float>* sidechain) noexcept;
    /** The gate algorithm over one block. */
    void applyGateDSP (juce::dsp::AudioBlock<float> block, const juce::dsp::AudioBlock<const float>* sidechain) noexcept;
    /** Prepares the detector filter and the look-ahead delay when asked to. */
    void updateDetectorIfNeeded() noexcept;

private:
    struct ChannelState
    {
        float envelope = 0.0f;
        float gain = 1.0f;
        int hold = 0;
        bool open = true;
    };

    struct RmsWindow
    {
        std::array<float, rmsWindowLength> squares {};
        int writeIndex = 0;
        double sum = 0.0;
    };

    enum RawIndex
    {
        rThreshold, rRange, rAttack, rHold, rRelease, rHysteresis, rStereoLink, rHpfEnabled, rHpfFreq,
        rLookahead, rSidechain, rDetectionMode, rKeyListen, numRaw
    };

    void cacheRawParameters();
    void recomputeCoefficients() noexcept;
    void updateLatencyFromLookahead() noexcept;
    void rearmDryDelay() noexcept;
    void requestDetectorPreparation (double rate, int blockSize, int channels) noexcept;
    int raiseHighWater (int channels) noexcept;
    void takeOverParameterChanges() noexcept;
    /** The working values in RawIndex order, switches as 0 or 1: what the node
        last applied, against which a parameter change is detected. */
    std::array<float, numRaw> workingValues() const noexcept;
    float detectorLevel (int channel, float sample, bool hpfOn, bool rms, int filteredChannels) noexcept;
    void runGateStep (ChannelState& state, float level, float openLevel, float closeLevel) noexcept;
    float readParameter (const juce::String& id) const;
    void writeParameter (const juce::String& id, float value);

    std::atomic<NodeID> inputNodeId { 0 };
    std::atomic<unsigned int> sidechainNodeId { 0 };

    // Working values (relaxed atomics: written by the processing thread and by
    // setLookahead / setDetectionMode / setKeyListen on the caller's thread).
    std::atomic<float> wThreshold { -40.0f }, wRange { -80.0f }, wAttack { 0.5f }, wHold { 50.0f }, wRelease { 100.0f },
        wHysteresis { 0.0f }, wHpfFreq { 80.0f }, wLookahead { 0.0f };
    std::atomic<bool> wStereoLink { true }, wHpfEnabled { false }, wSidechain { false }, wKeyListen { false };
    std::atomic<int> wDetectionMode { 0 };

    std::atomic<int> latencySamples { 0 };
    std::atomic<float> currentGainReductionDb { 0.0f };
    std::atomic<float> gateState { 1.0f };
    std::atomic<int> holdSamples { 0 };
    std::atomic<float> envelopeRiseCoeff { 0.0f }, envelopeFallCoeff { 0.0f }, attackCoeff { 0.0f }, releaseCoeff { 0.0f };

    std::array<const std::atomic<float>*, numRaw> raw {};

    std::array<ChannelState, maxChannels> channelStates {};
    std::array<RmsWindow, maxChannels> rmsWindows {};

    juce::dsp::StateVariableTPTFilter<float> detectorFilter;
    juce::dsp::DelayLine<float, juce::dsp::DelayLineInterpolationTypes::Linear> lookaheadDelay { initialLookaheadCapacity };

    std::atomic<double> pendingRate { 44100.0 };
    std::atomic<int> pendingBlockSize { 512 };
    std::atomic<int> pendingChannels { 2 };
    std::atomic<bool> detectorNeedsUpdate { true };
    std::atomic<int> detectorChannels { maxChannels };

    SmoothedParameterManager smoothedParams;
    int thresholdKey = 0, rangeKey = 0, hysteresisKey = 0;
    SmoothedParameterManager::Handle thresholdHandle, rangeHandle, hysteresisHandle;
    std::atomic<bool> hasProcessedBlock { false };

    JUCE_DECLARE_NON_COPYABLE (LumoraGateNode)
};
} // namespace LumoraNodes
