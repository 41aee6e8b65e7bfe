/*
 * Reports a batch on the console: progress, completions and notices on standard output, failures
 * on standard error, and selected messages to the logger on request. The total is set first, then
 * batchProcessingStarted() resets the counts, each file is started, may report progress and
 * outputs, and ends as completed, failed, cancelled or skipped, and batchProcessingCompleted()
 * prints the summary. Files in flight are matched by full path. stateLock guards that list and the
 * state of the progress line, so file events may come from several threads. Quiet mode still
 * counts but prints nothing.
 */
#include "lumora_core/utils/ConsoleProgressReporter.h"

#include "lumora_engine/engine/AudioFile.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>

#include <unistd.h>

namespace
{
// The erase sequence clears the line but leaves the cursor where it is, so each use is followed by
// a carriage return.
constexpr const char* green = "\x1b[32m";
constexpr const char* red = "\x1b[31m";
constexpr const char* reset = "\x1b[0m";
constexpr const char* eraseLine = "\x1b[2K";

constexpr int barCells = 30;

std::int64_t nowMs()
{
    return juce::Time::currentTimeMillis();
}

std::string utf8 (const juce::String& s)
{
    return s.toStdString();
}
} // namespace

// True for a terminal unless NO_COLOR is set to a non-empty value or TERM is "dumb". An unset TERM
// does not rule it out. The answer governs rewriting the line in place as well as colour.
bool ConsoleProgressReporter::streamTakesTerminalControl (int fileDescriptor)
{
    if (::isatty (fileDescriptor) == 0)
        return false;
    const char* noColour = std::getenv ("NO_COLOR");
    if (noColour != nullptr && *noColour != '\0')
        return false;
    const char* term = std::getenv ("TERM");
    return term == nullptr || std::strcmp (term, "dumb") != 0;
}

// The two streams are tested apart because either can be redirected alone: with output piped to a
// file, errors on the terminal keep their colour.
ConsoleProgressReporter::ConsoleProgressReporter (OutputMode mode)
    : outputMode (mode),
      useColour (streamTakesTerminalControl (STDOUT_FILENO)),
      useColourOnErrors (streamTakesTerminalControl (STDERR_FILENO))
{
}

// Sets both streams to the given choice without asking the terminal or the environment.
ConsoleProgressReporter::ConsoleProgressReporter (OutputMode mode, bool useTerminalControl)
    : outputMode (mode), useColour (useTerminalControl), useColourOnErrors (useTerminalControl)
{
}

ConsoleProgressReporter::~ConsoleProgressReporter() = default;

// Call this before batchProcessingStarted(), which announces the total and does not reset it.
// While it is 0 the overall figure stays at 0%.
void ConsoleProgressReporter::setTotalFiles (int total)
{
    totalFiles.store (total);
}

void ConsoleProgressReporter::setLogToLogger (bool shouldLog)
{
    logToLogger.store (shouldLog);
}

// Counts started files, not finished ones: "[3/10]" means the third of ten has begun.
juce::String ConsoleProgressReporter::counterTag (int startedCount) const
{
    return "[" + juce::String (startedCount) + "/" + juce::String (totalFiles.load()) + "]";
}

void ConsoleProgressReporter::logLine (const juce::String& text) const
{
    juce::Logger::writeToLog (text);
}

// Uses the two largest units and truncates the smaller: 12.34 gives "12.3s", 125.7 gives "2m 5s"
// and 3725 gives "1h 2m".
juce::String ConsoleProgressReporter::formatTime (double seconds) const
{
    char buffer[64];

    if (seconds < 60.0)
    {
        std::snprintf (buffer, sizeof (buffer), "%.1fs", seconds);
        return buffer;
    }

    if (seconds < 3600.0)
    {
        const auto minutes = (long long) (seconds / 60.0);
        const auto remainder = ((long long) seconds) % 60;
        std::snprintf (buffer, sizeof (buffer), "%lldm %llds", minutes, remainder);
        return buffer;
    }

    const auto hours = (long long) (seconds / 3600.0);
    const auto minutes = (long long) ((seconds - (double) hours * 3600.0) / 60.0);
    std::snprintf (buffer, sizeof (buffer), "%lldh %lldm", hours, minutes);
    return buffer;
}

