#pragma once

#include "lumora_core/Models/LumoraNodes/LumoraAudioNode.h"

#include <atomic>

namespace LumoraNodes
{
/** The channel mixer: up to 16 inputs with one gain each ("gain_0" to
    "gain_15", linear 0 to 4, default 1).

    This is the part the graph model relies on: the parameters and the number of
    visible inputs, an atomic read without a lock and written under the
    node's spin lock (the registry grows it when a connection arrives on a
    hidden input). The mixing itself is the node type's own. */
class LumoraChannelMixerNode : public LumoraAudioNode
{
public:
    static constexpr int maxInputs = 16;

    explicit LumoraChannelMixerNode (unsigned int nodeId, int initialNumInputs = 4)
        : LumoraAudioNode (nodeId, "ChannelMixer", createLayout(), false)
    {
        numInputs.store (initialNumInputs, std::memory_order_release);
    }

    int getNumVisibleInputs() const noexcept { return numInputs.load (std::memory_order_acquire); }

    /** Sets the visible input count, kept in 1..16. */
    void setNumInputs (int count)
    {
        const juce::SpinLock::ScopedLockType lock (numInputsLock);
        numInputs.store (juce::jlimit (1, maxInputs, count), std::memory_order_release);
    }

    /** Serialises the writers of the visible input count. */
    juce::SpinLock& getNumInputsLock() noexcept { return numInputsLock; }

    /** Stores the count as it is; the caller holds getNumInputsLock(). */
    void storeNumVisibleInputsLocked (int count) noexcept { numInputs.store (count, std::memory_order_release); }

    static juce::String gainParameterId (int pin) { return "gain_" + juce::String (pin); }

private:
    static juce::AudioProcessorValueTreeState::ParameterLayout createLayout()
    {
        juce::AudioProcessorValueTreeState::ParameterLayout layout;

        for (int pin = 0; pin < maxInputs; ++pin)
            layout.add (LumoraParameterAdapter::createFloatParameter (gainParameterId (pin),
                                                                      "Input " + juce::String (pin + 1) + " Gain",
                                                                      0.0f, 4.0f, 1.0f, {}));

        return layout;
    }

    std::atomic<int> numInputs { 4 };
    juce::SpinLock numInputsLock;

    JUCE_DECLARE_NON_COPYABLE (LumoraChannelMixerNode)
};
} // namespace LumoraNodes
