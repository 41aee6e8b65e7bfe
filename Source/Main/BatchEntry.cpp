#include "BatchEntry.h"

#include "lumora_core/Models/AsyncPluginDeleter.h"
#include "lumora_core/Models/PresetManager.h"
#include "lumora_core/utils/CliExitCode.h"
#include "lumora_core/utils/CommandLineParser.h"
#include "lumora_core/utils/CrashHandler.h"
#include "lumora_core/utils/HeadlessMessageThread.h"
#include "lumora_core/utils/LumoraCoreContext.h"
#include "lumora_core/utils/LumoraEnvironment.h"
#include "lumora_core/utils/LumoraLogging.h"
#include "lumora_core/utils/LumoraVersion.h"
#include "lumora_core/utils/ShutdownRequest.h"
#include "lumora_engine_bridge/HeadlessBatch/HeadlessBatchProcessor.h"
#include "lumora_engine_bridge/Models/LumoraInitialization.h"
#include "lumora_ui_common/Plugins/PluginManager.h"

#include <juce_events/juce_events.h>

#include <cstdlib>
#include <iostream>
#include <memory>
#include <stdexcept>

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

/** The run's log: a critical file logger installed as the current JUCE
    logger while the run lasts. Until it is open, lines meant for it are
    dropped (the refusals before it opens are on standard error already). */
class BatchRunLog
{
public:
    ~BatchRunLog() { release(); }

    bool isOpen() const noexcept { return logger != nullptr; }

    /** The log given with "--log-file": its folder made, the file tried for
        writing once, then replaced by the run's log. False after telling
        why on standard error. */
    bool openUserLog (const juce::File& file, const juce::StringArray& warnings)
    {
        const auto folder = file.getParentDirectory();
        if (! folder.isDirectory())
            if (const auto made = folder.createDirectory(); made.failed())
            {
                std::cerr << "ERROR: Could not create log-file parent dir '" << folder.getFullPathName()
                          << "': " << made.getErrorMessage() << std::endl;
                return false;
            }

        {
            juce::FileOutputStream probe (file);
            if (probe.failedToOpen())
            {
                std::cerr << "ERROR: Could not create log file; Could not open requested log file '"
                          << file.getFullPathName() << "': " << probe.getStatus().getErrorMessage() << std::endl;
                return false;
            }
        }

        install (file);
        writeKept ("=== Standalone Batch Processing Started ===");
        write ("Log file: " + file.getFullPathName());
        write ("(User-specified via --log-file)");
        for (const auto& warning : warnings)
            write ("WARNING: " + warning);
        return true;
    }

    void openDefaultLog (const juce::File& file)
    {
        install (file);
        writeKept ("=== Standalone Batch Processing Started ===");
        write ("Log file: " + file.getFullPathName());
    }

    /** Through the logger's filter, which keeps the lines that carry a severity word. */
    void write (const juce::String& line)
    {
        if (logger != nullptr)
            logger->logMessage (line);
    }

    /** Past the filter: the lines that frame the run (its start, its report
        and its exit code) carry no severity word, yet a log without them
        cannot tell how the run ended. */
    void writeKept (const juce::String& line)
    {
        if (logger != nullptr)
            logger->juce::FileLogger::logMessage (line);
    }

    /** The logger stops being the current one but stays alive: the process
        is about to end around it, and a thread that still holds it may log. */
    void detach()
    {
        if (logger != nullptr && juce::Logger::getCurrentLogger() == logger.get())
            juce::Logger::setCurrentLogger (nullptr);
        (void) logger.release();
    }

    void release()
    {
        if (logger != nullptr && juce::Logger::getCurrentLogger() == logger.get())
            juce::Logger::setCurrentLogger (nullptr);
        logger.reset();
    }

private:
    void install (const juce::File& file)
    {
        // An initial size of 0: a log of the same name (a run in the same
        // second) is deleted first, so every log holds one run.
        logger = std::make_unique<lumora::logging::CriticalFileLogger> (file, "Batch Processing", 0);
        juce::Logger::setCurrentLogger (logger.get());
    }

    std::unique_ptr<lumora::logging::CriticalFileLogger> logger;
};

