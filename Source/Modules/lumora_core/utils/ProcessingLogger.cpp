/*
 * Writes the text log of a batch session. startSession opens the file and raises the active flag
 * last; the log calls build a line and hand it to writeToLog, which checks the state again under
 * the lock, appends and flushes. The state is static and shared by all threads: loggerLock guards
 * the file, stream and name, while the atomic flag lets log calls leave early without locking.
 */
#include "lumora_core/utils/ProcessingLogger.h"

#include "lumora_core/utils/LumoraEnvironment.h"
#include "lumora_core/utils/LumoraLogging.h"

juce::CriticalSection ProcessingLogger::loggerLock;
std::atomic<bool> ProcessingLogger::loggingActive { false };
bool ProcessingLogger::logFileReady = false;
juce::File ProcessingLogger::currentLogFile;
std::unique_ptr<juce::FileOutputStream> ProcessingLogger::currentLogStream;
juce::String ProcessingLogger::currentSessionName;

namespace
{
// Matched as substrings, so WARN already covers WARNING and CANCEL also catches "cancelled", but
// "failing" matches none of them.
constexpr const char* problemKeywords[] = {
    "ERROR",   "WARNING", "WARN",    "CRITICAL", "CRIT",   "FAILED",  "FAILURE", "EXCEPTION", "CANCEL",
    "SKIPPING", "SKIPPED", "INVALID", "MISSING",  "DENIED", "DROPPED", "TIMEOUT", "TIMED OUT",
};

juce::String fileNameOf (const juce::File& file)
{
    return file.getFileName();
}

// A missing file or a directory counts as 0, so a line can be written even when the target was not
// made.
juce::int64 sizeOfFileOrZero (const juce::File& file)
{
    return file.existsAsFile() ? file.getSize() : 0;
}
} // namespace

void ProcessingLogger::startSession (const juce::String& sessionName)
{
    const juce::ScopedLock sl (loggerLock);
    // This takes loggerLock a second time, which works because juce::CriticalSection is
    // re-entrant.
    closeSession();

    currentSessionName = sessionName;

    const auto folder = lumora::paths::getAppLogsFolder();
    if (! folder.createDirectory().wasOk())
        return;

    const auto file = folder.getChildFile (sessionFileName (sessionName, juce::Time::getCurrentTime()));
    // create also succeeds for a file that already exists and leaves its content alone.
    if (! file.create().wasOk())
        return;

    auto stream = std::make_unique<juce::FileOutputStream> (file, 16384);
    if (stream->failedToOpen() || ! stream->getStatus().wasOk())
        return;

    currentLogFile = file;

    // Two sessions of one name started within the same second get the same file name; writing from
    // the end keeps the earlier lines.
    stream->setPosition (file.getSize());
    currentLogStream = std::move (stream);
    logFileReady = true;
    // Raised only once the stream is in place; each early return above leaves logging inactive.
    loggingActive.store (true);
}

void ProcessingLogger::closeSession()
{
    const juce::ScopedLock sl (loggerLock);
    // Lowered first, so other threads start skipping their log calls while the stream is still
    // being flushed.
    loggingActive.store (false);
    logFileReady = false;

    if (currentLogStream != nullptr)
    {
        currentLogStream->flush();
        currentLogStream.reset();
    }

    currentLogFile = juce::File();
    currentSessionName = {};
}

juce::File ProcessingLogger::getCurrentLogFile()
{
    const juce::ScopedLock sl (loggerLock);
    return loggingActive.load() ? currentLogFile : juce::File();
}

juce::String ProcessingLogger::getCurrentSessionName()
{
    const juce::ScopedLock sl (loggerLock);
    return currentSessionName;
}

juce::String ProcessingLogger::sessionFileName (const juce::String& sessionName, juce::Time startTime)
{
    return "Lumora_" + sessionName + "_" + startTime.formatted ("%Y%m%d_%H%M%S") + ".log";
}

