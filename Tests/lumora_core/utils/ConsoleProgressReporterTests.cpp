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

using Mode = ConsoleProgressReporter::OutputMode;
using lumora::test::ScopedEnv;

namespace
{
/** Redirects a standard stream into a buffer for the life of the object. */
class StreamCapture
{
public:
    explicit StreamCapture (std::ostream& s) : stream (s), previous (s.rdbuf (buffer.rdbuf())) {}
    ~StreamCapture() { stream.rdbuf (previous); }

    std::string text() const { return buffer.str(); }
    void clear() { buffer.str (""); }

private:
    std::ostream& stream;
    std::ostringstream buffer;
    std::streambuf* previous;
};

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

const std::string clearPlain = "\r" + std::string (80, ' ') + "\r";

std::string bar (int equals, bool arrow, int blanks)
{
    return "[" + std::string ((size_t) equals, '=') + (arrow ? ">" : "") + std::string ((size_t) blanks, ' ') + "]";
}

bool hasEscape (const std::string& s)
{
    return s.find ('\x1b') != std::string::npos;
}
} // namespace

TEST (ConsoleProgressReporter, FormatTime)
{
    const ConsoleProgressReporter reporter (Mode::Quiet);
    struct Case { double seconds; const char* text; };
    const Case cases[] = {
        { 0.0, "0.0s" }, { 5.0, "5.0s" }, { 42.66, "42.7s" }, { 59.94, "59.9s" }, { 59.96, "60.0s" },
        { 60.0, "1m 0s" }, { 125.0, "2m 5s" }, { 3599.9, "59m 59s" },
        { 3600.0, "1h 0m" }, { 3720.0, "1h 2m" }, { 7322.0, "2h 2m" },
    };

    for (const auto& c : cases)
        EXPECT_EQ (reporter.formatTime (c.seconds), c.text) << c.seconds;
}

TEST (ConsoleProgressReporter, ProgressBarCellsThrottleAndNoEscapesWithoutColour)
{
    for (const char* term : { "dumb", static_cast<const char*> (nullptr) })
    {
        const ScopedEnv termEnv ("TERM", term);
        ConsoleProgressReporter reporter (Mode::ProgressBar);
        reporter.setTotalFiles (2);

        StreamCapture out (std::cout);
        StreamCapture err (std::cerr);

        reporter.batchProcessingStarted();
        EXPECT_EQ (out.text(), "Starting batch processing of 2 files...\n");
        out.clear();

        const juce::File a ("/music/in/a.wav");
        reporter.processingStartedForFile (a);
        EXPECT_EQ (out.text(), clearPlain + "Processing [1/2] " + bar (0, true, 29) + " 0% a.wav | Overall: 0%");
        out.clear();

        reporter.processingProgressForFile (a, 0.5f);
        EXPECT_EQ (out.text(), clearPlain + "Processing [1/2] " + bar (15, true, 14) + " 50% a.wav | Overall: 25%");
        out.clear();

        reporter.processingProgressForFile (a, 0.505f); // below the 0.01 step: nothing drawn
        EXPECT_EQ (out.text(), "");

        reporter.processingProgressForFile (juce::File ("/music/in/b.wav"), 0.5f); // same value, other file
        EXPECT_NE (out.text().find ("50% b.wav"), std::string::npos);
        out.clear();

        reporter.processingCompletedForFile (a, juce::File ("/music/out/a.wav"));
        EXPECT_NE (out.text().find (bar (30, false, 0) + " 100% a.wav"), std::string::npos);

        reporter.processingFailedForFile (juce::File ("/music/in/b.wav"), "Decoder gave up");
        reporter.batchProcessingCompleted();

        EXPECT_FALSE (hasEscape (out.text()));
        EXPECT_FALSE (hasEscape (err.text()));
        EXPECT_EQ (err.text(), "[1/2] [FAIL] Failed: b.wav\n  Error: Decoder gave up\n");
    }
}

