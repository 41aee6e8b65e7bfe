/*
 * Checks the text that ConsoleProgressReporter writes on standard output, on standard error and to
 * the JUCE log, and the counts it keeps. A typical test builds a reporter in one output mode, sets
 * the total, swaps the standard streams for buffers, sends batch and file events and compares the
 * buffered text. The total has to be set before the batch starts, because the start line prints it
 * and the overall share is worked out from it. Streams, logger and environment belong to the whole
 * process, so small guard objects change them for one test. Text that depends on the clock is
 * matched in pieces.
 */
#include <gtest/gtest.h>

#include "Support/LumoraTestSupport.h"
#include "lumora_core/utils/ConsoleProgressReporter.h"

#include "Support/TestPropertyStorage.h"

#include <chrono>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <pty.h>
#include <unistd.h>

using Mode = ConsoleProgressReporter::OutputMode;
using lumora::test::ScopedEnv;

namespace
{
/** Redirects a standard stream into a buffer for the life of the object. */
class StreamCapture
{
public:
    // Members are built in the order they are declared, so buffer exists before its rdbuf is
    // handed over here. With previous declared above buffer, this would use a stream that is not
    // yet constructed. The captured stream is held by reference and must outlive this object.
    explicit StreamCapture (std::ostream& s) : stream (s), previous (s.rdbuf (buffer.rdbuf())) {}
    // Runs while buffer is still alive, so the stream is never left pointing at a destroyed
    // buffer. Two captures of the same stream would have to end in reverse order.
    ~StreamCapture() { stream.rdbuf (previous); }

    std::string text() const { return buffer.str(); }
    // Drops the text so far, so that the next text() holds just what later events wrote.
    void clear() { buffer.str (""); }

private:
    std::ostream& stream;
    std::ostringstream buffer;
    std::streambuf* previous;
};

// Makes itself the current JUCE logger and gathers messages in the order they arrive. JUCE keeps a
// plain pointer to the logger and does not own it, so the destructor must put the earlier one
// back, or later log calls would reach a dead object.
class CapturingLogger : public juce::Logger
{
public:
    CapturingLogger() : previous (juce::Logger::getCurrentLogger()) { juce::Logger::setCurrentLogger (this); }
    ~CapturingLogger() override { juce::Logger::setCurrentLogger (previous); }

    void logMessage (const juce::String& message) override { messages.add (message); }

    juce::StringArray messages;

private:
    juce::Logger* previous;
};

std::string bar (int equals, bool arrow, int blanks)
{
    return "[" + std::string ((size_t) equals, '=') + (arrow ? ">" : "") + std::string ((size_t) blanks, ' ') + "]";
}

// Looks for the ESC byte that opens a terminal control sequence, so one check covers colours and
// line erasing alike.
bool hasEscape (const std::string& s)
{
    return s.find ('\x1b') != std::string::npos;
}
} // namespace

TEST (ConsoleProgressReporter, FormatTime)
{
    const ConsoleProgressReporter reporter (Mode::Quiet);
    struct Case { double seconds; const char* text; };
    // The form is chosen before rounding: 59.96 is below 60, so it keeps the seconds form and
    // rounds to 60.0s, while 60.0 gives 1m 0s. The longer forms cut off instead: 3599.9 gives 59m
    // 59s, and 7322 is 2 h 2 min 2 s with the last 2 s dropped.
    const Case cases[] = {
        { 0.0, "0.0s" }, { 5.0, "5.0s" }, { 42.66, "42.7s" }, { 59.94, "59.9s" }, { 59.96, "60.0s" },
        { 60.0, "1m 0s" }, { 125.0, "2m 5s" }, { 3599.9, "59m 59s" },
        { 3600.0, "1h 0m" }, { 3720.0, "1h 2m" }, { 7322.0, "2h 2m" },
    };

    for (const auto& c : cases)
        EXPECT_EQ (reporter.formatTime (c.seconds), c.text) << c.seconds;
}

