/*
 * Drives a ConnectionManager against a fake host and a fake node store and checks which
 * connections it accepts, how it stores them and whom it notifies. A request goes through
 * connectNodes or disconnectNodes; the tests then compare the answer, the stored list, the host's
 * error messages and its call log. The log is emptied between steps, so each comparison covers
 * just the calls since the last look. Ordinary nodes, band splitters, mixers, summing nodes and
 * visual nodes each bring their own rules. The last test replays one script on a short and a long
 * list and expects equal results.
 */
#include <gtest/gtest.h>

#include "Support/ConnectionTestFakes.h"

#include <algorithm>
#include <numeric>

using namespace connection_test;
using NodeConnection = ConnectionManager::NodeConnection;

namespace
{
class ConnectionManagerTest : public ::testing::Test
{
protected:
    ConnectionManagerTest()
    {
        manager.setNodeStore (&store);
        // These ids exist before each test, so a refusal between them comes from the rule being
        // tested and not from an unknown node. Tests that need more nodes add their own.
        for (NodeID id : { 1u, 2u, 5u, 100u, 101u, 102u, 103u })
            store.addAudioNode (id);
    }

    std::vector<NodeConnection> list() const { return manager.copyConnections(); }

    /** Calls made since the last look, then forgets them. */
    std::vector<HostCall> takeCalls()
    {
        auto calls = *host.log;
        host.log->clear();
        return calls;
    }

    // Declaration order matters: the host is built with the lock, and the manager with both.
    // Destruction runs in reverse, so the manager goes before the things it was given.
    ConnectionManager::Lock lock;
    FakeConnectionGraphHost host { lock };
    FakeConnectionNodeStore store;
    ConnectionManager manager { lock, host };
};

// Builds the connections of a chain of length nodes, which is one fewer than the nodes. chain (1,
// 65) gives 64 connections ending in 64 -> 65, and a step of -1 counts down, so chain (500, 100,
// -1) ends in 402 -> 401. A length below 2 gives an empty list.
juce::Array<NodeConnection> chain (NodeID first, int length, int step = 1)
{
    juce::Array<NodeConnection> result;
    for (int i = 0; i + 1 < length; ++i)
        result.add ({ (NodeID) ((int) first + i * step), 0, (NodeID) ((int) first + (i + 1) * step), 0, -1 });
    return result;
}
} // namespace

//==============================================================================
TEST_F (ConnectionManagerTest, MalformedRequestsAreRefusedSilentlyBeforeAnyLookup)
{
    struct Case
    {
        const char* what;
        NodeID source;
        int sourceChannel;
        NodeID dest;
        int destChannel;
        int pin;
    };

    // A pin of -1 means that no pin is named, and -2 is out of range. Channels run from 0 to 255,
    // so 256 is the first one refused. The source channel is judged by that range only when there
    // is no pin.
    const Case cases[] = {
        { "self connection", 5, 0, 5, 0, -1 },
        { "source id 0", 0, 0, 100, 0, -1 },
        { "destination id 0", 100, 0, 0, 0, -1 },
        { "destination channel 256", 100, 0, 101, 256, -1 },
        { "destination channel -1", 100, 0, 101, -1, -1 },
        { "pin -2", 100, 0, 101, 0, -2 },
        { "source channel 300 without pin", 100, 300, 101, 0, -1 },
        { "source channel -1 without pin", 100, -1, 101, 0, -1 },
    };

    for (const auto& c : cases)
    {
        EXPECT_FALSE (manager.connectNodes (c.source, c.sourceChannel, c.dest, c.destChannel, c.pin)) << c.what;
        EXPECT_TRUE (host.errors.empty()) << c.what;
    }

    EXPECT_TRUE (list().empty());
    EXPECT_TRUE (takeCalls().empty());
    // The host is asked once per request, even when the request is then refused, so eight cases
    // give eight checks.
    EXPECT_EQ (host.mutationChecks, (int) std::size (cases));
}

TEST_F (ConnectionManagerTest, AddedConnectionIsStoredAndDirtiedUnderTheLock)
{
    ASSERT_TRUE (manager.connectNodes (100, 1, 101, 3, -1));

    ASSERT_EQ (list().size(), 1u);
    EXPECT_EQ (list()[0], (NodeConnection { 100, 1, 101, 3, -1 }));
    EXPECT_EQ (manager.getAllConnections().size(), 1);
    EXPECT_EQ (manager.getNumConnections(), 1);

    const auto calls = takeCalls();
    // The list is marked dirty while the lock is still held, and the task is posted after it is
    // released. Swapping the two or posting under the lock fails here.
    ASSERT_EQ (calls, (std::vector<HostCall> { markDirty(), postTask() }));
    EXPECT_TRUE (calls[0].lockHeld);
    EXPECT_FALSE (calls[1].lockHeld);
    // The store is told which destination input was used, here input 3 of node 101, so that the
    // node can grow to hold it.
    EXPECT_EQ (store.grown, (std::vector<std::pair<NodeID, int>> { { 101, 3 } }));
}

