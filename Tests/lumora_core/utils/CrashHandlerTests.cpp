/*
 * Tests what CrashHandler leaves on disk for different ways a process can end: by signal, by clean
 * shutdown or by a plain exit. runInChild returns the child's id and how it ended; the id names
 * the marker file, which is then checked as raw text and through the parser. Checks made inside a
 * child are passed back as exit codes, since a failed expectation there would not reach the
 * parent's test result.
 */
#include <gtest/gtest.h>

#include "Support/CrashTestHelpers.h"
#include "Support/LumoraTestSupport.h"
#include "lumora_core/utils/BuildInfo.h"
#include "lumora_core/utils/CrashHandler.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

// Every crash happens in a forked child of the test process, which points the
// crash-dump folder at a temporary folder of its own, installs the handler and
// dies; the test then reads the marker the child left behind.

namespace
{
// Either signalled or exited is set once the child has ended, and the number belonging to the
// other stays at its default. After a failed fork neither is set and pid is -1.
struct ChildOutcome
{
    pid_t pid = -1;
    bool signalled = false;
    int signal = 0;
    bool exited = false;
    int exitCode = -1;
};

ChildOutcome runInChild (const juce::File& dumpsFolder, const std::function<void()>& body)
{
    // The child gets a copy of the stdio buffers, so text still waiting in them could be written
    // twice without this.
    std::fflush (stdout);
    std::fflush (stderr);

    const pid_t pid = ::fork();
    if (pid == 0)
    {
        ::alarm (60); // a child that hangs dies instead of holding up the test
        ::prctl (PR_SET_NAME, "crash-child", 0, 0, 0);
        // The folder must be set before body calls initialize, which opens the marker there. The
        // thread name set just before is expected back from the marker in one of the tests.
        CrashHandler::setCrashDumpsDirectory (dumpsFolder);
        // If body returns, the child leaves through _exit with code 0. That skips the exit
        // handlers and static destructors it copied from the test process.
        body();
        ::_exit (0);
    }

    ChildOutcome outcome;
    outcome.pid = pid;
    if (pid < 0)
        return outcome;

    int status = 0;
    // A signal can interrupt the wait before the child has ended, so that case is tried again.
    while (::waitpid (pid, &status, 0) < 0 && errno == EINTR)
    {
    }

    // The signal number and the exit code have a meaning only for the matching kind of end, so
    // each is read after its own test.
    outcome.signalled = WIFSIGNALED (status);
    outcome.signal = outcome.signalled ? WTERMSIG (status) : 0;
    outcome.exited = WIFEXITED (status);
    outcome.exitCode = outcome.exited ? WEXITSTATUS (status) : -1;
    return outcome;
}

/** The marker of the child with the given id. */
juce::File markerOf (const juce::File& dumpsFolder, pid_t pid)
{
    // For process 4321 the name is .crash_pending.4321, which keeps the markers of different
    // processes apart in one folder.
    return dumpsFolder.getChildFile (".crash_pending." + juce::String ((int) pid));
}

// The size is taken from the file, because the limit is in bytes and the loaded text counts
// characters. A missing file gives size 0 and empty text, which the format check then rejects.
juce::String readMarker (const juce::File& dumpsFolder, pid_t pid, juce::int64& sizeInBytes)
{
    const auto marker = markerOf (dumpsFolder, pid);
    sizeInBytes = marker.getSize();
    return marker.loadFileAsString();
}

// A marker is one header line followed by key:value lines and must end in a newline, so a record
// cut off in mid-line is noticed.
void expectWellFormedMarker (const juce::String& text, juce::int64 sizeInBytes)
{
    EXPECT_LE (sizeInBytes, (juce::int64) CrashHandler::markerCapacity);
    EXPECT_TRUE (text.startsWith ("LUMORA_CRASH\n"));
    EXPECT_TRUE (text.endsWithChar ('\n')) << "the last line is cut off";

    juce::StringArray lines;
    // trimEnd removes the last newline, which would otherwise give an empty extra line without a
    // colon. The loop starts at 1 to pass over the header.
    lines.addTokens (text.trimEnd(), "\n", {});
    for (int i = 1; i < lines.size(); ++i)
        EXPECT_TRUE (lines[i].containsChar (':')) << lines[i];
}

// Writes through a pointer the compiler cannot see through, so that the
// store really happens and faults.
void storeToUnmappedAddress()
{
    // 0x10 lies in the first page, which Linux normally leaves unmapped. The same value must come
    // back as the fault address.
    volatile std::uintptr_t address = 0x10;
    *reinterpret_cast<volatile int*> (address) = 1;
}
} // namespace

