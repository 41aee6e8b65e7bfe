#pragma once

// Small helpers shared by the logging tests of this module.

#include <juce_core/juce_core.h>

#include "Support/LumoraTestSupport.h"
#include "lumora_core/utils/LumoraLogging.h"

#include <fcntl.h>
#include <memory>
#include <mutex>
#include <unistd.h>
#include <vector>

namespace lumora::test
{
/** Switches every optional log output off for the life of the object (the
    read-once graph and destructor switches cannot be changed: see
    readOnceSwitchesOn()). */
class ScopedQuietLogSwitches
{
public:
    ScopedQuietLogSwitches()
    {
        static const char* const names[] = {
            "LUMORA_INFO_LOGS",           "LUMORA_VERBOSE_LOGS",           "LUMORA_TRACE_LOGS",
            "LUMORA_STARTUP_TRACE",       "LUMORA_HEADLESS_TRACE",         "LUMORA_PARAMETER_TRACE",
            "LUMORA_EQ_MATCHER_TRACE",    "LUMORA_EFFECT_CHAIN_TRACE",     "LUMORA_UI_TRACE",
            "LUMORA_PRESET_TRACE",        "LUMORA_TRACKTION_ENGINE_TRACE", "LUMORA_AUDIO_PROCESSING_TRACE",
            "LUMORA_PLUGIN_SCAN_TRACE",   "LUMORA_RENDER_TRACE",
        };
        for (const auto* name : names)
            unset.push_back (std::make_unique<ScopedEnv> (name, nullptr));
        LumoraDebug::debugLevel.store (2);
    }

    ~ScopedQuietLogSwitches() { LumoraDebug::debugLevel.store (previousLevel); }

private:
    int previousLevel = LumoraDebug::debugLevel.load();
    std::vector<std::unique_ptr<ScopedEnv>> unset;
};

/** Whether the process started with a read-once trace switch on, which makes
    detailed logging permanent for this process. */
inline bool readOnceSwitchesOn()
{
    return lumora::graphTraceEnabled() || lumora::dtorTraceEnabled();
}

/** A logger that keeps every line it is given. */
class CapturingLogger : public juce::Logger
{
public:
    void logMessage (const juce::String& message) override
    {
        const std::lock_guard<std::mutex> guard (lock);
        lines.add (message);
    }

    juce::StringArray getLines() const
    {
        const std::lock_guard<std::mutex> guard (lock);
        return lines;
    }

private:
    mutable std::mutex lock;
    juce::StringArray lines;
};

/** Installs a JUCE current logger (or none) for the life of the object. */
class ScopedCurrentLogger
{
public:
    explicit ScopedCurrentLogger (juce::Logger* logger) : previous (juce::Logger::getCurrentLogger())
    {
        juce::Logger::setCurrentLogger (logger);
    }

    ~ScopedCurrentLogger() { juce::Logger::setCurrentLogger (previous); }

private:
    juce::Logger* previous;
};

/** Redirects the standard error stream into a pipe until finish(). */
class StderrCapture
{
public:
    StderrCapture()
    {
        std::fflush (stderr);
        if (::pipe (fds) != 0)
            return;
        ::fcntl (fds[1], F_SETFL, O_NONBLOCK); // never block the writer on a full pipe
        savedStderr = ::dup (STDERR_FILENO);
        ::dup2 (fds[1], STDERR_FILENO);
    }

    ~StderrCapture() { finish(); }

    /** Restores standard error and returns what was written meanwhile. */
    juce::String finish()
    {
        if (savedStderr < 0)
            return captured;

        std::fflush (stderr);
        ::dup2 (savedStderr, STDERR_FILENO);
        ::close (savedStderr);
        savedStderr = -1;
        ::close (fds[1]);

        juce::MemoryBlock bytes;
        char buffer[4096];
        for (ssize_t n; (n = ::read (fds[0], buffer, sizeof (buffer))) > 0;)
            bytes.append (buffer, (size_t) n);
        ::close (fds[0]);

        captured = bytes.toString();
        return captured;
    }

private:
    int fds[2] { -1, -1 };
    int savedStderr = -1;
    juce::String captured;
};

/** Installs a file logger on a temporary file and makes it the active log. */
class ScopedActiveLog
{
public:
    explicit ScopedActiveLog (const juce::File& file)
        : logger (file, "test log", 0),
          previous (juce::Logger::getCurrentLogger()),
          env ("LUMORA_LOG_OVERRIDE", file.getFullPathName().toRawUTF8())
    {
        juce::Logger::setCurrentLogger (&logger);
    }

    ~ScopedActiveLog() { juce::Logger::setCurrentLogger (previous); }

private:
    juce::FileLogger logger;
    juce::Logger* previous;
    ScopedEnv env;
};
} // namespace lumora::test
