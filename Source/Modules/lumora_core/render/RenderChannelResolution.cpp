/*
 * Works out how many channels a render should have by walking the graph from its outputs upstream,
 * and applies a count to the output and input side. The walk goes level by level, so the node
 * nearest the output that fixes a count decides, and the search stops there. Minimum widths and
 * the input node's own count are gathered on the way and matter when no node fixes one, the
 * minimum also for a channel splitter.
 */
#include "lumora_core/render/RenderPipelineBuilder.h"

#include "lumora_core/Models/ILumoraGraphInterfaces.h"
#include "lumora_core/Models/LumoraNodes/LumoraInputNode.h"

#include <algorithm>
#include <unordered_set>
#include <vector>

namespace HeadlessBatchInternal
{
namespace
{
/** The start of the walk: the output asked for, or every output with the
    active one in front. */
std::vector<NodeID> startNodes (const lumora::IRenderPipelineGraph& graph, std::uint32_t outputNodeId)
{
    std::vector<NodeID> nodes;
    if (outputNodeId != 0)
    {
        nodes.push_back (outputNodeId);
        return nodes;
    }

    for (const auto id : graph.getOutputNodes())
        nodes.push_back (id);

    const auto active = graph.findOutputNodeId();
    if (active == 0)
        return nodes;

    const auto found = std::find (nodes.begin(), nodes.end(), active);
    // An active output missing from the list is put in front; one that is listed moves there: 4,
    // 7, 9 with 9 active becomes 9, 4, 7.
    if (found == nodes.end())
        nodes.insert (nodes.begin(), active);
    else
        std::rotate (nodes.begin(), found, found + 1); // the active output first, the others in order

    return nodes;
}

/** The count fixed by the outgoing connections of a router node, 0 when it has none. */
int countFromOutgoingConnections (const juce::Array<ConnectionManager::NodeConnection>& connections, NodeID nodeId)
{
    // Starts at -1 so that a connection into channel 0 counts as one channel. Destination channels
    // 0, 1 and 5 give 6, even with gaps.
    int highest = -1;
    for (const auto& c : connections)
        if (c.sourceNodeId == nodeId)
            highest = std::max (highest, c.destChannel);
    return highest < 0 ? 0 : highest + 1;
}
} // namespace

int resolveEffectiveChannelCount (const lumora::IRenderPipelineGraph& graph, std::uint32_t outputNodeId, int sourceChannels)
{
    int runningMinimum = 0;
    int inputNodeChannels = 0;

    // Used when the walk ends without a fixed count: an input node of 2 channels and a gathered
    // minimum of 6 give 6. The input node's count replaces sourceChannels, and the result is at
    // least 1.
    const auto fallback = [&]
    {
        const auto base = inputNodeChannels > 0 ? inputNodeChannels : sourceChannels;
        return std::max ({ base, runningMinimum, 1 });
    };

    std::vector<NodeID> level;
    // Each node is queued once, so shared branches aren't walked twice and a loop in the graph
    // can't keep the walk going.
    std::unordered_set<NodeID> visited;
    for (const auto id : startNodes (graph, outputNodeId))
        if (id != 0 && visited.insert (id).second)
            level.push_back (id);

    if (level.empty())
        return std::max (sourceChannels, 1);

    // Fetched when the first router node is met and then reused; graphs without one skip the call.
    std::optional<juce::Array<ConnectionManager::NodeConnection>> connections;
    const auto getConnections = [&]() -> const juce::Array<ConnectionManager::NodeConnection>&
    {
        if (! connections)
            connections = graph.getAllConnections();
        return *connections;
    };

    while (! level.empty())
    {
        std::vector<NodeID> next;

        for (const auto nodeId : level)
        {
            const auto traits = graph.getNodeChannelTraits (nodeId);
            int finalCount = 0;
            bool mayWiden = false;

            // Routers have their width read from their outgoing connections. Panners count as
            // routers up to state version 1; later ones give their own output count, or 2 when it
            // is unset.
            const bool router = traits.isBandSplitter || traits.isChannelMixer || traits.isChannelSplitter
                                || (traits.isPanner && traits.pannerStateVersion <= 1);

            if (traits.isChannelConverter)
            {
                // A converter without a count leaves finalCount at 0, so the walk goes on
                // upstream, as it does for a router with no connections.
                if (traits.converterOutputChannels >= 1)
                    finalCount = traits.converterOutputChannels;
            }
            else if (traits.isSummingNode)
            {
                finalCount = 2;
            }
            else if (traits.isPanner && traits.pannerStateVersion > 1)
            {
                finalCount = traits.pannerOutputChannels >= 1 ? traits.pannerOutputChannels : 2;
            }
            else if (router)
            {
                finalCount = countFromOutgoingConnections (getConnections(), nodeId);
                mayWiden = traits.isChannelSplitter;
            }
            else if (traits.isOutputNode || ! traits.isAudioNode)
            {
            }
            else if (traits.isInputNode)
            {
                if (traits.inputSourceChannels > 0)
                    inputNodeChannels = traits.inputSourceChannels;
            }
            else
            {
                const auto minimum = std::max (traits.minimumOutputChannels, traits.coreMinimumOutputChannels);
                if (minimum > 0)
                    runningMinimum = std::max (runningMinimum, minimum);
                if (traits.coreIsRouting && traits.routingCoreOutputChannels >= 1)
                    finalCount = traits.routingCoreOutputChannels;
            }

            // Only a channel splitter is widened: with a gathered minimum of 6, a splitter feeding
            // 2 channels gives 6, while a converter set to 2 stays at 2.
            if (finalCount >= 1)
                return std::max (mayWiden ? std::max (finalCount, runningMinimum) : finalCount, 1);

            for (const auto upstream : graph.getInputNodeIds (nodeId))
                if (upstream != 0 && visited.insert (upstream).second)
                    next.push_back (upstream);
        }

        level = std::move (next);
    }

    return fallback();
}

bool applyOutputChannelCount (lumora::IRenderPipelineGraph& graph, int channels, std::uint32_t outputNodeId)
{
    auto id = outputNodeId;
    if (id == 0)
        id = graph.getActiveOutputSettings().nodeId;
    if (id == 0)
        return false;

    // Must come first, as the channel count below goes to whichever output is active.
    if (! graph.selectOutputForRender (id))
        return false;

    // The selected output stores any count of at least 1 and ignores the rest.
    graph.setActiveOutputChannelCount (channels);
    return channels >= 1;
}

void widenGraphForSource (lumora::IRenderPipelineGraph& graph, int channels, int sourceChannels)
{
    // A source that already has enough channels leaves the graph untouched; this only widens.
    if (sourceChannels >= channels)
        return;

    if (auto* input = graph.getInputNode())
    {
        input->forcedChannelCount = channels;
        input->outputChannelCount = channels;
        input->updateChannelConfiguration (channels, channels);
    }

    // Set even when the graph has no input node.
    graph.setOutputChannelCount (channels);
}
} // namespace HeadlessBatchInternal
