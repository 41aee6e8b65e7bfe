#pragma once

#include <juce_events/juce_events.h>

#include <atomic>

/** The parent side of out-of-process plug-in scanning: launches the scanner
    child (this program's own executable), keeps the one request in flight,
    hands the child's reply to the waiting scanning thread and turns a child
    lost while a request is in flight into an error for that target plus the
    crash marker "logs/last_scan_info.txt" in the data folder.

    Threads: runScanRequest runs on the scanning thread; the library's
    connection thread delivers replies and losses; interrupt() and the
    destructor run on the owner's thread. No lock is held while a reply is
    awaited, and the kills this object makes itself count as no crash. */
class Superprocess : public juce::ChildProcessCoordinator
{
public:
    static constexpr int kMaxLaunchAttempts = 3;
    static constexpr int kCrashLimit = 5;
    static constexpr int kConnectionTimeoutMs = 5000;
    static constexpr const char* kCommandLineId = "plugin-scanner-subprocess";

    /** What one request cycle hands back. */
    struct Reply
    {
        /** The reply document: the child's "plugins" text, or an "error" document. */
        juce::String xml;
        /** For an error: true when the target itself caused it (a crash while
            scanning it, a time-out, a worker error); false when the scan never
            reached it (busy, no child, the request not sent). */
        bool causedByTarget = false;
        /** The cycle was woken by interrupt(): no result and nothing to report. */
        bool interrupted = false;
    };

    /** `ownArguments` are this process's own command-line parameters, checked
        for the scanner child's flag; by default read from the process. */
    Superprocess();
    explicit Superprocess (juce::StringArray ownArguments);
    ~Superprocess() override;

    /** One request cycle for `file` with the format named `formatName`, waiting
        at most `replyTimeoutMs` for the reply. Scanning thread only. */
    Reply runScanRequest (const juce::String& file, const juce::String& formatName, int replyTimeoutMs);

    /** Wakes a waiting cycle at once and ends the child (a cancel). The cycle
        reports itself interrupted; so does every later one until clearInterrupt(). */
    void interrupt();
    void clearInterrupt() noexcept { interrupted.store (false); }

    /** Ends the child when no request is in flight (the end of a scan). */
    void killIdleWorker();

    void resetCounters() noexcept;

    void handleMessageFromWorker (const juce::MemoryBlock& message) override;
    void handleConnectionLost() override;

    bool isWorkerLaunched() const noexcept { return workerLaunched.load(); }
    bool isScanInProgress() const noexcept { return scanInProgress.load(); }
    int getLaunchAttempts() const noexcept { return launchAttempts.load(); }
    int getCrashCount() const noexcept { return crashCount.load(); }
    /** The target and format of the request in flight (empty when none). */
    juce::StringArray getCurrentTarget() const;

    /** The folder "logs" of the data folder, where the crash marker and the
        child's own logs go. */
    static juce::File getLogsFolder();
    static juce::File getCrashMarkerFile();

    /** The reply documents of the three fixed errors. */
    static juce::String fixedErrorDocument (const juce::String& message);

private:
    void killOwnWorker();
    static juce::String errorDocument (const juce::String& message);

    const juce::StringArray ownArguments;

    juce::String currentFile;
    juce::String currentFormat;
    std::atomic<bool> scanInProgress { false };
    juce::WaitableEvent responseEvent;
    bool responseOk = false;
    juce::String errorMessage;
    juce::String resultXml;
    juce::CriticalSection responseLock;
    std::atomic<bool> workerLaunched { false };
    std::atomic<int> launchAttempts { 0 };
    std::atomic<int> crashCount { 0 };

    std::atomic<bool> interrupted { false };
    /** Launches and kills of the library's child: the scanning thread and a
        cancel may both end the child. Never held while a reply is awaited. */
    juce::CriticalSection workerLock;
    /** Set while this object ends its own child: the library reports that
        kill as a lost connection, on the killing thread or, when the child's
        end is read first, on its connection thread. */
    std::atomic<bool> ownKill { false };

    JUCE_DECLARE_NON_COPYABLE (Superprocess)
};
