/*
 * Crashes child processes for real and then checks how later starts take over the markers. A
 * ChildEntry test installs the handler and faults; its partner starts it by name, waits for its
 * death and parses the marker found under the child's process id. The CrashMarkerClaim tests stay
 * in the test process: they write markers by hand, named after ended or running processes, and
 * check which ones a start claims, removes or leaves. The process id in the file name links both
 * halves, as it tells whose marker it is and whether its owner still lives.
 */
#include <gtest/gtest.h>

#include "Support/CrashTestHelpers.h"
#include "Support/CrashingChildProcess.h"
#include "Support/LumoraTestSupport.h"
#include "Support/SandboxedChildProcess.h"
#include "lumora_core/utils/CrashHandler.h"
#include "lumora_core/utils/HeadlessMessageThread.h"
#include "lumora_core/utils/LumoraEnvironment.h"
#include "lumora_engine/engine/BackgroundJobManager.h"

#include <atomic>
#include <csignal>
#include <thread>
#include <vector>

#include <dlfcn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

// Real crashes in child processes that start the way the program starts; each
// test reads back the marker the dead child left in its sandboxed data folder.

extern "C" void lumora_crash_test_store_to_unmapped_address();

// Exported and never inlined, so that the first frame of the trace can be
// named by the dynamic linker.
extern "C" __attribute__ ((noinline)) void lumora_crash_test_store_to_unmapped_address()
{
    // The address is volatile so that the compiler cannot see the constant and replace the store
    // by something else. It lies in the lowest page, which is not mapped, so the kernel reports
    // SIGSEGV with fault address 0x10, the value the tests look for.
    volatile std::uintptr_t address = 0x10;
    *reinterpret_cast<volatile int*> (address) = 1;
}

namespace
{
using lumora::test::ChildDeath;
using lumora::test::runChildEntryToItsEnd;

/** Where a child that runs in `folder` keeps its crash dumps: the workspace sandbox. */
juce::File sandboxedCrashDumps (const juce::File& folder)
{
    // The path is built here from the child's folder, because asking CrashHandler in this process
    // would give the folder of the parent and not that of the child.
    return lumora::paths::detail::workspaceSandboxCandidate (folder)
        .getChildFile ("Application Support")
        .getChildFile (lumora::getAppDataFolderName())
        .getChildFile ("CrashDumps");
}

juce::File markerOf (const juce::File& dumps, pid_t pid)
{
    return dumps.getChildFile (".crash_pending." + juce::String ((int) pid));
}

/** Checks that the marker is whole and returns what it says. */
CrashHandler::CrashInfo expectCompleteMarker (const juce::File& marker, const ChildDeath& death)
{
    const auto size = marker.getSize();
    const auto text = marker.loadFileAsString();

    // The checks are non-fatal because gtest's fatal ones cannot be used in a function that
    // returns a value. The caller gets a record even after a failure and must expect its fields to
    // be empty.
    EXPECT_TRUE (marker.existsAsFile()) << marker.getFullPathName() << "\n" << death.describe();
    EXPECT_GT (size, 0) << death.describe();
    EXPECT_LE (size, (juce::int64) CrashHandler::markerCapacity);
    EXPECT_TRUE (text.startsWith ("LUMORA_CRASH\n")) << text;
    // The record is written line by line, so a line feed as the last character, together with a
    // framecount line and as many frames as it announces, shows that the writer reached the end.
    EXPECT_TRUE (text.endsWithChar ('\n')) << "the record is cut off:\n" << text;
    EXPECT_TRUE (text.contains ("\nframecount:")) << text;

    const auto info = CrashHandler::parseCrashMarker (marker);
    EXPECT_TRUE (info.valid) << text;
    EXPECT_EQ (info.pid, (int) death.pid);
    EXPECT_EQ ((int) info.frames.size(), info.frameCount) << text;
    return info;
}

/** Never returns: a child that is still alive here has not crashed. */
void waitToBeKilled()
{
    // 300 steps of 100 ms make about 30 seconds, less than the 60 that the entries give to
    // alarm(). A child that survives thus reports the failure below before SIGALRM would end it.
    for (int i = 0; i < 300; ++i)
        ::usleep (100000);
    FAIL() << "the process did not crash";
}

// Names the calling thread, so it has to be called on the thread itself. Linux keeps at most 15
// characters; the names used here are shorter and come back whole in the marker.
void nameThisThread (const char* name)
{
    ::prctl (PR_SET_NAME, name, 0, 0, 0);
}

// Overflows the stack of whichever pool thread runs it. It does not prepare that thread for
// crashes itself, so a marker can appear only if the thread was prepared before the job began.
class OverflowingJob final : public lumora::engine::ThreadPoolJobWithProgress
{
public:
    OverflowingJob() : ThreadPoolJobWithProgress ("overflow") {}
    float getCurrentTaskProgress() override { return 0.0f; }

