#pragma once

#include <juce_core/juce_core.h>

#include <atomic>
#include <functional>
#include <optional>
#include <regex>

/** The outcome of one replacement. On failure `output` is the input, the
    count 0 and `error` the message; an over-long input is reported as a
    sanitising note, not as an error. */
struct SafeRegexResult
{
    juce::String output;
    int replacementCount = 0;
    bool wasSanitized = false;
    juce::String sanitizeReason; // notes joined with "; "
    juce::String error;
};

/** A user's regular expression, screened and compiled once, run over file
    names on worker threads of its own under a time limit, with results that
    are safe as file names. Matching works on UTF-8 bytes. Move-only. */
class SafeRegex
{
public:
    static constexpr int maxPatternLength = 500;
    static constexpr int maxInputLength = 4096;
    static constexpr int maxResultLength = 255;
    static constexpr int defaultTimeoutMs = 1000;
    static constexpr int maxOutstandingWorkers = 8;

    /** The compiled pattern, or nothing with the reason in `error`. */
    static std::optional<SafeRegex> compile (const juce::String& pattern, juce::String& error);

    /** Empty when the pattern would compile, else the message compile gives. */
    static juce::String validate (const juce::String& pattern);

    /** Replaces every match; may be called from several threads at once. */
    SafeRegexResult replaceAll (const juce::String& input, const juce::String& replacement) const;

    static SafeRegexResult literalReplaceAll (const juce::String& input, const juce::String& find, const juce::String& replace);

    static SafeRegexResult sanitizeOutput (const juce::String& output, const juce::String& input, int replacementCount);

    /** Empty when the pattern passes the screen against runaway matching,
        else the message of the first rejection. */
    static juce::String screenPatternComplexity (const juce::String& pattern);

    /** Worker threads started and not yet finished, in the whole process. */
    static int getOutstandingWorkerCount();

    /** Test seam: when set, every worker calls it before it matches. */
    static void setWorkerStartHookForTesting (std::function<void()> hook);

    const juce::String& getPattern() const noexcept { return pattern; }
    bool hasTimedOut() const noexcept { return timedOut.load (std::memory_order_acquire); }

    SafeRegex (SafeRegex&& other) noexcept;
    SafeRegex& operator= (SafeRegex&& other) noexcept;
    SafeRegex (const SafeRegex&) = delete;
    SafeRegex& operator= (const SafeRegex&) = delete;

private:
    SafeRegex (std::regex compiled, juce::String patternText);

    std::regex regex;
    juce::String pattern;
    int timeoutMs = defaultTimeoutMs;
    mutable std::atomic<bool> timedOut { false };
};
