#pragma once

#include <juce_core/juce_core.h>

#include <functional>
#include <optional>

/** Gathers the audio files that failed to load while a batch of files is added
    and shows one alert for all of them instead of one per file.

    Every member may be called from any thread. The alert is built from a copy
    of the entries and handed to the message thread (MessageThreadInvoker); the
    window opens only there. Showing does not clear: callers that want each
    failure reported once call clear() right after showSummaryDialog(). */
class BatchErrorCollector
{
public:
    struct ErrorEntry
    {
        juce::String fileName; // a file name, not a path
        juce::String reason;   // may be empty
    };

    struct Summary
    {
        juce::String title;
        juce::String message;
    };

    /** Shows a summary; called on the message thread. */
    using AlertSink = std::function<void (const juce::String& title, const juce::String& message)>;

    /** A collector whose alerts open as the toolkit's asynchronous warning box. */
    BatchErrorCollector();

    /** A collector whose alerts go to the given sink (the default box when empty). */
    explicit BatchErrorCollector (AlertSink sink);

    BatchErrorCollector (const BatchErrorCollector&) = delete;
    BatchErrorCollector& operator= (const BatchErrorCollector&) = delete;

    void addError (const juce::String& fileName, const juce::String& reason);
    void clear();

    /** Posts one alert for the entries present now; nothing when there are none.
        Dropped silently when no message thread can be reached. */
    void showSummaryDialog();

    /** A copy of the entries, in the order added. */
    juce::Array<ErrorEntry> getErrors() const;

    /** The alert for the given entries, or nothing for none. */
    static std::optional<Summary> buildSummary (const juce::Array<ErrorEntry>& entries);

    /** Opens the non-blocking warning box; message thread only. */
    static void showDefaultAlert (const juce::String& title, const juce::String& message);

private:
    mutable juce::CriticalSection lock;
    juce::Array<ErrorEntry> entries;
    AlertSink alertSink;
};