TEST_F (ConnectionManagerTest, UnknownAndMixedKindNodesAreRejectedWithTheMessage)
{
    // Audio and visual nodes may not be joined in either direction, and an unknown id is refused
    // with the same kind of message. Two visual nodes may be connected, as the last request shows.
    store.addVisualNode (10000);
    store.addVisualNode (10001);

    EXPECT_FALSE (manager.connectNodes (100, 0, 999, 0, -1));
    EXPECT_FALSE (manager.connectNodes (100, 0, 10000, 0, -1));
    EXPECT_FALSE (manager.connectNodes (10001, 0, 101, 0, -1));

    ASSERT_EQ (host.errors.size(), 3u);
    EXPECT_EQ (host.errors[0].type, GraphResult::InvalidConnection);
    EXPECT_FALSE (host.errors[0].ok());
    EXPECT_EQ (host.errors[0].message, "Connection from 100 to 999 not allowed");
    EXPECT_EQ (host.errors[1].message, "Connection from 100 to 10000 not allowed");
    EXPECT_EQ (host.errors[2].message, "Connection from 10001 to 101 not allowed");
    EXPECT_TRUE (list().empty());

    EXPECT_TRUE (manager.connectNodes (10000, 0, 10001, 0, -1));
    EXPECT_EQ (list().size(), 1u);
}

TEST_F (ConnectionManagerTest, WithoutANodeStoreEveryConnectionIsRejected)
{
    // With no store the manager cannot look up either node, so even ids that the fixture
    // registered are refused, with an error and not a crash.
    manager.setNodeStore (nullptr);

    EXPECT_FALSE (manager.connectNodes (100, 0, 101, 0, -1));
    ASSERT_EQ (host.errors.size(), 1u);
    EXPECT_EQ (host.errors[0].message, "Connection from 100 to 101 not allowed");
}

//==============================================================================
TEST_F (ConnectionManagerTest, ConnectionThatClosesACycleIsRejectedWithTheMessage)
{
    ASSERT_TRUE (manager.connectNodes (100, 0, 101, 0, -1));
    takeCalls();

    EXPECT_FALSE (manager.connectNodes (101, 0, 100, 0, -1));
    ASSERT_EQ (host.errors.size(), 1u);
    EXPECT_EQ (host.errors[0].message, "Connection from 101 to 100 not allowed");

    // A longer loop, reached over other channels, is just as much a cycle.
    ASSERT_TRUE (manager.connectNodes (101, 1, 102, 4, -1));
    // The loop is 100 -> 101 -> 102 -> 100, and each step uses different channels. Cycles are
    // judged by node, so the channels make no difference.
    EXPECT_FALSE (manager.connectNodes (102, 2, 100, 7, -1));
    EXPECT_EQ (host.errors.back().message, "Connection from 102 to 100 not allowed");

    EXPECT_EQ (list().size(), 2u);
}

TEST_F (ConnectionManagerTest, LongChainsAreNotCyclesInEitherIdOrder)
{
    for (NodeID id = 200; id < 300; ++id)
        store.addAudioNode (id);

    // Nodes 200 to 299 are joined in 99 steps, each checked for a cycle on its own. A check that
    // gave up at some depth and answered "cycle" would refuse a valid connection here.
    for (NodeID id = 200; id + 1 < 300; ++id)
        ASSERT_TRUE (manager.connectNodes (id, 0, id + 1, 0, -1)) << id;

    EXPECT_EQ (list().size(), 99u);
    EXPECT_TRUE (host.errors.empty());
    EXPECT_FALSE (manager.wouldCreateCycle (manager.getAllConnections()));

    // Closing the 100-node chain is refused.
    EXPECT_FALSE (manager.connectNodes (299, 0, 200, 0, -1));
    EXPECT_EQ (host.errors.size(), 1u);

    EXPECT_FALSE (manager.wouldCreateCycle (chain (1, 65)));
    // The descending chain runs 500 -> 499 and on to 401, so the answer may not rely on sources
    // having lower ids than destinations. The chain of 10000 nodes does the same for depth.
    EXPECT_FALSE (manager.wouldCreateCycle (chain (500, 100, -1)));
    EXPECT_FALSE (manager.wouldCreateCycle (chain (1, 10000)));
}

