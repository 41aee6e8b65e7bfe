/*
 * Drives the bug and crash report dialog through its own buttons and editor, from typing a
 * description to the upload and the closing of the window. The upload goes through a poster
 * function, which the tests replace with one that posts to a local server or waits for a signal.
 * Results come back through the message loop, so a test clicks, pumps messages until the expected
 * state shows, and then checks the dialog, the settings store and the dump folder. Rate limit,
 * endpoint, active log and default look and feel are shared by the process; the fixture sets them
 * before a test and clears them afterwards.
 */
#include <gtest/gtest.h>

#include "Support/ComponentSnapshot.h"
#include "Support/CrashTestHelpers.h"
#include "Support/LocalHttpServer.h"
#include "Support/LoggingTestHelpers.h"
#include "Support/LumoraTestSupport.h"
#include "Support/ScreenSnapshot.h"
#include "lumora_core/utils/DefaultSettingsStore.h"
#include "lumora_core/utils/LumoraEnvironment.h"
#include "lumora_ui_common/UI/Chrome/BugReportDialog.h"
#include "lumora_ui_common/UI/Chrome/LumoraLookAndFeel.h"

#include <atomic>
#include <functional>

using lumora::test::LocalHttpServer;
using lumora::test::NoProxy;
using lumora::test::ScopedActiveLog;
using lumora::test::TempFolder;
using Type = BugReportDialog::ReportType;

namespace
{

/** Counts what the dialog writes to its settings store. */
struct RecordingStore : lumora::DefaultSettingsStore
{
    void setCrashReportMode (lumora::CrashReportMode mode) override
    {
        // The value goes to `modes` and the call to `order`, so a test can check both what was
        // stored and that saving came after it.
        modes.push_back (mode);
        order.add ("mode");
    }
    bool saveSettings() override
    {
        order.add ("save");
        return true;
    }
    std::vector<lumora::CrashReportMode> modes;
    juce::StringArray order;
};

// Searches the direct children only. A wrong id or a wrong type throws with the id in the message,
// so the test fails with a readable reason where a null reference would bring down the whole run.
template <typename T>
T& child (juce::Component& dialog, const juce::String& id)
{
    auto* c = dynamic_cast<T*> (dialog.findChildWithID (id));
    if (c == nullptr)
        throw std::runtime_error (("no child " + id).toStdString());
    return *c;
}

juce::TextButton& sendButton (juce::Component& d) { return child<juce::TextButton> (d, "BugReportDialog.sendButton"); }
juce::TextButton& cancelButton (juce::Component& d) { return child<juce::TextButton> (d, "BugReportDialog.cancelButton"); }
juce::TextEditor& description (juce::Component& d) { return child<juce::TextEditor> (d, "BugReportDialog.descriptionEditor"); }
juce::Label& status (juce::Component& d) { return child<juce::Label> (d, "BugReportDialog.statusLabel"); }

// Hands the key straight to the editor, so no keyboard focus is needed. The text changes at once,
// but the dialog's reaction to it may come through the message loop; pump messages before checking
// the buttons.
void type (juce::TextEditor& editor, juce::juce_wchar character)
{
    editor.keyPressed (juce::KeyPress (character, 0, character));
}

/** Each test has its own crash dump folder and log, a fresh rate limit and an https endpoint. */
class BugReportDialogTest : public ::testing::Test
{
protected:
    // Members are built in this order and destroyed in reverse. The temporary folder must stay
    // first: the paths below derive from it, and the dump folder override and the log have to end
    // before it is removed.
    TempFolder temp;
    juce::File dumps = temp.child ("CrashDumps");
    lumora::test::ScopedCrashDumpsFolder folder { dumps };
    juce::File log = temp.child ("lumora.log");
    std::unique_ptr<ScopedActiveLog> activeLog;
    LumoraLookAndFeel lookAndFeel;
    NoProxy noProxy;

