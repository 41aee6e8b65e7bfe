#pragma once

#include "lumora_core/Models/LumoraNodes/ChannelMixerParameters.h"
#include "lumora_core/Models/LumoraNodes/LumoraAudioNode.h"

#include <array>
#include <atomic>

namespace LumoraNodes
{
/** The channel mixer (type "ChannelMixer", shown as "Channel Mixer"): up to 16
    input pins, each scaled by its own linear gain ("gain_0" to "gain_15",
    0 to 4, default 1) before the sum.

    The node holds no signal path. It owns the gains, the number of visible
    input pins, the saved state and the description; the unified graph wraps it
    in a mixer adapter that sums the pins on the audio thread and reads the
    gains through getCachedGainValue, lock-free.

    The visible input count is an atomic read without a lock and written under
    getNumInputsLock() (the registry raises it when a connection lands on a
    hidden pin). It only decides how many pins the canvas and the editor show;
    all 16 gains work whatever the count.

    Threads: everything but getCachedGainValue and getNumInputs on the message
    thread; prepareProcessing while the graph is built or prepared. */
class LumoraChannelMixerNode : public LumoraAudioNode
{
public:
    static constexpr int maxInputs = (int) ChannelMixerParameters::numPins;

    /** Decibels below this floor, and linear 0, read as exactly -100 dB. */
    static constexpr float minimumGainDb = -100.0f;

    /** The count is stored as given; the node's channel count becomes 2. */
    explicit LumoraChannelMixerNode (unsigned int nodeId, int initialNumInputs = 4);
    ~LumoraChannelMixerNode() override;

    //==============================================================================
    /** The base state, "channelMixerNumInputs" (1..16) and each pin's gain in dB
        ("channelMixerInputGainDb_<pin>", floored at -100). */
    juce::ValueTree saveState() const override;

    /** The base state, then the count (clamped to 1..16; kept when missing) and
        each pin's finite dB value; false, with nothing else applied, when the base
        refuses the tree. */
    bool loadState (const juce::ValueTree& tree) override;

    int getLatencySamples() const override { return 0; }

    /** "Channel Mixer: <count> inputs". */
    juce::String getDescription() const override;

    /** Resolves the live gain values of the 16 pins; false, keeping the old
        addresses, for a rate not above 0 or a block below 1. */
    bool prepareProcessing (double sampleRate, int blockSize) override;

    //==============================================================================
    /** Writes the pin's gain given in dB (linear 0 at -100 dB and below, clamped to
        at most 4.0). A pin outside 0..15 changes nothing. */
    void setInputGain (int pin, float gainDb);

    /** The pin's gain in dB, floored at -100; -100 for a pin outside 0..15. */
    float getInputGain (int pin) const;

    /** Sets the visible input count, kept in 1..16. */
    void setNumInputs (int count);

    int getNumInputs() const noexcept { return numInputs.load (std::memory_order_acquire); }
    int getNumVisibleInputs() const noexcept { return getNumInputs(); }

    /** Serialises the writers of the visible input count. */
    juce::SpinLock& getNumInputsLock() noexcept { return numInputsLock; }

    /** Stores the count as it is; the caller holds getNumInputsLock(). */
    void storeNumVisibleInputsLocked (int count) noexcept { numInputs.store (count, std::memory_order_release); }

    /** The live linear gain of the pin in the parameter state, for the mixer
        adapter on the audio thread; null before the first preparation and for a
        pin outside 0..15. The address stays valid for the node's life. */
    const std::atomic<float>* getCachedGainValue (int pin) const noexcept;

    static const std::array<juce::String, maxInputs>& getGainParamIds();
    static juce::String gainParameterId (int pin) { return getGainParamIds()[(size_t) juce::jlimit (0, maxInputs - 1, pin)]; }
    static juce::Identifier makeInputGainPropertyId (int pin);

    static float linearToDecibels (float gain) noexcept;
    static float decibelsToLinear (float gainDb) noexcept;

private:
    static juce::AudioProcessorValueTreeState::ParameterLayout createLayout();

    std::atomic<int> numInputs { 4 };
    juce::SpinLock numInputsLock;

    // Written by prepareProcessing while an adapter of an earlier build may
    // still read them, hence atomic; the values they point to never move.
    std::array<std::atomic<const std::atomic<float>*>, maxInputs> cachedGainValues {};

    JUCE_DECLARE_NON_COPYABLE (LumoraChannelMixerNode)
};
} // namespace LumoraNodes
