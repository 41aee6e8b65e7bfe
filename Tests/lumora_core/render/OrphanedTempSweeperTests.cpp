/*
 * Checks which leftover render files a sweep may delete. A scratch file is paired with a sidecar,
 * named after it plus ".lock", whose text gives an id, a host, a process id and a start time. The
 * tests write such pairs with back-dated starts, sweep at a chosen clock value, and compare both
 * the returned count and the files left on disk. Tests that use the per-user folder registry run
 * as a pair: the outer test starts a sandboxed child process, and the child does the work.
 */
#include <gtest/gtest.h>

#include "lumora_core/render/OrphanedTempSweeper.h"
#include "lumora_core/render/OsAdvisoryLock.h"
#include "lumora_core/render/RenderInfrastructure.h"
#include "lumora_core/render/ScratchDirRegistryFile.h"

#include "Support/LoggingTestHelpers.h"
#include "Support/LumoraTestSupport.h"
#include "Support/SandboxedChildProcess.h"
#include "Support/ScratchTestSupport.h"

#include <unistd.h>

using lumora::OrphanedTempSweeper;
using lumora::SweepMode;

namespace
{
constexpr juce::int64 kDay = 86400000;

struct Orphan
{
    juce::File scratch, sidecar;

    bool bothExist() const { return scratch.existsAsFile() && sidecar.existsAsFile(); }
    bool bothGone() const { return ! scratch.exists() && ! sidecar.exists(); }
};

// The sidecar name is the full scratch name, extension included, plus ".lock". Without a scratch
// file only the sidecar is written, as when the audio has already gone but its lock was left
// behind.
Orphan makeOrphan (const juce::File& folder, const juce::String& scratchName, const juce::String& sidecarText,
                   bool withScratch = true)
{
    Orphan o { folder.getChildFile (scratchName), folder.getChildFile (scratchName + ".lock") };
    if (withScratch)
        o.scratch.replaceWithText ("audio");
    o.sidecar.replaceWithText (sidecarText);
    return o;
}

juce::String sidecarText (const std::string& id, int pid, juce::int64 start, juce::int64 maxMs = 0)
{
    return lumora::test::sidecarFor (id, pid, start, maxMs).serialize();
}
} // namespace

TEST (OrphanedTempSweeper, ReapsAgedLocalOrphansOfEitherForm)
{
    lumora::test::TempFolder folder;
    const auto now = OrphanedTempSweeper::currentTimeMs();
    // One millisecond past the 24-hour gate, the youngest age at which these orphans may go.
    const auto aged = now - kDay - 1;
    const std::string rtmpId = "00112233445566778899aabbccddeeff";

    // The id appears in the name in two forms: eight hex digits after the extension, or thirty-two
    // between the base name and the extension. In both it has to equal the id inside the sidecar.
    const auto part = makeOrphan (folder.get(), "a.wav.part-0a1b2c3d", sidecarText ("0a1b2c3d", lumora::test::kDeadPid, aged));
    EXPECT_EQ (OrphanedTempSweeper::sweepOnceAt ({ folder.get() }, SweepMode::InterimStartupManual, now), 1);
    EXPECT_TRUE (part.bothGone());

    const auto rtmp = makeOrphan (folder.get(), "a.rtmp-" + juce::String (rtmpId) + ".wav",
                                  sidecarText (rtmpId, lumora::test::kDeadPid, aged));
    const auto alone = makeOrphan (folder.get(), "b.wav.part-ffff0000",
                                   sidecarText ("ffff0000", lumora::test::kDeadPid, aged), false);
    // The sidecar text alone would qualify, but the file name carries no scratch id. An ordinary
    // file that happens to end in ".lock" is left in place.
    const auto unrelated = folder.child ("keep.wav.lock");
    unrelated.replaceWithText (sidecarText ("x", lumora::test::kDeadPid, aged));
    // Listing the folder twice does not raise the count. The manual sweep just before, at the same
    // clock value, has not started the background throttle either, or nothing would be reaped
    // here.
    EXPECT_EQ (OrphanedTempSweeper::sweepOnceAt ({ folder.get(), folder.get() }, SweepMode::BackgroundContinuous, now), 2);
    EXPECT_TRUE (rtmp.bothGone());
    EXPECT_FALSE (alone.sidecar.exists());
    EXPECT_TRUE (unrelated.existsAsFile());
}