    void SetUp() override
    {
        // The rate limit outlives a single test. Without the reset, sends made by one test could
        // make the submitter refuse those of the next.
        BugReportSubmitter::resetRateLimitForTesting();
        // The top-level domain "invalid" is reserved and never resolves, so a test that forgets to
        // set a poster cannot reach a real server.
        BugReportSubmitter::setReportEndpoint ("https://reports.example.invalid/reports");
        dumps.createDirectory();
        activeLog = std::make_unique<ScopedActiveLog> (log);
        // Written after the log became active, so the file starts the test with exactly this line.
        log.replaceWithText ("log line\n");
        juce::LookAndFeel::setDefaultLookAndFeel (&lookAndFeel);
    }

    void TearDown() override
    {
        // Gives dialogs that are still modal up to three seconds to go away, because the look and
        // feel they may be using is withdrawn next.
        lumora::test::pumpMessagesUntil ([] { return juce::ModalComponentManager::getInstance()->getNumModalComponents() == 0; }, 3000);
        // JUCE keeps a plain pointer to the default look and feel. It must be cleared before the
        // fixture member it points to is destroyed.
        juce::LookAndFeel::setDefaultLookAndFeel (nullptr);
        activeLog.reset();
        BugReportSubmitter::resetRateLimitForTesting();
        BugReportSubmitter::setReportEndpoint ({});
    }

    // With the default name a second call writes the same file again, which lets a loop restore a
    // dump that the previous round used up.
    juce::File writeDump (const juce::String& name = "crash_1.txt")
    {
        const auto file = dumps.getChildFile (name);
        file.replaceWithText ("Signal 11 in " + name);
        return file;
    }

    /** Launches the dialog as the program does and returns its window. */
    juce::DialogWindow* launch (Type t, const juce::File& dump, lumora::ISettingsStore* store)
    {
        // The new window is found by comparing the desktop before and after the launch. In bug
        // mode `dump` is not passed on; a file there matters only through the dump folder. Returns
        // null if no dialog window appeared.
        const auto before = lumora::test::currentDesktopWindows();
        if (t == Type::Crash)
            BugReportDialog::showCrashReportDialog (nullptr, dump, {}, store);
        else
            BugReportDialog::launchDialog (t, nullptr, "Report a Bug", {}, {}, store);
        for (auto* w : lumora::test::desktopWindowsAddedSince (before))
            if (auto* dw = dynamic_cast<juce::DialogWindow*> (w))
                return dw;
        return nullptr;
    }

    // Accepts null, so a failed launch shows up as a failed assertion in the test and not as a
    // crash here.
    static BugReportDialog* contentOf (juce::DialogWindow* window)
    {
        return window != nullptr ? dynamic_cast<BugReportDialog*> (window->getContentComponent()) : nullptr;
    }

    /** A launched crash dialog that posts through `poster`, with "Always send" ticked by a click. */
    BugReportDialog* launchOptedIn (juce::Component::SafePointer<juce::DialogWindow>& window, const juce::File& dump,
                                    lumora::ISettingsStore& store, BugReportSubmitter::Poster poster)
    {
        // The window goes into a SafePointer owned by the test. It turns null when the window is
        // deleted, which is how the tests notice that the dialog has closed.
        window = launch (Type::Crash, dump, &store);
        auto* dialog = contentOf (window);
        if (dialog != nullptr)
        {
            // The poster must be in place before Send is clicked, or the report would go to the
            // fixture's unreachable endpoint.
            dialog->setPoster (std::move (poster));
            lumora::test::clickComponent (child<juce::ToggleButton> (*dialog, "BugReportDialog.alwaysSendToggle"));
        }
        return dialog;
    }
};

juce::String posterUrl (const LocalHttpServer& server) { return server.url ("/reports"); }

// Ignores the address the submitter passes and posts to the local server, but through the real
// HTTP code, so status codes are handled as in the program. The address is captured by value; the
// server itself must still be running when the upload happens.
BugReportSubmitter::Poster posterTo (const LocalHttpServer& server)
{
    return [url = posterUrl (server)] (const juce::String&, const juce::String& json) {
        return BugReportSubmitter::performHttpPost (url, json);
    };
}
} // namespace

