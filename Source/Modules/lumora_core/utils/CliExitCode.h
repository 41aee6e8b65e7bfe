#pragma once

#include "lumora_core/utils/BatchProcessingResults.h"

namespace lumora
{
/** The process exit code of a command-line batch: 130 when it was cancelled
    (whatever was counted by then); 2 when the run was refused or had no input
    files; 1 after a fail-fast stop, a fatal error, a failed report write, a
    failed file, a negative count or counts that do not add up to the total,
    and after a run that accounted for none of its files unless it was a dry
    run; 0 otherwise. Apart from the report write, which only the process can
    know, this is the report's own rule, so that the process's exit code and
    the report's "exitCode" never disagree. */
int computeCliExitCode (TerminationCause cause, int totalFiles, int successfulFiles, int failedFiles,
                        int skippedFiles, int cancelledFiles, bool reportWriteFailed, bool isDryRun);
} // namespace lumora
