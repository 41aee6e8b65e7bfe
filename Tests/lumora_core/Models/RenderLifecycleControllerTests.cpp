/*
 * Checks that a graph change stores the intent passed in and raises a counter by one, and that
 * this bookkeeping stays apart from the started and completed pair around a preset load.
 */
#include <gtest/gtest.h>

#include "lumora_core/Models/RenderLifecycleController.h"

namespace
{
using Intent = RenderLifecycleController::GraphChangeIntent;

TEST (RenderLifecycleControllerTest, GraphChangesRecordTheLastIntentAndCountEachChange)
{
    RenderLifecycleController controller;
    EXPECT_EQ (controller.getGraphChangeCount(), 0u);
    EXPECT_EQ (controller.getLastGraphChangeIntent(), Intent::User);

    // UndoRedo comes twice but not in a row, and the last entry equals the initial User, so a
    // stuck intent or a count of distinct intents would show.
    const Intent sequence[] = { Intent::UndoRedo, Intent::Direct, Intent::PresetWorkflow, Intent::UndoRedo, Intent::User };
    unsigned int expectedCount = 0;

    for (auto intent : sequence)
    {
        controller.handleGraphChangedExternal (intent);
        ++expectedCount;
        EXPECT_EQ (controller.getLastGraphChangeIntent(), intent) << "after change " << expectedCount;
        EXPECT_EQ (controller.getGraphChangeCount(), expectedCount);
    }

    EXPECT_EQ ((int) Intent::UndoRedo, 3);
}

TEST (RenderLifecycleControllerTest, GraphChangesLeaveThePresetLoadBracketAlone)
{
    RenderLifecycleController controller;
    controller.handlePresetLoadStarted (RenderLifecycleController::PresetLoadIntent::UndoRedo);
    controller.handleGraphChangedExternal (Intent::UndoRedo);

    EXPECT_TRUE (controller.isPresetLoadInProgress());
    EXPECT_EQ (controller.getLastPresetLoadIntent(), RenderLifecycleController::PresetLoadIntent::UndoRedo);

    // Completion is given Load although the start was given UndoRedo, and the bracket closes all
    // the same.
    controller.handlePresetLoadCompleted (RenderLifecycleController::PresetLoadIntent::Load);
    EXPECT_FALSE (controller.isPresetLoadInProgress());
    EXPECT_EQ (controller.getLastGraphChangeIntent(), Intent::UndoRedo);
}
} // namespace
