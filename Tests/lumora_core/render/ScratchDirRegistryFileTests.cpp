/*
 * Checks a per-user text registry of folders, in which each line holds an owner count, a tab and a
 * path. The cases drive recording, forgetting, pruning and parsing, then compare the returned
 * folders with the raw bytes on disk. Cases that touch the real registry location run as a pair of
 * tests: a parent starts a sandboxed child, and the child does the work after confirming that the
 * registry lies under its own working folder. Shared state is the registry file and its lock file,
 * so the later cases cover a lock held by another process and many threads changing counts at
 * once.
 */
#include <gtest/gtest.h>

#include "lumora_core/render/ScratchDirRegistryFile.h"

#include "Support/LoggingTestHelpers.h"
#include "Support/LumoraTestSupport.h"
#include "Support/SandboxedChildProcess.h"
#include "Support/ScratchTestSupport.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

using lumora::ScratchDirRegistryFile;

namespace
{
/** Inside a sandboxed child: the registry lies in the child's own working folder. */
struct RegistrySandbox
{
    // Evaluated in the child, where the working folder is the fresh one made by the parent. The
    // cases assert it before their first write, so a registry path that resolves elsewhere ends
    // the test with that registry unchanged.
    bool isolated() const
    {
        return ScratchDirRegistryFile::registryFile().isAChildOf (juce::File::getCurrentWorkingDirectory());
    }

