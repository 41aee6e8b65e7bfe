/*
 * Collects load failures under a lock and turns them into a single alert text. showSummaryDialog
 * copies the entries, builds the summary from the copy without holding the lock, and posts it to
 * the message thread, where the sink shows it.
 */
#include "lumora_core/utils/BatchErrorCollector.h"

#include "lumora_core/utils/MessageThreadInvoker.h"

#include <juce_gui_basics/juce_gui_basics.h>

namespace
{
constexpr int maxListedFiles = 10;

juce::String bullet()
{
    // Non-ASCII bytes must go through CharPointer_UTF8, because juce::String expects plain ASCII
    // from a bare char pointer.
    return juce::String (juce::CharPointer_UTF8 ("\xe2\x80\xa2"));
}
} // namespace

BatchErrorCollector::BatchErrorCollector() : BatchErrorCollector (AlertSink {}) {}

// An empty sink is replaced here, so showSummaryDialog can call alertSink without testing it.
BatchErrorCollector::BatchErrorCollector (AlertSink sink)
    : alertSink (sink ? std::move (sink) : AlertSink (&BatchErrorCollector::showDefaultAlert))
{
}

void BatchErrorCollector::addError (const juce::String& fileName, const juce::String& reason)
{
    const juce::ScopedLock sl (lock);
    entries.add ({ fileName, reason });
}

void BatchErrorCollector::clear()
{
    const juce::ScopedLock sl (lock);
    entries.clear();
}

juce::Array<BatchErrorCollector::ErrorEntry> BatchErrorCollector::getErrors() const
{
    // The lock is held until the returned copy is complete, so a concurrent addError cannot
    // disturb it.
    const juce::ScopedLock sl (lock);
    return entries;
}

std::optional<BatchErrorCollector::Summary> BatchErrorCollector::buildSummary (const juce::Array<ErrorEntry>& errors)
{
    const int count = errors.size();

    if (count == 0)
        return std::nullopt;

    Summary summary;

    if (count == 1)
    {
        const auto& entry = errors.getReference (0);
        summary.title = "Audio File Load Error";
        summary.message << "Failed to load \"" << entry.fileName << "\".\n";

        if (entry.reason.isNotEmpty())
            summary.message << "Reason: " << entry.reason << "\n";

        summary.message << "\nTroubleshooting tips:\n"
                        << "  " << bullet() << " Verify the file extension matches the actual audio format.\n"
                        << "  " << bullet() << " Ensure the format is supported (WAV, AIFF, FLAC, MP3, OGG).\n"
                        << "  " << bullet() << " Check whether the file has corrupted or incomplete metadata.\n"
                        << "  " << bullet() << " Confirm you have read permissions for this file.";
        return summary;
    }

    summary.title = "Multiple Files Failed to Load";
    summary.message << juce::String (count) << " audio file(s) could not be loaded:\n\n";

    for (int i = 0; i < juce::jmin (count, maxListedFiles); ++i)
        summary.message << "  " << bullet() << " " << errors.getReference (i).fileName << "\n";

    if (count > maxListedFiles)
    {
        // With 11 failures ten names are listed and the tail reads "1 more file"; with 25 it reads
        // "15 more files".
        const int more = count - maxListedFiles;
        summary.message << "\n  ...and " << juce::String (more) << " more file" << (more == 1 ? "" : "s") << " failed.";
    }

    return summary;
}

void BatchErrorCollector::showSummaryDialog()
{
    const auto summary = buildSummary (getErrors());

    if (! summary.has_value())
        return;

    // The lambda owns copies of the sink and both texts and does not capture this, so the
    // collector may be destroyed before the message thread runs it.
    MessageThreadInvoker::invokeAsync ([sink = alertSink, title = summary->title, message = summary->message]
    {
        sink (title, message);
    });
}

void BatchErrorCollector::showDefaultAlert (const juce::String& title, const juce::String& message)
{
    juce::AlertWindow::showMessageBoxAsync (juce::MessageBoxIconType::WarningIcon, title, message, {}, nullptr,
                                            juce::ModalCallbackFunction::create ([] (int) {}));
}
