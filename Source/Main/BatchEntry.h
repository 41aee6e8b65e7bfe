#pragma once

#include "lumora_core/utils/BatchProcessingResults.h"
#include "lumora_core/utils/RenderReportWriter.h"

#include <juce_core/juce_core.h>

/** Runs a command-line batch in this process. The calling thread becomes the
    message thread for the run. Returns 2 when the command line or the run's
    set-up is refused, or when an exception escaped the run; a run that went
    through ends the process itself with its exit code (0, 1, 2 or 130)
    through _Exit, so that no engine, plug-in or static teardown can hang or
    crash a finished batch after its results and its log are written. */
int runStandaloneBatchProcessing (const juce::StringArray& args);

/** Logs one error detail of a batch run so that its line always begins with a
    severity word, which the critical file logger keeps: the detail trimmed, or
    "<empty error message>" when nothing is left, behind "ERROR: " unless it
    already begins (ignoring case) with ERROR, WARNING, WARN, CRITICAL, FATAL,
    FAILED or FAILURE. Goes to the current JUCE logger, or to standard error
    when none is installed. */
void logPersistedErrorDetail (const juce::String& detail);

/** The log a batch run writes when it is given no "--log-file":
    "Logs/batch_process_<YYYYmmdd_HHMMSS>.log" (local time of `start`) in the
    data folder, or in "batch_logs" of the working folder when the data
    folder's "Logs" is missing and cannot be created. The folder is created
    here; the file is not. */
juce::File chooseDefaultBatchLogFile (const juce::File& dataFolder, const juce::File& workingFolder, juce::Time start);

/** The warning each entry of a command-line batch's report carries: the run
    knows its counts, not which file had which outcome. */
inline constexpr const char* aggregateOnlyReportWarning =
    "aggregate-only: per-file detail unavailable in --batch-process; use --auto-render for full per-file metadata";

/** Fills the report's per-file part from the run's counts alone: one entry per
    succeeded file ("success"), then one per failed file ("failed", the i-th
    carrying the i-th error text when there is one), then one per skipped file
    ("skipped"); each names `input` and `outputDir` and carries
    aggregateOnlyReportWarning. Also records the total, the cancelled count
    and the termination cause. */
void fillAggregateRenderReport (RenderReportWriter& report, const HeadlessBatchProcessingResults& results,
                                const juce::String& input, const juce::String& outputDir);