TEST (OrphanedTempSweeper, KeepsWhatMayStillBeOwned)
{
    lumora::test::TempFolder folder;
    const auto now = OrphanedTempSweeper::currentTimeMs();
    const auto aged = now - kDay - 1;
    const int dead = lumora::test::kDeadPid;
    const int self = static_cast<int> (::getpid());

    struct Case
    {
        const char* what;
        std::string nameId;
        juce::String text;
    };
    // Each case fails one condition for deletion. A start exactly 24 hours ago is still kept,
    // because the age has to exceed the gate. A sidecar that states a maximum length of 100000000
    // ms is kept for that time plus 21600000 ms, six hours, so its gate is 121600000 ms instead of
    // 86400000. The process id of another computer says nothing about a process here, so that pair
    // stays even after thirty days.
    const Case cases[] = {
        { "exactly at the 24 h gate", "10000001", sidecarText ("10000001", dead, now - kDay) },
        { "owner alive", "10000002", sidecarText ("10000002", self, aged) },
        { "corrupt sidecar", "10000003", "uuid=10000003\nhostname=x\npid=42x\n" },
        { "uuid differs from the name", "10000004", sidecarText ("99999999", dead, aged) },
        { "long render not yet over", "10000005", sidecarText ("10000005", dead, now - 100000000 - 21600000, 100000000) },
        { "another computer", "10000006", lumora::SidecarMeta { "10000006", "elsewhere", dead, aged - 30 * kDay, 0 }.serialize() },
    };
    std::vector<Orphan> orphans;
    for (const auto& c : cases)
        orphans.push_back (makeOrphan (folder.get(), "o.wav.part-" + juce::String (c.nameId), c.text));

    // A held lock (another descriptor of this process) and an id reserved here.
    const auto held = makeOrphan (folder.get(), "h.wav.part-20000001", sidecarText ("20000001", dead, aged));
    // The holder stays in scope for both sweeps. If it were released earlier, this pair would be
    // an ordinary aged orphan.
    lumora::OsAdvisoryLock holder;
    ASSERT_TRUE (holder.tryAcquire (held.sidecar));
    // No lock is held on this pair; the reserved id is the only thing that protects it.
    const auto reserved = makeOrphan (folder.get(), "r.wav.part-20000002", sidecarText ("20000002", dead, aged));
    const auto reservation = lumora::RenderScratchRegistry::instance().reserve ("20000002");

    EXPECT_EQ (OrphanedTempSweeper::sweepOnceAt ({ folder.get() }, SweepMode::InterimStartupManual, now), 0);
    for (size_t i = 0; i < orphans.size(); ++i)
        EXPECT_TRUE (orphans[i].bothExist()) << cases[i].what;
    EXPECT_TRUE (held.bothExist());
    EXPECT_TRUE (reserved.bothExist());

    // One millisecond past each gate the eligible ones go.
    EXPECT_EQ (OrphanedTempSweeper::sweepOnceAt ({ folder.get() }, SweepMode::InterimStartupManual, now + 1), 2);
    // These indexes follow the order of the table above, so a case inserted there shifts them. The
    // count of 2 also covers the locked and the reserved pair, which must not have gone.
    EXPECT_TRUE (orphans[0].bothGone());
    EXPECT_TRUE (orphans[4].bothGone());
    EXPECT_TRUE (orphans[1].bothExist());
    EXPECT_TRUE (orphans[5].bothExist());
}

TEST (OrphanedTempSweeper, BackgroundSweepsAreThrottledPerFolder)
{
    lumora::test::TempFolder folder;
    const auto a = folder.child ("a");
    const auto b = folder.child ("b");
    const juce::int64 t = 5000000;
    // The call both asks and records: a background call that is let through starts a new period of
    // 30000 ms for that folder. Neither a refused call nor a manual one restarts it, which is why
    // t + 30000 is let through after two calls at t + 29999. That call starts the next period, so
    // t + 30001 is refused.
    EXPECT_FALSE (OrphanedTempSweeper::shouldSkipThrottledDir (a, SweepMode::BackgroundContinuous, t));
    EXPECT_TRUE (OrphanedTempSweeper::shouldSkipThrottledDir (a, SweepMode::BackgroundContinuous, t + 29999));
    EXPECT_FALSE (OrphanedTempSweeper::shouldSkipThrottledDir (b, SweepMode::BackgroundContinuous, t + 29999));
    EXPECT_FALSE (OrphanedTempSweeper::shouldSkipThrottledDir (a, SweepMode::InterimStartupManual, t + 29999));
    EXPECT_FALSE (OrphanedTempSweeper::shouldSkipThrottledDir (a, SweepMode::BackgroundContinuous, t + 30000));
    EXPECT_TRUE (OrphanedTempSweeper::shouldSkipThrottledDir (a, SweepMode::BackgroundContinuous, t + 30001));

    // A throttled folder is not swept at all.
    ASSERT_TRUE (a.createDirectory());
    const auto now = OrphanedTempSweeper::currentTimeMs();
    const auto orphan = makeOrphan (a, "x.wav.part-30000001", sidecarText ("30000001", lumora::test::kDeadPid, now - 2 * kDay));
    // This is 2 ms after the last background call that was let through, so the folder is still
    // throttled. The manual sweep that follows ignores the throttle and takes the orphan.
    EXPECT_EQ (OrphanedTempSweeper::sweepOnceAt ({ a }, SweepMode::BackgroundContinuous, t + 30002), 0);
    EXPECT_TRUE (orphan.bothExist());
    EXPECT_EQ (OrphanedTempSweeper::sweepOnceAt ({ a }, SweepMode::InterimStartupManual, now), 1);
}