    JobStatus runJob() override
    {
        lumora_crash_test_recurse_forever (0);
        return jobHasFinished;
    }
};

// Suite and test name of the entry below, by which the parent selects it in the child; renaming
// the test means changing this text too.
constexpr const char* twoThreadsEntry = "CrashRecord.ChildEntry_TwoThreadsFaultTogether";
} // namespace

//==============================================================================
TEST (CrashRecord, ChildEntry_TwoThreadsFaultTogether)
{
    // Has to stand before everything else in an entry, since what follows kills the process it
    // runs in.
    LUMORA_REQUIRE_SANDBOXED_CHILD();
    ::alarm (60);
    CrashHandler::initialize();

    std::atomic<int> ready { 0 };
    std::atomic<bool> go { false };

    // Each thread names and prepares itself, reports that it is ready and then spins. Spinning
    // instead of sleeping keeps the time between the two faults as short as possible, because
    // neither thread has to be woken.
    auto fault = [&] (const char* name)
    {
        nameThisThread (name);
        CrashHandler::prepareThreadForCrashes();
        ++ready;
        while (! go.load())
        {
        }
        lumora_crash_test_store_to_unmapped_address();
    };

    std::thread first (fault, "fault-first");
    std::thread second (fault, "fault-second");
    while (ready.load() < 2)
    {
    }
    // Released only when both threads are waiting, so neither can fault while the other is still
    // being prepared.
    go = true;

    // Not expected to return: the first fault to be handled ends the whole process, this thread
    // included.
    first.join();
    second.join();
    waitToBeKilled();
}

TEST (CrashRecord, TwoThreadsFaultingTogetherLeaveACompleteMarkerEveryTime)
{
    // How two faults overlap differs from run to run, so a single good run would prove little.
    constexpr int runs = 100;

    for (int run = 0; run < runs; ++run)
    {
        // A new folder for each run, so a marker found in it cannot come from an earlier child.
        lumora::test::TempFolder temp;
        const auto death = runChildEntryToItsEnd (twoThreadsEntry, temp.get());
        ASSERT_TRUE (death.started);
        ASSERT_TRUE (death.signalled) << "run " << run << ": " << death.describe();
        ASSERT_EQ (death.signal, SIGSEGV) << "run " << run;

        const auto marker = markerOf (sandboxedCrashDumps (temp.get()), death.pid);
        const auto info = expectCompleteMarker (marker, death);
        EXPECT_EQ (info.signalNumber, SIGSEGV);
        // Both threads store to the same address, so this holds whichever of them is recorded. The
        // thread name tells them apart, and it has to be one of the two complete names.
        EXPECT_EQ (info.faultAddress, 0x10u);
        EXPECT_TRUE (info.threadName == "fault-first" || info.threadName == "fault-second") << info.threadName;

        // The checks above do not stop the test by themselves. Leaving at the first bad run keeps
        // its output readable and saves the remaining child processes.
        if (testing::Test::HasFailure())
        {
            ADD_FAILURE() << "first failing run: " << run << " of " << runs;
            return;
        }
    }
}

//==============================================================================
TEST (CrashRecord, ChildEntry_OverflowOnAPreparedThread)
{
    LUMORA_REQUIRE_SANDBOXED_CHILD();
    ::alarm (60);
    CrashHandler::initialize();

    std::thread worker ([]
    {
        nameThisThread ("overflowing");
        // Preparation belongs to a single thread and must happen on it before the overflow. A
        // handler cannot run on a stack that is used up, so the thread needs another one for it.
        CrashHandler::prepareThreadForCrashes();
        lumora_crash_test_recurse_forever (0);
    });
    worker.join();
    waitToBeKilled();
}

