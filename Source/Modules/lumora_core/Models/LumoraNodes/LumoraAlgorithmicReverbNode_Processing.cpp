#include "lumora_core/Models/LumoraNodes/LumoraAlgorithmicReverbNode.h"
#include "lumora_core/Models/LumoraNodes/LumoraMix.h"
#include "lumora_core/Models/LumoraNodes/NodeDryWetStage.h"
#include "lumora_core/dsp/NonFiniteSamples.h"
#include "lumora_core/utils/LumoraLogging.h"

#include <cmath>

namespace LumoraNodes
{
namespace
{
constexpr const char* assertionSource = "Source/Modules/lumora_core/Models/LumoraNodes/LumoraAlgorithmicReverbNode";
constexpr float changeTolerance = 0.001f;

/** Row n: gains of the first eight input channels into the engines' left [0] and
    right [1] inputs for an input of n channels. */
constexpr float DOWNMIX_COEFFICIENTS[9][2][8] {
    {},
    { { 1.0f }, { 1.0f } },
    { { 1.0f, 0.0f }, { 0.0f, 1.0f } },
    { { 1.0f, 0.0f }, { 0.0f, 1.0f } },
    { { 0.707f, 0.0f, 0.5f, 0.0f }, { 0.0f, 0.707f, 0.0f, 0.5f } },
    { { 0.707f, 0.0f, 0.5f, 0.5f, 0.0f }, { 0.0f, 0.707f, 0.5f, 0.0f, 0.5f } },
    { { 0.707f, 0.0f, 0.5f, 0.0f, 0.5f, 0.0f }, { 0.0f, 0.707f, 0.5f, 0.0f, 0.0f, 0.5f } },
    { { 0.707f, 0.0f, 0.5f, 0.0f, 0.5f, 0.0f, 0.3f }, { 0.0f, 0.707f, 0.5f, 0.0f, 0.0f, 0.5f, 0.3f } },
    { { 0.6f, 0.0f, 0.4f, 0.0f, 0.4f, 0.0f, 0.3f, 0.0f }, { 0.0f, 0.6f, 0.4f, 0.0f, 0.0f, 0.4f, 0.0f, 0.3f } },
};

/** Row n: the left and right wet gains of each of the first eight output
    channels for an output of n channels. */
constexpr float UPMIX_COEFFICIENTS[9][8][2] {
    {},
    { { 0.707f, 0.707f } },
    { { 1.0f, 0.0f }, { 0.0f, 1.0f } },
    { { 1.0f, 0.0f }, { 0.0f, 1.0f } },
    { { 0.8f, 0.0f }, { 0.0f, 0.8f }, { 0.4f, 0.0f }, { 0.0f, 0.4f } },
    { { 0.8f, 0.0f }, { 0.0f, 0.8f }, { 0.3f, 0.3f }, { 0.6f, 0.0f }, { 0.0f, 0.6f } },
    { { 0.8f, 0.0f }, { 0.0f, 0.8f }, { 0.3f, 0.3f }, { 0.0f, 0.0f }, { 0.6f, 0.0f }, { 0.0f, 0.6f } },
    { { 0.8f, 0.0f }, { 0.0f, 0.8f }, { 0.3f, 0.3f }, { 0.0f, 0.0f }, { 0.5f, 0.0f }, { 0.0f, 0.5f }, { 0.3f, 0.3f } },
    { { 0.8f, 0.0f }, { 0.0f, 0.8f }, { 0.3f, 0.3f }, { 0.0f, 0.0f }, { 0.5f, 0.0f }, { 0.0f, 0.5f }, { 0.3f, 0.0f }, { 0.0f, 0.3f } },
};

int channelTableRow (int numChannels) noexcept
{
    return numChannels < 9 ? numChannels : 2;
}

float viewPeak (const lumora::graph::AudioView& view, int numChannels, int numFrames) noexcept
{
    float peak = 0.0f;

    for (int ch = 0; ch < numChannels; ++ch)
    {
        const auto range = juce::FloatVectorOperations::findMinAndMax (view.getChannelPointer ((size_t) ch), numFrames);
        peak = juce::jmax (peak, std::abs (range.getStart()), std::abs (range.getEnd()));
    }

    return peak;
}
} // namespace

//==============================================================================
void LumoraAlgorithmicReverbNode::process (lumora::graph::Node::ProcessContext& context)
{
    const juce::ScopedNoDenormals noDenormals;
    context.buffers.midi.clear();

    auto& output = context.buffers.audio;

    if (output.getNumChannels() == 0 || output.getNumSamples() == 0)
        return;

    {
        const InputSnapshotReader reader (*this);
        const auto& inputs = reader.get();

        if (! inputs.empty() && inputs.front() != nullptr)
        {
            if (! inputs.front()->hasProcessed())
                return;

            pullInputToOutputOrClear (output);
        }
    }

    processPreparedBuffer (output);
}

void LumoraAlgorithmicReverbNode::processAudioBuffer (juce::AudioBuffer<float>& buffer) noexcept
{
    const juce::ScopedNoDenormals noDenormals;

    if (! isProcessingPrepared())
        return;

    const int channels = juce::jmin (configuredInputChannels, buffer.getNumChannels());

    if (channels < 1 || buffer.getNumSamples() < 1)
        return;

    lumora::graph::AudioView view (buffer.getArrayOfWritePointers(), (size_t) channels, 0, (size_t) buffer.getNumSamples());
    processPreparedBuffer (view);
}

//==============================================================================
void LumoraAlgorithmicReverbNode::handleAlgorithmRequest (int request) noexcept
{
    ReverbEngine* wanted = request == Plate ? static_cast<ReverbEngine*> (&plateEngine) : &fdnEngine;

    if (wanted != activeEngine)
    {
        previousEngine = activeEngine;
        activeEngine = wanted;
        activeEngine->reset();
        engineCrossfadeRemaining = engineCrossfadeLength;
    }

    if (request != Plate)
    {
        const int row = (request == Hall || request == Room) ? request : 2;

        if (row != fdnEngine.presetIndex)
        {
            fdnEngine.presetIndex = row;
            fdnEngine.applyAlgorithmPreset (FDNReverbEngine::PRESETS[(size_t) row]);
        }
    }

    pushParameters();
}

void LumoraAlgorithmicReverbNode::processPreparedBuffer (lumora::graph::AudioView& view) noexcept
{
    const int numChannels = (int) view.getNumChannels();
    const int numFrames = (int) view.getNumSamples();

    if (numChannels == 0 || numFrames == 0)
        return;

    // Cleaned before anything reads the block, so that neither the dry copy nor
    // the silence test sees a NaN or an infinity.
    LumoraDSP::Samples::zeroNonFinite (view);

    // Change detection against the cached values.
    for (int slot = 0; slot < numContinuous; ++slot)
    {
        const auto* raw = rawParameterValues[(size_t) slot];

        if (raw == nullptr)
            continue;

        const float live = raw->load (std::memory_order_relaxed);

        if (std::abs (live - loadCached (slot)) > changeTolerance)
        {
            storeCached (slot, live);
            parametersDirty.store (true, std::memory_order_release);

            if (slot == preDelaySlot && preDelayLine != nullptr && preparedSampleRate > 0.0)
                aimPreDelay (live);
        }
    }

    if (preDelayChanged.exchange (false, std::memory_order_acq_rel) && preDelayLine != nullptr && preparedSampleRate > 0.0)
        aimPreDelay (loadCached (preDelaySlot));

    if (const auto* rawAlgorithm = rawParameterValues[algorithmSlot])
    {
        const int algorithm = (int) rawAlgorithm->load (std::memory_order_relaxed);

        if (algorithm != cachedAlgorithm.load (std::memory_order_relaxed))
        {
            cachedAlgorithm.store (algorithm, std::memory_order_relaxed);
            pendingAlgorithm.store (algorithm, std::memory_order_release);
            parametersDirty.store (true, std::memory_order_release);
        }
    }

    if (const int request = pendingAlgorithm.load (std::memory_order_acquire); request >= 0)
    {
        pendingAlgorithm.store (-1, std::memory_order_release);
        handleAlgorithmRequest (request);
    }

    if (parametersDirty.exchange (false, std::memory_order_acq_rel))
        pushParameters();

    const bool inputSilent = viewPeak (view, numChannels, numFrames) <= silenceThreshold;
    const auto* rawMix = rawParameterValues[mixSlot];

    if (! inputSilent)
    {
        if (tailFinished && rawMix != nullptr)
            mixSmoother.setCurrentAndTargetValue (NodeDryWet::readMix (rawMix));

        tailFinished = false;
        silentBlockCount = 0;
    }

    applyPendingBypassChanges();
    const bool bypassedNow = isBypassed();

    NodeDryWet::run (view, bypassedNow, NodeMixState { rawMix, mixSmoother, dryBuffer, dryDelay, hasMixParameter, true },
                     [this, inputSilent] (const lumora::graph::AudioView& part)
                     {
                         auto wet = part;
                         runWetPath (wet, inputSilent);
                     });

    if (bypassedNow)
        onBypassedProcess();

    const float peakLeft = juce::FloatVectorOperations::findMaximum (view.getChannelPointer (0), numFrames);
    const float troughLeft = juce::FloatVectorOperations::findMinimum (view.getChannelPointer (0), numFrames);
    const float absLeft = juce::jmax (std::abs (peakLeft), std::abs (troughLeft));
    float absRight = absLeft;

    if (numChannels > 1)
    {
        const auto range = juce::FloatVectorOperations::findMinAndMax (view.getChannelPointer (1), numFrames);
        absRight = juce::jmax (std::abs (range.getStart()), std::abs (range.getEnd()));
    }

    outputPeakLeft.store (absLeft, std::memory_order_relaxed);
    outputPeakRight.store (absRight, std::memory_order_relaxed);
}

//==============================================================================
void LumoraAlgorithmicReverbNode::applyPreDelay (float* const* channels, int numChannels, int numFrames) noexcept
{
    const int delayChannels = juce::jmin (preDelayChannels, maximumViewChannels);
    auto& line = *preDelayLine;

    for (int ch = 0; ch < delayChannels; ++ch)
    {
        float* samples = nullptr;

        if (ch < numChannels)
        {
            samples = channels[ch];
        }
        else
        {
            // Channels the block lacks run on silence, so that every delay
            // channel stays in step with the others.
            if (ch >= preDelayScratch.getNumChannels() || numFrames > preDelayScratch.getNumSamples())
                continue;

            preDelayScratch.clear (ch, 0, numFrames);
            samples = preDelayScratch.getWritePointer (ch);
        }

        for (int i = 0; i < numFrames; ++i)
        {
            line.pushSample (ch, samples[i]);
            samples[i] = line.popSample (ch);
        }
    }
}

void LumoraAlgorithmicReverbNode::runEngines (int numFrames) noexcept
{
    float* left = wetBuffer.getWritePointer (0);
    float* right = wetBuffer.getWritePointer (1);

    if (engineCrossfadeRemaining >= 1 && previousEngine != nullptr)
    {
        if ((size_t) numFrames > crossfadeScratchLeft.size() || (size_t) numFrames > crossfadeScratchRight.size())
        {
            lumora_logCurrentAssertion (assertionSource, __LINE__);
            previousEngine = nullptr;
            engineCrossfadeRemaining = 0;
            activeEngine->process (left, right, numFrames);
            return;
        }

        float* outgoingLeft = crossfadeScratchLeft.data();
        float* outgoingRight = crossfadeScratchRight.data();
        juce::FloatVectorOperations::copy (outgoingLeft, left, numFrames);
        juce::FloatVectorOperations::copy (outgoingRight, right, numFrames);

        activeEngine->process (left, right, numFrames);
        previousEngine->process (outgoingLeft, outgoingRight, numFrames);

        const int fadeFrames = juce::jmin (numFrames, engineCrossfadeRemaining);
        const auto length = (float) engineCrossfadeLength;

        for (int i = 0; i < fadeFrames; ++i)
        {
            const float angle = ((float) (engineCrossfadeLength - engineCrossfadeRemaining + i) / length) * 1.5707964f;
            const float fadeIn = std::sin (angle);
            const float fadeOut = std::cos (angle);
            left[i] = left[i] * fadeIn + outgoingLeft[i] * fadeOut;
            right[i] = right[i] * fadeIn + outgoingRight[i] * fadeOut;
        }

        engineCrossfadeRemaining -= fadeFrames;

        if (engineCrossfadeRemaining < 1)
        {
            previousEngine = nullptr;
            engineCrossfadeRemaining = 0;
        }

        return;
    }

    activeEngine->process (left, right, numFrames);
}

void LumoraAlgorithmicReverbNode::runWetPath (lumora::graph::AudioView& view, bool inputSilent) noexcept
{
    const int numChannels = (int) view.getNumChannels();
    const int numFrames = (int) view.getNumSamples();

    if (numChannels == 0 || numFrames == 0)
        return;

    const bool gate = tailGateEnabled.load (std::memory_order_relaxed);

    if (gate && tailFinished && inputSilent)
    {
        for (int ch = 0; ch < numChannels; ++ch)
            juce::FloatVectorOperations::clear (view.getChannelPointer ((size_t) ch), numFrames);

        return;
    }

    const int viewChannels = juce::jmin (numChannels, maximumViewChannels);
    float* channels[maximumViewChannels] {};

    for (int ch = 0; ch < viewChannels; ++ch)
        channels[ch] = view.getChannelPointer ((size_t) ch);

    if (preDelayLine != nullptr && loadCached (preDelaySlot) > 0.0f && preDelayChannels >= 1 && viewChannels <= preDelayChannels)
        applyPreDelay (channels, viewChannels, numFrames);

    if (wetBuffer.getNumChannels() != 2 || wetBuffer.getNumSamples() < numFrames)
    {
        lumora_logCurrentAssertion (assertionSource, __LINE__);
        return;
    }

    float* wetLeft = wetBuffer.getWritePointer (0);
    float* wetRight = wetBuffer.getWritePointer (1);

    if (numChannels >= 3)
    {
        const int row = channelTableRow (numChannels);
        const int mapped = juce::jmin (numChannels, maximumChannels);
        juce::FloatVectorOperations::clear (wetLeft, numFrames);
        juce::FloatVectorOperations::clear (wetRight, numFrames);

        for (int ch = 0; ch < mapped; ++ch)
        {
            const float toLeft = DOWNMIX_COEFFICIENTS[row][0][ch];
            const float toRight = DOWNMIX_COEFFICIENTS[row][1][ch];

            if (toLeft != 0.0f)
                juce::FloatVectorOperations::addWithMultiply (wetLeft, channels[ch], toLeft, numFrames);

            if (toRight != 0.0f)
                juce::FloatVectorOperations::addWithMultiply (wetRight, channels[ch], toRight, numFrames);
        }
    }
    else
    {
        juce::FloatVectorOperations::copy (wetLeft, channels[0], numFrames);
        juce::FloatVectorOperations::copy (wetRight, channels[numChannels > 1 ? 1 : 0], numFrames);
    }

    runEngines (numFrames);

    if (numChannels > 2)
    {
        const int row = channelTableRow (numChannels);
        const int mapped = juce::jmin (numChannels, maximumChannels);

        for (int ch = 0; ch < mapped; ++ch)
        {
            const float fromLeft = UPMIX_COEFFICIENTS[row][ch][0];
            const float fromRight = UPMIX_COEFFICIENTS[row][ch][1];
            float* out = channels[ch];

            for (int i = 0; i < numFrames; ++i)
                out[i] = wetLeft[i] * fromLeft + wetRight[i] * fromRight;
        }
    }
    else
    {
        juce::FloatVectorOperations::copy (channels[0], wetLeft, numFrames);

        if (numChannels == 2)
            juce::FloatVectorOperations::copy (channels[1], wetRight, numFrames);
    }

    if (gate && inputSilent)
    {
        if (viewPeak (view, numChannels, numFrames) > silenceThreshold)
        {
            silentBlockCount = 0;
        }
        else
        {
            if (silentBlockCount >= silentBlocksBeforeTailEnds - 1)
                tailFinished = true;

            ++silentBlockCount;
        }
    }
}
} // namespace LumoraNodes
