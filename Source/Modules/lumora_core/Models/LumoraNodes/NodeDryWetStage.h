#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

#include "lumora_core/Models/LumoraNodes/DryDelayCompensator.h"
#include "lumora_core/Models/LumoraNodes/LumoraMix.h"
#include "lumora_engine/graph/AudioViews.h"

#include <atomic>

namespace LumoraNodes
{
/** The dry/wet stage an audio node runs around its own processing when it is
    driven directly by a processing graph (not through a processing core): the
    filter, tilt EQ, compressor, expander and limiter nodes.

    It works on the audio node's mix state, handed in by reference: the live
    "mix" value, the 20 ms mix smoother, the dry buffer and the dry-delay line.
    The block already holds the input and is processed in place.

    - Bypassed: `process` does not run; the block keeps the input (delayed by an
      active dry-delay line, which also stores the block); with a mix control the
      smoother is aimed at the mix and advanced by the block length.
    - Without a mix control: `process` runs on the whole block.
    - Mix (limited to 0..1, 1 when missing) at or below 0.001: the input passes,
      the smoother is aimed at 0 and advanced, an active delay line stores the
      block. At or above 0.999: the smoother is aimed at the mix and advanced,
      the delay line stores the block and `process` runs on the whole block.
    - In between: the dry signal goes to the dry buffer (through an active delay
      line), `process` runs, and each frame becomes dry × (1 − w) + wet × w on
      at most 64 channels, w following the smoother (equal-power when asked).

    Threads: the node's processing thread. Allocates only when the dry buffer is
    smaller than the block, growing it to at least the block's channels and
    max(2 × frames, 8192) frames, never shrinking it; takes no lock. */
struct NodeMixState
{
    const std::atomic<float>* mixValue = nullptr;
    LumoraMix::MixSmoother& mixSmoother;
    juce::AudioBuffer<float>& dryBuffer;
    DryDelayCompensator& dryDelay;
    bool hasMixControl = true;
    bool equalPower = false;
};

namespace NodeDryWet
{
constexpr float fullyDryAtOrBelow = 0.001f;
constexpr float fullyWetFrom = 0.999f;
constexpr int maxBlendChannels = 64;
constexpr int minimumDryFrames = 8192;

inline float readMix (const std::atomic<float>* mixValue) noexcept
{
    const float raw = mixValue != nullptr ? mixValue->load (std::memory_order_relaxed) : 1.0f;
    return std::isfinite (raw) ? juce::jlimit (0.0f, 1.0f, raw) : 1.0f;
}

template <typename ProcessFn>
void run (const lumora::graph::AudioView& block, bool bypassed, NodeMixState state, ProcessFn&& process)
{
    const int numChannels = (int) block.getNumChannels();
    const int numFrames = (int) block.getNumSamples();

    if (numChannels < 1 || numFrames < 1)
        return;

    if (bypassed)
    {
        state.dryDelay.exchangeInPlace (block, numFrames);

        if (state.hasMixControl)
            LumoraMix::skipSmoother (state.mixSmoother, readMix (state.mixValue), numFrames);

        return;
    }

    if (! state.hasMixControl)
    {
        process (block);
        return;
    }

    const float mix = readMix (state.mixValue);

    if (mix <= fullyDryAtOrBelow)
    {
        LumoraMix::skipSmoother (state.mixSmoother, 0.0f, numFrames);
        state.dryDelay.advanceFromBlock (block, numFrames);
        return;
    }

    if (mix >= fullyWetFrom)
    {
        LumoraMix::skipSmoother (state.mixSmoother, mix, numFrames);
        state.dryDelay.advanceFromBlock (block, numFrames);
        process (block);
        return;
    }

    auto& dry = state.dryBuffer;

    if (dry.getNumChannels() < numChannels || dry.getNumSamples() < numFrames)
        dry.setSize (juce::jmax (numChannels, dry.getNumChannels()),
                     juce::jmax (2 * numFrames, minimumDryFrames, dry.getNumSamples()), false, true, true);

    const int blendChannels = juce::jmin (numChannels, maxBlendChannels);
    float* blockChannels[maxBlendChannels] {};

    for (int ch = 0; ch < blendChannels; ++ch)
        blockChannels[ch] = block.getChannelPointer ((size_t) ch);

    int firstUndelayed = 0;

    if (state.dryDelay.canDelay())
    {
        state.dryDelay.delayAndCopy (blockChannels, dry.getArrayOfWritePointers(), blendChannels, numFrames);
        firstUndelayed = juce::jmin (blendChannels, state.dryDelay.getActiveChannels(), state.dryDelay.getStorageChannels());
    }

    for (int ch = firstUndelayed; ch < blendChannels; ++ch)
        juce::FloatVectorOperations::copy (dry.getWritePointer (ch), blockChannels[ch], numFrames);

    process (block);

    if (state.equalPower)
        LumoraMix::applySmoothEqualPowerCrossfade (dry.getArrayOfReadPointers(), blockChannels, blendChannels,
                                                   numFrames, state.mixSmoother, mix);
    else
        LumoraMix::applySmoothLinearCrossfade (dry.getArrayOfReadPointers(), blockChannels, blendChannels,
                                               numFrames, state.mixSmoother, mix);
}
} // namespace NodeDryWet
} // namespace LumoraNodes