TEST (CrashRecord, ChildEntry_OverflowInAnEnginePoolJob)
{
    LUMORA_REQUIRE_SANDBOXED_CHILD();
    ::alarm (60);
    CrashHandler::initialize();

    lumora::engine::BackgroundJobManager jobs;
    // Nothing here prepares the pool's thread, so this entry tests that the engine does so for the
    // threads it starts.
    jobs.addJob (new OverflowingJob(), true);
    waitToBeKilled();
}

TEST (CrashRecord, ChildEntry_OverflowOnTheHeadlessMessageThread)
{
    LUMORA_REQUIRE_SANDBOXED_CHILD();
    ::alarm (60);
    CrashHandler::initialize();

    lumora::threading::HeadlessMessageThread messageThread;
    // If the call were not accepted, nothing would crash and the child would wait for its full
    // time; the assertion ends it at once with the real reason.
    ASSERT_TRUE (messageThread.invokeAsync ([] { lumora_crash_test_recurse_forever (0); }));
    waitToBeKilled();
}

TEST (CrashRecord, StackOverflowOnAWorkerThreadLeavesAMarker)
{
#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer's own bookkeeping of a stack this deep fails a check of its
    // own before the overflow reaches our handler; the other builds cover it.
    GTEST_SKIP() << "a worker thread that overflows its stack is not followed by ThreadSanitizer";
#endif
    struct Case
    {
        const char* entry;
        const char* threadName; // empty: the thread's name is not ours to choose
    };

    const Case cases[] = {
        { "CrashRecord.ChildEntry_OverflowOnAPreparedThread", "overflowing" },
        { "CrashRecord.ChildEntry_OverflowInAnEnginePoolJob", "" },
        { "CrashRecord.ChildEntry_OverflowOnTheHeadlessMessageThread", "" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.entry);
        lumora::test::TempFolder temp;
        const auto death = runChildEntryToItsEnd (c.entry, temp.get());
        ASSERT_TRUE (death.signalled) << death.describe();
        EXPECT_EQ (death.signal, SIGSEGV);

        const auto marker = markerOf (sandboxedCrashDumps (temp.get()), death.pid);
        const auto info = expectCompleteMarker (marker, death);
        EXPECT_EQ (info.signalNumber, SIGSEGV);
        // An overflow is an access just beyond the stack, so the kernel supplies an address. It
        // differs from run to run, which is why only its presence is checked.
        EXPECT_TRUE (info.hasFaultAddress);
        EXPECT_EQ (info.frameCount, 0) << "an overflow takes no backtrace";
        // On Linux the main thread's id equals the process id, so a different id shows that a
        // worker thread was recorded.
        EXPECT_NE (info.threadId, (juce::uint32) death.pid) << "the crash was on a worker thread";
        if (juce::String (c.threadName).isNotEmpty())
        {
            EXPECT_EQ (info.threadName, c.threadName);
        }
    }
}

//==============================================================================
TEST (CrashRecord, ChildEntry_HeadlessProcessCrash)
{
    LUMORA_REQUIRE_SANDBOXED_CHILD();
    ::alarm (60);
    // Called instead of initialize(), because here the start routine has to choose the data folder
    // as well as install the handler.
    CrashHandler::initializeForHeadlessProcess();
    lumora_crash_test_store_to_unmapped_address();
    waitToBeKilled();
}

TEST (CrashRecord, HeadlessProcessCrashLeavesAMarkerInItsSandbox)
{
    lumora::test::TempFolder temp;
    // Only the headless start itself may put the data folder into the sandbox.
    const auto death = runChildEntryToItsEnd ("CrashRecord.ChildEntry_HeadlessProcessCrash", temp.get(),
                                              { { "LUMORA_USE_WORKSPACE_SANDBOX", nullptr },
                                                { "LUMORA_HEADLESS", nullptr },
                                                { "LUMORA_HEADLESS_REQUESTED", nullptr } });
    ASSERT_TRUE (death.signalled) << death.describe();
    EXPECT_EQ (death.signal, SIGSEGV);

    const auto info = expectCompleteMarker (markerOf (sandboxedCrashDumps (temp.get()), death.pid), death);
    EXPECT_EQ (info.getDescription(), "SIGSEGV (address not mapped)");
    // The marker found in the sandbox does not rule out a second folder elsewhere, so the usual
    // place below the child's home is checked too.
    EXPECT_FALSE (temp.child ("home/.config").getChildFile (lumora::getAppDataFolderName()).getChildFile ("CrashDumps").exists())
        << "the headless run wrote outside its sandbox";
}

