/*
 * Runs the session log against a fresh state folder and reads the resulting files back. The logger
 * is used through static calls that share one current session, so each test opens its own and the
 * fixture closes whatever is left. Lines pass different gates: failures and raw lines need only a
 * session, info lines also need a problem keyword, and started or completed lines need detailed
 * logging. Time stamps vary from run to run, so tests check their shape and compare the rest of
 * the line exactly.
 */
#include <gtest/gtest.h>

#include "Support/LoggingTestHelpers.h"
#include "Support/LumoraTestSupport.h"
#include "lumora_core/utils/ProcessingLogger.h"

#include <thread>

using lumora::test::ScopedEnv;
using lumora::test::ScopedQuietLogSwitches;
using lumora::test::TempFolder;

namespace
{
/** Whether text has the shape of pattern, where 'd' stands for a digit and
    every other character for itself. */
bool hasShape (const juce::String& text, const juce::String& pattern)
{
    // Equal lengths also keep pattern[i] in range in the loop. A literal lower-case "d" cannot be
    // expressed, so patterns must avoid it in their fixed parts.
    if (text.length() != pattern.length())
        return false;
    for (int i = 0; i < text.length(); ++i)
        if (pattern[i] == 'd' ? ! juce::CharacterFunctions::isDigit (text[i]) : text[i] != pattern[i])
            return false;
    return true;
}

/** "HH:MM:SS.mmm " at the start of a line. */
bool startsWithTimeStamp (const juce::String& line)
{
    // 13 characters are the 12 of the stamp plus the blank after it; a shorter line fails on its
    // length.
    return hasShape (line.substring (0, 13), "dd:dd:dd.ddd ");
}

/** Session logs go below XDG_STATE_HOME, here a fresh folder; every test ends
    with no session open. */
class ProcessingLoggerTest : public ::testing::Test
{
protected:
    // The destructor body runs before the members are destroyed, so the session is closed while
    // its folder and the environment setting are still in place.
    ~ProcessingLoggerTest() override { ProcessingLogger::closeSession(); }

    juce::File logFolder() const { return state.child ("Lumora"); }

    juce::Array<juce::File> sessionFiles() const
    {
        return logFolder().findChildFiles (juce::File::findFiles, false, "*.log");
    }

    static juce::StringArray linesOf (const juce::File& file)
    {
        juce::StringArray lines;
        lines.addLines (file.loadFileAsString());
        // False keeps lines made only of blanks; just the truly empty ones go, so they do not
        // disturb the line counts.
        lines.removeEmptyStrings (false);
        return lines;
    }

    /** The message part of a line, after "HH:MM:SS.mmm ". */
    static juce::String afterTimeStamp (const juce::String& line) { return line.fromFirstOccurrenceOf (" ", false, false); }

    // Must stay above stateHome, whose initialiser reads this folder's path.
    TempFolder state;
    ScopedEnv stateHome { "XDG_STATE_HOME", state.get().getFullPathName().toRawUTF8() };
    ScopedQuietLogSwitches quiet;
};

// Has to be a macro: GTEST_SKIP returns from the function it stands in, so inside a helper it
// would leave only the helper and the test would carry on. It brings its own semicolon.
#define SKIP_WHEN_DETAILED_LOGGING_IS_PERMANENT()                                                   \
    if (lumora::test::readOnceSwitchesOn())                                                          \
        GTEST_SKIP() << "LUMORA_GRAPH_TRACE or LUMORA_DTOR_TRACE is on for this process";
} // namespace

TEST_F (ProcessingLoggerTest, WithoutSessionEverythingIsANoOp)
{
    EXPECT_FALSE (ProcessingLogger::isLoggingActive());
    EXPECT_EQ (ProcessingLogger::getCurrentLogFile(), juce::File());

    // Detailed logging is switched on so that the silence below comes from the missing session and
    // not from a closed gate. The "ERROR" in the info message serves the same purpose for the
    // keyword check.
    ScopedEnv detailed ("LUMORA_INFO_LOGS", "1");
    ProcessingLogger::writeToLog ("line");
    ProcessingLogger::logInfo ("an ERROR happened");
    ProcessingLogger::logFileStarted (state.child ("a.wav"), state.child ("b.wav"), 1);
    ProcessingLogger::logFileCompleted (state.child ("a.wav"), state.child ("b.wav"), 10, 1);
    ProcessingLogger::logFileFailed (state.child ("a.wav"), state.child ("b.wav"), "boom", 10, 1);
    ProcessingLogger::closeSession();

    // Not even the folder may appear, so nothing is created before a session starts.
    EXPECT_FALSE (logFolder().exists());
}

