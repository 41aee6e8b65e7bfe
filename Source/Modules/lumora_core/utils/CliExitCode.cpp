#include "lumora_core/utils/CliExitCode.h"

#include "lumora_core/utils/RenderReportWriter.h"

namespace lumora
{
int computeCliExitCode (TerminationCause cause, int totalFiles, int successfulFiles, int failedFiles,
                        int skippedFiles, int cancelledFiles, bool reportWriteFailed, bool isDryRun)
{
    const int reportCode = RenderReportWriter::computeExitCode (cause, totalFiles, successfulFiles, failedFiles,
                                                                skippedFiles, cancelledFiles, isDryRun);
    // A report that could not be written fails a run that was otherwise clean;
    // cancellation and refusal keep their own codes.
    if (reportCode == 0 && reportWriteFailed)
        return 1;
    return reportCode;
}
} // namespace lumora