//==============================================================================
TEST (CrashRecord, ChildEntry_FaultInANamedFunction)
{
    LUMORA_REQUIRE_SANDBOXED_CHILD();
    ::alarm (60);
    CrashHandler::initialize();
    lumora_crash_test_store_to_unmapped_address();
    waitToBeKilled();
}

TEST (CrashRecord, TraceStartsAtTheFaultingFrame)
{
    lumora::test::TempFolder temp;
    const auto death = runChildEntryToItsEnd ("CrashRecord.ChildEntry_FaultInANamedFunction", temp.get());
    ASSERT_TRUE (death.signalled) << death.describe();

    const auto info = expectCompleteMarker (markerOf (sandboxedCrashDumps (temp.get()), death.pid), death);
    // Fatal, since the first frame is read below. More than one is required because the faulting
    // function was called from somewhere.
    ASSERT_GT (info.frameCount, 1);
    ASSERT_NE (info.crashAddress, 0u);
    // The two values are recorded separately: crashAddress is the program counter at the fault,
    // and the trace has to begin there and not inside the handler.
    EXPECT_EQ (info.frames[0], info.crashAddress);

    // The child ran this very executable: its frames name our functions once
    // moved from its load address to ours.
    Dl_info own {};
    // dladdr returns zero on failure, unlike most system calls. What is needed from it is
    // dli_fbase, the address at which this process has loaded the executable.
    ASSERT_NE (::dladdr (reinterpret_cast<void*> (&lumora_crash_test_store_to_unmapped_address), &own), 0);
    const auto ownBase = (juce::uint64) (std::uintptr_t) own.dli_fbase;

    // Moves an address from the child's load address to ours by keeping its distance from the
    // module base. With a child base of 0x1000000, frame 0x1001234 lies 0x1234 into the module,
    // and that offset is added to our own base.
    auto nameOf = [&] (juce::uint64 frame) -> juce::String
    {
        Dl_info symbol {};
        const auto address = ownBase + (frame - info.moduleBase);
        // A found module does not mean a found name: dladdr can succeed and leave dli_sname null
        // when no exported symbol matches. Both cases give an empty string.
        if (::dladdr (reinterpret_cast<void*> ((std::uintptr_t) address), &symbol) == 0 || symbol.dli_sname == nullptr)
            return {};
        return symbol.dli_sname;
    };

    EXPECT_EQ (nameOf (info.frames[0]), "lumora_crash_test_store_to_unmapped_address");
    for (const auto frame : info.frames)
        EXPECT_FALSE (nameOf (frame).contains ("handleCrashWithInfo")) << "the handler's own frame is in the trace";
}

//==============================================================================
namespace
{
/** The id of a process that has ended (and been reaped). */
pid_t idOfAnEndedProcess()
{
    const pid_t pid = ::fork();
    // _exit leaves without running exit handlers or flushing output buffers, which the forked
    // child shares as copies with the test process and would otherwise print twice.
    if (pid == 0)
        ::_exit (0);

    int status = 0;
    // Waiting is what releases the id: until then the ended child remains as a zombie, and its id
    // would still pass for an existing process. A wait interrupted by a signal is repeated.
    while (::waitpid (pid, &status, 0) < 0 && errno == EINTR)
    {
    }
    return pid;
}

juce::String crashedMarkerText (pid_t pid)
{
    // The smallest complete record. The id inside matches the one in the file name, so after a
    // claim the tests can tell from the content whose record was taken.
    return "LUMORA_CRASH\nsignal:11\npid:" + juce::String ((int) pid) + "\ntime:1709900000\nframecount:0\n";
}
} // namespace

