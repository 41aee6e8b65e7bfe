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

} // namespace lumora::test
