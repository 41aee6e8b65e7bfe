/*
 * Covers the pieces that decide whether a scratch file still has an owner. Sidecar text is parsed,
 * written and read back, and scratch ids are taken from file names. Advisory locks are tried
 * between objects in one process and against a forked holder, while process liveness is checked by
 * pid and host name. The last case follows in-process reservations through moves and scope ends;
 * they live in a singleton, so it must leave none behind.
 */
#include <gtest/gtest.h>

#include "lumora_core/render/OsAdvisoryLock.h"

#include "Support/LumoraTestSupport.h"
#include "Support/ScratchTestSupport.h"

#include <csignal>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

using lumora::LockProbe;
using lumora::OsAdvisoryLock;
using lumora::SidecarMeta;

namespace
{
// Takes the numbers as text, so that the cases can pass malformed values which an integer
// parameter could not carry.
std::string sidecarText (const std::string& pid, const std::string& start, const std::string& max)
{
    return "uuid=abcd1234\nhostname=box\npid=" + pid + "\nstartEpochMs=" + start + "\nmaxRenderDurationMs=" + max + "\n";
}

} // namespace

TEST (ScratchSidecar, ParseAcceptsAndRefusesByFieldRules)
{
    struct Case
    {
        std::string pid, start, max;
        bool parses;
    };
    // The first two rows sit on either side of the duration limit, which is 21600000 below the
    // largest signed 64-bit value. The pid must be above zero, while start and duration may be 0.
    // Numbers must be bare digits: a sign, a leading blank, a fraction or trailing letters refuse
    // the whole sidecar.
    const Case cases[] = {
        { "42", "0", "9223372036833175807", true },
        { "42", "0", "9223372036833175808", false },
        { "0", "0", "0", false },
        { "-1", "0", "0", false },
        { "42x", "0", "0", false },
        { "42", "1.5", "0", false },
        { "42", "-1", "0", false },
        { "42", "0", "-5", false },
        { "42", "0", "99999999999999999999999", false }, // saturates above the limit
        { "42", " 1", "0", false },
        { "+42", "0", "0", false },
        { "-", "0", "0", false },
        { "", "0", "0", false },
    };
    for (const auto& c : cases)
        EXPECT_EQ (SidecarMeta::parse (sidecarText (c.pid, c.start, c.max)).has_value(), c.parses)
            << c.pid << " " << c.start << " " << c.max;
}

TEST (ScratchSidecar, ParseNeedsEveryKeyAndIgnoresNoise)
{
    const auto full = sidecarText ("7", "5", "9");
    // Cuts the text just before its last key, so four of the five keys remain, and one missing key
    // is enough to refuse it.
    const auto cut = full.substr (0, full.find ("maxRenderDurationMs"));
    EXPECT_FALSE (SidecarMeta::parse (cut).has_value());
    EXPECT_FALSE (SidecarMeta::parse ("").has_value());
    EXPECT_FALSE (SidecarMeta::parse ("  \n\t\n").has_value());

    // Carriage return, newline and the pair of them each end a line, and the last line needs no
    // ending. A value runs from the first equals sign, so the host is "h=x". Unknown keys and
    // lines without an equals sign are skipped, and of two pid lines the later wins: 5, not 3.
    const auto parsed = SidecarMeta::parse ("noise\r\n\r\nuuid=u\rhostname=h=x\r\nother=1\npid=3\nstartEpochMs=4\npid=5\nmaxRenderDurationMs=6");
    ASSERT_TRUE (parsed.has_value());
    EXPECT_EQ (parsed->uuid, "u");
    EXPECT_EQ (parsed->hostname, "h=x");
    EXPECT_EQ (parsed->pid, 5);
    EXPECT_EQ (parsed->startEpochMs, 4);
    EXPECT_EQ (parsed->maxRenderDurationMs, 6);
}

