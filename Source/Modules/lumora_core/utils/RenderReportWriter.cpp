/*
 * Holds the facts of one batch run as the caller reports them, and works out counts, total and
 * exit code only when asked. Nothing derived is stored, so the setters and record calls may come
 * in any order, but a report shows only what was set before it was built. The process's exit code
 * and the one in the summary come from the same rule, which keeps them in agreement. Writing turns
 * the finished document into a single line of text and passes it to a whole-file replacement.
 */
#include "lumora_core/utils/RenderReportWriter.h"

#include "lumora_core/utils/AtomicFileReplace.h"

#include "lumora_core/utils/JsonWriter.h"

namespace
{
// The returned var holds the counted reference that keeps the object alive; the raw pointer is
// only a handle for setting properties, so it must not be used after the last var is gone.
juce::var makeObject (juce::DynamicObject*& object)
{
    object = new juce::DynamicObject();
    return juce::var (object);
}
} // namespace

void RenderReportWriter::setSessionInfo (const juce::String& name, const juce::String& presetName)
{
    sessionName = name;
    preset = presetName;
}

void RenderReportWriter::setLumoraVersion (const juce::String& version) { lumoraVersion = version; }
void RenderReportWriter::setStartTime (juce::Time time)                  { startTime = time; }
void RenderReportWriter::setEndTime (juce::Time time)                    { endTime = time; }
// Zero is a real pinned total and leads to exit code 2 unless the run was cancelled; only a
// negative count goes back to counting the entries.
void RenderReportWriter::setTotalFiles (int count)                       { pinnedTotal = count; }
void RenderReportWriter::setCancelledFiles (int count)                   { cancelledFiles = count; }
void RenderReportWriter::setTerminationCause (lumora::TerminationCause c) { terminationCause = c; }
void RenderReportWriter::setDryRun (bool isDryRun)                       { dryRun = isDryRun; }

void RenderReportWriter::addParameterOverride (int nodeId, const juce::String& parameterId,
                                               const juce::String& value)
{
    parameterOverrides.add ({ nodeId, parameterId, value });
}

void RenderReportWriter::recordFileResult (const FileResult& result)
{
    fileResults.add (result);
}

// Compares the whole text, case included. An entry with any other status still appears in the file
// list and in an unpinned total, but in none of the counts, which makes the accounting in
// computeExitCode come out short.
int RenderReportWriter::countStatus (const char* status) const
{
    int count = 0;
    for (const auto& r : fileResults)
        if (r.status == status)
            ++count;
    return count;
}

int RenderReportWriter::getTotal() const
{
    return pinnedTotal >= 0 ? pinnedTotal : fileResults.size();
}

// The order of the steps is the rule. With 10 files, 7 succeeded, 1 skipped and 2 cancelled, the
// completed run accounts for 10 and returns 0; with 6 succeeded instead, 9 is not 10 and it
// returns 1.
int RenderReportWriter::computeExitCode (lumora::TerminationCause cause, int total, int succeeded, int failed,
                                         int skipped, int cancelled, bool isDryRun)
{
    using lumora::TerminationCause;

    // A cancellation stays a cancellation however few files were counted.
    if (cause == TerminationCause::Cancelled)
        return 130;

    // Tested before the fail-fast and fatal causes, so a fatal stop with no input files gives 2,
    // not 1.
    if (cause == TerminationCause::ConfigError || total == 0)
        return 2;

    if (cause == TerminationCause::FailFast || cause == TerminationCause::Fatal)
        return 1;

    if (failed > 0)
        return 1;

    // A negative count could otherwise balance the sum: 5 succeeded and -1 skipped would pass for
    // a total of 4.
    if (succeeded < 0 || failed < 0 || skipped < 0 || cancelled < 0)
        return 1;

    // The first operand is widened so that the whole sum is done in 64 bits and three large int
    // counts cannot overflow. Failures are not added, because the count is known to be zero here.
    const auto accounted = (std::int64_t) succeeded + skipped + cancelled;

    // A sum of zero is let through to the next test, since a dry run of, say, 5 files accounts for
    // none of them.
    if (accounted != 0 && accounted != total)
        return 1;

    // Files to do, and not one of them rendered, skipped or cancelled: only a
    // dry run, which renders nothing by design, may call that a success.
    if (accounted == 0 && ! isDryRun)
        return 1;

    return 0;
}

