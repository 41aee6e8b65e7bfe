#pragma once

// Helpers for tests of scratch files: a forked process that holds an advisory
// lock until it is killed, and sidecar fixtures.

#include "lumora_core/render/AtomicAudioFileWriter.h"
#include "lumora_core/render/OsAdvisoryLock.h"

#include <juce_core/juce_core.h>

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

namespace lumora::test
{
/** A forked child that takes `OsAdvisoryLock::tryAcquire` on `file` and waits
    to be killed. The pid once the lock is held, -1 when it could not be taken. */
inline pid_t forkLockHolder (const juce::File& file)
{
    int fds[2];
    if (::pipe (fds) != 0)
        return -1;
    OsAdvisoryLock lock;
    const pid_t child = ::fork();
    if (child == 0)
    {
        ::close (fds[0]);
        const char ok = lock.tryAcquire (file) ? 'y' : 'n';
        (void) ::write (fds[1], &ok, 1);
        for (;;)
            ::pause();
    }
    ::close (fds[1]);
    char reply = 'n';
    const auto n = ::read (fds[0], &reply, 1);
    ::close (fds[0]);
    if (n != 1 || reply != 'y')
    {
        if (child > 0)
        {
            ::kill (child, SIGKILL);
            ::waitpid (child, nullptr, 0);
        }
        return -1;
    }
    return child;
}

/** Kills and reaps a child of forkLockHolder. */
inline void killChild (pid_t child)
{
    if (child > 0)
    {
        ::kill (child, SIGKILL);
        ::waitpid (child, nullptr, 0);
    }
}

/** A pid that no process has. */
inline constexpr int kDeadPid = 2147483600;

inline SidecarMeta sidecarFor (const std::string& id, int pid, juce::int64 startMs, juce::int64 maxMs = 0)
{
    return { id, scratchHostName().toStdString(), pid, startMs, maxMs };
}
/** For its life every staging and scratch stream of the process refuses, with
    `errorNumber`, the bytes of a file past `maxFileBytes`, as RLIMIT_FSIZE
    (EFBIG) or a volume that is full at that size (ENOSPC) would. */
struct ScopedFileSizeLimit
{
    ScopedFileSizeLimit (juce::int64 maxFileBytes, int errorNumber)
    {
        lumora::detail::StagingOutputStream::setFileSizeLimitForTesting (maxFileBytes, errorNumber);
    }
    ~ScopedFileSizeLimit() { lumora::detail::StagingOutputStream::setFileSizeLimitForTesting (0, 0); }
    ScopedFileSizeLimit (const ScopedFileSizeLimit&) = delete;
    ScopedFileSizeLimit& operator= (const ScopedFileSizeLimit&) = delete;
};

/** An output folder "out" in `parent` that a render's folder can be swapped
    for: swap() moves it to "moved" and puts a symbolic link to "decoy" in its
    place, with a decoy file of each given name behind the link. */
struct SwappableFolder
{
    explicit SwappableFolder (const juce::File& parent)
        : folder (parent.getChildFile ("out")), moved (parent.getChildFile ("moved")), decoy (parent.getChildFile ("decoy"))
    {
        folder.createDirectory();
        decoy.createDirectory();
    }

    bool swap (const juce::StringArray& decoyNames) const
    {
        if (! folder.moveFileTo (moved) || ::symlink (decoy.getFullPathName().toRawUTF8(), folder.getFullPathName().toRawUTF8()) != 0)
            return false;
        for (const auto& name : decoyNames)
            if (! decoy.getChildFile (name).replaceWithText ("decoy"))
                return false;
        return true;
    }

    juce::File folder, moved, decoy;
};

} // namespace lumora::test
