#pragma once

#include <juce_core/juce_core.h>

namespace lumora::engine
{
namespace detail
{
/** Marks a thread that works with exclusive access in place of the message
    thread (a render worker on its leased graph, a graph being torn down). Code
    that would hand work to the message thread runs it synchronously on a marked
    thread instead. False by default; set for a scope and restored afterwards. */
extern thread_local bool t_exclusiveAccessThread;
} // namespace detail

/** Equality of two times in seconds or milliseconds: equal when they differ by
    at most the smallest normal double or by at most double epsilon times the
    larger magnitude. Non-finite values compare exactly. */
bool timesAreEqual (double a, double b) noexcept;

/** The engine's switch rule: the variable's value, trimmed, is "1", or "true" or
    "yes" in any letter case. Read afresh at every call. */
bool isTruthyEnvFlag (const char* name);

/** Writes one engine trace line: first to the current JUCE logger (standard
    error when none is installed), then to standard output, each followed by a
    new line and a flush. */
void writeEngineTraceLine (const juce::String& line);
} // namespace lumora::engine
