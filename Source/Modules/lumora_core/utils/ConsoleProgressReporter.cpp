#include "lumora_core/utils/ConsoleProgressReporter.h"

#include "lumora_engine/engine/AudioFile.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>

namespace
{
constexpr const char* green = "\x1b[32m";
constexpr const char* red = "\x1b[31m";
constexpr const char* reset = "\x1b[0m";
constexpr const char* eraseLine = "\x1b[2K";

constexpr int barCells = 30;

bool terminalWantsColour()
{
    const char* term = std::getenv ("TERM");
    return term != nullptr && std::strcmp (term, "dumb") != 0;
}

std::int64_t nowMs()
{
    return juce::Time::currentTimeMillis();
}

std::string utf8 (const juce::String& s)
{
    return s.toStdString();
}
} // namespace

ConsoleProgressReporter::ConsoleProgressReporter (OutputMode mode)
    : outputMode (mode), useColour (terminalWantsColour())
{
}

ConsoleProgressReporter::~ConsoleProgressReporter() = default;

void ConsoleProgressReporter::setTotalFiles (int total)
{
    totalFiles.store (total);
}

void ConsoleProgressReporter::setLogToLogger (bool shouldLog)
{
    logToLogger.store (shouldLog);
}

juce::String ConsoleProgressReporter::counterTag (int startedCount) const
{
    return "[" + juce::String (startedCount) + "/" + juce::String (totalFiles.load()) + "]";
}

void ConsoleProgressReporter::logLine (const juce::String& text) const
{
    juce::Logger::writeToLog (text);
}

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

void ConsoleProgressReporter::clearCurrentLine()
{
    if (useColour)
        std::cout << eraseLine << '\r' << std::flush;
    else
        std::cout << '\r' << std::string (80, ' ') << '\r' << std::flush;
}

void ConsoleProgressReporter::updateProgressDisplay (const juce::String& fileName, float progress)
{
    const std::lock_guard<std::mutex> guard (displayLock);

    if (std::abs (progress - lastProgress) < 0.01f && fileName == lastFileName)
        return;

    lastProgress = progress;
    lastFileName = fileName;

    clearCurrentLine();

    std::string line = "Processing " + utf8 (counterTag (startedFiles.load())) + " [";
    if (useColour)
        line += green;

    const int filled = (int) (progress * (float) barCells);
    for (int i = 0; i < barCells; ++i)
        line += i < filled ? '=' : (i == filled ? '>' : ' ');

    if (useColour)
        line += reset;

    line += "] " + std::to_string ((int) (progress * 100.0f)) + "% " + utf8 (fileName);

    const int total = totalFiles.load();
    const int done = completedFiles.load() + failedFiles.load();

    if (showEstimate && done >= 1)
    {
        const double elapsedSeconds = (double) (nowMs() - batchStartMs) * 0.001;
        const double estimate = elapsedSeconds / (double) done * (double) (total - done);
        if (estimate > 0.0)
            line += " (ETA: " + utf8 (formatTime (estimate)) + ")";
    }

    // A batch without a total has no meaningful overall share.
    const int overall = total > 0 ? (int) (((double) progress + (double) done) / (double) total * 100.0) : 0;
    line += " | Overall: " + std::to_string (overall) + "%";

    std::cout << line << std::flush;
}

void ConsoleProgressReporter::batchProcessingStarted()
{
    batchStartMs = nowMs();
    completedFiles.store (0);
    failedFiles.store (0);
    startedFiles.store (0);

    if (outputMode == OutputMode::Quiet)
        return;

    const auto message = "Starting batch processing of " + juce::String (totalFiles.load()) + " files...";
    std::cout << utf8 (message) << '\n' << std::flush;

    if (logToLogger.load())
        logLine (message);
}

void ConsoleProgressReporter::processingStartedForFile (const juce::File& source)
{
    const int runningNumber = ++startedFiles;
    const auto name = source.getFileName();

    {
        const std::lock_guard<std::mutex> guard (startTimesLock);
        startTimes[name] = nowMs();
    }

    if (outputMode == OutputMode::ProgressBar)
    {
        updateProgressDisplay (name, 0.0f);
    }
    else if (outputMode == OutputMode::Verbose)
    {
        clearCurrentLine();
        std::cout << utf8 (counterTag (runningNumber) + " Processing: " + name) + "\n" << std::flush;
    }
}

void ConsoleProgressReporter::processingProgressForFile (const juce::File& source, float progress)
{
    if (outputMode == OutputMode::ProgressBar)
        updateProgressDisplay (source.getFileName(), progress);
}

void ConsoleProgressReporter::processingCompletedForFile (const juce::File& source, const juce::File& processed)
{
    ++completedFiles;
    const auto name = source.getFileName();
    double elapsedSeconds = 0.0;

    {
        const std::lock_guard<std::mutex> guard (startTimesLock);
        const auto found = startTimes.find (name);
        if (found != startTimes.end())
        {
            elapsedSeconds = (double) (nowMs() - found->second) * 0.001;
            startTimes.erase (found);
        }
    }

    if (outputMode == OutputMode::ProgressBar)
    {
        updateProgressDisplay (name, 1.0f);
    }
    else if (outputMode == OutputMode::Verbose)
    {
        clearCurrentLine();

        std::string text = utf8 (counterTag (startedFiles.load())) + " ";
        if (useColour)
            text += green;
        text += "[OK] Completed: " + utf8 (name);
        if (useColour)
            text += reset;
        text += " (" + utf8 (formatTime (elapsedSeconds)) + ")\n";
        text += "  Output: " + utf8 (processed.getFullPathName()) + "\n";

        std::cout << text << std::flush;
    }
}

void ConsoleProgressReporter::processingFailedForFile (const juce::File& source, const juce::String& error)
{
    ++failedFiles;
    const auto name = source.getFileName();

    {
        const std::lock_guard<std::mutex> guard (startTimesLock);
        startTimes.erase (name);
    }

    if (outputMode == OutputMode::Quiet)
        return;

    const auto tag = counterTag (startedFiles.load());
    clearCurrentLine();

    std::string text = utf8 (tag) + " ";
    if (useColour)
        text += red;
    text += "[FAIL] Failed: " + utf8 (name);
    if (useColour)
        text += reset;
    text += "\n  Error: " + utf8 (error) + "\n";

    std::cerr << text << std::flush;

    if (logToLogger.load())
    {
        logLine (tag + " [FAIL] Failed: " + name);
        logLine ("  Error: " + error);
    }
}

void ConsoleProgressReporter::batchProcessingCompleted()
{
    if (outputMode == OutputMode::Quiet)
        return;

    clearCurrentLine();
    const double seconds = (double) (nowMs() - batchStartMs) * 0.001;
    const int succeeded = completedFiles.load();
    const int failed = failedFiles.load();

    writeBatchSummaryToStream (std::cout, useColour, succeeded, failed, seconds);

    if (logToLogger.load())
    {
        std::ostringstream plain;
        writeBatchSummaryToStream (plain, false, succeeded, failed, seconds);
        logLine (juce::String::fromUTF8 (plain.str().c_str()));
    }
}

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

    stream << "  Total time: " << utf8 (formatTime (seconds)) << std::endl;

    if (succeeded > 0)
    {
        char rate[64];
        std::snprintf (rate, sizeof (rate), "%.2f", (double) succeeded / seconds);
        stream << "  Processing rate: " << rate << " files/sec" << std::endl;
    }

    stream << rule << std::endl;
}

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