TEST_F (BugReportDialogTest, BugModeNeedsADescriptionCrashModeDoesNot)
{
    BugReportDialog bug (Type::Bug, {}, {}, nullptr);
    EXPECT_FALSE (sendButton (bug).isEnabled());
    EXPECT_EQ (cancelButton (bug).getButtonText(), "Cancel");
    EXPECT_EQ (bug.findChildWithID ("BugReportDialog.alwaysSendToggle"), nullptr);

    // The description is not trimmed: one space is enough to enable Send, and deleting it must
    // disable Send again.
    type (description (bug), ' ');
    ASSERT_TRUE (lumora::test::pumpMessagesUntil ([&] { return sendButton (bug).isEnabled(); })) << "a space counts";
    description (bug).keyPressed (juce::KeyPress (juce::KeyPress::backspaceKey));
    EXPECT_TRUE (description (bug).isEmpty());
    ASSERT_TRUE (lumora::test::pumpMessagesUntil ([&] { return ! sendButton (bug).isEnabled(); })) << "emptied again";

    BugReportDialog crash (Type::Crash, {}, {}, nullptr);
    EXPECT_TRUE (sendButton (crash).isEnabled());
    EXPECT_EQ (cancelButton (crash).getButtonText(), "Don't Send");
    EXPECT_NE (crash.findChildWithID ("BugReportDialog.alwaysSendToggle"), nullptr);
}

TEST_F (BugReportDialogTest, AttachedInformationCutsTheDumpAndTheLogAndHidesTheHomePath)
{
    // The limits are 4000 characters for the dump and 2048 for the log. The first case sits
    // exactly on both, the second is one over, and the third has no dump, which must drop the
    // whole dump section.
    struct Case
    {
        int dumpChars, logChars;
        bool dumpWhole, logWhole;
    };
    for (const auto& c : { Case { 4000, 2048, true, true }, Case { 4001, 2049, false, false }, Case { 0, 10, true, true } })
    {
        // Ascending letters make every cut visible; the last one is unique.
        juce::String dumpText, logText;
        // The unique 'Z' comes last because a long dump loses its end: of 4001 characters the
        // first 4000 stay and 'Z' goes.
        for (int i = 0; i < c.dumpChars; ++i)
            dumpText << (juce::juce_wchar) (i + 1 == c.dumpChars ? 'Z' : 'a' + i % 26);
        // The log is cut at the other end, so its unique letter comes first: of 2049 characters
        // the last 2048 stay and 'Q' goes. The other letters run from 'k' to 't'.
        for (int i = 0; i < c.logChars; ++i)
            logText << (juce::juce_wchar) (i == 0 ? 'Q' : 'k' + i % 10);
        log.replaceWithText (logText);

        const auto info = BugReportDialog::buildAttachedInformation (dumpText, log);
        SCOPED_TRACE (juce::String (c.dumpChars) + " / " + juce::String (c.logChars));
        EXPECT_TRUE (info.startsWith ("App Version: 1.3.2\nOS: "));
        EXPECT_TRUE (info.contains ("\nMemory: " + juce::String (juce::SystemStats::getMemorySizeInMegabytes()) + " MB\n"));

        if (c.dumpChars == 0)
            EXPECT_FALSE (info.contains ("--- Crash Dump ---"));
        else if (c.dumpWhole)
            EXPECT_TRUE (info.contains ("\n--- Crash Dump ---\n" + dumpText + "\n\n--- Recent Logs"));
        else
            EXPECT_TRUE (info.contains ("\n--- Crash Dump ---\n" + dumpText.substring (0, 4000) + "\n... (truncated)\n\n"));

        const auto excerpt = "\n\n--- Recent Logs (excerpt) ---\n"
                             + (c.logWhole ? logText : "...\n" + logText.getLastCharacters (2048))
                             + "\n\n(Full recent logs up to 50 KB will be included in the report.)";
        // Compared with endsWith, so the log section has to be the last part of the information.
        EXPECT_TRUE (info.endsWith (excerpt));
        // Works as long as nothing else in the information, such as the system description, holds
        // a capital Q.
        EXPECT_EQ (info.contains ("Q"), c.logWhole);
    }

    // A missing log file must give a plain sentence in place of the excerpt.
    log.deleteFile();
    EXPECT_TRUE (BugReportDialog::buildAttachedInformation ({}, log).endsWith ("\n\nNo application logs found."));

    const auto home = juce::File::getSpecialLocation (juce::File::userHomeDirectory).getFullPathName();
    // With "/" as the home folder there would be no meaningful prefix to replace, so the check is
    // skipped.
    if (home.length() > 1)
    {
        log.replaceWithText ("opened " + home + "/Music/a.wav\n");
        const auto dump = writeDump();
        dump.replaceWithText ("frame at " + home + "/lib.so");
        // The dialog is given no log path; it has to find the log through the active log set up by
        // the fixture.
        BugReportDialog crash (Type::Crash, dump, {}, nullptr);
        const auto& info = crash.getAttachedInformation();
        EXPECT_TRUE (info.contains ("opened ~/Music/a.wav")) << info;
        EXPECT_TRUE (info.contains ("frame at ~/lib.so")) << "the dump is read in crash mode";
        EXPECT_FALSE (info.contains (home + "/"));

        BugReportDialog bug (Type::Bug, dump, {}, nullptr);
        EXPECT_FALSE (bug.getAttachedInformation().contains ("--- Crash Dump ---")) << "bug mode does not read the dump";
    }
}