// Call with stateLock held. The pointer leads into filesInFlight, so use it before the lock is
// released or the list changes.
ConsoleProgressReporter::FileInFlight* ConsoleProgressReporter::findFileInFlight (const juce::String& path)
{
    for (auto& file : filesInFlight)
        if (file.path == path)
            return &file;
    return nullptr;
}

// Moves the entry out and removes it, with stateLock held by the caller. Once taken, late progress
// for that path finds nothing and is dropped. For an unknown path it returns false and leaves
// taken as it was.
bool ConsoleProgressReporter::takeFileInFlight (const juce::String& path, FileInFlight& taken)
{
    for (auto it = filesInFlight.begin(); it != filesInFlight.end(); ++it)
    {
        if (it->path == path)
        {
            taken = std::move (*it);
            filesInFlight.erase (it);
            return true;
        }
    }
    return false;
}

// Call with stateLock held. The line is marked open only when terminal control is on, so
// redirected output never receives the erase sequence. The flush makes the erase take effect
// before text goes to the other stream.
void ConsoleProgressReporter::endProgressLine()
{
    // A line rewritten in place is erased before any other text is written.
    if (progressLineOpen)
        std::cout << eraseLine << '\r' << std::flush;
    progressLineOpen = false;
}

// Call with stateLock held. Builds the full line from the counters and the files in flight, then
// writes it if it differs from the last one.
void ConsoleProgressReporter::drawProgressLine()
{
    if (outputMode != OutputMode::ProgressBar)
        return;

    const int total = totalFiles.load();
    // All four outcomes count as done, so a batch with failures or skipped files still reaches
    // 100%.
    const int done = completedFiles.load() + failedFiles.load() + cancelledFiles.load() + skippedFiles.load();

    // With 4 files, 1 done and two in flight at 0.5 and 0.25, the overall share is (1 + 0.75) / 4
    // = 0.4375, shown as 43%.
    double inFlight = 0.0;
    for (const auto& file : filesInFlight)
        inFlight += (double) file.fraction;

    // Finished files count whole, the files in flight by their share; late or
    // out-of-order records cannot pull the figure back.
    double overall = total > 0 ? juce::jlimit (0.0, 1.0, ((double) done + inFlight) / (double) total) : 0.0;
    overall = std::max (overall, shownOverall);
    shownOverall = overall;
    const bool allDone = total > 0 && done >= total;
    // 100% is kept for the moment all files have finished; until then rounding or full shares stop
    // at 99%.
    const int overallPercent = allDone ? 100 : std::min (99, (int) std::floor (overall * 100.0));

    std::string line = "Processing " + utf8 (counterTag (startedFiles.load())) + " [";
    if (useColour)
        line += green;
    // A share of 0.4375 fills 13 of 30 cells, followed by ">" and 16 spaces. The cap at 29 leaves
    // room for the ">" until all is done, when the bar is solid.
    const int filled = allDone ? barCells : std::min (barCells - 1, (int) (overall * (double) barCells));
    for (int i = 0; i < barCells; ++i)
        line += i < filled ? '=' : (i == filled ? '>' : ' ');
    if (useColour)
        line += reset;
    line += "]";

    bool first = true;
    for (const auto& file : filesInFlight)
    {
        // Capped at 99 because a file in this list has not reported its end, even if its share is
        // already 1.
        line += first ? " " : ", ";
        first = false;
        line += std::to_string (std::min (99, (int) std::floor (file.fraction * 100.0f))) + "% " + utf8 (file.name);
        if (file.phase.isNotEmpty())
            line += " (" + utf8 (file.phase) + ")";
    }

    // Needs one finished file for an average, which also avoids a division by zero. After 30
    // seconds with 3 of 12 done, 10 seconds each for the other 9 gives "1m 30s".
    if (showEstimate && done >= 1 && done < total)
    {
        const double elapsedSeconds = (double) (nowMs() - batchStartMs) * 0.001;
        const double estimate = elapsedSeconds / (double) done * (double) (total - done);
        if (estimate > 0.0)
            line += " (ETA: " + utf8 (formatTime (estimate)) + ")";
    }

    line += " | Overall: " + std::to_string (overallPercent) + "%";

    // Many progress calls change nothing visible. Without this test, plain output would gain a
    // duplicate line for each of them.
    if (line == lastLine)
        return;
    lastLine = line;

    // With terminal control the line is overwritten and left without a newline, so it must be
    // marked open for later text. Otherwise each changed line becomes a row of its own.
    if (useColour)
    {
        std::cout << eraseLine << '\r' << line << std::flush;
        progressLineOpen = true;
    }
    else
    {
        std::cout << line << '\n' << std::flush;
    }
}

