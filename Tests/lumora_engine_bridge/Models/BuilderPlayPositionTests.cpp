#include <gtest/gtest.h>

#include "Support/DisplayConnectionHold.h"
#include "lumora_core/Models/LumoraNodeGraph.h"
#include "lumora_core/utils/IUndoHost.h"
#include "lumora_engine_bridge/Models/EngineBridgeTestFakes.h"
#include "lumora_engine_bridge/Models/TracktionUnifiedGraphBuilder.h"

// The builder holds the play position of the graph it builds: its edit-source
// build sets the position up over the session's Edit, and the position
// operations the node-graph plug-in calls go through the builder.
TEST (BuilderPlayPosition, TheEditSourceBuildSetsUpThePositionTheBuilderForwardsTo)
{
    lumora::test::DisplayConnectionHold display;
    lumora::test::EngineWithEdit setup;
    lumora::test::FakeEditSession session;
    LumoraNodeGraph graph (lumora::sharedNullUndoHost(), nullptr);
    TracktionUnifiedGraphBuilder builder (graph, {});

    // Before any build there is no cell: nothing is reported.
    builder.updateUnifiedPosition (1.0, true, 48000.0, { 0, 512 });
    EXPECT_DOUBLE_EQ (builder.getAudibleTime(), 0.0);

    session.edit = setup.edit.get();
    graph.connectToAudioSession (&session);
    ASSERT_NE (builder.buildTracktionChain(), nullptr);
    ASSERT_TRUE (builder.getPlayPosition().hasAudibleTimeCell());
    auto* processState = builder.getPlayPosition().getProcessState();
    ASSERT_NE (processState, nullptr);

    builder.updateUnifiedPosition (1.0, true, 48000.0, { 0, 512 });
    EXPECT_NEAR (builder.getAudibleTime(), 1.0 + 256.0 / 48000.0, 1.0e-12);
    EXPECT_TRUE (builder.getPlayPosition().isPlaying());

    // Invalid blocks change nothing.
    builder.updateUnifiedPosition (3.0, true, 0.0, { 0, 512 });
    builder.updateUnifiedPosition (3.0, true, 48000.0, { 512, 512 });
    EXPECT_NEAR (builder.getAudibleTime(), 1.0 + 256.0 / 48000.0, 1.0e-12);

    // The loop state is read from the Edit's transport when asked for.
    auto& transport = setup.edit->getTransport();
    transport.setLoopRange ({ 2.0, 6.0 });
    transport.looping = true;
    EXPECT_FALSE (builder.getPlayPosition().isLooping());
    builder.refreshLoopStateSnapshot();
    EXPECT_TRUE (builder.getPlayPosition().isLooping());
    EXPECT_DOUBLE_EQ (builder.getPlayPosition().getLoopEnd(), 6.0);

    // A later build keeps the process state the audio side may be reading.
    ASSERT_NE (builder.buildTracktionChain(), nullptr);
    EXPECT_EQ (builder.getPlayPosition().getProcessState(), processState);

    graph.connectToAudioSession (nullptr);
}