TEST_F (ConnectionManagerTest, WholeListCycleCheckIsExact)
{
    EXPECT_FALSE (manager.wouldCreateCycle ({}));

    auto loop = chain (1, 10000);
    // One connection back from the last node to the first turns the accepted chain into a loop
    // through all 10000 nodes.
    loop.add ({ 10000, 0, 1, 0, -1 });
    EXPECT_TRUE (manager.wouldCreateCycle (loop));

    EXPECT_TRUE (manager.wouldCreateCycle ({ NodeConnection { 7, 0, 7, 1, -1 } }));

    // A diamond joins twice but closes nothing; parallel connections neither.
    const juce::Array<NodeConnection> diamond { NodeConnection { 1, 0, 2, 0, -1 }, NodeConnection { 1, 1, 3, 0, -1 },
                                                NodeConnection { 2, 0, 4, 0, -1 }, NodeConnection { 3, 0, 4, 1, -1 },
                                                NodeConnection { 3, 0, 4, 2, -1 } };
    EXPECT_FALSE (manager.wouldCreateCycle (diamond));

    auto closedDiamond = diamond;
    // Adding 4 -> 3 to the existing 3 -> 4 closes a loop of two nodes, while the two paths from 1
    // to 4 alone did not.
    closedDiamond.add ({ 4, 0, 3, 0, -1 });
    EXPECT_TRUE (manager.wouldCreateCycle (closedDiamond));
}

TEST_F (ConnectionManagerTest, InsideABatchCyclesAreAcceptedAndOnlyTheClosingConnectionsAreRemovedAfterwards)
{
    for (NodeID id : { 200u, 201u, 202u, 203u, 204u })
        store.addAudioNode (id);

    // Inside a batch the cycle check is put off, so connections that close a loop are stored
    // without an error until removeCycleClosingConnections is called.
    host.batch = true;
    // 200 -> 201 -> 202 -> 200 closes one loop, 202 -> 203 -> 201 another through
    // the same nodes; 203 -> 204 and 200 -> 204 close nothing.
    const std::vector<NodeConnection> added { { 200, 0, 201, 0, -1 }, { 201, 0, 202, 0, -1 }, { 202, 0, 200, 0, -1 },
                                              { 202, 1, 203, 0, -1 }, { 203, 0, 204, 0, -1 }, { 203, 0, 201, 1, -1 },
                                              { 200, 1, 204, 1, -1 } };
    for (const auto& c : added)
        ASSERT_TRUE (manager.connectNodes (c.sourceNodeId, c.sourceChannel, c.destNodeId, c.destChannel, c.sourcePin));

    EXPECT_TRUE (host.errors.empty());
    EXPECT_TRUE (manager.wouldCreateCycle (manager.getAllConnections()));
    host.batch = false;
    takeCalls();

    const auto removed = manager.removeCycleClosingConnections();

    // The result follows list order. With 200 -> 201 -> 202 kept, 202 -> 200 closes a loop and
    // goes; 203 -> 201 later closes 201 -> 202 -> 203 and goes too. The connections listed before
    // them stay, and the remaining order is unchanged.
    EXPECT_EQ (removed, (std::vector<NodeConnection> { added[2], added[5] }));
    EXPECT_EQ (list(), (std::vector<NodeConnection> { added[0], added[1], added[3], added[4], added[6] }));
    EXPECT_FALSE (manager.wouldCreateCycle (manager.getAllConnections()));

    const auto calls = takeCalls();
    // Two connections were removed, but the host hears of it once, under the lock, and no task is
    // posted.
    ASSERT_EQ (calls, (std::vector<HostCall> { markDirty() }));
    EXPECT_TRUE (calls[0].lockHeld);

    // A list without a cycle is left alone.
    EXPECT_TRUE (manager.removeCycleClosingConnections().empty());
    EXPECT_EQ (list().size(), 5u);
    // Nothing was removed, so the host must not be told that the list is dirty.
    EXPECT_TRUE (takeCalls().empty());
}

TEST_F (ConnectionManagerTest, ALongLegitimateChainSurvivesTheBatchCheck)
{
    for (NodeID id = 200; id < 300; ++id)
        store.addAudioNode (id);

    host.batch = true;
    for (NodeID id = 200; id + 1 < 300; ++id)
        ASSERT_TRUE (manager.connectNodes (id, 0, id + 1, 0, -1));
    // The edge 299 -> 250 closes a loop of 50 nodes at the end of the 100-node chain. Removing it
    // alone is enough, so the 99 chain connections must all survive.
    ASSERT_TRUE (manager.connectNodes (299, 0, 250, 1, -1)); // the one back edge
    host.batch = false;

    const auto removed = manager.removeCycleClosingConnections();

    EXPECT_EQ (removed, (std::vector<NodeConnection> { { 299, 0, 250, 1, -1 } }));
    EXPECT_EQ (list().size(), 99u);
}

