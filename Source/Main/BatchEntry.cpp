#include "BatchEntry.h"

#include "lumora_core/Models/PresetManager.h"
#include "lumora_core/utils/AppShutdownFlag.h"
#include "lumora_core/utils/CliExitCode.h"
#include "lumora_core/utils/CommandLineParser.h"
#include "lumora_core/utils/HeadlessMessageThread.h"
#include "lumora_core/utils/LumoraCoreContext.h"
#include "lumora_engine_bridge/HeadlessBatch/HeadlessBatchProcessor.h"
#include "lumora_engine_bridge/Models/LumoraInitialization.h"
#include "lumora_ui_common/Plugins/PluginManager.h"

#include <juce_events/juce_events.h>

#include <csignal>
#include <cstdlib>
#include <iostream>

namespace
{
extern "C" void onStopSignal (int)
{
    // Only the flag: the run notices it and ends itself cleanly.
    lumora::g_appShuttingDown.store (true, std::memory_order_release);
}

void installStopSignalHandlers()
{
    struct sigaction action {};
    action.sa_handler = onStopSignal;
    sigemptyset (&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction (SIGINT, &action, nullptr);
    sigaction (SIGTERM, &action, nullptr);
}
} // namespace

int runHeadlessBatch (const juce::StringArray& args)
{
    ::setenv ("LUMORA_HEADLESS", "1", 1);
    ::setenv ("LUMORA_HEADLESS_REQUESTED", "1", 1);
    installStopSignalHandlers();

    const juce::ScopedJuceInitialiser_GUI messageThread; // this thread acts as the message thread
    lumora::threading::HeadlessMessageThread postedWork;

    LumoraUtils::CommandLineParser parser;
    const auto parsed = parser.parse (args);
    if (! parsed.success)
    {
        std::cerr << "ERROR: " << parsed.errorMessage << std::endl;
        return 2;
    }
    if (const auto validation = parser.validate(); ! validation.isValid)
    {
        std::cerr << "ERROR: " << validation.message << std::endl;
        return 2;
    }

    auto outcome = HeadlessBatchProcessor::createProcessingOptions (parser);
    if (! outcome.success)
    {
        std::cerr << "ERROR: " << outcome.error << std::endl;
        return 2;
    }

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
        // The per-file lines went out as they happened; the run's own refusal
        // or configuration problem is told here.
        if (results.terminationCause == lumora::TerminationCause::ConfigError
            || results.terminationCause == lumora::TerminationCause::Fatal)
            for (const auto& error : results.errors)
                if (! error.startsWith ("Processing exception: "))
                    std::cerr << "ERROR: " << error << std::endl;

        exitCode = lumora::computeCliExitCode (results.terminationCause, results.totalFiles, results.successfulFiles,
                                               results.failedFiles, results.skippedFiles, results.cancelledFiles,
                                               false);
    }
    return exitCode;
}
