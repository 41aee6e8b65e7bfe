/*
 * Runs the critical-log filter over a table of sample lines with the detailed log switched off,
 * and compares each keep-or-drop answer with the expected one.
 */
#include <gtest/gtest.h>

#include "lumora_core/utils/LumoraLogging.h"

#include "Support/LoggingTestHelpers.h"

// The filter behind the render-context trace file: routine render-context
// progress is dropped, time-outs are kept.
TEST (CriticalLogFilter, RenderContextTraceLines)
{
    if (lumora::test::readOnceSwitchesOn())
        GTEST_SKIP() << "a read-once trace switch is on for this process";
    lumora::test::ScopedQuietLogSwitches quiet;
    ASSERT_FALSE (lumora::logging::isDetailedLogEnabled());

    using lumora::logging::shouldKeepCriticalLogMessage;
    // A time-out outranks the routine prefix: two lines start with RenderContextPool, and only the
    // one with the time-out is kept. A line of nothing but white space is dropped.
    const std::pair<const char*, bool> cases[] = {
        { "RenderContextPool: ensureEditOnMessageThread begin", false },
        { "RenderContextPool: callOnMessageThreadBlocking timeout | context=x", true },
        { "  session id: 42", true },
        { "render Timed Out after 5 s", true },
        { "it WARNED us", true },
        { "MT  STACK dump", false },
        { "READINESSGATE", false },
        { "READINESS GATE closed", true },
        { " \r\n ", false },
    };
    for (const auto& [line, kept] : cases)
        EXPECT_EQ (shouldKeepCriticalLogMessage (line), kept) << "\"" << line << "\"";
}
