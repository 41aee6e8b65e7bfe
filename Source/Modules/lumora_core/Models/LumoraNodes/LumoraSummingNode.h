#pragma once

#include "lumora_core/Models/LumoraNodes/LumoraAudioNode.h"

#include <array>
#include <atomic>
#include <memory>
#include <vector>

namespace LumoraNodes
{
/** The summing node (type "Summing"): adds up to 16 inputs, each with its own
    gain ("input<i>Gain", -60 to +12 dB), pan ("input<i>Pan", -100 to +100 %,
    a linear balance law with full level on both sides at the centre), mute and
    solo, then scales the sum by an output gain ("outputGain") and, when
    "autoGain" is on, by 1/sqrt(number of inputs heard).

    The node holds no signal path. The unified graph wraps it in a summing
    adapter that calls updateParametersFromCache once per block on the audio
    thread and then sums its inputs with the per-input tables read through the
    accessors below (entry i belongs to the adapter's input i).

    The per-input tables have a fixed capacity of 16 entries and an atomic
    length: preparation and addInput change the length and the values but never
    move the storage, so a running adapter may read them while the message
    thread prepares the node again or adds an input.

    Threads: updateParametersFromCache and the table accessors on any thread,
    without locks or allocation; everything else on the message thread. */
class LumoraSummingNode : public LumoraAudioNode
{
public:
    static constexpr int maxInputs = 16;
    static constexpr int tableCapacity = maxInputs;

    explicit LumoraSummingNode (unsigned int nodeId);
    ~LumoraSummingNode() override;

    //==============================================================================
    juce::ValueTree saveState() const override;
    bool loadState (const juce::ValueTree& tree) override;

    /** Takes the widest input's channel count (at least 2), then the base's preparation. */
    void prepareToPlay (const lumora::graph::PlaybackInitialisationInfo& info) override;

    /** Resolves the parameters, sizes the tables to the table count, places the
        default pans where needed and refreshes the tables; always true. */
    bool prepareProcessing (double sampleRate, int blockSize) override;

    //==============================================================================
    // Setters: an index outside 0..15 changes nothing. The tables follow at the
    // next updateParametersFromCache.

    void setInputGain (int index, float gainDb);
    void setInputPan (int index, float pan);
    void setInputMute (int index, bool shouldBeMuted);
    void setInputSolo (int index, bool shouldBeSoloed);

    /** Appends an input for a node that is not fed by the graph; see the saved state. */
    void addInput (lumora::graph::Node* node);

    //==============================================================================
    /** Brings the tables in step with the parameters. Lock-free and
        allocation-free; the summing adapter calls it before every block. */
    void updateParametersFromCache() noexcept;

    void initializeParameterCaching();
    void applyDefaultPanPositionsIfNeeded();
    void updateCustomDataSnapshot();

    //==============================================================================
    // What the summing adapter reads on the audio thread. Beyond the table's
    // current length the factors read 1.0 and the flags off.

    int getTableLength() const noexcept { return tableLength.load (std::memory_order_acquire); }
    float getInputLinearGain (int index) const noexcept;
    float getInputLeftGain (int index) const noexcept;
    float getInputRightGain (int index) const noexcept;
    bool isInputMuted (int index) const noexcept;
    bool isInputSoloed (int index) const noexcept;
    bool isAnySoloActive() const noexcept { return anySoloActive.load (std::memory_order_acquire); }
    float getOutputGainLinear() const noexcept { return outputGainLinear.load (std::memory_order_acquire); }
    bool isAutoGainOn() const noexcept { return autoGainOn.load (std::memory_order_acquire); }

    /** The first entry of the linear gain table's storage, which never moves. */
    const void* getTableStorageAddress() const noexcept { return linearGains.data(); }

    unsigned int getEstablishedPanCount() const noexcept { return establishedPanCount.load (std::memory_order_acquire); }
    int getNumAddedInputs() const noexcept { return addedInputCount.load (std::memory_order_acquire); }

    //==============================================================================
    static const juce::String& gainId (int index);
    static const juce::String& panId (int index);
    static const juce::String& muteId (int index);
    static const juce::String& soloId (int index);

    /** Left and right factors of a pan in percent. */
    static std::pair<float, float> panFactors (float pan) noexcept;

    /** 10^(0.05 d) above -100 dB; exactly 0 otherwise. */
    static float decibelsToLinear (float gainDb) noexcept;

private:
    class ParameterListener : public juce::AudioProcessorValueTreeState::Listener
    {
    public:
        explicit ParameterListener (LumoraSummingNode& ownerNode) : owner (ownerNode) {}
        void parameterChanged (const juce::String&, float) override { owner.updateCustomDataSnapshot(); }

    private:
        LumoraSummingNode& owner;
    };

    static juce::AudioProcessorValueTreeState::ParameterLayout createLayout();

    /** The resolved inputs, or addedInputs when the graph resolved none. */
    std::vector<lumora::graph::Node*> getInputList() const;
    int getTableCount() const;

    /** Sets the length to min(count, 16), filling new entries with their defaults. */
    void resizeTables (int count) noexcept;

    /** The float reading rule: the parameter object, else its live value, else the adapter. */
    float readFloat (const juce::AudioParameterFloat* parameter, const std::atomic<float>* raw, const juce::String& id) const noexcept;
    bool readSwitch (const juce::String& id) const noexcept;
    float cachedPanAt (int index) const noexcept;

    std::unique_ptr<ParameterListener> parameterListener;
    std::vector<lumora::graph::Node*> addedInputs;
    std::atomic<int> addedInputCount { 0 };

    std::atomic<juce::AudioParameterFloat*> outputGainParameter { nullptr };
    std::atomic<const std::atomic<float>*> outputGainRawValue { nullptr };

    // Parameter pointers, by input; entries at or beyond cacheLength are unused.
    std::array<std::atomic<juce::AudioParameterFloat*>, tableCapacity> inputGainParameters {};
    std::array<std::atomic<juce::AudioParameterFloat*>, tableCapacity> inputPanParameters {};
    std::array<std::atomic<const std::atomic<float>*>, tableCapacity> inputGainRawValues {};
    std::array<std::atomic<const std::atomic<float>*>, tableCapacity> inputPanRawValues {};
    std::array<std::atomic<float>, tableCapacity> cachedInputPans {};
    std::atomic<int> cacheLength { 0 };

    // The tables the adapter reads; entries at or beyond tableLength are unused.
    std::array<std::atomic<float>, tableCapacity> linearGains {};
    std::array<std::atomic<float>, tableCapacity> leftGains {};
    std::array<std::atomic<float>, tableCapacity> rightGains {};
    std::array<std::atomic<bool>, tableCapacity> muted {};
    std::array<std::atomic<bool>, tableCapacity> soloed {};
    std::atomic<int> tableLength { 0 };

    std::atomic<bool> anySoloActive { false };
    std::atomic<float> outputGainLinear { 1.0f };
    std::atomic<bool> autoGainOn { false };
    std::atomic<unsigned int> establishedPanCount { 0 };

    JUCE_DECLARE_NON_COPYABLE (LumoraSummingNode)
};
} // namespace LumoraNodes