TEST (ConsoleProgressReporter, EstimateAppearsOnlyOnceAFileIsDoneAndWhileFilesRemain)
{
    const ScopedEnv termEnv ("TERM", "dumb");
    ConsoleProgressReporter reporter (Mode::ProgressBar);
    reporter.setTotalFiles (2);

    StreamCapture out (std::cout);
    reporter.batchProcessingStarted();
    std::this_thread::sleep_for (std::chrono::milliseconds (20)); // gives the batch a measurable age

    reporter.processingStartedForFile (juce::File ("/in/a.wav"));
    EXPECT_EQ (out.text().find ("ETA"), std::string::npos);

    reporter.processingCompletedForFile (juce::File ("/in/a.wav"), juce::File ("/out/a.wav"));
    EXPECT_NE (out.text().find (" (ETA: "), std::string::npos);
    EXPECT_NE (out.text().find (" | Overall: 100%"), std::string::npos); // (1 + 1) / 2
    out.clear();

    reporter.processingStartedForFile (juce::File ("/in/b.wav"));
    EXPECT_NE (out.text().find (" (ETA: "), std::string::npos);
    out.clear();

    reporter.processingCompletedForFile (juce::File ("/in/b.wav"), juce::File ("/out/b.wav"));
    EXPECT_EQ (out.text().find ("ETA"), std::string::npos); // nothing remains
}

TEST (ConsoleProgressReporter, VerboseLinesWithColour)
{
    const ScopedEnv termEnv ("TERM", "xterm-256color");
    ConsoleProgressReporter reporter (Mode::Verbose);
    reporter.setTotalFiles (3);

    StreamCapture out (std::cout);
    StreamCapture err (std::cerr);
    reporter.batchProcessingStarted();
    out.clear();

    reporter.processingStartedForFile (juce::File ("/in/a.wav"));
    EXPECT_EQ (out.text(), "\x1b[2K\r[1/3] Processing: a.wav\n");
    out.clear();

    reporter.processingProgressForFile (juce::File ("/in/a.wav"), 0.5f); // only the bar mode draws progress
    EXPECT_EQ (out.text(), "");

    // A completion without a start shows 0.0s.
    reporter.processingCompletedForFile (juce::File ("/in/z.wav"), juce::File ("/out/z processed.wav"));
    EXPECT_EQ (out.text(), "\x1b[2K\r[1/3] \x1b[32m[OK] Completed: z.wav\x1b[0m (0.0s)\n"
                           "  Output: /out/z processed.wav\n");
    out.clear();

    reporter.processingFailedForFile (juce::File ("/in/a.wav"), "Render failed");
    EXPECT_EQ (out.text(), "\x1b[2K\r");
    EXPECT_EQ (err.text(), "[1/3] \x1b[31m[FAIL] Failed: a.wav\x1b[0m\n  Error: Render failed\n");

    EXPECT_EQ (reporter.getStartedFiles(), 1);
    EXPECT_EQ (reporter.getCompletedFiles(), 1);
    EXPECT_EQ (reporter.getFailedFiles(), 1);
}

TEST (ConsoleProgressReporter, FilesOfTheSameNameShareOneStartRecord)
{
    const ScopedEnv termEnv ("TERM", "dumb");
    ConsoleProgressReporter reporter (Mode::Verbose);
    reporter.setTotalFiles (2);
    StreamCapture out (std::cout);
    reporter.batchProcessingStarted();

    reporter.processingStartedForFile (juce::File ("/one/take.wav"));
    reporter.processingStartedForFile (juce::File ("/two/take.wav"));
    reporter.processingCompletedForFile (juce::File ("/one/take.wav"), juce::File ("/out/1.wav"));
    std::this_thread::sleep_for (std::chrono::milliseconds (150));
    out.clear();

    // The first completion took the shared record, so this one has none left.
    reporter.processingCompletedForFile (juce::File ("/two/take.wav"), juce::File ("/out/2.wav"));
    EXPECT_NE (out.text().find ("[OK] Completed: take.wav (0.0s)"), std::string::npos) << out.text();
}

TEST (ConsoleProgressReporter, SummaryBlock)
{
    ConsoleProgressReporter reporter (Mode::Quiet);
    reporter.setTotalFiles (3);
    const std::string rule (60, '-');

    std::ostringstream plain;
    reporter.writeBatchSummaryToStream (plain, false, 2, 1, 4.0);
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
    EXPECT_NE (coloured.str().find ("  Successful: 2 \x1b[32m[OK]\x1b[0m\n"), std::string::npos);
    EXPECT_NE (coloured.str().find ("  Failed: \x1b[31m1 [FAIL]\x1b[0m\n"), std::string::npos);
    EXPECT_NE (coloured.str().find ("  Total time: 2m 5s\n"), std::string::npos);

    std::ostringstream noSuccess;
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
    const ScopedEnv termEnv ("TERM", "xterm");
    CapturingLogger logger;
    ConsoleProgressReporter reporter (Mode::Quiet);
    reporter.setTotalFiles (2);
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
    EXPECT_EQ (reporter.getStartedFiles(), 2);
    EXPECT_EQ (reporter.getCompletedFiles(), 1);
    EXPECT_EQ (reporter.getFailedFiles(), 1);
}