TEST_F (BugReportDialogTest, LayoutAtItsFixedSize)
{
    BugReportDialog bug (Type::Bug, {}, {}, nullptr);
    EXPECT_EQ (bug.getWidth(), 450);
    EXPECT_EQ (bug.getHeight(), 380);
    // Two buttons of 120 with a gap of 10 take 250, so the left one starts at (450 - 250) / 2 =
    // 100. They end at 325 + 35 = 360, which leaves the margin of 20 at the bottom.
    EXPECT_EQ (cancelButton (bug).getBounds(), juce::Rectangle<int> (100, 325, 120, 35));
    EXPECT_EQ (sendButton (bug).getBounds(), juce::Rectangle<int> (230, 325, 120, 35));

    auto& details = child<juce::TextButton> (bug, "BugReportDialog.detailsToggle");
    // 380 - 40 = 340; top 66, bottom 67, details 25: the editor has 182 and reaches the details button.
    EXPECT_EQ (description (bug).getBounds(), juce::Rectangle<int> (20, 86, 410, 182));
    EXPECT_EQ (details.getY(), 268);

    lumora::test::clickComponent (details);
    EXPECT_EQ (details.getButtonText(), "Hide attached information");
    // 182 left; gap 4, min (150, 178 / 2) = 89, gap 4: the editor keeps 85.
    EXPECT_EQ (description (bug).getBounds(), juce::Rectangle<int> (20, 86, 410, 85));
    lumora::test::clickComponent (details);
    EXPECT_EQ (details.getButtonText(), "Show attached information...");
    EXPECT_EQ (description (bug).getHeight(), 182);

    BugReportDialog crash (Type::Crash, {}, {}, nullptr);
    // The toggle takes 25 and a gap of 4 from the editor, which keeps 182 - 29 = 153. The editor
    // then ends at 86 + 153 = 239, the details button at 264, and after the gap the toggle starts
    // at 268, where the details button sits in bug mode.
    EXPECT_EQ (child<juce::ToggleButton> (crash, "BugReportDialog.alwaysSendToggle").getBounds(),
               juce::Rectangle<int> (20, 268, 410, 25));
    EXPECT_EQ (description (crash).getHeight(), 182 - 29);
}

