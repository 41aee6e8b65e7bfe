/*
 * Follows a log line from the call to its destination. Lines are formatted and go to the current
 * juce::Logger, or to standard error when there is none; rate limits and environment switches
 * decide which ones are written, and CriticalFileLogger filters what reaches its file. Later tests
 * cover the JUCE assertion hook and the choice of the active log file. The current logger, the
 * environment, the debug level and the rate stamps belong to the whole process, so tests set them
 * through scoped helpers or use fresh keys.
 */
#include <gtest/gtest.h>

#include "Support/LoggingTestHelpers.h"
#include "Support/LumoraTestSupport.h"
#include "lumora_core/utils/LumoraEnvironment.h"
#include "lumora_core/utils/LumoraLogging.h"

#include <climits>
#include <sys/stat.h>
#include <unistd.h>

using namespace lumora::logging;
using lumora::test::CapturingLogger;
using lumora::test::ScopedCurrentLogger;
using lumora::test::ScopedEnv;
using lumora::test::ScopedQuietLogSwitches;
using lumora::test::StderrCapture;
using lumora::test::TempFolder;

namespace
{
/** A rate key of its own for each use, so that repeated runs in one process do
    not meet the stamps of earlier ones. */
juce::String uniqueCategory (const juce::String& base)
{
    // The first eight characters of a dashed UUID are hex digits, so the suffix brings in no colon
    // that could shift the boundary between category and key.
    return base + juce::Uuid().toDashedString().substring (0, 8);
}

// Runs the action with no logger installed, which sends write() to standard error, and returns the
// text printed meanwhile.
juce::String stderrOf (const std::function<void()>& action)
{
    ScopedCurrentLogger none (nullptr);
    StderrCapture capture;
    action();
    return capture.finish();
}

// A macro rather than a function, because GTEST_SKIP returns from the function it stands in and
// has to end the test itself. The two switches are read once per process, so no scoped change of
// the environment can turn them off for one test. The semicolon is part of the macro, which is why
// its uses have none.
#define SKIP_WHEN_DETAILED_LOGGING_IS_PERMANENT()                                                   \
    if (lumora::test::readOnceSwitchesOn())                                                          \
        GTEST_SKIP() << "LUMORA_GRAPH_TRACE or LUMORA_DTOR_TRACE is on for this process";
} // namespace

TEST (LogWrite, LineToStandardErrorWithoutLogger)
{
    // Carriage return and line feed each become one space, hence the two spaces between a and b.
    // The newline at the end belongs to the standard error path; lines handed to a logger carry
    // none.
    EXPECT_EQ (stderrOf ([] { write (Severity::Error, "X", "a\r\nb"); }), "[ERROR] [X] a  b\n");
}

// Trimming applies to the message but not to the category: "  padded  " loses its spaces while "
// Area " keeps them. An empty category drops its brackets as well.
TEST (LogWrite, FormatsTable)
{
    struct Case { Severity severity; const char* category; const char* message; const char* line; };
    const Case cases[] = {
        { Severity::Warn, "Settings", "saved\n", "[WARN] [Settings] saved" },
        { Severity::Warn, "", "no category", "[WARN] no category" },
        { Severity::Trace, " Area ", "  padded  ", "[TRACE] [ Area ] padded" },
        { Severity::Info, "I", "one\ntwo", "[INFO] [I] one two" },
    };

    for (const auto& c : cases)
    {
        CapturingLogger logger;
        ScopedCurrentLogger installed (&logger);
        write (c.severity, c.category, c.message);
        EXPECT_EQ (logger.getLines(), juce::StringArray (c.line)) << c.line;
    }
}

// Spaces, bare line breaks and the empty string all count as blank. Without this rule a prefix
// with nothing behind it would be written, so both the logger and the standard error path are
// checked.
TEST (LogWrite, BlankMessagesAreDropped)
{
    CapturingLogger logger;
    ScopedCurrentLogger installed (&logger);
    write (Severity::Error, "X", "   ");
    write (Severity::Error, "X", "\r\n");
    write (Severity::Error, "X", "");
    EXPECT_TRUE (logger.getLines().isEmpty());

    EXPECT_EQ (stderrOf ([] { write (Severity::Error, "X", " \n "); }), "");
}