TEST (ConsoleProgressReporter, ProgressLinesArePlainOnePerEventWithoutATerminal)
{
    // The second argument says whether to write as on a terminal. With false, an event must give a
    // whole line ending in a newline, without escape codes or carriage returns.
    ConsoleProgressReporter reporter (Mode::ProgressBar, false);
    reporter.setTotalFiles (2);

    StreamCapture out (std::cout);
    StreamCapture err (std::cerr);

    reporter.batchProcessingStarted();
    EXPECT_EQ (out.text(), "Starting batch processing of 2 files...\n");
    out.clear();

    const juce::File a ("/music/in/a.wav");
    reporter.processingStartedForFile (a);
    EXPECT_EQ (out.text(), "Processing [1/2] " + bar (0, true, 29) + " 0% a.wav | Overall: 0%\n");
    out.clear();

    // The bar is the overall share; the file's own share stands beside its name.
    reporter.processingProgressForFile (a, 0.5f);
    // Half of one file out of two is 25% overall, and 0.25 * 30 = 7.5 is cut to 7 equals signs.
    EXPECT_EQ (out.text(), "Processing [1/2] " + bar (7, true, 22) + " 50% a.wav | Overall: 25%\n");
    out.clear();

    // The file's 50.5% is cut to 50% and the overall 25.25% to 25%, so the text equals the last
    // line drawn and is held back.
    reporter.processingProgressForFile (a, 0.505f); // the same line again: nothing drawn
    EXPECT_EQ (out.text(), "");

    reporter.processingProgressForFile (juce::File ("/music/in/b.wav"), 0.5f); // not in flight: ignored
    EXPECT_EQ (out.text(), "");

    // A phase event carries a fraction as well as a name: 0.75 / 2 = 37.5% is cut to 37, and 11.25
    // cells to 11.
    reporter.processingPhaseForFile (a, 0.75f, "Writing file");
    EXPECT_EQ (out.text(), "Processing [1/2] " + bar (11, true, 18) + " 75% a.wav (Writing file) | Overall: 37%\n");
    out.clear();

    reporter.processingCompletedForFile (a, juce::File ("/music/out/a.wav"));
    // Start and end of the line are checked apart, because a time estimate may stand between the
    // bar and the overall share. rfind with position 0 is a starts-with test.
    EXPECT_EQ (out.text().rfind ("Processing [1/2] " + bar (15, true, 14), 0), 0u) << out.text();
    EXPECT_NE (out.text().find (" | Overall: 50%\n"), std::string::npos) << out.text();

    // b fails without having been started. The counter stays at 1/2 because it counts starts, yet
    // b is taken as finished and lifts the overall share to 2 of 2.
    reporter.processingFailedForFile (juce::File ("/music/in/b.wav"), "Decoder gave up");
    EXPECT_NE (out.text().find ("Processing [1/2] " + bar (30, false, 0) + " | Overall: 100%\n"), std::string::npos)
        << out.text();
    reporter.batchProcessingCompleted();

    // At this point out holds the text from the completion of a to the summary, and err that of
    // the whole batch.
    EXPECT_FALSE (hasEscape (out.text()));
    EXPECT_FALSE (hasEscape (err.text()));
    EXPECT_EQ (out.text().find ('\r'), std::string::npos);
    // Failure text goes to standard error with its reason on a second line, while the progress
    // line for the same event stays on standard output.
    EXPECT_EQ (err.text(), "[1/2] [FAIL] Failed: b.wav\n  Error: Decoder gave up\n");
}

TEST (ConsoleProgressReporter, OnATerminalTheLineIsRewrittenInPlaceAndEndsBeforeTheSummary)
{
    // The terminal form is forced with true, although the captured stream is a string buffer.
    ConsoleProgressReporter reporter (Mode::ProgressBar, true);
    reporter.setTotalFiles (1);
    StreamCapture out (std::cout);
    reporter.batchProcessingStarted();
    out.clear();

    reporter.processingStartedForFile (juce::File ("/in/a.wav"));
    // ESC[2K erases the line and the carriage return goes back to its start, so new text replaces
    // the old. No newline follows, since the next event has to overwrite the same line. The green
    // covers the cells of the bar but not its brackets.
    EXPECT_EQ (out.text(), std::string ("\x1b[2K\rProcessing [1/1] [\x1b[32m>") + std::string (29, ' ')
                               + "\x1b[0m] 0% a.wav | Overall: 0%");
    out.clear();
    reporter.processingCompletedForFile (juce::File ("/in/a.wav"), juce::File ("/out/a.wav"));
    reporter.batchProcessingCompleted();
    // The first newline ends the rewritten line and the second is the blank line that opens the
    // summary. Without the first, the summary would lose its gap.
    EXPECT_EQ (out.text().rfind ("\x1b[2K\rProcessing [1/1] [\x1b[32m" + std::string (30, '=') + "\x1b[0m] | Overall: 100%\n\n", 0), 0u)
        << out.text();
}

