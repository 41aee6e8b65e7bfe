/*
 * Scales audio by a gain that is held and smoothed in decibels and turned into a linear factor
 * only when it is applied. Setters write just the parameter; each processed block reads it through
 * a cached atomic pointer and makes it the smoother's new target, so no message reaches the audio
 * thread by another path. A block then takes one of two routes, sample by sample while a glide
 * runs, or one constant factor otherwise. Construction and preparation place the smoother directly
 * on the current gain, so playback does not open with a glide.
 */
#include "lumora_core/Models/LumoraNodes/LumoraGainNode.h"

#include <cmath>

namespace LumoraNodes
{
namespace
{
const juce::String gainDbId (GainParameters::gainDb);

/** Below this the initial gain is left to the layout default. */
constexpr float initialGainWriteThreshold = 0.001f;
} // namespace

LumoraGainNode::LumoraGainNode (unsigned int nodeIdToUse, float initialGainDb)
    : LumoraAudioNode (nodeIdToUse, "Gain", createGainParameterLayout (sanitizeGainDb (initialGainDb)), false)
{
    const float clamped = sanitizeGainDb (initialGainDb);

    // The integer key lets the audio path address the smoother without handling a string.
    gainDbHash = SmoothedParameterManager::keyFor (gainDbId);

    // Resolved here already, so that a block processed before the first
    // preparation applies the parameter rather than unity.
    rawGainDb = parameterAdapter != nullptr ? parameterAdapter->valueTreeState.getRawParameterValue (gainDbId) : nullptr;

    // The start value ignores the table entry it is asked for; the jump after it puts the smoother
    // on the same gain.
    EffectParameters::registerSmoothing (smoothedParams, GainParameters::table, [clamped] (const auto&) { return clamped; });
    smoothedParams.setParameterValue (gainDbId, clamped, true);

    // An initial gain of 0.0005 dB is not written, one of -6 dB is.
    if (std::abs (clamped) > initialGainWriteThreshold && parameterAdapter != nullptr)
        parameterAdapter->setParameterValue (gainDbId, clamped);
}

LumoraGainNode::~LumoraGainNode() = default;

juce::AudioProcessorValueTreeState::ParameterLayout LumoraGainNode::createGainParameterLayout (float defaultGainDb)
{
    return EffectParameters::makeNodeLayout (GainParameters::table, { { GainParameters::gainDb, defaultGainDb } });
}

float LumoraGainNode::sanitizeGainDb (float gainDb) noexcept
{
    return GainParameters::gain.limitOrDefault (gainDb);
}

float LumoraGainNode::decibelsToLinear (float gainDb) noexcept
{
    return juce::Decibels::decibelsToGain (gainDb);
}

//==============================================================================
void LumoraGainNode::process (lumora::graph::Node::ProcessContext& context)
{
    auto& output = context.buffers.audio;
    float* channels[maximumProcessedChannels] {};
    // A result of 0 means there is nothing to scale, and the output stays as this call left it.
    const int processedChannels = beginInPlaceBlock (output, channels, maximumProcessedChannels);

    if (processedChannels == 0)
        return;

    // Refers to the block's own channels; the buffer keeps the pointer table inline.
    juce::AudioBuffer<float> buffer (channels, processedChannels, (int) output.getNumSamples());
    processAudioBuffer (buffer);
}

void LumoraGainNode::processAudioBuffer (juce::AudioBuffer<float>& buffer) noexcept
{
    const int numChannels = buffer.getNumChannels();
    const int numSamples = buffer.getNumSamples();

    if (numChannels <= 0 || numSamples <= 0)
        return;

    // Relaxed order is enough, since the float stands alone and no other data is read on the
    // strength of it. Without a parameter the gain is 0 dB, a factor of 1.
    const float rawDb = rawGainDb != nullptr ? rawGainDb->load (std::memory_order_relaxed) : 0.0f;
    // Sets the target on every block, and has to come before the pending targets are applied and
    // isSmoothing is asked; otherwise a change would miss the block that reads it.
    smoothedParams.setParameterValue (gainDbHash, sanitizeGainDb (rawDb), false);
    smoothedParams.applyPendingTargets();

    if (smoothedParams.isSmoothing (gainDbHash))
    {
        // Marks the buffer as holding signal.
        auto* const* samples = buffer.getArrayOfWritePointers();

        for (int i = 0; i < numSamples; ++i)
        {
            // Drawn once per sample and shared by the channels. Drawing it inside the channel loop
            // would advance a stereo glide twice as fast and give left and right different gains.
            // The conversion sits here because the glide runs in decibels: a step at -6 dB
            // multiplies by about 0.501.
            const float gain = decibelsToLinear (smoothedParams.getNextSmoothedValue (gainDbHash));

            for (int ch = 0; ch < numChannels; ++ch)
                samples[ch][i] *= gain;
        }

        return;
    }

    const float gain = decibelsToLinear (smoothedParams.getCurrentValue (gainDbHash));

    // Leaving before getWritePointer also keeps a cleared buffer marked as cleared, as asking for
    // a write pointer drops that mark.
    if (std::abs (gain - 1.0f) <= unityTolerance || buffer.hasBeenCleared())
        return;

    for (int ch = 0; ch < numChannels; ++ch)
        juce::FloatVectorOperations::multiply (buffer.getWritePointer (ch), gain, numSamples);
}

//==============================================================================
void LumoraGainNode::flushPendingParameterChangesForRender()
{
    LumoraAudioNode::flushPendingParameterChangesForRender();

    // Read after the base's flush, so that the jump goes to the value the flush leaves behind.
    if (parameterAdapter != nullptr)
        smoothedParams.setParameterValue (gainDbHash, getGainDb(), true);
}

bool LumoraGainNode::prepareProcessing (double sampleRate, int)
{
    // The rate comes first, because the length of a glide in samples depends on it: 20 ms are 960
    // samples at 48000 Hz.
    smoothedParams.prepare (sampleRate);
    rawGainDb = parameterAdapter != nullptr ? parameterAdapter->valueTreeState.getRawParameterValue (gainDbId) : nullptr;
    smoothedParams.setParameterValue (gainDbHash, getGainDb(), true);

    // No block runs during preparation: the jump is taken over now, so that a
    // change made before the first block glides like any later one.
    smoothedParams.applyPendingTargets();
    return true;
}

MacroParamClass LumoraGainNode::classifyParameter (const juce::String& parameterId) const
{
    if (parameterId == gainDbId)
        return { MacroBindability::Bindable, MacroSafety::RtSafe };

    return LumoraAudioNode::classifyParameter (parameterId);
}

juce::String LumoraGainNode::getDescription() const
{
    return "Gain node " + juce::String (getNodeId()) + " (" + juce::String (getGainDb(), 1) + " dB)";
}

//==============================================================================
void LumoraGainNode::setGainDb (float gainDb)
{
    // Leaves the smoother alone, which belongs to the processing side; the next block finds the
    // new value through rawGainDb. Without an adapter the call does nothing.
    if (parameterAdapter != nullptr)
        parameterAdapter->setParameterValue (gainDbId, GainParameters::gain.limit (gainDb));
}

float LumoraGainNode::getGainDb() const
{
    if (parameterAdapter == nullptr)
        return 0.0f;

    const float value = parameterAdapter->getParameterValue (gainDbId);
    // The marker for an unknown parameter must not pass as a gain, so it reads as 0 dB.
    return value == LumoraParameterAdapter::unknownParameterValue ? 0.0f : value;
}

float LumoraGainNode::getLinearGain() const
{
    // Follows the parameter, not the glide: during a change it already gives the factor being
    // approached.
    return decibelsToLinear (getGainDb());
}
} // namespace LumoraNodes
