/*
 * Decides which log lines are written, formats them, and finds the log file in use. The info,
 * trace and rate-limited calls only decide whether write runs; write hands the line to the
 * installed juce::Logger or, with none installed, to stderr. CriticalFileLogger filters once more
 * by keyword, unless a detailed switch is on. The switches come from the debug level and from
 * environment variables. The path functions choose between an override, the log in the app data
 * folder and a fallback log.
 */
#include "lumora_core/utils/LumoraLogging.h"

#include "lumora_core/utils/LumoraEnvironment.h"

#include <juce_events/juce_events.h>

#include <cstdio>
#include <string>
#include <unordered_map>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace LumoraDebug
{
std::atomic<int> debugLevel { 2 };

// True on any thread but the message thread, so background threads count too. Without a
// MessageManager the answer is false, and asking does not create one.
bool isAudioThread()
{
    auto* mm = juce::MessageManager::getInstanceWithoutCreating();
    return mm != nullptr && ! mm->isThisTheMessageThread();
}
} // namespace LumoraDebug

namespace lumora::logging::detail
{
extern std::atomic<int> g_failedAssertionCount; // defined beside the assertion hook
} // namespace lumora::logging::detail

namespace lumora
{
namespace
{
bool readOnceTraceSwitch (const char* name)
{
    return logging::detail::parseReadOnceTraceValue (std::getenv (name));
}

bool debugLevelAboveNormal() noexcept
{
    return LumoraDebug::debugLevel.load() > 2;
}

// Indexed by the numeric value of Severity, so the order must follow the enumerators.
constexpr const char* severityNames[] = { "TRACE", "INFO", "WARN", "ERROR" };

constexpr const char* areaTraceSwitches[] = {
    "LUMORA_STARTUP_TRACE",         "LUMORA_HEADLESS_TRACE",         "LUMORA_PARAMETER_TRACE",
    "LUMORA_EQ_MATCHER_TRACE",      "LUMORA_EFFECT_CHAIN_TRACE",     "LUMORA_UI_TRACE",
    "LUMORA_PRESET_TRACE",          "LUMORA_TRACKTION_ENGINE_TRACE", "LUMORA_AUDIO_PROCESSING_TRACE",
    "LUMORA_PLUGIN_SCAN_TRACE",     "LUMORA_RENDER_TRACE",
};

// Searched as substrings of an upper-cased line, so entries must be upper case; ABORT also finds
// "aborted". WARN and ERROR match the tags that write puts in front, so its warnings and errors
// pass the filter whatever they say.
constexpr const char* criticalKeywords[] = {
    "ERROR",    "WARNING",  "WARN",      "CRITICAL", "CRIT",        "FATAL",   "FAILED",   "FAILURE",
    "EXCEPTION", "ASSERT",  "CRASH",     "CANCEL",   "MT STACK",    "HANG",    "DEADLOCK", "STALL",
    "TIMEOUT",  "TIMED OUT", "ABORT",    "INVALID",  "CORRUPT",     "MISSING", "SECURITY", "DENIED",
    "UNAVAILABLE", "DROPPED", "UNDERRUN", "OVERRUN", "OVERLOAD",    "SPIKE",   "CLIPPING", "RECURSIVE",
    "READINESS GATE",
};

constexpr const char* sessionHeaderPrefixes[] = {
    "Session ID:", "Start Time:", "Timestamp:",    "Version:",  "OS:",
    "Command Line:", "Log File:", "JUCE Version:", "Duration:", "Detection thread:",
};

struct JuceStringHasher
{
    size_t operator() (const juce::String& s) const noexcept { return (size_t) s.hashCode64(); }
};

struct JuceStringEqual
{
    bool operator() (const juce::String& a, const juce::String& b) const noexcept { return a == b; }
};
} // namespace

bool graphTraceEnabled()
{
    // The static is set on the first call, so later changes of the variable have no effect while
    // the program runs.
    static const bool enabled = readOnceTraceSwitch ("LUMORA_GRAPH_TRACE");
    return enabled;
}

bool dtorTraceEnabled()
{
    static const bool enabled = readOnceTraceSwitch ("LUMORA_DTOR_TRACE");
    return enabled;
}

namespace logging
{
const char* severityName (Severity severity) noexcept
{
    const auto index = static_cast<int> (severity);
    return (index >= 0 && index < 4) ? severityNames[index] : "INFO";
}

void write (Severity severity, const juce::String& category, const juce::String& message)
{
    // Line breaks become blanks so that a message stays on one line of the log; a message of
    // blanks alone is dropped.
    const auto cleaned = message.replaceCharacter ('\r', ' ').replaceCharacter ('\n', ' ').trim();
    if (cleaned.isEmpty())
        return;

    juce::String line;
    line << "[" << severityName (severity) << "]";
    if (category.isNotEmpty())
        line << " [" << category << "]";
    line << " " << cleaned;

    if (juce::Logger::getCurrentLogger() != nullptr)
    {
        juce::Logger::writeToLog (line); // the installed logger's logMessage(), unchanged
        return;
    }

    std::fputs (line.toRawUTF8(), stderr);
    std::fputs ("\n", stderr);
    std::fflush (stderr);
}

bool verboseInfoLogsEnabled()
{
    using environment::isTruthyEnvFlag;
    return debugLevelAboveNormal() || isTruthyEnvFlag ("LUMORA_INFO_LOGS") || isTruthyEnvFlag ("LUMORA_VERBOSE_LOGS");
}

// A null switchName leaves just the general switches. LUMORA_INFO_LOGS does not turn traces on,
// and LUMORA_TRACE_LOGS does not turn on info lines.
bool isTraceEnabled (const char* switchName)
{
    using environment::isTruthyEnvFlag;
    return debugLevelAboveNormal()
        || (switchName != nullptr && isTruthyEnvFlag (switchName))
        || isTruthyEnvFlag ("LUMORA_TRACE_LOGS")
        || isTruthyEnvFlag ("LUMORA_VERBOSE_LOGS");
}

// One area switch is enough to make the file filter keep every line that is not blank. Otherwise
// the traces of that area would be dropped, since the TRACE tag matches no keyword.
bool isDetailedLogEnabled()
{
    using environment::isTruthyEnvFlag;
    if (debugLevelAboveNormal()
        || isTruthyEnvFlag ("LUMORA_INFO_LOGS")
        || isTruthyEnvFlag ("LUMORA_VERBOSE_LOGS")
        || isTruthyEnvFlag ("LUMORA_TRACE_LOGS"))
        return true;

    for (const auto* name : areaTraceSwitches)
        if (isTruthyEnvFlag (name))
            return true;

    return dtorTraceEnabled() || graphTraceEnabled();
}

void info (const juce::String& category, const juce::String& message)
{
    if (verboseInfoLogsEnabled())
        write (Severity::Info, category, message);
}

void trace (const char* switchName, const juce::String& category, const juce::String& message)
{
    if (isTraceEnabled (switchName))
        write (Severity::Trace, category, message);
}

namespace detail
{
bool parseReadOnceTraceValue (const char* rawValue)
{
    // Blanks around the value are ignored. Unset, empty, 0, false, off and no mean off, in any
    // letter case; other text, such as 1 or yes, means on.
    const auto value = juce::String::fromUTF8 (rawValue != nullptr ? rawValue : "").trim();

    if (value.isEmpty() || value == "0")
        return false;

    return ! (value.equalsIgnoreCase ("false") || value.equalsIgnoreCase ("off") || value.equalsIgnoreCase ("no"));
}

// Keeps the time of the last emission per key for the life of the process. Entries are not
// removed, so keys should come from a limited set and not contain changing numbers.
bool shouldEmitRateLimited (const juce::String& rateKey, int intervalMs)
{
    static juce::CriticalSection lock;
    static std::unordered_map<juce::String, juce::uint32, JuceStringHasher, JuceStringEqual> lastEmissionByKey;

    const auto now = juce::Time::getMillisecondCounter();
    const juce::ScopedLock sl (lock);

    auto found = lastEmissionByKey.find (rateKey);
    if (found == lastEmissionByKey.end())
    {
        lastEmissionByKey.emplace (rateKey, now);
        return true;
    }

    // Unsigned subtraction stays right when the 32-bit millisecond counter wraps: a last time of
    // 4294967290 and a current one of 10 give 16.
    const juce::uint32 elapsed = now - found->second;
    if (elapsed >= static_cast<juce::uint32> (intervalMs))
    {
        // Stored only when a message goes out, so suppressed calls do not prolong the wait.
        found->second = now;
        return true;
    }

    return false;
}
} // namespace detail

void warningRateLimited (const juce::String& category, const juce::String& key,
                         const juce::String& message, int intervalMs)
{
    // Errors use the same map, so a warning and an error with equal category and key share one
    // interval.
    if (detail::shouldEmitRateLimited (category + ":" + key, intervalMs))
        write (Severity::Warn, category, message);
}

void errorRateLimited (const juce::String& category, const juce::String& key,
                       const juce::String& message, int intervalMs)
{
    if (detail::shouldEmitRateLimited (category + ":" + key, intervalMs))
        write (Severity::Error, category, message);
}

bool shouldKeepCriticalLogMessage (const juce::String& line)
{
    const auto trimmed = line.trim();
    if (trimmed.isEmpty())
        return false;

    if (isDetailedLogEnabled())
        return true;

    for (const auto* prefix : sessionHeaderPrefixes)
        if (trimmed.startsWithIgnoreCase (prefix))
            return true;

    // The line's characters are upper-cased once (as containsIgnoreCase
    // compares them) and every keyword is searched in that copy.
    std::u32string upper;
    upper.reserve ((size_t) trimmed.length());
    for (auto p = trimmed.getCharPointer(); ! p.isEmpty();)
    {
        const auto c = p.getAndAdvance();
        upper.push_back ((char32_t) (c < 0x80 ? ((c >= 'a' && c <= 'z') ? c - 'a' + 'A' : c)
                                              : juce::CharacterFunctions::toUpperCase (c)));
    }

    // Built once, on the first line that gets this far. The pointer pair widens each char to
    // char32_t, which is right for ASCII keywords.
    static const auto keys = []
    {
        std::vector<std::u32string> made;
        for (const auto* keyword : criticalKeywords)
            made.emplace_back (keyword, keyword + std::char_traits<char>::length (keyword));
        return made;
    }();

    for (const auto& key : keys)
        if (upper.find (key) != std::u32string::npos)
            return true;

    return false;
}

CriticalFileLogger::CriticalFileLogger (const juce::File& file, const juce::String& title,
                                        juce::int64 initialSizeLimitBytes)
    : juce::FileLogger (file, {}, initialSizeLimitBytes)
{
    // Given to the base class as its welcome text, the title would be written without passing the
    // filter.
    if (shouldKeepCriticalLogMessage (title))
        juce::FileLogger::logMessage (title);
}

CriticalFileLogger::~CriticalFileLogger() = default;

void CriticalFileLogger::logMessage (const juce::String& message)
{
    // keepAll is read for each message, so a change takes effect from the next one on.
    if (keepAll.load() || shouldKeepCriticalLogMessage (message))
        juce::FileLogger::logMessage (message);
}

int getFailedAssertionCount() noexcept
{
    return detail::g_failedAssertionCount.load (std::memory_order_relaxed);
}
} // namespace logging

namespace paths
{
namespace
{
bool sameFile (const struct stat& a, const struct stat& b) noexcept
{
    // An inode number is unique only within its device, so both fields have to match.
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}
} // namespace

namespace detail
{
juce::File selectActiveLogFile (const char* overrideValue, const juce::File& primary,
                                const juce::File& fallback, juce::Logger* installedLogger)
{
    if (overrideValue != nullptr && overrideValue[0] != '\0')
    {
        // Reports attach this file, so the override may only name the regular
        // file (not a link) that our own installed logger is writing.
        const auto candidate = fileFromPossiblyPortablePath (juce::String::fromUTF8 (overrideValue));
        const auto* fileLogger = dynamic_cast<juce::FileLogger*> (installedLogger);

        struct stat candidateInfo {}, loggerInfo {};
        // The order matters: the logger is tested for null before its file is asked for. lstat
        // does not follow a link, so a link fails the regular-file test, while comparing device
        // and inode accepts another spelling of the same path.
        const bool accepted = candidate != juce::File()
                           && fileLogger != nullptr
                           && ::lstat (candidate.getFullPathName().toRawUTF8(), &candidateInfo) == 0
                           && S_ISREG (candidateInfo.st_mode)
                           && ::stat (fileLogger->getLogFile().getFullPathName().toRawUTF8(), &loggerInfo) == 0
                           && sameFile (candidateInfo, loggerInfo);
        if (accepted)
            return candidate;

        logging::write (logging::Severity::Warn, "Logging",
                        "LUMORA_LOG_OVERRIDE ignored: \"" + juce::String::fromUTF8 (overrideValue)
                            + "\" is not a regular file written by this program's logger");
    }

    if (primary.existsAsFile())
        return primary;

    if (fallback.existsAsFile())
        return fallback;

    // Neither file exists, so the caller gets the primary path and must be ready for a missing
    // file.
    return primary;
}

juce::File logFileWithoutLinkIn (const juce::File& folder)
{
    const auto file = folder.getChildFile ("Lumora.log");

    struct stat info {};
    // unlink removes the link itself and leaves its target alone; a regular file under this name
    // is not touched.
    if (::lstat (file.getFullPathName().toRawUTF8(), &info) == 0 && S_ISLNK (info.st_mode))
        ::unlink (file.getFullPathName().toRawUTF8());

    return file;
}
} // namespace detail

juce::File getFallbackLogFile()
{
    return detail::logFileWithoutLinkIn (detail::getPrivateTempFolder ("Lumora"));
}

juce::File getActiveLumoraLogFile()
{
    // The fallback argument is evaluated on each call, even when the primary log is chosen, so
    // asking for the active file can also remove a link in the temp folder.
    return detail::selectActiveLogFile (std::getenv ("LUMORA_LOG_OVERRIDE"),
                                        getAppDataFolder().getChildFile ("Lumora.log"),
                                        getFallbackLogFile(),
                                        juce::Logger::getCurrentLogger());
}
} // namespace paths
} // namespace lumora
