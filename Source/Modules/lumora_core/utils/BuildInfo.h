#pragma once

// Facts about this build that are fixed at compile time. The crash handler
// writes them into the crash marker without allocating, and the crash-report
// code compares a recorded crash against them.

namespace lumora::build
{
/** The program's version text. */
inline constexpr const char* versionText = "1.3.2";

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
} // namespace lumora::build