TEST_F (ProcessingLoggerTest, SessionFileIsNamedFromSessionAndStartTime)
{
    // The file name holds whole seconds only. Taking the clock before and after the start brackets
    // the second that was used, even if it changes in between.
    const auto before = juce::Time::getCurrentTime().toMilliseconds() / 1000;
    ProcessingLogger::startSession ("BatchProcess_12files");
    const auto after = juce::Time::getCurrentTime().toMilliseconds() / 1000;

    ASSERT_TRUE (ProcessingLogger::isLoggingActive());
    const auto file = ProcessingLogger::getCurrentLogFile();
    EXPECT_EQ (file.getParentDirectory(), logFolder());
    EXPECT_TRUE (file.existsAsFile());
    EXPECT_EQ (file.getSize(), 0) << "no header";
    EXPECT_EQ (ProcessingLogger::getCurrentSessionName(), "BatchProcess_12files");

    const auto name = file.getFileName();
    ASSERT_TRUE (hasShape (name, "Lumora_BatchProcess_12files_dddddddd_dddddd.log")) << name;

    // Cuts out the part between the session name and the extension, in the form "20250301_093000".
    const auto stamp = name.fromLastOccurrenceOf ("files_", false, false).upToFirstOccurrenceOf (".log", false, false);
    bool matchesStartTime = false;
    // Usually one or two rounds; each candidate second is formatted in local time and compared
    // with the stamp.
    for (auto second = before; second <= after; ++second)
        matchesStartTime |= juce::Time (second * 1000).formatted ("%Y%m%d_%H%M%S") == stamp;
    EXPECT_TRUE (matchesStartTime) << name;

    EXPECT_EQ (sessionFiles().size(), 1);
}

TEST_F (ProcessingLoggerTest, FileNameForAKnownTime)
{
    // juce::Time counts months from 0, so 2 becomes "03" in the name.
    const juce::Time start (2025, 2, 1, 9, 30, 0, 0, true); // 1 March 2025, 09:30:00 local
    EXPECT_EQ (ProcessingLogger::sessionFileName ("BatchProcess_12files", start),
               "Lumora_BatchProcess_12files_20250301_093000.log");
}

TEST_F (ProcessingLoggerTest, InfoIsWrittenOnlyWhenItReportsAProblem)
{
    ProcessingLogger::startSession ("BatchProcess_3files");
    const auto file = ProcessingLogger::getCurrentLogFile();

    ProcessingLogger::logInfo ("Loaded 3 files, using 4 threads");
    EXPECT_EQ (file.getSize(), 0) << "a message without a keyword writes nothing";

    // These pass through "skipped", "timed out" and "missing", words that are not in the table of
    // the next test.
    ProcessingLogger::logInfo ("File x.wav skipped: already exists");
    ProcessingLogger::logInfo ("render timed out");
    ProcessingLogger::logInfo ("Output missing");

    const auto lines = linesOf (file);
    ASSERT_EQ (lines.size(), 3);
    EXPECT_EQ (afterTimeStamp (lines[0]), "[INFO] File x.wav skipped: already exists");
    EXPECT_EQ (afterTimeStamp (lines[1]), "[INFO] render timed out");
    EXPECT_EQ (afterTimeStamp (lines[2]), "[INFO] Output missing");
    for (const auto& line : lines)
        EXPECT_TRUE (startsWithTimeStamp (line)) << line;
}

TEST_F (ProcessingLoggerTest, KeywordsTable)
{
    // "TIMEOUT" and "Warning" show that letter case is ignored. An empty message reports no
    // problem.
    struct Case { const char* message; bool written; };
    const Case cases[] = {
        { "an error occurred", true }, { "Warning: low disk", true }, { "critical path", true },
        { "job failed", true }, { "exception caught", true }, { "user cancelled", true },
        { "skipping a.wav", true }, { "invalid name", true }, { "permission denied", true },
        { "frames dropped", true }, { "TIMEOUT", true },
        { "Processing 12 files", false }, { "done in 3 secs", false }, { "", false },
    };

    for (const auto& c : cases)
        EXPECT_EQ (ProcessingLogger::reportsProblem (c.message), c.written) << c.message;
}

TEST_F (ProcessingLoggerTest, FailedLinesNeedOnlyASession)
{
    ProcessingLogger::startSession ("S");
    const auto file = ProcessingLogger::getCurrentLogFile();

    // The duration is in milliseconds, so 2000 reads as "2 secs". Only file names are printed, and
    // the files need not exist.
    ProcessingLogger::logFileFailed (juce::File ("/in/a.wav"), juce::File ("/out/b.wav"), "disk full", 2000, 3);
    // Thread 0 is a real id and keeps its tag; a duration of 0 prints as a bare "0".
    ProcessingLogger::logFileFailed (juce::File ("/in/c.wav"), juce::File ("/out/d.wav"), "no reader", 0, 0);

    const auto lines = linesOf (file);
    ASSERT_EQ (lines.size(), 2);
    EXPECT_EQ (afterTimeStamp (lines[0]), "[ERROR] [Thread-3] FAILED: a.wav -> b.wav after 2 secs - disk full");
    EXPECT_EQ (afterTimeStamp (lines[1]), "[ERROR] [Thread-0] FAILED: c.wav -> d.wav after 0 - no reader");
}