/** Writes the report of a finished run; false when it could not be written. */
bool writeRenderReport (const juce::File& reportFile, const LumoraUtils::CommandLineParser& parser,
                        const HeadlessBatchProcessor::ProcessingResults& results, bool isDryRun, juce::Time start,
                        juce::Time end, BatchRunLog& log)
{
    RenderReportWriter report;
    report.setSessionInfo (parser.getString ("session-name"), parser.getString ("preset"));
    report.setLumoraVersion (LumoraVersion::getVersionString());
    report.setStartTime (start);
    report.setEndTime (end);
    report.setDryRun (isDryRun);
    fillAggregateRenderReport (report, results, parser.getString ("input"), parser.getString ("output-dir"));

    const auto folder = reportFile.getParentDirectory();
    if (! folder.isDirectory())
        if (const auto made = folder.createDirectory(); made.failed())
            std::cerr << "WARNING: Could not create --render-report parent dir '" << folder.getFullPathName()
                      << "': " << made.getErrorMessage() << std::endl;

    if (report.writeToFile (reportFile))
    {
        log.writeKept ("Render report written: " + parser.getString ("render-report"));
        return true;
    }
    std::cerr << "WARNING: Failed to write --render-report to " << parser.getString ("render-report") << std::endl;
    return false;
}
} // namespace

juce::File chooseDefaultBatchLogFile (const juce::File& dataFolder, const juce::File& workingFolder, juce::Time start)
{
    auto folder = dataFolder.getChildFile ("Logs");
    if (! folder.isDirectory() && folder.createDirectory().failed())
    {
        folder = workingFolder.getChildFile ("batch_logs");
        (void) folder.createDirectory();
    }
    return folder.getChildFile ("batch_process_" + start.formatted ("%Y%m%d_%H%M%S") + ".log");
}

void fillAggregateRenderReport (RenderReportWriter& report, const HeadlessBatchProcessingResults& results,
                                const juce::String& input, const juce::String& outputDir)
{
    report.setTotalFiles (results.totalFiles);
    report.setCancelledFiles (results.cancelledFiles);
    report.setTerminationCause (results.terminationCause);

    const auto addEntries = [&] (int count, const char* status, bool carriesErrors)
    {
        for (int i = 0; i < count; ++i)
        {
            RenderReportWriter::FileResult entry;
            entry.input = input;
            entry.output = outputDir;
            entry.status = status;
            if (carriesErrors && i < results.errors.size())
                entry.error = results.errors[i];
            entry.warnings.add (aggregateOnlyReportWarning);
            report.recordFileResult (entry);
        }
    };
    addEntries (results.successfulFiles, "success", false);
    addEntries (results.failedFiles, "failed", true);
    addEntries (results.skippedFiles, "skipped", false);
}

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