TEST_F (ConnectionManagerTest, AnnotationLoopsAreNotCheckedOrRemoved)
{
    store.addVisualNode (10000);
    store.addVisualNode (10001);

    // Loops between visual nodes are allowed even outside a batch, and the cleanup below leaves
    // them in place. The three connections left are the two visual ones and 100 -> 101.
    ASSERT_TRUE (manager.connectNodes (10000, 0, 10001, 0, -1));
    ASSERT_TRUE (manager.connectNodes (10001, 0, 10000, 0, -1));
    EXPECT_TRUE (host.errors.empty());

    // An unrelated audio connection is still judged on its own.
    ASSERT_TRUE (manager.connectNodes (100, 0, 101, 0, -1));
    EXPECT_FALSE (manager.connectNodes (101, 0, 100, 0, -1));

    EXPECT_TRUE (manager.removeCycleClosingConnections().empty());
    EXPECT_EQ (list().size(), 3u);
}

//==============================================================================
TEST_F (ConnectionManagerTest, RepeatedConnectionIsRefused)
{
    ASSERT_TRUE (manager.connectNodes (100, 0, 101, 0, -1));
    takeCalls();

    // A repeat returns false but is not an error: no message, no dirty mark and no posted task.
    EXPECT_FALSE (manager.connectNodes (100, 0, 101, 0, -1));
    EXPECT_TRUE (host.errors.empty());
    EXPECT_TRUE (takeCalls().empty());

    // Other channels of the same two nodes are other connections; so is a second
    // source onto the same input of an ordinary node.
    EXPECT_TRUE (manager.connectNodes (100, 1, 101, 0, -1));
    EXPECT_TRUE (manager.connectNodes (100, 0, 101, 1, -1));
    EXPECT_TRUE (manager.connectNodes (102, 0, 101, 0, -1));
    EXPECT_EQ (list().size(), 4u);
}

TEST_F (ConnectionManagerTest, BandSplitterPinsAreCheckedAndStoredAsTheirFirstChannel)
{
    // Three pins of two channels each: pin 0 holds channels 0 and 1, pin 1 holds 2 and 3, pin 2
    // holds 4 and 5. Pin 3 is therefore refused.
    store.addBandSplitter (300, 3, 2);

    EXPECT_FALSE (manager.connectNodes (300, 0, 101, 0, 3));
    // A valid pin overrides the source channel, so 300 is ignored and the connection is stored
    // with 1 * 2 = 2, the first channel of pin 1.
    EXPECT_TRUE (manager.connectNodes (300, 300, 101, 0, 1));
    ASSERT_EQ (list().size(), 1u);
    EXPECT_EQ (list()[0], (NodeConnection { 300, 2, 101, 0, 1 }));

    // Source channel 3 is on pin 1 as well: the same connection.
    EXPECT_FALSE (manager.connectNodes (300, 3, 101, 0, -1));
    // Channel 4 is pin 2, and pin 1 into another input is another connection.
    EXPECT_TRUE (manager.connectNodes (300, 4, 101, 0, -1));
    EXPECT_TRUE (manager.connectNodes (300, 0, 101, 1, 1));
    EXPECT_EQ (list().size(), 3u);
    EXPECT_EQ (list()[2], (NodeConnection { 300, 2, 101, 1, 1 }));
    EXPECT_TRUE (host.errors.empty());
}

TEST_F (ConnectionManagerTest, PinsOnNodesWithoutPinInformationAreRefused)
{
    store.addBandSplitter (301, 0, 2); // no pins: not a multi-output node

    EXPECT_FALSE (manager.connectNodes (100, 0, 101, 0, 0));
    EXPECT_FALSE (manager.connectNodes (301, 0, 101, 0, 0));
    // With no pins to map to, channel 5 is stored as given and the pin stays at -1.
    EXPECT_TRUE (manager.connectNodes (301, 5, 101, 0, -1));
    EXPECT_EQ (list(), (std::vector<NodeConnection> { { 301, 5, 101, 0, -1 } }));
}