TEST (ConsoleProgressReporter, OverallShareAddsUpNeverFallsAndEndsAtExactlyOneHundred)
{
    ConsoleProgressReporter reporter (Mode::ProgressBar, false);
    // With four files, a finished file is worth 25 points of the overall share, and files in
    // flight add their fraction of that.
    reporter.setTotalFiles (4);
    StreamCapture out (std::cout);
    StreamCapture err (std::cerr);
    reporter.batchProcessingStarted();

    const juce::File a ("/in/a.wav"), b ("/in/b.wav"), c ("/in/c.wav"), d ("/in/d.wav");
    reporter.processingStartedForFile (a);
    reporter.processingStartedForFile (b);
    reporter.processingProgressForFile (a, 0.5f);
    reporter.processingProgressForFile (b, 0.25f);   // (0.5 + 0.25) / 4
    reporter.processingCompletedForFile (a, a);      // (1 + 0.25) / 4
    reporter.processingProgressForFile (a, 0.9f);    // late record of a finished file: ignored
    reporter.processingProgressForFile (b, 0.1f);    // a smaller fraction does not pull b back
    reporter.processingStartedForFile (c);
    reporter.processingFailedForFile (b, "broken");  // a failed file is finished too
    reporter.processingCancelledForFile (c, "stopped");
    reporter.processingStartedForFile (d);
    reporter.processingProgressForFile (d, 1.0f);    // all rendered, not yet finished: 99 at most
    reporter.processingSkippedForFile (d);

    std::vector<int> overall;
    std::vector<std::string> inFlight;
    std::istringstream lines (out.text());
    std::string previous;
    for (std::string line; std::getline (lines, line);)
    {
        // The estimate follows the clock: once a millisecond has passed, the
        // same state can be printed again with an "(ETA: …)" added. Such a
        // line repeats its event and is not counted.
        if (const auto eta = line.find (" (ETA: "); eta != std::string::npos)
            line.erase (eta, line.find (')', eta) + 1 - eta);
        // The comparison comes after the estimate is removed, so lines that differ only there
        // count as one. Two events with an equal share still count twice, since the counter or the
        // list of files differs between their lines.
        if (line == previous)
            continue;
        previous = line;
        const auto at = line.find (" | Overall: ");
        // The start line of the batch has no overall share and is passed over here.
        if (line.rfind ("Processing [", 0) != 0 || at == std::string::npos)
            continue;
        // The text " | Overall: " is 12 characters long, so the number begins there, and stoi
        // stops at the percent sign.
        overall.push_back (std::stoi (line.substr (at + 12)));
        inFlight.push_back (line.substr (line.find ("] ", 17) == std::string::npos ? at : line.find ("] ", 17) + 2));
    }
    // The starts of a and b give 0 twice; 0.5 / 4 is then cut to 12 and 0.75 / 4 to 18. With a
    // done, 1.25 / 4 gives 31, which the start of c repeats. b failed makes 50 and c cancelled 75,
    // repeated by the start of d. At 1.0 d would make 100 but is held at 99 until it is skipped.
    // The late record of a and the smaller fraction of b add no entry.
    const std::vector<int> expected { 0, 0, 12, 18, 31, 31, 50, 75, 75, 99, 100 };
    EXPECT_EQ (overall, expected) << out.text();
    // Files in flight are listed side by side with their own shares, here in the order they were
    // started.
    EXPECT_NE (out.text().find ("50% a.wav, 25% b.wav"), std::string::npos) << out.text();
    // This text would appear if the late record had brought the finished file a back into flight.
    EXPECT_EQ (out.text().find ("90% a.wav"), std::string::npos) << out.text();
    EXPECT_EQ (reporter.getCancelledFiles(), 1);
    EXPECT_EQ (reporter.getSkippedFiles(), 1);
}