TEST (RateLimiter, SecondCallWithinIntervalIsDropped)
{
    const auto category = uniqueCategory ("Rate");
    // An interval of 60000 ms is far longer than the two calls take, so the second one meets the
    // stamp of the first.
    const auto output = stderrOf ([&] {
        warningRateLimited (category, "key", "first", 60000);
        warningRateLimited (category, "key", "second", 60000);
    });
    EXPECT_EQ (output, "[WARN] [" + category + "] first\n");
}

// The rate key is the category and the key joined by a colon, with nothing to mark where one ends.
// Two different pairs can therefore share a stamp: m5 is held back by the stamp of m4, and four of
// the five lines remain.
TEST (RateLimiter, KeysAndCategoriesAreSeparateExceptWhenJoinedAlike)
{
    const auto a = uniqueCategory ("A");
    const auto output = stderrOf ([&] {
        errorRateLimited (a, "one", "m1", 60000);
        errorRateLimited (a, "two", "m2", 60000);          // another key
        errorRateLimited (a + "x", "one", "m3", 60000);    // same key, another category
        warningRateLimited (a, "b:c", "m4", 60000);
        warningRateLimited (a + ":b", "c", "m5", 60000);   // same rate key a:b:c
    });

    juce::StringArray lines;
    lines.addLines (output.trimEnd());
    EXPECT_EQ (lines, juce::StringArray ("[ERROR] [" + a + "] m1", "[ERROR] [" + a + "] m2",
                                         "[ERROR] [" + a + "x] m3", "[WARN] [" + a + "] m4"));
}

TEST (RateLimiter, FirstCallPassesWhateverTheInterval)
{
    const auto key = uniqueCategory ("Huge:");
    // INT_MAX milliseconds are about 24.8 days. If an unknown key were treated as stamped at time
    // zero, a clock that counts from system start could hold the first message back, so a missing
    // stamp has to mean "pass".
    EXPECT_TRUE (detail::shouldEmitRateLimited (key, INT_MAX));
    EXPECT_FALSE (detail::shouldEmitRateLimited (key, INT_MAX));

    const auto zero = uniqueCategory ("Zero:");
    EXPECT_TRUE (detail::shouldEmitRateLimited (zero, 0));
    EXPECT_TRUE (detail::shouldEmitRateLimited (zero, 0)) << "an interval of 0 never holds a message back";
}

// The interval comes from each call and is not stored with the key. The stamp of the first call is
// too fresh for 60000 ms, but after a sleep of 60 ms it is old enough for 30. That pass sets a new
// stamp, which holds back the last call.
TEST (RateLimiter, PassesAgainOnceTheIntervalHasElapsed)
{
    const auto key = uniqueCategory ("Short:");
    EXPECT_TRUE (detail::shouldEmitRateLimited (key, 30));
    EXPECT_FALSE (detail::shouldEmitRateLimited (key, 60000));
    juce::Thread::sleep (60);
    EXPECT_TRUE (detail::shouldEmitRateLimited (key, 30));
    EXPECT_FALSE (detail::shouldEmitRateLimited (key, 30));
}

// Off is the listed case here: unset, blank, 0, false, off and no, with outer spaces and letter
// case ignored. Other text switches on, and "00" does too because the text is compared, not its
// numeric value.
TEST (ReadOnceTraceSwitches, ParsingRule)
{
    struct Case { const char* value; bool on; };
    const Case cases[] = {
        { nullptr, false }, { "", false }, { "  ", false }, { "0", false },
        { "false", false }, { "FALSE", false }, { "off", false }, { " OFF ", false }, { "No", false },
        { "1", true }, { "yes", true }, { "on", true }, { "verbose", true }, { "2", true }, { "00", true },
    };

    for (const auto& c : cases)
        EXPECT_EQ (detail::parseReadOnceTraceValue (c.value), c.on) << (c.value ? c.value : "<unset>");
}

