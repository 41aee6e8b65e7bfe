#pragma once

#include <juce_core/juce_core.h>

#include <atomic>
#include <memory>

/** The processing log of one batch session: one plain-text file per session in
    the program's log folder (lumora::paths::getAppLogsFolder()), named
    "Lumora_<session name>_<YYYYMMDD_HHMMSS>.log". Every line is appended and
    flushed at once, so the file is complete up to its last line whatever
    happens to the process. At most one session is open; starting a new one
    closes the previous.

    Lines read "HH:MM:SS.mmm [LEVEL] [Thread-<job>] message"; the job bracket
    is left out for a negative job number. Every call may come from any
    thread; lines are formatted outside the lock and appended under it, so
    whole lines never interleave. */
class ProcessingLogger
{
public:
    /** Closes any current session and opens a new session file. When the
        folder, the file or its stream cannot be made, no session is active. */
    static void startSession (const juce::String& sessionName);

    /** Closes the current session, if any. */
    static void closeSession();

    /** The line for the current local time, without its line feed. */
    static juce::String formatMessage (const juce::String& level, const juce::String& message, int jobNumber);

    /** Appends the line and a line feed to the session file and flushes it;
        nothing when no session is active. */
    static void writeToLog (const juce::String& line);

    /** "STARTED: ..." at DEBUG, only with detailed logging on. */
    static void logFileStarted (const juce::File& sourceFile, const juce::File& targetFile, int jobNumber);

    /** "COMPLETED: ..." at DEBUG, only with detailed logging on. */
    static void logFileCompleted (const juce::File& sourceFile, const juce::File& targetFile,
                                  juce::int64 durationMs, int jobNumber);

    /** "FAILED: ..." at ERROR, whenever a session is active. */
    static void logFileFailed (const juce::File& sourceFile, const juce::File& targetFile,
                               const juce::String& errorText, juce::int64 durationMs, int jobNumber);

    /** Writes the message at INFO (never with a job bracket) only when it
        reports a problem: it contains one of the problem keywords in any
        letter case ("ERROR", "WARNING", "SKIPPED", "TIMED OUT", ...). */
    static void logInfo (const juce::String& message, int jobNumber = -1);

    /** True while a session file is open. */
    static bool isLoggingActive() noexcept { return loggingActive.load(); }

    /** The session file, or the empty file when no session is active. */
    static juce::File getCurrentLogFile();

    /** The name given to startSession(), or empty when no session is active. */
    static juce::String getCurrentSessionName();

    /** formatMessage() for a given time. */
    static juce::String formatMessageAt (juce::Time time, const juce::String& level,
                                         const juce::String& message, int jobNumber);

    /** "Lumora_" + name + "_" + local start time as "%Y%m%d_%H%M%S" + ".log". */
    static juce::String sessionFileName (const juce::String& sessionName, juce::Time startTime);

    /** A duration as the log shows it: "0" for none, otherwise e.g. "2 secs"
        or "1 min 5 secs". */
    static juce::String describeDuration (juce::int64 durationMs);

    /** Whether logInfo() writes this message. */
    static bool reportsProblem (const juce::String& message);

private:
    ProcessingLogger() = delete;

    static juce::CriticalSection loggerLock;
    static std::atomic<bool> loggingActive;
    static bool logFileReady;
    static juce::File currentLogFile;
    static std::unique_ptr<juce::FileOutputStream> currentLogStream;
    static juce::String currentSessionName;
};
