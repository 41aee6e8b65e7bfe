#pragma once

#include "lumora_engine/graph/Node.h"

#include <functional>

namespace lumora::test
{
/** A source whose channel c, frame i holds value (c, i) (the frame counted over
    the whole run); it reports the given channel count and latency and can carry
    one MIDI note-on per block. */
class PatternSourceNode : public lumora::graph::Node
{
public:
    using Pattern = std::function<float (int channel, int64_t frame)>;

    PatternSourceNode (int channelsToReport, Pattern patternToUse, int latency = 0, size_t id = 0)
        : channels (channelsToReport), pattern (std::move (patternToUse)), latencySamples (latency), nodeId (id) {}

    lumora::graph::NodeProperties getNodeProperties() override
    {
        lumora::graph::NodeProperties p;
        p.hasAudio = true;
        p.hasMidi = sendsMidi;
        p.numberOfChannels = channels;
        p.latencyNumSamples = latencySamples;
        p.nodeID = nodeId;
        return p;
    }

    void process (ProcessContext& context) override
    {
        auto& audio = context.buffers.audio;

        for (size_t ch = 0; ch < audio.getNumChannels(); ++ch)
            for (size_t i = 0; i < audio.getNumSamples(); ++i)
                audio.getChannelPointer (ch)[i] = pattern ((int) ch, position + (int64_t) i);

        position += (int64_t) audio.getNumSamples();

        if (sendsMidi)
            context.buffers.midi.addMidiMessage (juce::MidiMessage::noteOn (1, 60, 0.5f), 0.0);
    }

    /** Prepares the node on its own at the given block size. */
    void prepareAlone (int blockSize, double sampleRate = 48000.0)
    {
        lumora::graph::NodeGraph graph;
        initialise ({ sampleRate, blockSize, graph });
    }

    int channels = 2;
    Pattern pattern;
    int latencySamples = 0;
    size_t nodeId = 0;
    bool sendsMidi = false;
    int64_t position = 0;
};

/** Prepares a node on its own, then runs it for one block after the next cycle
    was opened for it. */
inline void prepareAlone (lumora::graph::Node& node, int blockSize, double sampleRate = 48000.0)
{
    lumora::graph::NodeGraph graph;
    node.initialise ({ sampleRate, blockSize, graph });
}

inline void runBlock (lumora::graph::Node& node, int numSamples, int64_t start = 0)
{
    node.prepareForNextBlock();
    node.process (numSamples, { start, start + numSamples });
}
} // namespace lumora::test
