#include "lumora_core/utils/CliExitCode.h"

#include <cstdint>

namespace lumora
{
int computeCliExitCode (TerminationCause cause, int totalFiles, int successfulFiles, int failedFiles,
                        int skippedFiles, int cancelledFiles, bool reportWriteFailed)
{
    // An interrupt may arrive before the files were counted: it is still an
    // interrupt, not a configuration error.
    if (cause == TerminationCause::Cancelled)
        return 130;
    if (cause == TerminationCause::ConfigError || totalFiles == 0)
        return 2;
    if (cause == TerminationCause::Fatal || cause == TerminationCause::FailFast)
        return 1;
    if (reportWriteFailed || failedFiles > 0)
        return 1;
    if (successfulFiles < 0 || failedFiles < 0 || skippedFiles < 0 || cancelledFiles < 0)
        return 1;
    const auto accounted = (std::int64_t) successfulFiles + skippedFiles + cancelledFiles;
    if (accounted != 0 && accounted != totalFiles)
        return 1;
    return 0;
}
} // namespace lumora
