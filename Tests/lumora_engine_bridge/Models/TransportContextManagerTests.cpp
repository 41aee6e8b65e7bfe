/*
 * Checks when TransportContextManager allocates a playback context and when it refuses. The
 * fixture binds a manager to a fake session holding a real Edit and drives its clock by hand, so
 * requests can be spaced without waiting. The last test lets a graph create the manager and
 * follows its binding as sessions come and go.
 */
#include <gtest/gtest.h>

#include "lumora_core/Models/LumoraNodeGraph.h"
#include "lumora_core/utils/IUndoHost.h"
#include "lumora_engine_bridge/Models/TransportContextManager.h"
#include "lumora_engine_bridge/Models/EngineBridgeTestFakes.h"

namespace
{
struct TransportContextFixture : public ::testing::Test
{
    TransportContextFixture()
    {
        session.edit = setup.edit.get();
        // The clock reads nowMs on each call, so a test moves time forward by adding to it.
        manager.setClockForTesting ([this] { return nowMs; });
        manager.configure (nullptr, &session);
    }

    lumora::test::EngineWithEdit setup;
    lumora::test::FakeEditSession session;
    TransportContextManager manager;
    std::int64_t nowMs = 1000;
};
} // namespace

TEST_F (TransportContextFixture, ConfigureTakesTheTransportOfTheSessionsEdit)
{
    EXPECT_EQ (manager.getBoundTransport(), &setup.edit->getTransport());

    lumora::test::FakeEditSession withoutEdit;
    manager.configure (nullptr, &withoutEdit);
    EXPECT_EQ (manager.getBoundTransport(), nullptr);
    EXPECT_FALSE (manager.ensureContextAllocated ("test", false));
    // Forcing skips the spacing, but it cannot make up for a missing transport.
    EXPECT_FALSE (manager.ensureContextAllocated ("test", true));
    EXPECT_EQ (manager.getAllocationCount(), 0);
}

TEST_F (TransportContextFixture, AllocationsAreSpacedOutUnlessARebuildIsForced)
{
    EXPECT_TRUE (manager.ensureContextAllocated ("first", false));
    EXPECT_EQ (manager.getAllocationCount(), 1);

    // The first allocation was at 1000, so 1150 is too soon for a plain request. The one at 1351
    // comes 201 ms after the forced allocation and passes.
    nowMs += 150;
    EXPECT_FALSE (manager.ensureContextAllocated ("too soon", false));
    EXPECT_EQ (manager.getAllocationCount(), 1);

    EXPECT_TRUE (manager.ensureContextAllocated ("forced", true));
    EXPECT_EQ (manager.getAllocationCount(), 2);

    nowMs += 201;
    // No playback context exists in a run without devices: the fresh look finds
    // none and the manager allocates again.
    EXPECT_TRUE (manager.ensureContextAllocated ("later", false));
    EXPECT_EQ (manager.getAllocationCount(), 3);
}

TEST_F (TransportContextFixture, ConfigureForgetsEarlierAllocations)
{
    EXPECT_TRUE (manager.ensureContextAllocated ("first", false));
    nowMs += 30;
    EXPECT_FALSE (manager.ensureContextAllocated ("within the spacing", false));

    manager.configure (nullptr, &session);
    EXPECT_TRUE (manager.ensureContextAllocated ("after configure", false));
    // configure clears the spacing but not the count, which goes on from 1 to 2.
    EXPECT_EQ (manager.getAllocationCount(), 2);
}

TEST_F (TransportContextFixture, RefusalsThatEvenAForcedRequestMeets)
{
    struct Case
    {
        const char* name;
        bool offline, scopedLoading, streaming;
    };

    const Case cases[] = {
        { "offline rendering", true, false, false },
        { "scoped load", false, true, false },
        { "buffer streaming", false, false, true },
    };

    for (const auto& c : cases)
    {
        // Reconfiguring and moving on by a second rule out the spacing as the cause of a refusal.
        // All three flags are set anew, so none carries over from the case before.
        manager.configure (nullptr, &session);
        session.offline = c.offline;
        session.scopedLoading = c.scopedLoading;
        manager.setBufferStreamingMode (c.streaming);
        nowMs += 1000;

        EXPECT_FALSE (manager.ensureContextAllocated ("plain", false)) << c.name;
        EXPECT_FALSE (manager.ensureContextAllocated ("forced", true)) << c.name;
    }

    EXPECT_EQ (manager.getAllocationCount(), 0);
}

TEST (TransportContextManagerInGraph, TheGraphMakesOneAndBindsItToEachSession)
{
    TransportContextManager::installAsGraphDefault();
    lumora::test::EngineWithEdit setup;
    lumora::test::FakeEditSession session;
    session.edit = setup.edit.get();

    {
        // The inner scope destroys the graph before the session and the Edit it was bound to.
        LumoraNodeGraph graph (lumora::sharedNullUndoHost(), nullptr);
        auto* manager = dynamic_cast<TransportContextManager*> (graph.getTransportContextManager());
        ASSERT_NE (manager, nullptr);
        EXPECT_EQ (manager->getBoundTransport(), nullptr);

        graph.connectToAudioSession (&session);
        EXPECT_EQ (manager->getBoundTransport(), &setup.edit->getTransport());

        // Set after connecting and still honoured, so the flag is read at the request, not at
        // binding.
        session.offline = true;
        EXPECT_FALSE (manager->ensureContextAllocated ("offline", true));

        graph.connectToAudioSession (nullptr);
        EXPECT_EQ (manager->getBoundTransport(), nullptr);
    }

    // The maker is shared, so it is cleared for later tests.
    lumora::ITransportContextManager::setMaker ({});
}
