#pragma once

#include "lumora_engine/graph/Node.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <utility>

namespace lumora::test
{
/** A graph node whose output is a fixed buffer; process does nothing, so the
    node reports as processed only once the framework has run it. */
class FixedOutputNode : public lumora::graph::Node
{
public:
    explicit FixedOutputNode (juce::AudioBuffer<float> content) : storage (std::move (content)) {}

    lumora::graph::NodeProperties getNodeProperties() override
    {
        lumora::graph::NodeProperties p;
        p.hasAudio = true;
        p.numberOfChannels = storage.getNumChannels();
        return p;
    }

    AudioAndMidiBuffer getProcessedOutput() override { return { lumora::graph::AudioView (storage), midi }; }
    void process (ProcessContext&) override {}

    juce::AudioBuffer<float> storage;
    lumora::graph::MidiMessageArray midi;
};
} // namespace lumora::test
