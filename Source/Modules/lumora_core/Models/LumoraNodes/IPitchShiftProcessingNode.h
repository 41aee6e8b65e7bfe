#pragma once

#include "lumora_core/Models/LumoraNodes/PitchShiftParameters.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <atomic>
#include <cstdint>
#include <vector>

namespace lumora::graph
{
class Node;
}

namespace lumora
{
/** What the pitch-shift processing core asks of the graph's pitch-shift node.

    The node that does the transposing lives with the engine bridge; the core,
    which cannot see it, drives it through this interface only: it prepares the
    node, forwards parameter values by id, reads the latency, the bypass state and
    the live "mix" value, hands over the resolved inputs and processes blocks. */
class IPitchShiftProcessingNode
{
public:
    /** The default of "pitchShift", in semitones. */
    static constexpr float DEFAULT_PITCH_SHIFT_SEMITONES = LumoraNodes::PitchShiftParameters::semitones.defaultValue;

    virtual ~IPitchShiftProcessingNode() = default;

    /** The node's own bypass state (a queued change counts). */
    virtual bool isBypassed() const = 0;

    /** Prepares the node for processing through processAudioBuffer. */
    virtual void prepareForManualUse (double sampleRate, int blockSize) = 0;

    /** The live value of the node's parameter with that id; null when none. */
    virtual std::atomic<float>* getRawParameterValue (const juce::String& parameterId) = 0;

    /** Sets the node's parameter through its validating parameter state. */
    virtual void setParameterValue (const juce::String& parameterId, float value) = 0;

    /** Hands the node the resolved inputs of the unified graph and their stamp. */
    virtual void setResolvedInputNodes (const std::vector<lumora::graph::Node*>& inputs, std::uint64_t stamp) = 0;

    /** The node's latency in samples. */
    virtual int getLatencySamples() const = 0;

    /** The 100 % wet, transposed block in place, delayed by the latency. */
    virtual void processAudioBuffer (juce::AudioBuffer<float>& buffer) = 0;
};
} // namespace lumora
