#pragma once

// Signal blocks and record draining shared by the tap-core tests.

#include "lumora_core/Models/LumoraNodes/LumoraTapProcessingCore.h"

#include <cmath>
#include <functional>

namespace lumora::test
{
/** A block whose sample (channel, frame) is generator (channel, absolute frame). */
struct SignalBlock
{
    SignalBlock (int channels, int frames) : storage (channels, frames) { storage.clear(); }

    SignalBlock& fill (const std::function<float (int, int64_t)>& generator)
    {
        for (int ch = 0; ch < storage.getNumChannels(); ++ch)
            for (int i = 0; i < storage.getNumSamples(); ++i)
                storage.setSample (ch, i, generator (ch, position + i));

        position += storage.getNumSamples();
        return *this;
    }

    lumora::graph::AudioView view() { return lumora::graph::AudioView (storage); }

    juce::AudioBuffer<float> storage;
    int64_t position = 0;
};

/** Pops every waiting record; returns how many and keeps the newest. */
inline int drainRecords (LumoraTapProcessingCore& tap, LumoraTapProcessingCore::AnalysisData& newest)
{
    int count = 0;
    LumoraTapProcessingCore::AnalysisData record;

    while (tap.popAnalysisData (record))
    {
        newest = record;
        ++count;
    }

    return count;
}

inline float sine (int64_t frame, double frequency, double sampleRate, float amplitude = 1.0f)
{
    return amplitude * (float) std::sin (2.0 * juce::MathConstants<double>::pi * frequency * (double) frame / sampleRate);
}
} // namespace lumora::test