// Must come before the first file event, since it clears the counts and the list. The reset
// happens in Quiet mode too, so one reporter can serve several batches.
void ConsoleProgressReporter::batchProcessingStarted()
{
    {
        const std::lock_guard<std::mutex> guard (stateLock);
        batchStartMs = nowMs();
        completedFiles.store (0);
        failedFiles.store (0);
        cancelledFiles.store (0);
        skippedFiles.store (0);
        startedFiles.store (0);
        filesInFlight.clear();
        // Without this reset, the highest share of an earlier batch would hold the new bar up.
        shownOverall = 0.0;
        lastLine.clear();
        progressLineOpen = false;
    }

    if (outputMode == OutputMode::Quiet)
        return;

    const auto message = "Starting batch processing of " + juce::String (totalFiles.load()) + " files...";
    std::cout << utf8 (message) << '\n' << std::flush;

    if (logToLogger.load())
        logLine (message);
}

void ConsoleProgressReporter::processingStartedForFile (const juce::File& source)
{
    const std::lock_guard<std::mutex> guard (stateLock);
    // The number is kept from the increment, so the line printed below shows this file's own place
    // in the order.
    const int runningNumber = ++startedFiles;

    FileInFlight file;
    file.path = source.getFullPathName();
    file.name = source.getFileName();
    file.startMs = nowMs();
    // A path started again replaces its entry. Two entries for one path would leave one behind at
    // the end, as takeFileInFlight() removes a single match.
    if (auto* existing = findFileInFlight (file.path))
        *existing = file;
    else
        filesInFlight.push_back (file);

    if (outputMode == OutputMode::ProgressBar)
    {
        drawProgressLine();
    }
    else if (outputMode == OutputMode::Verbose)
    {
        std::cout << utf8 (counterTag (runningNumber) + " Processing: " + file.name) + "\n" << std::flush;
    }
}

void ConsoleProgressReporter::processingProgressForFile (const juce::File& source, float progress)
{
    // An empty phase leaves the phase shown so far in place.
    processingPhaseForFile (source, progress, {});
}

void ConsoleProgressReporter::processingPhaseForFile (const juce::File& source, float progress,
                                                     const juce::String& phase)
{
    // Tested before the lock, so frequent progress calls cost little in the modes that do not
    // draw.
    if (outputMode != OutputMode::ProgressBar)
        return;

    const std::lock_guard<std::mutex> guard (stateLock);
    auto* file = findFileInFlight (source.getFullPathName());
    if (file == nullptr)
        return; // finished already, or never started here

    // A NaN or infinite share becomes 0, and the maximum then keeps the earlier figure. In the
    // same way 0.6 followed by 0.5 stays at 0.6.
    const float fraction = std::isfinite (progress) ? juce::jlimit (0.0f, 1.0f, progress) : 0.0f;
    file->fraction = std::max (file->fraction, fraction);
    if (phase.isNotEmpty())
        file->phase = phase;
    drawProgressLine();
}

