/*
 * Passes one input node's finished block on as the output of the whole graph. Its properties start
 * from the input's and are then corrected, and process copies what the input has already rendered,
 * so the input must run first.
 */
#include "lumora_engine_bridge/Models/LumoraUnifiedOutputNode.h"

LumoraUnifiedOutputNode::LumoraUnifiedOutputNode (std::unique_ptr<lumora::graph::Node> inputToOwn, size_t id,
                                                  std::vector<std::unique_ptr<lumora::graph::Node>> nodesToOwn)
    : input (std::move (inputToOwn)), nodeId (id), ownedNodes (std::move (nodesToOwn))
{
}

LumoraUnifiedOutputNode::~LumoraUnifiedOutputNode()
{
    // A vector does not promise the order in which it destroys its elements, so popping from the
    // back fixes it as last to first.
    while (! ownedNodes.empty())
        ownedNodes.pop_back();

    input.reset();
}

void LumoraUnifiedOutputNode::addOwnedNode (std::unique_ptr<lumora::graph::Node> node)
{
    if (node != nullptr)
        ownedNodes.push_back (std::move (node));
}

std::vector<lumora::graph::Node*> LumoraUnifiedOutputNode::getDirectInputNodes()
{
    if (input == nullptr)
        return {};

    return { input.get() };
}

lumora::graph::NodeProperties LumoraUnifiedOutputNode::getNodeProperties()
{
    lumora::graph::NodeProperties props;

    if (input != nullptr)
        props = input->getCachedNodeProperties();

    props.hasAudio = true;
    props.numberOfChannels = props.numberOfChannels >= 1 ? props.numberOfChannels : 2;
    props.latencyNumSamples = std::max (0, props.latencyNumSamples);
    // Replaces the input's own ID, which was copied in with its other properties.
    props.nodeID = nodeId;
    return props;
}

bool LumoraUnifiedOutputNode::isReadyToProcess()
{
    return input == nullptr || input->isReadyToProcess();
}

void LumoraUnifiedOutputNode::process (ProcessContext& context)
{
    auto& dest = context.buffers.audio;

    if (input == nullptr)
    {
        lumora::graph::clearView (dest);
        context.buffers.midi.clear();
        context.buffers.midi.isAllNotesOff = false;
        return;
    }

    auto source = input->getProcessedOutput();
    // Cleared first because only the overlap is copied: with a mono source and a stereo block, the
    // second channel would otherwise keep old samples.
    lumora::graph::clearView (dest);
    lumora::graph::copyOverlap (source.audio, dest);

    context.buffers.midi.clear();
    context.buffers.midi.mergeFrom (source.midi);
    context.buffers.midi.isAllNotesOff = source.midi.isAllNotesOff;
}