TEST_F (ConnectionManagerTest, ChannelMixerGivesEachSourceTheNextFreeInput)
{
    store.addChannelMixer (400);
    for (NodeID id = 200; id < 217; ++id)
        store.addAudioNode (id);

    // All three ask for input 0. The first gets it and the others are moved on to 1 and 2, and the
    // store is told of the input really used, not the one requested.
    for (NodeID id = 200; id < 203; ++id)
        ASSERT_TRUE (manager.connectNodes (id, 0, 400, 0, -1));

    const auto stored = list();
    ASSERT_EQ (stored.size(), 3u);
    EXPECT_EQ (stored[0].destChannel, 0);
    EXPECT_EQ (stored[1].destChannel, 1);
    EXPECT_EQ (stored[2].destChannel, 2);
    EXPECT_EQ (store.grown, (std::vector<std::pair<NodeID, int>> { { 400, 0 }, { 400, 1 }, { 400, 2 } }));

    // A free requested input is kept.
    ASSERT_TRUE (manager.connectNodes (203, 0, 400, 9, -1));
    EXPECT_EQ (list().back().destChannel, 9);

    // Inputs 0, 1, 2 and 9 are taken, so these twelve sources fill 3 to 8 and 10 to 15. That makes
    // 16, the mixer's limit, and the next source is refused without an error message.
    for (NodeID id = 204; id < 216; ++id)
        ASSERT_TRUE (manager.connectNodes (id, 0, 400, 0, -1)) << id;
    EXPECT_EQ (manager.getNumConnections(), 16);

    EXPECT_FALSE (manager.connectNodes (216, 0, 400, 0, -1));
    EXPECT_EQ (manager.getNumConnections(), 16);
    EXPECT_TRUE (host.errors.empty());
}

TEST_F (ConnectionManagerTest, RepeatingASourceIntoAMixerDoesNotSumItTwice)
{
    store.addChannelMixer (400);
    store.addBandSplitter (300, 3, 2);

    ASSERT_TRUE (manager.connectNodes (102, 0, 400, 0, -1));
    ASSERT_TRUE (manager.connectNodes (100, 0, 400, 0, -1)); // moved to input 1

    struct Case
    {
        const char* what;
        NodeID source;
        int sourceChannel;
        int destChannel;
        int pin;
        bool accepted;
    };

    // The cases run in order on one manager and build on each other. A mixer identifies a source
    // by node and channel, or by pin for a splitter, and ignores the requested input. Channel 3 of
    // node 300 lies on pin 1, which is already connected, while channel 4 lies on pin 2 and is
    // new. Two earlier connections and three accepted here make five.
    const Case cases[] = {
        { "same request again (first was moved)", 100, 0, 0, -1, false },
        { "same source onto another input", 100, 0, 5, -1, false },
        { "same source, other channel", 100, 1, 0, -1, true },
        { "band splitter pin 1", 300, 0, 0, 1, true },
        { "band splitter pin 1 named by its channel", 300, 3, 4, -1, false },
        { "band splitter pin 2", 300, 4, 0, -1, true },
    };

    for (const auto& c : cases)
        EXPECT_EQ (manager.connectNodes (c.source, c.sourceChannel, 400, c.destChannel, c.pin), c.accepted) << c.what;

    EXPECT_EQ (manager.getNumConnections(), 5);
}

TEST_F (ConnectionManagerTest, SummingNodeMovesAnOutOfRangeRequestToItsLowestFreeInput)
{
    store.addSummingNode (401);

    // Input 20 is out of range for this node, so the request is not refused but placed on input 0,
    // and the next one on input 1.
    ASSERT_TRUE (manager.connectNodes (100, 0, 401, 20, -1));
    EXPECT_EQ (list().back().destChannel, 0);
    ASSERT_TRUE (manager.connectNodes (101, 0, 401, 20, -1));
    EXPECT_EQ (list().back().destChannel, 1);
}

TEST_F (ConnectionManagerTest, NextAvailableInputFollowsTheNodesPolicy)
{
    store.addChannelMixer (400);
    for (NodeID id = 200; id < 216; ++id)
        store.addAudioNode (id);

    // This only asks and reserves nothing. A free input is returned as requested; with 0 and 1
    // taken, a request for 1 gives 2. An out-of-range 30 comes back unchanged, and a full mixer
    // gives -1.
    EXPECT_EQ (manager.getNextAvailableDestChannel (400, 3), 3);
    ASSERT_TRUE (manager.connectNodes (200, 0, 400, 0, -1));
    ASSERT_TRUE (manager.connectNodes (201, 0, 400, 1, -1));

    EXPECT_EQ (manager.getNextAvailableDestChannel (400, 1), 2);
    EXPECT_EQ (manager.getNextAvailableDestChannel (400, 5), 5);
    EXPECT_EQ (manager.getNextAvailableDestChannel (400, 30), 30);

    for (NodeID id = 202; id < 216; ++id)
        ASSERT_TRUE (manager.connectNodes (id, 0, 400, 0, -1));
    EXPECT_EQ (manager.getNextAvailableDestChannel (400, 3), -1);

    ASSERT_TRUE (manager.connectNodes (100, 0, 101, 4, -1));
    // An ordinary node accepts several sources on one input, so input 4 is returned although it is
    // in use.
    EXPECT_EQ (manager.getNextAvailableDestChannel (101, 4), 4);
}