juce::String ProcessingLogger::formatMessageAt (juce::Time time, const juce::String& level,
                                                const juce::String& message, int jobNumber)
{
    juce::String line;
    // Milliseconds are padded to three digits so that the columns line up: 7 ms gives
    // "09:05:02.007 [INFO]".
    line << time.formatted ("%H:%M:%S") << "." << juce::String (time.getMilliseconds()).paddedLeft ('0', 3)
         << " [" << level << "]";

    // Job 0 is a real job and gets its bracket; only negative numbers mean no job.
    if (jobNumber >= 0)
        line << " [Thread-" << jobNumber << "]";

    line << " " << message;
    return line;
}

juce::String ProcessingLogger::formatMessage (const juce::String& level, const juce::String& message, int jobNumber)
{
    return formatMessageAt (juce::Time::getCurrentTime(), level, message, jobNumber);
}

juce::String ProcessingLogger::describeDuration (juce::int64 durationMs)
{
    return juce::RelativeTime::milliseconds (durationMs).getDescription ("0");
}

bool ProcessingLogger::reportsProblem (const juce::String& message)
{
    for (const auto* keyword : problemKeywords)
        if (message.containsIgnoreCase (keyword))
            return true;
    return false;
}

void ProcessingLogger::writeToLog (const juce::String& line)
{
    const juce::ScopedLock sl (loggerLock);
    // The callers test the flag without the lock, so the session may have closed between their
    // test and this point.
    if (! (logFileReady && loggingActive.load() && currentLogStream != nullptr))
        return;

    // The two false arguments select UTF-8 without a byte order mark, and the null pointer leaves
    // line endings as they are.
    currentLogStream->writeText (line + "\n", false, false, nullptr);
    currentLogStream->flush();
}

void ProcessingLogger::logFileStarted (const juce::File& sourceFile, const juce::File& targetFile, int jobNumber)
{
    // Tested before anything else, so that no file size is read and no text built for a line that
    // would be dropped.
    if (! loggingActive.load() || ! lumora::logging::isDetailedLogEnabled())
        return;

    writeToLog (formatMessage ("DEBUG",
                               "STARTED: " + fileNameOf (sourceFile) + " -> " + fileNameOf (targetFile) + " (size: "
                                   + juce::File::descriptionOfSizeInBytes (sizeOfFileOrZero (sourceFile)) + ")",
                               jobNumber));
}

void ProcessingLogger::logFileCompleted (const juce::File& sourceFile, const juce::File& targetFile,
                                         juce::int64 durationMs, int jobNumber)
{
    if (! loggingActive.load() || ! lumora::logging::isDetailedLogEnabled())
        return;

    // Both sizes are read after the work, so a source that was overwritten in place shows its new
    // size on both sides of the arrow.
    const auto sourceSize = sizeOfFileOrZero (sourceFile);
    const auto targetSize = sizeOfFileOrZero (targetFile);

    writeToLog (formatMessage ("DEBUG",
                               "COMPLETED: " + fileNameOf (sourceFile) + " -> " + fileNameOf (targetFile) + " ("
                                   + juce::File::descriptionOfSizeInBytes (sourceSize) + " -> "
                                   + juce::File::descriptionOfSizeInBytes (targetSize) + ") in "
                                   + describeDuration (durationMs),
                               jobNumber));
}

void ProcessingLogger::logFileFailed (const juce::File& sourceFile, const juce::File& targetFile,
                                      const juce::String& errorText, juce::int64 durationMs, int jobNumber)
{
    // Does not ask for detailed logging, unlike the started and completed lines, so failures are
    // kept in a normal run too.
    if (! loggingActive.load())
        return;

    writeToLog (formatMessage ("ERROR",
                               "FAILED: " + fileNameOf (sourceFile) + " -> " + fileNameOf (targetFile) + " after "
                                   + describeDuration (durationMs) + " - " + errorText,
                               jobNumber));
}

void ProcessingLogger::logInfo (const juce::String& message, int /*jobNumber*/)
{
    // The wording decides: "Rendered 3 files" is dropped, "Skipped 1 file" is written, and so is
    // "0 errors", since it contains ERROR.
    if (! loggingActive.load() || ! reportsProblem (message))
        return;

    writeToLog (formatMessage ("INFO", message, -1));
}
