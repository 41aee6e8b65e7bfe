/*
 * Drives PluginScanController with scan events, by direct calls or through the manager's failure
 * report, and checks the status text, log line and toast that come out. Rig builds the real
 * manager, host window and status bar around the controller, and swaps the log opener for one that
 * only records paths. Events raised on the message thread take effect at once, while events from
 * another thread and button clicks are posted, so those tests pump messages before they look at
 * the outcome. Tests of the toast buttons then read the recorded paths, the status bar or the
 * manager's own failure reports.
 */
#include <gtest/gtest.h>

#include "lumora_ui_common/Plugins/PluginManager.h"
#include "lumora_ui_common/Plugins/PluginScanController.h"
#include "lumora_ui_common/UI/Chrome/StatusBarComponent.h"

#include "Support/ComponentSnapshot.h"
#include "Support/LoggingTestHelpers.h"
#include "Support/LumoraTestSupport.h"

#include <thread>

using lumora::PluginScanController;
using lumora::test::TempFolder;

namespace
{
/** A window stand-in with a visible background, so that snapshots show the toast over it. */
struct Host : juce::Component
{
    void paint (juce::Graphics& g) override { g.fillAll (juce::Colour (0xff5a6b7c)); }
};

// Keeps each failure as "name: reason". Tests declare it after the Rig, so it is destroyed before
// the manager and must be removed as a listener first.
struct ManagerEvents : PluginManager::Listener
{
    void pluginScanFailed (const juce::String& name, const juce::String& reason) override { failures.add (name + ": " + reason); }
    juce::StringArray failures;
};

/** A controller over a real manager in a fresh data folder, a 1000 x 600 host and a status bar. */
struct Rig
{
    // Without a status bar the controller gets null, but the bar member still exists, so a test
    // can check that it stays empty. The callbacks capture this, so a Rig must not be copied or
    // moved.
    explicit Rig (bool withStatusBar = true, PluginScanController::LogPathProvider provider = {})
    {
        host.setSize (1000, 600);
        // An empty function counts as false, so passing {} selects the real log lookup. A test
        // that wants "no log" has to pass a function returning an empty string instead.
        if (! provider)
            provider = [this] { return PluginScanController::findScannerLogPath (manager.get()); };
        controller = std::make_unique<PluginScanController> (host, manager.get(), withStatusBar ? &bar : nullptr,
                                                             std::move (provider),
                                                             [this] (const juce::String& path) { opened.add (path); });
    }

    // The controller was given the host, bar and manager, so it has to go before them. It is also
    // declared last, which gives the same order by member destruction; keep it last when adding
    // fields.
    ~Rig() { controller.reset(); }

    juce::File logs() const { return manager->getScannerLogsDirectory(); }

    // Searches only the toast's direct children, and gives null both when no toast is showing and
    // when no button has that text.
    juce::TextButton* button (const juce::String& text) const
    {
        if (auto* toast = controller->getActiveToast())
            for (auto* child : toast->getChildren())
                if (auto* b = dynamic_cast<juce::TextButton*> (child); b != nullptr && b->getButtonText() == text)
                    return b;
        return nullptr;
    }

    /** Clicks a toast button the way the user does and waits for the toast to go. */
    bool click (const juce::String& text)
    {
        auto* b = button (text);
        if (b == nullptr)
            return false;
        // triggerClick posts the click instead of running it, so the handler only runs while
        // messages are pumped. The result is false if the toast is still there after five seconds.
        b->triggerClick();
        return lumora::test::pumpMessagesUntil ([this] { return controller->getActiveToast() == nullptr; }, 5000);
    }

    // Declared before the manager because the manager's initialiser uses it, and so that the
    // folder outlives the manager.
    TempFolder temp;
    std::unique_ptr<PluginManager> manager = PluginManager::createForDataFolder (temp.child ("data"));
    Host host;
    StatusBarComponent bar;
    juce::StringArray opened;
    std::unique_ptr<PluginScanController> controller;
};

// Filters by prefix so that unrelated log output cannot disturb the exact comparisons and counts.
juce::StringArray failureLines (const lumora::test::CapturingLogger& logger)
{
    juce::StringArray result;
    for (const auto& line : logger.getLines())
        if (line.startsWith ("Plugin scan failed: "))
            result.add (line);
    return result;
}
} // namespace