TEST (ConsoleProgressReporter, CopyToLogHasStartFailuresAndPlainSummary)
{
    const ScopedEnv termEnv ("TERM", "xterm");
    CapturingLogger logger;
    ConsoleProgressReporter reporter (Mode::ProgressBar);
    reporter.setTotalFiles (1);
    reporter.setLogToLogger (true);

    StreamCapture out (std::cout);
    StreamCapture err (std::cerr);

    reporter.batchProcessingStarted();
    reporter.processingStartedForFile (juce::File ("/in/a.wav"));
    reporter.processingFailedForFile (juce::File ("/in/a.wav"), "Disk full");
    reporter.batchProcessingCompleted();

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
    reporter.setTotalFiles (400);
    reporter.batchProcessingStarted();

    std::vector<std::thread> workers;
    for (int t = 0; t < 4; ++t)
        workers.emplace_back ([&reporter, t]
        {
            for (int i = 0; i < 100; ++i)
            {
                const juce::File f ("/in/" + juce::String (t) + "_" + juce::String (i) + ".wav");
                reporter.processingStartedForFile (f);
                if (i % 4 == 0)
                    reporter.processingFailedForFile (f, "x");
                else
                    reporter.processingCompletedForFile (f, f);
            }
        });

    for (auto& w : workers)
        w.join();

    EXPECT_EQ (reporter.getStartedFiles(), 400);
    EXPECT_EQ (reporter.getCompletedFiles(), 300);
    EXPECT_EQ (reporter.getFailedFiles(), 100);
}

TEST (ConsoleProgressReporter, BatchWithoutATotalShowsNoOverallShare)
{
    const ScopedEnv termEnv ("TERM", "dumb");
    ConsoleProgressReporter reporter (Mode::ProgressBar);
    StreamCapture out (std::cout);
    reporter.batchProcessingStarted();

    reporter.processingStartedForFile (juce::File ("/in/a.wav"));
    reporter.processingCompletedForFile (juce::File ("/in/a.wav"), juce::File ("/out/a.wav"));
    EXPECT_NE (out.text().find ("[1/0] " + bar (30, false, 0) + " 100% a.wav | Overall: 0%"), std::string::npos)
        << out.text();
}

namespace
{
struct NoHardware : public lumora::engine::EngineBehaviour
{
    bool autoInitialiseDeviceManager() override { return false; }
    bool allowDeviceManagerHardwareAccess() const override { return false; }
};
} // namespace

TEST (ConsoleProgressReporter, CacheNotificationsReachTheReporterThroughTheListener)
{
    const ScopedEnv termEnv ("TERM", "dumb");
    lumora::test::TempFolder folder;
    lumora::engine::Engine engine (std::make_unique<lumora::test::FolderPropertyStorage> (folder.get(), "LumoraCoreTests"), nullptr, std::make_unique<NoHardware>());

    ConsoleProgressReporter reporter (Mode::Verbose);
    reporter.setTotalFiles (2);
    StreamCapture out (std::cout);
    StreamCapture err (std::cerr);
    reporter.batchProcessingStarted();
    out.clear();

    ProcessedFileCacheListener& listener = reporter;
    const lumora::engine::AudioFile a (engine, juce::File ("/in/a.wav"));
    const lumora::engine::AudioFile b (engine, juce::File ("/in/b.wav"));

    listener.processingStarted (a);
    listener.processingCompleted (a, lumora::engine::AudioFile (engine, juce::File ("/out/a.wav")));
    EXPECT_NE (out.text().find ("Completed: a.wav"), std::string::npos) << out.text();
    EXPECT_NE (out.text().find ("Output: /out/a.wav"), std::string::npos) << out.text();

    // The output-specific failure falls back to the plain one.
    listener.processingStarted (b);
    listener.processingFailedForOutput (b, 2u, "Disk full");
    EXPECT_NE (err.text().find ("Failed: b.wav"), std::string::npos) << err.text();
    EXPECT_NE (err.text().find ("Error: Disk full"), std::string::npos) << err.text();

    EXPECT_EQ (reporter.getStartedFiles(), 2);
    EXPECT_EQ (reporter.getCompletedFiles(), 1);
    EXPECT_EQ (reporter.getFailedFiles(), 1);
}
