#pragma once

#include <juce_dsp/juce_dsp.h>

#include "lumora_engine/graph/AudioViews.h"

#include <atomic>

namespace LumoraNodes
{
/** Holds one JUCE DSP processor and runs it in place on a channel-separate
    float view of the processing graph.

    It processes min(max(prepared channel count, 1), channels of the view, 16)
    channels from the view's first frame for the view's frame count; further
    channels are left as they are. The prepared channel count starts at 2 and
    only grows (raiseChannelCount), so a processor prepared for more channels is
    never handed fewer than a block has.

    Threads: prepare on the thread that prepares the owner (it may allocate);
    process on the owner's processing thread, without allocation or locks. */
template <typename Processor>
class TracktionDSPWrapper
{
public:
    static constexpr int maxChannels = 16;

    /** Raises the prepared channel count to `channels` (limited to 1..16) when it
        is smaller; never lowers it. Returns the count now in force. */
    int raiseChannelCount (int channels) noexcept
    {
        const int wanted = juce::jlimit (1, maxChannels, channels);
        int current = preparedChannels.load (std::memory_order_acquire);

        while (current < wanted && ! preparedChannels.compare_exchange_weak (current, wanted, std::memory_order_acq_rel))
        {
        }

        return juce::jmax (current, wanted);
    }

    /** Prepares the processor for the rate, block size and channel count. */
    void prepare (double sampleRate, int blockSize, int channels)
    {
        processor.prepare ({ sampleRate, (juce::uint32) juce::jmax (1, blockSize), (juce::uint32) juce::jlimit (1, maxChannels, channels) });
    }

    /** Runs the processor in place over the view's channels (see the class note). */
    void process (const lumora::graph::AudioView& view) noexcept
    {
        const int numFrames = (int) view.getNumSamples();
        const int channels = juce::jmin (juce::jmax (preparedChannels.load (std::memory_order_acquire), 1),
                                         (int) view.getNumChannels(), maxChannels);

        if (channels < 1 || numFrames < 1)
            return;

        float* pointers[maxChannels] {};

        for (int ch = 0; ch < channels; ++ch)
            pointers[ch] = view.getChannelPointer ((size_t) ch);

        juce::dsp::AudioBlock<float> block (pointers, (size_t) channels, (size_t) numFrames);
        juce::dsp::ProcessContextReplacing<float> context (block);
        processor.process (context);
    }

    int getPreparedChannelCount() const noexcept { return preparedChannels.load (std::memory_order_acquire); }

    Processor processor;

private:
    std::atomic<int> preparedChannels { 2 };
};
} // namespace LumoraNodes