TEST (OrphanedTempSweeper, CapsOneScanAt5000Sidecars)
{
    lumora::test::TempFolder folder;
    const auto now = OrphanedTempSweeper::currentTimeMs();
    for (int i = 0; i < 5001; ++i)
    {
        // Counting up from 0x40000000 keeps each id at eight hex digits without padding. Only
        // sidecars are written, since the cap counts those.
        const auto id = juce::String::toHexString (0x40000000 + i);
        folder.child ("c.wav.part-" + id + ".lock").replaceWithText (lumora::test::sidecarFor (id.toStdString(), lumora::test::kDeadPid, now - 2 * kDay).serialize());
    }

    lumora::test::CapturingLogger logger;
    int reaped = 0;
    {
        // The logger is installed for the sweep alone, so the captured lines come from nothing
        // else in the test.
        lumora::test::ScopedCurrentLogger scoped (&logger);
        reaped = OrphanedTempSweeper::sweepOnceAt ({ folder.get() }, SweepMode::InterimStartupManual, now);
    }
    EXPECT_EQ (reaped, 5000);
    EXPECT_TRUE (logger.getLines().joinIntoString ("\n").contains (
        "Sweep hit the per-scan cap of 5000 sidecars; remaining orphans deferred to a later sweep."));
    // The one sidecar beyond the cap was put off, not lost: the next sweep finds it.
    EXPECT_EQ (OrphanedTempSweeper::sweepOnceAt ({ folder.get() }, SweepMode::InterimStartupManual, now), 1);
}

TEST (RenderInfrastructure, StartupSweepsRegisteredFoldersAndTempThenPrunes)
{
    lumora::test::TempFolder folder;
    // The child runs one test, chosen by name, so this text has to match the test below exactly.
    const auto run = lumora::test::runSandboxedChild ("RenderInfrastructure.ChildEntry_StartupSweep", folder.get());
    EXPECT_TRUE (run.passed ("RenderInfrastructure.ChildEntry_StartupSweep")) << run.output;
}

// Runs in a sandboxed child: the registry is per user.
TEST (RenderInfrastructure, ChildEntry_StartupSweep)
{
    LUMORA_REQUIRE_SANDBOXED_CHILD();
    // This has to come before the first write to the registry. If the file lay outside the
    // sandbox, the test would change the real one of the user.
    ASSERT_TRUE (lumora::ScratchDirRegistryFile::registryFile().isAChildOf (juce::File::getCurrentWorkingDirectory()));

    lumora::test::TempFolder registered;
    ASSERT_TRUE (lumora::ScratchDirRegistryFile::recordDir (registered.get()));
    const auto now = OrphanedTempSweeper::currentTimeMs();
    const auto inRegistered = makeOrphan (registered.get(), "a.wav.part-51000001",
                                          sidecarText ("51000001", lumora::test::kDeadPid, now - 2 * kDay));
    // The temporary directory may be shared with other processes, so a random id avoids a clash
    // with their files.
    const auto id = lumora::detail::randomHexId (8);
    const auto inTemp = makeOrphan (juce::File::getSpecialLocation (juce::File::tempDirectory),
                                    "startup-sweep-test.wav.part-" + id,
                                    sidecarText (id.toStdString(), lumora::test::kDeadPid, now - 2 * kDay));

    // At least 2, not exactly 2, because the temporary directory may hold other orphans that are
    // reaped in the same sweep.
    EXPECT_GE (lumora::runInterimOrphanSweep(), 2);
    EXPECT_TRUE (inRegistered.bothGone());
    EXPECT_TRUE (inTemp.bothGone());
    EXPECT_TRUE (lumora::ScratchDirRegistryFile::readDirs().isEmpty()); // pruned: no sidecar left there
}