TEST_F (BugReportDialogTest, ASuccessfulSendStoresTheOptInAndClosesTwoSecondsLater)
{
    LocalHttpServer server ({ { 200, "", "" } });
    RecordingStore store;
    const auto dump = writeDump();
    juce::Component::SafePointer<juce::DialogWindow> window;
    auto* dialog = launchOptedIn (window, dump, store, posterTo (server));
    ASSERT_NE (dialog, nullptr);
    EXPECT_EQ (window->getName(), "Crash Report");
    EXPECT_EQ (dialog->getBounds().withZeroOrigin(), juce::Rectangle<int> (0, 0, 450, 380)) << "the window keeps the fixed size";
    ASSERT_TRUE (child<juce::ToggleButton> (*dialog, "BugReportDialog.alwaysSendToggle").getToggleState());
    type (description (*dialog), 'x');

    lumora::test::clickComponent (sendButton (*dialog));
    // No messages are pumped here after the click, so the click itself must lock the form;
    // otherwise a second click could start a second upload.
    EXPECT_EQ (status (*dialog).getText(), "Sending report...");
    EXPECT_TRUE (status (*dialog).isVisible());
    EXPECT_FALSE (sendButton (*dialog).isEnabled());
    EXPECT_FALSE (cancelButton (*dialog).isEnabled());
    EXPECT_FALSE (description (*dialog).isEnabled());

    ASSERT_TRUE (lumora::test::pumpMessagesUntil ([&] { return status (*dialog).getText() == "Report sent! Thank you."; }));
    // The clock starts when the test sees the success text, which can be slightly after the dialog
    // began its own delay. The lower bound below is therefore 1900 and not 2000 milliseconds.
    const auto sentAt = juce::Time::getMillisecondCounter();
    EXPECT_EQ (status (*dialog).findColour (juce::Label::textColourId), juce::Colours::lightgreen);
    // The opt-in is stored after the server accepted the report: one mode, then one save.
    EXPECT_EQ (store.order, juce::StringArray ({ "mode", "save" }));
    ASSERT_EQ (store.modes.size(), 1u);
    EXPECT_EQ (store.modes[0], lumora::CrashReportMode::Always);
    ASSERT_EQ (server.getRequests().size(), 1u);
    EXPECT_TRUE (juce::String (server.getRequests()[0].body).contains ("crash-report"));
    EXPECT_FALSE (dump.existsAsFile()) << "the sent dump moved away";

    // The dialog goes together with its window, so `dialog` must not be used after this wait.
    ASSERT_TRUE (lumora::test::pumpMessagesUntil ([&] { return window == nullptr; }));
    EXPECT_GE (juce::Time::getMillisecondCounter() - sentAt, 1900u) << "not closed before the delay";
}

TEST_F (BugReportDialogTest, AFailedSendShowsRedTextKeepsTheDialogAndTheDumps)
{
    LocalHttpServer server ({ { 503, "", "" } });
    RecordingStore store;
    const auto dump = writeDump();
    juce::Component::SafePointer<juce::DialogWindow> window;
    auto* dialog = launchOptedIn (window, dump, store, posterTo (server));
    ASSERT_NE (dialog, nullptr);

    lumora::test::clickComponent (sendButton (*dialog));
    // A status other than success must reach the user with its number and open the form again,
    // since the same dialog is used for the retry.
    ASSERT_TRUE (lumora::test::pumpMessagesUntil ([&] { return status (*dialog).getText().startsWith ("Server returned status 503"); }));
    EXPECT_EQ (status (*dialog).findColour (juce::Label::textColourId), juce::Colours::red);
    EXPECT_TRUE (sendButton (*dialog).isEnabled()) << "the user may retry";
    EXPECT_TRUE (cancelButton (*dialog).isEnabled());
    EXPECT_TRUE (description (*dialog).isEnabled());
    EXPECT_TRUE (store.order.isEmpty()) << "a failed send stores nothing";
    EXPECT_NE (window.getComponent(), nullptr);

    // Given up after the failure: the dump stays for the next start.
    lumora::test::clickComponent (cancelButton (*dialog));
    ASSERT_TRUE (lumora::test::pumpMessagesUntil ([&] { return window == nullptr; }));
    EXPECT_TRUE (dump.existsAsFile());
    // Cancelling after a failed send differs from a plain dismissal: the user wanted to send the
    // report, so the dump must still count as unsent.
    EXPECT_TRUE (BugReportSubmitter::hasUnsentCrashDumps());
}

