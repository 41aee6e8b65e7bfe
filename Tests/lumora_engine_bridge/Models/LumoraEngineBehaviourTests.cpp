/*
 * Checks when audio hardware may be used, and how a task and a warning are presented to the user.
 * The hardware tests set environment variables, ask the policy function or the behaviour object,
 * and compare the answers and log lines with a table. The guards that set the variables must stay
 * alive while the questions are asked. The other two tests run a counted job on the calling thread
 * and follow a real alert window through the message loop. Cases that need a display are passed
 * over where there is none.
 */
#include <gtest/gtest.h>

#include "Support/LoggingTestHelpers.h"
#include "Support/LumoraTestSupport.h"
#include "lumora_core/utils/LumoraEnvironment.h"
#include "lumora_engine/engine/BackgroundJobManager.h"
#include "lumora_engine_bridge/Models/LumoraOfflineEngine.h"
#include "lumora_engine_bridge/Models/LumoraUIBehaviour.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>
#include <thread>
#include <vector>

namespace
{
using lumora::test::ScopedEnv;

// Compared as a whole line, so level, tag and wording all have to match.
constexpr const char* kHeadlessLine =
    "[TRACE] [LumoraEngineBehaviour] Headless mode detected; skipping auto device init (autoInitialiseDeviceManager)";

/** The switches the policy reads, all removed, plus the ones a case sets. */
std::vector<std::unique_ptr<ScopedEnv>> policyEnvironment (const std::vector<std::pair<const char*, const char*>>& set)
{
    // The result has to be kept in a variable: the settings last as long as these guards do, and a
    // discarded result would undo them at once.
    std::vector<std::unique_ptr<ScopedEnv>> env;
    for (const char* name : { "LUMORA_ENABLE_HARDWARE_DEVICES", "LUMORA_HEADLESS", "LUMORA_HEADLESS_REQUESTED" })
        env.push_back (std::make_unique<ScopedEnv> (name, nullptr));
    // Comes after the removal, so a switch named in both lists ends up with the value of the case.
    for (const auto& [name, value] : set)
        env.push_back (std::make_unique<ScopedEnv> (name, value));
    return env;
}
} // namespace

// The three answers of the behaviour have to be the opposite of the policy function. With a
// display, the switches decide; without one, hardware is off unless it is explicitly enabled.
TEST (HardwarePolicy, SwitchesAndTheDisplayDecideAndTheBehaviourAnswersTheNegation)
{
    // Read before the first case, because one of the cases removes DISPLAY.
    const bool display = lumora::environment::detail::hasDisplaySession();
    const juce::String displayName = juce::SystemStats::getEnvironmentVariable ("DISPLAY", {});

    struct Case
    {
        const char* name;
        std::vector<std::pair<const char*, const char*>> env;
        // True where the expected result depends on a display, so the row means nothing without
        // one.
        bool needsDisplay;
        bool disabled;
    };
    // The rows also fix how values are read: " yes " counts as set in spite of its spaces, and "0"
    // counts as not set. With both switches at "1", the one that enables hardware wins.
    const std::vector<Case> cases = {
        { "enable wins over headless", { { "LUMORA_ENABLE_HARDWARE_DEVICES", "1" }, { "LUMORA_HEADLESS", "1" } }, false, false },
        { "headless requested, padded", { { "LUMORA_HEADLESS_REQUESTED", " yes " } }, true, true },
        { "headless 0 alone", { { "LUMORA_HEADLESS", "0" } }, true, false },
        { "no display", { { "DISPLAY", nullptr } }, false, true },
        { "display, no switch", {}, true, false },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        if (c.needsDisplay && ! display)
            continue; // shown under Xvfb in CI

        // Named so that it lives until the end of the pass; both the policy and the behaviour
        // below are asked under these settings.
        const auto env = policyEnvironment (c.env);
        EXPECT_EQ (lumora::environment::shouldDisableHardwareDeviceManagers(), c.disabled);

        LumoraEngineBehaviour behaviour;
        EXPECT_EQ (behaviour.allowDeviceManagerHardwareAccess(), ! c.disabled);
        EXPECT_EQ (behaviour.autoInitialiseDeviceManager(), ! c.disabled);
        EXPECT_EQ (behaviour.shouldOpenAudioInputByDefault(), ! c.disabled);
    }

    juce::ignoreUnused (displayName);
}