TEST (RenderInfrastructure, TheSweepLineIsAStartupTraceLineWrittenOnlyWhenSomethingWasReaped)
{
    lumora::test::TempFolder folder;
    // A temporary folder of the child's own, so that only this test's orphans are counted.
    const auto temp = folder.get().getChildFile ("tmp-of-child");
    ASSERT_TRUE (temp.createDirectory().wasOk());
    LUMORA_EXPECT_CHILD_PASSES ("RenderInfrastructure.ChildEntry_SweepLine", folder.get(),
                                { { "TMPDIR", temp.getFullPathName().toRawUTF8() } });
}

TEST (RenderInfrastructure, ChildEntry_SweepLine)
{
    LUMORA_REQUIRE_SANDBOXED_CHILD();
    lumora::test::ScopedQuietLogSwitches quiet;
    // The count is part of the text, so this line can only match a sweep that reaped three.
    const juce::String line = "[TRACE] [LumoraInitialization] Interim orphan sweep reaped 3 stale render scratch set(s).";

    struct Case { const char* name; int orphans; const char* traceSwitch; bool written; };
    const Case cases[] = {
        { "three reaped, start-up trace", 3, "LUMORA_STARTUP_TRACE", true },
        { "three reaped, render trace alone", 3, "LUMORA_RENDER_TRACE", false },
        { "nothing to reap, start-up trace", 0, "LUMORA_STARTUP_TRACE", false },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        lumora::test::TempFolder a;
        ASSERT_TRUE (lumora::ScratchDirRegistryFile::recordDir (a.get()));
        const auto now = OrphanedTempSweeper::currentTimeMs();
        for (int i = 0; i < c.orphans; ++i)
        {
            // Eight decimal digits are also eight hex digits, so the number serves directly as a
            // scratch id.
            const auto id = juce::String (52000001 + i);
            makeOrphan (a.get(), "o" + juce::String (i) + ".wav.part-" + id,
                        sidecarText (id.toStdString(), lumora::test::kDeadPid, now - 2 * kDay));
        }

        // With the other switches quiet, this is the only trace switch on, and it goes out of
        // scope before the next case.
        const lumora::test::ScopedEnv trace (c.traceSwitch, "1");
        lumora::test::CapturingLogger logger;
        int reaped = -1;
        {
            lumora::test::ScopedCurrentLogger scoped (&logger);
            reaped = lumora::runInterimOrphanSweep();
        }

        EXPECT_EQ (reaped, c.orphans);
        // StringArray::contains compares whole lines, so the prefix has to match as well. Where no
        // line is expected, the search below is wider and rules out the message in any wording
        // around it.
        EXPECT_EQ (logger.getLines().contains (line), c.written) << logger.getLines().joinIntoString ("\n");
        if (! c.written)
        {
            EXPECT_FALSE (logger.getLines().joinIntoString ("\n").contains ("Interim orphan sweep"));
        }
        // Pruned either way: A holds no sidecar any more.
        EXPECT_FALSE (lumora::ScratchDirRegistryFile::readDirs().contains (a.get()));
    }
}

TEST (OrphanedTempSweeper, UndeletableScratchKeepsItsSidecar)
{
    lumora::test::TempFolder folder;
    const auto now = OrphanedTempSweeper::currentTimeMs();
    const auto orphan = makeOrphan (folder.get(), "u.wav.part-60000001",
                                    sidecarText ("60000001", lumora::test::kDeadPid, now - 2 * kDay));
    const auto path = orphan.scratch.getFullPathName();
    // The immutable flag stops even root from deleting the file, which plain permissions would
    // not. Setting it needs a privilege and a file system that supports it, so the test is skipped
    // where the command fails.
    if (std::system (("chattr +i '" + path + "' 2>/dev/null").toRawUTF8()) != 0)
        GTEST_SKIP() << "chattr +i is not available here";

    lumora::test::CapturingLogger logger;
    int reaped = -1;
    {
        lumora::test::ScopedCurrentLogger scoped (&logger);
        reaped = OrphanedTempSweeper::sweepOnceAt ({ folder.get() }, SweepMode::InterimStartupManual, now);
    }
    (void) std::system (("chattr -i '" + path + "'").toRawUTF8());

    // The flag has been cleared by now, before any check, so that the temporary folder can be
    // removed even when one fails.
    EXPECT_EQ (reaped, 0);
    EXPECT_TRUE (orphan.bothExist());
    // The scratch file is deleted first and the sidecar only after that succeeds. A sweep finds
    // orphans through their sidecars, so in the other order a failed deletion would leave audio
    // that no later sweep could find.
    EXPECT_TRUE (logger.getLines().joinIntoString ("\n").contains ("Reap skipped: failed to delete scratch '" + path
                                                                   + "'; keeping its sidecar so the orphan stays discoverable next sweep."));
    EXPECT_EQ (OrphanedTempSweeper::sweepOnceAt ({ folder.get() }, SweepMode::InterimStartupManual, now), 1);
}
