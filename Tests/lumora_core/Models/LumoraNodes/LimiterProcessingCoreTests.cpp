#include <gtest/gtest.h>

#include "Support/DynamicsTestSignals.h"
#include "Support/NodeTestRunners.h"
#include "lumora_core/Models/LumoraNodes/LumoraLimiterProcessingCore.h"

#include <memory>

using LumoraNodes::LumoraLimiterNode;
using lumora::test::processThroughCore;

namespace
{
constexpr double testRate = 48000.0;
constexpr int testBlock = 512;

} // namespace

TEST (LimiterProcessingCoreTests, LatencyFollowsTheNodeAndTheDryPathIsDelayedToMatch)
{
    auto node = std::make_shared<LumoraLimiterNode> (2);
    LumoraLimiterProcessingCore core (2);
    EXPECT_EQ (core.getLatencySamples(), 0) << "no node yet";

    core.onConnectedToUnifiedNode (node);
    core.setParameterImpl ("mix", 0.5f);
    core.prepareProcessing (testRate, testBlock);
    EXPECT_EQ (core.getLatencySamples(), 240);

    // A quiet impulse passes the limiter unchanged: dry and wet both arrive 240
    // frames late, so the blend holds one impulse there and nothing at frame 0.
    auto buffer = lumora::test::constantBuffer (2, testBlock, 0.0f);
    buffer.setSample (0, 0, 0.25f);
    processThroughCore (core, buffer);

    EXPECT_EQ (buffer.getSample (0, 0), 0.0f);
    EXPECT_NEAR (buffer.getSample (0, 240), 0.25f, 1.0e-6f);
    EXPECT_NEAR (lumora::test::peakOf (buffer, 0, testBlock), 0.25f, 1.0e-6f);
}

TEST (LimiterProcessingCoreTests, ReplayLimitsLoadedValues)
{
    struct Case
    {
        const char* id;
        float loaded;
        float reaching;
    };

    const Case cases[] = { { "ceiling", 3.0f, 0.0f }, { "ceiling", -40.0f, -30.0f }, { "release", 5.0f, 5.0f } };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (testing::Message() << c.id << " " << c.loaded);
        auto node = std::make_shared<LumoraLimiterNode> (3);
        LumoraLimiterProcessingCore core (3);
        core.onConnectedToUnifiedNode (node);

        auto state = core.saveState();
        state.setProperty (c.id, c.loaded, nullptr);
        ASSERT_TRUE (core.loadState (state));
        EXPECT_FLOAT_EQ (node->getParameterAdapter()->getParameterValue (c.id), c.reaching);
    }
}

TEST (LimiterProcessingCoreTests, AnUnpreparedNodeLeavesTheBlockUnchanged)
{
    auto node = std::make_shared<LumoraLimiterNode> (4);
    LumoraLimiterProcessingCore core (4);
    core.prepareProcessing (testRate, testBlock);
    core.onConnectedToUnifiedNode (node);

    // The connected node is prepared by the core; preparing it at 0 Hz clears that.
    node->performCommonPreparation (0.0, testBlock);
    ASSERT_FALSE (node->isProcessingPrepared());

    auto buffer = lumora::test::constantBuffer (2, testBlock, 3.0f);
    processThroughCore (core, buffer);
    EXPECT_EQ (buffer.getSample (0, 0), 3.0f);
    EXPECT_EQ (buffer.getSample (1, testBlock - 1), 3.0f);

    EXPECT_EQ (core.getCoreType(), "Limiter");
    EXPECT_EQ (core.getNumInputChannels(), -1);
}
