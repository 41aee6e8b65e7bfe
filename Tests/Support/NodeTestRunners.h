#pragma once

// Runners that put a block through a node's graph entry or a processing core,
// shared by the node and core tests.

#include "lumora_core/Models/LumoraNodes/LumoraProcessingCore.h"
#include "lumora_engine/graph/AudioViews.h"
#include "lumora_engine/graph/Node.h"

#include <juce_audio_basics/juce_audio_basics.h>

namespace lumora::test
{
/** Runs the node's graph entry once over the whole buffer, which holds the
    output (and, for a node without inputs, the input) in place. */
template <typename NodeType>
void processAsGraphEntry (NodeType& node, juce::AudioBuffer<float>& buffer)
{
    lumora::graph::MidiMessageArray midi;
    lumora::graph::Node::ProcessContext context { buffer.getNumSamples(), { 0, buffer.getNumSamples() },
                                                  { lumora::graph::AudioView (buffer), midi } };
    node.process (context);
}

/** Runs the core once over the whole buffer, in place. */
inline void processThroughCore (LumoraProcessingCore& core, juce::AudioBuffer<float>& buffer)
{
    lumora::graph::AudioView view (buffer);
    core.processBuffer (view);
}
} // namespace lumora::test
