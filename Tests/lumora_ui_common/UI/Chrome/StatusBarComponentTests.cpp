/*
 * Sets two messages on a status bar, checks that the second one is kept, and proves it is drawn by
 * comparing snapshots taken before and after.
 */
#include <gtest/gtest.h>

#include "lumora_ui_common/UI/Chrome/StatusBarComponent.h"

#include "Support/ComponentSnapshot.h"

TEST (StatusBarComponent, KeepsTheLastMessageAndDrawsIt)
{
    StatusBarComponent bar;
    bar.setBounds (0, 0, 480, 24);
    EXPECT_TRUE (bar.getStatusMessage().isEmpty());

    // Taken while the message is empty, so later differences come from the text.
    const auto blank = bar.createComponentSnapshot (bar.getLocalBounds());
    bar.setStatusMessage ("Scanning for plugins...");
    bar.setStatusMessage ("Plugin scan complete: 3 plugins found");
    EXPECT_EQ (bar.getStatusMessage(), "Plugin scan complete: 3 plugins found");

    const auto drawn = bar.createComponentSnapshot (bar.getLocalBounds());
    // The text changes pixels in the left part of the bar and none beyond its end.
    int changedLeft = 0, changedRight = 0;
    // The conditional picks a counter by reference: a changed pixel at x 299 counts as left, at
    // 300 as right.
    for (int y = 0; y < 24; ++y)
        for (int x = 0; x < 480; ++x)
            if (drawn.getPixelAt (x, y) != blank.getPixelAt (x, y))
                ++(x < 300 ? changedLeft : changedRight);
    EXPECT_GT (changedLeft, 50);
    EXPECT_EQ (changedRight, 0);
    lumora::test::writeComponentSnapshot (bar, "status_bar.png");
    EXPECT_TRUE (lumora::test::snapshotDirectory().getChildFile ("status_bar.png").existsAsFile());
}