TEST (CrashMarkerClaim, ConcurrentStartsNeverBothTakeTheSameMarker)
{
    lumora::test::TempFolder temp;
    const auto dumps = temp.child ("CrashDumps");
    ASSERT_TRUE (dumps.createDirectory());
    lumora::test::ScopedCrashDumpsFolder folder (dumps);

    // Six threads play the part of six program starts that find the same marker at once.
    constexpr int starts = 6;
    const auto crashed = idOfAnEndedProcess();

    for (int round = 0; round < 20; ++round)
    {
        const auto marker = CrashHandler::getCrashMarkerPathForProcess ((int) crashed);
        ASSERT_TRUE (marker.replaceWithText (crashedMarkerText (crashed)));

        std::atomic<int> ready { 0 };
        std::atomic<int> winners { 0 };
        std::vector<std::thread> threads;

        for (int i = 0; i < starts; ++i)
        {
            // The index is captured by value because the loop changes it while the threads run.
            // The rest is captured by reference and outlives them, as they are joined within the
            // round.
            threads.emplace_back ([&, i]
            {
                // A separate destination for each thread and round, so that a winner reads back
                // the file it claimed itself and not that of another.
                const auto destination = temp.child ("claimed_" + juce::String (round) + "_" + juce::String (i));
                ++ready;
                // The last thread to arrive releases the others, so the claims start as close
                // together as possible.
                while (ready.load() < starts)
                {
                }
                if (CrashHandler::claimPendingCrashMarkerInto (destination))
                {
                    ++winners;
                    EXPECT_EQ (CrashHandler::parseCrashMarker (destination).pid, (int) crashed);
                }
            });
        }

        for (auto& t : threads)
            t.join();

        // Exactly one: two winners would report the same crash twice, and none would mean that the
        // record was lost while they competed for it.
        EXPECT_EQ (winners.load(), 1) << "round " << round;
        EXPECT_FALSE (marker.exists());
    }
}

TEST (CrashMarkerClaim, StartTakesCrashedMarkersNewestFirstAndLeavesLiveOnes)
{
    lumora::test::TempFolder temp;
    const auto dumps = temp.child ("CrashDumps");
    ASSERT_TRUE (dumps.createDirectory());
    lumora::test::ScopedCrashDumpsFolder folder (dumps);

    const auto older = idOfAnEndedProcess();
    const auto newer = idOfAnEndedProcess();
    const auto endedCleanlyEnough = idOfAnEndedProcess();
    // The parent is a process that is running and is not this one, which makes its marker one that
    // has to be left alone.
    const auto running = ::getppid();

    const auto olderMarker = CrashHandler::getCrashMarkerPathForProcess ((int) older);
    const auto newerMarker = CrashHandler::getCrashMarkerPathForProcess ((int) newer);
    ASSERT_TRUE (olderMarker.replaceWithText (crashedMarkerText (older)));
    ASSERT_TRUE (newerMarker.replaceWithText (crashedMarkerText (newer)));
    // The order has to come from the modification times, since both records state the same crash
    // time. They are set a full second apart because files written one after the other could
    // otherwise be too close to tell.
    ASSERT_TRUE (lumora::test::setModificationTimeMs (olderMarker, 1709900000000));
    ASSERT_TRUE (lumora::test::setModificationTimeMs (newerMarker, 1709900001000));

    const auto ownMarker = CrashHandler::getCrashMarkerPath();
    const auto liveMarker = CrashHandler::getCrashMarkerPathForProcess ((int) running);
    const auto staleMarker = CrashHandler::getCrashMarkerPathForProcess ((int) endedCleanlyEnough);
    const auto staleClaim = dumps.getChildFile (".crash_claimed." + juce::String ((int) endedCleanlyEnough));
    // Three empty markers that differ only in their owner: this process, a running one and an
    // ended one. The stale claim below holds a full record, yet it was already taken once and must
    // be removed, not claimed again.
    ASSERT_TRUE (ownMarker.create());
    ASSERT_TRUE (liveMarker.create());
    ASSERT_TRUE (staleMarker.create());
    ASSERT_TRUE (staleClaim.replaceWithText (crashedMarkerText (endedCleanlyEnough)));

    // Two crashed records are waiting at this point, but the question is about the claimed file of
    // this process, which does not exist until a claim succeeds.
    EXPECT_FALSE (CrashHandler::hasPendingCrashMarker());

    ASSERT_TRUE (CrashHandler::claimPendingCrashMarker());
    EXPECT_TRUE (CrashHandler::hasPendingCrashMarker());
    EXPECT_EQ (CrashHandler::parseCrashMarker().pid, (int) newer);
    EXPECT_FALSE (newerMarker.exists());
    // One call takes one record; the older one stays for the next call.
    EXPECT_TRUE (olderMarker.exists());

    EXPECT_TRUE (ownMarker.existsAsFile()) << "this process's own marker is not a previous crash";
    EXPECT_TRUE (liveMarker.existsAsFile()) << "a running process's marker belongs to it";
    EXPECT_FALSE (staleMarker.exists()) << "an ended process's empty marker is removed";
    EXPECT_FALSE (staleClaim.exists()) << "an ended process's claimed record is removed";

    // The first claimed record is still in place, so this claim has to replace it. The third call
    // finds no crashed marker left and returns false.
    ASSERT_TRUE (CrashHandler::claimPendingCrashMarker());
    EXPECT_EQ (CrashHandler::parseCrashMarker().pid, (int) older);
    EXPECT_FALSE (CrashHandler::claimPendingCrashMarker());

    CrashHandler::getClaimedCrashMarkerPath().deleteFile();
    ownMarker.deleteFile();
}

