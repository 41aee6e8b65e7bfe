/*
 * Collects a bug or crash report from the user, sends it in the background and shows how that
 * went. The constructor reads the crash dump and builds the preview text; Send locks the form,
 * gathers a Report and passes it to the submitter, whose result comes back through handleResult().
 * Success closes the window after a delay, while failure unlocks the form for another try. Two
 * flags carry the state between these steps: `sending` keeps Send disabled, and `lastSendFailed`
 * tells the destructor whether the crash dumps are still needed.
 */
#include "lumora_ui_common/UI/Chrome/BugReportDialog.h"

#include "lumora_core/utils/DefaultSettingsStore.h"
#include "lumora_core/utils/ISettingsStore.h"
#include "lumora_core/utils/LumoraEnvironment.h"
#include "lumora_core/utils/LumoraLogging.h"
#include "lumora_core/utils/LumoraVersion.h"
#include "lumora_ui_common/UI/Chrome/LumoraLookAndFeel.h"

namespace
{
// Without a running JUCE application object there is no application version to ask for, so the
// library's own version string stands in.
juce::String runningVersion()
{
    if (auto* app = juce::JUCEApplicationBase::getInstance())
        return app->getApplicationVersion();
    return LumoraVersion::getVersionString();
}
} // namespace

// The store is held as a plain pointer and used again when a send succeeds, so it must outlive the
// dialog.
BugReportDialog::BugReportDialog (ReportType type, const juce::File& crashDump, const juce::File& osReport,
                                  lumora::ISettingsStore* store)
    : reportType (type),
      crashDumpFile (crashDump),
      osReportFile (osReport),
      settingsStore (store != nullptr ? store : &lumora::DefaultSettingsStore::shared())
{
    const bool crash = reportType == ReportType::Crash;
    const auto displayName = lumora::getAppDisplayName();

    // Read once here; the preview and the report both use this copy. In bug mode, or when the file
    // does not exist, the text stays empty and the preview has no dump section.
    if (crash && crashDumpFile.existsAsFile())
        crashDumpText = crashDumpFile.loadFileAsString();

    titleLabel.setFont (juce::Font (20.0f, juce::Font::bold));
    titleLabel.setJustificationType (juce::Justification::centred);
    titleLabel.setText (crash ? displayName + " quit unexpectedly" : juce::String ("Report a Bug"), juce::dontSendNotification);
    addAndMakeVisible (titleLabel);

    subtitleLabel.setFont (juce::Font (13.0f));
    subtitleLabel.setJustificationType (juce::Justification::centred);
    subtitleLabel.setColour (juce::Label::textColourId, juce::Colours::grey);
    subtitleLabel.setText (crash ? "You can help us fix this by sending a crash report."
                                 : "Describe what happened and we'll look into it.",
                           juce::dontSendNotification);
    addAndMakeVisible (subtitleLabel);

    descriptionEditor.setComponentID ("BugReportDialog.descriptionEditor");
    descriptionEditor.setMultiLine (true, true);
    descriptionEditor.setReturnKeyStartsNewLine (true);
    descriptionEditor.setTextToShowWhenEmpty (crash ? "What were you doing when " + displayName + " crashed? (optional)"
                                                    : juce::String ("Describe the issue..."),
                                              juce::Colours::grey);
    descriptionEditor.onTextChange = [this] { updateSendButton(); };
    addAndMakeVisible (descriptionEditor);

    detailsToggle.setComponentID ("BugReportDialog.detailsToggle");
    detailsToggle.setButtonText ("Show attached information...");
    detailsToggle.onClick = [this] { toggleDetails(); };
    addAndMakeVisible (detailsToggle);

    attachedInformation = buildAttachedInformation (crashDumpText, lumora::paths::getActiveLumoraLogFile());
    attachedInfoEditor.setMultiLine (true, true);
    attachedInfoEditor.setReadOnly (true);
    attachedInfoEditor.setFont (juce::Font (11.0f));
    attachedInfoEditor.setText (attachedInformation, false);
    // Added but not shown: the view appears only through toggleDetails().
    addChildComponent (attachedInfoEditor);

    sendButton.setComponentID ("BugReportDialog.sendButton");
    sendButton.setButtonText ("Send Report");
    sendButton.onClick = [this] { onSendClicked(); };
    // The same state updateSendButton() would give for an empty description: a crash report may go
    // without one, a bug report may not.
    sendButton.setEnabled (crash);
    addAndMakeVisible (sendButton);

    cancelButton.setComponentID ("BugReportDialog.cancelButton");
    cancelButton.setButtonText (crash ? "Don't Send" : "Cancel");
    cancelButton.onClick = [this] { closeWindow(); };
    addAndMakeVisible (cancelButton);

    // In bug mode the checkbox is neither added nor ticked, so resized() reserves no row for it
    // and handleResult() leaves the preference alone.
    if (crash)
    {
        alwaysSendToggle.setComponentID ("BugReportDialog.alwaysSendToggle");
        alwaysSendToggle.setButtonText ("Always send crash reports automatically");
        alwaysSendToggle.setToggleState (false, juce::dontSendNotification);
        addAndMakeVisible (alwaysSendToggle);
    }

    statusLabel.setComponentID ("BugReportDialog.statusLabel");
    statusLabel.setFont (juce::Font (13.0f));
    statusLabel.setJustificationType (juce::Justification::centred);
    addChildComponent (statusLabel);

    // Comes last because it runs resized() at once, and the checkbox gets its row only if it is
    // already visible by then.
    setSize (width, height);
}

