/*
 * Checks three batch entry helpers by their visible results: the line logged for a persisted
 * error, the place chosen for a default log file, and the aggregate report filled from batch
 * totals. The logging tests swap the current JUCE logger for a scope, then read the captured lines
 * or a redirected std::cerr. The log file test works in a temporary folder, and the report tests
 * fill in plain counts and read the writer's JSON back.
 */
#include <gtest/gtest.h>

#include "BatchEntry.h"
#include "Support/LoggingTestHelpers.h"
#include "Support/LumoraTestSupport.h"

#include <iostream>
#include <sstream>

using lumora::test::CapturingLogger;
using lumora::test::ScopedCurrentLogger;

TEST (LogPersistedErrorDetail, EveryLineBeginsWithASeverityWord)
{
    struct Case
    {
        const char* detail;
        const char* line;
    };
    // The text is trimmed first, and a blank one gets a placeholder. A severity word at the start,
    // in upper, lower or mixed case, keeps the line as it is, even inside a longer word such as
    // CRITICALLY; "ERROR 5" at the end does not count, so that line gains the "ERROR: " prefix.
    const Case cases[] = {
        { "   ", "ERROR: <empty error message>" },
        { "", "ERROR: <empty error message>" },
        { " disk full ", "ERROR: disk full" },
        { "warning: x", "warning: x" },
        { "  Failure to open\n", "Failure to open" },
        { "CRITICALLY", "CRITICALLY" },
        { "Errors in take.wav", "Errors in take.wav" },
        { "fatal: stop", "fatal: stop" },
        { "Could not write take.wav: ERROR 5", "ERROR: Could not write take.wav: ERROR 5" },
    };

    CapturingLogger logger;
    {
        const ScopedCurrentLogger installed (&logger);
        for (const auto& c : cases)
            logPersistedErrorDetail (c.detail);
    }

    const auto lines = logger.getLines();
    // Stops before the loop if the counts differ, since an extra line would index past the end of
    // cases.
    ASSERT_EQ (lines.size(), (int) std::size (cases));
    for (int i = 0; i < lines.size(); ++i)
        EXPECT_EQ (lines[i], juce::String (cases[i].line)) << "detail [" << cases[i].detail << "]";
}

TEST (LogPersistedErrorDetail, WithoutALoggerTheLineGoesToStandardError)
{
    const ScopedCurrentLogger none (nullptr);
    std::ostringstream captured;
    auto* previous = std::cerr.rdbuf (captured.rdbuf());
    logPersistedErrorDetail (" disk full ");
    // Restored before captured goes out of scope; otherwise std::cerr would go on writing to a
    // destroyed buffer.
    std::cerr.rdbuf (previous);

    EXPECT_EQ (captured.str(), "ERROR: disk full\n");
}

TEST (ChooseDefaultBatchLogFile, NamedByTheStartInTheDataFoldersLogsOrElseInTheWorkingFolder)
{
    lumora::test::TempFolder temp;
    const auto data = temp.child ("data");
    const auto work = temp.child ("work");
    ASSERT_TRUE (data.createDirectory());
    ASSERT_TRUE (work.createDirectory());
    // juce::Time counts months from 0, so the second argument is January and shows as 01 in the
    // file name.
    const juce::Time start (2026, 0, 2, 3, 4, 5, 0, true); // 2 January 2026, 03:04:05 local time

    const auto chosen = chooseDefaultBatchLogFile (data, work, start);
    EXPECT_EQ (chosen, data.getChildFile ("Logs/batch_process_20260102_030405.log"));
    EXPECT_TRUE (chosen.getParentDirectory().isDirectory());
    // Choosing creates the folder only; the log file itself must not exist yet.
    EXPECT_FALSE (chosen.exists());

    // A file where the data folder's "Logs" would be: the working folder takes the log.
    const auto blocked = temp.child ("blocked");
    ASSERT_TRUE (blocked.createDirectory());
    ASSERT_TRUE (blocked.getChildFile ("Logs").replaceWithText ("not a folder"));
    EXPECT_EQ (chooseDefaultBatchLogFile (blocked, work, start), work.getChildFile ("batch_logs/batch_process_20260102_030405.log"));
    EXPECT_TRUE (work.getChildFile ("batch_logs").isDirectory());
}

TEST (FillAggregateRenderReport, OneEntryPerCountedFileInTheOrderSuccessFailedSkipped)
{
    HeadlessBatchProcessingResults results;
    results.totalFiles = 6;
    results.successfulFiles = 3;
    results.failedFiles = 2;
    results.skippedFiles = 1;
    // Three texts for two failed files: the failed entries take the first two in order, and the
    // third appears in no entry.
    results.errors = { "Failed to read input file: x.wav", "disk full", "a third text" };

    RenderReportWriter report;
    fillAggregateRenderReport (report, results, "/in", "/out");
    const auto json = report.toJSON();
    const auto* files = json["files"].getArray();
    ASSERT_NE (files, nullptr);
    ASSERT_EQ (files->size(), 6);

    const char* statuses[] = { "success", "success", "success", "failed", "failed", "skipped" };
    const char* errors[] = { "", "", "", "Failed to read input file: x.wav", "disk full", "" };
    for (int i = 0; i < 6; ++i)
    {
        const auto& entry = files->getReference (i);
        EXPECT_EQ (entry["status"].toString(), juce::String (statuses[i])) << "entry " << i;
        EXPECT_EQ (entry["error"].toString(), juce::String (errors[i])) << "entry " << i;
        EXPECT_EQ (entry["input"].toString(), "/in");
        EXPECT_EQ (entry["output"].toString(), "/out");
        ASSERT_EQ (entry["warnings"].size(), 1);
        EXPECT_EQ (entry["warnings"][0].toString(), juce::String (aggregateOnlyReportWarning));
    }
    EXPECT_EQ ((int) json["summary"]["totalFiles"], 6);
    EXPECT_EQ ((int) json["summary"]["exitCode"], 1);
}

TEST (FillAggregateRenderReport, AnInterruptedRunReportsTheCancellation)
{
    HeadlessBatchProcessingResults results;
    results.totalFiles = 10;
    results.successfulFiles = 4;
    results.cancelledFiles = 6;
    results.terminationCause = lumora::TerminationCause::Cancelled;

    RenderReportWriter report;
    fillAggregateRenderReport (report, results, "/in", "/out");
    const auto json = report.toJSON();
    // Only the 4 successful files get entries; the 6 cancelled ones appear in the summary, where 4
    // + 6 gives the total of 10.
    EXPECT_EQ (json["files"].size(), 4);
    EXPECT_EQ ((int) json["summary"]["cancelled"], 6);
    EXPECT_EQ ((int) json["summary"]["totalFiles"], 10);
    // No file failed here, so this exit code follows from the termination cause.
    EXPECT_EQ ((int) json["summary"]["exitCode"], 130);
}