TEST (PluginScanController, EachEventShowsItsStatusText)
{
    Rig rig;
    auto& c = *rig.controller;
    // Reads the bar straight after the event without pumping messages, so it also requires that
    // events on this thread are handled synchronously.
    const auto shows = [&rig] (const std::function<void()>& event) { event(); return rig.bar.getStatusMessage(); };

    EXPECT_EQ (shows ([&] { c.pluginScanStarted(); }), "Scanning for plugins...");
    // The percentage is cut, not rounded: 0.999 gives 99.9 and shows as 99%, where rounding would
    // already claim 100%.
    const std::pair<float, const char*> progress[] { { 0.0f, "0%" }, { 0.5f, "50%" }, { 0.999f, "99%" }, { 1.0f, "100%" } };
    for (const auto& [value, percent] : progress)
        EXPECT_EQ (shows ([&, v = value] { c.pluginScanProgress (v); }), juce::String ("Scanning plugins... ") + percent);
    EXPECT_EQ (shows ([&] { c.pluginScanCancelled(); }), "Plugin scan cancelled");
    EXPECT_EQ (shows ([&] { c.pluginScanFailed ("X", "why"); }), "Plugin scan failed: X (why)");
    // With an empty reason the brackets are left out too.
    EXPECT_EQ (shows ([&] { c.pluginScanFailed ("Y", {}); }), "Plugin scan failed: Y");

    // The marker has to exist beforehand, or its absence after the completed scan would prove
    // nothing. The count is 0 because the data folder is fresh.
    const auto marker = rig.logs().getChildFile ("last_scan_info.txt");
    ASSERT_TRUE (marker.create().wasOk());
    ASSERT_TRUE (marker.replaceWithText ("plugin=/p/A.vst3\n"));
    EXPECT_EQ (shows ([&] { c.pluginScanCompleted(); }), "Plugin scan complete: 0 plugins found");
    EXPECT_FALSE (marker.exists());
}

TEST (PluginScanController, EventsFromAnotherThreadArriveOnTheMessageThread)
{
    Rig rig;
    std::thread scanner ([&rig] { rig.controller->pluginScanProgress (0.42f); rig.controller->pluginScanFailed ("T", "late"); });
    scanner.join();
    // Posted, not run on the reporting thread.
    EXPECT_TRUE (rig.bar.getStatusMessage().isEmpty());
    // The failure was reported after the progress, so once its toast exists the progress text has
    // already been overwritten in the bar.
    ASSERT_TRUE (lumora::test::pumpMessagesUntil ([&rig] { return rig.controller->getActiveToast() != nullptr; }, 5000));
    EXPECT_EQ (rig.bar.getStatusMessage(), "Plugin scan failed: T (late)");
}

TEST (PluginScanController, WithoutAStatusBarTheLogAndToastStillAppear)
{
    lumora::test::CapturingLogger logger;
    const lumora::test::ScopedCurrentLogger installed (&logger);
    Rig rig (false);
    rig.controller->pluginScanFailed ("X", "why");
    // The fresh data folder holds no scanner log, so the line ends without a "Log:" part.
    EXPECT_EQ (failureLines (logger), juce::StringArray ("Plugin scan failed: X (why)"));
    EXPECT_NE (rig.controller->getActiveToast(), nullptr);
    EXPECT_TRUE (rig.bar.getStatusMessage().isEmpty());
}

TEST (PluginScanController, WithoutAManagerACompletedScanShowsNothing)
{
    Host host;
    StatusBarComponent bar;
    // The log provider and opener are empty functions here, so the failure below must get by
    // without either.
    PluginScanController controller (host, nullptr, &bar, {}, {});
    controller.pluginScanCompleted();
    EXPECT_TRUE (bar.getStatusMessage().isEmpty());
    controller.pluginScanFailed ("X", "why");
    EXPECT_EQ (bar.getStatusMessage(), "Plugin scan failed: X (why)");
}