TEST_F (ProcessingLoggerTest, StartedAndCompletedNeedDetailedLogging)
{
    // The first half expects silence while the variable is unset, which cannot be had in a process
    // whose trace switches already turn detailed logging on.
    SKIP_WHEN_DETAILED_LOGGING_IS_PERMANENT()
    TempFolder media;
    const auto source = media.child ("in.wav");
    // 2048 zeroed bytes divided by 1024 give the "2.0 KB" expected below.
    ASSERT_TRUE (source.replaceWithData (juce::HeapBlock<char> (2048, true).get(), 2048));
    const auto target = media.child ("out.wav"); // not written yet

    ProcessingLogger::startSession ("S");
    const auto file = ProcessingLogger::getCurrentLogFile();

    ProcessingLogger::logFileStarted (source, target, 1);
    ProcessingLogger::logFileCompleted (source, target, 65000, 1);
    EXPECT_EQ (file.getSize(), 0);

    // The same session now writes what it dropped a moment ago, so the switch is consulted during
    // the session and not fixed when it starts.
    ScopedEnv detailed ("LUMORA_INFO_LOGS", "1");
    ProcessingLogger::logFileStarted (source, target, 1);
    ProcessingLogger::logFileCompleted (source, target, 65000, 1);
    // The id -1 leaves out the thread tag.
    ProcessingLogger::logFileCompleted (source, media.get(), 0, -1); // a folder counts as 0 bytes

    const auto lines = linesOf (file);
    ASSERT_EQ (lines.size(), 3);
    EXPECT_EQ (afterTimeStamp (lines[0]), "[DEBUG] [Thread-1] STARTED: in.wav -> out.wav (size: 2.0 KB)");
    // 65000 ms are 65 seconds, hence 1 min 5 secs. The target was never written and counts as 0
    // bytes.
    EXPECT_EQ (afterTimeStamp (lines[1]), "[DEBUG] [Thread-1] COMPLETED: in.wav -> out.wav (2.0 KB -> 0 bytes) in 1 min 5 secs");
    EXPECT_EQ (afterTimeStamp (lines[2]),
               "[DEBUG] COMPLETED: in.wav -> " + media.get().getFileName() + " (2.0 KB -> 0 bytes) in 0");
}

TEST_F (ProcessingLoggerTest, LineFormat)
{
    // A fixed time makes the whole line comparable. Milliseconds are padded to three digits, 7 to
    // "007" and 42 to "042" below, and a negative thread id drops the tag.
    const juce::Time at (2025, 2, 1, 14, 5, 9, 7, true);
    EXPECT_EQ (ProcessingLogger::formatMessageAt (at, "ERROR", "m", 3), "14:05:09.007 [ERROR] [Thread-3] m");
    EXPECT_EQ (ProcessingLogger::formatMessageAt (at, "INFO", "m", 0), "14:05:09.007 [INFO] [Thread-0] m");
    EXPECT_EQ (ProcessingLogger::formatMessageAt (at, "INFO", "m", -1), "14:05:09.007 [INFO] m");

    const juce::Time later (2025, 2, 1, 14, 5, 9, 42, true);
    EXPECT_EQ (ProcessingLogger::formatMessageAt (later, "WARNING", "x", -5), "14:05:09.042 [WARNING] x");

    // Uses the current time, so only the shape of the stamp can be checked.
    const auto now = ProcessingLogger::formatMessage ("DEBUG", "now", 2);
    EXPECT_TRUE (startsWithTimeStamp (now)) << now;
    EXPECT_EQ (afterTimeStamp (now), "[DEBUG] [Thread-2] now");
}

TEST_F (ProcessingLoggerTest, DurationDescriptions)
{
    EXPECT_EQ (ProcessingLogger::describeDuration (0), "0");
    EXPECT_EQ (ProcessingLogger::describeDuration (2000), "2 secs");
    EXPECT_EQ (ProcessingLogger::describeDuration (65000), "1 min 5 secs");
}

