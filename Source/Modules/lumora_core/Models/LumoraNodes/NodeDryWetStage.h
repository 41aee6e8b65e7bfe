#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

#include "lumora_core/Models/LumoraNodes/DryDelayCompensator.h"
#include "lumora_core/Models/LumoraNodes/LumoraMix.h"
#include "lumora_engine/graph/AudioViews.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <type_traits>

namespace LumoraNodes
{
/** The one dry/wet stage of every effect with a "mix" control. Two entries use
    it: an audio node's own `process` (run), and the delegating processing core
    that runs a node inside the unified graph (runMix, after the core's own
    bypass path). Both therefore decide "fully dry", "fully wet" and "blend" by
    the same rule, read the mix the same way and size the dry storage the same
    way.

    The stage works on a mix state handed in by reference: the live "mix" value,
    the 20 ms mix smoother, the dry storage and the dry-delay line. The block
    already holds the input and is processed in place; `process` is called with
    a view of (part of) the block and must process exactly that view in place.
    A callable that also accepts (view, int firstFrame) is handed the offset of
    the view within the block, for a node that reads a second signal alongside.

    - Bypassed (run only): `process` does not run; the block keeps the input
      (delayed by an active dry-delay line, which also stores the block); with a
      mix control the smoother is aimed at the mix and advanced by the block.
    - Without a mix control: `process` runs on the whole block.
    - The mix is read by readMix: limited to 0..1, 1 when missing or not finite.
    - At or below 0.001 (fully dry): the input passes (delayed instead when
      delayDryPaths is set), the smoother is aimed at 0 and advanced, an active
      delay line stores the block. `process` does not run, so the effect's state
      does not advance.
    - At or above 0.999 (fully wet): the smoother is aimed at the mix and
      advanced, the delay line stores the block and `process` runs on the whole
      block.
    - In between: the dry signal goes to the dry storage (through an active
      delay line), `process` runs, and each frame becomes
      dry × (1 − w) + wet × w on at most 64 channels, w following the smoother
      (equal-power when asked). A block larger than the dry storage is blended
      in consecutive pieces that fit it, so the storage never grows here; with
      no dry storage at all (an unprepared owner) the block is processed fully
      wet.

    The two thresholds are inclusive at both ends, so a mix m and its complement
    1 − m take mirrored paths.

    Threads: the owner's processing thread; takes no lock and never allocates.
    prepareDryBuffer belongs to the owner's preparation, outside the audio
    thread. */
struct NodeMixState
{
    const std::atomic<float>* mixValue = nullptr;
    LumoraMix::MixSmoother& mixSmoother;
    juce::AudioBuffer<float>& dryBuffer;
    DryDelayCompensator& dryDelay;
    bool hasMixControl = true;
    bool equalPower = false;