// The cancelled count is the number given to setCancelledFiles; it is not derived from the
// entries.
int RenderReportWriter::getExitCode() const
{
    return computeExitCode (terminationCause, getTotal(), countStatus ("success"), countStatus ("failed"),
                            countStatus ("skipped"), cancelledFiles, dryRun);
}

juce::var RenderReportWriter::createFormatObject (double sampleRate, int bitDepth, int channels)
{
    juce::DynamicObject* format = nullptr;
    auto result = makeObject (format);
    format->setProperty ("sampleRate", sampleRate);
    format->setProperty ("bitDepth", bitDepth);
    format->setProperty ("channels", channels);
    return result;
}

juce::var RenderReportWriter::toJSON() const
{
    juce::DynamicObject* root = nullptr;
    auto document = makeObject (root);

    juce::DynamicObject* session = nullptr;
    auto sessionVar = makeObject (session);
    session->setProperty ("name", sessionName);
    session->setProperty ("startTime", startTime.toISO8601 (true));
    session->setProperty ("endTime", endTime.toISO8601 (true));
    // Both times start at the epoch, so the duration means something only once both have been set.
    session->setProperty ("durationMs", (juce::int64) (endTime.toMilliseconds() - startTime.toMilliseconds()));
    session->setProperty ("lumoraVersion", lumoraVersion.isEmpty() ? juce::String ("unknown") : lumoraVersion);
    session->setProperty ("preset", preset);
    // The var shares the object by reference, so adding it to the root copies no properties.
    root->setProperty ("session", sessionVar);

    juce::DynamicObject* summary = nullptr;
    auto summaryVar = makeObject (summary);
    summary->setProperty ("totalFiles", getTotal());
    summary->setProperty ("succeeded", countStatus ("success"));
    summary->setProperty ("failed", countStatus ("failed"));
    summary->setProperty ("skipped", countStatus ("skipped"));
    summary->setProperty ("cancelled", cancelledFiles);
    summary->setProperty ("exitCode", getExitCode());
    root->setProperty ("summary", summaryVar);

    juce::Array<juce::var> overrides;
    for (const auto& o : parameterOverrides)
    {
        juce::DynamicObject* entry = nullptr;
        auto entryVar = makeObject (entry);
        entry->setProperty ("nodeId", o.nodeId);
        entry->setProperty ("param", o.parameterId);
        entry->setProperty ("value", o.value);
        overrides.add (entryVar);
    }
    // Written even when there are no overrides, so a consumer finds an empty array, not a missing
    // key.
    root->setProperty ("parameterOverrides", overrides);

    juce::Array<juce::var> files;
    for (const auto& r : fileResults)
    {
        juce::DynamicObject* entry = nullptr;
        auto entryVar = makeObject (entry);
        entry->setProperty ("input", r.input);
        entry->setProperty ("output", r.output);
        entry->setProperty ("status", r.status);
        // The key is left out when there is no text; a consumer has to treat "error" as optional,
        // and "warnings" below likewise.
        if (r.error.isNotEmpty())
            entry->setProperty ("error", r.error);
        entry->setProperty ("durationMs", (juce::int64) r.duration);
        entry->setProperty ("inputSize", (juce::int64) r.inputSize);
        entry->setProperty ("outputSize", (juce::int64) r.outputSize);
        entry->setProperty ("inputFormat", createFormatObject (r.inputSampleRate, r.inputBitDepth, r.inputChannels));
        entry->setProperty ("outputFormat", createFormatObject (r.outputSampleRate, r.outputBitDepth, r.outputChannels));
        entry->setProperty ("peakLevelDb", (double) r.peakLevel);

        if (! r.warnings.isEmpty())
        {
            juce::Array<juce::var> warnings;
            for (const auto& w : r.warnings)
                warnings.add (w);
            entry->setProperty ("warnings", warnings);
        }

        files.add (entryVar);
    }
    root->setProperty ("files", files);

    return document;
}

bool RenderReportWriter::writeToFile (const juce::File& file) const
{
    // Written whole or not at all: a kill never leaves half a report in its place.
    const auto text = lumora::json::toSingleLineString (toJSON()).toStdString();
    // The size is the number of UTF-8 bytes, not characters, and the text must stay alive until
    // this call returns.
    return lumora::atomicfile::replaceFileContent (file, text.data(), text.size());
}