BugReportDialog::~BugReportDialog()
{
    // Dismissed in any way, the crash prompt should not come back at the next
    // start; but a send that failed and was not retried keeps its dumps, so
    // that the report is offered again instead of being dropped silently.
    if (reportType == ReportType::Crash && ! lastSendFailed)
        BugReportSubmitter::markAllCrashDumpsAsSent();
}

// Builds the preview only; buildReport() passes on the whole dump, not this shortened one. A dump
// of 4500 characters is shown as its first 4000 plus the truncation mark, one of exactly 4000
// without the mark. From the log the end is kept instead, where the newest lines are: 5000
// characters become "..." and the last 2048.
juce::String BugReportDialog::buildAttachedInformation (const juce::String& dumpText, const juce::File& logFile)
{
    juce::String info;
    info << "App Version: " << runningVersion() << "\n";
    info << "OS: " << juce::SystemStats::getOperatingSystemName() << "\n";
    info << "Memory: " << juce::SystemStats::getMemorySizeInMegabytes() << " MB\n";

    if (dumpText.isNotEmpty())
    {
        info << "\n--- Crash Dump ---\n" << dumpText.substring (0, crashDumpShownChars);
        if (dumpText.length() > crashDumpShownChars)
            info << "\n... (truncated)";
    }

    if (! logFile.existsAsFile())
    {
        info << "\n\nNo application logs found.";
    }
    else
    {
        // Scrubbed before the excerpt is cut, because a cut through a home path could leave a
        // piece that no longer matches it.
        const auto log = BugReportSubmitter::scrubHomePath (logFile.loadFileAsString());
        info << "\n\n--- Recent Logs (excerpt) ---\n";
        if (log.length() <= logExcerptChars)
            info << log;
        else
            info << "...\n" << log.getLastCharacters (logExcerptChars);
        info << "\n\n(Full recent logs up to 50 KB will be included in the report.)";
    }

    // This pass also covers the dump text, which has not been scrubbed up to here.
    return BugReportSubmitter::scrubHomePath (info);
}

void BugReportDialog::launchDialog (ReportType type, juce::Component* parent, const juce::String& title,
                                    const juce::File& crashDumpFile, const juce::File& osReportFile,
                                    lumora::ISettingsStore* store)
{
    juce::DialogWindow::LaunchOptions options;
    options.dialogTitle = title;
    options.dialogBackgroundColour = LumoraLookAndFeel::backgroundDark;
    // The window takes ownership of the dialog, so the destructor, and with it the marking of the
    // dumps, runs when the window is deleted.
    options.content.setOwned (new BugReportDialog (type, crashDumpFile, osReportFile, store));
    options.componentToCentreAround = parent;
    options.escapeKeyTriggersCloseButton = true;
    options.useNativeTitleBar = true;
    options.resizable = false;
    options.useBottomRightCornerResizer = false;
    auto* window = options.launchAsync();
    // Sized with a drawn frame before the switch to the native title bar, the
    // window would leave the content larger than its fixed layout.
    window->setContentComponentSize (width, height);
    // Follows the resize because it centres by the window's final width and height.
    window->centreAroundComponent (parent, window->getWidth(), window->getHeight());
}

void BugReportDialog::showCrashReportDialog (juce::Component* parent, const juce::File& crashDumpFile,
                                             const juce::File& osReportFile, lumora::ISettingsStore* store)
{
    launchDialog (ReportType::Crash, parent, "Crash Report", crashDumpFile, osReportFile, store);
}

void BugReportDialog::updateSendButton()
{
    sendButton.setEnabled (! sending && (reportType == ReportType::Crash || descriptionEditor.getText().isNotEmpty()));
}

void BugReportDialog::toggleDetails()
{
    detailsVisible = ! detailsVisible;
    detailsToggle.setButtonText (detailsVisible ? "Hide attached information" : "Show attached information...");
    attachedInfoEditor.setVisible (detailsVisible);
    // Called by hand: the component's own size has not changed, so JUCE would not lay it out
    // again.
    resized();
}

// Leaves both toggles usable during a send, so a tick set in "Always send" while waiting still
// counts when the result arrives.
void BugReportDialog::setFormEnabled (bool enabled)
{
    sendButton.setEnabled (enabled);
    cancelButton.setEnabled (enabled);
    descriptionEditor.setEnabled (enabled);
}

