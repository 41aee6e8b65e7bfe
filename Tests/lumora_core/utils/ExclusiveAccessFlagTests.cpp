/*
 * Checks that the core guard and the engine layer share one per-thread flag, set while the guard
 * lives and clear again once it is gone.
 */
#include <gtest/gtest.h>

#include "lumora_core/utils/MessageLoopGate.h"
#include "lumora_engine/engine/EngineUtilities.h"

#include <thread>

TEST (ExclusiveAccessFlagTest, TheCoreScopeMarksTheEngineLayersFlagOnItsOwnThreadOnly)
{
    EXPECT_FALSE (lumora::engine::detail::t_exclusiveAccessThread);

    {
        const lumora::message_loop::ScopedExclusiveAccessThread exclusive;
        EXPECT_TRUE (lumora::engine::detail::t_exclusiveAccessThread);
        EXPECT_EQ (&lumora::engine::detail::t_exclusiveAccessThread, &lumora::message_loop::detail::t_exclusiveAccessThread);

        // Starts as true so that the check fails unless the new thread really reads false.
        bool seenElsewhere = true;
        std::thread ([&] { seenElsewhere = lumora::engine::detail::t_exclusiveAccessThread; }).join();
        EXPECT_FALSE (seenElsewhere);
    }

    EXPECT_FALSE (lumora::engine::detail::t_exclusiveAccessThread);
}
