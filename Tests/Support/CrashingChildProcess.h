#pragma once

// Runs one child entry point of this test binary in a child process set up the
// way runSandboxedChild() sets it up (fresh working folder, workspace sandbox,
// HOME and the XDG folders inside that folder), and reports how the child
// ended, including the signal that killed it, which juce::ChildProcess cannot
// tell. The child's output goes to "child.log" in its folder.

#include "Support/LumoraTestSupport.h"
#include "Support/SandboxedChildProcess.h"

#include <memory>
#include <vector>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace lumora::test
{
struct ChildDeath
{
    bool started = false;
    pid_t pid = -1;
    bool signalled = false;
    int signal = 0;
    int exitCode = -1;
    juce::String output;

    juce::String describe() const
    {
        return "pid " + juce::String ((int) pid) + (signalled ? ", killed by signal " + juce::String (signal)
                                                              : ", exit code " + juce::String (exitCode))
             + ", output:\n" + output;
    }
};

inline ChildDeath runChildEntryToItsEnd (const juce::String& testName, const juce::File& folder, const EnvList& extraEnv = {})
{
    ChildDeath death;
    if (! testName.fromFirstOccurrenceOf (".", false, false).startsWith (kChildEntryPrefix) || ! folder.isDirectory())
        return death;

    const auto env = sandboxedChildEnvironment (folder, extraEnv);

    const auto executable = juce::File ("/proc/self/exe").getLinkedTarget().getFullPathName().toStdString();
    const auto filter = ("--gtest_filter=" + testName).toStdString();
    const std::string colour = "--gtest_color=no";
    const auto log = folder.getChildFile ("child.log");
    const auto logPath = log.getFullPathName().toStdString();

    char* const argv[] = { const_cast<char*> (executable.c_str()), const_cast<char*> (filter.c_str()),
                           const_cast<char*> (colour.c_str()), nullptr };

    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init (&actions);
    ::posix_spawn_file_actions_addopen (&actions, STDOUT_FILENO, logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::posix_spawn_file_actions_adddup2 (&actions, STDOUT_FILENO, STDERR_FILENO);

    {
        // The child inherits the working folder: its sandbox root is computed from it.
        ScopedWorkingDirectory cwd (folder);
        death.started = ::posix_spawn (&death.pid, executable.c_str(), &actions, nullptr, argv, environ) == 0;
    }
    ::posix_spawn_file_actions_destroy (&actions);

    if (! death.started)
        return death;

    int status = 0;
    while (::waitpid (death.pid, &status, 0) < 0 && errno == EINTR)
    {
    }

    death.signalled = WIFSIGNALED (status);
    death.signal = death.signalled ? WTERMSIG (status) : 0;
    death.exitCode = WIFEXITED (status) ? WEXITSTATUS (status) : -1;
    death.output = log.loadFileAsString();
    return death;
}
} // namespace lumora::test