// Outputs are gathered for the Verbose completion message. A path reported twice is listed once,
// and a report for a file not in flight is ignored.
void ConsoleProgressReporter::outputWrittenForFile (const juce::File& source, const juce::File& output)
{
    const std::lock_guard<std::mutex> guard (stateLock);
    if (auto* file = findFileInFlight (source.getFullPathName()))
        file->outputs.addIfNotAlreadyThere (output.getFullPathName());
}

void ConsoleProgressReporter::processingCompletedForFile (const juce::File& source, const juce::File& processed)
{
    const std::lock_guard<std::mutex> guard (stateLock);
    FileInFlight file;
    // Removal and count happen under one lock before drawing, so the file is never counted both as
    // done and as in flight. A completion without a start still counts, with a time of 0.
    const bool known = takeFileInFlight (source.getFullPathName(), file);
    ++completedFiles;
    const double elapsedSeconds = known ? (double) (nowMs() - file.startMs) * 0.001 : 0.0;

    if (outputMode == OutputMode::ProgressBar)
    {
        drawProgressLine();
    }
    else if (outputMode == OutputMode::Verbose)
    {
        std::string text = utf8 (counterTag (startedFiles.load())) + " ";
        if (useColour)
            text += green;
        text += "[OK] Completed: " + utf8 (source.getFileName());
        if (useColour)
            text += reset;
        text += " (" + utf8 (formatTime (elapsedSeconds)) + ")\n";

        // The outputs the render reported, one line each; a caller that reports
        // none (the processed-file cache) names its result itself.
        if (file.outputs.isEmpty())
            file.outputs.add (processed.getFullPathName());
        for (const auto& output : file.outputs)
            text += "  Output: " + utf8 (output) + "\n";

        std::cout << text << std::flush;
    }
}

void ConsoleProgressReporter::processingFailedForFile (const juce::File& source, const juce::String& error)
{
    const std::lock_guard<std::mutex> guard (stateLock);
    FileInFlight file;
    takeFileInFlight (source.getFullPathName(), file);
    ++failedFiles;

    // The failure is already counted here, so Quiet mode drops the text but not the tally.
    if (outputMode == OutputMode::Quiet)
        return;

    const auto name = source.getFileName();
    const auto tag = counterTag (startedFiles.load());
    // Both streams often share one terminal, so the open progress line has to go before the error
    // is written.
    endProgressLine();

    std::string text = utf8 (tag) + " ";
    if (useColourOnErrors)
        text += red;
    text += "[FAIL] Failed: " + utf8 (name);
    if (useColourOnErrors)
        text += reset;
    text += "\n  Error: " + utf8 (error) + "\n";

    std::cerr << text << std::flush;

    if (logToLogger.load())
    {
        // The log gets the same words without colour codes.
        logLine (tag + " [FAIL] Failed: " + name);
        logLine ("  Error: " + error);
    }

    lastLine.clear(); // the progress line goes on below the failure
    drawProgressLine();
}

void ConsoleProgressReporter::processingCancelledForFile (const juce::File& source, const juce::String& reason)
{
    finishWithoutError (source, cancelledFiles, "Cancelled", reason);
}

void ConsoleProgressReporter::processingSkippedForFile (const juce::File& source)
{
    finishWithoutError (source, skippedFiles, "Skipped", {});
}

// Common ending for cancelled and skipped files. The counter is passed by reference so each
// outcome keeps its own tally. Neither is an error, so nothing goes to standard error.
void ConsoleProgressReporter::finishWithoutError (const juce::File& source, std::atomic<int>& counter,
                                                  const char* what, const juce::String& reason)
{
    const std::lock_guard<std::mutex> guard (stateLock);
    FileInFlight file;
    takeFileInFlight (source.getFullPathName(), file);
    ++counter;

    if (outputMode == OutputMode::ProgressBar)
    {
        drawProgressLine();
    }
    else if (outputMode == OutputMode::Verbose)
    {
        std::string text = utf8 (counterTag (startedFiles.load())) + " " + what + ": " + utf8 (source.getFileName());
        if (reason.isNotEmpty())
            text += " (" + utf8 (reason) + ")";
        std::cout << text << '\n' << std::flush;
    }
}