TEST_F (ProcessingLoggerTest, NewSessionClosesThePreviousOne)
{
    ProcessingLogger::startSession ("First");
    const auto first = ProcessingLogger::getCurrentLogFile();
    ProcessingLogger::writeToLog ("one");

    // Started without closing the first session; the logger has to do that itself. The names
    // differ, so the files differ even when both start within the same second.
    ProcessingLogger::startSession ("Second");
    const auto second = ProcessingLogger::getCurrentLogFile();
    ASSERT_NE (first, second);
    ProcessingLogger::writeToLog ("two");

    // writeToLog stores the text as given, with neither stamp nor level. Each file holds only its
    // own line, so no write reached the wrong session.
    EXPECT_EQ (linesOf (first), juce::StringArray ("one"));
    EXPECT_EQ (linesOf (second), juce::StringArray ("two"));
    EXPECT_EQ (ProcessingLogger::getCurrentSessionName(), "Second");

    ProcessingLogger::closeSession();
    EXPECT_FALSE (ProcessingLogger::isLoggingActive());
    EXPECT_EQ (ProcessingLogger::getCurrentLogFile(), juce::File());
    EXPECT_EQ (ProcessingLogger::getCurrentSessionName(), "");

    // After closing, a write is dropped and does not reopen the last file.
    ProcessingLogger::writeToLog ("three");
    EXPECT_EQ (linesOf (second), juce::StringArray ("two"));
}

TEST_F (ProcessingLoggerTest, ExistingFileOfTheSameNameIsAppendedTo)
{
    ProcessingLogger::startSession ("Same");
    const auto file = ProcessingLogger::getCurrentLogFile();
    ProcessingLogger::closeSession();
    // Replaced while no session is open, so the text stands for what an earlier run left behind.
    ASSERT_TRUE (file.replaceWithText ("earlier\n"));

    // Re-open that very file the way a second session in the same second would.
    const auto name = file.getFileName();
    for (int attempt = 0; attempt < 3; ++attempt)
    {
        ProcessingLogger::startSession ("Same");
        // The name ends in the start second, so it matches only while the clock still shows that
        // second.
        if (ProcessingLogger::getCurrentLogFile().getFileName() == name)
            break;
        ProcessingLogger::closeSession();
    }
    // Without the same name there is no existing file to append to, so the test is skipped instead
    // of failing on timing.
    if (ProcessingLogger::getCurrentLogFile().getFileName() != name)
        GTEST_SKIP() << "the clock moved on to another second";

    ProcessingLogger::writeToLog ("later");
    EXPECT_EQ (linesOf (file), juce::StringArray ({ "earlier", "later" }));
}

TEST_F (ProcessingLoggerTest, NoSessionWhenTheLogFolderCannotBeMade)
{
    const auto blocker = state.child ("blocked");
    ASSERT_TRUE (blocker.replaceWithText ("a plain file where a folder should go"));
    // A folder cannot be created below a plain file. This local override ends before the fixture's
    // own setting does.
    ScopedEnv unusable ("XDG_STATE_HOME", blocker.getFullPathName().toRawUTF8());

    ProcessingLogger::startSession ("S");
    EXPECT_FALSE (ProcessingLogger::isLoggingActive());
    EXPECT_EQ (ProcessingLogger::getCurrentLogFile(), juce::File());
    ProcessingLogger::logFileFailed (juce::File ("/a"), juce::File ("/b"), "x", 0, 1); // harmless
    EXPECT_TRUE (blocker.existsAsFile());
}

TEST_F (ProcessingLoggerTest, LinesFromManyThreadsNeverInterleave)
{
    ProcessingLogger::startSession ("Threads");
    const auto file = ProcessingLogger::getCurrentLogFile();

    constexpr int threads = 4, perThread = 50;
    std::vector<std::thread> workers;
    // Each worker puts its number in both the thread tag and the error text, and i in the source
    // name. All 4 * 50 = 200 lines are therefore distinct, and a mixed line would match none of
    // them.
    for (int t = 0; t < threads; ++t)
        workers.emplace_back ([t] {
            for (int i = 0; i < perThread; ++i)
                ProcessingLogger::logFileFailed (juce::File ("/in/src" + juce::String (i) + ".wav"),
                                                 juce::File ("/out/dst.wav"), "error text " + juce::String (t), 0, t);
        });
    for (auto& w : workers)
        w.join();

    const auto lines = linesOf (file);
    ASSERT_EQ (lines.size(), threads * perThread);
    juce::StringArray expected;
    for (int t = 0; t < threads; ++t)
        for (int i = 0; i < perThread; ++i)
            expected.add ("[ERROR] [Thread-" + juce::String (t) + "] FAILED: src" + juce::String (i)
                          + ".wav -> dst.wav after 0 - error text " + juce::String (t));

    juce::StringArray seen;
    for (const auto& line : lines)
    {
        EXPECT_TRUE (startsWithTimeStamp (line)) << line;
        seen.add (afterTimeStamp (line));
    }
    // The order between threads is not defined, so both lists are sorted before comparing. A lost,
    // doubled or torn line still makes them differ.
    seen.sort (false);
    expected.sort (false);
    EXPECT_EQ (seen, expected);
}