TEST (ConsoleProgressReporter, VerboseLinesWithColour)
{
    ConsoleProgressReporter reporter (Mode::Verbose, true);
    reporter.setTotalFiles (3);

    StreamCapture out (std::cout);
    StreamCapture err (std::cerr);
    reporter.batchProcessingStarted();
    out.clear();

    reporter.processingStartedForFile (juce::File ("/in/a.wav"));
    EXPECT_EQ (out.text(), "[1/3] Processing: a.wav\n");
    out.clear();

    reporter.processingProgressForFile (juce::File ("/in/a.wav"), 0.5f); // only the bar mode draws progress
    EXPECT_EQ (out.text(), "");

    // A completion without a start shows 0.0s and the processed file.
    reporter.processingCompletedForFile (juce::File ("/in/z.wav"), juce::File ("/out/z processed.wav"));
    // The number in front is the count of starts, still 1 because z was never started. The colour
    // wraps tag and name and is reset before the time.
    EXPECT_EQ (out.text(), "[1/3] \x1b[32m[OK] Completed: z.wav\x1b[0m (0.0s)\n"
                           "  Output: /out/z processed.wav\n");
    out.clear();

    // In this mode too, a failure is written to standard error alone, so a redirected standard
    // output does not contain it.
    reporter.processingFailedForFile (juce::File ("/in/a.wav"), "Render failed");
    EXPECT_EQ (out.text(), "");
    EXPECT_EQ (err.text(), "[1/3] \x1b[31m[FAIL] Failed: a.wav\x1b[0m\n  Error: Render failed\n");

    // z raised the completed count but not the started one, so the two finished files outnumber
    // the single start.
    EXPECT_EQ (reporter.getStartedFiles(), 1);
    EXPECT_EQ (reporter.getCompletedFiles(), 1);
    EXPECT_EQ (reporter.getFailedFiles(), 1);
}

TEST (ConsoleProgressReporter, VerboseListsEveryOutputWrittenAndSaysCancelledAndSkippedFilesOnStandardOutput)
{
    ConsoleProgressReporter reporter (Mode::Verbose, false);
    reporter.setTotalFiles (3);
    StreamCapture out (std::cout);
    StreamCapture err (std::cerr);
    reporter.batchProcessingStarted();
    out.clear();

    const juce::File source ("/in/take_1.wav");
    reporter.processingStartedForFile (source);
    // Both outputs are remembered while the source is in flight, and the completion prints them
    // below its own line in the order they were reported.
    reporter.outputWrittenForFile (source, juce::File ("/out/take_1_master.wav"));
    reporter.outputWrittenForFile (source, juce::File ("/out/take_1_loud.flac"));
    reporter.outputWrittenForFile (juce::File ("/in/other.wav"), juce::File ("/out/other.wav")); // not in flight
    out.clear();
    // The processed file passed here is the source itself. Since outputs were reported before,
    // they are listed in its place, which the check for the absent /in/ path confirms.
    reporter.processingCompletedForFile (source, source);
    // The elapsed time depends on the clock, so one match stops at the opening bracket and the
    // next begins at the closing one.
    EXPECT_NE (out.text().find ("[OK] Completed: take_1.wav ("), std::string::npos) << out.text();
    EXPECT_NE (out.text().find (")\n  Output: /out/take_1_master.wav\n  Output: /out/take_1_loud.flac\n"), std::string::npos)
        << out.text();
    EXPECT_EQ (out.text().find ("/in/take_1.wav"), std::string::npos) << out.text();
    out.clear();

    reporter.processingStartedForFile (juce::File ("/in/b.wav"));
    reporter.processingCancelledForFile (juce::File ("/in/b.wav"), "Stopped after the first failure");
    reporter.processingStartedForFile (juce::File ("/in/c.wav"));
    reporter.processingSkippedForFile (juce::File ("/in/c.wav"));
    EXPECT_NE (out.text().find ("[2/3] Cancelled: b.wav (Stopped after the first failure)\n"), std::string::npos) << out.text();
    EXPECT_NE (out.text().find ("[3/3] Skipped: c.wav\n"), std::string::npos) << out.text();
    // A cancelled or skipped file is not treated as an error, so standard error stays empty.
    EXPECT_EQ (err.text(), "");

    out.clear();
    reporter.batchProcessingCompleted();
    // No Failed line stands between the successful and cancelled counts, because a count of zero
    // failures is left out.
    EXPECT_NE (out.text().find ("  Successful: 1 [OK]\n  Cancelled: 1\n  Skipped: 1\n"), std::string::npos) << out.text();
}