TEST (CrashHandlerChild, RaisedSegvLeavesACompleteMarker)
{
    lumora::test::TempFolder temp;
    const auto dumps = temp.child ("CrashDumps");

    const auto outcome = runInChild (dumps, []
    {
        CrashHandler::initialize();
        ::raise (SIGSEGV);
    });

    ASSERT_TRUE (outcome.signalled);
    EXPECT_EQ (outcome.signal, SIGSEGV);

    juce::int64 size = 0;
    const auto text = readMarker (dumps, outcome.pid, size);
    expectWellFormedMarker (text, size);
    EXPECT_TRUE (text.contains ("\nsignal:11\n"));
    EXPECT_TRUE (text.contains ("\narch:x86_64\n") || juce::String (lumora::build::architecture) != "x86_64");

    // The next start claims the dead child's marker and reads it.
    lumora::test::ScopedCrashDumpsFolder folder (dumps);
    // The marker still carries the child's id in its name, so it does not count as pending here
    // until it is claimed. Claiming also takes it away from its old name.
    EXPECT_FALSE (CrashHandler::hasPendingCrashMarker());
    ASSERT_TRUE (CrashHandler::claimPendingCrashMarker());
    EXPECT_TRUE (CrashHandler::hasPendingCrashMarker());
    EXPECT_FALSE (markerOf (dumps, outcome.pid).exists());

    const auto info = CrashHandler::parseCrashMarker();
    EXPECT_TRUE (info.valid);
    EXPECT_EQ (info.signalNumber, SIGSEGV);
    EXPECT_EQ (info.pid, outcome.pid);
    // The crash time is in whole seconds, so the clock's milliseconds are divided by 1000; the
    // margin of 120 seconds allows for a slow run.
    EXPECT_NEAR ((double) info.crashTime, (double) juce::Time::currentTimeMillis() / 1000.0, 120.0);
    EXPECT_EQ (info.version, lumora::build::versionText);
    EXPECT_EQ (info.architecture, lumora::build::architecture);
    // raise sends the signal to the calling thread, which Linux reports as SI_TKILL rather than as
    // a memory fault.
    EXPECT_EQ (info.signalCode, SI_TKILL);
    EXPECT_TRUE (info.hasFaultAddress);
    EXPECT_EQ (info.threadId, (juce::uint32) outcome.pid); // the child's main thread
    EXPECT_EQ (info.threadName, "crash-child");
    EXPECT_TRUE (text.contains ("\nuptime:"));
    EXPECT_GE (info.uptimeSeconds, 0);

    const auto executable = juce::File::getSpecialLocation (juce::File::currentExecutableFile);
    EXPECT_EQ (info.moduleName, executable.getFileName());
    EXPECT_NE (info.moduleBase, 0u);

   #if defined(__x86_64__)
    // The order counts as well as the names, since the keys are compared as a list. A value is 16
    // hex digits, the width of a 64-bit register.
    const juce::StringArray expectedRegisters { "rax", "rbx", "rcx", "rdx", "rsi", "rdi", "r8",  "r9",  "r10",
                                                "r11", "r12", "r13", "r14", "r15", "rip", "rsp", "rbp", "eflags" };
    EXPECT_EQ (info.registers.getAllKeys(), expectedRegisters);
    for (const auto& value : info.registers.getAllValues())
        EXPECT_EQ (value.length(), 16) << value;
    EXPECT_NE (info.crashAddress, 0u);
    // The crash address is the instruction pointer at the time of the signal, so both fields must
    // agree.
    EXPECT_EQ (info.registers["rip"].getHexValue64(), (juce::int64) info.crashAddress);
   #endif

    EXPECT_GT (info.frameCount, 0);
    EXPECT_LE (info.frameCount, CrashHandler::maxFrames);
    EXPECT_EQ ((int) info.frames.size(), info.frameCount);
}

