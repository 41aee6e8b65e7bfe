#include "BatchEntry.h"

#include "lumora_core/Models/PresetManager.h"
#include "lumora_core/utils/CliExitCode.h"
#include "lumora_core/utils/CommandLineParser.h"
#include "lumora_core/utils/HeadlessMessageThread.h"
#include "lumora_core/utils/LumoraCoreContext.h"
#include "lumora_core/utils/ShutdownRequest.h"
#include "lumora_engine_bridge/HeadlessBatch/HeadlessBatchProcessor.h"
#include "lumora_engine_bridge/Models/LumoraInitialization.h"
#include "lumora_ui_common/Plugins/PluginManager.h"

#include <juce_events/juce_events.h>

#include <cstdlib>
#include <iostream>

namespace
{
/** The counts and the processing time of a finished run, each label 18 characters wide. */
void printResultsBlock (const HeadlessBatchProcessor::ProcessingResults& results)
{
    std::cout << "\n=== Batch Processing Results ===\n"
              << "Total files:      " << results.totalFiles << "\n"
              << "Successful:       " << results.successfulFiles << "\n"
              << "Failed:           " << results.failedFiles << "\n"
              << "Processing time:  " << juce::String (results.processingTimeSeconds, 2).toStdString() << "s"
              << std::endl;
}
} // namespace

void logPersistedErrorDetail (const juce::String& detail)
{
    static constexpr const char* severityWords[] = { "ERROR", "WARNING", "WARN", "CRITICAL", "FATAL", "FAILED", "FAILURE" };

    const auto trimmed = detail.trim();
    juce::String line;
    if (trimmed.isEmpty())
        line = "ERROR: <empty error message>";
    else
    {
        bool carriesSeverity = false;
        for (const auto* word : severityWords)
            carriesSeverity = carriesSeverity || trimmed.startsWithIgnoreCase (word);
        line = carriesSeverity ? trimmed : "ERROR: " + trimmed;
    }

    if (juce::Logger::getCurrentLogger() != nullptr)
        juce::Logger::writeToLog (line);
    else
        std::cerr << line.toStdString() << std::endl;
}

int runHeadlessBatch (const juce::StringArray& args)
{
    ::setenv ("LUMORA_HEADLESS", "1", 1);
    ::setenv ("LUMORA_HEADLESS_REQUESTED", "1", 1);
    // The handler only raises the shutdown flag: the processor reads it as a
    // cancel request and the run ends itself cleanly with 130.
    lumora::shutdown::installGracefulShutdownHandlers();

    const juce::ScopedJuceInitialiser_GUI messageThread; // this thread acts as the message thread
    lumora::threading::HeadlessMessageThread postedWork;

    LumoraUtils::CommandLineParser parser;
    const auto parsed = parser.parse (args);
    for (const auto& warning : parsed.warnings)
        std::cerr << "WARNING: " << warning << std::endl;
    if (! parsed.success)
    {
        std::cerr << "ERROR: " << parsed.errorMessage << std::endl;
        return 2;
    }
    if (parser.hasAutoPlay() || ! parser.getAudioFilesToLoad().isEmpty())
    {
        std::cerr << "ERROR: Cannot mix GUI arguments (--auto-play, --load-audio) with batch processing.\n"
                     "Batch mode runs without GUI - use --input and --preset instead."
                  << std::endl;
        return 2;
    }
    if (const auto validation = parser.validate(); ! validation.isValid)
    {
        std::cerr << "ERROR: " << validation.message << "\nRun with --help for usage information." << std::endl;
        // A run given its own log file tells the error there as well; that
        // log is opened only once the checks pass, so until then the line
        // takes the log's stand-in, standard error.
        if (parser.hasValue ("log-file"))
            logPersistedErrorDetail ("ERROR: " + validation.message);
        return 2;
    }

    auto outcome = HeadlessBatchProcessor::createProcessingOptions (parser);
    if (! outcome.success)
    {
        std::cerr << "ERROR: " << outcome.error << std::endl;
        return 2;
    }

    std::cout << "\n=== Lumora Standalone Batch Processing ===\nRunning without GUI (true headless mode)" << std::endl;

    int exitCode = 2;
    {
        lumora::InitializationOptions startup;
        startup.applicationName = "Lumora";
        startup.headless = true;
        startup.loadPluginCache = true;
        startup.warnIfPluginCacheMissing = true;
        startup.pluginManagerProvider = []() -> lumora::IKnownPluginList* { return PluginManager::getInstance(); };
        startup.pluginCacheSource = [] (juce::KnownPluginList& list) { return PluginManager::getInstance()->fillKnownList (list); };
        auto infrastructure = lumora::initializeInfrastructure (startup);

        lumora::LumoraCoreContext coreContext;
        coreContext.knownPluginList = infrastructure.pluginManager;

        // A preset given by name is looked up in the user's preset catalogue.
        PresetManager presets (nullptr);
        HeadlessBatchProcessor processor (*infrastructure.engine, &coreContext);
        processor.setCatalogLookup ([&presets] (const juce::String& name) -> std::optional<juce::String>
        {
            const auto* info = presets.resolvePreset (name);
            if (info == nullptr || info == &PresetManager::defaultPresetInfo)
                return std::nullopt;
            return info->filePath;
        });
        processor.resolveCatalogPreset (outcome.options);

        const auto results = processor.executeProcessing (outcome.options);
        printResultsBlock (results);
        // The per-file lines went out as they happened; the run's own refusal
        // or configuration problem is told here.
        if (results.terminationCause == lumora::TerminationCause::ConfigError
            || results.terminationCause == lumora::TerminationCause::Fatal)
            for (const auto& error : results.errors)
                if (! error.startsWith ("Processing exception: "))
                    std::cerr << "ERROR: " << error << std::endl;

        exitCode = lumora::computeCliExitCode (results.terminationCause, results.totalFiles, results.successfulFiles,
                                               results.failedFiles, results.skippedFiles, results.cancelledFiles,
                                               false, outcome.options.dryRun);
    }
    return exitCode;
}