TEST (ReadOnceTraceSwitches, LaterChangesHaveNoEffect)
{
    // Both switches are queried before the environment changes, since a first read after the
    // change would pick up the new value. Each variable is then set to the opposite of what was
    // read, so a second read would show whatever the process started with.
    const bool graph = lumora::graphTraceEnabled();
    const bool dtor = lumora::dtorTraceEnabled();

    ScopedEnv g ("LUMORA_GRAPH_TRACE", graph ? "0" : "1");
    ScopedEnv d ("LUMORA_DTOR_TRACE", dtor ? "0" : "1");
    EXPECT_EQ (lumora::graphTraceEnabled(), graph);
    EXPECT_EQ (lumora::dtorTraceEnabled(), dtor);
}

// These switches want a recognised truthy word, unlike the read-once ones: "1", "yes" and "true"
// count, "on" does not. LUMORA_TRACE_LOGS opens traces of other areas but no information output,
// LUMORA_INFO_LOGS does the reverse, and LUMORA_VERBOSE_LOGS opens both. Each block ends its
// variable's scope before the next one starts.
TEST (TraceSwitches, OnlyTruthyValuesAndVerboseSwitchTraceOn)
{
    ScopedQuietLogSwitches quiet;

    EXPECT_FALSE (isTraceEnabled ("LUMORA_RENDER_TRACE"));
    EXPECT_FALSE (isTraceEnabled (nullptr));

    {
        ScopedEnv word ("LUMORA_TRACE_LOGS", "on");
        EXPECT_FALSE (isTraceEnabled ("LUMORA_RENDER_TRACE")) << "\"on\" is not a truthy value";
    }
    {
        ScopedEnv all ("LUMORA_TRACE_LOGS", "1");
        EXPECT_TRUE (isTraceEnabled ("LUMORA_RENDER_TRACE"));
        EXPECT_FALSE (verboseInfoLogsEnabled()) << "trace logs do not switch information output on";
    }
    {
        ScopedEnv own ("LUMORA_RENDER_TRACE", "yes");
        EXPECT_TRUE (isTraceEnabled ("LUMORA_RENDER_TRACE"));
        EXPECT_FALSE (isTraceEnabled ("LUMORA_UI_TRACE"));
    }
    {
        ScopedEnv verbose ("LUMORA_VERBOSE_LOGS", "true");
        EXPECT_TRUE (isTraceEnabled ("LUMORA_UI_TRACE"));
        EXPECT_TRUE (verboseInfoLogsEnabled());
    }
    {
        ScopedEnv infoOnly ("LUMORA_INFO_LOGS", "1");
        EXPECT_TRUE (verboseInfoLogsEnabled());
        EXPECT_FALSE (isTraceEnabled ("LUMORA_UI_TRACE"));
    }

    // The level is enough by itself: a null name, refused above, now counts as enabled.
    LumoraDebug::debugLevel.store (3); // "--verbose"
    EXPECT_TRUE (isTraceEnabled ("LUMORA_NOT_SET_ANYWHERE_TRACE"));
    EXPECT_TRUE (isTraceEnabled (nullptr));
    EXPECT_TRUE (verboseInfoLogsEnabled());
}

TEST (TraceSwitches, TraceAndInfoWriteOnlyWhenSwitchedOn)
{
    ScopedQuietLogSwitches quiet;
    CapturingLogger logger;
    ScopedCurrentLogger installed (&logger);

    // The variable name passed to trace() selects the switch and does not appear in the line,
    // which shows just the category and the message.
    trace ("LUMORA_RENDER_TRACE", "Render", "hidden");
    info ("Render", "hidden too");
    EXPECT_TRUE (logger.getLines().isEmpty());

    LumoraDebug::debugLevel.store (3);
    trace ("LUMORA_SOME_UNSET_TRACE", "Render", "shown");
    info ("Render", "also shown");
    EXPECT_EQ (logger.getLines(), juce::StringArray ({ "[TRACE] [Render] shown", "[INFO] [Render] also shown" }));
}