TEST (ConsoleProgressReporter, FilesOfTheSameNameInOtherFoldersAreKeptApart)
{
    ConsoleProgressReporter reporter (Mode::ProgressBar, false);
    reporter.setTotalFiles (2);
    StreamCapture out (std::cout);
    reporter.batchProcessingStarted();

    reporter.processingStartedForFile (juce::File ("/one/take.wav"));
    reporter.processingStartedForFile (juce::File ("/two/take.wav"));
    // Just the second file moves, so events must be matched by the full path. Matched by name,
    // both files would share one entry and the list below would be wrong.
    reporter.processingProgressForFile (juce::File ("/two/take.wav"), 0.5f);
    EXPECT_NE (out.text().find (" 0% take.wav, 50% take.wav | Overall: 25%\n"), std::string::npos) << out.text();
    out.clear();
    reporter.processingCompletedForFile (juce::File ("/one/take.wav"), juce::File ("/out/1.wav"));
    EXPECT_NE (out.text().find ("] 50% take.wav"), std::string::npos) << out.text();
    // The leading space in the search text matters: without it, the tail of "50% take.wav" would
    // match too. With the first file done, (1 + 0.5) / 2 gives the 75% checked next.
    EXPECT_EQ (out.text().find (" 0% take.wav"), std::string::npos) << out.text();
    EXPECT_NE (out.text().find (" | Overall: 75%\n"), std::string::npos) << out.text();
}

TEST (ConsoleProgressReporter, SummaryBlock)
{
    // Quiet does not stop this block, since the caller passes the stream, the colour choice, the
    // counts and the seconds. The total is what the reporter itself supplies.
    ConsoleProgressReporter reporter (Mode::Quiet);
    reporter.setTotalFiles (3);
    const std::string rule (60, '-');

    std::ostringstream plain;
    reporter.writeBatchSummaryToStream (plain, false, 2, 1, 4.0);
    // The rate counts successful files: 2 in 4.0 seconds give 0.50, where the total of 3 would
    // give 0.75.
    EXPECT_EQ (plain.str(), "\n" + rule + "\n"
                            "Batch processing completed:\n"
                            "  Total files: 3\n"
                            "  Successful: 2 [OK]\n"
                            "  Failed: 1 [FAIL]\n"
                            "  Total time: 4.0s\n"
                            "  Processing rate: 0.50 files/sec\n"
                            + rule + "\n");

    std::ostringstream coloured;
    reporter.writeBatchSummaryToStream (coloured, true, 2, 1, 125.0);
    // The colour covers just the tag in the successful line, but both count and tag in the failed
    // line.
    EXPECT_NE (coloured.str().find ("  Successful: 2 \x1b[32m[OK]\x1b[0m\n"), std::string::npos);
    EXPECT_NE (coloured.str().find ("  Failed: \x1b[31m1 [FAIL]\x1b[0m\n"), std::string::npos);
    EXPECT_NE (coloured.str().find ("  Total time: 2m 5s\n"), std::string::npos);

    std::ostringstream noSuccess;
    // Without a success, the line stays with a bare 0, while its tag and the processing rate are
    // dropped.
    reporter.writeBatchSummaryToStream (noSuccess, false, 0, 3, 1.0);
    EXPECT_NE (noSuccess.str().find ("  Successful: 0\n"), std::string::npos);
    EXPECT_EQ (noSuccess.str().find ("[OK]"), std::string::npos);
    EXPECT_EQ (noSuccess.str().find ("Processing rate"), std::string::npos);

    std::ostringstream noFailure;
    reporter.writeBatchSummaryToStream (noFailure, false, 3, 0, 1.0);
    EXPECT_EQ (noFailure.str().find ("Failed"), std::string::npos);
}

TEST (ConsoleProgressReporter, QuietWritesNothingButCounts)
{
    // TERM is given a fixed value, so the result does not hang on the shell that runs the test.
    const ScopedEnv termEnv ("TERM", "xterm");
    CapturingLogger logger;
    ConsoleProgressReporter reporter (Mode::Quiet);
    reporter.setTotalFiles (2);
    // Copying to the log is switched on to show that Quiet wins over it: the logger must receive
    // nothing either.
    reporter.setLogToLogger (true);

    StreamCapture out (std::cout);
    StreamCapture err (std::cerr);

    reporter.batchProcessingStarted();
    reporter.processingStartedForFile (juce::File ("/in/a.wav"));
    reporter.processingProgressForFile (juce::File ("/in/a.wav"), 0.5f);
    reporter.processingCompletedForFile (juce::File ("/in/a.wav"), juce::File ("/out/a.wav"));
    reporter.processingStartedForFile (juce::File ("/in/b.wav"));
    reporter.processingFailedForFile (juce::File ("/in/b.wav"), "x");
    reporter.batchProcessingCompleted();

    EXPECT_EQ (out.text(), "");
    EXPECT_EQ (err.text(), "");
    EXPECT_TRUE (logger.messages.isEmpty());
    // Counting goes on although nothing is printed, so a caller can still read the result of a
    // quiet batch.
    EXPECT_EQ (reporter.getStartedFiles(), 2);
    EXPECT_EQ (reporter.getCompletedFiles(), 1);
    EXPECT_EQ (reporter.getFailedFiles(), 1);
}