TEST (ScratchSidecar, WrittenWithCrLfAndRoundTrips)
{
    lumora::test::TempFolder folder;
    // Uses the largest duration that parse() accepts, so the round trip also covers the limit
    // itself.
    SidecarMeta meta { "0123abcd", "host one", 1234, 1700000000123LL, SidecarMeta::kMaxRenderDurationMs };
    const auto file = folder.child ("out.wav.part-0123abcd.lock");
    ASSERT_TRUE (lumora::writeSidecarTextAtomically (file, meta.serialize()));

    juce::MemoryBlock bytes;
    ASSERT_TRUE (file.loadFileAsData (bytes));
    const std::string onDisk (static_cast<const char*> (bytes.getData()), bytes.getSize());
    // The exact bytes pin the key order and the line endings; the blank in the host name is stored
    // as it is.
    EXPECT_EQ (onDisk, "uuid=0123abcd\r\nhostname=host one\r\npid=1234\r\nstartEpochMs=1700000000123\r\nmaxRenderDurationMs=9223372036833175807\r\n");

    const auto parsed = SidecarMeta::parse (onDisk);
    ASSERT_TRUE (parsed.has_value());
    EXPECT_EQ (*parsed, meta);

    // Only the sidecar is left: the staging file was renamed into place.
    EXPECT_EQ (folder.get().getNumberOfChildFiles (juce::File::findFilesAndDirectories | juce::File::ignoreHiddenFiles, "*"), 1);
    // The count above skips hidden files and would miss a staging file whose name starts with a
    // dot, so those are searched for separately.
    EXPECT_EQ (folder.get().getNumberOfChildFiles (juce::File::findFiles, ".bsc-*"), 0);
}

TEST (ScratchSidecar, ScratchIdComesFromTheName)
{
    // A .part- id runs to the end of the name, whereas a .rtmp- id stops before the extension, if
    // there is one. When both markers occur the .rtmp- one decides, so the fourth name gives "y".
    // A name with neither gives an empty id.
    const std::pair<std::string, std::string> cases[] = {
        { "song.wav.part-0a1b2c3d", "0a1b2c3d" },
        { "song.rtmp-00112233445566778899aabbccddeeff.wav", "00112233445566778899aabbccddeeff" },
        { "song.rtmp-abc", "abc" },
        { "a.part-x.rtmp-y.wav", "y" },
        { "song.wav", "" },
    };
    for (const auto& [name, id] : cases)
        EXPECT_EQ (lumora::scratchIdFromFileName (name), id) << name;
}

TEST (AdvisoryLock, ProbeAndAcquireExcludeEachOther)
{
    lumora::test::TempFolder folder;
    const auto missing = folder.child ("missing.lock");
    OsAdvisoryLock prober;
    // Probing must not create the file; tryAcquire() below does create it.
    EXPECT_EQ (prober.probe (missing), LockProbe::Unsupported);
    EXPECT_FALSE (missing.exists());

    const auto file = folder.child ("a.lock");
    OsAdvisoryLock first, second;
    ASSERT_TRUE (first.tryAcquire (file));
    EXPECT_TRUE (file.existsAsFile());
    // Both objects belong to this process, so the lock has to exclude by open file and not by
    // process. Classic POSIX record locks would let the second one in.
    EXPECT_FALSE (second.tryAcquire (file));
    EXPECT_EQ (prober.probe (file), LockProbe::Held);
    EXPECT_FALSE (prober.isHeld());

    OsAdvisoryLock moved (std::move (first));
    // Moving hands over the held lock, and the source reports that it holds nothing, so there is
    // one owner to release it.
    EXPECT_FALSE (first.isHeld());
    EXPECT_TRUE (moved.isHeld());
    moved.release();
    EXPECT_EQ (prober.probe (file), LockProbe::Acquired);
    // Succeeds although the probe has just reported Acquired, so a probe lets go of the lock it
    // took for the test.
    EXPECT_TRUE (second.tryAcquire (file));
}