TEST (CrashMarkerClaim, RecordWithoutTheMagicWordIsNotClaimed)
{
    lumora::test::TempFolder temp;
    const auto dumps = temp.child ("CrashDumps");
    ASSERT_TRUE (dumps.createDirectory());
    lumora::test::ScopedCrashDumpsFolder folder (dumps);

    const auto running = ::getppid();
    const auto foreign = CrashHandler::getCrashMarkerPathForProcess ((int) running);
    ASSERT_TRUE (foreign.replaceWithText ("LUMORA_CRAS\nsignal:11\n"));
    // A whole record under a name that does not end in a process id. Its text would pass, but it
    // names no owner, so it must not be claimed.
    ASSERT_TRUE (dumps.getChildFile (".crash_pending.x12").replaceWithText (crashedMarkerText (12)));

    EXPECT_FALSE (CrashHandler::claimPendingCrashMarker());
    EXPECT_TRUE (foreign.existsAsFile());
    EXPECT_FALSE (CrashHandler::getClaimedCrashMarkerPath().exists());
}

// A batch start takes over the record a crashed run left, keeps it in a file of
// its own that no later start takes again, says so in one line, and removes
// the empty markers of ended runs; a record of a process that still runs is
// not taken.
TEST (CrashMarkerClaim, ABatchStartKeepsACrashedRunsRecordAndNamesIt)
{
    const auto crashed = idOfAnEndedProcess();
    lumora::test::TempFolder temp;
    const auto dumps = temp.child ("CrashDumps");
    ASSERT_TRUE (dumps.createDirectory());
    lumora::test::ScopedCrashDumpsFolder folder (dumps);

    ASSERT_TRUE (CrashHandler::getCrashMarkerPathForProcess ((int) crashed).replaceWithText (crashedMarkerText (crashed)));
    // Read back from the file instead of reusing the text, because JUCE may change line endings
    // when it writes. The kept report is then compared with what was really on disk.
    const auto record = CrashHandler::getCrashMarkerPathForProcess ((int) crashed).loadFileAsString();
    juce::Array<juce::File> emptyOfEnded;
    for (int i = 0; i < 3; ++i)
    {
        emptyOfEnded.add (CrashHandler::getCrashMarkerPathForProcess ((int) idOfAnEndedProcess()));
        ASSERT_TRUE (emptyOfEnded.getLast().create());
    }
    const auto liveRecord = CrashHandler::getCrashMarkerPathForProcess ((int) ::getppid());
    // A full record this time, not an empty marker, so what protects it is that its owner is
    // running.
    ASSERT_TRUE (liveRecord.replaceWithText (crashedMarkerText (::getppid())));

    const auto line = CrashHandler::claimPreviousCrashForHeadlessStart();
    // The kept report no longer has a ".crash_pending." name, which is what keeps later starts
    // from claiming it again.
    const auto kept = dumps.findChildFiles (juce::File::findFiles, false, "crashed_run_*.txt");
    ASSERT_EQ (kept.size(), 1) << line;
    EXPECT_EQ (kept[0].loadFileAsString(), record);
    // The description has no text in brackets because the marker has no sigcode line, so the
    // signal's name stands alone.
    EXPECT_EQ (line, "Previous run crashed (SIGSEGV); report kept at " + kept[0].getFullPathName());
    EXPECT_FALSE (CrashHandler::getCrashMarkerPathForProcess ((int) crashed).exists());
    for (const auto& marker : emptyOfEnded)
        EXPECT_FALSE (marker.exists()) << marker.getFileName();
    EXPECT_TRUE (liveRecord.existsAsFile());

    // Told once: the next start finds nothing more to claim and leaves the kept record.
    EXPECT_EQ (CrashHandler::claimPreviousCrashForHeadlessStart(), juce::String());
    EXPECT_TRUE (kept[0].existsAsFile());
}
