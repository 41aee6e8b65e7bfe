/*
 * Registers two gate nodes in a graph, one with a side-chain source and one without, and checks
 * the source ids that the graph's build snapshot reports for them. The gates enter through the
 * node registry directly, and the snapshot is taken once both are there.
 */
#include <gtest/gtest.h>

#include "Support/DisplayConnectionHold.h"
#include "lumora_core/Models/LumoraNodeGraph.h"
#include "lumora_core/Models/LumoraNodes/LumoraGateNode.h"
#include "lumora_core/Models/NodeRegistry.h"
#include "lumora_core/utils/IUndoHost.h"

#include <memory>

TEST (GateSidechainSnapshotTests, TheBuildSnapshotCarriesAGatesSourceId)
{
    lumora::test::DisplayConnectionHold display;
    auto graph = std::make_unique<LumoraNodeGraph> (lumora::sharedNullUndoHost(), nullptr);

    auto gate = std::make_shared<LumoraNodes::LumoraGateNode> (400, -40.0f);
    gate->setSidechainNodeId (401);
    gate->setSidechainEnabled (false); // the id travels whether or not the side-chain is on
    NodeInfo info;
    info.id = 400;
    info.type = "Gate";
    ASSERT_TRUE (graph->getNodeRegistry().registerNode (gate, info));

    auto plain = std::make_shared<LumoraNodes::LumoraGateNode> (402, -40.0f);
    NodeInfo plainInfo;
    plainInfo.id = 402;
    plainInfo.type = "Gate";
    ASSERT_TRUE (graph->getNodeRegistry().registerNode (plain, plainInfo));

    const auto snapshot = graph->createGraphBuildSnapshot();
    int seen = 0;

    for (const auto& entry : snapshot.nodes)
    {
        if (entry.id == 400)
        {
            EXPECT_EQ (entry.sidechainNodeId, 401u);
            ++seen;
        }
        else if (entry.id == 402)
        {
            // A gate that was never given a source reports 0.
            EXPECT_EQ (entry.sidechainNodeId, 0u);
            ++seen;
        }
    }

    // Without this count a snapshot lacking both gates would pass, since the loop would then
    // compare nothing.
    EXPECT_EQ (seen, 2);
}
