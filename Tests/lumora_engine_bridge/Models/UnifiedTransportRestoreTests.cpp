/*
 * Checks that a transport's position and playing state, captured before a swap, come back
 * afterwards. capture and restore form a pair around the swap, and the snapshot carries the state
 * between them. Stopping the transport and moving it to 0 plays the part of the swap, while a fake
 * session counts what is asked of it.
 */
#include <gtest/gtest.h>

#include "lumora_engine_bridge/Models/EngineBridgeTestFakes.h"
#include "lumora_engine_bridge/Models/TransportContextManager.h"
#include "lumora_engine_bridge/Models/UnifiedTransportRestore.h"

TEST (UnifiedTransportRestore, APlayingTransportIsSeekedBackAndStartedAgainAfterASwap)
{
    struct Case
    {
        const char* name;
        bool playing, offline, withManager;
    };

    const Case cases[] = {
        { "playing, with a manager", true, false, true },
        { "playing, without a manager", true, false, false },
        { "stopped", false, false, true },
        { "offline render", true, true, true },
    };

    for (const auto& c : cases)
    {
        lumora::test::EngineWithEdit setup;
        lumora::test::FakeEditSession session;
        session.edit = setup.edit.get();
        session.offline = c.offline;
        TransportContextManager manager;
        manager.configure (nullptr, &session);

        auto& transport = setup.edit->getTransport();
        transport.setPosition (12.5);

        if (c.playing)
            transport.play (false);

        const auto snapshot = UnifiedTransportRestore::capture (&session);
        // Capturing publishes a single false for a transport that plays live; a stopped one and an
        // offline render publish nothing.
        EXPECT_EQ (session.eofPlayingPublished, (c.playing && ! c.offline ? std::vector<bool> { false } : std::vector<bool> {})) << c.name;

        // What a swap may do to the transport meanwhile.
        transport.stop (false, false);
        transport.setPosition (0.0);

        UnifiedTransportRestore::restore (snapshot, &session, c.withManager ? &manager : nullptr);
        EXPECT_DOUBLE_EQ (transport.getPosition(), 12.5) << c.name;
        EXPECT_EQ (transport.isPlaying(), c.playing) << c.name;
        // The offline render is started and re-armed like live playback; what it leaves out is the
        // context request below.
        EXPECT_EQ (session.eofRearms, c.playing ? 1 : 0) << c.name;

        const int expectedAsks = c.offline ? 0 : 1;
        // The request goes to the manager if there is one and otherwise to the session, so the sum
        // shows that one was made, for a stopped transport too.
        EXPECT_EQ (manager.getAllocationCount() + session.contextRequests, expectedAsks) << c.name;
        EXPECT_EQ (session.contextRequests, (! c.offline && ! c.withManager) ? 1 : 0) << c.name;
    }
}

TEST (UnifiedTransportRestore, WithoutAnEditNothingIsTouched)
{
    lumora::test::FakeEditSession session;
    const auto snapshot = UnifiedTransportRestore::capture (&session);
    EXPECT_FALSE (snapshot.hasTransport);
    UnifiedTransportRestore::restore (snapshot, &session, nullptr);
    EXPECT_EQ (session.contextRequests, 0);

    // Both calls accept a null session, and the snapshot then has no transport.
    const auto none = UnifiedTransportRestore::capture (nullptr);
    EXPECT_FALSE (none.hasTransport);
    UnifiedTransportRestore::restore (none, nullptr, nullptr);
}
