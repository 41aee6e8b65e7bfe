/*
 * Checks how JuceUndoHost groups actions into steps, undoes and redoes them, and limits its
 * history. A test opens a step with beginTransaction(), adds actions with recordAction() or
 * perform(), and then reads counters or return values. Recording runs the do callback at once, so
 * a recorded action starts with one do call and no undo calls.
 */
#include <gtest/gtest.h>

#include "lumora_app_shell/Services/JuceUndoHost.h"

namespace
{
struct Counters
{
    int doCalls = 0;
    int undoCalls = 0;
};

// The callbacks hold c by reference, so c must still exist whenever this action is undone or
// redone.
void record (lumora::IUndoHost& host, Counters& c, const juce::String& name = "Edit")
{
    host.recordAction (name, [&c] { ++c.doCalls; }, [&c] { ++c.undoCalls; });
}

// Lets a test choose whether perform() succeeds.
struct ResultAction : juce::UndoableAction
{
    explicit ResultAction (bool r) : result (r) {}
    bool perform() override { return result; }
    bool undo() override { return true; }
    bool result;
};

// Claims any size it is told to, so the unit limit can be reached without storing real data.
struct SizedAction : juce::UndoableAction
{
    explicit SizedAction (int u) : units (u) {}
    bool perform() override { return true; }
    bool undo() override { return true; }
    int getSizeInUnits() override { return units; }
    int units;
};
} // namespace

TEST (JuceUndoHost, KeepsAtMost500000UnitsAndAtLeast50Transactions)
{
    struct Case { int transactions; int unitsEach; int kept; };
    // 600 x 1000 is 600000 units, 100000 too many, so the oldest 100 steps go and 500 stay. 60 x
    // 100000 is 6000000 units, of which 5 steps would fit, but the minimum keeps 50. The last row
    // reaches neither limit.
    const Case cases[] = {
        { 600, 1000, 500 },  // trimmed to the unit limit
        { 60, 100000, 50 },  // over the unit limit, but 50 transactions stay
        { 40, 1, 40 },
    };

    for (const auto& c : cases)
    {
        lumora::app::JuceUndoHost host;
        for (int i = 0; i < c.transactions; ++i)
        {
            // A new transaction for each action makes one undo() equal one step, so the loop below
            // counts the steps kept.
            host.beginTransaction ("Step " + juce::String (i));
            host.perform (new SizedAction (c.unitsEach), {});
        }

        int undone = 0;
        while (host.undo())
            ++undone;
        EXPECT_EQ (undone, c.kept) << c.transactions << " x " << c.unitsEach;
    }
}

TEST (JuceUndoHost, RecordedActionIsOneUndoableUnit)
{
    lumora::app::JuceUndoHost host;
    Counters c;

    host.beginTransaction ("Move node");
    EXPECT_FALSE (host.canUndo()); // opening a step records nothing

    record (host, c, "Move node");
    EXPECT_EQ (c.doCalls, 1);
    EXPECT_EQ (c.undoCalls, 0);
    // A recorded action weighs one unit, so the unit limit leaves room for very many of them.
    EXPECT_EQ (host.getUndoManager().getNumberOfUnitsTakenUpByStoredCommands(), 1);
    EXPECT_EQ (host.getUndoManager().getUndoDescription(), "Move node");
    ASSERT_TRUE (host.canUndo());

    EXPECT_TRUE (host.undo());
    EXPECT_EQ (c.undoCalls, 1);
    EXPECT_EQ (c.doCalls, 1);
    EXPECT_TRUE (host.canRedo());

    // Redo runs the do callback again, taking its count from 1 to 2.
    EXPECT_TRUE (host.redo());
    EXPECT_EQ (c.doCalls, 2);
    EXPECT_EQ (c.undoCalls, 1);

    host.clearUndoHistory();
    EXPECT_FALSE (host.canUndo());
    EXPECT_FALSE (host.canRedo());
    EXPECT_FALSE (host.undo());
}

TEST (JuceUndoHost, ActionsOfOneTransactionUndoTogether)
{
    lumora::app::JuceUndoHost host;
    Counters a, b;

    // No new transaction is opened between the two records, so a single undo() takes back both and
    // leaves nothing to undo.
    host.beginTransaction ("Paste");
    record (host, a);
    record (host, b);
    EXPECT_TRUE (host.undo());
    EXPECT_EQ (a.undoCalls, 1);
    EXPECT_EQ (b.undoCalls, 1);
    EXPECT_FALSE (host.canUndo());
}

TEST (JuceUndoHost, UndoCurrentTransactionOnlyKeepsEarlierRedoHistory)
{
    lumora::app::JuceUndoHost host;
    Counters first, scratch;

    host.beginTransaction ("First");
    record (host, first);
    // Moves "First" from the undo side to the redo side, where the rest of the test expects to
    // find it.
    ASSERT_TRUE (host.undo());
    ASSERT_TRUE (host.canRedo());

    // Nothing recorded in the new step yet: nothing to undo.
    host.beginTransaction ("Drag");
    EXPECT_FALSE (host.undoCurrentTransactionOnly());

    // Recording a new action would normally end the redo of "First"; withdrawing the step with
    // undoCurrentTransactionOnly() brings it back.
    record (host, scratch);
    EXPECT_TRUE (host.undoCurrentTransactionOnly());
    EXPECT_EQ (scratch.undoCalls, 1);

    // The redo of "First" survived.
    EXPECT_TRUE (host.canRedo());
    EXPECT_TRUE (host.redo());
    EXPECT_EQ (first.doCalls, 2);
}

TEST (JuceUndoHost, PerformReportsTheActionsResult)
{
    lumora::app::JuceUndoHost host;
    host.beginTransaction ("A");
    EXPECT_TRUE (host.perform (new ResultAction (true), "A"));
    EXPECT_TRUE (host.canUndo());

    host.clearUndoHistory();
    host.beginTransaction ("B");
    // An action whose perform() fails is not kept, so no undo step appears for it.
    EXPECT_FALSE (host.perform (new ResultAction (false), "B"));
    EXPECT_FALSE (host.canUndo());
    // A null action is refused with false.
    EXPECT_FALSE (host.perform (nullptr, "C"));
}

TEST (JuceUndoHost, RecordingDuringAnUndoStillRunsTheDoCallbackOnce)
{
    lumora::app::JuceUndoHost host;
    Counters inner;

    host.beginTransaction ("Outer");
    // The undo callback records while the host is in the middle of undo(), when JUCE's UndoManager
    // accepts no new action. The inner do callback must still run, and exactly once.
    host.recordAction ("Outer", [] {}, [&] { record (host, inner, "Inner"); });

    EXPECT_TRUE (host.undo());
    EXPECT_EQ (inner.doCalls, 1);
    EXPECT_EQ (inner.undoCalls, 0);
}