TEST (DetailedLogging, AnySwitchOfTheListTurnsItOn)
{
    SKIP_WHEN_DETAILED_LOGGING_IS_PERMANENT()
    ScopedQuietLogSwitches quiet;
    EXPECT_FALSE (isDetailedLogEnabled());

    // Each pass sets a single variable, so every name has to work without help from the others.
    // The list is fixed and not a name pattern: LUMORA_SOMETHING_ELSE_TRACE also ends in _TRACE
    // and has no effect.
    const char* const switches[] = { "LUMORA_INFO_LOGS", "LUMORA_TRACE_LOGS", "LUMORA_STARTUP_TRACE",
                                     "LUMORA_PLUGIN_SCAN_TRACE", "LUMORA_RENDER_TRACE" };
    for (const auto* name : switches)
    {
        ScopedEnv on (name, "1");
        EXPECT_TRUE (isDetailedLogEnabled()) << name;
    }

    {
        ScopedEnv notAListedArea ("LUMORA_SOMETHING_ELSE_TRACE", "1");
        EXPECT_FALSE (isDetailedLogEnabled());
    }

    LumoraDebug::debugLevel.store (3);
    EXPECT_TRUE (isDetailedLogEnabled());
}

TEST (CriticalFilter, KeepsWhatMattersOnly)
{
    SKIP_WHEN_DETAILED_LOGGING_IS_PERMANENT()
    ScopedQuietLogSwitches quiet;

    struct Case { const char* line; bool kept; };
    // A line can be kept for its tag, for a prefix such as "version:", or for words inside it such
    // as "timed out". That is how one [INFO] line passes and the other does not. Leading spaces do
    // not hide a prefix, as "   duration: 12 s" shows.
    const Case cases[] = {
        { "[INFO] [Startup] Loaded 12 fonts", false },
        { "[INFO] [Render] render of a.wav timed out", true },
        { "Session ID: 1234", true },
        { "   duration: 12 s", true },
        { "version: 1.0", true },
        { "[WARN] [Settings] something odd", true },
        { "[ERROR] [X] bad", true },
        { "JUCE Assertion failure in a.cpp:1", true },
        { "writer was cancelled", true },
        { "buffer underruns: 3", true },
        { "", false },
        { "   ", false },
        { "Durations of the last files", false }, // the prefix needs its colon
    };

    for (const auto& c : cases)
        EXPECT_EQ (shouldKeepCriticalLogMessage (c.line), c.kept) << "\"" << c.line << "\"";

    {
        ScopedEnv infoLogs ("LUMORA_INFO_LOGS", "1");
        EXPECT_TRUE (shouldKeepCriticalLogMessage ("[INFO] [Startup] Loaded 12 fonts"));
        // Blank lines stay out even while detailed logging lets ordinary information lines
        // through.
        EXPECT_FALSE (shouldKeepCriticalLogMessage ("  "));
    }

    LumoraDebug::debugLevel.store (3);
    EXPECT_TRUE (shouldKeepCriticalLogMessage ("[INFO] [Startup] Loaded 12 fonts"));
}

TEST (CriticalFileLogger, KeepsAndDropsLines)
{
    SKIP_WHEN_DETAILED_LOGGING_IS_PERMANENT()
    ScopedQuietLogSwitches quiet;
    TempFolder folder;
    const auto file = folder.child ("logs/Lumora.log");

    {
        CriticalFileLogger logger (file, "Lumora GUI Log", 1048576);
        logger.logMessage ("[INFO] [Startup] Loaded 12 fonts");
        logger.logMessage ("[INFO] [Render] render of a.wav timed out");
        logger.logMessage ("Session ID: abc");

        // The next line has an [INFO] tag and none of the words that saved the render line, so its
        // presence in the file is down to this call.
        logger.setKeepAll (true);
        logger.logMessage ("[INFO] kept because keep-all is set");
    }

    const auto text = file.loadFileAsString();
    EXPECT_TRUE (text.contains ("Log started: ")) << "the file logger's own banner";
    EXPECT_FALSE (text.contains ("Lumora GUI Log")) << "a title without a keyword is filtered";
    EXPECT_FALSE (text.contains ("Loaded 12 fonts"));
    EXPECT_TRUE (text.contains ("[INFO] [Render] render of a.wav timed out"));
    EXPECT_TRUE (text.contains ("Session ID: abc"));
    EXPECT_TRUE (text.contains ("kept because keep-all is set"));
}

