#pragma once

// Runners that put a block through a node's graph entry or a processing core,
// shared by the node and core tests.

#include "Support/FixedOutputNode.h"
#include "Support/PreparedGraphSource.h"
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

/** A fixed source that a graph of its own can run. */
struct RunnableFixedSource : FixedOutputNode
{
    using FixedOutputNode::FixedOutputNode;
    using lumora::graph::Node::process;
};

/** Runs the source for one block of `frames`, then the node's graph entry over a
    cleared block of channels x frames, which it returns. */
template <typename Source, typename NodeType>
juce::AudioBuffer<float> runEntryAfterSource (PreparedGraphSource<Source>& source, NodeType& node, int channels, int frames)
{
    source.processBlock (frames);
    juce::AudioBuffer<float> out (channels, frames);
    out.clear();
    processAsGraphEntry (node, out);
    return out;
}

/** Runs the core once over the whole buffer, in place. */
inline void processThroughCore (LumoraProcessingCore& core, juce::AudioBuffer<float>& buffer)
{
    lumora::graph::AudioView view (buffer);
    core.processBuffer (view);
}
} // namespace lumora::test
