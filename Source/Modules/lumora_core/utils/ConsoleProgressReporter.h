#pragma once

#include <juce_core/juce_core.h>

#include "lumora_core/utils/ProcessedFileCacheListener.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <ostream>

/** Shows the progress of a command-line batch render in the terminal.

    ProgressBar mode redraws one line with a bar, the current file, an estimate
    of the remaining time and the overall percentage; Verbose mode prints one
    line per started, completed and failed file; Quiet prints nothing but still
    counts. Failures always go to standard error (two lines), everything else to
    standard output. ANSI colour and line erasing are used when "TERM" is set and
    is not "dumb". Start message, failures and summary can also be copied to the
    application log.

    The per-file operations may be called from several worker threads at once.
*/
class ConsoleProgressReporter : public ProcessedFileCacheListener
{
public:
    enum class OutputMode : int
    {
        Quiet = 0,
        ProgressBar = 1,
        Verbose = 2
    };

    explicit ConsoleProgressReporter (OutputMode mode);
    ~ConsoleProgressReporter() override;

    /** Number of files of the batch; set before batchProcessingStarted. */
    void setTotalFiles (int total);

    /** Copies start message, failures and summary to the application log too. */
    void setLogToLogger (bool shouldLog);

    /** Begins a batch: resets the counters and prints the start message. */
    void batchProcessingStarted();

    /** A file's render begins. */
    void processingStartedForFile (const juce::File& source);

    /** Progress (0 to 1) of the file in flight; drawn only in ProgressBar mode. */
    void processingProgressForFile (const juce::File& source, float progress);

    /** A file finished; Verbose mode shows the processed file's full path. */
    void processingCompletedForFile (const juce::File& source, const juce::File& processed);

    /** A file failed or was cancelled. */
    void processingFailedForFile (const juce::File& source, const juce::String& error);

    // The processed-file cache's notifications, forwarded to the forms above.
    void processingStarted (const AudioFile& source) override;
    void processingProgress (const AudioFile& source, float progress) override;
    void processingCompleted (const AudioFile& source, const AudioFile& processed) override;
    void processingFailed (const AudioFile& source, const juce::String& error) override;

    /** Ends the batch and prints the summary. */
    void batchProcessingCompleted();

    /** Writes the summary block to any stream. */
    void writeBatchSummaryToStream (std::ostream& stream, bool colour, int succeeded, int failed,
                                    double seconds) const;

    /** "42.7s", "2m 5s" or "1h 2m". */
    juce::String formatTime (double seconds) const;

    int getStartedFiles() const noexcept   { return startedFiles.load(); }
    int getCompletedFiles() const noexcept { return completedFiles.load(); }
    int getFailedFiles() const noexcept    { return failedFiles.load(); }

private:
    void updateProgressDisplay (const juce::String& fileName, float progress);
    void clearCurrentLine();
    juce::String counterTag (int startedCount) const;
    void logLine (const juce::String& text) const;

    const OutputMode outputMode;
    std::atomic<int> totalFiles { 0 };
    std::atomic<int> completedFiles { 0 };
    std::atomic<int> failedFiles { 0 };
    std::atomic<int> startedFiles { 0 };
    std::int64_t batchStartMs = 0;

    std::map<juce::String, std::int64_t> startTimes; // by file name without folder
    std::mutex startTimesLock;

    const bool showEstimate = true;
    const bool useColour;
    std::atomic<bool> logToLogger { false };

    float lastProgress = -1.0f;
    juce::String lastFileName;
    std::mutex displayLock;

    JUCE_DECLARE_NON_COPYABLE (ConsoleProgressReporter)
};