BugReportSubmitter::Report BugReportDialog::buildReport() const
{
    BugReportSubmitter::Report report;
    report.type = reportType;
    report.userDescription = descriptionEditor.getText();
    report.crashDumpContents = crashDumpText;
    // A default-constructed or missing file fails this test, and the report then carries neither
    // the text nor the attachment.
    if (osReportFile.existsAsFile())
    {
        report.osReportContents = osReportFile.loadFileAsString();
        report.dumpAttachmentFile = osReportFile;
    }
    report.crashDumpFile = crashDumpFile;
    report.displayScale = 0.0;
    return report;
}

void BugReportDialog::onSendClicked()
{
    sending = true;
    // Cleared for each attempt, so after a retry the destructor goes by the new outcome and not by
    // the earlier failure.
    lastSendFailed = false;
    setFormEnabled (false);

    statusLabel.setColour (juce::Label::textColourId, juce::Colours::white);
    statusLabel.setText ("Sending report...", juce::dontSendNotification);
    statusLabel.setVisible (true);

    // The record is complete before the submitter's thread sees it; the result
    // finds the dialog only through the safe pointer.
    juce::Component::SafePointer<BugReportDialog> safeThis (this);
    BugReportSubmitter::submitAsync (
        buildReport(),
        [safeThis] (BugReportSubmitter::Result result) {
            if (auto* dialog = safeThis.getComponent())
                dialog->handleResult (result);
        },
        poster);
}

// Changes components, so it has to run on the message thread.
void BugReportDialog::handleResult (const BugReportSubmitter::Result& result)
{
    if (result.success)
    {
        statusLabel.setColour (juce::Label::textColourId, juce::Colours::lightgreen);
        statusLabel.setText ("Report sent! Thank you.", juce::dontSendNotification);

        // Looked at only after a successful send; a failed one never changes the stored
        // preference.
        if (alwaysSendToggle.getToggleState())
        {
            settingsStore->setCrashReportMode (lumora::CrashReportMode::Always);
            settingsStore->saveSettings();
        }

        // The user may close the window during the delay, so the timer must not hold a plain
        // pointer. Until then `sending` stays true and the form stays locked, which prevents a
        // second send of the same report.
        juce::Component::SafePointer<BugReportDialog> safeThis (this);
        juce::Timer::callAfterDelay (closeDelayAfterSuccessMs, [safeThis] {
            if (auto* dialog = safeThis.getComponent())
                dialog->closeWindow();
        });
        return;
    }

    statusLabel.setColour (juce::Label::textColourId, juce::Colours::red);
    statusLabel.setText (result.errorMessage, juce::dontSendNotification);
    // Has to be reset before updateSendButton(), which would otherwise keep Send disabled. That
    // call comes after setFormEnabled (true) because the latter enables Send without looking at
    // the description.
    sending = false;
    lastSendFailed = true;
    setFormEnabled (true);
    updateSendButton();
}

// Ends the modal state that launchAsync() began; the window is deleted later from the message
// loop, so the button handler that called this can still return. Does nothing when the dialog is
// not inside a DialogWindow.
void BugReportDialog::closeWindow()
{
    if (auto* window = findParentComponentOfClass<juce::DialogWindow>())
        window->exitModalState (0);
}

void BugReportDialog::paint (juce::Graphics& g)
{
    g.fillAll (LumoraLookAndFeel::backgroundDark);
}

// Takes fixed rows from the top and bottom and gives the description editor what is left. At 450 x
// 380 that is 153 pixels in crash mode and 182 in bug mode, which has no checkbox row. The status
// row is set aside even while hidden, so nothing moves when a message appears.
void BugReportDialog::resized()
{
    auto area = getLocalBounds().reduced (20);
    const int w = area.getWidth();

    titleLabel.setBounds (area.removeFromTop (30));
    area.removeFromTop (4);
    subtitleLabel.setBounds (area.removeFromTop (20));
    area.removeFromTop (12);

    auto buttonRow = area.removeFromBottom (35);
    area.removeFromBottom (8);
    statusLabel.setBounds (area.removeFromBottom (20));
    area.removeFromBottom (4);

    if (reportType == ReportType::Crash && alwaysSendToggle.isVisible())
    {
        alwaysSendToggle.setBounds (area.removeFromBottom (25));
        area.removeFromBottom (4);
    }

    detailsToggle.setBounds (area.removeFromBottom (25));

    if (detailsVisible)
    {
        area.removeFromBottom (4);
        // Capped at half of what remains, so the description stays usable: in crash mode 149
        // pixels give the details 74 and, after the gap, the editor 71.
        attachedInfoEditor.setBounds (area.removeFromBottom (juce::jmin (150, area.getHeight() / 2)));
        area.removeFromBottom (4);
    }

    descriptionEditor.setBounds (area);

    // Centres 120 + 10 + 120 = 250 pixels: with w = 410 the offset is 80, which puts Cancel at x =
    // 100 and Send at 230.
    const int offset = (w - 250) / 2;
    cancelButton.setBounds (20 + offset, buttonRow.getY(), 120, buttonRow.getHeight());
    sendButton.setBounds (20 + offset + 130, buttonRow.getY(), 120, buttonRow.getHeight());
}