TEST (CriticalFileLogger, TitleIsFirstLineWhenKeptAndDetailedLoggingKeepsAll)
{
    SKIP_WHEN_DETAILED_LOGGING_IS_PERMANENT()
    ScopedQuietLogSwitches quiet;
    // Set before the logger is built, so that the switch already applies when the title is
    // filtered.
    ScopedEnv infoLogs ("LUMORA_INFO_LOGS", "1");
    TempFolder folder;
    const auto file = folder.child ("debug.log");

    {
        CriticalFileLogger logger (file, "Lumora Debug Log", 131072);
        logger.logMessage ("[INFO] [Startup] Loaded 12 fonts");
    }

    juce::StringArray lines;
    lines.addLines (file.loadFileAsString());
    // With blank lines removed, neighbouring indexes mean neighbouring lines of text, and the
    // title can be checked against the banner before it and the message after it.
    lines.removeEmptyStrings();
    const int title = lines.indexOf ("Lumora Debug Log");
    // A missing title gives -1, and the lookups below would then compare unrelated lines, so the
    // test stops here.
    ASSERT_GE (title, 0);
    EXPECT_TRUE (lines[title - 1].startsWith ("Log started: "));
    EXPECT_EQ (lines[title + 1], "[INFO] [Startup] Loaded 12 fonts");
}

TEST (CriticalFileLogger, ReceivesWriteThroughTheCurrentLogger)
{
    SKIP_WHEN_DETAILED_LOGGING_IS_PERMANENT()
    ScopedQuietLogSwitches quiet;
    TempFolder folder;
    const auto file = folder.child ("Lumora.log");

    {
        CriticalFileLogger logger (file, "Lumora GUI Log", 0);
        ScopedCurrentLogger installed (&logger);
        // Both calls reach the file logger through the current logger. The filter drops the first
        // and keeps the second for its [WARN] tag.
        write (Severity::Info, "Fonts", "loaded");
        write (Severity::Warn, "Settings", "could not read");
    }

    const auto text = file.loadFileAsString();
    EXPECT_FALSE (text.contains ("[INFO] [Fonts] loaded"));
    EXPECT_TRUE (text.contains ("[WARN] [Settings] could not read"));
}

TEST (AssertionHook, FailedJassertReachesInstalledLogger)
{
    CapturingLogger logger;
    ScopedCurrentLogger installed (&logger);
    const int before = getFailedAssertionCount();

    // The expected number is this line plus one, so the jassert must stay directly below; anything
    // inserted between the two breaks the comparison.
    const int line = __LINE__ + 1;
    jassert (getFailedAssertionCount() < 0);

    EXPECT_EQ (getFailedAssertionCount(), before + 1);
    EXPECT_EQ (logger.getLines(),
               juce::StringArray ("JUCE Assertion failure in LoggingTests.cpp:" + juce::String (line)));
}

TEST (AssertionHook, AssertionInsideJuceReportsToo)
{
    CapturingLogger logger;
    ScopedCurrentLogger installed (&logger);
    const int before = getFailedAssertionCount();

    const juce::File relative ("not/absolute"); // JUCE asserts that a File is built from an absolute path
    juce::ignoreUnused (relative);

    EXPECT_EQ (getFailedAssertionCount(), before + 1);
    ASSERT_GE (logger.getLines().size(), 1); // JUCE adds a line of its own after the assertion
    // The file name in the report shows that the assertion fired inside JUCE's own source and not
    // in this test.
    EXPECT_TRUE (logger.getLines()[0].startsWith ("JUCE Assertion failure in juce_File.cpp:")) << logger.getLines()[0];
}

TEST (AssertionHook, CountsWithoutLoggerAndPrintsNothing)
{
    const int before = getFailedAssertionCount();
    // Unlike write(), the hook does not fall back to standard error when no logger is installed,
    // but the failure is still counted.
    const auto output = stderrOf ([] { lumora_logCurrentAssertion ("/some/folder/Source.cpp", -7); });
    EXPECT_EQ (output, "");
    EXPECT_EQ (getFailedAssertionCount(), before + 1);

    CapturingLogger logger;
    ScopedCurrentLogger installed (&logger);
    // The folder part of a path is cut off, a bare name stays as it is, and the line number is
    // passed on unchanged, even when negative.
    lumora_logCurrentAssertion ("/x/y/Widget.cpp", 250);
    lumora_logCurrentAssertion ("Bare.cpp", -3);
    EXPECT_EQ (logger.getLines(), juce::StringArray ({ "JUCE Assertion failure in Widget.cpp:250",
                                                       "JUCE Assertion failure in Bare.cpp:-3" }));
}

