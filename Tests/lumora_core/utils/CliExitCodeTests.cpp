#include <gtest/gtest.h>

#include "lumora_core/utils/CliExitCode.h"

using lumora::TerminationCause;

TEST (CliExitCode, CausesAndCountsMapToTheDocumentedCodes)
{
    struct Case
    {
        const char* what;
        TerminationCause cause;
        int total, succeeded, failed, skipped, cancelled;
        bool reportWriteFailed;
        int expected;
    };

    const Case cases[] = {
        { "all succeeded", TerminationCause::Completed, 10, 10, 0, 0, 0, false, 0 },
        { "one file unaccounted", TerminationCause::Completed, 10, 9, 0, 0, 0, false, 1 },
        { "cancelled before the files were counted", TerminationCause::Cancelled, 0, 0, 0, 0, 0, false, 130 },
        { "cancelled mid-run", TerminationCause::Cancelled, 10, 3, 0, 1, 6, false, 130 },
        { "cancelled with a failure", TerminationCause::Cancelled, 10, 3, 1, 0, 6, true, 130 },
        { "refused or invalid run", TerminationCause::ConfigError, 10, 0, 1, 0, 0, false, 2 },
        { "no input files", TerminationCause::Completed, 0, 0, 0, 0, 0, false, 2 },
        { "report write failed", TerminationCause::Completed, 10, 10, 0, 0, 0, true, 1 },
        { "fail-fast", TerminationCause::FailFast, 5, 1, 1, 3, 0, false, 1 },
        { "fatal", TerminationCause::Fatal, 2, 2, 0, 0, 0, false, 1 },
        { "a failed file", TerminationCause::Completed, 3, 2, 1, 0, 0, false, 1 },
        { "negative count", TerminationCause::Completed, 2, 3, 0, -1, 0, false, 1 },
        { "every file skipped", TerminationCause::Completed, 4, 0, 0, 4, 0, false, 0 },
        { "dry run: total only", TerminationCause::Completed, 10, 0, 0, 0, 0, false, 0 },
        { "mixed full account", TerminationCause::Completed, 6, 3, 0, 2, 1, false, 0 },
    };

    for (const auto& c : cases)
        EXPECT_EQ (lumora::computeCliExitCode (c.cause, c.total, c.succeeded, c.failed, c.skipped, c.cancelled,
                                               c.reportWriteFailed),
                   c.expected)
            << c.what;
}