TEST (CrashHandlerChild, FaultingStoreRecordsTheFaultAddress)
{
    lumora::test::TempFolder temp;
    const auto dumps = temp.child ("CrashDumps");

    const auto outcome = runInChild (dumps, []
    {
        CrashHandler::initialize();
        storeToUnmappedAddress();
    });

    ASSERT_TRUE (outcome.signalled);
    EXPECT_EQ (outcome.signal, SIGSEGV);

    juce::int64 size = 0;
    const auto text = readMarker (dumps, outcome.pid, size);
    expectWellFormedMarker (text, size);
    EXPECT_TRUE (text.contains ("\nfaultaddr:0000000000000010\n"));

    // The text is parsed directly, so this marker needs no claiming first.
    const auto info = CrashHandler::parseCrashMarkerText (text);
    EXPECT_TRUE (info.valid);
    EXPECT_EQ (info.faultAddress, 0x10u);
    // A real fault carries its cause in the signal code: SEGV_MAPERR becomes the words in brackets
    // in the description. The abort test expects the bare signal name.
    EXPECT_EQ (info.signalCode, SEGV_MAPERR);
    EXPECT_EQ (info.getDescription(), "SIGSEGV (address not mapped)");
    EXPECT_NE (info.crashAddress, 0u);
    EXPECT_GT (info.frameCount, 0);
}

TEST (CrashHandlerChild, AbortIsRecorded)
{
    lumora::test::TempFolder temp;
    const auto dumps = temp.child ("CrashDumps");

    const auto outcome = runInChild (dumps, []
    {
        CrashHandler::initialize();
        std::abort();
    });

    ASSERT_TRUE (outcome.signalled);
    EXPECT_EQ (outcome.signal, SIGABRT);

    juce::int64 size = 0;
    const auto text = readMarker (dumps, outcome.pid, size);
    expectWellFormedMarker (text, size);

    const auto info = CrashHandler::parseCrashMarkerText (text);
    EXPECT_TRUE (info.valid);
    EXPECT_EQ (info.signalNumber, SIGABRT);
    EXPECT_EQ (info.getDescription(), "SIGABRT");
}