TEST_F (BugReportDialogTest, DismissingTheCrashDialogMarksTheDumpsSentTheBugDialogLeavesThem)
{
    // Each way of closing gets the window and the dialog and uses the one it needs. All three must
    // have the same effect on the dumps.
    const std::pair<const char*, std::function<void (juce::DialogWindow&, BugReportDialog&)>> ways[] = {
        { "Escape", [] (juce::DialogWindow& w, BugReportDialog&) { static_cast<juce::Component&> (w).keyPressed (juce::KeyPress (juce::KeyPress::escapeKey)); } },
        { "close button", [] (juce::DialogWindow& w, BugReportDialog&) { w.closeButtonPressed(); } },
        { "Cancel", [] (juce::DialogWindow&, BugReportDialog& d) { lumora::test::clickComponent (cancelButton (d)); } },
    };
    for (const auto type : { Type::Crash, Type::Bug })
        for (const auto& [name, dismiss] : ways)
        {
            SCOPED_TRACE (juce::String (name) + (type == Type::Crash ? " (crash)" : " (bug)"));
            // Written anew in every round, because the round before ended by marking the dumps as
            // sent.
            const auto dump = writeDump();
            juce::Component::SafePointer<juce::DialogWindow> window (launch (type, dump, nullptr));
            auto* dialog = contentOf (window);
            ASSERT_NE (dialog, nullptr);
            dismiss (*window, *dialog);
            ASSERT_TRUE (lumora::test::pumpMessagesUntil ([&] { return window == nullptr; }));
            // Closing the crash dialog counts as a refusal, so nothing is left to ask about at the
            // next start. The bug dialog never offered the dump and must leave it unsent.
            EXPECT_EQ (BugReportSubmitter::hasUnsentCrashDumps(), type == Type::Bug);
            // Clears what a bug round leaves behind, so the next round's result depends on its own
            // dump alone.
            BugReportSubmitter::markAllCrashDumpsAsSent();
        }
}

TEST_F (BugReportDialogTest, AResultArrivingAfterTheDialogClosedIsIgnored)
{
    // The poster runs while this thread pumps messages, hence the atomics: `release` holds the
    // upload back, `posted` reports that it went on. The poster captures both by reference, so the
    // test must not return before it has finished with them.
    std::atomic<bool> release { false }, posted { false };
    RecordingStore store;
    juce::Component::SafePointer<juce::DialogWindow> window;
    auto* dialog = launchOptedIn (window, writeDump(), store, [&] (const juce::String&, const juce::String&) {
        while (! release)
            juce::Thread::sleep (5);
        posted = true;
        return BugReportSubmitter::Result { true, {} };
    });
    ASSERT_NE (dialog, nullptr);
    lumora::test::clickComponent (sendButton (*dialog));

    // Cancel is disabled during an upload, but the window can still be closed. The dialog is then
    // gone while its upload is still waiting.
    window->closeButtonPressed();
    ASSERT_TRUE (lumora::test::pumpMessagesUntil ([&] { return window == nullptr; }));
    release = true;
    ASSERT_TRUE (lumora::test::pumpMessagesUntil ([&] { return posted.load(); }));
    // The completion is posted once the upload returns; let it be delivered.
    juce::Thread::sleep (50);
    // `posted` is set just before the poster returns, so the result may still be on its way.
    // Without the pause and this pump the check below could pass before the late result was
    // delivered at all.
    ASSERT_TRUE (lumora::test::pumpMessagesUntilPostedAreDelivered());
    EXPECT_TRUE (store.order.isEmpty()) << "the late success wrote nothing";
}

TEST_F (BugReportDialogTest, SnapshotsOfBothModes)
{
    for (const auto type : { Type::Bug, Type::Crash })
    {
        const auto dump = writeDump();
        dump.replaceWithText ("Lumora crashed: SIGSEGV\n#0 LumoraNodeGraph::process\n#1 juce::Thread::run");
        BugReportDialog dialog (type, dump, {}, nullptr);
        // The dialog is a local object shown in a snapshot window, not launched, so no modal
        // window has to be closed afterwards.
        lumora::test::SnapshotWindow window (dialog, lookAndFeel, BugReportDialog::width, BugReportDialog::height);
        lumora::test::clickComponent (child<juce::TextButton> (dialog, "BugReportDialog.detailsToggle"));
        const auto image = lumora::test::writeComponentSnapshot (dialog, type == Type::Bug ? "report-bug.png" : "report-crash.png");
        EXPECT_EQ (image.getPixelAt (5, 5), LumoraLookAndFeel::backgroundDark);
        // Nothing was typed, so Send is enabled in crash mode alone; opening the details must not
        // change that.
        EXPECT_EQ (sendButton (dialog).isEnabled(), type == Type::Crash);
    }
}