// The active log file that bug reports attach.

namespace
{
// Members are initialised in the order of declaration, so the folder has to stand before the two
// files derived from it. Neither file exists until a test creates it.
struct ActiveLogFixture
{
    TempFolder folder;
    juce::File primary = folder.child ("data/Lumora/Lumora.log");
    juce::File fallback = folder.child ("private/Lumora.log");
};
} // namespace

// The steps build on each other and their order matters: no file gives the primary, the fallback
// alone gives the fallback, both give the primary again. Last, the primary file is deleted so that
// a folder can take its name, and the choice returns to the fallback.
TEST (ActiveLogFile, PrimaryThenFallbackThenPrimary)
{
    ActiveLogFixture f;
    using lumora::paths::detail::selectActiveLogFile;

    EXPECT_EQ (selectActiveLogFile (nullptr, f.primary, f.fallback, nullptr), f.primary) << "neither exists";

    ASSERT_TRUE (f.fallback.create().wasOk());
    EXPECT_EQ (selectActiveLogFile (nullptr, f.primary, f.fallback, nullptr), f.fallback);
    EXPECT_EQ (selectActiveLogFile ("", f.primary, f.fallback, nullptr), f.fallback) << "an empty override is no override";

    ASSERT_TRUE (f.primary.create().wasOk());
    EXPECT_EQ (selectActiveLogFile (nullptr, f.primary, f.fallback, nullptr), f.primary);

    ASSERT_TRUE (f.primary.deleteFile());
    ASSERT_TRUE (f.primary.createDirectory().wasOk());
    EXPECT_EQ (selectActiveLogFile (nullptr, f.primary, f.fallback, nullptr), f.fallback) << "a folder is not a log";
}

TEST (ActiveLogFile, OverrideNamingTheInstalledLoggersFileIsHonoured)
{
    SKIP_WHEN_DETAILED_LOGGING_IS_PERMANENT()
    ScopedQuietLogSwitches quiet;
    ActiveLogFixture f;
    const auto overrideFile = f.folder.child ("override.log");

    CriticalFileLogger logger (overrideFile, "Lumora Debug Log", 0);
    // The logger is passed in as an argument and is not made the current one, so the override is
    // matched against the file of the logger given here.
    const auto chosen = lumora::paths::detail::selectActiveLogFile (overrideFile.getFullPathName().toRawUTF8(),
                                                                    f.primary, f.fallback, &logger);
    EXPECT_EQ (chosen, overrideFile);
}

TEST (ActiveLogFile, OverrideThatIsNotOurRegularLogIsIgnoredWithWarning)
{
    ScopedQuietLogSwitches quiet;
    ActiveLogFixture f;
    ASSERT_TRUE (f.primary.create().wasOk());

    const auto loggerFile = f.folder.child ("real.log");
    const auto otherFile = f.folder.child ("secret.txt");
    const auto link = f.folder.child ("link.log");
    ASSERT_TRUE (otherFile.replaceWithText ("not a log"));

    CriticalFileLogger fileLogger (loggerFile, "Lumora Debug Log", 0);
    // The link leads to the very file the logger writes, so a comparison that followed links would
    // accept it. The expected result is that it is refused.
    ASSERT_EQ (::symlink (loggerFile.getFullPathName().toRawUTF8(), link.getFullPathName().toRawUTF8()), 0);

    // The value is a juce::String because the paths are temporaries; a const char* into them would
    // dangle by the time the loop runs.
    struct Case { const char* what; juce::String value; juce::Logger* logger; };
    const Case cases[] = {
        { "a file the logger does not write", otherFile.getFullPathName(), &fileLogger },
        { "a link to the logger's file", link.getFullPathName(), &fileLogger },
        { "a folder", f.folder.get().getFullPathName(), &fileLogger },
        { "a file that does not exist", "~/lumora-no-such-log-" + juce::Uuid().toString() + ".log", &fileLogger },
        { "the log file without a file logger installed", loggerFile.getFullPathName(), nullptr },
    };

    for (const auto& c : cases)
    {
        // This logger is current just to collect the warning, while the one being judged is
        // c.logger, which is null in the last case. A new one for each case keeps the expected
        // count at 1.
        CapturingLogger warnings;
        ScopedCurrentLogger installed (&warnings);
        const auto chosen = lumora::paths::detail::selectActiveLogFile (c.value.toRawUTF8(), f.primary, f.fallback, c.logger);

        EXPECT_EQ (chosen, f.primary) << c.what;
        ASSERT_EQ (warnings.getLines().size(), 1) << c.what;
        EXPECT_TRUE (warnings.getLines()[0].startsWith ("[WARN] [Logging] LUMORA_LOG_OVERRIDE ignored")) << c.what;
    }
}

