#pragma once

#include <juce_core/juce_core.h>

#include <atomic>

// The one logging entry point of the program, its switches, the rate limiter,
// the filtering file logger and the assertion hook.

namespace LumoraDebug
{
/** 2 normally, 3 after "--verbose"; above 2 switches every optional output on. */
extern std::atomic<int> debugLevel;

/** True when a JUCE message manager exists and the caller is not its message
    thread, so every worker counts; false on the message thread and where no
    message manager exists. Warnings that must not come from other threads ask it. */
bool isAudioThread();
} // namespace LumoraDebug

namespace lumora
{
/** Read-once switch "LUMORA_GRAPH_TRACE": every value but "", "0", "false", "off", "no" is on. */
bool graphTraceEnabled();

/** Read-once switch "LUMORA_DTOR_TRACE", same rule as graphTraceEnabled. */
bool dtorTraceEnabled();

namespace logging
{
enum class Severity : int
{
    Trace = 0,
    Info = 1,
    Warn = 2,
    Error = 3
};

/** "TRACE", "INFO", "WARN", "ERROR". */
const char* severityName (Severity severity) noexcept;

/** Writes "[LEVEL] [category] message" to the installed JUCE logger, or to
    standard error when none is installed. Blank messages are dropped. */
void write (Severity severity, const juce::String& category, const juce::String& message);

void info (const juce::String& category, const juce::String& message);
void trace (const char* switchName, const juce::String& category, const juce::String& message);

bool isTraceEnabled (const char* switchName);
bool verboseInfoLogsEnabled();
bool isDetailedLogEnabled();

void warningRateLimited (const juce::String& category, const juce::String& key,
                         const juce::String& message, int intervalMs);
void errorRateLimited (const juce::String& category, const juce::String& key,
                       const juce::String& message, int intervalMs);

bool shouldKeepCriticalLogMessage (const juce::String& line);

namespace detail
{
bool shouldEmitRateLimited (const juce::String& rateKey, int intervalMs);

/** The rule of the read-once trace switches for one raw variable value (null
    when unset): on unless the trimmed value is empty, "0", or "false", "off"
    or "no" in any letter case. */
bool parseReadOnceTraceValue (const char* rawValue);
} // namespace detail

/** A file logger that keeps only critical lines unless detailed logging is on. */
class CriticalFileLogger : public juce::FileLogger
{
public:
    CriticalFileLogger (const juce::File& file, const juce::String& title, juce::int64 initialSizeLimitBytes);
    ~CriticalFileLogger() override;

    void logMessage (const juce::String& message) override;

    /** When set, every line is kept regardless of the filter. */
    void setKeepAll (bool shouldKeepAll) noexcept { keepAll.store (shouldKeepAll); }
    bool isKeepingAll() const noexcept { return keepAll.load(); }

private:
    std::atomic<bool> keepAll { false };
};

/** Number of assertion failures logged through lumora_logCurrentAssertion. */
int getFailedAssertionCount() noexcept;
} // namespace logging

namespace paths
{
/** The log file that bug and crash reports attach.
    "LUMORA_LOG_OVERRIDE" is honoured only when it names a regular file (not a
    link) that the installed JUCE file logger writes; any other value is
    ignored with a warning. Otherwise "Lumora.log" in the program's data
    folder when it exists, else the fallback log when it exists, else the
    data folder's "Lumora.log". */
juce::File getActiveLumoraLogFile();

/** "Lumora.log" in this user's private temporary folder (mode 0700, see
    getPrivateTempFolder()): where a log goes when the data folder cannot be
    created. Never a link: a link of that name is removed. */
juce::File getFallbackLogFile();

namespace detail
{
/** getActiveLumoraLogFile() with its inputs given: the raw override value
    (null when unset), the primary and fallback files and the installed logger. */
juce::File selectActiveLogFile (const char* overrideValue, const juce::File& primary,
                                const juce::File& fallback, juce::Logger* installedLogger);

/** folder/"Lumora.log", with a link of that name removed (the link only). */
juce::File logFileWithoutLinkIn (const juce::File& folder);
} // namespace detail
} // namespace paths
} // namespace lumora

/** Called by the assertion macros whenever an assertion fails; execution continues. */
void lumora_logCurrentAssertion (const char* filePath, int lineNumber);