TEST (CrashHandlerChild, StackOverflowTakesNoBacktrace)
{
    rlimit limit {};
    // The child has to use up its whole stack, so the test is skipped where the limit is unknown,
    // unlimited or above 64 MiB.
    if (::getrlimit (RLIMIT_STACK, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > 64u * 1024 * 1024)
        GTEST_SKIP() << "needs a bounded stack size limit";

    lumora::test::TempFolder temp;
    const auto dumps = temp.child ("CrashDumps");

    const auto outcome = runInChild (dumps, []
    {
        CrashHandler::initialize();
        // Once the stack is used up, a handler can run only on a separate signal stack, so a
        // complete marker shows that one was in place.
        lumora_crash_test_recurse_forever (0);
    });

    ASSERT_TRUE (outcome.signalled);
    EXPECT_EQ (outcome.signal, SIGSEGV);

    juce::int64 size = 0;
    const auto text = readMarker (dumps, outcome.pid, size);
    expectWellFormedMarker (text, size);
    // The record stays valid without a backtrace: the count is written as 0 and no frame lines
    // follow.
    EXPECT_TRUE (text.contains ("\nframecount:0\n"));
    EXPECT_FALSE (text.contains ("\nframe:"));

    const auto info = CrashHandler::parseCrashMarkerText (text);
    EXPECT_TRUE (info.valid);
    EXPECT_EQ (info.frameCount, 0);
    EXPECT_TRUE (info.frames.empty());
}

TEST (CrashHandlerChild, CleanShutdownLeavesNoMarker)
{
    lumora::test::TempFolder temp;
    const auto dumps = temp.child ("CrashDumps");

    const auto outcome = runInChild (dumps, [&]
    {
        CrashHandler::initialize();
        // Code 3 means that initialize did not open a marker under the child's own id, and code 4
        // below that the descriptor was not reset to -1 by the shutdown.
        if (CrashHandler::getCrashMarkerPath() != markerOf (dumps, ::getpid())
            || ! CrashHandler::getCrashMarkerPath().existsAsFile() || CrashHandler::getMarkerFD() < 0)
            ::_exit (3);
        CrashHandler::completeShutdown();
        ::_exit (CrashHandler::getMarkerFD() == -1 ? 0 : 4);
    });

    ASSERT_TRUE (outcome.exited);
    EXPECT_EQ (outcome.exitCode, 0);
    // The clean shutdown removes the marker but leaves the folder.
    EXPECT_TRUE (dumps.isDirectory());
    EXPECT_FALSE (markerOf (dumps, outcome.pid).exists());
}

TEST (CrashHandlerChild, CrashAfterCleanShutdownWritesNothing)
{
    lumora::test::TempFolder temp;
    const auto dumps = temp.child ("CrashDumps");

    const auto outcome = runInChild (dumps, []
    {
        CrashHandler::initialize();
        CrashHandler::completeShutdown();
        ::raise (SIGSEGV);
    });

    ASSERT_TRUE (outcome.signalled);
    EXPECT_EQ (outcome.signal, SIGSEGV);
    // The signal still ends the child, but with the marker already removed, the crash must not
    // create it again.
    EXPECT_FALSE (markerOf (dumps, outcome.pid).exists());
}

TEST (CrashHandlerChild, StartWithoutCleanExitLeavesAnEmptyMarkerAndKeepsOthers)
{
    lumora::test::TempFolder temp;
    const auto dumps = temp.child ("CrashDumps");
    ASSERT_TRUE (dumps.createDirectory());
    // The forked child cannot have process id 1, so this record is certain to belong to another
    // process.
    const auto othersRecord = dumps.getChildFile (".crash_pending.1");
    ASSERT_TRUE (othersRecord.replaceWithText ("LUMORA_CRASH\nsignal:11\ntime:1709900000\n"));
    const auto othersText = othersRecord.loadFileAsString();

    const auto outcome = runInChild (dumps, []
    {
        CrashHandler::initialize(); // arms a marker of its own
        ::_exit (0);                // and ends without a clean shutdown
    });

    ASSERT_TRUE (outcome.exited);
    const auto marker = markerOf (dumps, outcome.pid);
    EXPECT_TRUE (marker.existsAsFile());
    // A size of 0 sets a process that merely ended without a shutdown apart from one that recorded
    // a crash.
    EXPECT_EQ (marker.getSize(), 0);
    EXPECT_EQ (othersRecord.loadFileAsString(), othersText)
        << "another process's record is left alone";
}

TEST (CrashHandlerChild, SecondInitializeDoesNothing)
{
    lumora::test::TempFolder temp;
    const auto dumps = temp.child ("CrashDumps");

    const auto outcome = runInChild (dumps, [&]
    {
        CrashHandler::initialize();
        // The descriptor is compared after the second call; code 5 means that it changed.
        const int firstFd = CrashHandler::getMarkerFD();
        CrashHandler::getCrashMarkerPath().replaceWithText ("kept");
        CrashHandler::initialize(); // must neither reopen nor truncate
        ::_exit (CrashHandler::getMarkerFD() == firstFd ? 0 : 5);
    });

    ASSERT_TRUE (outcome.exited);
    EXPECT_EQ (outcome.exitCode, 0);
    EXPECT_EQ (markerOf (dumps, outcome.pid).loadFileAsString(), "kept");
}

TEST (CrashHandlerChild, UnopenableMarkerStillEndsTheProcess)
{
    lumora::test::TempFolder temp;
    const auto blocker = temp.child ("NotAFolder");
    ASSERT_TRUE (blocker.replaceWithText ("a file where the folder should be"));

    // A regular file stands where the folder should be, so no marker can be created below it and
    // the descriptor must stay at -1. Code 6 reports that it did not.
    const auto outcome = runInChild (blocker, []
    {
        CrashHandler::initialize();
        if (CrashHandler::getMarkerFD() != -1)
            ::_exit (6);
        ::raise (SIGSEGV);
    });

    // Without a marker to write to, the handler must still let the signal end the child, instead
    // of returning to normal running or hanging until the alarm.
    ASSERT_TRUE (outcome.signalled) << "exit code " << outcome.exitCode;
    EXPECT_EQ (outcome.signal, SIGSEGV);
}
