/*
 * Checks that the shutdown flag starts clear and that the null undo host runs actions at once but
 * keeps no history, so undo and redo have nothing to work on.
 */
#include <gtest/gtest.h>

#include "lumora_core/utils/AppShutdownFlag.h"
#include "lumora_core/utils/IUndoHost.h"

namespace
{
/** Counts its calls and reports its own destruction. */
struct ProbeAction : juce::UndoableAction
{
    // The count and the flag are references to the test's own variables, so they can still be read
    // once the action is deleted.
    ProbeAction (bool resultToReport, int& performs, bool& destroyed)
        : result (resultToReport), performCount (performs), destroyedFlag (destroyed) {}
    ~ProbeAction() override { destroyedFlag = true; }

    bool perform() override { ++performCount; return result; }
    bool undo() override { return true; }

    bool result;
    int& performCount;
    bool& destroyedFlag;
};
} // namespace

TEST (CoreContext, ShutdownFlagStartsClear)
{
    EXPECT_FALSE (lumora::g_appShuttingDown.load (std::memory_order_acquire));
}

TEST (NullUndoHost, RecordActionRunsTheDoCallbackOnceAndKeepsNothing)
{
    auto& host = lumora::sharedNullUndoHost();
    // Two calls must return the same object, so callers share one host.
    EXPECT_EQ (&host, &lumora::sharedNullUndoHost());

    int doCalls = 0, undoCalls = 0;
    host.beginTransaction ("Move node");
    host.recordAction ("Move node", [&] { ++doCalls; }, [&] { ++undoCalls; });

    EXPECT_EQ (doCalls, 1);
    EXPECT_EQ (undoCalls, 0);
    EXPECT_FALSE (host.canUndo());
    EXPECT_FALSE (host.canRedo());
    EXPECT_FALSE (host.undo());
    EXPECT_FALSE (host.redo());
    EXPECT_FALSE (host.undoCurrentTransactionOnly());
    EXPECT_EQ (doCalls, 1);
    EXPECT_EQ (undoCalls, 0);

    // Missing callbacks are fine.
    host.recordAction ("Nothing", nullptr, nullptr);
    host.clearUndoHistory();
}

TEST (NullUndoHost, PerformRunsAndDestroysTheAction)
{
    lumora::NullUndoHost host;

    for (const bool result : { true, false })
    {
        int performs = 0;
        bool destroyed = false;
        // The host takes over the raw pointer and deletes the action before it returns, whatever
        // the result, so the action must not be touched afterwards.
        EXPECT_EQ (host.perform (new ProbeAction (result, performs, destroyed), "Edit"), result);
        EXPECT_EQ (performs, 1);
        EXPECT_TRUE (destroyed);
    }

    // A null action is reported as not performed.
    EXPECT_FALSE (host.perform (nullptr, "Nothing"));
    EXPECT_FALSE (host.canUndo());
}
