// Replays saved fuzz inputs (Fuzz/regressions/<target>/) and the seed corpus
// written from the savers through the fuzz targets' own entry points.
//
// An input may hang or crash the process, so the inputs of one folder run in
// a child process of this binary under a watchdog. The child notes each input
// before it starts it; when the child crashes, fails or stops answering, the
// input it noted last is reported and a new child carries on after it, so one
// run reports every input that fails.

#include <gtest/gtest.h>

#include <juce_core/juce_core.h>

#include "Fuzz/FuzzEntryPoints.h"
#include "Fuzz/FuzzSeeds.h"
#include "Support/LumoraTestSupport.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace
{
constexpr const char* kChildEntry = "FuzzRegressionReplay.ChildEntry_ReplayFolder";
constexpr const char* kTargetVariable = "LUMORA_FUZZ_REPLAY_TARGET";
constexpr const char* kFolderVariable = "LUMORA_FUZZ_REPLAY_FOLDER";
constexpr const char* kFirstVariable = "LUMORA_FUZZ_REPLAY_FIRST";
constexpr const char* kProgressVariable = "LUMORA_FUZZ_REPLAY_PROGRESS";
constexpr const char* kDoneLine = "done";

/** The time one input may take before it counts as a hang: generous for a
    sanitizer build on a busy machine, where a whole folder replays in about a
    second. A child has kStartupMs to reach its first input. */
constexpr int kWatchdogMs = 30000;
constexpr double kStartupMs = 60000.0;

juce::String environmentText (const char* name)
{
    const char* value = std::getenv (name);
    return value != nullptr ? juce::String (value) : juce::String();
}

/** The inputs of a folder in name order (hidden files left out). */
juce::Array<juce::File> inputsIn (const juce::File& folder)
{
    auto files = folder.findChildFiles (juce::File::findFiles, false, "*", juce::File::FollowSymlinks::no);
    files.removeIf ([] (const juce::File& f) { return f.getFileName().startsWithChar ('.'); });
    files.sort();
    return files;
}

//==============================================================================
// Test-only targets that prove the replay reports what it must.

int abortsOnMarkedInput (const std::uint8_t* data, std::size_t size)
{
    if (std::string (reinterpret_cast<const char*> (data), size).find ("abort") != std::string::npos)
        std::abort();
    return 0;
}

int hangsOnMarkedInput (const std::uint8_t* data, std::size_t size)
{
    if (std::string (reinterpret_cast<const char*> (data), size).find ("hang") != std::string::npos)
        for (;;)
            std::this_thread::sleep_for (std::chrono::milliseconds (50));
    return 0;
}

const lumora::fuzz::Target kSelfTestTargets[] = {
    { "selftest_abort", abortsOnMarkedInput },
    { "selftest_hang", hangsOnMarkedInput },
};

const lumora::fuzz::Target* targetNamed (const juce::String& name)
{
    if (const auto* target = lumora::fuzz::findTarget (name.toStdString()))
        return target;

    for (const auto& target : kSelfTestTargets)
        if (name == target.name)
            return &target;

    return nullptr;
}

//==============================================================================
struct ReplayFailure
{
    juce::String input;  // file name
    juce::String reason;
};

struct ReplayReport
{
    int inputs = 0;
    int children = 0;
    std::vector<ReplayFailure> failures;

    juce::String describe() const
    {
        juce::String text;
        for (const auto& failure : failures)
            text << "  " << failure.input << ": " << failure.reason << "\n";
        return text;
    }
};

/** The indices the child noted, and whether it noted the end. */
struct Progress
{
    int last = -1;
    bool done = false;
};

Progress readProgress (const juce::File& file)
{
    Progress progress;
    juce::StringArray lines;
    lines.addLines (file.loadFileAsString());

    for (const auto& line : lines)
    {
        if (line == kDoneLine)
            progress.done = true;
        else if (line.containsOnly ("0123456789") && line.isNotEmpty())
            progress.last = line.getIntValue();
    }

    return progress;
}

/** Waits for the child while it makes progress: each input it notes has
    `watchdogMs` to finish, and the child has kStartupMs to note its first.
    False when the child is still running at a deadline. */
bool waitWatchingProgress (juce::ChildProcess& child, const juce::File& progressFile, int watchdogMs)
{
    const auto now = [] { return juce::Time::getMillisecondCounterHiRes(); };
    auto deadline = now() + kStartupMs;
    int lastNoted = -1;

    while (! child.waitForProcessToFinish (20))
    {
        const auto progress = readProgress (progressFile);
        if (progress.last != lastNoted)
        {
            lastNoted = progress.last;
            deadline = now() + watchdogMs;
        }

        if (now() > deadline)
            return false;
    }

    return true;
}

/** Replays every input of `folder` through the named target in children of
    this process; an input that runs longer than `watchdogMs` counts as a hang. */
ReplayReport replayFolder (const juce::String& target, const juce::File& folder, int watchdogMs = kWatchdogMs)
{
    using lumora::test::ScopedEnv;

    ReplayReport report;
    const auto inputs = inputsIn (folder);
    report.inputs = inputs.size();

    lumora::test::TempFolder work;
    const auto home = work.child ("home");
    home.createDirectory();
    const auto executable = juce::File ("/proc/self/exe").getLinkedTarget();

    int first = 0;
    while (first < inputs.size())
    {
        const auto progressFile = work.child ("progress-" + juce::String (first));
        const auto firstText = juce::String (first);

        juce::ChildProcess child;
        bool started = false;
        {
            // The child inherits the environment it is started with; it never
            // sees the real user's folders.
            const ScopedEnv targetEnv (kTargetVariable, target.toRawUTF8());
            const ScopedEnv folderEnv (kFolderVariable, folder.getFullPathName().toRawUTF8());
            const ScopedEnv firstEnv (kFirstVariable, firstText.toRawUTF8());
            const ScopedEnv progressEnv (kProgressVariable, progressFile.getFullPathName().toRawUTF8());
            const ScopedEnv homeEnv ("HOME", home.getFullPathName().toRawUTF8());
            const ScopedEnv configEnv ("XDG_CONFIG_HOME", home.getChildFile (".config").getFullPathName().toRawUTF8());
            const ScopedEnv sandboxEnv ("LUMORA_USE_WORKSPACE_SANDBOX", "1");

            started = child.start (juce::StringArray { executable.getFullPathName(),
                                                       juce::String ("--gtest_filter=") + kChildEntry,
                                                       "--gtest_color=no" },
                                   juce::ChildProcess::wantStdOut | juce::ChildProcess::wantStdErr);
        }
        ++report.children;

        if (! started)
        {
            report.failures.push_back ({ inputs[first].getFileName(), "the replay child did not start" });
            break;
        }

        const bool finished = waitWatchingProgress (child, progressFile, watchdogMs);
        if (! finished)
            child.kill();

        const auto output = child.readAllProcessOutput();
        const auto exitCode = finished ? (int) child.getExitCode() : -1;
        const auto progress = readProgress (progressFile);

        if (finished && exitCode == 0 && progress.done && output.contains ("[  PASSED  ] 1 test."))
            break;

        // The input that was running when the child went wrong; a child that
        // failed before noting any input is blamed on the first one.
        const int culprit = juce::jlimit (first, inputs.size() - 1, progress.last);
        juce::String reason;
        if (! finished)
            reason << "no answer within " << (watchdogMs / 1000) << " s (hang)";
        else if (! progress.done)
            reason << "the replay child died on it (crash, abort or sanitizer report; exit code " << exitCode << ")";
        else
            reason << "the replay child failed on it (exit code " << exitCode << ")";
        reason << "; child output (end):\n" << output.getLastCharacters (2000);

        report.failures.push_back ({ inputs[culprit].getFileName(), reason });
        first = culprit + 1;
    }

    return report;
}

//==============================================================================
TEST (FuzzRegressionReplay, ChildEntry_ReplayFolder)
{
    const auto targetName = environmentText (kTargetVariable);
    if (targetName.isEmpty())
        GTEST_SKIP() << "runs only in the replay child of its parent test";

    const auto* target = targetNamed (targetName);
    ASSERT_NE (target, nullptr) << "no fuzz target " << targetName;

    const auto inputs = inputsIn (juce::File (environmentText (kFolderVariable)));
    const int first = environmentText (kFirstVariable).getIntValue();
    const auto progressPath = environmentText (kProgressVariable).toStdString();

    std::unique_ptr<std::FILE, int (*) (std::FILE*)> progress (std::fopen (progressPath.c_str(), "w"), &std::fclose);
    ASSERT_NE (progress, nullptr);

    for (int i = first; i < inputs.size(); ++i)
    {
        // Noted and flushed before the input runs: a crash or hang in it
        // leaves its index as the last line.
        std::fprintf (progress.get(), "%d\n", i);
        std::fflush (progress.get());
        EXPECT_TRUE (lumora::fuzz::runFile (*target, inputs[i])) << inputs[i].getFullPathName();
    }

    std::fprintf (progress.get(), "%s\n", kDoneLine);
    std::fflush (progress.get());
}

TEST (FuzzRegressionReplay, EveryRegressionFileReplaysWithoutHangCrashOrSanitizerReport)
{
    const auto regressions = lumora::fuzz::sourceFolder().getChildFile ("regressions");
    ASSERT_TRUE (regressions.isDirectory()) << regressions.getFullPathName();

    int replayed = 0;
    for (const auto& folder : regressions.findChildFiles (juce::File::findDirectories, false))
    {
        // A folder must name a target, or its inputs would never replay.
        ASSERT_NE (lumora::fuzz::findTarget (folder.getFileName().toStdString()), nullptr)
            << "regression folder without a fuzz target: " << folder.getFileName();

        const auto report = replayFolder (folder.getFileName(), folder);
        replayed += report.inputs;
        EXPECT_TRUE (report.failures.empty())
            << report.failures.size() << " of " << report.inputs << " inputs of " << folder.getFileName()
            << " fail:\n" << report.describe();
    }

    EXPECT_GE (replayed, 16) << "the regression inputs are missing";
}

TEST (FuzzRegressionReplay, SaverOutputSeedsEveryTargetAndReplaysWithoutFault)
{
    // Written in a child: the seeds build graphs, which this process must not keep.
    lumora::test::TempFolder seeds;
    lumora::test::TempFolder writerWork;
    const auto marker = writerWork.child ("seeds-written");
    {
        const lumora::test::ScopedEnv targetEnv (kTargetVariable, "write_seeds");
        const lumora::test::ScopedEnv folderEnv (kFolderVariable, seeds.get().getFullPathName().toRawUTF8());
        const lumora::test::ScopedEnv progressEnv (kProgressVariable, marker.getFullPathName().toRawUTF8());
        juce::ChildProcess writer;
        ASSERT_TRUE (writer.start (juce::StringArray { juce::File ("/proc/self/exe").getLinkedTarget().getFullPathName(),
                                                       "--gtest_filter=FuzzRegressionReplay.ChildEntry_WriteSeeds" },
                                   juce::ChildProcess::wantStdOut | juce::ChildProcess::wantStdErr));
        ASSERT_TRUE (writer.waitForProcessToFinish (kWatchdogMs));
        EXPECT_EQ (writer.getExitCode(), 0u) << writer.readAllProcessOutput();
    }
    ASSERT_TRUE (marker.existsAsFile());

    for (const auto& target : lumora::fuzz::targets())
    {
        const auto folder = seeds.child (target.name);
        const auto report = replayFolder (target.name, folder);
        EXPECT_GE (report.inputs, 1) << "no seed for " << target.name;
        EXPECT_TRUE (report.failures.empty()) << target.name << ":\n" << report.describe();
    }
}

TEST (FuzzRegressionReplay, ChildEntry_WriteSeeds)
{
    if (environmentText (kTargetVariable) != "write_seeds")
        GTEST_SKIP() << "runs only in the seed-writing child of its parent test";

    ASSERT_GT (lumora::fuzz::writeSeeds (juce::File (environmentText (kFolderVariable))), 0);
    ASSERT_TRUE (juce::File (environmentText (kProgressVariable)).create().wasOk());
}

TEST (FuzzRegressionReplay, ReportsEveryCrashingAndHangingInputAndReplaysTheRest)
{
    struct Case
    {
        const char* target;
        std::vector<const char*> failing; // of inputs a-ok, b-bad, c-ok, d-bad, e-ok
        const char* reasonText;
    };
    const Case cases[] = {
        { "selftest_abort", { "b-bad", "d-bad" }, "died on it" },
        { "selftest_hang", { "b-bad", "d-bad" }, "(hang)" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.target);
        lumora::test::TempFolder folder;
        const juce::String marker = juce::String (c.target) == "selftest_abort" ? "abort" : "hang";
        for (const auto* name : { "a-ok", "c-ok", "e-ok" })
            ASSERT_TRUE (folder.child (name).replaceWithText ("harmless"));
        for (const auto* name : { "b-bad", "d-bad" })
            ASSERT_TRUE (folder.child (name).replaceWithText ("input that does " + marker));

        const auto report = replayFolder (c.target, folder.get(), 3000);

        EXPECT_EQ (report.inputs, 5);
        ASSERT_EQ (report.failures.size(), c.failing.size()) << report.describe();
        for (size_t i = 0; i < c.failing.size(); ++i)
        {
            EXPECT_EQ (report.failures[i].input, c.failing[i]);
            EXPECT_TRUE (report.failures[i].reason.contains (c.reasonText)) << report.failures[i].reason;
        }
        // After each failure a new child carries on with the next input.
        EXPECT_EQ (report.children, 3);
    }

    // Inputs that all pass need one child and report nothing.
    lumora::test::TempFolder clean;
    ASSERT_TRUE (clean.child ("only").replaceWithText ("harmless"));
    const auto report = replayFolder ("selftest_hang", clean.get(), 3000);
    EXPECT_TRUE (report.failures.empty()) << report.describe();
    EXPECT_EQ (report.children, 1);
}
} // namespace
