#pragma once

#include <juce_core/juce_core.h>

#include "lumora_core/utils/BatchProcessingErrors.h"

#include <memory>

namespace lumora
{
/** Why a command-line batch ended. The render report and the process exit code
    map Cancelled to 130, FailFast and Fatal to 1 and ConfigError to 2. */
enum class TerminationCause : int
{
    Completed = 0,   // the batch ran to its end
    Cancelled = 1,   // stopped by a signal, a deadline or a cancellation request
    FailFast = 2,    // stopped after the first render failure ("--fail-fast")
    Fatal = 3,       // an exception escaped the batch
    ConfigError = 4  // configuration, preset, validation or template error before rendering
};
} // namespace lumora

/** The outcome of one command-line batch run. The headless batch processor
    exposes it as HeadlessBatchProcessor::ProcessingResults.

    Move-only: it owns the run's error list. A moved-from record keeps its
    counts but has neither error texts nor an error list. */
struct HeadlessBatchProcessingResults
{
    HeadlessBatchProcessingResults() = default;
    HeadlessBatchProcessingResults (HeadlessBatchProcessingResults&&) noexcept = default;
    HeadlessBatchProcessingResults& operator= (HeadlessBatchProcessingResults&&) noexcept = default;
    HeadlessBatchProcessingResults (const HeadlessBatchProcessingResults&) = delete;
    HeadlessBatchProcessingResults& operator= (const HeadlessBatchProcessingResults&) = delete;

    int totalFiles = 0;       // input files of the run; 0 when it ended before they were counted
    int successfulFiles = 0;
    int failedFiles = 0;
    int skippedFiles = 0;
    int cancelledFiles = 0;
    lumora::TerminationCause terminationCause = lumora::TerminationCause::Completed;
    juce::StringArray errors; // one text per failed or cancelled file, in the order they arose
    double processingTimeSeconds = 0.0; // from the start of validation to the end of processing
    std::unique_ptr<BatchProcessingErrors> batchErrors; // structured list; may be absent
};
