#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

#include "lumora_core/Models/LumoraNodes/DryDelayCompensator.h"
#include "lumora_core/Models/LumoraNodes/LumoraAudioNode.h"
#include "lumora_core/Models/LumoraNodes/LumoraMix.h"
#include "lumora_core/Models/LumoraNodes/LumoraParameterAdapter.h"
#include "lumora_core/Models/LumoraNodes/NodeDryWetStage.h"
#include "lumora_engine/graph/AudioViews.h"

#include "lumora_core/utils/LumoraLogging.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <memory>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

/** Level conversions, parameter access and the metered stages shared by the
    compressor, expander and limiter nodes. Nothing here allocates, except the
    dry buffer's growth for a block larger than any before. */
namespace LumoraNodes::DynamicsHelpers
{
/** Floor of every level in decibels. */
constexpr float floorDb = -100.0f;

/** What the input and output meters read for a block peak not above 1e-10. */
constexpr float meterSilenceDb = -60.0f;
constexpr float meterSilencePeak = 1.0e-10f;

/** 20 log10 (v), not below -100; -100 when v is not above 0. */
inline float levelToDb (float linear) noexcept
{
    if (! (linear > 0.0f))
        return floorDb;

    return juce::jmax (20.0f * std::log10 (linear), floorDb);
}

/** 10^(g / 20) above -100 dB, else 0. */
inline float dbToGain (float gainDb) noexcept
{
    return gainDb > floorDb ? std::pow (10.0f, gainDb * 0.05f) : 0.0f;
}

/** A block peak as the meters show it. */
inline float peakToMeterDb (float peak) noexcept
{
    return peak > meterSilencePeak ? levelToDb (peak) : meterSilenceDb;
}

/** The largest absolute sample of the first numChannels channels over numFrames
    (NaNs are passed over). */
inline float blockPeak (const lumora::graph::AudioView& view, int numChannels, int numFrames) noexcept
{
    float peak = 0.0f;

    for (int ch = 0; ch < numChannels; ++ch)
    {
        const float* samples = view.getChannelPointer ((size_t) ch);
        int i = 0;

#if defined(__SSE2__)
        // maxps (|x|, m) is |x| > m ? |x| : m, the scalar step below, NaN
        // included; the four running maxima are never NaN, so how the samples
        // are grouped does not change the answer.
        if (numFrames >= 8)
        {
            const __m128 magnitude = _mm_castsi128_ps (_mm_set1_epi32 (0x7fffffff));
            __m128 a = _mm_set1_ps (peak);
            __m128 b = a;

            for (; i + 8 <= numFrames; i += 8)
            {
                a = _mm_max_ps (_mm_and_ps (_mm_loadu_ps (samples + i), magnitude), a);
                b = _mm_max_ps (_mm_and_ps (_mm_loadu_ps (samples + i + 4), magnitude), b);
            }

            a = _mm_max_ps (a, b);
            a = _mm_max_ps (a, _mm_movehl_ps (a, a));
            a = _mm_max_ss (a, _mm_shuffle_ps (a, a, 1));
            peak = _mm_cvtss_f32 (a);
        }
#endif

        for (; i < numFrames; ++i)
            peak = juce::jmax (peak, std::abs (samples[i]));
    }

    return peak;
}

/** Every non-finite sample of the first numChannels channels becomes 0. */
inline void replaceNonFiniteByZero (const lumora::graph::AudioView& view, int numChannels, int numFrames) noexcept
{
    for (int ch = 0; ch < numChannels; ++ch)
    {
        float* samples = view.getChannelPointer ((size_t) ch);

        for (int i = 0; i < numFrames; ++i)
            if (! std::isfinite (samples[i]))
                samples[i] = 0.0f;
    }
}

/** Mixes v into the hash h. */
inline std::uint64_t combineHash (std::uint64_t h, std::uint64_t v) noexcept
{
    return h ^ (v + 0x9E3779B97F4A7C15ULL + (h << 12) + (h >> 4));
}

/** The raw value of the id in the adapter's state; nullptr without an adapter or such a parameter. */
inline const std::atomic<float>* findRawValue (const LumoraParameterAdapter* adapter, const juce::String& id)
{
    return adapter != nullptr ? adapter->valueTreeState.getRawParameterValue (id) : nullptr;
}

/** The adapter's value of the id; 0 without an adapter. */
inline float readParameter (const LumoraParameterAdapter* adapter, const juce::String& id)
{
    return adapter != nullptr ? adapter->getParameterValue (id) : 0.0f;
}

/** Sets the id's value through the adapter, when there is one. */
inline void writeParameter (LumoraParameterAdapter* adapter, const juce::String& id, float value)
{
    if (adapter != nullptr)
        adapter->setParameterValue (id, value);
}

/** Whether the id is one of the given ones. */
inline bool isOneOf (const juce::String& id, std::initializer_list<const juce::String*> ids) noexcept
{
    for (const auto* candidate : ids)
        if (id == *candidate)
            return true;

    return false;
}

/** Once the node is bypassed its gain reduction reads 0 and its output meter silence. */
inline void clearMetersOnBypass (bool isNowBypassed, std::atomic<float>& gainReductionDb, std::atomic<float>& outputLevelDb) noexcept
{
    if (isNowBypassed)
    {
        gainReductionDb.store (0.0f, std::memory_order_relaxed);
        outputLevelDb.store (meterSilenceDb, std::memory_order_relaxed);
    }
}

/** The input and output level meters of a dynamics node and its started flag. */
struct NodeMeters
{
    std::atomic<float>& inputLevelDb;
    std::atomic<float>& outputLevelDb;
    std::atomic<bool>& processingStarted;
};

/** processAudioBuffer of a dynamics node: a prepared, non-empty buffer is metered,
    processed in place by processDsp (a callable taking the buffer's view),
    metered again, and the node marked as started. */
template <typename ProcessDsp>
void processMeteredBuffer (juce::AudioBuffer<float>& buffer, bool prepared, NodeMeters meters, ProcessDsp&& processDsp) noexcept
{
    const juce::ScopedNoDenormals noDenormals;

    const int numChannels = buffer.getNumChannels();
    const int numSamples = buffer.getNumSamples();

    if (! prepared || numChannels == 0 || numSamples == 0)
        return;

    lumora::graph::AudioView view (buffer.getArrayOfWritePointers(), (size_t) numChannels, (size_t) numSamples);
    meters.inputLevelDb.store (peakToMeterDb (blockPeak (view, numChannels, numSamples)), std::memory_order_relaxed);
    processDsp (view);
    meters.outputLevelDb.store (peakToMeterDb (blockPeak (view, numChannels, numSamples)), std::memory_order_relaxed);
    meters.processingStarted.store (true, std::memory_order_release);
}

/** The block a graph entry works on after pulling its first input. */
struct PulledBlock
{
    bool ready = false;   ///< false: the output was cleared and nothing more is to be done
    int numChannels = 0;
    int numFrames = 0;
};

/** The input stage of the dynamics nodes' graph entries. More than one input logs
    an assertion and the first is used. A first input that is missing or has not
    processed this block clears the output. A processed input fills the output's
    first min(channels) channels and min(frames) frames; the output's other
    channels and frames are cleared, and the block is that part. With no input
    connected at all the output is cleared, or, when processUnconnected is set,
    processed as the graph handed it over. */
inline PulledBlock pullFirstInput (const LumoraAudioNode& node, const lumora::graph::AudioView& output, bool processUnconnected)
{
    const LumoraAudioNode::InputSnapshotReader reader (node);
    const auto& inputs = reader.get();
    PulledBlock result;

    if (inputs.size() > 1)
        lumora_logCurrentAssertion (__FILE__, __LINE__);

    if (inputs.empty() && processUnconnected)
    {
        result.ready = output.getNumChannels() > 0 && output.getNumSamples() > 0;
        result.numChannels = (int) output.getNumChannels();
        result.numFrames = (int) output.getNumSamples();
        return result;
    }

    if (inputs.empty() || inputs.front() == nullptr || ! inputs.front()->hasProcessed())
    {
        lumora::graph::clearView (output);
        return result;
    }

    const auto upstream = inputs.front()->getProcessedOutput();
    const auto& input = upstream.audio;
    const int channels = (int) std::min (input.getNumChannels(), output.getNumChannels());
    const int frames = (int) std::min (input.getNumSamples(), output.getNumSamples());

    if (channels == 0 || frames == 0)
    {
        lumora::graph::clearView (output);
        return result;
    }

    const int outputFrames = (int) output.getNumSamples();

    for (int ch = 0; ch < (int) output.getNumChannels(); ++ch)
    {
        float* dest = output.getChannelPointer ((size_t) ch);

        if (ch < channels)
        {
            juce::FloatVectorOperations::copy (dest, input.getChannelPointer ((size_t) ch), frames);

            if (outputFrames > frames)
                juce::FloatVectorOperations::clear (dest + frames, outputFrames - frames);
        }
        else
        {
            juce::FloatVectorOperations::clear (dest, outputFrames);
        }
    }

    result.ready = true;
    result.numChannels = channels;
    result.numFrames = frames;
    return result;
}

/** The graph entry's stage after the pull and the bypass: the block is metered,
    the node-level dry/wet stage (NodeDryWet::run) runs around processWet (a
    callable that processes the view it is handed in place: the block, or a
    piece of it), the block is metered again and
    the node marked as started. */
template <typename ProcessWet>
void runMeteredMixStage (const lumora::graph::AudioView& block, bool bypassed, NodeMeters meters, NodeMixState state,
                         ProcessWet&& processWet)
{
    const int numChannels = (int) block.getNumChannels();
    const int numFrames = (int) block.getNumSamples();

    meters.inputLevelDb.store (peakToMeterDb (blockPeak (block, numChannels, numFrames)), std::memory_order_relaxed);
    NodeDryWet::run (block, bypassed, state, [&] (const lumora::graph::AudioView& part) { processWet (part); });
    meters.outputLevelDb.store (peakToMeterDb (blockPeak (block, numChannels, numFrames)), std::memory_order_relaxed);
    meters.processingStarted.store (true, std::memory_order_release);
}
} // namespace LumoraNodes::DynamicsHelpers
