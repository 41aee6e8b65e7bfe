/*
 * Small stateless helpers for comparing times, reading switches from the environment and writing
 * trace lines, plus one flag kept per thread.
 */
#include "lumora_engine/engine/EngineUtilities.h"

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace lumora::engine
{
namespace detail
{
thread_local bool t_exclusiveAccessThread = false;
} // namespace detail

bool timesAreEqual (double a, double b) noexcept
{
    // Infinity minus infinity is NaN, which would fail the tolerance test below, so equal
    // infinities are matched here.
    if (! std::isfinite (a) || ! std::isfinite (b))
        return a == b;

    const double difference = std::abs (a - b);
    return difference <= DBL_MIN || difference <= DBL_EPSILON * std::max (std::abs (a), std::abs (b));
}

bool isTruthyEnvFlag (const char* name)
{
    if (name == nullptr)
        return false;

    const char* raw = std::getenv (name);

    if (raw == nullptr)
        return false;

    const auto value = juce::String::fromUTF8 (raw).trim();
    return value == "1" || value.equalsIgnoreCase ("true") || value.equalsIgnoreCase ("yes");
}

void writeEngineTraceLine (const juce::String& line)
{
    juce::Logger::writeToLog (line);
    std::fputs (line.toRawUTF8(), stdout);
    std::fputc ('\n', stdout);
    // Flushing makes the line visible at once even when standard output is a buffered pipe.
    std::fflush (stdout);
}
} // namespace lumora::engine
