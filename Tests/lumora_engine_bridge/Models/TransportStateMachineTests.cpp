/*
 * Checks which state changes a transport accepts and how they reach its listeners. A request for a
 * different state, accepted or refused, produces one record for the callback given at
 * construction; a request for the current state produces none. Listeners are called through that
 * callback, which takes a snapshot of them and hands it back to the machine for delivery. With a
 * callback that does nothing, delivery is left to the test.
 */
#include <gtest/gtest.h>

#include "lumora_engine_bridge/Models/TransportStateMachine.h"

#include <set>
#include <utility>

namespace
{
using S = TransportState;

// The accepted pairs, written out once here as the table of the transport's states.
const std::set<std::pair<int, int>> acceptedPairs {
    { 0, 1 }, { 0, 2 }, { 0, 6 },
    { 1, 0 }, { 1, 2 }, { 1, 5 }, { 1, 6 },
    { 2, 3 }, { 2, 5 }, { 2, 6 },
    { 3, 4 }, { 3, 5 }, { 3, 6 },
    { 4, 2 }, { 4, 5 }, { 4, 6 },
    { 5, 0 }, { 5, 6 },
    { 6, 0 },
};

struct RecordingMachine
{
    // The callback captures this, so the object must stay where it was built. It stores the record
    // before it calls the listeners, and records is declared before machine so that it outlives
    // it.
    RecordingMachine()
        : machine ([this] (const TransportStateChangeInfo& info)
                   {
                       records.push_back (info);
                       machine.forEachListenerStillRegistered (machine.getListenersSnapshot(), info);
                   })
    {
    }

    std::vector<TransportStateChangeInfo> records;
    TransportStateMachine machine;
};

struct CountingListener : StateChangeListener
{
    void transportStateChanged (const TransportStateChangeInfo&) override { ++calls; }
    int calls = 0;
};
} // namespace

TEST (TransportStateMachine, EveryPairAndTheOutOfRangeValuesFollowTheTable)
{
    // -1 and 7 lie just outside the states 0 to 6, so the loops cover 81 pairs. resetState sets
    // the start without leaving a record, which is why exactly one is expected below.
    for (int from = -1; from <= 7; ++from)
    {
        for (int to = -1; to <= 7; ++to)
        {
            SCOPED_TRACE (juce::String (from) + " -> " + juce::String (to));
            RecordingMachine m;
            m.machine.resetState (static_cast<S> (from));

            const bool inRange = from >= 0 && from <= 6 && to >= 0 && to <= 6;
            const bool same = from == to;
            const bool accepted = inRange && acceptedPairs.count ({ from, to }) > 0;

            EXPECT_EQ (TransportStateMachine::isTransitionAllowed (static_cast<S> (from), static_cast<S> (to)), accepted);
            const bool result = m.machine.transitionToState (static_cast<S> (to), "because");

            if (same)
            {
                // 2 -> 2 is not in the table and isTransitionAllowed says false, yet
                // transitionToState returns true because the machine is already there.
                EXPECT_TRUE (result);
                EXPECT_TRUE (m.records.empty());
                continue;
            }

            EXPECT_EQ (result, accepted);
            EXPECT_EQ (static_cast<int> (m.machine.getCurrentState()), accepted ? to : from);
            ASSERT_EQ (m.records.size(), 1u);
            EXPECT_EQ (static_cast<int> (m.records[0].previousState), from);
            EXPECT_EQ (static_cast<int> (m.records[0].newState), to);
            EXPECT_EQ (m.records[0].wasSuccessful, accepted);
            EXPECT_EQ (m.records[0].reason, accepted ? juce::String ("because") : juce::String ("Invalid transition: because"));
        }
    }
}

TEST (TransportStateMachine, ANewMachineIsStoppedAndTheListenerOfTwoRegistrationsIsCalledOnce)
{
    RecordingMachine m;
    EXPECT_EQ (m.machine.getCurrentState(), S::Stopped);

    CountingListener twice, removed;
    m.machine.addListener (&twice);
    m.machine.addListener (&twice);
    m.machine.addListener (&removed);
    m.machine.addListener (nullptr);
    m.machine.removeListener (&removed);
    m.machine.removeListener (nullptr);

    EXPECT_TRUE (m.machine.transitionToState (S::Playing, "play"));
    EXPECT_FALSE (m.machine.transitionToState (S::Stopped, "refused"));
    EXPECT_TRUE (m.machine.transitionToState (S::Stopping, "stop"));

    // One call for each of the three requests, the refused one included, though the listener was
    // added twice.
    EXPECT_EQ (twice.calls, 3);
    EXPECT_EQ (removed.calls, 0);
}

TEST (TransportStateMachine, ALaterRecordNeverHasASmallerTimeStamp)
{
    RecordingMachine m;

    // Each round ends in Stopped, so the next can start with play; 200 rounds of three changes
    // give 600 records.
    for (int i = 0; i < 200; ++i)
    {
        m.machine.transitionToState (S::Playing, "play");
        m.machine.transitionToState (S::Stopping, "stop");
        m.machine.transitionToState (S::Stopped, "stopped");
    }

    ASSERT_EQ (m.records.size(), 600u);

    for (size_t i = 1; i < m.records.size(); ++i)
        ASSERT_GE (m.records[i].timestamp, m.records[i - 1].timestamp) << "record " << i;
}

TEST (TransportStateMachine, AListenerRemovedBeforeTheDeliveryIsNotCalled)
{
    TransportStateMachine machine ([] (const TransportStateChangeInfo&) {});
    CountingListener a, b;
    machine.addListener (&a);
    machine.addListener (&b);
    // b is still in this snapshot, so the delivery must check it against the listeners registered
    // by then.
    const auto snapshot = machine.getListenersSnapshot();
    machine.removeListener (&b);

    machine.forEachListenerStillRegistered (snapshot, TransportStateChangeInfo (S::Stopped, S::Playing));
    EXPECT_EQ (a.calls, 1);
    EXPECT_EQ (b.calls, 0);
}
