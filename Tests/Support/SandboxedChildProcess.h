#pragma once

// Runs one test of this test binary again in a child process of its own, with
// a fresh working folder, the workspace sandbox switched on and HOME and the
// XDG folders pointing into that folder. The process-wide settings and the
// sandbox root (computed once per process from the working folder) then start
// fresh for that test, parallel runs never share a file, and nothing reaches
// the real user's folders.
//
// The child's half is a child entry point: a test whose name starts with
// ChildEntry_ (the CTest discovery leaves these out, so they run only when a
// parent asks for them) and whose first statement is
// LUMORA_REQUIRE_SANDBOXED_CHILD(); the parent's half calls runSandboxedChild.

#include <gtest/gtest.h>

#include <juce_core/juce_core.h>

#include "Support/LumoraTestSupport.h"

#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace lumora::test
{
/** Parallel-safe temporary folder (claimed atomically with mkdtemp). */
using UniqueTempFolder = TempFolder;

inline constexpr const char* kSandboxedChildVariable = "LUMORA_TEST_SANDBOXED_CHILD";

/** The name prefix of child entry points ("Suite.ChildEntry_Name"); the test
    discovery in cmake/LumoraModule.cmake filters it out. */
inline constexpr const char* kChildEntryPrefix = "ChildEntry_";

inline bool isSandboxedChild()
{
    const char* value = std::getenv (kSandboxedChildVariable);
    return value != nullptr && juce::String (value) == "1";
}

struct ChildRun
{
    bool started = false;
    int exitCode = -1;
    juce::String output;

    bool passed (const juce::String& testName) const
    {
        return started && exitCode == 0
            && output.contains ("[       OK ] " + testName)
            && output.contains ("[  PASSED  ] 1 test.");
    }
};

using EnvList = std::vector<std::pair<const char*, const char*>>;

/** The child's environment, set while the result lives: the sandbox switched on, HOME
    at `folder`/"home" (created here) with the XDG folders inside it, then `extraEnv`
    (a null value removes the variable). */
inline std::vector<std::unique_ptr<ScopedEnv>> sandboxedChildEnvironment (const juce::File& folder, const EnvList& extraEnv)
{
    const auto home = folder.getChildFile ("home");
    home.createDirectory();

    std::vector<std::unique_ptr<ScopedEnv>> env;
    env.push_back (std::make_unique<ScopedEnv> (kSandboxedChildVariable, "1"));
    env.push_back (std::make_unique<ScopedEnv> ("LUMORA_USE_WORKSPACE_SANDBOX", "1"));
    env.push_back (std::make_unique<ScopedEnv> ("HOME", home.getFullPathName().toRawUTF8()));
    env.push_back (std::make_unique<ScopedEnv> ("XDG_CONFIG_HOME", home.getChildFile (".config").getFullPathName().toRawUTF8()));
    env.push_back (std::make_unique<ScopedEnv> ("XDG_CACHE_HOME", home.getChildFile (".cache").getFullPathName().toRawUTF8()));
    env.push_back (std::make_unique<ScopedEnv> ("XDG_STATE_HOME", home.getChildFile (".local/state").getFullPathName().toRawUTF8()));
    for (const auto& [name, value] : extraEnv)
        env.push_back (std::make_unique<ScopedEnv> (name, value));
    return env;
}

/** Runs the named child entry point ("Suite.ChildEntry_Name") alone in a child
    process whose working folder is `folder`. `extraEnv` entries are set (or, with a null
    value, removed) for the child only. */
inline ChildRun runSandboxedChild (const juce::String& testName, const juce::File& folder, const EnvList& extraEnv = {})
{
    if (! testName.fromFirstOccurrenceOf (".", false, false).startsWith (kChildEntryPrefix))
    {
        ChildRun failed;
        failed.output = "not a child entry point: " + testName;
        return failed;
    }

    if (! folder.isDirectory())
    {
        ChildRun failed;
        failed.output = "no working folder for the child";
        return failed;
    }

    const auto env = sandboxedChildEnvironment (folder, extraEnv);

    // Resolved before the working folder changes.
    const auto executable = juce::File ("/proc/self/exe").getLinkedTarget();

    ChildRun run;
    {
        // The child inherits the working folder: its sandbox root is computed from it.
        ScopedWorkingDirectory cwd (folder);

        juce::StringArray args;
        args.add (executable.getFullPathName());
        args.add ("--gtest_filter=" + testName);
        args.add ("--gtest_color=no");

        juce::ChildProcess child;
        run.started = child.start (args, juce::ChildProcess::wantStdOut | juce::ChildProcess::wantStdErr);
        if (run.started)
        {
            run.output = child.readAllProcessOutput();
            child.waitForProcessToFinish (60000);
            run.exitCode = (int) child.getExitCode();
        }
    }
    return run;
}

/** Expects the child's test to have run alone and passed; prints its output otherwise. */
#define LUMORA_EXPECT_CHILD_PASSES(testName, folder, ...)                                              \
    do                                                                                                 \
    {                                                                                                  \
        const auto lumoraChildRun = ::lumora::test::runSandboxedChild (testName, folder, ##__VA_ARGS__); \
        EXPECT_TRUE (lumoraChildRun.passed (testName))                                                 \
            << "child exit code " << lumoraChildRun.exitCode << ", output:\n"                        \
            << lumoraChildRun.output;                                                                  \
    } while (false)

/** First statement of a child's half: skips unless run by runSandboxedChild, so
    that running the whole binary by hand never touches the real user's settings. */
#define LUMORA_REQUIRE_SANDBOXED_CHILD()                                               \
    do                                                                                 \
    {                                                                                  \
        if (! ::lumora::test::isSandboxedChild())                                      \
        {                                                                              \
            GTEST_SKIP() << "runs only in the sandboxed child process of its parent test"; \
        }                                                                              \
    } while (false)
} // namespace lumora::test
