#include "LumoraLogging.h"

#include "LumoraEnvironment.h"

#include <cstdio>
#include <unordered_map>

#include <sys/stat.h>

namespace LumoraDebug
{
std::atomic<int> debugLevel { 2 };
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
    const char* raw = std::getenv (name);
    const auto value = juce::String::fromUTF8 (raw != nullptr ? raw : "").trim();

    if (value.isEmpty() || value == "0")
        return false;

    return ! (value.equalsIgnoreCase ("false") || value.equalsIgnoreCase ("off") || value.equalsIgnoreCase ("no"));
}

bool debugLevelAboveNormal() noexcept
{
    return LumoraDebug::debugLevel.load() > 2;
}

constexpr const char* severityNames[] = { "TRACE", "INFO", "WARN", "ERROR" };

constexpr const char* areaTraceSwitches[] = {
    "LUMORA_STARTUP_TRACE",         "LUMORA_HEADLESS_TRACE",         "LUMORA_PARAMETER_TRACE",
    "LUMORA_EQ_MATCHER_TRACE",      "LUMORA_EFFECT_CHAIN_TRACE",     "LUMORA_UI_TRACE",
    "LUMORA_PRESET_TRACE",          "LUMORA_TRACKTION_ENGINE_TRACE", "LUMORA_AUDIO_PROCESSING_TRACE",
    "LUMORA_PLUGIN_SCAN_TRACE",     "LUMORA_RENDER_TRACE",
};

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
        juce::Logger::writeToLog (line);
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

bool isTraceEnabled (const char* switchName)
{
    using environment::isTruthyEnvFlag;
    return debugLevelAboveNormal()
        || (switchName != nullptr && isTruthyEnvFlag (switchName))
        || isTruthyEnvFlag ("LUMORA_TRACE_LOGS")
        || isTruthyEnvFlag ("LUMORA_VERBOSE_LOGS");
}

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

    const juce::uint32 elapsed = now - found->second;
    if (elapsed >= static_cast<juce::uint32> (intervalMs))
    {
        found->second = now;
        return true;
    }

    return false;
}
} // namespace detail

void warningRateLimited (const juce::String& category, const juce::String& key,
                         const juce::String& message, int intervalMs)
{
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

    for (const auto* keyword : criticalKeywords)
        if (trimmed.containsIgnoreCase (keyword))
            return true;

    return false;
}

CriticalFileLogger::CriticalFileLogger (const juce::File& file, const juce::String& title,
                                        juce::int64 initialSizeLimitBytes)
    : juce::FileLogger (file, {}, initialSizeLimitBytes)
{
    if (shouldKeepCriticalLogMessage (title))
        juce::FileLogger::logMessage (title);
}

CriticalFileLogger::~CriticalFileLogger() = default;

void CriticalFileLogger::logMessage (const juce::String& message)
{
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
bool isRegularFileNotLink (const juce::File& file)
{
    struct stat info {};
    return ::lstat (file.getFullPathName().toRawUTF8(), &info) == 0 && S_ISREG (info.st_mode);
}

juce::File fileOfInstalledLogger()
{
    if (auto* fileLogger = dynamic_cast<juce::FileLogger*> (juce::Logger::getCurrentLogger()))
        return fileLogger->getLogFile();
    return {};
}
} // namespace

juce::File getActiveLumoraLogFile()
{
    // The override is honoured only when it names a regular file (not a link)
    // that our own installed logger writes: reports attach this file, so it
    // must never point them at anything else.
    if (const char* overrideValue = std::getenv ("LUMORA_LOG_OVERRIDE"); overrideValue != nullptr && overrideValue[0] != '\0')
    {
        const auto candidate = detail::fileFromPossiblyPortablePath (juce::String::fromUTF8 (overrideValue));
        if (isRegularFileNotLink (candidate) && candidate == fileOfInstalledLogger())
            return candidate;

        logging::warningRateLimited ("Logging", "LogOverrideRejected",
                                     "LUMORA_LOG_OVERRIDE ignored: " + candidate.getFullPathName()
                                         + " is not the regular log file this program writes",
                                     60000);
    }

    const auto primary = getAppDataFolder().getChildFile ("Lumora.log");
    if (primary.existsAsFile())
        return primary;

    const auto fallback = detail::getPrivateTempFolder ("Lumora").getChildFile ("Lumora.log");
    if (fallback.existsAsFile())
        return fallback;

    return primary;
}
} // namespace paths
} // namespace lumora