TEST (ConsoleProgressReporter, CopyToLogHasStartFailuresAndPlainSummary)
{
    CapturingLogger logger;
    // The terminal form is switched on here, so the console copy has colour codes that the log
    // copy must not carry.
    ConsoleProgressReporter reporter (Mode::ProgressBar, true);
    reporter.setTotalFiles (1);
    reporter.setLogToLogger (true);

    StreamCapture out (std::cout);
    StreamCapture err (std::cerr);

    reporter.batchProcessingStarted();
    reporter.processingStartedForFile (juce::File ("/in/a.wav"));
    reporter.processingFailedForFile (juce::File ("/in/a.wav"), "Disk full");
    reporter.batchProcessingCompleted();

    // The start line, the two lines of the failure and the summary make four messages. The summary
    // is one message with line breaks inside, and progress lines are not copied. A wrong count
    // ends the test before the indexed checks.
    ASSERT_EQ (logger.messages.size(), 4);
    EXPECT_EQ (logger.messages[0], "Starting batch processing of 1 files...");
    EXPECT_EQ (logger.messages[1], "[1/1] [FAIL] Failed: a.wav");
    EXPECT_EQ (logger.messages[2], "  Error: Disk full");
    EXPECT_TRUE (logger.messages[3].contains ("Batch processing completed:\n  Total files: 1\n  Successful: 0\n"
                                              "  Failed: 1 [FAIL]\n"));
    EXPECT_FALSE (logger.messages[3].containsChar ((juce::juce_wchar) 0x1b));

    // The terminal copy is coloured.
    EXPECT_NE (out.text().find ("\x1b[31m1 [FAIL]\x1b[0m"), std::string::npos);
}

TEST (ConsoleProgressReporter, ConcurrentWorkersAreAllCounted)
{
    ConsoleProgressReporter reporter (Mode::Quiet);
    // Four threads send 100 files each. The test i % 4 == 0 holds for 25 of a thread's 100 files,
    // which makes 100 failures and 300 completions in total.
    reporter.setTotalFiles (400);
    reporter.batchProcessingStarted();

    std::vector<std::thread> workers;
    // t is captured by value, because the loop changes it while earlier threads are running; the
    // reporter is shared by reference.
    for (int t = 0; t < 4; ++t)
        workers.emplace_back ([&reporter, t]
        {
            for (int i = 0; i < 100; ++i)
            {
                // Thread number and index together make the path unique, so no two workers report
                // the same file.
                const juce::File f ("/in/" + juce::String (t) + "_" + juce::String (i) + ".wav");
                reporter.processingStartedForFile (f);
                if (i % 4 == 0)
                    reporter.processingFailedForFile (f, "x");
                else
                    reporter.processingCompletedForFile (f, f);
            }
        });

    // The counts are read after the joins, when no worker can still change them. The joins also
    // keep the reporter alive for as long as a thread refers to it.
    for (auto& w : workers)
        w.join();

    EXPECT_EQ (reporter.getStartedFiles(), 400);
    EXPECT_EQ (reporter.getCompletedFiles(), 300);
    EXPECT_EQ (reporter.getFailedFiles(), 100);
}

TEST (ConsoleProgressReporter, BatchWithoutATotalShowsNoOverallShare)
{
    ConsoleProgressReporter reporter (Mode::ProgressBar, false);
    StreamCapture out (std::cout);
    reporter.batchProcessingStarted();

    reporter.processingStartedForFile (juce::File ("/in/a.wav"));
    reporter.processingCompletedForFile (juce::File ("/in/a.wav"), juce::File ("/out/a.wav"));
    // With no total set, the counter reads 1/0 and the overall share stays at 0% even once the
    // file is finished. The share follows the bar directly, so the match is the completion's line,
    // with no file left in flight.
    EXPECT_NE (out.text().find ("Processing [1/0] " + bar (0, true, 29) + " | Overall: 0%\n"), std::string::npos)
        << out.text();
}

