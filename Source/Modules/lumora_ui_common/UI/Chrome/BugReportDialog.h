#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include "lumora_core/utils/BugReportSubmitter.h"

namespace lumora
{
class ISettingsStore;
}

/** The content of the small window through which the user sends a report.

    Bug mode (Help, "Report a Bug..."): Send stays disabled until the user has
    written something. Crash mode (start-up after a crash, when the preference
    is "ask"): the description is optional, the crash dump is attached and the
    user may choose to send future crash reports automatically.

    The dialog shows, on request, what goes with the report (version, system,
    memory, crash dump, a scrubbed excerpt of the log), hands the report to
    BugReportSubmitter, shows progress and the outcome, and closes itself two
    seconds after a successful send. Nothing here blocks the message thread:
    the window is launched asynchronously and the submission runs on the
    submitter's own thread.

    Closing a crash dialog marks the waiting crash dumps as sent, so that the
    prompt does not come back at every start; the one exception is a send that
    failed and was not retried, whose dumps are kept for the next start rather
    than lost without a word. */
class BugReportDialog : public juce::Component
{
public:
    using ReportType = BugReportSubmitter::ReportType;

    static constexpr int width = 450;
    static constexpr int height = 380;
    static constexpr int closeDelayAfterSuccessMs = 2000;
    static constexpr int crashDumpShownChars = 4000;
    static constexpr int logExcerptChars = 2048;

    /** A null store means the shared default store, which writes nothing. */
    BugReportDialog (ReportType type, const juce::File& crashDumpFile, const juce::File& osReportFile,
                     lumora::ISettingsStore* store);
    ~BugReportDialog() override;

    /** Opens the dialog in a window of its own that owns it; returns at once.
        The window is deleted when it is dismissed (close button, Escape,
        Cancel, or the close after a successful send). */
    static void launchDialog (ReportType type, juce::Component* parent, const juce::String& title,
                              const juce::File& crashDumpFile, const juce::File& osReportFile,
                              lumora::ISettingsStore* store);

    /** launchDialog in crash mode with the title "Crash Report". */
    static void showCrashReportDialog (juce::Component* parent, const juce::File& crashDumpFile,
                                       const juce::File& osReportFile, lumora::ISettingsStore* store);

    /** How reports are uploaded; empty means the submitter's own HTTPS post. */
    void setPoster (BugReportSubmitter::Poster posterToUse) { poster = std::move (posterToUse); }

    /** The Send button's handler. */
    void onSendClicked();

    /** The text of the attached-information view, built once at construction. */
    const juce::String& getAttachedInformation() const noexcept { return attachedInformation; }

    /** The attached information for these inputs; exposed so that its rules can be checked on their own. */
    static juce::String buildAttachedInformation (const juce::String& crashDumpText, const juce::File& logFile);

    void paint (juce::Graphics& g) override;
    void resized() override;

private:
    void updateSendButton();
    void toggleDetails();
    void setFormEnabled (bool enabled);
    void handleResult (const BugReportSubmitter::Result& result);
    void closeWindow();
    BugReportSubmitter::Report buildReport() const;

    juce::ToggleButton alwaysSendToggle;
    ReportType reportType;
    juce::File crashDumpFile;
    juce::File osReportFile;
    juce::String crashDumpText;
    lumora::ISettingsStore* settingsStore;
    juce::Label titleLabel;
    juce::Label subtitleLabel;
    juce::TextEditor descriptionEditor;
    juce::TextButton detailsToggle;
    juce::TextEditor attachedInfoEditor;
    juce::TextButton sendButton;
    juce::TextButton cancelButton;
    juce::Label statusLabel;
    bool detailsVisible = false;
    bool sending = false;
    bool lastSendFailed = false; // a failure the user has not retried: keep the dumps
    juce::String attachedInformation;
    BugReportSubmitter::Poster poster;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (BugReportDialog)
};
