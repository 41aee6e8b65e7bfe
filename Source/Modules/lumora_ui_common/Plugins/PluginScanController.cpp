/*
 * Turns scan events into what the user sees: status-bar text, log lines and, for a failed plug-in,
 * a toast over the host component. Events may arrive on any thread; each is wrapped by post() and
 * applied on the message thread by a matching apply method. The toast holds no scan logic: its
 * buttons call back into the controller, which asks the manager to scan again or opens a log that
 * passed the path check. The controller owns the one toast and destroys it through the toast's
 * dismissal callback. The manager must outlive the controller, whose destructor unregisters from
 * it.
 */
#include "lumora_ui_common/Plugins/PluginScanController.h"

#include "lumora_core/utils/MessageThreadInvoker.h"
#include "lumora_ui_common/Plugins/PluginManager.h"
#include "lumora_ui_common/UI/Chrome/StatusBarComponent.h"

#include <cmath>
#include <exception>
#include <filesystem>

namespace lumora
{
namespace
{
// The toast's own colours, in one place until the look and feel provides them.
struct ToastColours
{
    // The cast selects the 0 to 255 overload of withAlpha rather than the float one that takes 0
    // to 1: 0xB2 is 178, about 70 percent opaque.
    static juce::Colour fill() { return juce::Colours::black.withAlpha ((juce::uint8) 0xB2); }
    // 0x1A is 26 of 255, about 10 percent white.
    static juce::Colour outline() { return juce::Colours::white.withAlpha ((juce::uint8) 0x1A); }
};

constexpr int kToastWidth = 520;
constexpr int kToastHeight = 90;
constexpr int kToastLifetimeMs = 8000;
constexpr float kToastCornerSize = 8.0f;

/** The notice shown over the main window when a plug-in fails to scan. */
class PluginScanToastComponent : public juce::Component,
                                 public juce::Button::Listener,
                                 public juce::Timer
{
public:
    PluginScanToastComponent (const juce::String& message,
                              std::function<void()> viewLog,
                              std::function<void()> retry,
                              std::function<void()> unblacklistAndRetry)
        : onViewLog (std::move (viewLog)),
          onRetry (std::move (retry)),
          onUnblacklistAndRetry (std::move (unblacklistAndRetry))
    {
        // The fill is translucent and the corners are round, so the host has to be painted beneath
        // the toast.
        setOpaque (false);
        addAndMakeVisible (messageLabel);
        messageLabel.setText (message, juce::dontSendNotification);
        messageLabel.setJustificationType (juce::Justification::centredLeft);

        viewLogButton.setButtonText ("View Log");
        retryButton.setButtonText ("Retry");
        unblacklistRetryButton.setButtonText ("Un-blacklist & Retry");
        dismissButton.setButtonText ("Dismiss");
        // One listener serves all four buttons; buttonClicked() tells them apart by address.
        for (auto* button : { &viewLogButton, &retryButton, &unblacklistRetryButton, &dismissButton })
        {
            button->addListener (this);
            addAndMakeVisible (*button);
        }
        // A juce::Timer repeats until stopped; the stopTimer() in dismiss() is what makes this a
        // single shot.
        startTimer (kToastLifetimeMs);
    }

    void paint (juce::Graphics& g) override
    {
        const auto bounds = getLocalBounds().toFloat();
        g.setColour (ToastColours::fill());
        g.fillRoundedRectangle (bounds, kToastCornerSize);
        g.setColour (ToastColours::outline());
        // The half-pixel inset centres the one-pixel line inside the bounds, so its outer half is
        // not clipped. The width and height lose a whole pixel to match and are held at zero for a
        // tiny component.
        g.drawRoundedRectangle (bounds.getX() + 0.5f, bounds.getY() + 0.5f,
                                juce::jmax (0.0f, bounds.getWidth() - 1.0f),
                                juce::jmax (0.0f, bounds.getHeight() - 1.0f),
                                kToastCornerSize, 1.0f);
    }

    void resized() override
    {
        // At the usual 520 by 90 the inset leaves 496 by 66: 28 for the message, a gap of 6 and 28
        // for the buttons. The jmin calls keep each strip within the height that is left when the
        // toast is smaller.
        auto area = getLocalBounds().reduced (12);
        messageLabel.setBounds (area.removeFromTop (juce::jmin (area.getHeight(), 28)));
        area.removeFromTop (juce::jmin (area.getHeight(), 6));
        auto row = area.removeFromTop (juce::jmin (area.getHeight(), 28));

        // For a row of 496 this gives 124 - 8 = 116. View Log and Retry take 116 each, the wide
        // button min(232, 264) = 232, and Dismiss the remaining 148. Each button is then drawn 8
        // narrower than its cell.
        const int slot = juce::jmax (row.getWidth() / 4, 88) - 8;
        // Cuts a cell off the left of the shared row, so the order of the calls below is the order
        // on screen.
        const auto place = [&row] (juce::Button& button, int width)
        {
            auto cell = row.removeFromLeft (juce::jmin (width, row.getWidth()));
            button.setBounds (cell.getX() + 4, cell.getY(), juce::jmax (0, cell.getWidth() - 8), cell.getHeight());
        };
        place (viewLogButton, slot);
        place (retryButton, slot);
        // Dismiss keeps a slot of its own; a double slot here would leave it too
        // narrow to show its text. The wide button takes what lies between.
        place (unblacklistRetryButton, juce::jmin (2 * slot, row.getWidth() - slot));
        place (dismissButton, row.getWidth());
    }

    void buttonClicked (juce::Button* button) override
    {
        // An empty callback is skipped, yet the toast is still dismissed afterwards.
        const auto run = [] (const std::function<void()>& action) { if (action) action(); };
        if (button == &viewLogButton)
            run (onViewLog);
        else if (button == &retryButton)
            run (onRetry);
        else if (button == &unblacklistRetryButton)
            run (onUnblacklistAndRetry);
        else if (button != &dismissButton)
            return;
        // May destroy this toast: nothing of it is touched afterwards.
        dismiss();
    }

    void timerCallback() override { dismiss(); }

    // Reached from the buttons and from the timer. The toast does not delete itself: it asks its
    // owner to, through onDismissed, and without that callback it only stops its timer and stays.
    void dismiss()
    {
        stopTimer();
        if (! onDismissed)
            return;
        // If the toast has been replaced or destroyed before the call runs, the pointer is null
        // and nothing happens, so a late dismissal cannot remove the toast that took its place.
        juce::Component::SafePointer<PluginScanToastComponent> self (this);
        // The callback is captured as a copy because running it destroys the toast, and with it
        // the member it was copied from.
        MessageThreadInvoker::invokeAsync ([self, dismissed = onDismissed]
        {
            if (self != nullptr)
                dismissed();
        });
    }

    // Set by the owner after construction; expected to destroy the toast.
    std::function<void()> onDismissed;

private:
    juce::Label messageLabel;
    juce::TextButton viewLogButton;
    juce::TextButton retryButton;
    juce::TextButton unblacklistRetryButton;
    juce::TextButton dismissButton;
    std::function<void()> onViewLog;
    std::function<void()> onRetry;
    std::function<void()> onUnblacklistAndRetry;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (PluginScanToastComponent)
};
} // namespace

PluginScanController::PluginScanController (juce::Component& hostToUse,
                                            PluginManager* manager,
                                            StatusBarComponent* bar,
                                            LogPathProvider pathProvider,
                                            LogOpener opener)
    : host (hostToUse),
      pluginManager (manager),
      statusBar (bar),
      logPathProvider (std::move (pathProvider)),
      logOpener (std::move (opener))
{
    // JUCE makes the weak-reference master on first use without a lock; made
    // here, the scanner thread only ever reads it.
    const juce::WeakReference<PluginScanController> makeMaster (this);
    juce::ignoreUnused (makeMaster);

    if (pluginManager != nullptr)
    {
        // Comes after the weak-reference master exists, since events may arrive from another
        // thread as soon as the listener is registered.
        pluginManager->addListener (this);
        listenerRegistered = true;
    }
}

PluginScanController::~PluginScanController()
{
    // The order matters: the flag first, so that post() drops new events and queued work does
    // nothing; then the listener, so that the manager keeps no dangling pointer; then the toast,
    // while the controller is still whole. Clearing the master last turns the remaining weak
    // references null.
    shuttingDown = true;
    if (listenerRegistered && pluginManager != nullptr)
    {
        pluginManager->removeListener (this);
        listenerRegistered = false;
    }
    activeToast.reset();
    masterReference.clear();
}

//==============================================================================
void PluginScanController::post (std::function<void (PluginScanController&)> work)
{
    // Read on the caller's thread, so the flag is atomic. It is tested again on the message thread
    // because shutdown may begin while the work is queued.
    if (shuttingDown)
        return;
    juce::WeakReference<PluginScanController> weak (this);
    MessageThreadInvoker::invokeAsync ([weak, work = std::move (work)]
    {
        if (auto* self = weak.get(); self != nullptr && ! self->shuttingDown)
            work (*self);
    });
}

void PluginScanController::pluginScanStarted()
{
    post ([] (PluginScanController& c) { c.applyStarted(); });
}

void PluginScanController::pluginScanCompleted()
{
    post ([] (PluginScanController& c) { c.applyCompleted(); });
}

void PluginScanController::pluginScanProgress (float progress)
{
    post ([progress] (PluginScanController& c) { c.applyProgress (progress); });
}

void PluginScanController::pluginScanCancelled()
{
    post ([] (PluginScanController& c) { c.applyCancelled(); });
}

void PluginScanController::pluginScanFailed (const juce::String& pluginName, const juce::String& reason)
{
    // Both strings are captured by value: the caller's references may be gone by the time the work
    // runs.
    post ([pluginName, reason] (PluginScanController& c) { c.applyFailed (pluginName, reason); });
}

//==============================================================================
void PluginScanController::showStatus (const juce::String& text)
{
    // Without a status bar the text is dropped, so callers need no check of their own.
    if (statusBar != nullptr)
        statusBar->setStatusMessage (text);
}

void PluginScanController::applyStarted()
{
    try { showStatus ("Scanning for plugins..."); }
    catch (const std::exception&) { showStatus ("Plugin scan error - check logs"); }
    catch (...) { showStatus ("Plugin scan error"); }
}

void PluginScanController::applyProgress (float progress)
{
    try
    {
        // Single precision, truncated toward zero: 0.999 shows 99, 0.42 shows 42.
        const auto percent = (int) (progress * 100.0f);
        showStatus ("Scanning plugins... " + juce::String (percent) + "%");
    }
    catch (const std::exception&) { showStatus ("Plugin scan error - check logs"); }
    catch (...) { showStatus ("Plugin scan error"); }
}

void PluginScanController::applyCompleted()
{
    // The count comes from the manager, so without one the status bar keeps its previous text.
    if (pluginManager == nullptr)
        return;
    try
    {
        showStatus ("Plugin scan complete: " + juce::String (pluginManager->getKnownPluginCount()) + " plugins found");
        pluginManager->clearLastScanInfo();
    }
    catch (const std::exception&)
    {
        // Asking for the count may throw again, hence the inner try with a text that needs no
        // manager.
        try { showStatus ("Plugin scan incomplete: " + juce::String (pluginManager->getKnownPluginCount()) + " plugins available"); }
        catch (...) { showStatus ("Plugin scan incomplete"); }
    }
    catch (...) { showStatus ("Plugin scan incomplete"); }
}

void PluginScanController::applyCancelled()
{
    try { showStatus ("Plugin scan cancelled"); }
    catch (...) { showStatus ("Plugin scan cancelled"); }
}

void PluginScanController::applyFailed (const juce::String& pluginName, const juce::String& reason)
{
    try
    {
        const auto text = makeFailureText (pluginName, reason);
        showStatus (text);

        juce::String suffix;
        if (pluginManager != nullptr)
            if (const auto log = pluginManager->getLatestScannerLogPath(); log.isNotEmpty())
                suffix = " Log: " + log;
        juce::Logger::writeToLog (text + suffix);

        // Repeated failures of one plug-in give one toast while it is up, though each still
        // reaches the status bar and the log. Only the last name is remembered: failures of A, A,
        // B, A show A, then B, then A again. Dismissal clears the name, so the next failure of A
        // shows once more.
        if (pluginName != lastToastPluginName)
        {
            lastToastPluginName = pluginName;
            showPluginScanToast (pluginName, reason);
        }
    }
    catch (...)
    {
        // A failure notice that cannot be shown is dropped; the scan goes on.
    }
}

juce::String PluginScanController::makeFailureText (const juce::String& pluginName, const juce::String& reason)
{
    juce::String text ("Plugin scan failed: " + pluginName);
    if (reason.isNotEmpty())
        text << " (" << reason << ")";
    return text;
}

void PluginScanController::showPluginScanToast (const juce::String& pluginName, const juce::String& reason)
{
    // The toast's callbacks hold the controller weakly and do nothing once it has gone. The name
    // reported with the failure is also what a retry passes to the manager as the path or
    // identifier to scan.
    juce::WeakReference<PluginScanController> weak (this);
    auto toast = std::make_unique<PluginScanToastComponent> (
        makeFailureText (pluginName, reason),
        [weak]
        {
            if (auto* self = weak.get())
                self->viewLog();
        },
        [weak, pluginName]
        {
            if (auto* self = weak.get(); self != nullptr && self->pluginManager != nullptr)
                self->pluginManager->scanSinglePluginAsync (pluginName);
        },
        [weak, pluginName]
        {
            if (auto* self = weak.get(); self != nullptr && self->pluginManager != nullptr)
            {
                // Taken off the block list first, so that the scan requested next does not find
                // the plug-in still listed.
                self->pluginManager->removeFromBlacklist (pluginName);
                self->pluginManager->scanSinglePluginAsync (pluginName);
            }
        });
    toast->onDismissed = [weak]
    {
        if (auto* self = weak.get())
        {
            // Destroys the toast that asked for this; the callback runs from a copy, so its
            // captures stay valid.
            self->activeToast.reset();
            self->lastToastPluginName.clear();
        }
    };

    // addChildComponent() leaves visibility as it is, so the toast has to be made visible
    // separately.
    toast->setVisible (true);
    host.addChildComponent (*toast);

    // Computed once from the host's present size. A host of 1000 by 700 gives x = 480 - 260 + 20 =
    // 240 and y = 660 - 140 + 70 - 45 + 20 = 565; a host 400 wide gives x = 180 - 260 + 20 = -60.
    const int availableWidth = juce::jmax (0, host.getWidth() - 40);
    const int availableHeight = juce::jmax (0, host.getHeight() - 40);
    const int strip = juce::jmin (availableHeight, 140);
    // Centred in the bottom strip of the host inset by 20; not clamped, so a
    // narrow host shows the toast past its left edge.
    toast->setBounds (availableWidth / 2 - kToastWidth / 2 + 20,
                      availableHeight - strip + strip / 2 - kToastHeight / 2 + 20,
                      kToastWidth, kToastHeight);

    // The controller owns the toast; the host only refers to it as a child. A toast already shown
    // is deleted by this assignment, and its destructor takes it out of the host.
    activeToast = std::move (toast);
    host.repaint();
}

void PluginScanController::viewLog()
{
    const auto path = logPathProvider ? logPathProvider() : juce::String();
    // Without a manager this is an empty File, which the check below refuses, so the user gets the
    // status text instead.
    const auto logsDirectory = pluginManager != nullptr ? pluginManager->getScannerLogsDirectory() : juce::File();
    if (path.isNotEmpty() && isOpenableScannerLog (logsDirectory, path))
    {
        if (logOpener)
            logOpener (path);
        return;
    }
    showStatus ("No scanner log available");
}

//==============================================================================
juce::String PluginScanController::findScannerLogPath (const PluginManager* manager)
{
    if (manager == nullptr)
        return {};
    if (auto latest = manager->getLatestScannerLogPath(); latest.isNotEmpty())
        return latest;

    // Used when the manager remembers no log. The key is matched in any case and the value
    // trimmed: "LOG= /tmp/a.log" yields "/tmp/a.log". A line with nothing after "log=" is passed
    // over for a later one. The path is returned unchecked; viewLog() tests it before opening.
    const auto info = manager->getScannerLogsDirectory().getChildFile ("last_scan_info.txt");
    if (! info.existsAsFile())
        return {};
    juce::StringArray lines;
    lines.addLines (info.loadFileAsString());
    for (const auto& line : lines)
        if (line.startsWithIgnoreCase ("log="))
            if (auto value = line.substring (4).trim(); value.isNotEmpty())
                return value;
    return {};
}

bool PluginScanController::isOpenableScannerLog (const juce::File& logsDirectory, const juce::String& path)
{
    // A relative path is refused because canonical() would resolve it against the working folder.
    if (logsDirectory == juce::File() || path.isEmpty() || ! juce::File::isAbsolutePath (path))
        return false;

    std::error_code error;
    // Both sides are resolved to real locations, with links and ".." removed, so the comparison
    // below cannot be misled by spelling. canonical() also fails for a path that does not exist,
    // which counts as a refusal.
    const auto canonicalLogs = std::filesystem::canonical (logsDirectory.getFullPathName().toStdString(), error);
    if (error)
        return false;
    const auto canonicalPath = std::filesystem::canonical (path.toStdString(), error);
    if (error || ! std::filesystem::is_regular_file (canonicalPath, error) || error)
        return false;

    // The name tested is that of the resolved file, so a link with a fitting name that points to
    // some other file is refused.
    const auto name = juce::String (canonicalPath.filename().string());
    if (! name.startsWith ("plugin_scanner_subprocess") || ! name.endsWith (".log"))
        return false;

    // Compared by path component, not as text. With logs in "/d/logs", "/d/logs/a/x.log" gives
    // "a/x.log" and is inside, while "/d/logs2/x.log" gives "../logs2/x.log" and is refused,
    // though the text prefix matches. An empty result means no relative path exists.
    const auto relative = canonicalPath.lexically_relative (canonicalLogs);
    return ! relative.empty() && *relative.begin() != "..";
}

void PluginScanController::openLogWithDesktop (const juce::String& path)
{
    if (path.isEmpty() || ! juce::File (path).existsAsFile())
        return;
    // Its own argument, no shell: a path can hold nothing that runs.
    juce::ChildProcess opener;
    // The flags value 0 captures none of the child's output. Destroying the ChildProcess on return
    // does not end the process, so the desktop's handler carries on; a failed start goes
    // unreported.
    opener.start (juce::StringArray { "xdg-open", path }, 0);
}
} // namespace lumora
