#pragma once

#include <juce_core/juce_core.h>

// Facts about this build that are fixed at compile time. The crash handler
// writes them into the crash marker without allocating, the crash-report code
// compares a recorded crash against them, and every log starts with them.

#ifndef LUMORA_VERSION_STRING
 #error "LUMORA_VERSION_STRING comes from the build (the project version)"
#endif

namespace lumora::build
{
/** The program's version text. */
inline constexpr const char* versionText = LUMORA_VERSION_STRING;

/** The processor architecture the program was compiled for. */
#if defined(__x86_64__)
inline constexpr const char* architecture = "x86_64";
#elif defined(__aarch64__)
inline constexpr const char* architecture = "arm64";
#elif defined(__i386__)
inline constexpr const char* architecture = "i386";
#else
inline constexpr const char* architecture = "unknown";
#endif

/** The operating system the program was compiled for. */
#if defined(__linux__)
inline constexpr const char* operatingSystem = "Linux";
#elif defined(__APPLE__)
inline constexpr const char* operatingSystem = "macOS";
#else
inline constexpr const char* operatingSystem = "unknown";
#endif

/** The header lines that open every log of a session ("Session ID: ",
    "Start Time: ", "Version: ", "OS: ", ...), which the filtering logger keeps. */
juce::StringArray sessionHeaderLines (const juce::File& logFile);
} // namespace lumora::build
