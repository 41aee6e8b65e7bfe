#pragma once

#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_dsp/juce_dsp.h>

namespace lumora::graph
{
/** A non-owning view of separate-channel float audio: channel pointers, a frame
    offset, a channel count and a frame count. The channel-pointer array it was
    made from must outlive the view. */
using AudioView = juce::dsp::AudioBlock<float>;

/** The read-only form of AudioView. */
using ConstAudioView = juce::dsp::AudioBlock<const float>;

/** Owning separate-channel float storage. Resize it with
    setSize (channels, frames, false, true, true) so that shrinking and growing
    within the allocated size never reallocates; view it through AudioView (buffer). */
using AudioStorage = juce::AudioBuffer<float>;

/** A view of the first numFrames frames (and every channel) of storage. */
inline AudioView makeView (AudioStorage& storage, int numFrames) noexcept
{
    const int frames = juce::jlimit (0, storage.getNumSamples(), numFrames);
    return AudioView (storage.getArrayOfWritePointers(), (size_t) storage.getNumChannels(), 0, (size_t) frames);
}

/** A view of the first numChannels channels and numFrames frames of storage. */
inline AudioView makeView (AudioStorage& storage, int numChannels, int numFrames) noexcept
{
    const int channels = juce::jlimit (0, storage.getNumChannels(), numChannels);
    const int frames = juce::jlimit (0, storage.getNumSamples(), numFrames);
    return AudioView (storage.getArrayOfWritePointers(), (size_t) channels, 0, (size_t) frames);
}

/** Frames [offset, offset + length) of a view, clamped to the view; unlike
    AudioBlock::getSubBlock it accepts empty and out-of-range requests. */
template <typename SampleType>
juce::dsp::AudioBlock<SampleType> subView (const juce::dsp::AudioBlock<SampleType>& view, size_t offset, size_t length) noexcept
{
    const auto total = view.getNumSamples();
    offset = std::min (offset, total);
    length = std::min (length, total - offset);

    if (length == 0)
        return juce::dsp::AudioBlock<SampleType>();

    return view.getSubBlock (offset, length);
}

/** The first numChannels channels of a view (clamped). */
template <typename SampleType>
juce::dsp::AudioBlock<SampleType> channelSubView (const juce::dsp::AudioBlock<SampleType>& view, size_t numChannels) noexcept
{
    numChannels = std::min (numChannels, view.getNumChannels());

    if (numChannels == 0)
        return juce::dsp::AudioBlock<SampleType>();

    return view.getSubsetChannelBlock (0, numChannels);
}

/** View sizes as int. */
inline int getNumChannels (const AudioView& view) noexcept     { return (int) view.getNumChannels(); }
inline int getNumFrames (const AudioView& view) noexcept       { return (int) view.getNumSamples(); }
inline int getNumChannels (const ConstAudioView& view) noexcept { return (int) view.getNumChannels(); }
inline int getNumFrames (const ConstAudioView& view) noexcept   { return (int) view.getNumSamples(); }

/** Zeroes every channel of a view; does nothing for an empty view. */
template <typename SampleType>
void clearView (const juce::dsp::AudioBlock<SampleType>& view) noexcept
{
    if (view.getNumChannels() > 0 && view.getNumSamples() > 0)
        view.clear();
}

/** Copies the overlapping channels and frames of source into dest; dest samples
    outside the overlap are left untouched. */
inline void copyOverlap (const ConstAudioView& source, const AudioView& dest) noexcept
{
    const auto numChannels = std::min (source.getNumChannels(), dest.getNumChannels());
    const auto numFrames = std::min (source.getNumSamples(), dest.getNumSamples());

    if (numFrames == 0)
        return;

    for (size_t ch = 0; ch < numChannels; ++ch)
        juce::FloatVectorOperations::copy (dest.getChannelPointer (ch), source.getChannelPointer (ch), (int) numFrames);
}

/** Adds the overlapping channels and frames of source into dest. */
inline void addOverlap (const ConstAudioView& source, const AudioView& dest) noexcept
{
    const auto numChannels = std::min (source.getNumChannels(), dest.getNumChannels());
    const auto numFrames = std::min (source.getNumSamples(), dest.getNumSamples());

    if (numFrames == 0)
        return;

    for (size_t ch = 0; ch < numChannels; ++ch)
        juce::FloatVectorOperations::add (dest.getChannelPointer (ch), source.getChannelPointer (ch), (int) numFrames);
}
} // namespace lumora::graph