// A descriptor that survived exec would be inherited by any program started meanwhile, and the
// lock file would stay open there after its owner closed it.
TEST (AdvisoryLock, DescriptorIsCloseOnExec)
{
    lumora::test::TempFolder folder;
    OsAdvisoryLock lock;
    ASSERT_TRUE (lock.tryAcquire (folder.child ("c.lock")));
    // Find the descriptor that points at the file and check its flag.
    bool found = false;
    for (int fd = 3; fd < 1024 && ! found; ++fd)
    {
        char target[4096] = {};
        const auto link = "/proc/self/fd/" + std::to_string (fd);
        // readlink() adds no terminator. The zeroed buffer and the one byte held back keep the
        // target a valid C string.
        const auto n = ::readlink (link.c_str(), target, sizeof (target) - 1);
        if (n > 0 && juce::String (target) == folder.child ("c.lock").getFullPathName())
        {
            found = true;
            EXPECT_NE (::fcntl (fd, F_GETFD) & FD_CLOEXEC, 0);
        }
    }
    EXPECT_TRUE (found);
}

TEST (AdvisoryLock, KilledHolderFreesTheLock)
{
    lumora::test::TempFolder folder;
    const auto file = folder.child ("held.lock");
    const pid_t child = lumora::test::forkLockHolder (file);
    ASSERT_GT (child, 0);

    OsAdvisoryLock probe;
    EXPECT_EQ (probe.probe (file), LockProbe::Held);
    EXPECT_TRUE (lumora::pidAlive (child, lumora::scratchHostName()));

    lumora::test::killChild (child);
    // The killed child had no chance to release anything itself; the system drops the lock when
    // the process ends.
    EXPECT_EQ (probe.probe (file), LockProbe::Acquired);
    EXPECT_FALSE (lumora::pidAlive (child, lumora::scratchHostName()));
}

TEST (OwnerLiveness, ThisProcessOtherHostsAndDeadPids)
{
    const auto host = lumora::scratchHostName();
    EXPECT_TRUE (lumora::pidAlive (static_cast<int> (::getpid()), host));
    // The number is above the highest pid Linux hands out, so no such process can exist on this
    // host. With another host name or an empty one the pid cannot be judged from here, and the
    // owner counts as alive.
    EXPECT_FALSE (lumora::pidAlive (2147483600, host));
    EXPECT_TRUE (lumora::pidAlive (2147483600, host + "-elsewhere"));
    EXPECT_TRUE (lumora::pidAlive (2147483600, ""));
}

TEST (OwnerLiveness, LocalVolumes)
{
    lumora::test::TempFolder folder;
    EXPECT_TRUE (lumora::isLocalVolume (folder.get()));
    // A path that cannot be examined counts as local.
    EXPECT_TRUE (lumora::isLocalVolume (juce::File ("/no/such/path/here"))); // statfs fails
}

TEST (ScratchRegistry, ReservationsComeAndGo)
{
    auto& registry = lumora::RenderScratchRegistry::instance();
    {
        auto a = registry.reserve ("res-a");
        auto b = registry.reserve ("res-b");
        EXPECT_TRUE (registry.isReserved ("res-a"));
        EXPECT_TRUE (registry.isReserved ("res-b"));
        // Ids are compared with case.
        EXPECT_FALSE (registry.isReserved ("RES-A"));

        // The reservation follows the object: a becomes inactive, while res-a stays reserved
        // through moved.
        lumora::ScopedScratchReservation moved (std::move (a));
        EXPECT_FALSE (a.isActive());
        {
            // Takes over res-b and is destroyed at the closing brace, which ends that reservation.
            auto gone = std::move (b);
        }
        EXPECT_FALSE (registry.isReserved ("res-b"));
        EXPECT_TRUE (registry.isReserved ("res-a"));

        auto c = registry.reserve ("res-c");
        c = std::move (moved); // drops res-c, takes res-a
        EXPECT_FALSE (registry.isReserved ("res-c"));
        EXPECT_TRUE (registry.isReserved ("res-a"));
    }
    // The assigned c was the last holder of res-a, so the end of the block frees it.
    EXPECT_FALSE (registry.isReserved ("res-a"));
}