namespace
{
// Answers no to both device questions, so an engine built with it is not told to open audio
// hardware.
struct NoHardware : public lumora::engine::EngineBehaviour
{
    bool autoInitialiseDeviceManager() override { return false; }
    bool allowDeviceManagerHardwareAccess() const override { return false; }
};
} // namespace

TEST (ConsoleProgressReporter, CacheNotificationsReachTheReporterThroughTheListener)
{
    // Declared before the engine, so the folder is destroyed after the engine whose property
    // storage was given its path.
    lumora::test::TempFolder folder;
    lumora::engine::Engine engine (std::make_unique<lumora::test::FolderPropertyStorage> (folder.get(), "LumoraCoreTests"), nullptr, std::make_unique<NoHardware>());

    ConsoleProgressReporter reporter (Mode::Verbose, false);
    reporter.setTotalFiles (2);
    StreamCapture out (std::cout);
    StreamCapture err (std::cerr);
    reporter.batchProcessingStarted();
    out.clear();

    // The calls go through the base class, so they reach the methods that take an AudioFile and
    // show that these end in the same output and counts as the ones for a plain juce::File.
    ProcessedFileCacheListener& listener = reporter;
    const lumora::engine::AudioFile a (engine, juce::File ("/in/a.wav"));
    const lumora::engine::AudioFile b (engine, juce::File ("/in/b.wav"));

    listener.processingStarted (a);
    listener.processingCompleted (a, lumora::engine::AudioFile (engine, juce::File ("/out/a.wav")));
    EXPECT_NE (out.text().find ("Completed: a.wav"), std::string::npos) << out.text();
    EXPECT_NE (out.text().find ("Output: /out/a.wav"), std::string::npos) << out.text();

    // The output-specific failure falls back to the plain one.
    listener.processingStarted (b);
    // The checks below look for the file name and the reason; the output number 2 is not expected
    // in the text.
    listener.processingFailedForOutput (b, 2u, "Disk full");
    EXPECT_NE (err.text().find ("Failed: b.wav"), std::string::npos) << err.text();
    EXPECT_NE (err.text().find ("Error: Disk full"), std::string::npos) << err.text();

    EXPECT_EQ (reporter.getStartedFiles(), 2);
    EXPECT_EQ (reporter.getCompletedFiles(), 1);
    EXPECT_EQ (reporter.getFailedFiles(), 1);
}

TEST (ConsoleProgressReporter, TerminalControlOnlyOnATerminalWithoutNoColour)
{
    lumora::test::TempFolder folder;
    const auto plainFile = folder.get().getChildFile ("out.txt");
    // A regular file stands for redirected output, which must be refused in each of the cases
    // below.
    const int fileDescriptor = ::open (plainFile.getFullPathName().toRawUTF8(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE (fileDescriptor, 0);
    int master = -1, terminal = -1;
    // A pseudo terminal supplies a real terminal descriptor even when the tests run without one.
    // openpty fills in both ends, and the terminal end is the one tested.
    ASSERT_EQ (::openpty (&master, &terminal, nullptr, nullptr, nullptr), 0);

    // A null pointer stands for an unset variable, which is kept apart from an empty one.
    struct Case
    {
        const char* noColour;
        const char* term;
        bool onTerminal;
    };
    const Case cases[] = {
        { nullptr, "xterm-256color", true },
        { "", "xterm", true },        // an empty NO_COLOR asks for nothing
        { nullptr, nullptr, true },   // a terminal without TERM
        { "1", "xterm", false },
        { nullptr, "dumb", false },
    };
    for (const auto& c : cases)
    {
        const ScopedEnv noColour ("NO_COLOR", c.noColour);
        const ScopedEnv term ("TERM", c.term);
        SCOPED_TRACE (testing::Message() << "NO_COLOR " << (c.noColour ? c.noColour : "unset") << ", TERM "
                                         << (c.term ? c.term : "unset"));
        EXPECT_EQ (ConsoleProgressReporter::streamTakesTerminalControl (terminal), c.onTerminal);
        EXPECT_FALSE (ConsoleProgressReporter::streamTakesTerminalControl (fileDescriptor)); // a file, whatever TERM says
    }
    ::close (fileDescriptor);
    ::close (terminal);
    ::close (master);
}
