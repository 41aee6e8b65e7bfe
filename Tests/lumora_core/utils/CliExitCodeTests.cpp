/*
 * Pins the mapping from a run's termination cause and file counts to the process exit code, with
 * one table of cases shared by two tests. The first test passes each row straight to
 * computeCliExitCode. The second rebuilds the row as a RenderReportWriter and requires the
 * report's own exit code, both from its getter and in its JSON, to agree with the function. A new
 * row therefore reaches both tests unless the filter in the second one skips it.
 */
#include <gtest/gtest.h>

#include "lumora_core/utils/CliExitCode.h"
#include "lumora_core/utils/RenderReportWriter.h"

using lumora::TerminationCause;

namespace
{
struct Case
{
    const char* what;
    TerminationCause cause;
    // The four outcome counts need not add up to total; a mismatch is itself one of the situations
    // under test.
    int total, succeeded, failed, skipped, cancelled;
    bool reportWriteFailed, dryRun;
    int expected;
};

// Cause outranks counts: Cancelled gives 130 even with a failed file and an unwritten report, and
// ConfigError gives 2 even with 10 of 10 succeeded. A Completed run needs a full account: 7 + 3 of
// 10 gives 0, but 7 + 2 gives 1. The negative row sums to its total (3 - 1 = 2), so the sum alone
// cannot reject it.
const Case cases[] = {
    { "all succeeded", TerminationCause::Completed, 10, 10, 0, 0, 0, false, false, 0 },
    { "one file unaccounted", TerminationCause::Completed, 10, 9, 0, 0, 0, false, false, 1 },
    { "cancelled before the files were counted", TerminationCause::Cancelled, 0, 0, 0, 0, 0, false, false, 130 },
    { "cancelled mid-run", TerminationCause::Cancelled, 10, 3, 0, 1, 6, false, false, 130 },
    { "cancelled with a failure", TerminationCause::Cancelled, 10, 3, 1, 0, 6, true, false, 130 },
    { "cancelled, nothing accounted", TerminationCause::Cancelled, 10, 0, 0, 0, 0, false, false, 130 },
    { "refused or invalid run", TerminationCause::ConfigError, 10, 0, 1, 0, 0, false, false, 2 },
    { "refused run with rendered files", TerminationCause::ConfigError, 10, 10, 0, 0, 0, false, false, 2 },
    { "no input files", TerminationCause::Completed, 0, 0, 0, 0, 0, false, false, 2 },
    { "no input files in a dry run", TerminationCause::Completed, 0, 0, 0, 0, 0, false, true, 2 },
    { "report write failed", TerminationCause::Completed, 10, 10, 0, 0, 0, true, false, 1 },
    { "fail-fast", TerminationCause::FailFast, 5, 1, 1, 3, 0, false, false, 1 },
    { "fatal with every file accounted", TerminationCause::Fatal, 2, 2, 0, 0, 0, false, false, 1 },
    { "a failed file", TerminationCause::Completed, 3, 2, 1, 0, 0, false, false, 1 },
    { "negative count", TerminationCause::Completed, 2, 3, 0, -1, 0, false, false, 1 },
    { "7 succeeded, 3 skipped", TerminationCause::Completed, 10, 7, 0, 3, 0, false, false, 0 },
    { "every file skipped", TerminationCause::Completed, 10, 0, 0, 10, 0, false, false, 0 },
    { "7 succeeded, 2 skipped of 10", TerminationCause::Completed, 10, 7, 0, 2, 0, false, false, 1 },
    { "all counts 0, not a dry run", TerminationCause::Completed, 10, 0, 0, 0, 0, false, false, 1 },
    { "all counts 0 in a dry run", TerminationCause::Completed, 10, 0, 0, 0, 0, false, true, 0 },
    { "mixed full account", TerminationCause::Completed, 6, 3, 0, 2, 1, false, false, 0 },
};

/** A report holding exactly the case's counts as entries. */
RenderReportWriter reportFor (const Case& c)
{
    RenderReportWriter report;
    report.setTotalFiles (c.total);
    report.setCancelledFiles (c.cancelled);
    report.setTerminationCause (c.cause);
    report.setDryRun (c.dryRun);
    const auto add = [&report] (int count, const char* status)
    {
        // Entries are made one by one because the report takes these counts from recorded results,
        // unlike the total and cancelled counts set above.
        for (int i = 0; i < count; ++i)
        {
            RenderReportWriter::FileResult result;
            // Status plus index keeps the paths within one report distinct, such as
            // /in/success0.wav and /in/failed0.wav.
            result.input = "/in/" + juce::String (status) + juce::String (i) + ".wav";
            result.status = status;
            report.recordFileResult (result);
        }
    };
    add (c.succeeded, "success");
    add (c.failed, "failed");
    add (c.skipped, "skipped");
    return report;
}
} // namespace

TEST (CliExitCode, CausesAndCountsMapToTheDocumentedCodes)
{
    for (const auto& c : cases)
        EXPECT_EQ (lumora::computeCliExitCode (c.cause, c.total, c.succeeded, c.failed, c.skipped, c.cancelled,
                                               c.reportWriteFailed, c.dryRun),
                   c.expected)
            << c.what;
}

TEST (CliExitCode, AgreesWithTheReportsExitCodeForEveryRunWhoseReportWasWritten)
{
    for (const auto& c : cases)
    {
        // Rows with a failed report write are left out because the comparison below passes false
        // for that argument.
        if (c.reportWriteFailed || c.succeeded < 0 || c.failed < 0 || c.skipped < 0)
            continue; // a written report has no negative entry counts
        const auto report = reportFor (c);
        EXPECT_EQ (lumora::computeCliExitCode (c.cause, c.total, c.succeeded, c.failed, c.skipped, c.cancelled, false,
                                               c.dryRun),
                   report.getExitCode())
            << c.what;
        EXPECT_EQ ((int) report.toJSON()["summary"]["exitCode"], report.getExitCode()) << c.what;
    }
}