TEST (PluginScanController, RepeatedFailuresLogEachButShowOneToastUntilDismissed)
{
    lumora::test::CapturingLogger logger;
    const lumora::test::ScopedCurrentLogger installed (&logger);
    Rig rig;
    // Created before the first report so that the logged line gains the "Log:" part with this
    // path.
    const auto log = rig.logs().getChildFile ("plugin_scanner_subprocess_1.log");
    ASSERT_TRUE (log.create().wasOk());

    rig.manager->reportScanFailure ("X", "why");
    auto* first = rig.controller->getActiveToast();
    ASSERT_NE (first, nullptr);
    // Cleared so that the text checked next must come from the second report and not be left over
    // from the first.
    rig.bar.setStatusMessage ({});
    rig.manager->reportScanFailure ("X", "why");
    EXPECT_EQ (rig.bar.getStatusMessage(), "Plugin scan failed: X (why)");
    // The same pointer and a single child show that a repeat neither replaces the toast nor stacks
    // another on it.
    EXPECT_EQ (rig.controller->getActiveToast(), first);
    EXPECT_EQ (rig.host.getNumChildComponents(), 1);

    const juce::String line ("Plugin scan failed: X (why) Log: " + log.getFullPathName());
    EXPECT_EQ (failureLines (logger), juce::StringArray (line, line));

    ASSERT_TRUE (rig.click ("Dismiss"));
    // The remembered name has to go with the toast, since the same plugin must be able to raise a
    // new one below.
    EXPECT_TRUE (rig.controller->getLastToastPluginName().isEmpty());
    rig.manager->reportScanFailure ("X", "why");
    EXPECT_NE (rig.controller->getActiveToast(), nullptr);
    EXPECT_EQ (failureLines (logger).size(), 3);
}

TEST (PluginScanController, AFailureOfAnotherPluginReplacesTheToast)
{
    Rig rig;
    rig.controller->pluginScanFailed ("A", "one");
    // A raw pointer could not show that the first toast was deleted, as the new one might be given
    // the same address.
    const juce::Component::SafePointer<juce::Component> first (rig.controller->getActiveToast());
    rig.controller->pluginScanFailed ("B", "two");
    EXPECT_EQ (first.getComponent(), nullptr);
    ASSERT_NE (rig.controller->getActiveToast(), nullptr);
    EXPECT_EQ (rig.controller->getLastToastPluginName(), "B");
    EXPECT_EQ (rig.host.getNumChildComponents(), 1);
}

TEST (PluginScanController, TheToastSitsInTheBottomStripWithItsButtonsInOrder)
{
    struct Case { int hostWidth, hostHeight; juce::Rectangle<int> expected; const char* snapshot; };
    // The toast stays 520 x 90, centred, with its top 135 above the host's bottom edge. For 1000 x
    // 600 that is x = (1000 - 520) / 2 = 240 and y = 600 - 135 = 465. A 400 wide host gives x =
    // -60: the toast overhangs both sides evenly instead of shrinking.
    const Case cases[] { { 1000, 600, { 240, 465, 520, 90 }, "scan_toast_on_1000x600" },
                         { 400, 300, { -60, 165, 520, 90 }, "scan_toast_on_400x300" } };
    for (const auto& c : cases)
    {
        Rig rig;
        // Replaces the Rig's default size before the failure, so the toast is placed for this host
        // from the start.
        rig.host.setSize (c.hostWidth, c.hostHeight);
        rig.controller->pluginScanFailed ("/plugins/Broken.vst3", "Scanner subprocess crashed");
        auto* toast = rig.controller->getActiveToast();
        ASSERT_NE (toast, nullptr);
        EXPECT_EQ (toast->getParentComponent(), &rig.host);
        EXPECT_TRUE (toast->isVisible());
        EXPECT_EQ (toast->getBounds(), c.expected);
        lumora::test::writeComponentSnapshot (rig.host, juce::String (c.snapshot) + ".png");
        EXPECT_TRUE (lumora::test::snapshotDirectory().getChildFile (juce::String (c.snapshot) + ".png").existsAsFile());
    }

    Rig rig;
    rig.controller->pluginScanFailed ("/plugins/Broken.vst3", "Scanner subprocess crashed");
    auto* toast = rig.controller->getActiveToast();
    ASSERT_NE (toast, nullptr);
    juce::StringArray texts;
    juce::Array<juce::Rectangle<int>> bounds;
    for (auto* child : toast->getChildren())
        if (auto* b = dynamic_cast<juce::TextButton*> (child))
        {
            texts.add (b->getButtonText());
            bounds.add (b->getBounds());
        }
        else if (auto* label = dynamic_cast<juce::Label*> (child))
        {
            EXPECT_EQ (label->getText(), "Plugin scan failed: /plugins/Broken.vst3 (Scanner subprocess crashed)");
            EXPECT_EQ (label->getBounds(), juce::Rectangle<int> (12, 12, 496, 28));
        }
    EXPECT_EQ (texts, juce::StringArray ({ "View Log", "Retry", "Un-blacklist & Retry", "Dismiss" }));
    // Buttons are 8 apart with a margin of 16 at both ends: 16 + 108 + 8 = 132, 132 + 108 + 8 =
    // 248, 248 + 140 + 8 = 396, and 396 + 108 = 504 leaves 16 of the 520.
    const juce::Array<juce::Rectangle<int>> expected { juce::Rectangle<int> { 16, 46, 108, 28 }, juce::Rectangle<int> { 132, 46, 108, 28 },
                                                       juce::Rectangle<int> { 248, 46, 140, 28 }, juce::Rectangle<int> { 396, 46, 108, 28 } };
    EXPECT_EQ (bounds, expected);
    lumora::test::writeComponentSnapshot (*toast, "scan_toast.png");
    EXPECT_TRUE (lumora::test::snapshotDirectory().getChildFile ("scan_toast.png").existsAsFile());
}