void ConsoleProgressReporter::printNotice (const juce::String& text)
{
    if (outputMode == OutputMode::Quiet)
        return;
    const std::lock_guard<std::mutex> guard (stateLock);
    endProgressLine();
    std::cout << utf8 (text) << '\n' << std::flush;
    // Forgetting the last line lets the next draw print even if its text is unchanged. The line is
    // not redrawn here; it returns with the next event that draws.
    lastLine.clear();
}

void ConsoleProgressReporter::batchProcessingCompleted()
{
    if (outputMode == OutputMode::Quiet)
        return;

    const std::lock_guard<std::mutex> guard (stateLock);
    // The last progress line stays on the terminal; the summary starts below it.
    if (progressLineOpen)
        std::cout << '\n' << std::flush;
    progressLineOpen = false;

    const double seconds = (double) (nowMs() - batchStartMs) * 0.001;
    const int succeeded = completedFiles.load();
    const int failed = failedFiles.load();

    // Written a second time for the log with colour off, since escape codes would clutter it.
    writeBatchSummaryToStream (std::cout, useColour, succeeded, failed, seconds);

    if (logToLogger.load())
    {
        std::ostringstream plain;
        writeBatchSummaryToStream (plain, false, succeeded, failed, seconds);
        logLine (juce::String::fromUTF8 (plain.str().c_str()));
    }
}

// Takes the stream and colour as arguments so the console and the log share one layout. The total
// is the one announced with setTotalFiles(), not the sum of the outcomes.
void ConsoleProgressReporter::writeBatchSummaryToStream (std::ostream& stream, bool colour, int succeeded,
                                                         int failed, double seconds) const
{
    const std::string rule (60, '-');

    stream << std::endl;
    stream << rule << std::endl;
    stream << "Batch processing completed:" << std::endl;
    stream << "  Total files: " << totalFiles.load() << std::endl;

    stream << "  Successful: " << succeeded;
    if (succeeded > 0)
    {
        if (colour)
            stream << ' ' << green << "[OK]" << reset;
        else
            stream << " [OK]";
    }
    stream << std::endl;

    if (failed > 0)
    {
        if (colour)
            stream << "  Failed: " << red << failed << " [FAIL]" << reset << std::endl;
        else
            stream << "  Failed: " << failed << " [FAIL]" << std::endl;
    }

    // Like failures, these rows appear only when their count is above zero.
    if (const int cancelled = cancelledFiles.load(); cancelled > 0)
        stream << "  Cancelled: " << cancelled << std::endl;
    if (const int skipped = skippedFiles.load(); skipped > 0)
        stream << "  Skipped: " << skipped << std::endl;

    stream << "  Total time: " << utf8 (formatTime (seconds)) << std::endl;

    // Only successful files count towards the rate: 30 of them in 12 seconds give "2.50
    // files/sec".
    if (succeeded > 0)
    {
        char rate[64];
        std::snprintf (rate, sizeof (rate), "%.2f", (double) succeeded / seconds);
        stream << "  Processing rate: " << rate << " files/sec" << std::endl;
    }

    stream << rule << std::endl;
}

// This and the three methods below adapt AudioFile events to the file-based ones. Matching is by
// path, so a later event may carry a different AudioFile object for the same file.
void ConsoleProgressReporter::processingStarted (const AudioFile& source)
{
    processingStartedForFile (source.getFile());
}

void ConsoleProgressReporter::processingProgress (const AudioFile& source, float progress)
{
    processingProgressForFile (source.getFile(), progress);
}

void ConsoleProgressReporter::processingCompleted (const AudioFile& source, const AudioFile& processed)
{
    processingCompletedForFile (source.getFile(), processed.getFile());
}

void ConsoleProgressReporter::processingFailed (const AudioFile& source, const juce::String& error)
{
    processingFailedForFile (source.getFile(), error);
}