// Ties the lookup to the process state: the override comes from the environment and the logger is
// the installed one, where the tests above pass both as arguments. TMPDIR points to a temporary
// folder, which keeps the fallback path away from the real one.
TEST (ActiveLogFile, EnvironmentOverrideReachesTheLookup)
{
    SKIP_WHEN_DETAILED_LOGGING_IS_PERMANENT()
    ScopedQuietLogSwitches quiet;
    ScopedEnv sandbox ("LUMORA_USE_WORKSPACE_SANDBOX", "1");
    TempFolder folder, temp;
    ScopedEnv tmpdir ("TMPDIR", temp.get().getFullPathName().toRawUTF8());
    const auto file = folder.child ("active.log");

    CriticalFileLogger logger (file, "Lumora Debug Log", 0);
    ScopedCurrentLogger installed (&logger);
    ScopedEnv overrideVar ("LUMORA_LOG_OVERRIDE", file.getFullPathName().toRawUTF8());

    EXPECT_EQ (lumora::paths::getActiveLumoraLogFile(), file);
}

TEST (FallbackLogFile, PrivateFolderAndNeverALink)
{
    TempFolder temp;
    ScopedEnv tmpdir ("TMPDIR", temp.get().getFullPathName().toRawUTF8());

    const auto fallback = lumora::paths::getFallbackLogFile();
    EXPECT_EQ (fallback.getFileName(), "Lumora.log");
    // The folder name carries the effective user ID, so users who share a temporary folder get
    // separate logs: user 1000 gets Lumora-1000/Lumora.log.
    EXPECT_EQ (fallback.getParentDirectory(), temp.child ("Lumora-" + juce::String ((juce::int64) ::geteuid())));
    EXPECT_TRUE (lumora::paths::detail::isPrivateFolderOfOurs (fallback.getParentDirectory()));

    // A link at the log's name is removed (not what it points at).
    TempFolder folder, elsewhere;
    const auto target = elsewhere.child ("target.txt");
    ASSERT_TRUE (target.replaceWithText ("keep me"));
    const auto log = folder.child ("Lumora.log");
    ASSERT_EQ (::symlink (target.getFullPathName().toRawUTF8(), log.getFullPathName().toRawUTF8()), 0);

    EXPECT_EQ (lumora::paths::detail::logFileWithoutLinkIn (folder.get()), log);
    struct stat info {};
    // lstat examines the link itself, where stat would follow it. A non-zero result therefore
    // means that the name is gone, and the next check shows that the target kept its content.
    EXPECT_NE (::lstat (log.getFullPathName().toRawUTF8(), &info), 0) << "the link is gone";
    EXPECT_EQ (target.loadFileAsString(), "keep me");

    // A regular log is kept.
    ASSERT_TRUE (log.replaceWithText ("lines"));
    // Reading the content through the returned file shows that a regular log is neither deleted
    // nor emptied by the lookup.
    EXPECT_EQ (lumora::paths::detail::logFileWithoutLinkIn (folder.get()).loadFileAsString(), "lines");
}