TEST (PluginScanController, AnUntouchedToastGoesAfterEightSeconds)
{
    Rig rig;
    rig.controller->pluginScanFailed ("X", "why");
    auto* timer = dynamic_cast<juce::Timer*> (rig.controller->getActiveToast());
    ASSERT_NE (timer, nullptr);
    EXPECT_TRUE (timer->isTimerRunning());
    EXPECT_EQ (timer->getTimerInterval(), 8000);
    // Calling the callback directly spares the eight second wait. It dismisses the toast, so the
    // timer pointer must not be used afterwards.
    timer->timerCallback();
    EXPECT_EQ (rig.controller->getActiveToast(), nullptr);
    EXPECT_TRUE (rig.controller->getLastToastPluginName().isEmpty());
    EXPECT_EQ (rig.host.getNumChildComponents(), 0);
}

TEST (PluginScanController, ViewLogWithoutALogSaysSoAndDismisses)
{
    Rig rig (true, [] { return juce::String(); });
    rig.controller->pluginScanFailed ("X", "why");
    ASSERT_TRUE (rig.click ("View Log"));
    EXPECT_EQ (rig.bar.getStatusMessage(), "No scanner log available");
    EXPECT_TRUE (rig.opened.isEmpty());
}

TEST (PluginScanController, ViewLogOpensOnlyAScannerLogInsideTheLogsFolder)
{
    TempFolder outside;
    // The name looks like a real scanner log, so a check of the name alone would let it through.
    const auto stranger = outside.child ("plugin_scanner_subprocess_evil.log");
    ASSERT_TRUE (stranger.replaceWithText ("#!/bin/sh\n"));

    // Each refused case breaks one condition: the file's folder, the place a link leads to, or the
    // file name.
    struct Case { const char* name; bool opens; };
    const Case cases[] { { "real log", true }, { "file outside", false }, { "link to outside", false },
                         { "other name", false } };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        Rig rig;
        ASSERT_TRUE (rig.logs().createDirectory().wasOk());
        juce::File target;
        const juce::String name (c.name);
        if (name == "real log")
            target = rig.logs().getChildFile ("plugin_scanner_subprocess_2.log");
        else if (name == "file outside")
            target = stranger;
        else if (name == "link to outside")
        {
            // The link itself has a fitting name and sits in the logs folder; only following it
            // reveals the file outside.
            target = rig.logs().getChildFile ("plugin_scanner_subprocess_link.log");
            ASSERT_TRUE (stranger.createSymbolicLink (target, true));
        }
        else
            target = rig.logs().getChildFile ("notes.txt");
        // The outside file and the link to it exist already, so only the real log and notes.txt
        // are written here.
        if (! target.exists())
        {
            ASSERT_TRUE (target.replaceWithText ("log\n"));
        }
        // The blank LOG= line comes ahead of the real entry and must not keep the lookup from
        // reaching the path in log=.
        ASSERT_TRUE (rig.logs().getChildFile ("last_scan_info.txt")
                         .replaceWithText ("plugin=X\nLOG= \nlog= " + target.getFullPathName() + "\n"));

        rig.controller->pluginScanFailed ("X", "why");
        ASSERT_TRUE (rig.click ("View Log"));
        EXPECT_EQ (rig.opened, c.opens ? juce::StringArray (target.getFullPathName()) : juce::StringArray());
        // A refusal replaces the failure text in the bar, while a successful opening leaves it
        // standing.
        EXPECT_EQ (rig.bar.getStatusMessage(), c.opens ? "Plugin scan failed: X (why)" : "No scanner log available");
    }
}