//==============================================================================
TEST_F (ConnectionManagerTest, DisconnectRemovesOnlyTheFirstMatch)
{
    store.addBandSplitter (300, 3, 2);
    ASSERT_TRUE (manager.connectNodes (100, 0, 101, 0, -1));
    ASSERT_TRUE (manager.connectNodes (300, 0, 101, 1, 1));
    ASSERT_TRUE (manager.connectNodes (100, 1, 101, 0, -1));
    takeCalls();

    // Each of these misses in one part: another input, an input out of range, and a pin that the
    // stored connection does not have. None of them may touch the list or the host.
    EXPECT_FALSE (manager.disconnectNodes (100, 0, 101, 5, -1));
    EXPECT_FALSE (manager.disconnectNodes (100, 0, 101, 256, -1));
    EXPECT_FALSE (manager.disconnectNodes (100, 0, 101, 0, 0)); // no connection with that pin
    EXPECT_TRUE (takeCalls().empty());

    // The pin is found again from its channel.
    ASSERT_TRUE (manager.disconnectNodes (300, 2, 101, 1, -1));
    const auto calls = takeCalls();
    ASSERT_EQ (calls, (std::vector<HostCall> { markDirty(), postTask() }));
    EXPECT_TRUE (calls[0].lockHeld);

    ASSERT_TRUE (manager.disconnectNodes (100, 0, 101, 0, -1));
    EXPECT_EQ (list(), (std::vector<NodeConnection> { { 100, 1, 101, 0, -1 } }));
    EXPECT_FALSE (manager.disconnectNodes (100, 0, 101, 0, -1));
}

TEST_F (ConnectionManagerTest, RemovingANodeDropsItsConnectionsAndKeepsTheOrder)
{
    ASSERT_TRUE (manager.connectNodes (100, 0, 101, 0, -1));
    ASSERT_TRUE (manager.connectNodes (101, 0, 102, 0, -1));
    ASSERT_TRUE (manager.connectNodes (102, 0, 103, 0, -1));
    ASSERT_TRUE (manager.connectNodes (100, 1, 103, 1, -1));
    takeCalls();

    // Connections into and out of the node are both dropped and returned in list order, so a
    // caller can tell what was lost. Two were removed, yet there is one dirty mark and no posted
    // task.
    const auto dropped = manager.removeConnectionsForNode (101);
    EXPECT_EQ (dropped, (std::vector<NodeConnection> { { 100, 0, 101, 0, -1 }, { 101, 0, 102, 0, -1 } }));
    EXPECT_EQ (list(), (std::vector<NodeConnection> { { 102, 0, 103, 0, -1 }, { 100, 1, 103, 1, -1 } }));
    EXPECT_EQ (takeCalls(), (std::vector<HostCall> { markDirty() }));

    EXPECT_TRUE (manager.removeConnectionsForNode (101).empty());
    EXPECT_TRUE (takeCalls().empty());

    manager.clearConnections();
    EXPECT_TRUE (list().empty());
    EXPECT_EQ (takeCalls(), (std::vector<HostCall> { markDirty() }));
}

//==============================================================================
TEST_F (ConnectionManagerTest, NotificationsFollowBatchAndSuppression)
{
    struct Case
    {
        bool batch;
        bool suppress;
        std::vector<HostCall> atOnce;     // after markDirty, before the posted task runs
        std::vector<HostCall> fromTask;   // when the posted task runs
    };

    // Suppression changes the origin to Internal and leaves out the topology message. Outside a
    // batch a suppressed addition still waits for its task, whereas a suppressed removal, in the
    // next table, rebuilds at once. In a batch without suppression nothing follows the dirty mark.
    const Case additions[] = {
        { false, false, { postTask() }, { rebuild (ChangeOrigin::External), topologyMessage() } },
        { false, true, { postTask() }, { rebuild (ChangeOrigin::Internal) } },
        { true, false, {}, {} },
        { true, true, { rebuild (ChangeOrigin::Internal) }, {} },
    };

    const Case removals[] = {
        { false, false, { postTask() }, { rebuild (ChangeOrigin::External), topologyMessage() } },
        { false, true, { rebuild (ChangeOrigin::Internal) }, {} },
        { true, false, {}, {} },
        { true, true, { rebuild (ChangeOrigin::Internal) }, {} },
    };

    // Runs one row of a table. An ASSERT in here leaves only this lambda, so the remaining rows
    // still run.
    const auto check = [this] (const Case& c, bool addition)
    {
        SCOPED_TRACE (::testing::Message() << (addition ? "addition" : "removal") << " batch=" << c.batch
                                           << " suppress=" << c.suppress);
        host.batch = c.batch;
        host.suppress = c.suppress;

        if (addition)
            ASSERT_TRUE (manager.connectNodes (100, 0, 101, 0, -1));
        else
            ASSERT_TRUE (manager.disconnectNodes (100, 0, 101, 0, -1));

        auto expected = c.atOnce;
        // The dirty mark comes first in every row and is added here instead of in the tables. It
        // is the one call made under the lock, so the loop below starts at index 1.
        expected.insert (expected.begin(), markDirty());
        const auto calls = takeCalls();
        EXPECT_EQ (calls, expected);
        for (std::size_t i = 1; i < calls.size(); ++i)
            EXPECT_FALSE (calls[i].lockHeld) << calls[i];

        runPostedTasks (*host.tasks);
        EXPECT_EQ (takeCalls(), c.fromTask);
    };

    for (std::size_t i = 0; i < std::size (additions); ++i)
    {
        // The removal needs the connection that the addition made, and it leaves the list empty
        // for the next pair.
        check (additions[i], true);
        check (removals[i], false);
    }
}