    // Reads raw bytes rather than going through parse(), so line endings and counts are compared
    // exactly. The load result is not checked: a registry that does not exist reads the same as an
    // empty one.
    std::string registryBytes() const
    {
        juce::MemoryBlock data;
        ScratchDirRegistryFile::registryFile().loadFileAsData (data);
        return { static_cast<const char*> (data.getData()), data.getSize() };
    }
};
/** The registry is per user: each case runs in a child process of its own with
    a fresh working folder, HOME and configuration folder. */
#define REGISTRY_CASE(name)                                                                          \
    TEST (ScratchDirRegistryFile, name)                                                              \
    {                                                                                                \
        lumora::test::TempFolder folder;                                                             \
        const auto run = lumora::test::runSandboxedChild ("ScratchDirRegistryFile.ChildEntry_" #name, \
                                                          folder.get());                            \
        EXPECT_TRUE (run.passed ("ScratchDirRegistryFile.ChildEntry_" #name)) << run.output;        \
    }                                                                                                \
    TEST (ScratchDirRegistryFile, ChildEntry_##name)
} // namespace

// The braces after the macro form the body of the ChildEntry_ test; the parent test of the plain
// name is generated in full by the macro and passes when its child run passes.
REGISTRY_CASE (RecordTwiceForgetTwice)
{
    LUMORA_REQUIRE_SANDBOXED_CHILD();
    RegistrySandbox sandbox;
    ASSERT_TRUE (sandbox.isolated());
    lumora::test::TempFolder work;
    const auto dir = work.get();

    // Reading before anything was recorded gives an empty list, not an error.
    EXPECT_TRUE (ScratchDirRegistryFile::readDirs().isEmpty());
    ASSERT_TRUE (ScratchDirRegistryFile::recordDir (dir));
    ASSERT_TRUE (ScratchDirRegistryFile::recordDir (dir));
    // Two records of one folder make a single line with count 2, not two lines, and readDirs()
    // lists the folder once.
    EXPECT_EQ (sandbox.registryBytes(), "2\t" + dir.getFullPathName().toStdString() + "\r\n");
    EXPECT_EQ (ScratchDirRegistryFile::readDirs(), juce::Array<juce::File> { dir });

    // Forgetting an unknown folder changes nothing, so after this pair of calls the count has gone
    // from 2 to 1.
    ScratchDirRegistryFile::forgetDir (work.child ("never-recorded"));
    ScratchDirRegistryFile::forgetDir (dir);
    EXPECT_EQ (sandbox.registryBytes(), "1\t" + dir.getFullPathName().toStdString() + "\r\n");
    // The count would reach 0 here, so the whole line goes instead of staying as "0" and the path.
    ScratchDirRegistryFile::forgetDir (dir);
    EXPECT_EQ (sandbox.registryBytes(), "");
    // A default-constructed File has no path and is refused.
    EXPECT_FALSE (ScratchDirRegistryFile::recordDir (juce::File()));

    // No staging file is left beside the registry.
    EXPECT_EQ (ScratchDirRegistryFile::registryFile().getParentDirectory().getNumberOfChildFiles (juce::File::findFiles, "*.tmp-*"), 0);
}

TEST (ScratchDirRegistryFile, ParseIgnoresBadLines)
{
    // Traced by line: /a occurs with 2 and 1, which add up to 3; counts 0 and -1 drop /b and /c; a
    // lone carriage return ends the /c line; "no tab", the empty count before /d and the empty
    // path after 5 are dropped; "3x" reads as 3; blanks around the /f line are trimmed.
    const auto entries = ScratchDirRegistryFile::parse ("2\t/a\r\n0\t/b\n-1\t/c\rno tab\n\t/d\n3x\t/e\n1\t/a\n  4\t/f  \n5\t\n");
    const std::map<std::string, int> expected { { "/a", 3 }, { "/e", 3 }, { "/f", 4 } };
    EXPECT_EQ (entries, expected);
    // Serializing yields plain newlines, while the registry on disk has carriage return plus
    // newline, as the byte comparisons in the other cases show.
    EXPECT_EQ (ScratchDirRegistryFile::serialize (entries), "3\t/a\n3\t/e\n4\t/f\n");
}

REGISTRY_CASE (PruneKeepsOnlyFoldersWithSidecars)
{
    LUMORA_REQUIRE_SANDBOXED_CHILD();
    RegistrySandbox sandbox;
    ASSERT_TRUE (sandbox.isolated());
    lumora::test::TempFolder work;
    const auto withPart = work.child ("part");
    const auto withRtmp = work.child ("rtmp");
    const auto empty = work.child ("empty");
    const auto gone = work.child ("gone");
    // All four folders must exist and be recorded first, so that prune() has four entries to
    // judge; "gone" is deleted afterwards.
    for (const auto& d : { withPart, withRtmp, empty, gone })
    {
        ASSERT_TRUE (d.createDirectory());
        ASSERT_TRUE (ScratchDirRegistryFile::recordDir (d));
    }
    // The sidecars are empty, so a folder is kept for the name of the file in it, one for each of
    // the two scratch name forms. A plain x.wav does not keep its folder.
    withPart.getChildFile (".x.wav.part-12345678.lock").replaceWithText ("");
    withRtmp.getChildFile ("x.rtmp-0011.wav.lock").replaceWithText ("");
    empty.getChildFile ("x.wav").replaceWithText ("");
    ASSERT_TRUE (gone.deleteRecursively());

    EXPECT_TRUE (ScratchDirRegistryFile::prune());
    EXPECT_EQ (ScratchDirRegistryFile::readDirs(), (juce::Array<juce::File> { withPart, withRtmp }));
}

REGISTRY_CASE (RecordGivesUpWhileAnotherProcessHoldsTheLock)
{
    LUMORA_REQUIRE_SANDBOXED_CHILD();
    RegistrySandbox sandbox;
    ASSERT_TRUE (sandbox.isolated());
    lumora::test::TempFolder work;
    // The holder is a separate process, so the lock is contended across processes and not merely
    // between objects in this one.
    const pid_t holder = lumora::test::forkLockHolder (ScratchDirRegistryFile::lockFile());
    ASSERT_GT (holder, 0);

    lumora::test::CapturingLogger logger;
    // Starts as true so that the later check for false can pass only if recordDir() really
    // returned false.
    bool recorded = true;
    const auto started = juce::Time::getMillisecondCounterHiRes();
    {
        // The logger is swapped in just around the call, and its scope ends before the captured
        // lines are read.
        lumora::test::ScopedCurrentLogger scoped (&logger);
        recorded = ScratchDirRegistryFile::recordDir (work.get());
    }
    const auto waited = juce::Time::getMillisecondCounterHiRes() - started;
    // The holder is killed before the checks, which frees the lock for the last recordDir() and
    // leaves no child behind if a check fails.
    lumora::test::killChild (holder);

    EXPECT_FALSE (recorded);
    EXPECT_GE (waited, 2000.0); // it retried for its full budget before giving up
    EXPECT_TRUE (logger.getLines().joinIntoString ("\n").contains (
        "recordDir aborted (could not acquire cross-process lock) for '" + work.get().getFullPathName() + "'"));
    // Without the lock nothing is written, not even an empty registry.
    EXPECT_FALSE (ScratchDirRegistryFile::registryFile().existsAsFile());
    EXPECT_TRUE (ScratchDirRegistryFile::recordDir (work.get()));
}

// Threads that record and forget folders at once share rewrites of the
// registry, and every change is counted: a shared folder holds one owner per
// live record, and each thread's own folder its thread's records, until all
// are forgotten.
REGISTRY_CASE (ConcurrentRecordsAndForgetsAreAllCounted)
{
    LUMORA_REQUIRE_SANDBOXED_CHILD();
    RegistrySandbox sandbox;
    ASSERT_TRUE (sandbox.isolated());
    lumora::test::TempFolder work;
    const auto shared = work.child ("shared");
    constexpr int threads = 8, rounds = 12;

    // Joins all workers before returning, which is what makes it sound for the threads to capture
    // body, and the bodies to capture the test's locals, by reference.
    auto runAll = [&] (auto&& body)
    {
        std::vector<std::thread> workers;
        for (int t = 0; t < threads; ++t)
            workers.emplace_back ([&body, t] { body (t); });
        for (auto& worker : workers)
            worker.join();
    };
    // Workers add up failed calls here and the main thread asserts after the join, since a fatal
    // assertion inside a worker would leave just that worker's function.
    std::atomic<int> failures { 0 };

    runAll ([&] (int t)
    {
        for (int i = 0; i < rounds; ++i)
        {
            failures += ScratchDirRegistryFile::recordDir (shared) ? 0 : 1;
            failures += ScratchDirRegistryFile::recordDir (work.child ("own" + juce::String (t))) ? 0 : 1;
        }
    });
    ASSERT_EQ (failures.load(), 0);
    auto entries = ScratchDirRegistryFile::parse (juce::String (sandbox.registryBytes()));
    // 8 threads times 12 rounds give 96 owners of the shared folder and 12 of each own folder. A
    // folder lost from the registry would read as 0 here and fail the comparison.
    EXPECT_EQ (entries[shared.getFullPathName().toStdString()], threads * rounds);
    for (int t = 0; t < threads; ++t)
        EXPECT_EQ (entries[work.child ("own" + juce::String (t)).getFullPathName().toStdString()], rounds) << t;

    // Half the records go, while the other half of the threads record again.
    runAll ([&] (int t)
    {
        for (int i = 0; i < rounds; ++i)
        {
            // Four even threads forget 48 times and four odd ones record 48 times, so the count
            // ends at 96 again. It cannot fall below 96 - 48 = 48 on the way, so the result does
            // not depend on how the threads interleave.
            if (t % 2 == 0)
                ScratchDirRegistryFile::forgetDir (shared);
            else
                failures += ScratchDirRegistryFile::recordDir (shared) ? 0 : 1;
            ScratchDirRegistryFile::forgetDir (work.child ("own" + juce::String (t)));
        }
    });
    ASSERT_EQ (failures.load(), 0);
    // The own folders were each recorded 12 times and forgotten 12 times, so the shared line is
    // all that remains.
    EXPECT_EQ (sandbox.registryBytes(), std::to_string (threads * rounds) + "\t" + shared.getFullPathName().toStdString() + "\r\n");

    // The final 8 * 12 = 96 forgets match the 96 live records exactly and empty the registry.
    runAll ([&] (int)
    {
        for (int i = 0; i < rounds; ++i)
            ScratchDirRegistryFile::forgetDir (shared);
    });
    EXPECT_EQ (sandbox.registryBytes(), "");
    EXPECT_EQ (ScratchDirRegistryFile::registryFile().getParentDirectory().getNumberOfChildFiles (juce::File::findFiles, "*.tmp-*"), 0);
}