TEST (PluginScanController, TheDesktopOpenerHandsThePathToXdgOpenAsOneArgument)
{
    TempFolder bin;
    const auto record = bin.child ("received.txt");
    const auto fake = bin.child ("xdg-open");
    // The script writes to a .part file and renames it, so the record never appears half written
    // to the wait below. It stores only its first argument, without a newline, so a path split
    // into several arguments would not match. Unix line endings are requested because a carriage
    // return would spoil the interpreter line.
    ASSERT_TRUE (fake.replaceWithText ("#!/bin/sh\nprintf '%s' \"$1\" > '" + record.getFullPathName() + ".part'\n"
                                       "mv '" + record.getFullPathName() + ".part' '" + record.getFullPathName() + "'\n",
                                       false, false, "\n"));
    ASSERT_TRUE (fake.setExecutePermission (true));
    // The fake's folder goes first so that it wins over an installed xdg-open; the rest of PATH
    // stays so that the script still finds mv.
    const auto path = bin.get().getFullPathName() + ":" + juce::SystemStats::getEnvironmentVariable ("PATH", {});
    const lumora::test::ScopedEnv onPath ("PATH", path.toRawUTF8());

    Rig rig (true, {});
    // The Rig's own opener only records paths, so a controller with the real one takes its place.
    // Without this reset the new controller would be built while the old one still existed.
    rig.controller.reset();
    rig.controller = std::make_unique<PluginScanController> (
        rig.host, rig.manager.get(), &rig.bar,
        [&rig] { return PluginScanController::findScannerLogPath (rig.manager.get()); },
        [] (const juce::String& p) { PluginScanController::openLogWithDesktop (p); });
    const auto log = rig.logs().getChildFile ("plugin_scanner_subprocess.log");
    ASSERT_TRUE (log.create().wasOk());
    rig.manager->reportScanFailure ("X", "why");

    ASSERT_TRUE (rig.click ("View Log"));
    // The script runs as a separate process, so its record can appear well after the toast has
    // gone.
    ASSERT_TRUE (lumora::test::pumpMessagesUntil ([&record] { return record.existsAsFile(); }, 10000))
        << rig.bar.getStatusMessage();
    EXPECT_EQ (record.loadFileAsString(), log.getFullPathName());
}

TEST (PluginScanController, RetryScansThePluginAgain)
{
    Rig rig;
    ManagerEvents events;
    rig.manager->addListener (&events);
    // A blocked target makes the single scan report itself instead of starting a child.
    rig.manager->addToBlacklist ("/plugins/X.vst3");
    rig.controller->pluginScanFailed ("/plugins/X.vst3", "why");
    ASSERT_TRUE (rig.click ("Retry"));
    // Exactly one report, and one that names the block list, shows that Retry scanned once and did
    // not unblock the plugin.
    EXPECT_EQ (events.failures, juce::StringArray ("/plugins/X.vst3: Skip: blacklisted"));
    rig.manager->removeListener (&events);
}

TEST (PluginScanController, UnblacklistAndRetryUnblocksBeforeTheScan)
{
    Rig rig;
    ManagerEvents events;
    rig.manager->addListener (&events);
    // The known-problematic name is refused only once it is off the block list,
    // with a report of its own: that report shows the order.
    const juce::String target ("/plugins/NewProject.vst3");
    rig.manager->addToBlacklist (target);
    rig.controller->pluginScanFailed (target, "why");
    ASSERT_TRUE (rig.click ("Un-blacklist & Retry"));
    // Had the scan run before the unblocking, the report would read "Skip: blacklisted", as in the
    // Retry test.
    EXPECT_EQ (events.failures, juce::StringArray (target + ": Known problematic plugin skipped"));
    EXPECT_EQ (rig.controller->getActiveToast(), nullptr);
    rig.manager->removeListener (&events);
}

TEST (PluginScanController, EventsAfterOrJustBeforeDestructionChangeNothing)
{
    Rig rig;
    // After the join both events are queued but not delivered, as nothing has pumped messages yet.
    // The controller is then destroyed with them still waiting.
    std::thread scanner ([&rig] { rig.controller->pluginScanFailed ("X", "why"); rig.controller->pluginScanStarted(); });
    scanner.join();
    rig.controller.reset();
    // Reported with the controller gone, so the manager must no longer hold it as a listener.
    rig.manager->reportScanFailure ("Y", "after");
    // Delivers the events queued earlier; without this the checks below would pass merely because
    // nothing had run yet.
    ASSERT_TRUE (lumora::test::pumpMessagesUntilPostedAreDelivered());
    EXPECT_TRUE (rig.bar.getStatusMessage().isEmpty());
    EXPECT_EQ (rig.host.getNumChildComponents(), 0);
}
