#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>
#include <functional>
#include <memory>

class Superprocess;

/** Scans plug-in files and identifiers on a thread of its own ("LumoraPluginScanner")
    and adds what it finds to a known-plug-in list. By default each target is
    scanned in the scanner child through the coordinator this object owns, so
    that a crashing or hanging plug-in costs only that target. Progress, found
    plug-ins, failed targets and the end of a scan are queued and delivered to
    listeners on the message thread.

    The owner (the plug-in manager) starts, cancels and destroys it on the
    message thread, and sets useSubprocess and the skip predicate between scans. */
class LumoraPluginScanner : public juce::KnownPluginList::CustomScanner,
                            public juce::Thread,
                            private juce::AsyncUpdater
{
public:
    class Listener
    {
    public:
        virtual ~Listener() = default;
        virtual void scanStarted() {}
        virtual void scanCompleted() = 0;
        virtual void scanCancelled() = 0;
        virtual void scanProgress (float /*progress*/, const juce::String& /*currentPlugin*/) {}
        virtual void pluginFound (const juce::PluginDescription&) {}
        /** `causedByTarget` is true when the target itself failed (it crashed the
            child, timed out, or the child reported an error for it), false when
            the scan never reached it (the child could not be launched or asked):
            only the first kind belongs on a block list. */
        virtual void pluginScanFailed (const juce::String& /*file*/, const juce::String& /*error*/,
                                       bool /*causedByTarget*/) {}
    };

    enum class NotificationType
    {
        ScanStarted = 0,
        Progress = 1,
        PluginFound = 2,
        PluginScanFailed = 3,
        ScanCompleted = 4,
        ScanCancelled = 5
    };

    struct Notification
    {
        NotificationType type = NotificationType::ScanStarted;
        float progressValue = 0.0f;
        juce::String text;
        juce::String file;
        std::shared_ptr<juce::PluginDescription> description;
        bool causedByTarget = false;

        static Notification of (NotificationType t)
        {
            Notification n;
            n.type = t;
            return n;
        }
    };

    explicit LumoraPluginScanner (juce::KnownPluginList& list);
    ~LumoraPluginScanner() override;

    /** A full scan of every target the formats find under `searchPath`. False,
        with no effect, while the thread runs. Resets the coordinator's counters. */
    bool startScan (const juce::FileSearchPath& searchPath, const juce::Array<juce::AudioPluginFormat*>& formats);

    /** A threaded scan of one target; false while the thread runs or for an empty target. */
    bool scanSinglePlugin (const juce::String& target, const juce::Array<juce::AudioPluginFormat*>& formats);

    /** Stops a running scan within 5 s; the thread queues ScanCancelled on its
        way out. A target interrupted by the cancel is not reported. */
    void cancelScan();

    void setSkipPredicate (std::function<bool (const juce::String&)> predicate);

    /** Scans one target with one format; see the class comment for the way. */
    bool findPluginTypesFor (juce::AudioPluginFormat& format, juce::OwnedArray<juce::PluginDescription>& results,
                             const juce::String& target) override;

    /** True when `target` is this running program: its executable, or a path inside its root. */
    bool isOwnExecutable (const juce::String& target) const;

    void addListener (Listener* listener) { listeners.add (listener); }
    void removeListener (Listener* listener) { listeners.remove (listener); }

    float getProgress() const noexcept { return progress.load(); }

    Superprocess* getSuperprocess() const noexcept { return superprocess.get(); }

    std::atomic<bool> useSubprocess { true };
    int replyTimeoutMs = 30000;

private:
    void run() override;
    void handleAsyncUpdate() override;
    void queue (Notification notification);

    juce::KnownPluginList& knownList;
    juce::ListenerList<Listener> listeners;
    std::unique_ptr<Superprocess> superprocess;
    std::atomic<float> progress { 0.0f };
    juce::String currentPluginName;
    juce::CriticalSection nameLock;
    juce::StringArray filesToScan;
    juce::Array<juce::AudioPluginFormat*> formatsToUse;
    int nextIndex = 0;
    juce::Array<Notification> pendingNotifications;
    juce::CriticalSection notificationLock;
    std::function<bool (const juce::String&)> skipPredicate;

    JUCE_DECLARE_NON_COPYABLE (LumoraPluginScanner)
};
