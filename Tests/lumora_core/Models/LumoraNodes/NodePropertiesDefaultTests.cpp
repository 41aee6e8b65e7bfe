/*
 * Prepares several effect nodes at different channel counts and checks the properties they report
 * against the configured count and the nodes' own getters. A table holds a factory for each node,
 * so that one loop applies the same checks to them all.
 */
#include <gtest/gtest.h>

#include "lumora_core/Models/LumoraNodes/LumoraDistortionNode.h"
#include "lumora_core/Models/LumoraNodes/LumoraFilterNode.h"
#include "lumora_core/Models/LumoraNodes/LumoraNormalizationNode.h"
#include "lumora_core/Models/LumoraNodes/LumoraSummingNode.h"
#include "lumora_core/Models/LumoraNodes/LumoraTiltEQNode.h"

#include <functional>
#include <memory>

using namespace LumoraNodes;

// These nodes take the base's properties: audio without MIDI, the configured
// channel count, their own latency and their id.
TEST (NodePropertiesDefaultTests, EffectNodesReportTheirChannelsLatencyAndId)
{
    struct Case
    {
        const char* name;
        // A factory instead of a finished node, so that construction happens inside the case's
        // trace.
        std::function<std::unique_ptr<LumoraAudioNode>()> make;
        // Whether the prepared node must report a latency above 0.
        bool latencyAfterPreparation;
    };

    const Case cases[] = {
        { "normalisation", [] { return std::make_unique<LumoraNormalizationNode> (21, NormalizationSettings {}); }, false },
        { "tilt EQ", [] { return std::make_unique<LumoraTiltEQNode> (22); }, false },
        { "summing", [] { return std::make_unique<LumoraSummingNode> (23); }, false },
        { "filter", [] { return std::make_unique<LumoraFilterNode> (24, 1000.0f); }, false },
        { "distortion (oversampling at 4x)", [] { return std::make_unique<LumoraDistortionNode> (25); }, true },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        auto node = c.make();

        // The same node goes from 1 to 3 to 6 channels, so a count kept from an earlier
        // preparation would show.
        for (int channels : { 1, 3, 6 })
        {
            node->updateChannelConfiguration (channels, channels);
            node->performCommonPreparation (48000.0, 512);
            const auto properties = node->getNodeProperties();
            EXPECT_TRUE (properties.hasAudio);
            EXPECT_FALSE (properties.hasMidi);
            EXPECT_EQ (properties.numberOfChannels, channels);
            // Compared with the node's own figure, so no number of samples is fixed here; the next
            // check settles only whether it is above 0.
            EXPECT_EQ (properties.latencyNumSamples, node->getLatencySamples());
            EXPECT_EQ (properties.latencyNumSamples > 0, c.latencyAfterPreparation);
            EXPECT_EQ (properties.nodeID, (size_t) node->getNodeId());
        }
    }
}
