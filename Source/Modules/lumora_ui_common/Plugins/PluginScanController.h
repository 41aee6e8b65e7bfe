#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include "lumora_core/utils/IPluginScanService.h"

#include <atomic>
#include <functional>
#include <memory>

class PluginManager;
class StatusBarComponent;

namespace lumora
{
/** The main window's side of plug-in scanning: turns the plug-in manager's
    scan events into status-bar lines, writes failures to the log and shows a
    small notice (the scan toast) for a plug-in that failed to scan, with
    "View Log", "Retry", "Un-blacklist & Retry" and "Dismiss".

    The listener operations may be called on any thread; each one only copies
    its arguments and carries the work to the message thread, where it runs
    only while this controller still exists. Everything else is message thread
    only. */
class PluginScanController : public IPluginScanService::Listener
{
public:
    using LogPathProvider = std::function<juce::String()>;
    using LogOpener = std::function<void (const juce::String&)>;

    /** `host` is the toast's parent. `pluginManager` and `statusBar` may be
        null. The two functions may be empty; "View Log" opens only what
        isOpenableScannerLog accepts. */
    PluginScanController (juce::Component& host,
                          PluginManager* pluginManager,
                          StatusBarComponent* statusBar,
                          LogPathProvider logPathProvider,
                          LogOpener logOpener);
    ~PluginScanController() override;

    void pluginScanStarted() override;
    void pluginScanCompleted() override;
    void pluginScanProgress (float progress) override;
    void pluginScanCancelled() override;
    void pluginScanFailed (const juce::String& pluginName, const juce::String& reason) override;

    /** Builds and shows the toast, replacing one that is shown. */
    void showPluginScanToast (const juce::String& pluginName, const juce::String& reason);

    juce::Component* getActiveToast() const noexcept { return activeToast.get(); }
    const juce::String& getLastToastPluginName() const noexcept { return lastToastPluginName; }

    /** "Plugin scan failed: X", with " (why)" when there is a reason. */
    static juce::String makeFailureText (const juce::String& pluginName, const juce::String& reason);

    /** The log "View Log" shows: the manager's newest scanner log, else the
        first non-empty "log=" line of "last_scan_info.txt" in its logs folder;
        empty without a manager or either. */
    static juce::String findScannerLogPath (const PluginManager* manager);

    /** Whether `path`, with links resolved, is a regular file directly or
        further inside `logsDirectory` named "plugin_scanner_subprocess...log".
        Handing any other path to the desktop could start a program. */
    static bool isOpenableScannerLog (const juce::File& logsDirectory, const juce::String& path);

    /** Opens the log with the desktop's handler: starts "xdg-open" with the
        path as its own argument, never through a shell. Nothing for an empty
        path or one that is no existing file. */
    static void openLogWithDesktop (const juce::String& path);

private:
    void applyStarted();
    void applyCompleted();
    void applyProgress (float progress);
    void applyCancelled();
    void applyFailed (const juce::String& pluginName, const juce::String& reason);
    void showStatus (const juce::String& text);
    void viewLog();

    /** Carries `work` to the message thread, where it runs only while this
        controller exists and is not shutting down. */
    void post (std::function<void (PluginScanController&)> work);

    juce::Component& host;
    PluginManager* pluginManager = nullptr;
    StatusBarComponent* statusBar = nullptr;
    LogPathProvider logPathProvider;
    LogOpener logOpener;
    std::atomic<bool> shuttingDown { false };
    std::unique_ptr<juce::Component> activeToast;
    juce::String lastToastPluginName;
    bool listenerRegistered = false;

    JUCE_DECLARE_WEAK_REFERENCEABLE (PluginScanController)
    JUCE_DECLARE_NON_COPYABLE (PluginScanController)
};
} // namespace lumora
