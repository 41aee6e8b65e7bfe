/*
 * Keeps the mixer's pin gains as linear parameters and converts them to and from decibels for the
 * saved state and the gain accessors. prepareProcessing looks up the atomic behind each gain
 * parameter and publishes its address, which getCachedGainValue hands out and getInputGain reads
 * through; before that, getInputGain asks the parameter adapter. The visible input count is
 * separate from the gains: setNumInputs and loadState change it under numInputsLock, while readers
 * load the atomic alone.
 */
#include "lumora_core/Models/LumoraNodes/LumoraChannelMixerNode.h"

#include <cmath>

namespace LumoraNodes
{
namespace
{
const juce::Identifier channelMixerNumInputsProperty ("channelMixerNumInputs");

bool isValidPin (int pin) noexcept
{
    return pin >= 0 && pin < LumoraChannelMixerNode::maxInputs;
}
} // namespace

LumoraChannelMixerNode::LumoraChannelMixerNode (unsigned int nodeIdToUse, int initialNumInputs)
    : LumoraAudioNode (nodeIdToUse, "ChannelMixer", createLayout(), false)
{
    numInputs.store (initialNumInputs, std::memory_order_release);
    channelCount = 2;
}

LumoraChannelMixerNode::~LumoraChannelMixerNode() = default;

const std::array<juce::String, LumoraChannelMixerNode::maxInputs>& LumoraChannelMixerNode::getGainParamIds()
{
    // A function-local static is built once, on first use and thread-safely, so later lookups
    // return the same strings without creating new ones.
    static const std::array<juce::String, maxInputs> ids = []
    {
        std::array<juce::String, maxInputs> table;

        for (int pin = 0; pin < maxInputs; ++pin)
            table[(size_t) pin] = ChannelMixerParameters::gainIds[(size_t) pin];

        return table;
    }();

    return ids;
}

juce::Identifier LumoraChannelMixerNode::makeInputGainPropertyId (int pin)
{
    return juce::Identifier ("channelMixerInputGainDb_" + juce::String (pin));
}

juce::AudioProcessorValueTreeState::ParameterLayout LumoraChannelMixerNode::createLayout()
{
    return EffectParameters::makeNodeLayout (ChannelMixerParameters::table);
}

float LumoraChannelMixerNode::linearToDecibels (float gain) noexcept
{
    // The negated test sends NaN to the floor along with zero and negative gains, for which log10
    // has no finite result.
    if (! (gain > 0.0f))
        return minimumGainDb;

    // A gain of 4 gives about 12.04 dB and 0.5 about -6.02 dB; a gain under 0.00001 would fall
    // below -100 dB and is raised to the floor.
    return juce::jmax (20.0f * std::log10 (gain), minimumGainDb);
}

float LumoraChannelMixerNode::decibelsToLinear (float gainDb) noexcept
{
    // Inverse of linearToDecibels: -6 dB gives 10^-0.3, about 0.501. The floor maps to exactly 0,
    // so a muted pin saved as -100 dB comes back silent instead of at 0.00001. NaN fails the
    // comparison and gives 0 too.
    return gainDb > minimumGainDb ? std::pow (10.0f, gainDb * 0.05f) : 0.0f;
}

//==============================================================================
juce::ValueTree LumoraChannelMixerNode::saveState() const
{
    auto tree = LumoraAudioNode::saveState();

    // Limited here because the constructor and storeNumVisibleInputsLocked store the count
    // unchecked; a count of 20 is saved as 16.
    tree.setProperty (channelMixerNumInputsProperty, juce::jlimit (1, maxInputs, getNumInputs()), nullptr);

    for (int pin = 0; pin < maxInputs; ++pin)
    {
        // Hidden pins are saved too, since their gains count whatever the visible number is.
        // Without an adapter the gain is taken as 1, saved as 0 dB.
        const float linear = parameterAdapter != nullptr ? parameterAdapter->getParameterValue (getGainParamIds()[(size_t) pin]) : 1.0f;
        tree.setProperty (makeInputGainPropertyId (pin), (double) linearToDecibels (linear), nullptr);
    }

    return tree;
}

bool LumoraChannelMixerNode::loadState (const juce::ValueTree& tree)
{
    // The base state goes first, so the decibel values applied below have the last word on the
    // gains.
    if (! LumoraAudioNode::loadState (tree))
        return false;

    const int stored = (int) tree.getProperty (channelMixerNumInputsProperty, getNumInputs());
    const int count = juce::jlimit (1, maxInputs, stored);

    // The test outside the lock avoids taking it when nothing changes; the one inside is needed
    // because another writer may have stored a count in between.
    if (count != getNumInputs())
    {
        const juce::SpinLock::ScopedLockType lock (numInputsLock);

        if (count != numInputs.load (std::memory_order_acquire))
            numInputs.store (count, std::memory_order_release);
    }

    for (int pin = 0; pin < maxInputs; ++pin)
    {
        const auto property = makeInputGainPropertyId (pin);

        if (! tree.hasProperty (property))
            continue;

        const auto gainDb = (float) (double) tree.getProperty (property);

        // A NaN let through would become linear 0 in decibelsToLinear and mute the pin; skipping
        // it leaves the pin's gain alone.
        if (! std::isfinite (gainDb) || parameterAdapter == nullptr)
            continue;

        parameterAdapter->setParameterValue (getGainParamIds()[(size_t) pin], decibelsToLinear (gainDb));
    }

    return true;
}

juce::String LumoraChannelMixerNode::getDescription() const
{
    return "Channel Mixer: " + juce::String (getNumInputs()) + " inputs";
}

bool LumoraChannelMixerNode::prepareProcessing (double sampleRate, int blockSize)
{
    preparedSampleRate = sampleRate;
    preparedBlockSize = blockSize;

    if (! (sampleRate > 0.0) || blockSize < 1)
        return false;

    auto* state = parameterAdapter != nullptr ? &parameterAdapter->valueTreeState : nullptr;
    // Without an adapter or any parameters, each address is stored as null, and getInputGain falls
    // back to its other sources.
    const bool hasParameters = state != nullptr && ! state->processor.getParameters().isEmpty();

    for (int pin = 0; pin < maxInputs; ++pin)
    {
        const std::atomic<float>* value = hasParameters ? state->getRawParameterValue (getGainParamIds()[(size_t) pin]) : nullptr;
        // Pairs with the acquire load in getCachedGainValue, which may run on the audio thread
        // meanwhile.
        cachedGainValues[(size_t) pin].store (value, std::memory_order_release);
    }

    return true;
}

//==============================================================================
void LumoraChannelMixerNode::setInputGain (int pin, float gainDb)
{
    if (! isValidPin (pin) || parameterAdapter == nullptr)
        return;

    parameterAdapter->setParameterValue (getGainParamIds()[(size_t) pin], decibelsToLinear (gainDb));
}

float LumoraChannelMixerNode::getInputGain (int pin) const
{
    if (! isValidPin (pin))
        return minimumGainDb;

    // Minus one means that no live value was read. Gains are never negative, so the test below
    // sends this, and a NaN, to the adapter.
    float linear = -1.0f;

    if (const auto* cached = getCachedGainValue (pin))
        linear = cached->load (std::memory_order_relaxed);

    if (! (linear >= 0.0f))
        linear = parameterAdapter != nullptr ? parameterAdapter->getParameterValue (getGainParamIds()[(size_t) pin]) : 1.0f;

    return linearToDecibels (linear);
}

void LumoraChannelMixerNode::setNumInputs (int count)
{
    const int clamped = juce::jlimit (1, maxInputs, count);
    const juce::SpinLock::ScopedLockType lock (numInputsLock);

    if (numInputs.load (std::memory_order_acquire) != clamped)
        numInputs.store (clamped, std::memory_order_release);
}

const std::atomic<float>* LumoraChannelMixerNode::getCachedGainValue (int pin) const noexcept
{
    return isValidPin (pin) ? cachedGainValues[(size_t) pin].load (std::memory_order_acquire) : nullptr;
}
} // namespace LumoraNodes