int runStandaloneBatchProcessing (const juce::StringArray& args)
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

    juce::File userLogFile;
    if (parser.hasValue ("log-file"))
    {
        const auto checked = parser.resolveFileChecked (parser.getLogFile());
        if (checked.error.isNotEmpty())
        {
            std::cerr << "ERROR: " << checked.error << std::endl;
            return 2;
        }
        userLogFile = checked.file;
    }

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

    BatchRunLog log;
    // A command line that names what to render opens its own log before the
    // checks, so that their verdict is in it too.
    if (userLogFile != juce::File() && parser.getInputPath().isNotEmpty() && parser.getPreset().isNotEmpty()
        && ! log.openUserLog (userLogFile, parsed.warnings))
        return 2;

    if (const auto validation = parser.validate(); ! validation.isValid)
    {
        std::cerr << "ERROR: " << validation.message << "\nRun with --help for usage information." << std::endl;
        // A run given its own log file tells the error there as well; when
        // that log could not be opened yet (nothing to render was named),
        // the line takes the log's stand-in, standard error.
        if (parser.hasValue ("log-file"))
            logPersistedErrorDetail ("ERROR: " + validation.message);
        return 2;
    }

    juce::File reportFile;
    if (parser.hasValue ("render-report"))
    {
        const auto checked = LumoraUtils::CommandLineParser::fileFromNormalizedPathChecked (parser.getString ("render-report"));
        if (checked.error.isNotEmpty())
        {
            std::cerr << "ERROR: " << checked.error << std::endl;
            log.write ("ERROR: " + checked.error);
            return 2;
        }
        reportFile = checked.file;
    }

    auto outcome = HeadlessBatchProcessor::createProcessingOptions (parser);
    if (! outcome.success)
    {
        std::cerr << "ERROR: " << outcome.error << std::endl;
        log.write ("ERROR: " + outcome.error);
        return 2;
    }

    LumoraDebug::debugLevel.store (parser.hasVerbose() ? 3 : 2, std::memory_order_release);

    std::cout << "\n=== Lumora Standalone Batch Processing ===\nRunning without GUI (true headless mode)" << std::endl;

    if (! log.isOpen())
    {
        if (userLogFile != juce::File())
        {
            if (! log.openUserLog (userLogFile, parsed.warnings))
                return 2;
        }
        else
            log.openDefaultLog (chooseDefaultBatchLogFile (lumora::paths::getAppDataFolder(),
                                                           juce::File::getCurrentWorkingDirectory(),
                                                           juce::Time::getCurrentTime()));
    }

    try
    {
        log.write ("Initializing infrastructure for standalone batch processing...");
        lumora::InitializationOptions startup;
        startup.applicationName = "Lumora";
        startup.headless = true;
        startup.loadPluginCache = true;
        startup.warnIfPluginCacheMissing = true;
        startup.pluginManagerProvider = []() -> lumora::IKnownPluginList* { return PluginManager::getInstance(); };
        startup.pluginCacheSource = [] (juce::KnownPluginList& list) { return PluginManager::getInstance()->fillKnownList (list); };
        auto infrastructure = lumora::initializeInfrastructure (startup);

        log.write ("Creating HeadlessBatchProcessor...");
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

        log.write ("Arguments parsed successfully, starting processing...");
        const auto startTime = juce::Time::getCurrentTime();
        const auto results = processor.executeProcessing (outcome.options);
        const auto endTime = juce::Time::getCurrentTime();

        if (results.totalFiles == 0)
            log.write ("ERROR: Batch processing completed with no input files");
        else if (results.failedFiles > 0 || lumora::logging::isDetailedLogEnabled())
            log.write (juce::String::formatted ("Batch processing complete: %d total, %d successful, %d failed",
                                                results.totalFiles, results.successfulFiles, results.failedFiles));

        printResultsBlock (results);
        // The per-file lines went out as they happened; the run's own refusal
        // or configuration problem is told here.
        if (results.terminationCause == lumora::TerminationCause::ConfigError
            || results.terminationCause == lumora::TerminationCause::Fatal)
            for (const auto& error : results.errors)
                if (! error.startsWith ("Processing exception: "))
                    std::cerr << "ERROR: " << error << std::endl;
        if (! results.errors.isEmpty())
            log.write ("Errors encountered:");
        for (const auto& error : results.errors)
            logPersistedErrorDetail (error);

        const bool reportWriteFailed = reportFile != juce::File()
                                    && ! writeRenderReport (reportFile, parser, results, outcome.options.dryRun,
                                                            startTime, endTime, log);

        const int exitCode = lumora::computeCliExitCode (results.terminationCause, results.totalFiles,
                                                         results.successfulFiles, results.failedFiles,
                                                         results.skippedFiles, results.cancelledFiles,
                                                         reportWriteFailed, outcome.options.dryRun);

        // Work posted to the message thread during the run gets its chance to finish.
        if (auto* mm = juce::MessageManager::getInstanceWithoutCreating(); mm != nullptr && mm->isThisTheMessageThread())
        {
            try
            {
                mm->runDispatchLoopUntil (50);
            }
            catch (...)
            {
                log.write ("Warning: Exception during pre-_Exit MM drain (ignored — about to exit)");
            }
        }

        log.writeKept ("=== Standalone Batch Processing Complete (exit code: " + juce::String (exitCode) + ") ===");
        std::cout << std::flush;
        std::cerr << std::flush;
        log.detach();
        // The run is told in full: the process ends around the engine, the
        // processor and the plug-ins, whose teardown could only hang or
        // crash it now. Its own (empty) crash marker goes first.
        CrashHandler::completeShutdown();
        std::_Exit (exitCode);
    }
    catch (const std::exception& e)
    {
        std::cerr << "FATAL ERROR: " << e.what() << std::endl;
        log.write ("ERROR: FATAL: " + juce::String (e.what()));
    }
    catch (...)
    {
        std::cerr << "FATAL ERROR: Unknown exception during batch processing" << std::endl;
        log.write ("ERROR: FATAL: Unknown exception");
    }

    try
    {
        lumora::cleanUpDanglingPlugins();
    }
    catch (...)
    {
        log.write ("Warning: Exception during emergency plugin-deleter drain");
    }
    return 2;
}