// The line needs two conditions, hardware off and the engine trace on. Each of the last two rows
// takes one of them away and expects no line.
TEST (HardwarePolicy, TheHeadlessLineIsWrittenOnlyUnderTheEngineTraceAndOnlyWhenHardwareIsOff)
{
    lumora::test::ScopedQuietLogSwitches quiet;
    const bool display = lumora::environment::detail::hasDisplaySession();

    struct Case { const char* name; bool noDisplay; bool trace; int autoLines; };
    const Case cases[] = {
        { "no display, traced", true, true, 1 },
        { "no display, untraced", true, false, 0 },
        { "display, traced", false, true, 0 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        if (! c.noDisplay && ! display)
            continue;

        // Not const, because the row may add DISPLAY or the trace switch to the guards.
        auto env = policyEnvironment ({});
        if (c.noDisplay)
            env.push_back (std::make_unique<ScopedEnv> ("DISPLAY", nullptr));
        if (c.trace)
            env.push_back (std::make_unique<ScopedEnv> ("LUMORA_TRACKTION_ENGINE_TRACE", "1"));

        // Declared before the guard that installs it, so it is destroyed after the guard has let
        // go of it.
        lumora::test::CapturingLogger logger;
        lumora::test::ScopedCurrentLogger scoped (&logger);
        const LumoraEngineBehaviour behaviour;

        // Asking for access must stay silent, even in the traced row. It is checked on its own
        // first, so the line found later can be put down to autoInitialiseDeviceManager.
        juce::ignoreUnused (behaviour.allowDeviceManagerHardwareAccess());
        EXPECT_TRUE (logger.getLines().isEmpty()) << logger.getLines().joinIntoString ("\n");

        juce::ignoreUnused (const_cast<LumoraEngineBehaviour&> (behaviour).autoInitialiseDeviceManager());
        const auto lines = logger.getLines();
        EXPECT_EQ (lines.size(), c.autoLines) << lines.joinIntoString ("\n");
        if (c.autoLines == 1)
        {
            EXPECT_EQ (lines[0], kHeadlessLine);
        }
    }
}

//==============================================================================
TEST (LumoraUIBehaviourTest, ATaskRunsOnTheCallingThreadUntilItNoLongerAsksToRunAgain)
{
    // Asks to be run again until it has run `wanted` times: with 4, runs one to three return
    // jobNeedsRunningAgain and the fourth jobHasFinished. The thread ids serve both as the count
    // of runs and as proof of where they ran.
    struct Job : lumora::engine::ThreadPoolJobWithProgress
    {
        explicit Job (int runsWanted) : ThreadPoolJobWithProgress ("counted"), wanted (runsWanted) {}
        JobStatus runJob() override
        {
            threads.push_back (std::this_thread::get_id());
            return (int) threads.size() < wanted ? jobNeedsRunningAgain : jobHasFinished;
        }
        float getCurrentTaskProgress() override { ++progressReads; return 0.0f; }
        int wanted;
        int progressReads = 0;
        std::vector<std::thread::id> threads;
    };

    for (int wanted : { 1, 4 })
    {
        LumoraUIBehaviour ui;
        Job job (wanted);
        ui.runTaskWithProgressBar (job);
        ASSERT_EQ ((int) job.threads.size(), wanted);
        for (const auto& id : job.threads)
            EXPECT_EQ (id, std::this_thread::get_id());
        // The task is run without a look at its progress, so nothing is displayed for it.
        EXPECT_EQ (job.progressReads, 0);
    }
}

TEST (LumoraUIBehaviourTest, AWarningAlertReturnsAtOnceAndShowsOneAlertWindowLater)
{
    if (! lumora::engine::UIBehaviour::canShowWindows() || ! lumora::environment::detail::hasDisplaySession())
        GTEST_SKIP() << "needs a display (Xvfb in CI)";

    // Records what the alert window is made from, so that its message can be checked.
    struct RecordingLookAndFeel : juce::LookAndFeel_V4
    {
        juce::AlertWindow* createAlertWindow (const juce::String& title, const juce::String& message,
                                              const juce::String& b1, const juce::String& b2, const juce::String& b3,
                                              juce::MessageBoxIconType icon, int numButtons,
                                              juce::Component* associated) override
        {
            made.add (title + "|" + message);
            return LookAndFeel_V4::createAlertWindow (title, message, b1, b2, b3, icon, numButtons, associated);
        }
        juce::StringArray made;
    };

    RecordingLookAndFeel lookAndFeel;
    juce::LookAndFeel::setDefaultLookAndFeel (&lookAndFeel);

    // Searches the open windows afresh at each call. A stored pointer could be stale, because a
    // window may be deleted while the message loop runs.
    const auto alertsTitled = [] (const juce::String& title)
    {
        juce::Array<juce::AlertWindow*> found;
        for (int i = 0; i < juce::TopLevelWindow::getNumTopLevelWindows(); ++i)
            if (auto* alert = dynamic_cast<juce::AlertWindow*> (juce::TopLevelWindow::getTopLevelWindow (i)))
                if (alert->getName() == title)
                    found.add (alert);
        return found;
    };

    LumoraUIBehaviour ui;
    ui.showWarningAlert ("T", "M");
    EXPECT_TRUE (alertsTitled ("T").isEmpty()); // asynchronous: nothing is shown before the loop runs

    EXPECT_TRUE (lumora::test::pumpMessagesUntil ([&] { return alertsTitled ("T").size() == 1; }, 5000));
    // The wait above ends as soon as one window is there. Delivering the rest of the queue gives a
    // second window time to appear before the count is checked.
    EXPECT_TRUE (lumora::test::pumpMessagesUntilPostedAreDelivered());
    EXPECT_EQ (alertsTitled ("T").size(), 1);
    // One entry means one window was made; the title and message are joined with a bar, as
    // createAlertWindow above records them.
    EXPECT_EQ (lookAndFeel.made, juce::StringArray ("T|M"));

    // Closing takes effect through the message loop, hence the wait that follows. The loop walks
    // over an array of its own, which does not change when windows go.
    for (auto* alert : alertsTitled ("T"))
        alert->exitModalState (0);
    lumora::test::pumpMessagesUntil ([&] { return alertsTitled ("T").isEmpty(); }, 5000);
    // Has to happen before `lookAndFeel` goes out of scope, and after the alert is closed, because
    // JUCE keeps just a pointer to the default look.
    juce::LookAndFeel::setDefaultLookAndFeel (nullptr);
}
