#pragma once

#include <juce_core/juce_core.h>

#include "lumora_core/utils/ProcessedFileCacheListener.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>
#include <mutex>
#include <ostream>

/** Shows the progress of a command-line batch render on the console.

    ProgressBar mode shows one progress line: the number of files started, a
    bar of the overall progress, every file in flight with its own share and
    phase, an estimate of the remaining time and the overall percentage. The
    overall share is (finished files + the fractions of the files in flight) /
    total: it never goes down and reaches exactly 100 % when the last file is
    done. Verbose mode prints one line per started, completed, cancelled and
    skipped file, with one "Output:" line per output written; Quiet prints
    nothing but still counts. Failures always go to standard error (two lines,
    once per file), everything else to standard output.

    Colour and cursor control (rewriting the progress line in place) are used
    only when standard output is a terminal, "NO_COLOR" is unset or empty and
    "TERM" is not "dumb"; otherwise every progress event is a plain line of its
    own. Start message, failures and summary can also be copied to the
    application log.

    The per-file operations may be called from several worker threads at once;
    progress for a file that is not in flight (a late record) is ignored.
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

    /** Decides colour and cursor control from the console (see above). */
    explicit ConsoleProgressReporter (OutputMode mode);

    /** Colour and cursor control on or off whatever the console is. */
    ConsoleProgressReporter (OutputMode mode, bool useTerminalControl);

    ~ConsoleProgressReporter() override;

    /** True when the stream with this descriptor is a terminal that takes
        colour: isatty, "NO_COLOR" unset or empty, "TERM" not "dumb". */
    static bool streamTakesTerminalControl (int fileDescriptor);

    /** Number of files of the batch; set before batchProcessingStarted. */
    void setTotalFiles (int total);

    /** Copies start message, failures and summary to the application log too. */
    void setLogToLogger (bool shouldLog);

    /** Begins a batch: resets the counters and prints the start message. */
    void batchProcessingStarted();

    /** A file's render begins. */
    void processingStartedForFile (const juce::File& source);

    /** Progress (0 to 1) of a file in flight; drawn only in ProgressBar mode. */
    void processingProgressForFile (const juce::File& source, float progress);

    /** The same with the phase the file is in ("Rendering", "Writing file"),
        shown beside the file's share. */
    void processingPhaseForFile (const juce::File& source, float progress, const juce::String& phase);

    /** One output of a file in flight has been written; Verbose mode lists it
        when the file completes. */
    void outputWrittenForFile (const juce::File& source, const juce::File& output);

    /** A file finished; Verbose mode shows the outputs written for it, or
        the processed file when none was reported. */
    void processingCompletedForFile (const juce::File& source, const juce::File& processed);

    /** A file failed. */
    void processingFailedForFile (const juce::File& source, const juce::String& error);

    /** A file was cancelled before it was done; not an error: Verbose mode
        prints one line on standard output, with the reason. */
    void processingCancelledForFile (const juce::File& source, const juce::String& reason);

    /** A file was skipped (nothing to write for it). */
    void processingSkippedForFile (const juce::File& source);

    /** One line about the run as a whole on standard output, below the
        progress line (which is drawn again with the next event). */
    void printNotice (const juce::String& text);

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
    int getCancelledFiles() const noexcept { return cancelledFiles.load(); }
    int getSkippedFiles() const noexcept   { return skippedFiles.load(); }

private:
    struct FileInFlight
    {
        juce::String path;
        juce::String name;
        std::int64_t startMs = 0;
        float fraction = 0.0f;
        juce::String phase;
        juce::StringArray outputs;
    };

    /** Takes the file's record out of the files in flight; false when it has none. */
    bool takeFileInFlight (const juce::String& path, FileInFlight& taken);
    FileInFlight* findFileInFlight (const juce::String& path);

    /** A cancelled or skipped file: counted, shown in Verbose mode as
        "[k/n] <what>: <name> (<reason>)" on standard output. */
    void finishWithoutError (const juce::File& source, std::atomic<int>& counter, const char* what,
                             const juce::String& reason);

    // These expect stateLock to be held.
    void drawProgressLine();
    void endProgressLine();
    juce::String counterTag (int startedCount) const;
    void logLine (const juce::String& text) const;

    const OutputMode outputMode;
    std::atomic<int> totalFiles { 0 };
    std::atomic<int> completedFiles { 0 };
    std::atomic<int> failedFiles { 0 };
    std::atomic<int> cancelledFiles { 0 };
    std::atomic<int> skippedFiles { 0 };
    std::atomic<int> startedFiles { 0 };
    std::int64_t batchStartMs = 0;

    std::vector<FileInFlight> filesInFlight; // in the order they started
    double shownOverall = 0.0;
    std::string lastLine;
    bool progressLineOpen = false;
    std::mutex stateLock;

    const bool showEstimate = true;
    const bool useColour;
    const bool useColourOnErrors;
    std::atomic<bool> logToLogger { false };

    JUCE_DECLARE_NON_COPYABLE (ConsoleProgressReporter)
};
