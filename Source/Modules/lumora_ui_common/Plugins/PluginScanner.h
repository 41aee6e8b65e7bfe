#pragma once

#include <juce_events/juce_events.h>

#include "lumora_core/utils/IPluginScanService.h"

#include <atomic>
#include <functional>

namespace lumora
{
class ISettingsStore;
}

/** The windowed program's start-up side of plug-in scanning: restores the
    known-plug-in list from "PluginDatabase.xml" once, starts a scan over the
    default and then the custom plug-in folders when auto-scan is on and the
    database is missing, unusable or a week old, and while that scan runs turns
    the service's progress into a status line every 500 ms.

    The service's events may arrive on its scanning thread: the scan state is
    atomic and the status line is written and copied only under its lock.
    initialize, the timer and the destructor run on the message thread. */
class PluginScanner : private juce::Timer,
                      public lumora::IPluginScanService::Listener
{
public:
    class Listener
    {
    public:
        virtual ~Listener() = default;
        virtual void startupScanStarting() {}
        virtual void scanFinished (int /*knownPluginCount*/) {}
        virtual void databaseLoaded (int /*knownPluginCount*/) {}
        virtual void scanStatusChanged (const juce::String& /*status*/, float /*progress*/) {}
    };

    /** Registers on the service for its whole life. `settingsStore` is never null. */
    PluginScanner (lumora::IPluginScanService& scanService, lumora::ISettingsStore* settingsStore);
    /** As above with the database file given, for tests. */
    PluginScanner (lumora::IPluginScanService& scanService, lumora::ISettingsStore* settingsStore,
                   const juce::File& databaseFile);
    /** Stops the timer and leaves the service; a running scan goes on. */
    ~PluginScanner() override;

    /** Loads the database and decides on the start-up scan; only the first
        call does anything. The flag is not consulted. */
    void initialize (bool forceRescan = false);

    juce::File getPluginDatabaseFile() const;
    bool isAutoScanEnabled() const;

    void addListener (Listener* listener) { listeners.add (listener); }
    void removeListener (Listener* listener) { listeners.remove (listener); }
    void notifyListeners (std::function<void (Listener*)> call);

    bool isScanInProgress() const noexcept { return scanInProgress; }
    float getCurrentProgress() const noexcept { return currentProgress; }
    juce::String getStatusText() const;
    bool isStatusTimerRunning() const noexcept { return isTimerRunning(); }

    /** The status line for a progress value. */
    static juce::String statusTextForProgress (float progress);

    void timerCallback() override;

    void pluginScanStarted() override;
    void pluginScanCompleted() override;
    void pluginScanProgress (float progress) override;
    void pluginScanCancelled() override;
    void pluginListChanged() override {}

private:
    void loadPluginDatabase();
    void performStartupScanIfNeeded();
    bool isDatabaseUsable() const;
    void setStatusText (const juce::String& text);

    lumora::ISettingsStore* settingsStore;
    lumora::IPluginScanService& scanService;
    juce::ListenerList<Listener> listeners;
    bool initialized = false;
    bool startupScanStarted = false;
    std::atomic<bool> scanInProgress { false };
    std::atomic<float> currentProgress { 0.0f };
    juce::SpinLock statusLock;
    juce::String statusText;
    juce::File databaseFile;

    JUCE_DECLARE_NON_COPYABLE (PluginScanner)
};