    /** The fully dry path puts out the input delayed by the dry-delay line (for
        an effect whose dry output must keep the wet path's timing). */
    bool delayDryPaths = false;
};

namespace NodeDryWet
{
constexpr float fullyDryAtOrBelow = 0.001f;
constexpr float fullyWetFrom = 0.999f;
constexpr int maxBlendChannels = 64;
constexpr int minimumDryFrames = 8192;

/** Frames of dry storage for a prepared block size: twice the block, at least
    minimumDryFrames, so that ordinary block-size changes stay within it. */
constexpr int dryFramesFor (int blockSize) noexcept
{
    return std::max (2 * blockSize, minimumDryFrames);
}

/** Sizes dry storage to at least one channel by dryFramesFor (blockSize) frames:
    content not kept, new space cleared, a large enough allocation reused. The
    only place dry storage grows; call it while no block is being processed. */
inline void prepareDryBuffer (juce::AudioBuffer<float>& dry, int numChannels, int blockSize)
{
    dry.setSize (std::max (1, numChannels), dryFramesFor (blockSize), false, true, true);
}

/** The mix as every path uses it: limited to 0..1, and 1 (fully wet, the
    parameter's default) when it is not finite, so that a NaN never reaches the
    smoother or the blend. */
inline float limitMix (float raw) noexcept
{
    return std::isfinite (raw) ? juce::jlimit (0.0f, 1.0f, raw) : 1.0f;
}

/** limitMix of the live value; 1 without one. */
inline float readMix (const std::atomic<float>* mixValue) noexcept
{
    return limitMix (mixValue != nullptr ? mixValue->load (std::memory_order_relaxed) : 1.0f);
}

/** Frames per blended piece of a block of numChannels by numFrames when the dry
    storage is used as rows of that length (a row of the storage holds several
    rows when the block has more channels than the storage); 0 when the storage
    cannot hold one frame of every channel. */
inline int dryPieceFrames (const juce::AudioBuffer<float>& dry, int numChannels, int numFrames) noexcept
{
    const int storageChannels = dry.getNumChannels();
    const int storageFrames = dry.getNumSamples();

    if (storageChannels < 1 || storageFrames < 1 || numChannels < 1)
        return 0;

    const int rowsPerChannel = (numChannels + storageChannels - 1) / storageChannels;
    return std::min (numFrames, storageFrames / rowsPerChannel);
}

template <typename ProcessFn>
void callProcess (ProcessFn& process, const lumora::graph::AudioView& view, int firstFrame)
{
    if constexpr (std::is_invocable_v<ProcessFn&, const lumora::graph::AudioView&, int>)
        process (view, firstFrame);
    else
        process (view);
}

/** One piece of a partial mix: dry copy, processing, blend. */
template <typename ProcessFn>
void blendPiece (const lumora::graph::AudioView& piece, int firstFrame, int pieceRowFrames, NodeMixState& state,
                 float mix, ProcessFn& process)
{
    const int numFrames = (int) piece.getNumSamples();
    const int blendChannels = std::min ((int) piece.getNumChannels(), maxBlendChannels);
    const int storageChannels = state.dryBuffer.getNumChannels();
    float* wet[maxBlendChannels] {};
    float* dry[maxBlendChannels] {};

    for (int ch = 0; ch < blendChannels; ++ch)
    {
        wet[ch] = piece.getChannelPointer ((size_t) ch);
        dry[ch] = state.dryBuffer.getWritePointer (ch % storageChannels) + (ch / storageChannels) * pieceRowFrames;
    }

    int firstUndelayed = 0;

    if (state.dryDelay.canDelay())
    {
        state.dryDelay.delayAndCopy (wet, dry, blendChannels, numFrames);
        firstUndelayed = std::min ({ blendChannels, state.dryDelay.getActiveChannels(), state.dryDelay.getStorageChannels() });
    }

    // Channels the delay line does not cover take this piece's dry signal as it
    // is, never what an earlier block left in the storage.
    for (int ch = firstUndelayed; ch < blendChannels; ++ch)
        juce::FloatVectorOperations::copy (dry[ch], wet[ch], numFrames);

    callProcess (process, piece, firstFrame);

    if (state.equalPower)
        LumoraMix::applySmoothEqualPowerCrossfade (dry, wet, blendChannels, numFrames, state.mixSmoother, mix);
    else
        LumoraMix::applySmoothLinearCrossfade (dry, wet, blendChannels, numFrames, state.mixSmoother, mix);
}

/** The stage without the bypass path (see NodeMixState). */
template <typename ProcessFn>
void runMix (const lumora::graph::AudioView& block, NodeMixState state, ProcessFn&& process)
{
    const int numChannels = (int) block.getNumChannels();
    const int numFrames = (int) block.getNumSamples();

    if (numChannels < 1 || numFrames < 1)
        return;

    if (! state.hasMixControl)
    {
        callProcess (process, block, 0);
        return;
    }

    const float mix = readMix (state.mixValue);

    if (mix <= fullyDryAtOrBelow)
    {
        LumoraMix::skipSmoother (state.mixSmoother, 0.0f, numFrames);

        if (state.delayDryPaths)
            state.dryDelay.exchangeInPlace (block, numFrames);
        else
            state.dryDelay.advanceFromBlock (block, numFrames);

        return;
    }

    const int pieceFrames = mix < fullyWetFrom ? dryPieceFrames (state.dryBuffer, std::min (numChannels, maxBlendChannels), numFrames) : 0;

    if (pieceFrames < 1)
    {
        LumoraMix::skipSmoother (state.mixSmoother, mix, numFrames);
        state.dryDelay.advanceFromBlock (block, numFrames);
        callProcess (process, block, 0);
        return;
    }

    for (int start = 0; start < numFrames; start += pieceFrames)
        blendPiece (lumora::graph::subView (block, (size_t) start, (size_t) pieceFrames), start, pieceFrames, state, mix, process);
}

/** The node entry: the bypass path, then runMix. */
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

    runMix (block, state, process);
}
} // namespace NodeDryWet
} // namespace LumoraNodes
