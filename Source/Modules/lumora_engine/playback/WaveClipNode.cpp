/*
 * Renders one wave clip into the part of each block that overlaps it. process() takes the timeline
 * range from the ProcessState, cuts it to the clip, reads the file straight or through the
 * resamplers, and then applies the fades. prepareToPlay() has to run first, because the size it
 * gives sourceBlock decides which of the two reads is used. The resampled read carries its file
 * position from block to block and starts afresh when the timeline jumps.
 */
#include "lumora_engine/playback/WaveClipNode.h"

#include <cmath>

namespace lumora::engine
{
// numFileChannels is set in the initialiser list, while source still holds the reader; the body
// then hands the reader on.
WaveClipNode::WaveClipNode (std::unique_ptr<juce::AudioFormatReader> source, Placement p, ProcessState& state,
                            juce::TimeSliceThread* readAheadThread, int readAheadSamples, int readTimeoutMs,
                            std::unique_ptr<ClipResampler> left, std::unique_ptr<ClipResampler> right)
    : placement (p), processState (state), numFileChannels (source != nullptr ? (int) source->numChannels : 0)
{
    resamplers[0] = std::move (left);
    resamplers[1] = std::move (right);

    if (source != nullptr && readAheadThread != nullptr)
    {
        // The buffering reader takes ownership of the raw pointer, hence release().
        auto buffering = std::make_unique<juce::BufferingAudioReader> (source.release(), *readAheadThread,
                                                                        std::max (1, readAheadSamples));
        buffering->setReadTimeout (std::max (0, readTimeoutMs));
        reader = std::move (buffering);
    }
    else
    {
        reader = std::move (source);
    }
}

WaveClipNode::~WaveClipNode() = default;

graph::NodeProperties WaveClipNode::getNodeProperties()
{
    graph::NodeProperties props;
    props.hasAudio = true;
    props.numberOfChannels = 2;
    props.nodeID = (size_t) juce::DefaultHashFunctions::generateHash (juce::String ("WaveClipNode"), 1 << 30);
    return props;
}

// At a ratio of 1 sourceBlock stays empty, which process() takes as the sign to read straight. At
// 1.5 and 512 samples it holds 768 + 16 = 784 frames.
void WaveClipNode::prepareToPlay (const graph::PlaybackInitialisationInfo& info)
{
    // Room for one block of source frames at the read ratio, with a margin for
    // the interpolators' look-ahead.
    if (std::abs (placement.readRatio - 1.0) > 1.0e-9)
        sourceBlock.setSize (2, (int) std::ceil (std::max (1, info.blockSize) * placement.readRatio) + 16);
}

float WaveClipNode::fadeGain (AudioClipBase::FadeType type, double p) noexcept
{
    // Clamping keeps rounding at the fade's edges from pushing the gain outside 0 to 1. Halfway,
    // convex gives about 0.71, concave about 0.29, and sCurve and linear 0.5.
    p = juce::jlimit (0.0, 1.0, p);
    const double halfPi = juce::MathConstants<double>::halfPi;

    switch (type)
    {
        case AudioClipBase::convex:     return (float) std::sin (p * halfPi);
        case AudioClipBase::concave:    return (float) (1.0 - std::cos (p * halfPi));
        case AudioClipBase::sCurve:     return (float) (0.5 - 0.5 * std::cos (p * juce::MathConstants<double>::pi));
        case AudioClipBase::linear:
        default:                        return (float) p;
    }
}

void WaveClipNode::process (ProcessContext& context)
{
    const auto timeline = processState.getTimelineSampleRange();
    const double rate = processState.getSampleRate();
    auto& dest = context.buffers.audio;
    const int numChannels = std::min (2, (int) dest.getNumChannels());

    if (reader == nullptr || timeline.isEmpty() || rate <= 0.0 || numChannels == 0)
        return;

    // Both edges are rounded from absolute times and the end is exclusive, so clips that meet at
    // the same time neither overlap nor leave a gap.
    const auto clipStart = (int64_t) std::llround (placement.start * rate);
    const auto clipEnd = (int64_t) std::llround (placement.end * rate);
    const auto blockStart = timeline.getStart();
    const auto blockEnd = blockStart + std::min<int64_t> (timeline.getLength(), (int64_t) context.numSamples);
    // A clip starting at sample 44100 in a block from 44032 to 44544 gives an offset of 68 and a
    // count of 444; the first 68 samples are left untouched.
    const auto from = std::max (blockStart, clipStart);
    const auto to = std::min (blockEnd, clipEnd);

    if (to <= from)
        return;

    const int destOffset = (int) (from - blockStart);
    const int count = (int) (to - from);
    float* channels[2] = { dest.getChannelPointer (0) + destOffset,
                           numChannels > 1 ? dest.getChannelPointer (1) + destOffset : nullptr };

    const bool ok = sourceBlock.getNumSamples() > 0
                        ? readResampled (channels, numChannels, from, clipStart, rate, count)
                        : readStraight (channels, numChannels, from - clipStart + (int64_t) std::llround (placement.offset * rate), count);

    if (! ok)
    {
        // Read-ahead has not reached this block yet: silence rather than a wait.
        for (int ch = 0; ch < numChannels; ++ch)
            juce::FloatVectorOperations::clear (channels[ch], count);
        return;
    }

    applyFades (channels, numChannels, from, clipStart, rate, count);
}

bool WaveClipNode::readStraight (float* const* channels, int numChannels, int64_t fileStart, int count) noexcept
{
    // At most the file's own channels are requested, so a mono file reads one, which is copied to
    // the second output below.
    const int channelsToRead = std::min (numChannels, std::max (1, numFileChannels));

    if (! reader->read (channels, channelsToRead, fileStart, count))
        return false;

    if (numChannels > 1 && channelsToRead == 1)
        juce::FloatVectorOperations::copy (channels[1], channels[0], count);

    return true;
}

bool WaveClipNode::readResampled (float* const* channels, int numChannels, int64_t from, int64_t clipStart, double rate, int count) noexcept
{
    const double ratio = placement.readRatio;

    if (from != expectedTimelineSample)
    {
        // A jump (or the first block): start the source where this sample lies.
        for (auto& r : resamplers)
            if (r != nullptr)
                r->reset();

        // Counted in source frames, so the offset uses the file's rate: 1000 samples into the clip
        // at ratio 0.5, with a 2 s offset in a 44100 Hz file, gives 500 + 88200 = 88700.
        nextSourcePosition = (double) (from - clipStart) * ratio + placement.offset * reader->sampleRate;
    }

    expectedTimelineSample = from + count;
    // Eight frames beyond the ratio's share give the interpolators their look-ahead, capped at
    // what prepareToPlay() allocated: 512 samples at 1.5 need 776 of the 784 frames.
    const int needed = std::min (sourceBlock.getNumSamples(), (int) std::ceil (count * ratio) + 8);
    const auto sourceStart = (int64_t) std::floor (nextSourcePosition);
    float* source[2] = { sourceBlock.getWritePointer (0), sourceBlock.getWritePointer (1) };

    // Both source channels are always filled, so each resampler has input even for a mono file.
    if (! readStraight (source, 2, sourceStart, needed))
        return false;

    int consumed = 0;

    for (int ch = 0; ch < numChannels; ++ch)
        if (resamplers[ch] != nullptr)
            consumed = resamplers[ch]->process (ratio, source[ch], channels[ch], count);

    // Moves on by the frames consumed, not by those read, so the look-ahead frames are read again
    // for the next block.
    nextSourcePosition += consumed;
    return true;
}

void WaveClipNode::applyFades (float* const* channels, int numChannels, int64_t from, int64_t clipStart, double rate, int count) const noexcept
{
    const double fadeIn = placement.fadeIn, fadeOut = placement.fadeOut;

    if (fadeIn <= 0.0 && fadeOut <= 0.0)
        return;

    const double clipLength = placement.end - placement.start;

    for (int i = 0; i < count; ++i)
    {
        // Time is measured from the clip's start, not the block's, so a fade runs on smoothly
        // across blocks.
        const double t = (double) (from + i - clipStart) / rate;
        float gain = 1.0f;

        if (fadeIn > 0.0 && t < fadeIn)
            gain *= fadeGain (placement.fadeInType, t / fadeIn);

        // The proportion runs backwards from the clip's end: in a 10 s clip with a 2 s fade-out, t
        // = 9 gives 0.5. Where the two fades overlap, their gains multiply.
        if (fadeOut > 0.0 && t > clipLength - fadeOut)
            gain *= fadeGain (placement.fadeOutType, (clipLength - t) / fadeOut);

        for (int ch = 0; ch < numChannels; ++ch)
            channels[ch][i] *= gain;
    }
}
} // namespace lumora::engine