TEST_F (ConnectionManagerTest, PostedTaskDoesNothingOnceTheHostIsGone)
{
    auto ownHost = std::make_unique<FakeConnectionGraphHost> (lock);
    // The handles to the log and the task list are copied out first, because both are read after
    // the host is destroyed.
    const auto log = ownHost->log;
    const auto tasks = ownHost->tasks;

    {
        ConnectionManager own (lock, *ownHost);
        own.setNodeStore (&store);
        ASSERT_TRUE (own.connectNodes (100, 0, 101, 0, -1));
        ASSERT_TRUE (own.disconnectNodes (100, 0, 101, 0, -1));
    }

    ASSERT_EQ (tasks->size(), 2u);
    log->clear();
    ownHost.reset();

    runPostedTasks (*tasks);
    EXPECT_TRUE (log->empty());
}

//==============================================================================
// A list long enough to be answered from the manager's indexes must give every
// answer a short list gives. Both managers see the same requests over the same
// nodes; the long one starts with filler connections between nodes of its own.
namespace
{
struct ManagerUnderTest
{
    explicit ManagerUnderTest (int fillerConnections)
    {
        manager.setNodeStore (&store);

        for (NodeID id : { 100u, 101u, 102u })
            store.addAudioNode (id);
        for (NodeID id = 200; id < 217; ++id)
            store.addAudioNode (id);

        store.addBandSplitter (300, 3, 2);
        store.addChannelMixer (400);
        store.addSummingNode (401);
        store.addAudioNode (900);
        store.addAudioNode (901);

        // Each filler connection has its own pair of channels within 0 to 255, so none is refused
        // as a repeat. For example, i = 257 goes from channel 1 to input 1.
        for (int i = 0; i < fillerConnections; ++i)
            EXPECT_TRUE (manager.connectNodes (900, i % 256, 901, i / 256, -1));

        filler = fillerConnections;
    }

    /** The list without the filler. */
    std::vector<NodeConnection> ownConnections() const
    {
        // Skipping by count works because the filler was added first, removals keep the order, and
        // the script does not touch nodes 900 and 901.
        const auto all = manager.copyConnections();
        return { all.begin() + filler, all.end() };
    }

    ConnectionManager::Lock lock;
    FakeConnectionGraphHost host { lock };
    FakeConnectionNodeStore store;
    ConnectionManager manager { lock, host };
    int filler = 0;
};
} // namespace

TEST (ConnectionManagerLookupTest, LongListsAnswerEveryRequestAsShortListsDo)
{
    enum class Op { Connect, Disconnect, RemoveNode, ReconfigureSplitter };

    // For RemoveNode and ReconfigureSplitter only source is used. For RemoveNode, expected says
    // whether any connection was dropped.
    struct Step
    {
        const char* what;
        Op op;
        NodeID source;
        int sourceChannel;
        NodeID dest;
        int destChannel;
        int pin;
        bool expected;
    };

    // The steps build on each other, so their order matters: a repeat is refused only because an
    // earlier step stored the connection, and it is accepted again once that connection has been
    // removed.
    const Step steps[] = {
        { "first connection", Op::Connect, 100, 0, 101, 0, -1, true },
        { "the same again", Op::Connect, 100, 0, 101, 0, -1, false },
        { "other source channel", Op::Connect, 100, 1, 101, 0, -1, true },
        { "other destination channel", Op::Connect, 100, 0, 101, 1, -1, true },
        { "second source onto the same input", Op::Connect, 102, 0, 101, 0, -1, true },
        { "a pin of a node without pins", Op::Connect, 100, 0, 101, 0, 0, false },
        { "splitter pin 1 (stored as channel 2)", Op::Connect, 300, 300, 101, 0, 1, true },
        { "splitter pin 1 named by its channel", Op::Connect, 300, 3, 101, 0, -1, false },
        { "splitter pin 2 by channel", Op::Connect, 300, 4, 101, 0, -1, true },
        { "splitter pin past its bands", Op::Connect, 300, 0, 101, 0, 3, false },
        { "mixer: first source", Op::Connect, 102, 0, 400, 0, -1, true },
        { "mixer: second source is moved", Op::Connect, 100, 0, 400, 0, -1, true },
        { "mixer: the moved request again", Op::Connect, 100, 0, 400, 0, -1, false },
        { "mixer: the same source onto another input", Op::Connect, 100, 0, 400, 5, -1, false },
        { "mixer: other channel of that source", Op::Connect, 100, 1, 400, 0, -1, true },
        { "mixer: splitter pin 1", Op::Connect, 300, 0, 400, 0, 1, true },
        { "mixer: splitter pin 1 by channel", Op::Connect, 300, 3, 400, 4, -1, false },
        { "summing: out-of-range input", Op::Connect, 100, 0, 401, 20, -1, true },
        { "summing: next source", Op::Connect, 101, 0, 401, 20, -1, true },
        { "removed connection", Op::Disconnect, 100, 0, 101, 0, -1, true },
        { "removed connection can be made again", Op::Connect, 100, 0, 101, 0, -1, true },
        { "node removed with its connections", Op::RemoveNode, 102, 0, 0, 0, -1, true },
        { "its connection can be made again", Op::Connect, 102, 0, 101, 0, -1, true },
        // One channel per band from here on: channel 4 is band 4, channel 2 band 2.
        { "splitter reconfigured", Op::ReconfigureSplitter, 300, 0, 0, 0, -1, true },
        { "channel 4 repeats the stored channel-4 connection", Op::Connect, 300, 4, 101, 0, -1, false },
        { "channel 2 is a pin nothing uses yet", Op::Connect, 300, 2, 101, 0, -1, true },
    };

    ManagerUnderTest shortList (0);
    // The filler alone keeps this list ten above the threshold, whatever the script removes.
    ManagerUnderTest longList (ConnectionManager::lookupIndexMinimum + 10);

    const auto apply = [] (ManagerUnderTest& side, const Step& step)
    {
        switch (step.op)
        {
            case Op::Connect: return side.manager.connectNodes (step.source, step.sourceChannel, step.dest, step.destChannel, step.pin);
            case Op::Disconnect: return side.manager.disconnectNodes (step.source, step.sourceChannel, step.dest, step.destChannel, step.pin);
            case Op::RemoveNode: return ! side.manager.removeConnectionsForNode (step.source).empty();
            // The splitter changes to eight bands of one channel in the store alone, with no call
            // to the manager. Pins worked out from the old layout must not be used for later
            // answers.
            case Op::ReconfigureSplitter: side.store.addBandSplitter (step.source, 8, 1); return true;
        }

        return false;
    };

    for (const auto& step : steps)
    {
        EXPECT_EQ (apply (shortList, step), step.expected) << "short list: " << step.what;
        EXPECT_EQ (apply (longList, step), step.expected) << "long list: " << step.what;
        // Equal answers are not enough: the lists must also match in order and in the channels and
        // pins chosen for moved requests.
        EXPECT_EQ (longList.ownConnections(), shortList.ownConnections()) << step.what;
    }

    // The mixer holds three inputs now; new sources fill the other thirteen and
    // the four after them are refused.
    int accepted = 0;
    for (NodeID id = 200; id < 217; ++id)
    {
        // Removing node 102 freed input 0, so node 200 gets the input it asks for and 201 moves
        // past 1, 2 and 3 to input 4.
        const auto answer = shortList.manager.connectNodes (id, 0, 400, 0, -1);
        EXPECT_EQ (longList.manager.connectNodes (id, 0, 400, 0, -1), answer) << id;
        accepted += answer ? 1 : 0;
    }

    EXPECT_EQ (accepted, 13);

    const auto intoMixer = [] (const std::vector<NodeConnection>& list)
    {
        std::vector<int> inputs;
        for (const auto& c : list)
            if (c.destNodeId == 400)
                inputs.push_back (c.destChannel);
        // The list is in the order of connecting, not of inputs, so it is sorted before being
        // compared with 0 to 15. A gap or an input used twice would show up as a difference.
        std::sort (inputs.begin(), inputs.end());
        return inputs;
    };

    std::vector<int> allInputs (16);
    std::iota (allInputs.begin(), allInputs.end(), 0);
    EXPECT_EQ (intoMixer (longList.ownConnections()), allInputs);
    EXPECT_EQ (longList.ownConnections(), shortList.ownConnections());
}
